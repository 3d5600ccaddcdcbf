// The MTM converter on small modules built byte by byte (header, instrument
// records, orders, patterns rebuilt from shared tracks, effects, comment,
// sample data, console lines, damaged files), and on the real modules of the
// corpus, checked against an independent read through libxmp.
#include <gtest/gtest.h>

#include <xmp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "test_util.h"
#include "vrk/reader.h"
#include "tracker_compare.h"
#include "xmp_reference.h"

namespace vrk {
namespace {

using test::Bytes;
using test::Converted;
using test::tracker::OneRowPattern;
using test::tracker::PatternBytes;

using Track = std::array<uint8_t, 192>;

// One 37-byte instrument record as Build writes it: 22 name bytes, three little-endian 32-bit
// values, then a finetune, a volume and an attribute byte. Brace lists follow the field order, so
// {"bass", 10, 2, 10, 1, 50, 0} sets name, length, loop start, loop end, finetune, volume and
// attribute in turn.
struct MtmInstrument {
  std::string name;  // raw 22 bytes, zero padded
  // Number of data bytes the record claims. When the data section ends early the converter cuts
  // the sample to what is there (SampleDataEndingEarlyIsCut).
  uint32_t length = 0;
  // Loop bounds in bytes. In the tests a loop counts only when end minus start, taken as a signed
  // difference, is above 8: 100..108 does not count, 100..109 does.
  uint32_t loop_start = 0;
  uint32_t loop_end = 0;
  // Selects the converted C4 rate: in the tests 0 gives 8363, 1 gives 8424, 8 gives 7894, and 16,
  // beyond 15, gives 0.
  unsigned finetune = 0;
  unsigned volume = 64;
  // 1 makes a 16-bit sample, which adds 2 to the converted Flags; 0 is 8-bit.
  unsigned attribute = 0;
};

// Puts a cell into a track: note 0..63, instrument 0..63, effect 0..15.
void SetCell(Track& track, int row, unsigned note, unsigned instrument, unsigned effect = 0,
             unsigned param = 0) {
  // Each row takes 3 bytes, so row must stay within 0..63 to land inside the 192-byte track; the
  // index is not checked.
  const size_t at = static_cast<size_t>(row) * 3;
  // The 6-bit note fills the top of byte 0 and the instrument's two high bits its bottom. Nothing
  // is masked, so out-of-range values spill into the neighbouring field. Example: note 24,
  // instrument 1 gives 96 | 0 = 0x60.
  track[at] = static_cast<uint8_t>(note << 2 | instrument >> 4);
  // The instrument's low four bits sit above the 4-bit effect: instrument 17 with effect 12 gives
  // 0x10 | 12 = 0x1C.
  track[at + 1] = static_cast<uint8_t>((instrument & 15) << 4 | effect);
  track[at + 2] = static_cast<uint8_t>(param);
}

// An MTM module in the making: one pattern of 4 channels whose tracks are
// all 0 (empty) until set.
class MtmBuilder {
 public:
  // One pattern whose 32 channel entries all name track 0, the empty track. That way a builder
  // with no further calls still produces a module the tests convert without error.
  MtmBuilder() { sequence_.assign(1, {}); }

  MtmBuilder& Version(unsigned v) { version_ = v; return *this; }
  MtmBuilder& Title(const std::string& raw20) { title_ = raw20; return *this; }
  MtmBuilder& Channels(unsigned k) { channels_ = k; return *this; }
  // ch must be 0..31, because the array index is not checked.
  MtmBuilder& Pan(int ch, unsigned pan) { pans_[static_cast<size_t>(ch)] = pan; return *this; }
  MtmBuilder& Instruments(std::vector<MtmInstrument> list) {
    instruments_ = std::move(list);
    return *this;
  }
  // Stored tracks 1..T.
  MtmBuilder& Tracks(std::vector<Track> tracks) {
    tracks_ = std::move(tracks);
    return *this;
  }
  // Overrides the 16-bit track count written at offset 24 without changing the tracks stored, so
  // the header can claim more tracks than follow. When unset, tracks_.size() is written.
  MtmBuilder& TrackCountByte(unsigned t) { track_count_ = t; return *this; }
  // Patterns 0..P: for each, the track numbers of channels 0..31.
  MtmBuilder& Sequence(std::vector<std::array<uint16_t, 32>> sequence) {
    sequence_ = std::move(sequence);
    return *this;
  }
  MtmBuilder& Orders(std::vector<uint8_t> orders) {
    orders_ = std::move(orders);
    return *this;
  }
  MtmBuilder& Comment(std::vector<uint8_t> comment) {
    comment_ = std::move(comment);
    return *this;
  }
  MtmBuilder& Data(std::vector<uint8_t> data) {
    data_ = std::move(data);
    return *this;
  }

  // Lays out the sections back to back in file order: the 66-byte header, the instrument records,
  // 128 order bytes, the tracks, one 64-byte sequencing row per pattern, the comment, then the
  // sample data. ShortFilesStopNamingTheStructure computes its cut points from this layout.
  std::vector<uint8_t> Build() const {
    Bytes b;
    b.At(0).Text("MTM").U8(version_).Text(title_, 20);
    b.U16LE(track_count_ ? *track_count_ : static_cast<unsigned>(tracks_.size()));
    // Pattern and order counts are stored as the last index, size minus one. So sequence_ and
    // orders_ must each hold at least one entry; Orders({0, 7, 1, 200}) writes 3.
    b.U8(static_cast<unsigned>(sequence_.size() - 1)).U8(static_cast<unsigned>(orders_.size() - 1));
    // The comment length goes to offsets 28 and 29, which the corpus test reads back. The record
    // count goes to offset 30.
    b.U16LE(static_cast<unsigned>(comment_.size())).U8(static_cast<unsigned>(instruments_.size()));
    // Offset 33 holds the channel count that the converter and the corpus test read. The bytes at
    // 31 and 32 are fixed at 0 and 64.
    b.U8(0).U8(64).U8(channels_);
    // All 32 pan bytes are written whatever the channel count, so pans of channels at or past the
    // count are still present in the file.
    for (unsigned pan : pans_) b.U8(pan);
    for (const MtmInstrument& ins : instruments_) {
      b.Text(ins.name, 22).U32LE(ins.length).U32LE(ins.loop_start).U32LE(ins.loop_end);
      b.U8(ins.finetune).U8(ins.volume).U8(ins.attribute);
    }
    // The order table always takes 128 bytes. Entries past orders_ are written as zero.
    for (size_t k = 0; k < 128; ++k) b.U8(k < orders_.size() ? orders_[k] : 0);
    for (const Track& t : tracks_) b.Raw(t);
    // Each row writes all 32 entries; entries a short brace list leaves out are zero, which is the
    // empty track.
    for (const auto& row : sequence_) {
      for (uint16_t number : row) b.U16LE(number);
    }
    b.Raw(comment_).Raw(data_);
    return b.data();
  }

