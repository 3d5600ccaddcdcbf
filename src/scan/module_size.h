// The length of a module inside a larger input, from its own header: the end
// of the furthest of its parts (tables, patterns, sample data), as the probe
// of its format works it out.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/files.h"
#include "scan/scanner.h"

namespace vrk::scan {

enum class SizeStatus {
  kKnown,       // the size was worked out
  kPastEnd,     // a table or pattern the size depends on reaches past the end
  kImpossible,  // the header contradicts itself: no module of the format
};

struct MeasuredSize {
  SizeStatus status = SizeStatus::kKnown;
  uint64_t size = 0;  // with kKnown
};

// The size of the module that `find` names: its kind and offset, and for the
// MOD family its channels and sample records where the find knows them
// (otherwise the signature at 1080 says, and 31 records are assumed).
MeasuredSize MeasureModule(InputSource& input, const Find& find);

// The size when it is known; nothing otherwise.
std::optional<uint64_t> ModuleSize(InputSource& input, const Find& find);
std::optional<uint64_t> ModuleSize(InputSource& input, ModuleKind kind, uint64_t offset);

}  // namespace vrk::scan
