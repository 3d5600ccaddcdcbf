// The plausibility check of the signature-less 15-sample MOD: real modules
// pass, every field out of its range fails on its own, and the bytes of
// other kinds of file (random data, text, programs, and slices of them)
// fail. Recognition falls back on it for a file no other test names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "convert/recognize.h"
#include "layout/mod_probe.h"
#include "platform/byte_reader.h"
#include "platform/files.h"
#include "test_util.h"

namespace vrk {
namespace {

using layout::mod::LooksLikeClassicMod;
using test::Bytes;

// A plausible 15-sample module: one named sample with data, one order, a
// first pattern with notes of the Amiga table.
std::vector<uint8_t> ClassicModule() {
  Bytes b;
  b.At(0).Text("classic song", 20);
  b.At(20).Text("piano", 22).U16BE(1000).U8(0).U8(64).U16BE(0).U16BE(1);
  b.At(470).U8(1).U8(120).U8(0);
  const unsigned periods[] = {856, 428, 214, 113};
  for (unsigned row = 0; row < 64; row += 4) {
    const unsigned period = periods[row / 4 % 4];
    b.At(600 + row * 16).U8(period >> 8).U8(period & 0xFF).U8(0x10).U8(0);
  }
  b.At(600 + 1024).Fill(2000, 0);
  return b.data();
}

FormatCode Detect(const std::vector<uint8_t>& bytes, const std::string& name) {
  MemorySource source(bytes);
  ByteReader in(source);
  return DetectFormat(in, name);
}

TEST(ClassicModProbe, RealModulesPass) {
  std::vector<std::string> files;
  for (const std::string& path : test::CorpusFiles("mod")) {
    if (path.find("/st15_") != std::string::npos) files.push_back(path);
  }
  if (files.empty()) GTEST_SKIP() << "corpus not found";
  EXPECT_EQ(files.size(), 3u);
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    EXPECT_TRUE(LooksLikeClassicMod(bytes));
    // The header and as much of the first pattern as is there.
    for (size_t size : {600u, 601u, 700u, 1623u, 1624u}) {
      SCOPED_TRACE(size);
      EXPECT_TRUE(LooksLikeClassicMod(std::span<const uint8_t>(bytes.data(), size)));
    }
    EXPECT_FALSE(LooksLikeClassicMod(std::span<const uint8_t>(bytes.data(), 599)));
  }
  EXPECT_TRUE(LooksLikeClassicMod(ClassicModule()));
}

TEST(ClassicModProbe, EachFieldOutOfRangeFails) {
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"finetune 1", 20 + 24, {1}, false},
      {"finetune of the last record", 20 + 14 * 30 + 24, {0x10}, false},
      {"volume 64", 20 + 25, {64}, true},
      {"volume 65", 20 + 25, {65}, false},
      {"length 37000 words", 20 + 22, {0x90, 0x88}, true},
      {"length 37001 words", 20 + 22, {0x90, 0x89}, false},
      {"no sample with volume", 20 + 25, {0}, false},
      {"song length 0", 470, {0}, false},
      {"song length 128", 470, {128}, true},
      {"song length 129", 470, {129}, false},
      {"pattern 63 behind the song length", 472 + 127, {63}, true},
      {"pattern 64 behind the song length", 472 + 127, {64}, false},
      {"5 control bytes in the title", 0, {1, 2, 3, 4, 5}, true},
      {"6 control bytes in the title", 0, {1, 2, 3, 4, 5, 6}, false},
      {"a byte above 126 counts against the title", 10, {0x7F, 0x80, 0xFF, 1, 2, 3}, false},
      {"control bytes spread over the names", 20 + 30 * 1, std::vector<uint8_t>(22, 7), true},
      {"period a step off the table", 600, {0x03, 0x59, 0, 0}, true},  // 857
      {"period two steps off", 600, {0x03, 0x5A, 0, 0}, true},  // one bad cell is allowed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = ClassicModule();
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<long>(c.at));
    EXPECT_EQ(LooksLikeClassicMod(bytes), c.passes);
  }

  // Names full of control bytes: 48 bad name bytes pass, 49 fail.
  std::vector<uint8_t> names = ClassicModule();
  for (size_t i = 0; i < 48; ++i) names[20 + 30 * (i / 22 + 1) + i % 22] = 0x07;
  EXPECT_TRUE(LooksLikeClassicMod(names));
  names[20 + 30 * 5] = 0x07;
  EXPECT_FALSE(LooksLikeClassicMod(names));

  // The first pattern: 16 cells off the table pass, 17 fail, and so do
  // cells naming a sample above 15.
  for (auto [cells, high_sample, passes] : {std::tuple{16, false, true}, std::tuple{17, false, false},
                                            std::tuple{16, true, true}, std::tuple{17, true, false}}) {
    SCOPED_TRACE(testing::Message() << cells << " cells, sample above 15: " << high_sample);
    std::vector<uint8_t> bytes = ClassicModule();
    for (int k = 0; k < cells; ++k) {
      const size_t at = 600 + 4 + 16 * static_cast<size_t>(k);
      bytes[at] = high_sample ? 0x11 : 0x01;  // sample 16 and period 428, or period 300
      bytes[at + 1] = high_sample ? 0xAC : 0x2C;
    }
    EXPECT_EQ(LooksLikeClassicMod(bytes), passes);
  }
}

