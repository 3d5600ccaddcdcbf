// Inputs that once broke a conversion, kept so that they never break one
// again. fuzz/regressions/<format>/ holds the raw files the fuzzer found; each
// is run through that format's converter, whatever its signature says, and
// must end in a VRK file that the reader accepts or in one fatal line.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "convert/recognize.h"
#include "formats/format_table.h"
#include "platform/byte_reader.h"
#include "platform/files.h"
#include "support/test_util.h"
#include "vrk/reader.h"

namespace vrk {
namespace {

std::filesystem::path RegressionDir() {
  return std::filesystem::path(TOVRK_SOURCE_DIR) / "fuzz" / "regressions";
}

// Convert() has already checked a finished file with the reader.
void ExpectValidFileOrFatalLine(const test::Converted& result) {
  if (result.ok) {
    EXPECT_EQ(LayoutFault(result.file, result.vrk.size()), "");
  } else {
    EXPECT_FALSE(result.fatal.empty()) << "stopped without a fatal line";
    EXPECT_EQ(result.fatal.find('\n'), std::string::npos);
  }
}

class SavedFinding : public ::testing::TestWithParam<std::string> {};

TEST_P(SavedFinding, EndsInValidFileOrFatalLine) {
  std::filesystem::path dir = RegressionDir() / GetParam();
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "nothing saved for " << GetParam();
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.string());
    std::vector<uint8_t> bytes = test::ReadFileBytes(path.string());
    MemorySource source(bytes);
    ByteReader in(source);
    std::optional<FormatCode> forced = CodeForFormat(GetParam(), in);
    ASSERT_TRUE(forced.has_value());
    // Convert() reports an invalid VRK file itself; an exception other than
    // a fatal condition escapes and fails the test.
    test::Converted result = test::Convert(bytes, FindFormat(*forced)->convert);
    ExpectValidFileOrFatalLine(result);
  }
}

// Every format with a converter, by the lower-case name its fuzz target and
// its folder of saved findings carry.
std::vector<std::string> ConvertedFormats() {
  std::vector<std::string> names;
  for (const FormatEntry& row : Formats()) {
    if (row.convert == nullptr) continue;
    std::string name(row.name());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, SavedFinding, ::testing::ValuesIn(ConvertedFormats()),
                         [](const auto& param_info) { return "f" + param_info.param; });

// Small modules built here that once gave an invalid file or a crash.
struct BuiltCase {
  const char* name;
  FormatCode format;
  std::vector<uint8_t> (*build)();
};

// An MTM of one channel and one track whose first cell plays note 24, and
// whose header gives the channel the pan byte `pan` (with pan 8 it converts
// to a sound file).
std::vector<uint8_t> MtmOneNote(uint8_t pan) {
  test::Bytes mtm;
  mtm.At(0).Text("MTM").U8(0x10).Text("pan", 20);
  mtm.U16LE(1).U8(0).U8(0).U16LE(0).U8(0).U8(0).U8(64).U8(1);  // T, last pattern, last order, comment, N, K
  mtm.U8(pan).Fill(31, 0);
  mtm.At(66).Fill(128, 0);             // order list: pattern 0
  mtm.U8(24 << 2).U8(0).U8(0).Fill(189, 0);  // track 1
  mtm.U16LE(1).Fill(62, 0);            // pattern 0: channel 0 plays track 1
  return mtm.data();
}

const BuiltCase kBuiltCases[] = {
    // A pan byte of 255 copied into PanMap marks a channel with notes unused.
    {"MtmPan255OnChannelWithNotes", kFormatMtm, [] { return MtmOneNote(255); }},
};

void PrintTo(const BuiltCase& c, std::ostream* os) { *os << c.name; }

class BuiltFinding : public ::testing::TestWithParam<BuiltCase> {};

TEST_P(BuiltFinding, EndsInValidFileOrFatalLine) {
  std::vector<uint8_t> bytes = GetParam().build();
  FormatCode code = GetParam().format;
  test::Converted result = test::Convert(bytes, FindFormat(code)->convert);
  ExpectValidFileOrFatalLine(result);
}

INSTANTIATE_TEST_SUITE_P(Built, BuiltFinding, ::testing::ValuesIn(kBuiltCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vrk
