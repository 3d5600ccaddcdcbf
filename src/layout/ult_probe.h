// The UltraTracker probe: its ID at 0 and the whole header, up to the channel pans.
#pragma once

#include "layout/probe.h"

namespace vrk::layout::ult {

extern const Probe kProbe;

}  // namespace vrk::layout::ult
