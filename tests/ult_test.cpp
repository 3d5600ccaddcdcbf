// The ULT converter on modules built byte by byte: the layout of the four
// versions, sample records, orders, pans, track streams with repeat groups,
// the two effect columns with their drop rules and the portamento memory,
// sample data, and bad input.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xmp.h>

#include "convert/recognize.h"
#include "formats/formats.h"
#include "platform/files.h"
#include "support/test_util.h"
#include "support/xmp_reference.h"
#include "vrk/effects.h"

namespace vrk {
namespace {

using test::Bytes;
using test::Converted;

// One channel's track data: plain 5-byte cells and repeat groups.
struct Track {
  std::vector<uint8_t> bytes;

  Track& Cell(uint8_t note, uint8_t sample = 0, uint8_t effects = 0, uint8_t param2 = 0,
              uint8_t param1 = 0) {
    for (uint8_t byte : {note, sample, effects, param2, param1}) bytes.push_back(byte);
    return *this;
  }
  Track& Repeat(uint8_t rows, uint8_t note, uint8_t sample = 0, uint8_t effects = 0,
                uint8_t param2 = 0, uint8_t param1 = 0) {
    for (uint8_t byte : {uint8_t{0xFC}, rows, note, sample, effects, param2, param1}) bytes.push_back(byte);
    return *this;
  }
  // Empty rows, packed into repeat groups.
  Track& Empty(int rows) {
    for (; rows > 0; rows -= 255) Repeat(static_cast<uint8_t>(std::min(rows, 255)), 0);
    return *this;
  }
};

struct UltSample {
  std::string name = "Sample";
  std::string file_name = "SAMPLE  .SAM";
  uint32_t loop_start = 0, loop_end = 0;
  uint32_t size_start = 0, size_end = 0;
  uint8_t volume = 255;
  uint8_t flags = 0;
  uint16_t rate = 8363;  // version 4 only
};

// A whole module. The channel count is the number of tracks.
struct UltModule {
  int version = 3;
  std::string id;  // empty: the ID of `version`
  std::string title = "Song";
  std::vector<std::string> text_lines;
  std::vector<UltSample> samples;
  std::vector<uint8_t> orders{0};  // 255 fills the rest of the 256 bytes
  int patterns = 1;
  std::vector<uint8_t> pans;  // versions 3 and 4; channel ch defaults to ch
  std::vector<Track> tracks{Track().Empty(64)};
  std::vector<uint8_t> sample_data;

