// The FAR converter on small modules built in code: version test, header,
// message and orders, pattern lengths and break bytes, cells and effects,
// speed-only cells moved to a spare channel, the sample map, sample headers
// and sign-flipped data; damaged and truncated files.
#include <gtest/gtest.h>
#include <array>
#include <cstdint>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "section_layout.h"
#include "test_util.h"
#include "vrk/reader.h"

namespace vrk {
namespace {

using test::Bytes;
using test::Converted;
using Row = std::vector<uint8_t>;
using test::JoinRows;
using test::PatternRows;

// Build writes each cell as these four bytes in field order, so 16 cells make a 64-byte row. An
// all-zero cell is empty.
struct FarCell {
  uint8_t note = 0;        // 0 none, 1 upward
  uint8_t instrument = 0;  // low 6 bits used
  uint8_t volume = 0;      // 0 none, else 1 + 4-bit volume
  uint8_t effect = 0;      // command << 4 | value
};

// Build writes a pattern as its break byte, a zero byte and every stored row, whatever length
// says. Setting length lets the length table disagree with the bytes, as in a damaged file.
struct FarPattern {
  uint8_t break_byte = 0;  // rows played - 2
  std::vector<std::array<FarCell, 16>> rows;
  int length = -1;  // stored length when set, else 2 + 64 per row
};

// A pattern of `stored` rows, break_byte stored - 2 unless given.
FarPattern Rows(size_t stored, int break_byte = -1) {
  FarPattern p;
  p.rows.resize(stored);
  // A break byte of -1 picks the value that plays every stored row, e.g. Rows(8) gives 6 and
  // Rows(2) gives 0.
  p.break_byte = static_cast<uint8_t>(break_byte >= 0 ? break_byte : static_cast<int>(stored) - 2);
  return p;
}

// Each sample is written as a 48-byte header with its data straight behind it. The header holds 32
// bytes of name, 4 of length, finetune, volume, 4 of loop start, 4 of loop end, type and loop
// mode. Data shorter than length makes a file that ends early.
struct FarSample {
  std::string name;  // 32 bytes, zero padded
  uint32_t length = 0;
  uint8_t finetune = 0;
  uint8_t volume = 15;
  uint32_t loop_start = 0;
  uint32_t loop_end = 0;
  uint8_t type = 0;
  uint8_t loop_mode = 0;
  std::vector<uint8_t> data;  // stored behind the header (may differ from length)
};

// The defaults give a module that converts: version 0x10, one order playing pattern 0 (which holds
// two empty rows), and no samples.
struct ModuleFar {
  std::string title;  // 40 bytes at 4, zero padded
  uint8_t version = 0x10;
  uint8_t tempo = 4;
  std::array<uint8_t, 16> pans = {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
  std::vector<uint8_t> message;
  std::vector<uint8_t> orders = {0};
  int song_length = -1;  // byte M + 257 when set, else the number of orders
  std::map<int, FarPattern> patterns = {{0, Rows(2)}};
  std::map<int, FarSample> samples;  // stored samples by index
  int sample_map = -1;               // low byte of the map when set, else from `samples`

  std::vector<uint8_t> Build() const {
    Bytes b;
    // The signature comes first, then the 40-byte title at 4, then the bytes 13 10 26, ending at
    // 46.
    b.At(0).U8('F').U8('A').U8('R').U8(0xFE).Text(title, 40).U8(13).U8(10).U8(26);
    const size_t orders_at = 98 + message.size();
    // The orders take 256 bytes, then one unused byte, the song length at +257, another unused
    // byte, and 256 two-byte pattern lengths from +259. So patterns start 771 bytes after the
    // orders, which is 869 with no message.
    const size_t patterns_at = orders_at + 259 + 512;
    // The 16-bit field at 47 holds the offset of the pattern data, and the version byte follows it
    // at 49.
    b.At(47).U16LE(static_cast<unsigned>(patterns_at)).U8(version);
    b.At(75).U8(tempo);
    // The 16 channel pans follow the tempo, from 76.
    for (uint8_t pan : pans) b.U8(pan);
    // The message length sits at 96 and the message itself starts at 98, which is why orders_at
    // moves with the message size.
    b.At(96).U16LE(static_cast<unsigned>(message.size())).Raw(message);
    for (size_t k = 0; k < 256; ++k) b.At(orders_at + k).U8(k < orders.size() ? orders[k] : 0);
    // When set, song_length need not match the orders: 3 with four orders keeps three, and 0
    // leaves none.
    b.At(orders_at + 257).U8(song_length >= 0 ? static_cast<unsigned>(song_length)
                                              : static_cast<unsigned>(orders.size()));
    // The length table is indexed by pattern number, so absent patterns keep length 0. The
    // patterns follow back to back in number order, and an absent pattern takes no space.
    for (const auto& [index, p] : patterns) {
      b.At(orders_at + 259 + 2 * static_cast<size_t>(index)).U16LE(Length(p));
    }
    b.At(patterns_at);
    for (const auto& [index, p] : patterns) {
      b.U8(p.break_byte).U8(0);
      for (const auto& row : p.rows) {
        for (const FarCell& c : row) b.U8(c.note).U8(c.instrument).U8(c.volume).U8(c.effect);
      }
    }
    // Bit i of the 64-bit map marks sample i as stored, written as 8 little-endian bytes.
    // sample_map replaces the whole value, while headers are still written for every entry of
    // samples.
    uint64_t map = 0;
    for (const auto& [index, s] : samples) map |= uint64_t{1} << index;
    if (sample_map >= 0) map = static_cast<uint64_t>(sample_map);
    for (int i = 0; i < 8; ++i) b.U8(static_cast<unsigned>(map >> (8 * i) & 0xFF));
    for (const auto& [index, s] : samples) {
      b.Text(s.name, 32).U32LE(s.length).U8(s.finetune).U8(s.volume);
      b.U32LE(s.loop_start).U32LE(s.loop_end).U8(s.type).U8(s.loop_mode).Raw(s.data);
    }
    return b.data();
  }

  // For example, Rows(2) gives 2 + 128 = 130 and Rows(64) gives 4098.
  static unsigned Length(const FarPattern& p) {
    return p.length >= 0 ? static_cast<unsigned>(p.length)
                         : static_cast<unsigned>(2 + 64 * p.rows.size());
  }
};

Converted ConvertFarBytes(const std::vector<uint8_t>& bytes) {
  // test::Convert runs the converter on the bytes. The result carries ok, the fatal line, both
  // console streams, the VRK bytes and their parsed form.
  return test::Convert(bytes, [](Conversion& c) { ConvertFar(c); });
}
Converted ConvertFarBytes(const ModuleFar& m) { return ConvertFarBytes(m.Build()); }

// Slices the VRK bytes at sample i's recorded data offset, for its Length. at() throws for an
// index past the samples.
std::vector<uint8_t> SampleData(const Converted& r, size_t i) {
  auto at = r.vrk.begin() + r.file.sample_data_at.at(i);
  return {at, at + r.file.samples.at(i).Length};
}

// The title is 10 letters, 22 spaces and "overflow": only the first 32 bytes count, and the
// trailing spaces come out as zeros. The message is copied byte for byte, zero byte and CR LF
// included. The orders follow it directly, and OrderMax is 11 for twelve orders.
TEST(ConvertFarHeader, FieldsMessageAndOrders) {
  ModuleFar m;
  m.title = std::string("Song Title") + std::string(22, ' ') + "overflow";
  m.tempo = 6;
  m.message = {'H', 'i', 0, 13, 10, ' ', ' '};
  m.patterns = {{0, Rows(2)}, {1, Rows(2)}};
  m.orders = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 1};
  Converted r = ConvertFarBytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  const VrkHeader& h = r.file.header;
  std::array<uint8_t, 32> title{'S', 'o', 'n', 'g', ' ', 'T', 'i', 't', 'l', 'e'};
  EXPECT_EQ(h.SongTitle, title);
  std::array<uint8_t, 32> musician{'U', 'n', 'k', 'n', 'o', 'w', 'n'};
  EXPECT_EQ(h.SongMusician, musician);
  EXPECT_EQ(h.Tempo, 6);
  EXPECT_EQ(h.Bpm, 80);
  EXPECT_EQ(h.MasterVolume, 64);
  EXPECT_EQ(h.SourceFormat, 5);
  EXPECT_EQ(h.MessageOffset, 157u);
  EXPECT_EQ(r.file.message, m.message);
  EXPECT_EQ(h.OrderOffset, 157u + m.message.size());
  EXPECT_EQ(h.OrderMax, 11);
  EXPECT_EQ(r.file.orders, m.orders);
}

// With no message, both offsets are 157. The song length byte, not the four stored orders, sets
// the order count.
TEST(ConvertFarHeader, NoMessageAndTheSongLengthByte) {
  ModuleFar m;
  m.orders = {0, 0, 0, 0};
  m.song_length = 3;
  Converted r = ConvertFarBytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.file.header.MessageLength, 0u);
  EXPECT_EQ(r.file.header.MessageOffset, 157u);
  EXPECT_EQ(r.file.header.OrderOffset, 157u);
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{0, 0, 0}));
}

