// What every fuzz target checks after one conversion: the run ends either in
// a complete VRK file that the reader accepts, or in one fatal line with
// nothing committed. Anything else (an invalid file, an exception other than
// FatalError, a converter that returns without finishing) is a finding, and
// the process aborts with a line saying which, so that libFuzzer saves the
// input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "formats/format_table.h"

namespace vrk::fuzz {

// Recognises and converts the bytes as a file of the given name, as tovrk
// would, and checks the outcome.
void CheckConvertInMemory(std::span<const uint8_t> module, std::string_view name);

// Runs the converter of `code` on the bytes whatever their signature says,
// and checks the outcome.
void CheckConverter(std::span<const uint8_t> module, FormatCode code);

[[noreturn]] void Finding(std::string_view what, std::string_view detail);

}  // namespace vrk::fuzz
