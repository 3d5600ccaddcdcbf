// The XM converter on modules built byte by byte: header values, orders and
// the restart position, the keyboard map, sample records and their data, the
// volume and effect columns, the song as it plays through (remembered
// parameters, slides carried as values, a pattern loop's late start), more
// than 32 channels, the old layout, the message, envelopes (heard through
// libxmp and the player), warnings and fatal lines.
#include <gtest/gtest.h>
#include <xmp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "formats/shared/ping_pong.h"
#include "play/song_player.h"
#include "section_layout.h"
#include "test_util.h"
#include "vrk/effects.h"
#include "vrk/periods.h"
#include "vrk/reader.h"
#include "xm_fixture.h"

namespace vrk {
namespace {

using test::Converted;
using test::Xm;
using test::XmCell;
using test::XmInstrument;
using test::XmPattern;
using test::XmSample;
using Cells = std::vector<std::vector<std::vector<uint8_t>>>;

Converted ToVrk(const std::vector<uint8_t>& bytes) {
  return test::Convert(bytes, [](Conversion& c) { ConvertXm(c); });
}
Converted ToVrk(const Xm& x) { return ToVrk(x.Build()); }

std::string Hex(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", v);
  return text;
}

// An event as "note instrument" (hex, or "-" without them) and its entries
// as "A<code>=<param>" for the first slot and "B..." for the second.
std::string Describe(const PatternEvent& e) {
  std::string text = e.has_note ? Hex(e.note) + " " + Hex(e.instrument) : "-";
  for (int i = 0; i < e.effect_count && i < 2; ++i) {
    text += std::string(" ") + (e.effects[i].second_slot ? "B" : "A") +
            std::to_string(e.effects[i].code) + "=" + Hex(e.effects[i].param);
  }
  return text;
}

// The event of a channel in a row, described; "" when the row has none.
std::string EventAt(const Converted& r, size_t pattern, size_t row, uint8_t channel = 0) {
  const VrkPattern& p = r.file.patterns.at(pattern);
  if (row >= p.rows.size()) return "(no row)";
  for (const PatternEvent& e : p.rows[row].events) {
    if (e.channel == channel) return Describe(e);
  }
  return "";
}

std::vector<uint8_t> Ramp(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 5 + 3);
  return v;
}

// One instrument of one untransposed sample, in Amiga mode.
Xm OneSampleSong(const Cells& cells, int channels = 4) {
  Xm x;
  x.flags = 0;
  x.channels = static_cast<uint16_t>(channels);
  x.patterns = {XmPattern::Cells(channels, cells)};
  x.instruments = {XmInstrument().Name("one").Sample(XmSample().Data(Ramp(64)))};
  return x;
}

// The song above with its one sample replaced.
Converted WithSample(const XmSample& sample) {
  Xm x = OneSampleSong({{XmCell(49, 1)}});
  x.instruments = {XmInstrument().Sample(sample)};
  return ToVrk(x);
}

// ---------------------------------------------------------------------------

TEST(XmHeader, SongValues) {
  struct Case {
    uint16_t speed, bpm;
    int tempo, vrk_bpm;
  };
  for (const Case& c : {Case{6, 125, 6, 125}, Case{3, 132, 3, 132}, Case{0, 0, 6, 125},
                        Case{31, 20, 31, 32}, Case{300, 400, 255, 255}}) {
    SCOPED_TRACE(testing::Message() << c.speed << " " << c.bpm);
    Xm x = OneSampleSong({{XmCell(49, 1)}, {}, {XmCell(0), XmCell(49, 1)}});
    x.title = "A title";
    x.speed = c.speed;
    x.bpm = c.bpm;
    const Converted r = ToVrk(x);
    ASSERT_TRUE(r.ok) << r.fatal;
    const VrkHeader& h = r.file.header;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.SongTitle.data())), "A title");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.SongMusician.data())), "Unknown");
    EXPECT_EQ(h.SourceFormat, 1);
    EXPECT_EQ(h.MasterVolume, 64);
    EXPECT_EQ(h.Tempo, c.tempo);
    EXPECT_EQ(h.Bpm, c.vrk_bpm);
    // Channels 0 and 1 carry events: both in the middle, the others unused.
    EXPECT_EQ(h.PanMap[0], 8);
    EXPECT_EQ(h.PanMap[1], 8);
    EXPECT_EQ(h.PanMap[2], 255);
  }
}

TEST(XmHeader, SectionsInOrder) {
  Xm x = OneSampleSong({{XmCell(49, 1)}});
  x.trailer = {'t', 'e', 'x', 't', 3, 0, 0, 0, 'H', 'i', '!'};
  const Converted r = ToVrk(x);
  ASSERT_TRUE(r.ok) << r.fatal;
  test::ExpectSectionsInOrder(r, {test::Section::kOrders, test::Section::kPatterns,
                                  test::Section::kSampleHeaders, test::Section::kMessage,
                                  test::Section::kSampleData});
  EXPECT_EQ(std::string(r.file.message.begin(), r.file.message.end()), "Hi!");
}

TEST(XmOrders, StoredOrdersAndMissingPatterns) {
  Xm x = OneSampleSong({{XmCell(49, 1)}});
  x.patterns.push_back(XmPattern{});
  x.patterns[1].rows = 32;
  x.orders = {1, 0, 7, 1, 9};
  const Converted r = ToVrk(x);
  ASSERT_TRUE(r.ok) << r.fatal;
  // Patterns 7 and 9 are not stored: both play the empty one added behind.
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{1, 0, 2, 1, 2}));
  ASSERT_EQ(r.file.patterns.size(), 3u);
  EXPECT_EQ(r.file.patterns[1].rows.size(), 32u);
  EXPECT_EQ(r.file.patterns[2].rows.size(), 64u);
  EXPECT_EQ(r.file.patterns[2].length, 66u);
  EXPECT_NE(r.out.find("Converting Pattern: 3 "), std::string::npos) << r.out;

  // A song length beyond the orders the header holds keeps those.
  Xm short_table = OneSampleSong({{XmCell(49, 1)}});
  short_table.header_size = 22;
  short_table.orders = {0, 0};
  short_table.song_length = 4;
  const Converted s = ToVrk(short_table);
  ASSERT_TRUE(s.ok) << s.fatal;
  EXPECT_EQ(s.file.orders.size(), 2u);
  EXPECT_NE(s.err.find("Warning: Song length above the 2 orders stored, only 2 orders kept!"),
            std::string::npos);
}

// The song goes on at the restart order after its last one: the last
// order's pattern jumps there from its last row.
TEST(XmOrders, RestartPositionBecomesAJump) {
  struct Case {
    const char* what;
    std::vector<uint8_t> orders;
    uint16_t restart;
    std::vector<uint8_t> vrk_orders;
    int jump_pattern;  // -1: none
  };
  const std::vector<Case> cases = {
      {"restart 1", {0, 1}, 1, {0, 1}, 1},
      {"the last pattern plays twice: a copy jumps", {0, 1, 1}, 1, {0, 1, 2}, 2},
      {"restart 0 is where any song starts again", {0, 1}, 0, {0, 1}, -1},
      {"a restart beyond the orders is 0", {0, 1}, 2, {0, 1}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Xm x = OneSampleSong({{XmCell(49, 1)}});
    x.patterns.push_back(XmPattern::Cells(4, {{}, {XmCell(50, 1, 0x20)}}, 16));
    x.orders = c.orders;
    x.restart = c.restart;
    const Converted r = ToVrk(x);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.file.orders, c.vrk_orders);
    for (size_t p = 0; p < r.file.patterns.size(); ++p) {
      const size_t last = r.file.patterns[p].rows.size() - 1;
      EXPECT_EQ(EventAt(r, p, last), static_cast<int>(p) == c.jump_pattern ? "- A11=01" : "")
          << "pattern " << p;
    }
    // A copy converts its original.
    if (r.file.patterns.size() == 3) {
      EXPECT_EQ(EventAt(r, 2, 1), EventAt(r, 1, 1));
    }
  }
  // The jump takes the free slot of an event that has one.
  Xm x = OneSampleSong({{XmCell(49, 1)}});
  x.patterns[0].rows = 2;
  x.patterns = {XmPattern::Cells(4, {{}, {XmCell(49, 1, 0x30), XmCell(49, 1, 0x30, 0xC, 5)}}, 2),
                XmPattern::Cells(4, {{XmCell(49, 1)}}, 2)};
  x.orders = {1, 0};
  x.restart = 1;
  const Converted r = ToVrk(x);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(EventAt(r, 0, 1, 0), "41 01 A12=20 B11=01");
}