// Only version 0x10 converts, and a refused file prints no progress line first.
TEST(ConvertFarHeader, OtherVersionsAreRefused) {
  for (uint8_t version : std::vector<uint8_t>{0x00, 0x01, 0x11, 0x20, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(version));
    ModuleFar m;
    m.version = version;
    Converted r = ConvertFarBytes(m);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fatal, "Incorrect Format Version!");
    EXPECT_EQ(r.out, "");
  }
}

// The full module adds a message, a gap in the pattern numbers, orders naming absent and missing
// patterns, and gaps in the sample map. Even so, the five sections must come in this order.
TEST(ConvertFarLayout, MessageOrdersPatternsSampleHeadersAndDataBackToBack) {
  using test::Section;
  ModuleFar plain;
  ModuleFar full;
  full.message = {'a', 'b', 13, 10};
  full.patterns = {{0, Rows(2)}, {2, Rows(4)}};
  full.patterns[2].rows[3][1] = FarCell{1, 0, 16, 0x13};
  full.orders = {0, 2, 1, 7};  // 1 is absent, 7 missing
  full.samples[1] = FarSample{"A", 3, 0, 15, 0, 0, 0, 0, {1, 2, 3}};
  full.samples[4] = FarSample{"B", 2, 0, 15, 0, 0, 1, 0, {4, 5}};
  full.samples[6] = FarSample{};
  for (const ModuleFar* m : {&plain, &full}) {
    SCOPED_TRACE(m == &plain ? "plain" : "full");
    test::ExpectSectionsInOrder(ConvertFarBytes(*m),
                                {Section::kMessage, Section::kOrders, Section::kPatterns,
                                 Section::kSampleHeaders, Section::kSampleData});
  }
}

