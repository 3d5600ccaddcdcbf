/*
 * Recognises a MED module by its id prefix, a version byte from '0' to '3' and header offsets
 * inside the length the header states; Size returns that length, and Title follows the expansion
 * offset to the song name's place and length, capped at kSongNameMost.
 */
#include "layout/med_probe.h"

#include <array>

#include "layout/med_fields.h"

namespace vrk::layout::med {
namespace {

bool Check(const HeaderView& h, InputSource&, bool, Header&) {
  if (!h.Has(0, kHeaderSize) || !h.Is(0, kIdPrefix)) return false;
  uint8_t version = h.U8(kVersionAt);
  if (version < '0' || version > '3') return false;
  uint32_t length = h.U32Be(kLengthAt);
  auto inside = [&](uint32_t at) { return at >= kHeaderSize && at < length; };
  // Song and block table offsets must lie past the header and before the stated length; the sample
  // table and expansion offsets may instead be 0.
  auto optional = [&](uint32_t at) { return at == 0 || inside(at); };
  return length > kHeaderSize && inside(h.U32Be(kSongAt)) && inside(h.U32Be(kBlockTableAt)) &&
         optional(h.U32Be(kSampleTableAt)) && optional(h.U32Be(kExpansionAt));
}

// The header states the length.
uint64_t Size(ByteReader& in, const Header&) { return U32BeAt(in, kLengthAt); }

// The song name of the expansion structure, when there is one.
Field Title(InputSource& module) {
  uint64_t expansion = PeekU32Be(module, kExpansionAt);
  if (expansion == 0) return {};
  uint64_t name = PeekU32Be(module, expansion + kSongNameAt);
  uint64_t length = PeekU32Be(module, expansion + kSongNameLengthAt);
  if (name == 0 || length == 0) return {};
  return {name, static_cast<size_t>(std::min<uint64_t>(length, kSongNameMost))};
}

constexpr Mark kMarks[] = {{kIdPrefix, 0}};
constexpr std::array<std::string_view, 2> kFileExtensions = {"MMD", "MED"};

}  // namespace

const Probe kProbe = {ModuleKind::kMed, "MED", "med", kFileExtensions, kMarks, Check, Size, Title};

}  // namespace vrk::layout::med
