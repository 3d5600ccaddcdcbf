#include "scan/signatures.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/cpu_features.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TUNESIFT_HAVE_AVX2_KERNEL 1
#endif

namespace vrk::scan {

std::string_view SignatureText(int signature) {
  if (signature < 0 || signature >= kSignatureCount) return {};
  return layout::kListedSignatures[static_cast<size_t>(signature)].text;
}

namespace detail {

namespace {

// Bytes that fill much of any data: zeros, 0xFF, blanks and lower-case text.
bool Common(unsigned byte) { return byte == 0 || byte == 0xFF || byte == ' ' || (byte >= 'a' && byte <= 'z'); }

// The nibble sets of a bucket: bit n of each is set when nibble n is there.
struct Nibbles {
  uint16_t second_low = 0, second_high = 0, third_low = 0, third_high = 0;
  void Add(const Pair& p) {
    second_low |= static_cast<uint16_t>(1u << (p.second & 15));
    second_high |= static_cast<uint16_t>(1u << (p.second >> 4));
    third_low |= static_cast<uint16_t>(1u << (p.third & 15));
    third_high |= static_cast<uint16_t>(1u << (p.third >> 4));
  }
  // What the pairs a bucket admits cost the search: each pair 1, a pair
  // with a byte common in data 4, one of two such bytes 64.
  int Cost() const {
    int cost = 0;
    for (unsigned sh = 0; sh < 16; ++sh) {
      if ((second_high >> sh & 1) == 0) continue;
      for (unsigned sl = 0; sl < 16; ++sl) {
        if ((second_low >> sl & 1) == 0) continue;
        for (unsigned th = 0; th < 16; ++th) {
          if ((third_high >> th & 1) == 0) continue;
          for (unsigned tl = 0; tl < 16; ++tl) {
            if ((third_low >> tl & 1) == 0) continue;
            int common = Common(sh << 4 | sl) + Common(th << 4 | tl);
            cost += common == 2 ? 64 : common == 1 ? 4 : 1;
          }
        }
      }
    }
    return cost;
  }
};

void Place(PairTables& tables, const Pair& pair, unsigned bucket) {
  auto bit = static_cast<uint8_t>(1u << bucket);
  tables.second[pair.second] |= bit;
  tables.third[pair.third] |= bit;
  tables.second_low[pair.second & 15] |= bit;
  tables.second_high[pair.second >> 4] |= bit;
  tables.third_low[pair.third & 15] |= bit;
  tables.third_high[pair.third >> 4] |= bit;
  if (pair.member < 0) return;
  for (int8_t& slot : tables.members[bucket]) {
    if (slot == pair.member) return;
    if (slot < 0) {
      slot = static_cast<int8_t>(pair.member);
      return;
    }
  }
  throw std::logic_error("too many signatures share a bucket");
}

}  // namespace

PairTables GroupPairs(std::span<const Pair> pairs) {
  // Start with a group per distinct pair of bytes, then merge the two groups
  // whose merging costs least until the buckets can hold them.
  std::vector<std::vector<Pair>> groups;
  for (const Pair& pair : pairs) {
    auto same = std::find_if(groups.begin(), groups.end(), [&](const std::vector<Pair>& g) {
      return g.front().second == pair.second && g.front().third == pair.third;
    });
    if (same != groups.end()) {
      same->push_back(pair);
    } else {
      groups.push_back({pair});
    }
  }
  auto cost = [](const std::vector<Pair>& a, const std::vector<Pair>* b) {
    Nibbles n;
    for (const Pair& p : a) n.Add(p);
    if (b != nullptr) {
      for (const Pair& p : *b) n.Add(p);
    }
    return n.Cost();
  };
  while (groups.size() > kBuckets) {
    size_t best_a = 0, best_b = 1;
    int best = -1;
    for (size_t a = 0; a < groups.size(); ++a) {
      for (size_t b = a + 1; b < groups.size(); ++b) {
        int extra = cost(groups[a], &groups[b]) - cost(groups[a], nullptr) - cost(groups[b], nullptr);
        if (best < 0 || extra < best) best = extra, best_a = a, best_b = b;
      }
    }
    groups[best_a].insert(groups[best_a].end(), groups[best_b].begin(), groups[best_b].end());
    groups.erase(groups.begin() + static_cast<ptrdiff_t>(best_b));
  }
  std::vector<Pair> placed;
  std::vector<unsigned> buckets;
  for (size_t bucket = 0; bucket < groups.size(); ++bucket) {
    for (const Pair& pair : groups[bucket]) {
      placed.push_back(pair);
      buckets.push_back(static_cast<unsigned>(bucket));
    }
  }
  return PlacePairs(placed, buckets);
}

PairTables PlacePairs(std::span<const Pair> pairs, std::span<const unsigned> buckets) {
  if (buckets.size() != pairs.size()) throw std::logic_error("a bucket for every pair");
  PairTables tables;
  for (auto& list : tables.members) list.fill(-1);
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (buckets[i] >= kBuckets) throw std::logic_error("no such bucket");
    Place(tables, pairs[i], buckets[i]);
  }
  return tables;
}

namespace {

PairTables BuildTables() {
  // Each listed signature by its second and third bytes.
  std::vector<Pair> pairs;
  for (int s = 0; s < kSignatureCount; ++s) {
    std::string_view text = SignatureText(s);
    pairs.push_back({static_cast<uint8_t>(text[1]), static_cast<uint8_t>(text[2]), s});
  }
  return GroupPairs(pairs);
}

void PortableCandidates(std::span<const uint8_t> bytes, size_t begin, size_t starts,
                        const PairTables& t, CandidateFn candidate, void* context) {
  const uint8_t* p = bytes.data();
  for (size_t i = begin; i < starts; ++i) {
    unsigned hit = t.second[p[i + 1]] & t.third[p[i + 2]];
    if (hit != 0) candidate(context, i, hit);
  }
}

// The bucket bits of a further pair at `at`, with the byte behind it where
// `size` bytes hold it.
inline unsigned MoreHit(const uint8_t* p, size_t size, size_t at, const MorePairs& more) {
  unsigned hit = more.tables->second[p[at + 1]] & more.tables->third[p[at + 2]];
  if (more.behind != nullptr && at + 3 < size) hit &= more.behind->bytes[p[at + 3]];
  return hit;
}

#ifdef TUNESIFT_HAVE_AVX2_KERNEL

// What the vector pass saw in the 64 positions from `first`, as lane bits:
// pair candidates (mixes of a bucket's pairs' nibbles included), further
// pairs' candidates (likewise) and start-test hits.
struct SeenBlock {
  size_t first;
  uint64_t candidates;
  uint64_t more;
  uint64_t starts;
};

// Blocks are kept until this many have something, then handed on together:
// the search loop runs until its batch is full and the call out of it,
// which has to save and restore the loop's vector registers, is made once
// per batch rather than once per block. Program code has something in one
// block of a few dozen.
constexpr size_t kBatch = 32;

// Hands on the positions of `blocks`: a candidate only where the byte
// tables hold it (a bucket's pairs themselves, not mixes of their nibbles),
// with its exact bucket bits; each kind in increasing position order. Every
// position lies two bytes or more before the end of `bytes`.
__attribute__((noinline)) void ReportBlocks(const uint8_t* p, size_t size, const SeenBlock* blocks, size_t count,
                                            const PairTables& tables, CandidateFn candidate, StartFn start,
                                            const MorePairs& more, void* context) {
  for (const SeenBlock* block = blocks; block != blocks + count; ++block) {
    for (uint64_t lanes = block->candidates; lanes != 0; lanes &= lanes - 1) {
      size_t at = block->first + static_cast<size_t>(__builtin_ctzll(lanes));
      unsigned hit = tables.second[p[at + 1]] & tables.third[p[at + 2]];
      if (hit != 0) candidate(context, at, hit);
    }
    for (uint64_t lanes = block->more; lanes != 0; lanes &= lanes - 1) {
      size_t at = block->first + static_cast<size_t>(__builtin_ctzll(lanes));
      unsigned hit = MoreHit(p, size, at, more);
      if (hit != 0) more.candidate(context, at, hit);
    }
    for (uint64_t lanes = block->starts; lanes != 0; lanes &= lanes - 1) {
      start(context, block->first + static_cast<size_t>(__builtin_ctzll(lanes)));
    }
  }
}

// The processor's own prefetch stops at the end of each 4 KiB page, and a
// mapped file's next page is seldom in the cache: asked for this far ahead,
// it is there when the search reaches it. Without, the search waits for
// memory at every page and takes a third as long again.
constexpr size_t kPrefetchAhead = 4096;

inline void Prefetch(std::span<const uint8_t> bytes, size_t i) {
  if (i + kPrefetchAhead < bytes.size()) {
    _mm_prefetch(reinterpret_cast<const char*>(bytes.data() + i + kPrefetchAhead), _MM_HINT_T0);
  }
}

// Nibble lookups give each byte its bucket bits, 32 positions at a time;
// the second-byte and third-byte bits are combined and only positions where
// a bucket survives leave the vector loop.
struct Avx2Tables {
  __m256i second_low, second_high, third_low, third_high;
};

__attribute__((target("avx2"))) __m256i Broadcast(const std::array<uint8_t, 16>& v) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data())));
}

