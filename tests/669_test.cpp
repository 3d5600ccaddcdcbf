// The 669 converter on small modules built in code: header, message and
// orders, sample records and the sample list, the speed placed on row 0, the
// latched portamento and vibrato, volumes and effect slots; damaged and
// truncated files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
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

// EffectOnly packs command << 4 | value, so 0xFF reads as command 15 value 15, which the converter
// treats as having no counterpart.
constexpr uint8_t kNoEffect = 0xFF;

struct Cell669 {
  // 0xFE in this byte marks a volume-only cell (see VolumeOnly); 0xFF marks no note and no volume.
  uint8_t b0 = 0xFF;  // 0xFF: no note, no volume
  uint8_t b1 = 0x00;
  uint8_t b2 = kNoEffect;
};

// A note (0..63) with instrument (0..63, counted from 0) and volume (0..15).
Cell669 Note(unsigned note, unsigned instrument, unsigned volume, uint8_t b2 = kNoEffect) {
  // Example Note(24, 1, 15): b0 = 96 | 0 = 0x60 and b1 = 0x10 | 15 = 0x1F; instrument 0x25 puts
  // its top bits 2 into b0 and its low bits 5 into b1's high nibble.
  return Cell669{static_cast<uint8_t>(note << 2 | instrument >> 4),
                 static_cast<uint8_t>((instrument & 15) << 4 | volume), b2};
}
Cell669 VolumeOnly(unsigned volume, uint8_t b2 = kNoEffect) {
  return Cell669{0xFE, static_cast<uint8_t>(volume), b2};
}
Cell669 EffectOnly(unsigned command, unsigned value) {
  return Cell669{0xFF, 0, static_cast<uint8_t>(command << 4 | value)};
}

struct Sample669 {
  std::string file_name;  // 13 bytes in the record
  uint32_t length = 0;
  uint32_t loop_start = 0;
  // 0xFFFFF is the only loop end that the converter stores as 0 with no loop flag (see
  // RecordsBecomeSampleHeaders).
  uint32_t loop_end = 0xFFFFF;
  std::vector<uint8_t> data;  // stored behind the patterns (may be shorter than length)
};

struct Pattern669 {
  uint8_t speed = 6;
  uint8_t break_row = 63;
  std::array<std::array<Cell669, 8>, 64> cells{};
};

struct Module669 {
  std::array<std::string, 3> lines = {"", "", ""};  // each padded with blanks to 36
  std::vector<uint8_t> orders = {0};                // 0xFF appended when shorter than 128
  std::vector<Sample669> samples;
  std::vector<Pattern669> patterns = std::vector<Pattern669>(1);
  // Set it apart from patterns.size() to declare more patterns than are stored, or zero.
  int pattern_count = -1;  // byte 111 when set, else the number of patterns

  // Layout: "if" at 0, three 36-byte lines at 2, 38 and 74, counts at 110 to 112, 128 orders at
  // 113, 128 speeds at 241, 128 break rows at 369, 25-byte sample records from 497, patterns of 64
  // × 8 × 3 = 1536 bytes, then sample data.
  std::vector<uint8_t> Build() const {
    Bytes b;
    b.At(0).Text("if");
    for (size_t i = 0; i < 3; ++i) {
      std::string line = lines[i];
      line.resize(36, ' ');
      b.At(2 + 36 * i).Text(line);
    }
    b.At(110).U8(static_cast<unsigned>(samples.size()));
    b.U8(pattern_count >= 0 ? static_cast<unsigned>(pattern_count)
                            : static_cast<unsigned>(patterns.size()));
    b.U8(0);
    for (size_t k = 0; k < 128; ++k) b.At(113 + k).U8(k < orders.size() ? orders[k] : 0xFF);
    for (size_t p = 0; p < 128; ++p) {
      // Table slots past the stored patterns are written as 0.
      b.At(241 + p).U8(p < patterns.size() ? patterns[p].speed : 0);
      b.At(369 + p).U8(p < patterns.size() ? patterns[p].break_row : 0);
    }
    b.At(497);
    for (const Sample669& s : samples) {
      // Each record is 13 + 4 + 4 + 4 = 25 bytes.
      b.Text(s.file_name, 13).U32LE(s.length).U32LE(s.loop_start).U32LE(s.loop_end);
    }
    for (const Pattern669& p : patterns) {
      for (const auto& row : p.cells) {
        for (const Cell669& c : row) b.U8(c.b0).U8(c.b1).U8(c.b2);
      }
    }
    // Sample data follows in record order with no gaps; a short data vector makes every later
    // sample start early or past the end.
    for (const Sample669& s : samples) b.Raw(s.data);
    return b.data();
  }
};

