// The STM converter on small modules built byte by byte (header, instrument
// records, orders, cells and commands, sample data and its positions,
// console lines, damaged files), and on the real modules of the corpus,
// checked against an independent read through libxmp.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "test_util.h"
#include "vrk/periods.h"
#include "vrk/reader.h"
#include "tracker_compare.h"
#include "xmp_reference.h"

namespace vrk {
namespace {

using test::Bytes;
using test::Converted;
using test::tracker::OneRowPattern;
using test::tracker::PatternBytes;

using Cell = std::vector<uint8_t>;

// A 4-byte cell from its fields: volume 0..127 is split over b1 and b2.
Cell StmCell(unsigned note, unsigned instrument, unsigned volume, unsigned command = 0,
             unsigned param = 0) {
  return {static_cast<uint8_t>(note), static_cast<uint8_t>(instrument << 3 | (volume & 7)),
          static_cast<uint8_t>((volume >> 3) << 4 | (command & 15)), static_cast<uint8_t>(param)};
}

// The empty cell as Scream Tracker writes it: no note, no instrument,
// volume 65 (none), no command.
const Cell kEmptyCell = StmCell(255, 0, 65);

struct StmInstrument {
  std::string file_name;
  unsigned length = 0;
  unsigned loop_start = 0;
  unsigned loop_end = 0xFFFF;
  unsigned volume = 64;
  unsigned rate = 8448;
  unsigned position = 0;  // 16-byte units
};

// An STM module in the making: patterns of 4-byte empty cells unless cells
// are set; Build() writes the patterns, then `data` behind them.
class StmBuilder {
 public:
  StmBuilder() { patterns_.assign(1, std::vector<Cell>(256, kEmptyCell)); }

  StmBuilder& Title(const std::string& raw20) { title_ = raw20; return *this; }
  StmBuilder& Type(unsigned type) { type_ = type; return *this; }
  StmBuilder& Tempo(unsigned tempo) { tempo_ = tempo; return *this; }
  StmBuilder& Volume(unsigned volume) { volume_ = volume; return *this; }
  // The pattern count byte; the stored patterns follow it unless told apart.
  StmBuilder& Patterns(int count) {
    count_byte_ = static_cast<unsigned>(count);
    patterns_.assign(static_cast<size_t>(count), std::vector<Cell>(256, kEmptyCell));
    return *this;
  }
  StmBuilder& CountByte(unsigned count) { count_byte_ = count; return *this; }
  StmBuilder& Instrument(int j, StmInstrument ins) {
    instruments_[static_cast<size_t>(j)] = std::move(ins);
    return *this;
  }
  // Orders as stored: 128 bytes, the rest filled with 99.
  StmBuilder& Orders(std::vector<uint8_t> orders) {
    orders_ = std::move(orders);
    return *this;
  }
  StmBuilder& Set(int pattern, int row, int ch, Cell cell) {
    patterns_[static_cast<size_t>(pattern)][static_cast<size_t>(row * 4 + ch)] = std::move(cell);
    return *this;
  }
  StmBuilder& Data(std::vector<uint8_t> data) {
    data_ = std::move(data);
    return *this;
  }

  // Where the sample data begins (behind the patterns as stored).
  size_t DataAt() const {
    size_t at = 1168;
    for (const auto& pattern : patterns_) {
      for (const Cell& cell : pattern) at += cell.size();
    }
    return at;
  }

  std::vector<uint8_t> Build() const {
    Bytes b;
    b.At(0).Text(title_, 20).Text("!Scream!", 8).U8(0x1A).U8(type_).U8(2).U8(21);
    b.U8(tempo_).U8(count_byte_).U8(volume_).Fill(13, 0);
    for (const StmInstrument& ins : instruments_) {
      b.Text(ins.file_name, 12).U8(0).U8(0).U16LE(ins.position).U16LE(ins.length);
      b.U16LE(ins.loop_start).U16LE(ins.loop_end).U8(ins.volume).U8(0).U16LE(ins.rate);
      b.Fill(6, 0);
    }
    for (size_t k = 0; k < 128; ++k) b.U8(k < orders_.size() ? orders_[k] : 99);
    for (const auto& pattern : patterns_) {
      for (const Cell& cell : pattern) b.Raw(cell);
    }
    b.Raw(data_);
    return b.data();
  }