 private:
  // 0x10 is the version byte the converter accepts; WrongVersionStops shows 0x11, 0x00 and 0x20
  // rejected.
  unsigned version_ = 0x10;
  std::string title_ = "song";
  unsigned channels_ = 4;
  // Pans of the first four channels; the other 28 are zero.
  std::array<unsigned, 32> pans_{0, 15, 15, 0};
  // One record named "one" with no data bytes, so modules built without Instruments have a sample
  // header but no sample data.
  std::vector<MtmInstrument> instruments_{{"one", 0}};
  std::vector<Track> tracks_;
  std::optional<unsigned> track_count_;
  std::vector<std::array<uint16_t, 32>> sequence_;
  // A single order naming pattern 0.
  std::vector<uint8_t> orders_{0};
  std::vector<uint8_t> comment_;
  std::vector<uint8_t> data_;
};

// Runs ConvertMtm on raw module bytes through test::Convert. It returns the Converted whose ok,
// fatal, out, err, vrk and file fields the tests inspect.
Converted ConvertMtmBytes(const std::vector<uint8_t>& module) {
  return test::Convert(module, [](Conversion& c) { ConvertMtm(c); });
}

Converted ConvertMtmBytes(const MtmBuilder& builder) { return ConvertMtmBytes(builder.Build()); }

// Copies all N bytes, padding included, so comparisons also see trailing zeros or blanks.
template <size_t N>
std::string Text(const std::array<uint8_t, N>& field) {
  return std::string(field.begin(), field.end());
}

// width must be at least text.size(). Otherwise the unsigned subtraction wraps and the std::string
// constructor throws.
std::string Padded(const std::string& text, size_t width, char pad = '\0') {
  return text + std::string(width - text.size(), pad);
}

TEST(MtmHeader, FieldsAndSectionOrder) {
  Track t{};
  SetCell(t, 0, 24, 1);
  MtmBuilder b;
  // Sequence {{1}, {0, 1}} makes two patterns: track 1 on channel 0 in pattern 0 and on channel 1
  // in pattern 1. The 16 data bytes match the sample lengths 10 and 6.
  b.Instruments({{"a", 10}, {"b", 6}}).Tracks({t}).Sequence({{1}, {0, 1}});
  b.Orders({1, 0, 1}).Comment({'h', 'i', '\r', '\n', 0}).Data(std::vector<uint8_t>(16, 0));
  Converted r = ConvertMtmBytes(b);
  ASSERT_TRUE(r.ok) << r.fatal;
  const VrkHeader& h = r.file.header;
  // Master volume 64, tempo 6, BPM 125 and source format 2 are what this module yields; none of
  // them comes from the builder.
  EXPECT_EQ(h.MasterVolume, 64);
  EXPECT_EQ(h.SourceFormat, 2);
  EXPECT_EQ(h.Tempo, 6);
  EXPECT_EQ(h.Bpm, 125);
  // The Max fields hold last indexes: two patterns give 1, three orders give 2, two samples give
  // 1.
  EXPECT_EQ(h.PatternMax, 1);
  EXPECT_EQ(h.OrderMax, 2);
  EXPECT_EQ(h.SampleMax, 1);
  EXPECT_EQ(Text(h.SongMusician), Padded("Unknown", 32));
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{1, 0, 1}));
  // Sample headers, orders, patterns, message, sample data.
  EXPECT_EQ(h.SampleHeaderOffset, 157u);
  EXPECT_EQ(h.OrderOffset, 157u + 2 * 62u);
  EXPECT_EQ(h.PatternOffset, h.OrderOffset + 3u);
  // The pattern lengths come from the parsed patterns, so this checks only that the patterns sit
  // without gaps between the orders and the message.
  EXPECT_EQ(h.MessageOffset, h.PatternOffset + r.file.patterns[0].length + r.file.patterns[1].length);
  EXPECT_EQ(h.MessageLength, 5u);
  EXPECT_EQ(r.file.message, (std::vector<uint8_t>{'h', 'i', '\r', '\n', 0}));
  // The whole 5-byte comment, trailing zero included, becomes the message, and the sample data
  // follows it directly.
  EXPECT_EQ(h.SampleDataOffset, h.MessageOffset + 5u);
}

