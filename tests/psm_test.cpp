// The PSM converters: small modules of both layouts built byte by byte give
// the fields, notes, pans and sample data their layouts call for; the
// effect table; one warning per kind of thing dropped; damaged files end in
// one line; and the corpus modules agree with libxmp's reading of them and
// play as long as openmpt123 says (checked by bench/play_compare.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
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
#include "vrk/periods.h"
#include "vrk/reader.h"
#include "xmp_reference.h"

namespace vrk {
namespace {

using test::Bytes;
using test::Converted;

// A sample: signed values, stored as the differences between them.
struct Sample {
  std::string name;
  std::vector<int8_t> values;
  uint32_t loop_start = 0, loop_end = 0;
  bool loops = false;
  uint8_t volume = 0;   // in the layout's own scale
  uint32_t rate = 8363;
  uint8_t finetune = 0x80;  // the older layout's: no change
};

std::vector<uint8_t> Differences(const std::vector<int8_t>& values) {
  std::vector<uint8_t> out;
  int8_t last = 0;
  for (int8_t v : values) {
    out.push_back(static_cast<uint8_t>(v - last));
    last = v;
  }
  return out;
}

// The unsigned bytes a VRK file holds for signed values.
std::vector<uint8_t> Unsigned(const std::vector<int8_t>& values) {
  std::vector<uint8_t> out;
  for (int8_t v : values) out.push_back(static_cast<uint8_t>(v + 128));
  return out;
}

std::vector<uint8_t> SampleData(const Converted& r, size_t i) {
  const uint32_t at = r.file.sample_data_at.at(i);
  return std::vector<uint8_t>(r.vrk.begin() + at, r.vrk.begin() + at + r.file.samples[i].Length);
}

// Every head of a module converts, or stops with one fatal line last.
void ExpectEveryCutEndsInOneLineOrAFile(const std::vector<uint8_t>& whole,
                                        Converted (*convert)(const std::vector<uint8_t>&)) {
  for (size_t size = 0; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    Converted r = convert(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(size)));
    if (!r.ok) {
      EXPECT_EQ(r.fatal.rfind("Error: ", 0), 0u) << r.fatal;
      EXPECT_EQ(r.err.substr(r.err.size() - r.fatal.size() - 1), r.fatal + "\n");
    }
  }
}

// --- The chunked layout ---------------------------------------------------

struct ChunkedEvent {
  uint8_t channel = 0;
  std::optional<uint8_t> note, instrument, volume;
  std::vector<uint8_t> effect;  // code and parameter bytes
};

struct ChunkedPattern {
  std::string id;
  std::vector<std::vector<ChunkedEvent>> rows;
};

struct ChunkedPsm {
  std::string title = "Chunky";
  std::vector<ChunkedPattern> patterns;
  std::vector<std::string> orders;  // pattern IDs
  std::vector<std::array<uint8_t, 3>> pans;  // channel, pan, type
  std::optional<uint8_t> speed = 4, tempo = 140;
  std::vector<std::vector<uint8_t>> extra_opcodes;
  std::vector<Sample> samples;
  int songs = 1;
  std::optional<uint32_t> stated_sample_length;  // of every sample, else its own

  static void Chunk(Bytes& b, std::string_view id, const std::vector<uint8_t>& data) {
    b.Text(id).U32LE(static_cast<uint32_t>(data.size())).Raw(data);
  }