 private:
  std::string title_ = "song";
  unsigned type_ = 2, tempo_ = 0x60, volume_ = 64, count_byte_ = 1;
  std::array<StmInstrument, 31> instruments_{};
  std::vector<uint8_t> orders_{0};
  std::vector<std::vector<Cell>> patterns_;
  std::vector<uint8_t> data_;
};

Converted ConvertStmBytes(const std::vector<uint8_t>& module) {
  return test::Convert(module, [](Conversion& c) { ConvertStm(c); });
}

Converted ConvertStmBytes(const StmBuilder& builder) { return ConvertStmBytes(builder.Build()); }

std::string Text(const std::array<uint8_t, 32>& field) {
  return std::string(field.begin(), field.end());
}

std::vector<uint8_t> Ramp(size_t length, uint8_t first) {
  std::vector<uint8_t> v(length);
  for (size_t i = 0; i < length; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

std::vector<uint8_t> Flipped(std::vector<uint8_t> v) {
  for (uint8_t& b : v) b ^= 0x80;
  return v;
}

TEST(StmHeader, FieldsAndSectionOrder) {
  Converted r = ConvertStmBytes(StmBuilder().Tempo(0x63).Volume(48).Patterns(2).Orders({1, 0}));
  ASSERT_TRUE(r.ok) << r.fatal;
  const VrkHeader& h = r.file.header;
  EXPECT_EQ(h.Tempo, 6);
  EXPECT_EQ(h.Bpm, 123);  // tempo factor 3 at speed 6: 49 ticks a second
  EXPECT_EQ(h.MasterVolume, 48);
  EXPECT_EQ(h.SourceFormat, 1);
  EXPECT_EQ(h.PatternMax, 1);
  EXPECT_EQ(Text(h.SongMusician), std::string("Unknown") + std::string(25, '\0'));
  // Sample headers, orders, patterns, sample data, one after the other.
  EXPECT_EQ(h.SampleHeaderOffset, 157u);
  EXPECT_EQ(h.OrderOffset, 157u + (h.SampleMax + 1u) * 62u);
  EXPECT_EQ(h.PatternOffset, h.OrderOffset + h.OrderMax + 1u);
  EXPECT_EQ(h.SampleDataOffset, h.PatternOffset + 2u * 66u);
  EXPECT_EQ(h.MessageOffset, 0u);
  EXPECT_EQ(h.MessageLength, 0u);
}

TEST(StmHeader, WholeFileByteForByte) {
  // One instrument of 20 bytes (its loop end 65535 lies past it), an empty
  // one behind it, one pattern with a marked note, a volume and a 253 cell.
  StmBuilder b;
  b.Title("tiny").Tempo(0x60).Volume(64);
  b.Instrument(0, {"a.smp", 20, 0, 0xFFFF, 48, 8448});
  b.Set(0, 0, 0, StmCell(0x24, 1, 33, 7, 0x10)).Set(0, 1, 2, {253});
  b.Data(Ramp(20, 0x7C));
  Converted r = ConvertStmBytes(b);
  ASSERT_TRUE(r.ok) << r.fatal;

  test::tracker::HandWrittenVrk v;
  v.title = "tiny";
  v.pans = {0};  // only channel 0 plays
  v.master_volume = 64, v.tempo = 6, v.bpm = 125, v.source_format = 1;
  v.sample_headers_at = 157, v.sample_max = 0;
  v.AddSampleHeader({"a.smp", "", 20, 0, 0, 4, 8448, 48, 17});
  v.order_at = 219, v.order_max = 0;
  v.body.U8(0);
  v.pattern_at = 220, v.pattern_max = 0;
  // G marks note 0x45; the command takes the first slot, the volume the second.
  v.body.U16LE(73).Raw(std::vector<uint8_t>{0x60, 0xC5, 1, 0x23, 0x10, 0x4C, 33}).Fill(64, 0);
  v.sample_data_at = 293;
  v.body.Raw(Flipped(Ramp(20, 0x7C)));
  EXPECT_EQ(r.vrk, v.Build());
}

TEST(StmHeader, TitleText) {
  struct Case {
    std::string raw;  // the 20 bytes at offset 0
    std::string title;
  };
  const Case cases[] = {
      {std::string("abc\0def", 7), "abc"},
      {"Twenty letters here!", "Twenty letters here!"},
      {"Blanks at the end   ", "Blanks at the end"},
      {std::string("\0xyz", 4), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    std::vector<uint8_t> module = StmBuilder().Build();
    std::copy(c.raw.begin(), c.raw.end(), module.begin());
    Converted r = ConvertStmBytes(module);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(Text(r.file.header.SongTitle), c.title + std::string(32 - c.title.size(), '\0'));
  }
}

TEST(StmHeader, FileTypeOtherThanTwoIsNotAModule) {
  for (unsigned type : {0u, 1u, 3u}) {
    SCOPED_TRACE(type);
    Converted r = ConvertStmBytes(StmBuilder().Type(type));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fatal, "Error: Not a module!");
    EXPECT_EQ(r.err, "Error: Not a module!\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(StmOrders, ListEndsAtTheFirst99) {
  struct Case {
    std::vector<uint8_t> stored;
    std::vector<uint8_t> written;
  };
  std::vector<uint8_t> full(128);
  for (size_t k = 0; k < full.size(); ++k) full[k] = static_cast<uint8_t>(k % 3);
  const Case cases[] = {
      {{0, 1, 2, 99, 5}, {0, 1, 2}},
      {{2}, {2}},
      {full, full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.stored));
    Converted r = ConvertStmBytes(StmBuilder().Patterns(3).Orders(c.stored));
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.file.orders, c.written);
    EXPECT_EQ(r.file.header.OrderMax, c.written.size() - 1);
    EXPECT_EQ(r.file.header.PatternMax, 2);
  }
}

TEST(StmOrders, OrdersNamingAMissingPatternPlayAnAddedEmptyPattern) {
  StmBuilder b;
  b.Patterns(2).Orders({0, 5, 1, 2, 98}).Set(1, 0, 0, StmCell(0x20, 1, 65));
  Converted r = ConvertStmBytes(b);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{0, 2, 1, 2, 2}));
  ASSERT_EQ(r.file.header.PatternMax, 2);
  EXPECT_EQ(PatternBytes(r, 2), PatternEncoder::EmptyPattern(64));
  // The stored patterns are untouched.
  EXPECT_EQ(r.file.patterns[1].rows[0].events.size(), 1u);
  // The count shown for the added pattern is the new number of patterns.
  EXPECT_NE(r.out.find("Converting Pattern: 3 \n"), std::string::npos) << r.out;

  Converted none = ConvertStmBytes(StmBuilder().Patterns(2).Orders({0, 1}));
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.file.header.PatternMax, 1);
}

TEST(StmOrders, NoOrdersOrNoPatternsStop) {
  Converted no_orders = ConvertStmBytes(StmBuilder().Orders({99, 0, 1}));
  EXPECT_FALSE(no_orders.ok);
  EXPECT_EQ(no_orders.fatal, "Error: The song has no orders!");

  Converted no_patterns = ConvertStmBytes(StmBuilder().Patterns(0));
  EXPECT_FALSE(no_patterns.ok);
  EXPECT_EQ(no_patterns.fatal, "Error: The song has no patterns!");
}

TEST(StmSamples, RecordFields) {
  struct Case {
    unsigned length, loop_start, loop_end;
    uint32_t want_loop_end;
    uint8_t want_flags;
  };
  const Case cases[] = {
      {1000, 10, 65535, 0, 4},  // no loop: the end lies past the sample
      {1000, 10, 19, 19, 5},    // 9 bytes loop
      {1000, 10, 18, 18, 4},    // 8 bytes do not
      {1000, 0, 1000, 1000, 5}, // loop end at the very end stays
      {1000, 10, 1001, 0, 4},
      {1000, 500, 100, 100, 4}, // end before start: no loop
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " " << c.loop_start << " " << c.loop_end);
    StmBuilder b;
    b.Instrument(0, {"kick.smp", c.length, c.loop_start, c.loop_end, 70, 8363});
    b.Data(std::vector<uint8_t>(c.length, 0));
    Converted r = ConvertStmBytes(b);
    ASSERT_TRUE(r.ok) << r.fatal;
    const VrkSampleHeader& s = r.file.samples.at(0);
    EXPECT_EQ(std::string(s.Name.begin(), s.Name.end()), "kick.smp" + std::string(24, '\0'));
    EXPECT_EQ(s.FileName, (std::array<uint8_t, 12>{}));
    EXPECT_EQ(s.Length, c.length);
    EXPECT_EQ(s.LoopStart, c.loop_start);
    EXPECT_EQ(s.LoopEnd, c.want_loop_end);
    EXPECT_EQ(s.Flags, c.want_flags);
    EXPECT_EQ(s.C4Rate, 8363);
    EXPECT_EQ(s.Volume, 70);  // no limit
    EXPECT_EQ(s.Pan, 17);
  }
}

