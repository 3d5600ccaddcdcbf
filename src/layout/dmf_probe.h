// The DMF probe: "DDMF" at 0 and chunks up to "ENDE".
#pragma once

#include "layout/probe.h"

namespace vrk::layout::dmf {

extern const Probe kProbe;

}  // namespace vrk::layout::dmf