Converted Convert669Bytes(const std::vector<uint8_t>& bytes) {
  return test::Convert(bytes, [](Conversion& c) { Convert669(c); });
}
Converted Convert669Bytes(const Module669& m) { return Convert669Bytes(m.Build()); }

TEST(Convert669Header, TitleMessageTempoAndFixedFields) {
  Module669 m;
  m.lines = {"Hello", "  second line  ", "third"};
  m.patterns[0].speed = 5;
  Converted r = Convert669Bytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  const VrkHeader& h = r.file.header;

  std::array<uint8_t, 32> title{'H', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(h.SongTitle, title);
  // Trailing blanks of each line are dropped, the lines are joined with CR LF and a 0x1A closes
  // the text: 7 + 15 + 6 = 28 bytes, so the orders start at 157 + 28 = 185.
  std::string message = "Hello\r\n  second line\r\nthird\x1A";
  EXPECT_EQ(r.file.message, std::vector<uint8_t>(message.begin(), message.end()));
  EXPECT_EQ(h.MessageOffset, 157u);
  EXPECT_EQ(h.MessageLength, message.size());
  EXPECT_EQ(h.OrderOffset, 157u + message.size());
  EXPECT_EQ(h.Tempo, 5);
  EXPECT_EQ(h.Bpm, 78);
  EXPECT_EQ(h.MasterVolume, 64);
  EXPECT_EQ(h.SourceFormat, 4);
  std::array<uint8_t, 32> musician{'U', 'n', 'k', 'n', 'o', 'w', 'n'};
  EXPECT_EQ(h.SongMusician, musician);
}

TEST(Convert669Header, TitleTakesTheFirst32BytesOfTheMessage) {
  Module669 m;
  m.lines[0] = "0123456789012345678901234567890123456";  // 37 characters, cut to 36
  Converted r = Convert669Bytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  // The title takes the first 32 bytes of the message, while the message keeps the full
  // 36-character line before its CR LF.
  EXPECT_EQ(std::string(r.file.header.SongTitle.begin(), r.file.header.SongTitle.end()),
            "01234567890123456789012345678901");
  EXPECT_EQ(std::string(r.file.message.begin(), r.file.message.begin() + 38),
            "012345678901234567890123456789012345\r\n");
}

TEST(Convert669Orders, ListEndsAtTheFirst0xFF) {
  struct Case {
    std::vector<uint8_t> orders;
    std::vector<uint8_t> written;
  };
  // 128 orders fill the whole table, so no 0xFF is appended and none ends the list.
  std::vector<uint8_t> full(128, 1);
  const Case cases[] = {
      {{0, 1, 1, 0, 1}, {0, 1, 1, 0, 1}},
      {full, full},  // no end marker: all 128
      {{1, 0, 0xFF, 1, 1}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.orders));
    Module669 m;
    m.patterns.resize(2);
    m.orders = c.orders;
    Converted r = Convert669Bytes(m);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.file.orders, c.written);
    // OrderMax is the index of the last order, one less than the count.
    EXPECT_EQ(r.file.header.OrderMax, c.written.size() - 1);
    EXPECT_EQ(r.file.header.PatternMax, 1);
  }
}

TEST(Convert669Orders, OrderNamingAMissingPatternGetsOneAddedEmptyPattern) {
  Module669 m;
  m.patterns.resize(2);
  m.orders = {0, 7, 1, 2};
  Converted r = Convert669Bytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  // With patterns 0 and 1 stored, both 7 and 2 name missing patterns and both are sent to the one
  // added pattern 2.
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{0, 2, 1, 2}));
  ASSERT_EQ(r.file.header.PatternMax, 2);
  EXPECT_EQ(r.file.patterns[2].length, 66);
  EXPECT_EQ(PatternRows(r, 2), std::vector<uint8_t>(64, 0));
  // The added pattern's progress line shows the new number of patterns.
  EXPECT_NE(r.out.find("Converting Pattern: 3 \n"), std::string::npos) << r.out;
}

