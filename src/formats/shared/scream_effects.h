// The commands of Scream Tracker 3 (A to Z, with their info byte) as VRK
// effect entries. S3M and STX modules use them, and Impulse Tracker took them
// over for its own command column.
#pragma once

#include <cstdint>
#include <optional>

#include "vrk/pattern.h"

namespace vrk {

// One command (1 = A .. 26 = Z) with its info byte, as an entry of the second
// slot; nothing for a command that does nothing or has no VRK counterpart.
// `note` is the event's note byte: a tone portamento or a note delay marks
// it. `memory` is the channel's portamento parameter, which E, F and a
// non-zero G share: E00 and F00 repeat the last one.
std::optional<EffectEntry> ConvertScreamCommand(uint8_t command, uint8_t info, uint8_t& note,
                                                uint8_t& memory);

}  // namespace vrk