TEST(MtmHeader, WholeFileByteForByte) {
  // Two channels, one track on channel 0, a comment, one 10-byte instrument
  // whose loop of 8 bytes does not count.
  Track t{};
  SetCell(t, 0, 24, 1, 12, 80);
  MtmBuilder b;
  b.Title("mtm").Channels(2).Pan(0, 3).Pan(1, 12);
  // Sequence {{1, 0}} puts track 1 on channel 0 and the empty track on channel 1.
  b.Instruments({{"bass", 10, 2, 10, 1, 50, 0}}).Tracks({t}).Sequence({{1, 0}});
  b.Comment({'h', 'i'}).Data({0x00, 0x01, 0x7F, 0x80, 0xFF, 5, 6, 7, 8, 9});
  Converted r = ConvertMtmBytes(b);
  ASSERT_TRUE(r.ok) << r.fatal;

  test::tracker::HandWrittenVrk v;
  v.title = "mtm";
  v.pans = {3};  // channel 1 never plays
  v.master_volume = 64, v.tempo = 6, v.bpm = 125, v.source_format = 2;
  v.sample_headers_at = 157, v.sample_max = 0;
  // Name and file name both "bass", length 10, loop 2..10, flags 4 (loop not counted, 8-bit), rate
  // 8424 from finetune 1, volume 50, pan 255.
  v.AddSampleHeader({"bass", "bass", 10, 2, 10, 4, 8424, 50, 255});
  // One 62-byte sample header after the 157-byte header puts the single order byte at 219 and the
  // pattern at 220.
  v.order_at = 219, v.order_max = 0;
  v.body.U8(0);
  v.pattern_at = 220, v.pattern_max = 0;
  // Note 24 is octave 4 of the note byte; volume 80 is limited to 64.
  v.body.U16LE(71).Raw(std::vector<uint8_t>{0x60, 0x41, 1, 12, 64}).Fill(64, 0);
  // 291 = 220 + 71; the two comment bytes then put the sample data at 293.
  v.message_at = 291, v.message_length = 2;
  v.body.Text("hi");
  v.sample_data_at = 293;
  // Sample bytes, 0x80 and 0xFF among them, are copied unchanged.
  v.body.Raw(std::vector<uint8_t>{0x00, 0x01, 0x7F, 0x80, 0xFF, 5, 6, 7, 8, 9});
  EXPECT_EQ(r.vrk, v.Build());
}

TEST(MtmHeader, TitleText) {
  struct Case {
    std::string raw;  // the 20 bytes at offset 4
    std::string title;
  };
  // A title with text is padded with blanks to 32 after its trailing blanks are dropped. A zero
  // byte ends the title, and what is left is padded with zeros, as is an empty title.
  const Case cases[] = {
      {"Twenty letters here!", Padded("Twenty letters here!", 32, ' ')},
      {"Trailing blanks     ", Padded("Trailing blanks", 32, ' ')},
      {std::string("abc\0def", 7), Padded("abc", 32)},
      {"", Padded("", 32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    // Title writes the raw string as the 20-byte field at offset 4.
    Converted r = ConvertMtmBytes(MtmBuilder().Title(c.raw));
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(Text(r.file.header.SongTitle), c.title);
  }
}

// The version byte sits at offset 3. Each of these values stops the conversion before any console
// output.
TEST(MtmHeader, WrongVersionStops) {
  for (unsigned version : {0x11u, 0x00u, 0x20u}) {
    SCOPED_TRACE(version);
    Converted r = ConvertMtmBytes(MtmBuilder().Version(version));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fatal, "Wrong format version");
    EXPECT_EQ(r.out, "");
  }
}

TEST(MtmSamples, RecordFields) {
  struct Case {
    uint32_t loop_start, loop_end;
    unsigned finetune, attribute;
    uint8_t flags;
    uint16_t rate;
  };
  // Expected Flags are 4, plus 1 when the loop counts, plus 2 when attribute is 1. The rates come
  // from the finetune byte alone.
  const Case cases[] = {
      {100, 108, 0, 0, 4, 8363},      // 8 bytes of loop do not count
      {100, 109, 1, 0, 5, 8424},
      {100, 109, 8, 1, 7, 7894},      // a 16-bit looped sample
      {0, 0, 15, 1, 6, 8303},
      {500, 100, 7, 0, 4, 8797},      // end before start
      {0, 0xFFFFFFFF, 16, 0, 4, 0},   // far apart, negative as a signed difference
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.loop_start << ".." << c.loop_end << " ft " << c.finetune);
    MtmBuilder b;
    b.Instruments({{"x", 200, c.loop_start, c.loop_end, c.finetune, 70, c.attribute}});
    // The 200 data bytes match the record length, so Length is not cut and stays 200.
    b.Data(std::vector<uint8_t>(200, 1));
    Converted r = ConvertMtmBytes(b);
    ASSERT_TRUE(r.ok) << r.fatal;
    const VrkSampleHeader& s = r.file.samples.at(0);
    EXPECT_EQ(s.Length, 200u);
    EXPECT_EQ(s.LoopStart, c.loop_start);
    EXPECT_EQ(s.LoopEnd, c.loop_end);  // not limited by the length
    EXPECT_EQ(s.Flags, c.flags);
    EXPECT_EQ(s.C4Rate, c.rate);
    EXPECT_EQ(s.Volume, 70);
    EXPECT_EQ(s.Pan, 255);
  }
}

