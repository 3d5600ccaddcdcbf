// The MED probe: "MMD0" to "MMD3" at 0 and header offsets inside the stated length.
#pragma once

#include "layout/probe.h"

namespace vrk::layout::med {

extern const Probe kProbe;

}  // namespace vrk::layout::med