// A converted length is 2, plus one end byte per row, plus the event bytes. A stored empty 2-row
// pattern is 4, an absent one is 2 with no rows, and pattern 9 with one 3-byte event is 2 + 1 + 4
// = 7. Absent patterns at or below PatternMax keep their order entries, so 5 stays 5.
TEST(ConvertFarPatterns, AbsentPatternsBecomeEmptyOnes) {
  ModuleFar m;
  m.patterns.clear();
  for (int p : {0, 1, 2, 3, 4, 9}) m.patterns[p] = Rows(2);
  m.patterns[9].rows[1][0] = FarCell{13, 0, 0, 0};
  m.orders = {9, 5, 0};
  Converted r = ConvertFarBytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  ASSERT_EQ(r.file.header.PatternMax, 9);
  for (int p = 0; p <= 9; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(r.file.patterns[p].length, p >= 5 && p <= 8 ? 2 : p == 9 ? 7 : 4);
  }
  // Pattern 9 is read from behind pattern 4: absent patterns take no space.
  EXPECT_EQ(PatternRows(r, 9), JoinRows({{}, {0x20, 0x41, 1}}));
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{9, 5, 0}));
}

// Only break byte + 2 rows play. With 8 rows stored and break byte 3, five rows are kept, and the
// sixth, with its note, is dropped.
TEST(ConvertFarPatterns, RowsAreTheBreakBytePlusTwo) {
  struct Case {
    size_t stored;
    int break_byte;
  };
  const Case cases[] = {{64, 62}, {2, 0}, {8, 3}, {17, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.break_byte);
    ModuleFar m;
    m.patterns = {{0, Rows(c.stored, c.break_byte)}, {1, Rows(2)}};
    // A note on the last row played and one behind it.
    m.patterns[0].rows[static_cast<size_t>(c.break_byte) + 1][3] = FarCell{1, 0, 0, 0};
    if (c.stored > static_cast<size_t>(c.break_byte) + 2) {
      m.patterns[0].rows[static_cast<size_t>(c.break_byte) + 2][3] = FarCell{1, 0, 0, 0};
    }
    m.patterns[1].rows[0][2] = FarCell{2, 0, 0, 0};
    m.orders = {0, 1};
    Converted r = ConvertFarBytes(m);
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(r.file.patterns[0].rows.size(), static_cast<size_t>(c.break_byte) + 2);
    // A single event on the last kept row shows that the row behind it was not merged in.
    EXPECT_EQ(r.file.patterns[0].rows.back().events.size(), 1u);
    // The next pattern starts where the stored length says.
    EXPECT_EQ(PatternRows(r, 1), JoinRows({{0x22, 0x32, 1}, {}}));
  }
}

