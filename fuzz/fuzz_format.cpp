// One converter forced on any bytes, whatever recognition would say, so that
// the fuzzer spends its time inside that converter. FUZZ_FORMAT names it
// ("mod", "s3m", ...); the build compiles this file once per format.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> module(data, size);
  vrk::fuzz::CheckConverter(module, vrk::fuzz::ForcedCode(FUZZ_FORMAT, module));
  return 0;
}
