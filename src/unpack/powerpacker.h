// PowerPacker ("PP20"): the Amiga cruncher many modules were packed with.
#pragma once

#include <cstdint>
#include <span>

#include "platform/files.h"
#include "unpack/outcome.h"
#include "unpack/spool.h"

namespace vrk::unpack {

// True when `head` begins with the PowerPacker signature and a plausible
// table of offset widths.
bool LooksLikePowerPacker(std::span<const uint8_t> head);

// Unpacks the PowerPacker file that `input` holds whole: the signature at its
// first byte, the trailer in its last four.
Outcome UnpackPowerPacker(InputSource& input, Collector& out);

// For a PowerPacker file inside other data, where nothing says where it
// ends: the end (the offset behind its trailer, counted from the signature)
// of the first complete stream behind `input`'s first byte, looked for
// within `reach` bytes; 0 when there is none.
uint64_t FindPowerPackerEnd(InputSource& input, uint64_t reach, uint64_t most_unpacked);

}  // namespace vrk::unpack
