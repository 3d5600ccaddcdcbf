// The decoder of compressed IT sample data on any bytes. The first byte
// picks the form (bit 0: 16-bit, bit 1: the 2.15 double delta), the next
// four the frames asked for (at most 2^20), the rest is the block series.
// Besides the sanitizers' reports, a finding is: more frames than asked for,
// a value outside the sample's bits, more frames than the bits read could
// hold, or a reader left outside the data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "formats/shared/it_samples.h"
#include "fuzz_check.h"
#include "platform/byte_reader.h"
#include "platform/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const vrk::ItSampleCoding coding{(data[0] & 1) != 0, (data[0] & 2) != 0};
  const uint64_t frames = (uint64_t{data[1]} | uint64_t{data[2]} << 8 | uint64_t{data[3]} << 16 |
                           uint64_t{data[4]} << 24) &
                          0xFFFFF;
  const std::span<const uint8_t> stream(data + 5, size - 5);
  vrk::MemorySource source(stream);
  vrk::ByteReader in(source);
  std::vector<int16_t> out;
  const uint64_t decoded = vrk::DecodeItChannel(in, frames, coding, out);

  if (decoded > frames) vrk::fuzz::Finding("more frames than asked for", std::to_string(decoded));
  if (out.size() != decoded) vrk::fuzz::Finding("frames counted and stored differ", "");
  if (decoded > 8 * stream.size()) vrk::fuzz::Finding("more frames than bits", "");
  if (in.Tell() > stream.size()) vrk::fuzz::Finding("reader past the data", "");
  if (!coding.sixteen_bit) {
    const bool outside =
        std::any_of(out.begin(), out.end(), [](int16_t v) { return v < -128 || v > 127; });
    if (outside) vrk::fuzz::Finding("8-bit value out of range", "");
  }
  return 0;
}
