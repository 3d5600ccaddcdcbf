#include "scan/check.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "layout/probes.h"
#include "platform/byte_reader.h"
#include "platform/fatal.h"
#include "scan/blocks.h"
#include "scan/module_size.h"
#include "scan/signatures.h"
#include "unpack/finder.h"

namespace vrk::scan {
namespace {

using layout::HeaderView;
using layout::Probe;

// The most header bytes a check looks at in place; anything further is read
// from the input.
constexpr size_t kLook = layout::kHeaderLook;
// How far behind a block a check may look.
constexpr size_t kAhead = kLook + 64;

// The bytes of the current block, and reads of the input for what lies
// outside it.
class Looker {
 public:
  explicit Looker(InputSource& input) : input_(input), size_(input.Size()) {}
  void Set(uint64_t base, std::span<const uint8_t> bytes) {
    base_ = base;
    bytes_ = bytes;
  }
  uint64_t size() const { return size_; }
  // Up to `want` bytes from `at` (fewer at the end of the input).
  HeaderView Look(uint64_t at, size_t want) {
    if (at >= size_) return HeaderView({});
    want = static_cast<size_t>(std::min<uint64_t>(std::min(want, kLook), size_ - at));
    if (at >= base_ && at - base_ + want <= bytes_.size()) {
      return HeaderView(bytes_.subspan(static_cast<size_t>(at - base_), want));
    }
    size_t got = input_.ReadAt(at, std::span(scratch_.data(), want));
    return HeaderView(std::span<const uint8_t>(scratch_.data(), got));
  }

