#include "layout/s3m_probe.h"

#include <array>

#include "layout/s3m_fields.h"

namespace vrk::layout::s3m {
namespace {

// What an S3M and an STX share.

// The end of a packed pattern from `from`, decoding no further than `limit`.
uint64_t PackedPatternEnd(ByteReader& in, uint64_t from, uint64_t limit) {
  in.Seek(from);
  uint64_t at = from;
  for (int rows = 0; rows < kRows && at < limit;) {
    uint8_t what = in.U8();
    ++at;
    if (what == 0) {
      ++rows;
      continue;
    }
    uint64_t skip = (what & kHasNote ? 2 : 0) + (what & kHasVolume ? 1 : 0) + (what & kHasEffect ? 2 : 0);
    in.Skip(skip);
    at += skip;
  }
  return at;
}

// The end of an instrument record at `record` and of its sample data.
uint64_t InstrumentEnd(ByteReader& in, uint64_t record) {
  uint64_t end = record + kInstrumentSize;
  uint8_t type = U8At(in, record + kInstrumentTypeAt);
  uint64_t paragraph = (uint64_t{U8At(in, record + kDataHighAt)} << 16) | U16At(in, record + kDataLowAt);
  uint64_t frames = U32At(in, record + kLengthAt);
  uint8_t flags = U8At(in, record + kFlagsAt);
  if (type == kSampleType && paragraph != 0) {
    uint64_t bytes = frames * (flags & kSixteenBit ? 2 : 1) * (flags & kStereo ? 2 : 1);
    end = std::max(end, paragraph * kParagraph + bytes);
  }
  return end;
}

bool Check(const HeaderView& h, InputSource&, bool, Header& found) {
  if (!h.Has(0, kOrdersAt) || !h.Is(kSignatureAt, kSignature)) return false;
  uint16_t version = h.U16(kFormatVersionAt);
  if (h.U8(kFileTypeAt) != kFileType || version < 1 || version > 2) return false;
  if (h.U16(kOrderCountAt) > 256 || h.U16(kInstrumentCountAt) > 256 || h.U16(kPatternCountAt) > 256) {
    return false;
  }
  int channels = 0;
  for (size_t c = 0; c < kChannels; ++c) channels += h.U8(kChannelSettingsAt + c) < 16;
  found.channels = channels;
  return true;
}

// Parapointed instruments and packed patterns.
uint64_t Size(ByteReader& in, const Header&) {
  uint64_t orders = U16At(in, kOrderCountAt);
  uint64_t instruments = U16At(in, kInstrumentCountAt);
  uint64_t patterns = U16At(in, kPatternCountAt);
  uint64_t pointers = kOrdersAt + orders;
  uint64_t end = pointers + 2 * instruments + 2 * patterns;
  if (U8At(in, kDefaultPanAt) == kPansFollow) end += kPanTableSize;
  for (uint64_t i = 0; i < instruments; ++i) {
    uint64_t at = U16At(in, pointers + 2 * i);
    if (at != 0) end = std::max(end, InstrumentEnd(in, at * kParagraph));
  }
  for (uint64_t i = 0; i < patterns; ++i) {
    uint64_t at = uint64_t{U16At(in, pointers + 2 * instruments + 2 * i)} * kParagraph;
    if (at == 0) continue;
    uint64_t length = U16At(in, at);
    // Some writers count the length word in the length, some do not: the
    // rows themselves tell where the pattern ends.
    end = std::max(end, PackedPatternEnd(in, at + 2, at + 2 + length));
  }
  return end;
}

constexpr Mark kMarks[] = {{kSignature, kSignatureAt}};
constexpr std::array<std::string_view, 1> kFileExtensions = {"S3M"};

}  // namespace

const Probe kProbe = {
    ModuleKind::kS3m, "S3M", "s3m", kFileExtensions, kMarks, Check, Size,
    [](InputSource&) { return Field{kTitleAt, kTitleSize}; },
};

}  // namespace vrk::layout::s3m

namespace vrk::layout::stx {
namespace {

bool Check(const HeaderView& h, InputSource&, bool, Header&) {
  if (!h.Has(0, kHeaderSize) || !h.Is(kScreamAt, kScream) || !h.Is(kSignatureAt, s3m::kSignature)) {
    return false;
  }
  uint16_t pattern_size = h.U16(kPatternSizeAt);
  if (pattern_size != 0x1A && (pattern_size < 64 || pattern_size > 0x840)) return false;
  return h.U16(kPatternCountAt) <= 64 && h.U16(kInstrumentCountAt) <= 96;
}

// Tables of parapointers to instruments and packed patterns.
uint64_t Size(ByteReader& in, const Header&) {
  uint64_t pattern_table = uint64_t{U16At(in, kPatternTableAt)} * s3m::kParagraph;
  uint64_t instrument_table = uint64_t{U16At(in, kInstrumentTableAt)} * s3m::kParagraph;
  uint64_t channel_table = uint64_t{U16At(in, kChannelTableAt)} * s3m::kParagraph;
  uint64_t patterns = U16At(in, kPatternCountAt);
  uint64_t instruments = U16At(in, kInstrumentCountAt);
  uint64_t end = std::max({kHeaderSize, pattern_table + 2 * patterns, instrument_table + 2 * instruments,
                           channel_table + kChannelTableSize});
  for (uint64_t i = 0; i < instruments; ++i) {
    uint64_t at = U16At(in, instrument_table + 2 * i);
    if (at != 0) end = std::max(end, s3m::InstrumentEnd(in, at * s3m::kParagraph));
  }
  for (uint64_t i = 0; i < patterns; ++i) {
    uint64_t at = uint64_t{U16At(in, pattern_table + 2 * i)} * s3m::kParagraph;
    if (at != 0) end = std::max(end, s3m::PackedPatternEnd(in, at, at + s3m::kLargestPattern));
  }
  return end;
}

// The search finds an STX by its "SCRM"; the "!Scream!" before it is also
// an STM's mark, and the STM check turns it down.
constexpr Mark kMarks[] = {{s3m::kSignature, kSignatureAt}};

}  // namespace

// STX files go by other names in the wild; tovrk's name search does not
// try an extension of their own.
const Probe kProbe = {
    ModuleKind::kStx, "STX", "stx", {}, kMarks, Check, Size,
    [](InputSource&) { return Field{kTitleAt, kTitleSize}; },
};

}  // namespace vrk::layout::stx