  std::vector<uint8_t> Build() const {
    Bytes b;
    b.Text(id.empty() ? "MAS_UTrack_V00" + std::to_string(version) : id, 15);
    b.Text(title, 32);
    b.U8(static_cast<unsigned>(text_lines.size()));
    for (const std::string& line : text_lines) b.Text(line, 32);
    b.U8(static_cast<unsigned>(samples.size()));
    for (const UltSample& s : samples) {
      b.Text(s.name, 32).Text(s.file_name, 12);
      b.U32LE(s.loop_start).U32LE(s.loop_end).U32LE(s.size_start).U32LE(s.size_end);
      b.U8(s.volume).U8(s.flags);
      if (version >= 4) b.U16LE(s.rate);
      b.U16LE(0);  // fine-tune
    }
    for (size_t i = 0; i < 256; ++i) b.U8(i < orders.size() ? orders[i] : 255);
    b.U8(static_cast<unsigned>(tracks.size() - 1)).U8(static_cast<unsigned>(patterns - 1));
    if (version >= 3) {
      for (size_t ch = 0; ch < tracks.size(); ++ch) b.U8(ch < pans.size() ? pans[ch] : static_cast<unsigned>(ch));
    }
    for (const Track& t : tracks) b.Raw(t.bytes);
    b.Raw(sample_data);
    return b.data();
  }
};

Converted UltToVrk(const std::vector<uint8_t>& bytes, int version) {
  return test::Convert(bytes, [version](Conversion& c) { ConvertUlt(c, version); });
}
Converted UltToVrk(const UltModule& m) { return UltToVrk(m.Build(), m.version); }

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t at, size_t size) {
  if (at > bytes.size()) return {};
  size = std::min(size, bytes.size() - at);
  return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                              bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
}

std::vector<uint8_t> Zeros(size_t n) { return std::vector<uint8_t>(n, 0); }

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------
// One whole file, byte by byte: a version 3 module with a text line, one
// looped 16-bit sample, two channels with their own pans, an order naming a
// pattern the module lacks, and a pattern whose cells use both effect
// columns, the portamento memory and a repeat group.

TEST(UltFile, SmallModuleGivesExactlyTheseBytes) {
  Bytes src;
  src.Text("MAS_UTrack_V003", 15).Text("Tune", 32).U8(1).Text("Text line  ", 32);
  src.U8(1);  // one sample record
  src.Text("Lead", 32).Text("LEAD.RAW", 12).U32LE(2).U32LE(6).U32LE(100).U32LE(106);
  src.U8(200).U8(12).U16LE(0x1234);  // volume, loop + 16-bit, fine-tune (ignored)
  src.U8(0).U8(3).Fill(254, 255);    // orders 0 and 3; pattern 3 does not exist
  src.U8(1).U8(0);                   // two channels, one pattern
  src.U8(3).U8(12);                  // pans
  // Channel 0: tone portamento 4 on note 13 with set volume 0x80 in the
  // second column; a row that continues it; a note that ends it; 61 empty.
  src.U8(13).U8(1).U8(0x3C).U8(0x80).U8(0x04);
  src.U8(0).U8(0).U8(0x00).U8(0).U8(0);
  src.U8(25).U8(0).U8(0x00).U8(0).U8(0);
  src.U8(0xFC).U8(61).U8(0).U8(0).U8(0).U8(0).U8(0);
  // Channel 1: 63 empty rows, then tempo 0x21 in the second column only.
  src.U8(0xFC).U8(63).U8(0).U8(0).U8(0).U8(0).U8(0);
  src.U8(0).U8(0).U8(0x0F).U8(0x21).U8(0);
  src.U8(0x00).U8(0x01).U8(0x80).U8(0xFF).U8(0x7F).U8(0x40);  // sample data
  Converted r = UltToVrk(src.data(), 3);
  ASSERT_TRUE(r.ok) << r.fatal;

  Bytes want(157);
  want.At(0).Text("VRK").U8(0xFE).Text("Tune", 32).Text("Unknown", 32);
  want.U8(0x0D).U8(0x0A).U8(0x1A).Text("QTWL").U8(1).U8(0).U16LE(0).U8(0).U8(98);
  want.U8(3).U8(12).Fill(30, 255);          // PanMap: two channels carry cells
  want.U8(64).U8(6).U8(125).U16LE(6);       // master volume, tempo, bpm, source format
  want.U32LE(251).U8(1);                    // orders at 251, two orders
  want.U32LE(253).U8(1);                    // two patterns: the added one
  want.U32LE(189).U32LE(401).U8(0);         // sample headers, sample data, one record
  want.U32LE(157).U32LE(32);                // message: the text line
  want.Fill(12, 0);
  want.Text("Text line  ", 32);
  want.Text("Lead", 32).Text("LEAD.RAW", 8).U8('.').Fill(3, 0).U8(0);
  want.U32LE(6).U32LE(2).U32LE(6).U8(7).U16LE(8363).U8(50).U8(0);
  want.U8(0).U8(1);                         // the missing pattern 3 plays pattern 1
  want.U16LE(82);
  want.U8(0x60).U8(0xB1).U8(1).U8(0x23).U8(0x04).U8(0x4C).U8(0x20).U8(0);  // marked note
  want.U8(0x40).U8(0x03).U8(0x00).U8(0);   // the portamento goes on
  want.U8(0x20).U8(0x41).U8(0).U8(0);      // a note clears the memory
  want.Fill(60, 0);
  want.U8(0x41).U8(0x5F).U8(0x21).U8(0);   // second column only: code 31 + 0x40
  want.U16LE(66).Fill(64, 0);               // the added empty pattern
  want.U8(0x00).U8(0x81).U8(0x80).U8(0x7F).U8(0x7F).U8(0xC0);  // bit 15 of each value
  EXPECT_EQ(r.vrk, want.data());
  EXPECT_EQ(r.out,
            "Converting Sample Header: 0 \n"
            "Converting Pattern: 2 \n"
            "Converting Sample: 0 \n"
            "Conversion complete!\n");
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Header and layout

struct LayoutCase {
  const char* name;
  int version;
  int text_lines;
  uint32_t message_offset, message_length;
  uint32_t sample_headers_at;
};

class UltLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(UltLayout, SongTextIsTheMessageFromVersionTwoOn) {
  const LayoutCase& c = GetParam();
  UltModule m;
  m.version = c.version;
  for (int i = 0; i < c.text_lines; ++i) m.text_lines.push_back("Line " + std::to_string(i));
  m.samples = {UltSample{}};
  m.samples[0].name = "Only";
  std::vector<uint8_t> bytes = m.Build();
  Converted r = UltToVrk(bytes, c.version);
  ASSERT_TRUE(r.ok) << r.fatal;
  const VrkHeader& h = r.file.header;
  EXPECT_EQ(h.MessageOffset, c.message_offset);
  EXPECT_EQ(h.MessageLength, c.message_length);
  EXPECT_EQ(h.SampleHeaderOffset, c.sample_headers_at);
  EXPECT_EQ(r.file.message, Slice(bytes, 48, c.message_length));
  // The sample count stands behind the text in every version.
  EXPECT_EQ(h.SampleMax, 0);
  EXPECT_EQ(TitleText(r.file.samples[0].Name).size(), 4u);
  EXPECT_EQ(h.OrderOffset, c.sample_headers_at + 62);
  EXPECT_EQ(h.PatternOffset, h.OrderOffset + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, UltLayout,
    ::testing::Values(LayoutCase{"v1_two_lines_skipped", 1, 2, 0, 0, 157},
                      LayoutCase{"v2_no_text", 2, 0, 157, 0, 157},
                      LayoutCase{"v2_three_lines", 2, 3, 157, 96, 253},
                      LayoutCase{"v3_three_lines", 3, 3, 157, 96, 253},
                      LayoutCase{"v4_two_lines", 4, 2, 157, 64, 221}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(UltHeader, FixedFieldsOfEveryConversion) {
  UltModule m;
  Converted r = UltToVrk(m);
  ASSERT_TRUE(r.ok) << r.fatal;
  const VrkHeader& h = r.file.header;
  EXPECT_EQ(h.MasterVolume, 64);
  EXPECT_EQ(h.SourceFormat, 6);
  EXPECT_EQ(h.Tempo, 6);
  EXPECT_EQ(h.Bpm, 125);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.SongMusician.data())), "Unknown");
  EXPECT_EQ(h.PatternMax, 0);
}

TEST(UltHeader, Title) {
  struct Case {
    std::vector<uint8_t> field;
    std::vector<uint8_t> expected;
  };
  std::vector<uint8_t> nul_inside{'A', 'B', 'C', 0, 'X', 'Y', 'Z'};
  nul_inside.resize(32, 'Q');
  std::vector<uint8_t> full(32, ' ');
  std::fill_n(full.begin(), 29, uint8_t{'T'});
  std::vector<uint8_t> blank_before_nul{'A', ' ', ' ', 0};
  const Case cases[] = {
      {nul_inside, Concat({'A', 'B', 'C'}, Zeros(29))},
      {full, Concat(std::vector<uint8_t>(29, 'T'), Zeros(3))},
      {blank_before_nul, Concat({'A', ' ', ' '}, Zeros(29))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field.begin(), c.field.end()));
    std::vector<uint8_t> bytes = UltModule{}.Build();
    std::vector<uint8_t> field = c.field;
    field.resize(32, 0);
    std::copy(field.begin(), field.end(), bytes.begin() + 15);
    Converted r = UltToVrk(bytes, 3);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(std::vector<uint8_t>(r.file.header.SongTitle.begin(), r.file.header.SongTitle.end()),
              c.expected);
  }
}

TEST(UltHeader, IdDecidesNothingButAcceptance) {
  struct Case {
    const char* id;
    bool accepted;
  };
  const Case cases[] = {
      {"MAS_UTrack_V001", true}, {"MAS_UTrack_V002", true}, {"MAS_UTrack_V003", true},
      {"MAS_UTrack_V004", true}, {"MAS_UTrack_V005", false},
      {"MAS_UTrack_V000", false}, {"mas_utrack_v001", false},
      {"MAS_UTrack_V01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Version 2 layout whatever the ID says: the text becomes the message.
    UltModule m;
    m.version = 2;
    m.id = c.id;
    m.text_lines = {"Text"};
    Converted r = UltToVrk(m);
    if (c.accepted) {
      ASSERT_TRUE(r.ok) << r.fatal;
      EXPECT_EQ(r.file.header.MessageLength, 32u);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.fatal, "Error: Invalid ID");
      EXPECT_EQ(r.err, "Error: Invalid ID\n");
      EXPECT_LE(r.vrk.size(), VrkHeader::kSize) << "nothing is written before the ID test";
      EXPECT_EQ(r.out, "");
    }
  }
}

// Version 4 sample records are 66 bytes: a 16-bit rate at 62, the rate the
// sample plays middle C at, before the fine-tune. It becomes the C4 rate;
// 0 stands for the standard rate. Everything behind the records stays in
// place, and the version 3 pans are read.
TEST(UltHeader, VersionFourRecordsCarryTheRate) {
  UltModule m;
  m.version = 4;
  m.samples = {UltSample{}, UltSample{}, UltSample{}};
  m.samples[0] = {"Low", "LOW.SAM", 0, 0, 0, 4, 128, 0, 8000};
  m.samples[1] = {"Zero", "ZERO.SAM", 0, 0, 4, 6, 64, 0, 0};
  m.samples[2] = {"High", "HIGH.SAM", 1, 3, 6, 10, 255, 8, 44100};
  m.sample_data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  m.orders = {0, 0};
  m.pans = {3};
  m.tracks = {Track().Cell(13, 3).Empty(63)};
  Converted r = UltToVrk(m);
  ASSERT_TRUE(r.ok) << r.fatal;
  ASSERT_EQ(r.file.samples.size(), 3u);
  EXPECT_EQ(r.file.samples[0].C4Rate, 8000);
  EXPECT_EQ(r.file.samples[1].C4Rate, 8363);
  EXPECT_EQ(r.file.samples[2].C4Rate, 44100);
  EXPECT_EQ(r.file.samples[2].Length, 4u);
  EXPECT_EQ(r.file.samples[2].LoopEnd, 3u);
  EXPECT_EQ(r.file.samples[2].Volume, 63);
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(r.file.header.PanMap[0], 3);
  EXPECT_EQ(r.file.header.MessageLength, 0u);
  ASSERT_EQ(r.file.patterns.size(), 1u);
  EXPECT_EQ(r.file.patterns[0].rows[0].events.at(0).instrument, 3);
  const uint32_t data = r.file.header.SampleDataOffset;
  EXPECT_EQ(std::vector<uint8_t>(r.vrk.begin() + data, r.vrk.end()),
            (std::vector<uint8_t>{0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A}));

  // Read as version 3, the same bytes are 64-byte records and another song.
  Converted v3 = UltToVrk(m.Build(), 3);
  EXPECT_FALSE(v3.ok && v3.file.samples.size() == 3 && v3.file.samples[0].C4Rate == 8000);
}

// A player pitches a version 4 sample by its rate against the standard one,
// as the C4 rate does: twice the rate is an octave up, 8000 a little under.
TEST(UltHeader, VersionFourRateAgreesWithLibxmp) {
  UltModule m;
  m.version = 4;
  m.samples = {UltSample{}, UltSample{}, UltSample{}};
  m.samples[0] = {"Standard", "A.SAM", 0, 0, 0, 4, 255, 0, 8363};
  m.samples[1] = {"Octave", "B.SAM", 0, 0, 4, 8, 255, 0, 16726};
  m.samples[2] = {"Lower", "C.SAM", 0, 0, 8, 12, 255, 0, 8000};
  m.sample_data.assign(12, 0);
  test::TempDir dir;
  const std::string path = dir / "rates.ult";
  test::WriteFileBytes(path, m.Build());
  Converted r = UltToVrk(m);
  ASSERT_TRUE(r.ok) << r.fatal;

  xmp_context ctx = xmp_create_context();
  ASSERT_EQ(xmp_load_module(ctx, const_cast<char*>(path.c_str())), 0);
  xmp_module_info info{};
  xmp_get_module_info(ctx, &info);
  ASSERT_EQ(info.mod->ins, 3);
  auto pitch = [&](int i) { return 128 * info.mod->xxi[i].sub[0].xpo + info.mod->xxi[i].sub[0].fin; };
  EXPECT_EQ(pitch(0), 0);
  EXPECT_EQ(pitch(1), 128 * 12);
  EXPECT_LT(pitch(2), 0);
  EXPECT_GT(pitch(2), -128);
  xmp_release_module(ctx);
  xmp_free_context(ctx);
  EXPECT_EQ(r.file.samples[0].C4Rate, 8363);
  EXPECT_EQ(r.file.samples[1].C4Rate, 2 * 8363);
  EXPECT_EQ(r.file.samples[2].C4Rate, 8000);
}

TEST(UltHeader, FileShorterThanTheIdIsInvalid) {
  Converted r = UltToVrk(std::vector<uint8_t>{'M', 'A', 'S', '_'}, 1);
  EXPECT_EQ(r.fatal, "Error: Invalid ID");
}

TEST(UltHeader, ProgressLinesInOrder) {
  UltModule m;
  m.samples = {UltSample{}, UltSample{}};
  m.patterns = 2;
  m.orders = {0, 1};
  m.tracks = {Track().Empty(128)};
  Converted r = UltToVrk(m);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.out,
            "Converting Sample Header: 1 \n"
            "Converting Pattern: 1 \n"
            "Converting Sample: 1 \n"
            "Conversion complete!\n");
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Sample records

TEST(UltSamples, RecordFields) {
  struct Case {
    const char* what;
    UltSample in;
    std::vector<uint8_t> name, file_name;
    uint32_t length, loop_start, loop_end;
    uint8_t flags, volume;
  };
  std::vector<uint8_t> blank_name(32, ' ');
  std::copy_n("Pad", 3, blank_name.begin());
  std::vector<uint8_t> nul_name{'K', 'i', 'c', 'k'};
  nul_name.resize(32, 0);
  const Case cases[] = {
      {"8.3 name kept", {std::string("Kick\0junk", 9), "ABCDEFGH.XYZ", 5, 9, 100, 110, 255, 12},
       nul_name, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', '.', 'X', 'Y', 'Z'}, 10, 5, 9, 7, 63},
      {"short name gets its stop", {std::string(32, ' ').replace(0, 3, "Pad"), "KICK.SAM", 0, 0, 0, 0, 3, 0},
       blank_name, {'K', 'I', 'C', 'K', '.', 'S', 'A', 'M', '.', 0, 0, 0}, 0, 0, 0, 4, 0},
      {"loop flag", {"L", "L", 1, 2, 10, 30, 128, 8}, Concat({'L'}, Zeros(31)),
       {'L', 0, 0, 0, 0, 0, 0, 0, '.', 0, 0, 0}, 20, 1, 2, 5, 32},
      {"16-bit flag", {"W", "W", 0, 0, 0, 4, 4, 4}, Concat({'W'}, Zeros(31)),
       {'W', 0, 0, 0, 0, 0, 0, 0, '.', 0, 0, 0}, 4, 0, 0, 6, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UltModule m;
    m.samples = {c.in};
    std::vector<uint8_t> bytes = m.Build();
    bytes.resize(bytes.size() + c.length, 0);
    Converted r = UltToVrk(bytes, 3);
    ASSERT_TRUE(r.ok) << r.fatal;
    const VrkSampleHeader& s = r.file.samples.at(0);
    EXPECT_EQ(std::vector<uint8_t>(s.Name.begin(), s.Name.end()), c.name);
    EXPECT_EQ(std::vector<uint8_t>(s.FileName.begin(), s.FileName.end()), c.file_name);
    EXPECT_EQ(s.Length, c.length);
    EXPECT_EQ(s.LoopStart, c.loop_start);
    EXPECT_EQ(s.LoopEnd, c.loop_end);
    EXPECT_EQ(s.Flags, c.flags);
    EXPECT_EQ(s.Volume, c.volume);
    EXPECT_EQ(s.C4Rate, 8363);
    EXPECT_EQ(s.Pan, 0);
    // The byte between file name and length stays 0.
    EXPECT_EQ(r.vrk.at(r.file.header.SampleHeaderOffset + VrkSampleHeader::kReservedAt), 0);
  }
}

TEST(UltSamples, NoSampleRecordGivesOneEmptyRecord) {
  UltModule m;
  m.samples.clear();
  Converted r = UltToVrk(m);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.header.SampleMax, 0);
  ASSERT_EQ(r.file.samples.size(), 1u);
  EXPECT_EQ(r.file.samples[0].Length, 0u);
  EXPECT_EQ(r.file.header.SampleDataOffset, r.vrk.size());
}

// ---------------------------------------------------------------------------
// Sample data

TEST(UltSamples, DataIsSignFlippedAndReadBackToBack) {
  std::vector<uint8_t> eight{0x00, 0x80, 0xFF, 0x7F, 0x01};
  // 16-bit little-endian values: only each high byte loses its sign bit.
  std::vector<uint8_t> sixteen{0x00, 0x00, 0xFF, 0x7F, 0x00, 0x80, 0x34, 0x12};
  std::vector<uint8_t> long_one(16001);
  for (size_t i = 0; i < long_one.size(); ++i) long_one[i] = static_cast<uint8_t>(i * 7);

  UltModule m;
  m.samples = {UltSample{}, UltSample{}, UltSample{}, UltSample{}};
  m.samples[0].size_end = 5;
  m.samples[1].size_start = 100;  // only the difference counts
  m.samples[1].size_end = 100;
  m.samples[2].size_end = 8;
  m.samples[2].flags = 4;
  m.samples[3].size_start = 1;
  m.samples[3].size_end = 16002;
  m.sample_data = Concat(Concat(eight, sixteen), long_one);
  Converted r = UltToVrk(m);
  ASSERT_TRUE(r.ok) << r.fatal;

  std::vector<uint8_t> expected{0x80, 0x00, 0x7F, 0xFF, 0x81};
  expected = Concat(expected, {0x00, 0x80, 0xFF, 0xFF, 0x00, 0x00, 0x34, 0x92});
  for (uint8_t b : long_one) expected.push_back(b ^ 0x80);
  EXPECT_EQ(r.file.samples[1].Length, 0u);
  EXPECT_EQ(r.file.sample_data_at[1], r.file.sample_data_at[2]);
  EXPECT_EQ(Slice(r.vrk, r.file.header.SampleDataOffset, r.vrk.size()), expected);
  EXPECT_NE(r.out.find("Converting Sample: 3 \n"), std::string::npos) << r.out;
}

TEST(UltSamples, DataEndingEarlyIsCutWithAWarning) {
  UltModule m;
  m.samples = {UltSample{}, UltSample{}};
  m.samples[0].size_end = 4;
  m.samples[1].size_start = 10;
  m.samples[1].size_end = 5;  // end before start: a length no file holds
  m.samples[1].loop_start = 1;
  m.samples[1].loop_end = 0x7FFFFFFF;
  m.sample_data = {1, 2, 3, 4, 5, 6};
  Converted r = UltToVrk(m);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.err, "Warning: Sample data ends early!\n");
  EXPECT_EQ(r.file.samples[0].Length, 4u);
  EXPECT_EQ(r.file.samples[1].Length, 2u);
  EXPECT_EQ(r.file.samples[1].LoopStart, 1u);
  EXPECT_EQ(r.file.samples[1].LoopEnd, 2u);
}

// ---------------------------------------------------------------------------
// Orders and patterns

TEST(UltOrders, ListEndsAtTheFirst255) {
  struct Case {
    const char* what;
    std::vector<uint8_t> orders;
    int patterns;
    std::vector<uint8_t> written;
    int pattern_max;
  };
  std::vector<uint8_t> ten{0, 1, 2, 0, 1, 2, 2, 1, 0, 1};
  std::vector<uint8_t> full(256, 1);
  full[0] = 0;
  const Case cases[] = {
      {"255 at index 10", Concat(ten, {255, 1, 2}), 3, ten, 2},
      {"no 255 at all", full, 2, full, 1},
      // Orders naming a pattern that is not there play one added empty one.
      {"missing patterns", {0, 7, 1, 200, 254}, 2, {0, 2, 1, 2, 2}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UltModule m;
    m.orders = c.orders;
    m.patterns = c.patterns;
    m.tracks = {Track().Cell(13, 1).Empty(64 * c.patterns - 1)};
    Converted r = UltToVrk(m);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.file.orders, c.written);
    EXPECT_EQ(r.file.header.OrderMax, c.written.size() - 1);
    EXPECT_EQ(r.file.header.PatternMax, c.pattern_max);
    if (c.pattern_max >= c.patterns) {
      const VrkPattern& added = r.file.patterns.back();
      EXPECT_EQ(Slice(r.vrk, added.offset, 66), Concat({66, 0}, Zeros(64)));
      EXPECT_NE(r.out.find("Converting Pattern: " + std::to_string(c.patterns + 1) + " \n"),
                std::string::npos)
          << r.out;
    }
  }
}

TEST(UltOrders, EmptyOrderListIsFatal) {
  UltModule m;
  m.orders = {255, 0};
  Converted r = UltToVrk(m);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.fatal, "Error: The order list is empty!");
}

