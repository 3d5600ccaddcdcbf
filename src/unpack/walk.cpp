#include "unpack/walk.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string_view>

#include "unpack/archive.h"
#include "unpack/finder.h"
#include "unpack/mmcmp.h"
#include "unpack/outcome.h"
#include "unpack/powerpacker.h"
#include "unpack/spool.h"
#include "unpack/streams.h"

namespace vrk::unpack {
namespace {

// Extensions a compression adds, and what a double extension stands for.
struct Extension {
  std::string_view kind;
  std::string_view extension;
  std::string_view replacement;  // empty: the extension is dropped
};
constexpr std::array<Extension, 17> kExtensions = {{
    {"gzip", ".gz", ""},         {"gzip", ".tgz", ".tar"},      {"gzip", ".gzip", ""},
    {"bzip2", ".bz2", ""},       {"bzip2", ".tbz2", ".tar"},    {"bzip2", ".tbz", ".tar"},
    {"xz", ".xz", ""},           {"xz", ".txz", ".tar"},        {"lzma", ".lzma", ""},
    {"lzma", ".tlz", ".tar"},    {"zstd", ".zst", ""},          {"zstd", ".tzst", ".tar"},
    {"compress", ".Z", ""},      {"compress", ".taz", ".tar"},  {"MMCMP", ".mmcmp", ""},
    {"PowerPacker", ".pp", ""},  {"zstd", ".zstd", ""},
}};

bool EndsWithIgnoringCase(std::string_view text, std::string_view end) {
  if (end.size() >= text.size()) return false;  // a bare extension is a name
  return std::equal(end.begin(), end.end(), text.end() - static_cast<ptrdiff_t>(end.size()),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); });
}

bool Holds(std::span<const uint8_t> h, size_t at, std::string_view text) {
  return h.size() >= at + text.size() && std::memcmp(h.data() + at, text.data(), text.size()) == 0;
}

// A member's path as stored, with its control bytes as '_': it is shown on
// terminals and names files.
std::string Printable(std::string name) {
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '_';
  }
  return name;
}

class Walker {
 public:
  Walker(Budget& budget, const WalkOptions& options, Visitor& visitor)
      : budget_(budget), options_(options), visitor_(visitor) {}

  // A source whose bytes are all there: opened when it is a container, else
  // offered to the visitor. `wanted` is set when the visitor already said yes.
  void Visit(Source source, int depth, bool wanted) {
    ScratchBuffer head_buffer(static_cast<size_t>(std::min<uint64_t>(kHeadBytes, source.bytes->Size())));
    std::span<const uint8_t> head(head_buffer.data(), source.bytes->ReadAt(0, head_buffer.span()));
    if (OpenContainer(source, head, depth)) return;
    if (!wanted && !visitor_.Wanted(source, head)) return;
    visitor_.Take(source);
    if (options_.streams) SearchStreams(source, depth);
  }

 private:
  bool DeepEnough(const Source& source, int depth) {
    if (depth < budget_.limits().depth) return false;
    budget_.Warn("Warning: " + source.display_name + ": not unpacked: it lies inside " +
                 std::to_string(depth) + " containers, the most that are opened!");
    return true;
  }

  static Source Inner(const Source& outer, const std::string& kind, uint64_t offset) {
    Source inner;
    inner.chain = outer.chain;
    inner.chain.push_back({kind, outer.display_name, offset});
    return inner;
  }

  void Damaged(const std::string& name, const std::string& what, const std::string& why) {
    budget_.Warn("Warning: " + name + ": damaged " + what + (why.empty() ? "" : ": " + why) + "!");
  }

