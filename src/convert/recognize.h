// Naming the format of a module from signature bytes at fixed places.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "formats/format_table.h"
#include "platform/byte_reader.h"

namespace vrk {

// Tests the signatures in their fixed order; the name (as resolved, any case)
// is consulted only for ".WOW" and ".MOD". A file no test recognises is a
// 15-sample MOD when its header and first pattern look like one, whatever
// its name. A signature the file is too short to hold never matches.
FormatCode DetectFormat(ByteReader& in, std::string_view name);

// The code of the named format ("mod", "ult", any case) whose converter to
// run on any bytes: the code recognition gives them when it is of that
// format, else the format's first code. Nothing for a name that is no
// format with a converter. Fuzz targets and tests force converters by it.
std::optional<FormatCode> CodeForFormat(std::string_view format_name, ByteReader& in);

}  // namespace vrk
