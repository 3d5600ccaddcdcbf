// The vector kernels of the checked search against the portable loop: the
// same pair candidates, the same start-test hits and the same candidates of
// a further finder's pairs, over data where zeros are rare, common (program
// code) and everywhere, at every alignment.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "layout/mod_probe.h"
#include "scan/signatures.h"

namespace vrk::scan {
namespace {

struct Calls {
  std::vector<std::pair<size_t, unsigned>> candidates;
  std::vector<size_t> starts;
  std::vector<std::pair<size_t, unsigned>> more;
};

// `more`: the further pairs, or none; `behind`: the bytes that may follow
// them, or any.
Calls Search(std::span<const uint8_t> bytes, size_t starts, SearchKernel kernel,
             const detail::PairTables& tables, const layout::StartBytes& test,
             const detail::PairTables* more = nullptr, const detail::BehindTables* behind = nullptr) {
  Calls calls;
  const detail::MorePairs further{more,
                                  [](void* c, size_t position, unsigned buckets) {
                                    static_cast<Calls*>(c)->more.emplace_back(position, buckets);
                                  },
                                  behind};
  detail::FindCandidatesAndStarts(
      bytes, starts, kernel, tables, test,
      [](void* c, size_t position, unsigned buckets) {
        static_cast<Calls*>(c)->candidates.emplace_back(position, buckets);
      },
      [](void* c, size_t position) { static_cast<Calls*>(c)->starts.push_back(position); }, &calls,
      further);
  return calls;
}

// The first two bytes of compressed streams (zlib with its four usual check
// bytes, gzip, xz, bzip2, zstd, MMCMP, PowerPacker, lzma): a finder's pairs
// the pass can look for beside its own.
const std::vector<detail::Pair> kStreamPairs = {
    {0x78, 0x01}, {0x78, 0x5E}, {0x78, 0x9C}, {0x78, 0xDA}, {0x1F, 0x8B}, {0xFD, 0x37},
    {0x42, 0x5A}, {0x28, 0xB5}, {0x7A, 0x69}, {0x50, 0x50}, {0x5D, 0x00},
};

TEST(CheckedKernel, VectorAndPortableAgree) {
  const std::vector<detail::Pair> pairs = {{'M', '.'}, {'S', 'C'}, {0x1A, 0x10}, {'K', '.'}};
  const detail::PairTables tables = detail::GroupPairs(pairs);
  const detail::PairTables streams = detail::GroupPairs(kStreamPairs);
  // Behind every pair: any byte whose bits 1 and 2 are not both set (as
  // behind zlib's), and 0x86 behind the pairs of one bucket only.
  std::array<uint8_t, 256> behind_bytes{};
  for (unsigned b = 0; b < 256; ++b) behind_bytes[b] = (b & 6) != 6 ? 0xFF : 0;
  behind_bytes[0x86] = streams.second[0x78] & streams.third[0x01];
  const detail::BehindTables behind = detail::BehindTables::From(behind_bytes);
  const layout::StartBytes mod = layout::mod::kProbe.content->start;
  const layout::StartBytes tests[] = {
      mod,                            // a 15-sample MOD's finetune bytes, song length and title
      {{3, 5, 5, 5, 5, 5}, 9, 0},     // two zeros only, the text byte first
      {{0, 1, 2, 40, 66, 70}, 71, 100},  // zeros reaching across a word of bits, text behind them
  };
  std::mt19937 rng(27);
  struct Data {
    const char* what;
    double zeros;  // share of zero bytes
  };
  const Data kinds[] = {{"random", 0.004}, {"like program code", 0.35}, {"mostly zeros", 0.97}};
  for (const Data& kind : kinds) {
    std::vector<uint8_t> bytes(70'000);
    std::bernoulli_distribution zero(kind.zeros);
    for (uint8_t& b : bytes) b = zero(rng) ? 0 : static_cast<uint8_t>(rng() % 255 + 1);
    // Headers of the kind the MOD test looks for, so that it also passes.
    for (size_t at = 1000; at + 1000 < bytes.size(); at += 7919) {
      for (size_t k = 0; k < 15; ++k) bytes[at + 44 + 30 * k] = 0;
      bytes[at + mod.nonzero] = 3;
      bytes[at + mod.text] = 'S';
      bytes[at + 1] = 'M';
      bytes[at + 2] = '.';
    }
    // Stream starts (the kernel reports the position before a pair), some
    // where a MOD's mark also begins one byte further on.
    std::vector<size_t> planted;
    for (size_t at = 500, k = 0; at + 100 < bytes.size(); at += 3001, ++k) {
      const detail::Pair& pair = kStreamPairs[k % kStreamPairs.size()];
      bytes[at + 1] = pair.second;
      bytes[at + 2] = pair.third;
      if (k % 4 == 0) bytes[at + 3] = 'M', bytes[at + 4] = '.';
      if (k % 4 == 2) bytes[at + 3] = 0x06;  // no pair may stand before it
      planted.push_back(at);
    }
    for (const layout::StartBytes& test : tests) {
      for (size_t start : {size_t{0}, size_t{1}, size_t{31}, size_t{63}}) {
        for (size_t starts : {bytes.size() - start, size_t{5000}, size_t{64}, size_t{0}}) {
          SCOPED_TRACE(std::string(kind.what) + ", reach " + std::to_string(test.Reach()) + ", from " +
                       std::to_string(start) + ", starts " + std::to_string(starts));
          std::span<const uint8_t> view = std::span(bytes).subspan(start);
          starts = std::min(starts, view.size());
          Calls portable = Search(view, starts, SearchKernel::kPortable, tables, test);
          Calls portable_more = Search(view, starts, SearchKernel::kPortable, tables, test, &streams);
          // The further pairs take nothing from the search's own finds.
          EXPECT_EQ(portable_more.candidates, portable.candidates);
          EXPECT_EQ(portable_more.starts, portable.starts);
          for (SearchKernel kernel : {SearchKernel::kBest, SearchKernel::kAvx2}) {
            Calls vector = Search(view, starts, kernel, tables, test);
            EXPECT_EQ(vector.candidates, portable.candidates);
            EXPECT_EQ(vector.starts, portable.starts);
            EXPECT_TRUE(vector.more.empty());
            Calls vector_more = Search(view, starts, kernel, tables, test, &streams);
            EXPECT_EQ(vector_more.candidates, portable.candidates);
            EXPECT_EQ(vector_more.starts, portable.starts);
            // The nibble lookups may let mixes of a bucket's pairs through,
            // as for the search's own pairs; the byte tables keep the rest.
            std::vector<std::pair<size_t, unsigned>> exact;
            for (const auto& [at, buckets] : vector_more.more) {
              unsigned bits = streams.second[view[at + 1]] & streams.third[view[at + 2]];
              EXPECT_EQ(bits & ~buckets, 0u) << "at " << at;
              if (bits != 0) exact.emplace_back(at, bits);
            }
            EXPECT_EQ(exact, portable_more.more);
            // and they are handed on only where the byte tables hold them,
            // as the plain loop does.
            EXPECT_EQ(vector_more.more, portable_more.more);
            // The byte behind a pair takes the buckets it may not follow
            // from its bits, where the bytes hold it, in every kernel.
            EXPECT_EQ(Search(view, starts, kernel, tables, test, &streams, &behind).more,
                      Search(view, starts, SearchKernel::kPortable, tables, test, &streams, &behind).more);
          }
          std::vector<std::pair<size_t, unsigned>> kept;
          for (const auto& [at, buckets] : portable_more.more) {
            const unsigned bits = at + 3 < view.size() ? buckets & behind_bytes[view[at + 3]] : buckets;
            if (bits != 0) kept.emplace_back(at, bits);
          }
          if (starts > 10000) {
            EXPECT_LT(kept.size(), portable_more.more.size());
          }
          EXPECT_EQ(Search(view, starts, SearchKernel::kPortable, tables, test, &streams, &behind).more, kept);
          // Every planted stream start in range is a candidate, and every
          // candidate stands before a stream pair's bytes in its bucket.
          for (size_t at : planted) {
            if (at < start || at - start >= starts || at - start + 2 >= view.size()) continue;
            EXPECT_TRUE(std::any_of(portable_more.more.begin(), portable_more.more.end(),
                                    [&](const auto& c) { return c.first == at - start; }))
                << "stream pair before " << at;
          }
          for (const auto& [at, buckets] : portable_more.more) {
            ASSERT_LT(at + 2, view.size());
            EXPECT_NE(streams.second[view[at + 1]] & streams.third[view[at + 2]] & buckets, 0u);
          }
          if (test.nonzero == mod.nonzero && starts > 2000) {
            EXPECT_FALSE(portable.starts.empty());
          }
          // Every hit is one the test describes.
          for (size_t at : portable.starts) {
            ASSERT_LT(at + test.Reach() - 1, view.size());
            for (size_t z : test.zeros) EXPECT_EQ(view[at + z], 0);
            EXPECT_NE(view[at + test.nonzero], 0);
            EXPECT_GE(view[at + test.text], 32);
            EXPECT_LE(view[at + test.text], 126);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vrk::scan
