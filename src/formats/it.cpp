// Impulse Tracker modules (layout/it_fields.h).
//
// A song of up to 64 channels; the channels that carry events become VRK
// channels 0, 1, ... in their order. Samples keep their numbers. In
// instrument mode each note is played through its instrument's keyboard:
// the table names the note that sounds and the sample that plays it, and
// the VRK event names that note and that sample.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/formats.h"
#include "formats/shared/it_samples.h"
#include "formats/shared/ping_pong.h"
#include "formats/shared/scream_effects.h"
#include "formats/shared/song_parts.h"
#include "layout/it_fields.h"
#include "platform/fatal.h"
#include "vrk/effects.h"
#include "vrk/pattern.h"
#include "vrk/periods.h"

namespace vrk {

namespace {

using namespace layout::it;

constexpr int kVrkChannels = 32;
// Scream Tracker 3's code: the lineage of Impulse Tracker's commands, and a
// mixer at one level per channel however many channels a song uses, as
// Impulse Tracker's (the MOD code shares the level among the channels). Its
// one pattern loop for the whole song differs from Impulse Tracker's loops
// per channel only where loops on two channels overlap.
constexpr uint16_t kItSourceFormat = 3;
constexpr int kVrkSamples = 255;
constexpr size_t kVrkOrders = 256;
// Order bytes 254 and 255 are markers, so no order names a pattern above 253.
constexpr size_t kReachablePatterns = 254;
// Impulse Tracker writes up to 200 rows a pattern, later trackers up to 1024.
constexpr int kMostRows = 1024;
constexpr uint8_t kMaxVolume = 64;
constexpr uint8_t kFullInstrumentVolume = 128;
constexpr uint16_t kDefaultRate = 8363;
// A VRK period times the frames a second that a note of it plays.
constexpr double kPeriodClock = 428.0 * 8363.0;
constexpr uint8_t kLastNote = 119;  // B-9; C-5 = 60 plays at the sample's rate
constexpr uint8_t kNoteCut = 254;
constexpr uint8_t kNoteOff = 255;              // 120 to 253: note fade
constexpr uint8_t kSpeedCommand = 1;                    // A
constexpr uint8_t kJumpCommand = 2, kBreakCommand = 3;  // B, C
constexpr uint8_t kChannelVolumeCommand = 13;  // M
constexpr uint8_t kSpecialCommand = 19, kNoteCutSubCommand = 0xC;  // S, SCx
constexpr uint8_t kPortaDownCommand = 5, kPortaUpCommand = 6, kTonePortaCommand = 7;  // E, F, G
constexpr uint8_t kOffsetCommand = 15, kTempoCommand = 20;                // O, T
constexpr uint8_t kPlayForwards = 0x9E, kPlayBackwards = 0x9F;           // S9E, S9F

// Prints each kind of loss once per file.
class Losses {
 public:
  explicit Losses(Console& console) : console_(console) {}
  // `line` is a literal: the set keeps views of the texts.
  void Report(std::string_view line) {
    if (reported_.insert(line).second) console_.Warning(line, /*behind_progress=*/true);
  }

 private:
  Console& console_;
  std::set<std::string_view> reported_;
};

// One cell of a packed pattern, after the channel's remembered fields are
// filled in.
struct Cell {
  uint16_t row = 0;
  uint8_t channel = 0;
  std::optional<uint8_t> note, instrument, volume;
  uint8_t command = 0, param = 0;
  bool has_command = false;
};

struct Pattern {
  int rows = kEmptyPatternRows;
  std::vector<Cell> cells;  // in row order
};

// Unpacks a pattern. Decoding stops at the stated row count or where the
// data ends; an event cut by the end of the data is dropped.
Pattern UnpackPattern(std::span<const uint8_t> data, int rows) {
  Pattern p;
  p.rows = rows;
  std::array<uint8_t, kChannels> last_mask{}, last_note{}, last_instrument{}, last_volume{},
      last_command{}, last_param{};
  size_t i = 0;
  int row = 0;
  auto take = [&](uint8_t& value) {
    if (i >= data.size()) return false;
    value = data[i++];
    return true;
  };
  while (row < rows && i < data.size()) {
    const uint8_t lead = data[i++];
    if (lead == 0) {
      ++row;
      continue;
    }
    const size_t ch = static_cast<size_t>((lead - 1) & (kChannels - 1));
    if ((lead & kNewMask) && !take(last_mask[ch])) break;
    const uint8_t mask = last_mask[ch];
    Cell c;
    c.row = static_cast<uint16_t>(row);
    c.channel = static_cast<uint8_t>(ch);
    if ((mask & kMaskNote) && !take(last_note[ch])) break;
    if ((mask & kMaskInstrument) && !take(last_instrument[ch])) break;
    if ((mask & kMaskVolume) && !take(last_volume[ch])) break;
    if ((mask & kMaskCommand) && !(take(last_command[ch]) && take(last_param[ch]))) break;
    if (mask & (kMaskNote | kMaskLastNote)) c.note = last_note[ch];
    if (mask & (kMaskInstrument | kMaskLastInstrument)) c.instrument = last_instrument[ch];
    if (mask & (kMaskVolume | kMaskLastVolume)) c.volume = last_volume[ch];
    if (mask & (kMaskCommand | kMaskLastCommand)) {
      c.has_command = true;
      c.command = last_command[ch];
      c.param = last_param[ch];
    }
    if (c.note || c.instrument || c.volume || c.has_command) p.cells.push_back(c);
  }
  return p;
}

struct Instrument {
  std::array<uint8_t, kKeyboardNotes> note{};    // the note that sounds
  std::array<uint8_t, kKeyboardNotes> sample{};  // 1.., 0 none
  // A note fade ends the note only with a fadeout; a note-off also through
  // the volume envelope's release. Without either the note plays on.
  bool fades = false;
  bool releases = false;
  // How the note dies away after its release (newer records only): the
  // fadeout takes fadeout / 1024 of its volume each tick; a volume envelope
  // held at the end of its sustain loop runs on from there through the
  // nodes that follow (ticks after the release, values 0 to 64), and the
  // fadeout starts at its end, or at once where the envelope loops.
  uint16_t fadeout = 0;
  bool volume_envelope = false;
  bool held_envelope = false;
  bool envelope_loops = false;
  std::vector<std::pair<int, int>> release_nodes;
  uint8_t volume = 128;  // the instrument's global volume, 0 to 128
};

// What the patterns and the data step need to know of a sample.
struct SampleInfo {
  int octaves_up = 0;  // a rate above 16 bits is halved, and its notes play octaves higher
  uint8_t flags = 0;   // 0: no data
  uint8_t convert = 0;
  int scale = 64;  // the sample's own volume, 0 to 64
  uint32_t frames = 0;
  uint32_t data_at = 0;
  // A ping-pong loop over these frames is unrolled into the data.
  bool unrolled = false;
  uint32_t ping_pong_start = 0;
  uint32_t ping_pong_end = 0;
  // The loop the VRK sample carries, in frames of the source (0, 0: none).
  uint32_t loop_start = 0;
  uint32_t loop_end = 0;
  bool ping_pong = false;
  // A copy of a sample behind the module's: the sample (0-based) whose
  // frames it holds backwards, -1 where it holds them forwards with another
  // loop; and how many of the first frames it holds.
  int reverse_of = -1;
  uint32_t copied_frames = 0;
  int reversed_copy = 0;  // the VRK number of this sample's reversed copy, 0 none
  // Where VRK plays a sustain loop: the loop a note-off lets the sample go
  // on to (0, 0: none), whether it is a ping-pong loop, and the VRK sample
  // (0 none) made for a note played backwards to go on with after it: the
  // sample with that loop, reversed where it is a ping-pong loop (and
  // unrolled, where `release_unrolled`).
  bool sustain = false;
  uint32_t release_start = 0, release_end = 0;
  bool release_ping_pong = false;
  bool release_unrolled = false;
  int release_copy = 0;
};

EffectEntry First(uint8_t code, uint8_t param) { return EffectEntry{code, param, false}; }
EffectEntry Second(uint8_t code, uint8_t param) { return EffectEntry{code, param, true}; }
EffectEntry FirstExtended(uint8_t sub_command, uint8_t value) {
  return First(effect::kExtended, effect::ExtendedParam(sub_command, value));
}

// A pan of 0 to 64 as one of VRK's 16 positions.
uint8_t PanPosition(unsigned pan) {
  return static_cast<uint8_t>((std::min(pan, 64u) * 15 + 32) / 64);
}

// Linear slides move the pitch by 768ths of an octave, VRK's by period
// units: at the period a channel plays, the units that change its pitch as
// far.
double PeriodUnits(double period, double units) { return period * (1 - std::exp2(-units / 768.0)); }

uint8_t Rounded(double value, int low, int high) {
  return static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(value)), low, high));
}

// E and F of a song with linear slides, as the Scream Tracker parameter that
// slides as far at `period`: Fx fine slides move 4x units, Ex extra fine
// ones x units, the others 4 units a tick per step.
uint8_t LinearSlideParam(uint8_t x, double period) {
  const uint8_t hi = x >> 4, lo = x & 0x0F;
  if (hi == 0xF || hi == 0xE) {
    const double units = PeriodUnits(period, hi == 0xF ? 4.0 * lo : lo);
    // VRK's extra fine slides move a quarter unit: whichever step holds it.
    if (units * 4 <= 15.5) return static_cast<uint8_t>(0xE0 | Rounded(units * 4, lo ? 1 : 0, 15));
    return static_cast<uint8_t>(0xF0 | Rounded(units, 1, 15));
  }
  return Rounded(PeriodUnits(period, 4.0 * x), 1, 0xDF);
}

// The VRK period of a note byte on a sample of the given C4 rate.
double NotePeriod(uint8_t note, uint16_t rate) {
  const int v = note - 1;
  const int semitones = (v >> 4) * 12 + (v & 15) - 48;
  return 428.0 * 8363.0 / (rate ? rate : kDefaultRate) * std::exp2(-semitones / 12.0);
}

