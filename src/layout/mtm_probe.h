// The MTM probe: "MTM" at 0, instrument records that hold up.
#pragma once

#include "layout/probe.h"

namespace vrk::layout::mtm {

extern const Probe kProbe;

}  // namespace vrk::layout::mtm
