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

// An entry's code at `at`: four printable characters, with its size behind.
bool IsCode(ByteReader& in, uint64_t at) {
  if (at + 6 > in.Size()) return false;
  for (uint64_t i = 0; i < 4; ++i) {
    const uint8_t c = U8At(in, at + i);
    if (c < 32 || c > 126) return false;
  }
  return true;
}

// Where the entries from `at` end: at a code that is none, at `stop`, or
// where an entry would run past the input.
uint64_t Entries(ByteReader& in, uint64_t at, uint64_t each, uint32_t stop) {
  // Real files hold a few dozen entries; many more is other data.
  for (int n = 0; n < 1024 && IsCode(in, at) && U32At(in, at) != stop; ++n) {
    const uint64_t next = at + 6 + U16At(in, at + 4) * each;
    if (next > in.Size()) break;
    at = next;
  }
  return at;
}

// Some trackers append settings of their own behind the module: a block
// "XTPM" of entries per instrument (a code, a 16-bit size, that many bytes
// for each instrument), then a block "STPM" of entries for the song (a code,
// a 16-bit size, that many bytes). Returns where the blocks at `at` end
// (`at` itself when none begins there).
uint64_t SettingsEnd(ByteReader& in, uint64_t at, uint64_t instruments) {
  if (at + 4 > in.Size()) return at;
  if (U32At(in, at) == kInstrumentSettings) at = Entries(in, at + 4, instruments, kSongSettings);
  if (at + 4 <= in.Size() && U32At(in, at) == kSongSettings) at = Entries(in, at + 4, 1, 0);
  return at;
}

// The furthest of the tables, message, instruments, samples and patterns,
// and the settings blocks behind them.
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
  return SettingsEnd(in, end, instruments);
}

constexpr Mark kMarks[] = {{kSignature, 0}};

}  // namespace

const Probe kProbe = {
    ModuleKind::kIt, "IT", "it", {}, kMarks, Check, Size,
    [](InputSource&) { return Field{kTitleAt, kTitleSize}; },
};

}  // namespace vrk::layout::it
