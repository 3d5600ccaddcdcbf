// The converter a per-format fuzz target forces on any bytes, shared with the
// test that replays saved findings (tests/robust_regressions_test.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "convert/recognize.h"
#include "platform/byte_reader.h"
#include "platform/files.h"

namespace vrk::fuzz {

// The fixed code of the format; for the MOD family the code of the signature
// at 1080 (the 15-sample layout, which has none, otherwise), for ULT the
// version of the digit at 14 (any other byte picks one too). Nothing for a
// name that is no format.
inline std::optional<FormatCode> ForcedCode(std::string_view format,
                                            std::span<const uint8_t> module) {
  if (format == "mod") {
    MemorySource source(module);
    ByteReader in(source);
    FormatCode code = DetectFormat(in, "x.mod");
    return code >= kFormatMod15 && code <= kFormatMod32 ? code : kFormatMod15;
  }
  if (format == "ult") {
    int version = module.size() > 14 ? (module[14] + 2) % 3 : 2;  // '1' is 49
    return static_cast<FormatCode>(kFormatUlt1 + version);
  }
  if (format == "s3m") return kFormatS3m;
  if (format == "stm") return kFormatStm;
  if (format == "mtm") return kFormatMtm;
  if (format == "669") return kFormat669;
  if (format == "far") return kFormatFar;
  if (format == "med") return kFormatMed;
  return std::nullopt;
}

}  // namespace vrk::fuzz
