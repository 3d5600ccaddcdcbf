// The scanner's search over any bytes. Besides surviving the input, the
// search must not depend on how it reads: the same finds, in the same order,
// come out of the vector kernel and the byte loop, and out of small and large
// read blocks. Every find lies inside the input and is reported in chunk
// order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_check.h"
#include "platform/files.h"
#include "scan/scanner.h"

namespace {

using vrk::scan::Find;

std::vector<Find> Scan(std::span<const uint8_t> bytes, vrk::scan::ScanOptions options) {
  vrk::MemorySource source(bytes);
  std::vector<Find> finds;
  auto result = vrk::scan::ScanModules(
      source, [&](const Find& find) { finds.push_back(find); }, {}, options);
  if (result != vrk::scan::ScanResult::kComplete) vrk::fuzz::Finding("scan stopped", {});
  return finds;
}

bool Same(const Find& a, const Find& b) {
  return std::tie(a.kind, a.offset, a.signature, a.chunk, a.title) ==
         std::tie(b.kind, b.offset, b.signature, b.chunk, b.title);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  std::vector<Find> reference = Scan(bytes, {});
  uint64_t last_chunk = 0;
  for (const Find& find : reference) {
    if (find.signature >= size || find.offset >= size) {
      vrk::fuzz::Finding("find outside the input", vrk::scan::ReportLine(find));
    }
    if (find.chunk < last_chunk) vrk::fuzz::Finding("finds out of chunk order", vrk::scan::ReportLine(find));
    last_chunk = find.chunk;
  }
  // Blocks smaller than a chunk, a chunk, and the portable kernel.
  const std::array<vrk::scan::ScanOptions, 3> variants = {{
      {4096, vrk::scan::SearchKernel::kBest},
      {static_cast<size_t>(vrk::scan::kChunkSize), vrk::scan::SearchKernel::kBest},
      {128 * 1024, vrk::scan::SearchKernel::kPortable},
  }};
  for (const auto& options : variants) {
    std::vector<Find> other = Scan(bytes, options);
    bool same = other.size() == reference.size();
    for (size_t i = 0; same && i < other.size(); ++i) same = Same(other[i], reference[i]);
    if (!same) {
      vrk::fuzz::Finding("finds depend on block size or kernel",
                         "block " + std::to_string(options.block_size));
    }
  }
  return 0;
}
