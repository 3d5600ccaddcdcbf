#include "vrk/periods.h"

#include <cstdlib>

namespace vrk {

uint8_t NoteByte(int octave, int semitone) {
  if (octave < 0) octave = 0;
  if (octave > kHighestOctave) octave = kHighestOctave;
  return static_cast<uint8_t>(16 * octave + semitone + 1);
}

uint8_t PeriodToNote(int period) {
  int best_octave = 0;
  int best_semitone = 0;
  int best_difference = std::abs(period - PeriodTable[0][0]);
  for (int octave = 0; octave < 5; ++octave) {
    for (int semitone = 0; semitone < 12; ++semitone) {
      int difference = std::abs(period - PeriodTable[octave][semitone]);
      if (difference < best_difference) {
        best_difference = difference;
        best_octave = octave;
        best_semitone = semitone;
      }
    }
  }
  return NoteByte(best_octave + 2, best_semitone);
}

}  // namespace vrk