TEST(MtmSamples, NameAndFileName) {
  struct Case {
    std::string raw;  // the 22 name bytes, zero padded
    std::string name;
    std::string file_name;
  };
  // The name is the bytes up to the first zero. Trailing blanks are dropped only when the field
  // has no zero, so "short   " keeps its blanks. The file name is the first 12 raw bytes
  // unchanged, including a zero and the bytes after it.
  const Case cases[] = {
      {"bassdrum", "bassdrum", "bassdrum"},
      {"ABCDEFGHIJ  XYZ       ", "ABCDEFGHIJ  XYZ", "ABCDEFGHIJ  "},
      {"ABCDEFGHIJKL          ", "ABCDEFGHIJKL", "ABCDEFGHIJKL"},
      {"ABCDEFGHIJKLMNOPQRSTUV", "ABCDEFGHIJKLMNOPQRSTUV", "ABCDEFGHIJKL"},
      {std::string("ab\0cd", 5), "ab", std::string("ab\0cd", 5)},
      {"short   ", "short   ", "short   "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Converted r = ConvertMtmBytes(MtmBuilder().Instruments({{c.raw, 0}}));
    ASSERT_TRUE(r.ok) << r.fatal;
    const VrkSampleHeader& s = r.file.samples.at(0);
    EXPECT_EQ(Text(s.Name), Padded(c.name, 32));
    EXPECT_EQ(Text(s.FileName), Padded(c.file_name, 12));
  }
}

TEST(MtmSamples, EmptyRecordsAreDroppedFromTheEndOnly) {
  std::vector<MtmInstrument> list;
  // Records 2, 7, 8 and 9 have no name and no length; record 1 is then given 4 bytes of data.
  for (int j = 0; j < 10; ++j) list.push_back({j == 2 || j >= 7 ? "" : "s", 0});
  list[1].length = 4;
  // The order list lies behind all ten records, trimmed or not.
  Converted r = ConvertMtmBytes(MtmBuilder().Instruments(list).Orders({0, 0}).Data({1, 2, 3, 4}));
  ASSERT_TRUE(r.ok) << r.fatal;
  // The trailing empty records 7..9 are dropped, leaving seven and SampleMax 6, while the empty
  // record 2 stays in its slot.
  EXPECT_EQ(r.file.header.SampleMax, 6);
  EXPECT_TRUE(r.file.samples[2].IsEmpty());
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{0, 0}));
  // The progress line still names 9, although only seven records are kept.
  EXPECT_EQ(r.out.find("Converting Sample Header: 9 \n") != std::string::npos, true) << r.out;

  std::vector<MtmInstrument> empty(5, MtmInstrument{"", 0});
  Converted all_empty = ConvertMtmBytes(MtmBuilder().Instruments(empty));
  ASSERT_TRUE(all_empty.ok) << all_empty.fatal;
  // When every record is empty none is dropped: five records give SampleMax 4.
  EXPECT_EQ(all_empty.file.header.SampleMax, 4);

  // No record at all: one empty record.
  Converted none = ConvertMtmBytes(MtmBuilder().Instruments({}));
  ASSERT_TRUE(none.ok) << none.fatal;
  EXPECT_EQ(none.file.header.SampleMax, 0);
  EXPECT_TRUE(none.file.samples[0].IsEmpty());
  // This added record has Flags 0, not the 4 seen on records read from the file.
  EXPECT_EQ(none.file.samples[0].Flags, 0);
}

// A cell on channel 1 of row 0 (note, instrument, effect, parameter) gives
// row 0 of the VRK pattern as `row0`.
struct CellCase {
  const char* what;
  unsigned note, instrument, effect, param;
  // Expected bytes of row 0: a byte of channel plus flags (0x20 when note and instrument follow,
  // 0x40 when an effect follows), then whichever of note, instrument, effect code and parameter
  // are present. Empty means the row writes nothing.
  std::vector<uint8_t> row0;
};

TEST(MtmCells, NotesInstrumentsAndEffects) {
  // In these cases the note byte holds an octave in its high nibble and a semitone in its low one:
  // note 1 gives 0x22, 12 gives 0x31, 24 gives 0x41 and 63 gives 0x74. The 0x80 bit marks a note
  // for tone portamento or note delay. An effect that converts to nothing drops out of the row.
  const CellCase cases[] = {
      {"empty", 0, 0, 0, 0, {}},
      {"lowest note", 1, 1, 0, 0, {0x21, 0x22, 1}},
      {"octave step", 12, 2, 0, 0, {0x21, 0x31, 2}},
      {"highest note", 63, 63, 0, 0, {0x21, 0x74, 63}},
      {"instrument only", 0, 17, 0, 0, {0x21, 0, 17}},
      {"arpeggio 0 is nothing", 24, 1, 0, 0, {0x21, 0x41, 1}},
      {"arpeggio", 24, 1, 0, 0x37, {0x61, 0x41, 1, 0x10, 0x37}},
      {"slide up", 0, 0, 1, 5, {0x41, 1, 5}},
      {"slide down", 0, 0, 2, 5, {0x41, 2, 5}},
      {"tone portamento marks", 24, 1, 3, 8, {0x61, 0xC1, 1, 3, 8}},
      {"tone portamento, no note", 0, 1, 3, 8, {0x61, 0, 1, 3, 8}},
      {"vibrato", 0, 0, 4, 0x48, {0x41, 4, 0x48}},
      {"porta + slide marks", 24, 1, 5, 0x20, {0x61, 0xC1, 1, 5, 0x20}},
      {"porta + slide 0", 24, 1, 5, 0, {0x61, 0xC1, 1, 3, 0}},
      {"vibrato + slide", 0, 0, 6, 0x02, {0x41, 6, 0x02}},
      {"vibrato + slide 0", 0, 0, 6, 0, {0x41, 4, 0}},
      {"tremolo", 0, 0, 7, 0x11, {0x41, 7, 0x11}},
      {"pan A4", 0, 0, 8, 0xA4, {0x41, 0x1E, 1}},
      {"pan 7F", 0, 0, 8, 0x7F, {0x41, 0x1E, 0x8F}},
      {"pan 0", 0, 0, 8, 0, {0x41, 0x1E, 0x80}},
      {"pan 90", 0, 0, 8, 0x90, {}},
      {"pan 80 with a note", 24, 1, 8, 0x80, {0x21, 0x41, 1}},
      {"sample offset", 0, 0, 9, 0x10, {0x41, 9, 0x10}},
      {"volume slide", 0, 0, 10, 0x0F, {0x41, 10, 0x0F}},
      {"volume slide 0", 0, 0, 10, 0, {}},
      {"position jump", 0, 0, 11, 3, {0x41, 11, 3}},
      {"volume 80 limited", 0, 0, 12, 80, {0x41, 12, 64}},
      {"volume 64", 0, 0, 12, 64, {0x41, 12, 64}},
      {"pattern break", 0, 0, 13, 0x12, {0x41, 13, 0x12}},
      // A speed also sets the tempo back to 125: a second entry (0x1F + the
      // second-slot bit 0x40) behind the first (0x0F + the follow bit 0x20).
      {"speed 31 resets the tempo", 0, 0, 15, 31, {0x41, 0x2F, 31, 0x5F, 125}},
      {"speed 1 resets the tempo", 24, 1, 15, 1, {0x61, 0x41, 1, 0x2F, 1, 0x5F, 125}},
      {"speed 0 is no speed", 0, 0, 15, 0, {0x41, 15, 0}},
      {"tempo 32", 0, 0, 15, 32, {0x41, 0x1F, 32}},
      {"fine slide up", 0, 0, 14, 0x13, {0x41, 14, 0x13}},
      {"filter", 0, 0, 14, 0x01, {0x41, 14, 0x01}},
      {"pattern loop", 0, 0, 14, 0x62, {0x41, 14, 0x62}},
      {"fine volume down", 0, 0, 14, 0xB4, {0x41, 14, 0xB4}},
      {"note cut", 0, 0, 14, 0xC3, {0x41, 14, 0xC3}},
      {"pattern delay", 0, 0, 14, 0xE2, {0x41, 14, 0xE2}},
      {"E F", 0, 0, 14, 0xF7, {0x41, 14, 0xF7}},
      {"set pan", 0, 0, 14, 0x85, {0x41, 0x1E, 0x85}},
      {"retrigger", 0, 0, 14, 0x93, {0x41, 0x12, 3}},
      {"retrigger 0", 0, 0, 14, 0x90, {}},
      {"note delay marks", 24, 2, 14, 0xD2, {0x61, 0xC1, 2, 14, 0xD2}},
      {"note delay, no note", 0, 2, 14, 0xD2, {0x21, 0, 2}},
  };
  for (const CellCase& c : cases) {
    SCOPED_TRACE(c.what);
    Track t{};
    SetCell(t, 0, c.note, c.instrument, c.effect, c.param);
    // Track 1 on channel 1 and the empty track on channel 0, so the event's first byte carries
    // channel 1.
    Converted r = ConvertMtmBytes(MtmBuilder().Tracks({t}).Sequence({{0, 1}}));
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(PatternBytes(r, 0), OneRowPattern(c.row0));
  }
}