  std::vector<uint8_t> Build() const {
    Bytes b;
    b.Text("PSM ").U32LE(0).Text("FILE");
    Chunk(b, "TITL", std::vector<uint8_t>(title.begin(), title.end()));
    Chunk(b, "SDFT", {'M', 'A', 'I', 'N', 'S', 'O', 'N', 'G'});
    for (const ChunkedPattern& p : patterns) {
      Bytes body;
      body.U32LE(0).Text(p.id).U16LE(static_cast<unsigned>(p.rows.size()));
      for (const auto& row : p.rows) {
        Bytes r;
        for (const ChunkedEvent& e : row) {
          const uint8_t flags = static_cast<uint8_t>((e.note ? 0x80 : 0) | (e.instrument ? 0x40 : 0) |
                                                     (e.volume ? 0x20 : 0) | (e.effect.empty() ? 0 : 0x10));
          r.U8(flags).U8(e.channel);
          if (e.note) r.U8(*e.note);
          if (e.instrument) r.U8(*e.instrument);
          if (e.volume) r.U8(*e.volume);
          r.Raw(e.effect);
        }
        body.U16LE(static_cast<unsigned>(r.size() + 2)).Raw(r.data());
      }
      std::vector<uint8_t> data = body.data();
      data[0] = static_cast<uint8_t>(data.size() + 8);
      data[1] = static_cast<uint8_t>((data.size() + 8) >> 8);
      Chunk(b, "PBOD", data);
    }
    for (int s = 0; s < songs; ++s) {
      Bytes opl;
      opl.U16LE(0);
      for (const auto& extra : extra_opcodes) opl.Raw(extra);
      for (const auto& pan : pans) opl.U8(0x0D).Raw(pan);
      if (speed) opl.U8(0x07).U8(*speed);
      if (tempo) opl.U8(0x08).U8(*tempo);
      for (const std::string& id : orders) opl.U8(0x01).Text(id);
      opl.U8(0);
      Bytes song;
      song.Text(s == 0 ? "MAINSONG " : "SUBSONG  ").U8(1).U8(4);
      Chunk(song, "DATE", {'9', '4', '0', '5', '1', '0'});
      Chunk(song, "OPLH", opl.data());
      Chunk(b, "SONG", song.data());
    }
    for (size_t i = 0; i < samples.size(); ++i) {
      const Sample& s = samples[i];
      Bytes d(96);
      d.At(0).U8(s.loops ? 0x80 : 0).Text("FILENAME").Text("INS" + std::to_string(i)).Text(s.name);
      d.At(52).U16LE(static_cast<unsigned>(i));
      d.U32LE(stated_sample_length.value_or(static_cast<uint32_t>(s.values.size())));
      d.U32LE(s.loop_start).U32LE(s.loop_end);
      d.At(68).U8(s.volume);
      d.At(73).U32LE(s.rate);
      d.At(96).Raw(Differences(s.values));
      Chunk(b, "DSMP", d.data());
    }
    b.At(4).U32LE(static_cast<uint32_t>(b.size() - 12));
    return b.data();
  }
};

Converted ChunkedToVrk(const std::vector<uint8_t>& bytes) {
  return test::Convert(bytes, [](Conversion& c) { ConvertPsmChunked(c); });
}

ChunkedPsm SmallChunked() {
  ChunkedPsm m;
  m.title = std::string("\0Chunky\0  ", 10);
  // Events stored out of channel order; a volume of 127 is full, 33 half.
  ChunkedEvent a{2, 0x52, 1, 33, {}};            // D of octave 5, second sample
  ChunkedEvent b{0, 0x40, 0, 127, {0x3D, 3}};    // C of octave 4, first sample, speed 3
  ChunkedEvent c{1, 0x3B, 0, std::nullopt, {}};  // a semitone nibble of 11: B of octave 3
  m.patterns = {{"P0  ", {{a, b, c}, {}, {}}}, {"P1  ", {{}, {{3, std::nullopt, 1, std::nullopt, {}}}}}};
  // P1, P0, a pattern the module does not hold, P0.
  m.orders = {"P1  ", "P0  ", "P9  ", "P0  "};
  // Pans count from the right: 0 right, 255 left; a type other than 0 is
  // the middle.
  m.pans = {{0, 0, 0}, {1, 255, 0}, {2, 0x3F, 4}, {3, 0xC1, 2}};
  m.samples = {{"first", {0, 5, -7, 127, -128, 3}, 0, 0, false, 127, 8363},
               {"second", {10, 20, 30, 40}, 1, 9, true, 0x77, 16000},
               // A rate above 16 bits is halved; its notes go an octave up.
               {"third", {1, 2}, 0, 0, false, 64, 100000}};
  return m;
}

TEST(PsmChunked, SmallModuleGivesTheseFields) {
  const std::vector<uint8_t> bytes = SmallChunked().Build();
  {
    MemorySource source(bytes);
    ByteReader in(source);
    EXPECT_EQ(DetectFormat(in, "song.psm"), kFormatPsmChunked);
  }
  Converted r = ChunkedToVrk(bytes);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.err, "");
  const VrkHeader& h = r.file.header;
  const auto title = TitleText(h.SongTitle);
  EXPECT_EQ(std::string(title.begin(), title.end()), " Chunky");
  EXPECT_EQ(h.Tempo, 4);
  EXPECT_EQ(h.Bpm, 140);
  EXPECT_EQ(h.MasterVolume, 64);
  EXPECT_EQ(h.SourceFormat, 3);
  // The missing pattern is an empty 64-row one behind the two converted.
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{1, 0, 2, 0}));
  ASSERT_EQ(r.file.patterns.size(), 3u);
  EXPECT_EQ(r.file.patterns[2].rows.size(), 64u);
  EXPECT_EQ(r.file.patterns[0].rows.size(), 3u);
  EXPECT_EQ(r.file.patterns[1].rows.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(h.PanMap.begin(), h.PanMap.begin() + 5),
            (std::vector<uint8_t>{15, 0, 8, 8, 255}));

  // Channels in ascending order; instruments count from 1; the volume in
  // the first slot, the effect in the second.
  EXPECT_EQ(test::PatternRows(r, 0),
            test::JoinRows({{0x60, NoteByte(4, 0), 1, 0x2C, 64, 0x4F, 3,  //
                             0x21, NoteByte(3, 11), 1,                     //
                             0x62, NoteByte(5, 2), 2, 0x0C, 17},
                            {},
                            {}}));
  EXPECT_EQ(test::PatternRows(r, 1), test::JoinRows({{}, {0x23, 0, 2}}));

  ASSERT_EQ(r.file.samples.size(), 3u);
  const VrkSampleHeader& s0 = r.file.samples[0];
  const auto name = TitleText(s0.Name);
  EXPECT_EQ(std::string(name.begin(), name.end()), "first");
  EXPECT_EQ(s0.Volume, 64);
  EXPECT_EQ(s0.C4Rate, 8363);
  EXPECT_EQ(s0.Flags, VrkSampleHeader::kHasVolume);
  const VrkSampleHeader& s1 = r.file.samples[1];
  EXPECT_EQ(s1.Volume, 60);
  EXPECT_EQ(s1.C4Rate, 16000);
  EXPECT_EQ(s1.Flags, VrkSampleHeader::kHasVolume | VrkSampleHeader::kLoops);
  EXPECT_EQ(s1.LoopStart, 1u);
  EXPECT_EQ(s1.LoopEnd, 4u);  // cut to the sample
  EXPECT_EQ(r.file.samples[2].C4Rate, 50000);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(SampleData(r, i), Unsigned(SmallChunked().samples[i].values));
  }
}