// What is not a module: seeded random bytes, text, the programs of this
// machine and slices of each (at offsets where a header could begin).
TEST(ClassicModProbe, OtherFilesFail) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  std::mt19937 random(17);
  for (int n = 0; n < 200; ++n) {
    std::vector<uint8_t> bytes(1700);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    files.emplace_back("random " + std::to_string(n), bytes);
  }
  std::string text;
  while (text.size() < 4000) text += "The quick brown fox jumps over the lazy dog 0123456789.\n";
  files.emplace_back("text", std::vector<uint8_t>(text.begin(), text.end()));
  files.emplace_back("zeros", std::vector<uint8_t>(4000, 0));
  int programs = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/bin")) {
    if (!entry.is_regular_file() || entry.file_size() < 4096) continue;
    std::vector<uint8_t> bytes = test::ReadFileBytes(entry.path().string());
    files.emplace_back(entry.path().string(), bytes);
    if (++programs == 60) break;
  }
  files.emplace_back(test::TovrkExe(), test::ReadFileBytes(test::TovrkExe()));
  ASSERT_GT(programs, 10);

  int slices = 0;
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    for (size_t at = 0; at + 600 <= bytes.size(); at += at < 4096 ? 64 : bytes.size() / 16 + 1) {
      const std::span<const uint8_t> slice(bytes.data() + at, bytes.size() - at);
      EXPECT_FALSE(LooksLikeClassicMod(slice)) << "at " << at;
      ++slices;
    }
    EXPECT_EQ(Detect(bytes, "x"), kFormatUnknown);
  }
  EXPECT_GT(slices, 1000);
}

// Recognition: the check decides only after every other test, and only for
// a name that is not already a ".MOD".
TEST(ClassicModProbe, RecognitionUsesItLast) {
  const std::vector<uint8_t> module = ClassicModule();
  for (const char* name : {"tune.mod", "tune.nst", "TUNE", "mod.tune", "x.dat"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Detect(module, name), kFormatMod15);
  }
  std::vector<uint8_t> not_plausible = module;
  not_plausible[20 + 25] = 65;
  EXPECT_EQ(Detect(not_plausible, "tune.mod"), kFormatMod15);  // the name rule stands
  EXPECT_EQ(Detect(not_plausible, "tune.nst"), kFormatUnknown);

  // Signatures still come first: a plausible header with "if" at 0 or a
  // signature at 1080.
  std::vector<uint8_t> with_669 = module;
  with_669[0] = 'i';
  with_669[1] = 'f';
  EXPECT_EQ(Detect(with_669, "x"), kFormat669);
  std::vector<uint8_t> with_signature = module;
  std::copy_n("2CHN", 4, with_signature.begin() + 1080);
  EXPECT_EQ(Detect(with_signature, "x"), static_cast<FormatCode>(102));
}

}  // namespace
}  // namespace vrk