__attribute__((target("avx2"))) Avx2Tables Broadcast(const PairTables& pt) {
  return {Broadcast(pt.second_low), Broadcast(pt.second_high), Broadcast(pt.third_low),
          Broadcast(pt.third_high)};
}

__attribute__((target("avx2"))) inline __m256i ByteBuckets(__m256i bytes, __m256i low,
                                                            __m256i high) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  return _mm256_and_si256(
      _mm256_shuffle_epi8(low, _mm256_and_si256(bytes, nibble)),
      _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble)));
}

// Bucket bits of the 32 positions from `at`: second byte at + 1, third at + 2.
__attribute__((target("avx2"))) inline __m256i PairBuckets(const uint8_t* at,
                                                            const Avx2Tables& t) {
  __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
  __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2));
  return _mm256_and_si256(ByteBuckets(b1, t.second_low, t.second_high),
                          ByteBuckets(b2, t.third_low, t.third_high));
}

// The nibbles of the second and third bytes of 32 positions from `at`,
// split once for the lookups of any number of tables.
struct PairNibbles {
  __m256i second_low, second_high, third_low, third_high;
  __attribute__((target("avx2"))) explicit PairNibbles(const uint8_t* at) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 1));
    __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 2));
    second_low = _mm256_and_si256(b1, nibble);
    second_high = _mm256_and_si256(_mm256_srli_epi16(b1, 4), nibble);
    third_low = _mm256_and_si256(b2, nibble);
    third_high = _mm256_and_si256(_mm256_srli_epi16(b2, 4), nibble);
  }
  __attribute__((target("avx2"))) __m256i Buckets(const Avx2Tables& t) const {
    return _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(t.second_low, second_low), _mm256_shuffle_epi8(t.second_high, second_high)),
        _mm256_and_si256(_mm256_shuffle_epi8(t.third_low, third_low), _mm256_shuffle_epi8(t.third_high, third_high)));
  }
};