// Row 0 of a 2-row pattern, cells by channel.
struct CellCase {
  const char* what;
  // The channel (0 to 15) and the cell placed on row 0.
  std::vector<std::pair<int, FarCell>> cells;
  // Row 0's bytes after conversion; row 1 stays empty.
  Row expected;
};

// An event's first byte holds the channel in its low bits (0x22 for channel 2), with 0x20 for a
// note, 0x40 for an effect or volume, and 0x60 for both. Note n becomes octave 3 + (n - 1) / 12 in
// the high nibble and 1 + (n - 1) % 12 in the low nibble, so 60 gives 0x7C; octaves above 7 are
// written as 7. A volume byte v stands for four-bit volume v - 1, so 17 wraps to 0.
TEST(ConvertFarPatterns, CellConversion) {
  const CellCase cases[] = {
      {"note 1 is C three octaves up", {{0, {1, 0, 0, 0}}}, {0x20, 0x31, 1}},
      {"note 13", {{2, {13, 0, 0, 0}}}, {0x22, 0x41, 1}},
      {"note 60 is B of octave 7", {{0, {60, 0, 0, 0}}}, {0x20, 0x7C, 1}},
      {"higher notes fold into octave 7", {{0, {61, 0, 0, 0}}, {1, {97, 0, 0, 0}}},
       {0x20, 0x71, 1, 0x21, 0x71, 1}},
      {"instrument from its low 6 bits", {{0, {1, 0xC5, 0, 0}}}, {0x20, 0x31, 6}},
      {"instrument without a note is dropped", {{0, {0, 5, 0, 0}}}, {}},
      {"volume 16 is 64", {{0, {0, 0, 16, 0}}}, {0x40, 0x4C, 64}},
      {"volume 1 is a stored 0", {{0, {0, 0, 1, 0}}}, {0x40, 0x4C, 0}},
      {"volume 17 wraps to 0", {{0, {0, 0, 17, 0}}}, {0x40, 0x4C, 0}},
      {"pitch slides", {{0, {0, 0, 0, 0x13}}, {1, {0, 0, 0, 0x2F}}}, {0x40, 0x01, 3, 0x41, 0x02, 15}},
      {"tone portamento marks the note", {{0, {1, 0, 0, 0x34}}}, {0x60, 0xB1, 1, 0x03, 4}},
      {"retrigger", {{0, {0, 0, 0, 0x45}}}, {0x40, 0x12, 5}},
      {"vibrato depth and speed", {{0, {0, 0, 0, 0x57}}, {1, {0, 0, 0, 0x6A}}},
       {0x40, 0x04, 7, 0x41, 0x04, 0xA0}},
      {"fine volume slides", {{0, {0, 0, 0, 0x72}}, {1, {0, 0, 0, 0x83}}},
       {0x40, 0x0E, 0xA2, 0x41, 0x0E, 0xB3}},
      {"pan", {{0, {0, 0, 0, 0xB3}}}, {0x40, 0x1E, 0x83}},
      {"tempo", {{0, {0, 0, 0, 0xF4}}}, {0x40, 0x0F, 4}},
      {"a command with value 0 is still stored",
       {{0, {1, 0, 0, 0x30}}, {1, {0, 0, 0, 0x10}}, {2, {0, 0, 0, 0x60}}},
       {0x60, 0xB1, 1, 0x03, 0, 0x41, 0x01, 0, 0x42, 0x04, 0}},
      {"commands without counterpart",
       {{0, {0, 0, 0, 0x05}}, {1, {0, 0, 0, 0x95}}, {2, {0, 0, 0, 0xA1}}, {3, {0, 0, 0, 0xC1}},
        {4, {0, 0, 0, 0xD1}}, {5, {0, 0, 0, 0xE1}}},
       {}},
      {"effect first, volume second", {{1, {1, 0, 16, 0x13}}},
       {0x61, 0x31, 1, 0x21, 3, 0x4C, 64}},
  };
  for (const CellCase& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleFar m;
    // Every case starts from the default module, whose pattern 0 has two rows.
    for (const auto& [ch, cell] : c.cells) m.patterns[0].rows[0][static_cast<size_t>(ch)] = cell;
    Converted r = ConvertFarBytes(m);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(PatternRows(r, 0), JoinRows({c.expected, {}}));
  }
}

