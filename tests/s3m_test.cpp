// The S3M converter on modules built byte by byte: header checks, pans,
// orders, sample headers, the packed pattern decoder and its command table,
// sample data, console lines, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "section_layout.h"
#include "test_util.h"
#include "vrk/reader.h"
#include "xmp_reference.h"

namespace vrk {
namespace {

using test::Bytes;
using test::Converted;
using Row = std::vector<uint8_t>;

// Builds one S3M instrument record and its sample data for S3m::Build. The setters return *this so
// a record can be written as one chained expression. The defaults give a sample record (type 1)
// with volume 64, rate 8363 and a data block behind it.
struct Instrument {
  uint8_t type = 1;  // 1 sample, 2 and above AdLib
  std::string name;
  std::array<uint8_t, 12> file_name{};
  uint32_t length = 0;  // in sample frames
  uint32_t loop_start = 0;
  uint32_t loop_end = 0;
  uint8_t volume = 64;
  uint8_t packing = 0;
  uint8_t flags = 0;  // 1 loop, 2 stereo, 4 16-bit
  uint32_t c2_rate = 8363;
  std::vector<uint8_t> data;
  bool has_data = true;  // false: data parapointer 0
  size_t data_at = 0;    // where the data goes; 0: behind what came before

  Instrument& Type(uint8_t v) { type = v; return *this; }
  Instrument& Name(std::string v) { name = std::move(v); return *this; }
  Instrument& FileName(std::array<uint8_t, 12> v) { file_name = v; return *this; }
  Instrument& Length(uint32_t frames) { length = frames; return *this; }
  Instrument& Loop(uint32_t start, uint32_t end) { loop_start = start; loop_end = end; return *this; }
  Instrument& Volume(uint8_t v) { volume = v; return *this; }
  Instrument& Packing(uint8_t v) { packing = v; return *this; }
  Instrument& Flags(uint8_t v) { flags = v; return *this; }
  Instrument& Rate(uint32_t v) { c2_rate = v; return *this; }
  Instrument& Data(std::vector<uint8_t> v) { data = std::move(v); return *this; }
  Instrument& NoData() { has_data = false; return *this; }
  Instrument& DataAt(size_t offset) { data_at = offset; return *this; }
};

// Holds one pattern as stored in the file: the packed row bytes that follow the 2-byte length
// word, plus optional overrides for that word and for the parapointer.
struct Pattern {
  Pattern() = default;
  Pattern(std::vector<uint8_t> bytes, std::optional<uint16_t> length_word = std::nullopt)
      : packed(std::move(bytes)), length(length_word) {}

  std::vector<uint8_t> packed;
  std::optional<uint16_t> length;  // the length word; by default packed + 2
  // When true, Build stores parapointer 0 for this pattern and writes no block, so packed and
  // length are ignored.
  bool null_pointer = false;
};

// Packed rows of one pattern, filled up to 64 rows as every tracker saves them.
Pattern Rows(const std::vector<Row>& rows) {
  Pattern p;
  for (const Row& r : rows) {
    p.packed.insert(p.packed.end(), r.begin(), r.end());
    // Every row ends with a 0 byte. For example, Rows({{0x20, 0x40, 1}}) gives 0x20 0x40 1 0
    // followed by 63 more zero bytes, 67 bytes in all.
    p.packed.push_back(0);
  }
  // Rows not given are empty, so they are single 0 bytes.
  for (size_t i = rows.size(); i < 64; ++i) p.packed.push_back(0);
  return p;
}

// Returns a pattern that Build points at with parapointer 0, giving the converter a pattern with
// no data.
Pattern NullPattern() {
  Pattern p;
  p.null_pointer = true;
  return p;
}

// A small S3M: header, orders, parapointers, instrument records, patterns and
// sample data, each block on a 16-byte boundary.
struct S3m {
  std::string title = "Test song";
  uint8_t type = 16;
  uint16_t version = 2;
  uint16_t flags = 0;
  uint8_t global_volume = 48;
  uint8_t speed = 5;
  uint8_t tempo = 140;
  uint8_t master = 0xB0;  // stereo
  // Unless a test replaces them, channels 0 to 7 carry settings 0, 8, 1, 9, 2, 10, 3, 11 and every
  // other channel has 255.
  std::array<uint8_t, 32> settings = MakeSettings();
  // One order, pointing at pattern 0, which is the single empty pattern below.
  std::vector<uint8_t> orders{0};
  std::vector<Instrument> instruments;
  std::vector<Pattern> patterns{Rows({})};
  std::optional<uint8_t> order_count, instrument_count, pattern_count;  // header overrides

  // Alternates the two setting ranges over channels 0 to 7. i=0 gives 0, i=1 gives 8 + 0 = 8, i=2
  // gives 1, i=3 gives 9, and so on up to i=7, which gives 11.
  static std::array<uint8_t, 32> MakeSettings() {
    std::array<uint8_t, 32> s;
    s.fill(255);
    for (uint8_t i = 0; i < 8; ++i) s[i] = static_cast<uint8_t>(i % 2 ? 8 + i / 2 : i / 2);
    return s;
  }

  // Lays out the module in this order: header, orders, parapointer table, 80-byte instrument
  // records, patterns, then sample data. It works out every block position first, then writes the
  // table, then fills each block in place through Bytes::At.
  std::vector<uint8_t> Build() const {
    Bytes b;
    b.At(0).Text(title, 28);
    // The title fills bytes 0 to 27. The 0x1A byte sits at 28 and the file type at 29.
    b.At(28).U8(0x1A).U8(type);
    // The three counts start at byte 32. The optional overrides let a test store a count that does
    // not match the lists actually written.
    b.At(32).U16LE(order_count.value_or(static_cast<uint8_t>(orders.size())));
    b.U16LE(instrument_count.value_or(static_cast<uint8_t>(instruments.size())));
    b.U16LE(pattern_count.value_or(static_cast<uint8_t>(patterns.size())));
    b.U16LE(flags).U16LE(0x1320).U16LE(version);
    b.Text("SCRM");
    // "SCRM" occupies bytes 44 to 47, so these four bytes land at 48 to 51.
    b.U8(global_volume).U8(speed).U8(tempo).U8(master);
    b.At(64).Raw(settings);
    b.At(96).Raw(orders);
    // The parapointer table starts directly behind the order list. With the default single order
    // that is byte 97.
    const size_t pointers = b.pos();
    // The first block starts on the next 16-byte boundary behind the table. With one order, one
    // instrument and one pattern: Align(97 + 2 * 2) = Align(101) = 112.
    size_t at = Align(pointers + 2 * (instruments.size() + patterns.size()));
    std::vector<size_t> record_at, pattern_at;
    // Records are 80 bytes long, a multiple of 16, so each one starts on a boundary without extra
    // alignment.
    for (size_t i = 0; i < instruments.size(); ++i, at += 80) record_at.push_back(at);
    for (const Pattern& p : patterns) {
      pattern_at.push_back(p.null_pointer ? 0 : at);
      // Each pattern takes its 2-byte length word plus its packed bytes, rounded up to 16. A null
      // pattern takes no space and leaves `at` unchanged.
      if (!p.null_pointer) at = Align(at + 2 + p.packed.size());
    }
    b.At(pointers);
    // Parapointers count 16-byte units, which is why every block was aligned.
    for (size_t a : record_at) b.U16LE(static_cast<unsigned>(a / 16));
    for (size_t a : pattern_at) b.U16LE(static_cast<unsigned>(a / 16));
    for (size_t i = 0; i < patterns.size(); ++i) {
      const Pattern& p = patterns[i];
      if (p.null_pointer) continue;
      // By default the length word counts itself: packed size + 2.
      b.At(pattern_at[i]).U16LE(p.length.value_or(static_cast<uint16_t>(p.packed.size() + 2)));
      b.Raw(p.packed);
    }
    for (size_t i = 0; i < instruments.size(); ++i) {
      const Instrument& s = instruments[i];
      size_t data_at = 0;
      if (s.has_data && !s.data.empty()) {
        // Data goes behind every block written so far, or at the DataAt position if one was set.
        // Taking the larger of `at` and b.size() keeps data from overlapping patterns or earlier
        // data.
        data_at = s.data_at != 0 ? s.data_at : Align(std::max(at, b.size()));
        b.At(data_at).Raw(s.data);
        // Moving `at` past this block makes the next instrument's data start after it.
        at = std::max(at, data_at + s.data.size());
      } else if (s.has_data) {
        data_at = Align(std::max(at, b.size()));  // a position with nothing behind it
      }
      // Record byte 0 is the type and bytes 1 to 12 are the file name. The data position follows
      // at byte 13.
      b.At(record_at[i]).U8(s.type).Raw(s.file_name);
      // The position in 16-byte units is split into a high byte (record byte 13) and a low word
      // (bytes 14 and 15). For example, 0x100040 / 16 = 0x10004 is stored as 0x01 and then 0x0004.
      b.U8(static_cast<unsigned>(data_at / 16 >> 16)).U16LE(static_cast<unsigned>(data_at / 16 & 0xFFFF));
      b.U32LE(s.length).U32LE(s.loop_start).U32LE(s.loop_end);
      // Volume sits at record byte 28, then a zero byte, packing at 30, flags at 31 and the rate
      // at 32 to 35.
      b.U8(s.volume).U8(0).U8(s.packing).U8(s.flags).U32LE(s.c2_rate);
      // The name fills 28 bytes from record byte 48, and "SCRS" takes bytes 76 to 79.
      b.At(record_at[i] + 48).Text(s.name, 28).Text("SCRS");
    }
    return b.data();
  }

