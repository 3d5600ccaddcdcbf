#include "layout/xm_probe.h"

#include <optional>

#include "layout/xm_fields.h"
#include "layout/xm_layout.h"

namespace vrk::layout::xm {
namespace {

bool Check(const HeaderView& h, InputSource&, bool, Header& found) {
  const std::optional<int> channels = CheckHeader(h.bytes());
  if (!channels) return false;
  found.channels = *channels;
  return true;
}

// The walk the converter follows: both layouts, ADPCM data, the chunks
// behind the data.
uint64_t Size(ByteReader& in, const Header&) {
  try {
    return ModuleSize(in);
  } catch (const LayoutError&) {
    throw Impossible{};
  }
}

constexpr Mark kMarks[] = {{kSignature, 0}};

}  // namespace

const Probe kProbe = {
    ModuleKind::kXm, "XM", "xm", {}, kMarks, Check, Size,
    [](InputSource&) { return Field{kTitleAt, kTitleSize}; },
};

}  // namespace vrk::layout::xm