TEST(PsmChunked, NotesOfASampleWhoseRateWasHalvedGoAnOctaveUp) {
  ChunkedPsm m = SmallChunked();
  m.patterns = {{"P0  ", {{{0, 0x45, 2, std::nullopt, {}}, {1, 0x45, 0, std::nullopt, {}}}}}};
  m.orders = {"P0  "};
  Converted r = ChunkedToVrk(m.Build());
  ASSERT_TRUE(r.ok) << r.fatal;
  const auto& events = r.file.patterns[0].rows[0].events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].note, NoteByte(5, 5));
  EXPECT_EQ(events[1].note, NoteByte(4, 5));
}

// Every effect code the layout's modules use, with its parameter bytes.
TEST(PsmChunked, EffectTable) {
  struct Case {
    std::vector<uint8_t> effect;
    uint8_t code, param;
    bool marks_note = false;
  };
  const uint8_t x = effect::kExtended;
  for (const Case& c : std::vector<Case>{
           {{0x01, 9}, x, 0xA4},                    // fine volume up, halved
           {{0x01, 0x24}, x, 0xA2},                 // 18 does not fit the nibble
           {{0x02, 8}, effect::kVolumeSlide, 0x40},
           {{0x02, 0x7F}, effect::kVolumeSlide, 0xF0},
           {{0x03, 6}, x, 0xB3},
           {{0x04, 30}, effect::kVolumeSlide, 15},
           {{0x04, 0x24}, effect::kVolumeSlide, 2},
           {{0x0B, 8}, x, 0x12},                    // fine portamento up, in quarters
           {{0x0C, 20}, effect::kPortamentoUp, 5},
           {{0x0D, 0xFF}, x, 0x2F},
           {{0x0E, 32}, effect::kPortamentoDown, 8},
           {{0x0F, 12}, effect::kTonePortamento, 3, true},
           {{0x10, 0x24}, effect::kTonePortaVolumeSlide, 0x20, true},  // the high nibble
           {{0x11, 1}, x, 0x31},
           {{0x12, 0x35}, effect::kTonePortaVolumeSlide, 0x03, true},
           {{0x15, 0x46}, effect::kVibrato, 0x46},
           {{0x16, 2}, x, 0x42},
           {{0x17, 0x24}, x, 0xB4},
           {{0x18, 0x24}, effect::kVolumeSlide, 0x04},
           {{0x1F, 0x23}, effect::kTremolo, 0x23},
           {{0x20, 1}, x, 0x71},
           {{0x29, 0, 0x12, 0}, effect::kSampleOffset, 0x12},
           {{0x2A, 0x23}, effect::kRetrigger, 0x23},
           {{0x2B, 5}, x, 0xC5},
           {{0x2C, 2}, x, 0xD2, true},
           {{0x33, 8}, effect::kPatternBreak, 0},  // the jump goes to the next order
           {{0x34, 17}, effect::kPatternBreak, 0},   // always to the first row
           {{0x35, 2}, x, 0x62},
           {{0x36, 4}, x, 0xE4},
           {{0x3D, 5}, effect::kSetSpeed, 5},
           {{0x3E, 150}, effect::kSetTempo, 150},
           {{0x3E, 10}, effect::kSetTempo, 32},
           {{0x47, 0x37}, effect::kArpeggio, 0x37},
           {{0x48, 3}, x, 0x53},
           {{0x49, 0x0C}, effect::kSpecial, 0x8C},
       }) {
    SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << int{c.effect[0]});
    ChunkedPsm m = SmallChunked();
    m.patterns = {{"P0  ", {{{0, 0x40, 0, std::nullopt, c.effect}}}}};
    m.orders = {"P0  "};
    Converted r = ChunkedToVrk(m.Build());
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.err, "");
    const PatternEvent& e = r.file.patterns[0].rows[0].events.at(0);
    ASSERT_EQ(e.effect_count, 1);
    EXPECT_EQ(e.effects[0].code, c.code);
    EXPECT_EQ(e.effects[0].param, c.param);
    EXPECT_TRUE(e.effects[0].second_slot);
    EXPECT_EQ(e.note, c.marks_note ? MarkNote(NoteByte(4, 0)) : NoteByte(4, 0));
  }
}