TEST(StmSamples, NamesFollowTheTitleRule) {
  struct Case {
    std::string raw;  // the 12 file-name bytes
    std::string name;
  };
  const Case cases[] = {
      {"TWELVE.CHARS", "TWELVE.CHARS"},
      {"snare       ", "snare"},
      {"snare   ", "snare   "},  // blanks before a zero byte stay
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    StmBuilder b;
    b.Instrument(0, {c.raw, 0});
    Converted r = ConvertStmBytes(b);
    ASSERT_TRUE(r.ok) << r.fatal;
    const VrkSampleHeader& s = r.file.samples.at(0);
    EXPECT_EQ(std::string(s.Name.begin(), s.Name.end()), c.name + std::string(32 - c.name.size(), '\0'));
  }
}

TEST(StmSamples, EmptyRecordsAreDroppedFromTheEndOnly) {
  StmBuilder b;
  for (int j = 0; j < 26; ++j) {
    std::string name;
    if (j != 3) name.append("s").append(std::to_string(j));
    b.Instrument(j, {name, 0});
  }
  Converted r = ConvertStmBytes(b);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.header.SampleMax, 25);
  EXPECT_TRUE(r.file.samples[3].IsEmpty());  // an empty record inside the range stays

  // A length without a name is kept too.
  StmBuilder c;
  c.Instrument(28, {"", 16}).Data(std::vector<uint8_t>(16, 0));
  Converted kept = ConvertStmBytes(c);
  ASSERT_TRUE(kept.ok) << kept.fatal;
  EXPECT_EQ(kept.file.header.SampleMax, 28);

  // Nothing to keep: every record stays.
  Converted all_empty = ConvertStmBytes(StmBuilder());
  ASSERT_TRUE(all_empty.ok) << all_empty.fatal;
  EXPECT_EQ(all_empty.file.header.SampleMax, 30);
}

// One cell at row 0 of channel `ch`, the rest empty, gives row 0 of the
// VRK pattern as `row0` (event bytes without the row end).
struct CellCase {
  const char* what;
  int ch;
  Cell cell;
  std::vector<uint8_t> row0;
};

