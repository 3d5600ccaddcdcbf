// The STX converter: a module built byte by byte gives exactly the bytes its
// layout calls for, with and without length words before the patterns, and
// the corpus module agrees with libxmp's reading of it.
#include <gtest/gtest.h>
#include <xmp.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "convert/frontend.h"
#include "convert/recognize.h"
#include "formats/formats.h"
#include "platform/console.h"
#include "test_util.h"
#include "tracker_compare.h"
#include "vrk/effects.h"
#include "vrk/reader.h"
#include "xmp_reference.h"

namespace vrk {
namespace {

using test::Bytes;
using test::Converted;

// A small STX module: header, channel table with the orders, pattern and
// instrument tables, instrument records, patterns and sample data, each
// block on a 16-byte boundary.
struct Stx {
  std::string title = "Stx song";
  uint8_t global_volume = 48;
  uint8_t tempo = 0x60;  // speed 6
  std::array<uint8_t, 32> settings{};  // all 0: every channel plays
  std::vector<uint8_t> orders{0, 255};
  std::vector<std::vector<uint8_t>> patterns;  // packed events
  bool length_words = false;
  struct Sample {
    std::string name;
    std::vector<uint8_t> data;  // signed
    uint32_t loop_start = 0, loop_end = 0;
    uint8_t flags = 0;
    uint32_t rate = 8363;
  };
  std::vector<Sample> samples;

  // Rounds up to the next multiple of 16, since every table offset is stored divided by 16: 116
  // becomes 128, and 144 stays 144.
  static size_t Align(size_t n) { return (n + 15) / 16 * 16; }

