// Every 669 and FAR module of the corpus, converted by the tovrk program and
// compared with an independent read of the same file by libxmp: orders,
// sample lengths, the rows of each pattern, and the notes and instruments
// in them. Truncated and corrupted copies of corpus files end cleanly.
#include <gtest/gtest.h>
#include <xmp.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "test_util.h"
#include "vrk/reader.h"
#include "xmp_reference.h"

namespace vrk {
namespace {

constexpr int kXmpBreak = 0x0D;  // libxmp's pattern break effect

struct Converted {
  VrkFile file;
  test::XmpModule xmp;
};

// Runs tovrk on a corpus file and reads both its output and the source.
Converted ConvertFile(const std::string& path) {
  Converted c;
  test::TempDir dir;
  const std::string out = dir / "out.vrk";
  test::CommandResult run = test::RunCommand({test::TovrkExe(), path, out});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("Conversion complete!"), std::string::npos) << run.out;
  try {
    c.file = ReadVrk(test::ReadFileBytes(out));
  } catch (const VrkFormatError& e) {
    ADD_FAILURE() << "invalid VRK file: " << e.what();
  }
  c.xmp = test::LoadWithXmp(path);
  EXPECT_TRUE(c.xmp.loaded) << c.xmp.error;
  return c;
}

void CompareOrders(const Converted& c) {
  EXPECT_EQ(std::vector<int>(c.file.orders.begin(), c.file.orders.end()), c.xmp.orders);
}

// Sample lengths record by record; libxmp counts 16-bit samples in frames of
// two bytes. Records trimmed from the end must be empty in libxmp too.
void CompareSamples(const Converted& c) {
  ASSERT_LE(c.file.samples.size(), c.xmp.samples.size());
  for (size_t i = 0; i < c.file.samples.size(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(i));
    const VrkSampleHeader& s = c.file.samples[i];
    const test::XmpSample& x = c.xmp.samples[i];
    bool sixteen = (s.Flags & VrkSampleHeader::kSixteenBit) != 0;
    EXPECT_EQ(sixteen, (x.flags & XMP_SAMPLE_16BIT) != 0);
    EXPECT_EQ(s.Length, static_cast<uint32_t>(x.length) * (sixteen ? 2u : 1u));
  }
  for (size_t i = c.file.samples.size(); i < c.xmp.samples.size(); ++i) {
    EXPECT_EQ(c.xmp.samples[i].length, 0) << "sample " << i << " was trimmed";
  }
}

// The VRK pattern p must hold `rows` rows; on each of them the channels with
// a note and their instruments agree with libxmp, and the pitches differ
// from libxmp's note numbers by one offset over the whole song.
void CompareRows(const Converted& c, size_t p, size_t rows, int& pitch_offset,
                 bool& have_offset) {
  SCOPED_TRACE("pattern " + std::to_string(p));
  const VrkPattern& pattern = c.file.patterns.at(p);
  ASSERT_EQ(pattern.rows.size(), rows);
  const size_t channels = static_cast<size_t>(c.xmp.channels);
  for (size_t row = 0; row < rows; ++row) {
    std::vector<const PatternEvent*> by_channel(32, nullptr);
    for (const PatternEvent& e : pattern.rows[row].events) {
      if (e.has_note && e.note != 0) by_channel[e.channel] = &e;
    }
    for (size_t ch = 0; ch < 32; ++ch) {
      const PatternEvent* e = by_channel[ch];
      const test::XmpEvent none;
      const test::XmpEvent& x = ch < channels ? c.xmp.events[p][row][ch] : none;
      bool xmp_note = x.note >= 1 && x.note <= 127;
      ASSERT_EQ(e != nullptr, xmp_note) << "row " << row << " channel " << ch;
      if (e == nullptr) continue;
      EXPECT_EQ(e->instrument, x.ins) << "row " << row << " channel " << ch;
      int v = (e->note - 1) & 0x7F;
      int pitch = (v >> 4) * 12 + (v & 0x0F);
      if (!have_offset) {
        pitch_offset = x.note - pitch;
        have_offset = true;
      }
      EXPECT_EQ(x.note - pitch, pitch_offset) << "row " << row << " channel " << ch;
    }
  }
}

std::string TestName(const testing::TestParamInfo<std::string>& param_info) {
  std::string name = param_info.param.substr(param_info.param.rfind('/') + 1);
  for (char& ch : name) {
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

class Corpus669 : public testing::TestWithParam<std::string> {};

TEST_P(Corpus669, AgreesWithLibxmp) {
  Converted c = ConvertFile(GetParam());
  ASSERT_TRUE(c.xmp.loaded);
  CompareOrders(c);
  CompareSamples(c);
  // libxmp keeps all 64 stored rows and ends a shorter pattern with a break
  // effect on its break row; the VRK pattern ends at the break row itself.
  ASSERT_EQ(c.file.patterns.size(), c.xmp.pattern_rows.size());
  int pitch_offset = 0;
  bool have_offset = false;
  for (size_t p = 0; p < c.file.patterns.size(); ++p) {
    size_t played = static_cast<size_t>(c.xmp.pattern_rows[p]);
    for (size_t row = 0; row < c.xmp.events[p].size(); ++row) {
      bool ends = false;
      for (const test::XmpEvent& e : c.xmp.events[p][row]) {
        ends = ends || e.fxt == kXmpBreak || e.f2t == kXmpBreak;
      }
      if (ends) {
        played = row + 1;
        break;
      }
    }
    CompareRows(c, p, played, pitch_offset, have_offset);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Corpus669, testing::ValuesIn(test::CorpusFiles("669")), TestName);

class CorpusFar : public testing::TestWithParam<std::string> {};

TEST_P(CorpusFar, AgreesWithLibxmp) {
  Converted c = ConvertFile(GetParam());
  ASSERT_TRUE(c.xmp.loaded);
  CompareOrders(c);
  CompareSamples(c);
  // libxmp sizes a pattern by its stored rows; every corpus pattern stores
  // exactly the break byte + 2 rows it plays.
  ASSERT_LE(c.file.patterns.size(), c.xmp.pattern_rows.size());
  int pitch_offset = 0;
  bool have_offset = false;
  for (size_t p = 0; p < c.file.patterns.size(); ++p) {
    CompareRows(c, p, static_cast<size_t>(c.xmp.pattern_rows[p]), pitch_offset, have_offset);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, CorpusFar, testing::ValuesIn(test::CorpusFiles("far")), TestName);

// Damaged copies of real modules: each converts to a valid VRK file (which
// test::Convert checks) or stops with one fatal line.
struct DamageCase {
  const char* file;
  std::function<void(Conversion&)> converter;
  size_t every_prefix_up_to;  // then every 211th
  size_t corrupt_within;      // bytes overwritten below this offset
};

void ExpectCleanEnd(const test::Converted& r, const std::string& what) {
  if (r.ok || r.fatal == "Incorrect Format Version!") return;
  EXPECT_EQ(r.fatal.rfind("Error: ", 0), 0u) << what << ": " << r.fatal;
}

class Damaged : public testing::TestWithParam<DamageCase> {};

TEST_P(Damaged, TruncatedCopiesEndCleanly) {
  const DamageCase& c = GetParam();
  const std::vector<uint8_t> whole = test::ReadFileBytes(test::CorpusPath(c.file));
  if (whole.empty()) GTEST_SKIP() << "corpus missing";
  for (size_t size = 0; size < whole.size(); size += size < c.every_prefix_up_to ? 1 : 211) {
    std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(size));
    ExpectCleanEnd(test::Convert(part, c.converter), "cut at " + std::to_string(size));
    if (HasFailure()) return;
  }
}

TEST_P(Damaged, CorruptedCopiesEndCleanly) {
  const DamageCase& c = GetParam();
  const std::vector<uint8_t> whole = test::ReadFileBytes(test::CorpusPath(c.file));
  if (whole.empty()) GTEST_SKIP() << "corpus missing";
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int variant = 0; variant < 400; ++variant) {
    std::vector<uint8_t> bytes = whole;
    int changes = 1 + static_cast<int>(next() % 4);
    for (int k = 0; k < changes; ++k) {
      bytes[next() % std::min(bytes.size(), c.corrupt_within)] = static_cast<uint8_t>(next());
    }
    ExpectCleanEnd(test::Convert(bytes, c.converter), "variant " + std::to_string(variant));
    if (HasFailure()) return;
  }
}

const auto k669 = [](Conversion& conv) { Convert669(conv); };
const auto kFar = [](Conversion& conv) { ConvertFar(conv); };

INSTANTIATE_TEST_SUITE_P(Files, Damaged,
                         testing::Values(DamageCase{"669/crystals.669", k669, 2600, 2600},
                                         DamageCase{"669/jn_remix.669", k669, 0, 4000},
                                         DamageCase{"far/effect1.far", kFar, 4000, 2000},
                                         DamageCase{"far/weird_events.far", kFar, 3000, 2000}),
                         [](const testing::TestParamInfo<DamageCase>& param_info) {
                           return TestName(testing::TestParamInfo<std::string>(
                               param_info.param.file, param_info.index));
                         });

}  // namespace
}  // namespace vrk