constexpr std::array<uint8_t, 10> kVolumeColumnPortamento = {0, 1, 4, 8, 16, 32, 64, 96, 128, 255};

// The volume column, in the first slot.
// With linear slides, `period` is the VRK period of the channel's note and
// `porta_period` that of the note a portamento starts from; 0 otherwise.
std::optional<EffectEntry> VolumeColumn(uint8_t v, uint8_t& note, double period,
                                        double porta_period) {
  if (v <= 64) return First(effect::kSetVolume, v);
  if (v <= 74) return FirstExtended(effect::kFineVolumeUp, static_cast<uint8_t>(v - 65));
  if (v <= 84) return FirstExtended(effect::kFineVolumeDown, static_cast<uint8_t>(v - 75));
  if (v <= 94) return First(effect::kVolumeSlide, static_cast<uint8_t>((v - 85) << 4));
  if (v <= 104) return First(effect::kVolumeSlide, static_cast<uint8_t>(v - 95));
  // Pitch slides move four times as far as the same value of E or F.
  auto slide = [period](int x) {
    return period > 0 ? Rounded(PeriodUnits(period, 16.0 * x), x ? 1 : 0, 255)
                      : static_cast<uint8_t>(x * 4);
  };
  if (v <= 114) return First(effect::kPortamentoDown, slide(v - 105));
  if (v <= 124) return First(effect::kPortamentoUp, slide(v - 115));
  if (v >= 128 && v <= 192) {
    return First(effect::kSpecial,
                 static_cast<uint8_t>(effect::kSpecialPanBase + PanPosition(v - 128u)));
  }
  if (v >= 193 && v <= 202) {
    note = MarkNote(note);
    const uint8_t speed = kVolumeColumnPortamento[v - 193u];
    return First(effect::kTonePortamento,
                 porta_period > 0 && speed ? Rounded(PeriodUnits(porta_period, 4.0 * speed), 1, 255)
                                           : speed);
  }
  if (v >= 203 && v <= 212) return First(effect::kVibrato, static_cast<uint8_t>(v - 203));
  return std::nullopt;  // 125 to 127 and 213 up do nothing
}

// A row of Cxx as the pattern break's decimal digits in its two nibbles.
uint8_t BreakRow(uint8_t row) {
  const unsigned r = std::min<unsigned>(row, 159);
  return static_cast<uint8_t>((r / 10) << 4 | (r % 10));
}

struct SongState {
  std::vector<int> order_position;              // VRK order of each stored order position, -1 none
  std::array<uint8_t, kChannels> memory{};      // portamento parameters
  std::array<uint8_t, kChannels> instrument{};  // the channel's instrument (instrument mode)
  std::array<int, kChannels> sample{};          // the channel's sample, 0 none
  std::array<uint8_t, kChannels> last_note{};   // the channel's last note, 0..119
  // The channel's volume as the last volume or instrument set it, and
  // whether a note end has set it to 0 since.
  std::array<uint8_t, kChannels> volume{};
  std::array<bool, kChannels> ended{};
  std::array<uint8_t, kChannels> channel_volume{};  // 0 to 64
  // For songs with linear slides: the VRK period of the channel's note (0
  // before the first), and the slide parameter E, F and G share.
  std::array<double, kChannels> period{};
  std::array<uint8_t, kChannels> slide_memory{};
  // A note dying away after a note-off or a note fade: its instrument (0:
  // none), whether a note fade (the envelope held) started it, the volume
  // it had, and the ticks since.
  std::array<uint8_t, kChannels> release_instrument{};
  std::array<bool, kChannels> release_by_fade{};
  std::array<int, kChannels> release_volume{};
  std::array<int, kChannels> release_ticks{};
  uint64_t releasing = 0;  // a bit for each channel whose release_instrument is set
  int speed = 6;  // ticks per row, as the last speed command set it
  int tempo = 125;
  // Notes played backwards (S9F) play the sample's reversed copy. Each
  // channel's note: whether it plays the copy, and the VRK sample the VRK
  // channel holds (-1 unknown), which a note without an instrument plays.
  std::array<bool, kChannels> backwards{};
  std::array<int, kChannels> vrk_sample{};
  // Where the note has got to, so that a turn in its middle can restart it
  // on the other copy: its VRK note and sample, the frame of its VRK sample it started
  // from, when (seconds of song time), its frames per second, and whether
  // that still tells its place: no slide, arpeggio or retrigger since, and
  // no jump, break, pattern loop or uncertain row length (`epoch` counts
  // those).
  std::array<uint8_t, kChannels> vrk_note{};
  std::array<int, kChannels> note_sample{};
  std::array<double, kChannels> note_from{}, note_at{}, note_rate{};
  std::array<bool, kChannels> placeable{};
  std::array<uint32_t, kChannels> note_epoch{};
  // Whether a volume slide has left the channel's volume other than `volume`
  // tells since a cell set it: a restart, which sets it anew, would be heard.
  std::array<bool, kChannels> volume_slid{};
  double clock = 0;  // seconds of song time at the row being converted
  uint32_t epoch = 0;
  // The sample offset each channel's song remembers, and whether an offset
  // of ours has replaced VRK's memory of it since.
  std::array<uint8_t, kChannels> offset_memory{};
  std::array<bool, kChannels> offset_replaced{};
};

// Where a note is in its sample's frames, and which way it moves.
struct SamplePlace {
  bool ended = false;  // past the end of a sample without a loop
  double frame = 0;
  bool backwards = false;
};

// The place of a note at frame `at` of the VRK sample made of `info` (the
// module's sample, or its reversed copy where `copy`), counted as if the
// sample had no loop: its start frame and the frames played since. A
// reversed copy holds the frames up to the loop end backwards, with the loop
// mirrored; an unrolled ping-pong loop runs forwards and backwards in either.
SamplePlace PlaceInSample(const SampleInfo& info, bool copy, double at) {
  const double frames = info.frames;
  if (info.loop_end <= info.loop_start) {
    if (at >= frames) return {true, 0, copy};
    return {false, copy ? frames - 1 - at : at, copy};
  }
  const double start = info.loop_start, end = info.loop_end, span = end - start;
  if (!info.ping_pong) {
    if (!copy) return {false, at < end ? at : start + std::fmod(at - end, span), false};
    return {false, end - 1 - std::fmod(at, span), true};
  }
  // Unrolled: the module's sample runs up to the loop end and back down to
  // the frame after the loop start, over and over; the copy down from the
  // frame before the loop end to the loop start and back up.
  const double turn = 2 * span - 1;
  if (!copy) {
    const double q = at < end + span - 1 ? at : start + std::fmod(at - (end + span - 1), turn);
    return q < end ? SamplePlace{false, q, false} : SamplePlace{false, 2 * end - 1 - q, true};
  }
  const double q = std::fmod(at, turn);
  return q < span ? SamplePlace{false, end - 1 - q, true}
                  : SamplePlace{false, start + q - span, false};
}

// The frame from which the module's sample (or its reversed copy, where
// `copy`) plays on from `place`; none where no VRK sample plays it so.
std::optional<double> FrameInSample(const SampleInfo& info, const SamplePlace& place, bool& copy) {
  copy = place.backwards;
  const double p = place.frame;
  if (info.loop_end <= info.loop_start) return copy ? info.frames - 1 - p : p;
  if (!copy) return p;
  // Backwards below the loop start a loop turns at once: a forward loop
  // to its end, where the copy starts.
  if (p < info.loop_start) return info.ping_pong ? std::nullopt : std::optional<double>(0);
  return info.loop_end - 1 - p;
}

// Starts (an instrument) or ends (0) a channel's release.
void SetRelease(SongState& s, size_t ch, uint8_t release_instrument) {
  s.release_instrument[ch] = release_instrument;
  const uint64_t bit = uint64_t{1} << ch;
  s.releasing = release_instrument != 0 ? (s.releasing | bit) : (s.releasing & ~bit);
}

// The share of the note's volume `t` ticks after its release, and whether
// it stays so from there on.
std::pair<double, bool> ReleaseLevel(const Instrument& ins, bool by_fade, int t) {
  double envelope = 1;
  int fade_from = 0;
  bool envelope_settled = true;
  if (!by_fade && ins.held_envelope && !ins.release_nodes.empty()) {
    const auto& nodes = ins.release_nodes;
    envelope = nodes.back().second / 64.0;
    envelope_settled = t >= nodes.back().first;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (t > nodes[i].first) continue;
      if (i == 0) {
        envelope = nodes[0].second / 64.0;
      } else {
        const auto [t0, v0] = nodes[i - 1];
        const auto [t1, v1] = nodes[i];
        envelope = (v0 + (v1 - v0) * static_cast<double>(t - t0) / std::max(t1 - t0, 1)) / 64.0;
      }
      break;
    }
    if (!ins.envelope_loops) fade_from = nodes.back().first;
  }
  if (ins.fadeout == 0) return {envelope, envelope_settled};
  const double fade = std::clamp(1 - std::max(t - fade_from, 0) * ins.fadeout / 1024.0, 0.0, 1.0);
  return {envelope * fade, fade == 0};
}

class ItConverter {
 public:
  explicit ItConverter(Conversion& conv) : conv_(conv), in_(conv.in), losses_(conv.console) {
    state_.volume.fill(kMaxVolume);
    state_.channel_volume.fill(kMaxVolume);
  }

  void Run();

