/*
 * Recognises an MTM module by its signature and header bounds, checks each instrument record that
 * fits in the look, and records the stated channel count. Size adds where the comment begins,
 * worked out from the instrument, track and pattern counts, to the comment length and the sum of
 * the instruments' sample lengths.
 */
#include "layout/mtm_probe.h"

#include <array>

#include "layout/mtm_fields.h"

namespace vrk::layout::mtm {
namespace {

bool Check(const HeaderView& h, InputSource&, bool, Header& found) {
  if (!h.Has(0, kInstrumentsAt) || !h.Is(0, kSignature)) return false;
  uint8_t channels = h.U8(kChannelCountAt);
  if (h.U8(kVersionAt) >= 0x20 || h.U8(kLastOrderAt) > 127 || h.U8(kRowsPerTrackAt) > kRows ||
      channels < 1 || channels > 32) {
    return false;
  }
  for (uint64_t i = 0; i < h.U8(kInstrumentCountAt); ++i) {
    uint64_t record = kInstrumentsAt + kInstrumentSize * i;
    if (!h.Has(record, kInstrumentSize)) break;  // checked as far as the look reaches
    if (h.U32(record + kInstrumentLengthAt) > kLargestSample || h.U8(record + kInstrumentVolumeAt) > 64) {
      return false;
    }
  }
  found.channels = channels;
  return true;
}

// Header, instruments, orders, tracks, sequencing, comment, samples.
uint64_t Size(ByteReader& in, const Header&) {
  uint64_t tracks = U16At(in, kTrackCountAt);
  // The header stores the last pattern's index, so a 0 there means one pattern.
  uint64_t patterns = uint64_t{U8At(in, kLastPatternAt)} + 1;
  uint64_t comment = U16At(in, kCommentLengthAt);
  uint64_t instruments = U8At(in, kInstrumentCountAt);
  uint64_t samples = 0;
  for (uint64_t i = 0; i < instruments; ++i) {
    samples += U32At(in, kInstrumentsAt + kInstrumentSize * i + kInstrumentLengthAt);
  }
  // With 2 instruments, 10 tracks and 3 patterns, the comment begins at 66 + 74 + 128 + 1920 + 192
  // = 2380.
  return CommentAt(instruments, tracks, patterns) + comment + samples;
}

constexpr Mark kMarks[] = {{kSignature, 0}};
constexpr std::array<std::string_view, 1> kFileExtensions = {"MTM"};

}  // namespace

const Probe kProbe = {
    ModuleKind::kMtm, "MTM", "mtm", kFileExtensions, kMarks, Check, Size,
    [](InputSource&) { return Field{kTitleAt, kTitleSize}; },
};

}  // namespace vrk::layout::mtm