__attribute__((target("avx2"))) void ReportLanes(__m256i buckets, size_t first,
                                                 CandidateFn candidate, void* context) {
  auto mask = ~static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(buckets, _mm256_setzero_si256())));
  alignas(32) uint8_t bits[32];
  _mm256_store_si256(reinterpret_cast<__m256i*>(bits), buckets);
  while (mask != 0) {
    int lane = __builtin_ctz(mask);
    mask &= mask - 1;
    candidate(context, first + static_cast<size_t>(lane), bits[lane]);
  }
}

// Returns the first start position it did not look at.
__attribute__((target("avx2"))) size_t Avx2Candidates(std::span<const uint8_t> bytes,
                                                      size_t starts, const PairTables& pt,
                                                      CandidateFn candidate, void* context) {
  const Avx2Tables t = Broadcast(pt);
  const uint8_t* p = bytes.data();
  // Each step reads the 64 bytes behind positions i + 1 and i + 2.
  size_t i = 0;
  while (i + 64 + 2 <= bytes.size() && i + 64 <= starts) {
    Prefetch(bytes, i);
    __m256i a = PairBuckets(p + i, t);
    __m256i b = PairBuckets(p + i + 32, t);
    __m256i any = _mm256_or_si256(a, b);
    if (_mm256_testz_si256(any, any) == 0) {
      ReportLanes(a, i, candidate, context);
      ReportLanes(b, i + 32, candidate, context);
    }
    i += 64;
  }
  return i;
}