TEST(Convert669Layout, MessageOrdersSampleHeadersPatternsAndDataBackToBack) {
  using test::Section;
  Module669 plain;
  Module669 full;
  full.lines = {"Title", "", "last line"};
  full.patterns.resize(2);
  full.patterns[1].break_row = 9;
  full.orders = {1, 0, 5};  // 5 names a missing pattern
  // This module uses every section: a message, a missing-pattern order, sample records including
  // empty ones, and a short second pattern.
  full.samples = {Sample669{"A", 3, 0, 0xFFFFF, {1, 2, 3}}, Sample669{"", 0, 0, 0xFFFFF, {}},
                  Sample669{"C", 2, 0, 1, {9, 8}}, Sample669{"", 0, 0, 0xFFFFF, {}}};
  for (const Module669* m : {&plain, &full}) {
    SCOPED_TRACE(m == &plain ? "plain" : "full");
    test::ExpectSectionsInOrder(Convert669Bytes(*m),
                                {Section::kMessage, Section::kOrders, Section::kSampleHeaders,
                                 Section::kPatterns, Section::kSampleData});
  }
}

TEST(Convert669Samples, RecordsBecomeSampleHeaders) {
  struct Case {
    uint32_t loop_end;
    uint32_t stored_loop_end;
    uint8_t flags;
  };
  // Only 0xFFFFF means no loop: loop ends 0, 300 and 0xFFFFE are kept as given with flag 1.
  const Case cases[] = {{0xFFFFF, 0, 0}, {0, 0, 1}, {300, 300, 1}, {0xFFFFE, 0xFFFFE, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loop_end);
    Module669 m;
    m.samples = {Sample669{"KICKDRUM.SAMX", 4, 2, c.loop_end, {1, 2, 3, 4}}};
    Converted r = Convert669Bytes(m);
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(r.file.samples.size(), 1u);
    const VrkSampleHeader& s = r.file.samples[0];
    // The 13-character file name is cut to the 12 bytes of FileName, and the same 12 bytes become
    // the 32-byte Name.
    std::array<uint8_t, 12> file_name{'K', 'I', 'C', 'K', 'D', 'R', 'U', 'M', '.', 'S', 'A', 'M'};
    std::array<uint8_t, 32> name{'K', 'I', 'C', 'K', 'D', 'R', 'U', 'M', '.', 'S', 'A', 'M'};
    EXPECT_EQ(s.FileName, file_name);
    EXPECT_EQ(s.Name, name);
    EXPECT_EQ(s.Length, 4u);
    EXPECT_EQ(s.LoopStart, 2u);
    EXPECT_EQ(s.LoopEnd, c.stored_loop_end);
    EXPECT_EQ(s.Flags, c.flags);
    EXPECT_EQ(s.C4Rate, 8363);
    EXPECT_EQ(s.Volume, 255);
    EXPECT_EQ(s.Pan, 255);
  }
}

TEST(Convert669Samples, TrimmedRecordsStillCountForThePositionsOfPatternsAndData) {
  Module669 m;
  m.samples = {Sample669{"A", 4, 0, 0xFFFFF, {0x00, 0x7F, 0x80, 0xFF}},
               Sample669{"B", 0, 0, 0xFFFFF, {}}, Sample669{"", 0, 0, 0xFFFFF, {}},
               Sample669{"", 0, 0, 0xFFFFF, {}}};
  m.patterns[0].break_row = 0;
  m.patterns[0].cells[0][3] = Note(24, 1, 15);
  Converted r = Convert669Bytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.file.header.SampleMax, 1);  // "B" keeps its name
  // The cell is found at 497 + 4 * 25, not 497 + 2 * 25.
  EXPECT_EQ(PatternRows(r, 0), JoinRows({{0x40, 0x4F, 6, 0x63, 0x41, 2, 0x0C, 64}}));
  // Only the two kept records get data positions; the two trimmed ones get none.
  ASSERT_EQ(r.file.sample_data_at.size(), 2u);
  // 669 data is stored unsigned already: copied unchanged.
  std::vector<uint8_t> data(r.vrk.begin() + r.file.sample_data_at[0],
                            r.vrk.begin() + r.file.sample_data_at[0] + 4);
  EXPECT_EQ(data, (std::vector<uint8_t>{0x00, 0x7F, 0x80, 0xFF}));
  // The file ends right after A's four bytes, since B has length 0 and adds no data.
  EXPECT_EQ(r.vrk.size(), r.file.sample_data_at[0] + 4u);
}