// Each note names the record its instrument's keyboard map gives; a note
// without an instrument names one only where the sample changes, since
// naming one resets the volume.
TEST(XmKeyboard, NotesNameTheirSamples) {
  Xm x;
  x.flags = 0;
  x.instruments = {
      XmInstrument().Name("split").Sample(XmSample().Data(Ramp(8))).Sample(XmSample().Data(Ramp(8)))
          .Map(1, 48, 0).Map(49, 96, 1),
      XmInstrument().Name("no samples"),
      XmInstrument().Name("bad map").Sample(XmSample().Data(Ramp(8))).Map(1, 96, 5),
  };
  x.patterns = {XmPattern::Cells(4, {
      {XmCell(37, 1)},                 // C-3: the low sample, record 1
      {XmCell(61)},                    // C-5 without instrument: the high one, named
      {XmCell(63)},                    // D-5: the same sample, not named
      {XmCell(0, 1)},                  // the instrument alone: the sample of D-5
      {XmCell(37, 1, 0, 0x3, 0x10)},   // a tone portamento keeps the sample that plays
      {XmCell(37, 2)},                 // an instrument without samples: its empty record
      {XmCell(37, 3)},                 // a map naming a sample that is not there: silence
      {XmCell(37, 9)},                 // an instrument that is not there: silence
  })};
  const Converted r = ToVrk(x);
  ASSERT_TRUE(r.ok) << r.fatal;
  ASSERT_EQ(r.file.samples.size(), 4u);  // split (2), no samples (1), bad map (1)
  EXPECT_EQ(r.file.samples[2].Length, 0u);
  EXPECT_EQ(EventAt(r, 0, 0), "31 01");
  EXPECT_EQ(EventAt(r, 0, 1), "51 02");
  EXPECT_EQ(EventAt(r, 0, 2), "53 00");
  EXPECT_EQ(EventAt(r, 0, 3), "00 02");
  EXPECT_EQ(EventAt(r, 0, 4), "B1 02 B3=10");
  EXPECT_EQ(EventAt(r, 0, 5), "31 03");
  EXPECT_EQ(EventAt(r, 0, 6), "31 03");  // the first empty record plays nothing
  EXPECT_EQ(EventAt(r, 0, 7), "31 03");
}

// A multi-sample instrument named in one pattern goes on in the next one a
// song plays: the state carries over in the order of play.
TEST(XmKeyboard, InstrumentCarriesIntoThePatternPlayedNext) {
  Xm x;
  x.flags = 0;
  x.instruments = {XmInstrument().Sample(XmSample().Data(Ramp(8))).Sample(XmSample().Data(Ramp(8)))
                       .Map(1, 48, 0).Map(49, 96, 1)};
  x.patterns = {XmPattern::Cells(4, {{XmCell(61)}}), XmPattern::Cells(4, {{XmCell(37, 1)}})};
  x.orders = {1, 0};
  const Converted r = ToVrk(x);
  ASSERT_TRUE(r.ok) << r.fatal;
  // Pattern 0 plays after pattern 1 named the instrument with its low sample.
  EXPECT_EQ(EventAt(r, 0, 0), "51 02");
}

TEST(XmSamples, RecordFields) {
  struct Case {
    const char* what;
    XmSample sample;
    uint32_t length, loop_start, loop_end;
    uint8_t flags;
    uint16_t rate;
  };
  const std::vector<Case> cases = {
      {"8-bit forward loop", XmSample().Data(Ramp(100)).Loop(10, 20), 100, 10, 30, 0x05, 8363},
      {"loop length 0", XmSample().Data(Ramp(100)).Loop(10, 0), 100, 10, 10, 0x04, 8363},
      {"loop past the end", XmSample().Data(Ramp(100)).Loop(90, 40), 100, 90, 100, 0x05, 8363},
      {"16-bit", XmSample().Data(Ramp(100)).Loop(10, 20).Type(0x11), 100, 10, 30, 0x07, 8363},
      // Stereo: the header counts both halves; the loop points come per channel.
      {"stereo 8-bit", XmSample().Data(Ramp(100)).Loop(10, 20).Type(0x21), 100, 5, 15, 0x25, 8363},
      {"stereo 16-bit", XmSample().Data(Ramp(200)).Loop(40, 80).Type(0x31), 200, 20, 60, 0x27, 8363},
      {"ADPCM", XmSample().Mark(0xAD).Length(9).Data(Ramp(16 + 5)).Loop(2, 4), 9, 2, 6, 0x05, 8363},
      {"an octave up", XmSample().Data(Ramp(4)).Relative(12), 4, 0, 0, 0x04, 16726},
      {"an octave down", XmSample().Data(Ramp(4)).Relative(-12), 4, 0, 0, 0x04, 4182},
      {"half a semitone up", XmSample().Data(Ramp(4)).Finetune(64), 4, 0, 0, 0x04, 8608},
      {"an eighth semitone down", XmSample().Data(Ramp(4)).Finetune(-16), 4, 0, 0, 0x04, 8303},
      {"three octaves up: one lower, notes one up", XmSample().Data(Ramp(4)).Relative(36), 4, 0, 0,
       0x04, 33452},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Converted r = WithSample(c.sample);
    ASSERT_TRUE(r.ok) << r.fatal;
    const VrkSampleHeader& h = r.file.samples.at(0);
    EXPECT_EQ(h.Length, c.length);
    EXPECT_EQ(h.LoopStart, c.loop_start);
    EXPECT_EQ(h.LoopEnd, c.loop_end);
    EXPECT_EQ(h.Flags, c.flags);
    EXPECT_EQ(h.C4Rate, c.rate);
  }
  // The three-octave sample lowered by one octave plays its C-4 as C-5.
  EXPECT_EQ(EventAt(WithSample(XmSample().Data(Ramp(4)).Relative(36)), 0, 0), "51 01");
}

TEST(XmSamples, NamesVolumesPansAndLoopWarnings) {
  Xm x = OneSampleSong({{XmCell(49, 1)}});
  x.instruments = {
      XmInstrument().Name("Lead").Sample(XmSample().Name("lead low").Data(Ramp(4)).Volume(70).Pan(0xF0))
          .Sample(XmSample().Name("lead high").Data(Ramp(4)).Volume(20).Pan(0x00)),
      XmInstrument().Name("  ").Sample(XmSample().Name("own name").Data(Ramp(4)).Loop(0, 4, 2)),
      XmInstrument().Sample(XmSample().Data(Ramp(4)).Loop(0, 4, 3)),
  };
  const Converted r = ToVrk(x);
  ASSERT_TRUE(r.ok) << r.fatal;
  auto name = [&](size_t i) { return std::string(reinterpret_cast<const char*>(r.file.samples[i].Name.data())); };
  EXPECT_EQ(name(0), "Lead");
  EXPECT_EQ(name(1), "lead high");
  EXPECT_EQ(name(2), "own name");
  EXPECT_EQ(r.file.samples[0].Volume, 64);
  EXPECT_EQ(r.file.samples[1].Volume, 20);
  EXPECT_EQ(r.file.samples[0].Pan, 15);
  EXPECT_EQ(r.file.samples[1].Pan, 0);
  EXPECT_EQ(r.file.samples[2].Flags, 0x05);
  EXPECT_EQ(r.file.samples[3].Flags, 0x05);
  // Both ping-pong loops are carried unrolled: nothing is lost.
  EXPECT_EQ(r.err.find("Ping-pong"), std::string::npos) << r.err;
}