  // Rounds up to a multiple of 16. For example, 101 becomes 112 and 112 stays 112.
  static size_t Align(size_t n) { return (n + 15) / 16 * 16; }
};

// Runs ConvertS3m on raw bytes through the shared test harness. The terminal flag is passed on;
// the console test below shows it changes which progress lines appear.
Converted ToVrk(const std::vector<uint8_t>& bytes, bool terminal = false) {
  return test::Convert(bytes, [](Conversion& c) { ConvertS3m(c); }, terminal);
}

Converted ToVrk(const S3m& module, bool terminal = false) { return ToVrk(module.Build(), terminal); }

// The bytes of pattern p behind its length word.
std::vector<uint8_t> PatternBody(const Converted& r, size_t p) {
  const VrkPattern& pattern = r.file.patterns.at(p);
  return std::vector<uint8_t>(r.vrk.begin() + pattern.offset + 2,
                              r.vrk.begin() + pattern.offset + pattern.length);
}

// The bytes of the first row of pattern 0, its end byte included.
std::vector<uint8_t> FirstRow(const Converted& r, size_t expected_size) {
  // Clipping to the body size means a body shorter than expected produces a failed comparison, not
  // a read past the end.
  std::vector<uint8_t> body = PatternBody(r, 0);
  body.resize(std::min(body.size(), expected_size));
  return body;
}

std::vector<uint8_t> SampleData(const Converted& r, size_t i) {
  // Copies Length bytes from where the converter put sample i. Length is in bytes here, unlike the
  // frame counts in the source records.
  const uint32_t at = r.file.sample_data_at.at(i);
  return std::vector<uint8_t>(r.vrk.begin() + at, r.vrk.begin() + at + r.file.samples.at(i).Length);
}

std::string Text(std::span<const uint8_t> field) { return std::string(field.begin(), field.end()); }

// ---------------------------------------------------------------------------

TEST(S3mHeader, FileTypeAndVersionDecideWhetherToConvert) {
  struct Case {
    uint8_t type;
    uint16_t version;
    const char* fatal;  // nullptr: converted
  } cases[] = {
      {16, 1, nullptr},
      {16, 2, nullptr},
      {16, 0xFFFF, nullptr},  // -1: the version is signed, and only above 2 is refused
      {17, 2, "Not a ST3 module"},
      {0, 1, "Not a ST3 module"},
      {16, 3, "Incorrect format version"},
      {16, 0x7FFF, "Incorrect format version"},
  };
  // Each case builds a default module with only the type and version changed.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " version " << c.version);
    S3m m;
    m.type = c.type;
    m.version = c.version;
    Converted r = ToVrk(m);
    if (c.fatal == nullptr) {
      EXPECT_TRUE(r.ok) << r.fatal;
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.fatal, c.fatal);
      // 157 is the OrderOffset expected in the header test below. A refused module may therefore
      // produce at most the bytes before the order list.
      EXPECT_LE(r.vrk.size(), 157u) << "nothing may be written before the checks";
    }
  }
}

// The table shows this rule: with version 1, flag value 4 gives SourceFormat 1; with versions 0
// and 2, flag value 16 does; every other case gives 3.
TEST(S3mHeader, SourceFormatFollowsVersionAndFlags) {
  struct Case {
    uint16_t version, flags, expected;
  } cases[] = {
      {1, 4, 1}, {2, 4, 3}, {2, 16, 1}, {1, 16, 3}, {1, 0, 3}, {2, 0, 3}, {2, 20, 1}, {0, 16, 1},
  };
  // Each case keeps the module default apart from the version word and the flags word.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " flags " << c.flags);
    S3m m;
    m.version = c.version;
    m.flags = c.flags;
    Converted r = ToVrk(m);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.file.header.SourceFormat, c.expected);
  }
}