 private:
  void ReadHeader();
  void ReadOrders();
  void ReadInstruments();
  void ReadSampleHeaders();
  void ReadPatterns();
  void MapChannels();
  void WritePatterns();
  void WriteMessage();
  void WriteSampleData();
  PatternEvent Event(const Cell& c, SongState& s, bool ends_pattern);
  int KeyboardSample(uint8_t instrument, uint8_t note, uint8_t& played) const;
  void Direction(const Cell& c, bool porta, bool sounding, uint8_t& note, uint8_t& instrument,
                 std::optional<EffectEntry>& volume, std::optional<EffectEntry>& command,
                 EffectEntry channel_volume);
  std::vector<bool> SamplesPlayedBackwards() const;
  int AddCopy(size_t sample, bool reversed, uint32_t loop_start, uint32_t loop_end, bool ping_pong);
  void EndRow(std::span<const Cell> cells);
  EffectEntry NextReleaseVolume(size_t ch, bool ends_pattern);
  std::optional<EffectEntry> CommandEntry(uint8_t command, uint8_t x, uint8_t& note, size_t ch,
                                          double period_before);

  Conversion& conv_;
  ByteReader& in_;
  Losses losses_;

  uint16_t order_count_ = 0, instrument_count_ = 0, sample_count_ = 0, pattern_count_ = 0;
  uint16_t compatible_version_ = 0, flags_ = 0, special_ = 0;
  uint16_t message_length_ = 0;
  uint32_t message_at_ = 0;
  bool instrument_mode_ = false;
  bool linear_slides_ = false;
  std::array<uint8_t, kChannels> channel_pan_{}, channel_volume_{};
  std::vector<uint8_t> stored_orders_;
  std::vector<uint8_t> orders_;
  std::vector<uint32_t> instrument_at_, sample_at_, pattern_at_;
  std::vector<Instrument> instruments_;
  std::vector<SampleInfo> samples_;
  std::vector<SampleInfo> copies_;  // reversed copies, VRK samples behind samples_
  std::vector<Pattern> patterns_;
  std::array<int, kChannels> vrk_channel_{};  // -1: the channel carries no event
  SongState state_;
  bool missing_pattern_ = false;
  int sample_max_ = 0;  // the last sample record written
};

// Impulse Tracker plays a channel at full volume at global volume / 128
// times mix volume / 128 of full scale; a player of source format 3 plays
// it at 0.36 times MasterVolume / 64. So MasterVolume = global x mix x 64 /
// (128 x 128 x 0.36) = global x mix x 25 / 2304, rounded: exact up to a mix
// volume of 46 at full global volume, and at most 64, so that a louder song
// plays at 0.36 (Impulse Tracker's usual mix volume 48 asks for 66.7, 0.35 dB
// more; 128 asks for 8.9 dB more). Never rounded to 0, which a player takes
// as a master volume left unset.
uint8_t ItMasterVolume(unsigned global_volume, unsigned mix_volume) {
  const unsigned product = std::min(global_volume, 128u) * std::min(mix_volume, 128u);
  if (product == 0) return 0;
  const unsigned master = (product * 25 + 1152) / 2304;
  return static_cast<uint8_t>(std::clamp(master, 1u, 64u));
}

void ItConverter::ReadHeader() {
  ReadScope scope(in_, "Module header");
  in_.Seek(0);
  std::array<uint8_t, 4> signature{};
  in_.Read(signature);
  if (!std::equal(signature.begin(), signature.end(), kSignature.begin())) {
    throw FatalError("Error: Not an IT module!");
  }
  std::array<uint8_t, kTitleSize> title{};
  in_.Read(title);
  SetText(conv_.header.SongTitle, TitleText(title));
  in_.Seek(kOrderCountAt);
  order_count_ = in_.U16LE();
  instrument_count_ = in_.U16LE();
  sample_count_ = in_.U16LE();
  pattern_count_ = in_.U16LE();
  in_.Seek(kCompatibleVersionAt);
  compatible_version_ = in_.U16LE();
  flags_ = in_.U16LE();
  special_ = in_.U16LE();
  instrument_mode_ = (flags_ & kSongInstruments) && instrument_count_ > 0;
  linear_slides_ = (flags_ & kSongLinearSlides) != 0;

  VrkHeader& h = conv_.header;
  in_.Seek(kGlobalVolumeAt);
  const unsigned global_volume = in_.U8();
  const unsigned mix_volume = in_.U8();
  h.MasterVolume = ItMasterVolume(global_volume, mix_volume);
  h.Tempo = in_.U8();
  h.Bpm = in_.U8();
  h.SourceFormat = kItSourceFormat;
  if (h.Tempo > 0) state_.speed = h.Tempo;
  if (h.Bpm >= 0x20) state_.tempo = h.Bpm;
  in_.Seek(kMessageLengthAt);
  message_length_ = in_.U16LE();
  message_at_ = in_.U32LE();
  in_.Seek(kChannelPansAt);
  in_.Read(channel_pan_);
  in_.Read(channel_volume_);
}

void ItConverter::ReadOrders() {
  {
    ReadScope scope(in_, "Order list");
    in_.Seek(kOrdersAt);
    stored_orders_ = in_.ReadVector(order_count_);
  }
  // The song ends at the first end marker; skip markers go. A jump names a
  // stored position, so each remembers the VRK order it became.
  state_.order_position.assign(stored_orders_.size(), -1);
  for (size_t k = 0; k < stored_orders_.size(); ++k) {
    const uint8_t order = stored_orders_[k];
    if (order == kOrderEnd) break;
    state_.order_position[k] = static_cast<int>(orders_.size());
    if (order == kOrderSkip) continue;
    if (orders_.size() == kVrkOrders) {
      losses_.Report("Warning: Orders beyond the 256th are not converted!");
      state_.order_position[k] = -1;
      break;
    }
    orders_.push_back(order);
  }
  if (orders_.empty()) throw FatalError("Error: The song has no orders!");

  ReadScope scope(in_, "Offset table");
  const uint64_t tables = uint64_t{instrument_count_} + sample_count_ + pattern_count_;
  if (!in_.CanRead(tables * 4)) in_.Fail();
  auto read_offsets = [&](std::vector<uint32_t>& offsets, size_t count) {
    offsets.resize(count);
    for (uint32_t& at : offsets) at = in_.U32LE();
  };
  read_offsets(instrument_at_, instrument_count_);
  read_offsets(sample_at_, sample_count_);
  read_offsets(pattern_at_, pattern_count_);
}

void ItConverter::ReadInstruments() {
  if (!instrument_mode_) return;
  const bool old_records = compatible_version_ < kNewInstrumentVersion;
  // A pattern names instruments by a byte: those beyond 255 never play.
  instruments_.resize(std::min<size_t>(instrument_at_.size(), kMaxInstruments));
  ReadScope scope(in_, "Instrument");
  for (size_t i = 0; i < instruments_.size(); ++i) {
    in_.Seek(instrument_at_[i]);
    const std::vector<uint8_t> r = in_.ReadVector(kInstrumentSize);
    Instrument& ins = instruments_[i];
    for (int n = 0; n < kKeyboardNotes; ++n) {
      ins.note[static_cast<size_t>(n)] = r[kKeyboardAt + 2 * static_cast<size_t>(n)];
      ins.sample[static_cast<size_t>(n)] = r[kKeyboardAt + 2 * static_cast<size_t>(n) + 1];
    }
    const size_t fadeout_at = old_records ? kOldFadeoutAt : kFadeoutAt;
    ins.fades = (r[fadeout_at] | r[fadeout_at + 1]) != 0;
    const uint8_t volume_envelope = old_records ? r[kOldEnvelopeFlagsAt] : r[kEnvelopesAt];
    ins.releases = ins.fades || (volume_envelope & kEnvelopeOn);
    ins.volume_envelope = (volume_envelope & kEnvelopeOn) != 0;
    if (!old_records) {
      ins.fadeout = static_cast<uint16_t>(std::min(r[kFadeoutAt] | r[kFadeoutAt + 1] << 8, 1024));
      const size_t envelope = kEnvelopesAt;
      const size_t count = std::min<size_t>(r[envelope + kEnvelopeNodeCountAt], kEnvelopeMaxNodes);
      const size_t sustain_end = r[envelope + kEnvelopeSustainEndAt];
      ins.held_envelope = (volume_envelope & kEnvelopeOn) && (volume_envelope & kEnvelopeSustainLoop) &&
                          sustain_end < count;
      ins.envelope_loops = (volume_envelope & kEnvelopeLoop) != 0;
      if (ins.held_envelope) {
        auto node = [&](size_t n) {
          const size_t at = envelope + kEnvelopeNodesAt + n * kEnvelopeNodeSize;
          return std::pair<int, int>{r[at + 1] | r[at + 2] << 8, std::min<int>(r[at], 64)};
        };
        const int released_at = node(sustain_end).first;
        for (size_t n = sustain_end; n < count; ++n) {
          const auto [tick, value] = node(n);
          const int after = tick - released_at;
          // Ticks run forwards; a node out of order ends the envelope.
          if (after < 0 || (!ins.release_nodes.empty() && after < ins.release_nodes.back().first)) break;
          ins.release_nodes.push_back({after, value});
        }
      }
    }
    if (old_records) {
      if (r[kOldEnvelopeFlagsAt] & kEnvelopeOn)
        losses_.Report("Warning: Envelopes are not converted!");
      if (r[kOldNewNoteActionAt] != 0) {
        losses_.Report("Warning: New-note actions are not converted!");
      }
      continue;
    }
    for (size_t e = 0; e < 3; ++e) {
      const uint8_t envelope_flags = r[kEnvelopesAt + e * kEnvelopeSize];
      if (!(envelope_flags & kEnvelopeOn)) continue;
      if (e == 2 && (envelope_flags & kPitchEnvelopeFilters)) {
        losses_.Report("Warning: Filters are not converted!");
      } else {
        losses_.Report("Warning: Envelopes are not converted!");
      }
    }
    if (r[kNewNoteActionAt] != 0 || r[kDuplicateCheckAt] != 0) {
      losses_.Report("Warning: New-note actions are not converted!");
    }
    if ((r[kFilterCutoffAt] & 0x80) || (r[kFilterResonanceAt] & 0x80)) {
      losses_.Report("Warning: Filters are not converted!");
    }
    ins.volume = std::min<uint8_t>(r[kInstrumentVolumeAt], 128);
    if (!(r[kInstrumentPanAt] & 0x80)) losses_.Report("Warning: Default pans are not converted!");
    if (r[kRandomVolumeAt] != 0 || r[kRandomPanAt] != 0) {
      losses_.Report("Warning: Random volume and pan variations are not converted!");
    }
  }
}

