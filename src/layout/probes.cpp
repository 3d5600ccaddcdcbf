#include "layout/probes.h"

#include <algorithm>
#include <array>

#include "layout/669_probe.h"
#include "layout/dmf_probe.h"
#include "layout/far_probe.h"
#include "layout/it_probe.h"
#include "layout/med_probe.h"
#include "layout/mod_probe.h"
#include "layout/mtm_probe.h"
#include "layout/psm_probe.h"
#include "layout/s3m_probe.h"
#include "layout/stm_probe.h"
#include "layout/ult_probe.h"
#include "layout/xm_probe.h"

namespace vrk::layout {
namespace {

// The Scream Tracker signatures at 20, 44 and 60 come before everything at
// offset 0 (an S3M's title may begin with any of those), the MOD family's
// signature at 1080 after them (a MOD title may begin with "MTM" or "MAS"),
// and the two letters of a 669 last.
const std::array<const Probe*, 13> kProbes = {
    &stx::kProbe, &s3m::kProbe, &stm::kProbe, &far::kProbe, &mtm::kProbe, &ult::kProbe,         &psm::kProbe,
    &med::kProbe, &dmf::kProbe, &xm::kProbe,  &it::kProbe,  &mod::kProbe, &composer669::kProbe,
};

int IndexOf(ModuleKind kind) {
  auto it = std::find_if(kProbes.begin(), kProbes.end(), [&](const Probe* p) { return p->kind == kind; });
  return static_cast<int>(it - kProbes.begin());
}

}  // namespace

std::span<const Probe* const> Probes() { return kProbes; }

const Probe& ProbeOf(ModuleKind kind) { return *kProbes[static_cast<size_t>(IndexOf(kind))]; }

int Rank(ModuleKind kind, const Header& found) {
  int rank = IndexOf(kind);
  return found.by_content ? static_cast<int>(kProbes.size()) + rank : rank;
}

std::string_view ExtensionOf(ModuleKind kind, const Header& found) {
  const Probe& probe = ProbeOf(kind);
  std::string_view asked = probe.extension_of != nullptr ? probe.extension_of(found) : std::string_view();
  return asked.empty() ? probe.extension : asked;
}

uint64_t FurthestMark() {
  static const uint64_t furthest = [] {
    uint64_t most = 0;
    for (const Probe* probe : kProbes) {
      for (const Mark& mark : probe->marks) most = std::max(most, mark.at);
    }
    return most;
  }();
  return furthest;
}

}  // namespace vrk::layout
