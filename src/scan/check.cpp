#include "scan/check.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "layout/669_fields.h"
#include "layout/dmf_fields.h"
#include "layout/far_fields.h"
#include "layout/it_fields.h"
#include "layout/med_fields.h"
#include "layout/mod_fields.h"
#include "layout/mod_probe.h"
#include "layout/mtm_fields.h"
#include "layout/psm_fields.h"
#include "layout/s3m_fields.h"
#include "layout/stm_fields.h"
#include "layout/ult_fields.h"
#include "layout/xm_fields.h"
#include "platform/byte_reader.h"
#include "platform/fatal.h"
#include "scan/blocks.h"
#include "scan/module_size.h"
#include "scan/signatures.h"

namespace vrk::scan {
namespace {

namespace mod = layout::mod;

// The most header bytes a check looks at in place; anything further is read
// from the input.
constexpr size_t kLook = 2560;
// How far before the pair the kernel finds its module can begin (the "CH" of
// a MOD signature stands up to 1082 bytes in), and how far behind a block a
// check may look.
constexpr uint64_t kBack = mod::kSignatureAt + 2;
constexpr size_t kAhead = kLook + 64;

// --- a bounded view of a module's first bytes --------------------------------------------

class HeaderView {
 public:
  explicit HeaderView(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::span<const uint8_t> bytes() const { return bytes_; }
  bool Has(uint64_t at, uint64_t count) const {
    return at <= bytes_.size() && count <= bytes_.size() - at;
  }
  // Values outside the view read as zero; checks ask Has first.
  uint8_t U8(uint64_t at) const { return at < bytes_.size() ? bytes_[at] : 0; }
  uint16_t U16(uint64_t at) const { return static_cast<uint16_t>(U8(at) | U8(at + 1) << 8); }
  uint32_t U32(uint64_t at) const { return uint32_t{U16(at)} | uint32_t{U16(at + 2)} << 16; }
  uint16_t U16Be(uint64_t at) const { return static_cast<uint16_t>(U8(at) << 8 | U8(at + 1)); }
  uint32_t U32Be(uint64_t at) const { return uint32_t{U16Be(at)} << 16 | U16Be(at + 2); }
  bool Is(uint64_t at, std::string_view text) const {
    return Has(at, text.size()) && std::memcmp(bytes_.data() + at, text.data(), text.size()) == 0;
  }
  std::span<const uint8_t> Span(uint64_t at, uint64_t count) const {
    if (at >= bytes_.size()) return {};
    return bytes_.subspan(static_cast<size_t>(at),
                          static_cast<size_t>(std::min<uint64_t>(count, bytes_.size() - at)));
  }

 private:
  std::span<const uint8_t> bytes_;
};

// The bytes of the current block, and reads of the input for what lies
// outside it.
class Looker {
 public:
  explicit Looker(InputSource& input) : input_(input), size_(input.Size()) {}
  void Set(uint64_t base, std::span<const uint8_t> bytes) {
    base_ = base;
    bytes_ = bytes;
  }
  uint64_t size() const { return size_; }
  // Up to `want` bytes from `at` (fewer at the end of the input).
  HeaderView Look(uint64_t at, size_t want) {
    if (at >= size_) return HeaderView({});
    want = static_cast<size_t>(std::min<uint64_t>(std::min(want, kLook), size_ - at));
    if (at >= base_ && at - base_ + want <= bytes_.size()) {
      return HeaderView(bytes_.subspan(static_cast<size_t>(at - base_), want));
    }
    size_t got = input_.ReadAt(at, std::span(scratch_.data(), want));
    return HeaderView(std::span<const uint8_t>(scratch_.data(), got));
  }

