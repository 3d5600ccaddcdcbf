// The pattern encoding of a VRK file: rows of events, each row ended by 0,
// the whole prefixed by its length + 2.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vrk {

struct EffectEntry {
  uint8_t code = 0;   // 1..31, see effects.h
  uint8_t param = 0;
  bool second_slot = false;
};

// One channel in one row.
struct PatternEvent {
  uint8_t channel = 0;       // 0..31
  bool has_note = false;     // note and instrument bytes follow (either may be 0)
  uint8_t note = 0;
  uint8_t instrument = 0;
  uint8_t effect_count = 0;  // 0..2 entries in `effects`; more is a fault
  EffectEntry effects[2];

  void SetNote(uint8_t note_byte, uint8_t instrument_byte) {
    has_note = true;
    note = note_byte;
    instrument = instrument_byte;
  }
  // A third entry does not fit the layout: it is not stored, but counted,
  // so that PatternEncoder::Add refuses the event (a converter that adds
  // one is a bug).
  void AddEffect(uint8_t code, uint8_t param, bool second_slot = false) {
    if (effect_count < 2) effects[effect_count] = EffectEntry{code, param, second_slot};
    ++effect_count;
  }
  bool empty() const { return !has_note && effect_count == 0; }
};

// Builds one pattern at a time and counts the channels used over the song.
class PatternEncoder {
 public:
  PatternEncoder();

  // Appends an event; an empty one stores nothing. Channel, effect count and
  // codes are checked: a converter that breaks the layout is a bug.
  void Add(const PatternEvent& event);
  // Ends a row. Once a pattern has outgrown the 16-bit length field its
  // bytes are dropped and Finish stops with the fatal error, so a source
  // pattern of thousands of rows never holds more than one row beyond what
  // the format can store.
  void EndRow();

  int rows() const { return rows_; }
  // One more than the highest channel of any event since construction.
  int MaxChannelUsed() const { return max_channel_used_; }

  // The finished pattern: length (row bytes + 2, little-endian) and rows.
  // The encoder is then ready for the next pattern.
  std::span<const uint8_t> Finish();

  // An empty pattern of the given number of rows.
  static std::vector<uint8_t> EmptyPattern(int rows);

 private:
  std::vector<uint8_t> bytes_;  // [0..1] reserved for the length
  std::vector<uint8_t> finished_;
  int rows_ = 0;
  int max_channel_used_ = 0;
  bool too_large_ = false;
};

}  // namespace vrk
