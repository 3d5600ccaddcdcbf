#include "scan/scanner.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "layout/listing.h"
#include "layout/probes.h"
#include "platform/fatal.h"
#include "scan/blocks.h"

namespace vrk::scan {
namespace {

// The longest title the listing shows.
constexpr size_t kLongestListedTitle = [] {
  size_t longest = 0;
  for (const layout::ListedSignature& s : layout::kListedSignatures) longest = std::max(longest, s.title.size);
  return longest;
}();

// The most bytes searched before the finds made so far are handed out.
constexpr size_t kSlice = 64 * 1024;

struct Pending {
  uint64_t chunk;
  unsigned order;
  uint64_t signature;  // file offset of the signature
  uint64_t offset;     // module start
  uint64_t title_at;
  size_t title_length;
  ModuleKind kind;

  bool operator<(const Pending& other) const {
    if (chunk != other.chunk) return chunk < other.chunk;
    if (order != other.order) return order < other.order;
    return signature < other.signature;
  }
};

// The bytes of the current block, with reads of the file for the few looks
// that reach outside it.
class Window {
 public:
  Window(InputSource& input, uint64_t size) : input_(input), size_(size) {}
  void Set(uint64_t base, std::span<const uint8_t> bytes) {
    base_ = base;
    bytes_ = bytes;
  }

  bool Holds(uint64_t at, std::string_view text) {
    if (at > size_ || text.size() > size_ - at) return false;
    if (at >= base_ && at - base_ + text.size() <= bytes_.size()) {
      return std::memcmp(bytes_.data() + (at - base_), text.data(), text.size()) == 0;
    }
    std::array<uint8_t, kLongestSignature> look{};
    size_t n = input_.ReadAt(at, std::span(look.data(), text.size()));
    return n == text.size() && std::memcmp(look.data(), text.data(), n) == 0;
  }

