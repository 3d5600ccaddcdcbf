// What vrkinfo shows: pattern cells of one width whatever they hold, effects
// as trackers write them with a legend for every sign, the source format by
// name, and pans drawn alike in both tables.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace vrk {
namespace {

struct View {
  int status = -1;
  std::string out;
  std::string err;
};

View Show(const std::string& module, const test::TempDir& dir) {
  test::CommandResult c = test::RunCommand({test::TovrkExe(), module, dir / "x.vrk"});
  if (c.status != 0) return {};
  test::CommandResult v = test::RunCommand({test::VrkinfoExe(), "--patterns", dir / "x.vrk"});
  return {v.status, v.out, v.err};
}

// The signs the legend of --help explains.
std::set<char> LegendSigns() {
  test::CommandResult help = test::RunCommand({test::VrkinfoExe(), "--help"});
  std::set<char> signs;
  static const std::regex kLegendLine("^  ([0-9A-Z])xx  .+");
  for (const std::string& line : test::Lines(help.out)) {
    std::smatch m;
    if (std::regex_match(line, m, kLegendLine)) signs.insert(m[1].str()[0]);
  }
  return signs;
}

TEST(VrkinfoView, EveryCorpusPatternStaysInItsColumns) {
  const std::set<char> legend = LegendSigns();
  ASSERT_EQ(legend.size(), 20u);  // one sign for each effect code a file may carry
  // A cell: note (marked or not) or "...", sample in hex or "..", then two
  // effect slots, each a sign and two hex digits or "...".
  static const std::regex kCell(
      "(([A-G][-#][0-7][ *])|(\\.\\.\\. ))([0-9A-F]{2}|\\.\\.) ([0-9A-Z][0-9A-F]{2}|\\.\\.\\.) "
      "([0-9A-Z][0-9A-F]{2}|\\.\\.\\.)");
  size_t files = 0;
  for (const char* folder : {"mod", "s3m", "stm", "mtm", "669", "far", "ult", "med"}) {
    for (const std::string& module : test::CorpusFiles(folder)) {
      SCOPED_TRACE(module);
      test::TempDir dir;
      View view = Show(module, dir);
      if (view.status != 0) continue;
      ++files;
      size_t channels = 0;
      for (const std::string& line : test::Lines(view.out)) {
        if (line.rfind("Row", 0) == 0) {
          channels = (line.size() + 5) / 17;  // "Row" and " | Channel n" padded to the cell
          if (channels > 0) {
            ASSERT_EQ(line.substr(0, 6), "Row | ");
          }
          continue;
        }
        if (channels == 0 || line.size() < 4 || line[3] != ' ' || line[4] != '|') continue;
        ASSERT_GE(line.size(), 3 + channels * 17) << line;
        for (size_t c = 0; c < channels; ++c) {
          const size_t at = 3 + c * 17;
          ASSERT_EQ(line.substr(at, 3), " | ") << line;
          const std::string cell = line.substr(at + 3, 14);
          ASSERT_TRUE(std::regex_match(cell, kCell)) << "[" << cell << "] in " << line;
          for (size_t slot : {7u, 11u}) {
            if (cell[slot] != '.') {
              EXPECT_EQ(legend.count(cell[slot]), 1u) << cell;
            }
          }
        }
        // Anything behind the cells is a further event of a channel.
        const std::string rest = line.substr(3 + channels * 17);
        if (!rest.empty()) {
          EXPECT_EQ(rest.substr(0, 2), " +") << line;
        }
      }
    }
  }
  if (files == 0) GTEST_SKIP() << "corpus missing";
}

TEST(VrkinfoView, TwoEffectsFitTheCell) {
  const std::string module = test::CorpusPath("s3m/decision.s3m");
  if (!std::filesystem::exists(module)) GTEST_SKIP() << "corpus missing";
  test::TempDir dir;
  View view = Show(module, dir);
  ASSERT_EQ(view.status, 0) << view.err;
  // Pattern 0, row 5: channel 2 holds a volume (C) and a sample offset (9).
  EXPECT_NE(view.out.find("\n  5 | A-5 1C C0F ... | A-5 1C C0F 901 | ... .. ... ... |"),
            std::string::npos)
      << view.out.substr(0, 3000);
  EXPECT_NE(view.out.find("\nSource format:  S3M (3)\n"), std::string::npos);
}

TEST(VrkinfoView, PansAreDrawnAlikeInBothTables) {
  const std::string module = test::CorpusPath("mod/mk_hiscreen.mod");
  if (!std::filesystem::exists(module)) GTEST_SKIP() << "corpus missing";
  test::TempDir dir;
  View view = Show(module, dir);
  ASSERT_EQ(view.status, 0) << view.err;
  EXPECT_NE(view.out.find("\nSource format:  MOD (1)\n"), std::string::npos);
  EXPECT_NE(view.out.find("\nPan map:         0 15 15  0 -- --"), std::string::npos) << view.out;
  // A MOD sample has no pan of its own (255): "--", as in the pan map.
  for (const std::string& line : test::Lines(view.out)) {
    if (line.size() > 4 && line[0] == ' ' && std::isxdigit(static_cast<unsigned char>(line[1])) &&
        line.find("8363") != std::string::npos) {
      EXPECT_EQ(line.substr(line.size() - 4), "  --") << line;
    }
  }
  EXPECT_EQ(view.out.find("255"), std::string::npos);
}

TEST(VrkinfoView, LegendExplainsEveryExtendedDigit) {
  test::CommandResult help = test::RunCommand({test::VrkinfoExe(), "--help"});
  for (const char* digit : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "A", "B", "C", "D",
                            "E", "F"}) {
    EXPECT_NE(help.out.find(std::string("\n  E") + digit + "x  "), std::string::npos) << digit;
  }
}

}  // namespace
}  // namespace vrk