uint32_t ClampToU32(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFFu));
}

void ItConverter::ReadSampleHeaders() {
  const size_t kept = std::min<size_t>(sample_at_.size(), kVrkSamples);
  if (sample_at_.size() > kept)
    losses_.Report("Warning: Samples beyond the 255th are not converted!");
  samples_.resize(kept);
  ReadScope scope(in_, "Sample header");
  for (size_t i = 0; i < kept; ++i) {
    conv_.console.Progress("Converting Sample Header:", static_cast<long long>(i));
    in_.Seek(sample_at_[i]);
    const std::vector<uint8_t> r = in_.ReadVector(kSampleHeaderSize);
    VrkSampleHeader& s = conv_.SampleHeaders[i];
    if (!std::equal(kSampleSignature.begin(), kSampleSignature.end(), r.begin())) continue;
    std::span<const uint8_t> record(r);
    auto u32 = [&](size_t at) {
      return uint32_t{r[at]} | uint32_t{r[at + 1]} << 8 | uint32_t{r[at + 2]} << 16 |
             uint32_t{r[at + 3]} << 24;
    };
    SetText(s.Name, TitleText(record.subspan(kSampleNameAt, 26)));
    SetText(s.FileName, TitleText(record.subspan(kSampleFileNameAt, 12)));
    const uint8_t flags = r[kSampleFlagsAt];
    SampleInfo& info = samples_[i];
    info.convert = r[kSampleConvertAt];
    info.scale = std::min<int>(r[kSampleGlobalVolumeAt], 64);
    info.data_at = u32(kSampleDataAt);
    s.Volume = std::min(r[kSampleVolumeAt], kMaxVolume);
    s.Flags = VrkSampleHeader::kHasVolume;
    if (flags & kSampleSixteenBit) s.Flags |= VrkSampleHeader::kSixteenBit;
    if (flags & kSampleStereo) s.Flags |= VrkSampleHeader::kStereo;
    if (r[kSamplePanAt] & 0x80) losses_.Report("Warning: Default pans are not converted!");
    if (r[kSampleVibratoAt + 1] != 0) losses_.Report("Warning: Sample vibrato is not converted!");

    // The rate of C-5 is VRK's C4 rate; one that does not fit 16 bits is
    // halved, and the sample's notes are raised by as many octaves.
    uint32_t rate = u32(kSampleRateAt);
    if (rate == 0) rate = kDefaultRate;
    while (rate > 0xFFFF) {
      rate = (rate + 1) / 2;
      ++info.octaves_up;
    }
    s.C4Rate = static_cast<uint16_t>(rate);

    const uint32_t frames = (flags & kSampleHasData) ? u32(kSampleLengthAt) : 0;
    info.frames = frames;
    if (frames > 0) info.flags = flags;
    const uint64_t frame_bytes = (flags & kSampleSixteenBit) ? 2 : 1;
    const uint64_t channels = (flags & kSampleStereo) ? 2 : 1;
    s.Length = ClampToU32(frames * frame_bytes * channels);

    // VRK loops forward and has no sustain loop. The sustain loop is what
    // plays while a note is held, which is how a VRK note plays.
    uint32_t loop_start = u32(kSampleLoopAt), loop_end = u32(kSampleLoopAt + 4);
    bool loops = (flags & kSampleLoops) != 0;
    bool ping_pong = (flags & kSamplePingPong) != 0;
    if (flags & kSampleSustainLoops) {
      losses_.Report("Warning: Sustain loops are converted as plain loops!");
      info.sustain = true;
      if (loops && loop_start < std::min(loop_end, frames)) {
        info.release_start = loop_start;
        info.release_end = std::min(loop_end, frames);
        info.release_ping_pong = ping_pong;
      }
      loop_start = u32(kSampleSustainAt);
      loop_end = u32(kSampleSustainAt + 4);
      loops = true;
      ping_pong = (flags & kSampleSustainPingPong) != 0;
    }
    loop_end = std::min(loop_end, frames);
    if (loops && loop_start < loop_end) {
      info.loop_start = loop_start;
      info.loop_end = loop_end;
      s.Flags |= VrkSampleHeader::kLoops;
      s.LoopStart = ClampToU32(loop_start * frame_bytes);
      s.LoopEnd = ClampToU32(loop_end * frame_bytes);
      // A loop played back and forth is carried unrolled, when the unrolled
      // sample is small enough.
      const std::optional<UnrolledLoop> unrolled =
          ping_pong ? UnrolledShape(loop_start, loop_end, PingPongTurn::kRepeatLast, frame_bytes, channels)
                    : std::nullopt;
      if (unrolled) {
        info.unrolled = true;
        info.ping_pong = true;
        info.ping_pong_start = loop_start;
        info.ping_pong_end = loop_end;
        s.Length = ClampToU32(unrolled->frames * frame_bytes * channels);
        s.LoopEnd = ClampToU32(unrolled->loop_end * frame_bytes);
      } else if (ping_pong) {
        losses_.Report("Warning: Ping-pong loops are played forward!");
      }
    }
  }
  const std::vector<bool> backwards = SamplesPlayedBackwards();
  for (size_t i = 0; i < kept; ++i) {
    if (!backwards[i] || samples_[i].flags == 0 || conv_.SampleHeaders[i].Length == 0) continue;
    if (kept + copies_.size() == kVrkSamples) {
      losses_.Report("Warning: Samples played backwards beyond the 255th sample play forwards!");
      break;
    }
    SampleInfo& info = samples_[i];
    info.reversed_copy = AddCopy(i, true, info.loop_start, info.loop_end, info.ping_pong);
    // Where VRK plays the sustain loop, a note-off lets the note go on with
    // the sample's other loop or to its end: the sample itself where that
    // loop is the same forward loop, else one more copy where there is room
    // (where there is none, the note plays on as it does forwards).
    if (!info.sustain || info.loop_start >= info.loop_end) continue;
    if (!info.release_ping_pong && !info.ping_pong && info.release_start == info.loop_start &&
        info.release_end == info.loop_end) {
      info.release_copy = static_cast<int>(i + 1);
    } else if (kept + copies_.size() < kVrkSamples) {
      info.release_copy = AddCopy(i, info.release_ping_pong, info.release_start, info.release_end,
                                  info.release_ping_pong);
      info.release_unrolled = copies_.back().ping_pong;
    }
  }
  sample_max_ = conv_.WriteSampleHeaders(kept + copies_.size());
  conv_.console.EndProgress();
}

// The samples that notes play backwards: those that a channel plays where
// S9F stands, in a pass over the orders as the song plays them, and then
// over the patterns no order plays, which are converted too.
std::vector<bool> ItConverter::SamplesPlayedBackwards() const {
  std::vector<bool> needed(samples_.size());
  const bool any = std::any_of(patterns_.begin(), patterns_.end(), [](const Pattern& p) {
    return std::any_of(p.cells.begin(), p.cells.end(), [](const Cell& c) {
      return c.has_command && c.command == kSpecialCommand && c.param == kPlayBackwards;
    });
  });
  if (!any) return needed;
  // The channel's sample, and the one its playing note plays.
  std::array<int, kChannels> sample{}, note_sample{};
  std::array<uint8_t, kChannels> instrument{}, last_note{};
  std::vector<size_t> walk(orders_.begin(), orders_.end());
  std::vector<bool> in_orders(patterns_.size());
  for (const uint8_t order : orders_) {
    if (order < in_orders.size()) in_orders[order] = true;
  }
  for (size_t p = 0; p < patterns_.size(); ++p) {
    if (!in_orders[p]) walk.push_back(p);
  }
  for (const size_t p : walk) {
    if (p >= patterns_.size()) continue;
    for (const Cell& c : patterns_[p].cells) {
      const size_t ch = c.channel;
      const bool has_instrument = c.instrument && *c.instrument != 0;
      if (has_instrument && instrument_mode_) instrument[ch] = *c.instrument;
      if (has_instrument && !instrument_mode_) sample[ch] = *c.instrument;
      const bool has_note = c.note && *c.note <= kLastNote;
      if (instrument_mode_ && (has_note || (has_instrument && !c.note))) {
        // The keyboard's sample for the note, or for the last note where an
        // instrument stands alone.
        uint8_t sounding = 0;
        const int k = KeyboardSample(instrument[ch], has_note ? *c.note : last_note[ch], sounding);
        if (k > 0 && k <= static_cast<int>(samples_.size())) sample[ch] = k;
      }
      if (has_note) {
        last_note[ch] = *c.note;
        note_sample[ch] = sample[ch];
      }
      const int k = note_sample[ch];
      if (c.has_command && c.command == kSpecialCommand && c.param == kPlayBackwards && k > 0 &&
          k <= static_cast<int>(needed.size())) {
        needed[static_cast<size_t>(k - 1)] = true;
      }
    }
  }
  return needed;
}

