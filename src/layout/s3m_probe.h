// The probes of Scream Tracker 3 (S3M: "SCRM" at 44) and of its predecessor
// STX ("!Scream!" at 20 and "SCRM" at 60), which share instrument records and
// packed patterns.
#pragma once

#include "layout/probe.h"

namespace vrk::layout::s3m {

extern const Probe kProbe;

}  // namespace vrk::layout::s3m

namespace vrk::layout::stx {

extern const Probe kProbe;

}  // namespace vrk::layout::stx