std::vector<uint8_t> SampleData(const Converted& r, size_t i) {
  const uint32_t at = r.file.sample_data_at.at(i);
  return std::vector<uint8_t>(r.vrk.begin() + at, r.vrk.begin() + at + r.file.samples.at(i).Length);
}

// Stored values are differences from the value before; VRK data is the
// values themselves, unsigned (16-bit: bit 15 flipped).
TEST(XmSamples, DataDecoding) {
  struct Case {
    const char* what;
    XmSample sample;
    std::vector<uint8_t> vrk;
  };
  const std::vector<Case> cases = {
      {"8-bit", XmSample().Data({1, 1, 0xFE, 0x80}), {0x81, 0x82, 0x80, 0x00}},
      {"16-bit", XmSample().Type(0x10).Data({0x00, 0x01, 0x00, 0x01, 0xFF, 0xFF}),
       {0x00, 0x81, 0x00, 0x82, 0xFF, 0x81}},
      // Each half from zero.
      {"stereo 8-bit", XmSample().Type(0x20).Data({1, 1, 1, 2, 2, 2}),
       {0x81, 0x82, 0x83, 0x82, 0x84, 0x86}},
      {"stereo 16-bit", XmSample().Type(0x30).Data({0x00, 0x01, 0x00, 0x01, 0x00, 0x02, 0x00, 0x02}),
       {0x00, 0x81, 0x00, 0x82, 0x00, 0x82, 0x00, 0x84}},
      // A table of deltas, then two indices a byte, low nibble first.
      {"ADPCM",
       XmSample().Mark(0xAD).Length(5).Data({0, 1, 2, 3, 4, 5, 6, 7, 0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA,
                                             0xF9, 0xF8, 0x21, 0x83, 0x0F}),
       {0x81, 0x83, 0x86, 0x85, 0x7D}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Converted r = WithSample(c.sample);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(SampleData(r, 0), c.vrk);
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  }
}

// A ping-pong loop plays forward to its end, the frame at the loop end once
// (the loop's last where the data ends there), then backwards down to the
// frame after its start: unrolled so, each half of a stereo sample alike.
TEST(XmSamples, PingPongLoopsAreUnrolled) {
  struct Case {
    const char* what;
    XmSample sample;
    std::vector<uint8_t> vrk;
    uint32_t loop_start, loop_end;  // bytes of one channel
    uint8_t flags;
  };
  const std::vector<Case> cases = {
      // Frames 0x81 to 0x88, looping over frames 2 to 5; frame 7 is dropped.
      {"8-bit", XmSample().Data({1, 1, 1, 1, 1, 1, 1, 1}).Loop(2, 4, 2),
       {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x86, 0x85, 0x84}, 2, 10, 0x05},
      {"data ends at the loop end", XmSample().Data({1, 1, 1, 1}).Loop(1, 3, 2),
       {0x81, 0x82, 0x83, 0x84, 0x84, 0x84, 0x83}, 1, 7, 0x05},
      {"from the first frame", XmSample().Data({1, 1, 1, 1, 1}).Loop(0, 3, 2),
       {0x81, 0x82, 0x83, 0x84, 0x83, 0x82}, 0, 6, 0x05},
      {"one frame", XmSample().Data({1, 1, 1, 1}).Loop(1, 1, 2), {0x81, 0x82, 0x83}, 1, 3, 0x05},
      {"16-bit", XmSample().Type(0x12).Data({0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01}).Loop(2, 4, 2),
       {0x00, 0x81, 0x00, 0x82, 0x00, 0x83, 0x00, 0x84, 0x00, 0x83}, 2, 10, 0x07},
      // Loop points count bytes over both halves: frames 1 and 2 of each.
      {"stereo 8-bit", XmSample().Type(0x22).Data({1, 1, 1, 1, 2, 2, 2, 2}).Loop(2, 4, 2),
       {0x81, 0x82, 0x83, 0x84, 0x83, 0x82, 0x84, 0x86, 0x88, 0x86}, 1, 5, 0x25},
      {"stereo 16-bit",
       XmSample().Type(0x32).Data({0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x02, 0x00, 0x02, 0x00, 0x02}).Loop(0, 8, 2),
       {0x00, 0x81, 0x00, 0x82, 0x00, 0x83, 0x00, 0x82, 0x00, 0x82, 0x00, 0x84, 0x00, 0x86, 0x00, 0x84}, 0, 8, 0x27},
      // ADPCM loop points count frames.
      {"ADPCM",
       XmSample().Mark(0xAD).Length(5).Data({0, 1, 2, 3, 4, 5, 6, 7, 0xFF, 0xFE, 0xFD, 0xFC, 0xFB, 0xFA,
                                             0xF9, 0xF8, 0x21, 0x83, 0x0F}).Loop(1, 2, 2),
       {0x81, 0x83, 0x86, 0x85, 0x86}, 1, 5, 0x05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Converted r = WithSample(c.sample);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(SampleData(r, 0), c.vrk);
    const VrkSampleHeader& h = r.file.samples.at(0);
    EXPECT_EQ(h.Length, c.vrk.size());
    EXPECT_EQ(h.LoopStart, c.loop_start);
    EXPECT_EQ(h.LoopEnd, c.loop_end);
    EXPECT_EQ(h.Flags, c.flags);
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  }
}

// Where the input ends inside the loop, the loop ends with the frames kept.
TEST(XmSamples, PingPongLoopOfDataThatEndsEarly) {
  Xm x = OneSampleSong({{XmCell(49, 1)}});
  const XmSample sample = XmSample().Data({1, 1, 1, 1, 1, 1, 1, 1}).Loop(1, 6, 2);
  x.instruments = {XmInstrument().Sample(sample)};
  std::vector<uint8_t> bytes = x.Build();
  bytes.resize(bytes.size() - 3);
  const Converted r = ToVrk(bytes);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(SampleData(r, 0), (std::vector<uint8_t>{0x81, 0x82, 0x83, 0x84, 0x85, 0x85, 0x85, 0x84, 0x83}));
  EXPECT_EQ(r.file.samples[0].LoopStart, 1u);
  EXPECT_EQ(r.file.samples[0].LoopEnd, 9u);
  EXPECT_EQ(test::Lines(r.err), std::vector<std::string>{"Warning: Sample data ends early!"});
}

// A sample too long to unroll keeps a forward loop, and one line says so
// for all of them.
TEST(XmSamples, PingPongLoopTooLongToUnrollPlaysForward) {
  const uint32_t frames = static_cast<uint32_t>(kMostUnrolledBytes / 2 + 1);
  const XmSample long_one = XmSample().Data(std::vector<uint8_t>(frames, 1)).Loop(0, frames, 2);
  Xm x = OneSampleSong({{XmCell(49, 1)}});
  x.instruments = {XmInstrument().Sample(long_one).Sample(long_one),
                   XmInstrument().Sample(XmSample().Data({1, 1, 1}).Loop(0, 3, 2))};
  const Converted r = ToVrk(x);
  ASSERT_TRUE(r.ok) << r.fatal;
  // Length, loop start and loop end of the two long ones: as stored.
  for (const VrkSampleHeader& h : {r.file.samples[0], r.file.samples[1]}) {
    EXPECT_EQ((std::array<uint32_t, 3>{h.Length, h.LoopStart, h.LoopEnd}), (std::array<uint32_t, 3>{frames, 0, frames}));
  }
  EXPECT_EQ(SampleData(r, 0).back(), static_cast<uint8_t>((frames & 0xFF) ^ 0x80));
  EXPECT_EQ(r.file.samples[2].Length, 6u);  // the short one is still unrolled
  EXPECT_EQ(test::Lines(r.err),
            std::vector<std::string>{"Warning: Ping-pong loops are converted as forward loops!"});
}

// Data the input no longer holds: the sample keeps the frames that are
// there, a stereo one its left half, and says so once.
TEST(XmSamples, DataThatEndsEarly) {
  struct Case {
    const char* what;
    XmSample sample;
    size_t cut;  // stored bytes kept
    std::vector<uint8_t> vrk;
    uint8_t flags;
  };
  const std::vector<Case> cases = {
      {"8-bit", XmSample().Data({1, 1, 1, 1, 1}).Loop(1, 4), 3, {0x81, 0x82, 0x83}, 0x05},
      {"16-bit, half a value", XmSample().Type(0x10).Data({0, 1, 0, 1, 0, 1}), 3, {0x00, 0x81}, 0x06},
      {"stereo, inside the right half", XmSample().Type(0x20).Data({1, 1, 1, 2, 2, 2}), 4,
       {0x81, 0x82, 0x83}, 0x04},
      {"stereo, inside the left half", XmSample().Type(0x20).Data({1, 1, 1, 2, 2, 2}), 2,
       {0x81, 0x82}, 0x04},
      {"ADPCM", XmSample().Mark(0xAD).Length(6).Data(std::vector<uint8_t>(16 + 3, 0x11)), 17,
       {0x91, 0xA2}, 0x04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Xm x = OneSampleSong({{XmCell(49, 1)}});
    x.instruments = {XmInstrument().Sample(c.sample)};
    std::vector<uint8_t> bytes = x.Build();
    bytes.resize(bytes.size() - (c.sample.data.size() - c.cut));
    const Converted r = ToVrk(bytes);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(SampleData(r, 0), c.vrk);
    EXPECT_EQ(r.file.samples[0].Flags, c.flags);
    EXPECT_LE(r.file.samples[0].LoopEnd, r.file.samples[0].Length);
    EXPECT_NE(r.err.find("Warning: Sample data ends early!"), std::string::npos);
  }
}

// Every cell alone on a channel, in Amiga mode at speed 6: the volume column
// in the first slot, the effect column in the second.
TEST(XmEffects, EveryColumnValue) {
  struct Case {
    std::vector<uint8_t> cell;
    const char* event;
  };
  const std::vector<Case> cases = {
      {XmCell(0, 0, 0x10), "- A12=00"},
      {XmCell(0, 0, 0x40), "- A12=30"},
      {XmCell(0, 0, 0x50), "- A12=40"},
      {XmCell(0, 0, 0x51), ""},
      {XmCell(0, 0, 0x65), "- A10=05"},
      {XmCell(0, 0, 0x75), "- A10=50"},
      {XmCell(0, 0, 0x60), ""},
      {XmCell(0, 0, 0x83), "- A14=B3"},
      {XmCell(0, 0, 0x93), "- A14=A3"},
      {XmCell(0, 0, 0xA5), ""},
      {XmCell(0, 0, 0xC4), "- A30=84"},
      {XmCell(0, 0, 0xD5), "- A30=86"},  // 128 - 5 x 5 = 103
      {XmCell(0, 0, 0xE4), "- A30=89"},  // 128 + 4 x 5 = 148
      {XmCell(49, 1, 0xF2), "00 01 A3=20"},  // nothing plays: a target alone
      {XmCell(0, 0, 0, 0x0, 0x37), "- B16=37"},
      {XmCell(0, 0, 0, 0x1, 0x05), "- B1=05"},
      {XmCell(0, 0, 0, 0x2, 0x05), "- B2=05"},
      {XmCell(49, 1, 0, 0x3, 0x10), "00 01 B3=10"},
      {XmCell(0, 0, 0, 0x4, 0x46), "- B4=46"},
      {XmCell(49, 1, 0, 0x5, 0x03), "00 01 B5=03"},
      {XmCell(0, 0, 0, 0x6, 0x30), "- B6=30"},
      {XmCell(0, 0, 0, 0x7, 0x52), "- B7=52"},
      {XmCell(0, 0, 0, 0x8, 0x80), "- B30=88"},
      {XmCell(0, 0, 0, 0x8, 0xFF), "- B30=8F"},
      {XmCell(0, 0, 0, 0x9, 0x10), "- B9=10"},
      {XmCell(0, 0, 0, 0xA, 0x0F), "- B10=0F"},
      {XmCell(0, 0, 0, 0xB, 0x00), "- B11=00"},
      {XmCell(0, 0, 0, 0xC, 0x50), "- B12=40"},
      {XmCell(0, 0, 0, 0xD, 0x10), "- B13=10"},
      {XmCell(0, 0, 0, 0xE, 0x13), "- B14=13"},
      {XmCell(0, 0, 0, 0xE, 0x31), "- B14=31"},
      {XmCell(0, 0, 0, 0xE, 0x61), "- B14=61"},
      {XmCell(0, 0, 0, 0xE, 0x85), "- B30=85"},
      {XmCell(0, 0, 0, 0xE, 0x93), "- B18=03"},
      {XmCell(0, 0, 0, 0xE, 0x90), ""},
      {XmCell(0, 0, 0, 0xE, 0xA2), "- B14=A2"},
      {XmCell(0, 0, 0, 0xE, 0xC3), "- B14=C3"},
      {XmCell(49, 1, 0, 0xE, 0xD2), "C1 01 B14=D2"},
      {XmCell(0, 0, 0, 0xE, 0xD2), ""},
      {XmCell(0, 0, 0, 0xE, 0xE4), "- B14=E4"},
      // A finetune of (x - 8) / 8 semitone, as MOD's finetunes count.
      {XmCell(49, 1, 0, 0xE, 0x58), "41 01 B14=50"},
      {XmCell(49, 1, 0, 0xE, 0x5F), "41 01 B14=57"},
      {XmCell(49, 1, 0, 0xE, 0x50), "41 01 B14=58"},
      {XmCell(0, 0, 0, 0xF, 0x1F), "- B15=1F"},
      {XmCell(0, 0, 0, 0xF, 0x20), "- B31=20"},
      {XmCell(0, 0, 0, 0xF, 0x00), ""},
      {XmCell(0, 0, 0, 16, 0x50), "- B19=40"},   // G
      {XmCell(0, 0, 0, 17, 0x01), "- B19=3B"},   // H: 64 - 5
      {XmCell(0, 0, 0, 17, 0x10), "- B19=40"},   // up from 64 stays there
      {XmCell(0, 0, 0, 20, 0x03), "- B14=C3"},   // K: key-off at tick 3
      {XmCell(0, 0, 0, 20, 0x20), ""},
      {XmCell(0, 0, 0, 25, 0x0F), "- B30=83"},   // P: 128 - 15 x 5 = 53
      {XmCell(0, 0, 0, 27, 0x43), "- B18=43"},   // R
      {XmCell(0, 0, 0, 29, 0x21), "- B8=31"},    // T: on for the first tick and x + 1 after
      {XmCell(0, 0, 0, 33, 0x12), "- B14=82"},   // X1
      {XmCell(0, 0, 0, 33, 0x22), "- B14=92"},   // X2
      // A key-off silences at once, or at the tick of its note delay, in
      // the free slot.
      {XmCell(97), "- A12=00"},
      {XmCell(97, 0, 0x20), "- A12=10 B12=00"},
      {XmCell(97, 0, 0, 0xE, 0xD3), "- A14=C3"},
      {XmCell(97, 1, 0, 0xA, 0x02), "- A12=00 B10=02"},
      // Notes: 1 is C-0, 96 is B-7; above key-off nothing.
      {XmCell(1, 1), "01 01"},
      {XmCell(96, 1), "7C 01"},
      {XmCell(98, 1), "00 01"},
  };
  for (const Case& c : cases) {
    std::string cell;
    for (uint8_t b : c.cell) cell += Hex(b) + " ";
    SCOPED_TRACE(cell);
    const Converted r = ToVrk(OneSampleSong({{c.cell}}));
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(EventAt(r, 0, 0), c.event);
  }
}

// A tone portamento slides the note that plays. Where none plays (nothing
// played yet, or a sample offset beyond the sample's end stopped it) its
// note is only a target: the event carries no note, which a player would
// otherwise strike.
TEST(XmEffects, TonePortamentoNeedsANoteThatPlays) {
  const Converted r = ToVrk(OneSampleSong({
      {XmCell(49, 1, 0, 0x3, 0x08)},  // nothing plays yet
      {XmCell(49, 1)},
      {XmCell(51, 0, 0, 0x3, 0x08)},
      {XmCell(49, 0, 0, 0x9, 0x01)},  // offset 256 of a 64-frame sample
      {XmCell(51, 0, 0xF2)},
      {XmCell(49, 0, 0, 0x9, 0x00)},  // the same offset again
      {XmCell(51, 0, 0, 0x5, 0x01)},
      {XmCell(49)},
      {XmCell(51, 0, 0, 0x3, 0x00)},
  }));
  ASSERT_TRUE(r.ok) << r.fatal;
  const std::vector<std::string> expected = {
      "00 01 B3=08", "41 01", "C3 00 B3=08", "41 00 B9=01", "- A3=20",
      "41 00 B9=00", "- B5=01", "41 00", "C3 00 B3=20",  // the volume column's speed goes on
  };
  for (size_t row = 0; row < expected.size(); ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(EventAt(r, 0, row), expected[row]);
  }
  // A pattern the song never plays keeps its notes: nothing says that
  // nothing would play there.
  Xm x = OneSampleSong({{XmCell(49, 1)}});
  x.patterns.push_back(XmPattern::Cells(4, {{XmCell(51, 1, 0, 0x3, 0x08)}}));
  const Converted u = ToVrk(x);
  ASSERT_TRUE(u.ok) << u.fatal;
  EXPECT_EQ(EventAt(u, 1, 0), "C3 01 B3=08");
}

// A parameter of 0 goes on with the one a channel remembers; the event
// carries it, so that no player's own memory matters.
TEST(XmEffects, RememberedParametersAreWrittenOut) {
  const Converted r = ToVrk(OneSampleSong({
      {XmCell(0, 0, 0, 0xA, 0x05), XmCell(0, 0, 0, 0x1, 0x03)},
      {XmCell(0, 0, 0, 0xA, 0x00), XmCell(0, 0, 0, 0x1, 0x00)},
      {XmCell(0, 0, 0, 0x5, 0x00), XmCell(0, 0, 0, 0x2, 0x00)},
      {XmCell(0, 0, 0xA5), XmCell(0, 0, 0, 0xE, 0x12)},
      {XmCell(0, 0, 0xB3), XmCell(0, 0, 0, 0xE, 0x10)},
      {XmCell(0, 0, 0, 0x4, 0x07), XmCell(0, 0, 0, 27, 0x30)},
      {XmCell(0, 0, 0, 0x6, 0x00), XmCell(0, 0, 0, 27, 0x05)},
      {XmCell(0, 0, 0, 29, 0x00), XmCell(0, 0, 0, 27, 0x00)},
  }));
  ASSERT_TRUE(r.ok) << r.fatal;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"- B10=05", "- B1=03"},
      {"- B10=05", "- B1=03"},
      {"- B5=05", ""},            // no portamento down remembered
      {"", "- B14=12"},           // the volume column's vibrato speed waits for a vibrato
      {"- A4=53", "- B14=12"},
      {"- B4=57", ""},            // a retrigger without an interval retriggers nothing
      {"- B6=05", "- B18=35"},
      {"- B8=12", "- B18=35"},    // no tremor remembered: one tick on, one off after the first
  };
  for (size_t row = 0; row < expected.size(); ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(EventAt(r, 0, row, 0), expected[row].first);
    EXPECT_EQ(EventAt(r, 0, row, 1), expected[row].second);
  }
}

// Tremor, tick by tick as openmpt123 plays these rows at speed 4 ('#' sounds,
// '.' silent): the phase goes on across rows, a channel left in the off
// phase stays silent, and an instrument begins it anew. The VRK events are
// played by VRK's rule: on for x + 1 ticks of tremor rows, off for y + 1,
// counted from the note.
TEST(XmEffects, TremorSilencesTheTicksTheSourceSilences) {
  struct Case {
    const char* what;
    Cells cells;
    std::vector<std::string> ticks;
  };
  const std::vector<Case> cases = {
      {"phase kept and left off",
       {{XmCell(49, 1, 0, 29, 0x21)}, {XmCell(0, 0, 0, 29, 0)}, {}, {}, {XmCell(49)}, {},
        {XmCell(49, 1)}, {}, {XmCell(49, 1, 0, 29, 0x12)}, {XmCell(0, 0, 0, 29, 0)},
        {XmCell(0, 0, 0, 29, 0)}, {}, {XmCell(49, 0, 0, 29, 0x01)}, {}},
       {"####", "#..#", "####", "####", "####", "####", "####", "####", "###.", "...#", "##..",
        "....", "..#.", "...."}},
      {"instruments begin anew",
       {{XmCell(50, 1, 0, 29, 0x21)}, {}, {}, {}, {XmCell(0, 0, 0, 29, 0)}, {}, {}, {},
        {XmCell(55, 1, 0, 29, 0x43)}, {}, {}, {}, {XmCell(0, 0, 0, 29, 0)}, {}, {}, {},
        {XmCell(52, 1, 0, 29, 0x11)}, {}, {}, {}, {XmCell(0, 0, 0, 29, 0)}, {}},
       {"####", "####", "####", "####", "#..#", "####", "####", "####", "####", "####", "####",
        "####", "###.", "....", "....", "....", "###.", "....", "....", "....", "..##", "####"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Xm x = OneSampleSong(c.cells, 1);
    x.speed = 4;
    const Converted r = ToVrk(x);
    ASSERT_TRUE(r.ok) << r.fatal;
    const VrkPattern& p = r.file.patterns.at(0);
    int count = 0;
    uint8_t memory = 0;
    for (size_t row = 0; row < c.ticks.size(); ++row) {
      SCOPED_TRACE(row);
      const PatternEvent* e = p.rows.at(row).events.empty() ? nullptr : &p.rows[row].events[0];
      if (e != nullptr && e->has_note && !IsMarked(e->note)) count = 0;
      const EffectEntry* tremor = nullptr;
      for (int i = 0; e != nullptr && i < e->effect_count; ++i) {
        if (e->effects[i].code == effect::kTremor) tremor = &e->effects[i];
      }
      if (tremor != nullptr && tremor->param != 0) memory = tremor->param;
      std::string played;
      for (int t = 0; t < 4; ++t) {
        const int on = (memory >> 4) + 1, cycle = on + (memory & 15) + 1;
        played += tremor != nullptr && memory != 0 && count % cycle >= on ? '.' : '#';
        if (tremor != nullptr) ++count;
      }
      // A note without an instrument restarts VRK's count, which then sounds
      // on the note's first tick.
      if (c.ticks[row] == "..#.") {
        EXPECT_EQ(played, "#...");
      } else {
        EXPECT_EQ(played, c.ticks[row]);
      }
    }
  }
}

// Linear frequencies slide in steps of pitch: 1/16 semitone a tick for a
// portamento of 1. VRK slides periods, so the step becomes the period units
// that make it at the pitch of the channel; in Amiga mode it is unchanged.
TEST(XmEffects, LinearSlidesBecomePeriodStepsAtTheirPitch) {
  struct Case {
    uint8_t note;
    uint8_t effect, param;
    double semitones_a_tick;  // as the source moves the pitch
  };
  const std::vector<Case> cases = {
      {49, 0x1, 0x08, 0.5},  {49, 0x2, 0x10, 1.0},  {25, 0x1, 0x04, 0.25}, {73, 0x2, 0x20, 2.0},
      {37, 0x3, 0x08, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.note) << " " << int(c.effect) << " " << int(c.param));
    // The slide on the row after the note, and on the note's own row after
    // a note far away.
    for (int variant = 0; variant < 3; ++variant) {
      const bool linear = variant != 2;
      Xm x = variant == 1 ? OneSampleSong({{XmCell(90, 1)}, {XmCell(c.effect == 0x3 ? 90 : c.note, 1, 0, c.effect, c.param)}})
                          : OneSampleSong({{XmCell(c.note, 1)}, {XmCell(0, 0, 0, c.effect, c.param)}});
      x.flags = linear ? 1 : 0;
      const Converted r = ToVrk(x);
      ASSERT_TRUE(r.ok) << r.fatal;
      const PatternEvent& e = r.file.patterns[0].rows[1].events.at(0);
      ASSERT_EQ(e.effect_count, 1);
      if (variant == 1 && c.effect == 0x3) continue;  // a tone portamento from B-7 to itself
      if (!linear) {
        EXPECT_EQ(e.effects[0].param, c.param);
        continue;
      }
      // The period of the note, in units where C-4 of an 8363 Hz sample is 428.
      const double period = 428.0 * std::pow(2.0, -(c.note - 49) / 12.0);
      const double units = e.effects[0].param;
      const double moved = c.effect == 0x2 ? 12.0 * std::log2((period + units) / period)
                                           : 12.0 * std::log2(period / (period - units));
      EXPECT_NEAR(moved, c.semitones_a_tick, c.semitones_a_tick * 0.08) << int(e.effects[0].param);
    }
  }
  // Fine slides and vibrato depths take the same step, within their nibble.
  Xm x = OneSampleSong({{XmCell(25, 1)}, {XmCell(0, 0, 0, 0xE, 0x14), XmCell(0, 0, 0, 0x4, 0x84)}});
  x.flags = 1;
  const Converted r = ToVrk(x);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(EventAt(r, 0, 1, 0), "- B14=1F");  // 4 at C-2 is 24.7 units: the most a nibble holds
  EXPECT_EQ(EventAt(r, 0, 1, 1), "- B4=86");   // no note on that channel: at C-4, 4 is 6.2 units
}

// A global volume or pan slide is carried as the value its row reaches, as
// the song plays: after rows played before it, which need not be the rows
// above it.
TEST(XmEffects, SlidesReachTheirValueInTheOrderOfPlay) {
  Xm x = OneSampleSong({});
  x.speed = 3;  // two slide ticks a row
  x.patterns = {XmPattern::Cells(4, {{XmCell(0, 0, 0, 16, 0x20)}, {XmCell(0, 0, 0, 0xD, 0x01)}}, 2),
                XmPattern::Cells(4, {{XmCell(0, 0, 0, 17, 0x01)}, {XmCell(0, 0, 0, 17, 0x10)}}, 2)};
  x.orders = {0, 1, 1};
  const Converted r = ToVrk(x);
  ASSERT_TRUE(r.ok) << r.fatal;
  // 32; the break enters pattern 1 at row 1, up by 2 x 1; its row 0 plays
  // next, at the next order: down by 2 x 1.
  EXPECT_EQ(EventAt(r, 0, 0), "- B19=20");
  EXPECT_EQ(EventAt(r, 1, 1), "- B19=22");
  EXPECT_EQ(EventAt(r, 1, 0), "- B19=20");
}

// A pattern that ends after a pattern loop makes the next one begin at the
// loop's start row; the order plays a copy that begins there.
TEST(XmPlaythrough, PatternAfterALoopBeginsAtTheLoopStart) {
  Xm x = OneSampleSong({});
  x.patterns = {XmPattern::Cells(4, {{}, {}, {XmCell(0, 0, 0, 0xE, 0x60)}, {XmCell(0, 0, 0, 0xE, 0x61)}}, 4),
                XmPattern::Cells(4, {{XmCell(49, 1)}, {XmCell(50, 1)}, {XmCell(51, 1)}, {XmCell(52, 1)}}, 4)};
  x.orders = {0, 1, 1};
  const Converted r = ToVrk(x);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{0, 2, 1}));
  ASSERT_EQ(r.file.patterns.size(), 3u);
  ASSERT_EQ(r.file.patterns[2].rows.size(), 2u);
  EXPECT_EQ(EventAt(r, 2, 0), "43 01");
  EXPECT_EQ(EventAt(r, 2, 1), "44 01");
  // A break instead of the end of the pattern begins where it says.
  x.patterns[0] = XmPattern::Cells(4, {{}, {}, {XmCell(0, 0, 0, 0xE, 0x60)},
                                       {XmCell(0, 0, 0, 0xE, 0x61), XmCell(0, 0, 0, 0xD, 0x01)}}, 4);
  const Converted b = ToVrk(x);
  ASSERT_TRUE(b.ok) << b.fatal;
  EXPECT_EQ(b.file.orders, (std::vector<uint8_t>{0, 1, 1}));
}