TEST(StmCells, EventBytes) {
  const CellCase cases[] = {
      {"note, instrument, volume", 0, StmCell(0x24, 3, 33), {0x60, 0x45, 3, 0x4C, 33}},
      {"volume 0 is a volume", 1, StmCell(0x24, 3, 0), {0x61, 0x45, 3, 0x4C, 0}},
      {"volume 64", 0, StmCell(0x24, 3, 64), {0x60, 0x45, 3, 0x4C, 64}},
      {"volume 65 is none", 0, StmCell(0x24, 3, 65), {0x20, 0x45, 3}},
      {"volume 127 is none", 0, StmCell(0x24, 3, 127), {0x20, 0x45, 3}},
      {"volume without a note", 2, StmCell(255, 0, 33), {0x42, 0x4C, 33}},
      {"254 carries no note nor instrument", 3, StmCell(254, 5, 65), {}},
      {"255 drops the instrument too", 0, StmCell(255, 7, 10), {0x40, 0x4C, 10}},
      {"instrument without a note", 0, StmCell(0x30, 31, 65), {0x20, 0x51, 31}},
      {"note without an instrument", 0, StmCell(0x0B, 0, 65), {0x20, 0x2C, 0}},
      {"octave above 7 is folded", 0, StmCell(0x62, 1, 65), {0x20, 0x73, 1}},
      {"highest note byte", 0, StmCell(0xFA, 1, 65), {0x20, 0x7B, 1}},
      {"semitone nibble 12 is C of the next octave", 0, StmCell(0x2C, 4, 65), {0x20, 0x51, 4}},
      {"semitone nibble 15 is D# of the next octave", 0, StmCell(0x1F, 4, 65), {0x20, 0x44, 4}},
      {"semitone nibble 15 in octave 14 folds into 7", 0, StmCell(0xEF, 4, 65), {0x20, 0x74, 4}},
      {"carried note marked", 0, StmCell(0x2C, 4, 65, 7, 1), {0x60, 0xD1, 4, 3, 1}},
      {"command then volume", 0, StmCell(0x24, 3, 40, 4, 0x12), {0x60, 0x45, 3, 0x2A, 0x12, 0x4C, 40}},
      {"command only", 1, StmCell(255, 0, 65, 2, 7), {0x41, 0x0B, 7}},
      {"tone portamento marks the note", 0, StmCell(0x24, 1, 65, 7, 0x20), {0x60, 0xC5, 1, 3, 0x20}},
      {"tone portamento without a note", 0, StmCell(255, 0, 65, 7, 0x20), {0x40, 3, 0x20}},
      {"tone porta and slide marks too", 0, StmCell(0x24, 1, 65, 12, 0x04), {0x60, 0xC5, 1, 5, 0x04}},
      {"marked note with volume", 0, StmCell(0x24, 1, 20, 12, 0), {0x60, 0xC5, 1, 0x23, 0, 0x4C, 20}},
  };
  for (const CellCase& c : cases) {
    SCOPED_TRACE(c.what);
    Converted r = ConvertStmBytes(StmBuilder().Set(0, 0, c.ch, c.cell));
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(PatternBytes(r, 0), OneRowPattern(c.row0));
  }
}

TEST(StmCells, CommandTable) {
  struct Case {
    unsigned command, x;
    std::vector<uint8_t> effect;  // effect byte and parameter, empty for none
  };
  const Case cases[] = {
      {0, 0x33, {}},         {1, 0x50, {15, 5}},     {1, 0, {}},
      // A factor without a speed: speed 0, and the tempo, which a factor of
      // 6 or more at speed 0 leaves at 50 ticks a second.
      {1, 0x0F, {0x2F, 0, 0x5F, 125}},
      {2, 3, {11, 3}},       {3, 0x10, {13, 0x10}},  {4, 0x0F, {10, 0x0F}}, {4, 0, {}},
      {5, 0x22, {2, 0x22}},  {6, 0x22, {1, 0x22}},   {7, 0, {3, 0}},      {8, 0x48, {4, 0x48}},
      {9, 0x31, {8, 0x31}},  {10, 0, {16, 0}},       {10, 0x37, {16, 0x37}},
      {11, 0, {4, 0}},       {11, 0x0A, {6, 0x0A}},  {12, 0, {3, 0}},     {12, 0xA0, {5, 0xA0}},
      {13, 0x11, {}},        {14, 0x11, {}},         {15, 0x11, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "command " << c.command << " x " << c.x);
    Converted r = ConvertStmBytes(StmBuilder().Set(0, 0, 1, StmCell(255, 0, 65, c.command, c.x)));
    ASSERT_TRUE(r.ok) << r.fatal;
    std::vector<uint8_t> row0;
    if (!c.effect.empty()) {
      row0 = {0x41};
      row0.insert(row0.end(), c.effect.begin(), c.effect.end());
    }
    EXPECT_EQ(PatternBytes(r, 0), OneRowPattern(row0));
  }
}

