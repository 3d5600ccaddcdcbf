// The vector kernel of the checked search against the portable loop: the
// same pair candidates and the same zero-test hits, over data where zeros
// are rare, common (program code) and everywhere, at every alignment.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "scan/signatures.h"

namespace vrk::scan {
namespace {

struct Calls {
  std::vector<std::pair<size_t, unsigned>> candidates;
  std::vector<size_t> zeros;
};

Calls Search(std::span<const uint8_t> bytes, size_t starts, SearchKernel kernel,
          const detail::PairTables& tables, const detail::ZeroTest& test) {
  Calls calls;
  detail::FindCandidatesAndZeros(
      bytes, starts, kernel, tables, test,
      [](void* c, size_t position, unsigned buckets) {
        static_cast<Calls*>(c)->candidates.emplace_back(position, buckets);
      },
      [](void* c, size_t position) { static_cast<Calls*>(c)->zeros.push_back(position); },
      &calls);
  return calls;
}

TEST(CheckedKernel, VectorAndPortableAgree) {
  const std::vector<detail::Pair> pairs = {{'M', '.'}, {'S', 'C'}, {0x1A, 0x10}, {'K', '.'}};
  const detail::PairTables tables = detail::GroupPairs(pairs);
  const detail::ZeroTest tests[] = {
      {44, 74, 950, 30, 13},  // a 15-sample MOD's finetune bytes and song length
      {3, 5, 9, 0, 0},        // only the first two zeros
      {0, 1, 70, 2, 30},      // zeros reaching across a word of bits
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
    // Runs of the pattern the MOD test looks for, so that it also passes.
    for (size_t at = 1000; at + 1000 < bytes.size(); at += 7919) {
      for (size_t k = 0; k < 15; ++k) bytes[at + 44 + 30 * k] = 0;
      bytes[at + 950] = 3;
      bytes[at + 1] = 'M';
      bytes[at + 2] = '.';
    }
    for (const detail::ZeroTest& test : tests) {
      for (size_t start : {size_t{0}, size_t{1}, size_t{31}, size_t{63}}) {
        for (size_t starts : {bytes.size() - start, size_t{5000}, size_t{64}, size_t{0}}) {
          SCOPED_TRACE(std::string(kind.what) + ", nonzero at " + std::to_string(test.nonzero) +
                       ", from " + std::to_string(start) + ", starts " + std::to_string(starts));
          std::span<const uint8_t> view = std::span(bytes).subspan(start);
          starts = std::min(starts, view.size());
          Calls portable = Search(view, starts, SearchKernel::kPortable, tables, test);
          Calls best = Search(view, starts, SearchKernel::kBest, tables, test);
          EXPECT_EQ(best.candidates, portable.candidates);
          EXPECT_EQ(best.zeros, portable.zeros);
          if (test.more == 13 && starts > 2000) {
            EXPECT_FALSE(portable.zeros.empty());
          }
          // Every hit is one the test describes.
          for (size_t at : portable.zeros) {
            ASSERT_LT(at + test.nonzero, view.size());
            EXPECT_EQ(view[at + test.zero_a], 0);
            EXPECT_NE(view[at + test.nonzero], 0);
            for (size_t k = 0; k <= test.more; ++k) EXPECT_EQ(view[at + test.zero_b + test.stride * k], 0);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vrk::scan
