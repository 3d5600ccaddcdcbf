#include "vrk/periods.h"

#include <array>

namespace vrk {

uint8_t NoteByte(int octave, int semitone) {
  if (octave < 0) octave = 0;
  if (octave > kHighestOctave) octave = kHighestOctave;
  return static_cast<uint8_t>(16 * octave + semitone + 1);
}

namespace {

// The nearest-entry search, the definition of PeriodToNote.
constexpr uint8_t SearchPeriodTable(int period) {
  int best_octave = 0;
  int best_semitone = 0;
  int best_difference = period > PeriodTable[0][0] ? period - PeriodTable[0][0]
                                                    : PeriodTable[0][0] - period;
  for (int octave = 0; octave < 5; ++octave) {
    for (int semitone = 0; semitone < 12; ++semitone) {
      int entry = PeriodTable[octave][semitone];
      int difference = period > entry ? period - entry : entry - period;
      if (difference < best_difference) {
        best_difference = difference;
        best_octave = octave;
        best_semitone = semitone;
      }
    }
  }
  return static_cast<uint8_t>(16 * (best_octave + 2) + best_semitone + 1);
}

// Every period a 12-bit field can hold, tabulated at compile time: a MOD
// cell's period needs one look-up instead of sixty comparisons. The table
// falls strictly, so the nearest entry is one of the two around the period,
// and a tie goes to the larger period, the one the search meets first; one
// sweep upwards through the periods finds them all.
constexpr int kTabulatedPeriods = 4096;
constexpr std::array<uint8_t, kTabulatedPeriods> kNoteOfPeriod = [] {
  std::array<uint8_t, kTabulatedPeriods> notes{};
  int below = 59;  // index of the largest entry not above the period, if any
  for (int p = 0; p < kTabulatedPeriods; ++p) {
    while (below > 0 && PeriodTable[(below - 1) / 12][(below - 1) % 12] <= p) --below;
    int entry = PeriodTable[below / 12][below % 12];
    int best = below;
    if (entry > p) {
      best = below;  // below every entry: the smallest one
    } else if (below > 0) {
      int above = PeriodTable[(below - 1) / 12][(below - 1) % 12];
      if (above - p <= p - entry) best = below - 1;
    }
    notes[p] = static_cast<uint8_t>(16 * (best / 12 + 2) + best % 12 + 1);
  }
  return notes;
}();

}  // namespace

uint8_t PeriodToNote(int period) {
  if (period >= 0 && period < kTabulatedPeriods) return kNoteOfPeriod[period];
  return SearchPeriodTable(period);
}

}  // namespace vrk
