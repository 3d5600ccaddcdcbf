// The STM probe: "!Scream!" or "BMOD2STM" at 20, a module of version 2.
#pragma once

#include "layout/probe.h"

namespace vrk::layout::stm {

extern const Probe kProbe;

}  // namespace vrk::layout::stm
