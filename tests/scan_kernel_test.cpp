// The vector kernels of the checked search against the portable loop: the
// same pair candidates and the same start-test hits, over data where zeros
// are rare, common (program code) and everywhere, at every alignment.
#include <gtest/gtest.h>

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
};

Calls Search(std::span<const uint8_t> bytes, size_t starts, SearchKernel kernel,
             const detail::PairTables& tables, const layout::StartBytes& test) {
  Calls calls;
  detail::FindCandidatesAndStarts(
      bytes, starts, kernel, tables, test,
      [](void* c, size_t position, unsigned buckets) {
        static_cast<Calls*>(c)->candidates.emplace_back(position, buckets);
      },
      [](void* c, size_t position) { static_cast<Calls*>(c)->starts.push_back(position); }, &calls);
  return calls;
}

TEST(CheckedKernel, VectorAndPortableAgree) {
  const std::vector<detail::Pair> pairs = {{'M', '.'}, {'S', 'C'}, {0x1A, 0x10}, {'K', '.'}};
  const detail::PairTables tables = detail::GroupPairs(pairs);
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
    for (const layout::StartBytes& test : tests) {
      for (size_t start : {size_t{0}, size_t{1}, size_t{31}, size_t{63}}) {
        for (size_t starts : {bytes.size() - start, size_t{5000}, size_t{64}, size_t{0}}) {
          SCOPED_TRACE(std::string(kind.what) + ", reach " + std::to_string(test.Reach()) + ", from " +
                       std::to_string(start) + ", starts " + std::to_string(starts));
          std::span<const uint8_t> view = std::span(bytes).subspan(start);
          starts = std::min(starts, view.size());
          Calls portable = Search(view, starts, SearchKernel::kPortable, tables, test);
          for (SearchKernel kernel : {SearchKernel::kBest, SearchKernel::kAvx2}) {
            Calls vector = Search(view, starts, kernel, tables, test);
            EXPECT_EQ(vector.candidates, portable.candidates);
            EXPECT_EQ(vector.starts, portable.starts);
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