TEST(ConvertFarPatterns, FourBitVolumesScaleTo64) {
  // Four-bit volume v scales to v * 64 / 15, rounded down: 3 gives 12, 4 gives 17 and 15 gives 64.
  const uint8_t expected[16] = {0, 4, 8, 12, 17, 21, 25, 29, 34, 38, 42, 46, 51, 55, 59, 64};
  ModuleFar m;
  for (int v = 0; v < 16; ++v) {
    // Channel v gets volume byte v + 1, which is four-bit volume v, so the channel index and the
    // volume match.
    m.patterns[0].rows[0][static_cast<size_t>(v)].volume = static_cast<uint8_t>(v + 1);
  }
  Converted r = ConvertFarBytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  const auto& events = r.file.patterns[0].rows[0].events;
  ASSERT_EQ(events.size(), 16u);
  for (int v = 0; v < 16; ++v) {
    SCOPED_TRACE(v);
    // Here the volume is each event's only effect.
    EXPECT_EQ(events[v].effects[0].param, expected[v]);
  }
}

// Speed-only cells on channels beyond those used so far go to channel
// MaxChannelUsed, which PanMap then counts.
struct MovedCase {
  const char* what;
  std::vector<std::tuple<int, int, FarCell>> cells;  // row, channel, cell
  // The rows of a 4-row pattern, 0 to 3.
  std::vector<Row> expected;                          // rows 0 to 3
  // How many leading PanMap entries must hold their channel's pan.
  int channels_counted;
};

// Per the cases, the count is the highest used channel plus one, plus one more once any cell was
// moved. A note on 0 plus a moved speed gives 2, nothing used gives 1, and a note on 15 after a
// move gives 17, whose extra entry has no pan to show. A cell is judged against the channels used
// up to its own row, so later notes do not move it back.
TEST(ConvertFarPatterns, SpeedOnlyCellsMoveToASpareChannel) {
  const FarCell speed{0, 0, 0, 0xF3};
  const FarCell note{1, 0, 0, 0};
  const MovedCase cases[] = {
      {"behind a used channel", {{0, 0, note}, {0, 5, speed}},
       {{0x20, 0x31, 1, 0x41, 0x0F, 3}, {}, {}, {}}, 2},
      {"with its volume", {{0, 0, note}, {0, 5, FarCell{0, 0, 16, 0xF3}}},
       {{0x20, 0x31, 1, 0x41, 0x2F, 3, 0x4C, 64}, {}, {}, {}}, 2},
      {"nothing used yet: channel 0", {{1, 7, speed}}, {{}, {0x40, 0x0F, 3}, {}, {}}, 1},
      {"on a used channel it stays", {{0, 2, note}, {1, 1, speed}},
       {{0x22, 0x31, 1}, {0x41, 0x0F, 3}, {}, {}}, 3},
      {"with a note it stays", {{0, 5, FarCell{1, 0, 0, 0xF3}}},
       {{0x65, 0x31, 1, 0x0F, 3}, {}, {}, {}}, 6},
      {"with an instrument byte but no note it still moves", {{0, 4, FarCell{0, 9, 0, 0xF3}}},
       {{0x40, 0x0F, 3}, {}, {}, {}}, 1},
      {"the extra channel stays counted when later notes raise the count",
       {{0, 6, speed}, {1, 2, note}, {2, 2, speed}, {3, 9, speed}},
       {{0x40, 0x0F, 3}, {0x22, 0x31, 1}, {0x42, 0x0F, 3}, {0x43, 0x0F, 3}}, 4},
      {"the extra count past channel 15 names no channel",
       {{0, 3, speed}, {1, 15, note}}, {{0x40, 0x0F, 3}, {0x2F, 0x31, 1}, {}, {}}, 17},
      {"two in one row share the spare channel", {{0, 0, note}, {0, 3, speed}, {0, 4, speed}},
       {{0x20, 0x31, 1, 0x41, 0x0F, 3, 0x41, 0x0F, 3}, {}, {}, {}}, 2},
  };
  for (const MovedCase& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleFar m;
    // Distinct pans per channel let PanMap show exactly which channels were counted.
    m.pans = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0};
    m.patterns[0] = Rows(4);
    for (const auto& [row, ch, cell] : c.cells) {
      m.patterns[0].rows[static_cast<size_t>(row)][static_cast<size_t>(ch)] = cell;
    }
    Converted r = ConvertFarBytes(m);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(PatternRows(r, 0), JoinRows(c.expected));
    // The map has 32 entries: counted channels below 16 carry their pan, and the rest hold 255.
    std::array<uint8_t, 32> pan_map;
    pan_map.fill(255);
    for (int ch = 0; ch < c.channels_counted && ch < 16; ++ch) pan_map[ch] = m.pans[ch];
    EXPECT_EQ(r.file.header.PanMap, pan_map);
    // Moving a cell raises no warning.
    EXPECT_EQ(r.err, "");
  }
}

