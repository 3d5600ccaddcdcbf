// Pieces of a song that several converters build the same way: cells with a
// volume column beside the effect, 4-bit volumes, titles padded with blanks,
// and the one empty pattern that stands in for patterns an order
// list names but the module does not hold.
#pragma once

#include <cstdint>
#include <span>

#include "formats/conversion.h"
#include "vrk/pattern.h"

namespace vrk {

// A source cell in VRK terms; 0 in a field means absent.
struct CellFields {
  uint8_t note = 0;
  uint8_t instrument = 0;
  uint8_t volume_code = 0;  // effect::kSetVolume when the cell has a volume
  uint8_t volume = 0;
  uint8_t effect = 0;
  uint8_t param = 0;
};

// Which effect slot the volume takes; the effect takes the other.
enum class VolumeSlot { kFirst, kSecond };

// The event of a cell on a channel (empty when the cell has nothing).
PatternEvent CellEvent(const CellFields& cell, int channel, VolumeSlot volume_slot);

// A 4-bit volume (0 to 15) on the 0 to 64 scale: v * 64 / 15, rounded down,
// so that 15 reaches 64 exactly.
constexpr uint8_t ScaleFourBitVolume(unsigned volume) {
  return static_cast<uint8_t>((volume & 0x0F) * 64 / 15);
}

// The bytes of a blank-padded text field without its trailing blanks. Zero
// bytes inside the field are kept.
std::span<const uint8_t> WithoutTrailingBlanks(std::span<const uint8_t> text);

// Points every order that names a pattern above pattern_max at pattern
// pattern_max + 1, the empty pattern that WriteMissingPattern adds. Returns
// whether any order was redirected.
bool RedirectMissingOrders(std::span<uint8_t> orders, int pattern_max);

// Appends the empty 64-row pattern behind the last converted one (with its
// progress line) and counts it in PatternMax.
void WriteMissingPattern(Conversion& conv);

}  // namespace vrk