// A further VRK sample behind the module's (its number returned) with the
// frames of `sample` and the loop given in its frames (none where start is
// not below end), unrolled where it is a ping-pong loop. A reversed one
// holds the frames up to the loop end backwards, the loop mirrored: played
// forwards from its start it sounds as the sample played backwards from the
// frame before its loop end.
int ItConverter::AddCopy(size_t sample, bool reversed, uint32_t loop_start, uint32_t loop_end,
                         bool ping_pong) {
  const SampleInfo& source = samples_[sample];
  const size_t number = samples_.size() + copies_.size();  // 0-based
  VrkSampleHeader h = conv_.SampleHeaders[sample];
  SampleInfo copy = source;
  const bool loops = loop_start < loop_end;
  copy.reverse_of = reversed ? static_cast<int>(sample) : -1;
  copy.copied_frames = reversed && loops ? loop_end : source.frames;
  copy.loop_start = reversed ? 0 : loop_start;
  copy.loop_end = reversed ? loop_end - loop_start : loop_end;
  copy.unrolled = copy.ping_pong = false;
  const uint64_t frame_bytes = (source.flags & kSampleSixteenBit) ? 2 : 1;
  const uint64_t channels = (source.flags & kSampleStereo) ? 2 : 1;
  h.Length = ClampToU32(uint64_t{copy.copied_frames} * frame_bytes * channels);
  h.Flags = static_cast<uint8_t>(h.Flags & ~VrkSampleHeader::kLoops);
  h.LoopStart = h.LoopEnd = 0;
  if (loops) {
    h.Flags |= VrkSampleHeader::kLoops;
    h.LoopStart = ClampToU32(copy.loop_start * frame_bytes);
    h.LoopEnd = ClampToU32(copy.loop_end * frame_bytes);
    const std::optional<UnrolledLoop> unrolled =
        ping_pong ? UnrolledShape(copy.loop_start, copy.loop_end, PingPongTurn::kRepeatLast,
                                  frame_bytes, channels)
                  : std::nullopt;
    if (unrolled) {
      copy.unrolled = copy.ping_pong = true;
      copy.ping_pong_start = copy.loop_start;
      copy.ping_pong_end = copy.loop_end;
      h.Length = ClampToU32(unrolled->frames * frame_bytes * channels);
      h.LoopEnd = ClampToU32(unrolled->loop_end * frame_bytes);
    }
  }
  conv_.SampleHeaders[number] = h;
  copies_.push_back(copy);
  return static_cast<int>(number + 1);
}

void ItConverter::ReadPatterns() {
  const size_t count = std::min<size_t>(pattern_at_.size(), kReachablePatterns);
  // A song without patterns plays one empty pattern.
  patterns_.resize(std::max<size_t>(count, 1));
  ReadScope scope(in_, "Pattern");
  for (size_t p = 0; p < count; ++p) {
    if (pattern_at_[p] == 0) continue;  // an empty pattern of 64 rows
    in_.Seek(pattern_at_[p]);
    const uint16_t length = in_.U16LE();
    const uint16_t rows = in_.U16LE();
    in_.Skip(kPatternHeaderSize - 4);
    const std::vector<uint8_t> data =
        in_.ReadVector(static_cast<size_t>(std::min<uint64_t>(length, in_.Remaining())));
    if (rows > kMostRows)
      losses_.Report("Warning: Pattern rows beyond the 1024th are not converted!");
    patterns_[p] = UnpackPattern(data, std::min<int>(rows, kMostRows));
  }
}

void ItConverter::MapChannels() {
  std::array<bool, kChannels> used{};
  for (const Pattern& p : patterns_) {
    for (const Cell& c : p.cells) {
      if (!(channel_pan_[c.channel] & kChannelOff)) used[c.channel] = true;
    }
  }
  int next = 0;
  const bool stereo = (flags_ & kSongStereo) != 0;
  for (size_t ch = 0; ch < kChannels; ++ch) {
    vrk_channel_[ch] = -1;
    if (!used[ch]) continue;
    if (next == kVrkChannels) throw FatalError("Error: More than 32 channels carry events!");
    vrk_channel_[ch] = next;
    const uint8_t pan = channel_pan_[ch];
    conv_.ChannelPans[static_cast<size_t>(next)] =
        !stereo || pan == kPanSurround ? 8 : PanPosition(pan);
    state_.channel_volume[ch] = std::min(channel_volume_[ch], kMaxVolume);
    ++next;
  }
}

// The commands the shared mapping has no entry for, or maps otherwise than
// Impulse Tracker plays them, are taken here first.
std::optional<EffectEntry> ItConverter::CommandEntry(uint8_t command, uint8_t x, uint8_t& note,
                                                     size_t ch, double period_before) {
  uint8_t& memory = state_.memory[ch];
  const double period = state_.period[ch];
  if (linear_slides_ && period > 0) {
    // Slides by 768ths of an octave become period slides at the note the
    // channel plays; the parameter the three share is kept as written.
    uint8_t& written = state_.slide_memory[ch];
    uint8_t unused = 0;
    if (command == kPortaDownCommand || command == kPortaUpCommand) {
      if (x == 0) x = written;
      if (x == 0) return std::nullopt;
      written = x;
      return ConvertScreamCommand(command, LinearSlideParam(x, period), note, unused);
    }
    if (command == kTonePortaCommand) {
      if (x != 0) written = x;
      const uint8_t speed =
          x == 0
              ? 0
              : Rounded(PeriodUnits(period_before > 0 ? period_before : period, 4.0 * x), 1, 255);
      return ConvertScreamCommand(command, speed, note, unused);
    }
  }
  auto lost = [&](std::string_view line) -> std::optional<EffectEntry> {
    losses_.Report(line);
    return std::nullopt;
  };
  switch (command) {
    case 0: return std::nullopt;
    case 2: {  // B: to the VRK order of the stored position; past the song's end, to its start
      const int target = x < state_.order_position.size() ? state_.order_position[x] : -1;
      return Second(effect::kPositionJump,
                    static_cast<uint8_t>(
                        target < 0 || target >= static_cast<int>(orders_.size()) ? 0 : target));
    }
    case 3: return Second(effect::kPatternBreak, BreakRow(x));  // C: the row in hex
    case 14: return lost("Warning: Effect Nxy (channel volume slide) is not converted!");
    case 16: return lost("Warning: Effect Pxy (pan slide) is not converted!");
    case 19:
      switch (x >> 4) {
        case 0x0:
        case 0x2: return std::nullopt;  // no meaning
        case 0x5: return lost("Warning: Effect S5x (panbrello waveform) is not converted!");
        case 0x6: return lost("Warning: Effect S6x (fine pattern delay) is not converted!");
        case 0x7:
          return lost(
              "Warning: Effect S7x (new-note action and envelope control) is not converted!");
        case 0x9:
          if (x == 0x91) return Second(effect::kSpecial, effect::kSpecialSurround);
          if (x == kPlayForwards || x == kPlayBackwards) return std::nullopt;  // Direction()
          return lost("Warning: Effect S9x (sound control) is not converted!");
        case 0xA: return lost("Warning: Effect SAx (high sample offset) is not converted!");
        case 0xF: return lost("Warning: Effect SFx (MIDI macro) is not converted!");
        default: break;
      }
      break;
    case 20:  // T: below 0x20 a tempo slide
      if (x < 0x20) return lost("Warning: Effect T0x/T1x (tempo slide) is not converted!");
      break;
    case 21: {  // U: a vibrato four times finer than H
      const uint8_t depth = static_cast<uint8_t>(((x & 0x0F) + 2) / 4);
      return Second(
          effect::kVibrato,
          static_cast<uint8_t>((x & 0xF0) | ((x & 0x0F) != 0 ? std::max<uint8_t>(depth, 1) : 0)));
    }
    case 22: x = static_cast<uint8_t>(std::min<unsigned>(x, 128) / 2); break;  // V: 0 to 128
    case 23: return lost("Warning: Effect Wxy (global volume slide) is not converted!");
    case 24:  // X: pan 0 to 255
      return Second(effect::kSpecial,
                    static_cast<uint8_t>(effect::kSpecialPanBase + Rounded(x * 15 / 255.0, 0, 15)));
    case 25: return lost("Warning: Effect Yxy (panbrello) is not converted!");
    case 26: return lost("Warning: Effect Zxx (MIDI macro) is not converted!");
    default:
      if (command > 26) return lost("Warning: Effect beyond Z is not converted!");
      break;
  }
  return ConvertScreamCommand(command, x, note, memory);
}

// The volume of a dying note for the coming row, sampled in the middle of
// the row; on a row after which the song goes elsewhere than to the start
// of the next order's pattern, the note ends.
EffectEntry ItConverter::NextReleaseVolume(size_t ch, bool ends_pattern) {
  SongState& s = state_;
  const Instrument& ins = instruments_[s.release_instrument[ch] - 1u];
  const int speed = std::max(s.speed, 1);
  const auto [level, settled] = ReleaseLevel(ins, s.release_by_fade[ch], s.release_ticks[ch] + speed / 2);
  s.release_ticks[ch] += speed;
  const long volume = ends_pattern ? 0 : std::lround(s.release_volume[ch] * level);
  if (volume == 0 || settled) SetRelease(s, ch, 0);
  return First(effect::kSetVolume, static_cast<uint8_t>(std::clamp(volume, 0L, 64L)));
}

// The sample (0 none) and note that an instrument's keyboard gives for a
// note.
int ItConverter::KeyboardSample(uint8_t instrument, uint8_t note, uint8_t& played) const {
  if (instrument == 0 || instrument > instruments_.size()) return 0;
  const Instrument& ins = instruments_[instrument - 1u];
  played = std::min(ins.note[note], kLastNote);
  return ins.sample[note];
}

// Whether a cell moves its channel's note otherwise than at the pitch of
// its note: slides, an arpeggio, a retrigger or a note delay. A vibrato
// swings around the note's pitch and keeps its place on average.
bool MovesPlace(const Cell& c) {
  const uint8_t v = c.volume.value_or(0);
  if ((v >= 105 && v <= 124) || (v >= 193 && v <= 202)) return true;  // slides, portamento
  if (!c.has_command) return false;
  switch (c.command) {
    case kPortaDownCommand:
    case kPortaUpCommand:
    case kTonePortaCommand:
    case 10:  // J arpeggio
    case 12:  // L tone portamento and volume slide
    case 17:  // Q retrigger
      return true;
    case kSpecialCommand: return (c.param >> 4) == 0xD;  // SDx note delay
    default: return false;
  }
}