// What VRK cannot hold goes with one line per kind, however often it comes.
TEST(PsmChunked, DroppedKindsAreToldOnceEach) {
  ChunkedPsm m = SmallChunked();
  const ChunkedEvent unknown_effect{0, std::nullopt, std::nullopt, std::nullopt, {0x3A, 1}};
  const ChunkedEvent high_channel{40, 0x40, 0, std::nullopt, {}};
  m.patterns = {{"P0  ", {{unknown_effect, high_channel}, {unknown_effect, high_channel}}}};
  m.orders = {"P0  "};
  m.songs = 3;
  m.extra_opcodes = {{0x0E, 0, 32}, {0x0E, 1, 32}};
  Converted r = ChunkedToVrk(m.Build());
  ASSERT_TRUE(r.ok) << r.fatal;
  std::vector<std::string> lines = test::Lines(r.err);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Warning: Channel volumes are not converted!",
                       "Warning: Effects without a VRK counterpart are not converted!",
                       "Warning: Events on channels above 32 are not converted!",
                       "Warning: The module holds several songs; only the first is converted!",
                   }));
  // The unknown effect's event keeps nothing; the row is still there.
  EXPECT_EQ(test::PatternRows(r, 0), test::JoinRows({{}, {}}));
}

// Rows that state more bytes than their pattern holds, events that reach
// past their row, flags this layout does not know: each costs the rest of
// its row, never the next one.
TEST(PsmChunked, AnUnreadableEventCostsOnlyTheRestOfItsRow) {
  ChunkedPsm m = SmallChunked();
  const ChunkedEvent good{1, 0x40, 0, std::nullopt, {}};
  m.patterns = {{"P0  ", {{good}, {good}, {good}}}};
  m.orders = {"P0  "};
  std::vector<uint8_t> bytes = m.Build();
  // Row 1 of P0: its first event gets the unknown flag 0x01.
  const size_t pbod = std::search(bytes.begin(), bytes.end(), std::begin("PBOD"), std::end("PBOD") - 1) - bytes.begin();
  const size_t row1 = pbod + 8 + 4 + 4 + 2 + 6;  // behind row 0 (size word and 4 bytes)
  ASSERT_EQ(bytes[row1 + 2], 0xC0);
  bytes[row1 + 2] = 0xC1;
  Converted r = ChunkedToVrk(bytes);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.err, "Warning: Pattern rows that cannot be read are left empty!\n");
  const uint8_t c4 = NoteByte(4, 0);
  EXPECT_EQ(test::PatternRows(r, 0), test::JoinRows({{0x21, c4, 1}, {}, {0x21, c4, 1}}));
}

