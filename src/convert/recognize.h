// Naming the format of a module from signature bytes at fixed places.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/byte_reader.h"

namespace vrk {

// FormatCode values.
enum FormatCode : uint16_t {
  kFormatMtm = 0,
  kFormat669 = 1,
  kFormatS3m = 2,
  kFormatStm = 3,
  kFormatStx = 4,
  kFormatFar = 5,
  kFormatPsm = 6,
  kFormatMed = 7,
  kFormatMod15 = 8,      // 4 channels, 15 samples, no signature
  kFormatMod4 = 9,
  kFormatMod6 = 10,
  kFormatMod8 = 11,
  kFormatMod16 = 12,
  kFormatMod32 = 13,
  kFormatUlt1 = 14,
  kFormatUlt2 = 15,
  kFormatUlt3 = 16,
  kFormatDmf = 20,
  kFormatUnknown = 255,
};

// Tests the signatures in their fixed order; the name (as resolved, any case)
// is consulted only for ".WOW" and, as the last resort, ".MOD". A signature
// the file is too short to hold never matches.
FormatCode DetectFormat(ByteReader& in, std::string_view name);

}  // namespace vrk
