/*
 * Encodes pattern events into the VRK byte layout, one pattern at a time: Add appends events,
 * EndRow closes each row, and Finish writes the length field and hands the pattern out. A pattern
 * that outgrows 16 bits makes Finish throw a fatal error, but only after the encoder has been
 * reset, so the next pattern can still be built.
 */
#include "vrk/pattern.h"

#include <stdexcept>

#include "platform/byte_order.h"
#include "platform/fatal.h"
#include "vrk/effects.h"

namespace vrk {

PatternEncoder::PatternEncoder() {
  // Room for 64 rows of 32 full events, each at most 7 bytes (channel byte, note, instrument, two
  // effect pairs), plus a 0 per row and the two length bytes.
  bytes_.reserve(64 * (1 + 32 * 7) + 2);
  bytes_.assign(2, 0);
}

void PatternEncoder::Add(const PatternEvent& event) {
  if (event.empty()) return;
  if (event.channel > 31 || event.effect_count > 2 ||
      (event.effect_count == 2 && event.effects[0].second_slot == event.effects[1].second_slot)) {
    throw std::logic_error("pattern event outside the VRK layout");
  }
  uint8_t channel_byte = event.channel;
  // Bit 0x20 announces the note and instrument bytes, and 0x40 the effect pairs.
  if (event.has_note) channel_byte |= 0x20;
  if (event.effect_count > 0) channel_byte |= 0x40;
  bytes_.push_back(channel_byte);
  if (event.has_note) {
    bytes_.push_back(event.note);
    bytes_.push_back(event.instrument);
  }
  for (int i = 0; i < event.effect_count; ++i) {
    const EffectEntry& e = event.effects[i];
    if (!effect::IsWritableCode(e.code)) throw std::logic_error("effect code outside the VRK layout");
    uint8_t effect_byte = e.code;
    // 0x20 on an effect byte tells the reader that another entry follows.
    if (i + 1 < event.effect_count) effect_byte |= 0x20;
    if (e.second_slot) effect_byte |= 0x40;
    bytes_.push_back(effect_byte);
    bytes_.push_back(e.param);
  }
  if (event.channel + 1 > max_channel_used_) max_channel_used_ = event.channel + 1;
}

namespace {
[[noreturn]] void TooLarge() { throw FatalError("Error: Pattern too large for the VRK format!"); }
}  // namespace

void PatternEncoder::EndRow() {
  bytes_.push_back(0);
  ++rows_;
  if (bytes_.size() > 0xFFFF) {
    // The pattern can no longer be stored; drop what it holds so far and
    // remember it. Finish reports it.
    too_large_ = true;
    bytes_.resize(2);
  }
}

std::span<const uint8_t> PatternEncoder::Finish() {
  size_t length = bytes_.size();
  if (too_large_ || length > 0xFFFF) {
    too_large_ = false;
    bytes_.assign(2, 0);
    rows_ = 0;
    TooLarge();
  }
  StoreU16LE(bytes_.data(), static_cast<uint16_t>(length));
  finished_.swap(bytes_);
  bytes_.assign(2, 0);
  rows_ = 0;
  return finished_;
}

std::vector<uint8_t> PatternEncoder::EmptyPattern(int rows) {
  std::vector<uint8_t> out(static_cast<size_t>(rows) + 2, 0);
  StoreU16LE(out.data(), static_cast<uint16_t>(out.size()));
  return out;
}

}  // namespace vrk
