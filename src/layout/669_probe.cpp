/*
 * Recognizes Composer 669 modules ("if" or "JN") and measures them. Check accepts a header only
 * when its counts, order table, per-pattern tempos and break rows, message text and each sample
 * record within view fall in range, and then reports eight channels. Size adds the header, the
 * 25-byte sample records, the 1536-byte patterns and the sample data lengths read from the
 * records. The probe joins both with marks at offset 0, the "669" extension and the first message
 * line as the title.
 */
#include "layout/669_probe.h"

#include <array>

#include "layout/669_fields.h"

namespace vrk::layout::composer669 {
namespace {

bool Check(const HeaderView& h, InputSource&, bool, Header& found) {
  if (!h.Has(0, kSampleRecordsAt) || !(h.Is(0, kSignature) || h.Is(0, kExtendedSignature))) return false;
  unsigned samples = h.U8(kSampleCountAt);
  unsigned patterns = h.U8(kPatternCountAt);
  if (samples > kMaxSamples || patterns < 1 || patterns > kMaxPatterns || h.U8(kRestartAt) >= 128) {
    return false;
  }
  for (size_t i = 0; i < kTableSize; ++i) {
    uint8_t order = h.U8(kOrdersAt + i);
    // Orders 128 to 253 are rejected, while 0xFE (skip) and 0xFF (end) pass; 0x80, for example,
    // fails.
    if (order >= 128 && order < kOrderSkip) return false;
  }
  for (size_t p = 0; p < patterns; ++p) {
    uint8_t tempo = h.U8(kTemposAt + p);
    if (tempo < 1 || tempo > 15 || h.U8(kBreaksAt + p) >= 64) return false;
  }
  // The message is three lines of text padded with blanks or zeros.
  if (HasControlBytes(h.Span(kMessageAt, kMessageLines * kMessageLineSize))) return false;
  for (uint64_t i = 0; i < samples; ++i) {
    uint64_t record = kSampleRecordsAt + kSampleRecordSize * i;
    // Records beyond the view end the check instead of failing it, so a short view can still
    // accept the module.
    if (!h.Has(record, kSampleRecordSize)) break;  // checked as far as the look reaches
    uint32_t length = h.U32(record + kSampleLengthAt);
    uint32_t loop_end = h.U32(record + kSampleLoopEndAt);
    // The loop start may not pass the larger of the length and the loop end. A loop end above the
    // length is allowed only when it is 0xFFFFF (no loop).
    if (HasControlBytes(h.Span(record, kFileNameSize)) || length > kLargestSample ||
        h.U32(record + kSampleLoopStartAt) > std::max(length, loop_end) ||
        (loop_end > length && loop_end != kNoLoop)) {
      return false;
    }
  }
  found.channels = kChannels;
  return true;
}

// Header, sample records, 1536-byte patterns, samples.
uint64_t Size(ByteReader& in, const Header&) {
  uint64_t samples = U8At(in, kSampleCountAt);
  uint64_t patterns = U8At(in, kPatternCountAt);
  uint64_t sample_bytes = 0;
  for (uint64_t i = 0; i < samples; ++i) {
    sample_bytes += U32At(in, kSampleRecordsAt + kSampleRecordSize * i + kSampleLengthAt);
  }
  // With 2 samples of 1000 and 500 bytes and 3 patterns: 497 + 50 = 547, plus 3 × 1536 = 5155,
  // plus 1500 = 6655.
  return PatternsAt(samples) + kPatternSize * patterns + sample_bytes;
}

constexpr Mark kMarks[] = {{kSignature, 0}, {kExtendedSignature, 0}};
constexpr std::array<std::string_view, 1> kFileExtensions = {"669"};

}  // namespace

// The title is the first line of the message.
const Probe kProbe = {
    ModuleKind::k669, "669", "669", kFileExtensions, kMarks, Check, Size,
    [](InputSource&) { return Field{kMessageAt, kMessageLineSize}; },
};

}  // namespace vrk::layout::composer669