TEST(PsmChunked, DamagedFilesEndInOneLineOrAFile) {
  ExpectEveryCutEndsInOneLineOrAFile(SmallChunked().Build(), ChunkedToVrk);
  struct Case {
    const char* what;
    std::function<void(ChunkedPsm&)> change;
    const char* fatal;
  };
  for (const Case& c : std::vector<Case>{
           {"no song", [](ChunkedPsm& m) { m.songs = 0; }, "Error: The module holds no song!"},
           {"no orders", [](ChunkedPsm& m) { m.orders.clear(); }, "Error: The song has no orders!"},
           {"no patterns", [](ChunkedPsm& m) { m.patterns.clear(); }, "Error: The song has no patterns!"},
           {"257 patterns",
            [](ChunkedPsm& m) {
              m.patterns.resize(257, ChunkedPattern{"PX  ", {{}}});
            },
            "Error: The module has more than 256 patterns!"},
       }) {
    SCOPED_TRACE(c.what);
    ChunkedPsm m = SmallChunked();
    c.change(m);
    Converted r = ChunkedToVrk(m.Build());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fatal, c.fatal);
  }
  // A sample whose header states more data than its chunk holds keeps what
  // the chunk holds.
  ChunkedPsm m = SmallChunked();
  m.stated_sample_length = 5;
  Converted r = ChunkedToVrk(m.Build());
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.samples[0].Length, 5u);
  EXPECT_EQ(r.file.samples[1].Length, 4u);
  EXPECT_NE(r.err.find("Warning: Sample data ends early!"), std::string::npos);
}

// --- The older layout ------------------------------------------------------

struct OldPsm {
  std::string title = "Flat song";
  uint8_t speed = 5, tempo = 130, master = 48;
  std::vector<uint8_t> orders{1, 0, 1};
  std::vector<uint8_t> pans{0, 15, 3};
  std::vector<std::vector<uint8_t>> patterns;  // rows of events, each row ended by 0
  std::vector<Sample> samples;
  uint8_t pattern_layout = 0;

  static size_t Align(size_t n) { return (n + 15) / 16 * 16; }

  std::vector<uint8_t> Build() const {
    const size_t orders_at = 160;
    const size_t pans_at = Align(orders_at + orders.size() + 4);
    size_t at = Align(pans_at + pans.size() + 4);
    const size_t patterns_at = at;
    Bytes b;
    for (const auto& rows : patterns) {
      const size_t size = Align(4 + rows.size());
      b.At(at).U16LE(static_cast<unsigned>(size)).U8(64).U8(static_cast<unsigned>(pans.size())).Raw(rows);
      // Padding holds whatever was in memory.
      b.Fill(size - 4 - rows.size(), 0xA5);
      at += size;
    }
    const size_t pattern_bytes = at - patterns_at;
    std::vector<size_t> data_at;
    for (const Sample& s : samples) {
      data_at.push_back(at);
      at = Align(at + s.values.size());
    }
    const size_t records_at = at;
    b.At(0).Text("PSM\xFE").Text(title, 59).U8(0x1A);
    b.At(64).U8(0).U8(0x10).U8(pattern_layout).U8(speed).U8(tempo).U8(master);
    b.U16LE(static_cast<unsigned>(orders.size())).U16LE(static_cast<unsigned>(orders.size()));
    b.U16LE(static_cast<unsigned>(patterns.size())).U16LE(static_cast<unsigned>(samples.size()));
    b.U16LE(static_cast<unsigned>(pans.size())).U16LE(static_cast<unsigned>(pans.size()));
    b.U32LE(static_cast<uint32_t>(orders_at)).U32LE(static_cast<uint32_t>(pans_at));
    b.U32LE(static_cast<uint32_t>(patterns_at)).U32LE(static_cast<uint32_t>(records_at));
    b.U32LE(0).U32LE(static_cast<uint32_t>(pattern_bytes));
    b.At(orders_at - 4).Text("PORD").Raw(orders);
    b.At(pans_at - 4).Text("PPAN").Raw(pans);
    b.At(patterns_at - 4).Text("PPAT");
    for (size_t i = 0; i < samples.size(); ++i) {
      const Sample& s = samples[i];
      b.At(data_at[i]).Raw(Differences(s.values));
      b.At(records_at + 64 * i).Text("FILE.00" + std::to_string(i), 13).Text(s.name, 24);
      b.U32LE(static_cast<uint32_t>(data_at[i])).U32LE(0).U16LE(static_cast<unsigned>(i + 1));
      b.U8(s.loops ? 0x80 : 0).U32LE(static_cast<uint32_t>(s.values.size()));
      b.U32LE(s.loop_start).U32LE(s.loop_end).U8(s.finetune).U8(s.volume).U16LE(s.rate);
    }
    b.At(records_at - 4).Text("PSAH");
    return b.data();
  }
};

Converted OldToVrk(const std::vector<uint8_t>& bytes) {
  return test::Convert(bytes, [](Conversion& c) { ConvertPsm(c); });
}