__attribute__((target("avx2"))) inline __m256i Load(const uint8_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

template <size_t... k>
__attribute__((target("avx2"))) inline __m256i OrZeros(const uint8_t* at, const layout::StartBytes& test,
                                                       std::index_sequence<k...>) {
  return (Load(at + test.zeros[k]) | ...);
}

// The start test of the 32 positions from `at`: 0xFF in each lane that
// passes. The zero bytes are or-ed together and compared once.
__attribute__((target("avx2"))) inline __m256i StartLanes(const uint8_t* at,
                                                           const layout::StartBytes& test) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i any = OrZeros(at, test, std::make_index_sequence<layout::kStartZeros>());
  __m256i lanes = _mm256_andnot_si256(_mm256_cmpeq_epi8(Load(at + test.nonzero), zero),
                                      _mm256_cmpeq_epi8(any, zero));
  // Printable: the byte plus one is above 32 as a signed byte (127 wraps).
  __m256i text = _mm256_cmpgt_epi8(_mm256_sub_epi8(Load(at + test.text), _mm256_set1_epi8(-1)),
                                   _mm256_set1_epi8(32));
  return _mm256_and_si256(lanes, text);
}

// The lanes of two 32-position vectors that are not zero, as the bits of
// 64 positions.
__attribute__((target("avx2"))) inline uint64_t NonZeroLanes(__m256i low, __m256i high) {
  const __m256i zero = _mm256_setzero_si256();
  auto l = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, zero)));
  auto h = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, zero)));
  return l | uint64_t{h} << 32;
}

// The pair search and the start test in one pass, with the further pairs
// when kMore; returns the first start position it did not look at.
template <bool kMore>
__attribute__((target("avx2"))) size_t Avx2CandidatesAndStarts(std::span<const uint8_t> bytes,
                                                               size_t starts, size_t test_starts,
                                                               const PairTables& pt,
                                                               const layout::StartBytes& test,
                                                               CandidateFn candidate, StartFn start,
                                                               const MorePairs& more, void* context) {
  const Avx2Tables t = Broadcast(pt);
  const Avx2Tables m = kMore ? Broadcast(*more.tables) : Avx2Tables{};
  // A copy the calls out of the loop cannot change, so that its distances
  // stay in registers.
  const layout::StartBytes distances = test;
  const uint8_t* p = bytes.data();
  std::array<SeenBlock, kBatch> seen;
  size_t held = 0;
  size_t i = 0;
  do {
    held = 0;
    for (; held < kBatch && i + 64 + 2 <= bytes.size() && i + 64 <= starts && i + 64 <= test_starts; i += 64) {
    Prefetch(bytes, i);
    const PairNibbles na(p + i), nb(p + i + 32);
    __m256i a = na.Buckets(t);
    __m256i b = nb.Buckets(t);
    __m256i sa = StartLanes(p + i, distances);
    __m256i sb = StartLanes(p + i + 32, distances);
    __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(sa, sb));
    __m256i ma = _mm256_setzero_si256(), mb = ma;
    if constexpr (kMore) {
      ma = na.Buckets(m);
      mb = nb.Buckets(m);
      any = _mm256_or_si256(any, _mm256_or_si256(ma, mb));
    }
    if (__builtin_expect(_mm256_testz_si256(any, any) == 0, 0)) {
      seen[held++] = {i, NonZeroLanes(a, b), kMore ? NonZeroLanes(ma, mb) : 0, NonZeroLanes(sa, sb)};
    }
    }
    ReportBlocks(p, bytes.size(), seen.data(), held, pt, candidate, start, more, context);
  } while (held == kBatch);
  return i;
}

// The same pass over 64 positions in one 512-bit register, the pair
// candidates and start-test hits as bit masks: half the instructions of the
// 256-bit pass.
struct Avx512Tables {
  __m512i second_low, second_high, third_low, third_high;
};

__attribute__((target("avx512f,avx512bw"))) __m512i Broadcast512(const std::array<uint8_t, 16>& v) {
  alignas(64) std::array<uint8_t, 64> wide;
  for (size_t at = 0; at < wide.size(); at += v.size()) std::copy(v.begin(), v.end(), wide.begin() + at);
  return _mm512_load_si512(wide.data());
}

__attribute__((target("avx512f,avx512bw"))) inline __m512i Load512(const uint8_t* at) {
  return _mm512_loadu_si512(at);
}

__attribute__((target("avx512f,avx512bw"))) inline __m512i ByteBuckets512(__m512i bytes, __m512i low,
                                                                          __m512i high) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  return _mm512_and_si512(_mm512_shuffle_epi8(low, _mm512_and_si512(bytes, nibble)),
                          _mm512_shuffle_epi8(high, _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble)));
}