// Only channel 1 is used, so only its 255 is clamped, to 15, with one warning. Channel 0 lies
// inside the count and keeps its 8, while channel 2 lies outside it and shows 255.
TEST(ConvertFarPatterns, PanByte255OnAUsedChannelIsClamped) {
  ModuleFar m;
  m.pans[1] = 255;
  m.pans[2] = 255;
  m.patterns[0].rows[0][1] = FarCell{1, 0, 0, 0};
  Converted r = ConvertFarBytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.file.header.PanMap[0], 8);
  EXPECT_EQ(r.file.header.PanMap[1], 15);
  EXPECT_EQ(r.file.header.PanMap[2], 255);
  EXPECT_EQ(r.err, "Warning: Channel pan out of range!\n");
}

// Orders naming patterns past the last stored one, 3 and 200, both become 3. Pattern 3 is one past
// the highest stored pattern and is added once as 64 empty rows: 2 + 64 end bytes = 66. Pattern 1,
// absent but below the new PatternMax, keeps its order entry and converts to no rows.
TEST(ConvertFarPatterns, OrderNamingAMissingPatternGetsOneAddedEmptyPattern) {
  ModuleFar m;
  m.patterns = {{0, Rows(2)}, {2, Rows(2)}};
  m.orders = {0, 3, 2, 200, 1};
  Converted r = ConvertFarBytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{0, 3, 2, 3, 1}));
  ASSERT_EQ(r.file.header.PatternMax, 3);
  EXPECT_EQ(r.file.patterns[1].length, 2);  // absent but within PatternMax
  EXPECT_EQ(r.file.patterns[3].length, 66);
  EXPECT_EQ(PatternRows(r, 3), std::vector<uint8_t>(64, 0));
  EXPECT_NE(r.out.find("Converting Pattern: 4 \n"), std::string::npos) << r.out;
}

// With only samples 0 and 5 stored, records 1 to 4 are default records. A name stops at its first
// zero byte, FileName takes its first 12 bytes, and volumes 15 and 7 become 64 and 29 on the
// four-bit scale. Eight-bit data has its top bit flipped: 0x00 becomes 0x80 and 0xFF becomes 0x7F.
TEST(ConvertFarSamples, MapWithGapsAndDataReadBack) {
  ModuleFar m;
  m.samples[0] = FarSample{std::string("Piano\0junk", 10), 4, 0, 15, 1, 3, 0, 8, {0x00, 0x7F, 0x80, 0xFF}};
  m.samples[5] = FarSample{"A name of all thirty-two bytes!!", 2, 8, 7, 0, 0, 0, 0, {0x10, 0x90}};
  Converted r = ConvertFarBytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  ASSERT_EQ(r.file.header.SampleMax, 5);
  const VrkSampleHeader& s0 = r.file.samples[0];
  EXPECT_EQ(s0.Name, (std::array<uint8_t, 32>{'P', 'i', 'a', 'n', 'o'}));
  EXPECT_EQ(s0.FileName, (std::array<uint8_t, 12>{'P', 'i', 'a', 'n', 'o'}));
  EXPECT_EQ(s0.Length, 4u);
  EXPECT_EQ(s0.LoopStart, 1u);
  EXPECT_EQ(s0.LoopEnd, 3u);
  EXPECT_EQ(s0.Flags, 5);
  EXPECT_EQ(s0.C4Rate, 8363);
  EXPECT_EQ(s0.Volume, 64);
  EXPECT_EQ(s0.Pan, 17);
  for (size_t i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    const auto record = r.file.samples[i].Serialize();
    EXPECT_EQ(record, VrkSampleHeader{}.Serialize());
  }
  const VrkSampleHeader& s5 = r.file.samples[5];
  std::string name(s5.Name.begin(), s5.Name.end());
  EXPECT_EQ(name, "A name of all thirty-two bytes!!");
  EXPECT_EQ(std::string(s5.FileName.begin(), s5.FileName.end()), "A name of al");
  EXPECT_EQ(s5.C4Rate, 7894);
  EXPECT_EQ(s5.Volume, 29);
  EXPECT_EQ(s5.Flags, 4);
  // Signed data turned unsigned.
  EXPECT_EQ(SampleData(r, 0), (std::vector<uint8_t>{0x80, 0xFF, 0x00, 0x7F}));
  EXPECT_EQ(SampleData(r, 5), (std::vector<uint8_t>{0x90, 0x10}));
  // Sample data ends the file: nothing follows the last sample's two bytes.
  EXPECT_EQ(r.vrk.size(), r.file.sample_data_at[5] + 2u);
}

