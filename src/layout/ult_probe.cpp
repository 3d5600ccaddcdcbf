/*
 * Recognises an UltraTracker module and measures its length. Check walks the header as a stream:
 * past the song text to the sample count, through every sample record, then the first order, the
 * channel count and, from version 3 on, the pans, and stores the channel count in `found`. Size
 * finds the same offsets by direct reads, adds up the sample data, and then walks each channel's
 * repeat-packed track. The sum of where the tracks end and the sample bytes is the module's
 * length.
 */
#include "layout/ult_probe.h"

#include <array>

#include "layout/ult_fields.h"
#include "platform/fatal.h"

namespace vrk::layout::ult {
namespace {

// The whole header must be there: the sample records and the pans are what
// tell a module from text that names the signature.
bool Check(const HeaderView& h, InputSource& module, bool, Header& found) {
  if (!h.Has(0, kTextAt) || !h.Is(0, kIdPrefix)) return false;
  int version = h.U8(kVersionAt) - '0';
  if (version < kFirstVersion || version > kLastVersion) return false;
  ByteReader in(module);
  try {
    // The sample count follows the song text. For example, 3 text lines put it at 48 + 32 * 3 =
    // 144.
    in.Seek(kTextAt + kTextLineSize * uint64_t{h.U8(kTextLinesAt)});
    unsigned samples = in.U8();
    if (samples == 0) return false;  // nothing to play
    // The buffer is sized for the longer version-4 record, so one array serves both record sizes.
    std::array<uint8_t, kSampleRecordSizeV4> record{};
    size_t record_size = version >= kLongRecordsFromVersion ? kSampleRecordSizeV4 : kSampleRecordSize;
    for (unsigned i = 0; i < samples; ++i) {
      in.Read(std::span(record.data(), record_size));
      HeaderView r(record);
      uint32_t start = r.U32(kSizeStartAt), end = r.U32(kSizeEndAt);
      // A sample is rejected if its end comes before its start, it is larger than 16 MiB, or it
      // has flag bits outside 16-bit, looped and ping-pong.
      if (end < start || end - start > kLargestSample || (r.U8(kFlagsAt) & ~kKnownFlags) != 0) {
        return false;
      }
    }
    if (in.U8() == kOrderEnd) return false;  // an empty song
    // The first order byte has been read, so 255 more bytes finish the 256-byte table.
    in.Skip(kOrderTableSize - 1);
    // The byte holds C - 1, so 0 to 255 gives 1 to 256 channels, and only up to 32 pass.
    int channels = in.U8() + 1;
    in.U8();  // patterns - 1
    if (channels > kMaxChannels) return false;
    for (int ch = 0; version >= kPansFromVersion && ch < channels; ++ch) {
      if (in.U8() > kRightmostPan) return false;
    }
    found.channels = channels;
  } catch (const FatalError&) {
    return false;
  }
  return true;
}

// Header, song text, sample records, orders, tracks, samples.
uint64_t Size(ByteReader& in, const Header&) {
  int version = U8At(in, kVersionAt) - '0';
  uint64_t text_lines = U8At(in, kTextLinesAt);
  uint64_t at = kTextAt + kTextLineSize * text_lines;
  uint64_t samples = U8At(in, at);
  uint64_t record_size = version >= kLongRecordsFromVersion ? kSampleRecordSizeV4 : kSampleRecordSize;
  uint64_t records = at + 1;
  uint64_t sample_bytes = 0;
  for (uint64_t i = 0; i < samples; ++i) {
    uint64_t record = records + record_size * i;
    uint32_t start = U32At(in, record + kSizeStartAt);
    uint32_t end = U32At(in, record + kSizeEndAt);
    uint8_t flags = U8At(in, record + kFlagsAt);
    if (end < start) throw Impossible{};
    // 16-bit samples take two bytes a sample. For example, start 0, end 1000 and flag 4 give 2000
    // bytes.
    sample_bytes += uint64_t{end - start} * (flags & kSixteenBit ? 2 : 1);
  }
  // The 256-byte order table sits between the sample records and the channel and pattern counts.
  at = records + record_size * samples + kOrderTableSize;
  uint64_t channels = uint64_t{U8At(in, at)} + 1;
  uint64_t patterns = uint64_t{U8At(in, at + 1)} + 1;
  if (channels > kMaxChannels) throw Impossible{};
  at += 2;
  if (version >= kPansFromVersion) at += channels;
  // Each channel's track holds 64 rows of every pattern; a repeat group may
  // stand for any number of rows, 0 included.
  in.Seek(at);
  const uint64_t track_rows = kRows * patterns;
  for (uint64_t ch = 0; ch < channels; ++ch) {
    for (uint64_t rows = 0; rows < track_rows;) {
      // A repeat group takes six bytes (marker, count, cell) and adds `count` rows. A plain cell
      // takes five bytes, and its first byte has already been read here.
      if (in.U8() == kRepeatMarker) {
        rows += in.U8();
        in.Skip(kCellSize);
      } else {
        rows += 1;
        in.Skip(kCellSize - 1);
      }
    }
  }
  // The sample data follows the last track, so its total is added to the reader's position.
  return in.Tell() + sample_bytes;
}

constexpr Mark kMarks[] = {{kIdPrefix, 0}};
constexpr std::array<std::string_view, 1> kFileExtensions = {"ULT"};

}  // namespace

const Probe kProbe = {
    ModuleKind::kUlt, "ULT", "ult", kFileExtensions, kMarks, Check, Size,
    [](InputSource&) { return Field{kTitleAt, kTitleSize}; },
};

}  // namespace vrk::layout::ult
