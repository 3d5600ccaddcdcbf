// Finds compressed streams wherever they begin in a file: zlib, gzip, xz,
// lzma, bzip2 and zstd streams, MMCMP and PowerPacker files. A start is
// reported only once decoding confirms it: the stream gives output without
// an error (a kilobyte of it, or all of it with its check value right).
//
// The search has two stages. A vector pass over memory looks at every byte
// pair for the first two bytes of a stream (one pass, the cost of reading
// the bytes); the rare positions it keeps are checked against the whole
// header and then decoded for a moment. The pass works on any block of
// bytes, so it can run beside another search over the same blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/files.h"
#include "unpack/budget.h"
#include "unpack/outcome.h"
#include "unpack/streams.h"

namespace vrk::unpack {

struct StreamFind {
  StreamKind kind = StreamKind::kZlib;
  uint64_t offset = 0;  // where the stream begins in the searched input
};

// Positions in [0, starts) of `bytes` where a stream's first two bytes
// stand, in increasing order; `starts` + 1 must not exceed bytes.size().
// Cheap and loose: every position is then checked by StreamProbe.
enum class FinderKernel { kBest, kPortable };
void FindStreamCandidates(std::span<const uint8_t> bytes, size_t starts, FinderKernel kernel,
                          const std::function<void(size_t position)>& candidate);

// The first two bytes a stream of some kind begins with (zlib has four
// pairs), for a search that looks for them in a pass of its own. `group`
// (0 to 7) is the same for the pairs of one kind and differs between kinds,
// whose first bytes all differ: a search that keeps each group apart lets
// no mix of two kinds' bytes through.
struct StreamPair {
  uint8_t first;
  uint8_t second;
  unsigned group;
  StreamKind kind;
};
std::span<const StreamPair> StreamPairs();

// The bytes that may stand behind a pair of StreamPairs() where a header
// holds, each with the bits of the groups it may follow: most pairs in data
// are ruled out by it before their header is looked at. gzip: its method,
// deflate; xz, bzip2, zstd, MMCMP and PowerPacker: the next byte of their
// magic; lzma: 0 or 0x80 (the second byte of a dictionary size of 64 KiB
// or more whose lowest byte is 0); zlib: a first block of any type but the
// reserved one.
const std::array<uint8_t, 256>& StreamThirdBytes();

// The first deflate block behind a zlib header (`stream` begins with the
// header): false when its first bytes already break the format, where
// inflate fails before it gives any output. Fewer bytes than a check needs
// never make it false. The sieve's first look at a zlib candidate; in
// program code it refuses nearly all of them (most 78 01 pairs are
// followed by a stored block whose lengths disagree), in random bytes half.
bool FirstBlockMayHold(std::span<const uint8_t> stream);

// The kind of stream whose header `h` begins with (up to 16 bytes are looked
// at), by everything a header fixes; nothing when it is none.
std::optional<StreamKind> HeaderKind(std::span<const uint8_t> h);

// A zlib decoder for short trials, kept for the trials of one search.
class ZlibTrial;

// Confirms candidates: checks the stream header at an offset and decodes the
// stream for a moment; its kind when it is real. Keeps what the trials of
// one search can share.
class StreamProbe {
 public:
  explicit StreamProbe(const Limits& limits);
  ~StreamProbe();
  StreamProbe(const StreamProbe&) = delete;
  StreamProbe& operator=(const StreamProbe&) = delete;
  std::optional<StreamKind> Confirm(InputSource& input, uint64_t offset);

 private:
  Limits limits_;
  std::unique_ptr<ZlibTrial> zlib_;
};

// The first look StreamProbe takes at a candidate, on bytes a search holds
// in memory: false when the bytes from the candidate on are surely no stream
// (its header does not hold, or a zlib stream fails within its first
// kBytes bytes). Fewer bytes than that never make it false but for the
// header. Reads nothing, so a pass can sift its candidates as it goes.
class StreamSieve {
 public:
  static constexpr size_t kBytes = 256;
  StreamSieve();
  ~StreamSieve();
  StreamSieve(const StreamSieve&) = delete;
  StreamSieve& operator=(const StreamSieve&) = delete;
  bool MayBeStream(std::span<const uint8_t> bytes);

 private:
  std::unique_ptr<ZlibTrial> zlib_;
};

// Searches all of `input`; found() gets each confirmed stream in offset
// order. A stream at offset 0 is reported like any other.
void FindStreams(InputSource& input, const Limits& limits, const std::function<void(const StreamFind&)>& found,
                 FinderKernel kernel = FinderKernel::kBest);

// Confirms the positions another pass found one of StreamPairs() at, in
// increasing order, as FindStreams confirms its own candidates.
void ConfirmStreams(InputSource& input, const Limits& limits, std::span<const uint64_t> candidates,
                    const std::function<void(const StreamFind&)>& found);

// A found stream decoded whole, under the budget (its warnings name it
// `name`). `bytes` holds what was decoded, also when the outcome is not
// complete.
struct Decoded {
  Outcome outcome;
  std::shared_ptr<InputSource> bytes;
};
Decoded DecodeFound(InputSource& input, const StreamFind& find, Budget& budget, const std::string& name);

}  // namespace vrk::unpack