TEST(Convert669Samples, EachSampleIsReadBehindTheLengthsOfThoseBefore) {
  Module669 m;
  m.samples = {Sample669{"A", 3, 0, 0xFFFFF, {1, 2, 3}}, Sample669{"", 0, 0, 0xFFFFF, {}},
               Sample669{"C", 2, 0, 0xFFFFF, {9, 8}}};
  Converted r = Convert669Bytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  ASSERT_EQ(r.file.header.SampleMax, 2);
  std::vector<uint8_t> data(r.vrk.begin() + r.file.header.SampleDataOffset, r.vrk.end());
  // The nameless zero-length record in the middle is kept because C follows, and the data of A and
  // C lie back to back.
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3, 9, 8}));
}

TEST(Convert669Samples, NoSamplesOrOnlyEmptyOnes) {
  for (size_t count : {0u, 3u}) {
    SCOPED_TRACE(count);
    Module669 m;
    m.samples.resize(count);
    Converted r = Convert669Bytes(m);
    ASSERT_TRUE(r.ok) << r.err;
    // No records still gives one empty record; three empty records are all kept, as TrimSamples
    // decides.
    EXPECT_EQ(r.file.samples.size(), std::max<size_t>(count, 1));
    for (const VrkSampleHeader& s : r.file.samples) EXPECT_EQ(s.Length, 0u);
  }
}

TEST(Convert669Samples, DataEndingEarlyIsCutWithAWarning) {
  Module669 m;
  m.samples = {Sample669{"A", 6, 2, 5, {1, 2, 3}}, Sample669{"B", 4, 0, 0xFFFFF, {}}};
  Converted r = Convert669Bytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  ASSERT_EQ(r.file.samples.size(), 2u);
  // A claims 6 bytes but only 3 are stored, so Length becomes 3 and LoopEnd is clamped from 5 to
  // 3; LoopStart 2 stays.
  EXPECT_EQ(r.file.samples[0].Length, 3u);
  EXPECT_EQ(r.file.samples[0].LoopEnd, 3u);
  EXPECT_EQ(r.file.samples[1].Length, 0u);  // its data would start past the end
  EXPECT_NE(r.err.find("Warning: Sample data ends early!"), std::string::npos);
}

TEST(Convert669Patterns, ConvertedUpToTheBreakRow) {
  for (int break_row : {0, 31, 63}) {
    SCOPED_TRACE(break_row);
    Module669 m;
    m.patterns[0].break_row = static_cast<uint8_t>(break_row);
    m.patterns[0].cells[break_row][2] = Note(12, 0, 4);
    // The note after the break row must be dropped, so exactly one note is counted.
    if (break_row < 63) m.patterns[0].cells[break_row + 1][2] = Note(12, 0, 4);
    Converted r = Convert669Bytes(m);
    ASSERT_TRUE(r.ok) << r.err;
    const VrkPattern& p = r.file.patterns[0];
    ASSERT_EQ(p.rows.size(), static_cast<size_t>(break_row + 1));
    int notes = 0;
    for (const VrkRow& row : p.rows) {
      for (const PatternEvent& e : row.events) notes += e.note != 0;
    }
    EXPECT_EQ(notes, 1);
  }
}

// Row 0 of one pattern (break row 0, speed 6), channels 0 to 7 as given.
struct RowCase {
  const char* what;
  std::vector<std::pair<int, Cell669>> cells;
  Row expected;
};

// Converts each case as the last row of a one-pattern module (row 0 or 1;
// an empty row 0 before row 1 carries the speed on channel 0).
void ExpectRowCases(std::span<const RowCase> cases, int row) {
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.what);
    Module669 m;
    m.patterns[0].break_row = static_cast<uint8_t>(row);
    for (const auto& [ch, cell] : c.cells) m.patterns[0].cells[row][ch] = cell;
    Converted r = Convert669Bytes(m);
    ASSERT_TRUE(r.ok) << r.err;
    // Rows before the one under test are empty and expected as the speed-only row.
    std::vector<Row> rows(static_cast<size_t>(row), Row{0x40, 0x4F, 6});
    rows.push_back(c.expected);
    EXPECT_EQ(PatternRows(r, 0), JoinRows(rows));
  }
}