// Whether a speed command also resets the tempo is decided for the whole
// song: not when some row holds both a speed and a tempo command.
TEST(MtmCells, SpeedResetsTheTempoUnlessARowSetsBoth) {
  struct Cmd {
    int pattern, row, channel;
    unsigned param;  // of effect 15
  };
  struct Case {
    const char* what;
    std::vector<Cmd> commands;
    bool resets;  // the speed commands carry set tempo 125
  };
  // Parameters 1..31 are speeds, 32 and up are tempos, and 0 is neither. A reset is prevented only
  // by one pattern row that holds a real speed together with a tempo.
  const Case cases[] = {
      {"speed alone", {{0, 0, 0, 6}}, true},
      {"speed and tempo on other rows", {{0, 0, 0, 6}, {0, 1, 1, 0x40}}, true},
      {"speed and tempo on one row", {{0, 0, 0, 6}, {0, 0, 1, 0x40}}, false},
      {"the row that sets both is in another pattern", {{0, 0, 0, 6}, {1, 5, 0, 3}, {1, 5, 3, 0xFF}}, false},
      {"same row number in two patterns is not one row", {{0, 0, 0, 6}, {1, 0, 1, 0x40}}, true},
      {"speed 0 and a tempo on one row", {{0, 0, 0, 6}, {1, 0, 0, 0}, {1, 0, 1, 0x40}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Track 4p + ch + 1 is channel ch of pattern p.
    std::vector<Track> tracks(8, Track{});
    for (const Cmd& cmd : c.commands) {
      // Each command is a bare effect 15 cell with no note or instrument, on track index 4 *
      // pattern + channel.
      SetCell(tracks[static_cast<size_t>(4 * cmd.pattern + cmd.channel)], cmd.row, 0, 0, 15, cmd.param);
    }
    MtmBuilder b;
    b.Tracks(tracks).Sequence({{1, 2, 3, 4}, {5, 6, 7, 8}}).Orders({0, 1});
    Converted r = ConvertMtmBytes(b);
    ASSERT_TRUE(r.ok) << r.fatal;
    // The header BPM stays 125 in every case.
    EXPECT_EQ(r.file.header.Bpm, 125);
    for (const Cmd& cmd : c.commands) {
      SCOPED_TRACE(testing::Message() << "pattern " << cmd.pattern << " row " << cmd.row << " channel " << cmd.channel);
      // If a channel had several events in the row, the last one is checked.
      const PatternEvent* event = nullptr;
      for (const PatternEvent& e : r.file.patterns.at(static_cast<size_t>(cmd.pattern)).rows.at(static_cast<size_t>(cmd.row)).events) {
        if (e.channel == cmd.channel) event = &e;
      }
      ASSERT_NE(event, nullptr);
      const bool speed = cmd.param >= 1 && cmd.param <= 31;
      // A speed carries a second entry only when the song-wide rule allows resets; a tempo or
      // speed 0 always stays single.
      ASSERT_EQ(event->effect_count, speed && c.resets ? 2 : 1);
      // Tempos above 31 are converted to code 31 with the parameter unchanged.
      EXPECT_EQ(event->effects[0].code, cmd.param <= 31 ? 15 : 31);
      EXPECT_EQ(event->effects[0].param, cmd.param);
      EXPECT_FALSE(event->effects[0].second_slot);
      if (event->effect_count == 2) {
        EXPECT_EQ(event->effects[1].code, 31);
        EXPECT_EQ(event->effects[1].param, 125);
        EXPECT_TRUE(event->effects[1].second_slot);
      }
    }
  }
}

TEST(MtmPatterns, RebuiltFromSharedTracks) {
  Track a{}, b{};
  SetCell(a, 0, 24, 1);
  SetCell(a, 63, 25, 2, 12, 10);
  SetCell(b, 5, 36, 3);
  MtmBuilder builder;
  // Pattern 0: a on channels 0 and 2; pattern 1: b on 1, a on 3. The entries
  // beyond the 4 channels are not read.
  builder.Tracks({a, b}).Sequence({{1, 0, 1, 0, 2, 2, 2}, {0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}});
  builder.Orders({0, 1});
  Converted r = ConvertMtmBytes(builder);
  ASSERT_TRUE(r.ok) << r.fatal;
  ASSERT_EQ(r.file.patterns.size(), 2u);
  for (const VrkPattern& p : r.file.patterns) ASSERT_EQ(p.rows.size(), 64u);

  auto channels_of = [](const VrkRow& row) {
    std::vector<int> channels;
    for (const PatternEvent& e : row.events) channels.push_back(e.channel);
    return channels;
  };
  const auto& p0 = r.file.patterns[0].rows;
  EXPECT_EQ(channels_of(p0[0]), (std::vector<int>{0, 2}));
  // Row 63 of track a appears, so each track is read as a full 64-row, 192-byte array.
  EXPECT_EQ(channels_of(p0[63]), (std::vector<int>{0, 2}));
  // Note 25 gives 0x42; events[1] is channel 2, the second copy of track a.
  EXPECT_EQ(p0[63].events[1].note, 0x42);
  EXPECT_EQ(p0[63].events[1].effects[0].code, 12);
  // Track b sits only on channels 4..6 of pattern 0, beyond the 4 channels, so its row-5 note is
  // absent there.
  EXPECT_EQ(channels_of(p0[5]), (std::vector<int>{}));
  const auto& p1 = r.file.patterns[1].rows;
  EXPECT_EQ(channels_of(p1[0]), (std::vector<int>{3}));
  EXPECT_EQ(channels_of(p1[5]), (std::vector<int>{1}));
  // Note 36 gives 0x51, taken from track b on channel 1.
  EXPECT_EQ(p1[5].events[0].note, 0x51);
  EXPECT_EQ(p1[5].events[0].instrument, 3);
  // Channels 0..3 play, so the highest index 3 gives 4.
  EXPECT_EQ(r.file.max_channel_used, 4);
}

TEST(MtmPatterns, PanMapFromTheFileUpToTheLastUsedChannel) {
  Track t{};
  SetCell(t, 10, 24, 1);
  struct Case {
    unsigned channels;
    std::array<uint16_t, 32> sequence;
    std::vector<uint8_t> pans;  // PanMap of channels 0..5
  };
  // PanMap copies file pans for every channel up to the last one with events, whether or not those
  // channels play, and 255 for the rest. With channel 3 playing, the silent channels 1 and 2 still
  // get 12 and 7.
  const Case cases[] = {
      {6, {1, 0, 0, 0, 0, 0}, {3, 255, 255, 255, 255, 255}},
      {6, {0, 0, 0, 1, 0, 0}, {3, 12, 7, 0, 255, 255}},
      {6, {0, 0, 0, 0, 0, 1}, {3, 12, 7, 0, 15, 9}},
      {3, {0, 0, 0, 0, 0, 1}, {255, 255, 255, 255, 255, 255}},  // beyond K
      {0, {1, 1, 1, 1, 1, 1}, {255, 255, 255, 255, 255, 255}},  // no channel at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sequence));
    MtmBuilder b;
    b.Channels(c.channels).Tracks({t}).Sequence({c.sequence});
    // File pans 3, 12, 7, 0, 15, 9 for channels 0..5.
    for (int ch = 0; ch < 6; ++ch) b.Pan(ch, std::array<unsigned, 6>{3, 12, 7, 0, 15, 9}[ch]);
    // Channel 6 has 4 in the file but always maps to 255, since no case plays past channel 5.
    b.Pan(6, 4);
    Converted r = ConvertMtmBytes(b);
    ASSERT_TRUE(r.ok) << r.fatal;
    const auto& map = r.file.header.PanMap;
    EXPECT_EQ(std::vector<uint8_t>(map.begin(), map.begin() + 6), c.pans);
    EXPECT_TRUE(std::all_of(map.begin() + 6, map.end(), [](uint8_t v) { return v == 255; }));
  }
}

TEST(MtmPatterns, PanByte255CannotSilenceAChannelWithEvents) {
  // 255 in PanMap marks a channel unused: a channel that plays takes the
  // right side instead, with a warning; one without events keeps 255.
  Track t{};
  SetCell(t, 10, 24, 1);
  struct Case {
    std::array<uint16_t, 32> sequence;
    std::vector<uint8_t> pans;  // PanMap of channels 0..3
    std::string err;
  };
  // Channels 0 and 2 have file pan 255 and events, so each becomes 15 and adds one warning line.
  // In the last case the only playing channel has pan 4, and the silent channel 0 keeps 255
  // without a warning.
  const Case cases[] = {
      {{1, 0, 1, 0}, {15, 4, 15, 255}, "Warning: Channel pan out of range!\n"
                                          "Warning: Channel pan out of range!\n"},
      {{0, 0, 1, 0}, {255, 4, 15, 255}, "Warning: Channel pan out of range!\n"},
      {{0, 1, 0, 0}, {255, 4, 255, 255}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sequence));
    MtmBuilder b;
    b.Tracks({t}).Sequence({c.sequence}).Pan(0, 255).Pan(1, 4).Pan(2, 255).Pan(3, 255);
    Converted r = ConvertMtmBytes(b);
    ASSERT_TRUE(r.ok) << r.fatal;
    const auto& map = r.file.header.PanMap;
    EXPECT_EQ(std::vector<uint8_t>(map.begin(), map.begin() + 4), c.pans);
    EXPECT_EQ(r.err, c.err);
  }
}

// 32 channels are accepted and all produce events; 33 fails in CountsOutOfRange.
TEST(MtmPatterns, ThirtyTwoChannels) {
  Track t{};
  SetCell(t, 0, 24, 1);
  std::array<uint16_t, 32> all{};
  all.fill(1);
  MtmBuilder b;
  b.Channels(32).Tracks({t}).Sequence({all});
  Converted r = ConvertMtmBytes(b);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.patterns[0].rows[0].events.size(), 32u);
  EXPECT_EQ(r.file.max_channel_used, 32);
}