// Whether a cell slides its channel's volume away from the volume set.
bool SlidesVolume(const Cell& c) {
  const uint8_t v = c.volume.value_or(0);
  if (v >= 65 && v <= 104) return true;  // fine and plain volume slides
  if (!c.has_command) return false;
  switch (c.command) {
    case 4:   // D
    case 11:  // K vibrato and volume slide
    case 12:  // L tone portamento and volume slide
      return true;
    case 17: return (c.param >> 4) != 0 && (c.param >> 4) != 8;  // Q with a volume change
    default: return false;
  }
}

// S9F plays the channel's note backwards, S9E forwards. A new note plays
// forwards unless S9F is on its row: then it starts from its last frame (the
// one before the loop end, where the sample loops) and names the sample's
// reversed copy. A note alone does not keep the direction, nor does an
// instrument alone change it.
//
// A turn in the middle of a note restarts it on the other copy at the
// mirrored place, as far as the song time since the note's start tells it:
// the offset takes the effect slot of the S9x that asked for the turn, and
// the volume slot, where the cell leaves it empty, restores the channel's
// volume, which naming a sample resets. An offset counts 256 frames, so the
// note goes on within 128 frames of its place. Where the place is not known,
// a tone portamento on the row must keep the note, or a volume slide has
// left a volume that the restart would not keep, the note plays on.
void ItConverter::Direction(const Cell& c, bool porta, bool sounding, uint8_t& note,
                            uint8_t& instrument, std::optional<EffectEntry>& volume,
                            std::optional<EffectEntry>& command, EffectEntry channel_volume) {
  SongState& s = state_;
  const size_t ch = c.channel;
  const bool turn = c.has_command && c.command == kSpecialCommand &&
                    (c.param == kPlayForwards || c.param == kPlayBackwards);
  const bool to_backwards = turn && c.param == kPlayBackwards;
  const int stored = static_cast<int>(samples_.size());
  // The sample a new note plays, or the one the playing note plays: an
  // instrument alone does not change that.
  const bool starts = note != kNoNote && !(porta && IsMarked(note));
  const int sample = starts ? s.sample[ch] : s.note_sample[ch];
  const SampleInfo* info =
      sample > 0 && sample <= stored ? &samples_[static_cast<size_t>(sample - 1)] : nullptr;
  if (info && info->flags == 0) info = nullptr;  // no data
  auto no_room = [&] {
    losses_.Report("Warning: Samples played backwards beyond the 255th sample play forwards!");
  };
  // Names the VRK sample where the cell does or the VRK channel holds
  // another copy (or one not known): a note alone plays the one it holds.
  auto name = [&](int vrk) {
    const int held = s.vrk_sample[ch];
    if (instrument == 0 && vrk != held && (vrk > stored || held > stored || held < 0)) {
      instrument = static_cast<uint8_t>(vrk);
      if (!volume) volume = channel_volume;
    } else if (instrument != 0) {
      instrument = static_cast<uint8_t>(vrk);
    }
    s.vrk_sample[ch] = vrk;
  };

  if ((c.instrument && *c.instrument != 0) || (c.volume && *c.volume <= kMaxVolume))
    s.volume_slid[ch] = false;
  if (SlidesVolume(c)) s.volume_slid[ch] = true;

  if (starts) {
    s.note_sample[ch] = sample;
    bool backwards = to_backwards && info;
    if (backwards && info->reversed_copy == 0) {
      no_room();
      backwards = false;
    }
    s.backwards[ch] = backwards;
    if (info) name(backwards ? info->reversed_copy : sample);
    else if (instrument != 0) s.vrk_sample[ch] = instrument;
    s.vrk_note[ch] = static_cast<uint8_t>(((note - 1) & 0x7F) + 1);
    const bool offset = c.has_command && c.command == kOffsetCommand;
    s.note_from[ch] = offset ? s.offset_memory[ch] * 256.0 : 0;
    s.note_at[ch] = s.clock;
    s.note_rate[ch] = s.period[ch] > 0 ? kPeriodClock / s.period[ch] : 0;
    s.note_epoch[ch] = s.epoch;
    s.placeable[ch] = !MovesPlace(c);
    return;
  }
  // An instrument alone or with a tone portamento: VRK holds the sample it
  // names, unless the portamento keeps the playing one.
  if (instrument != 0) s.vrk_sample[ch] = porta && !copies_.empty() ? -1 : instrument;
  if (MovesPlace(c)) s.placeable[ch] = false;
  // A note-off lets the sample go on from its sustain loop to its other
  // loop, or to its end: a note played backwards goes on backwards where
  // that loop is a ping-pong one, forwards otherwise.
  const bool release = c.note == kNoteOff && s.backwards[ch] && info && info->release_copy != 0;
  if (!(turn || release) || !sounding || s.ended[ch] || !info) return;

  auto lost = [&] {
    losses_.Report(
        "Warning: Effect S9E/S9F (play direction) in the middle of a note is not converted where "
        "the note's place or volume is unknown!");
  };
  if (porta || !s.placeable[ch] || s.note_epoch[ch] != s.epoch || s.note_rate[ch] <= 0 ||
      s.volume_slid[ch]) {
    if (turn) lost();
    return;
  }
  const double at = s.note_from[ch] + (s.clock - s.note_at[ch]) * s.note_rate[ch];
  if (!std::isfinite(at)) {
    if (turn) lost();
    return;
  }
  const SamplePlace place = PlaceInSample(*info, s.backwards[ch], at);
  if (place.ended) return;
  bool copy = false;
  std::optional<double> frame;
  int vrk = 0;
  if (release) {
    // Forwards in a ping-pong loop it would need one more copy.
    if (info->release_ping_pong && !place.backwards) return;
    SampleInfo after = *info;
    after.loop_start = info->release_start;
    after.loop_end = info->release_end;
    after.ping_pong = info->release_unrolled;
    frame = FrameInSample(after, {false, place.frame, info->release_ping_pong}, copy);
    vrk = info->release_copy;
  } else {
    if (place.backwards == to_backwards) return;
    if (to_backwards && info->reversed_copy == 0) {
      no_room();
      return;
    }
    frame = FrameInSample(*info, {false, place.frame, to_backwards}, copy);
    vrk = copy ? info->reversed_copy : sample;
  }
  const long offset = frame ? std::lround(*frame / 256) : -1;
  if (offset < 0 || offset > 255) {
    if (turn) lost();
    return;
  }
  note = s.vrk_note[ch];
  instrument = 0;
  s.vrk_sample[ch] = -1;  // named in any case
  name(vrk);
  command.reset();
  if (offset > 0) {
    command = Second(effect::kSampleOffset, static_cast<uint8_t>(offset));
    s.offset_replaced[ch] = true;
  }
  s.backwards[ch] = copy;
  s.note_from[ch] = static_cast<double>(offset * 256);
  s.note_at[ch] = s.clock;
  // The sample a release goes on with has loops of its own.
  if (release) s.placeable[ch] = false;
}

