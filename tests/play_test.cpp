// The player: songs built in code whose rendering can be worked out by hand
// (pitch, length, volume, the order of rows), and the vrkplay program.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "play/mixer.h"
#include "play/song_player.h"
#include "test_util.h"
#include "xm_fixture.h"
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

// A song whose sample 1 is a looping sine of 32 frames per cycle at 8363 Hz,
// so that a note's pitch can be measured at any time.
Song ToneSong(std::vector<Cell> cells, uint16_t source_format = 1) {
  Song song;
  song.source_format = source_format;
  song.samples.push_back(Sine(32, 4));
  Loop(song.samples[0], 0, 128);
  song.patterns[0] = std::move(cells);
  return song;
}

// ---------------------------------------------------------------------------
// Rendering and measuring

struct Rendering {
  std::vector<float> mono;  // left + right
  std::vector<float> left, right;
  int orders_played = 0;
  bool ended = false;
};

Rendering Render(const std::vector<uint8_t>& bytes, int rate = kRate, int max_seconds = 600) {
  const VrkFile file = ReadVrk(bytes);
  play::SongPlayer player(file, bytes, play::PlayOptions{rate});
  Rendering r;
  std::vector<float> block(4096 * 2);
  for (;;) {
    const size_t got = player.Render(block.data(), 4096);
    for (size_t i = 0; i < got; ++i) {
      r.left.push_back(block[2 * i]);
      r.right.push_back(block[2 * i + 1]);
      r.mono.push_back(block[2 * i] + block[2 * i + 1]);
    }
    if (got < 4096) break;
    if (r.mono.size() > static_cast<size_t>(rate) * max_seconds) break;  // a song that never ends fails below
  }
  r.orders_played = player.orders_played();
  r.ended = player.ended();
  return r;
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

void PrintTo(const PitchCase& p, std::ostream* os) { *os << p.name; }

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

// A finetune on a note's row sets the rate of that note, also when the row
// names the instrument, whose own rate would otherwise take over.
TEST(PlayPitch, FinetuneOnTheRowOfTheNoteWins) {
  using namespace effect;
  const uint8_t finetune = ExtendedParam(kSetFinetune, 8);  // rate 7894
  struct Case {
    const char* name;
    std::vector<Cell> cells;
    uint16_t rate;  // expected C4 rate of the note on row 1
  };
  const Case cases[] = {
      {"with the instrument", {At(1, 0, kC4, 1, {{kExtended, finetune}})}, FinetuneRates[8]},
      {"without the instrument", {At(0, 0, kC4, 1), At(1, 0, kC4, 0, {{kExtended, finetune}})}, FinetuneRates[8]},
      {"delayed note with the instrument",
       {At(1, 0, MarkNote(kC4), 1, {{kExtended, finetune}, {kExtended, ExtendedParam(kNoteDelay, 2), true}})},
       FinetuneRates[8]},
      {"finetune of an earlier row yields to the instrument",
       {At(0, 0, kC4, 1, {{kExtended, finetune}}), At(1, 0, kC4, 1)}, 8363},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rendering r = Render(ToneSong(c.cells).Build());
    const double f = Frequency(r.mono, RowSeconds() + 0.05, 2 * RowSeconds() - 0.01);
    EXPECT_NEAR(Cents(f, c.rate / 32.0), 0.0, 2.0) << "measured " << f << " Hz";
  }
}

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
  // Offset 0 repeats the last offset: the second note starts at frame 512 too.
  song.patterns[0] = {At(0, 0, kC4, 1, {{effect::kSampleOffset, 2}}), At(4, 0, kC4, 1, {{effect::kSampleOffset, 0}})};
  EXPECT_NEAR(static_cast<double>(SoundEnd(Render(song.Build()).mono)), (4 * RowSeconds() + 512.0 / 8192) * kRate, 3.0);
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
  uint16_t source_format = 1;
};

void PrintTo(const TimingCase& t, std::ostream* os) { *os << t.name; }

class PlayTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(PlayTiming, SongLasts) {
  const TimingCase& t = GetParam();
  Song song = ToneSong({}, t.source_format);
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
        TimingCase{"speed_0_keeps_the_speed", {0}, 1,
                   {Fx(10, 1, effect::kSetSpeed, 3), Fx(20, 1, effect::kSetSpeed, 0)}, {},
                   10 * kRow + 54 * RowSeconds(3), 1},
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
        TimingCase{"jump_back_to_rows_not_played_goes_on", {0, 1}, 2,
                   {Fx(7, 1, effect::kPositionJump, 1)},
                   {At(3, 1, 0, 0, {{effect::kPositionJump, 0}, {effect::kPatternBreak, 0x20, true}})},
                   8 * kRow + 4 * kRow + 44 * kRow, 3},
        TimingCase{"break_into_a_row_played_ends_the_song", {0, 1}, 2,
                   {Fx(20, 1, effect::kPatternBreak, 0)},
                   {At(3, 1, 0, 0, {{effect::kPositionJump, 0}, {effect::kPatternBreak, 0x15, true}})},
                   21 * kRow + 4 * kRow, 2},
        TimingCase{"jump_to_itself_ends_the_song", {0, 0}, 1,
                   {Fx(40, 1, effect::kPositionJump, 0)}, {}, 41 * kRow, 1},
        TimingCase{"jump_with_break_goes_to_the_row", {0, 1, 1}, 2,
                   {At(3, 1, 0, 0, {{effect::kPositionJump, 2}, {effect::kPatternBreak, 0x60, true}})},
                   {}, 4 * kRow + 4 * kRow, 2},
        TimingCase{"pattern_loop_plays_rows_three_times", {0}, 1,
                   {Fx(4, 1, effect::kExtended, effect::ExtendedParam(effect::kPatternLoop, 0)),
                    Fx(7, 1, effect::kExtended, effect::ExtendedParam(effect::kPatternLoop, 2))},
                   {}, kPattern + 8 * kRow, 1},
        // A loop start set on another channel is not this channel's own,
        // except in S3M songs, whose loop start and count are the song's.
        TimingCase{"pattern_loop_start_of_another_channel_is_not_its_own", {0}, 1,
                   {Fx(4, 2, effect::kExtended, effect::ExtendedParam(effect::kPatternLoop, 0)),
                    Fx(7, 1, effect::kExtended, effect::ExtendedParam(effect::kPatternLoop, 2))},
                   {}, kPattern + 16 * kRow, 1},
        TimingCase{"pattern_loop_start_is_the_songs_in_s3m", {0}, 1,
                   {Fx(4, 2, effect::kExtended, effect::ExtendedParam(effect::kPatternLoop, 0)),
                    Fx(7, 1, effect::kExtended, effect::ExtendedParam(effect::kPatternLoop, 2))},
                   {}, kPattern + 8 * kRow, 1, 3},
        TimingCase{"pattern_loop_start_of_s3m_is_cleared_by_a_new_order", {0, 1}, 2,
                   {Fx(4, 2, effect::kExtended, effect::ExtendedParam(effect::kPatternLoop, 0))},
                   {Fx(7, 1, effect::kExtended, effect::ExtendedParam(effect::kPatternLoop, 1))},
                   2 * kPattern + 8 * kRow, 2, 3},
        TimingCase{"pattern_delay_repeats_a_row", {0}, 1,
                   {Fx(9, 1, effect::kExtended, effect::ExtendedParam(effect::kPatternDelay, 3))}, {},
                   kPattern + 3 * kRow, 1}),
    [](const ::testing::TestParamInfo<TimingCase>& param_info) { return std::string(param_info.param.name); });


// ---------------------------------------------------------------------------
// Volume

