#include "layout/xm_probe.h"

#include "layout/xm_fields.h"

namespace vrk::layout::xm {
namespace {

bool Check(const HeaderView& h, InputSource&, bool, Header& found) {
  if (!h.Has(0, kFixedHeaderSize) || !h.Is(0, kSignature) || h.U8(kEofMarkAt) != 0x1A) return false;
  uint16_t version = h.U16(kVersionAt);
  uint32_t header = h.U32(kHeaderSizeAt);
  uint16_t song_length = h.U16(kSongLengthAt);
  uint16_t channels = h.U16(kChannelsAt);
  if (version < kFirstVersion || version > 0x01FF || header < kFixedHeaderSize - kHeaderSizeAt ||
      header > 0x10000 || song_length > kMaxSongLength || channels < 1 || channels > kMaxChannels ||
      h.U16(kPatternsAt) > kMaxPatterns || h.U16(kInstrumentsAt) > kMaxInstruments) {
    return false;
  }
  found.channels = channels;
  return true;
}

// Header, patterns, instruments with their sample headers and data.
uint64_t Size(ByteReader& in, const Header&) {
  uint64_t patterns = U16At(in, kPatternsAt);
  uint64_t instruments = U16At(in, kInstrumentsAt);
  uint64_t at = kHeaderSizeAt + U32At(in, kHeaderSizeAt);
  for (uint64_t p = 0; p < patterns; ++p) {
    uint64_t header = U32At(in, at);
    uint64_t packed = U16At(in, at + kPatternPackedSizeAt);
    if (header < kPatternPackedSizeAt + 2) throw Impossible{};
    at += header + packed;
  }
  for (uint64_t i = 0; i < instruments; ++i) {
    uint64_t size = U32At(in, at);
    uint64_t samples = U16At(in, at + kInstrumentSamplesAt);
    if (size < kInstrumentSamplesAt + 2) throw Impossible{};
    if (samples == 0) {
      at += size;
      continue;
    }
    uint64_t header_size = U32At(in, at + kSampleHeaderSizeAt);
    if (header_size == 0 || samples > kMaxSamplesPerInstrument) throw Impossible{};
    at += size;
    uint64_t data = 0;
    for (uint64_t s = 0; s < samples; ++s) data += U32At(in, at + header_size * s);
    at += header_size * samples + data;
  }
  return at;
}

constexpr Mark kMarks[] = {{kSignature, 0}};

}  // namespace

const Probe kProbe = {
    ModuleKind::kXm, "XM", "xm", {}, kMarks, Check, Size,
    [](InputSource&) { return Field{kTitleAt, kTitleSize}; },
};

}  // namespace vrk::layout::xm
