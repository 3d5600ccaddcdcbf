// The plain listing of tunesift: fifteen signatures, each taken for the
// module it names at a fixed distance and checked no further, as the first
// scanners listed them. Within a stretch of the file the Scream Tracker finds
// come first, then the MOD finds signature by signature, then MTM: the order
// numbers below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "layout/mod_fields.h"
#include "layout/mtm_fields.h"
#include "layout/probe.h"
#include "layout/s3m_fields.h"
#include "layout/stm_fields.h"

namespace vrk::layout {

struct ListedSignature {
  std::string_view text;
  ModuleKind kind;
  uint64_t at;     // where it stands in its module
  Field title;     // the title bytes shown, as they are (size 0: none)
  unsigned order;  // report order within a stretch: lower first
};

// The MOD signatures first, in the order of the early table; then MTM, SCRM
// and "!Scream!".
inline constexpr size_t kListedMods = mod::kEarlySignatures.size();
inline constexpr auto kListedSignatures = [] {
  std::array<ListedSignature, kListedMods + 3> all{};
  for (size_t i = 0; i < kListedMods; ++i) {
    all[i] = {mod::kEarlySignatures[i].text, ModuleKind::kMod, mod::kSignatureAt,
              {mod::kTitleAt, mod::kTitleSize}, static_cast<unsigned>(1 + i)};
  }
  all[kListedMods] = {mtm::kSignature, ModuleKind::kMtm, 0, {mtm::kTitleAt, mtm::kTitleSize},
                      static_cast<unsigned>(1 + kListedMods)};
  all[kListedMods + 1] = {s3m::kSignature, ModuleKind::kS3m, s3m::kSignatureAt, {s3m::kTitleAt, s3m::kTitleSize}, 0};
  all[kListedMods + 2] = {stm::kScream, ModuleKind::kStm, stm::kTrackerAt, {}, 0};
  return all;
}();

// A module that carries two listed signatures is one find: where the first
// stands `second_at - first_at` bytes before the second, the second is
// reported as `kind` (without a title) and the first not at all. An STX
// carries "!Scream!" at 20 and "SCRM" at 60.
struct ListedPair {
  size_t first;   // index into kListedSignatures
  size_t second;
  ModuleKind kind;
  uint64_t first_at;
  uint64_t second_at;
};
inline constexpr ListedPair kListedPair = {kListedMods + 2, kListedMods + 1, ModuleKind::kStx, stx::kScreamAt,
                                           stx::kSignatureAt};
static_assert(kListedSignatures[kListedPair.first].text == stx::kScream);

}  // namespace vrk::layout
