// The effect column of the Amiga trackers (MOD and its kin: one effect
// nibble and one parameter byte per cell) in the VRK effect vocabulary.
#pragma once

#include <cstdint>
#include <optional>

#include "vrk/pattern.h"

namespace vrk {

// Translates effect `effect` (0 to 15) with parameter `param` into one VRK
// effect entry in the first slot, or nothing when the cell carries no effect
// a player would act on (arpeggio 0, volume slide 0, retrigger 0, a pan above
// 127 other than 0xA4, a note delay without a note, an effect above 15).
//
// `note` is the cell's note byte (0 = none). A tone portamento (3), a tone
// portamento with volume slide (5) and a note delay (E D) mark it, since the
// player must treat that note as a target or hold it back rather than strike
// it at once; every other effect leaves it alone.
std::optional<EffectEntry> ConvertAmigaEffect(uint8_t effect, uint8_t param, uint8_t& note);

}  // namespace vrk