// A looping sine on channel 0 from row 0, with more cells; the peak over
// `measured_row` as a share of the full-volume peak.
double VolumeShare(const std::vector<Cell>& cells, int measured_row, uint8_t note_volume = 64) {
  auto song_with = [&](const std::vector<Cell>& more) {
    Song song = ToneSong(more);
    song.samples[0].header.Volume = note_volume;
    return Render(song.Build()).mono;
  };
  const double from = measured_row * kRow, to = (measured_row + 1) * kRow;
  const float full = Peak(song_with({At(0, 0, kC4, 1, {{effect::kSetVolume, 64}})}), from, to);
  return Peak(song_with(cells), from, to) / full;
}

TEST(PlayVolume, EffectsSetTheVolume) {
  using namespace effect;
  struct Case {
    const char* name;
    std::vector<Cell> cells;
    int measured_row;
    int volume;  // expected, 0..64
  };
  const Case cases[] = {
      {"set volume", {At(0, 0, kC4, 1, {{kSetVolume, 16}})}, 1, 16},
      {"sample default volume", {At(0, 0, kC4, 1)}, 1, 40},
      {"slide down on the 5 ticks after the first", {At(0, 0, kC4, 1, {{kSetVolume, 64}, {kVolumeSlide, 0x08, true}})}, 1, 24},
      {"slide up", {At(0, 0, kC4, 1, {{kSetVolume, 10}, {kVolumeSlide, 0x30, true}})}, 1, 25},
      {"slide stops at 0", {At(0, 0, kC4, 1, {{kSetVolume, 64}, {kVolumeSlide, 0x0F, true}})}, 1, 0},
      {"slide stops at 64", {At(0, 0, kC4, 1, {{kSetVolume, 60}, {kVolumeSlide, 0xF0, true}})}, 1, 64},
      {"slide 0 repeats the last slide",
       {At(0, 0, kC4, 1, {{kSetVolume, 64}, {kVolumeSlide, 0x02, true}}), Fx(1, 0, kVolumeSlide, 0)}, 2, 44},
      {"fine slide down once", {At(0, 0, kC4, 1, {{kSetVolume, 64}, {kExtended, 0xB5, true}})}, 1, 59},
      {"fine slide up once", {At(0, 0, kC4, 1, {{kSetVolume, 30}, {kExtended, 0xA5, true}})}, 1, 35},
      {"vibrato with volume slide", {At(0, 0, kC4, 1, {{kSetVolume, 64}, {kVibratoVolumeSlide, 0x03, true}})}, 1, 49},
      {"retrigger lowers the volume by 2 each time", {At(0, 0, kC4, 1, {{kSetVolume, 64}, {kRetrigger, 0x22, true}})}, 1, 60},
      {"retrigger halves the volume each time", {At(0, 0, kC4, 1, {{kSetVolume, 64}, {kRetrigger, 0x72, true}})}, 1, 16},
      {"global volume", {At(0, 0, kC4, 1, {{kSetVolume, 64}, {kGlobalVolume, 16, true}})}, 1, 16},
      {"note cut at tick 3", {At(0, 0, kC4, 1, {{kSetVolume, 64}, {kExtended, 0xC3, true}})}, 1, 0},
      {"instrument alone restores the sample volume",
       {At(0, 0, kC4, 1, {{kSetVolume, 8}}), At(1, 0, 0, 1)}, 2, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(VolumeShare(c.cells, c.measured_row, 40), c.volume / 64.0, 0.01);
  }
}

TEST(PlayVolume, NoteCutSilencesFromItsTick) {
  const Rendering r = Render(
      ToneSong({At(0, 0, kC4, 1, {{effect::kExtended, effect::ExtendedParam(effect::kNoteCut, 3)}})}).Build());
  const double tick = kRow / 6;
  EXPECT_GT(Peak(r.mono, 2 * tick, 3 * tick), 0.1f);
  EXPECT_EQ(Peak(r.mono, 3 * tick + 0.001, 10 * tick), 0.0f);
}

TEST(PlayVolume, TremorAndTremoloChangeTheVolumeTickByTick) {
  using namespace effect;
  struct Case {
    const char* name;
    EffectEntry effect;   // on row 1, after C-4 at full volume on row 0
    std::vector<double> volumes;  // of ticks 0, 1, 2, ... of row 1, of full volume
  };
  // The note plays at volume 32, so that the tremolo has room above it. The
  // tremolo sine at position 8 of 64 is 180, at 16 it is 255: depth 8 adds
  // 180 * 8 / 64 = 22 and 255 * 8 / 64 = 31 (whole steps).
  const Case cases[] = {
      {"tremor on 2 ticks, off 2", {kTremor, 0x11}, {0.5, 0.5, 0, 0, 0.5, 0.5}},
      {"tremor on 1 tick, off 3", {kTremor, 0x02}, {0.5, 0, 0, 0, 0.5, 0}},
      {"tremolo", {kTremolo, 0x88}, {0.5, 0.5, (32 + 22) / 64.0, (32 + 31) / 64.0, (32 + 22) / 64.0, 0.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rendering r = Render(ToneSong({At(0, 0, kC4, 1, {{kSetVolume, 32}}), At(1, 0, 0, 0, {c.effect})}).Build());
    const double tick = kRow / 6;
    const float full = 2 * Peak(r.mono, 0.002, kRow - 0.002);  // volume 32 on row 0
    for (size_t t = 0; t < c.volumes.size(); ++t) {
      SCOPED_TRACE("tick " + std::to_string(t));
      const double from = kRow + static_cast<double>(t) * tick;
      EXPECT_NEAR(Peak(r.mono, from + 0.001, from + tick - 0.001) / full, c.volumes[t], 0.02);
    }
  }
}

TEST(PlayVolume, PanPlacesTheChannel) {
  struct Case {
    const char* name;
    uint8_t pan_map;          // of every channel
    std::vector<EffectEntry> effects;
    double right_share;       // right / (left + right)
  };
  const Case cases[] = {
      {"left in the pan map", 0, {}, 0.0},
      {"right in the pan map", 15, {}, 1.0},
      {"pan effect to the right", 0, {{effect::kSpecial, 0x8F}}, 1.0},
      {"pan effect to the left", 15, {{effect::kSpecial, 0x80}}, 0.0},
      // 8 is the middle: eight steps to the left of it, seven to the right.
      {"middle in the pan map", 8, {}, 0.5},
      {"pan effect to the middle", 0, {{effect::kSpecial, 0x80 + 8}}, 0.5},
      {"pan effect left of the middle", 0, {{effect::kSpecial, 0x80 + 5}}, 5.0 / 16},
      {"pan effect right of the middle", 0, {{effect::kSpecial, 0x80 + 12}}, 0.5 + 4.0 / 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cell cell = At(0, 0, kC4, 1);
    for (const EffectEntry& e : c.effects) cell.event.AddEffect(e.code, e.param);
    Song song = ToneSong({cell});
    song.pan = c.pan_map;
    const Rendering r = Render(song.Build());
    const float left = Peak(r.left, 0.1, 1.0), right = Peak(r.right, 0.1, 1.0);
    EXPECT_NEAR(right / (left + right), c.right_share, 0.01);
  }
}

// ---------------------------------------------------------------------------
// Level

// The gain of a channel at full volume: a level per source format; MOD
// songs share 1.6 among their channels, counted from 4 up to 8, where every
// used channel is panned hard to a side; a code 1 song with a channel
// anywhere else plays every channel at 0.4.
TEST(PlayLevel, ChannelGainByFormatAndChannels) {
  struct Case {
    const char* name;
    uint16_t source_format;
    std::vector<uint8_t> pans;  // of channels 0, 1, ...; the rest unused
    double gain;
  };
  const Case cases[] = {
      {"MOD, four channels", 1, {0, 15, 15, 0}, 0.4},
      {"MOD, one channel counts as four", 1, {8}, 0.4},
      {"MOD, five channels", 1, {0, 15, 15, 0, 0}, 1.6 / 5},
      {"MOD, six channels", 1, {0, 15, 15, 0, 0, 15}, 1.6 / 6},
      {"MOD, eight channels", 1, std::vector<uint8_t>(8, 0), 0.2},
      {"MOD, thirty-two channels", 1, std::vector<uint8_t>(32, 15), 0.2},
      {"MOD, values beyond 15 are not counted", 1, {0, 0, 0, 0, 0, 200}, 1.6 / 5},
      {"code 1 in the middle, eight channels", 1, std::vector<uint8_t>(8, 8), 0.4},
      {"code 1 in the middle, thirty-two channels", 1, std::vector<uint8_t>(32, 8), 0.4},
      {"code 1, one of eight channels off the sides", 1, {0, 15, 15, 0, 0, 15, 14, 0}, 0.4},
      {"code 1, an unused value beyond 15 is no pan", 1, {0, 15, 15, 0, 0, 15, 15, 0, 200}, 0.2},
      {"MED without expansion", 0, {0, 15, 15, 0}, 0.18},
      {"MED, twelve channels", 0, std::vector<uint8_t>(12, 0), 0.18},
      {"MTM, four channels", 2, {0, 15, 15, 0}, 0.375},
      {"MTM, nineteen channels", 2, std::vector<uint8_t>(19, 8), 0.375},
      {"S3M", 3, std::vector<uint8_t>(16, 8), 0.36},
      {"669", 4, std::vector<uint8_t>(8, 0), 0.32},
      {"FAR", 5, std::vector<uint8_t>(16, 8), 0.25},
      {"ULT", 6, {8}, 0.38},
      {"an unknown format as MOD", 9, std::vector<uint8_t>(8, 0), 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 32> pan_map;
    pan_map.fill(255);
    std::copy(c.pans.begin(), c.pans.end(), pan_map.begin());
    EXPECT_NEAR(play::ChannelGain(c.source_format, pan_map), c.gain, 1e-9);
  }
}

// Channels of a song playing a full-scale square in phase on the left add
// up to their count times the gain of their format; the master and global
// volumes scale that down. The channels used are those up to the last one
// with an event, also where only some of them play.
TEST(PlayLevel, ChannelsInPhaseAddUpToTheFormatsLevel) {
  using namespace effect;
  struct Case {
    const char* name;
    uint16_t source_format;
    int channels;  // used: the last one carries a set volume only
    int playing;   // channels 0 .. playing - 1 play the square
    uint8_t master_volume;
    std::vector<EffectEntry> first_channel_effects;
    double peak;  // of the left side
  };
  const Case cases[] = {
      {"MOD, one channel", 1, 1, 1, 64, {}, 0.4},
      {"MOD, two channels", 1, 2, 2, 64, {}, 0.8},
      {"MOD, six used, three play", 1, 6, 3, 64, {}, 3 * 1.6 / 6},
      {"MOD, eight used, four play", 1, 8, 4, 64, {}, 0.8},
      {"MOD, sixteen used, four play", 1, 16, 4, 64, {}, 0.8},
      {"MED, four channels", 0, 4, 4, 64, {}, 0.72},
      {"MTM, nineteen used, two play", 2, 19, 2, 64, {}, 0.75},
      {"S3M, two channels", 3, 2, 2, 64, {}, 0.72},
      {"669, two channels", 4, 8, 2, 64, {}, 0.64},
      {"FAR, three of sixteen", 5, 16, 3, 64, {}, 0.75},
      {"ULT, two channels", 6, 2, 2, 64, {}, 0.76},
      {"master volume 32", 1, 2, 2, 32, {}, 0.4},
      {"global volume 16", 1, 2, 2, 64, {{kGlobalVolume, 16}}, 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Song song;
    song.source_format = c.source_format;
    song.master_volume = c.master_volume;
    song.pan = 0;
    TestSample square;
    for (int i = 0; i < 64; ++i) square.data.push_back(i < 32 ? 0 : 255);  // -1 and 127/128
    square.header.Length = static_cast<uint32_t>(square.data.size());
    square.header.Flags = VrkSampleHeader::kHasVolume;
    square.header.C4Rate = 8363;
    square.header.Volume = 64;
    Loop(square, 0, 64);
    song.samples.push_back(square);
    for (int ch = 0; ch < c.playing; ++ch) song.patterns[0].push_back(At(0, ch, kC4, 1));
    if (c.channels > c.playing) song.patterns[0].push_back(Fx(0, c.channels - 1, kSetVolume, 0));
    for (const EffectEntry& e : c.first_channel_effects) song.patterns[0][0].event.AddEffect(e.code, e.param);
    const Rendering r = Render(song.Build());
    const float peak = Peak(r.left, 0.1, 1.0);
    EXPECT_NEAR(peak, c.peak, 0.01);
    EXPECT_NEAR(Peak(r.right, 0.1, 1.0), 0.0, 1e-6);
  }
}

// An Impulse Tracker module of one hard-left channel playing a full-scale
// square (its low half at -1) from its first row: global and mix volume in its header, the
// instrument's global volume.
std::vector<uint8_t> SquareIt(uint8_t global_volume, uint8_t mix_volume, uint8_t instrument_volume) {
  constexpr size_t kInstrumentAt = 206, kSampleAt = kInstrumentAt + 554, kPatternAt = kSampleAt + 80;
  Bytes b(192);
  b.At(0).Text("IMPM").Text("level", 26);
  b.At(32).U16LE(2).U16LE(1).U16LE(1).U16LE(1).U16LE(0x214).U16LE(0x214).U16LE(0x01 | 0x04 | 0x08);
  b.At(48).U8(global_volume).U8(mix_volume).U8(6).U8(125).U8(128);
  b.At(64).U8(0).Fill(63, 32).Fill(64, 64);  // channel 1 hard left, every channel at 64
  b.At(192).U8(0).U8(255).U32LE(kInstrumentAt).U32LE(kSampleAt).U32LE(kPatternAt);
  b.At(kInstrumentAt).Text("IMPI").At(kInstrumentAt + 24).U8(instrument_volume).U8(0x80);
  for (unsigned n = 0; n < 120; ++n) b.At(kInstrumentAt + 64 + 2 * n).U8(n).U8(1);
  const std::vector<uint8_t> pattern = {0x81, 0x03, 60, 1, 0};  // C-5 of instrument 1
  const auto data_at = static_cast<uint32_t>(kPatternAt + 8 + pattern.size() + 63);
  b.At(kSampleAt).Text("IMPS").At(kSampleAt + 17).U8(64).U8(0x01 | 0x10).U8(64);
  b.At(kSampleAt + 46).U8(0x01);  // signed
  b.At(kSampleAt + 48).U32LE(64).U32LE(0).U32LE(64).U32LE(8363).U32LE(0).U32LE(0).U32LE(data_at);
  b.At(kPatternAt).U16LE(static_cast<unsigned>(pattern.size() + 63)).U16LE(64).U32LE(0);
  b.Raw(pattern).Fill(63, 0);
  b.Fill(32, 0x80).Fill(32, 0x7F);
  return b.data();
}

// A converted IT song plays at Impulse Tracker's own level, global volume
// times mix volume times the instrument's global volume, each out of 128,
// as far as the S3M level its file takes (0.36 of full scale) reaches.
TEST(PlayLevel, ConvertedItSongPlaysAtItsMixAndGlobalVolumes) {
  struct Case {
    uint8_t global_volume, mix_volume, instrument_volume;
  };
  const Case cases[] = {
      {128, 40, 128}, {64, 64, 128}, {128, 40, 64}, {96, 24, 100},
      {128, 48, 128},   // Impulse Tracker's usual mix volume: a little beyond
      {128, 128, 128},  // full scale: far beyond
  };
  constexpr double kLevelOfItsFormat = 0.36;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.global_volume} << " x " << int{c.mix_volume} << " x "
                                    << int{c.instrument_volume});
    TempDir dir;
    WriteFileBytes(dir / "song.it", SquareIt(c.global_volume, c.mix_volume, c.instrument_volume));
    const CommandResult converted = RunCommand({TovrkExe(), dir / "song.it", dir / "song.vrk"});
    ASSERT_EQ(converted.status, 0) << converted.err;
    const Rendering r = Render(ReadFileBytes(dir / "song.vrk"));
    const double tracker = c.global_volume / 128.0 * c.mix_volume / 128.0;
    const double expected =
        std::min(tracker, kLevelOfItsFormat) * c.instrument_volume / 128.0;
    EXPECT_NEAR(Peak(r.left, 0.1, 1.0), expected, 0.015 * expected);
    EXPECT_NEAR(Peak(r.right, 0.1, 1.0), 0.0, 1e-6);
  }
}

// A converted XM song plays a channel at the same level however many
// channels it has, where a MOD of as many shares its headroom among them: one
// full-scale square on channel 1 panned hard left, the last channel used by a
// silent note.
TEST(PlayLevel, ConvertedXmSongPlaysEveryChannelAtOneLevel) {
  std::vector<uint8_t> square(64, 0);
  square[0] = 0x80;  // deltas: 32 frames at -1, 32 at 127/128
  square[32] = 0xFF;
  for (const uint16_t channels : std::initializer_list<uint16_t>{2, 4, 8, 16, 32}) {
    SCOPED_TRACE(testing::Message() << channels << " channels");
    std::vector<std::vector<uint8_t>> first_row(channels, {0x80});
    first_row.front() = XmCell(49, 1);
    first_row.back() = XmCell(49, 1, 0x10);  // volume 0
    Xm x;
    x.channels = channels;
    x.patterns = {XmPattern::Cells(channels, {first_row})};
    x.instruments = {XmInstrument().Sample(XmSample().Data(square).Loop(0, 64).Pan(0))};
    TempDir dir;
    WriteFileBytes(dir / "song.xm", x.Build());
    const CommandResult converted = RunCommand({TovrkExe(), dir / "song.xm", dir / "song.vrk"});
    ASSERT_EQ(converted.status, 0) << converted.err;
    const Rendering r = Render(ReadFileBytes(dir / "song.vrk"));
    EXPECT_NEAR(Peak(r.left, 0.1, 1.0), 0.4, 0.006);
    EXPECT_NEAR(Peak(r.right, 0.1, 1.0), 0.0, 1e-6);
  }
}

TEST(PlayLevel, SoftLimitBendsOnlyWhatPassesTheKnee) {
  std::vector<float> v = {0.0f, 0.5f, -0.9f, 0.95f, 1.0f, -1.2f, 3.0f, -40.0f};
  const std::vector<float> in = v;
  play::OutputLevel level;
  play::SoftLimit(v, level);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], 0.5f);
  EXPECT_EQ(v[2], -0.9f);
  for (size_t i = 3; i < v.size(); ++i) {
    SCOPED_TRACE(in[i]);
    EXPECT_GT(std::fabs(v[i]), play::kLimiterKnee);
    EXPECT_LE(std::fabs(v[i]), 1.0f);
    EXPECT_LT(std::fabs(v[i]), std::fabs(in[i]));
    EXPECT_EQ(std::signbit(v[i]), std::signbit(in[i]));
  }
  // Larger values stay larger: the curve only bends.
  EXPECT_LT(v[3], v[4]);
  EXPECT_LT(v[4], -v[5]);
  EXPECT_LT(-v[5], v[6]);
  // Slope 1 at the knee: just above it almost nothing changes.
  std::vector<float> near_knee = {play::kLimiterKnee + 0.001f};
  play::SoftLimit(near_knee, level);
  EXPECT_NEAR(near_knee[0], play::kLimiterKnee + 0.001f, 1e-5);
  EXPECT_EQ(level.clipped, 3u);  // -1.2, 3 and -40 passed full scale; 1.0 did not
  EXPECT_EQ(level.peak, 40.0f);
}

// ---------------------------------------------------------------------------
// Pitch effects

// Rate of a 32-frame sine sample of 8363 Hz playing at an Amiga period.
double RateAtPeriod(double period) { return 8363.0 * 428 / period / 32; }

TEST(PlayPitchEffects, PeriodSlidesMoveThePeriod) {
  using namespace effect;
  struct Case {
    const char* name;
    std::vector<Cell> cells;
    int measured_row;
    double period;
  };
  const uint8_t e4 = Note(4, 4);
  const double e4_period = 428 * std::exp2(-4 / 12.0);
  const Case cases[] = {
      {"no effect", {At(0, 0, kC4, 1)}, 1, 428},
      {"up 4 on 5 ticks", {At(0, 0, kC4, 1, {{kPortamentoUp, 4}})}, 1, 408},
      {"down 4 on 5 ticks", {At(0, 0, kC4, 1, {{kPortamentoDown, 4}})}, 1, 448},
      {"fine up once", {At(0, 0, kC4, 1, {{kExtended, 0x14}})}, 1, 424},
      {"fine down once", {At(0, 0, kC4, 1, {{kExtended, 0x24}})}, 1, 432},
      {"extra fine up by quarters", {At(0, 0, kC4, 1, {{kExtended, 0x88}})}, 1, 426},
      {"extra fine down by quarters", {At(0, 0, kC4, 1, {{kExtended, 0x98}})}, 1, 430},
      {"tone portamento reaches its note", {At(0, 0, kC4, 1), At(2, 0, MarkNote(e4), 0, {{kTonePortamento, 0xFF}})}, 3, e4_period},
      {"tone portamento by 2 per tick", {At(0, 0, kC4, 1), At(2, 0, MarkNote(e4), 0, {{kTonePortamento, 2}})}, 3, 418},
      {"tone portamento 0 goes on at the last speed",
       {At(0, 0, kC4, 1), At(2, 0, MarkNote(e4), 0, {{kTonePortamento, 2}}), Fx(3, 0, kTonePortamento, 0)}, 4, 408},
      {"tone portamento does not pass its note",
       {At(0, 0, kC4, 1), At(2, 0, MarkNote(e4), 0, {{kTonePortamento, 0x20}}), Fx(3, 0, kTonePortaVolumeSlide, 1)}, 4, e4_period},
      {"a later note plays at once", {At(0, 0, kC4, 1), At(2, 0, e4, 0)}, 3, e4_period},
      {"a marked note alone holds the pitch", {At(0, 0, kC4, 1), At(2, 0, MarkNote(e4), 0)}, 2, 428},
      {"a marked note alone is the target of a later portamento",
       {At(0, 0, kC4, 1), At(2, 0, MarkNote(e4), 0), Fx(3, 0, kTonePortamento, 0xFF)}, 4, e4_period},
  };
  for (int format : {1, 3}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", source format " + std::to_string(format));
      const Rendering r = Render(ToneSong(c.cells, static_cast<uint16_t>(format)).Build());
      const double f = Frequency(r.mono, c.measured_row * kRow + 0.001, (c.measured_row + 1) * kRow);
      EXPECT_NEAR(Cents(f, RateAtPeriod(c.period)), 0.0, 2.0) << "measured " << f;
    }
  }
}

