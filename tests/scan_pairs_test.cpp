// The search's pair tables, grouped from the pairs the probes and the plain
// listing declare: the vector kernel's nibble tables and the byte tables
// behind them take every declared pair, the byte tables no byte that no
// pair has, and every member is found in the bucket of its pair. The pass
// that also makes the start test gives every kernel's candidates and starts
// exactly where a plain loop over the bytes finds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "layout/mod_probe.h"
#include "layout/probes.h"
#include "scan/signatures.h"
#include "unpack/finder.h"

namespace vrk::scan {
namespace {

using detail::Pair;
using detail::PairTables;

unsigned ByteHit(const PairTables& t, unsigned a, unsigned b) { return t.second[a] & t.third[b]; }

unsigned NibbleHit(const PairTables& t, unsigned a, unsigned b) {
  return t.second_low[a & 15] & t.second_high[a >> 4] & t.third_low[b & 15] & t.third_high[b >> 4];
}

std::vector<Pair> MarkPairs() {
  std::vector<Pair> pairs;
  for (const layout::Probe* probe : layout::Probes()) {
    for (const layout::Mark& mark : probe->marks) {
      pairs.push_back({static_cast<uint8_t>(mark.text[0]), static_cast<uint8_t>(mark.text[1])});
    }
  }
  return pairs;
}

std::vector<Pair> ListedPairs() {
  std::vector<Pair> pairs;
  for (int s = 0; s < kSignatureCount; ++s) {
    std::string_view text = SignatureText(s);
    pairs.push_back({static_cast<uint8_t>(text[1]), static_cast<uint8_t>(text[2]), s});
  }
  return pairs;
}

// Pairs drawn at random, some of them sharing bytes, with members.
std::vector<Pair> RandomPairs(unsigned seed, int count) {
  std::mt19937 rng(seed);
  std::vector<Pair> pairs;
  for (int i = 0; i < count; ++i) {
    auto a = static_cast<uint8_t>(rng() % 4 == 0 && !pairs.empty() ? pairs.back().second : rng());
    pairs.push_back({a, static_cast<uint8_t>(rng()), i % 40});
  }
  return pairs;
}

TEST(PairTables, TakeEveryDeclaredPair) {
  struct Case {
    const char* what;
    std::vector<Pair> pairs;
  };
  const std::vector<Case> cases = {
      {"the probes' marks", MarkPairs()},
      {"the listed signatures", ListedPairs()},
      {"one pair", {{'A', 'B', 0}}},
      {"30 random pairs", RandomPairs(1, 30)},
      {"60 random pairs", RandomPairs(2, 60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PairTables t = detail::GroupPairs(c.pairs);
    std::set<std::pair<unsigned, unsigned>> declared;
    for (const Pair& p : c.pairs) declared.insert({p.second, p.third});
    // The vector kernel and the byte tables behind it let every declared
    // pair through; of the rest, the byte tables let through no pair whose
    // bytes are not both in some declared pair.
    std::set<unsigned> seconds, thirds;
    for (const Pair& p : c.pairs) seconds.insert(p.second), thirds.insert(p.third);
    for (unsigned a = 0; a < 256; ++a) {
      for (unsigned b = 0; b < 256; ++b) {
        if (declared.count({a, b}) != 0) {
          ASSERT_NE(NibbleHit(t, a, b) & ByteHit(t, a, b), 0u) << a << " " << b;
        } else if (seconds.count(a) == 0 || thirds.count(b) == 0) {
          ASSERT_EQ(ByteHit(t, a, b), 0u) << a << " " << b;
        }
      }
    }
    // Each member stands in a bucket that its pair hits.
    for (const Pair& p : c.pairs) {
      if (p.member < 0) continue;
      bool listed = false;
      for (unsigned bucket = 0; bucket < detail::kBuckets; ++bucket) {
        if ((ByteHit(t, p.second, p.third) >> bucket & 1) == 0) continue;
        const auto& members = t.members[bucket];
        listed |= std::find(members.begin(), members.end(), p.member) != members.end();
      }
      EXPECT_TRUE(listed) << "member " << p.member;
    }
  }
}

// The compressed streams' pairs, a bucket for each kind as the finder
// groups them: the byte tables let through exactly those pairs (no mix of
// two kinds' bytes, such as "50 00" from PowerPacker's "PP" and lzma's
// 5D 00, which program code is full of), and the nibble tables every one.
TEST(PairTables, PlacedStreamPairsLetNoMixThrough) {
  std::vector<Pair> pairs;
  std::vector<unsigned> buckets;
  for (const unpack::StreamPair& pair : unpack::StreamPairs()) {
    pairs.push_back({pair.first, pair.second});
    buckets.push_back(pair.group);
  }
  ASSERT_FALSE(pairs.empty());
  const PairTables t = detail::PlacePairs(pairs, buckets);
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      auto pair = std::find_if(pairs.begin(), pairs.end(), [&](const Pair& p) { return p.second == a && p.third == b; });
      if (pair == pairs.end()) {
        ASSERT_EQ(ByteHit(t, a, b), 0u) << a << " " << b;
      } else {
        const unsigned bit = 1u << buckets[static_cast<size_t>(pair - pairs.begin())];
        ASSERT_EQ(ByteHit(t, a, b), bit) << a << " " << b;
        ASSERT_NE(NibbleHit(t, a, b) & bit, 0u) << a << " " << b;
      }
    }
  }
  // A bucket the tables do not have is refused, as is a pair without one.
  EXPECT_THROW(detail::PlacePairs(pairs, std::vector<unsigned>(pairs.size(), detail::kBuckets)), std::logic_error);
  EXPECT_THROW(detail::PlacePairs(pairs, std::span(buckets).first(1)), std::logic_error);
}

// The grouping keeps the pairs of the probes' marks apart from what fills
// most data: zeros, blanks and lower-case text give the vector kernel no
// candidate but a declared pair ("if" of a 669).
TEST(PairTables, CommonBytesPassNoMarkBucket) {
  const std::vector<Pair> pairs = MarkPairs();
  const PairTables t = detail::GroupPairs(pairs);
  std::vector<unsigned> common = {0, 0xFF, ' '};
  for (unsigned c = 'a'; c <= 'z'; ++c) common.push_back(c);
  for (unsigned a : common) {
    for (unsigned b : common) {
      bool declared = std::any_of(pairs.begin(), pairs.end(),
                                  [&](const Pair& p) { return p.second == a && p.third == b; });
      if (!declared) {
        EXPECT_EQ(NibbleHit(t, a, b), 0u) << a << " " << b;
      }
    }
  }
}

// --- the pass with the start test --------------------------------------------------

struct Hits {
  std::vector<std::pair<size_t, unsigned>> candidates;
  std::vector<size_t> starts;
};

Hits Pass(std::span<const uint8_t> bytes, size_t starts, SearchKernel kernel, const PairTables& tables,
          const layout::StartBytes& test) {
  Hits hits;
  detail::FindCandidatesAndStarts(
      bytes, starts, kernel, tables, test,
      [](void* raw, size_t position, unsigned buckets) {
        static_cast<Hits*>(raw)->candidates.push_back({position, buckets});
      },
      [](void* raw, size_t position) { static_cast<Hits*>(raw)->starts.push_back(position); }, &hits);
  return hits;
}

// The start test spelt out, position by position.
std::vector<size_t> PlainStarts(std::span<const uint8_t> bytes, size_t starts, const layout::StartBytes& test) {
  std::vector<size_t> found;
  for (size_t i = 0; i < starts && i + test.Reach() <= bytes.size(); ++i) {
    bool zeros = std::all_of(test.zeros.begin(), test.zeros.end(), [&](size_t z) { return bytes[i + z] == 0; });
    uint8_t text = bytes[i + test.text];
    if (zeros && bytes[i + test.nonzero] != 0 && text >= 32 && text <= 126) found.push_back(i);
  }
  return found;
}

TEST(StartTest, EveryKernelFindsWhatAPlainLoopFinds) {
  const PairTables tables = detail::GroupPairs(MarkPairs());
  // Distances in any order, the text byte before, among and behind them;
  // the last is the one of the 15-sample MOD.
  const std::vector<layout::StartBytes> tests = {
      {{3, 10, 17, 40, 41, 70}, 90, 0},
      {{70, 3, 41, 10, 40, 17}, 5, 45},
      {{0, 1, 2, 3, 4, 5}, 6, 130},
      layout::mod::kProbe.content->start,
  };
  // Mostly zeros, the rest bytes at the edges of the text range, mark bytes
  // and anything.
  const std::vector<uint8_t> edges = {1, 31, 32, 33, 126, 127, 128, 255, 'C', 'H', 'i', 'f', 'M', 'E', 'x'};
  std::mt19937 rng(27);
  size_t found = 0;
  for (const layout::StartBytes& test : tests) {
    for (size_t size : {size_t{0}, size_t{60}, test.Reach() - 1, test.Reach(), test.Reach() + 63,
                        test.Reach() + 64, size_t{700}, size_t{4097}, size_t{20000}}) {
      std::vector<uint8_t> bytes(size);
      for (uint8_t& b : bytes) {
        unsigned draw = rng() % 16;
        b = draw < 10 ? 0 : draw < 14 ? edges[rng() % edges.size()] : static_cast<uint8_t>(rng());
      }
      for (size_t starts : {size, size / 2, size_t{64}, size_t{1}}) {
        SCOPED_TRACE("reach " + std::to_string(test.Reach()) + ", size " + std::to_string(size) +
                     ", starts " + std::to_string(starts));
        const Hits plain = Pass(bytes, starts, SearchKernel::kPortable, tables, test);
        EXPECT_EQ(plain.starts, PlainStarts(bytes, starts, test));
        found += plain.starts.size();
        for (SearchKernel kernel : {SearchKernel::kBest, SearchKernel::kAvx2}) {
          const Hits vector = Pass(bytes, starts, kernel, tables, test);
          EXPECT_EQ(vector.starts, plain.starts);
          EXPECT_EQ(vector.candidates, plain.candidates);
        }
      }
    }
  }
  EXPECT_GT(found, 100u);  // the bytes do pass the tests now and then
}

}  // namespace
}  // namespace vrk::scan