// The tempo byte: ticks per row in the high nibble; the low nibble slows
// the tick rate from 50 Hz by floor(step x factor / 16) Hz, the step falling
// with the speed (140, 50, 25, 15, 10, 7, 6, 4, 3, 3, 2, 2, 2, 2, 1, 1).
// Beats per minute are 2.5 x rate; below 32 the speed and the beats grow
// together by the smallest whole factor that reaches 32.
TEST(StmTiming, TempoByteGivesSpeedAndBeats) {
  struct Case {
    unsigned byte;
    uint8_t speed, bpm;
  };
  const Case cases[] = {
      {0x60, 6, 125},  {0x00, 0, 125},  {0xFF, 15, 125},  // 15 x 1 / 16 slows nothing
      {0x63, 6, 123},                                     // 49 Hz: 122.5 rounds up
      {0x6F, 6, 113},                                     // 45 Hz
      {0x10, 1, 125},  {0x11, 1, 118},                    // 47 Hz
      {0x1C, 1, 33},                                      // 13 Hz: 32.5
      {0x1D, 2, 50},                                      // 10 Hz: 25, times 2
      {0x1E, 2, 35},                                      // 7 Hz: 17.5, times 2
      {0x1F, 4, 40},                                      // 4 Hz: 10, times 4
      {0x2F, 2, 68},                                      // 27 Hz: 67.5
      {0x04, 0, 38},                                      // 15 Hz
      {0x05, 0, 32},                                      // 7 Hz: speed 0 cannot grow
      {0x06, 0, 125},                                     // no rate left: ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tempo byte " << std::hex << c.byte);
    Converted r = ConvertStmBytes(StmBuilder().Tempo(c.byte));
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.file.header.Tempo, c.speed);
    EXPECT_EQ(r.file.header.Bpm, c.bpm);
    // The same byte as command A, in a song with a tempo factor.
    Converted a = ConvertStmBytes(StmBuilder().Tempo(0x61).Set(0, 0, 0, StmCell(255, 0, 65, 1, c.byte)));
    ASSERT_TRUE(a.ok) << a.fatal;
    const std::vector<uint8_t> row0 =
        c.byte == 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>{0x40, 0x2F, c.speed, 0x5F, c.bpm};
    EXPECT_EQ(PatternBytes(a, 0), OneRowPattern(row0));
  }
}

// In a song with a tempo factor every command A sets the tempo beside the
// speed, in its cell's second slot; where the cell's volume holds that
// slot, the tempo goes to the first other channel of the row whose cell
// has a slot free, in the first slot there; a row of full cells keeps the
// speed alone. Without a factor anywhere, A carries its speed alone.
TEST(StmTiming, CommandACarriesItsTempo) {
  StmBuilder song;
  song.Set(0, 0, 0, StmCell(255, 0, 65, 1, 0x63));  // A63 alone
  song.Set(0, 1, 0, StmCell(255, 0, 20, 1, 0x60));  // A60 with a volume
  song.Set(0, 1, 1, StmCell(0x24, 1, 65));          // a note: both slots free
  song.Set(0, 1, 2, StmCell(255, 0, 10));           // a volume
  song.Set(0, 2, 0, StmCell(255, 0, 30, 1, 0x1F));  // A1F with a volume
  for (int ch = 1; ch < 4; ++ch) song.Set(0, 2, ch, StmCell(255, 0, 5, 4, 0x01));
  song.Set(0, 3, 0, StmCell(255, 0, 9, 1, 0x1D));   // A1D with a volume
  song.Set(0, 3, 1, StmCell(255, 0, 7));            // a volume: the first slot is free
  Converted r = ConvertStmBytes(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  Bytes want;
  want.U16LE(114);
  want.U8(0x40).U8(0x2F).U8(6).U8(0x5F).U8(123).U8(0);
  want.U8(0x40).U8(0x2F).U8(6).U8(0x4C).U8(20);
  want.U8(0x61).U8(0x45).U8(1).U8(0x1F).U8(125);
  want.U8(0x42).U8(0x4C).U8(10).U8(0);
  want.U8(0x40).U8(0x2F).U8(4).U8(0x4C).U8(30);
  for (unsigned ch = 1; ch < 4; ++ch) want.U8(0x40 + ch).U8(0x2A).U8(1).U8(0x4C).U8(5);
  want.U8(0);
  want.U8(0x40).U8(0x2F).U8(2).U8(0x4C).U8(9);
  want.U8(0x41).U8(0x3F).U8(50).U8(0x4C).U8(7).U8(0);
  want.Fill(60, 0);
  EXPECT_EQ(PatternBytes(r, 0), want.data());

  // No factor in the song: the speed alone; a factor in the header alone
  // is enough for the tempo.
  for (unsigned header : {0x60u, 0x62u}) {
    SCOPED_TRACE(header);
    Converted plain = ConvertStmBytes(StmBuilder().Tempo(header).Set(0, 0, 1, StmCell(255, 0, 65, 1, 0x50)));
    ASSERT_TRUE(plain.ok) << plain.fatal;
    const std::vector<uint8_t> row0 = header == 0x60 ? std::vector<uint8_t>{0x41, 0x0F, 5}
                                                     : std::vector<uint8_t>{0x41, 0x2F, 5, 0x5F, 125};
    EXPECT_EQ(PatternBytes(plain, 0), OneRowPattern(row0));
  }
}

TEST(StmCells, NotePitchesAgreeWithLibxmp) {
  // Semitone nibbles above 11 included: a player pitches the note byte as
  // 12 * octave + semitone, and the converted note must stand at that pitch.
  const std::vector<uint8_t> notes = {0x00, 0x0B, 0x24, 0x2C, 0x1F, 0x30, 0x3B, 0x4D, 0x4E, 0x1C};
  StmBuilder b;
  b.Instrument(0, {"s", 16}).Data(std::vector<uint8_t>(16, 0));
  for (size_t row = 0; row < notes.size(); ++row) {
    b.Set(0, static_cast<int>(row), 0, StmCell(notes[row], 1, 65));
  }
  const test::XmpModule xmp = test::tracker::LoadBytesWithXmp(b.Build(), "notes.stm");
  ASSERT_TRUE(xmp.loaded) << xmp.error;
  Converted r = ConvertStmBytes(b);
  ASSERT_TRUE(r.ok) << r.fatal;
  for (size_t row = 0; row < notes.size(); ++row) {
    SCOPED_TRACE(testing::Message() << "source note " << std::hex << int(notes[row]));
    const std::vector<PatternEvent>& events = r.file.patterns[0].rows[row].events;
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].has_note);
    ASSERT_NE(events[0].note, kNoNote);
    EXPECT_EQ(test::tracker::XmpNoteOf(events[0].note), xmp.events.at(0).at(row).at(0).note);
  }
}

