// The unpacking layer's entry point: a file opened as the sources of bytes
// it holds, each with a name a user can read and the chain of containers it
// sits in.
//
//   a.mod                 the file itself, when it is no container
//   pack.zip:songs/a.mod  a member of an archive (recursively: a.zip:b.tar:c.mod)
//   a.mod.gz              a compressed file, decompressed
//   mod.x.pp              a packed module (MMCMP, PowerPacker), unpacked
//   game.dat[zlib@4097]   a compressed stream found inside other data
//
// The layer only unwraps: whether a source is a module is for the caller to
// say (Visitor::Wanted), from its first bytes, before the rest is decoded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"
#include "unpack/budget.h"

namespace vrk::unpack {

struct Container {
  std::string kind;     // "zip", "tar+gzip", "gzip", "zlib", "MMCMP", "PowerPacker", ...
  std::string name;     // the container's own display name
  uint64_t offset = 0;  // where it begins inside the source that holds it
};

struct Source {
  std::string display_name;
  // The name a file made from this source is named after: the member's path
  // as stored, or the file's name without the compressor's or packer's
  // extension (a.mod.gz -> a.mod, mod.x.pp -> mod.x).
  std::string output_name;
  std::vector<Container> chain;  // outermost first; empty for the file itself
  std::shared_ptr<InputSource> bytes;  // set when the source is handed to Take
  // False when a limit or damage cut the bytes short (a warning said so).
  bool complete = true;
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Asked for every source that is no container, with its first bytes (up
  // to kHeadBytes, fewer when it is shorter); true has it decoded whole and
  // handed to Take. A source asked about and refused is passed over.
  virtual bool Wanted(const Source& source, std::span<const uint8_t> head) = 0;
  virtual void Take(const Source& source) = 0;
  // With WalkOptions::streams, asked right after Take: the positions of the
  // source where one of StreamPairs() stands (unpack/finder.h), when the
  // visitor's own pass over its bytes looked for them; nothing has the walk
  // search the source itself.
  virtual std::optional<std::vector<uint64_t>> StreamCandidates(const Source&) { return std::nullopt; }
};

// The first bytes a Visitor is shown: enough for every module format's
// signature, and for a container's.
constexpr size_t kHeadBytes = 64 * 1024;

struct WalkOptions {
  // Also look inside every source that is no container for compressed
  // streams beginning at any offset, and unpack what they hold.
  bool streams = false;
};

// Hands the sources of `input`, known as `name`, to the visitor: the input
// itself when it is no container, else what it holds, recursively. Warnings
// (limits reached, damaged containers) go to the budget's warning function.
void Walk(std::shared_ptr<InputSource> input, const std::string& name, Budget& budget,
          const WalkOptions& options, Visitor& visitor);
// The same for a file; throws FatalError when it cannot be read.
void WalkFile(const std::string& path, Budget& budget, const WalkOptions& options, Visitor& visitor);

// The name without the extension a compression of this kind adds ("a.mod.gz"
// and "gzip" give "a.mod", "x.tgz" gives "x.tar"; stacked compressions,
// outermost first: "a.mod.xz.gz" and "gzip+xz" give "a.mod"); the name
// itself when it has none of them.
std::string StripPackerExtension(const std::string& name, const std::string& kind);

// True when `head` begins like a container the walk opens (an archive, a
// compressed file, a packed module).
bool LooksLikeContainer(std::span<const uint8_t> head);

}  // namespace vrk::unpack
