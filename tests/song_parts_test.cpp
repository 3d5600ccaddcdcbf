// The song pieces several converters share: blank-trimmed titles, 4-bit
// volumes, cell events with the volume in either slot, and the empty
// pattern that stands in for patterns an order names but a module lacks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/shared/song_parts.h"
#include "test_util.h"
#include "vrk/effects.h"

namespace vrk {
namespace {

// Only trailing blanks are cut. Leading blanks and zero bytes stay, and a zero byte at the end
// stops the trim, so the blank before it stays too. An all-blank or empty input gives an empty
// result.
TEST(SongParts, WithoutTrailingBlanksKeepsEverythingElse) {
  struct Case {
    std::string text;
    std::string kept;
  };
  const Case cases[] = {
      {"Title   ", "Title"},
      {"  lead", "  lead"},
      {std::string("a\0 b  ", 6), std::string("a\0 b", 4)},
      {std::string("ab \0", 4), std::string("ab \0", 4)},  // a zero byte is not a blank
      {"    ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> bytes(c.text.begin(), c.text.end());
    auto kept = WithoutTrailingBlanks(bytes);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), c.kept);
  }
}

TEST(SongParts, FourBitVolumesReach64) {
  // The table equals floor(v * 64 / 15): 7 gives 29.87, so 29, and 15 gives exactly 64.
  const uint8_t expected[16] = {0, 4, 8, 12, 17, 21, 25, 29, 34, 38, 42, 46, 51, 55, 59, 64};
  for (unsigned v = 0; v < 16; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(ScaleFourBitVolume(v), expected[v]);
    EXPECT_EQ(ScaleFourBitVolume(v + 16), expected[v]);  // only the low 4 bits count
  }
}

TEST(SongParts, CellEventPutsTheVolumeInItsSlot) {
  struct Case {
    const char* what;
    CellFields cell;
    VolumeSlot slot;
    std::vector<uint8_t> bytes;  // the event as a pattern row holds it
  };
  // For the same cell, the slot decides the order of its two parts. With kFirst the volume 40
  // comes before the effect parameter 5; with kSecond they swap.
  const Case cases[] = {
      {"nothing", {}, VolumeSlot::kFirst, {}},
      {"note only", {0x41, 2, 0, 0, 0, 0}, VolumeSlot::kFirst, {0x23, 0x41, 2}},
      {"instrument without note", {0, 2, 0, 0, 0, 0}, VolumeSlot::kFirst, {0x23, 0, 2}},
      {"volume first", {0, 0, 12, 40, 1, 5}, VolumeSlot::kFirst, {0x43, 0x2C, 40, 0x41, 5}},
      {"volume second", {0, 0, 12, 40, 1, 5}, VolumeSlot::kSecond, {0x43, 0x21, 5, 0x4C, 40}},
      {"volume alone, first slot", {0, 0, 12, 0, 0, 0}, VolumeSlot::kFirst, {0x43, 0x0C, 0}},
      {"volume alone, second slot", {0, 0, 12, 0, 0, 0}, VolumeSlot::kSecond, {0x43, 0x4C, 0}},
      {"effect alone, volume first", {0, 0, 0, 0, 15, 3}, VolumeSlot::kFirst, {0x43, 0x4F, 3}},
      {"effect alone, volume second", {0, 0, 0, 0, 15, 3}, VolumeSlot::kSecond, {0x43, 0x0F, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PatternEncoder encoder;
    encoder.Add(CellEvent(c.cell, 3, c.slot));
    encoder.EndRow();
    auto pattern = encoder.Finish();
    std::vector<uint8_t> expected = c.bytes;
    expected.push_back(0);  // end of row
    // The first two bytes of the finished pattern are skipped, so only the row's event bytes are
    // compared.
    EXPECT_EQ(std::vector<uint8_t>(pattern.begin() + 2, pattern.end()), expected);
  }
}

TEST(SongParts, OrdersAboveThePatternsNameOneAddedPattern) {
  struct Case {
    std::vector<uint8_t> orders;
    int pattern_max;
    std::vector<uint8_t> redirected;
    bool any;
  };
  // Every order above pattern_max becomes pattern_max + 1. The result is true when any order names
  // that added number, including orders that already named it. With {0, 3, 2, 9} and max 2, 9
  // becomes 3, and 3 stays.
  const Case cases[] = {
      {{0, 1, 2}, 2, {0, 1, 2}, false},
      {{0, 3, 2, 9}, 2, {0, 3, 2, 3}, true},
      {{255, 0}, 254, {255, 0}, true},  // the added pattern is 255 itself
      {{255, 0}, 253, {254, 0}, true},
      {{0, 255}, 255, {0, 255}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.orders));
    std::vector<uint8_t> orders = c.orders;
    EXPECT_EQ(RedirectMissingOrders(orders, c.pattern_max), c.any);
    EXPECT_EQ(orders, c.redirected);
  }
}

// The lambda writes the sections by hand, recording each offset just before its data is written.
// WriteMissingPattern must come right after the stored patterns, because it appends the added
// pattern there and raises PatternMax from 4 to 5.
TEST(SongParts, MissingPatternIsAnEmpty64RowPatternCountedInPatternMax) {
  std::vector<uint8_t> module(16, 0);
  test::Converted r = test::Convert(module, [](Conversion& conv) {
    conv.header.PatternMax = 4;
    conv.header.PatternOffset = conv.out.Position();
    // Five one-row patterns, 0 through 4, match PatternMax 4.
    for (int p = 0; p <= 4; ++p) conv.out.Write(PatternEncoder::EmptyPattern(1));
    WriteMissingPattern(conv);
    conv.header.SampleHeaderOffset = conv.out.Position();
    conv.out.WriteSampleHeaders(std::span(conv.SampleHeaders).first(1));
    conv.header.OrderOffset = conv.out.Position();
    // The single order names pattern 5, the pattern WriteMissingPattern adds.
    conv.out.WriteByte(5);
    conv.header.SampleDataOffset = conv.out.Position();
    conv.Finish();
  });
  ASSERT_TRUE(r.ok) << r.err;
  ASSERT_EQ(r.file.header.PatternMax, 5);
  EXPECT_EQ(r.file.patterns[5].length, 66);
  EXPECT_EQ(r.file.patterns[5].rows.size(), 64u);
  // The progress line shows 6, the new number of patterns, not the added pattern's index 5.
  EXPECT_EQ(r.out, "Converting Pattern: 6 \nConversion complete!\n");
}

}  // namespace
}  // namespace vrk
