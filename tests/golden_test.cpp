// Golden dumps: for one real module of each source format, what `vrkinfo
// --patterns` shows of its conversion is kept under tests/golden/ and must
// not change unnoticed. Any change of a converter, the writer or the viewer
// shows here as a readable diff.
//
// After an intended change, rewrite the files with
//   bash scripts/update_golden.sh
// (it runs this test with TOVRK_UPDATE_GOLDEN=1) and review the diff.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace vrk {
namespace {

struct GoldenCase {
  const char* name;    // the golden file is tests/golden/<name>.txt
  const char* module;  // in the corpus
};

const GoldenCase kCases[] = {
    {"mod", "mod/mk_hiscreen.mod"},       {"s3m", "s3m/loop_st301_mono.s3m"},
    {"stm", "stm/jump_st2_break.stm"},    {"mtm", "mtm/jump_break_2ch.mtm"},
    {"669", "669/crystals.669"},          {"far", "far/weird_events.far"},
    {"ult", "ult/analog_v3.ult"},         {"med", "med/wizardry_mmd0.med"},
    {"ult4", "ult/porta_v4.ult"},         {"mmd2", "med/no_tears_mmd2.med"},
    {"psm", "psm/ep-song1.psm"},          {"psm_old", "other/silver_song0.psm"},
    {"it", "it/asikwp_-_fc-freedrive_chiptune.it"},
    {"xm", "xm/bit_loader.xm"},
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.module; }

std::filesystem::path GoldenPath(const char* name) {
  return std::filesystem::path(TOVRK_SOURCE_DIR) / "tests" / "golden" / (std::string(name) + ".txt");
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, ViewOfTheConversionIsUnchanged) {
  const GoldenCase& c = GetParam();
  std::string module = test::CorpusPath(c.module);
  if (!std::filesystem::exists(module)) GTEST_SKIP() << "corpus missing: " << module;
  test::TempDir dir;
  test::CommandResult converted = test::RunCommand({test::TovrkExe(), module, dir / "out.vrk"});
  ASSERT_EQ(converted.status, 0) << converted.err;
  test::CommandResult shown = test::RunCommand({test::VrkinfoExe(), "--patterns", dir / "out.vrk"});
  ASSERT_EQ(shown.status, 0) << shown.err;

  const std::filesystem::path golden = GoldenPath(c.name);
  if (std::getenv("TOVRK_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden, std::ios::binary) << shown.out;
    GTEST_SKIP() << "rewrote " << golden;
  }
  ASSERT_TRUE(std::filesystem::exists(golden)) << golden << " is missing";
  const std::vector<std::string> now = test::Lines(shown.out);
  const std::vector<std::string> kept = test::Lines(ReadText(golden));
  int reported = 0;
  for (size_t i = 0; i < std::max(now.size(), kept.size()) && reported < 8; ++i) {
    const std::string* a = i < kept.size() ? &kept[i] : nullptr;
    const std::string* b = i < now.size() ? &now[i] : nullptr;
    if (a && b && *a == *b) continue;
    ADD_FAILURE() << golden.filename().string() << " line " << i + 1 << "\n  kept: "
                  << (a ? *a : "(none)") << "\n  now:  " << (b ? *b : "(none)");
    ++reported;
  }
  if (reported > 0) {
    ADD_FAILURE() << "the view of " << c.module << " changed (" << now.size() << " lines now, "
                  << kept.size() << " kept); if that was meant, run bash scripts/update_golden.sh";
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, Golden, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string("f").append(param_info.param.name); });

}  // namespace
}  // namespace vrk
