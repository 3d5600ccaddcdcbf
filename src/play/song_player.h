// Plays the song of a VRK file: the order list, the rows and their effects,
// tick by tick, into a stereo mix. A tick lasts 2.5 / tempo seconds; a row
// lasts `speed` ticks. The song starts at order 0 and ends at the end of the
// order list or when it comes back to a row of an order-list position that
// it has already played (by a jump or a break) other than by a pattern loop.
// A pattern that stands at several positions plays at each of them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "play/mixer.h"
#include "vrk/reader.h"

namespace vrk::play {

struct PlayOptions {
  int rate = 44100;  // output frames per second
  double gain_db = 0;  // added to the level the song's channels allow
};

// The gain of one channel at full volume, before the master and global
// volumes: the level the songs of each source format reach in the trackers
// and players people hear them in. The channel count matters only where the
// tracker itself mixes by it: MOD players share their headroom among up to
// eight channels, so a four-channel song plays twice as loud per channel as
// an eight-channel one; beyond eight the level per channel stays. Code 1 is
// also what songs of the PC trackers without channel pans carry (all their
// channels in the middle): those trackers mix every channel at one level,
// however many there are, so code 1 shares the headroom only where every used
// channel sits hard left or hard right, as on the Amiga. The other formats mix
// at a fixed level per channel too. `channels` counts the channels the pan map
// marks used.
//
//   SourceFormat                          gain per channel
//   0 MED                                 0.18
//   1 MOD, STM, MED, S3M (Amiga slides)   1.6 / max(channels, 4), at least 0.2,
//                                         where every used pan is 0 or 15;
//                                         0.4 otherwise
//   2 MTM                                 0.375
//   3 S3M                                 0.36
//   4 669                                 0.32
//   5 FAR                                 0.25
//   6 ULT                                 0.38
//   any other                             as 1
double ChannelGain(uint16_t source_format, const std::array<uint8_t, 32>& pan_map);

// Pitch slides run on Amiga periods for some sources and on frequencies for
// others; SourceFormat tells which. Farandole's pitch slides (codes 1 and 2)
// move the frequency once per row, by a larger step, instead of on every
// tick but the first.
enum class SlideKind { kPeriod, kFrequency, kFrequencyByRow };
SlideKind SlideKindOf(uint16_t source_format);

// A pattern loop keeps its start row and its count per channel in most
// trackers; Scream Tracker 3 keeps one of each for the whole song, so that a
// loop start set on one channel is where a loop on another channel returns.
enum class LoopScope { kChannel, kSong };
LoopScope LoopScopeOf(uint16_t source_format);

class SongPlayer {
 public:
  // `file` must come from ReadVrk(bytes); the sample data is taken from
  // `bytes` and decoded once.
  SongPlayer(const VrkFile& file, std::span<const uint8_t> bytes, const PlayOptions& options);

  // Renders up to `frames` frames of interleaved stereo (-1..1, may exceed
  // that range) into `out`; returns the frames rendered, fewer only at the
  // end of the song.
  size_t Render(float* out, size_t frames);

  // Moves on by up to `frames` frames as Render does, without making a
  // sound: the song's course (rows, speeds, jumps, loops) is the same, which
  // is what measuring its length needs.
  size_t Skip(size_t frames);

  // Plays on from row 0 of order-list position `order` (limited to the
  // list), as after a jump: the notes sounding stop, and the song's memory
  // of the rows it has played starts afresh, so that a song played from
  // the start again, or from a later order, ends where it ends from there.
  void JumpToOrder(int order);

  // With meters on, Render also keeps the largest magnitude each channel
  // reached (after its volume and pan, on the louder side).
  void SetMeters(bool on) { meters_ = on; }
  // The channels' peaks since the last call, and starts them afresh.
  std::array<float, 32> TakePeaks();

  // Where the song stands: the order-list position, its pattern, the row.
  int order() const { return order_; }
  int pattern() const { return file_.orders.empty() ? 0 : file_.orders[static_cast<size_t>(order_)]; }
  int row() const { return row_; }
  // Channels that carry events so far (at least MaxChannelUsed).
  int channel_count() const { return channel_count_; }

  bool ended() const { return ended_; }
  // Order-list positions entered so far (each entry counts, also a return
  // to an order at rows not played yet).
  int orders_played() const { return orders_played_; }
  uint64_t frames_rendered() const { return frames_rendered_; }