TEST(UltPans, ChannelPansAndUnusedChannels) {
  struct Case {
    const char* what;
    int version;
    std::vector<uint8_t> pans;
    std::vector<bool> used;  // channels with a stored cell
    std::vector<uint8_t> pan_map_start;
  };
  const Case cases[] = {
      {"v1 alternates", 1, {}, {true, true, true, true, true}, {0, 15, 0, 15, 0, 255}},
      {"v2 alternates", 2, {}, {true, true, true, true, true}, {0, 15, 0, 15, 0, 255}},
      {"v3 from the file", 3, {3, 12, 7, 0, 15}, {true, true, true, true, true},
       {3, 12, 7, 0, 15, 255}},
      // A pan of 255 would mark a used channel unused; other values pass.
      {"v3 pan 255", 3, {255, 16, 254}, {true, true, true}, {15, 16, 254, 255}},
      // Channels 6 and 7 hold nothing, channel 5 does; channel 1 is empty
      // but lies below a used one.
      {"unused above the last used", 3, {1, 2, 3, 4, 5, 6, 7, 8},
       {true, false, true, false, false, true, false, false}, {1, 2, 3, 4, 5, 6, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UltModule m;
    m.version = c.version;
    m.pans = c.pans;
    m.tracks.clear();
    for (bool used : c.used) {
      Track t;
      if (used) t.Cell(0, 1); else t.Cell(0);
      m.tracks.push_back(t.Empty(63));
    }
    Converted r = UltToVrk(m);
    ASSERT_TRUE(r.ok) << r.fatal;
    bool has_255 = std::find(c.pans.begin(), c.pans.end(), 255) != c.pans.end();
    EXPECT_EQ(r.err, has_255 ? "Warning: Channel pan out of range!\n" : "");
    const auto& map = r.file.header.PanMap;
    EXPECT_EQ(std::vector<uint8_t>(map.begin(), map.begin() + static_cast<std::ptrdiff_t>(c.pan_map_start.size())),
              c.pan_map_start);
    EXPECT_TRUE(std::all_of(map.begin() + static_cast<std::ptrdiff_t>(c.pan_map_start.size()),
                            map.end(), [](uint8_t b) { return b == 255; }));
  }
}

// ---------------------------------------------------------------------------
// Cells and effects: one cell in row 0 of a one-pattern module, so that the
// whole pattern is the cell's event bytes, the end of row 0 and 63 empty rows.
// The rows behind it hold effect 5 in both columns, which gives nothing and
// does not continue a tone portamento.

struct CellCase {
  const char* what;
  int channel;
  uint8_t note, sample, effects, param2, param1;
  std::vector<uint8_t> event;  // empty: the cell stores nothing
};

void PrintTo(const CellCase& c, std::ostream* os) { *os << c.what; }

std::vector<uint8_t> PatternOfOneEvent(const std::vector<uint8_t>& event) {
  size_t length = event.size() + 64 + 2;
  return Concat(Concat({static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)}, event),
                Zeros(64));
}

class UltCell : public ::testing::TestWithParam<CellCase> {};

TEST_P(UltCell, EventBytes) {
  const CellCase& c = GetParam();
  UltModule m;
  m.tracks.assign(static_cast<size_t>(c.channel) + 1, Track().Empty(64));
  m.tracks[static_cast<size_t>(c.channel)] =
      Track().Cell(c.note, c.sample, c.effects, c.param2, c.param1).Repeat(63, 0, 0, 0x55);
  Converted r = UltToVrk(m);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(Slice(r.vrk, r.file.header.PatternOffset, c.event.size() + 66),
            PatternOfOneEvent(c.event));
  EXPECT_EQ(r.file.max_channel_used, c.event.empty() ? 0 : c.channel + 1);
}

// Note bytes: source note 1 is octave 2 (0x21); 13 is 0x31; marked notes add
// 0x80.
INSTANTIATE_TEST_SUITE_P(
    NotesAndEffects, UltCell,
    ::testing::Values(
        CellCase{"empty", 0, 0, 0, 0x00, 0, 0, {}},
        CellCase{"lowest note", 0, 1, 1, 0x00, 0, 0, {0x20, 0x21, 1}},
        CellCase{"note 13 on channel 3", 3, 13, 2, 0x00, 0, 0, {0x23, 0x31, 2}},
        CellCase{"top of octave 7", 0, 72, 0, 0x00, 0, 0, {0x20, 0x7C, 0}},
        CellCase{"octave 8 folds into 7", 0, 73, 0, 0x00, 0, 0, {0x20, 0x71, 0}},
        CellCase{"note 255 folds into 7", 0, 255, 0, 0x00, 0, 0, {0x20, 0x73, 0}},
        CellCase{"instrument without note", 0, 0, 9, 0x00, 0, 0, {0x20, 0, 9}},
        CellCase{"only a second effect", 1, 0, 0, 0x0C, 0x40, 0, {0x41, 0x4C, 0x10}},
        CellCase{"slide up then down", 0, 0, 0, 0x12, 0x22, 0x11, {0x40, 0x01, 0x11}},
        CellCase{"porta then volume slide", 0, 25, 1, 0x3A, 0x0F, 0x07,
                 {0x60, 0xC1, 1, 0x23, 0x07, 0x4A, 0x0F}},
        CellCase{"vibrato twice", 0, 0, 0, 0x44, 0x23, 0x45, {0x40, 0x04, 0x45}},
        CellCase{"E0 is vibrato and drops vibrato", 0, 0, 0, 0xE4, 0x23, 0x05, {0x40, 0x04, 0x05}},
        // E0 as the second column has no drop rule, even behind a vibrato.
        CellCase{"vibrato then E0", 0, 0, 0, 0x4E, 0x03, 0x10, {0x40, 0x24, 0x10, 0x44, 0x03}},
        CellCase{"set volume then volume slide", 0, 0, 0, 0xCA, 0x05, 0x40,
                 {0x40, 0x2C, 0x10, 0x4A, 0x05}},
        CellCase{"slide then pan", 0, 0, 0, 0x2B, 0x07, 0x04, {0x40, 0x22, 0x04, 0x5E, 0x87}},
        CellCase{"porta then note cut", 0, 25, 1, 0x3E, 0xC1, 0x05,
                 {0x60, 0xC1, 1, 0x23, 0x05, 0x4E, 0xC1}},
        CellCase{"volume 255", 0, 0, 0, 0xC0, 0, 0xFF, {0x40, 0x0C, 63}},
        CellCase{"volume 3 is stored as 0", 0, 0, 0, 0xC0, 0, 0x03, {0x40, 0x0C, 0}},
        CellCase{"speed 31", 0, 0, 0, 0xF0, 0, 31, {0x40, 0x0F, 31}},
        CellCase{"tempo 32", 0, 0, 0, 0xF0, 0, 32, {0x40, 0x1F, 32}},
        CellCase{"pan position", 0, 0, 0, 0xB0, 0, 0x3A, {0x40, 0x1E, 0x8A}},
        CellCase{"pattern break", 0, 0, 0, 0xD0, 0, 0x17, {0x40, 0x0D, 0x17}},
        CellCase{"volume slide", 0, 0, 0, 0xA0, 0, 0x20, {0x40, 0x0A, 0x20}},
        CellCase{"volume slide 0", 0, 0, 0, 0xA0, 0, 0x00, {}},
        CellCase{"effect 5 and unused nibbles", 0, 0, 0, 0x56, 0x11, 0x22, {}},
        CellCase{"note delay without note", 0, 0, 0, 0xE0, 0, 0xD3, {}},
        CellCase{"note delay with note", 0, 37, 4, 0xE0, 0, 0xD3, {0x60, 0xD1, 4, 0x0E, 0xD3}},
        CellCase{"retrigger 0", 0, 0, 0, 0xE0, 0, 0x90, {}},
        CellCase{"retrigger 5", 0, 0, 0, 0xE0, 0, 0x95, {0x40, 0x12, 0x05}},
        CellCase{"note cut", 0, 0, 0, 0xE0, 0, 0xC2, {0x40, 0x0E, 0xC2}},
        CellCase{"unconverted extended", 0, 0, 0, 0xEE, 0x35, 0x8F, {}},
        CellCase{"fine slide then slide", 0, 0, 0, 0xE2, 0x07, 0x13, {0x40, 0x0E, 0x13}},
        CellCase{"fine slide then fine slide", 0, 0, 0, 0xEE, 0x25, 0x13, {0x40, 0x0E, 0x13}},
        CellCase{"slide then fine volume", 0, 0, 0, 0x1E, 0xA4, 0x02,
                 {0x40, 0x21, 0x02, 0x4E, 0xA4}},
        CellCase{"fine volume then volume slide", 0, 0, 0, 0xEA, 0x40, 0xB3, {0x40, 0x0E, 0xB3}},
        CellCase{"volume slide then fine volume", 0, 0, 0, 0xAE, 0xA1, 0x10, {0x40, 0x0A, 0x10}},
        CellCase{"volume slide then vibrato", 0, 0, 0, 0xA4, 0x33, 0x10,
                 {0x40, 0x2A, 0x10, 0x44, 0x33}},
        CellCase{"vibrato then slide", 0, 0, 0, 0x41, 0x03, 0x33, {0x40, 0x24, 0x33, 0x41, 0x03}},
        CellCase{"dropped porta still marks", 0, 25, 1, 0x13, 0x07, 0x04, {0x60, 0xC1, 1, 0x01, 0x04}},
        CellCase{"porta in second slot", 0, 25, 1, 0xC3, 0x07, 0x80,
                 {0x60, 0xC1, 1, 0x2C, 0x20, 0x43, 0x07}},
        CellCase{"porta without note", 0, 0, 0, 0x30, 0, 0x09, {0x40, 0x03, 0x09}},
        CellCase{"porta then its own continuation", 0, 25, 0, 0x30, 0, 0x09,
                 {0x60, 0xC1, 0, 0x03, 0x09}}),
    [](const auto& param) {
      std::string name = param.param.what;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// The portamento memory over the rows of a channel.
TEST(UltEffects, TonePortamentoContinuesUntilTheNextNote) {
  struct Expect {
    int row;
    std::vector<std::pair<uint8_t, uint8_t>> effects;  // (code | 0x40 for the second slot, param)
  };
  UltModule m;
  m.patterns = 2;
  m.orders = {0, 1};
  Track t;
  t.Cell(25, 1, 0x30, 0, 0x05)  // row 0: porta 5 with its note
      .Cell(0, 0, 0x00)         // 1: continues
      .Cell(0, 0, 0x56, 0x11)   // 2: an unused nibble in the second slot continues there
      .Cell(0, 0, 0xC8, 0x00, 0x40)  // 3: volume first, continuation second
      .Cell(0, 0, 0x10, 0, 0x02)     // 4: slide up; the continuation in slot 2 is dropped
      .Cell(0, 0, 0x55)              // 5: effect 5 is no continuation
      .Cell(0, 0, 0x7A, 0x01)        // 6: continuation, volume slide kept
      .Repeat(58, 0)                 // 7..63 and row 0 of pattern 1: still on
      .Cell(0, 0, 0x90)              // pattern 1 row 1
      .Cell(30, 1)                   // 2: a note clears it
      .Cell(0, 0, 0x00)              // 3: nothing
      .Cell(0, 0, 0x30, 0, 0x00)     // 4: porta 0 is kept but sets no memory
      .Cell(0, 0, 0x00)              // 5: nothing
      .Empty(58);
  Track other;
  other.Cell(0, 0, 0x00).Cell(0, 0, 0x00).Empty(126);  // another channel: never continues
  m.tracks = {t, other};
  Converted r = UltToVrk(m);
  ASSERT_TRUE(r.ok) << r.fatal;

  const std::vector<Expect> pattern0 = {
      {1, {{3, 0}}},
      {2, {{3 | 0x40, 0}}},
      {3, {{12, 16}, {3 | 0x40, 0}}},
      {4, {{1, 2}}},
      {5, {}},
      {6, {{3, 0}, {10 | 0x40, 1}}},
      {7, {{3, 0}}},
      {63, {{3, 0}}},
  };
  const std::vector<Expect> pattern1 = {
      {0, {{3, 0}}}, {1, {{3, 0}}}, {2, {}}, {3, {}}, {4, {{3, 0}}}, {5, {}},
  };
  auto effects_of = [&](int pattern, int row) {
    std::vector<std::pair<uint8_t, uint8_t>> found;
    for (const PatternEvent& e : r.file.patterns.at(static_cast<size_t>(pattern))
                                     .rows.at(static_cast<size_t>(row))
                                     .events) {
      EXPECT_EQ(e.channel, 0) << "channel 1 has no memory of its own";
      for (int i = 0; i < e.effect_count; ++i) {
        found.emplace_back(static_cast<uint8_t>(e.effects[i].code | (e.effects[i].second_slot ? 0x40 : 0)),
                           e.effects[i].param);
      }
    }
    return found;
  };
  for (const Expect& e : pattern0) {
    SCOPED_TRACE("pattern 0 row " + std::to_string(e.row));
    EXPECT_EQ(effects_of(0, e.row), e.effects);
  }
  for (const Expect& e : pattern1) {
    SCOPED_TRACE("pattern 1 row " + std::to_string(e.row));
    EXPECT_EQ(effects_of(1, e.row), e.effects);
  }
  // The porta's own note is marked; the note that ends it is not.
  EXPECT_EQ(r.file.patterns[0].rows[0].events.at(0).note, 0xC1);
  EXPECT_EQ(r.file.patterns[1].rows[2].events.at(0).note, 0x46);
}

// ---------------------------------------------------------------------------
// Track streams

TEST(UltTracks, RepeatGroupsAcrossPatternEnds) {
  // Channel 0: a group of 10 starting at row 60 of pattern 0 runs on into
  // rows 0 to 5 of pattern 1. A group of 0 rows stands for nothing.
  // Channel 1 must not be shifted by it.
  UltModule m;
  m.patterns = 3;
  m.orders = {0, 1, 2};
  Track ch0;
  // The last group reaches past the end of the track: its extra rows are
  // dropped and channel 1's track follows it directly.
  ch0.Empty(60).Repeat(10, 13, 2).Repeat(0, 50, 5).Cell(14, 3).Empty(57).Repeat(200, 0);
  Track ch1;
  ch1.Cell(20, 1).Empty(63).Cell(21, 1).Empty(63).Empty(63).Cell(22, 1);
  m.tracks = {ch0, ch1};
  m.samples = {UltSample{}};
  m.samples[0].size_end = 3;
  m.sample_data = {0x10, 0x20, 0x30};
  Converted r = UltToVrk(m);
  ASSERT_TRUE(r.ok) << r.fatal;
  ASSERT_EQ(r.file.patterns.size(), 3u);

  auto note_at = [&](int pattern, int row, int channel) -> int {
    for (const PatternEvent& e :
         r.file.patterns[static_cast<size_t>(pattern)].rows.at(static_cast<size_t>(row)).events) {
      if (e.channel == channel) return e.note << 8 | e.instrument;
    }
    return 0;
  };
  for (int p = 0; p < 3; ++p) ASSERT_EQ(r.file.patterns[static_cast<size_t>(p)].rows.size(), 64u);
  EXPECT_EQ(note_at(0, 59, 0), 0);
  for (int row = 60; row < 64; ++row) EXPECT_EQ(note_at(0, row, 0), 0x3102) << row;
  for (int row = 0; row < 6; ++row) EXPECT_EQ(note_at(1, row, 0), 0x3102) << row;
  EXPECT_EQ(note_at(1, 6, 0), 0x3203);
  EXPECT_EQ(note_at(1, 7, 0), 0);
  EXPECT_EQ(note_at(0, 0, 1), 0x3801);
  EXPECT_EQ(note_at(1, 0, 1), 0x3901);
  EXPECT_EQ(note_at(2, 63, 1), 0x3A01);
  EXPECT_EQ(note_at(2, 62, 1), 0);
  // Sample data starts right behind channel 1's track.
  EXPECT_EQ(Slice(r.vrk, r.file.header.SampleDataOffset, 3), (std::vector<uint8_t>{0x90, 0xA0, 0xB0}));
}

// ---------------------------------------------------------------------------
// Bad input

TEST(UltBadInput, TruncationNamesTheStructure) {
  UltModule m;
  m.version = 2;
  m.text_lines = {"One", "Two"};
  m.samples = {UltSample{}, UltSample{}};
  m.samples[0].size_end = 10;
  m.tracks = {Track().Cell(1, 1).Empty(63), Track().Cell(2, 1).Empty(63)};
  m.sample_data.assign(10, 0x55);
  const std::vector<uint8_t> bytes = m.Build();
  const size_t text_at = 48, samples_at = 48 + 64 + 1, orders_at = samples_at + 128,
               counts_at = orders_at + 256, tracks_at = counts_at + 2;
  struct Case {
    size_t cut;
    const char* fatal;
  };
  const Case cases[] = {
      {20, "Error: Module header reaches past the end of the file!"},
      {47, "Error: Module header reaches past the end of the file!"},
      {text_at + 40, "Error: Song text reaches past the end of the file!"},
      {samples_at - 1, "Error: Module header reaches past the end of the file!"},
      {samples_at + 70, "Error: Sample header reaches past the end of the file!"},
      {orders_at + 255, "Error: Order list reaches past the end of the file!"},
      {counts_at + 1, "Error: Module header reaches past the end of the file!"},
      {tracks_at + 3, "Error: Pattern reaches past the end of the file!"},
      {tracks_at + 13, "Error: Pattern reaches past the end of the file!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    Converted r = UltToVrk(Slice(bytes, 0, c.cut), 2);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fatal, c.fatal);
  }
  // Cut inside the sample data: the sample is shortened, nothing stops.
  Converted r = UltToVrk(Slice(bytes, 0, bytes.size() - 4), 2);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.samples[0].Length, 6u);
}

TEST(UltBadInput, VersionOneSkipsTextThatIsNotThere) {
  UltModule m;
  m.version = 1;
  std::vector<uint8_t> bytes = m.Build();
  bytes[47] = 200;  // 6400 bytes of text the file does not hold
  Converted r = UltToVrk(bytes, 1);
  EXPECT_EQ(r.fatal, "Error: Song text reaches past the end of the file!");
}

TEST(UltBadInput, MoreThan32ChannelsIsFatal) {
  for (int channels : {32, 33, 256}) {
    SCOPED_TRACE(channels);
    UltModule m;
    m.version = 1;
    m.tracks.assign(static_cast<size_t>(channels), Track().Cell(1, 1).Empty(63));
    Converted r = UltToVrk(m);
    if (channels <= 32) {
      ASSERT_TRUE(r.ok) << r.fatal;
      EXPECT_EQ(r.file.max_channel_used, 32);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.fatal, "Error: The module has more than 32 channels!");
    }
  }
}

TEST(UltBadInput, TrackOfEmptyRepeatGroupsEndsAtTheFileEnd) {
  // Groups of 0 rows never fill a pattern: the data simply runs out.
  UltModule m;
  Track t;
  for (int i = 0; i < 1000; ++i) t.Repeat(0, 1, 1);
  m.tracks = {t};
  Converted r = UltToVrk(m);
  EXPECT_EQ(r.fatal, "Error: Pattern reaches past the end of the file!");
}

TEST(UltBadInput, HugePatternCountWithLittleData) {
  UltModule m;
  m.patterns = 256;
  m.orders = {0, 255};
  m.tracks.assign(32, Track().Repeat(255, 1, 1));
  Converted r = UltToVrk(m);
  EXPECT_EQ(r.fatal, "Error: Pattern reaches past the end of the file!");
}


// ---------------------------------------------------------------------------
// Real modules, checked against libxmp's own reading of them

FormatCode Detect(const std::vector<uint8_t>& bytes, const std::string& path) {
  MemorySource source(bytes);
  ByteReader in(source);
  return DetectFormat(in, path);
}

// The corpus ULT files that recognition accepts, with their version.
std::vector<std::pair<std::string, int>> RecognisedCorpusFiles() {
  std::vector<std::pair<std::string, int>> found;
  for (const std::string& path : test::CorpusFiles("ult")) {
    FormatCode code = Detect(test::ReadFileBytes(path), path);
    if (code >= kFormatUlt1 && code <= kFormatUlt4) found.emplace_back(path, code - kFormatUlt1 + 1);
  }
  return found;
}

TEST(UltCorpus, EveryVersionIsRecognised) {
  const std::vector<std::pair<std::string, int>> files = RecognisedCorpusFiles();
  EXPECT_EQ(files.size(), test::CorpusFiles("ult").size());
  for (const char* name : {"ult/fric_klf_v4.ult", "ult/porta_v4.ult"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> bytes = test::ReadFileBytes(test::CorpusPath(name));
    ASSERT_GT(bytes.size(), 15u) << "corpus file missing";
    EXPECT_EQ(Detect(bytes, test::CorpusPath(name)), kFormatUlt4);
  }
}

// libxmp keeps the two effect columns of a cell as its first and second
// effect, as the VRK slots do, but in its own effect numbering with the
// source's parameters. The effects whose meaning both share map as below;
// for the others the models differ and only the note and instrument are
// compared. Returns false for those.
bool VrkEffectOfXmp(int type, int param, std::pair<int, int>& out) {
  switch (type) {
    case 0x00:  // nothing (or an arpeggio libxmp reads into an empty column)
      if (param != 0) return false;
      out = {0, 0};
      return true;
    case 0x0A:  // volume slide
      out = {param == 0 ? 0 : effect::kVolumeSlide, param};
      return true;
    case 0x0C:  // set volume, 0 to 255 in the source
      out = {effect::kSetVolume, param / 4};
      return true;
    case 0x0F:  // speed up to 31, tempo from 32 on
      out = {param <= 31 ? effect::kSetSpeed : effect::kSetTempo, param};
      return true;
    default:
      return false;
  }
}

// A note byte as a count of semitones, mark removed.
int Semitones(uint8_t note) {
  int v = (note - 1) & 0x7F;
  return 12 * (v >> 4) + (v & 0x0F);
}

// Converts the module at `path` and compares the result with libxmp's
// reading of the same file.
void ExpectAgreesWithXmp(const std::string& path, int version) {
  {
    std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    Converted r = UltToVrk(bytes, version);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.err, "");
    test::XmpModule x = test::LoadWithXmp(path);
    ASSERT_TRUE(x.loaded) << x.error;

    EXPECT_EQ(std::vector<int>(r.file.orders.begin(), r.file.orders.end()), x.orders);
    ASSERT_EQ(r.file.samples.size(), x.samples.size());
    for (size_t i = 0; i < x.samples.size(); ++i) {
      SCOPED_TRACE("sample " + std::to_string(i));
      const VrkSampleHeader& s = r.file.samples[i];
      bool sixteen = (s.Flags & VrkSampleHeader::kSixteenBit) != 0;
      EXPECT_EQ(sixteen, (x.samples[i].flags & XMP_SAMPLE_16BIT) != 0);
      // Both take the length from size end - size start: the VRK header as a
      // byte count, libxmp as a frame count (two bytes each in a 16-bit
      // sample, so libxmp reads twice the data of such a sample).
      EXPECT_EQ(s.Length, static_cast<uint32_t>(x.samples[i].length));
      EXPECT_EQ((s.Flags & VrkSampleHeader::kLoops) != 0,
                (x.samples[i].flags & XMP_SAMPLE_LOOP) != 0);
    }

    // Every cell: the same note and instrument. libxmp numbers notes from a
    // lower octave than the note byte does, so the distance between the two
    // numberings is taken from the first note and must hold for all others.
    ASSERT_EQ(r.file.patterns.size(), x.events.size());
    int distance = 0;
    bool have_distance = false;
    int notes = 0, effects = 0;
    for (size_t p = 0; p < x.events.size(); ++p) {
      ASSERT_EQ(x.pattern_rows[p], 64);
      ASSERT_EQ(r.file.patterns[p].rows.size(), 64u);
      for (size_t row = 0; row < 64; ++row) {
        std::vector<test::XmpEvent> ours(x.events[p][row].size());
        for (const PatternEvent& e : r.file.patterns[p].rows[row].events) {
          ASSERT_LT(e.channel, ours.size());
          test::XmpEvent& o = ours[e.channel];
          o.note = e.note == 0 ? 0 : Semitones(e.note);
          o.ins = e.instrument;
          for (int i = 0; i < e.effect_count; ++i) {
            const EffectEntry& fx = e.effects[i];
            (fx.second_slot ? o.f2t : o.fxt) = fx.code;
            (fx.second_slot ? o.f2p : o.fxp) = fx.param;
          }
        }
        for (size_t ch = 0; ch < ours.size(); ++ch) {
          const test::XmpEvent& theirs = x.events[p][row][ch];
          SCOPED_TRACE("pattern " + std::to_string(p) + " row " + std::to_string(row) +
                       " channel " + std::to_string(ch));
          EXPECT_EQ(ours[ch].ins, theirs.ins);
          EXPECT_EQ(ours[ch].note != 0, theirs.note != 0);
          std::pair<int, int> expected;
          // A column without an effect of its own while a tone portamento
          // is under way carries it on (tone portamento 0) in the VRK file;
          // libxmp leaves the column empty and goes on in its player.
          const bool carried_on = ours[ch].fxt == effect::kTonePortamento && ours[ch].fxp == 0 &&
                                  theirs.fxt == 0 && theirs.fxp == 0;
          if (!carried_on && VrkEffectOfXmp(theirs.fxt, theirs.fxp, expected)) {
            EXPECT_EQ(std::make_pair(ours[ch].fxt, ours[ch].fxp), expected) << "first effect";
            effects += expected.first != 0;
          }
          if (VrkEffectOfXmp(theirs.f2t, theirs.f2p, expected)) {
            EXPECT_EQ(std::make_pair(ours[ch].f2t, ours[ch].f2p), expected) << "second effect";
            effects += expected.first != 0;
          }
          if (theirs.note == 0) continue;
          if (!have_distance) {
            distance = theirs.note - ours[ch].note;
            have_distance = true;
          }
          EXPECT_EQ(theirs.note - ours[ch].note, distance);
          ++notes;
        }
      }
    }
    EXPECT_GT(notes, 0);
    EXPECT_GT(effects, 0);
  }
}

TEST(UltCorpus, AgreesWithLibxmp) {
  auto files = RecognisedCorpusFiles();
  ASSERT_FALSE(files.empty()) << "no recognised ULT in the corpus";
  for (const auto& [path, version] : files) {
    SCOPED_TRACE(path);
    ExpectAgreesWithXmp(path, version);
  }
}

// The corpus holds version 3 only; modules of every version built here go
// through the same comparison.
TEST(UltCorpus, BuiltModulesOfEveryVersionAgreeWithLibxmp) {
  test::TempDir dir;
  for (int version : {1, 2, 3, 4}) {
    SCOPED_TRACE(version);
    UltModule m;
    m.version = version;
    m.title = "Built";
    m.text_lines = {"First line of text", "Second line"};
    m.samples = {UltSample{}, UltSample{}};
    m.samples[0] = {"Looped", "LOOP.SAM", 4, 20, 0, 24, 200, 8};
    m.samples[1] = {"Wide", "WIDE.SAM", 0, 0, 24, 64, 255, 4};
    m.sample_data.assign(64, 0x11);
    m.patterns = 2;
    m.orders = {1, 0, 1};
    m.pans = {2, 13, 8};
    Track a, b, c;
    a.Cell(37, 1, 0xC0, 0, 0x80).Repeat(7, 0).Cell(49, 2, 0x0F, 0x04).Empty(55)
        .Cell(1, 1, 0xA0, 0, 0x20).Repeat(62, 0).Cell(72, 2, 0xCF, 0x7D, 0x10);
    b.Empty(10).Repeat(4, 25, 2, 0xC0, 0, 0x40).Empty(50).Cell(0, 0, 0x0A, 0x03).Empty(63);
    c.Repeat(3, 61, 1).Empty(61).Cell(13, 2, 0x0C, 0xFF).Empty(62).Cell(0, 1);
    m.tracks = {a, b, c};
    std::vector<uint8_t> bytes = m.Build();
    std::string path = dir / ("built_v" + std::to_string(version) + ".ult");
    test::WriteFileBytes(path, bytes);
    ASSERT_EQ(Detect(bytes, path), kFormatUlt1 + version - 1);
    ExpectAgreesWithXmp(path, version);
  }
}

// The program recognises each version and passes it on: its file is the
// one the converter writes for that version.
TEST(UltCorpus, ProgramConvertsEveryVersion) {
  test::TempDir dir;
  std::vector<std::pair<std::vector<uint8_t>, int>> modules;
  for (int version : {1, 2, 3, 4}) {
    UltModule m;
    m.version = version;
    m.text_lines = {"Text that only versions 2 to 4 keep"};
    m.tracks = {Track().Cell(13, 1).Empty(63), Track().Cell(25, 1).Empty(63)};
    modules.emplace_back(m.Build(), version);
  }
  for (const auto& [path, version] : RecognisedCorpusFiles()) {
    modules.emplace_back(test::ReadFileBytes(path), version);
  }
  for (const auto& [bytes, version] : modules) {
    SCOPED_TRACE("version " + std::to_string(version) + ", " + std::to_string(bytes.size()) +
                 " bytes");
    std::string input = dir / "song.ult";
    test::WriteFileBytes(input, bytes);
    // --force: song.vrk of the last round is there, under the default name.
    test::CommandResult run = test::RunCommand({test::TovrkExe(), "--force", input});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("ULT->VRK"), std::string::npos) << run.out;
    Converted expected = UltToVrk(bytes, version);
    ASSERT_TRUE(expected.ok) << expected.fatal;
    EXPECT_EQ(test::ReadFileBytes(dir / "song.vrk"), expected.vrk);
  }
}

// Every prefix of a real module either converts (sample data cut short) or
// stops with one fatal line.
TEST(UltCorpus, TruncatedFilesNeverCrash) {
  for (const auto& [path, version] : RecognisedCorpusFiles()) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    std::vector<size_t> cuts;
    for (size_t cut = 0; cut < std::min<size_t>(bytes.size(), 4096); ++cut) cuts.push_back(cut);
    for (size_t cut = 4096; cut < bytes.size(); cut += 331) cuts.push_back(cut);
    for (size_t cut : cuts) {
      Converted r = UltToVrk(Slice(bytes, 0, cut), version);
      if (r.ok) continue;
      ASSERT_EQ(r.fatal.rfind("Error: ", 0), 0u) << "cut at " << cut << ": " << r.fatal;
      ASSERT_EQ(r.err, r.fatal + "\n") << "cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace vrk
