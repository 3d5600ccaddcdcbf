// The IT converter on modules built byte by byte: header and orders, the
// command and volume columns, notes and keyboards, channels, sample data and
// loops, the limits of VRK, the warnings, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "formats/shared/scream_effects.h"
#include "formats/shared/ping_pong.h"
#include "section_layout.h"
#include "test_util.h"
#include "vrk/effects.h"
#include "vrk/periods.h"

namespace vrk {
namespace {

using test::Bytes;
using test::Converted;

struct Sample {
  std::string name = "smp";
  uint8_t flags = 0x01;    // has data
  uint8_t convert = 0x01;  // signed
  uint8_t global_volume = 64;
  uint8_t volume = 64;
  uint8_t pan = 32;
  uint32_t frames = 0;
  uint32_t loop_start = 0, loop_end = 0, sustain_start = 0, sustain_end = 0;
  uint32_t rate = 8363;
  uint8_t vibrato_depth = 0;
  std::vector<uint8_t> data;  // as stored
};

struct Instrument {
  std::array<uint8_t, 120> note{};
  std::array<uint8_t, 120> sample{};
  uint8_t new_note_action = 0;
  uint8_t global_volume = 128;
  uint8_t pan = 0x80 | 32;  // not used
  uint8_t volume_envelope = 0;  // flags
  uint16_t fadeout = 0;
  std::vector<std::pair<uint8_t, uint16_t>> volume_nodes;  // value, tick
  uint8_t sustain_end = 0;                                 // node index
  Instrument() {
    for (int n = 0; n < 120; ++n) {
      note[static_cast<size_t>(n)] = static_cast<uint8_t>(n);
      sample[static_cast<size_t>(n)] = 1;
    }
  }
};

struct Cell {
  Cell(int c, std::optional<uint8_t> n = {}, std::optional<uint8_t> i = {},
       std::optional<uint8_t> v = {}, uint8_t cmd = 0, uint8_t x = 0)
      : channel(c), note(n), instrument(i), volume(v), command(cmd), param(x) {}
  int channel;  // 0..63
  std::optional<uint8_t> note, instrument, volume;
  uint8_t command, param;
};

struct Pattern {
  int rows = 64;
  std::vector<std::vector<Cell>> cells;  // by row
  bool null_offset = false;
};

// Packs a pattern with a full mask for every cell.
std::vector<uint8_t> Pack(const Pattern& p) {
  std::vector<uint8_t> out;
  for (int r = 0; r < p.rows; ++r) {
    if (static_cast<size_t>(r) < p.cells.size()) {
      for (const Cell& c : p.cells[static_cast<size_t>(r)]) {
        uint8_t mask = 0;
        if (c.note) mask |= 1;
        if (c.instrument) mask |= 2;
        if (c.volume) mask |= 4;
        if (c.command) mask |= 8;
        out.push_back(static_cast<uint8_t>(0x80 | (c.channel + 1)));
        out.push_back(mask);
        if (c.note) out.push_back(*c.note);
        if (c.instrument) out.push_back(*c.instrument);
        if (c.volume) out.push_back(*c.volume);
        if (c.command) {
          out.push_back(c.command);
          out.push_back(c.param);
        }
      }
    }
    out.push_back(0);
  }
  return out;
}

struct Song {
  std::string title = "Test";
  uint16_t flags = 0x01 | 0x08;  // stereo, linear slides
  uint16_t compatible = 0x214;
  uint16_t special = 0;
  uint8_t global_volume = 128, mix_volume = 48, speed = 6, tempo = 125;
  std::vector<uint8_t> orders = {0, 255};
  std::array<uint8_t, 64> pans{}, volumes{};
  std::vector<Instrument> instruments;
  std::vector<Sample> samples;
  std::vector<Pattern> patterns = {Pattern{}};
  std::string message;

  Song() {
    pans.fill(32);
    volumes.fill(64);
  }

  std::vector<uint8_t> Build() const {
    Bytes b(192);
    b.At(0).Text("IMPM").Text(title, 26);
    b.At(32)
        .U16LE(static_cast<unsigned>(orders.size()))
        .U16LE(static_cast<unsigned>(instruments.size()))
        .U16LE(static_cast<unsigned>(samples.size()))
        .U16LE(static_cast<unsigned>(patterns.size()))
        .U16LE(0x214)
        .U16LE(compatible)
        .U16LE(flags)
        .U16LE(special);
    b.At(48).U8(global_volume).U8(mix_volume).U8(speed).U8(tempo).U8(128).U8(0);
    for (size_t c = 0; c < 64; ++c) b.At(64 + c).U8(pans[c]).At(128 + c).U8(volumes[c]);
    b.At(192);
    for (uint8_t o : orders) b.U8(o);
    const size_t tables = b.pos();
    size_t at = tables + 4 * (instruments.size() + samples.size() + patterns.size());
    std::vector<size_t> sample_header_at, pattern_at, data_at;
    b.At(at);
    for (size_t i = 0; i < instruments.size(); ++i) {
      const Instrument& ins = instruments[i];
      b.At(tables + 4 * i).U32LE(static_cast<uint32_t>(at));
      b.At(at).Text("IMPI");
      b.At(at + 17).U8(ins.new_note_action);
      b.At(at + 20).U16LE(ins.fadeout);
      b.At(at + 24).U8(ins.global_volume).U8(ins.pan);
      for (size_t n = 0; n < 120; ++n) b.At(at + 64 + 2 * n).U8(ins.note[n]).U8(ins.sample[n]);
      b.At(at + 304).U8(ins.volume_envelope).U8(static_cast<uint8_t>(ins.volume_nodes.size()));
      b.At(at + 309).U8(ins.sustain_end);
      for (const auto& [value, tick] : ins.volume_nodes) b.U8(value).U16LE(tick);
      b.At(at + 386).U8(0);
      b.At(at + 468).U8(0);
      at += 554;
      b.At(at - 1).U8(0);
    }
    for (size_t i = 0; i < samples.size(); ++i) {
      b.At(tables + 4 * (instruments.size() + i)).U32LE(static_cast<uint32_t>(at));
      sample_header_at.push_back(at);
      at += 80;
    }
    for (size_t i = 0; i < patterns.size(); ++i) {
      const size_t table = tables + 4 * (instruments.size() + samples.size() + i);
      if (patterns[i].null_offset) {
        b.At(table).U32LE(0);
        continue;
      }
      const std::vector<uint8_t> packed = Pack(patterns[i]);
      b.At(table).U32LE(static_cast<uint32_t>(at));
      b.At(at)
          .U16LE(static_cast<unsigned>(packed.size()))
          .U16LE(static_cast<unsigned>(patterns[i].rows))
          .U32LE(0)
          .Raw(packed);
      at = b.pos();
    }
    size_t message_at = 0;
    if (!message.empty()) {
      message_at = at;
      b.At(at).Text(message).U8(0);
      at = b.pos();
    }
    b.At(54)
        .U16LE(static_cast<unsigned>(message.size() + (message.empty() ? 0 : 1)))
        .U32LE(static_cast<uint32_t>(message_at));
    for (size_t i = 0; i < samples.size(); ++i) {
      const Sample& s = samples[i];
      const size_t h = sample_header_at[i];
      b.At(h).Text("IMPS").Text("file.raw", 12);
      b.At(h + 17).U8(s.global_volume).U8(s.flags).U8(s.volume).Text(s.name, 26);
      b.At(h + 46)
          .U8(s.convert)
          .U8(s.pan)
          .U32LE(s.frames)
          .U32LE(s.loop_start)
          .U32LE(s.loop_end)
          .U32LE(s.rate)
          .U32LE(s.sustain_start)
          .U32LE(s.sustain_end)
          .U32LE(static_cast<uint32_t>(at))
          .U8(0)
          .U8(s.vibrato_depth)
          .U8(0)
          .U8(0);
      b.At(at).Raw(s.data);
      at = b.pos();
    }
    return b.data();
  }
};

Converted ConvertSong(const Song& song) { return test::Convert(song.Build(), ConvertIt); }

// A signed 8-bit sample of the given values.
Sample Sample8(std::vector<int8_t> values) {
  Sample s;
  s.frames = static_cast<uint32_t>(values.size());
  for (int8_t v : values) s.data.push_back(static_cast<uint8_t>(v));
  return s;
}

Pattern OneRow(std::vector<Cell> cells) {
  Pattern p;
  p.cells.push_back(std::move(cells));
  return p;
}

// A row with a cell behind a row whose note plays on the same channel: what
// a tone portamento needs to slide from.
Pattern AfterANote(std::vector<Cell> cells) {
  Pattern p;
  p.cells.push_back({Cell{cells.at(0).channel, uint8_t{60}, uint8_t{1}}});
  p.cells.push_back(std::move(cells));
  return p;
}

const PatternEvent* EventAt(const Converted& r, size_t pattern, size_t row, int channel) {
  if (pattern >= r.file.patterns.size()) return nullptr;
  const VrkPattern& p = r.file.patterns[pattern];
  if (row >= p.rows.size()) return nullptr;
  for (const PatternEvent& e : p.rows[row].events) {
    if (e.channel == channel) return &e;
  }
  return nullptr;
}

uint8_t C(uint8_t letter) { return static_cast<uint8_t>(letter - 'A' + 1); }

TEST(It, HeaderFieldsAndSectionOrder) {
  Song song;
  song.title = "Title of song";
  song.global_volume = 100;
  song.speed = 5;
  song.tempo = 150;
  song.samples = {Sample8({1, 2, 3})};
  song.message = "line one\rline two";
  song.special = 1;
  const Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  const VrkHeader& h = r.file.header;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.SongTitle.data())), "Title of song");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.SongMusician.data())), "Unknown");
  EXPECT_EQ(h.MasterVolume, 52);  // 100 x 48 x 25 / 2304
  EXPECT_EQ(h.Tempo, 5);
  EXPECT_EQ(h.Bpm, 125 + 25);
  EXPECT_EQ(h.SourceFormat, 3);
  EXPECT_EQ(r.file.message, (std::vector<uint8_t>{'l', 'i', 'n', 'e', ' ', 'o', 'n', 'e', 13, 10,
                                                  'l', 'i', 'n', 'e', ' ', 't', 'w', 'o'}));
  using test::Section;
  test::ExpectSectionsInOrder(r, {Section::kOrders, Section::kSampleHeaders, Section::kPatterns,
                                  Section::kMessage, Section::kSampleData});
  EXPECT_NE(r.out.find("Converting Pattern: 0"), std::string::npos);
  EXPECT_NE(r.out.find("Converting Sample: 0"), std::string::npos);
}