// The expected titles show that the title is cut at its first zero byte, and trailing blanks are
// dropped only when there is no zero. The result is padded with zeros to 32 bytes.
TEST(S3mHeader, SongValuesAndTitle) {
  struct Case {
    std::string title;  // 28 bytes as stored
    std::string expected;
  } cases[] = {
      {std::string("abcd") + std::string(24, '\0'), "abcd"},
      {std::string(" ab ") + std::string(24, '\0'), " ab "},  // blanks before the zero stay
      {std::string(20, 'x') + std::string(8, ' '), std::string(20, 'x')},
      {std::string(28, 'y'), std::string(28, 'y')},
      {std::string("ab\0cd", 5) + std::string(23, ' '), "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    S3m m;
    m.title = c.title;
    Converted r = ToVrk(m);
    ASSERT_TRUE(r.ok) << r.fatal;
    // The header title field is 32 bytes long, so the expected text is padded with zeros.
    std::string expected = c.expected + std::string(32 - c.expected.size(), '\0');
    EXPECT_EQ(Text(r.file.header.SongTitle), expected);
    EXPECT_EQ(Text(r.file.header.SongMusician), std::string("Unknown") + std::string(25, '\0'));
    // MasterVolume comes from the global volume, Tempo from the speed byte, and Bpm from the tempo
    // byte.
    EXPECT_EQ(r.file.header.MasterVolume, 48);
    EXPECT_EQ(r.file.header.Tempo, 5);
    EXPECT_EQ(r.file.header.Bpm, 140);
    EXPECT_EQ(r.file.header.OrderOffset, 157u);
  }
}

// With bit 7 of the master byte set (0xB0, 0x80), settings 0 to 7 give pan 0 and settings 8 to 15
// give pan 15. With bit 7 clear (0x30, 0x7F), every digital channel gets pan 8. AdLib settings (16
// and above), settings with bit 7 set, and channels beyond 8 stay at 255.
TEST(S3mChannels, PansFromSettingsAndStereoSwitch) {
  // Channels 0..8; channel 8 carries an event so that none is cut off as unused.
  const std::array<uint8_t, 9> settings = {0, 7, 8, 15, 16, 31, 0x80, 0x88, 3};
  struct Case {
    uint8_t master;
    std::array<uint8_t, 9> pans;
  } cases[] = {
      {0xB0, {0, 0, 15, 15, 255, 255, 255, 255, 0}},
      {0x30, {8, 8, 8, 8, 255, 255, 255, 255, 8}},
      {0x80, {0, 0, 15, 15, 255, 255, 255, 255, 0}},
      {0x7F, {8, 8, 8, 8, 255, 255, 255, 255, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "master volume byte " << int(c.master));
    S3m m;
    m.master = c.master;
    m.settings.fill(255);
    std::copy(settings.begin(), settings.end(), m.settings.begin());
    // Lead byte 0x20 | 8 means channel 8 with a note and an instrument following.
    m.patterns = {Rows({{0x20 | 8, 0x40, 1}})};
    m.instruments = {Instrument().Name("s")};
    Converted r = ToVrk(m);
    ASSERT_TRUE(r.ok) << r.fatal;
    for (size_t i = 0; i < 32; ++i) {
      EXPECT_EQ(r.file.header.PanMap[i], i < c.pans.size() ? c.pans[i] : 255) << "channel " << i;
    }
  }
}

TEST(S3mChannels, EventsStoredByTheChannelsOwnSetting) {
  // Channel 0 digital, 1 disabled, 2 digital above the disabled one, 3 AdLib,
  // 4 disabled by bit 7 of a digital setting. Skipped events must take
  // exactly their fields along, or the events behind them are misread.
  S3m m;
  m.settings.fill(255);
  m.settings[0] = 0;
  m.settings[1] = 255;
  m.settings[2] = 8;
  m.settings[3] = 16;
  m.settings[4] = 0x81;
  m.instruments = {Instrument().Name("s")};
  m.patterns = {Rows({{
      0xE1, 0x40, 1, 30, 7, 0x10,  // channel 1: note, volume, command: skipped
      0xE0, 0x40, 1, 30, 7, 0x10,  // channel 0: stored
      0xA3, 0x40, 1, 1, 3,         // channel 3: skipped
      0x22, 0x41, 1,               // channel 2: stored
      0x44, 20,                    // channel 4: skipped
      0x42, 70,                    // channel 2 again, volume limited to 64
  }})};
  Converted r = ToVrk(m);
  ASSERT_TRUE(r.ok) << r.fatal;
  // Source note 0x40 is stored as 0x41, and then 0xC1 once 0x80 is added because of the G command.
  // Channel 2's volume 70 is stored as 64.
  const std::vector<uint8_t> want = {
      0x60, 0xC1, 1, 0x2C, 30, 0x43, 0x10,  // set volume, then G with its note marked
      0x22, 0x42, 1,
      0x42, 0x0C, 64,
      0};
  EXPECT_EQ(FirstRow(r, want.size()), want);
  // max_channel_used is one above the highest stored channel: channels 0 and 2 give 3.
  EXPECT_EQ(r.file.max_channel_used, 3);
  EXPECT_EQ(r.file.header.PanMap[0], 0);
  EXPECT_EQ(r.file.header.PanMap[1], 255);
  // Channel 2's setting is 8, which is in the 8 to 15 range, so its pan is 15.
  EXPECT_EQ(r.file.header.PanMap[2], 15);
  EXPECT_EQ(r.file.header.PanMap[3], 255);
}

// Settings 16 to 24 are all AdLib, so every event is dropped. The pattern becomes 64 bare row ends
// and no channel gets a pan.
TEST(S3mChannels, AdlibOnlySongHasNoChannelInUse) {
  S3m m;
  m.settings.fill(255);
  for (size_t i = 0; i < 9; ++i) m.settings[i] = static_cast<uint8_t>(16 + i);
  m.patterns = {Rows({{0x20, 0x40, 1}, {0x21, 0x42, 1}})};
  Converted r = ToVrk(m);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.max_channel_used, 0);
  EXPECT_EQ(PatternBody(r, 0), std::vector<uint8_t>(64, 0));
  for (uint8_t pan : r.file.header.PanMap) EXPECT_EQ(pan, 255);
}

// Marker 254 is dropped, and the list ends at the first 255. An order naming a pattern that is not
// stored (7 or 200) is redirected to an empty pattern added behind the stored ones, numbered 3
// here.
TEST(S3mOrders, MarkersDroppedAndMissingPatternsAdded) {
  struct Case {
    std::vector<uint8_t> orders;
    std::vector<uint8_t> written;
    int pattern_max;
  } cases[] = {
      {{0, 1, 254, 2, 255}, {0, 1, 2}, 2},
      {{0, 7, 1}, {0, 3, 1}, 3},
      {{254, 2, 3, 200, 255}, {2, 3, 3}, 3},
      {{2, 1, 0}, {2, 1, 0}, 2},
      // The song ends at the first 255: what lies behind it never plays.
      {{254, 2, 3, 255, 200}, {2, 3}, 3},
      {{0, 255, 1, 255, 2}, {0}, 2},
      // Nothing before the end marker: every order but the markers.
      {{255, 1, 2}, {1, 2}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.orders));
    S3m m;
    m.orders = c.orders;
    m.patterns = {Rows({{0x20, 0x40, 0}}), Rows({{0x21, 0x40, 0}}), Rows({{0x22, 0x40, 0}})};
    Converted r = ToVrk(m);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.file.orders, c.written);
    // OrderMax is the last index of the written list, not its length.
    EXPECT_EQ(r.file.header.OrderMax, c.written.size() - 1);
    EXPECT_EQ(r.file.header.PatternMax, c.pattern_max);
    ASSERT_EQ(r.file.patterns.size(), size_t(c.pattern_max) + 1);
    EXPECT_EQ(PatternBody(r, 2).at(0), 0x22) << "the source patterns keep their places";
    if (c.pattern_max == 3) {
      // The added pattern is 64 empty rows, so 64 row-end bytes plus the 2-byte word gives 66.
      EXPECT_EQ(r.file.patterns[3].length, 66);
      EXPECT_EQ(PatternBody(r, 3), std::vector<uint8_t>(64, 0));
      EXPECT_NE(r.out.find("Converting Pattern: 4 \n"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("Converting Pattern: 2 \n"), std::string::npos) << r.out;
    }
  }
}

TEST(S3mOrders, AJumpBehindTheEndMarkerKeepsTheOrdersBehindIt) {
  // Pattern 1 jumps (B) to stored order 3, behind the end marker at 2: the
  // tracker plays that order, so every order but the markers stays. A jump
  // to an order before the marker changes nothing.
  struct Case {
    uint8_t jump_to;
    std::vector<uint8_t> written;
  } cases[] = {{3, {0, 1, 2}}, {1, {0, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.jump_to});
    S3m m;
    m.orders = {0, 1, 255, 2};
    // Lead 0xA0 is channel 0 with note, instrument and command. Command 2 is B, with the target
    // order as its info byte.
    m.patterns = {Rows({{0x20, 0x40, 0}}), Rows({{0xA0, 0x40, 0, 2, c.jump_to}}),
                  Rows({{0x22, 0x40, 0}})};
    Converted r = ToVrk(m);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.file.orders, c.written);
    EXPECT_EQ(r.file.header.OrderMax, c.written.size() - 1);
    EXPECT_EQ(r.file.patterns.size(), 3u) << "every stored pattern is converted";
  }
}

