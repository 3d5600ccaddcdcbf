// The Impulse Tracker probe: "IMPM" at 0 and counts in range.
#pragma once

#include "layout/probe.h"

namespace vrk::layout::it {

extern const Probe kProbe;

}  // namespace vrk::layout::it