 private:
  struct PatternLoop {
    int row = 0;    // where the loop starts
    int count = 0;  // repeats still to play; 0 = not looping
  };

  struct Channel {
    Voice voice;
    int sample = -1;  // index into samples_, -1 none
    uint16_t c4_rate = 8363;
    uint8_t note = 0;   // last note played (unmarked), 0 none
    double period = 0;  // Amiga period of the pitch, 0 = no pitch
    double target = 0;  // tone portamento target period
    int volume = 0;     // 0..64
    int pan = 128;      // 0..255
    // Per-row effects after the row is read.
    std::array<EffectEntry, 2> effects{};
    int effect_count = 0;
    // What the output uses this tick.
    double period_offset = 0;  // vibrato, as a period change
    double pitch_factor = 1;   // arpeggio, as a frequency factor
    int volume_offset = 0;     // tremolo
    bool muted = false;        // tremor off phase
    // Effect memories.
    uint8_t porta_speed = 0;
    uint8_t vibrato_speed = 0, vibrato_depth = 0, vibrato_position = 0, vibrato_wave = 0;
    uint8_t tremolo_speed = 0, tremolo_depth = 0, tremolo_position = 0, tremolo_wave = 0;
    uint8_t volume_slide = 0;
    uint8_t sample_offset = 0;
    bool glissando = false;  // tone portamento moves in semitones
    uint8_t arpeggio = 0;
    uint8_t retrigger = 0;
    int retrigger_count = 0;
    uint8_t tremor = 0;
    int tremor_count = 0;
    PatternLoop loop;  // used when loops are kept per channel
    // A note held back by a note delay, started at delay_tick.
    bool delayed = false;
    int delay_tick = 0;
    uint8_t delayed_note = 0;
    uint8_t delayed_instrument = 0;
    uint32_t offset = 0;  // sample offset of the row's note
    uint16_t row_c4_rate = 0;  // a finetune of the row, for its note; 0 none
  };

  size_t Advance(float* out, size_t frames);  // out nullptr: no sound
  void MixChannels(float* out, size_t frames);
  void StartTick();
  void ReadRow();
  void TriggerNote(Channel& c, uint8_t note, uint8_t instrument, bool tone_portamento);
  void RowEffect(Channel& c, const EffectEntry& e);
  void TickEffect(Channel& c, const EffectEntry& e);
  void ExtendedRowEffect(Channel& c, uint8_t sub, uint8_t value);
  void SlidePitch(Channel& c, double amount);  // amount > 0 raises the pitch
  void SlideVolume(Channel& c, uint8_t param);
  void NextRow();
  void EnterOrder(int order, int row);
  // Marks the current row played; a row played before ends the song.
  void EnterRow();
  void UpdateVoices();
  double NotePeriod(uint8_t note, uint16_t c4_rate) const;
  PatternLoop& LoopOf(Channel& c) { return loop_scope_ == LoopScope::kSong ? song_loop_ : c.loop; }

  const VrkFile& file_;
  PlayOptions options_;
  SlideKind slide_kind_;
  LoopScope loop_scope_;
  PatternLoop song_loop_;  // used when loops are kept for the whole song
  std::vector<PlaySample> samples_;
  std::array<Channel, 32> channels_{};
  int channel_count_ = 0;

  int speed_ = 6;
  int bpm_ = 125;
  int global_volume_ = 64;
  float master_gain_ = 1;

  int order_ = 0;
  int row_ = 0;
  int tick_ = 0;
  int pattern_delay_ = 0;  // further repeats of the current row
  bool in_delay_ = false;  // the current pass is a repeat of the row
  int next_order_ = -1;    // set by a position jump
  int next_row_ = -1;      // set by a pattern break
  int loop_to_row_ = -1;   // set by a pattern loop
  // played_[order][row]: the song returns to a row it has played when it
  // loops, whether by a jump, a break or the end of an order.
  std::vector<std::vector<bool>> played_;
  int orders_played_ = 0;
  bool ended_ = false;

  bool meters_ = false;
  std::array<float, 32> peaks_{};
  std::vector<float> scratch_;  // one channel's share of a block, for its meter

  double tick_frames_left_ = 0;
  uint64_t frames_rendered_ = 0;
  uint32_t random_ = 0x12345678;
};

}  // namespace vrk::play
