/*
 * Recognizes DMF modules by "DDMF" at 0 and a version from 1 to 10. Size walks the chunk chain
 * from offset 66, where each chunk moves the position on by 8 bytes plus its length, and it stops
 * after "ENDE".
 */
#include "layout/dmf_probe.h"

#include <array>

#include "layout/dmf_fields.h"

namespace vrk::layout::dmf {
namespace {

bool Check(const HeaderView& h, InputSource&, bool, Header&) {
  if (!h.Has(0, kChunksAt) || !h.Is(0, kSignature)) return false;
  uint8_t version = h.U8(kVersionAt);
  return version >= 1 && version <= kMaxVersion;
}

// Chunks up to and including "ENDE".
uint64_t Size(ByteReader& in, const Header&) {
  uint64_t at = kChunksAt;
  for (;;) {
    std::array<uint8_t, kChunkNameSize> name{};
    in.Seek(at);
    in.Read(name);
    for (uint8_t c : name) {
      // A name byte outside A–Z and 0–9 means the bytes are not a chunk header, so the module is
      // declared impossible rather than read further.
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) throw Impossible{};
    }
    uint64_t length = in.U32LE();
    // A chunk of length 100 at 66 moves the position to 66 + 8 + 100 = 174.
    at += kChunkHeaderSize + length;
    if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) == kLastChunk) return at;
  }
}

constexpr Mark kMarks[] = {{kSignature, 0}};

}  // namespace

const Probe kProbe = {
    ModuleKind::kDmf, "DMF", "dmf", {}, kMarks, Check, Size,
    [](InputSource&) { return Field{kTitleAt, kTitleSize}; },
};

}  // namespace vrk::layout::dmf