  // Works out the whole layout first and only then writes. For SmallModule: pattern table at
  // Align(64 + 32 + 5*4) = 128, instrument table at Align(128 + 4) = 144, records at 160 and 240,
  // and pattern 0 at 320. Pattern 0 is 75 bytes (77 with its length word) and ends at 400; pattern
  // 1 is 66 bytes (68) and ends at 480. Sample data sits at 480 and 496. The offsets match with or
  // without length words.
  std::vector<uint8_t> Build() const {
    const size_t channel_table = 64;
    const size_t pattern_table = Align(channel_table + 32 + 5 * orders.size());
    const size_t instrument_table = Align(pattern_table + 2 * patterns.size());
    size_t at = Align(instrument_table + 2 * samples.size());
    std::vector<size_t> record_at, pattern_at, data_at;
    // Each instrument record is 80 bytes: the fields up to the rate, then the name at +48 and
    // "SCRS" at +76.
    for (size_t i = 0; i < samples.size(); ++i, at += 80) record_at.push_back(at);
    for (const auto& p : patterns) {
      pattern_at.push_back(at);
      // A length word adds two bytes before the pattern's packed events.
      at = Align(at + p.size() + (length_words ? 2 : 0));
    }
    for (const Sample& s : samples) {
      data_at.push_back(at);
      at = Align(at + s.data.size());
    }
    // The header always gives pattern 0's size plus two, whether or not the patterns carry length
    // words. patterns.at(0) throws if there are no patterns.
    const uint16_t size0 = static_cast<uint16_t>(patterns.at(0).size() + 2);

    Bytes b;
    b.At(0).Text(title, 20).Text("!Scream!");
    // Offsets 28 and 30; the three table parapointers follow at 32, 34 and 36, which the
    // damaged-file cases overwrite.
    b.U16LE(size0).U16LE(0);
    b.U16LE(static_cast<unsigned>(pattern_table / 16));
    b.U16LE(static_cast<unsigned>(instrument_table / 16));
    b.U16LE(static_cast<unsigned>(channel_table / 16));
    // Offsets 38 to 47 hold global volume at 42 and tempo at 43. The pattern, sample and order
    // counts follow at 48, 50 and 52.
    b.U16LE(0).U16LE(0).U8(global_volume).U8(tempo).U16LE(1).U16LE(0);
    b.U16LE(static_cast<unsigned>(patterns.size()));
    b.U16LE(static_cast<unsigned>(samples.size()));
    b.U16LE(static_cast<unsigned>(orders.size()));
    b.At(60).Text("SCRM");
    b.At(channel_table).Raw(settings);
    // Each order takes five bytes (the order and four zero bytes), matching the 5 * orders.size()
    // in the layout.
    for (uint8_t order : orders) b.U8(order).U32LE(0);
    b.At(pattern_table);
    // Division is exact because every block start went through Align.
    for (size_t a : pattern_at) b.U16LE(static_cast<unsigned>(a / 16));
    b.At(instrument_table);
    for (size_t a : record_at) b.U16LE(static_cast<unsigned>(a / 16));
    for (size_t i = 0; i < samples.size(); ++i) {
      const Sample& s = samples[i];
      // Record layout: type byte, 12-character file name, a zero byte, then the data parapointer
      // at +14, length at +16, loop start and end at +20 and +24, volume 64 at +28, flags at +31
      // and rate at +32.
      b.At(record_at[i]).U8(1).Text("SAMPLE.SMP", 12).U8(0);
      b.U16LE(static_cast<unsigned>(data_at[i] / 16));
      b.U32LE(static_cast<uint32_t>(s.data.size())).U32LE(s.loop_start).U32LE(s.loop_end);
      b.U8(64).U8(0).U8(0).U8(s.flags).U32LE(s.rate);
      b.At(record_at[i] + 48).Text(s.name, 28).Text("SCRS");
      b.At(data_at[i]).Raw(s.data);
    }
    for (size_t p = 0; p < patterns.size(); ++p) {
      b.At(pattern_at[p]);
      // The length word counts itself, as size0 does, so pattern 0's length word equals the
      // header's size.
      if (length_words) b.U16LE(static_cast<unsigned>(patterns[p].size() + 2));
      b.Raw(patterns[p]);
    }
    return b.data();
  }
};

Converted ToVrk(const std::vector<uint8_t>& bytes) {
  // Calls ConvertStx directly, without format recognition; the corpus test goes through
  // recognition instead.
  return test::Convert(bytes, [](Conversion& c) { ConvertStx(c); });
}

// One pattern: `row0`, its end, and 63 empty rows.
std::vector<uint8_t> FirstRowPattern(std::vector<uint8_t> row0) {
  // A zero byte ends a row: this one ends row 0, and the 63 zeros that follow are empty rows, so
  // {0x41, 64} becomes 66 bytes.
  row0.push_back(0);
  row0.insert(row0.end(), 63, 0);
  return row0;
}

Stx SmallModule() {
  Stx m;
  // Channel 0: note C-4 (0x40) with instrument 1, volume 32, command A 0x60
  // (speed 6: STX keeps it in the high nibble);
  // channel 2: note D-5 (0x52) with instrument 2 and command D 0x0F.
  m.patterns = {FirstRowPattern({0xE0, 0x40, 1, 32, 1, 0x60, 0xA2, 0x52, 2, 4, 0x0F}),
                FirstRowPattern({0x41, 64})};
  // 254 and 255 are markers the converter drops, giving orders {1, 0}.
  m.orders = {1, 0, 254, 255};
  m.samples = {{"first", {0x00, 0x01, 0x80, 0xFF}, 0, 0, 0, 8363},
               {"second", {0x7F, 0x10}, 0, 2, 1, 16000}};
  return m;
}

TEST(StxFile, SmallModuleGivesExactlyTheseBytes) {
  // The offsets are the same for both layouts, so both must give identical output.
  for (bool length_words : {false, true}) {
    SCOPED_TRACE(length_words ? "length words" : "no length words");
    Stx m = SmallModule();
    m.length_words = length_words;
    const std::vector<uint8_t> bytes = m.Build();
    MemorySource source(bytes);
    ByteReader in(source);
    EXPECT_EQ(DetectFormat(in, "song.stx"), kFormatStx);

    Converted r = ToVrk(bytes);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.err, "");
    const VrkHeader& h = r.file.header;
    const auto title = TitleText(h.SongTitle);
    EXPECT_EQ(std::string(title.begin(), title.end()), "Stx song");
    // Tempo byte 0x60 keeps the speed in its high nibble, so it becomes 6.
    EXPECT_EQ(h.Tempo, 6);
    EXPECT_EQ(h.Bpm, 125);
    EXPECT_EQ(h.MasterVolume, 48);
    EXPECT_EQ(h.SourceFormat, 3);
    EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{1, 0}));
    // Every channel that plays is in the middle; the highest one used is 2.
    EXPECT_EQ(h.PanMap[0], 8);
    EXPECT_EQ(h.PanMap[2], 8);
    EXPECT_EQ(h.PanMap[3], 255);
    ASSERT_EQ(r.file.patterns.size(), 2u);
    // Notes come out one higher (0x40 to 0x41, 0x52 to 0x53), and speed parameter 0x60 comes out
    // as 0x06.
    EXPECT_EQ(test::tracker::PatternBytes(r, 0),
              test::tracker::OneRowPattern({0x60, 0x41, 1, 0x2C, 32, 0x4F, 0x06,  //
                                            0x62, 0x53, 2, 0x4A, 0x0F}));
    EXPECT_EQ(test::tracker::PatternBytes(r, 1), test::tracker::OneRowPattern({0x41, 0x0C, 64}));

