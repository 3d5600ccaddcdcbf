/*
 * Parses a VRK file into its header, sample headers, order list, patterns, message and sample data
 * offsets, checking each range against the file size before reading it. Patterns are read back to
 * back from PatternOffset, and sample data back to back from SampleDataOffset, so each position
 * follows from the lengths before it. ReadPattern records in the VrkFile the channels its events
 * use, and ReadVrk then compares them with PanMap. LayoutFault runs on an accepted file and checks
 * that the sections tile it exactly.
 */
#include "vrk/reader.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "vrk/effects.h"
#include "vrk/periods.h"

namespace vrk {
namespace {

[[noreturn]] void Fault(const std::string& what) { throw VrkFormatError(what); }

void NeedRange(std::span<const uint8_t> bytes, uint64_t offset, uint64_t length,
               const std::string& what) {
  // Compares the length with the room left behind the offset instead of adding the two, so a huge
  // offset or length cannot wrap the sum.
  if (offset > bytes.size() || length > bytes.size() - offset) {
    Fault(what + " lies outside the file (offset " + std::to_string(offset) + ", length " +
          std::to_string(length) + ", file size " + std::to_string(bytes.size()) + ")");
  }
}

// The low nibble of note - 1 is the semitone and must be 0..11; the octave and mark bits may take
// any value, so note 0x0D (semitone 12) is refused.
bool ValidNote(uint8_t note) { return note == kNoNote || ((note - 1) & 0x0F) < 12; }

VrkPattern ReadPattern(std::span<const uint8_t> bytes, uint32_t offset, int index,
                       VrkFile& file) {
  std::string where = "pattern " + std::to_string(index);
  NeedRange(bytes, offset, 2, where);
  VrkPattern pattern;
  pattern.offset = offset;
  pattern.length = LoadU16LE(bytes.data() + offset);
  // The length counts its own two bytes, so anything below 2 cannot be a pattern; a length of 2 is
  // a pattern with no rows.
  if (pattern.length < 2) Fault(where + " has length " + std::to_string(pattern.length));
  NeedRange(bytes, offset, pattern.length, where);
  std::span<const uint8_t> data = bytes.subspan(offset + 2, pattern.length - 2u);
  size_t i = 0;
  VrkRow row;
  auto need = [&](size_t n) {
    if (data.size() - i < n) Fault(where + ": event runs past the end of the pattern");
  };
  while (i < data.size()) {
    uint8_t channel_byte = data[i++];
    if (channel_byte == 0) {
      pattern.rows.push_back(std::move(row));
      row = VrkRow{};
      continue;
    }
    std::string at = where + " row " + std::to_string(pattern.rows.size());
    // A channel byte carries the channel in bits 0..4, a note flag in 0x20 and an effect flag in
    // 0x40; bit 7 is not part of the layout, and a byte with neither flag would announce an empty
    // event.
    if (channel_byte & 0x80) Fault(at + ": channel byte with bit 7 set");
    if ((channel_byte & 0x60) == 0) Fault(at + ": channel byte without note or effect bits");
    PatternEvent event;
    event.channel = channel_byte & 0x1F;
    if (channel_byte & 0x20) {
      need(2);
      event.SetNote(data[i], data[i + 1]);
      i += 2;
      if (!ValidNote(event.note)) Fault(at + ": invalid note byte " + std::to_string(event.note));
    }
    if (channel_byte & 0x40) {
      // Effect entries chain while 0x20 is set on the effect byte; 0x40 names the second slot, and
      // the low five bits hold the code.
      for (;;) {
        need(2);
        uint8_t effect_byte = data[i];
        uint8_t param = data[i + 1];
        i += 2;
        if (effect_byte & 0x80) Fault(at + ": effect byte with bit 7 set");
        uint8_t code = effect_byte & 0x1F;
        if (!effect::IsWritableCode(code)) Fault(at + ": invalid effect code " + std::to_string(code));
        // Checked before the entry is added, since AddEffect would count a third entry without
        // storing it.
        if (event.effect_count == 2) Fault(at + ": more than two effect entries");
        bool second = (effect_byte & 0x40) != 0;
        if (event.effect_count == 1 && event.effects[0].second_slot == second) {
          Fault(at + ": two effect entries in one slot");
        }
        event.AddEffect(code, param, second);
        if ((effect_byte & 0x20) == 0) break;
      }
    }
    file.max_channel_used = std::max(file.max_channel_used, event.channel + 1);
    file.channels_used |= 1u << event.channel;
    row.events.push_back(event);
  }
  // Every row must end in a 0 byte: bytes that stop in the middle of a row are refused, while a
  // pattern with no bytes at all has no rows.
  if (!row.events.empty()) Fault(where + ": last row has no end");
  return pattern;
}

}  // namespace

VrkFile ReadVrk(std::span<const uint8_t> bytes) {
  if (bytes.size() < VrkHeader::kSize) Fault("file shorter than the 157-byte header");
  if (!std::equal(VrkHeader::kSignature.begin(), VrkHeader::kSignature.end(), bytes.begin())) {
    Fault("no VRK signature at offset 0");
  }
  if (!std::equal(VrkHeader::kSignature2.begin(), VrkHeader::kSignature2.end(),
                  bytes.begin() + VrkHeader::kSignature2At)) {
    Fault("no QTWL signature at offset 71");
  }
  VrkFile file;
  file.header = VrkHeader::Parse(bytes.first<VrkHeader::kSize>());
  const VrkHeader& h = file.header;

  // SampleMax and OrderMax are highest indexes, so each count is one more: a SampleMax of 0 means
  // one record.
  size_t sample_count = h.SampleMax + 1u;
  NeedRange(bytes, h.SampleHeaderOffset, sample_count * VrkSampleHeader::kSize, "sample headers");
  for (size_t i = 0; i < sample_count; ++i) {
    auto record = bytes.subspan(h.SampleHeaderOffset + i * VrkSampleHeader::kSize)
                      .first<VrkSampleHeader::kSize>();
    file.samples.push_back(VrkSampleHeader::Parse(record));
  }

  NeedRange(bytes, h.OrderOffset, h.OrderMax + 1u, "order list");
  auto orders = bytes.subspan(h.OrderOffset, h.OrderMax + 1u);
  file.orders.assign(orders.begin(), orders.end());
  for (size_t k = 0; k < file.orders.size(); ++k) {
    if (file.orders[k] > h.PatternMax) {
      Fault("order " + std::to_string(k) + " names pattern " + std::to_string(file.orders[k]) +
            " beyond PatternMax " + std::to_string(h.PatternMax));
    }
  }

  uint64_t at = h.PatternOffset;
  for (int p = 0; p <= h.PatternMax; ++p) {
    // ReadPattern takes a 32-bit offset, and an offset beyond that range is stopped here, because
    // the cast would otherwise wrap it back into the file.
    if (at > 0xFFFFFFFFULL) Fault("patterns run past the end of the file");
    file.patterns.push_back(ReadPattern(bytes, static_cast<uint32_t>(at), p, file));
    at += file.patterns.back().length;
  }

  // An offset and a length both 0 mean no message; any other pair must lie inside the file.
  if (h.MessageLength != 0 || h.MessageOffset != 0) {
    NeedRange(bytes, h.MessageOffset, h.MessageLength, "message");
    auto message = bytes.subspan(h.MessageOffset, h.MessageLength);
    file.message.assign(message.begin(), message.end());
  }

  uint64_t data_at = h.SampleDataOffset;
  for (const VrkSampleHeader& s : file.samples) {
    NeedRange(bytes, data_at, s.Length, "sample data " + std::to_string(file.sample_data_at.size()));
    file.sample_data_at.push_back(static_cast<uint32_t>(data_at));
    data_at += s.Length;
  }

  for (int ch = 0; ch < 32; ++ch) {
    if ((file.channels_used >> ch & 1) && h.PanMap[ch] == 255) {
      Fault("PanMap marks channel " + std::to_string(ch) + " unused but it carries events");
    }
  }
  return file;
}

std::string NoteName(uint8_t note) {
  if (note == kNoNote) return "---";
  static constexpr const char* kNames[12] = {"C-", "C#", "D-", "D#", "E-", "F-",
                                             "F#", "G-", "G#", "A-", "A#", "B-"};
  int v = note - 1;
  // The modulo keeps a semitone nibble of 12 to 15 inside the names table; bits 4..6 give the
  // octave and bit 7 the mark, so note 0xB1 gives C-3*.
  std::string name = kNames[(v & 0x0F) % 12];
  name += static_cast<char>('0' + ((v >> 4) & 7));
  if (v & 0x80) name += '*';
  return name;
}

std::string LayoutFault(const VrkFile& file, size_t size) {
  const VrkHeader& h = file.header;
  struct Section {
    uint64_t at, length;
    const char* name;
  };
  uint64_t pattern_bytes = 0;
  for (const VrkPattern& p : file.patterns) pattern_bytes += p.length;
  uint64_t sample_bytes = 0;
  for (const VrkSampleHeader& s : file.samples) sample_bytes += s.Length;
  std::vector<Section> sections = {
      {h.SampleHeaderOffset, file.samples.size() * uint64_t{VrkSampleHeader::kSize}, "sample headers"},
      {h.OrderOffset, file.orders.size(), "order list"},
      {h.PatternOffset, pattern_bytes, "patterns"},
      {h.MessageOffset, h.MessageLength, "message"},
      {h.SampleDataOffset, sample_bytes, "sample data"},
  };
  // Empty sections own no bytes, so they are left out of the tiling and their offsets are not
  // checked.
  std::erase_if(sections, [](const Section& s) { return s.length == 0; });
  std::sort(sections.begin(), sections.end(),
            [](const Section& a, const Section& b) { return a.at < b.at; });
  // Each remaining section, in offset order, must begin where the one before ends, starting behind
  // the header: an order list of 4 entries at 157 makes the next section due at 161.
  uint64_t end = VrkHeader::kSize;
  for (const Section& s : sections) {
    if (s.at != end) {
      return std::string(s.name) + " at " + std::to_string(s.at) + ", not at " +
             std::to_string(end) + " behind the section before";
    }
    end = s.at + s.length;
  }
  // The last section must end exactly at the end of the file, so any bytes left after it are a
  // fault.
  if (end != size) {
    return "sections end at " + std::to_string(end) + " but the file has " +
           std::to_string(size) + " bytes";
  }
  // FAR counts one channel more once a speed-only cell moved to the spare
  // channel past the used ones; later notes may raise the used channels past
  // it, and the extra one stays counted.
  constexpr uint16_t kFarRules = 5;
  int first_unused = file.max_channel_used;
  if (h.SourceFormat == kFarRules && first_unused < 32) ++first_unused;
  for (int ch = first_unused; ch < 32; ++ch) {
    if (h.PanMap[ch] != 255) {
      return "PanMap channel " + std::to_string(ch) + " lies above MaxChannelUsed " +
             std::to_string(file.max_channel_used) + " but is not marked unused";
    }
  }
  return {};
}

}  // namespace vrk