PatternEvent ItConverter::Event(const Cell& c, SongState& s, bool ends_pattern) {
  PatternEvent event;
  event.channel = static_cast<uint8_t>(vrk_channel_[c.channel]);
  const size_t ch = c.channel;
  uint8_t note = kNoNote;
  uint8_t instrument = 0;
  bool silence = false;
  const double period_before = s.period[ch];
  // Whether a note sounds on the channel as far as the patterns tell: one
  // has played, and no note end has stopped it since.
  const bool sounding = period_before > 0 && !s.ended[ch];
  const int sample_before = s.sample[ch];
  bool porta = false;  // a tone portamento in either column
  bool released = false;
  if (c.has_command && c.command == kSpeedCommand && c.param > 0) s.speed = c.param;
  if (c.has_command && c.command == kTempoCommand && c.param >= 0x20) s.tempo = c.param;

  if (c.instrument && *c.instrument != 0) {
    if (instrument_mode_) {
      s.instrument[ch] = *c.instrument;
    } else {
      s.sample[ch] = *c.instrument;
      instrument = *c.instrument;
    }
  }
  auto keyboard = [&](uint8_t n, uint8_t& played) {
    return KeyboardSample(s.instrument[ch], n, played);
  };

  if (c.note && *c.note <= kLastNote) {
    uint8_t played = *c.note;
    s.last_note[ch] = *c.note;
    int sample = s.sample[ch];
    if (instrument_mode_) {
      sample = keyboard(*c.note, played);
      // A note names its sample when the instrument does or the keyboard
      // changes the channel's sample.
      if (sample > 0 && sample <= kVrkSamples && (c.instrument || sample != s.sample[ch])) {
        instrument = static_cast<uint8_t>(sample);
      }
    }
    if (instrument_mode_ && (sample <= 0 || sample > static_cast<int>(samples_.size()))) {
      // No sample for this key: the note does not play.
      instrument = 0;
    } else {
      s.sample[ch] = sample;
      const bool known = sample > 0 && sample <= static_cast<int>(samples_.size());
      const int shift = known ? samples_[static_cast<size_t>(sample - 1)].octaves_up : 0;
      note = NoteByte(played / 12 - 1 + shift, played % 12);
      if (known)
        s.period[ch] =
            NotePeriod(note, conv_.SampleHeaders[static_cast<size_t>(sample - 1)].C4Rate);
    }
  } else if (c.note) {
    // A note cut ends the note. VRK has no release: a note-off or a note fade
    // that starts one ends the note too; one that does not changes nothing.
    const uint8_t i = s.instrument[ch];
    const Instrument* ins =
        instrument_mode_ && i != 0 && i <= instruments_.size() ? &instruments_[i - 1u] : nullptr;
    const bool releases = ins && (*c.note == kNoteOff ? ins->releases : ins->fades);
    // A note fade fades the note out; a note-off fades it out where no
    // volume envelope shapes it, and runs a held envelope on from its
    // sustain loop. VRK has no release: the volumes of the rows that follow
    // carry it. Other releases end the note at once.
    const bool by_fade = *c.note != kNoteOff;
    released = releases && (by_fade ? ins->fadeout > 0 : ins->held_envelope || (!ins->volume_envelope && ins->fadeout > 0));
    if (*c.note == kNoteCut || (releases && !released)) silence = true;
    if (releases && !released) losses_.Report("Warning: Note-off and note-fade end their notes at once!");
    if (released) s.release_by_fade[ch] = by_fade;
  } else if (instrument_mode_ && c.instrument && *c.instrument != 0) {
    // An instrument alone restarts the volume of the sample its keyboard
    // gives for the channel's last note.
    uint8_t played = 0;
    const int sample = keyboard(s.last_note[ch] <= kLastNote ? s.last_note[ch] : 60, played);
    if (sample > 0 && sample <= static_cast<int>(samples_.size())) {
      instrument = static_cast<uint8_t>(sample);
      s.sample[ch] = sample;
    }
  }

  // VRK has one volume per channel where Impulse Tracker multiplies the
  // note's volume by the channel's own (Mxx, and the header's) and by the
  // instrument's global volume: a channel below full volume, or a note of
  // an instrument below it, has its volumes set scaled by both, and a change
  // of the channel volume sets the playing note's volume anew.
  const bool channel_volume_set = c.has_command && c.command == kChannelVolumeCommand;
  if (channel_volume_set) {
    s.channel_volume[ch] = std::min(c.param, kMaxVolume);
  }
  const uint8_t channel_volume = s.channel_volume[ch];
  const uint8_t instrument_volume =
      instrument_mode_ && s.instrument[ch] != 0 && s.instrument[ch] <= instruments_.size()
          ? instruments_[s.instrument[ch] - 1u].volume
          : kFullInstrumentVolume;
  const int level = channel_volume * instrument_volume;
  constexpr int kFullLevel = kMaxVolume * kFullInstrumentVolume;
  auto scaled = [level](uint8_t v) {
    return First(effect::kSetVolume, static_cast<uint8_t>(v * level / kFullLevel));
  };

  // An ended note set the channel's volume to 0, where Impulse Tracker
  // stops the note and keeps the volume: the next note without an
  // instrument gets its volume back.
  std::optional<EffectEntry> volume;
  if (instrument != 0 && static_cast<size_t>(instrument) <= samples_.size()) {
    s.volume[ch] = conv_.SampleHeaders[instrument - 1u].Volume;
    s.ended[ch] = false;
    if (level < kFullLevel) volume = scaled(s.volume[ch]);
  }
  if (silence) {
    volume = First(effect::kSetVolume, 0);
    s.ended[ch] = true;
  } else if ((note != kNoNote && s.ended[ch]) || (channel_volume_set && !volume)) {
    volume = scaled(s.volume[ch]);
    s.ended[ch] = false;
  }
  if (c.volume) {
    const double period = linear_slides_ ? s.period[ch] : 0;
    const double porta_period = linear_slides_ && period_before > 0 ? period_before : period;
    const std::optional<EffectEntry> column = VolumeColumn(*c.volume, note, period, porta_period);
    // A tone portamento where no note sounds is dropped below.
    porta = column && column->code == effect::kTonePortamento;
    const bool slides = sounding && !(instrument != 0 && instrument != sample_before);
    if (column && (slides || !porta)) volume = column;
    if (*c.volume <= kMaxVolume) {
      s.volume[ch] = *c.volume;
      volume = scaled(*c.volume);
    }
  }
  // A release goes on until a note, an instrument or a volume of a cell
  // takes the channel over.
  if (c.note || c.instrument || c.volume || channel_volume_set) SetRelease(s, ch, 0);
  if (released) {
    SetRelease(s, ch, s.instrument[ch]);
    s.release_volume[ch] = s.ended[ch] ? 0 : s.volume[ch] * level / kFullLevel;
    s.release_ticks[ch] = 0;
    s.ended[ch] = true;
    volume = NextReleaseVolume(ch, ends_pattern);
  } else if (s.release_instrument[ch] != 0 && !volume) {
    volume = NextReleaseVolume(ch, ends_pattern);
  }

  std::optional<EffectEntry> command;
  if (c.has_command && !channel_volume_set) {
    command = CommandEntry(c.command, c.param, note, ch, period_before);
    // A note cut stops the note as the note cut column does.
    if (c.command == kSpecialCommand && (c.param >> 4) == kNoteCutSubCommand) s.ended[ch] = true;
  }
  // A tone portamento where no note sounds plays its note as any other: a
  // VRK channel whose note was cut still holds it, silent, and would slide it.
  // Nor does it slide into another sample: Impulse Tracker plays the new
  // sample, where VRK would slide the old one.
  const bool new_sample = instrument != 0 && instrument != sample_before;
  porta = porta || (command && (command->code == effect::kTonePortamento ||
                                command->code == effect::kTonePortaVolumeSlide));
  if ((!sounding || new_sample) && porta && IsMarked(note)) {
    note = static_cast<uint8_t>(((note - 1) & 0x7F) + 1);
    auto unslide = [](std::optional<EffectEntry>& e) {
      if (!e) return;
      if (e->code == effect::kTonePortamento) e.reset();
      else if (e->code == effect::kTonePortaVolumeSlide) e->code = effect::kVolumeSlide;
    };
    unslide(volume);
    unslide(command);
  }

  if (c.has_command && c.command == kOffsetCommand && command &&
      command->code == effect::kSampleOffset) {
    // An offset of ours took VRK's memory of the song's: the song's again.
    if (c.param != 0) {
      s.offset_memory[ch] = c.param;
      s.offset_replaced[ch] = false;
    } else if (s.offset_replaced[ch]) {
      if (s.offset_memory[ch] != 0) command->param = s.offset_memory[ch];
      else command.reset();
    }
  }
  Direction(c, porta, sounding, note, instrument, volume, command, scaled(s.volume[ch]));

  if (note != kNoNote || instrument != 0) event.SetNote(note, instrument);
  if (volume) event.AddEffect(volume->code, volume->param, false);
  if (command) event.AddEffect(command->code, command->param, true);
  return event;
}

// Song time moves on by the row's ticks. Where the song may leave the order
// of the rows (a jump, a break, a pattern loop) or the ticks are not known
// (a fine pattern delay, a tempo slide), the places of the playing notes
// are no longer known.
void ItConverter::EndRow(std::span<const Cell> cells) {
  int delay = 0;
  bool uncertain = false;
  for (const Cell& c : cells) {
    if (!c.has_command) continue;
    const int sub = c.param >> 4;
    const bool special = c.command == kSpecialCommand;
    if (special && sub == 0xE) delay = std::max(delay, c.param & 0x0F);
    uncertain = uncertain || c.command == kJumpCommand || c.command == kBreakCommand ||
                (special && (sub == 0xB || sub == 0x6)) ||
                (c.command == kTempoCommand && c.param < 0x20);
  }
  state_.clock += std::max(state_.speed, 1) * (1 + delay) * 2.5 / state_.tempo;
  if (uncertain) ++state_.epoch;
}

// Impulse Tracker keeps each channel's state (its volume as Mxx left it,
// its last note, instrument and slide parameters) from one pattern into the
// next as the song plays them, and VRK events carry that state folded in.
// So the patterns are converted in the order the song plays them, and a
// pattern that plays again in a state that changes its events becomes one
// more VRK pattern behind the stored ones (and the added empty one), as long
// as an order byte can name it; beyond that its first form plays.
//
// A form is known by a hash of its bytes and the state it began in, so that
// only one pattern's bytes are held at a time: the forms are converted again
// from their states when they are written in their places.
void ItConverter::WritePatterns() {
  VrkHeader& h = conv_.header;
  h.PatternOffset = conv_.out.Position();
  PatternEncoder encoder;
  const size_t stored = patterns_.size();
  auto convert = [&](size_t p) {
    const Pattern& pattern = patterns_[p];
    size_t k = 0;
    std::vector<PatternEvent> events;
    for (int row = 0; row < pattern.rows; ++row) {
      const size_t first = k;
      while (k < pattern.cells.size() && pattern.cells[k].row == row) ++k;
      // A release goes on into the pattern of the next order, but not
      // behind a jump or a break into the middle of a pattern.
      bool ends_pattern = false;
      for (size_t j = first; j < k; ++j) {
        const Cell& c = pattern.cells[j];
        ends_pattern = ends_pattern || (c.has_command && (c.command == kJumpCommand ||
                                                          (c.command == kBreakCommand && c.param != 0)));
      }
      events.clear();
      uint64_t has_cell = 0;
      for (size_t j = first; j < k; ++j) {
        const Cell& c = pattern.cells[j];
        has_cell |= uint64_t{1} << c.channel;
        if (vrk_channel_[c.channel] < 0) continue;
        events.push_back(Event(c, state_, ends_pattern));
      }
      // Releases go on through the rows where their channel has no cell.
      for (uint64_t pending = state_.releasing & ~has_cell; pending != 0; pending &= pending - 1) {
        const size_t ch = static_cast<size_t>(std::countr_zero(pending));
        if (vrk_channel_[ch] < 0) continue;
        PatternEvent release;
        release.channel = static_cast<uint8_t>(vrk_channel_[ch]);
        const EffectEntry volume = NextReleaseVolume(ch, ends_pattern);
        release.AddEffect(volume.code, volume.param, false);
        events.push_back(release);
      }
      std::stable_sort(events.begin(), events.end(),
                       [](const PatternEvent& a, const PatternEvent& b) { return a.channel < b.channel; });
      for (const PatternEvent& e : events) encoder.Add(e);
      encoder.EndRow();
      EndRow(std::span(pattern.cells).subspan(first, k - first));
    }
    return encoder.Finish();
  };
  struct Form {
    uint64_t hash;
    size_t number;     // the VRK pattern
    SongState before;  // the state its conversion began in
  };
  auto hash_of = [](std::span<const uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return static_cast<uint64_t>(std::hash<std::string_view>{}(text));
  };

  std::vector<std::vector<Form>> forms(stored);
  size_t next_number = stored + (missing_pattern_ ? 1 : 0);
  std::vector<uint8_t> orders = orders_;
  for (uint8_t& order : orders) {
    const size_t p = order;
    if (p >= stored) continue;  // the added empty pattern
    SongState before = state_;
    const uint64_t hash = hash_of(convert(p));
    std::vector<Form>& known = forms[p];
    const auto same = std::find_if(known.begin(), known.end(),
                                   [hash](const Form& f) { return f.hash == hash; });
    if (same != known.end()) {
      order = static_cast<uint8_t>(same->number);
    } else if (known.empty()) {
      known.push_back({hash, p, std::move(before)});
    } else if (next_number < kReachablePatterns) {
      known.push_back({hash, next_number, std::move(before)});
      order = static_cast<uint8_t>(next_number++);
    } else {
      order = static_cast<uint8_t>(p);
    }
  }
  // Patterns no order plays keep their place, converted in the state the
  // song ends in.
  for (size_t p = 0; p < stored; ++p) {
    if (forms[p].empty()) forms[p].push_back({0, p, state_});
  }

  auto write = [&](Form& form, size_t p) {
    state_ = std::move(form.before);
    conv_.console.Progress("Converting Pattern:", static_cast<long long>(form.number));
    conv_.out.Write(convert(p));
  };
  for (size_t p = 0; p < stored; ++p) write(forms[p].front(), p);
  h.PatternMax = static_cast<uint8_t>(stored - 1);
  if (missing_pattern_) WriteMissingPattern(conv_);
  for (size_t p = 0; p < stored; ++p) {
    for (size_t i = 1; i < forms[p].size(); ++i) write(forms[p][i], p);
  }
  h.PatternMax = static_cast<uint8_t>(next_number - 1);
  if (orders != orders_) {
    conv_.out.Rewrite(h.OrderOffset, orders);
    orders_ = std::move(orders);
  }
  h.PanMap = BuildPanMap(conv_.ChannelPans, encoder.MaxChannelUsed());
  conv_.console.EndProgress();
}