// The same song in the old layout (instruments first, one-byte row counts)
// converts to the same bytes.
TEST(XmLayouts, OldLayoutConvertsAlike) {
  Xm x;
  x.instruments = {XmInstrument().Name("a").Sample(XmSample().Data(Ramp(30)).Loop(4, 8)),
                   XmInstrument().Name("b"),
                   XmInstrument().Name("c").Sample(XmSample().Data(Ramp(12)).Type(0x10))
                       .Sample(XmSample().Data(Ramp(5))).Map(60, 96, 1)};
  x.patterns = {XmPattern::Cells(4, {{XmCell(49, 1, 0x30), XmCell(61, 3, 0, 0x4, 0x22)}, {},
                                     {XmCell(97), XmCell(62, 3)}}, 40),
                XmPattern::Cells(4, {{XmCell(30, 3, 0, 0xA, 0x0F)}}, 256)};
  x.orders = {0, 1, 0};
  const Converted current = ToVrk(x);
  x.version = 0x0102;
  const Converted old = ToVrk(x);
  ASSERT_TRUE(current.ok) << current.fatal;
  ASSERT_TRUE(old.ok) << old.fatal;
  EXPECT_EQ(old.vrk, current.vrk);
  EXPECT_EQ(current.file.patterns[1].rows.size(), 256u);
}

