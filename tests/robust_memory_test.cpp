// The memory a conversion may use is fixed, not taken from the file: tovrk
// runs with its address space capped at 16 MiB on every corpus module and
// on copies whose header fields claim the largest counts and lengths their
// bytes can hold. Each run must end in a VRK file the reader accepts or a
// fatal line, never in an allocation failure.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_util.h"
#include "vrk/reader.h"

namespace vrk {
namespace {

constexpr uint64_t kAddressSpace = 16u << 20;
// Header fields saturated in the damaged copies: four bytes of 0xFF at these
// offsets, which cover the counts, lengths and offsets of every format's
// header and first sample records.
constexpr size_t kSaturatedAt[] = {0x14, 0x1C, 0x20, 0x2A, 0x30, 0x3C, 0x40, 0x46,
                                   0x60, 0x64, 0xF0, 0x1D6, 0x3B6, 0x3B8, 0x430};

class MemoryCap : public ::testing::TestWithParam<const char*> {};

TEST_P(MemoryCap, EveryModuleAndSaturatedHeaderConvertsWithin16MiB) {
  std::vector<std::string> files = test::CorpusFiles(GetParam());
  if (files.empty()) GTEST_SKIP() << "no corpus folder " << GetParam();
  test::TempDir dir;
  size_t converted = 0;
  for (const std::string& path : files) {
    std::vector<uint8_t> module = test::ReadFileBytes(path);
    std::string name = path.substr(path.rfind('/') + 1);
    for (size_t variant = 0; variant <= std::size(kSaturatedAt); ++variant) {
      std::vector<uint8_t> bytes = module;
      if (variant > 0) {
        size_t at = kSaturatedAt[variant - 1];
        for (size_t i = at; i < std::min(bytes.size(), at + 4); ++i) bytes[i] = 0xFF;
      }
      SCOPED_TRACE(name + (variant > 0 ? " saturated at " + std::to_string(kSaturatedAt[variant - 1]) : ""));
      test::WriteFileBytes(dir / name, bytes);
      std::remove((dir / "out.vrk").c_str());
      test::CommandResult r = test::RunCommand({test::TovrkExe(), name, "out.vrk"}, dir.path(), kAddressSpace);
      ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.err;
      ASSERT_EQ(r.err.find("Internal error"), std::string::npos) << r.err;
      if (r.status == 0) {
        EXPECT_NO_THROW(ReadVrk(test::ReadFileBytes(dir / "out.vrk")));
        ++converted;
      } else {
        EXPECT_FALSE(r.err.empty());  // the fatal line
      }
    }
  }
  if (std::string(GetParam()) != "other") {
    EXPECT_GT(converted, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, MemoryCap,
                         ::testing::Values("mod", "s3m", "stm", "mtm", "669", "far", "ult", "med", "xm",
                                           "it", "psm", "other"),
                         [](const auto& param_info) { return std::string("f") + param_info.param; });

}  // namespace
}  // namespace vrk