// 669 and FAR slide the rate in equal steps in Hz; the tracker formats slide
// the period in equal steps, which is a larger step in Hz at a higher note.
TEST(PlayPitchEffects, SlidesFollowTheSourceConvention) {
  for (int format : {1, 2, 3, 4, 5, 6}) {
    SCOPED_TRACE("source format " + std::to_string(format));
    const bool by_rate = play::SlideKindOf(static_cast<uint16_t>(format)) != play::SlideKind::kPeriod;
    EXPECT_EQ(by_rate, format == 4 || format == 5);
    double change_in_rate[2], change_in_period[2];
    int i = 0;
    for (uint8_t note : {kC4, Note(5, 0)}) {
      const Rendering r = Render(
          ToneSong({At(0, 0, note, 1), Fx(1, 0, effect::kPortamentoUp, 3)}, static_cast<uint16_t>(format)).Build());
      const double before = Frequency(r.mono, 0.001, kRow), after = Frequency(r.mono, 2 * kRow, 3 * kRow);
      EXPECT_GT(after, before);
      change_in_rate[i] = after - before;
      change_in_period[i] = 1 / before - 1 / after;
      ++i;
    }
    if (by_rate) {
      EXPECT_NEAR(change_in_rate[1] / change_in_rate[0], 1.0, 0.01);
    } else {
      EXPECT_NEAR(change_in_period[1] / change_in_period[0], 1.0, 0.01);
      EXPECT_NEAR(RateAtPeriod(428 - 15), RateAtPeriod(428) + change_in_rate[0], 0.2);
    }
  }
}

