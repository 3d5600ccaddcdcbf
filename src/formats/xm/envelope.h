// An instrument's envelope, run a tick at a time as the tracker runs it:
// points of a tick and a value (0 to 64) with straight lines between them,
// a sustain point that holds until the note is released, and a loop from
// one point back to another. The volume envelope scales a note's volume;
// the panning envelope moves its pan (32 is the middle).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "layout/xm_layout.h"

namespace vrk::xm {

class TickEnvelope {
 public:
  // The envelope given its points and flags; none when it is off or has no
  // points. Points beyond the twelfth are left out, a tick below the point
  // before it counts as that point's tick, values above 64 as 64, and
  // sustain and loop points the envelope lacks as none.
  static std::optional<TickEnvelope> Of(const layout::xm::Envelope& envelope, uint8_t flags);

  // The value (0 to 64) at `tick`, counted from the note's start.
  int ValueAt(int tick) const;
  // The tick that follows `tick`: held at the sustain point until released,
  // back to the loop's start from its end (after a release too, unless the
  // loop ends at the sustain point), and no further than the last point.
  int Next(int tick, bool released) const;

 private:
  std::vector<layout::xm::EnvelopePoint> points_;
  int sustain_ = -1;  // ticks; -1: none
  int loop_start_ = -1, loop_end_ = -1;
};

}  // namespace vrk::xm
