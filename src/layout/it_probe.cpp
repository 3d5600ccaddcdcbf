#include "layout/it_probe.h"

#include "layout/it_fields.h"

namespace vrk::layout::it {
namespace {

bool Check(const HeaderView& h, InputSource&, bool, Header&) {
  if (!h.Has(0, kOrdersAt) || !h.Is(0, kSignature)) return false;
  uint16_t orders = h.U16(kOrderCountAt);
  return orders >= 1 && orders <= kMaxOrders && h.U16(kInstrumentCountAt) <= kMaxInstruments &&
         h.U16(kSampleCountAt) <= kMaxSamples && h.U16(kPatternCountAt) <= kMaxPatterns &&
         h.U8(kGlobalVolumeAt) <= 128 && h.U8(kMixVolumeAt) <= 128 && h.U8(kSpeedAt) >= 1;
}

uint64_t SampleEnd(ByteReader& in, uint64_t header) {
  uint64_t end = header + kSampleHeaderSize;
  uint8_t flags = U8At(in, header + kSampleFlagsAt);
  uint64_t frames = U32At(in, header + kSampleLengthAt);
  uint64_t data = U32At(in, header + kSampleDataAt);
  if ((flags & 1) == 0 || frames == 0 || data == 0) return end;  // no sample data
  uint64_t channels = flags & kSampleStereo ? 2 : 1;
  bool sixteen = (flags & kSampleSixteenBit) != 0;
  if ((flags & kSampleCompressed) == 0) return std::max(end, data + frames * channels * (sixteen ? 2 : 1));
  // Compressed: blocks of a 16-bit length and that many bytes.
  uint64_t per_block = sixteen ? kCompressedBlockFrames16 : kCompressedBlockFrames;
  uint64_t blocks = (frames + per_block - 1) / per_block * channels;
  uint64_t at = data;
  for (uint64_t b = 0; b < blocks; ++b) at += 2 + U16At(in, at);
  return std::max(end, at);
}

// The furthest of the tables, message, instruments, samples and patterns.
uint64_t Size(ByteReader& in, const Header&) {
  uint64_t orders = U16At(in, kOrderCountAt);
  uint64_t instruments = U16At(in, kInstrumentCountAt);
  uint64_t samples = U16At(in, kSampleCountAt);
  uint64_t patterns = U16At(in, kPatternCountAt);
  uint64_t pointers = kOrdersAt + orders;
  uint64_t end = pointers + 4 * (instruments + samples + patterns);
  uint64_t message_length = U16At(in, kMessageLengthAt);
  uint64_t message_at = U32At(in, kMessageOffsetAt);
  if (message_length != 0 && message_at != 0) end = std::max(end, message_at + message_length);
  for (uint64_t i = 0; i < instruments; ++i) {
    uint64_t at = U32At(in, pointers + 4 * i);
    if (at != 0) end = std::max(end, at + kInstrumentSize);
  }
  for (uint64_t i = 0; i < samples; ++i) {
    uint64_t at = U32At(in, pointers + 4 * (instruments + i));
    if (at != 0) end = std::max(end, SampleEnd(in, at));
  }
  for (uint64_t i = 0; i < patterns; ++i) {
    uint64_t at = U32At(in, pointers + 4 * (instruments + samples + i));
    if (at != 0) end = std::max(end, at + kPatternHeaderSize + U16At(in, at));
  }
  return end;
}

constexpr Mark kMarks[] = {{kSignature, 0}};

}  // namespace

const Probe kProbe = {
    ModuleKind::kIt, "IT", "it", {}, kMarks, Check, Size,
    [](InputSource&) { return Field{kTitleAt, kTitleSize}; },
};

}  // namespace vrk::layout::it
