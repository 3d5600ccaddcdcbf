// The Farandole probe: "FAR" 0xFE at 0 and a header long enough for its tables.
#pragma once

#include "layout/probe.h"

namespace vrk::layout::far {

extern const Probe kProbe;

}  // namespace vrk::layout::far