    ASSERT_EQ(r.file.samples.size(), 2u);
    EXPECT_EQ(r.file.samples[0].Length, 4u);
    EXPECT_EQ(r.file.samples[1].C4Rate, 16000);
    EXPECT_EQ(r.file.samples[1].Flags, 5);
    EXPECT_EQ(r.file.samples[1].LoopEnd, 2u);
    const uint32_t data = h.SampleDataOffset;
    // Both samples are stored back to back, each signed byte with its top bit flipped: 0x00
    // becomes 0x80, 0x80 becomes 0x00 and 0x7F becomes 0xFF.
    EXPECT_EQ(std::vector<uint8_t>(r.vrk.begin() + data, r.vrk.end()),
              (std::vector<uint8_t>{0x80, 0x81, 0x00, 0x7F, 0xFF, 0x90}));
  }
}

// Only a length word that matches the header's size of pattern 0 makes the
// patterns begin with one; libxmp reads the two kinds of file the same way.
TEST(StxFile, LengthWordsAgreeWithLibxmp) {
  // libxmp loads from a path, so each build is written into a temporary directory.
  test::TempDir dir;
  for (bool length_words : {false, true}) {
    SCOPED_TRACE(length_words ? "length words" : "no length words");
    Stx m = SmallModule();
    m.length_words = length_words;
    const std::vector<uint8_t> bytes = m.Build();
    const std::string path = dir / "song.stx";
    test::WriteFileBytes(path, bytes);
    test::XmpModule xmp = test::LoadWithXmp(path);
    ASSERT_TRUE(xmp.loaded) << xmp.error;
    Converted r = ToVrk(bytes);
    ASSERT_TRUE(r.ok) << r.fatal;
    ASSERT_EQ(xmp.events.size(), 2u);
    // Events are listed only for channels that have one, so index 0 is channel 0 and index 1 is
    // channel 2.
    const PatternEvent& e = r.file.patterns[0].rows[0].events.at(0);
    EXPECT_EQ(e.instrument, xmp.events[0][0][0].ins);
    EXPECT_EQ(e.instrument, 1);
    const PatternEvent& e2 = r.file.patterns[0].rows[0].events.at(1);
    EXPECT_EQ(e2.instrument, xmp.events[0][0][2].ins);
    // C-4 to D-5 is one octave plus two semitones. Comparing differences makes the check
    // independent of either side's note numbering.
    EXPECT_EQ(xmp.events[0][0][2].note - xmp.events[0][0][0].note, 14);  // C-4 to D-5
    EXPECT_EQ(test::tracker::XmpNoteOf(e2.note) - test::tracker::XmpNoteOf(e.note), 14);
  }
}

TEST(StxFile, DamagedFilesEndInOneLine) {
  const std::vector<uint8_t> whole = SmallModule().Build();
  // Every prefix of the file, from empty up to one byte short, either converts or fails. A failure
  // must be a single "Error: " line, and that line must also be all of the error output.
  for (size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    Converted r = ToVrk(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(size)));
    if (!r.ok) {
      EXPECT_EQ(r.fatal.rfind("Error: ", 0), 0u) << r.fatal;
      EXPECT_EQ(r.err, r.fatal + "\n");
    }
  }
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
    const char* fatal;
  };
  // Each case overwrites header bytes at `at`: a zero count, or a 0xFFFF parapointer that points
  // 0xFFFF * 16 bytes in, past the file.
  for (const Case& c : std::vector<Case>{
           {"no orders", 52, {0, 0}, "Error: The song has no orders!"},
           {"only markers", 64 + 32, {255}, nullptr},
           {"no patterns", 48, {0, 0}, "Error: The song has no patterns!"},
           {"channel table past the end", 36, {0xFF, 0xFF}, "Error: Channel table reaches past the end of the file!"},
           {"pattern table past the end", 32, {0xFF, 0xFF}, "Error: Parapointer table reaches past the end of the file!"},
       }) {
    SCOPED_TRACE(c.what);
    Stx m = SmallModule();
    // Orders made only of markers leave nothing after dropping them, so they must fail like a zero
    // order count; this case writes no bytes.
    if (c.fatal == nullptr) m.orders = {255, 254};
    std::vector<uint8_t> bytes = m.Build();
    if (c.fatal != nullptr) std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<long>(c.at));
    Converted r = ToVrk(bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fatal, c.fatal != nullptr ? c.fatal : "Error: The song has no orders!");
  }
}

