// The Composer 669 probe: "if" or "JN" at 0, tables and sample records that hold up.
#pragma once

#include "layout/probe.h"

namespace vrk::layout::composer669 {

extern const Probe kProbe;

}  // namespace vrk::layout::composer669