TEST(Convert669Patterns, RowZeroCarriesTheSpeedInTheFirstFreeChannel) {
  // Each case shows where the speed of pattern 0 lands on row 0 given the effects already present
  // on that row.
  const RowCase cases[] = {
      {"empty row: channel 0", {}, {0x40, 0x4F, 6}},
      {"portamento on channel 0: channel 1",
       {{0, EffectOnly(0, 3)}},
       {0x40, 0x41, 3, 0x41, 0x4F, 6}},
      {"a note without effect takes the speed",
       {{0, Note(0, 0, 15)}},
       {0x60, 0x21, 1, 0x2C, 64, 0x4F, 6}},
      {"set speed command on channel 0 places it",
       {{0, EffectOnly(5, 2)}},
       {0x40, 0x4F, 2}},
      {"command without counterpart keeps the speed",
       {{0, EffectOnly(6, 9)}, {1, EffectOnly(9, 1)}},
       {0x40, 0x4F, 6}},
      {"portamento 0 on channel 0 stores nothing: channel 1",
       {{0, EffectOnly(1, 0)}},
       {0x41, 0x4F, 6}},
      {"vibrato and retrigger: speed on channel 2",
       {{0, EffectOnly(4, 0x5)}, {1, EffectOnly(7, 4)}},
       {0x40, 0x44, 5, 0x41, 0x52, 4, 0x42, 0x4F, 6}},
      {"every channel has its own effect: no speed",
       {{0, EffectOnly(0, 1)}, {1, EffectOnly(1, 2)}, {2, EffectOnly(2, 3)},
        {3, EffectOnly(3, 4)}, {4, EffectOnly(4, 5)}, {5, EffectOnly(7, 6)},
        {6, EffectOnly(0, 7)}, {7, EffectOnly(1, 8)}},
       {0x40, 0x41, 1, 0x41, 0x42, 2, 0x42, 0x43, 3, 0x43, 0x4E, 0x54, 0x44, 0x44, 5, 0x45, 0x52, 6,
        0x46, 0x41, 7, 0x47, 0x42, 8}},
  };
  ExpectRowCases(cases, 0);
}

TEST(Convert669Patterns, CellsOnALaterRow) {
  const RowCase cases[] = {
      {"volume only", {{3, VolumeOnly(15)}}, {0x43, 0x0C, 64}},
      {"note, instrument and volume", {{0, Note(24, 0, 8)}}, {0x60, 0x41, 1, 0x0C, 34}},
      {"volume first, effect second",
       {{1, Note(25, 2, 15, 0x07)}},
       {0x61, 0x42, 3, 0x2C, 64, 0x41, 7}},
      {"instrument from both bytes", {{0, Note(0, 0x25, 0)}}, {0x60, 0x21, 0x26, 0x0C, 0}},
      {"highest note", {{0, Note(63, 0, 1)}}, {0x60, 0x74, 1, 0x0C, 4}},
      {"tone portamento marks the note", {{2, Note(24, 0, 15, 0x24)}},
       {0x62, 0xC1, 1, 0x2C, 64, 0x43, 4}},
      {"tone portamento 0 marks the note and stores no effect",
       {{2, Note(24, 0, 15, 0x20)}},
       {0x62, 0xC1, 1, 0x0C, 64}},
      {"frequency adjust", {{0, EffectOnly(3, 0xD)}}, {0x40, 0x4E, 0x5D}},
      {"set speed", {{0, EffectOnly(5, 0)}}, {0x40, 0x4F, 0}},
      {"retrigger", {{0, EffectOnly(7, 3)}}, {0x40, 0x52, 3}},
      {"commands 6 and 8 to 15 have no counterpart",
       {{0, EffectOnly(6, 1)}, {1, EffectOnly(8, 1)}, {2, EffectOnly(15, 15)}},
       {}},
  };
  ExpectRowCases(cases, 1);
}

TEST(Convert669Patterns, FourBitVolumesScaleTo64) {
  // Each value is v * 64 / 15 rounded down: 7 gives 448 / 15 = 29.87, so 29; 15 gives 64.
  const uint8_t expected[16] = {0, 4, 8, 12, 17, 21, 25, 29, 34, 38, 42, 46, 51, 55, 59, 64};
  Module669 m;
  m.patterns[0].break_row = 1;
  // Volumes 0..7 go on row 0 and 8..15 on row 1, one per channel, so volume v is found on row v /
  // 8, channel v % 8.
  for (int v = 0; v < 8; ++v) {
    m.patterns[0].cells[0][v] = VolumeOnly(static_cast<unsigned>(v));
    m.patterns[0].cells[1][v] = VolumeOnly(static_cast<unsigned>(v + 8));
  }
  Converted r = Convert669Bytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  const VrkPattern& p = r.file.patterns[0];
  for (int v = 0; v < 16; ++v) {
    SCOPED_TRACE(v);
    // This index assumes that each row holds exactly one event per channel, in channel order.
    const PatternEvent& e = p.rows[v / 8].events.at(v % 8);
    ASSERT_GE(e.effect_count, 1);
    EXPECT_EQ(e.effects[0].code, 12);
    EXPECT_FALSE(e.effects[0].second_slot);
    EXPECT_EQ(e.effects[0].param, expected[v]);
  }
}

