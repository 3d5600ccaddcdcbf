#include "layout/mod_probe.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "layout/mod.h"

namespace vrk::layout::mod {
namespace {

// Limits of the judgement. Real modules have a stray control character in a
// name now and then, or a period a step off; a file that is not a module
// breaks many of these at once.
constexpr int kMaxBadTitleBytes = 5;
constexpr int kMaxBadTextBytes = 48;   // title and every sample name together
constexpr unsigned kMaxSampleWords = 37000;
constexpr int kMaxVolume = 64;
constexpr int kMaxSongLength = 128;
constexpr int kMaxPatterns = 64;       // patterns 0 to 63
constexpr int kMaxBadCells = 16;       // cells of the first pattern
constexpr int kPeriodSlack = 1;

// The periods of the three octaves an Amiga tracker writes, C-1 to B-3.
constexpr std::array<int, 36> kAmigaPeriods = {
    856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453,
    428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226,
    214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113,
};

// A name byte that text would not hold; zero bytes pad names and count as
// text.
bool BadTextByte(uint8_t b) { return (b != 0 && b < 0x20) || b >= 0x7F; }

int BadTextBytes(std::span<const uint8_t> text) {
  return static_cast<int>(std::count_if(text.begin(), text.end(), BadTextByte));
}

bool AmigaPeriod(int period) {
  return std::any_of(kAmigaPeriods.begin(), kAmigaPeriods.end(),
                     [&](int entry) { return std::abs(period - entry) <= kPeriodSlack; });
}

}  // namespace

bool LooksLikeClassicMod(std::span<const uint8_t> bytes) {
  const size_t header_size = PatternsAt(kClassicSamples);
  if (bytes.size() < header_size) return false;

  const int title_bad = BadTextBytes(bytes.subspan(kTitleAt, kTitleSize));
  if (title_bad > kMaxBadTitleBytes) return false;
  int text_bad = title_bad;
  bool sounding_sample = false;
  for (int j = 0; j < kClassicSamples; ++j) {
    const std::span<const uint8_t> record =
        bytes.subspan(kSampleRecordsAt + kSampleRecordSize * static_cast<size_t>(j), kSampleRecordSize);
    text_bad += BadTextBytes(record.first(kSampleNameSize));
    const unsigned words = unsigned{record[kSampleLengthAt]} << 8 | record[kSampleLengthAt + 1];
    const uint8_t volume = record[kSampleVolumeAt];
    // The finetune byte came later: the original format has 0 there.
    if (record[kSampleFinetuneAt] != 0 || volume > kMaxVolume || words > kMaxSampleWords) return false;
    sounding_sample = sounding_sample || (words != 0 && volume != 0);
  }
  if (text_bad > kMaxBadTextBytes || !sounding_sample) return false;

  const int song_length = bytes[SongLengthAt(kClassicSamples)];
  if (song_length < 1 || song_length > kMaxSongLength) return false;
  const std::span<const uint8_t> orders = bytes.subspan(OrderTableAt(kClassicSamples), kOrderTableSize);
  if (*std::max_element(orders.begin(), orders.end()) >= kMaxPatterns) return false;

  // The cells of the first pattern that are there: period in the low 12
  // bits of the first two bytes, the sample number (at most 15) above it.
  const std::span<const uint8_t> pattern = bytes.subspan(header_size).first(
      std::min<size_t>(bytes.size() - header_size, PatternSize(4)));
  int bad_cells = 0;
  for (size_t at = 0; at + kCellSize <= pattern.size(); at += kCellSize) {
    const int period = (pattern[at] & 0x0F) << 8 | pattern[at + 1];
    const bool bad_sample = (pattern[at] & 0xF0) != 0;
    bad_cells += bad_sample || (period != 0 && !AmigaPeriod(period));
    if (bad_cells > kMaxBadCells) return false;
  }
  return true;
}

}  // namespace vrk::layout::mod
