// The whole of tovrk's work on one file in memory: recognition by contents
// and name, then the converter it picks. The first byte chooses the file
// name, so that the name-based paths of recognition (".WOW", ".MOD") are
// reached; the module is the rest.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz_check.h"

namespace {

constexpr std::array<std::string_view, 8> kNames = {
    "x.mod", "x.wow", "x.nst", "SONG.MOD", "SONG.WOW", "x", "x.s3m", "x.mod.bak",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view name = kNames[data[0] % kNames.size()];
  vrk::fuzz::CheckConvertInMemory(std::span<const uint8_t>(data + 1, size - 1), name);
  return 0;
}
