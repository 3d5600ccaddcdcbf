/*
 * Recognizes Scream Tracker 2 modules and measures them. Check needs the 48-byte header, either
 * tracker name at 20, the 0x1A mark, file type 2, version 2.0 to 2.21, at most 64 patterns and
 * volumes of at most 64. Size ends the module after the fixed patterns and the samples.
 */
#include "layout/stm_probe.h"

#include <array>

#include "layout/stm_fields.h"

namespace vrk::layout::stm {
namespace {

bool Check(const HeaderView& h, InputSource&, bool, Header& found) {
  if (!h.Has(0, kInstrumentsAt)) return false;
  if (!h.Is(kTrackerAt, kScream) && !h.Is(kTrackerAt, kBmod2stm)) return false;
  if (h.U8(kEofMarkAt) != kEofMark || h.U8(kFileTypeAt) != kModuleType || h.U8(kVersionMajorAt) != 2 ||
      h.U8(kVersionMinorAt) > 21 || h.U8(kPatternCountAt) > 64 || h.U8(kGlobalVolumeAt) > 64) {
    return false;
  }
  for (size_t j = 0; j < kInstruments; ++j) {
    uint64_t volume = kInstrumentsAt + kInstrumentSize * j + kInstrumentVolumeAt;
    // The view may stop before 1040 bytes, so only records inside it are checked.
    if (h.Has(volume, 1) && h.U8(volume) > 64) return false;
  }
  found.channels = kChannels;
  return true;
}

// Header, 31 instruments, orders, 1024-byte patterns, samples.
uint64_t Size(ByteReader& in, const Header&) {
  // With 3 patterns, the sample data starts at 1168 + 3 × 1024 = 4240.
  uint64_t data = kPatternsAt + kPatternSize * uint64_t{U8At(in, kPatternCountAt)};
  uint64_t end = data;
  std::array<uint64_t, kInstruments> position{}, length{};
  bool positioned = false;
  for (size_t j = 0; j < kInstruments; ++j) {
    uint64_t record = kInstrumentsAt + kInstrumentSize * j;
    position[j] = U16At(in, record + kInstrumentParagraphAt);
    length[j] = U16At(in, record + kInstrumentLengthAt);
    // A single record with both a paragraph and a length makes every record count as positioned.
    // Records without a paragraph then add nothing.
    positioned |= position[j] != 0 && length[j] != 0;
  }
  // Samples stand where their records say or, when no record says, back to
  // back behind the patterns, each padded to a paragraph.
  uint64_t cursor = data;
  for (size_t j = 0; j < kInstruments; ++j) {
    if (length[j] == 0) continue;
    if (positioned) {
      if (position[j] != 0) end = std::max(end, position[j] * kParagraph + length[j]);
    } else {
      end = std::max(end, cursor + length[j]);
      // A 100-byte sample moves the cursor on by 112.
      cursor += (length[j] + kParagraph - 1) / kParagraph * kParagraph;
    }
  }
  return end;
}

constexpr Mark kMarks[] = {{kScream, kTrackerAt}, {kBmod2stm, kTrackerAt}};
constexpr std::array<std::string_view, 1> kFileExtensions = {"STM"};

}  // namespace

const Probe kProbe = {
    ModuleKind::kStm, "STM", "stm", kFileExtensions, kMarks, Check, Size,
    [](InputSource&) { return Field{kTitleAt, kTitleSize}; },
};

}  // namespace vrk::layout::stm