TEST(XmChannels, MoreThan32ChannelsMapTheOnesThatCarryEvents) {
  std::vector<std::vector<uint8_t>> row(40, XmCell(0));
  row[3] = XmCell(49, 1);
  row[39] = XmCell(50, 1);
  Xm x = OneSampleSong({row}, 40);
  const Converted r = ToVrk(x);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(EventAt(r, 0, 0, 0), "41 01");
  EXPECT_EQ(EventAt(r, 0, 0, 1), "42 01");
  EXPECT_EQ(r.file.header.PanMap[2], 255);

  std::vector<std::vector<uint8_t>> full(40, XmCell(49, 1));
  const Converted f = ToVrk(OneSampleSong({full}, 40));
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.fatal, "Error: More than 32 channels carry events!");
}

TEST(XmWarnings, OneLinePerKind) {
  Xm x = OneSampleSong({{XmCell(49, 1, 0, 21, 0x10)}, {XmCell(0, 0, 0, 35, 1)}, {XmCell(0, 0, 0, 21, 0)},
                        {XmCell(0, 0, 0, 33, 0x31)}});
  x.instruments = {XmInstrument().Sample(XmSample().Data(Ramp(4))).Envelopes(1, 0).Vibrato(4, 8),
                   XmInstrument().Sample(XmSample().Data(Ramp(4))).Envelopes(0, 1).Vibrato(2, 3)};
  const Converted r = ToVrk(x);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(test::Lines(r.err),
            (std::vector<std::string>{
                "Warning: Effects without a VRK counterpart are not converted: L, Z, X3!",
                "Warning: Envelopes are not converted!",
                "Warning: Instrument vibrato is not converted!",
            }));
}

