// The scanner's searches over any bytes. Besides surviving the input, a
// search must not depend on how it reads: the same finds, in the same order,
// come out of the vector kernel and the byte loop, and out of small and large
// read blocks. Every find lies inside the input; the plain search reports in
// chunk order, the checked one in strictly rising offsets, each find with a
// size that agrees with its truncation mark and a name that stays in its
// directory. The size computation of every format runs on the bytes as they
// are, whatever their signature says. The checked search's pass finds a
// further finder's pairs (the first bytes of compressed streams) alike with
// every kernel, and they change none of its own hits; where the checked
// search gathers the positions compressed streams may begin at, its finds
// stay the same and the positions confirm as the stream finder's own search.
#include <array>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_check.h"
#include "layout/mod_probe.h"
#include "platform/files.h"
#include "scan/check.h"
#include "scan/extract.h"
#include "scan/module_size.h"
#include "scan/scanner.h"
#include "scan/signatures.h"
#include "unpack/finder.h"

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

std::vector<Find> Checked(std::span<const uint8_t> bytes, vrk::scan::ScanOptions options) {
  vrk::MemorySource source(bytes);
  std::vector<Find> finds;
  auto result = vrk::scan::CheckedScan(
      source, [&](const Find& find) { finds.push_back(find); }, {}, options);
  if (result != vrk::scan::ScanResult::kComplete) vrk::fuzz::Finding("checked scan stopped", {});
  return finds;
}

bool SameChecked(const Find& a, const Find& b) {
  return std::tie(a.kind, a.offset, a.title, a.channels, a.mod_samples, a.wow, a.size, a.truncated) ==
         std::tie(b.kind, b.offset, b.title, b.channels, b.mod_samples, b.wow, b.size, b.truncated);
}

void CheckCheckedScan(std::span<const uint8_t> bytes, std::span<const vrk::scan::ScanOptions> variants) {
  vrk::MemorySource source(bytes);
  std::vector<Find> reference = Checked(bytes, {});
  for (size_t i = 0; i < reference.size(); ++i) {
    const Find& find = reference[i];
    std::string line = vrk::scan::CheckedReportLine(find);
    if (find.offset >= bytes.size()) vrk::fuzz::Finding("checked find outside the input", line);
    if (i > 0 && find.offset <= reference[i - 1].offset) vrk::fuzz::Finding("checked finds out of order", line);
    bool beyond = !find.size || *find.size > bytes.size() - find.offset;
    if (beyond != find.truncated) vrk::fuzz::Finding("truncation mark disagrees with the size", line);
    if (find.title.find('\0') != std::string::npos) vrk::fuzz::Finding("zero byte in a title", line);
    std::string name = vrk::scan::ExtractName(source, find);
    if (name.find('/') != std::string::npos || !name.starts_with(std::to_string(find.offset))) {
      vrk::fuzz::Finding("extraction name leaves its directory", name);
    }
    Find again;
    if (!vrk::scan::CheckModule(source, find.kind, find.offset, again) || again.kind != find.kind) {
      vrk::fuzz::Finding("a checked find fails its own check", line);
    }
  }
  std::vector<uint64_t> gathered;
  vrk::scan::ScanOptions streams;
  streams.block_size = 4096;
  streams.stream_candidates = &gathered;
  std::vector<Find> with_streams = Checked(bytes, streams);
  bool same_finds = with_streams.size() == reference.size();
  for (size_t i = 0; same_finds && i < reference.size(); ++i) same_finds = SameChecked(with_streams[i], reference[i]);
  if (!same_finds) vrk::fuzz::Finding("gathering streams changes the checked finds", {});
  std::vector<uint64_t> confirmed, found;
  vrk::unpack::ConfirmStreams(source, {}, gathered,
                              [&](const vrk::unpack::StreamFind& f) { confirmed.push_back(f.offset); });
  vrk::unpack::FindStreams(source, {}, [&](const vrk::unpack::StreamFind& f) { found.push_back(f.offset); });
  if (confirmed != found) vrk::fuzz::Finding("the streams gathered are not the finder's", {});
  for (const auto& options : variants) {
    std::vector<Find> other = Checked(bytes, options);
    bool same = other.size() == reference.size();
    for (size_t i = 0; same && i < other.size(); ++i) same = SameChecked(other[i], reference[i]);
    if (!same) {
      vrk::fuzz::Finding("checked finds depend on block size or kernel",
                         "block " + std::to_string(options.block_size));
    }
  }
}