 private:
  InputSource& input_;
  uint64_t size_;
  uint64_t base_ = 0;
  std::span<const uint8_t> bytes_;
};

// The finds of one signature occurrence at file offset `at`, after the
// offset tests: a module that would begin before offset 1 is the scanned file
// itself or lies partly before it, and is skipped.
void Classify(int signature, uint64_t at, Window& window, std::vector<Pending>& pending) {
  const layout::ListedSignature& listed = layout::kListedSignatures[static_cast<size_t>(signature)];
  const layout::ListedPair& pair = layout::kListedPair;
  const uint64_t distance = pair.second_at - pair.first_at;
  Pending p{FirstChunkHolding(at, listed.text.size()), listed.order, at, 0, 0, 0, listed.kind};
  if (static_cast<size_t>(signature) == pair.first &&
      window.Holds(at + distance, layout::kListedSignatures[pair.second].text)) {
    return;  // reported with the second signature
  }
  if (static_cast<size_t>(signature) == pair.second && at >= distance &&
      window.Holds(at - distance, layout::kListedSignatures[pair.first].text)) {
    // One module of the pair's format; one that would begin before offset 1
    // is not reported, neither as that nor as the second's own.
    if (at < pair.second_at + 1) return;
    p.kind = pair.kind;
    p.offset = at - pair.second_at;
  } else {
    if (at < listed.at + 1) return;
    p.offset = at - listed.at;
    p.title_at = p.offset + listed.title.at;
    p.title_length = listed.title.size;
  }
  pending.push_back(p);
}

}  // namespace

std::string_view KindName(ModuleKind kind) { return layout::ProbeOf(kind).name; }

layout::Header HeaderOf(const Find& find) {
  layout::Header found;
  found.channels = find.channels;
  found.samples = find.mod_samples;
  found.wow = find.wow;
  found.by_content = find.by_content;
  return found;
}

std::string ReportLine(const Find& find) {
  constexpr size_t kOffsetColumn = 35;
  constexpr size_t kNameColumn = 45;
  std::string line;
  for (char c : find.title) {
    auto byte = static_cast<unsigned char>(c);
    // A title must not drive the terminal.
    line += byte < 32 || byte == 127 ? ' ' : c;
  }
  if (line.size() < kOffsetColumn - 1) line.resize(kOffsetColumn - 1, ' ');
  line += ' ';
  line += std::to_string(find.offset);
  line += ' ';
  if (line.size() < kNameColumn - 1) line.resize(kNameColumn - 1, ' ');
  line += KindName(find.kind);
  return line;
}

uint64_t FirstChunkHolding(uint64_t at, uint64_t length) {
  uint64_t end = at + length;
  if (end <= kChunkSize) return 0;
  return (end - kChunkSize + kChunkStep - 1) / kChunkStep;
}

namespace {

ScanResult Scan(InputSource& input, Blocks& blocks, size_t block,
                const std::function<void(const Find&)>& report,
                const std::function<bool()>& stop, const ScanOptions& options) {
  const SearchKernel kernel = options.kernel;
  const uint64_t size = input.Size();
  // Behind each block, enough bytes to finish a signature that begins in it.
  const size_t span_length = block + kLongestSignature;
  std::vector<Pending> pending;
  Window window(input, size);
  auto stopped = [&] { return stop && stop(); };

  // Hands out, in report order, the finds of every chunk that ends at or
  // before `complete` (all finds when `all` is set).
  auto flush = [&](bool all, uint64_t complete) {
    std::sort(pending.begin(), pending.end());
    size_t n = 0;
    for (; n < pending.size(); ++n) {
      const Pending& p = pending[n];
      if (!all && p.chunk * kChunkStep + kChunkSize > complete) break;
      if (stopped()) return false;
      Find find{p.kind, p.offset, p.signature, p.chunk, {}, 0, 0, false, std::nullopt, false};
      if (p.title_length > 0) {
        std::array<uint8_t, kLongestListedTitle> title{};
        size_t got = input.ReadAt(p.title_at, std::span(title.data(), p.title_length));
        find.title.assign(reinterpret_cast<const char*>(title.data()), got);
      }
      report(find);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(n));
    return true;
  };

  uint64_t position = 0;
  for (;;) {
    if (stopped()) return ScanResult::kStopped;
    if (options.progress) options.progress(position);
    std::span<const uint8_t> bytes = blocks.At(position, span_length);
    bool last = bytes.size() < span_length;
    size_t starts = last ? bytes.size() : block;
    window.Set(position, bytes);
    // Slices of a block are searched one after the other and their finds
    // handed out in between, so that a block full of signatures never
    // gathers more than a slice's finds.
    for (size_t slice = 0; slice < starts; slice += kSlice) {
      size_t slice_starts = std::min(kSlice, starts - slice);
      blocks.Search([&] {
        FindSignatures(bytes.subspan(slice), slice_starts, kernel, [&](size_t at, int signature) {
          Classify(signature, position + slice + at, window, pending);
        });
      });
      if (!flush(false, position + slice + slice_starts)) return ScanResult::kStopped;
    }
    if (last) break;
    position += block;
  }
  if (!flush(true, 0)) return ScanResult::kStopped;
  return ScanResult::kComplete;
}

}  // namespace

ScanResult ScanModules(InputSource& input, const std::function<void(const Find&)>& report,
                       const std::function<bool()>& stop, ScanOptions options) {
  size_t block = options.block_size > 0 ? options.block_size : kReadBlock;
  ReadBlocks blocks(input);
  return Scan(input, blocks, block, report, stop, options);
}

ScanResult ScanModules(MappedFile& input, const std::function<void(const Find&)>& report,
                       const std::function<bool()>& stop, ScanOptions options) {
  size_t block = options.block_size > 0 ? options.block_size : kMappedBlock;
  MappedBlocks blocks(input);
  return Scan(input, blocks, block, report, stop, options);
}

}  // namespace vrk::scan