// Rows of one channel (channel 0), from row 0 of pattern 0; pattern 0 holds
// `rows_in_first` rows, the rest continue in pattern 1 (speed 6 on both).
struct LatchCase {
  const char* what;
  std::vector<Cell669> cells;
  std::vector<Row> expected;  // the events of channel 0 and 1 on each row
  int rows_in_first = 64;
};

TEST(Convert669Latch, PortamentoAndVibratoContinueUntilANewNote) {
  const Cell669 empty{};
  const Row speed_on_1 = {0x41, 0x4F, 6};
  const LatchCase cases[] = {
      {"portamento up repeats on empty rows, a new note ends it",
       {Note(12, 0, 15), EffectOnly(0, 3), empty, empty, Note(13, 0, 15), empty},
       {{0x60, 0x31, 1, 0x2C, 64, 0x4F, 6}, {0x40, 0x41, 3}, {0x40, 0x41, 3}, {0x40, 0x41, 3},
        {0x60, 0x32, 1, 0x0C, 64}, {}}},
      {"a volume-only cell keeps it",
       {EffectOnly(1, 2), VolumeOnly(4)},
       {{0x40, 0x42, 2, 0x41, 0x4F, 6}, {0x40, 0x2C, 17, 0x42, 2}}},
      {"a command that does not latch leaves the latch",
       {EffectOnly(0, 3), EffectOnly(7, 2), empty},
       {{0x40, 0x41, 3, 0x41, 0x4F, 6}, {0x40, 0x52, 2}, {0x40, 0x41, 3}}},
      {"a later latching command replaces it",
       {EffectOnly(0, 3), EffectOnly(4, 0x8), empty},
       {{0x40, 0x41, 3, 0x41, 0x4F, 6}, {0x40, 0x44, 8}, {0x40, 0x44, 8}}},
      {"value 0 stops it",
       {EffectOnly(4, 0x6), EffectOnly(4, 0), empty},
       {{0x40, 0x44, 6, 0x41, 0x4F, 6}, {}, {}}},
      {"tone portamento continues without a note to mark",
       {Note(24, 0, 15, 0x25), empty},
       {{0x60, 0xC1, 1, 0x2C, 64, 0x43, 5, 0x41, 0x4F, 6}, {0x40, 0x43, 5}}},
      {"carried into the next pattern, where it displaces the speed",
       {EffectOnly(0, 9), empty},
       {{0x40, 0x41, 9, 0x41, 0x4F, 6}, {0x40, 0x41, 9, 0x41, 0x4F, 6}},
       1},
  };
  for (const LatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    Module669 m;
    m.patterns.resize(2);
    m.orders = {0, 1};
    // The cells are split between the patterns: pattern 0 gets `first` rows and stops there
    // through its break row, and the rest start at row 0 of pattern 1. The last case, with one row
    // in the first pattern, gives one row in each.
    int first = std::min<int>(c.rows_in_first, static_cast<int>(c.cells.size()));
    int second = static_cast<int>(c.cells.size()) - first;
    m.patterns[0].break_row = static_cast<uint8_t>(first - 1);
    for (int r = 0; r < first; ++r) m.patterns[0].cells[r][0] = c.cells[r];
    for (int r = 0; r < second; ++r) m.patterns[1].cells[r][0] = c.cells[first + r];
    Converted r = Convert669Bytes(m);
    ASSERT_TRUE(r.ok) << r.err;
    std::vector<Row> first_rows(c.expected.begin(), c.expected.begin() + first);
    EXPECT_EQ(PatternRows(r, 0), JoinRows(first_rows));
    if (second > 0) {
      auto rows = PatternRows(r, 1);
      std::vector<Row> second_rows(c.expected.begin() + first, c.expected.end());
      std::vector<uint8_t> expected = JoinRows(second_rows);
      // Pattern 1 keeps break row 63, so only the prefix covered by the expected rows is compared.
      ASSERT_GE(rows.size(), expected.size());
      EXPECT_EQ(std::vector<uint8_t>(rows.begin(), rows.begin() + static_cast<long>(expected.size())),
                expected);
    }
  }
}

