// One converter forced on any bytes, whatever recognition would say, so that
// the fuzzer spends its time inside that converter. FUZZ_FORMAT names it
// ("mod", "s3m", ...); the build compiles this file once per format.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "convert/recognize.h"
#include "fuzz_check.h"
#include "platform/byte_reader.h"
#include "platform/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> module(data, size);
  vrk::MemorySource source(module);
  vrk::ByteReader in(source);
  std::optional<vrk::FormatCode> code = vrk::CodeForFormat(FUZZ_FORMAT, in);
  if (!code) vrk::fuzz::Finding("no such format", FUZZ_FORMAT);
  vrk::fuzz::CheckConverter(module, *code);
  return 0;
}
