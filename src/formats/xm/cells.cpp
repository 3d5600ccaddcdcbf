#include "formats/xm/cells.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "formats/shared/amiga_effects.h"
#include "layout/xm_fields.h"
#include "vrk/effects.h"
#include "vrk/periods.h"

namespace vrk::xm {
namespace {

using layout::xm::kKeyOff;
using layout::xm::kLastNote;

// The Amiga period of middle C at 8363 Hz: VRK periods are these units.
constexpr double kMiddlePeriod = 428.0;
constexpr int kMiddleC = 49;  // C-4
// A linear frequency step is 1/64 semitone.
constexpr double kStepsPerOctave = 768.0;
constexpr uint8_t kMostVolume = 64;
constexpr int kLastTickValue = 15;  // a note cut names ticks 0 to 15

// Effect letters as trackers show the effect byte: 0-9, then A-Z.
char EffectLetter(uint8_t effect) {
  if (effect < 10) return static_cast<char>('0' + effect);
  if (effect < 36) return static_cast<char>('A' + effect - 10);
  return '?';
}

EffectEntry Entry(uint8_t code, uint8_t param) { return EffectEntry{code, param, false}; }

EffectEntry Extended(uint8_t sub, uint8_t value) {
  return Entry(effect::kExtended, effect::ExtendedParam(sub, value));
}

EffectEntry Pan(int pan) {
  return Entry(effect::kSpecial, static_cast<uint8_t>(effect::kSpecialPanBase + (pan >> 4)));
}

// A nibble pair where 0 keeps what the memory holds.
uint8_t Remember(uint8_t& memory, uint8_t value) {
  if (value != 0) memory = value;
  return memory;
}

// A slide by x/y of a volume slide byte (x up, y down; up wins), over the
// ticks of a row after its first: how a value of `lowest` to `highest` moves.
int SlideOverRow(int value, uint8_t param, int speed, int lowest, int highest) {
  const int step = (param >> 4) != 0 ? (param >> 4) : -(param & 0x0F);
  return std::clamp(value + step * std::max(speed - 1, 0), lowest, highest);
}

}  // namespace

uint8_t CellReader::Next(bool& ok) {
  if (at_ >= data_.size()) {
    ok = false;
    return 0;
  }
  return data_[at_++];
}

bool CellReader::ReadRow(std::span<Cell> row) {
  if (exhausted()) {
    std::fill(row.begin(), row.end(), Cell{});
    return false;
  }
  for (Cell& cell : row) {
    cell = Cell{};
    if (exhausted()) continue;
    bool ok = true;
    uint8_t fields[5] = {};
    const uint8_t first = Next(ok);
    if (first & layout::xm::kPackedCell) {
      for (int i = 0; i < 5 && ok; ++i) {
        if (first & (1 << i)) fields[i] = Next(ok);
      }
    } else {
      fields[0] = first;
      for (int i = 1; i < 5 && ok; ++i) fields[i] = Next(ok);
    }
    cell = Cell{fields[0], fields[1], fields[2], fields[3], fields[4]};
  }
  return true;
}

double CellConverter::PeriodOf(const ChannelState& c, int note) const {
  if (note < 1) note = kMiddleC;
  int relative = 0;
  int finetune = 0;
  if (c.record >= 0 && c.record < static_cast<int>(records_.records().size())) {
    relative = records_.records()[static_cast<size_t>(c.record)].relative_note;
    finetune = records_.records()[static_cast<size_t>(c.record)].finetune;
  }
  const double octaves = (note - kMiddleC + relative) / 12.0 + finetune / (128.0 * 12.0);
  return kMiddlePeriod / std::exp2(octaves);
}

uint8_t CellConverter::Step(uint8_t value, double period, int direction, int highest) const {
  if (value == 0) return 0;
  double units = value;
  if (linear_) {
    // Four steps of 1/64 semitone a unit of the source.
    const double octaves = 4.0 * value / kStepsPerOctave;
    units = direction > 0   ? period * (1.0 - std::exp2(-octaves))
            : direction < 0 ? period * (std::exp2(octaves) - 1.0)
                            : period * octaves * std::log(2.0);
  }
  return static_cast<uint8_t>(std::clamp<long>(std::lround(units), 1, highest));
}

uint32_t CellConverter::FramesOf(int record) const {
  if (record < 0 || record >= static_cast<int>(records_.records().size())) return 0;
  const VrkSampleHeader& h = records_.records()[static_cast<size_t>(record)].header;
  const uint32_t frame_bytes = ((h.Flags & VrkSampleHeader::kSixteenBit) ? 2u : 1u) *
                               ((h.Flags & VrkSampleHeader::kStereo) ? 2u : 1u);
  return h.Length / frame_bytes;
}

void CellConverter::Drop(std::string effect) {
  if (std::find(drops_.effects.begin(), drops_.effects.end(), effect) == drops_.effects.end()) {
    drops_.effects.push_back(std::move(effect));
  }
}

EffectEntry CellConverter::Vibrato(const ChannelState& c, double period) const {
  return Entry(effect::kVibrato,
               static_cast<uint8_t>(c.vibrato_speed << 4 | Step(c.vibrato_depth, period, 0, 15)));
}

EffectEntry CellConverter::TonePortamento(const ChannelState& c, double period) const {
  return Entry(effect::kTonePortamento, Step(c.tone_porta, period, 0, 255));
}

EffectEntry CellConverter::VolumeColumn(uint8_t v, ChannelState& c, SongState& song,
                                        uint8_t& note, double period) {
  const uint8_t x = v & 0x0F;
  switch (v >> 4) {
    case 0x1: case 0x2: case 0x3: case 0x4:
      return Entry(effect::kSetVolume, static_cast<uint8_t>(v - 0x10));
    case 0x5:
      if (v == 0x50) return Entry(effect::kSetVolume, kMostVolume);
      break;
    case 0x6:
      if (x != 0) return Entry(effect::kVolumeSlide, x);
      break;
    case 0x7:
      if (x != 0) return Entry(effect::kVolumeSlide, static_cast<uint8_t>(x << 4));
      break;
    case 0x8:
      if (x != 0) return Extended(effect::kFineVolumeDown, x);
      break;
    case 0x9:
      if (x != 0) return Extended(effect::kFineVolumeUp, x);
      break;
    case 0xA:  // the speed of the vibratos that follow
      c.vibrato_speed = x;
      break;
    case 0xB:
      Remember(c.vibrato_depth, x);
      return Vibrato(c, period);
    case 0xC:
      c.pan = x << 4;
      return Pan(c.pan);
    case 0xD:  // pan slides, carried as the pan the row reaches
      if (x == 0) break;
      c.pan = SlideOverRow(c.pan, x, song.speed, 0, 255);
      return Pan(c.pan);
    case 0xE:
      if (x == 0) break;
      c.pan = SlideOverRow(c.pan, static_cast<uint8_t>(x << 4), song.speed, 0, 255);
      return Pan(c.pan);
    case 0xF:
      note = MarkNote(note);
      if (x != 0) c.tone_porta = static_cast<uint8_t>(x << 4);
      return TonePortamento(c, period);
    default:
      break;
  }
  return EffectEntry{};
}

EffectEntry CellConverter::EffectColumn(const Cell& cell, ChannelState& c, SongState& song,
                                        uint8_t& note, double period) {
  const uint8_t x = cell.param;
  const uint8_t hi = x >> 4;
  const uint8_t lo = x & 0x0F;
  switch (cell.effect) {
    case 0x0:
      if (x != 0) return Entry(effect::kArpeggio, x);
      break;
    case 0x1:
      if (Remember(c.porta_up, x) != 0) return Entry(effect::kPortamentoUp, Step(c.porta_up, period, 1, 255));
      break;
    case 0x2:
      if (Remember(c.porta_down, x) != 0) {
        return Entry(effect::kPortamentoDown, Step(c.porta_down, period, -1, 255));
      }
      break;
    case 0x3:
      note = MarkNote(note);
      Remember(c.tone_porta, x);
      return TonePortamento(c, period);
    case 0x4:
      Remember(c.vibrato_speed, hi);
      Remember(c.vibrato_depth, lo);
      return Vibrato(c, period);
    case 0x5:
      note = MarkNote(note);
      if (Remember(c.volume_slide, x) == 0) return TonePortamento(c, period);
      return Entry(effect::kTonePortaVolumeSlide, c.volume_slide);
    case 0x6:
      if (Remember(c.volume_slide, x) == 0) return Vibrato(c, period);
      return Entry(effect::kVibratoVolumeSlide, c.volume_slide);
    case 0x7:
      Remember(c.tremolo_speed, hi);
      Remember(c.tremolo_depth, lo);
      return Entry(effect::kTremolo, static_cast<uint8_t>(c.tremolo_speed << 4 | c.tremolo_depth));
    case 0x8:
      c.pan = x;
      return Pan(c.pan);
    case 0x9:
      return Entry(effect::kSampleOffset, x);
    case 0xA:
      if (Remember(c.volume_slide, x) != 0) return Entry(effect::kVolumeSlide, c.volume_slide);
      break;
    case 0xB:
      return Entry(effect::kPositionJump, x);
    case 0xC:
      return Entry(effect::kSetVolume, std::min<uint8_t>(x, kMostVolume));
    case 0xD:
      return Entry(effect::kPatternBreak, x);
    case 0xE:
      switch (hi) {
        case effect::kFinePortaUp:
          if (Remember(c.fine_porta_up, lo) == 0) break;
          return Extended(effect::kFinePortaUp, Step(c.fine_porta_up, period, 1, 15));
        case effect::kFinePortaDown:
          if (Remember(c.fine_porta_down, lo) == 0) break;
          return Extended(effect::kFinePortaDown, Step(c.fine_porta_down, period, -1, 15));
        case effect::kSetFinetune: {
          // E5x sets the finetune (x - 8) / 8 semitone, as the MOD effect
          // does; VRK takes it as the rate of an untransposed sample.
          const auto& records = records_.records();
          const bool plain = c.record >= 0 && c.record < static_cast<int>(records.size()) &&
                             records[static_cast<size_t>(c.record)].relative_note == 0 &&
                             records[static_cast<size_t>(c.record)].octave_shift == 0;
          if (!plain) {
            Drop("E5");
            break;
          }
          return Extended(effect::kSetFinetune, static_cast<uint8_t>((lo - 8) & 0x0F));
        }
        case effect::kFineVolumeUp:
          if (Remember(c.fine_volume_up, lo) == 0) break;
          return Extended(effect::kFineVolumeUp, c.fine_volume_up);
        case effect::kFineVolumeDown:
          if (Remember(c.fine_volume_down, lo) == 0) break;
          return Extended(effect::kFineVolumeDown, c.fine_volume_down);
        case effect::kNoteDelay:
          if (cell.note == kKeyOff) break;  // the key-off takes the delay
          [[fallthrough]];
        default: {
          std::optional<EffectEntry> e = ConvertAmigaEffect(0xE, x, note);
          if (e) return *e;
          break;
        }
      }
      break;
    case 0xF:
      if (x == 0) break;
      if (x < 32) {
        song.speed = x;
        return Entry(effect::kSetSpeed, x);
      }
      return Entry(effect::kSetTempo, x);
    case 16:  // G: global volume
      song.global_volume = std::min<int>(x, kMostVolume);
      return Entry(effect::kGlobalVolume, static_cast<uint8_t>(song.global_volume));
    case 17:  // H: global volume slide, carried as the volume the row reaches
      if (Remember(c.global_slide, x) == 0) break;
      song.global_volume = SlideOverRow(song.global_volume, c.global_slide, song.speed, 0, kMostVolume);
      return Entry(effect::kGlobalVolume, static_cast<uint8_t>(song.global_volume));
    case 20:  // K: key-off at a tick, which silences the note then
      // (or releases a followed envelope, worked out in FollowEnvelopes)
      if (x > kLastTickValue || records_.VolumeEnvelope(c.instrument)) break;
      drops_.faded_key_off = drops_.faded_key_off || records_.FadesOut(c.instrument);
      return Extended(effect::kNoteCut, x);
    case 25:  // P: pan slide, carried as the pan the row reaches
      if (Remember(c.pan_slide, x) == 0) break;
      c.pan = SlideOverRow(c.pan, c.pan_slide, song.speed, 0, 255);
      return Pan(c.pan);
    case 27:  // R: retrigger with a volume change
      Remember(c.retrigger_volume, hi);
      if (Remember(c.retrigger_interval, lo) == 0) break;
      return Entry(effect::kRetrigger,
                   static_cast<uint8_t>(c.retrigger_volume << 4 | c.retrigger_interval));
    case 29:  // T: tremor, worked out with the row's ticks in Tremor()
      Remember(c.tremor, x);
      break;
    case 33:  // X1, X2: extra-fine portamentos
      // A quarter of a fine slide's step; VRK's extra-fine slide takes a
      // quarter of a period unit too.
      if (hi == 1 && Remember(c.extra_fine_up, lo) != 0) {
        return Extended(effect::kExtraFinePortaUp, Step(c.extra_fine_up, period, 1, 15));
      }
      if (hi == 2 && Remember(c.extra_fine_down, lo) != 0) {
        return Extended(effect::kExtraFinePortaDown, Step(c.extra_fine_down, period, -1, 15));
      }
      if (hi != 1 && hi != 2) Drop("X" + std::string(1, EffectLetter(hi)));
      break;
    default:
      Drop(std::string(1, EffectLetter(cell.effect)));
      break;
  }
  return EffectEntry{};
}

namespace {

// An entry that sets or slides the volume by itself.
bool IsVolumeEntry(const EffectEntry& e) {
  const uint8_t sub = e.param >> 4;
  return e.code == effect::kSetVolume || e.code == effect::kVolumeSlide ||
         (e.code == effect::kExtended && (sub == effect::kFineVolumeUp || sub == effect::kFineVolumeDown));
}

bool IsPanEntry(const EffectEntry& e) {
  return e.code == effect::kSpecial && e.param >= effect::kSpecialPanBase &&
         e.param < effect::kSpecialPanBase + 16;
}

// An entry that changes the volume besides doing something else.
bool ChangesVolume(const EffectEntry& e) {
  return e.code == effect::kTonePortaVolumeSlide || e.code == effect::kVibratoVolumeSlide ||
         e.code == effect::kRetrigger;
}

}  // namespace

void CellConverter::FollowEnvelopes(const Cell& cell, ChannelState& c, const SongState& song, bool starts,
                                    int release_tick, std::optional<EffectEntry> (&slots)[2]) {
  const TickEnvelope* volume_envelope = records_.VolumeEnvelope(c.instrument);
  const TickEnvelope* pan_envelope = records_.PanEnvelope(c.instrument);
  if (starts) {
    c.envelope_tick = volume_envelope ? 0 : -1;
    c.pan_tick = pan_envelope ? 0 : -1;
    c.released = false;
    c.fade = 65536;
  }
  // The note's volume as the row sets it: its sample's when an instrument
  // is named (the VRK event names the record too, which sets it there),
  // then the volume column's, then the effect's.
  const bool instrument = cell.note != kKeyOff && cell.instrument != 0;
  const auto& records = records_.records();
  if (instrument && c.record >= 0 && c.record < static_cast<int>(records.size())) {
    c.volume = records[static_cast<size_t>(c.record)].header.Volume;
    c.vrk_volume = c.volume;
  }
  const uint8_t column = cell.volume >> 4;
  const int x = cell.volume & 0x0F;
  if (cell.volume >= 0x10 && cell.volume <= 0x50) c.volume = cell.volume - 0x10;
  if (cell.effect == 0xC) c.volume = std::min<int>(cell.param, kMostVolume);
  const bool volume_runs = volume_envelope && c.envelope_tick >= 0;
  const bool pan_runs = pan_envelope && c.pan_tick >= 0;
  if (!volume_runs && !pan_runs) return;

  // The row's volume slides: the fine ones on its first tick, the others
  // on each tick after it.
  int fine = 0;
  int step = 0;
  if (column == 0x6) step = -x;
  if (column == 0x7) step = x;
  if (column == 0x8) fine = -x;
  if (column == 0x9) fine = x;
  if ((cell.effect == 0xA || cell.effect == 0x5 || cell.effect == 0x6) && c.volume_slide != 0) {
    step += (c.volume_slide >> 4) != 0 ? (c.volume_slide >> 4) : -(c.volume_slide & 0x0F);
  }
  if (cell.effect == 0xE && (cell.param >> 4) == effect::kFineVolumeUp) fine += c.fine_volume_up;
  if (cell.effect == 0xE && (cell.param >> 4) == effect::kFineVolumeDown) fine -= c.fine_volume_down;

  // The volume and pan each tick of the row sounds at, on average. The
  // panning envelope moves the pan as far as the room on its side allows.
  int volume = std::clamp(c.volume + fine, 0, int{kMostVolume});
  const int room = 128 - std::abs(c.pan - 128);
  // No tracker writes more than 31 ticks a row; a header that asks for
  // more runs the envelopes at 31, which bounds the work a row takes.
  const int ticks = std::clamp(song.speed, 1, 31);
  double volume_sum = 0;
  int pan_sum = 0;
  // Most rows of a long note find both envelopes at rest (held at the
  // sustain point or past their last point) and nothing sliding: every tick
  // then sounds alike.
  const int fadeout = records_.Fadeout(c.instrument);
  auto volume_now = [&] { return volume * volume_envelope->ValueAt(c.envelope_tick) * (c.fade / 65536.0); };
  auto pan_now = [&] {
    return std::clamp(c.pan + (pan_envelope->ValueAt(c.pan_tick) - 32) * room / 32, 0, 255);
  };
  auto rests = [&](const TickEnvelope* e, int tick) { return e->Next(tick, c.released) == tick; };
  const bool at_rest = release_tick < 0 && step == 0 && !(volume_runs && c.released && fadeout != 0) &&
                       (!volume_runs || rests(volume_envelope, c.envelope_tick)) &&
                       (!pan_runs || rests(pan_envelope, c.pan_tick));
  if (at_rest) {
    if (volume_runs) volume_sum = ticks * volume_now();
    if (pan_runs) pan_sum = ticks * pan_now();
  }
  for (int t = 0; t < ticks && !at_rest; ++t) {
    if (t == release_tick) c.released = true;
    if (t > 0) volume = std::clamp(volume + step, 0, int{kMostVolume});
    if (volume_runs) {
      volume_sum += volume_now();
      c.envelope_tick = volume_envelope->Next(c.envelope_tick, c.released);
      // The counter falls by twice the fade-out: 0x800 silences a note in 16 ticks.
      if (c.released) c.fade = std::max(0, c.fade - 2 * fadeout);
    }
    if (pan_runs) {
      pan_sum += pan_now();
      c.pan_tick = pan_envelope->Next(c.pan_tick, c.released);
    }
  }
  c.volume = volume;

  // Each value goes into the row's own entry of its kind, which it holds
  // already, else into a free slot when the channel's value is to change.
  auto put = [&](EffectEntry value, auto same_kind, bool changes) {
    bool placed = false;
    for (std::optional<EffectEntry>& slot : slots) {
      if (!slot || !same_kind(*slot)) continue;
      if (placed) {
        slot.reset();
      } else {
        slot = value;
        placed = true;
      }
    }
    for (std::optional<EffectEntry>& slot : slots) {
      if (placed || !changes) break;
      if (!slot) {
        slot = value;
        placed = true;
      }
    }
    return placed;
  };
  if (volume_runs) {
    drops_.followed_envelope = true;
    const auto target = static_cast<uint8_t>(std::lround(volume_sum / (ticks * 64.0)));
    if (put(Entry(effect::kSetVolume, target), IsVolumeEntry, target != c.vrk_volume)) c.vrk_volume = target;
    // An entry that moves the volume on its own leaves the channel's unknown.
    if ((slots[0] && ChangesVolume(*slots[0])) || (slots[1] && ChangesVolume(*slots[1]))) c.vrk_volume = -1;
  }
  if (pan_runs) {
    drops_.followed_envelope = true;
    const int target = (pan_sum + ticks / 2) / ticks;
    const bool changes = c.vrk_pan < 0 || (target >> 4) != (c.vrk_pan >> 4);
    if (put(Pan(target), IsPanEntry, changes)) c.vrk_pan = target;
  }
}

std::optional<EffectEntry> CellConverter::Tremor(ChannelState& c, bool tremor_row, int speed) {
  // Which ticks of the row the source silences. The phase moves on the
  // ticks after the first of a tremor row: an on phase of x + 1 such ticks,
  // an off phase of y + 1.
  constexpr uint8_t kActive = 0x80, kOn = 0x40, kTicks = 0x1F;
  const int ticks = std::clamp(speed, 1, 31);
  uint32_t silent = 0;  // bit t: tick t
  for (int t = 0; t < ticks; ++t) {
    uint8_t& s = c.tremor_phase;
    if (tremor_row && t > 0) {
      if (s == kActive) {
        s = static_cast<uint8_t>(kActive | kOn | (c.tremor >> 4));
      } else if (s == (kActive | kOn)) {
        s = static_cast<uint8_t>(kActive | (c.tremor & 0x0F));
      } else if ((s & kTicks) != 0) {
        --s;
      }
    }
    if ((s & (kActive | kOn)) == kActive) silent |= 1u << t;
    if (tremor_row && t == 0) s |= kActive;
  }
  if (silent == 0) return std::nullopt;
  // The VRK count moves on the ticks of rows with a tremor entry only.
  const int from = c.vrk_tremor_ticks;
  c.vrk_tremor_ticks = std::min(from + ticks, 1 << 20);
  // The VRK tremor value whose ticks, counted on from the note, come
  // closest: on for x + 1 ticks, off for y + 1.
  auto silenced = [&](int value) {
    const int on = (value >> 4) + 1, cycle = on + (value & 0x0F) + 1;
    uint32_t bits = 0;
    for (int t = 0; t < ticks; ++t) {
      if ((from + t) % cycle >= on) bits |= 1u << t;
    }
    return bits;
  };
  int best = 0;
  int best_misses = ticks + 1;
  for (int value = 1; value <= 0xFF && best_misses > 0; ++value) {
    const int misses = std::popcount(silenced(value) ^ silent);
    if (misses < best_misses) {
      best = value;
      best_misses = misses;
    }
  }
  c.vrk_tremor = static_cast<uint8_t>(best);
  return Entry(effect::kTremor, c.vrk_tremor);
}

PatternEvent CellConverter::Convert(const Cell& cell, ChannelState& c, SongState& song,
                                    uint8_t vrk_channel) {
  PatternEvent event;
  event.channel = vrk_channel;
  if (cell.empty()) {
    std::optional<EffectEntry> slots[2];
    // A channel that a tremor left in its off phase stays silent.
    if (c.tremor_phase != 0) slots[0] = Tremor(c, false, song.speed);
    FollowEnvelopes(cell, c, song, false, -1, slots);
    for (int i = 0; i < 2; ++i) {
      if (slots[i]) event.AddEffect(slots[i]->code, slots[i]->param, i == 1);
    }
    return event;
  }

  const bool key_off = cell.note == kKeyOff;
  const bool tone_portamento =
      cell.effect == 0x3 || cell.effect == 0x5 || (cell.volume >> 4) == 0xF;
  // A tone portamento slides the note that plays; on a channel that has
  // played none, or whose sample a sample offset past its end stopped, the
  // note is only a target and nothing sounds.
  const bool has_note = cell.note >= 1 && cell.note <= kLastNote &&
                        !(tone_portamento && (c.note == 0 || c.stopped));
  // The pitch matters to the slides only; the rest is spared working it out.
  const uint8_t volume_kind = cell.volume >> 4;
  const bool slides = (cell.effect >= 0x1 && cell.effect <= 0x6) || cell.effect == 0xE ||
                      cell.effect == 33 || volume_kind == 0xB || volume_kind == 0xF;
  const double old_period = slides ? PeriodOf(c, c.note) : 0;

  // The record the cell names: the note's sample by its instrument's
  // keyboard map; with a tone portamento the sample that plays goes on.
  int record = -1;
  if (!key_off && cell.instrument != 0) c.instrument = cell.instrument;
  // A note whose instrument or sample is missing plays nothing.
  auto lookup = [&](int n) {
    int r = records_.Lookup(c.instrument, n);
    if (r < 0) r = records_.Silent();
    if (r < 0) drops_.unplayable = true;
    return r;
  };
  if (has_note && c.instrument != 0) {
    const int r = lookup(cell.note);
    if (tone_portamento && c.record >= 0) {
      if (cell.instrument != 0) record = c.record;
    } else if (cell.instrument != 0 || r != c.record) {
      record = c.record = r;
    }
  } else if (!key_off && !has_note && cell.instrument != 0) {
    record = c.record = lookup(c.note != 0 ? c.note : kMiddleC);
  }
  if (has_note) c.note = cell.note;
  if (has_note && !tone_portamento) {
    // A note starts its sample at the offset of its row (9xx, 0 going on
    // with the last one), and one beyond the sample's end plays nothing.
    uint32_t offset = 0;
    if (cell.effect == 0x9) offset = uint32_t{Remember(c.sample_offset, cell.param)} << 8;
    c.stopped = offset != 0 && offset >= FramesOf(c.record);
  }

  uint8_t note = kNoNote;
  if (has_note) {
    const auto& records = records_.records();
    const int shift = c.record >= 0 && c.record < static_cast<int>(records.size())
                          ? records[static_cast<size_t>(c.record)].octave_shift
                          : 0;
    note = NoteByte((cell.note - 1) / 12 + shift, (cell.note - 1) % 12);
  }
  const double new_period = slides ? PeriodOf(c, c.note) : 0;
  // Slides move the pitch the row plays: its note's, or for a tone portamento
  // the way from the note before to the target.
  const double slide_period = tone_portamento ? std::sqrt(old_period * new_period) : new_period;

  std::optional<EffectEntry> slots[2];
  EffectEntry volume = VolumeColumn(cell.volume, c, song, note, slide_period);
  if (volume.code != 0) slots[0] = volume;
  EffectEntry command = EffectColumn(cell, c, song, note, slide_period);
  if (command.code != 0) slots[1] = command;
  auto place = [&](EffectEntry e) {
    for (std::optional<EffectEntry>& slot : slots) {
      if (!slot) {
        slot = e;
        return;
      }
    }
    drops_.crowded = true;
  };
  if (has_note && !tone_portamento) c.vrk_tremor_ticks = 0;
  // An instrument sets the volume again and begins the tremor anew.
  if (!key_off && cell.instrument != 0) c.tremor_phase = 0;
  if (cell.effect == 29 || c.tremor_phase != 0) {
    if (std::optional<EffectEntry> t = Tremor(c, cell.effect == 29, song.speed)) {
      if (cell.effect == 29 && !slots[1]) {
        slots[1] = *t;
      } else {
        place(*t);
      }
    }
  }
  // A key-off silences the note at once, or at the tick a note delay names;
  // one of an instrument whose volume envelope is followed releases it then.
  const TickEnvelope* envelope = records_.VolumeEnvelope(c.instrument);
  int release_tick = -1;
  if (key_off) {
    const bool delayed = cell.effect == 0xE && (cell.param >> 4) == effect::kNoteDelay;
    if (envelope) {
      release_tick = delayed ? cell.param & 0x0F : 0;
    } else {
      drops_.faded_key_off = drops_.faded_key_off || records_.FadesOut(c.instrument);
      place(delayed ? Extended(effect::kNoteCut, cell.param & 0x0F) : Entry(effect::kSetVolume, 0));
    }
  }
  if (envelope && cell.effect == 20 && cell.param <= kLastTickValue) {
    release_tick = release_tick < 0 ? cell.param : std::min<int>(release_tick, cell.param);
  }
  // A sample carries its pan to the channel whenever its instrument is named.
  if (record >= 0 && cell.instrument != 0) {
    const int pan = records_.records()[static_cast<size_t>(record)].pan;
    const bool pan_set = (cell.volume >> 4) >= 0xC && (cell.volume >> 4) <= 0xE;
    const bool pan_effect = cell.effect == 0x8 || cell.effect == 25 ||
                            (cell.effect == 0xE && (cell.param >> 4) == 0x8);
    if ((pan >> 4) != (c.pan >> 4) && !pan_set && !pan_effect) place(Pan(pan));
    if (!pan_set && !pan_effect) c.pan = pan;
  }

  // An instrument begins the envelope anew; a note without one goes on
  // with it where it stands.
  const bool starts = !key_off && cell.instrument != 0;
  FollowEnvelopes(cell, c, song, starts, release_tick, slots);

  if (has_note || record >= 0) {
    event.SetNote(note, record >= 0 ? static_cast<uint8_t>(record + 1) : uint8_t{0});
  }
  for (int i = 0; i < 2; ++i) {
    if (slots[i]) event.AddEffect(slots[i]->code, slots[i]->param, i == 1);
  }
  return event;
}

}  // namespace vrk::xm
