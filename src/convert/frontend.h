// The converter program as a library: the command line, name resolution,
// recognition and dispatch, and the same conversion on bytes in memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/recognize.h"
#include "platform/console.h"
#include "platform/keyboard.h"

namespace vrk {

// Runs tovrk with the words of its command line (without the program name).
// Returns the exit status: 0 after a complete run, 1 after a fatal condition.
int RunTovrk(std::span<const std::string> args, Console& console, KeyInput& keys);

struct MemoryConversion {
  FormatCode format = kFormatUnknown;
  bool converted = false;      // a complete VRK file is in `vrk`
  std::string fatal_line;      // set when the conversion stopped
  std::vector<uint8_t> vrk;
};

// Recognises and converts a module held in memory; `name` stands for the file
// name in recognition (".WOW", ".MOD").
MemoryConversion ConvertInMemory(std::span<const uint8_t> module, std::string_view name,
                                 Console& console);

}  // namespace vrk