// Every format's size worked out from the first byte, as if a signature had
// been found there.
void MeasureEveryFormat(std::span<const uint8_t> bytes) {
  using vrk::scan::ModuleKind;
  vrk::MemorySource source(bytes);
  for (ModuleKind kind : {ModuleKind::kMod, ModuleKind::kMtm, ModuleKind::kS3m, ModuleKind::kStx,
                          ModuleKind::kStm, ModuleKind::k669, ModuleKind::kFar, ModuleKind::kUlt,
                          ModuleKind::kMed, ModuleKind::kPsm, ModuleKind::kDmf, ModuleKind::kXm,
                          ModuleKind::kIt}) {
    Find find;
    find.kind = kind;
    vrk::scan::MeasureModule(source, find);
    if (kind == ModuleKind::kMod) {
      find.mod_samples = 15;
      vrk::scan::MeasureModule(source, find);
    }
  }
}

struct PassHits {
  std::vector<std::pair<size_t, unsigned>> candidates, more;
  std::vector<size_t> starts;
};

// The pass with the stream pairs as further pairs; every kernel hands on
// only candidates the byte tables hold.
PassHits Pass(std::span<const uint8_t> bytes, vrk::scan::SearchKernel kernel, bool with_more) {
  namespace detail = vrk::scan::detail;
  static const detail::PairTables streams = [] {
    const std::vector<detail::Pair> pairs = {{0x78, 0x01}, {0x78, 0x5E}, {0x78, 0x9C}, {0x78, 0xDA},
                                             {0x1F, 0x8B}, {0xFD, 0x37}, {0x42, 0x5A}, {0x28, 0xB5},
                                             {0x7A, 0x69}, {0x50, 0x50}, {0x5D, 0x00}};
    return detail::GroupPairs(pairs);
  }();
  // Behind a pair, a byte whose bits 1 and 2 are not both set (as behind
  // zlib's header).
  static const detail::BehindTables behind = [] {
    std::array<uint8_t, 256> bytes{};
    for (unsigned b = 0; b < 256; ++b) bytes[b] = (b & 6) != 6 ? 0xFF : 0;
    return detail::BehindTables::From(bytes);
  }();
  struct Context {
    PassHits hits;
    std::span<const uint8_t> bytes;
  } context{{}, bytes};
  detail::MorePairs more;
  if (with_more) {
    more = {&streams, [](void* c, size_t at, unsigned) {
              auto& ctx = *static_cast<Context*>(c);
              if (at + 2 >= ctx.bytes.size()) vrk::fuzz::Finding("stream candidate past the input", {});
              unsigned bits = streams.second[ctx.bytes[at + 1]] & streams.third[ctx.bytes[at + 2]];
              if (bits == 0) vrk::fuzz::Finding("a stream candidate the byte tables do not hold", {});
              if (at + 3 < ctx.bytes.size() && (ctx.bytes[at + 3] & 6) == 6) {
                vrk::fuzz::Finding("a stream candidate the byte behind it rules out", {});
              }
              ctx.hits.more.emplace_back(at, bits);
            },
            &behind};
  }
  detail::FindCandidatesAndStarts(
      bytes, bytes.size(), kernel, detail::Tables(), vrk::layout::mod::kProbe.content->start,
      [](void* c, size_t at, unsigned b) { static_cast<Context*>(c)->hits.candidates.emplace_back(at, b); },
      [](void* c, size_t at) { static_cast<Context*>(c)->hits.starts.push_back(at); }, &context, more);
  return context.hits;
}

void CheckFurtherPairs(std::span<const uint8_t> bytes) {
  using vrk::scan::SearchKernel;
  const PassHits plain = Pass(bytes, SearchKernel::kPortable, false);
  const PassHits reference = Pass(bytes, SearchKernel::kPortable, true);
  for (SearchKernel kernel : {SearchKernel::kPortable, SearchKernel::kAvx2, SearchKernel::kBest}) {
    const PassHits with = Pass(bytes, kernel, true);
    const PassHits without = Pass(bytes, kernel, false);
    if (with.more != reference.more) vrk::fuzz::Finding("stream candidates depend on the kernel", {});
    if (with.candidates != without.candidates || with.starts != without.starts ||
        without.starts != plain.starts) {
      vrk::fuzz::Finding("the further pairs change the pass's own hits", {});
    }
  }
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
  // Blocks smaller than a chunk, a chunk, the 256-bit kernel where a wider
  // one is the best, and the portable kernel.
  const std::array<vrk::scan::ScanOptions, 4> variants = {{
      {4096, vrk::scan::SearchKernel::kBest},
      {static_cast<size_t>(vrk::scan::kChunkSize), vrk::scan::SearchKernel::kBest},
      {64 * 1024, vrk::scan::SearchKernel::kAvx2},
      {128 * 1024, vrk::scan::SearchKernel::kPortable},
  }};
  CheckCheckedScan(bytes, variants);
  CheckFurtherPairs(bytes);
  MeasureEveryFormat(bytes);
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