  // Unpacks a source that is a container and visits what it holds; false
  // when it is none.
  bool OpenContainer(const Source& source, std::span<const uint8_t> head, int depth) {
    bool mmcmp = LooksLikeMmcmp(head);
    if (mmcmp || LooksLikePowerPacker(head)) {
      if (DeepEnough(source, depth)) return true;
      std::string kind = mmcmp ? "MMCMP" : "PowerPacker";
      Collector out(budget_, source.display_name);
      Outcome outcome = mmcmp ? UnpackMmcmp(*source.bytes, out) : UnpackPowerPacker(*source.bytes, out);
      if (outcome.status == Outcome::Status::kCorrupt) {
        Damaged(source.display_name, kind + " data", outcome.why);
        return true;
      }
      if (!outcome.ok()) return true;
      Source inner = Inner(source, kind, 0);
      inner.display_name = source.display_name;
      inner.output_name = StripPackerExtension(source.output_name, kind);
      inner.bytes = out.Take();
      Visit(std::move(inner), depth + 1, false);
      return true;
    }
    if (!LooksLikeContainer(head)) return false;
    std::unique_ptr<ArchiveReader> reader = ArchiveReader::Open(*source.bytes);
    if (!reader) return DamagedCompressedFile(source, head, depth);
    if (DeepEnough(source, depth)) return true;
    while (reader->Next()) {
      if (!reader->compressed_file() && !budget_.TakeMember(source.display_name)) break;
      Source inner = Inner(source, reader->kind(), 0);
      if (reader->compressed_file()) {
        inner.display_name = source.display_name;
        inner.output_name = StripPackerExtension(source.output_name, reader->kind());
      } else {
        const std::string name = Printable(reader->name());
        inner.display_name = source.display_name + ":" + name;
        inner.output_name = name;
      }
      Member(*reader, std::move(inner), depth + 1);
      if (budget_.run_spent()) break;
    }
    if (!reader->error().empty() && !member_failed_) {
      Damaged(source.display_name, reader->kind() + " archive", reader->error());
    }
    member_failed_ = false;
    return true;
  }

  // A compressed file that libarchive cannot open, cut short or damaged
  // early: decoded as far as it goes, said to be damaged, and handed on as
  // incomplete. False when it is no compressed file after all.
  bool DamagedCompressedFile(const Source& source, std::span<const uint8_t> head, int depth) {
    std::optional<StreamKind> kind = HeaderKind(head);
    if (!kind || *kind == StreamKind::kZlib) return false;
    if (DeepEnough(source, depth)) return true;
    std::string name(StreamKindName(*kind));
    Collector out(budget_, source.display_name);
    Outcome outcome = DecodeStream(*kind, *source.bytes, budget_.limits(),
                                   [&](std::span<const uint8_t> piece) { return out.Add(piece); });
    if (outcome.status == Outcome::Status::kCorrupt) Damaged(source.display_name, name + " data", outcome.why);
    Source inner = Inner(source, name, 0);
    inner.display_name = source.display_name;
    inner.output_name = StripPackerExtension(source.output_name, name);
    inner.complete = outcome.ok();
    inner.bytes = out.Take();
    if (inner.bytes->Size() > 0) Visit(std::move(inner), depth + 1, false);
    return true;
  }

  // Reads one member: its head first, the rest only when it may be a
  // container or the visitor wants it.
  void Member(ArchiveReader& reader, Source inner, int depth) {
    Collector out(budget_, inner.display_name);
    ScratchBuffer piece(64 * 1024);
    auto read_until = [&](uint64_t size) {
      while (out.size() < size && !out.limited()) {
        long n = reader.Read(piece.span());
        if (n < 0) return false;
        if (n == 0) break;
        if (!out.Add(std::span<const uint8_t>(piece.data(), static_cast<size_t>(n)))) break;
      }
      return true;
    };
    bool intact = read_until(kHeadBytes);
    std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(out.size(), kHeadBytes)));
    out.spool().ReadAt(0, head);
    if (!intact && head.empty()) {
      Damaged(inner.display_name, "member", reader.error());
      member_failed_ = true;
      return;
    }
    bool container = LooksLikeContainer(head);
    if (!container && !visitor_.Wanted(inner, head)) return;
    if (intact) intact = read_until(UINT64_MAX);
    // A damaged member is handed on, marked incomplete, with the bytes it
    // gave before the damage.
    if (!intact) {
      Damaged(inner.display_name, "member", reader.error());
      member_failed_ = true;
    }
    inner.complete = intact && !out.limited();
    inner.bytes = out.Take();
    if (container) {
      Visit(std::move(inner), depth, false);
    } else {
      visitor_.Take(inner);
      if (options_.streams) SearchStreams(inner, depth);
    }
  }

  void SearchStreams(const Source& source, int depth) {
    std::vector<StreamFind> finds;
    auto add = [&](const StreamFind& find) { finds.push_back(find); };
    if (std::optional<std::vector<uint64_t>> candidates = visitor_.StreamCandidates(source)) {
      ConfirmStreams(*source.bytes, budget_.limits(), *candidates, add);
    } else {
      FindStreams(*source.bytes, budget_.limits(), add);
    }
    for (const StreamFind& find : finds) {
      if (budget_.run_spent()) return;
      std::string kind(StreamKindName(find.kind));
      Source inner = Inner(source, kind, find.offset);
      inner.display_name = source.display_name + "[" + kind + "@" + std::to_string(find.offset) + "]";
      inner.output_name = source.output_name + "@" + std::to_string(find.offset);
      // The stream is a container inside this source, at its depth.
      if (DeepEnough(inner, depth)) continue;
      Decoded decoded = DecodeFound(*source.bytes, find, budget_, inner.display_name);
      if (decoded.outcome.status == Outcome::Status::kCorrupt) {
        Damaged(inner.display_name, kind + " data", decoded.outcome.why);
      }
      inner.complete = decoded.outcome.ok();
      inner.bytes = decoded.bytes;
      if (inner.bytes->Size() == 0) continue;
      Visit(std::move(inner), depth + 1, false);
    }
  }

  Budget& budget_;
  const WalkOptions& options_;
  Visitor& visitor_;
  bool member_failed_ = false;  // the archive's last error was a member's, already told
};

}  // namespace