TEST(StmCells, SingleByteCellsAreEmpty) {
  // Row 0 holds 253, 251, 252 and a 4-byte cell; the cells behind the single
  // bytes must still be read from the right place.
  for (uint8_t single : {uint8_t{253}, uint8_t{251}, uint8_t{252}}) {
    SCOPED_TRACE(static_cast<int>(single));
    StmBuilder b;
    b.Set(0, 0, 0, {single}).Set(0, 0, 1, {253}).Set(0, 0, 2, {single});
    b.Set(0, 0, 3, StmCell(0x24, 2, 65)).Set(0, 1, 0, StmCell(0x13, 1, 65));
    Converted r = ConvertStmBytes(b);
    ASSERT_TRUE(r.ok) << r.fatal;
    const VrkPattern& p = r.file.patterns.at(0);
    ASSERT_EQ(p.rows.size(), 64u);
    ASSERT_EQ(p.rows[0].events.size(), 1u);
    EXPECT_EQ(p.rows[0].events[0].channel, 3);
    EXPECT_EQ(p.rows[0].events[0].note, 0x45);
    ASSERT_EQ(p.rows[1].events.size(), 1u);
    EXPECT_EQ(p.rows[1].events[0].note, 0x34);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("ASD"), std::string::npos);
  }
}

TEST(StmCells, PanMapFollowsTheChannelsUsed) {
  struct Case {
    std::vector<int> channels;
    std::array<uint8_t, 4> pans;
  };
  const Case cases[] = {
      {{}, {255, 255, 255, 255}},
      {{1}, {0, 15, 255, 255}},
      {{0, 3}, {0, 15, 15, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.channels));
    StmBuilder b;
    b.Patterns(2).Orders({0, 1});
    for (int ch : c.channels) b.Set(1, 63, ch, StmCell(0x24, 1, 65));
    Converted r = ConvertStmBytes(b);
    ASSERT_TRUE(r.ok) << r.fatal;
    const auto& map = r.file.header.PanMap;
    EXPECT_EQ(std::vector<uint8_t>(map.begin(), map.begin() + 4),
              std::vector<uint8_t>(c.pans.begin(), c.pans.end()));
    EXPECT_TRUE(std::all_of(map.begin() + 4, map.end(), [](uint8_t v) { return v == 255; }));
  }
}

std::vector<uint8_t> SampleData(const Converted& r, size_t i) {
  const uint32_t at = r.file.sample_data_at.at(i);
  return std::vector<uint8_t>(r.vrk.begin() + at, r.vrk.begin() + at + r.file.samples.at(i).Length);
}

TEST(StmData, BackToBackWithPaddingToSixteenBytes) {
  // No record has a position: samples follow the patterns, each padded to a
  // multiple of 16 bytes counted from its own start.
  struct Case {
    unsigned first_length;
    size_t padding;
  };
  const Case cases[] = {{100, 12}, {96, 0}, {1, 15}, {17, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_length);
    StmBuilder b;
    b.Instrument(0, {"a", c.first_length}).Instrument(1, {"b", 0}).Instrument(2, {"c", 40});
    std::vector<uint8_t> data = Ramp(c.first_length, 1);
    data.insert(data.end(), c.padding, 0xEE);
    std::vector<uint8_t> third = Ramp(40, 0x70);
    data.insert(data.end(), third.begin(), third.end());
    b.Data(data);
    Converted r = ConvertStmBytes(b);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(SampleData(r, 0), Flipped(Ramp(c.first_length, 1)));
    EXPECT_EQ(SampleData(r, 2), Flipped(third));
    EXPECT_EQ(r.err, "");
  }
}