template <size_t... k>
__attribute__((target("avx512f,avx512bw"))) inline __m512i OrZeros512(const uint8_t* at,
                                                                      const layout::StartBytes& test,
                                                                      std::index_sequence<k...>) {
  return (Load512(at + test.zeros[k]) | ...);
}

__attribute__((target("avx512f,avx512bw"))) Avx512Tables Broadcast512(const PairTables& pt) {
  return {Broadcast512(pt.second_low), Broadcast512(pt.second_high), Broadcast512(pt.third_low),
          Broadcast512(pt.third_high)};
}

__attribute__((target("avx512f,avx512bw"))) inline __m512i PairBuckets512(__m512i second, __m512i third,
                                                                          const Avx512Tables& t) {
  return _mm512_and_si512(ByteBuckets512(second, t.second_low, t.second_high),
                          ByteBuckets512(third, t.third_low, t.third_high));
}

// The pair search and the start test in one pass, 64 positions a step, with
// the further pairs from the same loads when kMore; returns the first start
// position it did not look at.
template <bool kMore>
__attribute__((target("avx512f,avx512bw"))) size_t Avx512CandidatesAndStarts(
    std::span<const uint8_t> bytes, size_t starts, size_t test_starts, const PairTables& pt,
    const layout::StartBytes& test, CandidateFn candidate, StartFn start, const MorePairs& more,
    void* context) {
  const Avx512Tables t = Broadcast512(pt);
  const Avx512Tables m = kMore ? Broadcast512(*more.tables) : Avx512Tables{};
  const bool behind = kMore && more.behind != nullptr;
  const __m512i behind_low = behind ? Broadcast512(more.behind->low) : _mm512_set1_epi8(-1);
  const __m512i behind_high = behind ? Broadcast512(more.behind->high) : _mm512_set1_epi8(-1);
  const layout::StartBytes distances = test;
  const uint8_t* p = bytes.data();
  std::array<SeenBlock, kBatch> seen;
  size_t held = 0;
  size_t i = 0;
  do {
    held = 0;
    for (; held < kBatch && i + 64 + 2 <= bytes.size() && i + 64 <= starts && i + 64 <= test_starts; i += 64) {
    Prefetch(bytes, i);
    const uint8_t* at = p + i;
    const __m512i second = Load512(at + 1), third = Load512(at + 2);
    const __m512i buckets = PairBuckets512(second, third, t);
    // The further pairs' four lookups are and-ed and or-ed into the
    // search's own buckets with two three-way logic steps, for one test in
    // the loop; they are told apart only in a block that leaves it.
    __m512i all_buckets = buckets;
    if constexpr (kMore) {
      const __m512i nibble = _mm512_set1_epi8(0x0F);
      const __m512i more_three = _mm512_ternarylogic_epi32(
          _mm512_shuffle_epi8(m.second_low, _mm512_and_si512(second, nibble)),
          _mm512_shuffle_epi8(m.second_high, _mm512_and_si512(_mm512_srli_epi16(second, 4), nibble)),
          _mm512_shuffle_epi8(m.third_low, _mm512_and_si512(third, nibble)), 0x80);  // a & b & c
      const __m512i more_last = _mm512_shuffle_epi8(m.third_high, _mm512_and_si512(_mm512_srli_epi16(third, 4), nibble));
      all_buckets = _mm512_ternarylogic_epi32(more_three, more_last, buckets, 0xEA);  // a & b | c
    }
    __m512i any = OrZeros512(at, distances, std::make_index_sequence<layout::kStartZeros>());
    __m512i nonzero = Load512(at + distances.nonzero);
    __mmask64 lanes = _mm512_mask_test_epi8_mask(_mm512_testn_epi8_mask(any, any), nonzero, nonzero);
    lanes = _mm512_mask_cmpgt_epi8_mask(
        lanes, _mm512_sub_epi8(Load512(at + distances.text), _mm512_set1_epi8(-1)), _mm512_set1_epi8(32));
    if (__builtin_expect(!_kortestz_mask64_u8(_mm512_test_epi8_mask(all_buckets, all_buckets), lanes), 0)) {
      const uint64_t candidates = _mm512_test_epi8_mask(buckets, buckets);
      uint64_t more_lanes = 0;
      if constexpr (kMore) {
        // Looked up again from fresh loads: keeping the lookups of the loop
        // for this rare block would cost the loop a register copy.
        __m512i second_again = Load512(at + 1), third_again = Load512(at + 2);
        __asm__("" : "+v"(second_again), "+v"(third_again));
        const __m512i more_buckets = PairBuckets512(second_again, third_again, m);
        more_lanes = _mm512_test_epi8_mask(more_buckets, more_buckets);
        // Most further pairs fail by the byte behind them: looked at only
        // here, they keep fewer blocks from the loop for little cost.
        if (more_lanes != 0 && i + 64 + 3 <= bytes.size()) {
          more_lanes = _mm512_mask_test_epi8_mask(
              more_lanes, more_buckets, ByteBuckets512(Load512(at + 3), behind_low, behind_high));
        }
      }
      if ((candidates | lanes | more_lanes) != 0) seen[held++] = {i, candidates, more_lanes, lanes};
    }
    }
    ReportBlocks(p, bytes.size(), seen.data(), held, pt, candidate, start, more, context);
  } while (held == kBatch);
  return i;
}