 private:
  InputSource& input_;
  uint64_t size_;
  uint64_t base_ = 0;
  std::span<const uint8_t> bytes_;
  std::array<uint8_t, kLook> scratch_{};
};

// --- header checks, one per format ---------------------------------------------------

// Larger than any sample a tracker of these formats could hold.
constexpr uint32_t kLargestSample = 16u << 20;

// Text fields hold no control bytes; a zero ends or pads them.
bool HasControlBytes(std::span<const uint8_t> text) {
  return std::any_of(text.begin(), text.end(), [](uint8_t c) { return c != 0 && c < 32; });
}

// Sample records of a 31-sample MOD that no tracker writes: a volume above
// 64, a finetune above 15, a loop starting far behind the sample's end.
int ModRecordFaults(const HeaderView& h) {
  int faults = 0;
  for (int i = 0; i < mod::kSamples; ++i) {
    uint64_t record = mod::kSampleRecordsAt + mod::kSampleRecordSize * static_cast<uint64_t>(i);
    unsigned length = h.U16Be(record + mod::kSampleLengthAt);
    faults += h.U8(record + mod::kSampleVolumeAt) > 64;
    faults += h.U8(record + mod::kSampleFinetuneAt) > 15;
    faults += h.U16Be(record + mod::kSampleLoopStartAt) > 2 * length;
  }
  return faults;
}

// Signatures that only say "MOD" with some certainty; the digit signatures
// also stand in numbers and text, and must meet a stricter header.
bool StrongModSignature(std::string_view signature) {
  return mod::ClassicSignatureChannels(signature) != 0 || signature == "CD81" || signature == "OKTA";
}

// Whether the pattern data of a 4-channel reading continues where its
// sample data would begin: then "M.K." stands for 8 channels (the .WOW
// layout). The bytes in question must all be cells with Amiga periods, with
// at least one note among them, and the 8-channel module must fit.
bool LooksLikeWow(InputSource& input, uint64_t offset, uint64_t patterns) {
  const uint64_t from = offset + mod::PatternsAt(mod::kSamples) + patterns * mod::PatternSize(4);
  const uint64_t length = patterns * mod::PatternSize(4);
  if (from > input.Size() || length > input.Size() - from) return false;
  std::array<uint8_t, 4096> buffer{};
  int notes = 0;
  for (uint64_t done = 0; done < length;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    size_t got = input.ReadAt(from + done, std::span(buffer.data(), want));
    if (got != want) return false;
    mod::CellCount count = mod::CountCells(std::span(buffer.data(), got), mod::kSamples);
    if (count.faults != 0) return false;
    notes += count.notes;
    done += got;
  }
  return notes > 0;
}

bool CheckMod31(InputSource& input, const HeaderView& h, uint64_t offset, Find& f) {
  constexpr uint64_t kHeader = mod::PatternsAt(mod::kSamples);
  if (!h.Has(0, kHeader)) return false;
  std::span<const uint8_t> sig = h.Span(mod::kSignatureAt, mod::kSignatureSize);
  std::string_view signature(reinterpret_cast<const char*>(sig.data()), sig.size());
  int channels = mod::SignatureChannels(signature);
  if (channels == 0) return false;
  unsigned song_length = h.U8(mod::SongLengthAt(mod::kSamples));
  if (song_length < 1 || song_length > mod::kOrderTableSize) return false;
  unsigned highest = 0;
  for (size_t i = 0; i < mod::kOrderTableSize; ++i) {
    unsigned order = h.U8(mod::OrderTableAt(mod::kSamples) + i);
    if (order >= 128) return false;
    highest = std::max(highest, order);
  }
  bool strong = StrongModSignature(signature);
  if (ModRecordFaults(h) > (strong ? 4 : 1)) return false;
  // The first pattern, as far as the look reaches.
  mod::CellCount cells = mod::CountCells(h.Span(kHeader, mod::PatternSize(channels)), mod::kSamples);
  if (cells.faults > std::max(16, cells.cells / 8)) return false;
  uint64_t patterns = highest + 1;
  if (signature == "M.K." && LooksLikeWow(input, offset, patterns)) {
    channels = 8;
    f.wow = true;
  }
  f.channels = channels;
  f.mod_samples = mod::kSamples;
  return true;
}

// A title begins with a printable character.
bool IsTitleStart(uint8_t c) { return c >= 32 && c <= 126; }

// The scanner's own demands on a 15-sample MOD beyond the shared check: a
// title, notes in the first pattern, and patterns that the input holds.
bool CheckMod15(const HeaderView& h, uint64_t available, Find& f) {
  constexpr uint64_t kPatterns = mod::PatternsAt(mod::kClassicSamples);
  if (!IsTitleStart(h.U8(mod::kTitleAt)) || !mod::LooksLikeClassicMod(h.bytes())) return false;
  // The first pattern plays: notes, and far more of them than odd cells.
  mod::CellCount cells = mod::CountCells(h.Span(kPatterns, mod::PatternSize(4)), mod::kClassicSamples);
  if (cells.notes < 4 || cells.notes < 4 * cells.faults) return false;
  unsigned highest = 0;
  for (size_t i = 0; i < mod::kOrderTableSize; ++i) {
    highest = std::max<unsigned>(highest, h.U8(mod::OrderTableAt(mod::kClassicSamples) + i));
  }
  if (kPatterns + (highest + 1) * mod::PatternSize(4) > available) return false;
  f.channels = 4;
  f.mod_samples = mod::kClassicSamples;
  return true;
}

bool CheckMtm(const HeaderView& h, Find& f) {
  namespace mtm = layout::mtm;
  if (!h.Has(0, mtm::kInstrumentsAt) || !h.Is(0, "MTM")) return false;
  constexpr uint64_t kRowsPerTrackAt = 32;
  uint8_t channels = h.U8(mtm::kChannelCountAt);
  if (h.U8(mtm::kVersionAt) >= 0x20 || h.U8(mtm::kLastOrderAt) > 127 ||
      h.U8(kRowsPerTrackAt) > mtm::kRows || channels < 1 || channels > 32) {
    return false;
  }
  for (uint64_t i = 0; i < h.U8(mtm::kInstrumentCountAt); ++i) {
    uint64_t record = mtm::kInstrumentsAt + mtm::kInstrumentSize * i;
    if (!h.Has(record, mtm::kInstrumentSize)) break;  // checked as far as the look reaches
    if (h.U32(record + mtm::kInstrumentLengthAt) > kLargestSample ||
        h.U8(record + mtm::kInstrumentVolumeAt) > 64) {
      return false;
    }
  }
  f.channels = channels;
  return true;
}

bool CheckS3m(const HeaderView& h, Find& f) {
  namespace s3m = layout::s3m;
  if (!h.Has(0, s3m::kOrdersAt) || !h.Is(s3m::kSignatureAt, s3m::kSignature)) return false;
  uint16_t version = h.U16(s3m::kFormatVersionAt);
  if (h.U8(s3m::kFileTypeAt) != s3m::kFileType || version < 1 || version > 2) return false;
  if (h.U16(s3m::kOrderCountAt) > 256 || h.U16(s3m::kInstrumentCountAt) > 256 ||
      h.U16(s3m::kPatternCountAt) > 256) {
    return false;
  }
  int channels = 0;
  for (size_t c = 0; c < s3m::kChannels; ++c) channels += h.U8(s3m::kChannelSettingsAt + c) < 16;
  f.channels = channels;
  return true;
}

bool CheckStx(const HeaderView& h, Find&) {
  namespace stx = layout::stx;
  if (!h.Has(0, stx::kHeaderSize) || !h.Is(stx::kScreamAt, stx::kScream) ||
      !h.Is(stx::kSignatureAt, layout::s3m::kSignature)) {
    return false;
  }
  uint16_t pattern_size = h.U16(stx::kPatternSizeAt);
  if (pattern_size != 0x1A && (pattern_size < 64 || pattern_size > 0x840)) return false;
  return h.U16(stx::kPatternCountAt) <= 64 && h.U16(stx::kInstrumentCountAt) <= 96;
}

bool CheckStm(const HeaderView& h, Find& f) {
  namespace stm = layout::stm;
  if (!h.Has(0, stm::kInstrumentsAt)) return false;
  if (!h.Is(stm::kTrackerAt, stm::kScream) && !h.Is(stm::kTrackerAt, stm::kBmod2stm)) return false;
  if (h.U8(stm::kEofMarkAt) != stm::kEofMark || h.U8(stm::kFileTypeAt) != stm::kModuleType ||
      h.U8(stm::kVersionMajorAt) != 2 || h.U8(stm::kVersionMinorAt) > 21 ||
      h.U8(stm::kPatternCountAt) > 64 || h.U8(stm::kGlobalVolumeAt) > 64) {
    return false;
  }
  for (size_t j = 0; j < stm::kInstruments; ++j) {
    uint64_t volume = stm::kInstrumentsAt + stm::kInstrumentSize * j + stm::kInstrumentVolumeAt;
    if (h.Has(volume, 1) && h.U8(volume) > 64) return false;
  }
  f.channels = 4;
  return true;
}

bool Check669(const HeaderView& h, Find& f) {
  namespace c669 = layout::composer669;
  if (!h.Has(0, c669::kSampleRecordsAt)) return false;
  unsigned samples = h.U8(c669::kSampleCountAt);
  unsigned patterns = h.U8(c669::kPatternCountAt);
  if (samples > c669::kMaxSamples || patterns < 1 || patterns > c669::kMaxPatterns ||
      h.U8(c669::kRestartAt) >= 128) {
    return false;
  }
  for (size_t i = 0; i < c669::kTableSize; ++i) {
    uint8_t order = h.U8(c669::kOrdersAt + i);
    if (order >= 128 && order < c669::kOrderSkip) return false;
  }
  for (size_t p = 0; p < patterns; ++p) {
    uint8_t tempo = h.U8(c669::kTemposAt + p);
    if (tempo < 1 || tempo > 15 || h.U8(c669::kBreaksAt + p) >= 64) return false;
  }
  // The message is three lines of text padded with blanks or zeros.
  if (HasControlBytes(h.Span(c669::kMessageAt, 3 * c669::kMessageLineSize))) return false;
  for (uint64_t i = 0; i < samples; ++i) {
    uint64_t record = c669::kSampleRecordsAt + c669::kSampleRecordSize * i;
    if (!h.Has(record, c669::kSampleRecordSize)) break;  // checked as far as the look reaches
    uint32_t length = h.U32(record + c669::kSampleLengthAt);
    uint32_t loop_end = h.U32(record + c669::kSampleLoopEndAt);
    if (HasControlBytes(h.Span(record, c669::kFileNameSize)) || length > kLargestSample ||
        h.U32(record + c669::kSampleLoopStartAt) > std::max(length, loop_end) ||
        (loop_end > length && loop_end != c669::kNoLoop)) {
      return false;
    }
  }
  f.channels = c669::kChannels;
  return true;
}

bool CheckFar(const HeaderView& h, Find& f) {
  namespace far = layout::far;
  if (!h.Has(0, far::kMessageAt) || !h.Is(0, far::kSignature) || !h.Is(far::kEofMarksAt, far::kEofMarks)) {
    return false;
  }
  // The header holds the message and the order and pattern tables.
  uint64_t tables_end = far::kMessageAt + h.U16(far::kMessageLengthAt) + far::kHeaderEndAfterMessage;
  if (h.U16(far::kHeaderLengthAt) < tables_end) return false;
  f.channels = far::kChannels;
  return true;
}

// The whole header must be there: the sample records and the pans are what
// tell a module from text that names the signature.
bool CheckUlt(InputSource& input, uint64_t offset, const HeaderView& h, Find& f) {
  namespace ult = layout::ult;
  if (!h.Has(0, ult::kTextAt) || !h.Is(0, ult::kIdPrefix)) return false;
  int version = h.U8(ult::kVersionAt) - '0';
  if (version < 1 || version > 4) return false;
  ModuleSource module(input, offset);
  ByteReader in(module);
  try {
    in.Seek(ult::kTextAt + ult::kTextLineSize * uint64_t{h.U8(ult::kTextLinesAt)});
    unsigned samples = in.U8();
    if (samples == 0) return false;  // nothing to play
    std::array<uint8_t, ult::kSampleRecordSizeV4> record{};
    size_t record_size = version >= ult::kLongRecordsFromVersion ? ult::kSampleRecordSizeV4
                                                                 : ult::kSampleRecordSize;
    for (unsigned i = 0; i < samples; ++i) {
      in.Read(std::span(record.data(), record_size));
      HeaderView r(record);
      uint32_t start = r.U32(ult::kSizeStartAt), end = r.U32(ult::kSizeEndAt);
      if (end < start || end - start > kLargestSample || (r.U8(ult::kFlagsAt) & ~ult::kKnownFlags) != 0) {
        return false;
      }
    }
    if (in.U8() == ult::kOrderEnd) return false;  // an empty song
    in.Skip(ult::kOrderTableSize - 1);
    int channels = in.U8() + 1;
    in.U8();  // patterns - 1
    if (channels > ult::kMaxChannels) return false;
    for (int ch = 0; version >= ult::kPansFromVersion && ch < channels; ++ch) {
      if (in.U8() > ult::kRightmostPan) return false;
    }
    f.channels = channels;
  } catch (const FatalError&) {
    return false;
  }
  return true;
}

bool CheckMed(const HeaderView& h, Find&) {
  namespace med = layout::med;
  if (!h.Has(0, med::kHeaderSize) || !h.Is(0, med::kIdPrefix)) return false;
  uint8_t version = h.U8(med::kVersionAt);
  if (version < '0' || version > '3') return false;
  uint32_t length = h.U32Be(med::kLengthAt);
  auto inside = [&](uint32_t at) { return at >= med::kHeaderSize && at < length; };
  auto optional = [&](uint32_t at) { return at == 0 || inside(at); };
  return length > med::kHeaderSize && inside(h.U32Be(med::kSongAt)) &&
         inside(h.U32Be(med::kBlockTableAt)) && optional(h.U32Be(med::kSampleTableAt)) &&
         optional(h.U32Be(med::kExpansionAt));
}

bool CheckPsm(const HeaderView& h, Find& f) {
  namespace psm = layout::psm;
  if (h.Is(0, psm::kNewSignature)) {
    return h.Is(psm::kNewFileAt, psm::kNewFile) && h.U32(psm::kNewLengthAt) >= psm::kNewFileAt;
  }
  if (!h.Has(0, psm::kHeaderSize) || !h.Is(0, psm::kOldSignature)) return false;
  uint8_t version = h.U8(psm::kVersionAt);
  uint16_t channels = h.U16(psm::kChannelsAt);
  if (h.U8(psm::kEofMarkAt) != 0x1A || (version != 0x10 && version != 0x01) || channels < 1 ||
      channels > psm::kMaxChannels || h.U16(psm::kChannelsPlayedAt) > psm::kMaxChannels) {
    return false;
  }
  for (uint64_t at : {psm::kOrdersOffsetAt, psm::kPansOffsetAt, psm::kPatternsOffsetAt, psm::kSamplesOffsetAt}) {
    if (h.U32(at) < psm::kHeaderSize) return false;
  }
  uint32_t comment = h.U32(psm::kCommentOffsetAt);
  if (comment != 0 && comment < psm::kHeaderSize) return false;
  f.channels = channels;
  return true;
}

bool CheckDmf(const HeaderView& h, Find&) {
  namespace dmf = layout::dmf;
  if (!h.Has(0, dmf::kChunksAt) || !h.Is(0, dmf::kSignature)) return false;
  uint8_t version = h.U8(dmf::kVersionAt);
  return version >= 1 && version <= dmf::kMaxVersion;
}

bool CheckXm(const HeaderView& h, Find& f) {
  namespace xm = layout::xm;
  if (!h.Has(0, xm::kFixedHeaderSize) || !h.Is(0, xm::kSignature) || h.U8(xm::kEofMarkAt) != 0x1A) {
    return false;
  }
  uint16_t version = h.U16(xm::kVersionAt);
  uint32_t header = h.U32(xm::kHeaderSizeAt);
  uint16_t song_length = h.U16(xm::kSongLengthAt);
  uint16_t channels = h.U16(xm::kChannelsAt);
  if (version < xm::kFirstVersion || version > 0x01FF || header < xm::kFixedHeaderSize - xm::kHeaderSizeAt ||
      header > 0x10000 || song_length > xm::kMaxSongLength || channels < 1 ||
      channels > xm::kMaxChannels || h.U16(xm::kPatternsAt) > xm::kMaxPatterns ||
      h.U16(xm::kInstrumentsAt) > xm::kMaxInstruments) {
    return false;
  }
  f.channels = channels;
  return true;
}

bool CheckIt(const HeaderView& h, Find&) {
  namespace it = layout::it;
  if (!h.Has(0, it::kOrdersAt) || !h.Is(0, it::kSignature)) return false;
  uint16_t orders = h.U16(it::kOrderCountAt);
  return orders >= 1 && orders <= it::kMaxOrders && h.U16(it::kInstrumentCountAt) <= it::kMaxInstruments &&
         h.U16(it::kSampleCountAt) <= it::kMaxSamples && h.U16(it::kPatternCountAt) <= it::kMaxPatterns &&
         h.U8(it::kGlobalVolumeAt) <= 128 && h.U8(it::kMixVolumeAt) <= 128 && h.U8(it::kSpeedAt) >= 1;
}

// Which of two finds at one offset is kept: the order in which the
// converter's recognition tries the formats, the signature-less MOD last.
int Rank(const Find& f) {
  switch (f.kind) {
    case ModuleKind::kStx: return 0;
    case ModuleKind::kS3m: return 1;
    case ModuleKind::kStm: return 2;
    case ModuleKind::kFar: return 3;
    case ModuleKind::kMtm: return 4;
    case ModuleKind::kUlt: return 5;
    case ModuleKind::kPsm: return 6;
    case ModuleKind::kMed: return 7;
    case ModuleKind::kDmf: return 8;
    case ModuleKind::kXm: return 9;
    case ModuleKind::kIt: return 10;
    case ModuleKind::kMod: return f.mod_samples == mod::kClassicSamples ? 13 : 11;
    case ModuleKind::k669: return 12;
  }
  return 14;
}

std::string TrimmedTitle(std::span<const uint8_t> bytes) {
  auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
  std::string title(bytes.begin(), end);
  while (!title.empty() && title.back() == ' ') title.pop_back();
  return title;
}

// The candidate of `kind` at `offset`, checked against the bytes in `h`
// (which begin at `offset`); the finished find on success.
bool CheckHeader(InputSource& input, ModuleKind kind, uint64_t offset, const HeaderView& h,
                 bool classic, Find& f) {
  f = Find{};
  f.kind = kind;
  f.offset = offset;
  bool ok = false;
  switch (kind) {
    case ModuleKind::kMod:
      ok = classic ? CheckMod15(h, input.Size() - offset, f) : CheckMod31(input, h, offset, f);
      break;
    case ModuleKind::kMtm: ok = CheckMtm(h, f); break;
    case ModuleKind::kS3m: ok = CheckS3m(h, f); break;
    case ModuleKind::kStx: ok = CheckStx(h, f); break;
    case ModuleKind::kStm: ok = CheckStm(h, f); break;
    case ModuleKind::k669: ok = Check669(h, f); break;
    case ModuleKind::kFar: ok = CheckFar(h, f); break;
    case ModuleKind::kUlt: ok = CheckUlt(input, offset, h, f); break;
    case ModuleKind::kMed: ok = CheckMed(h, f); break;
    case ModuleKind::kPsm: ok = CheckPsm(h, f); break;
    case ModuleKind::kDmf: ok = CheckDmf(h, f); break;
    case ModuleKind::kXm: ok = CheckXm(h, f); break;
    case ModuleKind::kIt: ok = CheckIt(h, f); break;
  }
  if (!ok) return false;
  MeasuredSize measured = MeasureModule(input, f);
  if (measured.status == SizeStatus::kImpossible) return false;
  uint64_t available = input.Size() - offset;
  if (measured.status == SizeStatus::kKnown) {
    f.size = measured.size;
    f.truncated = measured.size > available;
  } else {
    f.truncated = true;
  }
  f.title = ModuleTitle(input, kind, offset);
  return true;
}

// --- the search ----------------------------------------------------------------------

// Candidate pairs: the first two bytes of every signature, in buckets that
// keep the vector kernel's nibble lookups apart. The kernel reports the
// position one byte before a pair.
const detail::PairTables& CheckedTables() {
  static const detail::PairTables tables = [] {
    detail::PairTables t;
    auto place = [&](uint8_t first, uint8_t second, unsigned bucket) {
      detail::PlacePair(t, first, second, bucket);
    };
    // Each bucket's nibble lookups admit every mix of its pairs' nibbles:
    // the buckets are chosen so that few other pairs get through.
    for (uint8_t second : {'.', '!', 'T', 'A', 'M'}) place('M', second, 0);  // M.K. M!K! MTM MAS MMD
    place('C', 'H', 1);  // the "CH" of xCHN and xxCH, whose digits are everywhere
    place('C', 'D', 1);  // CD81
    place('J', 'N', 1);  // 669
    place('I', 'M', 1);  // IMPM
    place('F', 'L', 2);  // FLT4, FLT8
    place('F', 'A', 2);  // FAR
    place('B', 'M', 2);  // BMOD2STM
    place('O', 'C', 3);  // OCTA
    place('O', 'K', 3);  // OKTA
    place('T', 'D', 3);  // TDZx
    place('S', 'C', 4);  // SCRM
    place('!', 'S', 4);  // !Scream!
    place('i', 'f', 5);  // 669, alone: its nibbles must not admit "in"
    place('P', 'S', 6);  // PSM
    place('D', 'D', 6);  // DDMF
    place('E', 'x', 7);  // Extended Module
    return t;
  }();
  return tables;
}

// The first test of a 15-sample MOD start, made in the search's own pass:
// the finetune bytes of its first two sample records are zero, its song
// length is not.
constexpr size_t kClassicFinetune = mod::kSampleRecordsAt + mod::kSampleFinetuneAt;
constexpr detail::ZeroTest kClassicTest = {kClassicFinetune, kClassicFinetune + mod::kSampleRecordSize,
                                           mod::SongLengthAt(mod::kClassicSamples)};

class CheckedSearch {
 public:
  CheckedSearch(InputSource& input, SearchKernel kernel)
      : input_(input), looker_(input), kernel_(kernel) {}