TEST(MtmOrders, OrdersNamingAMissingPatternPlayAnAddedEmptyPattern) {
  Track t{};
  SetCell(t, 0, 24, 1);
  // There are two stored patterns. Orders 7 and 200 name neither, and both are sent to one added
  // pattern, index 2.
  Converted r = ConvertMtmBytes(MtmBuilder().Tracks({t}).Sequence({{1}, {1}}).Orders({0, 7, 1, 200}));
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{0, 2, 1, 2}));
  ASSERT_EQ(r.file.header.PatternMax, 2);
  // The added pattern is an empty 64-row pattern.
  EXPECT_EQ(PatternBytes(r, 2), PatternEncoder::EmptyPattern(64));
  // Stored pattern 1 keeps its single event.
  EXPECT_EQ(r.file.patterns[1].rows[0].events.size(), 1u);
  // The progress line names 3 once the added pattern is included.
  EXPECT_NE(r.out.find("Converting Pattern: 3 \n"), std::string::npos) << r.out;
}

TEST(MtmComment, CopiedAsTheMessage) {
  // 0, 40 and 40000 bytes; 40000 still fits the 16-bit length field.
  for (size_t length : {size_t{0}, size_t{40}, size_t{40000}}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> comment(length);
    // i * 7, cut to a byte, varies the content so that a shifted or truncated copy would fail the
    // comparison.
    for (size_t i = 0; i < length; ++i) comment[i] = static_cast<uint8_t>(i * 7);
    MtmBuilder b;
    b.Instruments({{"s", 3}}).Comment(comment).Data({0x80, 0x00, 0xFF});
    Converted r = ConvertMtmBytes(b);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.file.header.MessageLength, length);
    EXPECT_EQ(r.file.message, comment);
    // Also without a comment the message offset is where the data begins.
    EXPECT_EQ(r.file.header.MessageOffset + length, r.file.header.SampleDataOffset);
    // The data behind the comment is found.
    const uint32_t at = r.file.sample_data_at.at(0);
    EXPECT_EQ(std::vector<uint8_t>(r.vrk.begin() + at, r.vrk.begin() + at + 3),
              (std::vector<uint8_t>{0x80, 0x00, 0xFF}));
  }
}