TEST(ConvertFarSamples, FlagsFromTypeAndLoopMode) {
  struct Case {
    uint8_t type, loop_mode, flags;
  };
  // On a base of 4, only type 1 adds 2 and only loop mode 8 adds 1. Types 2 and 0x81 and loop
  // modes 0x18 and 9 add nothing.
  const Case cases[] = {{0, 0, 4}, {1, 8, 7}, {0, 0x18, 4}, {1, 0, 6}, {2, 8, 5}, {0x81, 9, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.type} << " " << int{c.loop_mode});
    ModuleFar m;
    m.samples[0] = FarSample{"S", 2, 0, 15, 0, 2, c.type, c.loop_mode, {0, 0}};
    Converted r = ConvertFarBytes(m);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.file.samples[0].Flags, c.flags);
  }
}

TEST(ConvertFarSamples, FinetuneGivesTheRate) {
  struct Case {
    uint8_t finetune;
    uint16_t rate;
    std::string err;
  };
  // Finetunes 0 to 15 each pick a rate. 16 and 200 still convert, with rate 0 and an error-stream
  // line holding the value.
  const Case cases[] = {{0, 8363, ""}, {7, 8797, ""}, {8, 7894, ""}, {15, 8303, ""},
                        {16, 0, " 16\n"}, {200, 0, " 200\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.finetune});
    ModuleFar m;
    m.samples[0] = FarSample{"S", 0, c.finetune, 15, 0, 0, 0, 0, {}};
    Converted r = ConvertFarBytes(m);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.file.samples[0].C4Rate, c.rate);
    EXPECT_EQ(r.err, c.err);
  }
}

// 16-bit data is stored as little-endian pairs, and only the second, high byte of each pair has
// its top bit flipped. So 0x7FFF becomes 0xFFFF and 0x8001 becomes 0x0001.
TEST(ConvertFarSamples, SixteenBitDataFlipsTheHighBytesOnly) {
  ModuleFar m;
  m.samples[0] = FarSample{"S", 6, 0, 15, 0, 0, 1, 0, {0x00, 0x00, 0xFF, 0x7F, 0x01, 0x80}};
  Converted r = ConvertFarBytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.file.samples[0].Flags, 6);
  EXPECT_EQ(SampleData(r, 0), (std::vector<uint8_t>{0x00, 0x80, 0xFF, 0xFF, 0x01, 0x00}));
}

// A record with neither a name nor a length is empty, and such records are dropped from the end
// only. A named sample 5 therefore keeps the four default records before it. If every record is
// empty, all stay, and an empty map still gives one record.
TEST(ConvertFarSamples, TrailingEmptySamplesAreTrimmed) {
  struct Case {
    const char* what;
    std::map<int, FarSample> samples;
    int sample_map;
    size_t kept;
  };
  const Case cases[] = {
      {"empty stored sample at the end", {{0, {"A", 1, 0, 15, 0, 0, 0, 0, {1}}}, {5, {}}}, -1, 1},
      {"a name keeps it", {{0, {"A", 1, 0, 15, 0, 0, 0, 0, {1}}}, {5, {"B", 0, 0, 15, 0, 0, 0, 0, {}}}},
       -1, 6},
      {"a length keeps it", {{0, {}}, {3, {"", 1, 0, 15, 0, 0, 0, 0, {1}}}}, -1, 4},
      {"all empty: all kept", {{0, {}}, {2, {}}}, -1, 3},
      {"empty map: one empty record", {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleFar m;
    m.samples = c.samples;
    m.sample_map = c.sample_map;
    Converted r = ConvertFarBytes(m);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.file.samples.size(), c.kept);
  }
}

// Here the sample lines name index 3 even though the empty sample 3 is trimmed, leaving two
// records.
TEST(ConvertFarConsole, ProgressLinesInOrder) {
  ModuleFar m;
  m.patterns = {{0, Rows(2)}, {2, Rows(2)}};
  m.samples[1] = FarSample{"A", 1, 0, 15, 0, 0, 0, 0, {5}};
  m.samples[3] = FarSample{};
  Converted r = ConvertFarBytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out,
            "Converting Pattern: 2 \n"
            "Converting Sample Header: 3 \n"
            "Converting Sample: 3 \n"
            "Conversion complete!\n");
  EXPECT_EQ(r.file.samples.size(), 2u);
}

