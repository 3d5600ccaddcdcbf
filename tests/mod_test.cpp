// The MOD family converter on small modules built byte by byte: cells and
// effects, sample records, the sample list, orders, pans, FLT8 pattern pairs,
// sample data, console lines, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "convert/frontend.h"
#include "formats/format_table.h"
#include "formats/formats.h"
#include "platform/console.h"
#include "test_util.h"
#include "tracker_compare.h"
#include "vrk/reader.h"

namespace vrk {
namespace {

using test::Bytes;
using test::Converted;

// A MOD module in the making. Patterns are all zero until cells are set;
// Build() appends the sample data behind `patterns` patterns.
class ModBuilder {
 public:
  // Both the 31-sample and the 15-sample layout start from a complete minimal module: a title, one
  // order naming pattern 0 and one pattern block. Only the 31-sample layout gets a signature, at
  // 1080. That offset is 20 title bytes, plus 31 records of 30 bytes (950), plus 130 bytes of song
  // length, the 127 byte and 128 order entries. The 15-sample layout has no signature, so its
  // patterns start at 470 + 130 = 600.
  ModBuilder(int channels = 4, int samples = 31, const char* signature = "M.K.")
      : channels_(channels), samples_(samples) {
    bytes_.At(0).Text("", 20);
    // 15-sample modules carry no signature, so nothing is written there and the pattern area
    // begins directly behind the order table.
    if (samples == 31) bytes_.At(1080).Text(signature);
    // Patterns(1) reserves one block, so Build() puts sample data behind pattern 0 even if no cell
    // is ever set.
    Orders(1, {0});
    Patterns(1);
  }

  ModBuilder& Title(const std::string& raw20) {
    bytes_.At(0).Text(raw20, 20);
    return *this;
  }
  // Sample j (0-based); lengths and loop points in words, as stored.
  ModBuilder& Sample(int j, const std::string& name, unsigned words, unsigned finetune = 0,
                     unsigned volume = 64, unsigned loop_start = 0, unsigned loop_words = 1) {
    // Each record is 30 bytes at 20 + 30 * j: a 22-byte name, then the length, finetune, volume,
    // loop start and loop length. Lengths and loop points are 16-bit big-endian word counts. The
    // default loop_words of 1 is the value the sample table below shows as not looping.
    bytes_.At(20 + 30 * static_cast<size_t>(j))
        .Text(name, 22)
        .U16BE(words)
        .U8(finetune)
        .U8(volume)
        .U16BE(loop_start)
        .U16BE(loop_words);
    return *this;
  }
  ModBuilder& Orders(unsigned song_length, std::vector<unsigned> table) {
    // The whole 128-entry table is rewritten and entries beyond `table` are zeroed. An
    // OrderEntry() call made before Orders() is therefore lost, which is why the tests call
    // OrderEntry() after it.
    bytes_.At(OrderAt()).U8(song_length).U8(127);
    for (size_t k = 0; k < 128; ++k) bytes_.U8(k < table.size() ? table[k] : 0);
    return *this;
  }
  ModBuilder& OrderEntry(size_t k, unsigned pattern) {
    // It writes a single table entry and leaves the song length alone, so an entry can sit past
    // the song length, where only the pattern count should see it.
    bytes_.At(OrderAt() + 2 + k).U8(pattern);
    return *this;
  }
  // The number of pattern blocks stored (4-channel blocks for FLT8).
  ModBuilder& Patterns(int count, size_t block_size = 0) {
    // This only records the size of the pattern area; no cell bytes are written. Build() places
    // the data at the end of this area and cuts the file there. Cells set in a pattern at or
    // beyond `count` are overwritten by sample data or dropped. FLT8 passes 1024 because its
    // blocks hold 4 channels, while PatternSize() would give 2048 for 8.
    pattern_bytes_ = static_cast<size_t>(count) * (block_size ? block_size : PatternSize());
    return *this;
  }
  // A cell at a byte offset inside the pattern area.
  ModBuilder& CellAt(size_t offset, unsigned period, unsigned sample, unsigned effect,
                     unsigned param) {
    // This is the packed 4-byte cell. The high nibble of the sample shares byte 0 with the top 4
    // bits of the 12-bit period, then comes the low period byte, then the low sample nibble with
    // the effect, then the parameter. Example: period 856 (0x358) with sample 0x1F and effect C
    // 0x20 gives 0x13 0x58 0xFC 0x20.
    bytes_.At(PatternAt() + offset)
        .U8((sample & 0xF0) | (period >> 8 & 0x0F))
        .U8(period & 0xFF)
        .U8((sample & 0x0F) << 4 | (effect & 0x0F))
        .U8(param);
    return *this;
  }
  ModBuilder& Cell(int pattern, int row, int ch, unsigned period, unsigned sample,
                   unsigned effect = 0, unsigned param = 0) {
    // This offset assumes the wide layout, where a pattern is 64 rows of `channels` cells.
    // Example: 4 channels, pattern 1, row 10, channel 1 gives 1024 + 41 * 4 = 1188. FLT8 pairs
    // need CellAt() instead.
    return CellAt(static_cast<size_t>(pattern) * PatternSize() +
                      static_cast<size_t>((row * channels_ + ch) * 4),
                  period, sample, effect, param);
  }
  ModBuilder& Data(std::vector<uint8_t> data) {
    data_ = std::move(data);
    return *this;
  }

  // Build() works on a copy, so one builder can produce several files. The resize fixes the length
  // at header, pattern area and data. It pads with zeros when no cell reached the end of the
  // pattern area and trims cells set past it. Example: the default builder gives 1084 + 1024 =
  // 2108 bytes.
  std::vector<uint8_t> Build() const {
    Bytes b = bytes_;
    b.At(PatternAt() + pattern_bytes_).Raw(data_);
    std::vector<uint8_t> out = b.data();
    out.resize(PatternAt() + pattern_bytes_ + data_.size());
    return out;
  }

  // The order area starts at 950 for 31 records and at 470 for 15.
  size_t OrderAt() const { return 20 + 30 * static_cast<size_t>(samples_); }
  size_t PatternAt() const { return samples_ == 15 ? 600 : 1084; }
  // A pattern is 64 rows, each with one 4-byte cell per channel, so 4 channels take 1024 bytes and
  // 8 take 2048.
  size_t PatternSize() const { return 256 * static_cast<size_t>(channels_); }