TEST(MtmData, CopiedUnchangedBackToBack) {
  // The first sample has 16000, 16001 or 1 bytes. The empty middle record takes no data, so sample
  // 2 starts right after the first.
  for (uint32_t first : {16000u, 16001u, 1u}) {
    SCOPED_TRACE(first);
    std::vector<uint8_t> data(first + 300);
    // Adding i / 256 shifts the byte pattern every 256 bytes, so no two 256-byte blocks are alike.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 256);
    MtmBuilder b;
    b.Instruments({{"a", first}, {"", 0}, {"c", 300, 0, 0, 0, 64, 1}}).Data(data);
    Converted r = ConvertMtmBytes(b);
    ASSERT_TRUE(r.ok) << r.fatal;
    ASSERT_EQ(r.file.samples.size(), 3u);
    const uint32_t at = r.file.header.SampleDataOffset;
    // Everything from SampleDataOffset to the end of the output is the input data, byte for byte,
    // with nothing inserted between samples.
    EXPECT_EQ(std::vector<uint8_t>(r.vrk.begin() + at, r.vrk.end()), data);
    EXPECT_EQ(r.file.sample_data_at[2], at + first);
    EXPECT_EQ(r.err, "");
  }
}

TEST(MtmConsole, ProgressLinesInOrder) {
  MtmBuilder b;
  // Three patterns of empty tracks, one order, two 2-byte samples and a trailing empty record. The
  // expected output shows one line for each stage, not one for each item.
  b.Instruments({{"a", 2}, {"b", 2}, {"", 0}}).Sequence({{}, {}, {}}).Orders({2}).Data({1, 2, 3, 4});
  Converted r = ConvertMtmBytes(b);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.out,
            "Converting Sample Header: 2 \n"
            "Converting Pattern: 2 \n"
            "Copying Sample: 1 \n"
            "Conversion complete!\n");
}