TEST(StxCorpus, FutureBrainAgreesWithLibxmp) {
  const std::string path = test::CorpusPath("other/futurebrain.stx");
  const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
  ASSERT_FALSE(bytes.empty()) << "corpus file missing";

  // Through recognition, as the program does it.
  StringTextOut out, err;
  Console console(out, err, false);
  MemoryConversion run = ConvertInMemory(bytes, "futurebrain.stx", console);
  EXPECT_EQ(run.format, kFormatStx);
  ASSERT_TRUE(run.converted) << run.fatal_line;
  EXPECT_EQ(err.text(), "");
  VrkFile f;
  ASSERT_NO_THROW(f = ReadVrk(run.vrk));
  test::tracker::ExpectProgramWrites(path, run.vrk);

  test::XmpModule xmp = test::LoadWithXmp(path);
  ASSERT_TRUE(xmp.loaded) << xmp.error;
  EXPECT_EQ(f.header.Tempo, xmp.speed);
  EXPECT_EQ(f.header.Bpm, xmp.bpm);

  // Drops the markers as the converter does, so the two order lists compare directly.
  std::vector<int> theirs;
  for (int o : xmp.orders) {
    if (o != 254 && o != 255) theirs.push_back(o);
  }
  EXPECT_EQ(std::vector<int>(f.orders.begin(), f.orders.end()), theirs);

  // Samples: the same lengths (8-bit mono: frames are bytes).
  ASSERT_EQ(f.samples.size(), xmp.samples.size());
  for (size_t i = 0; i < f.samples.size(); ++i) {
    EXPECT_EQ(f.samples[i].Length, static_cast<uint32_t>(xmp.samples[i].length)) << i;
  }

  // Every cell: note, instrument and volume column. libxmp numbers notes from
  // a lower octave: one distance for the whole song.
  ASSERT_EQ(f.patterns.size(), xmp.events.size());
  // -1000 means no distance yet; the first note fixes it for the rest of the song.
  int distance = -1000, notes = 0, speeds = 0;
  constexpr int kXmpSpeed = 0x0F;  // libxmp's speed effect
  for (size_t p = 0; p < xmp.events.size(); ++p) {
    ASSERT_EQ(f.patterns[p].rows.size(), 64u);
    for (size_t row = 0; row < 64; ++row) {
      std::vector<const PatternEvent*> by_channel(32, nullptr);
      // at() throws if a channel is 32 or above, rather than writing out of range.
      for (const PatternEvent& e : f.patterns[p].rows[row].events) by_channel.at(e.channel) = &e;
      for (size_t ch = 0; ch < 32; ++ch) {
        SCOPED_TRACE(testing::Message() << "pattern " << p << " row " << row << " channel " << ch);
        const PatternEvent* e = by_channel[ch];
        // Channels past libxmp's channel count must be empty in the output.
        if (ch >= static_cast<size_t>(xmp.channels)) {
          EXPECT_EQ(e, nullptr);
          continue;
        }
        const test::XmpEvent& x = xmp.events[p][row][ch];
        const int note = e != nullptr && e->has_note ? e->note : 0;
        EXPECT_EQ(e != nullptr && e->has_note ? e->instrument : 0, x.ins);
        int volume = 0;
        // A first effect not in the second slot is the volume column. The +1 matches libxmp's
        // volume field, where 0 means no volume.
        if (e != nullptr && e->effect_count > 0 && !e->effects[0].second_slot) volume = e->effects[0].param + 1;
        EXPECT_EQ(volume, x.vol);
        // A speed command (STX keeps the ticks in the high nibble) reads the
        // same in both.
        for (int i = 0; e != nullptr && i < e->effect_count; ++i) {
          if (e->effects[i].code != effect::kSetSpeed) continue;
          ++speeds;
          // The speed may be in either libxmp effect slot; -1 when neither holds it makes the
          // check fail.
          const int xmp_speed = x.fxt == kXmpSpeed ? x.fxp : x.f2t == kXmpSpeed ? x.f2p : -1;
          EXPECT_EQ(e->effects[i].param, xmp_speed);
        }
        // ASSERT stops at the first cell where only one side has a note, instead of reporting
        // every cell after it.
        ASSERT_EQ(note != 0, x.note != 0);
        if (note == 0) continue;
        ++notes;
        const int ours = test::tracker::XmpNoteOf(static_cast<uint8_t>(note));
        if (distance == -1000) distance = x.note - ours;
        EXPECT_EQ(x.note - ours, distance);
      }
    }
  }
  // Thresholds show that the loops really compared many notes and at least one speed command.
  EXPECT_GT(notes, 500);
  EXPECT_GT(speeds, 0);
}

}  // namespace
}  // namespace vrk