// A key-off silences a note at once, as the source does for an instrument
// without a volume envelope; one with an envelope fades out instead, and
// that is told.
TEST(XmWarnings, KeyOffOfAnInstrumentThatFadesOut) {
  const std::string fades = "Warning: Key-offs are converted as note cuts, without fade-out!";
  struct Case {
    const char* what;
    std::vector<uint8_t> off;
    bool note;  // a key-off note, else a K effect
    uint8_t volume_envelope, pan_envelope;
    bool told;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"key-off note, volume envelope", XmCell(97), true, 1, 0, true},
           {"K03, volume envelope", XmCell(0, 0, 0, 20, 3), false, 1, 0, true},
           {"key-off note, pan envelope only", XmCell(97), true, 0, 1, false},
           {"key-off note, no envelope", XmCell(97), true, 0, 0, false},
           {"K03, no envelope", XmCell(0, 0, 0, 20, 3), false, 0, 0, false},
       }) {
    SCOPED_TRACE(c.what);
    Xm x = OneSampleSong({{XmCell(49, 1)}, {c.off}});
    x.instruments = {XmInstrument().Sample(XmSample().Data(Ramp(4))).Envelopes(c.volume_envelope, c.pan_envelope)};
    const Converted r = ToVrk(x);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.err.find(fades) != std::string::npos, c.told) << r.err;
    const std::string cut = c.note ? "- A" + std::to_string(effect::kSetVolume) + "=00"
                                           : "- B" + std::to_string(effect::kExtended) + "=" +
                                                 Hex(effect::ExtendedParam(effect::kNoteCut, 3));
    EXPECT_EQ(EventAt(r, 0, 1), cut);
  }
}

