// MMCMP ("ziRCONia"): a module cut into regions, each compressed on its own.
#pragma once

#include <cstdint>
#include <span>

#include "platform/files.h"
#include "unpack/outcome.h"
#include "unpack/spool.h"

namespace vrk::unpack {

// True when `head` begins with the MMCMP signature.
bool LooksLikeMmcmp(std::span<const uint8_t> head);

// Unpacks the MMCMP file that `input` holds (from its first byte) into `out`.
// Every block is checked against its check value.
Outcome UnpackMmcmp(InputSource& input, Collector& out);

}  // namespace vrk::unpack
