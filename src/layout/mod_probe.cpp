#include "layout/mod_probe.h"

#include <algorithm>
#include <array>

#include "layout/mod_fields.h"

namespace vrk::layout::mod {
namespace {

constexpr std::array<uint16_t, 60> kAmigaPeriods = {
    1712, 1616, 1525, 1440, 1357, 1281, 1209, 1141, 1077, 1017, 961, 907,
    856,  808,  762,  720,  678,  640,  604,  570,  538,  508,  480, 453,
    428,  404,  381,  360,  339,  320,  302,  285,  269,  254,  240, 226,
    214,  202,  190,  180,  170,  160,  151,  143,  135,  127,  120, 113,
    107,  101,  95,   90,   85,   80,   76,   71,   67,   63,   60,  57};

// Bounds of a plausible 15-sample module, wide enough for the odd real file.
constexpr int kMostBadTitleBytes = 5;
constexpr int kMostBadTextBytes = 48;
constexpr unsigned kMostSampleWords = 37000;
constexpr unsigned kMostVolume = 64;
constexpr unsigned kMostRestart = 220;
constexpr unsigned kMostPattern = 63;
constexpr int kMostBadCells = 16;

uint16_t Be16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// Bytes of a text field that are neither printable nor the zero that pads it.
int BadTextBytes(std::span<const uint8_t> text) {
  return static_cast<int>(std::count_if(text.begin(), text.end(), [](uint8_t c) {
    return c != 0 && (c < 32 || c > 126);
  }));
}

}  // namespace

bool IsAmigaPeriod(unsigned period) {
  // The table falls; find the first entry not above period + 1.
  auto it = std::lower_bound(kAmigaPeriods.begin(), kAmigaPeriods.end(), period + 1,
                             [](uint16_t entry, unsigned p) { return entry > p; });
  return it != kAmigaPeriods.end() && unsigned{*it} + 1 >= period;
}

CellCount CountCells(std::span<const uint8_t> cells, int samples) {
  CellCount count;
  for (size_t at = 0; at + kCellSize <= cells.size(); at += kCellSize) {
    unsigned period = (cells[at] & 0x0Fu) << 8 | cells[at + 1];
    int sample = (cells[at] & 0xF0) | cells[at + 2] >> 4;
    ++count.cells;
    if (period != 0 && IsAmigaPeriod(period)) ++count.notes;
    if ((period != 0 && !IsAmigaPeriod(period)) || sample > samples) ++count.faults;
  }
  return count;
}

bool LooksLikeClassicMod(std::span<const uint8_t> bytes) {
  constexpr uint64_t kPatterns = PatternsAt(kClassicSamples);
  if (bytes.size() < kPatterns) return false;
  int bad_title = BadTextBytes(bytes.subspan(kTitleAt, kTitleSize));
  if (bad_title > kMostBadTitleBytes) return false;
  int bad_text = bad_title;
  bool sounding = false;
  for (int i = 0; i < kClassicSamples; ++i) {
    std::span<const uint8_t> record =
        bytes.subspan(kSampleRecordsAt + kSampleRecordSize * static_cast<size_t>(i), kSampleRecordSize);
    bad_text += BadTextBytes(record.first(kSampleNameSize));
    unsigned words = Be16(record, kSampleLengthAt);
    unsigned volume = record[kSampleVolumeAt];
    if (record[kSampleFinetuneAt] != 0 || volume > kMostVolume || words > kMostSampleWords) return false;
    sounding |= words > 0 && volume > 0;
  }
  if (bad_text > kMostBadTextBytes || !sounding) return false;
  unsigned song_length = bytes[SongLengthAt(kClassicSamples)];
  if (song_length < 1 || song_length > kOrderTableSize) return false;
  if (bytes[RestartAt(kClassicSamples)] > kMostRestart) return false;
  std::span<const uint8_t> orders = bytes.subspan(OrderTableAt(kClassicSamples), kOrderTableSize);
  if (std::any_of(orders.begin(), orders.end(), [](uint8_t o) { return o > kMostPattern; })) return false;
  size_t pattern = std::min<size_t>(bytes.size() - kPatterns, PatternSize(4));
  return CountCells(bytes.subspan(kPatterns, pattern), kClassicSamples).faults <= kMostBadCells;
}

}  // namespace vrk::layout::mod
