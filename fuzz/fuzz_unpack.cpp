// The unpacking layer over any bytes, one target per decoder and one for the
// walk and the stream finder (FUZZ_UNPACK picks which). Besides surviving
// the input with bounded memory, each checks what it can of the result:
//   mmcmp        a complete unpacking fills exactly the size its header states
//   powerpacker  a PowerPacker file found inside data unpacks on its own,
//                and a whole file that unpacks is found ending where the
//                input ends
//   streams      the vector pass and the byte loop keep the same candidates;
//                every find is one of them, in rising order, and decodes
//                under the budget
//   walk         every source handed out is named after the input, has a
//                chain no deeper than the depth limit, and as many bytes as
//                it says
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "unpack/finder.h"
#include "unpack/mmcmp.h"
#include "unpack/powerpacker.h"
#include "unpack/walk.h"

namespace {

using namespace vrk::unpack;

// Small limits, so that an input spends its time in the code and not in
// decoding megabytes: 512 KiB a source (a spool moves to its file past
// 256 KiB), 2 MiB a run, decoder windows of at most 2 MiB (the seeds' xz and
// lzma streams are made with small dictionaries).
Limits FuzzLimits() {
  Limits limits;
  limits.source_bytes = 512 << 10;
  limits.run_bytes = 2 << 20;
  limits.members = 200;
  limits.memory_bytes = 256 << 10;
  limits.decoder_memory = 2 << 20;
  return limits;
}

std::vector<uint8_t> ReadAll(vrk::InputSource& source) {
  std::vector<uint8_t> bytes(static_cast<size_t>(source.Size()));
  bytes.resize(source.ReadAt(0, bytes));
  return bytes;
}

void FuzzMmcmp(std::span<const uint8_t> data) {
  vrk::MemorySource input(data);
  Budget budget(FuzzLimits());
  Collector out(budget, "x");
  Outcome outcome = UnpackMmcmp(input, out);
  if (outcome.ok() && data.size() >= 18) {
    uint64_t stated = uint64_t{data[14]} | (uint64_t{data[15]} << 8) | (uint64_t{data[16]} << 16) |
                      (uint64_t{data[17]} << 24);
    if (out.size() != stated) vrk::fuzz::Finding("MMCMP output size", std::to_string(out.size()));
  }
  if (outcome.packed_size > data.size()) vrk::fuzz::Finding("MMCMP packed size past the input", {});
}

void FuzzPowerPacker(std::span<const uint8_t> data) {
  vrk::MemorySource input(data);
  Budget budget(FuzzLimits());
  Collector whole(budget, "x");
  Outcome outcome = UnpackPowerPacker(input, whole);
  uint64_t end = FindPowerPackerEnd(input, data.size(), FuzzLimits().source_bytes);
  if (end > data.size()) vrk::fuzz::Finding("PowerPacker end past the input", std::to_string(end));
  if (end > 0 && end == data.size()) {
    // The search confirms what unpacking the whole file gives.
    if (!outcome.ok()) vrk::fuzz::Finding("PowerPacker file found whole but not unpacked", {});
  } else if (end > 0) {
    // A file found inside the data unpacks on its own.
    vrk::MemorySource part(data.first(static_cast<size_t>(end)));
    Collector found(budget, "x");
    if (!UnpackPowerPacker(part, found).ok()) vrk::fuzz::Finding("found PowerPacker file does not unpack", {});
  } else if (outcome.ok() && data.size() >= 16 && (data.size() - 12) % 4 == 0) {
    // (The search looks at ends a whole number of 32-bit words behind the
    // header, where the cruncher puts them.)
    vrk::fuzz::Finding("PowerPacker file unpacked whole but not found", {});
  }
}

void FuzzStreams(std::span<const uint8_t> data) {
  // The kernels must keep the same candidates (the confirmation after them
  // is the same code): compared on the whole input as one block.
  std::vector<size_t> best, portable;
  if (!data.empty()) {
    FindStreamCandidates(data, data.size() - 1, FinderKernel::kBest, [&](size_t at) { best.push_back(at); });
    FindStreamCandidates(data, data.size() - 1, FinderKernel::kPortable, [&](size_t at) { portable.push_back(at); });
  }
  if (best != portable) vrk::fuzz::Finding("kernels find different candidates", {});
  vrk::MemorySource input(data);
  Budget budget(FuzzLimits());
  uint64_t last = 0;
  bool first = true;
  FindStreams(input, FuzzLimits(), [&](const StreamFind& find) {
    if (!first && find.offset <= last) vrk::fuzz::Finding("finds out of order", {});
    if (!std::binary_search(best.begin(), best.end(), static_cast<size_t>(find.offset))) {
      vrk::fuzz::Finding("a find that was no candidate", {});
    }
    first = false;
    last = find.offset;
    // MMCMP and PowerPacker finds were unpacked whole to be confirmed, by
    // the code their own targets drive; the other kinds were decoded for a
    // kilobyte only, and are decoded whole here.
    if (find.kind == StreamKind::kMmcmp || find.kind == StreamKind::kPowerPacker) return;
    Decoded decoded = DecodeFound(input, find, budget, "x");
    if (decoded.bytes->Size() > FuzzLimits().source_bytes) vrk::fuzz::Finding("stream past its limit", {});
  });
}

class Checker final : public Visitor {
 public:
  bool Wanted(const Source& source, std::span<const uint8_t> head) override {
    if (head.size() > kHeadBytes) vrk::fuzz::Finding("head too long", {});
    return source.chain.size() % 2 == 0 || head.empty() || head[0] != 0;
  }
  void Take(const Source& source) override {
    if (source.display_name.rfind("in", 0) != 0) vrk::fuzz::Finding("source not named after the input", source.display_name);
    if (source.chain.size() > static_cast<size_t>(FuzzLimits().depth)) vrk::fuzz::Finding("chain too deep", {});
    if (source.bytes->Size() > FuzzLimits().source_bytes) vrk::fuzz::Finding("source past its limit", {});
    std::vector<uint8_t> bytes = ReadAll(*source.bytes);
    if (bytes.size() != source.bytes->Size()) vrk::fuzz::Finding("source reads fewer bytes than it has", {});
  }
};

void FuzzWalk(std::span<const uint8_t> data) {
  auto input = std::make_shared<vrk::MemorySource>(data);
  Budget budget(FuzzLimits());
  Checker checker;
  WalkOptions options;
  options.streams = true;
  try {
    Walk(input, "in", budget, options, checker);
  } catch (const vrk::FatalError&) {
    // Only a temporary file that cannot be written ends a walk.
  }
  if (budget.decoded() > FuzzLimits().run_bytes) vrk::fuzz::Finding("run decoded past its limit", {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  std::string_view which = FUZZ_UNPACK;
  if (which == "mmcmp") FuzzMmcmp(bytes);
  else if (which == "powerpacker") FuzzPowerPacker(bytes);
  else if (which == "streams") FuzzStreams(bytes);
  else FuzzWalk(bytes);
  return 0;
}
