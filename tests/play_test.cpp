// The player: songs built in code whose rendering can be worked out by hand
// (pitch, length, volume, the order of rows), and the vrkplay program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "play/mixer.h"
#include "play/song_player.h"
#include "test_util.h"
#include "vrk/effects.h"
#include "vrk/pattern.h"
#include "vrk/periods.h"
#include "vrk/reader.h"
#include "vrk/writer.h"

namespace vrk::test {
namespace {

constexpr int kRate = 44100;
constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------------------
// Songs in code

struct TestSample {
  VrkSampleHeader header;
  std::vector<uint8_t> data;
};

// A sine of `period` frames per cycle, `cycles` cycles long, stored as a VRK
// file stores it (unsigned 8-bit, or 16-bit little-endian with bit 15
// flipped).
TestSample Sine(int period, int cycles, bool sixteen = false, uint16_t c4_rate = 8363) {
  TestSample s;
  const int frames = period * cycles;
  for (int i = 0; i < frames; ++i) {
    const double v = std::sin(2 * kPi * i / period);
    if (sixteen) {
      const int pcm = static_cast<int>(std::lround(v * 30000)) ^ 0x8000;
      s.data.push_back(static_cast<uint8_t>(pcm & 0xFF));
      s.data.push_back(static_cast<uint8_t>((pcm >> 8) & 0xFF));
    } else {
      s.data.push_back(static_cast<uint8_t>(std::lround(v * 120) + 128));
    }
  }
  s.header.Length = static_cast<uint32_t>(s.data.size());
  s.header.Flags = VrkSampleHeader::kHasVolume | (sixteen ? VrkSampleHeader::kSixteenBit : 0);
  s.header.C4Rate = c4_rate;
  s.header.Volume = 64;
  return s;
}

void Loop(TestSample& s, uint32_t start_byte, uint32_t end_byte) {
  s.header.Flags |= VrkSampleHeader::kLoops;
  s.header.LoopStart = start_byte;
  s.header.LoopEnd = end_byte;
}

uint8_t Note(int octave, int semitone) { return NoteByte(octave, semitone); }
constexpr uint8_t kC4 = 0x41;

struct Cell {
  int row;
  PatternEvent event;
};

Cell At(int row, int channel, uint8_t note, uint8_t instrument,
        std::initializer_list<EffectEntry> effects = {}) {
  Cell c{row, {}};
  c.event.channel = static_cast<uint8_t>(channel);
  if (note != 0 || instrument != 0) c.event.SetNote(note, instrument);
  for (const EffectEntry& e : effects) c.event.AddEffect(e.code, e.param, e.second_slot);
  return c;
}
Cell Fx(int row, int channel, uint8_t code, uint8_t param) { return At(row, channel, 0, 0, {{code, param}}); }

struct Song {
  uint16_t source_format = 1;
  uint8_t speed = 6;
  uint8_t bpm = 125;
  uint8_t master_volume = 64;
  std::vector<TestSample> samples;
  std::vector<uint8_t> orders = {0};
  std::vector<std::vector<Cell>> patterns = {{}};  // 64 rows each
  int rows = 64;
  uint8_t pan = 8;  // of every channel used