 private:
  InputSource& input_;
  uint64_t size_;
  uint64_t base_ = 0;
  std::span<const uint8_t> bytes_;
  std::array<uint8_t, kLook> scratch_{};
};

int Rank(const Find& f) { return layout::Rank(f.kind, HeaderOf(f)); }

std::string TrimmedTitle(std::span<const uint8_t> bytes) {
  auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
  std::string title(bytes.begin(), end);
  while (!title.empty() && title.back() == ' ') title.pop_back();
  return title;
}

// The candidate of `probe` at `offset`, checked against the bytes in `h`
// (which begin at `offset`); the finished find on success. `content`: found
// by the probe's content test rather than by a mark.
bool CheckHeader(InputSource& input, const Probe& probe, uint64_t offset, const HeaderView& h, bool content,
                 Find& f) {
  layout::ModuleSource module(input, offset);
  layout::Header found;
  if (!probe.check(h, module, content, found)) return false;
  f = Find{};
  f.kind = probe.kind;
  f.offset = offset;
  f.channels = found.channels;
  f.mod_samples = found.samples;
  f.wow = found.wow;
  f.by_content = found.by_content;
  MeasuredSize measured = MeasureModule(input, f);
  if (measured.status == SizeStatus::kImpossible) return false;
  uint64_t available = input.Size() - offset;
  if (measured.status == SizeStatus::kKnown) {
    f.size = measured.size;
    f.truncated = measured.size > available;
  } else {
    f.truncated = true;
  }
  f.title = ModuleTitle(input, probe.kind, offset);
  return true;
}

// --- the search ----------------------------------------------------------------------
//
// One pass over each block does all the work per byte: the vector kernel
// looks at every position for the first two bytes of any mark and for the
// start test of the one format found by its content, and only the few
// positions where either holds leave it. A pair is matched against the marks
// of its first byte (Signature) and each match checked by its probe (Try); a
// start goes through the content test's own look (ByContent) to its check.
// Another finder whose data begins with fixed bytes (a zlib, gzip or xz
// header) hands the pass its first two bytes as further pairs
// (detail::MorePairs): they are looked up in the same loads, in buckets of
// their own, and the byte behind them in a block that leaves the loop; its
// candidates go to its own check. The lookups cost the 512-bit pass six
// vector operations per 64 positions (four lookups, two three-way logic
// steps that also merge them into the loop's one test), which the processor
// runs on the same two ports as the rest of the loop: most of what looking
// for streams costs. The 256-bit pass spends about thirty
// instructions on them (it runs out of vector registers and reloads from
// the stack). The candidates' first look (a header check, for zlib the
// first block's header and a short trial decode) costs little beside them.
// Bytes at other distances would be more lanes of the start test, one or
// two instructions per 64 positions each.

// A mark's first two bytes and what a hit of them may be: a module of
// `probe` that begins `at` bytes before the hit.
struct Key {
  uint8_t second;
  const Probe* probe;
  uint64_t at;
};

struct MarkIndex {
  // The first two bytes of every mark. The kernel reports the position one
  // byte before a pair.
  detail::PairTables tables;
  std::array<std::vector<Key>, 256> by_first;  // the keys of each first byte
  // The one content test, and its probe.
  const Probe* content = nullptr;
  layout::StartBytes start;
  // How far before the pair the kernel finds its module can begin.
  uint64_t back = 0;
};

const MarkIndex& Marks() {
  static const MarkIndex index = [] {
    MarkIndex m;
    std::vector<detail::Pair> pairs;
    for (const Probe* probe : layout::Probes()) {
      for (const layout::Mark& mark : probe->marks) {
        auto first = static_cast<uint8_t>(mark.text[0]);
        auto second = static_cast<uint8_t>(mark.text[1]);
        std::vector<Key>& keys = m.by_first[first];
        bool known = std::any_of(keys.begin(), keys.end(), [&](const Key& k) {
          return k.second == second && k.probe == probe && k.at == mark.at;
        });
        if (!known) keys.push_back({second, probe, mark.at});
        pairs.push_back({first, second});
      }
      if (probe->content != nullptr) {
        if (m.content != nullptr) throw std::logic_error("the search knows one content test");
        m.content = probe;
        m.start = probe->content->start;
      }
    }
    m.tables = detail::GroupPairs(pairs);
    m.back = layout::FurthestMark();
    return m;
  }();
  return index;
}

// The first two bytes of every kind of compressed stream, as further pairs
// of the pass, a bucket for each kind: the byte tables then hold nothing
// but the pairs themselves. Grouped for the fewest nibble mixes instead,
// two kinds would share a bucket and let mixes of their whole bytes
// through: in program code "50 00" (from PowerPacker's "PP" and lzma's
// 5D 00) stands more often than all the pairs together.
const detail::PairTables& StreamTables() {
  static const detail::PairTables tables = [] {
    std::vector<detail::Pair> pairs;
    std::vector<unsigned> buckets;
    for (const unpack::StreamPair& pair : unpack::StreamPairs()) {
      pairs.push_back({pair.first, pair.second});
      buckets.push_back(pair.group);
    }
    return detail::PlacePairs(pairs, buckets);
  }();
  return tables;
}

// The bytes that may stand behind a stream pair, by the groups they may
// follow (the buckets of StreamTables).
const detail::BehindTables& StreamBehind() {
  static const detail::BehindTables tables = detail::BehindTables::From(unpack::StreamThirdBytes());
  return tables;
}

// The stream pairs' groups (their buckets in StreamTables) that are zlib's.
unsigned ZlibGroups() {
  unsigned groups = 0;
  for (const unpack::StreamPair& pair : unpack::StreamPairs()) {
    if (pair.kind == unpack::StreamKind::kZlib) groups |= 1u << pair.group;
  }
  return groups;
}

// A build made to measure what the stream search costs leaves it out.
#ifdef TUNESIFT_BENCH_WITHOUT_STREAMS
constexpr bool kStreamSearch = false;
#else
constexpr bool kStreamSearch = true;
#endif

class CheckedSearch {
 public:
  // `streams`: where the positions a compressed stream may begin at go.
  CheckedSearch(InputSource& input, SearchKernel kernel, std::vector<uint64_t>* streams)
      : input_(input), looker_(input), kernel_(kernel), marks_(Marks()),
        streams_(kStreamSearch ? streams : nullptr) {}

  void SetBlock(uint64_t base, std::span<const uint8_t> bytes) { looker_.Set(base, bytes); }