TEST(StmData, LastSampleNeedsNoPadding) {
  StmBuilder b;
  b.Instrument(0, {"a", 5}).Data({1, 2, 3, 4, 5});
  Converted r = ConvertStmBytes(b);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(SampleData(r, 0), Flipped({1, 2, 3, 4, 5}));
  EXPECT_EQ(r.err, "");
}

TEST(StmData, PositionsOfTheRecordsAreUsed) {
  // Data stored in reverse order with a gap; a sample with a length but no
  // position has no data; an empty record's stale position is ignored.
  StmBuilder b;
  const size_t data_at = b.DataAt();  // 1168 + 1024, a multiple of 16
  const unsigned base = static_cast<unsigned>(data_at / 16);
  b.Instrument(0, {"first", 20, 0, 0xFFFF, 64, 8448, base + 4});
  b.Instrument(1, {"no position", 50, 10, 40});
  b.Instrument(2, {"second", 30, 0, 30, 64, 8448, base});
  b.Instrument(3, {"", 0, 0, 0xFFFF, 64, 8448, 7});
  std::vector<uint8_t> data(64 + 20, 0x55);
  std::vector<uint8_t> second = Ramp(30, 0x10), first = Ramp(20, 0x90);
  std::copy(second.begin(), second.end(), data.begin());
  std::copy(first.begin(), first.end(), data.begin() + 64);
  b.Data(data);
  Converted r = ConvertStmBytes(b);
  ASSERT_TRUE(r.ok) << r.fatal;
  ASSERT_EQ(r.file.header.SampleMax, 2);
  EXPECT_EQ(SampleData(r, 0), Flipped(first));
  EXPECT_EQ(r.file.samples[1].Length, 0u);
  EXPECT_EQ(r.file.samples[1].LoopStart, 0u);
  EXPECT_EQ(r.file.samples[1].LoopEnd, 0u);
  EXPECT_EQ(SampleData(r, 2), Flipped(second));
  EXPECT_EQ(r.file.samples[2].Flags, 5);
  EXPECT_EQ(r.err, "");
}

TEST(StmData, StalePositionsOfEmptyRecordsLeaveTheDataBackToBack) {
  StmBuilder b;
  b.Instrument(0, {"a", 16}).Instrument(1, {"", 0, 0, 0, 64, 8448, 300}).Instrument(2, {"c", 8});
  std::vector<uint8_t> data = Ramp(16, 0);
  std::vector<uint8_t> third = Ramp(8, 0x40);
  data.insert(data.end(), third.begin(), third.end());
  b.Data(data);
  Converted r = ConvertStmBytes(b);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.samples[0].Length, 16u);
  EXPECT_EQ(SampleData(r, 2), Flipped(third));
}

TEST(StmConsole, ProgressLinesInOrder) {
  StmBuilder b;
  b.Patterns(3).Orders({0, 1, 2}).Instrument(0, {"a", 4}).Instrument(4, {"e", 4});
  b.Data(std::vector<uint8_t>(32, 0));
  Converted r = ConvertStmBytes(b);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.out,
            "Converting Sample Header: 30 \n"
            "Converting Pattern: 2 \n"
            "Converting Sample: 4 \n"
            "Conversion complete!\n");
  EXPECT_EQ(r.err, "");
}

TEST(StmBadInput, ShortFilesStopNamingTheStructure) {
  StmBuilder b;
  b.Patterns(2).Orders({0, 1});
  const std::vector<uint8_t> module = b.Build();
  struct Case {
    size_t size;
    const char* fatal;
  };
  const Case cases[] = {
      {0, "Error: Module header reaches past the end of the file!"},
      {40, "Error: Module header reaches past the end of the file!"},
      {48 + 32 * 5 + 3, "Error: Sample header reaches past the end of the file!"},
      {1100, "Error: Order list reaches past the end of the file!"},
      {1168 + 1024 + 1000, "Error: Pattern reaches past the end of the file!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Converted r = ConvertStmBytes(std::vector<uint8_t>(module.begin(), module.begin() + c.size));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fatal, c.fatal);
  }
}

TEST(StmBadInput, SampleDataEndingEarlyIsCut) {
  StmBuilder b;
  b.Instrument(0, {"a", 100, 10, 90}).Instrument(1, {"b", 50}).Data(Ramp(60, 0));
  Converted r = ConvertStmBytes(b);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.samples[0].Length, 60u);
  EXPECT_EQ(r.file.samples[0].LoopStart, 10u);
  EXPECT_EQ(r.file.samples[0].LoopEnd, 60u);
  EXPECT_EQ(r.file.samples[0].Flags, 5);
  EXPECT_EQ(r.file.samples[1].Length, 0u);
  EXPECT_EQ(SampleData(r, 0), Flipped(Ramp(60, 0)));
  EXPECT_EQ(r.err, "Warning: Sample data ends early!\nWarning: Sample data ends early!\n");
}