  std::vector<uint8_t> Build() const {
    MemorySink sink;
    VrkWriter w(sink);
    VrkHeader h;
    h.SourceFormat = source_format;
    h.Tempo = speed;
    h.Bpm = bpm;
    h.MasterVolume = master_volume;
    std::vector<VrkSampleHeader> headers;
    for (const TestSample& s : samples) headers.push_back(s.header);
    if (headers.empty()) headers.emplace_back();
    h.SampleHeaderOffset = w.Position();
    w.WriteSampleHeaders(headers);
    h.SampleMax = static_cast<uint8_t>(headers.size() - 1);
    h.OrderOffset = w.Position();
    w.Write(orders);
    h.OrderMax = static_cast<uint8_t>(orders.size() - 1);
    h.PatternOffset = w.Position();
    PatternEncoder enc;
    for (const std::vector<Cell>& cells : patterns) {
      for (int r = 0; r < rows; ++r) {
        for (const Cell& c : cells) {
          if (c.row == r) enc.Add(c.event);
        }
        enc.EndRow();
      }
      w.Write(enc.Finish());
    }
    h.PatternMax = static_cast<uint8_t>(patterns.size() - 1);
    h.SampleDataOffset = w.Position();
    for (const TestSample& s : samples) w.Write(s.data);
    std::array<uint16_t, 32> pans{};
    pans.fill(pan);
    h.PanMap = BuildPanMap(pans, std::max(enc.MaxChannelUsed(), 1));
    w.Finish(h);
    return sink.bytes();
  }
};

// ---------------------------------------------------------------------------
// Rendering and measuring

struct Rendering {
  std::vector<float> mono;  // left + right
  int orders_played = 0;
  bool ended = false;
};

Rendering Render(const std::vector<uint8_t>& bytes, int rate = kRate) {
  const VrkFile file = ReadVrk(bytes);
  play::SongPlayer player(file, bytes, play::PlayOptions{rate});
  Rendering r;
  std::vector<float> block(4096 * 2);
  for (;;) {
    const size_t got = player.Render(block.data(), 4096);
    for (size_t i = 0; i < got; ++i) r.mono.push_back(block[2 * i] + block[2 * i + 1]);
    if (got < 4096) break;
    if (r.mono.size() > size_t{kRate} * 600) break;  // a song that never ends fails below
  }
  r.orders_played = player.orders_played();
  r.ended = player.ended();
  return r;
}

// Frequency from the upward zero crossings in [from, to) seconds, each
// crossing placed between its two frames.
double Frequency(const std::vector<float>& pcm, double from, double to, int rate = kRate) {
  const size_t begin = static_cast<size_t>(from * rate), end = std::min(pcm.size(), static_cast<size_t>(to * rate));
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = begin + 1; i < end; ++i) {
    if (pcm[i - 1] < 0 && pcm[i] >= 0) {
      const double t = static_cast<double>(i - 1) + pcm[i - 1] / (pcm[i - 1] - pcm[i]);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return (crossings - 1) * rate / (last - first);
}

double Cents(double f, double expected) { return 1200 * std::log2(f / expected); }

// Largest absolute value in [from, to) seconds.
float Peak(const std::vector<float>& pcm, double from, double to) {
  const size_t begin = static_cast<size_t>(from * kRate), end = std::min(pcm.size(), static_cast<size_t>(to * kRate));
  float peak = 0;
  for (size_t i = begin; i < end; ++i) peak = std::max(peak, std::fabs(pcm[i]));
  return peak;
}

// Index one past the last frame that is not silent.
size_t SoundEnd(const std::vector<float>& pcm) {
  size_t end = pcm.size();
  while (end > 0 && std::fabs(pcm[end - 1]) < 1e-6f) --end;
  return end;
}

// Seconds of one row at a speed and tempo: a tick lasts 2.5 / tempo seconds.
double RowSeconds(int speed = 6, int bpm = 125) { return speed * 2.5 / bpm; }

// ---------------------------------------------------------------------------
// Pitch

struct PitchCase {
  const char* name;
  uint8_t note;
  uint16_t c4_rate;
  bool sixteen;
  double semitones_from_c4;
};

class PlayPitch : public ::testing::TestWithParam<PitchCase> {};

TEST_P(PlayPitch, NotePlaysAtItsRate) {
  const PitchCase& p = GetParam();
  constexpr int kPeriod = 32;  // frames per cycle of the sample
  Song song;
  song.samples.push_back(Sine(kPeriod, 4, p.sixteen, p.c4_rate));
  Loop(song.samples[0], 0, song.samples[0].header.Length);
  song.patterns[0] = {At(0, 0, p.note, 1)};
  const Rendering r = Render(song.Build());
  const double expected = p.c4_rate * std::exp2(p.semitones_from_c4 / 12.0) / kPeriod;
  const double f = Frequency(r.mono, 0.2, 2.0);
  EXPECT_NEAR(Cents(f, expected), 0.0, 2.0) << "measured " << f << " Hz, expected " << expected;
}

INSTANTIATE_TEST_SUITE_P(
    Notes, PlayPitch,
    ::testing::Values(PitchCase{"C4_8bit", kC4, 8363, false, 0},
                      PitchCase{"C4_16bit", kC4, 8363, true, 0},
                      PitchCase{"A4", Note(4, 9), 8363, false, 9},
                      PitchCase{"C5_is_an_octave_up", Note(5, 0), 8363, true, 12},
                      PitchCase{"B2", Note(2, 11), 8363, false, -13},
                      PitchCase{"C4_at_another_rate", kC4, 22050, true, 0},
                      PitchCase{"marked_note_without_portamento", MarkNote(Note(4, 7)), 8363, false, 7},
                      PitchCase{"finetune_rate", Note(3, 5), FinetuneRates[8], false, -7}),
    [](const ::testing::TestParamInfo<PitchCase>& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Sample length and loops

TEST(PlaySample, OneShotLastsItsLengthAtItsRate) {
  Song song;
  song.samples.push_back(Sine(50, 100, false, 10000));  // 5000 frames: 0.5 s at C-4
  song.patterns[0] = {At(0, 0, kC4, 1)};
  const Rendering r = Render(song.Build());
  EXPECT_NEAR(static_cast<double>(SoundEnd(r.mono)), 0.5 * kRate, 3.0);
  EXPECT_NEAR(Cents(Frequency(r.mono, 0.05, 0.45), 10000.0 / 50), 0.0, 2.0);
  // An octave up halves the time.
  song.patterns[0] = {At(0, 0, Note(5, 0), 1)};
  EXPECT_NEAR(static_cast<double>(SoundEnd(Render(song.Build()).mono)), 0.25 * kRate, 3.0);
}

TEST(PlaySample, LoopRepeatsOnlyTheLoopedPart) {
  // 1000 frames of a 20-frame cycle, then 400 frames of a 40-frame cycle.
  TestSample s = Sine(20, 50, true);
  const TestSample tail = Sine(40, 10, true);
  s.data.insert(s.data.end(), tail.data.begin(), tail.data.end());
  s.header.Length = static_cast<uint32_t>(s.data.size());

  struct Case {
    const char* name;
    bool loops;
  };
  for (const Case& c : {Case{"looping", true}, Case{"not looping", false}}) {
    SCOPED_TRACE(c.name);
    Song song;
    song.samples.push_back(s);
    if (c.loops) Loop(song.samples[0], 2000, 2800);  // bytes: frames 1000 to 1400
    song.patterns[0] = {At(0, 0, kC4, 1)};
    const Rendering r = Render(song.Build());
    const double sample_seconds = 1400.0 / 8363;
    // The start plays the first part in both cases.
    EXPECT_NEAR(Cents(Frequency(r.mono, 0.01, 0.1), 8363.0 / 20), 0.0, 3.0);
    if (c.loops) {
      // Long after the sample's end only the loop sounds, without a break.
      EXPECT_NEAR(Cents(Frequency(r.mono, 1.0, 6.0), 8363.0 / 40), 0.0, 2.0);
      EXPECT_GT(Peak(r.mono, 6.0, 7.0), 0.5f * Peak(r.mono, 0.0, 0.1));
    } else {
      EXPECT_NEAR(static_cast<double>(SoundEnd(r.mono)), sample_seconds * kRate, 3.0);
    }
  }
}

TEST(PlaySample, SampleOffsetStartsInsideTheSample) {
  // 1024 frames; an offset of 2 starts at frame 512 and leaves half to play.
  Song song;
  song.samples.push_back(Sine(32, 32, false, 8192));
  song.patterns[0] = {At(0, 0, kC4, 1, {{effect::kSampleOffset, 2}})};
  EXPECT_NEAR(static_cast<double>(SoundEnd(Render(song.Build()).mono)), 512.0 / 8192 * kRate, 3.0);
  // An offset past the end plays nothing.
  song.patterns[0] = {At(0, 0, kC4, 1, {{effect::kSampleOffset, 5}})};
  EXPECT_EQ(SoundEnd(Render(song.Build()).mono), 0u);
}

// ---------------------------------------------------------------------------
// Song length: the order of rows as speed, tempo, breaks, jumps and loops give it

struct TimingCase {
  const char* name;
  std::vector<uint8_t> orders;
  int patterns;
  std::vector<Cell> cells;  // all in pattern 0
  std::vector<Cell> cells1;  // in pattern 1
  double seconds;
  int orders_played;
};

class PlayTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(PlayTiming, SongLasts) {
  const TimingCase& t = GetParam();
  Song song;
  song.samples.push_back(Sine(32, 4));
  Loop(song.samples[0], 0, 128);
  song.orders = t.orders;
  song.patterns.assign(static_cast<size_t>(t.patterns), {});
  song.patterns[0] = t.cells;
  song.patterns[0].push_back(At(0, 0, kC4, 1));
  if (t.patterns > 1) song.patterns[1] = t.cells1;
  const Rendering r = Render(song.Build());
  EXPECT_TRUE(r.ended);
  EXPECT_NEAR(static_cast<double>(r.mono.size()), t.seconds * kRate, 1.0);
  EXPECT_EQ(r.orders_played, t.orders_played);
}

const double kRow = RowSeconds();
const double kPattern = 64 * kRow;

INSTANTIATE_TEST_SUITE_P(
    Songs, PlayTiming,
    ::testing::Values(
        TimingCase{"one_pattern", {0}, 1, {}, {}, kPattern, 1},
        TimingCase{"orders_play_in_turn", {0, 1, 0}, 2, {}, {}, 3 * kPattern, 3},
        TimingCase{"speed_3_from_row_32", {0}, 1, {Fx(32, 1, effect::kSetSpeed, 3)}, {},
                   32 * kRow + 32 * RowSeconds(3), 1},
        TimingCase{"tempo_250_doubles_the_pace", {0}, 1, {Fx(0, 1, effect::kSetTempo, 250)}, {},
                   64 * RowSeconds(6, 250), 1},
        TimingCase{"tempo_below_32_is_no_tempo", {0}, 1, {Fx(0, 1, effect::kSetTempo, 20)}, {},
                   kPattern, 1},
        TimingCase{"speed_0_stops_the_song", {0, 0}, 1, {Fx(10, 1, effect::kSetSpeed, 0)}, {},
                   10 * kRow, 1},
        TimingCase{"break_ends_the_pattern", {0, 1}, 2, {Fx(15, 1, effect::kPatternBreak, 0)}, {},
                   16 * kRow + kPattern, 2},
        TimingCase{"break_row_in_decimal_digits", {0, 1}, 2,
                   {Fx(15, 1, effect::kPatternBreak, 0x12)}, {}, 16 * kRow + 52 * kRow, 2},
        TimingCase{"break_past_the_last_row_starts_at_0", {0, 1}, 2,
                   {Fx(15, 1, effect::kPatternBreak, 0x70)}, {}, 16 * kRow + kPattern, 2},
        TimingCase{"jump_forward_skips_orders", {0, 1, 1, 1}, 2,
                   {Fx(7, 1, effect::kPositionJump, 3)}, {}, 8 * kRow + kPattern, 2},
        TimingCase{"jump_back_ends_the_song", {0, 1, 1}, 2, {},
                   {Fx(31, 1, effect::kPositionJump, 0)}, kPattern + 32 * kRow, 2},
        TimingCase{"jump_to_itself_ends_the_song", {0, 0}, 1,
                   {Fx(40, 1, effect::kPositionJump, 0)}, {}, 41 * kRow, 1},
        TimingCase{"jump_with_break_goes_to_the_row", {0, 1, 1}, 2,
                   {At(3, 1, 0, 0, {{effect::kPositionJump, 2}, {effect::kPatternBreak, 0x60, true}})},
                   {}, 4 * kRow + 4 * kRow, 2},
        TimingCase{"pattern_loop_plays_rows_three_times", {0}, 1,
                   {Fx(4, 1, effect::kExtended, effect::ExtendedParam(effect::kPatternLoop, 0)),
                    Fx(7, 1, effect::kExtended, effect::ExtendedParam(effect::kPatternLoop, 2))},
                   {}, kPattern + 8 * kRow, 1},
        TimingCase{"pattern_delay_repeats_a_row", {0}, 1,
                   {Fx(9, 1, effect::kExtended, effect::ExtendedParam(effect::kPatternDelay, 3))}, {},
                   kPattern + 3 * kRow, 1}),
    [](const ::testing::TestParamInfo<TimingCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace vrk::test