OldPsm SmallOld() {
  OldPsm m;
  // Row 0: channel 2 note 19 (G of octave 3) with sample 2 and volume 40;
  // channel 0 note 24 (C of octave 4) with sample 1. Row 1: channel 1 a
  // volume of 70, kept at 64. Then 62 empty rows.
  std::vector<uint8_t> p0 = {0xC2, 19, 2, 40, 0x80, 24, 1, 0, 0x41, 70, 0};
  p0.insert(p0.end(), 62, 0);
  m.patterns = {p0, std::vector<uint8_t>(64, 0)};
  m.samples = {{"one", {0, 1, 2, -3, 127, -128}, 0, 0, false, 64, 8448, 0x80},
               {"two", {-1, -2, -3, -4, -5}, 1, 9, true, 20, 16896, 0x70}};
  return m;
}

TEST(PsmOld, SmallModuleGivesTheseFields) {
  const std::vector<uint8_t> bytes = SmallOld().Build();
  {
    MemorySource source(bytes);
    ByteReader in(source);
    EXPECT_EQ(DetectFormat(in, "song.psm"), kFormatPsm);
  }
  Converted r = OldToVrk(bytes);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.err, "");
  const VrkHeader& h = r.file.header;
  const auto title = TitleText(h.SongTitle);
  EXPECT_EQ(std::string(title.begin(), title.end()), "Flat song");
  EXPECT_EQ(h.Tempo, 5);
  EXPECT_EQ(h.Bpm, 130);
  EXPECT_EQ(h.MasterVolume, 48);
  EXPECT_EQ(h.SourceFormat, 3);
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{1, 0, 1}));
  // Pans count from the right.
  EXPECT_EQ(std::vector<uint8_t>(h.PanMap.begin(), h.PanMap.begin() + 4),
            (std::vector<uint8_t>{15, 0, 12, 255}));
  std::vector<std::vector<uint8_t>> rows(64);
  rows[0] = {0x20, NoteByte(4, 0), 1, 0x62, NoteByte(3, 7), 2, 0x0C, 40};
  rows[1] = {0x41, 0x0C, 64};
  EXPECT_EQ(test::PatternRows(r, 0), test::JoinRows(rows));
  EXPECT_EQ(r.file.patterns[1].rows.size(), 64u);

  ASSERT_EQ(r.file.samples.size(), 2u);
  EXPECT_EQ(r.file.samples[0].C4Rate, 8448);
  EXPECT_EQ(r.file.samples[0].Volume, 64);
  EXPECT_EQ(r.file.samples[1].C4Rate, 15948);  // a semitone below 16896
  EXPECT_EQ(r.file.samples[1].Volume, 20);
  EXPECT_EQ(r.file.samples[1].Flags, VrkSampleHeader::kHasVolume | VrkSampleHeader::kLoops);
  EXPECT_EQ(r.file.samples[1].LoopEnd, 5u);
  const auto file_name = TitleText(r.file.samples[1].FileName);
  EXPECT_EQ(std::string(file_name.begin(), file_name.end()), "FILE.001");
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(SampleData(r, i), Unsigned(SmallOld().samples[i].values));
  }
}

// Every effect code of the older layout with a VRK counterpart; a code
// without one goes with a warning, and its cell keeps the rest.
// The finetune byte: semitones in the high nibble from 8, sixteenths of a
// semitone in the low one (signed); a rate pushed past 16 bits is halved and
// its notes go an octave up.
TEST(PsmOld, FinetuneMovesTheRate) {
  struct Case {
    uint8_t finetune;
    uint16_t rate;
    uint16_t c4_rate;
    uint8_t note;
  };
  for (const Case& c : std::vector<Case>{
           {0x80, 8448, 8448, NoteByte(4, 0)},
           {0x70, 8448, 7974, NoteByte(4, 0)},    // 8448 / 2^(1/12)
           {0x90, 8448, 8950, NoteByte(4, 0)},
           {0x88, 8448, 8208, NoteByte(4, 0)},    // half a semitone down
           {0x00, 8448, 5322, NoteByte(4, 0)},    // eight semitones down
           {0x77, 16896, 16356, NoteByte(4, 0)},  // 7/16 of a semitone up from 0x70
           {0xF7, 60000, 46099, NoteByte(5, 0)},  // 92199 halved, rounded down
       }) {
    SCOPED_TRACE(testing::Message() << "finetune 0x" << std::hex << int{c.finetune});
    OldPsm m = SmallOld();
    m.samples[0].finetune = c.finetune;
    m.samples[0].rate = c.rate;
    Converted r = OldToVrk(m.Build());
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.file.samples[0].C4Rate, c.c4_rate);
    EXPECT_EQ(r.file.patterns[0].rows[0].events.at(0).note, c.note);
  }
}