  // Searches the module starts and signatures in [at, at + count); `bytes`
  // begins at `at` and reaches kAhead bytes further where the input has them.
  // With `streams`, the same pass finds where compressed streams may begin.
  void Search(uint64_t at, std::span<const uint8_t> bytes, size_t count) {
    if (at == 0) {
      if (streams_ != nullptr) Stream(0);
      Signature(0);
    }
    struct Context {
      CheckedSearch* self;
      uint64_t at;
      std::span<const uint8_t> bytes;
    } context{this, at, bytes};
    detail::MorePairs more;
    if (streams_ != nullptr) {
      // The buckets are the kinds' groups. The pass drops the pairs that
      // the byte behind them rules out (most of them); a zlib pair's first
      // block rules out most of the others, before the header is looked
      // at.
      more = {&StreamTables(),
              [](void* raw, size_t position, unsigned buckets) {
                auto& ctx = *static_cast<Context*>(raw);
                if ((buckets & ctx.self->zlib_groups_) != 0 &&
                    !unpack::FirstBlockMayHold(ctx.bytes.subspan(position + 1))) {
                  return;
                }
                ctx.self->Stream(ctx.at + position + 1);
              },
              &StreamBehind()};
    }
    detail::FindCandidatesAndStarts(
        bytes, count, kernel_, marks_.tables, marks_.start,
        [](void* raw, size_t position, unsigned) {
          auto& ctx = *static_cast<Context*>(raw);
          // The byte tables let through mixes of whole bytes of a bucket's
          // pairs; Signature keeps the pairs themselves.
          ctx.self->Signature(ctx.at + position + 1);
        },
        [](void* raw, size_t position) {
          auto& ctx = *static_cast<Context*>(raw);
          ctx.self->ByContent(ctx.at + position, ctx.bytes.subspan(position));
        },
        &context, more);
  }