// The parameter, less `base`, of channel 0's entry of `code` in each of the
// first `rows` rows of pattern 0; -1 where the row has none.
std::vector<int> ChannelZeroParams(const Converted& r, size_t rows, uint8_t code, int base = 0) {
  std::vector<int> params;
  for (size_t row = 0; row < rows; ++row) {
    int param = -1;
    for (const PatternEvent& e : r.file.patterns[0].rows[row].events) {
      for (int i = 0; e.channel == 0 && i < e.effect_count; ++i) {
        if (e.effects[i].code == code) param = e.effects[i].param - base;
      }
    }
    params.push_back(param);
  }
  return params;
}

// A volume envelope becomes a volume per row: the note's volume times the
// envelope's mean over the row's ticks, in the row's volume entry or a free
// slot, whenever it changes.
TEST(XmEnvelopes, RowVolumesFollowTheEnvelope) {
  using Points = std::vector<std::pair<uint16_t, uint16_t>>;
  const Points decay = {{0, 64}, {12, 0}};
  struct Case {
    const char* what;
    Cells cells;
    Points points;
    uint8_t flags;
    uint8_t sustain;
    uint16_t fadeout;
    std::vector<int> volumes;  // set-volume entry per row of channel 0, -1: none
  };
  const Case cases[] = {
      // Ticks 0-5 average 51, 6-11 19; from 12 on 0.
      {"decay", {{XmCell(49, 1)}}, decay, 1, 0, 0, {51, 19, 0, -1}},
      {"scaled by the volume column", {{XmCell(49, 1, 0x30)}}, decay, 1, 0, 0, {26, 10, 0, -1}},
      {"a note without instrument goes on", {{XmCell(49, 1)}, {XmCell(51)}}, decay, 1, 0, 0, {51, 19, 0, -1}},
      {"held at the sustain point, released by a key-off", {{XmCell(49, 1)}, {}, {XmCell(97)}},
       {{0, 64}, {6, 32}, {18, 0}}, 3, 1, 0, {51, 32, 26, 10, 0, -1}},
      {"fade-out after a key-off", {{XmCell(49, 1)}, {XmCell(97)}}, {{0, 64}}, 1, 0, 0x1000, {-1, 44, 4, 0, -1}},
      {"a slide carried in the row's volume", {{XmCell(49, 1)}, {XmCell(0, 0, 0, 0xA, 0x04)}}, {{0, 64}}, 1, 0, 0,
       {-1, 54, 44, -1}},
      // R12 lowers the VRK channel's volume at each retrigger: the row after
      // gives the envelope's volume again.
      {"after a retrigger's volume change", {{XmCell(49, 1)}, {XmCell(0, 0, 0, 27, 0x12)}}, {{0, 64}, {6, 32}}, 1, 0,
       0, {51, 32, 32, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Xm x = OneSampleSong(c.cells);
    x.instruments[0].VolumeEnvelope(c.points, c.flags, c.sustain).Fadeout(c.fadeout);
    const Converted r = ToVrk(x);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.err, "Warning: Envelopes are converted as row volumes and pans!\n");
    EXPECT_EQ(ChannelZeroParams(r, c.volumes.size(), effect::kSetVolume), c.volumes);
    // A slide of the row is in its volume already.
    EXPECT_EQ(ChannelZeroParams(r, c.volumes.size(), effect::kVolumeSlide), std::vector<int>(c.volumes.size(), -1));
  }
}

// A panning envelope becomes a pan per row: the mean over the row's ticks
// of the pan moved by the envelope as far as the room on its side allows.
TEST(XmEnvelopes, RowPansFollowThePanningEnvelope) {
  struct Case {
    const char* what;
    uint8_t sample_pan;
    std::vector<int> pans;  // pan entry (0 to 15) per row of channel 0, -1: none
  };
  const Case cases[] = {
      {"from the middle to the left", 128, {6, 2, 0, -1}},
      {"from right of the middle, half as far", 192, {11, 9, 8, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Xm x = OneSampleSong({{XmCell(49, 1)}});
    x.instruments[0].samples[0].Pan(c.sample_pan);
    x.instruments[0].pan_envelope = 1;
    x.instruments[0].pan_points = {{0, 32}, {12, 0}};
    const Converted r = ToVrk(x);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.err, "Warning: Envelopes are converted as row volumes and pans!\n");
    EXPECT_EQ(ChannelZeroParams(r, c.pans.size(), effect::kSpecial, effect::kSpecialPanBase), c.pans);
  }
}

// A square wave of +-100 looped, stored as XM stores samples: each byte
// the difference from the one before.
XmSample SquareSample() {
  std::vector<uint8_t> deltas(2048);
  int last = 0;
  for (size_t i = 0; i < deltas.size(); ++i) {
    const int v = (i / 16) % 2 ? -100 : 100;
    deltas[i] = static_cast<uint8_t>(v - last);
    last = v;
  }
  return XmSample().Data(deltas).Loop(0, 2048);
}

constexpr int kHearingRate = 44100;
constexpr int kRowFrames = kHearingRate * 6 * 5 / (2 * 125);  // 6 ticks at 125 beats per minute

// The module's first `rows` rows of frames, stereo, as the player plays its
// VRK file and as libxmp plays it.
void RenderBoth(const Xm& x, int rows, std::vector<float>& ours, std::vector<float>& theirs) {
  const std::vector<uint8_t> module = x.Build();
  const Converted r = ToVrk(module);
  ASSERT_TRUE(r.ok) << r.fatal;
  const size_t frames = static_cast<size_t>(rows) * kRowFrames;
  play::SongPlayer player(r.file, r.vrk, play::PlayOptions{kHearingRate});
  ours.assign(2 * frames, 0);
  ours.resize(2 * player.Render(ours.data(), frames));
  ASSERT_EQ(ours.size(), 2 * frames);

  xmp_context ctx = xmp_create_context();
  ASSERT_EQ(xmp_load_module_from_memory(ctx, module.data(), static_cast<long>(module.size())), 0);
  ASSERT_EQ(xmp_start_player(ctx, kHearingRate, 0), 0);
  xmp_set_player(ctx, XMP_PLAYER_INTERP, XMP_INTERP_NEAREST);
  std::vector<int16_t> pcm(2 * frames);
  xmp_play_buffer(ctx, pcm.data(), static_cast<int>(pcm.size() * sizeof(int16_t)), 0);
  xmp_end_player(ctx);
  xmp_release_module(ctx);
  xmp_free_context(ctx);
  theirs.assign(pcm.begin(), pcm.end());
}

// The RMS of each row of one side (0 left, 1 right, 2 both added).
std::vector<double> RowLevels(const std::vector<float>& stereo, int rows, int side) {
  std::vector<double> out;
  for (int row = 0; row < rows; ++row) {
    double sum = 0;
    for (size_t i = static_cast<size_t>(row) * kRowFrames; i < static_cast<size_t>(row + 1) * kRowFrames; ++i) {
      const double v = side == 2 ? stereo[2 * i] + stereo[2 * i + 1] : stereo[2 * i + static_cast<size_t>(side)];
      sum += v * v;
    }
    out.push_back(std::sqrt(sum / kRowFrames));
  }
  return out;
}

// The loudness of every row, as libxmp plays the module and the player its
// VRK file, agrees once both are scaled to their loudest row.
TEST(XmEnvelopes, LoudnessFollowsLibxmp) {
  constexpr int kRows = 24;
  Xm x = OneSampleSong({{XmCell(49, 1)}, {}, {}, {}, {}, {}, {XmCell(97)}, {}, {}, {},
                        {XmCell(49, 1, 0x30)}, {}, {}, {}, {XmCell(0, 0, 0, 0xA, 0x02)}, {}, {XmCell(97)}});
  x.instruments[0].samples[0] = SquareSample();
  x.instruments[0]
      .VolumeEnvelope({{0, 64}, {4, 24}, {10, 48}, {16, 40}, {40, 0}}, 7, 3, 1, 3)
      .Fadeout(0x300);
  std::vector<float> ours, theirs;
  ASSERT_NO_FATAL_FAILURE(RenderBoth(x, kRows, ours, theirs));
  auto scaled = [](std::vector<double> v) {
    const double most = *std::max_element(v.begin(), v.end());
    for (double& e : v) e /= most;
    return v;
  };
  const std::vector<double> a = scaled(RowLevels(ours, kRows, 2)), b = scaled(RowLevels(theirs, kRows, 2));
  for (int row = 0; row < kRows; ++row) {
    EXPECT_NEAR(a[static_cast<size_t>(row)], b[static_cast<size_t>(row)], 0.1) << "row " << row;
  }
}

// The share of the left side in every row, as libxmp plays a note swept
// from side to side and back and the player its VRK file, agrees to within
// VRK's sixteen pans.
TEST(XmEnvelopes, PanFollowsLibxmp) {
  constexpr int kRows = 16;
  Xm x = OneSampleSong({{XmCell(49, 1)}});
  x.instruments[0].samples[0] = SquareSample();
  x.instruments[0].pan_envelope = 1;
  x.instruments[0].pan_points = {{0, 32}, {18, 0}, {30, 0}, {60, 64}, {96, 32}};
  std::vector<float> ours, theirs;
  ASSERT_NO_FATAL_FAILURE(RenderBoth(x, kRows, ours, theirs));
  auto left_share = [](const std::vector<float>& stereo) {
    const std::vector<double> left = RowLevels(stereo, kRows, 0), right = RowLevels(stereo, kRows, 1);
    std::vector<double> share;
    for (int row = 0; row < kRows; ++row) {
      share.push_back(left[static_cast<size_t>(row)] / (left[static_cast<size_t>(row)] + right[static_cast<size_t>(row)]));
    }
    return share;
  };
  const std::vector<double> a = left_share(ours), b = left_share(theirs);
  for (int row = 0; row < kRows; ++row) {
    EXPECT_NEAR(a[static_cast<size_t>(row)], b[static_cast<size_t>(row)], 0.08) << "row " << row;
  }
}

// VRK takes a finetune effect as the rate of an untransposed sample: on a
// transposed one it would change the pitch by octaves, and is left out.
TEST(XmWarnings, FinetuneOfATransposedSample) {
  Xm x = OneSampleSong({{XmCell(49, 1, 0, 0xE, 0x59)}});
  x.instruments = {XmInstrument().Sample(XmSample().Data(Ramp(4)).Relative(12))};
  const Converted r = ToVrk(x);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(EventAt(r, 0, 0), "41 01");
  EXPECT_EQ(r.err, "Warning: Effects without a VRK counterpart are not converted: E5!\n");
}

TEST(XmConsole, ProgressLines) {
  Xm x = OneSampleSong({{XmCell(49, 1)}});
  x.patterns.push_back(XmPattern{});
  x.instruments.push_back(XmInstrument().Sample(XmSample().Data(Ramp(3))));
  const Converted r = ToVrk(x);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(test::Lines(r.out),
            (std::vector<std::string>{"Converting Pattern: 1 ", "Converting Sample Header: 1 ",
                                      "Converting Sample: 1 ", "Conversion complete!"}));
}

TEST(XmBadInput, FatalLines) {
  struct Case {
    const char* what;
    std::function<void(Xm&)> change;
    size_t keep;  // bytes kept; 0 all
    const char* fatal;
  };
  const std::vector<Case> cases = {
      {"no orders", [](Xm& x) { x.orders.clear(); }, 0, "Error: The song has no orders!"},
      {"version 0x0101", [](Xm& x) { x.version = 0x0101; }, 0, "Error: Unknown XM version!"},
      {"cut in the pattern header", [](Xm&) {}, 340, "Error: Pattern reaches past the end of the file!"},
      {"cut in the packed data", [](Xm&) {}, 350, "Error: Pattern reaches past the end of the file!"},
      {"cut in the instrument", [](Xm&) {}, 700, "Error: Instrument reaches past the end of the file!"},
      {"instrument header of 20 bytes", [](Xm& x) { x.instruments[0].size = 20; }, 0,
       "Error: Instrument header is too short!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Xm x = OneSampleSong({{XmCell(49, 1)}, {XmCell(50, 1)}});
    c.change(x);
    std::vector<uint8_t> bytes = x.Build();
    if (c.keep != 0) bytes.resize(c.keep);
    const Converted r = ToVrk(bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fatal, c.fatal);
  }
}

}  // namespace
}  // namespace vrk
