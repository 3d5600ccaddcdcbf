/*
 * Turns a VRK file's order list, rows and effects into voice settings tick by tick, and mixes the
 * voices into interleaved stereo frames. Advance counts output frames down to the next tick, and
 * StartTick runs each tick. When a row's ticks are used up, StartTick first moves on through
 * NextRow, which follows pattern delays, jumps, breaks and loops by way of EnterOrder and
 * EnterRow. It then reads the row on its tick 0 (ReadRow, TriggerNote, RowEffect) or runs the
 * running effects (TickEffect), and UpdateVoices turns each channel's period, volume and pan into
 * a voice rate and two gains. The played_ flags shared by these steps end the song when it comes
 * back to a row it has played.
 */
#include "play/song_player.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "vrk/effects.h"
#include "vrk/periods.h"

namespace vrk::play {

namespace {

// Amiga period of the C that plays a sample at its C4 rate, and the product
// that turns a period into a rate for a sample of 8363 Hz.
constexpr double kMiddlePeriod = 428.0;
constexpr double kBaseRate = 8363.0;
// Rate = kPeriodClock / period: period 428 gives 8363 Hz, and period 214 gives 16726 Hz, an octave
// up.
constexpr double kPeriodClock = kBaseRate * kMiddlePeriod;
// SlidePitch and UpdateVoices clamp every period into kLowestPeriod..kHighestPeriod, so the rate
// stays finite and positive: about 511 kHz at 7 and about 54.6 Hz at 65535.
constexpr double kLowestPeriod = 7.0;  // far above any note byte's pitch
constexpr double kHighestPeriod = 65535.0;
// A frequency slide unit: the rate change of one period unit at middle C.
constexpr double kFrequencyUnit = kBaseRate / kMiddlePeriod;
// Farandole's once-a-row pitch slide step, in frequency slide units (about
// 141.7 Hz of playback rate).
constexpr double kRowSlideUnits = 7.25;

// One cycle of a modulation waveform: 64 positions, amplitude 255.
int Waveform(uint8_t wave, uint8_t position, uint32_t& random) {
  const int pos = position & 63;
  // Only the low two bits pick the shape; bit 2 is read by TriggerNote to keep the position across
  // notes.
  switch (wave & 3) {
    case 1:  // ramp down
      // Position 0 gives 255 and position 63 gives 255 - 510 = -255.
      return 255 - pos * 510 / 63;
    case 2:  // square
      return pos < 32 ? 255 : -255;
    case 3:
      // A linear congruential step on the player's shared random_; (random >> 16) % 511 is 0..510,
      // so the result spans -255..255.
      random = random * 1103515245u + 12345u;
      return static_cast<int>((random >> 16) % 511) - 255;
    default:
      // Position 16 gives 255 and position 48 gives -255.
      return static_cast<int>(
          std::lround(255.0 * std::sin(pos * (2.0 * 3.14159265358979323846 / 64.0))));
  }
}

// Volume change of a retrigger by the high nibble of its parameter.
int RetriggerVolume(int volume, int hi) {
  // High nibbles 1..5 subtract 1, 2, 4, 8 or 16, and 9..13 add them; 0 and 8 leave the volume.
  // Entries 6, 7, 14 and 15 are never read, because the switch handles those nibbles. The caller
  // clamps the result to 0..64, e.g. 40 with nibble 15 gives 80, clamped to 64.
  static constexpr int kAdd[16] = {0, -1, -2, -4, -8, -16, 0, 0, 0, 1, 2, 4, 8, 16, 0, 0};
  switch (hi) {
    case 6:
      return volume * 2 / 3;
    case 7:
      return volume / 2;
    case 14:
      return volume * 3 / 2;
    case 15:
      return volume * 2;
    default:
      return volume + kAdd[hi];
  }
}

// Clears bit 7 of note - 1 and adds 1 back: 0x85 and 0x05 both give 5, and kNoNote passes through
// unchanged.
uint8_t Unmarked(uint8_t note) {
  return note == kNoNote ? kNoNote : static_cast<uint8_t>(((note - 1) & 0x7F) + 1);
}

bool IsTonePortamento(const EffectEntry& e) {
  return e.code == effect::kTonePortamento || e.code == effect::kTonePortaVolumeSlide;
}

// Looks only at the up to two effects kept for the channel's row; UpdateVoices uses it to round
// pitch to semitones only while a tone portamento runs.
template <typename Channel>
bool HasTonePortamento(const Channel& c) {
  for (int i = 0; i < c.effect_count; ++i) {
    if (IsTonePortamento(c.effects[i])) return true;
  }
  return false;
}

// A pan position, 0 (left) to 15 (right) with 8 in the middle, on the
// mixer's scale of 0 to 255: eight steps left of the middle, seven right.
int PanOf(unsigned position) {
  // Position 0 gives 0, 8 gives 128, 9 gives 128 + 130 / 7 = 146, and 15 gives 128 + 892 / 7 =
  // 255.
  return position <= 8 ? static_cast<int>(position * 16) : 128 + static_cast<int>(((position - 8) * 127 + 3) / 7);
}

}  // namespace

// SlidePitch and the tone portamento in TickEffect read this kind; only kFrequencyByRow moves the
// plain portamentos in RowEffect instead of TickEffect.
SlideKind SlideKindOf(uint16_t source_format) {
  // 669 and FAR slide the playback rate; the tracker formats slide periods.
  switch (source_format) {
    case 4:
      return SlideKind::kFrequency;
    case 5:
      return SlideKind::kFrequencyByRow;
    default:
      return SlideKind::kPeriod;
  }
}

LoopScope LoopScopeOf(uint16_t source_format) {
  // Code 3 (S3M) keeps one loop for the whole song, through song_loop_ and LoopOf.
  return source_format == 3 ? LoopScope::kSong : LoopScope::kChannel;
}

double ChannelGain(uint16_t source_format, const std::array<uint8_t, 32>& pan_map) {
  switch (source_format) {
    case 0: return 0.18;
    case 2: return 0.375;
    case 3: return 0.36;
    case 4: return 0.32;
    case 5: return 0.25;
    case 6: return 0.38;
    default: break;
  }
  // A value beyond 15 is unused (255) or one no converter writes.
  const auto used = [](uint8_t p) { return p <= 15; };
  // Counts the channels whose pan is 0..15.
  const auto channels = std::count_if(pan_map.begin(), pan_map.end(), used);
  constexpr double kSharedHeadroom = 1.6;  // four channels at 0.4, eight at 0.2
  constexpr double kLowestGain = 0.2;
  constexpr double kUnsharedGain = kSharedHeadroom / 4;
  // With no used channel at all, all_of is true and channels is 0, which the max below raises to
  // 4, giving 0.4.
  const bool hard_panned = std::all_of(pan_map.begin(), pan_map.end(),
                                       [&](uint8_t p) { return !used(p) || p == 0 || p == 15; });
  // Any used pan from 1 to 14 gives the fixed 0.4, however many channels there are.
  if (!hard_panned) return kUnsharedGain;
  // Six hard-panned channels give 1.6 / 6 = 0.267; ten would give 0.16, which is raised to 0.2.
  return std::max(kSharedHeadroom / static_cast<double>(std::max<std::ptrdiff_t>(channels, 4)),
                  kLowestGain);
}

SongPlayer::SongPlayer(const VrkFile& file, std::span<const uint8_t> bytes,
                       const PlayOptions& options)
    : file_(file),
      options_(options),
      slide_kind_(SlideKindOf(file.header.SourceFormat)),
      loop_scope_(LoopScopeOf(file.header.SourceFormat)) {
  samples_.reserve(file.samples.size());
  for (size_t i = 0; i < file.samples.size(); ++i) {
    const VrkSampleHeader& h = file.samples[i];
    // A sample without a recorded data position starts at the end of the bytes, so it decodes from
    // no data.
    const size_t at = i < file.sample_data_at.size() ? file.sample_data_at[i] : bytes.size();
    const size_t begin = std::min(at, bytes.size());
    // Limits the sample to the bytes present; DecodeSample plays only what it is given. begin
    // never exceeds bytes.size(), so the subtraction cannot wrap.
    const size_t length = std::min<size_t>(h.Length, bytes.size() - begin);
    samples_.push_back(DecodeSample(h, bytes.subspan(begin, length)));
  }
  // ReadRow raises this further when a row has events on a higher channel.
  channel_count_ = std::clamp(file.max_channel_used, 0, 32);
  for (int ch = 0; ch < 32; ++ch) {
    const uint8_t p = file.header.PanMap[static_cast<size_t>(ch)];
    // A pan beyond 15 leaves the channel in the middle.
    channels_[static_cast<size_t>(ch)].pan = p <= 15 ? PanOf(p) : 128;
  }
  speed_ = file.header.Tempo > 0 ? file.header.Tempo : 6;
  bpm_ = file.header.Bpm > 0 ? file.header.Bpm : 125;
  // A master volume of 0 is taken as unset rather than as silence.
  const int master =
      file.header.MasterVolume == 0 ? 64 : std::min<int>(file.header.MasterVolume, 64);
  // Master 32 in format 3 with gain_db 6 gives 0.5 * 0.36 * 1.995, about 0.359.
  master_gain_ = static_cast<float>(master / 64.0 * ChannelGain(file.header.SourceFormat, file.header.PanMap) *
                                    std::pow(10.0, options.gain_db / 20.0));
  played_.resize(file.orders.size());
  for (size_t k = 0; k < file.orders.size(); ++k) {
    // A pattern without rows still gets one flag, so row 0 of its position can be marked.
    played_[k].assign(std::max<size_t>(file.patterns[file.orders[k]].rows.size(), 1), false);
  }
  // With an empty order list, EnterOrder ends the song at once.
  EnterOrder(0, 0);
}

size_t SongPlayer::Render(float* out, size_t frames) {
  // Advance only adds voices into the buffer, so it is cleared first.
  std::fill(out, out + frames * 2, 0.0f);
  return Advance(out, frames);
}

size_t SongPlayer::Skip(size_t frames) { return Advance(nullptr, frames); }

size_t SongPlayer::Advance(float* out, size_t frames) {
  size_t done = 0;
  while (done < frames) {
    if (tick_frames_left_ < 1.0) {
      if (ended_) break;
      StartTick();
      if (ended_) break;
      // A tick lasts rate * 2.5 / bpm frames: 44100 * 2.5 / 125 = 882. The fraction left over
      // carries into the next tick, so tick lengths average out exactly.
      tick_frames_left_ += options_.rate * 2.5 / bpm_;
    }
    // Truncating to whole frames leaves a fraction below 1, which starts the next tick on the
    // following pass.
    const size_t count = std::min(frames - done, static_cast<size_t>(tick_frames_left_));
    if (out != nullptr) MixChannels(out + done * 2, count);
    tick_frames_left_ -= static_cast<double>(count);
    done += count;
  }
  frames_rendered_ += done;
  return done;
}

void SongPlayer::MixChannels(float* out, size_t frames) {
  // Without meters, every one of the 32 channels mixes straight into out.
  if (!meters_) {
    for (int ch = 0; ch < 32; ++ch) {
      Voice& v = channels_[static_cast<size_t>(ch)].voice;
      if (v.active()) MixVoice(v, out, frames);
    }
    return;
  }
  // Each channel into a block of its own, measured, then added: the sums
  // come out as when the channels are mixed straight into the output.
  scratch_.resize(frames * 2);
  for (size_t ch = 0; ch < 32; ++ch) {
    Voice& v = channels_[ch].voice;
    if (!v.active()) continue;
    std::fill(scratch_.begin(), scratch_.end(), 0.0f);
    MixVoice(v, scratch_.data(), frames);
    // The peak builds on earlier blocks until TakePeaks resets it.
    float peak = peaks_[ch];
    for (size_t i = 0; i < frames * 2; ++i) {
      peak = std::max(peak, std::fabs(scratch_[i]));
      out[i] += scratch_[i];
    }
    peaks_[ch] = peak;
  }
}

// Returns the peaks and leaves zeros in their place.
std::array<float, 32> SongPlayer::TakePeaks() { return std::exchange(peaks_, {}); }

void SongPlayer::JumpToOrder(int order) {
  if (file_.orders.empty()) return;
  // Forgetting every played row lets the song run from the new order until it returns to a row
  // again.
  for (std::vector<bool>& rows : played_) std::fill(rows.begin(), rows.end(), false);
  for (Channel& c : channels_) {
    c.voice.Stop();
    c.delayed = false;
    c.effect_count = 0;
  }
  pattern_delay_ = 0;
  in_delay_ = false;
  next_order_ = next_row_ = loop_to_row_ = -1;
  tick_ = 0;
  // With no frames and tick 0 left, the next Advance starts a tick at once, and that tick reads
  // the new row.
  tick_frames_left_ = 0;
  ended_ = false;
  EnterOrder(std::clamp(order, 0, static_cast<int>(file_.orders.size()) - 1), 0);
}

void SongPlayer::EnterOrder(int order, int row) {
  if (order < 0 || order >= static_cast<int>(file_.orders.size())) {
    ended_ = true;
    return;
  }
  order_ = order;
  const std::vector<bool>& rows = played_[static_cast<size_t>(order)];
  // A row beyond the pattern, such as a break to row 70 of a 64-row pattern, starts at row 0.
  row_ = row < static_cast<int>(rows.size()) ? row : 0;
  // A new order starts without a loop, whatever the last one left.
  for (Channel& c : channels_) c.loop = {};
  song_loop_ = {};
  EnterRow();
  // An entry that lands on a played row ends the song and is not counted.
  if (!ended_) ++orders_played_;
}

void SongPlayer::EnterRow() {
  std::vector<bool>& rows = played_[static_cast<size_t>(order_)];
  // Only rows reached by a row advance or an order entry are checked here; a pattern loop's jump
  // back in NextRow skips this check.
  if (rows[static_cast<size_t>(row_)]) {
    // Rows repeated by a pattern loop are part of the song.
    const bool looping = song_loop_.count > 0 ||
                         std::any_of(channels_.begin(), channels_.end(),
                                     [](const Channel& c) { return c.loop.count > 0; });
    if (!looping) ended_ = true;
    return;
  }
  rows[static_cast<size_t>(row_)] = true;
}

// Pattern delays come first, then a jump or break, then a pattern loop, then the plain next row;
// each path leaves tick_ at 0.
void SongPlayer::NextRow() {
  tick_ = 0;
  if (pattern_delay_ > 0) {
    --pattern_delay_;
    // The row plays again without being read: StartTick runs only its tick effects while in_delay_
    // is set.
    in_delay_ = true;
    return;
  }
  in_delay_ = false;
  if (next_order_ >= 0 || next_row_ >= 0) {
    // A jump alone goes to row 0 of its order; a break alone goes to its row in the next order,
    // e.g. D16 to row 16. Both together combine.
    const int order = next_order_ >= 0 ? next_order_ : order_ + 1;
    const int row = next_row_ >= 0 ? next_row_ : 0;
    next_order_ = next_row_ = loop_to_row_ = -1;
    EnterOrder(order, row);
    return;
  }
  // A loop jumps back within the same pattern and leaves the played flags unchanged.
  if (loop_to_row_ >= 0) {
    row_ = loop_to_row_;
    loop_to_row_ = -1;
    return;
  }
  if (++row_ >= static_cast<int>(played_[static_cast<size_t>(order_)].size())) {
    EnterOrder(order_ + 1, 0);
  } else {
    EnterRow();
  }
}

void SongPlayer::StartTick() {
  // Once tick_ reaches speed_, the row is over.
  if (tick_ >= speed_) {
    NextRow();
    if (ended_) return;
  }
  if (tick_ == 0 && !in_delay_) {
    ReadRow();
  } else {
    for (int ch = 0; ch < channel_count_; ++ch) {
      Channel& c = channels_[static_cast<size_t>(ch)];
      // The per-tick offsets reset before the effects run, so vibrato, arpeggio and tremolo last
      // only while their effect stays on the row.
      c.period_offset = 0;
      c.pitch_factor = 1;
      c.volume_offset = 0;
      if (c.delayed && tick_ == c.delay_tick) {
        c.delayed = false;
        // A delayed note is never a tone portamento. The row's set-volume is applied after it,
        // because TriggerNote resets the volume to the sample's default.
        TriggerNote(c, c.delayed_note, c.delayed_instrument, false);
        for (int i = 0; i < c.effect_count; ++i) {
          if (c.effects[i].code == effect::kSetVolume)
            c.volume = std::min<int>(c.effects[i].param, 64);
        }
      }
      for (int i = 0; i < c.effect_count; ++i) TickEffect(c, c.effects[i]);
    }
  }
  if (ended_) return;
  UpdateVoices();
  ++tick_;
}

void SongPlayer::ReadRow() {
  // All 32 channels reset, not only channel_count_, so a channel with no event on this row keeps
  // no effects.
  for (Channel& c : channels_) {
    c.effect_count = 0;
    c.period_offset = 0;
    c.pitch_factor = 1;
    c.volume_offset = 0;
    c.muted = false;
    c.delayed = false;
    c.offset = 0;
    c.row_c4_rate = 0;
  }
  const VrkPattern& pattern = file_.patterns[file_.orders[static_cast<size_t>(order_)]];
  if (row_ >= static_cast<int>(pattern.rows.size())) return;  // a pattern without rows
  const VrkRow& row = pattern.rows[static_cast<size_t>(row_)];
  for (const PatternEvent& ev : row.events) {
    if (ev.channel >= 32) continue;
    Channel& c = channels_[ev.channel];
    channel_count_ = std::max(channel_count_, ev.channel + 1);
    bool tone_portamento = false;
    int delay = 0;
    // At most two effects are kept per channel, even when several events in the row name the same
    // channel.
    for (int i = 0; i < ev.effect_count && c.effect_count < 2; ++i) {
      const EffectEntry& e = ev.effects[i];
      c.effects[c.effect_count++] = e;
      tone_portamento = tone_portamento || IsTonePortamento(e);
      // Effects the note itself needs: where it starts and its finetune.
      if (e.code == effect::kSampleOffset) {
        // A parameter of 0 reuses the last offset; 0x10 starts the note at 0x1000 = 4096 frames.
        if (e.param != 0) c.sample_offset = e.param;
        c.offset = uint32_t{c.sample_offset} << 8;
      } else if (e.code == effect::kExtended) {
        const uint8_t sub = e.param >> 4, value = e.param & 15;
        if (sub == effect::kNoteDelay) delay = value;
        // Setting row_c4_rate as well lets TriggerNote keep this rate over the instrument's.
        if (sub == effect::kSetFinetune) c.c4_rate = c.row_c4_rate = FinetuneRates[value];
      }
    }
    // A marked note without a note delay is the target of a tone
    // portamento, also where the source stored no portamento speed.
    tone_portamento = tone_portamento || (IsMarked(ev.note) && delay == 0);
    if (ev.has_note) {
      if (delay > 0) {
        c.delayed = true;
        c.delay_tick = delay;
        c.delayed_note = ev.note;
        c.delayed_instrument = ev.instrument;
      } else {
        TriggerNote(c, ev.note, ev.instrument, tone_portamento);
      }
    }
  }
  // Row effects run after every note of the row has started, so a set-volume here wins over the
  // sample default that TriggerNote set.
  for (int ch = 0; ch < channel_count_; ++ch) {
    Channel& c = channels_[static_cast<size_t>(ch)];
    for (int i = 0; i < c.effect_count; ++i) RowEffect(c, c.effects[i]);
  }
}

double SongPlayer::NotePeriod(uint8_t note, uint16_t c4_rate) const {
  const int v = note - 1;
  // In v = note - 1, bits 4..6 hold the octave and bits 0..3 the semitone: 0x41 gives v = 0x40,
  // which is octave 4, semitone 0, so 0 semitones from C-4.
  const int semitones = ((v >> 4) & 7) * 12 + (v & 15) - 4 * 12;  // from C of octave 4
  const double rate = c4_rate > 0 ? c4_rate : kBaseRate;
  // Note 0x41 at 8363 Hz gives 428; at 16726 Hz it gives 214, as does note 0x51 at 8363 Hz.
  return kMiddlePeriod * (kBaseRate / rate) * std::exp2(-semitones / 12.0);
}

void SongPlayer::TriggerNote(Channel& c, uint8_t note, uint8_t instrument, bool tone_portamento) {
  // Instrument 0 keeps the channel's sample and volume.
  if (instrument > 0) {
    const size_t index = instrument - 1u;
    if (index < samples_.size()) {
      c.volume = samples_[index].volume;
      // Under a tone portamento onto a sounding voice, the volume still resets but the sample and
      // its rate stay.
      if (!tone_portamento || !c.voice.active()) {
        c.sample = static_cast<int>(index);
        c.c4_rate = samples_[index].c4_rate;
      }
    } else {
      c.sample = -1;
      c.voice.Stop();
    }
  }
  // A finetune on the note's row wins over the rate of its instrument.
  if (c.row_c4_rate != 0) c.c4_rate = c.row_c4_rate;
  const uint8_t n = Unmarked(note);
  // An instrument without a note ends here, once the volume is set.
  if (n == kNoNote || c.sample < 0) return;
  const double period = NotePeriod(n, c.c4_rate);
  c.target = period;
  // The voice plays on at its period; TickEffect moves the period towards target.
  if (tone_portamento && c.voice.active()) return;
  c.note = n;
  c.period = period;
  // c.offset comes from a sample offset on the row, and is 0 otherwise.
  c.voice.Start(&samples_[static_cast<size_t>(c.sample)], c.offset);
  // Bit 2 of the wave setting keeps the modulation position across notes.
  if ((c.vibrato_wave & 4) == 0) c.vibrato_position = 0;
  if ((c.tremolo_wave & 4) == 0) c.tremolo_position = 0;
  c.retrigger_count = 0;
  c.tremor_count = 0;
}

void SongPlayer::RowEffect(Channel& c, const EffectEntry& e) {
  const uint8_t x = e.param;
  switch (e.code) {
    case effect::kTonePortamento:
      if (x != 0) c.porta_speed = x;
      break;
    case effect::kPortamentoUp:
      // One unit of the parameter moves 7.25 frequency units at once, on tick 0 only.
      if (slide_kind_ == SlideKind::kFrequencyByRow) SlidePitch(c, x * kRowSlideUnits);
      break;
    case effect::kPortamentoDown:
      if (slide_kind_ == SlideKind::kFrequencyByRow) SlidePitch(c, -x * kRowSlideUnits);
      break;
    case effect::kVibrato:
      if (x >> 4) c.vibrato_speed = x >> 4;
      if (x & 15) c.vibrato_depth = x & 15;
      break;
    case effect::kTremolo:
      if (x >> 4) c.tremolo_speed = x >> 4;
      if (x & 15) c.tremolo_depth = x & 15;
      break;
    case effect::kTonePortaVolumeSlide:
    case effect::kVibratoVolumeSlide:
    case effect::kVolumeSlide:
      if (x != 0) c.volume_slide = x;
      break;
    case effect::kTremor:
      if (x != 0) c.tremor = x;
      // Called here as well, so tick 0 counts towards the tremor cycle: ReadRow ticks do not run
      // TickEffect.
      TickEffect(c, e);
      break;
    case effect::kPositionJump:
      next_order_ = x;
      break;
    case effect::kSetVolume:
      c.volume = std::min<int>(x, 64);
      break;
    // 0x32 gives row 32.
    case effect::kPatternBreak: {
      // Decimal digits in hexadecimal nibbles, as the trackers wrote them.
      next_row_ = (x >> 4) * 10 + (x & 15);
      break;
    }
    case effect::kExtended:
      ExtendedRowEffect(c, x >> 4, x & 15);
      break;
    case effect::kSetSpeed:
      // Speed 0 means different things in the sources (a stop in some, a
      // speed command below the source's own step in others) and plays on
      // at the current speed; the song still ends where it loops.
      if (x != 0) speed_ = x;
      break;
    case effect::kArpeggio:
      if (x != 0) c.arpeggio = x;
      break;
    case effect::kRetrigger:
      if (x != 0) c.retrigger = x;
      break;
    case effect::kGlobalVolume:
      global_volume_ = std::min<int>(x, 64);
      break;
    case effect::kSpecial:
      if (x >= effect::kSpecialPanBase && x <= effect::kSpecialPanBase + 15) {
        // The offset from kSpecialPanBase gives pan positions 0..15.
        c.pan = PanOf(x - effect::kSpecialPanBase);
      } else if (x == effect::kSpecialSurround) {
        c.pan = 128;
      }
      break;
    case effect::kSetTempo:
      // Values below 32 leave the tempo unchanged.
      if (x >= 32) bpm_ = x;
      break;
    default:
      break;
  }
}

void SongPlayer::ExtendedRowEffect(Channel& c, uint8_t sub, uint8_t value) {
  switch (sub) {
    case effect::kFinePortaUp:
      // Fine slides move once per row: period units under kPeriod and frequency units otherwise,
      // as SlidePitch takes them.
      SlidePitch(c, value);
      break;
    case effect::kFinePortaDown:
      SlidePitch(c, -value);
      break;
    case effect::kExtraFinePortaUp:
      SlidePitch(c, value / 4.0);
      break;
    case effect::kExtraFinePortaDown:
      SlidePitch(c, -value / 4.0);
      break;
    case effect::kVibratoWaveform:
      c.vibrato_wave = value;
      break;
    case effect::kTremoloWaveform:
      c.tremolo_wave = value;
      break;
    case effect::kGlissando:
      c.glissando = value != 0;
      break;
    case effect::kPatternLoop: {
      PatternLoop& loop = LoopOf(c);
      // E60 marks the start row. E62 sets the count to 2 and jumps back; the next pass counts down
      // to 1 and jumps again; the third pass reaches 0 and plays on, so the section plays three
      // times.
      if (value == 0) {
        loop.row = row_;
      } else if (loop.count == 0) {
        loop.count = value;
        loop_to_row_ = loop.row;
      } else if (--loop.count > 0) {
        loop_to_row_ = loop.row;
      }
      break;
    }
    case effect::kFineVolumeUp:
      c.volume = std::min(c.volume + value, 64);
      break;
    case effect::kFineVolumeDown:
      c.volume = std::max(c.volume - value, 0);
      break;
    case effect::kNoteCut:
      // A cut with value 0 acts now; other values cut at that tick in TickEffect.
      if (value == 0) c.volume = 0;
      break;
    case effect::kPatternDelay:
      // If two channels set a delay on one row, the first one in channel order wins.
      if (pattern_delay_ == 0) pattern_delay_ = value;
      break;
    default:  // filter, finetune (taken with the note), 15
      break;
  }
}

void SongPlayer::TickEffect(Channel& c, const EffectEntry& e) {
  const uint8_t x = e.param;
  switch (e.code) {
    case effect::kPortamentoUp:
      // Tick 0 never slides; FAR slides ran once in RowEffect.
      if (tick_ > 0 && slide_kind_ != SlideKind::kFrequencyByRow) SlidePitch(c, x);
      break;
    case effect::kPortamentoDown:
      if (tick_ > 0 && slide_kind_ != SlideKind::kFrequencyByRow) SlidePitch(c, -x);
      break;
    case effect::kTonePortamento:
    case effect::kTonePortaVolumeSlide:
      if (tick_ > 0 && c.period > 0 && c.target > 0) {
        double speed = c.porta_speed;
        if (slide_kind_ != SlideKind::kPeriod) {
          // Towards the target in rate, by the same unit as the slides.
          const double rate = kPeriodClock / c.period, goal = kPeriodClock / c.target;
          const double next = rate < goal ? std::min(rate + speed * kFrequencyUnit, goal)
                                          : std::max(rate - speed * kFrequencyUnit, goal);
          c.period = kPeriodClock / next;
        } else if (c.period < c.target) {
          // Under periods, the period moves by speed units per tick and stops at the target.
          c.period = std::min(c.period + speed, c.target);
        } else {
          c.period = std::max(c.period - speed, c.target);
        }
      }
      if (e.code == effect::kTonePortaVolumeSlide && tick_ > 0) SlideVolume(c, x);
      break;
    case effect::kVibrato:
    case effect::kVibratoVolumeSlide:
      if (tick_ > 0) {
        c.period_offset =
            Waveform(c.vibrato_wave, c.vibrato_position, random_) * c.vibrato_depth / 128.0;
        c.vibrato_position = static_cast<uint8_t>((c.vibrato_position + c.vibrato_speed) & 63);
        if (e.code == effect::kVibratoVolumeSlide) SlideVolume(c, x);
      }
      break;
    case effect::kTremolo:
      if (tick_ > 0) {
        c.volume_offset =
            Waveform(c.tremolo_wave, c.tremolo_position, random_) * c.tremolo_depth / 64;
        c.tremolo_position = static_cast<uint8_t>((c.tremolo_position + c.tremolo_speed) & 63);
      }
      break;
    case effect::kTremor: {
      // 0x21 gives 3 ticks on and 2 ticks off: counts 0..2 sound and counts 3..4 are muted, then
      // the cycle repeats.
      const int on = (c.tremor >> 4) + 1, off = (c.tremor & 15) + 1;
      c.muted = c.tremor != 0 && c.tremor_count % (on + off) >= on;
      ++c.tremor_count;
      break;
    }
    case effect::kVolumeSlide:
      if (tick_ > 0) SlideVolume(c, x);
      break;
    case effect::kArpeggio: {
      const int step = tick_ % 3;
      // 0x47 plays the note, then 4 semitones up, then 7 semitones up, repeating every three
      // ticks.
      const int semitones = step == 0 ? 0 : step == 1 ? c.arpeggio >> 4 : c.arpeggio & 15;
      c.pitch_factor = std::exp2(semitones / 12.0);
      break;
    }
    case effect::kRetrigger: {
      const int interval = c.retrigger & 15;
      // The count starts after tick 0: interval 3 retriggers at ticks 3, 6 and so on, each time
      // from frame 0, not from the row's sample offset.
      if (interval > 0 && tick_ > 0 && ++c.retrigger_count >= interval) {
        c.retrigger_count = 0;
        c.volume = std::clamp(RetriggerVolume(c.volume, c.retrigger >> 4), 0, 64);
        if (c.sample >= 0 && c.period > 0)
          c.voice.Start(&samples_[static_cast<size_t>(c.sample)], 0);
      }
      break;
    }
    case effect::kExtended:
      if ((x >> 4) == effect::kNoteCut && tick_ == (x & 15)) c.volume = 0;
      break;
    default:
      break;
  }
}

void SongPlayer::SlidePitch(Channel& c, double amount) {
  if (c.period <= 0) return;
  if (slide_kind_ != SlideKind::kPeriod) {
    // Raising by an amount adds amount * 19.54 Hz to the rate, which is kept at 1 Hz or above
    // before it turns back into a period.
    const double rate = std::max(kPeriodClock / c.period + amount * kFrequencyUnit, 1.0);
    c.period = kPeriodClock / rate;
  } else {
    // Under periods, a higher pitch is a smaller period.
    c.period -= amount;
  }
  c.period = std::clamp(c.period, kLowestPeriod, kHighestPeriod);
}

void SongPlayer::SlideVolume(Channel& c, uint8_t param) {
  // A parameter of 0 reuses the channel's last slide; when both nibbles are set, the high nibble
  // wins: 0x30 adds 3 and 0x0A takes off 10.
  const uint8_t x = param != 0 ? param : c.volume_slide;
  if (x >> 4) {
    c.volume = std::min(c.volume + (x >> 4), 64);
  } else {
    c.volume = std::max(c.volume - (x & 15), 0);
  }
}

void SongPlayer::UpdateVoices() {
  for (int ch = 0; ch < channel_count_; ++ch) {
    Channel& c = channels_[static_cast<size_t>(ch)];
    if (!c.voice.active() || c.period <= 0) continue;
    double period = c.period;
    if (c.glissando && HasTonePortamento(c)) {
      // The nearest semitone of the note's scale.
      const double semitones = std::round(12.0 * std::log2(c.period / c.target));
      period = c.target * std::exp2(semitones / 12.0);
    }
    // Vibrato is added after the rounding, so it still sweeps smoothly.
    period = std::clamp(period + c.period_offset, kLowestPeriod, kHighestPeriod);
    c.voice.SetRate(kPeriodClock / period * c.pitch_factor, options_.rate);
    const int volume = c.muted ? 0 : std::clamp(c.volume + c.volume_offset, 0, 64);
    // Volume 64 at global volume 32 gives 0.5 times master_gain_.
    const float gain = master_gain_ * static_cast<float>(volume * global_volume_) / (64.0f * 64.0f);
    // Pan 0 sends all of the gain left; pan 128 gives 127 / 255 left and 128 / 255 right.
    c.voice.gain_left = gain * static_cast<float>(255 - c.pan) / 255.0f;
    c.voice.gain_right = gain * static_cast<float>(c.pan) / 255.0f;
  }
}

}  // namespace vrk::play
