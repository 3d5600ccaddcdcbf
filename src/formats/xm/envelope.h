// An instrument's volume envelope, run a tick at a time as the tracker runs
// it: points of a tick and a value (0 to 64) with straight lines between
// them, a sustain point that holds until the note is released, and a loop
// from one point back to another.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "layout/xm_layout.h"

namespace vrk::xm {

class VolumeEnvelope {
 public:
  // The envelope of an instrument whose volume envelope is on; none when
  // it is off or has no points. Points beyond the twelfth are left out, a
  // tick below the point before it counts as that point's tick, values
  // above 64 as 64, and sustain and loop points the envelope lacks as none.
  static std::optional<VolumeEnvelope> Of(const layout::xm::InstrumentPlace& instrument);

  // The value (0 to 64) at `tick`, counted from the note's start.
  int ValueAt(int tick) const;
  // The tick that follows `tick`: held at the sustain point until released,
  // back to the loop's start from its end (after a release too, unless the
  // loop ends at the sustain point), and no further than the last point.
  int Next(int tick, bool released) const;
  uint16_t fadeout() const { return fadeout_; }

 private:
  std::vector<layout::xm::EnvelopePoint> points_;
  int sustain_ = -1;  // ticks; -1: none
  int loop_start_ = -1, loop_end_ = -1;
  uint16_t fadeout_ = 0;
};

}  // namespace vrk::xm