// The full module combines a marker, an order for a missing pattern (9), a null pattern, a record
// without data, a 16-bit sample, and an empty record that is trimmed from the end.
TEST(S3mLayout, OrdersSampleHeadersPatternsAndDataBackToBack) {
  using test::Section;
  struct Case {
    const char* what;
    S3m module;
  };
  // plain keeps every default: one order, one empty pattern, no instruments.
  S3m plain;
  S3m full;
  full.orders = {0, 254, 1, 9};  // a marker and a missing pattern
  full.patterns = {Rows({{0x20, 0x40, 1}}), NullPattern()};
  full.instruments = {Instrument().Name("a").Length(3).Data({1, 2, 3}), Instrument().NoData().Length(9),
                      Instrument().Name("c").Length(2).Flags(4).Data({4, 5, 6, 7}), Instrument()};
  const Case cases[] = {{"one empty pattern, no instruments", plain},
                        {"instruments, a trimmed one, an added pattern", full}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Converted r = ToVrk(c.module);
    // The shared helper checks that the converted file's sections follow each other in this order.
    test::ExpectSectionsInOrder(
        r, {Section::kOrders, Section::kSampleHeaders, Section::kPatterns, Section::kSampleData});
  }
}

// In these cases, Length in bytes doubles for 16-bit and doubles again for stereo: 4 frames with
// flags 7 give 16. The loop points double only for 16-bit: 1 and 3 become 2 and 6. The output
// flags carry 4 in each case, plus 1 for loop, 2 for 16-bit and 32 for stereo. The volume is
// limited to 64, and the rate keeps its low 16 bits: 0x12345 becomes 0x2345.
TEST(S3mSamples, HeaderFields) {
  const Instrument plain = Instrument().Name("abcd").Length(10).Loop(2, 8).Volume(70).Rate(0x12345)
                               .Data(std::vector<uint8_t>(10, 1));
  const Instrument looped16 = Instrument().Name("x").Length(6).Loop(1, 5).Flags(5).Rate(22050)
                                  .Data(std::vector<uint8_t>(12, 2));
  const Instrument stereo16 = Instrument().Name("y").Length(4).Loop(1, 3).Volume(0).Flags(7)
                                  .Data(std::vector<uint8_t>(16, 3));
  const Instrument stereo8 = Instrument().Name("z").Length(5).Loop(0, 5).Volume(10).Flags(3)
                                 .Data(std::vector<uint8_t>(10, 4));
  struct Case {
    Instrument in;
    uint32_t length, loop_start, loop_end;  // bytes
    uint8_t flags, volume;
    uint16_t c4_rate;
  } cases[] = {
      {plain, 10, 2, 8, 4, 64, 0x2345},
      {looped16, 12, 2, 10, 7, 64, 22050},
      {stereo16, 16, 2, 6, 39, 0, 8363},
      {stereo8, 10, 0, 5, 37, 10, 8363},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.name);
    S3m m;
    // A single instrument is given so that it is never trimmed and lands at index 0.
    m.instruments = {c.in};
    Converted r = ToVrk(m);
    ASSERT_TRUE(r.ok) << r.fatal;
    ASSERT_EQ(r.file.samples.size(), 1u);
    const VrkSampleHeader& s = r.file.samples[0];
    EXPECT_EQ(s.Length, c.length);
    EXPECT_EQ(s.LoopStart, c.loop_start);
    EXPECT_EQ(s.LoopEnd, c.loop_end);
    EXPECT_EQ(s.Flags, c.flags);
    EXPECT_EQ(s.Volume, c.volume);
    EXPECT_EQ(s.C4Rate, c.c4_rate);
    EXPECT_EQ(s.Pan, 0);
    EXPECT_EQ(Text(s.Name), c.in.name + std::string(32 - c.in.name.size(), '\0'));
    EXPECT_EQ(SampleData(r, 0), c.in.data) << "the whole block of data is carried";
    // The reserved byte of the first written sample header must be zero.
    EXPECT_EQ(r.vrk[r.file.header.SampleHeaderOffset + VrkSampleHeader::kReservedAt], 0);
  }
}

