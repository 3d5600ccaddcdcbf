/*
 * Recognizes PSM modules in both layouts and measures how far they reach. Check accepts "PSM "
 * only when "FILE" follows. The older layout needs its full header, the 0x1A mark, version 0x10 or
 * 0x01, 1 to 32 channels, and part offsets past the header. Size either trusts the newer layout's
 * stated length or takes the furthest end of any part the older header points at. Title reads the
 * first four bytes again and gives an empty field for the newer layout.
 */
#include "layout/psm_probe.h"

#include <array>

#include "layout/psm_fields.h"

namespace vrk::layout::psm {
namespace {

bool Check(const HeaderView& h, InputSource&, bool, Header& found) {
  // The newer layout passes on its two IDs alone, with a stated length of at least 8, and leaves
  // found.channels unset.
  if (h.Is(0, kNewSignature)) return h.Is(kNewFileAt, kNewFile) && h.U32(kNewLengthAt) >= kNewFileAt;
  if (!h.Has(0, kHeaderSize) || !h.Is(0, kOldSignature)) return false;
  uint8_t version = h.U8(kVersionAt);
  uint16_t channels = h.U16(kChannelsAt);
  if (h.U8(kEofMarkAt) != 0x1A || (version != 0x10 && version != 0x01) || channels < 1 ||
      channels > kMaxChannels || h.U16(kChannelsPlayedAt) > kMaxChannels) {
    return false;
  }
  // An offset below 146 would point into the header. The comment offset alone may be 0, meaning
  // none.
  for (uint64_t at : {kOrdersOffsetAt, kPansOffsetAt, kPatternsOffsetAt, kSamplesOffsetAt}) {
    if (h.U32(at) < kHeaderSize) return false;
  }
  uint32_t comment = h.U32(kCommentOffsetAt);
  if (comment != 0 && comment < kHeaderSize) return false;
  found.channels = channels;
  return true;
}

bool IsNewLayout(ByteReader& in) {
  std::array<uint8_t, kNewSignature.size()> id{};
  in.Seek(0);
  in.Read(id);
  return std::string_view(reinterpret_cast<const char*>(id.data()), id.size()) == kNewSignature;
}

// The older layout points at each part; the newer states its length.
uint64_t Size(ByteReader& in, const Header&) {
  // A stated length of 1000 gives a module of 1012 bytes.
  if (IsNewLayout(in)) return uint64_t{U32At(in, kNewLengthAt)} + kNewLengthBias;
  uint64_t orders = U16At(in, kOrderCountAt);
  uint64_t samples = U16At(in, kSampleCountAt);
  uint64_t channels = U16At(in, kChannelsAt);
  uint64_t end = kHeaderSize;
  end = std::max<uint64_t>(end, uint64_t{U32At(in, kOrdersOffsetAt)} + orders);
  end = std::max<uint64_t>(end, uint64_t{U32At(in, kPansOffsetAt)} + channels);
  end = std::max<uint64_t>(end, uint64_t{U32At(in, kPatternsOffsetAt)} + U32At(in, kPatternBytesAt));
  uint64_t records = U32At(in, kSamplesOffsetAt);
  // With records at 500 and 3 samples, the records end at 692.
  end = std::max(end, records + kSampleRecordSize * samples);
  for (uint64_t i = 0; i < samples; ++i) {
    uint64_t record = records + kSampleRecordSize * i;
    // Each sample's data ends at its offset plus its byte length, so a late sample can set the
    // end.
    end = std::max<uint64_t>(end, uint64_t{U32At(in, record + kSampleDataAt)} + U32At(in, record + kSampleLengthAt));
  }
  return end;
}

// The newer layout keeps its title in a chunk.
Field Title(InputSource& module) {
  std::array<uint8_t, kNewSignature.size()> id{};
  module.ReadAt(0, id);
  return HeaderView(id).Is(0, kNewSignature) ? Field{} : Field{kTitleAt, kTitleSize};
}

constexpr Mark kMarks[] = {{kOldSignature, 0}, {kNewSignature, 0}};

}  // namespace

const Probe kProbe = {ModuleKind::kPsm, "PSM", "psm", {}, kMarks, Check, Size, Title};

}  // namespace vrk::layout::psm