// The song's level is its global volume times its mix volume (each 0 to
// 128 of full scale) over the 0.36 of full scale a channel of source format
// 3 plays at, on the 0 to 64 scale of the master volume, at most 64.
TEST(It, MasterVolumeIsGlobalTimesMixVolumeOverTheLevelOfItsFormat) {
  struct Case {
    uint8_t global_volume, mix_volume, master_volume;
  };
  const Case cases[] = {
      {128, 46, 64},   // 0.359 of full scale: 63.9
      {128, 40, 56},   // 0.3125: 55.6
      {64, 64, 44},    // 0.25: 44.4
      {100, 36, 39},   // 0.2197: 39.06
      {128, 24, 33},   // 0.1875: 33.33
      {32, 15, 5},     // 5.2
      {128, 48, 64},   // Impulse Tracker's usual mix volume asks for 66.7
      {128, 128, 64},  // and full scale for 177.8
      {255, 200, 64},  // both beyond 128 count as 128
      {1, 1, 1},       // a level too small to show stays above 0
      {0, 48, 0},      {128, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.global_volume} << " x " << int{c.mix_volume});
    Song song;
    song.global_volume = c.global_volume;
    song.mix_volume = c.mix_volume;
    song.samples = {Sample8({1, 2, 3})};
    const Converted r = ConvertSong(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.file.header.MasterVolume, c.master_volume);
  }
}

TEST(It, OrdersEndAtTheEndMarkerAndJumpsFollowTheirOrder) {
  Song song;
  // Stored positions: 0 -> order 0, 1 skip, 2 -> order 1, 3 -> order 2 (a
  // missing pattern), 4 end, 5 never played.
  song.orders = {0, 254, 1, 7, 255, 0};
  Pattern jumps;
  jumps.cells = {{{0, {}, {}, {}, C('B'), 2}},  // to stored 2: order 1
                 {{0, {}, {}, {}, C('B'), 1}},  // to the skip marker: the order behind it
                 {{0, {}, {}, {}, C('B'), 4}},  // to the end marker: the start
                 {{0, {}, {}, {}, C('B'), 9}},  // past the list: the start
                 {{0, {}, {}, {}, C('B'), 3}},
                 {{0, {}, {}, {}, C('C'), 0x20}}};  // row 32, written in hex
  song.patterns = {jumps, Pattern{}};
  const Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  // Pattern 7 does not exist: an empty pattern is added behind the two.
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{0, 1, 2}));
  ASSERT_EQ(r.file.patterns.size(), 3u);
  EXPECT_EQ(r.file.patterns[2].rows.size(), 64u);
  const std::vector<uint8_t> expected = {1, 1, 0, 0, 2, 0x32};
  for (size_t row = 0; row < expected.size(); ++row) {
    SCOPED_TRACE(row);
    const PatternEvent* e = EventAt(r, 0, row, 0);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->effect_count, 1);
    EXPECT_EQ(e->effects[0].code, row == 5 ? effect::kPatternBreak : effect::kPositionJump);
    EXPECT_EQ(e->effects[0].param, expected[row]);
  }
}

TEST(It, SongsWithoutOrdersOrPatterns) {
  Song song;
  song.orders = {255, 0};
  EXPECT_EQ(ConvertSong(song).fatal, "Error: The song has no orders!");
  song.orders = {254, 254};
  EXPECT_EQ(ConvertSong(song).fatal, "Error: The song has no orders!");
  // No pattern at all: the orders play one empty pattern.
  song.orders = {0, 1};
  song.patterns.clear();
  const Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(r.file.patterns.size(), 2u);
}

struct CommandCase {
  uint8_t command;
  uint8_t param;
  std::optional<EffectEntry> entry;  // nothing: no entry
  const char* warning;               // the line expected, or ""
};