TEST(PsmOld, EffectTable) {
  struct Case {
    uint8_t code, param;
    uint8_t vrk_code, vrk_param;  // 0: dropped
    bool marks_note = false;
  };
  const uint8_t x = effect::kExtended;
  for (const Case& c : std::vector<Case>{
           {0x01, 0x24, x, 0xA4},  // volume steps: the low nibble, not halved
           {0x02, 0x08, effect::kVolumeSlide, 0x80},
           {0x03, 0x06, x, 0xB6},
           {0x04, 0x1F, effect::kVolumeSlide, 0x0F},
           {0x0A, 0x24, x, 0x14},  // fine portamentos: the low nibble
           {0x0B, 0x24, effect::kPortamentoUp, 0x24},  // whole period steps
           {0x0C, 0x03, x, 0x23},
           {0x0D, 0x40, effect::kPortamentoDown, 0x40},
           {0x0E, 0x10, effect::kTonePortamento, 0x10, true},
           {0x0F, 0x01, x, 0x31},
           {0x10, 0x05, effect::kTonePortaVolumeSlide, 0x50, true},
           {0x11, 0x05, effect::kTonePortaVolumeSlide, 0x05, true},
           {0x14, 0x48, effect::kVibrato, 0x48},
           {0x15, 0x02, x, 0x42},
           {0x16, 0x03, effect::kVibratoVolumeSlide, 0x30},
           {0x17, 0x03, effect::kVibratoVolumeSlide, 0x03},
           {0x1E, 0x24, effect::kTremolo, 0x24},
           {0x28, 0x10, effect::kSampleOffset, 0x10},
           {0x29, 0x03, effect::kRetrigger, 0x03},
           {0x32, 0x05, effect::kPatternBreak, 0},
           {0x33, 0x10, effect::kPatternBreak, 0x16},  // row 16, in decimal digits
           {0x34, 0x02, x, 0x62},
           {0x35, 0x04, x, 0xE4},
           {0x3C, 0x08, effect::kSetSpeed, 0x08},
           {0x3D, 0x96, effect::kSetTempo, 0x96},
           {0x3D, 0x08, effect::kSetTempo, 32},
           {0x46, 0x37, effect::kArpeggio, 0x37},
           {0x1F, 0x24, 0, 0},
           {0x2A, 0x24, 0, 0},
       }) {
    SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << int{c.code});
    OldPsm m = SmallOld();
    std::vector<uint8_t> p0 = {0xA0, 24, 1, c.code, c.param, 0};
    p0.insert(p0.end(), 63, 0);
    m.patterns = {p0};
    m.orders = {0};
    Converted r = OldToVrk(m.Build());
    ASSERT_TRUE(r.ok) << r.fatal;
    const PatternEvent& e = r.file.patterns[0].rows[0].events.at(0);
    EXPECT_EQ(e.note, c.marks_note ? MarkNote(NoteByte(4, 0)) : NoteByte(4, 0));
    EXPECT_EQ(e.instrument, 1);
    if (c.vrk_code == 0) {
      EXPECT_EQ(e.effect_count, 0);
      EXPECT_EQ(r.err, "Warning: Effects without a VRK counterpart are not converted!\n");
      continue;
    }
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(e.effect_count, 1);
    EXPECT_EQ(e.effects[0].code, c.vrk_code);
    EXPECT_EQ(e.effects[0].param, c.vrk_param);
    EXPECT_TRUE(e.effects[0].second_slot);
  }
}

TEST(PsmOld, DamagedFilesEndInOneLineOrAFile) {
  ExpectEveryCutEndsInOneLineOrAFile(SmallOld().Build(), OldToVrk);
  struct Case {
    const char* what;
    std::function<void(OldPsm&)> change;
    const char* fatal;
  };
  for (const Case& c : std::vector<Case>{
           {"no orders", [](OldPsm& m) { m.orders.clear(); }, "Error: The song has no orders!"},
           {"no patterns", [](OldPsm& m) { m.patterns.clear(); }, "Error: The song has no patterns!"},
           {"33 channels", [](OldPsm& m) { m.pans.resize(33); }, "Error: The module has more than 32 channels!"},
           {"255-channel patterns", [](OldPsm& m) { m.pattern_layout = 1; },
            "Error: Patterns of more than 32 channels are not supported!"},
       }) {
    SCOPED_TRACE(c.what);
    OldPsm m = SmallOld();
    c.change(m);
    Converted r = OldToVrk(m.Build());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fatal, c.fatal);
  }
}

// --- The corpus --------------------------------------------------------------

