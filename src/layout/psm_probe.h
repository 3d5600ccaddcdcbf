// The PSM probe, for both layouts: "PSM" 0xFE with its header, or "PSM " with "FILE".
#pragma once

#include "layout/probe.h"

namespace vrk::layout::psm {

extern const Probe kProbe;

}  // namespace vrk::layout::psm