void ItConverter::WriteMessage() {
  if (!(special_ & kSpecialMessage) || message_length_ == 0) return;
  std::vector<uint8_t> text;
  {
    ReadScope scope(in_, "Message");
    in_.Seek(std::min<uint64_t>(message_at_, in_.Size()));
    text =
        in_.ReadVector(static_cast<size_t>(std::min<uint64_t>(message_length_, in_.Remaining())));
  }
  // Lines end in CR; the text ends at its first zero byte.
  text.erase(std::find(text.begin(), text.end(), 0), text.end());
  conv_.MessageText.clear();
  for (const uint8_t b : text) {
    conv_.MessageText.push_back(b);
    if (b == 13) conv_.MessageText.push_back(10);
  }
  if (conv_.MessageText.empty()) return;
  conv_.header.MessageOffset = conv_.out.Position();
  conv_.header.MessageLength = static_cast<uint32_t>(conv_.MessageText.size());
  conv_.out.Write(conv_.MessageText);
}

// The frames of one channel of a sample's data as signed values (-128..127
// for 8-bit data), at most `frames`: fewer when the file ends first.
// `budget` bounds the frames compressed data may still decode to.
std::vector<int16_t> ReadChannel(ByteReader& in, uint64_t frames, uint8_t flags, uint8_t convert,
                                 uint64_t& budget) {
  std::vector<int16_t> values;
  const bool sixteen = (flags & kSampleSixteenBit) != 0;
  if (flags & kSampleCompressed) {
    budget -= DecodeItChannel(in, std::min(frames, budget),
                              ItSampleCoding{sixteen, (convert & kConvertDelta) != 0}, values);
    return values;
  }
  const uint64_t frame_bytes = sixteen ? 2 : 1;
  const uint64_t present = std::min<uint64_t>(frames, in.Remaining() / frame_bytes);
  const std::vector<uint8_t> raw = in.ReadVector(static_cast<size_t>(present * frame_bytes));
  values.resize(static_cast<size_t>(present));
  const int offset = (convert & kConvertSigned) ? 0 : (sixteen ? 0x8000 : 0x80);
  int32_t sum = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    int32_t v = 0;
    if (sixteen) {
      const uint32_t lo = raw[2 * i], hi = raw[2 * i + 1];
      const uint32_t word = (convert & kConvertBigEndian) ? (lo << 8 | hi) : (hi << 8 | lo);
      v = static_cast<int16_t>(static_cast<uint16_t>(word - static_cast<uint32_t>(offset)));
    } else {
      v = static_cast<int8_t>(static_cast<uint8_t>(raw[i] - offset));
    }
    if (convert & kConvertDelta) {
      sum += v;
      v = sixteen ? static_cast<int16_t>(sum) : static_cast<int8_t>(sum);
    }
    values[i] = static_cast<int16_t>(v);
  }
  return values;
}

void ItConverter::WriteSampleData() {
  conv_.header.SampleDataOffset = conv_.out.Position();
  std::vector<uint8_t> bytes, channel;
  // A bit of compressed data decodes to a frame at most, and no two samples
  // of a real module share their data: samples that point at the same
  // blocks would otherwise multiply the file many times over.
  // The reversed copies decode their data once more, with a budget of
  // their own.
  uint64_t budget = in_.Size() * 8, copy_budget = budget;
  for (size_t i = 0; i <= static_cast<size_t>(sample_max_); ++i) {
    const bool is_copy = i >= samples_.size();
    if (is_copy && i - samples_.size() >= copies_.size()) break;
    conv_.console.Progress("Converting Sample:", static_cast<long long>(i));
    VrkSampleHeader& s = conv_.SampleHeaders[i];
    const SampleInfo& info = is_copy ? copies_[i - samples_.size()] : samples_[i];
    if (s.Length == 0) continue;
    const uint8_t flags = info.flags, convert = info.convert;
    const bool sixteen = (flags & kSampleSixteenBit) != 0;
    const uint64_t frames = info.frames;
    const int channels = (flags & kSampleStereo) ? 2 : 1;
    // A sample's own volume (0 to 64) scales its data, the one place VRK can
    // hold it.
    const int scale = info.scale;

    in_.Seek(std::min<uint64_t>(info.data_at, in_.Size()));
    uint64_t& data_budget = is_copy ? copy_budget : budget;
    std::vector<int16_t> left = ReadChannel(in_, frames, flags, convert, data_budget);
    std::vector<int16_t> right;
    if (channels == 2 && left.size() == frames) {
      right = ReadChannel(in_, frames, flags, convert, data_budget);
    }
    uint64_t kept = left.size();
    if (channels == 2) kept = std::min<uint64_t>(kept, right.size());
    const uint64_t expected = is_copy ? info.copied_frames : frames;
    if (info.reverse_of >= 0) {
      kept = std::min<uint64_t>(kept, expected);
      for (std::vector<int16_t>* values : {&left, &right}) {
        if (values->size() < kept) continue;  // the right side of a mono sample
        values->resize(static_cast<size_t>(kept));
        std::reverse(values->begin(), values->end());
      }
    }

    bytes.clear();
    // Where the file ends inside the loop, the loop ends with the data.
    const uint64_t loop_end = std::min<uint64_t>(info.ping_pong_end, kept);
    const bool unrolls =
        info.unrolled && info.ping_pong_start < loop_end && !(is_copy && kept < expected);
    for (const std::vector<int16_t>* values : {&left, &right}) {
      if (values == &right && channels == 1) break;
      channel.clear();
      for (size_t f = 0; f < kept; ++f) {
        const int v = (*values)[f] * scale / 64;
        if (sixteen) {
          const uint16_t word = static_cast<uint16_t>(v) ^ 0x8000;
          channel.push_back(static_cast<uint8_t>(word));
          channel.push_back(static_cast<uint8_t>(word >> 8));
        } else {
          channel.push_back(static_cast<uint8_t>(v + 128));
        }
      }
      if (unrolls) {
        UnrollChannel(channel, sixteen ? 2 : 1, info.ping_pong_start, loop_end, PingPongTurn::kRepeatLast);
      }
      bytes.insert(bytes.end(), channel.begin(), channel.end());
    }
    if (kept < expected) {
      // The module's sample has told it already. A copy of what there is
      // does not hold its loop where it should be.
      if (!is_copy) conv_.console.Warning("Warning: Sample data ends early!");
      s.Length = static_cast<uint32_t>(bytes.size());
      const uint32_t channel_bytes = s.Length / static_cast<uint32_t>(channels);
      s.LoopStart = std::min(s.LoopStart, channel_bytes);
      s.LoopEnd = unrolls ? channel_bytes : std::min(s.LoopEnd, channel_bytes);
      if (is_copy) {
        s.Flags &= static_cast<uint8_t>(~VrkSampleHeader::kLoops);
        s.LoopStart = s.LoopEnd = 0;
      }
      conv_.out.RewriteSampleHeader(static_cast<int>(i), s);
    }
    conv_.out.Write(bytes);
  }
}

void ItConverter::Run() {
  ReadHeader();
  ReadOrders();
  ReadInstruments();
  ReadPatterns();
  MapChannels();

  // Orders that name a pattern the module does not hold play an empty one
  // added behind the others.
  VrkHeader& h = conv_.header;
  missing_pattern_ = RedirectMissingOrders(orders_, static_cast<int>(patterns_.size()) - 1);
  h.OrderOffset = conv_.out.Position();
  h.OrderMax = static_cast<uint8_t>(orders_.size() - 1);
  conv_.out.Write(orders_);
  ReadSampleHeaders();
  WritePatterns();
  WriteMessage();
  WriteSampleData();
  conv_.Finish();
}

}  // namespace

void ConvertIt(Conversion& conv) { ItConverter(conv).Run(); }

}  // namespace vrk