// Commands that Impulse Tracker plays otherwise than Scream Tracker 3, or
// that VRK cannot hold.
TEST(It, CommandsOfTheirOwn) {
  const std::vector<CommandCase> cases = {
      {C('C'), 0x0F, EffectEntry{effect::kPatternBreak, 0x15, true}, ""},
      {C('C'), 0x9F, EffectEntry{effect::kPatternBreak, 0xF9, true}, ""},  // beyond 159: 159
      {C('V'), 0x80, EffectEntry{effect::kGlobalVolume, 0x40, true}, ""},
      {C('V'), 0x41, EffectEntry{effect::kGlobalVolume, 0x20, true}, ""},
      {C('V'), 0xFF, EffectEntry{effect::kGlobalVolume, 0x40, true}, ""},
      {C('T'), 0x20, EffectEntry{effect::kSetTempo, 0x20, true}, ""},
      {C('T'), 0x1F, std::nullopt, "Warning: Effect T0x/T1x (tempo slide) is not converted!"},
      {C('U'), 0x48, EffectEntry{effect::kVibrato, 0x42, true}, ""},
      {C('U'), 0x41, EffectEntry{effect::kVibrato, 0x41, true}, ""},
      {C('U'), 0x40, EffectEntry{effect::kVibrato, 0x40, true}, ""},
      {C('S'), 0x91, EffectEntry{effect::kSpecial, effect::kSpecialSurround, true}, ""},
      // X spans the whole byte, not the 0 to 128 of Scream Tracker's X.
      {C('X'), 0x00, EffectEntry{effect::kSpecial, 0x80, true}, ""},
      {C('X'), 0x80, EffectEntry{effect::kSpecial, 0x88, true}, ""},
      {C('X'), 0xC0, EffectEntry{effect::kSpecial, 0x8B, true}, ""},
      {C('X'), 0xFF, EffectEntry{effect::kSpecial, 0x8F, true}, ""},
      {C('S'), 0x98, std::nullopt, "Warning: Effect S9x (sound control) is not converted!"},
      {C('S'), 0x01, std::nullopt, ""},
      {C('S'), 0x25, std::nullopt, ""},
      {C('S'), 0x51, std::nullopt, "Warning: Effect S5x (panbrello waveform) is not converted!"},
      {C('S'), 0x62, std::nullopt, "Warning: Effect S6x (fine pattern delay) is not converted!"},
      {C('S'), 0x73, std::nullopt,
       "Warning: Effect S7x (new-note action and envelope control) is not converted!"},
      {C('S'), 0xA1, std::nullopt, "Warning: Effect SAx (high sample offset) is not converted!"},
      {C('S'), 0xF1, std::nullopt, "Warning: Effect SFx (MIDI macro) is not converted!"},
      {C('N'), 0x01, std::nullopt, "Warning: Effect Nxy (channel volume slide) is not converted!"},
      {C('P'), 0x10, std::nullopt, "Warning: Effect Pxy (pan slide) is not converted!"},
      {C('W'), 0x01, std::nullopt, "Warning: Effect Wxy (global volume slide) is not converted!"},
      {C('Y'), 0x11, std::nullopt, "Warning: Effect Yxy (panbrello) is not converted!"},
      {C('Z'), 0x7F, std::nullopt, "Warning: Effect Zxx (MIDI macro) is not converted!"},
      {27, 0x00, std::nullopt, "Warning: Effect beyond Z is not converted!"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(std::string(1, static_cast<char>('A' + c.command - 1)) + " " +
                 std::to_string(c.param));
    Song song;
    song.patterns = {OneRow({{0, {}, {}, {}, c.command, c.param}})};
    const Converted r = ConvertSong(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    const PatternEvent* e = EventAt(r, 0, 0, 0);
    if (!c.entry) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(e->effect_count, 1);
      EXPECT_EQ(e->effects[0].code, c.entry->code);
      EXPECT_EQ(e->effects[0].param, c.entry->param);
      EXPECT_TRUE(e->effects[0].second_slot);
    }
    if (*c.warning) {
      EXPECT_EQ(test::Lines(r.err), std::vector<std::string>{c.warning});
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
}

// The commands both trackers share take the Scream Tracker 3 mapping, note
// marks included.
TEST(It, SharedCommandsMapAsScreamTrackerCommands) {
  const std::vector<std::pair<char, std::vector<uint8_t>>> shared = {
      {'A', {0x00, 0x06, 0x1F}},
      {'D', {0x0F, 0xF0, 0x1F, 0xF3, 0x34, 0x05}},
      {'E', {0x10, 0xF2, 0xE3}},
      {'F', {0x10, 0xF2, 0xE3}},
      {'G', {0x00, 0x20}},
      {'H', {0x44}},
      {'I', {0x23}},
      {'J', {0x37}},
      {'K', {0x03}},
      {'L', {0x30}},
      {'O', {0x80}},
      {'Q', {0x13}},
      {'R', {0x24}},
      {'S', {0x11, 0x32, 0x42, 0x83, 0xB0, 0xB2, 0xC3, 0xD2, 0xE4}},
  };
  for (const auto& [letter, params] : shared) {
    for (const uint8_t x : params) {
      SCOPED_TRACE(std::string(1, letter) + " " + std::to_string(x));
      Song song;
      song.flags = 0x01;  // Amiga slides: E, F and G as Scream Tracker 3 plays them
      song.samples = {Sample8({0, 1})};
      song.patterns = {
          AfterANote({{0, uint8_t{60}, uint8_t{1}, {}, C(static_cast<uint8_t>(letter)), x}})};
      const Converted r = ConvertSong(song);
      ASSERT_TRUE(r.ok) << r.fatal;
      uint8_t note = NoteByte(4, 0), memory = 0;
      const std::optional<EffectEntry> expected =
          ConvertScreamCommand(C(static_cast<uint8_t>(letter)), x, note, memory);
      const PatternEvent* e = EventAt(r, 0, 1, 0);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->note, note);
      ASSERT_EQ(e->effect_count, expected ? 1 : 0);
      if (expected) {
        EXPECT_EQ(e->effects[0].code, expected->code);
        EXPECT_EQ(e->effects[0].param, expected->param);
      }
      EXPECT_EQ(r.err, "");
    }
  }
}

// With linear slides a pitch slide moves by 768ths of an octave whatever
// the note; VRK slides periods, so each slide becomes the period units that
// move the note it plays as far.
TEST(It, LinearSlidesBecomePeriodSlidesAtTheirNote) {
  struct Case {
    const char* name;
    uint8_t note;                   // IT note; C-5 plays the sample at its rate
    std::optional<uint8_t> volume;  // a volume column slide
    uint8_t command, param;
    uint8_t code, sub_command;  // the VRK entry (sub-command for code 14)
    double octave_768ths;       // the source's slide, per tick or once
    double unit;                // VRK period units per parameter step
  };
  const std::vector<Case> cases = {
      {"E10", 60, {}, C('E'), 0x10, effect::kPortamentoDown, 0, 64, 1},
      {"F04", 60, {}, C('F'), 0x04, effect::kPortamentoUp, 0, 16, 1},
      {"E10 two octaves up", 84, {}, C('E'), 0x10, effect::kPortamentoDown, 0, 64, 1},
      {"F20 an octave down", 48, {}, C('F'), 0x20, effect::kPortamentoUp, 0, 128, 1},
      {"EF3, fine", 60, {}, C('E'), 0xF3, effect::kExtended, effect::kFinePortaDown, 12, 1},
      {"FF2, fine as extra fine",
       60,
       {},
       C('F'),
       0xF2,
       effect::kExtended,
       effect::kExtraFinePortaUp,
       8,
       0.25},
      {"EE8, extra fine",
       60,
       {},
       C('E'),
       0xE8,
       effect::kExtended,
       effect::kExtraFinePortaDown,
       8,
       0.25},
      {"G20", 60, {}, C('G'), 0x20, effect::kTonePortamento, 0, 128, 1},
      {"volume column down 2", 60, uint8_t{105 + 2}, 0, 0, effect::kPortamentoDown, 0, 32, 1},
      {"volume column portamento", 60, uint8_t{193 + 2}, 0, 0, effect::kTonePortamento, 0, 16, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Song song;
    song.samples = {Sample8({0, 1})};
    song.patterns = {AfterANote({{0, c.note, uint8_t{1}, c.volume, c.command, c.param}})};
    const Converted r = ConvertSong(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    const PatternEvent* e = EventAt(r, 0, 1, 0);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->effect_count, 1);
    EXPECT_EQ(e->effects[0].code, c.code);
    double steps = e->effects[0].param;
    if (c.code == effect::kExtended) {
      EXPECT_EQ(e->effects[0].param >> 4, c.sub_command);
      steps = e->effects[0].param & 15;
    }
    // The period the note plays at (428 at C-5 of a sample at 8363 Hz), and
    // the change that moves it by the source's slide.
    const double period = 428.0 * std::exp2(-(c.note - 60) / 12.0);
    const double wanted = period * (1 - std::exp2(-c.octave_768ths / 768.0));
    EXPECT_NEAR(steps * c.unit, wanted, c.unit / 2 + 1e-9);
  }
}

TEST(It, VolumeColumnTakesTheFirstSlot) {
  struct Case {
    uint8_t volume;
    std::optional<EffectEntry> entry;
    bool marks_note = false;
  };
  auto ext = [](uint8_t sub, uint8_t v) {
    return EffectEntry{effect::kExtended, effect::ExtendedParam(sub, v), false};
  };
  const std::vector<Case> cases = {
      {0, EffectEntry{effect::kSetVolume, 0, false}},
      {64, EffectEntry{effect::kSetVolume, 64, false}},
      {65 + 3, ext(effect::kFineVolumeUp, 3)},
      {75 + 9, ext(effect::kFineVolumeDown, 9)},
      {85 + 4, EffectEntry{effect::kVolumeSlide, 0x40, false}},
      {95 + 7, EffectEntry{effect::kVolumeSlide, 0x07, false}},
      {105 + 2, EffectEntry{effect::kPortamentoDown, 8, false}},
      {115 + 9, EffectEntry{effect::kPortamentoUp, 36, false}},
      {128, EffectEntry{effect::kSpecial, 0x80, false}},
      {128 + 32, EffectEntry{effect::kSpecial, 0x88, false}},
      {128 + 64, EffectEntry{effect::kSpecial, 0x8F, false}},
      {193, EffectEntry{effect::kTonePortamento, 0, false}, true},
      {193 + 3, EffectEntry{effect::kTonePortamento, 8, false}, true},
      {193 + 9, EffectEntry{effect::kTonePortamento, 255, false}, true},
      {203 + 5, EffectEntry{effect::kVibrato, 5, false}},
      {125, std::nullopt},
      {213, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.volume));
    Song song;
    song.flags = 0x01;  // Amiga slides: pitch slides in the units of E and F
    song.samples = {Sample8({0, 1})};
    // The volume with a note and a command beside it.
    song.patterns = {AfterANote({{0, uint8_t{60}, uint8_t{1}, c.volume, C('J'), 0x37}})};
    const Converted r = ConvertSong(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    const PatternEvent* e = EventAt(r, 0, 1, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->note, c.marks_note ? MarkNote(NoteByte(4, 0)) : NoteByte(4, 0));
    ASSERT_EQ(e->effect_count, c.entry ? 2 : 1);
    const EffectEntry& command = e->effects[c.entry ? 1 : 0];
    EXPECT_EQ(command.code, effect::kArpeggio);
    EXPECT_TRUE(command.second_slot);
    if (c.entry) {
      EXPECT_EQ(e->effects[0].code, c.entry->code);
      EXPECT_EQ(e->effects[0].param, c.entry->param);
      EXPECT_FALSE(e->effects[0].second_slot);
    }
  }
}

struct Want {
  bool present;
  uint8_t note = 0, instrument = 0;
  std::optional<uint8_t> volume = {};
  bool has_note = true;
};

void ExpectRows(const Converted& r, const std::vector<Want>& want) {
  for (size_t row = 0; row < want.size(); ++row) {
    SCOPED_TRACE(row);
    const PatternEvent* e = EventAt(r, 0, row, 0);
    if (!want[row].present) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->has_note, want[row].has_note);
    if (e->has_note) {
      EXPECT_EQ(e->note, want[row].note);
      EXPECT_EQ(e->instrument, want[row].instrument);
    }
    ASSERT_EQ(e->effect_count, want[row].volume ? 1 : 0);
    if (want[row].volume) {
      EXPECT_EQ(e->effects[0].code, effect::kSetVolume);
      EXPECT_EQ(e->effects[0].param, *want[row].volume);
    }
  }
}

TEST(It, NotesAndTheirEnds) {
  Song song;
  song.samples = {Sample8({0, 1})};
  song.samples[0].volume = 50;
  Pattern p;
  p.cells = {
      {{0, uint8_t{60}, uint8_t{1}}},        // C-5: the sample's rate
      {{0, uint8_t{73}}},                    // C#6, no instrument
      {{0, uint8_t{5}}},                     // below VRK's lowest octave
      {{0, uint8_t{119}}},                   // B-9: folded into the highest
      {{0, uint8_t{254}}},                   // cut
      {{0, uint8_t{255}}},                   // off: without a release the note plays on
      {{0, uint8_t{200}}},                   // fade: without a fadeout as well
      {{0, uint8_t{60}}},                    // after the cut: its volume back
      {{0, uint8_t{62}}},                    // and then nothing more
      {{0, uint8_t{254}}},                   // cut...
      {{0, uint8_t{64}, {}, uint8_t{20}}},   // ...and a note with a volume of its own
      {{0, uint8_t{255}, {}, uint8_t{40}}},  // off with a volume
      {{0, {}, uint8_t{1}}},                 // an instrument alone
  };
  song.patterns = {p};
  const Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  ExpectRows(r, {
                    {true, NoteByte(4, 0), 1},
                    {true, NoteByte(5, 1), 0},
                    {true, NoteByte(0, 5), 0},
                    {true, NoteByte(7, 11), 0},
                    {true, 0, 0, 0, false},
                    {false},
                    {false},
                    {true, NoteByte(4, 0), 0, 50},
                    {true, NoteByte(4, 2), 0},
                    {true, 0, 0, 0, false},
                    {true, NoteByte(4, 4), 0, 20},
                    {true, 0, 0, 40, false},
                    {true, kNoNote, 1},
                });
  EXPECT_EQ(r.err, "");
}

// A tone portamento slides from the note that sounds; where none does (the
// channel's first note, or one after a cut), or where it names another
// sample, its note plays as any other.
// A note cut by SCx gives the next note its volume back as a cut note does.
TEST(It, TonePortamentoNeedsASoundingNote) {
  Song song;
  song.flags = 0x01;
  song.samples = {Sample8({0, 1}), Sample8({0, 1})};
  song.samples[0].volume = 48;
  Pattern p;
  p.cells = {
      {{0, uint8_t{60}, uint8_t{1}, {}, C('G'), 0x10}},   // first note: plays
      {{0, uint8_t{62}, {}, {}, C('G'), 0x10}},           // slides
      {{0, uint8_t{254}}},                                // cut
      {{0, uint8_t{64}, {}, uint8_t{193 + 2}}},           // plays, its volume back
      {{0, uint8_t{65}, {}, {}, C('L'), 0x02}},           // slides, with its volume slide
      {{0, {}, {}, {}, C('S'), 0xC1}},                    // cut on tick 1
      {{0, uint8_t{67}, {}, {}, C('L'), 0x02}},           // plays; the volume slide stays
      {{0, uint8_t{69}, uint8_t{1}, {}, C('G'), 0x10}},   // the same sample: slides
      {{0, uint8_t{71}, uint8_t{2}, {}, C('G'), 0x10}},   // another sample: plays it
      {{0, uint8_t{72}, uint8_t{1}, {}, C('S'), 0xD2}},   // a delayed note keeps its mark
  };
  song.patterns = {p};
  const Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  struct Row {
    uint8_t note;
    std::vector<std::pair<uint8_t, uint8_t>> effects;  // code, parameter
  };
  const std::vector<Row> want = {
      {NoteByte(4, 0), {}},
      {MarkNote(NoteByte(4, 2)), {{effect::kTonePortamento, 0x10}}},
      {kNoNote, {{effect::kSetVolume, 0}}},
      {NoteByte(4, 4), {{effect::kSetVolume, 48}}},
      {MarkNote(NoteByte(4, 5)), {{effect::kTonePortaVolumeSlide, 0x02}}},
      {kNoNote, {{effect::kExtended, effect::ExtendedParam(effect::kNoteCut, 1)}}},
      {NoteByte(4, 7), {{effect::kSetVolume, 48}, {effect::kVolumeSlide, 0x02}}},
      {MarkNote(NoteByte(4, 9)), {{effect::kTonePortamento, 0x10}}},
      {NoteByte(4, 11), {}},
      {MarkNote(NoteByte(5, 0)), {{effect::kExtended, effect::ExtendedParam(effect::kNoteDelay, 2)}}},
  };
  for (size_t row = 0; row < want.size(); ++row) {
    SCOPED_TRACE(row);
    const PatternEvent* e = EventAt(r, 0, row, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->note, want[row].note);
    ASSERT_EQ(e->effect_count, want[row].effects.size());
    for (size_t i = 0; i < want[row].effects.size(); ++i) {
      EXPECT_EQ(e->effects[i].code, want[row].effects[i].first);
      EXPECT_EQ(e->effects[i].param, want[row].effects[i].second);
    }
  }
}

// A song in instrument mode of one instrument playing a two-frame sample.
Song OneInstrumentSong(const Instrument& ins) {
  Song song;
  song.samples = {Sample8({0, 1})};
  song.instruments = {ins};
  song.flags |= 0x04;
  return song;
}

// In instrument mode a note-off ends the note when the instrument has a
// fadeout or a volume envelope, a note fade only with a fadeout. A fadeout
// over within half a row (speed 6) ends it at once; a volume envelope
// without a sustain loop to release ends it at once too, and is reported.
TEST(It, NoteEndsFollowTheInstrument) {
  struct Case {
    const char* name;
    uint16_t fadeout;
    uint8_t envelope;
    bool off_ends, fade_ends, reported;
  };
  for (const Case& c : std::vector<Case>{{"neither", 0, 0, false, false, false},
                                         {"fadeout of two ticks", 512, 0, true, true, false},
                                         {"envelope", 0, 1, true, false, true}}) {
    SCOPED_TRACE(c.name);
    Instrument ins;
    ins.fadeout = c.fadeout;
    ins.volume_envelope = c.envelope;
    Song song = OneInstrumentSong(ins);
    Pattern p;
    p.cells = {{{0, uint8_t{60}, uint8_t{1}}},
               {{0, uint8_t{255}}},
               {{0, uint8_t{60}}},
               {{0, uint8_t{130}}}};
    song.patterns = {p};
    const Converted r = ConvertSong(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    const Want ended{true, 0, 0, 0, false};
    ExpectRows(r, {{true, NoteByte(4, 0), 1},
                   c.off_ends ? ended : Want{false},
                   c.off_ends ? Want{true, NoteByte(4, 0), 0, 64} : Want{true, NoteByte(4, 0), 0},
                   c.fade_ends ? ended : Want{false}});
    EXPECT_EQ(
        r.err.find("Warning: Note-off and note-fade end their notes at once!") != std::string::npos,
        c.reported);
  }
}

// A note-off or a note fade that starts a release becomes the volumes of
// the rows that follow, each as the release stands in the middle of its row
// (speed 6: 3, 9, 15... ticks after it), until the note is silent, the
// envelope has settled, or a cell takes the channel over. A release still
// sounding at the end of a pattern ends there unless the pattern stored next
// is the one that plays next.
TEST(It, ReleasesBecomeVolumesRowByRow) {
  struct Case {
    const char* name;
    uint16_t fadeout;
    uint8_t envelope;  // flags
    std::vector<std::pair<uint8_t, uint16_t>> nodes;
    uint8_t sustain_end;
    uint8_t end_note;
    std::vector<std::optional<uint8_t>> volumes;  // rows 1, 2, ...; {} no event
  };
  constexpr uint8_t kOff = 255, kFade = 200;
  const std::vector<std::pair<uint8_t, uint16_t>> held = {{64, 0}, {64, 10}, {32, 16}, {0, 28}};
  const Case cases[] = {
      // 64 / 1024 a tick: 16 ticks.
      {"fadeout", 64, 0, {}, 0, kOff, {52, 28, 4, 0, {}}},
      {"note fade", 64, 0, {}, 0, kFade, {52, 28, 4, 0, {}}},
      // Held at node 1 (tick 10): 64 until tick 0, 32 at 6, 0 at 18.
      {"held envelope", 0, 0x01 | 0x04, held, 1, kOff, {48, 24, 8, 0, {}}},
      {"held envelope that ends above 0", 0, 0x01 | 0x04, {{64, 0}, {40, 6}}, 0, kOff, {52, 40, {}}},
      // The fadeout (8 ticks) starts where the envelope ends, 6 ticks on.
      {"held envelope, then the fadeout", 128, 0x01 | 0x04, {{64, 0}, {32, 6}}, 0, kOff, {48, 20, 0, {}}},
      // A looping envelope fades out at once.
      {"looping envelope", 128, 0x01 | 0x02 | 0x04, {{64, 0}, {32, 6}}, 0, kOff, {30, 0, {}}},
      // A note fade holds the envelope: only the fadeout.
      {"note fade, held envelope", 128, 0x01 | 0x04, held, 1, kFade, {40, 0, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Instrument ins;
    ins.fadeout = c.fadeout;
    ins.volume_envelope = c.envelope;
    ins.volume_nodes = c.nodes;
    ins.sustain_end = c.sustain_end;
    Song song = OneInstrumentSong(ins);
    Pattern p;
    p.cells = {{{0, uint8_t{60}, uint8_t{1}}}, {{0, c.end_note}}};
    song.patterns = {p};
    const Converted r = ConvertSong(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    std::vector<Want> want = {{true, NoteByte(4, 0), 1}};
    for (const std::optional<uint8_t>& v : c.volumes) want.push_back(v ? Want{true, 0, 0, *v, false} : Want{false});
    ExpectRows(r, want);
    EXPECT_EQ(r.err.find("Warning: Note-off and note-fade end their notes at once!"), std::string::npos);
  }
}

// A release stops where a cell brings a note, an instrument or a volume,
// goes on through a cell of another command and into the pattern of the next
// order, and ends on a row with a jump or a break into the middle of a
// pattern.
TEST(It, ReleasesStopAtTheChannelsNextCellsAndJumps) {
  Instrument ins;
  ins.fadeout = 16;  // 64 ticks: 61, 55, 49... on the rows after the note-off
  Song song = OneInstrumentSong(ins);
  song.orders = {0, 1, 255};
  struct Case {
    const char* name;
    uint8_t command, param;  // on channel 4, the last row of the first pattern
    bool goes_on;
  };
  const Case cases[] = {
      {"no command", 0, 0, true},
      {"break to the next pattern's first row", C('C'), 0, true},
      {"break into the middle of a pattern", C('C'), 1, false},
      {"jump", C('B'), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pattern first;
    first.rows = 8;
    first.cells = {{{0, uint8_t{60}, uint8_t{1}}, {1, uint8_t{60}, uint8_t{1}}, {2, uint8_t{60}, uint8_t{1}}},
                   {{0, uint8_t{255}}, {1, uint8_t{255}}, {2, uint8_t{255}}},
                   {{1, {}, {}, {}, C('J'), 0x37}},  // another command: the release goes on
                   {{0, {}, {}, uint8_t{30}}},       // a volume takes channel 0 over
                   {{2, {}, uint8_t{1}}},            // so does an instrument, channel 2
                   {}, {}, {}};
    if (c.command != 0) first.cells[7] = {{3, {}, {}, {}, c.command, c.param}};
    Pattern second;
    second.rows = 2;
    song.patterns = {first, second};
    const Converted r = ConvertSong(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    auto volume_at = [&](size_t pattern, size_t row, uint8_t channel) -> std::optional<int> {
      const PatternEvent* e = EventAt(r, pattern, row, channel);
      if (e == nullptr || e->effect_count == 0 || e->effects[0].code != effect::kSetVolume) return {};
      return e->effects[0].param;
    };
    EXPECT_EQ(volume_at(0, 1, 0), 61);
    EXPECT_EQ(volume_at(0, 2, 0), 55);
    EXPECT_EQ(volume_at(0, 3, 0), 30);
    EXPECT_EQ(volume_at(0, 4, 0), std::nullopt);
    EXPECT_EQ(volume_at(0, 2, 1), 55);
    EXPECT_EQ(volume_at(0, 6, 1), 31);
    EXPECT_EQ(volume_at(0, 7, 1), c.goes_on ? 25 : 0);
    EXPECT_EQ(volume_at(1, 0, 1), c.goes_on ? std::optional<int>{19} : std::nullopt);
    EXPECT_EQ(volume_at(1, 1, 1), c.goes_on ? std::optional<int>{13} : std::nullopt);
    EXPECT_EQ(volume_at(0, 3, 2), 49);
    EXPECT_EQ(volume_at(0, 4, 2), std::nullopt);
  }
}

// VRK has no channel volume: the header's and Mxx scale the volumes set.
TEST(It, ChannelVolumesScaleTheVolumesSet) {
  Song song;
  song.samples = {Sample8({0, 1})};
  song.samples[0].volume = 50;
  song.volumes[0] = 32;
  Pattern p;
  p.cells = {
      {{0, uint8_t{60}, uint8_t{1}}, {1, uint8_t{60}, uint8_t{1}}},  // channel 1 at full volume
      {{0, uint8_t{60}, {}, uint8_t{40}}},
      {{0, {}, {}, {}, C('M'), 0x40}},  // the playing note's volume anew
      {{0, uint8_t{60}, uint8_t{1}}},   // full channel volume: nothing added
      {{0, {}, {}, {}, C('M'), 0x00}},
      {{0, {}, {}, uint8_t{60}}},
      {{0, {}, {}, uint8_t{64}, C('M'), 0x20}},
      {{0, {}, {}, uint8_t{100}, C('M'), 0x50}},  // a slide beside: the slide stays
  };
  song.patterns = {p};
  const Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  ExpectRows(r, {{true, NoteByte(4, 0), 1, 25},
                 {true, NoteByte(4, 0), 0, 20},
                 {true, 0, 0, 40, false},
                 {true, NoteByte(4, 0), 1},
                 {true, 0, 0, 0, false},
                 {true, 0, 0, 0, false},
                 {true, 0, 0, 32, false}});
  const PatternEvent* slide = EventAt(r, 0, 7, 0);
  ASSERT_NE(slide, nullptr);
  ASSERT_EQ(slide->effect_count, 1);
  EXPECT_EQ(slide->effects[0].code, effect::kVolumeSlide);
  const PatternEvent* full = EventAt(r, 0, 0, 1);
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->effect_count, 0);
  EXPECT_EQ(r.err, "");
}

// A pattern that plays again after a channel volume changed plays its notes
// at the new level: it gets a further form behind the stored patterns, and
// the order that plays it names that form. A pattern that plays again in the
// same state keeps one form.
TEST(It, APatternPlayedInAnotherChannelStateGetsAFormOfItsOwn) {
  Song song;
  song.samples = {Sample8({0, 1})};
  Pattern tune = OneRow({{0, uint8_t{60}, uint8_t{1}, uint8_t{40}}});
  Pattern quieter = OneRow({{0, {}, {}, {}, C('M'), 0x20}});
  Pattern same = OneRow({{1, uint8_t{60}, uint8_t{1}}});
  song.patterns = {tune, quieter, same};
  song.orders = {0, 2, 0, 1, 0, 2, 0, 255};
  const Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{0, 2, 0, 1, 3, 2, 3}));
  ASSERT_EQ(r.file.patterns.size(), 4u);
  EXPECT_EQ(r.file.header.PatternMax, 3);
  const PatternEvent* loud = EventAt(r, 0, 0, 0);
  const PatternEvent* soft = EventAt(r, 3, 0, 0);
  ASSERT_NE(loud, nullptr);
  ASSERT_NE(soft, nullptr);
  EXPECT_EQ(loud->note, soft->note);
  ASSERT_GE(loud->effect_count, 1);
  ASSERT_GE(soft->effect_count, 1);
  EXPECT_EQ(loud->effects[0].code, effect::kSetVolume);
  EXPECT_EQ(loud->effects[0].param, 40);
  EXPECT_EQ(soft->effects[0].code, effect::kSetVolume);
  EXPECT_EQ(soft->effects[0].param, 20);
  EXPECT_NE(r.out.find("Converting Pattern: 3 \n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

// An instrument's global volume (0 to 128) scales the volumes of its notes
// as the channel volume does, the two multiplied.
TEST(It, InstrumentVolumesScaleTheVolumesSet) {
  Song song;
  song.flags |= 0x04;
  song.samples = {Sample8({0, 1})};
  song.samples[0].volume = 50;
  Instrument half, full;
  half.global_volume = 64;
  song.instruments = {half, full};
  song.volumes[0] = 32;
  Pattern p;
  p.cells = {
      {{0, uint8_t{60}, uint8_t{1}}},                // 50 x 32/64 x 64/128
      {{0, uint8_t{60}, {}, uint8_t{40}}},           // the column's 40 alike
      {{0, {}, {}, {}, C('M'), 0x40}},               // full channel: the instrument's half
      {{0, uint8_t{60}, uint8_t{2}}},                // full instrument: nothing added
      {{0, uint8_t{60}, uint8_t{1}, uint8_t{64}}},   // back to half
  };
  song.patterns = {p};
  const Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  ExpectRows(r, {{true, NoteByte(4, 0), 1, 12},
                 {true, NoteByte(4, 0), 0, 10},
                 {true, 0, 0, 20, false},
                 {true, NoteByte(4, 0), 1},
                 {true, NoteByte(4, 0), 1, 32}});
  EXPECT_EQ(r.err, "");
}

TEST(It, InstrumentKeyboardsNameTheNoteAndSampleThatPlay) {
  Song song;
  song.flags |= 0x04;
  song.samples = {Sample8({1}), Sample8({2}), Sample8({3})};
  Instrument one;     // every key plays sample 1 at its own note...
  one.note[60] = 62;  // ...but C-5 sounds D-5 on sample 2
  one.sample[60] = 2;
  one.sample[61] = 0;  // C#5 has no sample
  Instrument two;
  for (auto& s : two.sample) s = 3;
  song.instruments = {one, two};
  Pattern p;
  p.cells = {
      {{0, uint8_t{48}, uint8_t{1}}},  // C-4 of instrument 1: sample 1, C-4
      {{0, uint8_t{60}}},              // C-5 without instrument: sample 2 is named
      {{0, uint8_t{50}}},              // back to sample 1: named again
      {{0, uint8_t{52}}},              // sample 1 still: nothing named
      {{0, uint8_t{61}}},              // no sample: nothing plays
      {{0, uint8_t{60}, uint8_t{2}}},  // instrument 2: sample 3
      {{0, {}, uint8_t{1}}},           // instrument 1 alone: the sample of its last note (C-5)
      {{0, uint8_t{60}, uint8_t{9}}},  // no such instrument
  };
  song.patterns = {p};
  const Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  struct Key {
    bool present;
    uint8_t note, instrument;
  };
  const std::vector<Key> want = {
      {true, NoteByte(3, 0), 1},
      {true, NoteByte(4, 2), 2},
      {true, NoteByte(3, 2), 1},
      {true, NoteByte(3, 4), 0},
      {false, 0, 0},
      {true, NoteByte(4, 0), 3},
      {true, kNoNote, 2},
      {false, 0, 0},
  };
  for (size_t row = 0; row < want.size(); ++row) {
    SCOPED_TRACE(row);
    const PatternEvent* e = EventAt(r, 0, row, 0);
    if (!want[row].present) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->has_note);
    EXPECT_EQ(e->note, want[row].note);
    EXPECT_EQ(e->instrument, want[row].instrument);
  }
}

TEST(It, RatesBeyondSixteenBitsRaiseTheSamplesNotes) {
  Song song;
  Sample fast = Sample8({1, 2});
  fast.rate = 133824;  // 4 x 33456
  Sample slow = Sample8({1, 2});
  slow.rate = 0;  // unset: the usual rate
  song.samples = {fast, slow};
  Pattern p;
  p.cells = {{{0, uint8_t{60}, uint8_t{1}}}, {{0, uint8_t{62}}}, {{0, uint8_t{60}, uint8_t{2}}}};
  song.patterns = {p};
  const Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.samples[0].C4Rate, 33456);
  EXPECT_EQ(r.file.samples[1].C4Rate, 8363);
  EXPECT_EQ(EventAt(r, 0, 0, 0)->note, NoteByte(6, 0));
  EXPECT_EQ(EventAt(r, 0, 1, 0)->note, NoteByte(6, 2));  // the channel's sample still
  EXPECT_EQ(EventAt(r, 0, 2, 0)->note, NoteByte(4, 0));
}

TEST(It, ChannelsThatCarryEventsAreNumberedInOrder) {
  Song song;
  song.samples = {Sample8({1})};
  song.pans[0] = 0;
  song.pans[5] = 64;
  song.pans[9] = 100;        // surround: the middle
  song.pans[20] = 0x80 | 0;  // switched off: its events go
  song.pans[63] = 16;
  song.patterns = {OneRow({{5, uint8_t{60}, uint8_t{1}},
                           {63, uint8_t{60}, uint8_t{1}},
                           {9, uint8_t{60}, uint8_t{1}},
                           {20, uint8_t{60}, uint8_t{1}},
                           {0, {}, {}, uint8_t{10}}})};
  Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.max_channel_used, 4);
  std::array<uint8_t, 32> pans;
  pans.fill(255);
  pans[0] = 0;
  pans[1] = 15;
  pans[2] = 8;
  pans[3] = 4;
  EXPECT_EQ(r.file.header.PanMap, pans);
  ASSERT_NE(EventAt(r, 0, 0, 1), nullptr);
  EXPECT_EQ(EventAt(r, 0, 0, 0)->effects[0].param, 10);

  // A mono song pans every channel to the middle.
  song.flags &= static_cast<uint16_t>(~1u);
  r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  for (size_t c = 0; c < 4; ++c) EXPECT_EQ(r.file.header.PanMap[c], 8);

  // 32 channels with events fit; 33 do not.
  song.pans[20] = 32;
  Pattern wide;
  wide.cells.resize(1);
  for (int c = 0; c < 32; ++c) wide.cells[0].push_back(Cell{c * 2, uint8_t{60}, uint8_t{1}});
  song.patterns = {wide};
  r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.max_channel_used, 32);
  wide.cells[0].push_back(Cell{63, {}, {}, uint8_t{1}});
  song.patterns = {wide};
  EXPECT_EQ(ConvertSong(song).fatal, "Error: More than 32 channels carry events!");
}

// The data of one sample as the VRK file holds it.
std::vector<uint8_t> DataOf(const Converted& r, size_t i) {
  const size_t at = r.file.sample_data_at.at(i);
  return std::vector<uint8_t>(
      r.vrk.begin() + static_cast<std::ptrdiff_t>(at),
      r.vrk.begin() + static_cast<std::ptrdiff_t>(at + r.file.samples[i].Length));
}

TEST(It, SampleDataBecomesUnsigned) {
  const std::vector<int> values = {0, 1, -1, 127, -128, 100, -60};
  const std::vector<int> wide = {0, 1, -1, 32767, -32768, 1000, -20000};
  struct Case {
    const char* name;
    uint8_t flags, convert, global_volume;
    std::vector<uint8_t> stored;
    std::vector<int> expected;  // signed values, left then right
    bool sixteen;
  };
  auto bytes8 = [](const std::vector<int>& v, int add) {
    std::vector<uint8_t> b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x + add));
    return b;
  };
  auto bytes16 = [](const std::vector<int>& v, int add, bool big) {
    std::vector<uint8_t> b;
    for (int x : v) {
      const uint16_t w = static_cast<uint16_t>(x + add);
      b.push_back(static_cast<uint8_t>(big ? w >> 8 : w));
      b.push_back(static_cast<uint8_t>(big ? w : w >> 8));
    }
    return b;
  };
  std::vector<uint8_t> deltas;
  for (size_t i = 0; i < values.size(); ++i) {
    deltas.push_back(static_cast<uint8_t>(values[i] - (i ? values[i - 1] : 0)));
  }
  std::vector<int> halved;
  for (int v : values) halved.push_back(v * 32 / 64);
  std::vector<int> both = values;
  both.insert(both.end(), values.rbegin(), values.rend());
  std::vector<uint8_t> stereo = bytes8(values, 0);
  for (auto it = values.rbegin(); it != values.rend(); ++it)
    stereo.push_back(static_cast<uint8_t>(*it));
  const std::vector<Case> cases = {
      {"signed 8-bit", 0x01, 0x01, 64, bytes8(values, 0), values, false},
      {"unsigned 8-bit", 0x01, 0x00, 64, bytes8(values, 128), values, false},
      {"delta 8-bit", 0x01, 0x05, 64, deltas, values, false},
      {"signed 16-bit", 0x03, 0x01, 64, bytes16(wide, 0, false), wide, true},
      {"unsigned 16-bit", 0x03, 0x00, 64, bytes16(wide, 0x8000, false), wide, true},
      {"big-endian 16-bit", 0x03, 0x03, 64, bytes16(wide, 0, true), wide, true},
      {"sample volume 32 halves the data", 0x01, 0x01, 32, bytes8(values, 0), halved, false},
      {"stereo: left, then right", 0x05, 0x01, 64, stereo, both, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Song song;
    Sample s;
    s.flags = c.flags;
    s.convert = c.convert;
    s.global_volume = c.global_volume;
    s.frames = static_cast<uint32_t>(values.size());
    s.data = c.stored;
    song.samples = {s};
    const Converted r = ConvertSong(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    const VrkSampleHeader& h = r.file.samples[0];
    EXPECT_EQ(h.Flags & VrkSampleHeader::kSixteenBit, c.sixteen ? VrkSampleHeader::kSixteenBit : 0);
    EXPECT_EQ((h.Flags & VrkSampleHeader::kStereo) != 0, (c.flags & 4) != 0);
    std::vector<uint8_t> want;
    for (int v : c.expected) {
      if (c.sixteen) {
        const uint16_t w = static_cast<uint16_t>(v + 0x8000);
        want.push_back(static_cast<uint8_t>(w));
        want.push_back(static_cast<uint8_t>(w >> 8));
      } else {
        want.push_back(static_cast<uint8_t>(v + 128));
      }
    }
    EXPECT_EQ(DataOf(r, 0), want);
    EXPECT_EQ(r.err, "");
  }
}

TEST(It, CompressedSamplesAreDecoded) {
  // One block at the widest width: each value 9 bits, the deltas 5, -2, 7.
  Song song;
  Sample s;
  s.flags = 0x01 | 0x08;
  s.frames = 3;
  // A value at the widest width keeps bit 8 clear; -2 is 0x0FE.
  const uint32_t bits = 5 | (0x0FEu << 9) | (7u << 18);
  s.data = {4,
            0,
            static_cast<uint8_t>(bits),
            static_cast<uint8_t>(bits >> 8),
            static_cast<uint8_t>(bits >> 16),
            static_cast<uint8_t>(bits >> 24)};
  song.samples = {s};
  Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(DataOf(r, 0), (std::vector<uint8_t>{128 + 5, 128 + 3, 128 + 10}));
  // The same stream as the 2.15 form sums twice.
  song.samples[0].convert = 0x05;
  r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(DataOf(r, 0), (std::vector<uint8_t>{128 + 5, 128 + 8, 128 + 18}));
  // A stream that ends early: the frames it holds.
  song.samples[0].frames = 5;
  r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.samples[0].Length, 3u);
  EXPECT_EQ(test::Lines(r.err), std::vector<std::string>{"Warning: Sample data ends early!"});
}

TEST(It, LoopsAndWhatVrkCannotHoldOfThem) {
  struct Case {
    const char* name;
    uint8_t flags;
    uint32_t loop_start, loop_end, sustain_start, sustain_end;
    bool loops;
    uint32_t length, start, end;  // frames
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"no loop", 0x01, 2, 6, 0, 0, false, 8, 0, 0, {}},
      {"loop", 0x11, 2, 6, 0, 0, true, 8, 2, 6, {}},
      {"loop end past the data", 0x11, 2, 50, 0, 0, true, 8, 2, 8, {}},
      {"empty loop", 0x11, 6, 6, 0, 0, false, 8, 0, 0, {}},
      // Unrolled: frames 0 to 5, 5 once more, 4 and 3; the frames behind
      // the loop are dropped.
      {"ping-pong", 0x51, 2, 6, 0, 0, true, 9, 2, 9, {}},
      {"ping-pong past the data", 0x51, 2, 50, 0, 0, true, 13, 2, 13, {}},
      {"sustain loop wins",
       0x31,
       2,
       6,
       1,
       3,
       true,
       8,
       1,
       3,
       {"Warning: Sustain loops are converted as plain loops!"}},
      {"ping-pong sustain",
       0xA1,
       0,
       0,
       1,
       3,
       true,
       4,
       1,
       4,
       {"Warning: Sustain loops are converted as plain loops!"}},
  };
  for (const Case& c : cases) {
    for (const bool sixteen : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (sixteen ? ", 16-bit" : ", 8-bit"));
      Song song;
      Sample s;
      s.flags = static_cast<uint8_t>(c.flags | (sixteen ? 2 : 0));
      s.frames = 8;
      s.data.assign(sixteen ? 16 : 8, 0);
      s.loop_start = c.loop_start;
      s.loop_end = c.loop_end;
      s.sustain_start = c.sustain_start;
      s.sustain_end = c.sustain_end;
      song.samples = {s};
      const Converted r = ConvertSong(song);
      ASSERT_TRUE(r.ok) << r.fatal;
      const VrkSampleHeader& h = r.file.samples[0];
      const uint32_t bytes = sixteen ? 2 : 1;
      EXPECT_EQ(h.Length, c.length * bytes);
      EXPECT_EQ((h.Flags & VrkSampleHeader::kLoops) != 0, c.loops);
      if (c.loops) {
        EXPECT_EQ(h.LoopStart, c.start * bytes);
        EXPECT_EQ(h.LoopEnd, c.end * bytes);
      }
      EXPECT_EQ(test::Lines(r.err), c.warnings);
    }
  }
}

// A ping-pong loop plays forward to its last frame, that frame once more,
// then backwards down to the frame after its start: unrolled so, after the
// sample's own volume is applied, each side of a stereo sample alike.
TEST(It, PingPongLoopsAreUnrolled) {
  struct Case {
    const char* name;
    Sample sample;
    std::vector<uint8_t> data;
    uint32_t loop_start, loop_end;  // bytes of one channel
  };
  Sample mono = Sample8({1, 2, 3, 4, 5, 6, 7, 8});
  mono.flags = 0x51;
  mono.loop_start = 2;
  mono.loop_end = 6;
  Sample scaled = mono;
  scaled.global_volume = 32;
  Sample wide = mono;
  wide.data = {0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04};
  wide.frames = 4;
  wide.flags = 0x53;
  wide.loop_start = 0;
  wide.loop_end = 3;
  Sample stereo = Sample8({1, 2, 3, 4, -1, -2, -3, -4});
  stereo.frames = 4;
  stereo.flags = 0x55;
  stereo.loop_start = 1;
  stereo.loop_end = 4;
  Sample sustain = Sample8({1, 2, 3, 4, 5, 6});
  sustain.flags = 0xB1;  // a forward loop, and a ping-pong sustain loop that wins
  sustain.loop_start = 0;
  sustain.loop_end = 6;
  sustain.sustain_start = 3;
  sustain.sustain_end = 6;
  const std::vector<Case> cases = {
      {"8-bit", mono, {129, 130, 131, 132, 133, 134, 134, 133, 132}, 2, 9},
      {"scaled by the sample's volume", scaled, {128, 129, 129, 130, 130, 131, 131, 130, 130}, 2, 9},
      {"16-bit", wide, {0x00, 0x81, 0x00, 0x82, 0x00, 0x83, 0x00, 0x83, 0x00, 0x82}, 0, 10},
      {"stereo", stereo, {129, 130, 131, 132, 132, 131, 127, 126, 125, 124, 124, 125}, 1, 6},
      {"sustain", sustain, {129, 130, 131, 132, 133, 134, 134, 133}, 3, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Song song;
    song.samples = {c.sample};
    const Converted r = ConvertSong(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(DataOf(r, 0), c.data);
    const VrkSampleHeader& h = r.file.samples[0];
    EXPECT_EQ(h.Length, c.data.size());
    EXPECT_EQ(h.LoopStart, c.loop_start);
    EXPECT_EQ(h.LoopEnd, c.loop_end);
    EXPECT_NE(h.Flags & VrkSampleHeader::kLoops, 0);
    EXPECT_EQ(r.err.find("Ping-pong"), std::string::npos) << r.err;
  }
}

// Where the file ends inside the loop, the loop ends with the data; where
// it ends before the loop, nothing loops.
TEST(It, PingPongLoopOfDataThatEndsEarly) {
  Sample s = Sample8({1, 2, 3, 4, 5, 6, 7, 8});
  s.flags = 0x51;
  s.loop_start = 2;
  s.loop_end = 8;
  for (const size_t kept : {6u, 2u}) {
    SCOPED_TRACE(kept);
    Song song;
    song.samples = {s};
    std::vector<uint8_t> bytes = song.Build();
    bytes.resize(bytes.size() - (8 - kept));
    const Converted r = test::Convert(bytes, ConvertIt);
    ASSERT_TRUE(r.ok) << r.fatal;
    const VrkSampleHeader& h = r.file.samples[0];
    if (kept == 6) {
      EXPECT_EQ(DataOf(r, 0), (std::vector<uint8_t>{129, 130, 131, 132, 133, 134, 134, 133, 132}));
      EXPECT_EQ(h.LoopStart, 2u);
      EXPECT_EQ(h.LoopEnd, 9u);
    } else {
      EXPECT_EQ(DataOf(r, 0), (std::vector<uint8_t>{129, 130}));
      EXPECT_EQ(h.LoopStart, h.LoopEnd);
    }
    EXPECT_EQ(test::Lines(r.err), std::vector<std::string>{"Warning: Sample data ends early!"});
  }
}

// A sample too long to unroll keeps a forward loop, and one line says so
// for all of them.
TEST(It, PingPongLoopTooLongToUnrollPlaysForward) {
  const uint32_t frames = static_cast<uint32_t>(kMostUnrolledBytes / 2 + 1);
  Sample s;
  s.flags = 0x51;
  s.frames = frames;
  s.data.assign(frames, 1);
  s.loop_start = 0;
  s.loop_end = frames;
  Sample small = Sample8({1, 2, 3, 4});
  small.flags = 0x51;
  small.loop_end = 4;
  Song song;
  song.samples = {s, s, small};
  const Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  // Length, loop start and loop end of the two long ones: as stored.
  for (const VrkSampleHeader& h : {r.file.samples[0], r.file.samples[1]}) {
    EXPECT_EQ((std::array<uint32_t, 3>{h.Length, h.LoopStart, h.LoopEnd}), (std::array<uint32_t, 3>{frames, 0, frames}));
  }
  EXPECT_EQ(r.file.samples[2].Length, 7u);  // the short one is still unrolled
  EXPECT_EQ(test::Lines(r.err), std::vector<std::string>{"Warning: Ping-pong loops are played forward!"});
}

// A note with S9F on its row plays its sample backwards from the frame
// before the loop end (the last frame without a loop): a reversed copy
// behind the module's samples, whose loop is the loop mirrored. A note
// after it plays forwards again, even without an instrument: it names the
// sample, and the channel's volume that naming resets.
TEST(It, ANoteWithS9FPlaysAReversedCopyOfItsSample) {
  struct Case {
    const char* name;
    Sample sample;
    std::vector<uint8_t> copy;  // bytes of the copy
    bool loops;
    uint32_t loop_start, loop_end;  // bytes of one channel
  };
  Sample looped = Sample8({1, 2, 3, 4, 5, 6});
  looped.flags = 0x11;
  looped.loop_start = 1;
  looped.loop_end = 4;
  Sample ping_pong = looped;
  ping_pong.flags = 0x51;
  Sample sustain = looped;
  sustain.flags = 0x31;  // the sustain loop is the one VRK plays
  sustain.loop_start = 0;
  sustain.loop_end = 6;
  sustain.sustain_start = 2;
  sustain.sustain_end = 5;
  Sample wide;
  wide.flags = 0x03;
  wide.frames = 3;
  wide.data = {0x00, 0x01, 0x00, 0x02, 0x00, 0x03};
  Sample stereo = Sample8({1, 2, 3, -1, -2, -3});
  stereo.frames = 3;
  stereo.flags = 0x05;
  Sample scaled = Sample8({2, 4, 6});
  scaled.global_volume = 32;
  const std::vector<Case> cases = {
      {"no loop", Sample8({1, 2, 3, 4, 5}), {133, 132, 131, 130, 129}, false, 0, 0},
      // Frames 3 down to 0; the loop over frames 3, 2, 1.
      {"forward loop", looped, {132, 131, 130, 129}, true, 0, 3},
      // Frames 3, 2, 1 and back up: the loop start once more, then frame 2.
      {"ping-pong loop", ping_pong, {132, 131, 130, 130, 131}, true, 0, 5},
      {"sustain loop", sustain, {133, 132, 131, 130, 129}, true, 0, 3},
      {"16-bit", wide, {0x00, 0x83, 0x00, 0x82, 0x00, 0x81}, false, 0, 0},
      {"stereo, by channel", stereo, {131, 130, 129, 125, 126, 127}, false, 0, 0},
      {"scaled by the sample's volume", scaled, {131, 130, 129}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Song song;
    song.samples = {c.sample};
    song.samples[0].volume = 50;
    song.samples[0].rate = 16000;
    Pattern p;
    p.cells = {{{0, uint8_t{60}, uint8_t{1}, {}, C('S'), 0x9F}},
               {{0, uint8_t{62}}},
               {{0, uint8_t{60}, uint8_t{1}, {}, C('S'), 0x9F}},
               {{0, uint8_t{64}, uint8_t{1}}}};
    song.patterns = {p};
    const Converted r = ConvertSong(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    // A sustain loop's sample has one more copy, for its note-offs (below).
    ASSERT_EQ(r.file.samples.size(), c.sample.sustain_end > 0 ? 3u : 2u);
    EXPECT_EQ(DataOf(r, 1), c.copy);
    const VrkSampleHeader& copy = r.file.samples[1];
    EXPECT_EQ(copy.Length, c.copy.size());
    EXPECT_EQ((copy.Flags & VrkSampleHeader::kLoops) != 0, c.loops);
    EXPECT_EQ(copy.LoopStart, c.loop_start);
    EXPECT_EQ(copy.LoopEnd, c.loop_end);
    EXPECT_EQ(copy.C4Rate, 16000);
    EXPECT_EQ(copy.Volume, 50);
    EXPECT_EQ(copy.Flags & ~VrkSampleHeader::kLoops,
              r.file.samples[0].Flags & ~VrkSampleHeader::kLoops);
    ExpectRows(r, {
                      {true, NoteByte(4, 0), 2},
                      {true, NoteByte(4, 2), 1, 50},
                      {true, NoteByte(4, 0), 2},
                      {true, NoteByte(4, 4), 1},
                  });
    for (const std::string& line : test::Lines(r.err)) {
      EXPECT_EQ(line, "Warning: Sustain loops are converted as plain loops!");
    }
  }
}

// S9F or S9E in the middle of a note restarts it on the other copy where it
// has got to: its frames played since it started, at its rate, mirrored,
// by a sample offset of 256 frames a step. Here a row lasts a tick (speed
// 1) of 1/50 s (tempo 125), and the note plays 12800 frames a second: 256
// frames a row.
constexpr const char* kTurnLost =
    "Warning: Effect S9E/S9F (play direction) in the middle of a note is not converted where the "
    "note's place or volume is unknown!";

TEST(It, ATurnInTheMiddleOfANoteRestartsItOnTheOtherCopy) {
  constexpr int kFrames = 2560, kPerRow = 256;
  Song song;
  song.speed = 1;
  song.tempo = 125;
  std::vector<int8_t> values(kFrames);
  for (int f = 0; f < kFrames; ++f) values[static_cast<size_t>(f)] = static_cast<int8_t>(f % 100);
  song.samples = {Sample8(values)};
  song.samples[0].rate = 12800;
  Pattern p;
  p.cells.resize(12);
  p.cells[0] = {{0, uint8_t{60}, uint8_t{1}, uint8_t{40}}};
  p.cells[3] = {{0, {}, {}, {}, C('S'), 0x9F}};
  p.cells[5] = {{0, {}, {}, {}, C('S'), 0x9E}};
  p.cells[6] = {{0, {}, {}, {}, C('S'), 0x9E}};  // forwards already
  p.cells[7] = {{0, {}, {}, {}, C('F'), 0x10}};  // a slide: the place is lost
  p.cells[9] = {{0, {}, {}, {}, C('S'), 0x9F}};
  p.cells[10] = {{0, {}, {}, {}, C('O'), 0x00}};  // the song's offset memory, none
  song.patterns = {p};
  const Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  ASSERT_EQ(r.file.samples.size(), 2u);

  // Backwards from frame 3 x 256 on: the copy's frame kFrames - 1 - 768.
  const long backwards_from = std::lround((kFrames - 1 - 3 * kPerRow) / 256.0);
  // Forwards two rows later from the frame the copy has reached.
  const long forwards_from =
      std::lround((kFrames - 1 - (backwards_from * 256 + 2 * kPerRow)) / 256.0);
  struct Turn {
    size_t row;
    uint8_t instrument;
    long offset;
  };
  for (const Turn& t : {Turn{3, 2, backwards_from}, Turn{5, 1, forwards_from}}) {
    SCOPED_TRACE(t.row);
    const PatternEvent* e = EventAt(r, 0, t.row, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->has_note);
    EXPECT_EQ(e->note, NoteByte(4, 0));
    EXPECT_EQ(e->instrument, t.instrument);
    ASSERT_EQ(e->effect_count, 2);
    EXPECT_EQ(e->effects[0].code, effect::kSetVolume);
    EXPECT_EQ(e->effects[0].param, 40);
    EXPECT_FALSE(e->effects[0].second_slot);
    EXPECT_EQ(e->effects[1].code, effect::kSampleOffset);
    EXPECT_EQ(e->effects[1].param, t.offset);
    EXPECT_TRUE(e->effects[1].second_slot);
  }
  for (const size_t row : {6u, 9u, 10u}) {
    SCOPED_TRACE(row);
    const PatternEvent* e = EventAt(r, 0, row, 0);
    EXPECT_TRUE(e == nullptr || e->empty());
  }
  EXPECT_EQ(test::Lines(r.err),
            (std::vector<std::string>{kTurnLost}));

  // An instrument alone does not change the sample the note plays.
  song.samples.push_back(Sample8({1, 2, 3}));
  Pattern other = p;
  other.cells[1] = {{0, {}, uint8_t{2}, uint8_t{40}}};
  song.patterns = {other};
  const Converted kept = ConvertSong(song);
  ASSERT_TRUE(kept.ok) << kept.fatal;
  ASSERT_EQ(kept.file.samples.size(), 3u);
  EXPECT_EQ(kept.file.samples[2].Length, static_cast<uint32_t>(kFrames));
  const PatternEvent* same = EventAt(kept, 0, 3, 0);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->instrument, 3);
  EXPECT_EQ(same->effects[1].param, backwards_from);
  song.samples.pop_back();

  // A volume slide leaves a volume that a restart would not keep.
  Pattern slid;
  slid.cells = {{{0, uint8_t{60}, uint8_t{1}, uint8_t{40}}},
                {{0, {}, {}, {}, C('D'), 0x01}},
                {{0, {}, {}, {}, C('S'), 0x9F}},
                {{0, {}, {}, uint8_t{30}}},
                {{0, {}, {}, {}, C('S'), 0x9F}}};
  song.patterns = {slid};
  const Converted again = ConvertSong(song);
  ASSERT_TRUE(again.ok) << again.fatal;
  const PatternEvent* unturned = EventAt(again, 0, 2, 0);
  EXPECT_TRUE(unturned == nullptr || unturned->empty());
  EXPECT_EQ(test::Lines(again.err), std::vector<std::string>{kTurnLost});
  // A volume set makes it known again.
  const PatternEvent* known = EventAt(again, 0, 4, 0);
  ASSERT_NE(known, nullptr);
  EXPECT_EQ(known->instrument, 2);
  ASSERT_EQ(known->effect_count, 2);
  EXPECT_EQ(known->effects[0].param, 30);
  EXPECT_EQ(known->effects[1].param, std::lround((kFrames - 1 - 4 * kPerRow) / 256.0));
}

// A note-off lets a sample go on from its sustain loop (the loop VRK plays)
// to its other loop or to its end. A note played backwards goes on from its
// place forwards, or backwards where that loop is a ping-pong one: it
// restarts there on a copy with that loop. As above, 256 frames a row.
TEST(It, ANoteOffLetsANotePlayedBackwardsGoOnWithTheOtherLoop) {
  constexpr int kFrames = 2560, kPerRow = 256;
  std::vector<int8_t> values(kFrames);
  for (int f = 0; f < kFrames; ++f) values[static_cast<size_t>(f)] = static_cast<int8_t>(f % 90);
  Sample sustain_only = Sample8(values);
  sustain_only.flags = 0x21;
  sustain_only.sustain_end = kFrames;
  Sample ping_pong = sustain_only;
  ping_pong.flags = 0x71;  // and a ping-pong loop over frames 0 to 2047
  constexpr int kLoopEnd = 2048;
  ping_pong.loop_end = kLoopEnd;
  // Backwards from the last frame for three rows: at frame kFrames - 1 - 768.
  const int place = kFrames - 1 - 3 * kPerRow;
  struct Case {
    const char* name;
    Sample sample;
    long offset;
    std::vector<uint8_t> data;  // of the copy
    uint32_t loop_end;          // 0: no loop
  };
  std::vector<uint8_t> forwards, backwards;
  for (int f = 0; f < kFrames; ++f) forwards.push_back(static_cast<uint8_t>(f % 90 + 128));
  // The loop backwards, then up again from its first frame (twice) to the
  // frame before its last.
  for (int f = kLoopEnd - 1; f >= 0; --f) backwards.push_back(forwards[static_cast<size_t>(f)]);
  for (int f = 0; f < kLoopEnd - 1; ++f) backwards.push_back(forwards[static_cast<size_t>(f)]);
  const std::vector<Case> cases = {
      {"to the end", sustain_only, std::lround(place / 256.0), forwards, 0},
      {"ping-pong loop", ping_pong, std::lround((kLoopEnd - 1 - place) / 256.0), backwards,
       static_cast<uint32_t>(2 * kLoopEnd - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Song song;
    song.speed = 1;
    song.samples = {c.sample};
    song.samples[0].rate = 12800;
    Pattern p;
    p.cells.resize(5);
    p.cells[0] = {{0, uint8_t{60}, uint8_t{1}, uint8_t{40}, C('S'), 0x9F}};
    p.cells[3] = {{0, uint8_t{255}}};
    song.patterns = {p};
    const Converted r = ConvertSong(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    ASSERT_EQ(r.file.samples.size(), 3u);
    EXPECT_EQ(DataOf(r, 2), c.data);
    EXPECT_EQ(r.file.samples[2].LoopEnd, c.loop_end);
    EXPECT_EQ((r.file.samples[2].Flags & VrkSampleHeader::kLoops) != 0, c.loop_end != 0);
    const PatternEvent* e = EventAt(r, 0, 3, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->note, NoteByte(4, 0));
    EXPECT_EQ(e->instrument, 3);
    ASSERT_EQ(e->effect_count, 2);
    EXPECT_EQ(e->effects[0].code, effect::kSetVolume);
    EXPECT_EQ(e->effects[0].param, 40);
    EXPECT_EQ(e->effects[1].code, effect::kSampleOffset);
    EXPECT_EQ(e->effects[1].param, c.offset);
  }
}

// In instrument mode the keyboard names the sample that a note plays
// backwards; an instrument alone names the sample and leaves the playing
// note as it plays.
TEST(It, InstrumentModeReversesTheSampleOfTheKeyboard) {
  Song song;
  song.flags |= 0x04;
  Instrument ins;
  ins.sample.fill(2);
  song.instruments = {ins};
  song.samples = {Sample8({1, 2}), Sample8({3, 4, 5})};
  song.patterns = {OneRow({{0, uint8_t{60}, uint8_t{1}, {}, C('S'), 0x9F}})};
  song.patterns[0].cells.push_back({{0, {}, uint8_t{1}}});
  const Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  ASSERT_EQ(r.file.samples.size(), 3u);
  EXPECT_EQ(DataOf(r, 2), (std::vector<uint8_t>{133, 132, 131}));
  const PatternEvent* e = EventAt(r, 0, 0, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->instrument, 3);
  e = EventAt(r, 0, 1, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->note, kNoNote);
  EXPECT_EQ(e->instrument, 2);
  EXPECT_EQ(r.err, "");
}

// A song that never plays backwards converts as it would without S9E.
TEST(It, S9EOnANotePlayingForwardsChangesNothing) {
  Song song;
  song.samples = {Sample8({1, 2, 3, 4}), Sample8({5, 6, 7, 8})};
  song.samples[1].flags = 0x11;
  song.samples[1].loop_end = 4;
  Pattern with;
  with.cells = {{{0, uint8_t{60}, uint8_t{1}, {}, C('S'), 0x9E}, {1, uint8_t{50}, uint8_t{2}}},
                {{0, {}, {}, {}, C('S'), 0x9E}, {1, {}, {}, {}, C('S'), 0x9E}},
                {{0, uint8_t{62}, {}, uint8_t{30}, C('S'), 0x9E},
                 {1, uint8_t{52}, {}, {}, C('O'), 0x01}}};
  Pattern without = with;
  for (auto& row : without.cells) {
    for (Cell& c : row) {
      if (c.command == C('S')) c.command = c.param = 0;
    }
  }
  Song plain = song;
  song.patterns = {with};
  plain.patterns = {without};
  const Converted a = ConvertSong(song), b = ConvertSong(plain);
  ASSERT_TRUE(a.ok) << a.fatal;
  ASSERT_TRUE(b.ok) << b.fatal;
  EXPECT_EQ(a.file.samples.size(), 2u);
  EXPECT_EQ(a.vrk, b.vrk);
  EXPECT_EQ(a.err, "");
}

// Past VRK's 255 samples a sample has no room for its copy and plays
// forwards.
TEST(It, WithoutRoomForACopyTheNotePlaysForwards) {
  Song song;
  song.samples.assign(255, Sample8({1, 2}));
  song.patterns = {OneRow({{0, uint8_t{60}, uint8_t{3}, {}, C('S'), 0x9F}})};
  const Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.samples.size(), 255u);
  const PatternEvent* e = EventAt(r, 0, 0, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->instrument, 3);
  EXPECT_EQ(test::Lines(r.err),
            (std::vector<std::string>{
                "Warning: Samples played backwards beyond the 255th sample play forwards!"}));
}

TEST(It, SampleHeadersKeepNamesVolumesAndRates) {
  Song song;
  Sample s = Sample8({1, 2, 3, 4});
  s.name = "A sample name";
  s.volume = 70;  // above 64: 64
  s.rate = 22050;
  Sample empty;
  empty.flags = 0;  // no data: no length
  empty.frames = 100;
  song.samples = {s, empty};
  const Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  ASSERT_EQ(r.file.samples.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.file.samples[0].Name.data())),
            "A sample name");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.file.samples[0].FileName.data())),
            "file.raw");
  EXPECT_EQ(r.file.samples[0].Volume, 64);
  EXPECT_EQ(r.file.samples[0].C4Rate, 22050);
  EXPECT_EQ(r.file.samples[0].Flags & VrkSampleHeader::kHasVolume, VrkSampleHeader::kHasVolume);
  EXPECT_EQ(r.file.samples[1].Length, 0u);
}

TEST(It, BeyondVrksLimitsTheRestIsDroppedWithOneWarning) {
  Song song;
  song.orders.assign(300, 0);
  song.samples.assign(260, Sample8({1}));
  song.patterns = {OneRow({{0, uint8_t{60}, uint8_t{1}}})};
  song.patterns[0].rows = 1030;
  const Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.orders.size(), 256u);
  EXPECT_EQ(r.file.samples.size(), 255u);
  EXPECT_EQ(r.file.patterns[0].rows.size(), 1024u);
  EXPECT_EQ(test::Lines(r.err),
            (std::vector<std::string>{"Warning: Orders beyond the 256th are not converted!",
                                      "Warning: Pattern rows beyond the 1024th are not converted!",
                                      "Warning: Samples beyond the 255th are not converted!"}));
}