// Frequency over one tick of a row, away from the tick's edges.
double TickFrequency(const std::vector<float>& pcm, int row, int tick) {
  const double t = row * kRow + tick * kRow / 6;
  return Frequency(pcm, t + 0.0015, t + kRow / 6 - 0.0015);
}

// A FAR pitch slide moves the rate once, on the first tick of its row, by
// 7.25 units of 8363 / 428 Hz a step; a 669 slide moves it by one such unit
// a step on every later tick.
TEST(PlayPitchEffects, FarSlidesOncePerRowAndSixSixNineOnEveryTick) {
  using namespace effect;
  constexpr double kUnit = 8363.0 / 428 / 32;  // in Hz of the 32-frame sine
  const double c4 = 8363.0 / 32;
  struct Case {
    const char* name;
    uint16_t format;
    uint8_t code;
    std::vector<double> rates;  // of ticks 0, 1, 2, ... of row 1
  };
  const Case cases[] = {
      {"FAR up", 5, kPortamentoUp, std::vector<double>(6, c4 + 3 * 7.25 * kUnit)},
      {"FAR down", 5, kPortamentoDown, std::vector<double>(6, c4 - 3 * 7.25 * kUnit)},
      {"669 up", 4, kPortamentoUp,
       {c4, c4 + 3 * kUnit, c4 + 6 * kUnit, c4 + 9 * kUnit, c4 + 12 * kUnit, c4 + 15 * kUnit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rendering r = Render(ToneSong({At(0, 0, kC4, 1), Fx(1, 0, c.code, 3)}, c.format).Build());
    for (size_t tick = 0; tick < c.rates.size(); ++tick) {
      SCOPED_TRACE("tick " + std::to_string(tick));
      EXPECT_NEAR(Cents(TickFrequency(r.mono, 1, static_cast<int>(tick)), c.rates[tick]), 0.0, 4.0);
    }
    // The slide stays after its row.
    EXPECT_NEAR(Cents(TickFrequency(r.mono, 2, 3), c.rates.back()), 0.0, 4.0);
  }
}

TEST(PlayPitchEffects, PitchChangesTickByTick) {
  using namespace effect;
  struct Case {
    const char* name;
    std::vector<Cell> cells;  // besides C-4 on row 0
    int row;
    std::vector<double> periods;  // of ticks 0, 1, 2, ... of the row
  };
  const double up1 = 428 * std::exp2(-1 / 12.0), up4 = 428 * std::exp2(-4 / 12.0),
               up7 = 428 * std::exp2(-7 / 12.0);
  const uint8_t e4 = MarkNote(Note(4, 4));
  // The vibrato sine at position 8 of 64 is 255 sin(pi/4) = 180; depth 8 moves
  // the period by 180 * 8 / 128.
  const Case cases[] = {
      {"arpeggio", {Fx(1, 0, kArpeggio, 0x47)}, 1, {428, up4, up7, 428, up4, up7}},
      {"arpeggio 0 repeats the last", {Fx(1, 0, kArpeggio, 0x47), Fx(2, 0, kArpeggio, 0)}, 2, {428, up4, up7}},
      {"vibrato", {Fx(1, 0, kVibrato, 0x88)}, 1, {428, 428, 428 + 180 * 8 / 128.0, 428 + 255 * 8 / 128.0}},
      {"vibrato square wave",
       {Fx(1, 0, kExtended, ExtendedParam(kVibratoWaveform, 2)), Fx(2, 0, kVibrato, 0x88)}, 2,
       {428, 428 + 255 * 8 / 128.0, 428 + 255 * 8 / 128.0, 428 + 255 * 8 / 128.0, 428 + 255 * 8 / 128.0}},
      {"tone portamento by 3", {At(1, 0, e4, 0, {{kTonePortamento, 3}})}, 1, {428, 425, 422, 419, 416, 413}},
      {"glissando moves by semitones",
       {Fx(1, 0, kExtended, ExtendedParam(kGlissando, 1)), At(2, 0, e4, 0, {{kTonePortamento, 3}})}, 2,
       {428, 428, 428, 428, 428, up1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Cell> cells = c.cells;
    cells.push_back(At(0, 0, kC4, 1));
    const Rendering r = Render(ToneSong(cells).Build());
    for (size_t tick = 0; tick < c.periods.size(); ++tick) {
      SCOPED_TRACE("tick " + std::to_string(tick));
      EXPECT_NEAR(Cents(TickFrequency(r.mono, c.row, static_cast<int>(tick)), RateAtPeriod(c.periods[tick])), 0.0, 4.0);
    }
  }
}

// ---------------------------------------------------------------------------
// Note timing: delay and retrigger

// Frames at which a short one-shot sample starts sounding.
std::vector<size_t> Onsets(const std::vector<float>& pcm) {
  std::vector<size_t> onsets;
  bool sounding = false;
  size_t quiet = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    const bool loud = std::fabs(pcm[i]) > 1e-4f;
    if (loud && !sounding) onsets.push_back(i);
    quiet = loud ? 0 : quiet + 1;
    sounding = loud || (sounding && quiet < 50);
  }
  return onsets;
}

TEST(PlayNotes, DelayAndRetriggerStartTheNoteOnTheirTicks) {
  using namespace effect;
  struct Case {
    const char* name;
    std::vector<Cell> cells;
    std::vector<int> onset_ticks;  // counted from the song's start
  };
  const Case cases[] = {
      {"plain note", {At(0, 0, kC4, 1)}, {0}},
      {"note delayed by 3 ticks", {At(0, 0, MarkNote(kC4), 1, {{kExtended, ExtendedParam(kNoteDelay, 3)}})}, {3}},
      {"delay past the row never plays", {At(0, 0, MarkNote(kC4), 1, {{kExtended, ExtendedParam(kNoteDelay, 9)}})}, {}},
      {"retrigger every 2 ticks", {At(0, 0, kC4, 1, {{kRetrigger, 2}})}, {0, 2, 4}},
      {"retrigger every 4 ticks on a later row", {At(0, 0, kC4, 1), Fx(1, 0, kRetrigger, 4)}, {0, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Song song;
    song.samples.push_back(Sine(16, 4));  // 64 frames: 8 ms at C-4
    song.patterns[0] = c.cells;
    const std::vector<size_t> onsets = Onsets(Render(song.Build()).mono);
    ASSERT_EQ(onsets.size(), c.onset_ticks.size());
    for (size_t i = 0; i < onsets.size(); ++i) {
      EXPECT_NEAR(static_cast<double>(onsets[i]), c.onset_ticks[i] * 882.0, 2.0);
    }
  }
}

// ---------------------------------------------------------------------------
// Mixer details

TEST(PlayMixer, SixteenBitDataHasItsTopBitFlipped) {
  // Stored values 0x8000 + v are the signed values v.
  VrkSampleHeader h;
  h.Flags = VrkSampleHeader::kSixteenBit;
  h.Length = 6;
  const std::vector<uint8_t> data = {0x00, 0x80, 0x00, 0xC0, 0x00, 0x40};
  const play::PlaySample s = play::DecodeSample(h, data);
  ASSERT_EQ(s.length, 3u);
  EXPECT_FLOAT_EQ(s.frames[0], 0.0f);
  EXPECT_FLOAT_EQ(s.frames[1], 0.5f);
  EXPECT_FLOAT_EQ(s.frames[2], -0.5f);
}

TEST(PlayMixer, StereoSamplePlaysEachSideOnItsOwnSideAndLoopsCountFramesOfOneSide) {
  VrkSampleHeader h;
  h.Flags = VrkSampleHeader::kStereo | VrkSampleHeader::kLoops;
  h.Length = 8;  // 4 frames left, 4 frames right
  h.LoopStart = 1;
  h.LoopEnd = 3;
  // The two sides in opposite phase: mixed down they would cancel.
  const std::vector<uint8_t> data = {192, 192, 192, 192, 64, 64, 64, 64};
  const play::PlaySample s = play::DecodeSample(h, data);
  ASSERT_EQ(s.length, 4u);
  ASSERT_TRUE(s.stereo());
  EXPECT_FLOAT_EQ(s.frames[1], 0.5f);
  EXPECT_FLOAT_EQ(s.right[1], -0.5f);
  EXPECT_TRUE(s.loops);
  EXPECT_EQ(s.loop_start, 1u);
  EXPECT_EQ(s.loop_end, 3u);

  // Through the loop and its seam, each side keeps its own values and gain.
  play::Voice v;
  v.Start(&s, 0);
  v.SetRate(30000, 44100);
  v.gain_left = 1.0f;
  v.gain_right = 0.5f;
  std::vector<float> mix(2 * 200);
  play::MixVoice(v, mix.data(), 200);
  EXPECT_TRUE(v.active());
  for (size_t i = 0; i < 200; ++i) {
    EXPECT_FLOAT_EQ(mix[2 * i], 0.5f) << "frame " << i;
    EXPECT_FLOAT_EQ(mix[2 * i + 1], -0.25f) << "frame " << i;
  }
}

TEST(PlayMixer, StereoSampleWithOddDataPlaysWhatBothSidesHold) {
  // Five bytes: two frames a side, the fifth byte belongs to neither.
  VrkSampleHeader h;
  h.Flags = VrkSampleHeader::kStereo;
  h.Length = 5;
  const std::vector<uint8_t> data = {255, 255, 0, 0, 7};
  const play::PlaySample s = play::DecodeSample(h, data);
  ASSERT_EQ(s.length, 2u);
  EXPECT_FLOAT_EQ(s.frames[1], 127.0f / 128.0f);
  EXPECT_FLOAT_EQ(s.right[1], -1.0f);
}

TEST(PlayMixer, BadLoopsAndShortDataPlayWhatIsThere) {
  struct Case {
    const char* name;
    uint32_t length, loop_start, loop_end;
    size_t data_bytes;
    uint32_t frames;
    bool loops;
  };
  const Case cases[] = {
      {"loop end behind the data is cut", 100, 10, 500, 100, 100, true},
      {"empty loop does not loop", 100, 50, 50, 100, 100, false},
      {"loop start behind loop end does not loop", 100, 60, 20, 100, 100, false},
      {"data shorter than the length", 100, 0, 100, 40, 40, true},
      {"no data", 100, 0, 100, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VrkSampleHeader h;
    h.Flags = VrkSampleHeader::kLoops;
    h.Length = c.length;
    h.LoopStart = c.loop_start;
    h.LoopEnd = c.loop_end;
    const std::vector<uint8_t> data(c.data_bytes, 200);
    const play::PlaySample s = play::DecodeSample(h, data);
    EXPECT_EQ(s.length, c.frames);
    EXPECT_EQ(s.loops, c.loops);
    if (s.loops) {
      EXPECT_LE(s.loop_end, s.length);
    }
    // A voice over it mixes without reading outside the frames.
    play::Voice v;
    v.Start(&s, 0);
    v.SetRate(100000, 44100);
    v.gain_left = v.gain_right = 1;
    std::vector<float> mix(2 * 1000);
    play::MixVoice(v, mix.data(), 1000);
    EXPECT_EQ(v.active(), c.loops);
  }
}

// ---------------------------------------------------------------------------
// The program

std::string VrkplayExe() { return TOVRK_VRKPLAY_EXE; }

struct Wav {
  int channels = 0;
  int rate = 0;
  int bits = 0;
  size_t frames = 0;
};

// Reads a PCM WAV file as vrkplay writes it, checking its sizes against the
// file's.
Wav ReadWav(const std::string& path) {
  const std::vector<uint8_t> b = ReadFileBytes(path);
  Wav w;
  if (b.size() < 44) {
    ADD_FAILURE() << "WAV file of " << b.size() << " bytes";
    return w;
  }
  auto u16 = [&](size_t at) { return static_cast<unsigned>(b[at] | b[at + 1] << 8); };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | u16(at + 2) << 16); };
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(u32(4), b.size() - 8);
  EXPECT_EQ(u32(40), b.size() - 44);
  EXPECT_EQ(u16(20), 1u);  // PCM
  w.channels = static_cast<int>(u16(22));
  w.rate = static_cast<int>(u32(24));
  w.bits = static_cast<int>(u16(34));
  EXPECT_EQ(u32(28), static_cast<uint32_t>(w.rate * w.channels * 2));
  EXPECT_EQ(u16(32), static_cast<unsigned>(w.channels * 2));
  if (w.channels > 0) w.frames = (b.size() - 44) / (2 * static_cast<size_t>(w.channels));
  return w;
}

std::vector<uint8_t> OnePatternSong() {
  return ToneSong({At(0, 0, kC4, 1)}).Build();
}

TEST(PlayProgram, WritesTheWavFileTheOptionsAskFor) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int channels, rate;
    double seconds;
  };
  const double song_seconds = 64 * kRow;
  const Case cases[] = {
      {"defaults", {}, 2, 44100, song_seconds},
      {"mono at 22050 Hz", {"--mono", "--rate", "22050"}, 1, 22050, song_seconds},
      {"time limit", {"--seconds", "2.5"}, 2, 44100, 2.5},
      {"time limit beyond the song", {"--seconds", "100"}, 2, 44100, song_seconds},
      {"time limit beyond any file", {"--seconds", "1e300"}, 2, 44100, song_seconds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFileBytes(dir / "song.vrk", OnePatternSong());
    std::vector<std::string> argv = {VrkplayExe(), dir / "song.vrk", "-o", dir / "out.wav"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const CommandResult r = RunCommand(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("1 orders played"), std::string::npos) << r.out;
    const Wav w = ReadWav(dir / "out.wav");
    EXPECT_EQ(w.channels, c.channels);
    EXPECT_EQ(w.rate, c.rate);
    EXPECT_EQ(w.bits, 16);
    EXPECT_NEAR(static_cast<double>(w.frames), c.seconds * c.rate, 1.0);
  }
}

TEST(PlayProgram, OutputNameInAFolderReplacesTheExtension) {
  TempDir dir;
  WriteFileBytes(dir / "tune.vrk", OnePatternSong());
  const CommandResult r = RunCommand({VrkplayExe(), "tune.vrk", "-o", "."}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(ReadWav(dir / "tune.wav").frames, 0u);
}

TEST(PlayProgram, InvalidInputGivesExitOneAndNoWav) {
  std::vector<uint8_t> good = OnePatternSong();
  std::vector<uint8_t> truncated(good.begin(), good.begin() + 200);
  std::vector<uint8_t> bad_order = good;
  bad_order[ReadVrk(good).header.OrderOffset] = 7;  // names a pattern that is not there
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool write_input;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"not a VRK file", std::vector<uint8_t>(300, 'x'), true, {}},
      {"empty file", {}, true, {}},
      {"cut short", truncated, true, {}},
      {"order names a missing pattern", bad_order, true, {}},
      {"missing file", {}, false, {}},
      {"bad rate", good, true, {"--rate", "12"}},
      {"bad time limit", good, true, {"--seconds", "-1"}},
      {"unknown option", good, true, {"--loud"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.write_input) WriteFileBytes(dir / "in.vrk", c.bytes);
    std::vector<std::string> argv = {VrkplayExe(), dir / "in.vrk", "-o", dir / "out.wav"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const CommandResult r = RunCommand(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.wav")) << "a WAV file was left";
  }
}

TEST(PlayProgram, OutputThatCannotBeWrittenGivesExitOne) {
  TempDir dir;
  WriteFileBytes(dir / "in.vrk", OnePatternSong());
  const CommandResult r = RunCommand({VrkplayExe(), dir / "in.vrk", "-o", dir / "missing/out.wav"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  // Nor may the output replace the input.
  const CommandResult same = RunCommand({VrkplayExe(), dir / "in.vrk", "-o", dir / "in.vrk"});
  EXPECT_EQ(same.status, 1);
  EXPECT_EQ(ReadFileBytes(dir / "in.vrk"), OnePatternSong());
}

TEST(PlayProgram, InvalidInputLeavesAnOlderWavAlone) {
  TempDir dir;
  WriteFileBytes(dir / "in.vrk", std::vector<uint8_t>(300, 'x'));
  const std::vector<uint8_t> older = {'o', 'l', 'd'};
  WriteFileBytes(dir / "out.wav", older);
  EXPECT_EQ(RunCommand({VrkplayExe(), dir / "in.vrk", "-o", dir / "out.wav"}).status, 1);
  EXPECT_EQ(ReadFileBytes(dir / "out.wav"), older);
}

TEST(PlayProgram, GainChangesTheLevelAndTheSummaryShowsPeakAndClipping) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    double peak_db;     // in the summary
    bool clipped;       // the summary counts clipped samples
    double wav_peak;    // of the WAV samples, full scale 1
  };
  // One channel of a MOD song in the middle (pan 8) at volume 64 of a sine
  // of amplitude 120/128: each side peaks at 0.4 x 128/255 x 120/128 =
  // 0.188 (-14.51 dBFS).
  const Case cases[] = {
      {"no gain", {}, -14.51, false, 0.188},
      {"6 dB softer", {"--gain", "-6"}, -20.51, false, 0.094},
      {"13 dB louder, below the knee", {"--gain", "13"}, -1.51, false, 0.841},
      {"20 dB louder: limited, not clipped", {"--gain", "20"}, 5.49, true, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFileBytes(dir / "song.vrk", OnePatternSong());
    std::vector<std::string> argv = {VrkplayExe(), dir / "song.vrk", "-o", dir / "out.wav", "--seconds", "1"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const CommandResult r = RunCommand(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find(", peak ");
    ASSERT_NE(at, std::string::npos) << r.out;
    double peak_db = 0;
    unsigned long long clipped = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, ", peak %lf dBFS, %llu clipped\n", &peak_db, &clipped), 2) << r.out;
    EXPECT_NEAR(peak_db, c.peak_db, 0.1);
    EXPECT_EQ(clipped > 0, c.clipped) << clipped;
    const std::vector<uint8_t> wav = ReadFileBytes(dir / "out.wav");
    int peak = 0;
    for (size_t i = 44; i + 1 < wav.size(); i += 2) {
      peak = std::max(peak, std::abs(static_cast<int>(static_cast<int16_t>(wav[i] | wav[i + 1] << 8))));
    }
    EXPECT_NEAR(peak / 32767.0, c.wav_peak, 0.01);
  }
  for (const char* bad : {"x", "61", "-61", "nan"}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    WriteFileBytes(dir / "song.vrk", OnePatternSong());
    const CommandResult r = RunCommand({VrkplayExe(), dir / "song.vrk", "--gain", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: --gain needs a number from -60 to 60!\n");
  }
}

TEST(PlayProgram, HelpAndUsage) {
  const CommandResult help = RunCommand({VrkplayExe(), "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: vrkplay"), std::string::npos);
  const CommandResult none = RunCommand({VrkplayExe()});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("Usage: vrkplay"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Any valid file plays to an end

// Songs of random cells: every effect code with any parameter, notes and
// instruments (also instruments without a record), samples with and without
// data or loops. Each must render to an end with finite, bounded output.
Song RandomSong(uint32_t seed) {
  static constexpr uint8_t kCodes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 30, 31};
  std::mt19937 rng(seed);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  Song song;
  song.source_format = static_cast<uint16_t>(pick(7));
  // Speeds and tempos as the sources have them; the effects below may still
  // set any speed.
  song.speed = static_cast<uint8_t>(1 + pick(31));
  song.bpm = static_cast<uint8_t>(32 + pick(224));
  song.master_volume = static_cast<uint8_t>(pick(256));
  song.rows = 1 + pick(32);
  for (int i = 0, n = 1 + pick(4); i < n; ++i) {
    TestSample t = Sine(2 + pick(40), pick(20), pick(2) == 1, static_cast<uint16_t>(pick(65536)));
    if (pick(2) == 1) Loop(t, static_cast<uint32_t>(pick(200)), static_cast<uint32_t>(pick(400)));
    t.header.Volume = static_cast<uint8_t>(pick(256));
    if (pick(4) == 0) t.header.Flags |= VrkSampleHeader::kStereo;
    song.samples.push_back(t);
  }
  song.patterns.assign(static_cast<size_t>(1 + pick(4)), {});
  song.orders.clear();
  for (int i = 0, n = 1 + pick(8); i < n; ++i) song.orders.push_back(static_cast<uint8_t>(pick(static_cast<int>(song.patterns.size()))));
  for (std::vector<Cell>& cells : song.patterns) {
    for (int row = 0; row < song.rows; ++row) {
      std::vector<bool> used(32, false);
      for (int k = pick(5); k > 0; --k) {
        const int ch = pick(32);
        if (used[static_cast<size_t>(ch)]) continue;
        used[static_cast<size_t>(ch)] = true;
        Cell cell{row, {}};
        cell.event.channel = static_cast<uint8_t>(ch);
        if (pick(2) == 1) {
          const uint8_t note = pick(4) == 0 ? 0 : Note(pick(8), pick(12));
          cell.event.SetNote(pick(3) == 0 ? MarkNote(note) : note, static_cast<uint8_t>(pick(7)));
        }
        for (int e = pick(3), slot = 0; e > 0; --e, ++slot) {
          cell.event.AddEffect(kCodes[pick(static_cast<int>(std::size(kCodes)))], static_cast<uint8_t>(pick(256)), slot == 1);
        }
        if (!cell.event.empty()) cells.push_back(cell);
      }
    }
  }
  return song;
}

TEST(PlayRobustness, RandomSongsPlayToAnEnd) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // At a rate of 1000 Hz a long song renders quickly.
    const Rendering r = Render(RandomSong(seed).Build(), 1000, 20000);
    EXPECT_TRUE(r.ended) << "no end within 20000 s";
    for (float v : r.mono) {
      ASSERT_TRUE(std::isfinite(v));
      ASSERT_LE(std::fabs(v), 16.0f);
    }
  }
}

// ---------------------------------------------------------------------------
// Where the song stands, jumps, meters: what the live view reads

// Three orders of four-row patterns: 1, 0, 1. Pattern 0 holds a looping
// tone on channel 0 from its first row; pattern 1 is silent.
Song ThreeOrders() {
  Song song = ToneSong({At(0, 0, kC4, 1)});
  song.rows = 4;
  song.patterns.push_back({});
  song.orders = {1, 0, 1};
  return song;
}

size_t RowFrames() { return static_cast<size_t>(std::lround(RowSeconds() * kRate)); }

// Renders the player up to `frame` (from where it stands).
void RenderTo(play::SongPlayer& player, size_t frame) {
  std::vector<float> block(2 * 1024);
  while (player.frames_rendered() < frame) {
    const size_t want = std::min<size_t>(1024, frame - player.frames_rendered());
    if (player.Render(block.data(), want) < want) break;
  }
}

TEST(PlayPosition, OrderPatternAndRowFollowTheSong) {
  const std::vector<uint8_t> bytes = ThreeOrders().Build();
  const VrkFile file = ReadVrk(bytes);
  play::SongPlayer player(file, bytes, play::PlayOptions{kRate});
  for (int n = 0; n < 12; ++n) {
    SCOPED_TRACE("row " + std::to_string(n) + " of the song");
    // Halfway into the song's row n.
    RenderTo(player, static_cast<size_t>(n) * RowFrames() + RowFrames() / 2);
    EXPECT_EQ(player.order(), n / 4);
    EXPECT_EQ(player.pattern(), n / 4 == 1 ? 0 : 1);
    EXPECT_EQ(player.row(), n % 4);
  }
}

TEST(PlayPosition, AJumpPlaysOnFromTheOrderAsIfTheSongWereNew) {
  const std::vector<uint8_t> bytes = ThreeOrders().Build();
  const VrkFile file = ReadVrk(bytes);
  struct Case {
    const char* what;
    int from_row;  // of the song, where the jump is made
    int to;        // asked for
    int order;     // where it lands
  };
  const Case cases[] = {
      {"back to the start from the last order", 9, 0, 0},
      {"forward by one", 1, 1, 1},
      {"back to an order played, from inside it", 6, 1, 1},
      {"beyond the list: the last order, from a note sounding", 6, 99, 2},
      {"before the list: the first order", 5, -3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    play::SongPlayer player(file, bytes, play::PlayOptions{kRate});
    RenderTo(player, static_cast<size_t>(c.from_row) * RowFrames() + RowFrames() / 2);
    const int orders_before = player.orders_played();
    player.JumpToOrder(c.to);
    EXPECT_EQ(player.order(), c.order);
    EXPECT_EQ(player.row(), 0);
    EXPECT_EQ(player.orders_played(), orders_before + 1);
    // The song plays on to its end from there: its rows are not taken as
    // played before, however often they were.
    const uint64_t at = player.frames_rendered();
    Rendering rest;
    std::vector<float> block(2 * 1024);
    for (size_t got = 1024; got == 1024;) {
      got = player.Render(block.data(), 1024);
      for (size_t i = 0; i < got; ++i) rest.mono.push_back(block[2 * i] + block[2 * i + 1]);
    }
    EXPECT_TRUE(player.ended());
    EXPECT_NEAR(static_cast<double>(player.frames_rendered() - at),
                static_cast<double>((3 - c.order) * 4 * RowFrames()), 4.0 * 3);
    // The tone starts with pattern 0 (order 1) and holds on; before that
    // there is silence: what sounded before the jump was stopped.
    const double order_seconds = 4 * RowSeconds();
    for (int k = c.order; k < 3; ++k) {
      const float peak = Peak(rest.mono, (k - c.order) * order_seconds, (k - c.order + 1) * order_seconds);
      if (k >= 1 && c.order <= 1) {
        EXPECT_GT(peak, 0.1f) << "order " << k;
      } else {
        EXPECT_EQ(peak, 0.0f) << "order " << k;
      }
    }
  }
}

TEST(PlayPosition, MetersShowEachChannelWithoutChangingTheSound) {
  // Channel 0 at full volume, channel 1 at a quarter, both panned left;
  // channel 2 has nothing to play.
  Song song = ToneSong({At(0, 0, kC4, 1), At(0, 1, kC4, 1, {{effect::kSetVolume, 16}}),
                        Fx(0, 2, effect::kSetVolume, 64)});
  song.pan = 0;
  const std::vector<uint8_t> bytes = song.Build();
  const VrkFile file = ReadVrk(bytes);
  play::SongPlayer plain(file, bytes, play::PlayOptions{kRate});
  play::SongPlayer metered(file, bytes, play::PlayOptions{kRate});
  metered.SetMeters(true);
  std::vector<float> a(2 * 4096), b(2 * 4096);
  ASSERT_EQ(plain.Render(a.data(), 4096), 4096u);
  ASSERT_EQ(metered.Render(b.data(), 4096), 4096u);
  EXPECT_EQ(a, b);
  const std::array<float, 32> peaks = metered.TakePeaks();
  float left_peak = 0;
  for (size_t i = 0; i < 4096; ++i) left_peak = std::max(left_peak, std::fabs(a[2 * i]));
  // Both channels play the same sine in phase: their peaks add up to the
  // mix's, at 4 : 1.
  EXPECT_NEAR(peaks[0] + peaks[1], left_peak, 1e-4);
  EXPECT_NEAR(peaks[0] / peaks[1], 4.0, 1e-3);
  EXPECT_EQ(peaks[2], 0.0f);
  // Taken: the next block starts afresh.
  EXPECT_EQ(metered.TakePeaks()[0], 0.0f);
  EXPECT_EQ(plain.TakePeaks()[0], 0.0f);  // no meters, no peaks
}

TEST(PlayPosition, SkippingTakesTheSongsCourseWithoutSound) {
  // Random songs, with every effect that changes the course: Skip must end
  // where Render ends, having entered as many orders.
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<uint8_t> bytes = RandomSong(seed).Build();
    const VrkFile file = ReadVrk(bytes);
    play::SongPlayer skipped(file, bytes, play::PlayOptions{1000});
    play::SongPlayer rendered(file, bytes, play::PlayOptions{1000});
    std::vector<float> block(2 * 4096);
    const uint64_t limit = 1000ull * 20000;
    while (!skipped.ended() && skipped.frames_rendered() < limit) skipped.Skip(100000);
    while (!rendered.ended() && rendered.frames_rendered() < limit) rendered.Render(block.data(), 4096);
    EXPECT_EQ(skipped.frames_rendered(), rendered.frames_rendered());
    EXPECT_EQ(skipped.orders_played(), rendered.orders_played());
    EXPECT_EQ(skipped.order(), rendered.order());
    EXPECT_EQ(skipped.row(), rendered.row());
  }
}

}  // namespace
}  // namespace vrk::test