TEST(StmBadInput, SamplePositionsPastTheEndAreDataThatEndsEarly) {
  // A cut file: the first sample lies in it, the second is cut, the third
  // and fourth would begin behind its end (the third far behind). The
  // conversion goes on with what is there, as when the data is back to back.
  StmBuilder b;
  const unsigned base = static_cast<unsigned>(b.DataAt() / 16);
  b.Instrument(0, {"a", 16, 0, 16, 64, 8448, base});
  b.Instrument(1, {"b", 32, 4, 30, 64, 8448, base + 1});
  b.Instrument(2, {"c", 16, 2, 12, 64, 8448, 0xFFF0});
  b.Instrument(3, {"d", 16, 0, 0xFFFF, 64, 8448, base + 3});
  b.Instrument(4, {"e", 16, 0, 0xFFFF, 64, 8448, base});
  b.Data(Ramp(16 + 20, 0));
  Converted r = ConvertStmBytes(b);
  ASSERT_TRUE(r.ok) << r.fatal;
  ASSERT_EQ(r.file.samples.size(), 5u);
  EXPECT_EQ(SampleData(r, 0), Flipped(Ramp(16, 0)));
  EXPECT_EQ(SampleData(r, 1), Flipped(Ramp(20, 16)));
  EXPECT_EQ(r.file.samples[1].LoopStart, 4u);
  EXPECT_EQ(r.file.samples[1].LoopEnd, 20u);
  for (size_t i : {size_t{2}, size_t{3}}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.file.samples[i].Length, 0u);
    EXPECT_EQ(r.file.samples[i].LoopStart, 0u);
    EXPECT_EQ(r.file.samples[i].LoopEnd, 0u);
  }
  EXPECT_EQ(r.file.samples[2].Flags, 5);  // flags unchanged
  // A later sample may still lie inside the file.
  EXPECT_EQ(SampleData(r, 4), Flipped(Ramp(16, 0)));
  EXPECT_EQ(r.err, "Warning: Sample data ends early!\n"
                   "Warning: Sample data ends early!\n"
                   "Warning: Sample data ends early!\n");
}

TEST(StmBadInput, TruncationSweepOverACorpusModule) {
  const std::vector<std::string> files = test::CorpusFiles("stm");
  if (files.empty()) GTEST_SKIP() << "no corpus";
  // Every length through the header, tables and first patterns, then coarser.
  test::tracker::ExpectTruncationsAreClean(test::ReadFileBytes(files.front()),
                                           [](Conversion& c) { ConvertStm(c); }, 3000, 997);
}

TEST(StmCorpus, AgreesWithAnIndependentRead) {
  const std::vector<std::string> files = test::CorpusFiles("stm");
  if (files.empty()) GTEST_SKIP() << "no corpus";
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> module = test::ReadFileBytes(path);
    Converted r = ConvertStmBytes(module);
    ASSERT_TRUE(r.ok) << r.fatal;
    test::tracker::ExpectProgramWrites(path, r.vrk);
    const test::XmpModule xmp = test::LoadWithXmp(path);
    ASSERT_TRUE(xmp.loaded) << xmp.error;
    const VrkHeader& h = r.file.header;
    const int stored = module[33];

    EXPECT_EQ(test::tracker::OrdersOfStoredPatterns(r.file.orders, stored), xmp.orders);
    const bool names_added =
        std::find(r.file.orders.begin(), r.file.orders.end(), stored) != r.file.orders.end();
    EXPECT_EQ(h.PatternMax, names_added ? stored : stored - 1);
    if (names_added) {
      EXPECT_EQ(PatternBytes(r, static_cast<size_t>(stored)), PatternEncoder::EmptyPattern(64));
    }
    // libxmp takes the speed nibble alone; a tempo factor that slows the
    // rate below 32 beats per minute multiplies it.
    ASSERT_GT(xmp.speed, 0);
    EXPECT_EQ(h.Tempo % xmp.speed, 0);
    EXPECT_GE(h.Tempo, xmp.speed);

    // Sample lengths (8-bit: frames are bytes). libxmp keeps the length of
    // a record without a data position in a file whose records have
    // positions; no data of it is stored, so here it has none.
    auto record = [&](size_t i, size_t at) {
      return module[48 + 32 * i + at] | module[48 + 32 * i + at + 1] << 8;
    };
    bool positioned = false;
    for (size_t i = 0; i < 31; ++i) positioned = positioned || (record(i, 16) && record(i, 14));
    std::vector<bool> no_data(r.file.samples.size());
    for (size_t i = 0; i < r.file.samples.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_LT(i, xmp.samples.size());
      no_data[i] = positioned && record(i, 14) == 0;
      EXPECT_EQ(static_cast<int>(r.file.samples[i].Length), no_data[i] ? 0 : xmp.samples[i].length);
    }
    test::tracker::ExpectSampleDataAgrees(r, path, no_data);

    // Cells: a note byte of 254 or 255 drops the instrument, which libxmp
    // keeps.
    ASSERT_EQ(xmp.channels, 4);
    test::tracker::ExpectCellsAgree(r.file, xmp, stored, 4,
                                    {.volumes = true, .instrument_needs_note = true});
  }
}

}  // namespace
}  // namespace vrk
