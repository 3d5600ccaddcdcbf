// The module signatures the scanner looks for, and a search that finds every
// occurrence of all of them in one pass over a buffer.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "layout/listing.h"
#include "layout/probe.h"

namespace vrk::scan {

// Signature numbers: 0 to 11 are the MOD signatures in table order (the order
// in which a chunk's MOD finds are reported), then MTM, SCRM and !Scream!:
// the places of layout::kListedSignatures.
constexpr auto kModSignatures = [] {
  std::array<std::string_view, layout::kListedMods> texts{};
  for (size_t i = 0; i < texts.size(); ++i) texts[i] = layout::kListedSignatures[i].text;
  return texts;
}();
constexpr int kSignatureCount = static_cast<int>(layout::kListedSignatures.size());

std::string_view SignatureText(int signature);

// The longest listed signature.
constexpr size_t kLongestSignature = [] {
  size_t longest = 0;
  for (const layout::ListedSignature& s : layout::kListedSignatures) longest = std::max(longest, s.text.size());
  return longest;
}();

// How the buffer is searched: the widest vector kernel the processor has
// (512 bits, else 256), the 256-bit kernel even where a wider one exists, or
// the plain byte loop. The last two are kept selectable so that tests can
// compare all three.
enum class SearchKernel { kBest, kAvx2, kPortable };

// Calls found(position, signature) for every occurrence of a signature that
// begins at a position in [0, starts) and ends inside `bytes`, in increasing
// position order (occurrences may overlap). `starts` is at most bytes.size().
template <typename Found>
void FindSignatures(std::span<const uint8_t> bytes, size_t starts, SearchKernel kernel,
                    Found&& found);

// --- implementation ---------------------------------------------------------

namespace detail {

// Every signature is recognised by a pair of its bytes, the second and third
// of a position; each pair has a bucket bit, and a position whose pair hits a
// bucket is checked against that bucket's members in full.
constexpr unsigned kBuckets = 8;
constexpr size_t kMostMembers = 16;
struct PairTables {
  std::array<uint8_t, 256> second{};  // bucket bits of a byte in second place
  std::array<uint8_t, 256> third{};   // bucket bits of a byte in third place
  std::array<uint8_t, 16> second_low{}, second_high{}, third_low{}, third_high{};
  // Members (signature numbers) of each bucket, ended by -1.
  std::array<std::array<int8_t, kMostMembers>, kBuckets> members{};
};
const PairTables& Tables();

// A pair of bytes to search for, and what its hit stands for (-1: nothing
// to list).
struct Pair {
  uint8_t second;
  uint8_t third;
  int member = -1;
};

// Tables that hold every pair. The vector kernel looks bytes up by their
// nibbles, so a bucket admits every mix of its pairs' nibbles; pairs are
// grouped into the buckets so that few other pairs get through, the fewest
// of those that are common in data (zeros, blanks, lower-case text).
PairTables GroupPairs(std::span<const Pair> pairs);

// Tables with each pair in the bucket (below kBuckets) given beside it, for
// pairs whose owner knows how they group best.
PairTables PlacePairs(std::span<const Pair> pairs, std::span<const unsigned> buckets);

// Positions in [0, starts) whose second and third bytes form a signature's
// pair; candidate(position, bucket_bits) is called in increasing order.
// `starts` + 2 must not exceed bytes.size().
using CandidateFn = void (*)(void* context, size_t position, unsigned buckets);
void FindCandidates(std::span<const uint8_t> bytes, size_t starts, SearchKernel kernel,
                    CandidateFn candidate, void* context);
// The same over other tables (those of the checked search).
void FindCandidates(std::span<const uint8_t> bytes, size_t starts, SearchKernel kernel,
                    const PairTables& tables, CandidateFn candidate, void* context);

using StartFn = void (*)(void* context, size_t position);

// The bytes that may stand behind a pair (at position + 3), as the bucket
// bits of the pairs each may follow; by the nibbles too, for the vector
// kernels (every mix of a bucket's bytes' nibbles).
struct BehindTables {
  std::array<uint8_t, 256> bytes{};
  std::array<uint8_t, 16> low{}, high{};
  static BehindTables From(const std::array<uint8_t, 256>& bytes);
};

// Pairs of another finder that the pass looks for in the same bytes (at a
// position + 1 and + 2, like those of `tables`), for the price of their
// lookups alone: the first bytes of compressed streams, say. Their
// candidates go to `candidate`, with the bucket bits of `tables` (and of
// `behind`).
struct MorePairs {
  const PairTables* tables = nullptr;  // none: the pass looks for no more
  CandidateFn candidate = nullptr;
  // None: any byte may stand behind a pair. Else a pair whose byte behind
  // holds none of its bucket bits is no candidate, where the bytes reach
  // that far (the vector pass drops most of them before its block leaves
  // the loop).
  const BehindTables* behind = nullptr;
};

// FindCandidates over `tables`, and in the same pass start(position) for
// every position in [0, starts) whose bytes pass `test` where the input
// holds all of them, and the candidates of `more`; each kind in increasing
// position order. Every kernel reports the same candidates: those the byte
// tables hold (no mixes of a bucket's pairs' nibbles), with their bits from
// the byte tables.
void FindCandidatesAndStarts(std::span<const uint8_t> bytes, size_t starts, SearchKernel kernel,
                             const PairTables& tables, const layout::StartBytes& test, CandidateFn candidate,
                             StartFn start, void* context, const MorePairs& more = {});

}  // namespace detail

template <typename Found>
void FindSignatures(std::span<const uint8_t> bytes, size_t starts, SearchKernel kernel,
                    Found&& found) {
  struct Context {
    std::span<const uint8_t> bytes;
    Found* found;
  };
  // The pair lies behind the first byte, so the last two start positions of
  // a buffer can begin no signature that ends inside it.
  size_t limit = bytes.size() >= 2 ? bytes.size() - 2 : 0;
  if (starts > limit) starts = limit;
  Context context{bytes, &found};
  detail::FindCandidates(
      bytes, starts, kernel,
      [](void* raw, size_t position, unsigned buckets) {
        auto& ctx = *static_cast<Context*>(raw);
        const auto& tables = detail::Tables();
        for (unsigned bucket = 0; bucket < detail::kBuckets; ++bucket) {
          if ((buckets & (1u << bucket)) == 0) continue;
          for (int8_t signature : tables.members[bucket]) {
            if (signature < 0) break;
            std::string_view text = SignatureText(signature);
            if (position + text.size() > ctx.bytes.size()) continue;
            if (std::equal(text.begin(), text.end(), ctx.bytes.begin() + static_cast<ptrdiff_t>(position),
                           [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; })) {
              (*ctx.found)(position, static_cast<int>(signature));
            }
          }
        }
      },
      &context);
}

}  // namespace vrk::scan