// Both corpus modules through recognition, as the program converts them,
// against libxmp's reading: orders, sample lengths and decoded data, and
// every cell's note, instrument and volume.
TEST(PsmCorpus, BothLayoutsAgreeWithLibxmp) {
  struct Case {
    const char* file;
    FormatCode format;
    bool halved_volumes;  // the chunked layout's 0..127
  };
  for (const Case& c : {Case{"psm/ep-song1.psm", kFormatPsmChunked, true},
                        Case{"other/silver_song0.psm", kFormatPsm, false}}) {
    SCOPED_TRACE(c.file);
    const std::string path = test::CorpusPath(c.file);
    const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    ASSERT_FALSE(bytes.empty()) << "corpus file missing";
    StringTextOut out, err;
    Console console(out, err, false);
    MemoryConversion run = ConvertInMemory(bytes, "song.psm", console);
    EXPECT_EQ(run.format, c.format);
    ASSERT_TRUE(run.converted) << run.fatal_line;
    EXPECT_EQ(err.text(), "");
    VrkFile f;
    ASSERT_NO_THROW(f = ReadVrk(run.vrk));
    test::tracker::ExpectProgramWrites(path, run.vrk);
    {
      test::TempDir dir;
      test::WriteFileBytes(dir / "song.vrk", run.vrk);
      EXPECT_EQ(test::RunCommand({test::VrkinfoExe(), dir / "song.vrk"}).status, 0);
    }

    test::XmpModule xmp = test::LoadWithXmp(path);
    ASSERT_TRUE(xmp.loaded) << xmp.error;
    EXPECT_EQ(f.header.Tempo, xmp.speed);
    EXPECT_EQ(f.header.Bpm, xmp.bpm);
    EXPECT_EQ(std::vector<int>(f.orders.begin(), f.orders.end()), xmp.orders);

    // libxmp keeps every record; the converter drops the empty ones at the end.
    ASSERT_LE(f.samples.size(), xmp.samples.size());
    int decoded = 0;
    for (size_t i = 0; i < xmp.samples.size(); ++i) {
      SCOPED_TRACE(i);
      if (i >= f.samples.size()) {
        EXPECT_EQ(xmp.samples[i].length, 0);
        continue;
      }
      EXPECT_EQ(f.samples[i].Length, static_cast<uint32_t>(xmp.samples[i].length));
      if (c.format != kFormatPsm) continue;  // see below
      const uint32_t at = f.sample_data_at[i];
      std::vector<int16_t> ours;
      for (uint32_t k = 0; k < f.samples[i].Length; ++k) ours.push_back(static_cast<int16_t>(run.vrk[at + k] - 128));
      EXPECT_EQ(ours, xmp.samples[i].data);
      ++decoded;
    }
    // libxmp reads the chunked layout's data as plain signed bytes; that it
    // is differences shows in the renderings, which only decoded that way
    // agree with openmpt123's (bench/play_compare.py).
    if (c.format == kFormatPsm) {
      EXPECT_GT(decoded, 5);
    }

    ASSERT_EQ(f.patterns.size(), xmp.events.size());
    int notes = 0;
    for (size_t p = 0; p < xmp.events.size(); ++p) {
      ASSERT_EQ(f.patterns[p].rows.size(), xmp.events[p].size()) << "pattern " << p;
      for (size_t row = 0; row < xmp.events[p].size(); ++row) {
        std::vector<const PatternEvent*> by_channel(32, nullptr);
        for (const PatternEvent& e : f.patterns[p].rows[row].events) by_channel.at(e.channel) = &e;
        for (size_t ch = 0; ch < static_cast<size_t>(xmp.channels); ++ch) {
          SCOPED_TRACE(testing::Message() << "pattern " << p << " row " << row << " channel " << ch);
          const PatternEvent* e = by_channel[ch];
          const test::XmpEvent& x = xmp.events[p][row][ch];
          EXPECT_EQ(e != nullptr && e->has_note ? e->instrument : 0, x.ins);
          const int note = e != nullptr && e->has_note ? e->note : 0;
          ASSERT_EQ(note != 0, x.note != 0);
          if (note != 0) {
            ++notes;
            EXPECT_EQ(test::tracker::XmpNoteOf(static_cast<uint8_t>(note)), x.note);
          }
          int volume = -1;
          if (e != nullptr && e->effect_count > 0 && e->effects[0].code == effect::kSetVolume) {
            volume = e->effects[0].param;
          }
          if (x.vol == 0) {
            EXPECT_EQ(volume, -1);
          } else if (c.halved_volumes) {
            // libxmp halves rounding down, the converter rounding up so that
            // 127 is full: the odd volumes these modules hold differ by one.
            EXPECT_LE(std::abs(volume - (x.vol - 1)), 1) << volume;
          } else {
            EXPECT_EQ(volume, x.vol - 1);
          }
        }
      }
    }
    EXPECT_GT(notes, 300);
  }
}

}  // namespace
}  // namespace vrk
