// The Extended Module probe: its signature and a fixed header in range.
#pragma once

#include "layout/probe.h"

namespace vrk::layout::xm {

extern const Probe kProbe;

}  // namespace vrk::layout::xm