  void SetBlock(uint64_t base, std::span<const uint8_t> bytes) { looker_.Set(base, bytes); }

  // Searches the module starts and signatures in [at, at + count); `bytes`
  // begins at `at` and reaches kAhead bytes further where the input has them.
  void Search(uint64_t at, std::span<const uint8_t> bytes, size_t count) {
    if (at == 0) Signature(0);
    struct Context {
      CheckedSearch* self;
      uint64_t at;
      std::span<const uint8_t> bytes;
    } context{this, at, bytes};
    detail::FindCandidatesAndZeros(
        bytes, count, kernel_, CheckedTables(), kClassicTest,
        [](void* raw, size_t position, unsigned) {
          auto& ctx = *static_cast<Context*>(raw);
          // The vector kernel's nibble lookups let through mixes of the
          // pairs' nibbles; the byte tables keep only the pairs themselves.
          const detail::PairTables& tables = CheckedTables();
          if ((tables.second[ctx.bytes[position + 1]] & tables.third[ctx.bytes[position + 2]]) == 0) return;
          ctx.self->Signature(ctx.at + position + 1);
        },
        [](void* raw, size_t position) {
          auto& ctx = *static_cast<Context*>(raw);
          ctx.self->ClassicMod(ctx.at + position, ctx.bytes.subspan(position));
        },
        &context);
  }