// With a declared length of 6 and only 3 data bytes, length and loop end are both cut to the 3
// bytes present. Those bytes are still sign-flipped, and the conversion goes on with a warning.
TEST(ConvertFarDamaged, SampleDataEndingEarlyIsCutWithAWarning) {
  ModuleFar m;
  m.samples[0] = FarSample{"A", 6, 0, 15, 2, 6, 0, 8, {0x01, 0x02, 0x03}};
  Converted r = ConvertFarBytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.file.samples[0].Length, 3u);
  EXPECT_EQ(r.file.samples[0].LoopEnd, 3u);
  EXPECT_EQ(SampleData(r, 0), (std::vector<uint8_t>{0x81, 0x82, 0x83}));
  EXPECT_EQ(r.err, "Warning: Sample data ends early!\n");
}

TEST(ConvertFarDamaged, FatalLines) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string fatal;
  };
  // Builds the base module, with a 3-byte message and two 2-byte samples, after letting the case
  // change it.
  auto with = [](auto change) {
    ModuleFar m;
    m.message = {'m', 's', 'g'};
    m.samples[0] = FarSample{"A", 2, 0, 15, 0, 0, 0, 0, {1, 2}};
    m.samples[1] = FarSample{"B", 2, 0, 15, 0, 0, 0, 0, {1, 2}};
    change(m);
    return m.Build();
  };
  std::vector<uint8_t> whole = with([](ModuleFar&) {});
  // Keeps the first size bytes of the unchanged file.
  auto cut = [&](size_t size) { return std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(size)); };
  // 98 + the 3-byte message + 771 gives 872, and pattern 0's 2 + 128 bytes put the sample map at
  // 1002.
  const size_t patterns_at = 98 + 3 + 771;
  const size_t map_at = patterns_at + 2 + 128;
  // Each cut lands inside a part. 49 ends before the version byte, and 100 ends inside the
  // message. map_at + 8 + 47 is one byte short of the first 48-byte header. map_at + 8 + 48 + 1
  // ends inside the first sample's data, so the second header cannot be read.
  const Case cases[] = {
      {"no orders", with([](ModuleFar& m) { m.song_length = 0; }), "Error: The song has no orders!"},
      {"no patterns", with([](ModuleFar& m) { m.patterns.clear(); }),
       "Error: The song has no patterns!"},
      {"break byte beyond the stored rows", with([](ModuleFar& m) { m.patterns[0].break_byte = 1; }),
       "Error: Pattern break byte asks for more rows than the pattern holds!"},
      {"pattern length 1", with([](ModuleFar& m) { m.patterns[0].length = 1; }),
       "Error: Pattern is shorter than its break byte!"},
      {"cut before the version", cut(49), "Error: Module header reaches past the end of the file!"},
      {"cut in the message", cut(100), "Error: Module header reaches past the end of the file!"},
      {"cut in the pattern lengths", cut(patterns_at - 1),
       "Error: Module header reaches past the end of the file!"},
      {"pattern length past the end", with([](ModuleFar& m) { m.patterns[0].length = 0xFFFF; }),
       "Error: Pattern reaches past the end of the file!"},
      {"cut in a pattern", cut(patterns_at + 100), "Error: Pattern reaches past the end of the file!"},
      {"cut in the sample map", cut(map_at + 7), "Error: Sample map reaches past the end of the file!"},
      {"cut in the first sample header", cut(map_at + 8 + 47),
       "Error: Sample header reaches past the end of the file!"},
      {"cut in the data before the second header", cut(map_at + 8 + 48 + 1),
       "Error: Sample header reaches past the end of the file!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Converted r = ConvertFarBytes(c.bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fatal, c.fatal);
  }
}

}  // namespace
}  // namespace vrk