TEST(S3mSamples, FileNameField) {
  // Copies s into a zero-filled 12-byte array. Bytes after s stay zero.
  auto field = [](std::string s) {
    std::array<uint8_t, 12> a{};
    std::copy(s.begin(), s.end(), a.begin());
    return a;
  };
  struct Case {
    std::array<uint8_t, 12> stored;
    std::array<uint8_t, 12> expected;
  } cases[] = {
      {field("SAMPLE.WAV"), field("SAMPLE.WAV")},
      {field("AB  "), field("AB")},
      {field(std::string("AB\0CD", 5)), field("AB")},  // the bytes before the first zero
      {field("ABCDEFGH.IJ "), field("ABCDEFGH.IJ")},   // no zero: all twelve, blanks off
      // First byte zero: all twelve bytes are taken, zeros behind it included.
      {field(std::string("\0XYZ", 4) + std::string(8, ' ')), field(std::string("\0XYZ", 4))},
      {field(std::string("\0XYZ ", 5)), field(std::string("\0XYZ ", 5))},
      {field(std::string(12, ' ')), field("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.stored));
    S3m m;
    m.instruments = {Instrument().Name("n").FileName(c.stored)};
    Converted r = ToVrk(m);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.file.samples.at(0).FileName, c.expected);
  }
}

// Empty records at the end are dropped, and SampleMax is the last kept index. A record with a
// length but no data position counts as empty. If every record is empty, all are kept. With no
// records at all, one empty record with Length 0 and Flags 0 is written.
TEST(S3mSamples, TrimmingEmptyRecordsFromTheEnd) {
  Instrument empty;
  const Instrument named = Instrument().Name("kept");
  const Instrument sized = Instrument().Length(4).Data({1, 2, 3, 4});
  const Instrument no_data = Instrument().Length(100).NoData();
  struct Case {
    const char* what;
    std::vector<Instrument> instruments;
    int sample_max;
  } cases[] = {
      {"last two empty", {named, empty, sized, empty, empty}, 2},
      {"only a length", {empty, sized}, 1},
      {"all empty: none dropped", {empty, empty, empty}, 2},
      {"no records: one empty record", {}, 0},
      {"a length without data counts as empty", {named, no_data}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S3m m;
    m.instruments = c.instruments;
    Converted r = ToVrk(m);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.file.header.SampleMax, c.sample_max);
    if (c.instruments.empty()) {
      EXPECT_EQ(r.file.samples.at(0).Length, 0u);
      EXPECT_EQ(r.file.samples.at(0).Flags, 0);
    }
  }
}

// One event on channel 0 with a command, and the row it becomes.
struct CommandCase {
  uint8_t command;
  uint8_t info;
  std::vector<uint8_t> effect;  // the effect entry (code + 0x40, parameter); empty: none
};

// Each case traces one command through the table. For example, A 06 becomes code 0x0F (0x4F). D F3
// becomes 0x4E B3 and D 3F becomes 0x4E A3, but D 23 becomes 0x4A 03. X 0x40 becomes 0x80 + 0x40 /
// 8 = 0x88, and X 0x7F becomes 0x8F. T values below 0x20 become 0x20. SD, S5 to S7, S9, SA, X
// 0x80, X 0xFF and unknown command numbers store nothing.
TEST(S3mCommands, EveryCommandWithoutANote) {
  const CommandCase cases[] = {
      {1, 0x00, {}},          {1, 0x06, {0x4F, 0x06}}, {1, 0x40, {0x4F, 0x40}},
      {2, 0x05, {0x4B, 0x05}}, {3, 0x10, {0x4D, 0x10}},
      {4, 0x0F, {0x4A, 0x0F}}, {4, 0xF3, {0x4E, 0xB3}}, {4, 0x3F, {0x4E, 0xA3}},
      {4, 0xFF, {0x4E, 0xAF}}, {4, 0x23, {0x4A, 0x03}}, {4, 0x00, {0x4A, 0x00}},
      {4, 0xF0, {0x4A, 0xF0}}, {4, 0xF1, {0x4E, 0xB1}}, {4, 0x1F, {0x4E, 0xA1}},
      {4, 0xEE, {0x4A, 0x0E}},
      {5, 0xF2, {0x4E, 0x22}}, {5, 0xE3, {0x4E, 0x93}}, {5, 0x20, {0x42, 0x20}},
      {5, 0xDF, {0x42, 0xDF}},
      {6, 0xF2, {0x4E, 0x12}}, {6, 0xE3, {0x4E, 0x83}}, {6, 0x05, {0x41, 0x05}},
      {7, 0x10, {0x43, 0x10}}, {7, 0x00, {0x43, 0x00}},
      {8, 0x48, {0x44, 0x48}}, {9, 0x31, {0x48, 0x31}}, {10, 0x00, {0x50, 0x00}},
      {10, 0x37, {0x50, 0x37}}, {11, 0x02, {0x46, 0x02}}, {12, 0x20, {0x45, 0x20}},
      {15, 0x80, {0x49, 0x80}}, {17, 0x83, {0x52, 0x83}}, {18, 0x44, {0x47, 0x44}},
      {19, 0x01, {0x4E, 0x01}}, {19, 0x12, {0x4E, 0x32}}, {19, 0x23, {0x4E, 0x53}},
      {19, 0x34, {0x4E, 0x44}}, {19, 0x45, {0x4E, 0x75}}, {19, 0x86, {0x5E, 0x86}},
      {19, 0xB2, {0x4E, 0x62}}, {19, 0xC3, {0x4E, 0xC3}}, {19, 0xD3, {}},
      {19, 0xE1, {0x4E, 0xE1}}, {19, 0xF4, {0x4E, 0xF4}},
      {19, 0x51, {}}, {19, 0x61, {}}, {19, 0x71, {}}, {19, 0x91, {}}, {19, 0xA1, {}},
      {20, 0x14, {0x5F, 0x20}}, {20, 0x00, {0x5F, 0x20}}, {20, 0x20, {0x5F, 0x20}},
      {20, 0x96, {0x5F, 0x96}},
      {22, 0x30, {0x53, 0x30}},
      {24, 0x40, {0x5E, 0x88}}, {24, 0xA4, {0x5E, 0x01}}, {24, 0x80, {}},
      {24, 0x7F, {0x5E, 0x8F}}, {24, 0x00, {0x5E, 0x80}}, {24, 0xFF, {}},
      {24, 0x07, {0x5E, 0x80}}, {24, 0x08, {0x5E, 0x81}}, {24, 0xA3, {}}, {24, 0xA5, {}},
      {0, 0x11, {}}, {13, 0x11, {}}, {14, 0x11, {}}, {16, 0x11, {}}, {21, 0x11, {}},
      {23, 0x11, {}}, {25, 0x11, {}}, {26, 0x11, {}}, {27, 0x11, {}}, {255, 0x11, {}},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << int(c.command) << " info " << std::hex
                                    << int(c.info));
    S3m m;
    // Lead byte 0x80 means channel 0 with only a command and its info byte.
    m.patterns = {Rows({{0x80, c.command, c.info}})};
    Converted r = ToVrk(m);
    ASSERT_TRUE(r.ok) << r.fatal;
    std::vector<uint8_t> want;
    // A stored effect comes with lead byte 0x40, which is channel 0 with an effect. Without one,
    // the row is only its end byte.
    if (!c.effect.empty()) {
      want = {0x40};
      want.insert(want.end(), c.effect.begin(), c.effect.end());
    }
    want.push_back(0);
    EXPECT_EQ(FirstRow(r, want.size()), want);
    // A row holding only its end byte uses no channel, so the count stays 0.
    EXPECT_EQ(r.file.max_channel_used, c.effect.empty() ? 0 : 1);
  }
}

