// The cells of an Extended Module's patterns and the VRK events they become.
//
// A cell is a note (1 to 96, 97 key-off), an instrument, a volume-column
// byte and an effect with its parameter. The volume column goes into the
// first effect slot and the effect column into the second. What a cell
// means depends on what came before it on its channel, so the conversion
// keeps a state per channel as a tracker does: the instrument and note that
// play (the note names the sample its instrument's keyboard map gives), the
// effects' remembered parameters (written out, so that no player's memory is
// relied on), the pan, and for the song the speed and the global volume.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/xm/samples.h"
#include "vrk/pattern.h"

namespace vrk::xm {

struct Cell {
  uint8_t note = 0;
  uint8_t instrument = 0;
  uint8_t volume = 0;
  uint8_t effect = 0;
  uint8_t param = 0;

  bool empty() const { return (note | instrument | volume | effect | param) == 0; }
};

// Reads packed cells, a row (one cell per channel) at a time. Cells the
// data does not reach are empty.
class CellReader {
 public:
  explicit CellReader(std::span<const uint8_t> packed) : data_(packed) {}
  // The next row, one cell per channel.
  // The next row, one cell per channel; false when the data ended before
  // it (every cell empty).
  bool ReadRow(std::span<Cell> row);
  bool exhausted() const { return at_ >= data_.size(); }
  size_t position() const { return at_; }

 private:
  uint8_t Next(bool& ok);
  std::span<const uint8_t> data_;
  size_t at_ = 0;
};

struct ChannelState {
  int instrument = 0;  // 1-based, 0 none yet
  int note = 0;        // the last note, 1 to 96
  int record = -1;     // the sample record that plays
  int pan = 128;       // 0 to 255
  bool stopped = false;  // a sample offset beyond its end stopped the sample
  // Remembered parameters, as the source's effects keep them.
  uint8_t porta_up = 0, porta_down = 0, tone_porta = 0;
  uint8_t vibrato_speed = 0, vibrato_depth = 0;
  uint8_t tremolo_speed = 0, tremolo_depth = 0;
  uint8_t volume_slide = 0;
  uint8_t fine_porta_up = 0, fine_porta_down = 0;
  uint8_t extra_fine_up = 0, extra_fine_down = 0;
  uint8_t fine_volume_up = 0, fine_volume_down = 0;
  uint8_t global_slide = 0, pan_slide = 0;
  uint8_t retrigger_volume = 0, retrigger_interval = 0;
  uint8_t tremor = 0;
  uint8_t sample_offset = 0;
  // Tremor as the source plays it: once begun, its phase goes on through
  // the rows without the effect and notes without an instrument, and a
  // channel left in its off phase stays silent until a tremor turns it on
  // again or an instrument is named. 0: no tremor since the instrument; else
  // bit 7, bit 6 for the on phase and the ticks left.
  uint8_t tremor_phase = 0;
  // What the VRK event's tremor counts from: ticks of rows with a tremor
  // entry since the note began (a note restarts it) and its value.
  int vrk_tremor_ticks = 0;
  uint8_t vrk_tremor = 0;
  // The volume envelope of the note that plays, run as the source runs it:
  // its tick (-1: none runs), whether a key-off released it, the fade-out
  // counter since (65536 down to 0), the note's volume it scales (0 to 64),
  // and the volume the VRK channel was last given for it (-1: not known).
  int envelope_tick = -1;
  bool released = false;
  int fade = 65536;
  int volume = 64;
  int vrk_volume = -1;
  // The panning envelope's tick (-1: none runs) and the pan the VRK channel
  // was last given for it (-1: not known).
  int pan_tick = -1;
  int vrk_pan = -1;
};

struct SongState {
  std::vector<ChannelState> channels;
  int speed = 6;
  int global_volume = 64;
};

// What a conversion could not carry, one kind each, for the warnings.
struct Drops {
  std::vector<std::string> effects;  // effects without a VRK code ("L", "X5"), each once
  bool crowded = false;       // an entry found both slots taken
  // A note of a missing sample, with no empty record left to name.
  bool unplayable = false;
  // A key-off of an instrument with a volume envelope, which fades the note
  // out in the source and silences it in the VRK event.
  bool faded_key_off = false;
  // An envelope followed as row volumes or pans.
  bool followed_envelope = false;
};

class CellConverter {
 public:
  // `linear`: the module's frequencies are linear (otherwise Amiga periods).
  CellConverter(SampleRecords& records, bool linear) : records_(records), linear_(linear) {}

  // The event of `cell` on a channel whose state is `c`; updates the state.
  PatternEvent Convert(const Cell& cell, ChannelState& c, SongState& song, uint8_t vrk_channel);

  const Drops& drops() const { return drops_; }

 private:
  EffectEntry VolumeColumn(uint8_t v, ChannelState& c, SongState& song, uint8_t& note,
                           double period);
  EffectEntry EffectColumn(const Cell& cell, ChannelState& c, SongState& song, uint8_t& note,
                           double period);
  // A slide of the source (`value` units, up with direction 1, down with -1,
  // either way with 0) in VRK period units at `period`, 1 to `highest`. The
  // units of Amiga periods are VRK's; a unit of linear frequencies is a step
  // of pitch, 1/16 semitone, whose period units depend on the pitch.
  uint8_t Step(uint8_t value, double period, int direction, int highest) const;
  EffectEntry Vibrato(const ChannelState& c, double period) const;
  // The VRK tremor entry that silences the row's ticks as the source's
  // tremor does (none when every tick sounds); advances both counts.
  std::optional<EffectEntry> Tremor(ChannelState& c, bool tremor_row, int speed);
  // Runs the volume and panning envelopes of the channel's instrument over
  // the row's ticks and puts the volume and pan they give the row, on
  // average, into the row's entry of that kind or a free slot. `starts`: the
  // row begins the envelopes anew; `release_tick`: the tick of a key-off
  // (-1: none).
  void FollowEnvelopes(const Cell& cell, ChannelState& c, const SongState& song, bool starts,
                       int release_tick, std::optional<EffectEntry> (&slots)[2]);
  EffectEntry TonePortamento(const ChannelState& c, double period) const;
  double PeriodOf(const ChannelState& c, int note) const;
  uint32_t FramesOf(int record) const;  // frames of one channel of a record
  void Drop(std::string effect);

  SampleRecords& records_;
  bool linear_;
  Drops drops_;
};

}  // namespace vrk::xm
