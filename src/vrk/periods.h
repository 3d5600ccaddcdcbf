// Note bytes, Amiga periods and finetune rates.
#pragma once

#include <array>
#include <cstdint>

namespace vrk {

// Amiga periods of five octaves, C to B; a larger period is a lower pitch.
inline constexpr int16_t PeriodTable[5][12] = {
    {1712, 1616, 1525, 1440, 1357, 1281, 1209, 1141, 1077, 1017, 961, 907},
    {856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453},
    {428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226},
    {214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113},
    {107, 101, 95, 90, 85, 80, 76, 71, 67, 64, 60, 57},
};

// C4 rate by finetune index: 0 none, 1 to 7 = +1 to +7, 8 to 15 = -8 to -1.
inline constexpr std::array<uint16_t, 16> FinetuneRates = {
    8363, 8424, 8485, 8547, 8608, 8671, 8734, 8797,
    7894, 7951, 8009, 8067, 8125, 8184, 8244, 8303,
};

inline constexpr uint8_t kNoNote = 0;
inline constexpr int kHighestOctave = 7;

// The note byte of an octave and semitone: 16 * octave + semitone + 1. An
// octave above 7 is folded into octave 7 with its semitone kept, so the mark
// bit is never touched. Octave 0..7 (negative is treated as 0), semitone 0..11.
uint8_t NoteByte(int octave, int semitone);

// The nearest PeriodTable entry (the first of equal distance, that is the
// larger period, wins), as a note byte with the table's octave o at o + 2.
// Periods outside the table map to its nearest end.
uint8_t PeriodToNote(int period);

// Marks a note as the target of a tone portamento or a delayed note. No note
// stays no note.
constexpr uint8_t MarkNote(uint8_t note) {
  return note == kNoNote ? kNoNote : static_cast<uint8_t>(((note - 1) | 0x80) + 1);
}

constexpr bool IsMarked(uint8_t note) { return note != kNoNote && ((note - 1) & 0x80) != 0; }

}  // namespace vrk