TEST(MtmBadInput, CountsOutOfRange) {
  Track t{};
  struct Case {
    const char* what;
    // Each case holds its own builder, built in place in the array.
    MtmBuilder builder;
    const char* fatal;
  };
  std::array<uint16_t, 32> beyond{};
  // Channel 1 names track 3 while only tracks 1 and 2 are stored.
  beyond[1] = 3;
  std::array<uint16_t, 32> unused_beyond{};
  unused_beyond[4] = 3;  // channel 4 of a 4-channel module is not read
  // 0x8000 in the 16-bit track count is reported as out of range rather than as a file too short.
  const Case cases[] = {
      {"33 channels", MtmBuilder().Channels(33), "Error: The module has more than 32 channels!"},
      {"track beyond the stored ones", MtmBuilder().Tracks({t, t}).Sequence({beyond}),
       "Error: Sequencing table names a track that is not stored!"},
      {"negative track count", MtmBuilder().TrackCountByte(0x8000),
       "Error: Track count out of range!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Converted r = ConvertMtmBytes(c.builder);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fatal, c.fatal);
  }
  // A track number on a channel at or past the channel count is not checked at all.
  Converted ignored = ConvertMtmBytes(MtmBuilder().Tracks({t, t}).Sequence({unused_beyond}));
  EXPECT_TRUE(ignored.ok) << ignored.fatal;
}

TEST(MtmBadInput, ShortFilesStopNamingTheStructure) {
  Track t{};
  SetCell(t, 0, 24, 1);
  MtmBuilder b;
  b.Instruments({{"a", 0}, {"b", 0}}).Tracks({t, t}).Sequence({{1, 2}, {2, 1}}).Orders({0, 1});
  b.Comment(std::vector<uint8_t>(50, 'x'));
  const std::vector<uint8_t> module = b.Build();
  // The 66-byte header plus two 37-byte records put the orders at 140. The 128 order bytes put the
  // tracks at 268, two 192-byte tracks put the sequencing table at 652, and two 64-byte rows put
  // the comment at 780.
  const size_t orders_at = 66 + 2 * 37, tracks_at = orders_at + 128;
  const size_t sequence_at = tracks_at + 2 * 192, comment_at = sequence_at + 2 * 64;
  struct Case {
    size_t size;
    const char* fatal;
  };
  // Each cut lands inside one section and names it. The cut at 50, short of the 66 header bytes,
  // is already reported against the sample header.
  const Case cases[] = {
      {2, "Error: Module header reaches past the end of the file!"},
      {30, "Error: Module header reaches past the end of the file!"},
      {50, "Error: Sample header reaches past the end of the file!"},
      {66 + 40, "Error: Sample header reaches past the end of the file!"},
      {orders_at + 1, "Error: Order list reaches past the end of the file!"},
      {tracks_at + 100, "Error: Sequencing table reaches past the end of the file!"},
      {sequence_at + 127, "Error: Sequencing table reaches past the end of the file!"},
      {comment_at + 49, "Error: Comment reaches past the end of the file!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Converted r = ConvertMtmBytes(std::vector<uint8_t>(module.begin(), module.begin() + c.size));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fatal, c.fatal);
  }

  // A track count that puts the sequencing table far behind the end.
  Converted r = ConvertMtmBytes(MtmBuilder().TrackCountByte(20000).Sequence({{}}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.fatal, "Error: Sequencing table reaches past the end of the file!");
}

TEST(MtmBadInput, SampleDataEndingEarlyIsCut) {
  MtmBuilder b;
  // Record a claims 100 bytes with loop 20..90 and record b claims 10, but only 50 data bytes
  // follow.
  b.Instruments({{"a", 100, 20, 90}, {"b", 10}}).Data(std::vector<uint8_t>(50, 7));
  Converted r = ConvertMtmBytes(b);
  ASSERT_TRUE(r.ok) << r.fatal;
  // a is cut to the 50 bytes present and its loop end with it. A 30-byte loop still counts, so
  // Flags stays 5.
  EXPECT_EQ(r.file.samples[0].Length, 50u);
  EXPECT_EQ(r.file.samples[0].LoopStart, 20u);
  EXPECT_EQ(r.file.samples[0].LoopEnd, 50u);
  EXPECT_EQ(r.file.samples[0].Flags, 5);
  // Nothing is left for b, so its length becomes 0.
  EXPECT_EQ(r.file.samples[1].Length, 0u);
  // One warning line for each cut sample.
  EXPECT_EQ(r.err, "Warning: Sample data ends early!\nWarning: Sample data ends early!\n");
}

TEST(MtmBadInput, TruncationSweepOverACorpusModule) {
  const std::vector<uint8_t> module = test::ReadFileBytes(test::CorpusPath("mtm/jump_break_2ch.mtm"));
  // The sweep is skipped when the corpus file cannot be read.
  if (module.empty()) GTEST_SKIP() << "no corpus";
  // The converter is passed as a lambda, as in ConvertMtmBytes; the cuts and their checks live in
  // ExpectTruncationsAreClean.
  test::tracker::ExpectTruncationsAreClean(module, [](Conversion& c) { ConvertMtm(c); },
                                           module.size(), 1);
}

TEST(MtmCorpus, AgreesWithAnIndependentRead) {
  const std::vector<std::string> files = test::CorpusFiles("mtm");
  if (files.empty()) GTEST_SKIP() << "no corpus";
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> module = test::ReadFileBytes(path);
    Converted r = ConvertMtmBytes(module);
    ASSERT_TRUE(r.ok) << r.fatal;
    test::tracker::ExpectProgramWrites(path, r.vrk);
    const test::XmpModule xmp = test::LoadWithXmp(path);
    ASSERT_TRUE(xmp.loaded) << xmp.error;
    // Byte 26 stores the last pattern index, so adding 1 gives the number of stored patterns.
    const int stored = module[26] + 1;

    // Orders are compared through the stored-pattern count, since orders naming a missing pattern
    // go to an added empty one that libxmp does not have.
    EXPECT_EQ(test::tracker::OrdersOfStoredPatterns(r.file.orders, stored), xmp.orders);
    // The message must be exactly as long as the 16-bit comment length at offsets 28 and 29.
    EXPECT_EQ(r.file.message.size(), static_cast<size_t>(module[28] | module[29] << 8));

    // Lengths in bytes here, in frames in libxmp.
    for (size_t i = 0; i < r.file.samples.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_LT(i, xmp.samples.size());
      const int bytes_per_frame = (xmp.samples[i].flags & XMP_SAMPLE_16BIT) ? 2 : 1;
      EXPECT_EQ(static_cast<int>(r.file.samples[i].Length), xmp.samples[i].length * bytes_per_frame);
      // The converted 16-bit flag must agree with libxmp's sample flag.
      EXPECT_EQ((r.file.samples[i].Flags & VrkSampleHeader::kSixteenBit) != 0, bytes_per_frame == 2);
    }

    test::tracker::ExpectSampleDataAgrees(r, path);

    // Byte 33 is the channel count; libxmp must report the same before cells are compared.
    ASSERT_EQ(xmp.channels, module[33]);
    test::tracker::ExpectCellsAgree(r.file, xmp, stored, module[33], {});
  }
}

}  // namespace
}  // namespace vrk