  // Hands out, in offset order, the finds that begin before `complete`
  // (all of them when `all` is set). False when `stop` said so.
  bool Flush(bool all, uint64_t complete, const std::function<void(const Find&)>& report,
             const std::function<bool()>& stop) {
    std::sort(pending_.begin(), pending_.end(), [](const Find& a, const Find& b) {
      return a.offset != b.offset ? a.offset < b.offset : Rank(a) < Rank(b);
    });
    size_t n = 0;
    for (; n < pending_.size(); ++n) {
      const Find& f = pending_[n];
      if (!all && f.offset >= complete) break;
      if (reported_any_ && f.offset == last_offset_) continue;  // one find per offset
      if (stop && stop()) return false;
      report(f);
      reported_any_ = true;
      last_offset_ = f.offset;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
    return true;
  }

 private:
  void Try(const Probe& probe, uint64_t offset, bool content = false) {
    HeaderView h = looker_.Look(offset, kLook);
    Find f;
    if (CheckHeader(input_, probe, offset, h, content, f)) pending_.push_back(std::move(f));
  }

  // A mark may begin at `at`: the kernel found its first two bytes.
  void Signature(uint64_t at) {
    HeaderView h = looker_.Look(at, 2);
    if (!h.Has(0, 2)) return;
    for (const Key& key : marks_.by_first[h.U8(0)]) {
      if (key.second == h.U8(1) && at >= key.at) Try(*key.probe, at - key.at);
    }
  }

  // A compressed stream may begin at `at`: its first look is taken here, in
  // the block at hand, so that only the rare position that passes is read
  // again to be decoded.
  void Stream(uint64_t at) {
    if (sieve_.MayBeStream(looker_.Look(at, unpack::StreamSieve::kBytes).bytes())) streams_->push_back(at);
  }

  // A start that the search's start test let through; the content test's
  // own look at the bytes comes before the whole check.
  void ByContent(uint64_t at, std::span<const uint8_t> bytes) {
    if (marks_.content->content->likely(bytes)) Try(*marks_.content, at, true);
  }

  InputSource& input_;
  Looker looker_;
  SearchKernel kernel_;
  const MarkIndex& marks_;
  std::vector<uint64_t>* streams_;
  const unsigned zlib_groups_ = ZlibGroups();
  unpack::StreamSieve sieve_;
  std::vector<Find> pending_;
  bool reported_any_ = false;
  uint64_t last_offset_ = 0;
};

ScanResult RunChecked(InputSource& input, Blocks& blocks, size_t block,
                      const std::function<void(const Find&)>& report,
                      const std::function<bool()>& stop, const ScanOptions& options) {
  const uint64_t size = input.Size();
  CheckedSearch search(input, options.kernel, options.stream_candidates);
  auto stopped = [&] { return stop && stop(); };
  for (uint64_t position = 0; position < size; position += block) {
    if (stopped()) return ScanResult::kStopped;
    if (options.progress) options.progress(position);
    const uint64_t back = Marks().back;
    uint64_t base = position >= back ? position - back : 0;
    size_t lead = static_cast<size_t>(position - base);
    std::span<const uint8_t> bytes = blocks.At(base, lead + block + kAhead);
    if (bytes.size() <= lead) break;  // the input shrank
    search.SetBlock(base, bytes);
    size_t starts = static_cast<size_t>(std::min<uint64_t>(block, size - position));
    blocks.Search([&] { search.Search(position, bytes.subspan(lead), starts); });
    // Every find still to come begins at most a signature's distance before
    // the bytes not yet searched.
    uint64_t searched = position + starts;
    if (!search.Flush(false, searched > back ? searched - back : 0, report, stop)) {
      return ScanResult::kStopped;
    }
  }
  if (!search.Flush(true, 0, report, stop)) return ScanResult::kStopped;
  return ScanResult::kComplete;
}

constexpr std::array<uint16_t, 256> kCp437 = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

std::string Cp437ToUtf8(std::string_view bytes) {
  std::string text;
  for (char c : bytes) {
    unsigned code = kCp437[static_cast<uint8_t>(c)];
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else if (code < 0x800) {
      text += static_cast<char>(0xC0 | code >> 6);
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      text += static_cast<char>(0xE0 | code >> 12);
      text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return text;
}

std::string ModuleTitle(InputSource& input, ModuleKind kind, uint64_t offset) {
  layout::ModuleSource module(input, offset);
  layout::Field field = layout::ProbeOf(kind).title(module);
  std::array<uint8_t, 64> bytes{};
  size_t got = module.ReadAt(field.at, std::span(bytes.data(), std::min(field.size, bytes.size())));
  return TrimmedTitle(std::span<const uint8_t>(bytes.data(), got));
}

bool CheckModule(InputSource& input, ModuleKind kind, uint64_t offset, Find& find) {
  if (offset >= input.Size()) return false;
  std::array<uint8_t, kLook> bytes{};
  size_t got = input.ReadAt(offset, bytes);
  HeaderView h(std::span<const uint8_t>(bytes.data(), got));
  const Probe& probe = layout::ProbeOf(kind);
  if (CheckHeader(input, probe, offset, h, false, find)) return true;
  return probe.content != nullptr && CheckHeader(input, probe, offset, h, true, find);
}

ScanResult CheckedScan(InputSource& input, const std::function<void(const Find&)>& report,
                       const std::function<bool()>& stop, ScanOptions options) {
  size_t block = options.block_size > 0 ? options.block_size : kReadBlock;
  ReadBlocks blocks(input);
  return RunChecked(input, blocks, block, report, stop, options);
}

ScanResult CheckedScan(MappedFile& input, const std::function<void(const Find&)>& report,
                       const std::function<bool()>& stop, ScanOptions options) {
  size_t block = options.block_size > 0 ? options.block_size : kMappedBlock;
  MappedBlocks blocks(input);
  return RunChecked(input, blocks, block, report, stop, options);
}

std::string CheckedReportLine(const Find& find) {
  constexpr size_t kOffsetColumn = 35;
  constexpr size_t kNameColumn = 45;
  constexpr size_t kSizeColumn = 49;
  std::string line = Cp437ToUtf8(find.title);
  // Columns count characters, not the bytes of their UTF-8 forms.
  size_t width = find.title.size();
  if (width < kOffsetColumn - 1) line.append(kOffsetColumn - 1 - width, ' '), width = kOffsetColumn - 1;
  std::string rest = " ";
  rest += std::to_string(find.offset);
  rest += ' ';
  width += rest.size();
  line += rest;
  if (width < kNameColumn - 1) line.append(kNameColumn - 1 - width, ' '), width = kNameColumn - 1;
  std::string_view name = KindName(find.kind);
  line += name;
  width += name.size();
  if (width < kSizeColumn - 1) line.append(kSizeColumn - 1 - width, ' ');
  else line += ' ';
  line += find.size ? std::to_string(*find.size) : std::string("?");
  if (find.truncated) line += " truncated";
  return line;
}

}  // namespace vrk::scan