 private:
  int channels_, samples_;
  Bytes bytes_;
  size_t pattern_bytes_ = 0;
  std::vector<uint8_t> data_;
};

// This calls ConvertMod with the layout given here and skips recognition. The channel and sample
// counts must match how the bytes were built, or the converter reads them under another layout, as
// the scrambled test does on purpose. `terminal` switches the console to the carriage-return
// progress shown in the console test.
Converted ConvertModule(const std::vector<uint8_t>& module, int channels = 4, int samples = 31,
              bool terminal = false) {
  return test::Convert(module, [&](Conversion& c) { ConvertMod(c, channels, samples); }, terminal);
}

// The stored bytes of pattern p: length field and rows.
std::vector<uint8_t> PatternBytes(const Converted& r, size_t p) {
  // at() throws for a pattern index the file does not hold, so a wrong pattern count fails loudly
  // instead of reading past the vector.
  const VrkPattern& pattern = r.file.patterns.at(p);
  auto begin = r.vrk.begin() + pattern.offset;
  return std::vector<uint8_t>(begin, begin + pattern.length);
}

// A 64-row pattern whose first row holds `row0` and the rest nothing.
std::vector<uint8_t> FirstRowOnly(std::vector<uint8_t> row0) {
  // A stored pattern is a 2-byte little-endian length that counts itself, the events of row 0, and
  // one zero end byte for each of the 64 rows. Example: a 3-byte row0 gives 2 + 3 + 64 = 69 (0x45,
  // 0x00), and an empty pattern gives 66.
  const size_t length = 2 + row0.size() + 64;
  std::vector<uint8_t> out(length, 0);
  out[0] = static_cast<uint8_t>(length);
  out[1] = static_cast<uint8_t>(length >> 8);
  std::copy(row0.begin(), row0.end(), out.begin() + 2);
  return out;
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  // Only the top byte is widened to uint32_t before its shift, so shifting a value of 0x80 or more
  // by 24 cannot overflow a signed int.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// ---------------------------------------------------------------------------
// Cells and effects: one cell on channel 1 of row 0, the exact event bytes.

struct CellCase {
  const char* what;
  unsigned period, sample, effect, param;
  // Each event starts with a byte holding the channel in its low bits. 0x20 is added when a note
  // and instrument follow, and 0x40 when an effect and parameter follow. The row's terminating
  // zero is appended by FirstRowOnly().
  std::vector<uint8_t> row0;  // events of row 0, without its end byte
};

// Read from the rows: period 428 gives note byte 0x41, 856 gives 0x31 and 214 gives 0x51. A period
// between two table entries takes the larger one, so 832 reads as 856. Periods off either end
// clamp to 0x21 and 0x6C. Tone portamento and ED add 0x80 to the note byte. Effect 8 becomes 30
// with 0x80 | param >> 3 (0x40 gives 0x88). Fxx of 0x20 or more becomes 31 instead of 15, and C
// above 64 is clamped to 64.
const CellCase kCellCases[] = {
    {"nothing", 0, 0, 0, 0, {}},
    {"instrument only", 0, 3, 0, 0, {0x21, 0x00, 3}},
    {"effect only, no note to mark", 0, 0, 3, 0x10, {0x41, 3, 0x10}},
    {"note with set volume", 428, 1, 0xC, 64, {0x61, 0x41, 1, 12, 64}},
    {"high sample nibble and period nibble", 856, 0x1F, 0, 0, {0x21, 0x31, 0x1F}},
    {"period between two entries takes the larger", 832, 2, 0, 0, {0x21, 0x31, 2}},
    {"period above the table", 2000, 2, 0, 0, {0x21, 0x21, 2}},
    {"period below the table", 30, 2, 0, 0, {0x21, 0x6C, 2}},
    {"arpeggio 0 is no effect", 428, 1, 0, 0, {0x21, 0x41, 1}},
    {"arpeggio", 0, 0, 0, 0x37, {0x41, 16, 0x37}},
    {"portamento up", 0, 0, 1, 0x05, {0x41, 1, 0x05}},
    {"portamento down", 0, 0, 2, 0x06, {0x41, 2, 0x06}},
    {"tone portamento marks the note", 428, 1, 3, 0x08, {0x61, 0xC1, 1, 3, 0x08}},
    {"vibrato", 428, 1, 4, 0x48, {0x61, 0x41, 1, 4, 0x48}},
    {"tone portamento with slide", 428, 1, 5, 0x12, {0x61, 0xC1, 1, 5, 0x12}},
    {"tone portamento with slide 0", 428, 1, 5, 0, {0x61, 0xC1, 1, 3, 0}},
    {"vibrato with slide", 0, 0, 6, 0x03, {0x41, 6, 0x03}},
    {"vibrato with slide 0", 0, 0, 6, 0, {0x41, 4, 0}},
    {"tremolo", 0, 0, 7, 0x44, {0x41, 7, 0x44}},
    {"pan 0x40", 0, 0, 8, 0x40, {0x41, 30, 0x88}},
    {"pan 0", 0, 0, 8, 0x00, {0x41, 30, 0x80}},
    {"pan 127", 0, 0, 8, 0x7F, {0x41, 30, 0x8F}},
    {"pan 0xA4", 0, 0, 8, 0xA4, {0x41, 30, 1}},
    {"pan 0x90 is dropped", 0, 0, 8, 0x90, {}},
    {"pan 0x90 keeps the note", 428, 1, 8, 0x90, {0x21, 0x41, 1}},
    {"sample offset", 428, 1, 9, 0x20, {0x61, 0x41, 1, 9, 0x20}},
    {"volume slide", 0, 0, 0xA, 0x0F, {0x41, 10, 0x0F}},
    {"volume slide 0 is no effect", 0, 0, 0xA, 0, {}},
    {"position jump", 0, 0, 0xB, 0x07, {0x41, 11, 0x07}},
    {"set volume above 64", 0, 0, 0xC, 0x50, {0x41, 12, 64}},
    {"set volume 0", 0, 0, 0xC, 0x00, {0x41, 12, 0}},
    {"pattern break", 0, 0, 0xD, 0x32, {0x41, 13, 0x32}},
    {"E1 fine portamento", 0, 0, 0xE, 0x1A, {0x41, 14, 0x1A}},
    {"E6 pattern loop", 0, 0, 0xE, 0x63, {0x41, 14, 0x63}},
    {"EC note cut", 0, 0, 0xE, 0xC2, {0x41, 14, 0xC2}},
    {"EF passed on", 0, 0, 0xE, 0xF1, {0x41, 14, 0xF1}},
    {"E8 set pan", 0, 0, 0xE, 0x85, {0x41, 30, 0x85}},
    {"E9 retrigger", 0, 0, 0xE, 0x93, {0x41, 18, 3}},
    {"E9 retrigger 0 is dropped", 428, 1, 0xE, 0x90, {0x21, 0x41, 1}},
    {"ED without a note is dropped", 0, 1, 0xE, 0xD3, {0x21, 0, 1}},
    {"ED marks its note", 428, 1, 0xE, 0xD3, {0x61, 0xC1, 1, 14, 0xD3}},
    {"speed 0x1F", 0, 0, 0xF, 0x1F, {0x41, 15, 0x1F}},
    {"tempo 0x20", 0, 0, 0xF, 0x20, {0x41, 31, 0x20}},
};

TEST(ModCells, EventBytes) {
  for (const CellCase& c : kCellCases) {
    SCOPED_TRACE(c.what);
    ModBuilder mod;
    // Records 0 and 1 are declared with zero length, so no sample data follows the pattern. Each
    // cell lands on channel 1 of row 0, which is why every expected first byte ends in 1.
    mod.Sample(0, "s", 0).Sample(1, "s", 0).Cell(0, 0, 1, c.period, c.sample, c.effect, c.param);
    // The whole stored pattern is compared, so an extra event on any other row or channel also
    // fails.
    Converted r = ConvertModule(mod.Build());
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(PatternBytes(r, 0), FirstRowOnly(c.row0));
  }
}

TEST(ModCells, RowsAndChannelsKeepTheirPlaces) {
  // Cells in the last channel of the last row, and in two channels of one row.
  ModBuilder mod(8, 31, "8CHN");
  mod.Sample(0, "s", 0)
      .Cell(0, 63, 7, 214, 1)
      .Cell(0, 10, 0, 0, 0, 0xF, 3)
      .Cell(0, 10, 5, 107, 1, 0xC, 10);
  Converted r = ConvertModule(mod.Build(), 8);
  ASSERT_TRUE(r.ok) << r.fatal;
  std::vector<uint8_t> expected = {0, 0};
  for (int row = 0; row < 64; ++row) {
    if (row == 10) {
      // Events of a row come in channel order. Channel 0 has only Fxx (0x40 | 0). Channel 5 has
      // note and effect (0x60 | 5), and period 107 gives note byte 0x61.
      expected.insert(expected.end(), {0x40, 15, 3, 0x65, 0x61, 1, 12, 10});
    }
    // Channel 7 with a note only: 0x20 | 7, and period 214 gives 0x51.
    if (row == 63) expected.insert(expected.end(), {0x27, 0x51, 1});
    expected.push_back(0);
  }
  // The length is 2 + 8 + 3 + 64 = 77, which fits in the low byte, so the high byte keeps its 0.
  expected[0] = static_cast<uint8_t>(expected.size());
  EXPECT_EQ(PatternBytes(r, 0), expected);
}

// ---------------------------------------------------------------------------
// Sample records.

struct SampleCase {
  const char* what;
  unsigned words, finetune, volume, loop_start, loop_words;
  // These are the expected header values: length and loop points in bytes, with flags, rate and
  // volume as the converter writes them.
  uint32_t length, start, end;
  uint8_t flags;
  uint16_t rate;
  uint8_t vol;
};

// Word counts double into bytes. A loop of 4 words or less (8 bytes) gives flags 4 and an end of 2
// * loop_words, and 5 words or more gives flags 5. The loop end is cut to the length: words
// 90..110 become bytes 180..220, then 180..200. Volume is clamped to 64. Only the low finetune
// nibble counts, so 0xF8 rates as finetune 8 (7894).
const SampleCase kSampleCases[] = {
    {"loop of one word does not loop", 100, 0, 64, 0, 1, 200, 0, 2, 4, 8363, 64},
    {"loop of 8 bytes does not loop", 100, 0, 64, 0, 4, 200, 0, 8, 4, 8363, 64},
    {"loop of 10 bytes loops", 100, 0, 64, 0, 5, 200, 0, 10, 5, 8363, 64},
    {"loop end cut to the length", 100, 0, 64, 90, 20, 200, 180, 200, 5, 8363, 64},
    {"loop start past the length stays", 10, 0, 64, 20, 2, 20, 40, 20, 4, 8363, 64},
    {"volume 70", 10, 0, 70, 0, 1, 20, 0, 2, 4, 8363, 64},
    {"volume 0", 10, 0, 0, 0, 1, 20, 0, 2, 4, 8363, 0},
    {"finetune 0x0F", 10, 0x0F, 32, 0, 1, 20, 0, 2, 4, 8303, 32},
    {"finetune 0xF8 uses the low nibble", 10, 0xF8, 32, 0, 1, 20, 0, 2, 4, 7894, 32},
    {"finetune 7", 10, 0x07, 32, 0, 1, 20, 0, 2, 4, 8797, 32},
    {"longest sample", 0xFFFF, 0, 64, 0, 0xFFFF, 0x1FFFE, 0, 0x1FFFE, 5, 8363, 64},
};

TEST(ModSamples, RecordFields) {
  for (const SampleCase& c : kSampleCases) {
    SCOPED_TRACE(c.what);
    ModBuilder mod;
    mod.Sample(0, "Piano", c.words, c.finetune, c.volume, c.loop_start, c.loop_words)
        .Data(std::vector<uint8_t>(c.words * 2, 0));
    Converted r = ConvertModule(mod.Build());
    ASSERT_TRUE(r.ok) << r.fatal;
    ASSERT_EQ(r.file.samples.size(), 1u);
    const VrkSampleHeader& h = r.file.samples[0];
    EXPECT_EQ(h.Length, c.length);
    EXPECT_EQ(h.LoopStart, c.start);
    EXPECT_EQ(h.LoopEnd, c.end);
    EXPECT_EQ(h.Flags, c.flags);
    EXPECT_EQ(h.C4Rate, c.rate);
    EXPECT_EQ(h.Volume, c.vol);
    EXPECT_EQ(h.Pan, 255);
    // Six bytes are compared so that the NUL behind "Piano" is checked too, not only the text.
    EXPECT_EQ(std::string(h.Name.begin(), h.Name.begin() + 6), std::string("Piano\0", 6));
    EXPECT_TRUE(std::all_of(h.FileName.begin(), h.FileName.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(ModSamples, NamesAndTitleFollowTheTextRule) {
  struct Case {
    std::string raw;  // as stored, zero-padded to the field
    std::string text;
  };
  const Case cases[] = {
      {"  Lead  ", "  Lead"},                      // trailing blanks go, leading stay
      {std::string("A B\0xyz", 7), "A B"},         // up to the first NUL, blanks kept
      {"abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},  // full 20 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string title = c.raw, name = c.raw;
    // Fields without a NUL are padded with blanks, so that the blank rule applies.
    if (title.find('\0') == std::string::npos) title.resize(20, ' ');
    if (name.find('\0') == std::string::npos) name.resize(22, ' ');
    ModBuilder mod;
    mod.Title(title).Sample(0, name, 0);
    Converted r = ConvertModule(mod.Build());
    ASSERT_TRUE(r.ok) << r.fatal;
    // Title and first sample name are held to the same zero-padded 32-byte text. This means the
    // title rule and the name rule are one rule.
    std::array<uint8_t, 32> expected{};
    std::copy(c.text.begin(), c.text.end(), expected.begin());
    EXPECT_EQ(r.file.header.SongTitle, expected);
    EXPECT_EQ(r.file.samples.at(0).Name, expected);
  }
}

TEST(ModSamples, EmptyRecordsAreDroppedFromTheEndOnly) {
  ModBuilder mod;
  // Records 0..28 each get a name and one word; records 29 and 30 stay empty and are expected to
  // be dropped.
  for (int j = 0; j < 29; ++j) mod.Sample(j, "x", 1);
  mod.Sample(5, "", 0);   // empty, but inside the range
  mod.Sample(28, "", 1);  // a length without a name is kept
  // That leaves 28 one-word samples once record 5 is emptied, so 28 * 2 = 56 bytes of data.
  mod.Data(std::vector<uint8_t>(29 * 2 - 2, 0));
  Converted r = ConvertModule(mod.Build());
  ASSERT_TRUE(r.ok) << r.fatal;
  // The last kept record is 28, the nameless one with data, so SampleMax is its index. Record 5
  // stays as an empty slot.
  EXPECT_EQ(r.file.header.SampleMax, 28);
  EXPECT_EQ(r.file.samples[5].Length, 0u);
  EXPECT_EQ(r.file.samples[28].Length, 2u);

  ModBuilder named_empty;
  // Record 12 has a name and no data, and it still holds the list open up to index 12. Records
  // 1..11 in between are empty.
  named_empty.Sample(0, "x", 1).Sample(12, "name only", 0).Data({1, 2});
  r = ConvertModule(named_empty.Build());
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.header.SampleMax, 12);
}

TEST(ModSamples, AllEmptyKeepsEveryRecord) {
  for (int samples : {15, 31}) {
    SCOPED_TRACE(samples);
    ModBuilder mod(4, samples);
    Converted r = ConvertModule(mod.Build(), 4, samples);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.file.header.SampleMax, samples - 1);
    // No record has data, so the file ends exactly where the sample data would begin.
    EXPECT_EQ(r.file.header.SampleDataOffset, r.vrk.size());
  }
}

// ---------------------------------------------------------------------------
// Header, orders and patterns.

TEST(ModSong, HeaderFieldsAndSectionOffsets) {
  ModBuilder mod;
  mod.Title("Song").Sample(0, "a", 2).Sample(1, "b", 1).Orders(2, {0, 0}).Data({1, 2, 3, 4, 5, 6});
  Converted r = ConvertModule(mod.Build());
  ASSERT_TRUE(r.ok) << r.fatal;
  const std::vector<uint8_t>& v = r.vrk;
  EXPECT_EQ(std::string(v.begin() + 36, v.begin() + 44), std::string("Unknown\0", 8));
  EXPECT_EQ(v[113], 64);   // master volume
  EXPECT_EQ(v[114], 6);    // speed
  EXPECT_EQ(v[115], 125);  // tempo
  EXPECT_EQ(v[116], 1);    // playback rules of the Amiga trackers
  EXPECT_EQ(v[117], 0);
  // The header is 157 bytes and each sample header 62. With two records the orders start at 281,
  // the patterns at 283 behind two one-byte orders, and the data at 349 behind the 66-byte empty
  // pattern. The 6 bytes of data (2 + 1 words) then give a file of 355 bytes.
  EXPECT_EQ(Le32(v, 128), 157u);                // sample headers
  EXPECT_EQ(Le32(v, 118), 157u + 2 * 62);       // orders behind two records
  EXPECT_EQ(v[122], 1);                         // OrderMax
  EXPECT_EQ(Le32(v, 123), 157u + 2 * 62 + 2);   // patterns behind two orders
  EXPECT_EQ(v[127], 0);                         // PatternMax
  EXPECT_EQ(Le32(v, 132), 157u + 2 * 62 + 2 + 66);  // one empty pattern
  EXPECT_EQ(v[136], 1);                         // SampleMax
  EXPECT_EQ(Le32(v, 137), 0u);                  // no message
  EXPECT_EQ(Le32(v, 141), 0u);
  EXPECT_TRUE(std::all_of(v.begin() + 145, v.begin() + 157, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(v.size(), 157u + 2 * 62 + 2 + 66 + 6);
}

TEST(ModSong, WholeFileByteForByte) {
  // One sample of 4 words looping from word 1 for 5 words (cut to its end),
  // the other 30 records empty; one pattern with a tone portamento on
  // channel 3.
  ModBuilder mod;
  // Loop start word 1 is byte 2, and 5 words add 10 bytes to give an end of 12, which is cut to
  // the 8-byte length. Finetune 0x0F gives rate 8303 and volume 70 is clamped to 64.
  mod.Title("mod song").Sample(0, "kick", 4, 0x0F, 70, 1, 5).Orders(1, {0});
  mod.Cell(0, 0, 3, 428, 1, 3, 0x20).Data({0x00, 0x01, 0x7F, 0x80, 0xFF, 0xFE, 0x40, 0xC0});
  Converted r = ConvertModule(mod.Build());
  ASSERT_TRUE(r.ok) << r.fatal;

  test::tracker::HandWrittenVrk v;
  v.title = "mod song";
  // Channel 3 holds the only event, so all four channels get pans, in the pattern left, right,
  // right, left.
  v.pans = {0, 15, 15, 0};
  v.master_volume = 64, v.tempo = 6, v.bpm = 125, v.source_format = 1;
  v.sample_headers_at = 157, v.sample_max = 0;
  v.AddSampleHeader({"kick", "", 8, 2, 8, 5, 8303, 64, 255});
  v.order_at = 219, v.order_max = 0;
  v.body.U8(0);
  v.pattern_at = 220, v.pattern_max = 0;
  // The length is 2 + 5 + 64 = 71. The event 0x63 is channel 3 with note and effect, and the note
  // byte 0xC1 is 0x41 marked for tone portamento.
  v.body.U16LE(71).Raw(std::vector<uint8_t>{0x63, 0xC1, 1, 3, 0x20}).Fill(64, 0);
  // The data starts at 220 + 71 = 291, and each byte has its top bit flipped (0x00 to 0x80, 0xFF
  // to 0x7F).
  v.sample_data_at = 291;
  v.body.Raw(std::vector<uint8_t>{0x80, 0x81, 0xFF, 0x00, 0x7F, 0x7E, 0xC0, 0x40});
  EXPECT_EQ(r.vrk, v.Build());
}

TEST(ModSong, PatternCountComesFromTheWholeOrderTable) {
  // Song length 3, and 5 in an entry behind it: six patterns are stored and
  // converted, and the sample data is found behind the sixth.
  ModBuilder mod;
  // The highest entry anywhere in the 128-entry table is 5, so six patterns must be stored even
  // though the song plays only 0, 1, 0.
  mod.Sample(0, "s", 2).Orders(3, {0, 1, 0}).OrderEntry(40, 5).Patterns(6);
  mod.Cell(5, 0, 0, 428, 1).Data({0x00, 0x7F, 0x80, 0xFF});
  Converted r = ConvertModule(mod.Build());
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(r.file.header.PatternMax, 5);
  EXPECT_EQ(PatternBytes(r, 5), FirstRowOnly({0x20, 0x41, 1}));
  // The data is read only behind the sixth 1024-byte block. Finding the flipped bytes at the end
  // shows the converter skipped all six.
  EXPECT_EQ(std::vector<uint8_t>(r.vrk.end() - 4, r.vrk.end()),
            (std::vector<uint8_t>{0x80, 0xFF, 0x00, 0x7F}));
}

TEST(ModSong, FifteenSampleLayout) {
  // In the 15-sample layout the orders sit at 470 and the patterns at 600. The builder writes no
  // signature there.
  ModBuilder mod(4, 15);
  mod.Title("old").Sample(14, "last", 1).Orders(2, {1, 0}).Patterns(2);
  // Sample 15 fits in the low nibble, so byte 0 of the cell carries only period bits.
  mod.Cell(1, 2, 3, 214, 15, 0xC, 32).Data({0x10, 0x90});
  Converted r = ConvertModule(mod.Build(), 4, 15);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.header.SampleMax, 14);
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{1, 0}));
  ASSERT_EQ(r.file.patterns.size(), 2u);
  const VrkRow& row = r.file.patterns[1].rows.at(2);
  ASSERT_EQ(row.events.size(), 1u);
  EXPECT_EQ(row.events[0].channel, 3);
  // Period 214 reads as note byte 0x51, the same as in the 31-sample layout.
  EXPECT_EQ(row.events[0].note, 0x51);
  EXPECT_EQ(row.events[0].instrument, 15);
  EXPECT_EQ(std::vector<uint8_t>(r.vrk.end() - 2, r.vrk.end()), (std::vector<uint8_t>{0x90, 0x10}));
}

TEST(ModSong, PanMapMarksChannelsAboveTheLastUsedOne) {
  struct Case {
    int channels;
    int used_channel;  // the highest channel with an event
    std::vector<uint8_t> head;
  };
  const Case cases[] = {
      {6, 3, {0, 15, 15, 0}},               // silent channels 4 and 5 are unused
      {4, 2, {0, 15, 15}},                  // channel 3 empty in every pattern
      {8, 7, {0, 15, 15, 0, 0, 15, 15, 0}},
      {16, 9, {0, 15, 15, 0, 0, 15, 15, 0, 0, 15}},
      {32, 31, {0, 15, 15, 0, 0, 15, 15, 0, 0, 15, 15, 0, 0, 15, 15, 0,
                0, 15, 15, 0, 0, 15, 15, 0, 0, 15, 15, 0, 0, 15, 15, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    // Each channel count gets the signature that declares it, and any other count (here 4) uses
    // M.K.
    const char* signature = c.channels == 6 ? "6CHN" : c.channels == 8 ? "8CHN"
                            : c.channels == 16 ? "16CH" : c.channels == 32 ? "32CH" : "M.K.";
    ModBuilder mod(c.channels, 31, signature);
    // Channel 0 gets only an instrument and `used_channel` only a set-volume effect. Either kind
    // of event counts as use, and channels above the highest used one get 255.
    mod.Sample(0, "s", 0).Cell(0, 4, 0, 0, 1).Cell(0, 9, c.used_channel, 0, 0, 0xC, 1);
    Converted r = ConvertModule(mod.Build(), c.channels);
    ASSERT_TRUE(r.ok) << r.fatal;
    std::array<uint8_t, 32> expected;
    expected.fill(255);
    std::copy(c.head.begin(), c.head.end(), expected.begin());
    EXPECT_EQ(r.file.header.PanMap, expected);
  }
}

TEST(ModSong, Flt8PatternsArePairsOfFourChannelBlocks) {
  // Orders name the first block of each pair: 0, 2, 0, and 3 behind the song
  // (the second block of pattern 1), so two 8-channel patterns of two blocks.
  ModBuilder mod(8, 31, "FLT8");
  // FLT8 stores each 8-channel pattern as two 4-channel blocks, and the orders name the even
  // block. Entry 3, behind the song length, names the second block of pattern 1. That gives two
  // patterns and four stored blocks.
  mod.Sample(0, "s", 1).Orders(3, {0, 2, 0}).OrderEntry(3, 3).Patterns(4, 1024);
  // Inside a block a cell sits at (row * 4 + channel) * 4. The odd block of a pair supplies
  // channels 4..7, so channel 1 of block 1 becomes channel 5.
  mod.CellAt(0 * 1024 + (5 * 4 + 2) * 4, 428, 1, 0, 0)   // block 0: pattern 0, channel 2
      .CellAt(1 * 1024 + (5 * 4 + 1) * 4, 214, 1, 0, 0)  // block 1: pattern 0, channel 5
      .CellAt(2 * 1024 + (63 * 4 + 0) * 4, 0, 0, 0xF, 4)  // block 2: pattern 1, channel 0
      .CellAt(3 * 1024 + (0 * 4 + 3) * 4, 0, 0, 0xC, 9)   // block 3: pattern 1, channel 7
      .Data({0x01, 0x02});
  Converted r = ConvertModule(mod.Build(), 8);
  ASSERT_TRUE(r.ok) << r.fatal;
  // Block numbers are halved into pattern numbers: 0, 2, 0 becomes 0, 1, 0.
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(r.file.header.PatternMax, 1);
  ASSERT_EQ(r.file.patterns.size(), 2u);
  const auto& row5 = r.file.patterns[0].rows.at(5).events;
  ASSERT_EQ(row5.size(), 2u);
  EXPECT_EQ(row5[0].channel, 2);
  EXPECT_EQ(row5[0].note, 0x41);
  EXPECT_EQ(row5[1].channel, 5);
  EXPECT_EQ(row5[1].note, 0x51);
  const auto& row0 = r.file.patterns[1].rows.at(0).events;
  ASSERT_EQ(row0.size(), 1u);
  EXPECT_EQ(row0[0].channel, 7);
  const auto& row63 = r.file.patterns[1].rows.at(63).events;
  ASSERT_EQ(row63.size(), 1u);
  EXPECT_EQ(row63[0].channel, 0);
  EXPECT_EQ(r.file.max_channel_used, 8);
  // The sample data stands behind the four blocks.
  EXPECT_EQ(std::vector<uint8_t>(r.vrk.end() - 2, r.vrk.end()), (std::vector<uint8_t>{0x81, 0x82}));
}

TEST(ModSong, EightChannelSignaturesOtherThanFlt8UseTheWideLayout) {
  // With 8 channels under these signatures the patterns are 2048 bytes and the orders are not
  // halved, so order 2 still names pattern 2.
  for (const char* signature : {"8CHN", "OCTA", "M.K."}) {
    SCOPED_TRACE(signature);
    ModBuilder mod(8, 31, signature);
    mod.Sample(0, "s", 0).Orders(1, {2}).Patterns(3).Cell(2, 1, 6, 428, 1);
    Converted r = ConvertModule(mod.Build(), 8);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{2}));
    ASSERT_EQ(r.file.patterns.size(), 3u);
    ASSERT_EQ(r.file.patterns[2].rows.at(1).events.size(), 1u);
    EXPECT_EQ(r.file.patterns[2].rows[1].events[0].channel, 6);
  }
}

// ---------------------------------------------------------------------------
// Sample data.

TEST(ModData, SignFlippedAcrossChunksAndSamples) {
  // 20000 bytes cross a 16000-byte chunk; the second sample follows at once.
  std::vector<uint8_t> data(20000 + 4);
  // The values vary with both i and i / 256, so a byte moved, dropped or repeated would land on a
  // different value.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 256);
  ModBuilder mod;
  // Record 0 is 10000 words (20000 bytes), record 1 is empty and record 2 is 2 words. That
  // accounts for the 4 extra bytes.
  mod.Sample(0, "big", 10000).Sample(1, "", 0).Sample(2, "small", 2).Data(data);
  Converted r = ConvertModule(mod.Build());
  ASSERT_TRUE(r.ok) << r.fatal;
  ASSERT_EQ(r.file.sample_data_at.size(), 3u);
  // An empty sample takes no room, so it starts where the next sample does.
  EXPECT_EQ(r.file.sample_data_at[1], r.file.sample_data_at[2]);
  ASSERT_EQ(r.vrk.size(), r.file.header.SampleDataOffset + data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    // XOR with 0x80 flips the sign bit, which turns the stored signed bytes into the converted
    // form.
    ASSERT_EQ(r.vrk[r.file.header.SampleDataOffset + i], data[i] ^ 0x80) << "byte " << i;
  }
}

// ---------------------------------------------------------------------------
// Console.

TEST(ModConsole, ProgressLinesInOrder) {
  ModBuilder mod;
  // Record 1 is empty between two kept records. The order names pattern 1, so two patterns are
  // stored, and there are two one-word samples of data.
  mod.Sample(0, "a", 1).Sample(2, "c", 1).Orders(1, {1}).Patterns(2).Data({0, 0, 0, 0});
  Converted log = ConvertModule(mod.Build());
  ASSERT_TRUE(log.ok) << log.fatal;
  // Outside a terminal only the last count of each block is printed. Every one of the 31 header
  // records is counted, and three sample records remain after trimming.
  EXPECT_EQ(log.out,
            "Converting Sample Header: 30 \n"
            "Converting Pattern: 1 \n"
            "Converting Sample: 2 \n"
            "Conversion complete!\n");
  EXPECT_EQ(log.err, "");

  Converted screen = ConvertModule(mod.Build(), 4, 31, /*terminal=*/true);
  ASSERT_TRUE(screen.ok) << screen.fatal;
  std::string expected;
  // In a terminal each count is a line ending in a carriage return, and a newline closes the
  // block.
  for (int j = 0; j <= 30; ++j) expected += "Converting Sample Header: " + std::to_string(j) + " \r";
  expected += "\n";
  expected += "Converting Pattern: 0 \rConverting Pattern: 1 \r\n";
  expected += "Converting Sample: 0 \rConverting Sample: 1 \rConverting Sample: 2 \r\n";
  expected += "Conversion complete!\n";
  EXPECT_EQ(screen.out, expected);
}

// ---------------------------------------------------------------------------
// Damaged and out-of-range modules.

TEST(ModBadInput, ShortFilesStopNamingTheStructure) {
  ModBuilder mod;
  mod.Sample(0, "s", 4).Orders(2, {0, 1}).Patterns(2).Data(std::vector<uint8_t>(8, 1));
  const std::vector<uint8_t> whole = mod.Build();
  // The pattern area starts at 1084 and holds two 1024-byte blocks, so the sample data starts at
  // 3132.
  const size_t patterns_at = 1084, sample_data_at = 1084 + 2 * 1024;
  // The progress shown before the fatal line: the blocks finished, and the
  // last count of the block cut short.
  const std::string headers = "Converting Sample Header: 30 \n";
  struct Case {
    size_t length;
    const char* fatal;
    std::string out;
  };
  // Cut points: below 20 the title is short, 20..949 falls in the records, and 950..1079 in the
  // 130-byte order area. From 1080 on the pattern check fails until both blocks are whole. A block
  // cut short prints no count, but a finished block (at 1084 + 1024) prints pattern 0 first.
  const Case cases[] = {
      {0, "Error: Module header reaches past the end of the file!", ""},
      {19, "Error: Module header reaches past the end of the file!", ""},
      {20, "Error: Sample header reaches past the end of the file!", "Converting Sample Header: 0 \n"},
      {20 + 30 * 31 - 1, "Error: Sample header reaches past the end of the file!", headers},
      {20 + 30 * 31, "Error: Order list reaches past the end of the file!", headers},
      {20 + 30 * 31 + 129, "Error: Order list reaches past the end of the file!", headers},
      {20 + 30 * 31 + 130, "Error: Pattern reaches past the end of the file!", headers},
      {patterns_at, "Error: Pattern reaches past the end of the file!", headers},
      {patterns_at + 1023, "Error: Pattern reaches past the end of the file!", headers},
      {patterns_at + 1024, "Error: Pattern reaches past the end of the file!",
       headers + "Converting Pattern: 0 \n"},
      {sample_data_at - 1, "Error: Pattern reaches past the end of the file!",
       headers + "Converting Pattern: 0 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(c.length));
    Converted r = ConvertModule(cut);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fatal, c.fatal);
    // The fatal line is also the only text on the error stream, followed by a newline.
    EXPECT_EQ(r.err, std::string(c.fatal) + "\n");
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(ModBadInput, SampleDataEndingEarlyIsCut) {
  ModBuilder mod;
  // Record a claims 3 words (6 bytes). Record b claims 8 words, with its loop from byte 4 to byte
  // 16. The 9 bytes of data leave 3 for b after a's 6.
  mod.Sample(0, "a", 3, 0, 64, 0, 3).Sample(1, "b", 8, 0, 64, 2, 6).Data({1, 2, 3, 4, 5, 6, 7, 8, 9});
  Converted r = ConvertModule(mod.Build());
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.err, "Warning: Sample data ends early!\n");
  ASSERT_EQ(r.file.samples.size(), 2u);
  EXPECT_EQ(r.file.samples[0].Length, 6u);
  EXPECT_EQ(r.file.samples[1].Length, 3u);      // 16 claimed, 3 present
  EXPECT_EQ(r.file.samples[1].LoopStart, 3u);   // 4 cut to 3
  EXPECT_EQ(r.file.samples[1].LoopEnd, 3u);     // 16 cut to 3
  EXPECT_EQ(r.file.samples[1].Flags, 5);        // flags unchanged
  // These are b's three bytes, 7, 8 and 9, with their top bits flipped.
  EXPECT_EQ(std::vector<uint8_t>(r.vrk.end() - 3, r.vrk.end()), (std::vector<uint8_t>{0x87, 0x88, 0x89}));
}

TEST(ModBadInput, SongLengthOutOfRange) {
  ModBuilder none;
  // A song length of 0 is fatal even though the table holds entries.
  none.Orders(0, {0});
  Converted r = ConvertModule(none.Build());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.fatal, "Error: The song has no orders!");

  // Above 128 the song is cut to the table's 128 entries.
  ModBuilder many;
  std::vector<unsigned> table(128);
  // The entries cycle 0, 1, 2, so three patterns are needed. Entry 127 is 127 % 3 = 1, which shows
  // the table was read to its end.
  for (size_t k = 0; k < table.size(); ++k) table[k] = static_cast<unsigned>(k % 3);
  many.Orders(200, table).Patterns(3);
  r = ConvertModule(many.Build());
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.err, "Warning: Song length above 128, only 128 orders kept!\n");
  EXPECT_EQ(r.file.header.OrderMax, 127);
  ASSERT_EQ(r.file.orders.size(), 128u);
  EXPECT_EQ(r.file.orders[127], 127 % 3);
  EXPECT_EQ(r.file.header.PatternMax, 2);
}

// Damaged headers, orders, cells and lengths, read under every layout the
// front end can choose: each run ends in a valid file (Convert checks it) or
// one fatal line.
TEST(ModBadInput, ScrambledModulesEndCleanly) {
  ModBuilder mod;
  // The base module is well formed: a looped sample with finetune 3, a second record, three orders
  // and three patterns of cells spread over rows, channels and effects.
  mod.Sample(0, "a", 300, 3, 40, 10, 100).Sample(3, "b", 50).Orders(3, {0, 2, 1}).Patterns(3);
  for (int row = 0; row < 64; row += 3) {
    mod.Cell(row % 3, row, row % 4, 113 + row * 10, 1 + row % 4, row % 16, row * 4);
  }
  mod.Data(std::vector<uint8_t>(700, 0x55));
  const std::vector<uint8_t> base = mod.Build();
  const struct {
    int channels, samples;
  } layouts[] = {{4, 15}, {4, 31}, {6, 31}, {8, 31}, {16, 31}, {32, 31}};

  // A fixed seed makes every run change the same bytes, so a failing variant can be reproduced.
  uint32_t seed = 20240611;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    // The low bits of this generator repeat with short periods, so they are shifted away.
    return seed >> 8;
  };
  for (int variant = 0; variant < 200; ++variant) {
    std::vector<uint8_t> bytes = base;
    // Between 1 and 8 bytes change per variant.
    const int changes = 1 + static_cast<int>(next() % 8);
    for (int k = 0; k < changes; ++k) {
      // Mostly the header and order table, sometimes anywhere.
      const size_t at = next() % 4 ? next() % 1100 : next() % bytes.size();
      bytes[at] = static_cast<uint8_t>(next());
    }
    // Every fourth variant is also truncated, to a length below the full size.
    if (variant % 4 == 0) bytes.resize(next() % bytes.size());
    // FLT8 at 1080 makes the 8-channel run take the block-pair path on the same damaged bytes.
    if (variant % 10 == 0) bytes[1080] = 'F', bytes[1081] = 'L', bytes[1082] = 'T', bytes[1083] = '8';
    for (const auto& layout : layouts) {
      SCOPED_TRACE("variant " + std::to_string(variant) + ", " + std::to_string(layout.channels) +
                   " channels, " + std::to_string(layout.samples) + " samples");
      // Each variant is read under every layout, including ones that do not match how it was
      // built.
      Converted r = ConvertModule(bytes, layout.channels, layout.samples);
      if (!r.ok) {
        // A failed run must report only through a line that starts with "Error: ".
        EXPECT_EQ(r.fatal.rfind("Error: ", 0), 0u) << r.fatal;
      }
    }
  }
}

// What the program does with a module of that name: recognition, then the
// converter it picks.
MemoryConversion ConvertNamed(const std::vector<uint8_t>& module, const std::string& name) {
  // The console text is discarded; the result carries the format code, the converted flag, the
  // file and any fatal line.
  StringTextOut out, err;
  Console console(out, err, false);
  return ConvertInMemory(module, name, console);
}

// The signatures later trackers wrote: each is recognised as the channel
// count it stands for and converted exactly as the MOD converter converts
// that count, whatever the file is named; the events of its last channel
// land on that channel, and the pans of its channels go left, right, right,
// left.
TEST(ModSignatures, LaterSignaturesConvertAsTheirChannelCount) {
  struct Signature {
    std::string text;
    int channels;
  };
  std::vector<Signature> signatures;
  // This gives 1..9CHN without 4, 6 and 8 (6 signatures) and 10..32CH without 16 and 32 (21). With
  // CD81, OKTA and TDZ1..3 that makes the 32 checked below.
  for (int n = 1; n <= 9; ++n) {
    if (n != 4 && n != 6 && n != 8) signatures.push_back({std::to_string(n) + "CHN", n});
  }
  for (int n = 10; n <= 32; ++n) {
    if (n != 16 && n != 32) signatures.push_back({std::to_string(n) + "CH", n});
  }
  signatures.push_back({"CD81", 8});
  signatures.push_back({"OKTA", 8});
  for (int n = 1; n <= 3; ++n) signatures.push_back({"TDZ" + std::to_string(n), n});
  ASSERT_EQ(signatures.size(), 32u);

  for (const Signature& sig : signatures) {
    SCOPED_TRACE(sig.text);
    const int last = sig.channels - 1;
    ModBuilder m(sig.channels, 31, sig.text.c_str());
    // The last channel gets a note with set volume on row 0, and channel 0 a note on row 1. This
    // puts both edges of the channel range in the pattern.
    m.Sample(0, "s", 2).Cell(0, 0, last, 428, 1, 0xC, 0x20).Cell(0, 1, 0, 214, 1).Data({0, 0x7F, 0x80, 0xFF});
    const std::vector<uint8_t> bytes = m.Build();

    Converted direct = ConvertModule(bytes, sig.channels, 31);
    ASSERT_TRUE(direct.ok) << direct.fatal;
    // One name has no module extension and one has MOD as a prefix. The signature alone must
    // decide the format, and the output must equal the direct conversion byte for byte.
    for (const char* name : {"x.dat", "x.mod", "MOD.X"}) {
      SCOPED_TRACE(name);
      MemoryConversion run = ConvertNamed(bytes, name);
      EXPECT_EQ(run.format, ModFormatCode(sig.channels));
      ASSERT_TRUE(run.converted) << run.fatal_line;
      EXPECT_EQ(run.vrk, direct.vrk);
    }

    // The bytes the layout calls for.
    const std::vector<uint8_t> row0 = {static_cast<uint8_t>(last | 0x60), 0x41, 1, 12, 0x20};
    std::vector<uint8_t> expected = {0, 0};
    expected.insert(expected.end(), row0.begin(), row0.end());
    expected.push_back(0);
    // Row 1 has channel 0 with a note only (0x20, period 214 as 0x51, sample 1), then its end
    // byte. 62 empty rows follow.
    expected.insert(expected.end(), {0x20, 0x51, 1, 0});
    expected.insert(expected.end(), 62, 0);
    expected[0] = static_cast<uint8_t>(expected.size());
    EXPECT_EQ(PatternBytes(direct, 0), expected);
    const uint8_t kPans[] = {0, 15, 15, 0};
    for (int ch = 0; ch < 32; ++ch) {
      // The pans repeat left, right, right, left from channel 0 up to the last channel, and every
      // channel above the count gets 255.
      EXPECT_EQ(direct.file.header.PanMap[static_cast<size_t>(ch)], ch <= last ? kPans[ch % 4] : 255) << ch;
    }
    EXPECT_EQ(direct.file.header.SampleHeaderOffset, 157u);
    // There is one 62-byte sample header and one one-byte order behind the 157-byte header.
    EXPECT_EQ(direct.file.header.PatternOffset, 157u + 62u + 1u);
    const uint32_t data = direct.file.header.SampleDataOffset;
    // The data is 0, 0x7F, 0x80, 0xFF with each sign bit flipped.
    EXPECT_EQ(std::vector<uint8_t>(direct.vrk.begin() + data, direct.vrk.end()),
              (std::vector<uint8_t>{0x80, 0xFF, 0x00, 0x7F}));
  }
}

// A 15-sample module converts to the same bytes under any name: a ".MOD"
// name by the name rule, any other by its plausible contents.
TEST(ModSignatures, FifteenSampleModulesUnderAnyName) {
  ModBuilder m(4, 15);
  m.Title("old song").Sample(0, "bass", 2).Cell(0, 0, 0, 428, 1, 0xC, 0x20).Data({1, 2, 3, 4});
  const std::vector<uint8_t> bytes = m.Build();
  Converted direct = ConvertModule(bytes, 4, 15);
  ASSERT_TRUE(direct.ok) << direct.fatal;
  // These names cover the module extension, another extension, none, a prefix and a path. Each
  // must produce the bytes of the direct conversion.
  for (const char* name : {"tune.mod", "tune.nst", "TUNE", "mod.tune", "dir/tune.bin"}) {
    SCOPED_TRACE(name);
    MemoryConversion run = ConvertNamed(bytes, name);
    EXPECT_EQ(run.format, kFormatMod15);
    ASSERT_TRUE(run.converted) << run.fatal_line;
    EXPECT_EQ(run.vrk, direct.vrk);
  }
  // Contents that are no module stay unrecognised under any name but ".MOD".
  std::vector<uint8_t> loud = bytes;
  // A record volume of 200 makes the header implausible, so only the name rule can still pick MOD.
  loud[20 + 25] = 200;  // volume
  // The contents fail the check, and the name gives no rule, so recognition ends with this line.
  EXPECT_EQ(ConvertNamed(loud, "tune.nst").fatal_line, "Unrecognized file format!");
  // A name ending in ".mod" is taken as a 15-sample module without the check.
  EXPECT_EQ(ConvertNamed(loud, "tune.mod").format, kFormatMod15);
}

}  // namespace
}  // namespace vrk