std::string StripPackerExtension(const std::string& name, const std::string& kind) {
  // Stacked compressions ("gzip+xz", outermost first) each take off their
  // own extension, the outermost's last in the name.
  std::string stripped = name;
  for (size_t begin = 0; begin <= kind.size();) {
    size_t end = kind.find('+', begin);
    if (end == std::string::npos) end = kind.size();
    const std::string_view one = std::string_view(kind).substr(begin, end - begin);
    for (const Extension& e : kExtensions) {
      if (e.kind != one || !EndsWithIgnoringCase(stripped, e.extension)) continue;
      stripped = stripped.substr(0, stripped.size() - e.extension.size()) + std::string(e.replacement);
      break;
    }
    begin = end + 1;
  }
  return stripped;
}

bool LooksLikeContainer(std::span<const uint8_t> h) {
  if (LooksLikeMmcmp(h) || LooksLikePowerPacker(h)) return true;
  if (h.size() < 4) return false;
  static constexpr std::array<std::string_view, 15> kAtStart = {
      std::string_view("\x1F\x8B", 2),                  // gzip
      std::string_view("\x1F\x9D", 2),                  // compress
      "BZh",                                            // bzip2
      std::string_view("\xFD" "7zXZ\0", 6),             // xz
      std::string_view("\x5D\0\0", 3),                  // lzma
      "\x28\xB5\x2F\xFD",                               // zstd
      "PK\x03\x04", "PK\x05\x06", "PK\x07\x08",          // zip
      "7z\xBC\xAF\x27\x1C",                             // 7z
      "MSCF",                                           // cab
      "!<arch>\n",                                      // ar
      "070707", "070701", "070702",                     // cpio, as text
  };
  for (std::string_view magic : kAtStart) {
    if (Holds(h, 0, magic)) return true;
  }
  // cpio, binary either way round; LHA's method at 2; tar's "ustar" at 257;
  // ISO 9660's first volume descriptor at 32769.
  if ((h[0] == 0xC7 && h[1] == 0x71) || (h[0] == 0x71 && h[1] == 0xC7)) return true;
  if (h.size() >= 7 && h[2] == '-' && h[3] == 'l' && h[6] == '-') return true;
  return Holds(h, 257, "ustar") || Holds(h, 32769, "CD001");
}

void Walk(std::shared_ptr<InputSource> input, const std::string& name, Budget& budget,
          const WalkOptions& options, Visitor& visitor) {
  Source source;
  source.display_name = name;
  source.output_name = name;
  source.bytes = std::move(input);
  Walker(budget, options, visitor).Visit(std::move(source), 0, false);
}

void WalkFile(const std::string& path, Budget& budget, const WalkOptions& options, Visitor& visitor) {
  Walk(std::make_shared<FileSource>(path), path, budget, options, visitor);
}

}  // namespace vrk::unpack