TEST(It, EachKindOfLossIsReportedOnce) {
  Song song;
  song.flags |= 0x04;
  Sample s = Sample8({1, 2});
  s.pan = 0x80 | 10;
  s.vibrato_depth = 4;
  song.samples = {s, s};
  Instrument envelope;
  envelope.volume_envelope = 1;
  envelope.new_note_action = 3;
  envelope.global_volume = 64;
  song.instruments = {envelope, envelope};
  Pattern p;
  p.cells = {{{0, uint8_t{60}, uint8_t{1}, {}, C('M'), 0x10}},
             {{0, uint8_t{255}, {}, {}, C('M'), 0x20}},
             {{0, uint8_t{60}, uint8_t{2}, {}, C('W'), 0x01}},
             {{0, uint8_t{200}, {}, {}, C('W'), 0x01}}};
  song.patterns = {p, p};
  song.orders = {0, 1, 255};
  const Converted r = ConvertSong(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  const std::vector<std::string> lines = test::Lines(r.err);
  for (const char* line :
       {"Warning: Envelopes are not converted!", "Warning: New-note actions are not converted!",
        "Warning: Default pans are not converted!", "Warning: Sample vibrato is not converted!",
        "Warning: Note-off and note-fade end their notes at once!",
        "Warning: Effect Wxy (global volume slide) is not converted!"}) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  }
  EXPECT_EQ(lines.size(), 6u) << r.err;
}

TEST(It, EveryCutOfAModuleConvertsOrStopsWithOneLine) {
  Song song;
  song.flags |= 0x04;
  song.instruments = {Instrument{}};
  Sample packed;
  packed.flags = 0x09;
  packed.frames = 3;
  packed.data = {4, 0, 5, 0xFC, 0x1D, 0};
  song.samples = {Sample8({1, 2, 3, 4, 5}), packed};
  song.message = "hi";
  song.special = 1;
  song.patterns = {OneRow({{0, uint8_t{60}, uint8_t{1}, uint8_t{30}, C('D'), 0x01}}), Pattern{}};
  song.orders = {0, 1, 255};
  const std::vector<uint8_t> whole = song.Build();
  for (size_t size = 0; size <= whole.size(); ++size) {
    SCOPED_TRACE(size);
    const Converted r = test::Convert(std::span(whole).first(size), ConvertIt);
    if (!r.ok) {
      EXPECT_EQ(test::Lines(r.err).size(), 1u) << r.err;
      EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    }
  }
}

}  // namespace
}  // namespace vrk
