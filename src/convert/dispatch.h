// The table from FormatCode to conversion message and converter.
#pragma once

#include <optional>
#include <string_view>

#include "convert/conversion.h"
#include "convert/recognize.h"

namespace vrk {

// "MOD->VRK" and the like; empty for an unrecognised file.
std::string_view ConversionMessage(FormatCode code);

// False for the formats that are recognised but not converted (STX, PSM, DMF)
// and for an unrecognised file.
bool HasConverter(FormatCode code);

// Calls the one converter of the code (HasConverter must hold).
void RunConverter(FormatCode code, Conversion& conv);

}  // namespace vrk