#endif

}  // namespace

BehindTables BehindTables::From(const std::array<uint8_t, 256>& bytes) {
  BehindTables t;
  t.bytes = bytes;
  for (unsigned byte = 0; byte < 256; ++byte) {
    t.low[byte & 15] |= bytes[byte];
    t.high[byte >> 4] |= bytes[byte];
  }
  return t;
}

const PairTables& Tables() {
  static const PairTables tables = BuildTables();
  return tables;
}

void FindCandidates(std::span<const uint8_t> bytes, size_t starts, SearchKernel kernel,
                    const PairTables& tables, CandidateFn candidate, void* context) {
  starts = std::min(starts, bytes.size() >= 2 ? bytes.size() - 2 : size_t{0});
  size_t done = 0;
#ifdef TUNESIFT_HAVE_AVX2_KERNEL
  if (kernel != SearchKernel::kPortable && HaveAvx2()) {
    done = Avx2Candidates(bytes, starts, tables, candidate, context);
  }
#else
  (void)kernel;
#endif
  PortableCandidates(bytes, done, starts, tables, candidate, context);
}

void FindCandidates(std::span<const uint8_t> bytes, size_t starts, SearchKernel kernel,
                    CandidateFn candidate, void* context) {
  FindCandidates(bytes, starts, kernel, Tables(), candidate, context);
}

namespace {

bool PassesStart(const uint8_t* at, const layout::StartBytes& test) {
  for (size_t zero : test.zeros) {
    if (at[zero] != 0) return false;
  }
  return at[test.nonzero] != 0 && layout::IsTitleStart(at[test.text]);
}

}  // namespace

void FindCandidatesAndStarts(std::span<const uint8_t> bytes, size_t starts, SearchKernel kernel,
                             const PairTables& tables, const layout::StartBytes& test,
                             CandidateFn candidate, StartFn start, void* context, const MorePairs& more) {
  const size_t pair_starts = std::min(starts, bytes.size() >= 2 ? bytes.size() - 2 : size_t{0});
  const size_t reach = test.Reach();
  const size_t test_starts = std::min(starts, bytes.size() >= reach ? bytes.size() - reach + 1 : size_t{0});
  size_t done = 0;
#ifdef TUNESIFT_HAVE_AVX2_KERNEL
  // Without further pairs the loops are those of the search alone.
  const bool with_more = more.tables != nullptr;
  if (kernel == SearchKernel::kBest && HaveAvx512()) {
    done = (with_more ? Avx512CandidatesAndStarts<true> : Avx512CandidatesAndStarts<false>)(
        bytes, pair_starts, test_starts, tables, test, candidate, start, more, context);
  } else if (kernel != SearchKernel::kPortable && HaveAvx2()) {
    done = (with_more ? Avx2CandidatesAndStarts<true> : Avx2CandidatesAndStarts<false>)(
        bytes, pair_starts, test_starts, tables, test, candidate, start, more, context);
  }
#else
  (void)kernel;
#endif
  const uint8_t* p = bytes.data();
  for (size_t i = done; i < pair_starts || i < test_starts; ++i) {
    if (i < pair_starts) {
      unsigned hit = tables.second[p[i + 1]] & tables.third[p[i + 2]];
      if (hit != 0) candidate(context, i, hit);
      if (more.tables != nullptr) {
        unsigned further = MoreHit(p, bytes.size(), i, more);
        if (further != 0) more.candidate(context, i, further);
      }
    }
    if (i < test_starts && PassesStart(p + i, test)) start(context, i);
  }
}

}  // namespace detail
}  // namespace vrk::scan