  // Hands out, in offset order, the finds that begin before `complete`
  // (all of them when `all` is set). False when `stop` said so.
  bool Flush(bool all, uint64_t complete, const std::function<void(const Find&)>& report,
             const std::function<bool()>& stop) {
    std::sort(pending_.begin(), pending_.end(), [](const Find& a, const Find& b) {
      return a.offset != b.offset ? a.offset < b.offset : Rank(a) < Rank(b);
    });
    size_t n = 0;
    for (; n < pending_.size(); ++n) {
      const Find& f = pending_[n];
      if (!all && f.offset >= complete) break;
      if (reported_any_ && f.offset == last_offset_) continue;  // one find per offset
      if (stop && stop()) return false;
      report(f);
      reported_any_ = true;
      last_offset_ = f.offset;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
    return true;
  }

 private:
  void Try(ModuleKind kind, uint64_t offset, bool classic = false) {
    HeaderView h = looker_.Look(offset, kLook);
    Find f;
    if (CheckHeader(input_, kind, offset, h, classic, f)) pending_.push_back(std::move(f));
  }

  // A MOD signature may stand at `at`.
  void ModSignature(uint64_t at) {
    if (at < mod::kSignatureAt) return;
    std::span<const uint8_t> four = looker_.Look(at, mod::kSignatureSize).bytes();
    std::string_view sig(reinterpret_cast<const char*>(four.data()), four.size());
    if (mod::SignatureChannels(sig) != 0) Try(ModuleKind::kMod, at - mod::kSignatureAt);
  }

  // A signature may begin at `at`: the kernel found its first two bytes.
  void Signature(uint64_t at) {
    HeaderView h = looker_.Look(at, layout::xm::kSignature.size());
    auto is = [&](std::string_view text) { return h.Is(0, text); };
    switch (h.U8(0)) {
      case 'C':
        if (h.U8(1) == 'H') {
          // "CH" stands behind the digit of xCHN and the two of xxCH.
          if (at >= 1) ModSignature(at - 1);
          if (at >= 2) ModSignature(at - 2);
        } else {
          ModSignature(at);  // CD81
        }
        break;
      case 'M':
        if (is("MTM")) {
          Try(ModuleKind::kMtm, at);
        } else if (is(layout::ult::kIdPrefix)) {
          Try(ModuleKind::kUlt, at);
        } else if (is(layout::med::kIdPrefix)) {
          Try(ModuleKind::kMed, at);
        } else {
          ModSignature(at);  // M.K., M!K!
        }
        break;
      case 'F':
        if (is(layout::far::kSignature)) {
          Try(ModuleKind::kFar, at);
        } else {
          ModSignature(at);  // FLT4, FLT8
        }
        break;
      case 'O':
      case 'T':
        ModSignature(at);  // OCTA, OKTA, TDZx
        break;
      case 'S':
        if (is(layout::s3m::kSignature)) ScreamTracker3(at);
        break;
      case '!':
      case 'B':
        if ((is(layout::stm::kScream) || is(layout::stm::kBmod2stm)) && at >= layout::stm::kTrackerAt) {
          Try(ModuleKind::kStm, at - layout::stm::kTrackerAt);
        }
        break;
      case 'i':
      case 'J':
        if (is("if") || is("JN")) Try(ModuleKind::k669, at);
        break;
      case 'P':
        if (is(layout::psm::kOldSignature) || is(layout::psm::kNewSignature)) Try(ModuleKind::kPsm, at);
        break;
      case 'D':
        if (is(layout::dmf::kSignature)) Try(ModuleKind::kDmf, at);
        break;
      case 'I':
        if (is(layout::it::kSignature)) Try(ModuleKind::kIt, at);
        break;
      case 'E':
        if (is(layout::xm::kSignature)) Try(ModuleKind::kXm, at);
        break;
      default:
        break;
    }
  }

  // "SCRM" at `at`: an STX module when "!Scream!" stands 40 bytes before it,
  // else (or when that fails) an S3M.
  void ScreamTracker3(uint64_t at) {
    namespace stx = layout::stx;
    if (at >= stx::kSignatureAt &&
        looker_.Look(at - stx::kSignatureAt + stx::kScreamAt, stx::kScream.size()).Is(0, stx::kScream)) {
      Try(ModuleKind::kStx, at - stx::kSignatureAt);
    }
    if (at >= layout::s3m::kSignatureAt) Try(ModuleKind::kS3m, at - layout::s3m::kSignatureAt);
  }

  // 15-sample MODs, which carry no signature, at the starts that the
  // search's zero test let through: the first two sample records have a
  // zero finetune byte and the song length is not zero. The other records
  // must have one too before the whole check runs.
  void ClassicMod(uint64_t at, std::span<const uint8_t> bytes) {
    // The ends of zero runs pass the zero test by the hundred: the title
    // that the scanner demands rules them out first.
    if (!IsTitleStart(bytes[mod::kTitleAt])) return;
    for (int k = 2; k < mod::kClassicSamples; ++k) {
      if (bytes[kClassicFinetune + mod::kSampleRecordSize * static_cast<size_t>(k)] != 0) return;
    }
    Try(ModuleKind::kMod, at, true);
  }

  InputSource& input_;
  Looker looker_;
  SearchKernel kernel_;
  std::vector<Find> pending_;
  bool reported_any_ = false;
  uint64_t last_offset_ = 0;
};

ScanResult RunChecked(InputSource& input, Blocks& blocks, size_t block,
                      const std::function<void(const Find&)>& report,
                      const std::function<bool()>& stop, SearchKernel kernel) {
  const uint64_t size = input.Size();
  CheckedSearch search(input, kernel);
  auto stopped = [&] { return stop && stop(); };
  for (uint64_t position = 0; position < size; position += block) {
    if (stopped()) return ScanResult::kStopped;
    uint64_t base = position >= kBack ? position - kBack : 0;
    size_t lead = static_cast<size_t>(position - base);
    std::span<const uint8_t> bytes = blocks.At(base, lead + block + kAhead);
    if (bytes.size() <= lead) break;  // the input shrank
    search.SetBlock(base, bytes);
    size_t starts = static_cast<size_t>(std::min<uint64_t>(block, size - position));
    blocks.Search([&] { search.Search(position, bytes.subspan(lead), starts); });
    // Every find still to come begins at most a signature's distance before
    // the bytes not yet searched.
    uint64_t searched = position + starts;
    if (!search.Flush(false, searched > kBack ? searched - kBack : 0, report, stop)) {
      return ScanResult::kStopped;
    }
  }
  if (!search.Flush(true, 0, report, stop)) return ScanResult::kStopped;
  return ScanResult::kComplete;
}

constexpr std::array<uint16_t, 256> kCp437 = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

std::string Cp437ToUtf8(std::string_view bytes) {
  std::string text;
  for (char c : bytes) {
    unsigned code = kCp437[static_cast<uint8_t>(c)];
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else if (code < 0x800) {
      text += static_cast<char>(0xC0 | code >> 6);
      text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      text += static_cast<char>(0xE0 | code >> 12);
      text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return text;
}

std::string ModuleTitle(InputSource& input, ModuleKind kind, uint64_t offset) {
  ModuleSource module(input, offset);
  auto field = [&](uint64_t at, size_t length) {
    std::array<uint8_t, 64> bytes{};
    size_t got = module.ReadAt(at, std::span(bytes.data(), std::min(length, bytes.size())));
    return TrimmedTitle(std::span<const uint8_t>(bytes.data(), got));
  };
  switch (kind) {
    case ModuleKind::kMod: return field(mod::kTitleAt, mod::kTitleSize);
    case ModuleKind::kMtm: return field(layout::mtm::kTitleAt, layout::mtm::kTitleSize);
    case ModuleKind::kS3m: return field(layout::s3m::kTitleAt, layout::s3m::kTitleSize);
    case ModuleKind::kStx: return field(layout::stx::kTitleAt, layout::stx::kTitleSize);
    case ModuleKind::kStm: return field(layout::stm::kTitleAt, layout::stm::kTitleSize);
    case ModuleKind::k669:
      return field(layout::composer669::kMessageAt, layout::composer669::kMessageLineSize);
    case ModuleKind::kFar: return field(layout::far::kTitleAt, layout::far::kTitleSize);
    case ModuleKind::kUlt: return field(layout::ult::kTitleAt, layout::ult::kTitleSize);
    case ModuleKind::kPsm: {
      // The newer layout keeps its title in a chunk.
      std::array<uint8_t, 4> id{};
      module.ReadAt(0, id);
      if (std::equal(id.begin(), id.end(), layout::psm::kNewSignature.begin())) return {};
      return field(layout::psm::kTitleAt, layout::psm::kTitleSize);
    }
    case ModuleKind::kDmf: return field(layout::dmf::kTitleAt, layout::dmf::kTitleSize);
    case ModuleKind::kXm: return field(layout::xm::kTitleAt, layout::xm::kTitleSize);
    case ModuleKind::kIt: return field(layout::it::kTitleAt, layout::it::kTitleSize);
    case ModuleKind::kMed: {
      namespace med = layout::med;
      std::array<uint8_t, 4> word{};
      auto be32 = [&](uint64_t at) -> uint64_t {
        if (module.ReadAt(at, word) != word.size()) return 0;
        return uint64_t{word[0]} << 24 | uint64_t{word[1]} << 16 | uint64_t{word[2]} << 8 | word[3];
      };
      uint64_t expansion = be32(med::kExpansionAt);
      if (expansion == 0) return {};
      uint64_t name = be32(expansion + med::kSongNameAt);
      uint64_t length = be32(expansion + med::kSongNameLengthAt);
      if (name == 0 || length == 0) return {};
      return field(name, static_cast<size_t>(std::min<uint64_t>(length, 64)));
    }
  }
  return {};
}

bool CheckModule(InputSource& input, ModuleKind kind, uint64_t offset, Find& find) {
  if (offset >= input.Size()) return false;
  std::array<uint8_t, kLook> bytes{};
  size_t got = input.ReadAt(offset, bytes);
  HeaderView h(std::span<const uint8_t>(bytes.data(), got));
  if (CheckHeader(input, kind, offset, h, false, find)) return true;
  return kind == ModuleKind::kMod && CheckHeader(input, kind, offset, h, true, find);
}

ScanResult CheckedScan(InputSource& input, const std::function<void(const Find&)>& report,
                       const std::function<bool()>& stop, ScanOptions options) {
  size_t block = options.block_size > 0 ? options.block_size : kReadBlock;
  ReadBlocks blocks(input);
  return RunChecked(input, blocks, block, report, stop, options.kernel);
}

ScanResult CheckedScan(MappedFile& input, const std::function<void(const Find&)>& report,
                       const std::function<bool()>& stop, ScanOptions options) {
  size_t block = options.block_size > 0 ? options.block_size : kMappedBlock;
  MappedBlocks blocks(input);
  return RunChecked(input, blocks, block, report, stop, options.kernel);
}

std::string CheckedReportLine(const Find& find) {
  constexpr size_t kOffsetColumn = 35;
  constexpr size_t kNameColumn = 45;
  constexpr size_t kSizeColumn = 49;
  std::string line = Cp437ToUtf8(find.title);
  // Columns count characters, not the bytes of their UTF-8 forms.
  size_t width = find.title.size();
  if (width < kOffsetColumn - 1) line.append(kOffsetColumn - 1 - width, ' '), width = kOffsetColumn - 1;
  std::string rest = " " + std::to_string(find.offset) + " ";
  width += rest.size();
  line += rest;
  if (width < kNameColumn - 1) line.append(kNameColumn - 1 - width, ' '), width = kNameColumn - 1;
  std::string_view name = KindName(find.kind);
  line += name;
  width += name.size();
  if (width < kSizeColumn - 1) line.append(kSizeColumn - 1 - width, ' ');
  else line += ' ';
  line += find.size ? std::to_string(*find.size) : std::string("?");
  if (find.truncated) line += " truncated";
  return line;
}

}  // namespace vrk::scan