TEST(Convert669Latch, FollowsFileOrderNotPlayOrder) {
  // Pattern 1 plays first but is converted after pattern 0, whose last row
  // latched a vibrato on channel 4.
  Module669 m;
  m.patterns.resize(2);
  m.orders = {1, 0};
  m.patterns[0].break_row = 0;
  // The vibrato is on the only row of pattern 0, so the latch is still set when pattern 1 is
  // converted.
  m.patterns[0].cells[0][4] = EffectOnly(4, 0x7);
  m.patterns[1].break_row = 0;
  Converted r = Convert669Bytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(PatternRows(r, 1), JoinRows({{0x40, 0x4F, 6, 0x44, 0x44, 7}}));
}

TEST(Convert669Patterns, PanMapCountsTheChannelsUsed) {
  Module669 m;
  m.patterns.resize(2);
  m.orders = {0, 1};
  // The only note sits on channel 4, so channels 0..4 take alternating pans 0 and 15 and 5..31
  // stay 255.
  m.patterns[1].cells[5][4] = VolumeOnly(3);
  Converted r = Convert669Bytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  std::array<uint8_t, 32> pan_map;
  pan_map.fill(255);
  for (int ch = 0; ch < 5; ++ch) pan_map[ch] = ch % 2 == 0 ? 0 : 15;
  EXPECT_EQ(r.file.header.PanMap, pan_map);
}

TEST(Convert669Console, ProgressLinesInOrder) {
  Module669 m;
  m.samples = {Sample669{"A", 2, 0, 0xFFFFF, {1, 2}}, Sample669{"", 0, 0, 0xFFFFF, {}}};
  m.patterns.resize(3);
  Converted r = Convert669Bytes(m);
  ASSERT_TRUE(r.ok) << r.err;
  // The counts are the last indices reached: two records give 1 and three patterns give 2, while
  // copying stops at sample 0 because the empty record is trimmed.
  EXPECT_EQ(r.out,
            "Converting Sample Header: 1 \n"
            "Converting Pattern: 2 \n"
            "Copying Sample: 0 \n"
            "Conversion complete!\n");
  EXPECT_EQ(r.err, "");
}

TEST(Convert669Damaged, FatalLines) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string fatal;
  };
  auto with = [](auto change) {
    Module669 m;
    m.samples = {Sample669{"A", 2, 0, 0xFFFFF, {1, 2}}};
    change(m);
    return m.Build();
  };
  // This module is 497 + 25 + 1536 + 2 bytes; the cut copies below are taken from it.
  std::vector<uint8_t> whole = with([](Module669&) {});
  // Cutting at 400 ends inside the 497-byte header, 510 inside the record at 497..521, and 1000
  // inside the pattern at 522..2057; a count of 2 asks for a second 1536-byte pattern when only 2
  // data bytes follow the first.
  const Case cases[] = {
      {"no patterns", with([](Module669& m) { m.pattern_count = 0; }),
       "Error: The song has no patterns!"},
      {"more patterns than the tables hold", with([](Module669& m) { m.pattern_count = 129; }),
       "Error: Pattern count is above 128!"},
      {"no orders", with([](Module669& m) { m.orders = {0xFF}; }), "Error: The song has no orders!"},
      {"break row above 63", with([](Module669& m) { m.patterns[0].break_row = 64; }),
       "Error: Pattern break row is above 63!"},
      {"cut in the header", std::vector<uint8_t>(whole.begin(), whole.begin() + 400),
       "Error: Module header reaches past the end of the file!"},
      {"cut in the sample records", std::vector<uint8_t>(whole.begin(), whole.begin() + 510),
       "Error: Sample header reaches past the end of the file!"},
      {"cut in the pattern", std::vector<uint8_t>(whole.begin(), whole.begin() + 1000),
       "Error: Pattern reaches past the end of the file!"},
      {"more patterns than stored", with([](Module669& m) { m.pattern_count = 2; }),
       "Error: Pattern reaches past the end of the file!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Converted r = Convert669Bytes(c.bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fatal, c.fatal);
  }
}

}  // namespace
}  // namespace vrk