// Notes are stored one above the source value: 0x45 becomes 0x46. G, L and SD with a note add 0x80
// to it: 0xC6. Octaves above 7 fold to 7. A semitone nibble of 12 or more carries into the next
// octave: 0x3F is octave 3 plus 15, which is D# of octave 4, stored as 0x44. A note-off (254)
// becomes no note plus a 0x0C effect that carries the volume, or 0 when there is no volume.
TEST(S3mCommands, NotesAndTheirMarking) {
  struct Case {
    const char* what;
    Row source;  // one event on channel 1
    Row stored;  // the row it becomes
  } cases[] = {
      {"plain note", {0x21, 0x45, 2}, {0x21, 0x46, 2, 0}},
      {"lowest note", {0x21, 0x00, 2}, {0x21, 0x01, 2, 0}},
      {"G marks the note", {0xA1, 0x45, 2, 7, 0x08}, {0x61, 0xC6, 2, 0x43, 0x08, 0}},
      {"L marks the note", {0xA1, 0x45, 2, 12, 0x01}, {0x61, 0xC6, 2, 0x45, 0x01, 0}},
      {"SD marks the note", {0xA1, 0x45, 2, 19, 0xD3}, {0x61, 0xC6, 2, 0x4E, 0xD3, 0}},
      {"other commands leave it", {0xA1, 0x45, 2, 8, 0x11}, {0x61, 0x46, 2, 0x44, 0x11, 0}},
      {"T with a note", {0xA1, 0x45, 2, 20, 0x14}, {0x61, 0x46, 2, 0x5F, 0x20, 0}},
      {"X with a note", {0xA1, 0x45, 2, 24, 0x40}, {0x61, 0x46, 2, 0x5E, 0x88, 0}},
      {"X 0x80 with a note", {0xA1, 0x45, 2, 24, 0x80}, {0x21, 0x46, 2, 0}},
      {"SC with a note", {0xA1, 0x45, 2, 19, 0xC3}, {0x61, 0x46, 2, 0x4E, 0xC3, 0}},
      {"SD with an instrument only", {0xA1, 255, 2, 19, 0xD3}, {0x21, 0, 2, 0}},
      {"no note: nothing to mark", {0xA1, 255, 2, 7, 0x08}, {0x61, 0, 2, 0x43, 0x08, 0}},
      {"instrument only", {0x21, 255, 3}, {0x21, 0, 3, 0}},
      {"no note, no instrument", {0x21, 255, 0}, {0}},
      {"note off", {0x21, 254, 0}, {0x41, 0x0C, 0, 0}},
      {"note off with instrument", {0x21, 254, 5}, {0x61, 0, 5, 0x0C, 0, 0}},
      {"note off with volume", {0x61, 254, 0, 33}, {0x41, 0x0C, 33, 0}},
      {"note off, SD has no note", {0xA1, 254, 0, 19, 0xD3}, {0x41, 0x0C, 0, 0}},
      {"volume and command", {0xE1, 0x30, 1, 40, 8, 0x11}, {0x61, 0x31, 1, 0x2C, 40, 0x44, 0x11, 0}},
      {"volume 70 is 64", {0x41, 70}, {0x41, 0x0C, 64, 0}},
      {"octave 8 folds into 7", {0x21, 0x85, 1}, {0x21, 0x76, 1, 0}},
      {"octave 15 folds into 7, marked", {0xA1, 0xFB, 1, 7, 0}, {0x61, 0xFC, 1, 0x43, 0, 0}},
      {"semitone nibble 12 is C of the next octave", {0x21, 0x4C, 1}, {0x21, 0x51, 1, 0}},
      {"semitone nibble 15 is D# of the next octave", {0x21, 0x3F, 1}, {0x21, 0x44, 1, 0}},
      {"semitone nibble 15 in octave 14", {0x21, 0xEF, 1}, {0x21, 0x74, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S3m m;
    // Each source event becomes the first row of pattern 0, followed by 63 empty rows.
    m.patterns = {Rows({c.source})};
    Converted r = ToVrk(m);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(FirstRow(r, c.stored.size()), c.stored);
  }
}

// The file is written to disk so that libxmp can load the same bytes the converter reads.
TEST(S3mCommands, NotePitchesAgreeWithLibxmp) {
  // Semitone nibbles above 11 included: libxmp plays them as 12 * octave +
  // semitone, and the converted note must stand at that same pitch.
  const std::vector<uint8_t> notes = {0x00, 0x0B, 0x45, 0x4C, 0x3F, 0x50, 0x5B, 0x60, 0x6E, 0x71};
  std::vector<Row> rows;
  for (uint8_t n : notes) rows.push_back({0x20, n, 1});
  S3m m;
  m.instruments = {Instrument().Name("s").Length(4).Data({1, 2, 3, 4})};
  m.patterns = {Rows(rows)};
  const std::vector<uint8_t> bytes = m.Build();
  test::TempDir dir;
  test::WriteFileBytes(dir / "notes.s3m", bytes);
  const test::XmpModule xmp = test::LoadWithXmp(dir / "notes.s3m");
  ASSERT_TRUE(xmp.loaded) << xmp.error;
  Converted r = ToVrk(bytes);
  ASSERT_TRUE(r.ok) << r.fatal;
  std::optional<int> offset;
  for (size_t row = 0; row < notes.size(); ++row) {
    SCOPED_TRACE(testing::Message() << "source note " << std::hex << int(notes[row]));
    ASSERT_EQ(r.file.patterns[0].rows[row].events.size(), 1u);
    const int v = r.file.patterns[0].rows[row].events[0].note - 1;
    const int theirs = xmp.events.at(0).at(row).at(0).note;
    // The two note numberings may start at different bases, so the first row sets the offset and
    // every later row must match it. Each converted value minus 1 is split into an octave nibble
    // and a semitone nibble, giving 12 * octave + semitone.
    if (!offset) offset = theirs - (12 * (v >> 4) + (v & 0x0F));
    EXPECT_EQ(theirs - (12 * (v >> 4) + (v & 0x0F)), *offset);
  }
}

// E, F and G with info 0 reuse the last non-zero info of E, F or G on the same channel. G 0 does
// not overwrite that memory. Orders {0, 1} make pattern 1 play after pattern 0, so the memory has
// to carry across the pattern boundary. For example, F 0 after E F3 is stored like F F3: 0x4E 13.
TEST(S3mCommands, PortamentoMemoryIsSharedPerChannelAcrossPatterns) {
  struct Case {
    const char* what;
    std::vector<Row> pattern0;
    std::vector<Row> pattern1;  // its first row's last event is checked
    Row effect;
  } cases[] = {
      {"E 0 after F 05", {{0x80, 6, 0x05}}, {{0x80, 5, 0x00}}, {0x42, 0x05}},
      {"F 0 after E F3", {{0x80, 5, 0xF3}}, {{0x80, 6, 0x00}}, {0x4E, 0x13}},
      {"E 0 after G 07", {{0x80, 7, 0x07}}, {{0x80, 5, 0x00}}, {0x42, 0x07}},
      {"G 0 leaves the memory", {{0x80, 6, 0x05}, {0x80, 7, 0x00}}, {{0x80, 5, 0x00}}, {0x42, 0x05}},
      {"E 0 remembers itself", {{0x80, 5, 0xE2}, {0x80, 5, 0x00}}, {{0x80, 6, 0x00}}, {0x4E, 0x82}},
      {"another channel's memory", {{0x81, 6, 0x05}}, {{0x80, 5, 0x00}}, {0x42, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S3m m;
    m.orders = {0, 1};
    m.patterns = {Rows(c.pattern0), Rows(c.pattern1)};
    Converted r = ToVrk(m);
    ASSERT_TRUE(r.ok) << r.fatal;
    std::vector<uint8_t> body = PatternBody(r, 1);
    Row want = {0x40, c.effect[0], c.effect[1], 0};
    EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + 4), want);
  }
}

TEST(S3mPatterns, RowCountsAndDamagedPackedData) {
  // Builds row_ends rows, each holding one channel-0 event with note 0x30 + i % 12 and instrument
  // 1, followed by tail.
  auto events = [](int row_ends, Row tail = {}) {
    std::vector<uint8_t> packed;
    for (int i = 0; i < row_ends; ++i) {
      for (uint8_t byte : {uint8_t{0x20}, static_cast<uint8_t>(0x30 + i % 12), uint8_t{1}, uint8_t{0}}) {
        packed.push_back(byte);
      }
    }
    packed.insert(packed.end(), tail.begin(), tail.end());
    return packed;
  };
  // Each case runs the converter on one pattern, often damaged, and records how many rows must
  // come out.
  struct Case {
    const char* what;
    Pattern pattern;
    size_t rows;
    Row last_row;  // bytes of the last row, its end included; empty: not checked
  } cases[] = {
      {"70 row ends", {events(70)}, 64, {0x20, 0x31 + 63 % 12, 1, 0}},
      {"10 row ends", {events(10)}, 10, {0x20, 0x31 + 9 % 12, 1, 0}},
      {"a length word that leaves itself out", {events(64), 64 * 4}, 64, {0x20, 0x31 + 63 % 12, 1, 0}},
      {"parapointer 0", NullPattern(), 64, {0}},
      {"length 0", {{0x20, 0x30, 1, 0}, 0}, 64, {0}},
      {"length 1", {{0x20, 0x30, 1, 0}, 1}, 64, {0}},
      {"data ends inside a row", {events(3, {0x21, 0x40, 2})}, 4, {0x21, 0x41, 2, 0}},
      {"event runs past the data", {events(3, {0x21, 0x40, 2, 0xE2, 0x40})}, 4, {0x21, 0x41, 2, 0}},
      {"lone lead byte at the end", {events(2, {0x80})}, 3, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S3m m;
    // The pattern is the last block of the file: nothing behind its data.
    m.patterns = {c.pattern};
    Converted r = ToVrk(m);
    ASSERT_TRUE(r.ok) << r.fatal;
    ASSERT_EQ(r.file.patterns.at(0).rows.size(), c.rows);
    std::vector<uint8_t> body = PatternBody(r, 0);
    // The stored length word always counts itself plus the body.
    EXPECT_EQ(r.file.patterns[0].length, body.size() + 2);
    if (!c.last_row.empty()) {
      ASSERT_GE(body.size(), c.last_row.size());
      EXPECT_EQ(std::vector<uint8_t>(body.end() - static_cast<long>(c.last_row.size()), body.end()),
                c.last_row);
    }
  }
}

TEST(S3mPatterns, EventsKeepTheSourceOrder) {
  S3m m;
  // Channels 3, 0, 2, 0 appear in that order in one row. Channel 0 appears twice.
  m.patterns = {Rows({{0x23, 0x40, 1, 0x20, 0x41, 1, 0x22, 0x42, 1, 0x20, 0x43, 1}})};
  Converted r = ToVrk(m);
  ASSERT_TRUE(r.ok) << r.fatal;
  const std::vector<uint8_t> want = {0x23, 0x41, 1, 0x20, 0x42, 1, 0x22, 0x43, 1, 0x20, 0x44, 1, 0};
  EXPECT_EQ(FirstRow(r, want.size()), want);
  // The highest channel is 3, so the count is 4.
  EXPECT_EQ(r.file.max_channel_used, 4);
}

std::vector<uint8_t> Ramp(size_t n) {
  std::vector<uint8_t> d(n);
  // The i / 251 term shifts the values so the sequence does not repeat every 256 bytes, which
  // would hide misplaced blocks.
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return d;
}

// Version 1 stores signed data, so the top bit is flipped: on every byte for 8-bit, and on the
// high byte of each little-endian pair for 16-bit. Versions 0 and 2 copy the data unchanged. The
// sizes sit at and just past 16000 and 32000 bytes, so data copied in pieces must carry its
// remainder correctly.
TEST(S3mSampleData, CopiedOrSignConverted) {
  auto flip8 = [](std::vector<uint8_t> d) {
    for (uint8_t& b : d) b ^= 0x80;
    return d;
  };
  auto flip16 = [](std::vector<uint8_t> d) {
    for (size_t i = 1; i < d.size(); i += 2) d[i] ^= 0x80;
    return d;
  };
  struct Case {
    const char* what;
    uint16_t version;
    uint8_t flags;
    std::vector<uint8_t> data;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"16000 bytes", 2, 0, Ramp(16000), Ramp(16000)},
      {"16001 bytes", 2, 0, Ramp(16001), Ramp(16001)},
      {"32002 bytes", 2, 0, Ramp(32002), Ramp(32002)},
      {"version 1, 8-bit", 1, 0, {0x00, 0xFF, 0x7F, 0x80}, {0x80, 0x7F, 0xFF, 0x00}},
      {"version 1, 16001 bytes", 1, 0, Ramp(16001), flip8(Ramp(16001))},
      {"version 1, 16-bit", 1, 4, {0x00, 0x00, 0xFF, 0x7F, 0x34, 0x80}, {0x00, 0x80, 0xFF, 0xFF, 0x34, 0x00}},
      {"version 1, 16-bit over two chunks", 1, 4, Ramp(32002), flip16(Ramp(32002))},
      {"version 1, stereo 8-bit", 1, 2, {0x00, 0x01, 0xFF, 0xFE}, {0x80, 0x81, 0x7F, 0x7E}},
      {"version 0 copies", 0, 0, {0x00, 0xFF}, {0x00, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S3m m;
    m.version = c.version;
    uint32_t frames = static_cast<uint32_t>(c.data.size());
    // Length is counted in frames, so 2 bytes per frame for 16-bit and twice that again for
    // stereo.
    if (c.flags & 4) frames /= 2;
    if (c.flags & 2) frames /= 2;
    m.instruments = {Instrument().Name("a").Length(frames).Flags(c.flags).Data(c.data),
                     Instrument().Name("b").Length(3).Data({9, 8, 7})};
    Converted r = ToVrk(m);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(SampleData(r, 0), c.expected);
    // The second sample is flipped too in version 1: 9 ^ 0x80 = 0x89.
    std::vector<uint8_t> second = c.version == 1 ? std::vector<uint8_t>{0x89, 0x88, 0x87}
                                                  : std::vector<uint8_t>{9, 8, 7};
    EXPECT_EQ(SampleData(r, 1), second);
    // The file ends right after both samples' data, so nothing else follows.
    EXPECT_EQ(r.vrk.size(), r.file.header.SampleDataOffset + c.expected.size() + 3);
    EXPECT_EQ(r.err, "");
  }
}

TEST(S3mSampleData, MissingOrShortData) {
  // Sample 0 has no data position, sample 1 sits behind it, sample 2 runs
  // past the end of the file.
  S3m m;
  // Sample 0 has loop flag 1 and becomes 5. Sample 2 stores 100 frames, but only 40 bytes follow
  // before the end of the file.
  m.instruments = {Instrument().Name("none").Length(500).Loop(10, 400).Flags(1).NoData(),
                   Instrument().Name("next").Length(4).Data({1, 2, 3, 4}),
                   Instrument().Name("short").Length(100).Loop(2, 90).Data(std::vector<uint8_t>(40, 5))};
  Converted r = ToVrk(m);
  ASSERT_TRUE(r.ok) << r.fatal;
  ASSERT_EQ(r.file.samples.size(), 3u);
  // Without data the sample is cut to nothing, loop included; its flags stay.
  EXPECT_EQ(r.file.samples[0].Length, 0u);
  EXPECT_EQ(r.file.samples[0].LoopStart, 0u);
  EXPECT_EQ(r.file.samples[0].LoopEnd, 0u);
  EXPECT_EQ(r.file.samples[0].Flags, 5);
  // Sample 0 copies nothing, so sample 1's data starts at the first byte of the data section.
  EXPECT_EQ(r.file.sample_data_at[1], r.file.header.SampleDataOffset);
  EXPECT_EQ(SampleData(r, 1), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(r.file.samples[2].Length, 40u);
  EXPECT_EQ(r.file.samples[2].LoopStart, 2u);
  // The loop end is clipped to the 40 bytes actually present. The loop start of 2 fits and stays.
  EXPECT_EQ(r.file.samples[2].LoopEnd, 40u);
  EXPECT_EQ(SampleData(r, 2), std::vector<uint8_t>(40, 5));
  EXPECT_EQ(r.err, "Warning: Sample data ends early!\n");
}

// An AdLib instrument (type 2 and above) holds synthesizer registers where a
// sample holds its length and loop: it is cut to nothing, whatever its data
// position, and the first one of a module is reported once.
TEST(S3mSampleData, AdlibInstrumentsAreCutToNothing) {
  S3m m;
  m.instruments = {
      Instrument().Type(2).Name("organ").Length(0x2A0F1203).Loop(0x7FFFF5F3, 0x0400C0F1).Flags(1),
      Instrument().Name("piano").Length(4).Loop(1, 3).Flags(1).Data({1, 2, 3, 4}),
      Instrument().Type(7).Name("hihat").Length(0x00F2A1B1).Loop(9, 5000).Data({9, 9}),
      Instrument().Type(0).Name("empty").NoData(),
  };
  Converted r = ToVrk(m);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.err, "Warning: AdLib instruments are not converted!\n");
  ASSERT_EQ(r.file.samples.size(), 4u);
  for (size_t i : {0u, 2u, 3u}) {
    SCOPED_TRACE(i);
    const VrkSampleHeader& h = r.file.samples[i];
    EXPECT_EQ(h.Length, 0u);
    EXPECT_EQ(h.LoopStart, 0u);
    EXPECT_EQ(h.LoopEnd, 0u);
  }
  EXPECT_EQ(r.file.samples[0].Flags, 5);  // from the record
  EXPECT_EQ(Text(r.file.samples[0].Name).substr(0, 5), "organ");
  // The sample behind the AdLib record keeps its data and its place.
  EXPECT_EQ(r.file.samples[1].Length, 4u);
  EXPECT_EQ(r.file.samples[1].LoopEnd, 3u);
  EXPECT_EQ(r.file.sample_data_at[1], r.file.header.SampleDataOffset);
  EXPECT_EQ(SampleData(r, 1), (std::vector<uint8_t>{1, 2, 3, 4}));
  // The file ends after piano's 4 bytes, so hihat's two data bytes are not copied.
  EXPECT_EQ(r.vrk.size(), r.file.header.SampleDataOffset + 4u);

  // No AdLib record, no line.
  m.instruments.erase(m.instruments.begin() + 2);
  m.instruments.erase(m.instruments.begin());
  r = ToVrk(m);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.err, "");
}

TEST(S3mSampleData, DataPositionsHaveTwentyFourBits) {
  // Sample data beyond the first MiB: the high byte of the position at
  // record byte 13 says where; the low 16 bits alone point at the module's
  // own header.
  S3m m;
  std::vector<uint8_t> far_data(64);
  for (size_t i = 0; i < far_data.size(); ++i) far_data[i] = static_cast<uint8_t>(0x40 + i);
  m.instruments = {Instrument().Name("near").Length(4).Data({1, 2, 3, 4}),
                   Instrument().Name("far").Length(64).Data(far_data).DataAt(0x100000 + 0x40)};
  const std::vector<uint8_t> bytes = m.Build();
  // The table starts behind the orders. Its second word is instrument 1's record pointer.
  const size_t pointers = 96 + m.orders.size();
  const size_t record = (bytes[pointers + 2] | bytes[pointers + 3] << 8) * 16u;
  // This checks that Build split 0x100040 / 16 = 0x10004 across record bytes 13 to 15 as intended.
  ASSERT_EQ(bytes[record + 13], 0x01);
  ASSERT_EQ(bytes[record + 14] | bytes[record + 15] << 8, 0x0004);
  Converted r = ToVrk(bytes);
  ASSERT_TRUE(r.ok) << r.fatal;
  ASSERT_EQ(r.file.samples.at(1).Length, 64u);
  const uint32_t at = r.file.sample_data_at.at(1);
  EXPECT_EQ(std::vector<uint8_t>(r.vrk.begin() + at, r.vrk.begin() + at + 64), far_data);
  EXPECT_EQ(r.err, "");
}

TEST(S3mSampleData, DataPositionBeyondTheEndIsDataThatEndsEarly) {
  S3m m;
  m.instruments = {Instrument().Name("a").Length(8).Data(std::vector<uint8_t>(8, 1)),
                   Instrument().Name("gone").Length(50).Loop(0, 50)};
  std::vector<uint8_t> bytes = m.Build();
  // Point the second record's data far behind the end of the file.
  const size_t pointers = 96 + m.orders.size();
  const size_t record = (bytes[pointers + 2] | bytes[pointers + 3] << 8) * 16u;
  bytes[record + 14] = 0xFF;
  bytes[record + 15] = 0x7F;
  Converted r = ToVrk(bytes);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.samples.at(1).Length, 0u);
  EXPECT_EQ(r.file.samples.at(1).LoopEnd, 0u);
  EXPECT_EQ(r.err, "Warning: Sample data ends early!\n");
}

TEST(S3mConsole, ProgressLinesInOrder) {
  S3m m;
  // Order 5 names a pattern that is not stored, so a pattern is added. Record b is packed, which
  // brings a warning, and the third record is empty, so it is trimmed.
  m.orders = {0, 5};
  m.patterns = {Rows({}), Rows({})};
  m.instruments = {Instrument().Name("a").Length(2).Data({1, 2}),
                   Instrument().Name("b").Length(2).Packing(1).Data({1, 2}), Instrument()};
  {
    SCOPED_TRACE("log");
    Converted r = ToVrk(m);
    ASSERT_TRUE(r.ok) << r.fatal;
    // The log output here keeps one line per step, with the last number reached.
    EXPECT_EQ(r.out,
              "Converting Sample Header: 2 \n"
              "Converting Pattern: 3 \n"
              "Copying Sample: 1 \n"
              "Conversion complete!\n");
    EXPECT_EQ(r.err, "Warning: VRK format does not support packed instruments\n");
  }
  {
    SCOPED_TRACE("terminal");
    Converted r = ToVrk(m, /*terminal=*/true);
    ASSERT_TRUE(r.ok) << r.fatal;
    const std::vector<std::string> in_order = {
        "Converting Sample Header: 0 ", "Converting Sample Header: 1 ",
        "Converting Sample Header: 2 ", "Converting Pattern: 0 ", "Converting Pattern: 1 ",
        "Converting Pattern: 3 ", "Copying Sample: 0 ", "Copying Sample: 1 ",
        "Conversion complete!\n"};
    size_t at = 0;
    for (const std::string& s : in_order) {
      // Each search starts where the previous match ended, so the lines must appear in this order.
      size_t found = r.out.find(s, at);
      ASSERT_NE(found, std::string::npos) << s << " after " << at << " in " << r.out;
      at = found + s.size();
    }
    // Record 2 is trimmed, so it has no data to copy.
    EXPECT_EQ(r.out.find("Copying Sample: 2 "), std::string::npos) << "trimmed samples move nothing";
    EXPECT_EQ(r.err, "Warning: VRK format does not support packed instruments\n");
  }
  {
    SCOPED_TRACE("version 1");
    m.version = 1;
    Converted r = ToVrk(m);
    ASSERT_TRUE(r.ok) << r.fatal;
    // Version 1 data is sign-converted, so the line reads "Converting" instead of "Copying".
    EXPECT_NE(r.out.find("Converting Sample: 1 \n"), std::string::npos) << r.out;
  }
}

TEST(S3mBadInput, FatalLines) {
  struct Case {
    const char* what;
    std::function<void(S3m&, std::vector<uint8_t>&)> damage;
    std::string fatal;
  };
  // Makes a damage function that overwrites the byte at `at` with v.
  auto header_byte = [](size_t at, uint8_t v) {
    return [=](S3m&, std::vector<uint8_t>& b) { b.at(at) = v; };
  };
  // With one instrument and one pattern, the table holds the instrument pointer at 97 and 98 and
  // the pattern pointer at 99 and 100.
  const size_t pointers = 97;  // behind the one order
  // Each case damages an otherwise valid module in one way. Byte 32 is the order count, 36 the
  // pattern count, and 96 the only order. Cutting to 100 bytes with 200 orders makes the order
  // list end at 296. Cutting to pointers + 3 leaves 3 of the table's 4 bytes. Pointer 0x0FFF
  // places a block at 0xFFF0. Length word 0x1000 asks for 4096 bytes when only 60 remain.
  const Case cases[] = {
      {"no orders", header_byte(32, 0), "Error: The song has no orders!"},
      {"only markers", [](S3m&, std::vector<uint8_t>& b) { b.at(96) = 254; },
       "Error: The song has no orders!"},
      {"no patterns", header_byte(36, 0), "Error: The song has no patterns!"},
      {"file cut in the header", [](S3m&, std::vector<uint8_t>& b) { b.resize(60); },
       "Error: Module header reaches past the end of the file!"},
      {"order list past the end", [](S3m&, std::vector<uint8_t>& b) { b.resize(100); b[32] = 200; },
       "Error: Order list reaches past the end of the file!"},
      {"parapointers past the end", [](S3m&, std::vector<uint8_t>& b) { b.resize(pointers + 3); },
       "Error: Parapointer table reaches past the end of the file!"},
      {"instrument record outside the file",
       [](S3m&, std::vector<uint8_t>& b) { b[pointers] = 0xFF; b[pointers + 1] = 0x0F; },
       "Error: Instrument reaches past the end of the file!"},
      {"pattern outside the file",
       [](S3m&, std::vector<uint8_t>& b) { b[pointers + 2] = 0xFF; b[pointers + 3] = 0x0F; },
       "Error: Pattern reaches past the end of the file!"},
      {"pattern length beyond the file",
       [](S3m&, std::vector<uint8_t>& b) {
         const size_t at = (b[pointers + 2] | b[pointers + 3] << 8) * 16u;
         b.resize(at + 60);
         b[at] = 0x00;
         b[at + 1] = 0x10;
       },
       "Error: Pattern reaches past the end of the file!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    S3m m;
    m.instruments = {Instrument().Name("a")};
    std::vector<uint8_t> bytes = m.Build();
    // The module is passed along as well, although none of these cases change it.
    c.damage(m, bytes);
    Converted r = ToVrk(bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fatal, c.fatal);
    // Each fatal message must also appear on the error stream as a full line.
    EXPECT_NE(r.err.find(c.fatal + "\n"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vrk
