// The Extended Module probe: its signature, a header of a known version with
// counts in range (layout/xm_layout.h), and the size its walk gives.
#pragma once

#include "layout/probe.h"

namespace vrk::layout::xm {

extern const Probe kProbe;

}  // namespace vrk::layout::xm
