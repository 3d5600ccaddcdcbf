#include "layout/mod_probe.h"

#include <algorithm>
#include <array>

#include "layout/mod_fields.h"

namespace vrk::layout::mod {
namespace {

constexpr std::array<uint16_t, 60> kAmigaPeriods = {
    1712, 1616, 1525, 1440, 1357, 1281, 1209, 1141, 1077, 1017, 961, 907,
    856,  808,  762,  720,  678,  640,  604,  570,  538,  508,  480, 453,
    428,  404,  381,  360,  339,  320,  302,  285,  269,  254,  240, 226,
    214,  202,  190,  180,  170,  160,  151,  143,  135,  127,  120, 113,
    107,  101,  95,   90,   85,   80,   76,   71,   67,   63,   60,  57};

// Bounds of a plausible 15-sample module, wide enough for the odd real file.
constexpr int kMostBadTitleBytes = 5;
constexpr int kMostBadTextBytes = 48;
constexpr unsigned kMostSampleWords = 37000;
constexpr unsigned kMostVolume = 64;
constexpr unsigned kMostRestart = 220;
constexpr unsigned kMostPattern = 63;
constexpr int kMostBadCells = 16;

uint16_t Be16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// Bytes of a text field that are neither printable nor the zero that pads it.
int BadTextBytes(std::span<const uint8_t> text) {
  return static_cast<int>(std::count_if(text.begin(), text.end(), [](uint8_t c) {
    return c != 0 && (c < 32 || c > 126);
  }));
}

}  // namespace

bool IsAmigaPeriod(unsigned period) {
  // The table falls; find the first entry not above period + 1.
  auto it = std::lower_bound(kAmigaPeriods.begin(), kAmigaPeriods.end(), period + 1,
                             [](uint16_t entry, unsigned p) { return entry > p; });
  return it != kAmigaPeriods.end() && unsigned{*it} + 1 >= period;
}

CellCount CountCells(std::span<const uint8_t> cells, int samples) {
  CellCount count;
  for (size_t at = 0; at + kCellSize <= cells.size(); at += kCellSize) {
    unsigned period = (cells[at] & 0x0Fu) << 8 | cells[at + 1];
    int sample = (cells[at] & 0xF0) | cells[at + 2] >> 4;
    ++count.cells;
    if (period != 0 && IsAmigaPeriod(period)) ++count.notes;
    if ((period != 0 && !IsAmigaPeriod(period)) || sample > samples) ++count.faults;
  }
  return count;
}

namespace {

constexpr uint64_t kClassicPatterns = PatternsAt(kClassicSamples);

std::span<const uint8_t> ClassicRecord(std::span<const uint8_t> bytes, int i) {
  return bytes.subspan(kSampleRecordsAt + kSampleRecordSize * static_cast<size_t>(i), kSampleRecordSize);
}

// What of a 15-sample header needs no counting: the 600-byte header is
// there, every finetune byte is 0, volumes, sample lengths, the song length,
// the restart position and the orders are in range.
bool ClassicFieldsInRange(std::span<const uint8_t> bytes) {
  if (bytes.size() < kClassicPatterns) return false;
  for (int i = 0; i < kClassicSamples; ++i) {
    std::span<const uint8_t> record = ClassicRecord(bytes, i);
    if (record[kSampleFinetuneAt] != 0 || record[kSampleVolumeAt] > kMostVolume ||
        Be16(record, kSampleLengthAt) > kMostSampleWords) {
      return false;
    }
  }
  unsigned song_length = bytes[SongLengthAt(kClassicSamples)];
  if (song_length < 1 || song_length > kOrderTableSize) return false;
  if (bytes[RestartAt(kClassicSamples)] > kMostRestart) return false;
  std::span<const uint8_t> orders = bytes.subspan(OrderTableAt(kClassicSamples), kOrderTableSize);
  return std::none_of(orders.begin(), orders.end(), [](uint8_t o) { return o > kMostPattern; });
}

}  // namespace

bool LooksLikeClassicMod(std::span<const uint8_t> bytes) {
  if (!ClassicFieldsInRange(bytes)) return false;
  int bad_text = BadTextBytes(bytes.subspan(kTitleAt, kTitleSize));
  if (bad_text > kMostBadTitleBytes) return false;
  bool sounding = false;
  for (int i = 0; i < kClassicSamples; ++i) {
    std::span<const uint8_t> record = ClassicRecord(bytes, i);
    bad_text += BadTextBytes(record.first(kSampleNameSize));
    sounding |= Be16(record, kSampleLengthAt) > 0 && record[kSampleVolumeAt] > 0;
  }
  if (bad_text > kMostBadTextBytes || !sounding) return false;
  size_t pattern = std::min<size_t>(bytes.size() - kClassicPatterns, PatternSize(4));
  return CountCells(bytes.subspan(kClassicPatterns, pattern), kClassicSamples).faults <= kMostBadCells;
}

}  // namespace vrk::layout::mod

namespace vrk::layout::mod {
namespace {

// Sample records of a 31-sample MOD that no tracker writes: a volume above
// 64, a finetune above 15, a loop starting far behind the sample's end.
int RecordFaults(const HeaderView& h) {
  int faults = 0;
  for (int i = 0; i < kSamples; ++i) {
    uint64_t record = kSampleRecordsAt + kSampleRecordSize * static_cast<uint64_t>(i);
    unsigned length = h.U16Be(record + kSampleLengthAt);
    faults += h.U8(record + kSampleVolumeAt) > 64;
    faults += h.U8(record + kSampleFinetuneAt) > 15;
    faults += h.U16Be(record + kSampleLoopStartAt) > 2 * length;
  }
  return faults;
}

// Signatures that only say "MOD" with some certainty; the digit signatures
// also stand in numbers and text, and must meet a stricter header.
bool StrongSignature(std::string_view signature) {
  return ClassicSignatureChannels(signature) != 0 || signature == kCd81 || signature == kOkta;
}

// Whether the pattern data of a 4-channel reading continues where its
// sample data would begin: then "M.K." stands for 8 channels (the .WOW
// layout). The bytes in question must all be cells with Amiga periods, with
// at least one note among them, and the 8-channel module must fit.
bool LooksLikeWow(InputSource& module, uint64_t patterns) {
  const uint64_t from = PatternsAt(kSamples) + patterns * PatternSize(4);
  const uint64_t length = patterns * PatternSize(4);
  if (from > module.Size() || length > module.Size() - from) return false;
  std::array<uint8_t, 4096> buffer{};
  int notes = 0;
  for (uint64_t done = 0; done < length;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    size_t got = module.ReadAt(from + done, std::span(buffer.data(), want));
    if (got != want) return false;
    CellCount count = CountCells(std::span(buffer.data(), got), kSamples);
    if (count.faults != 0) return false;
    notes += count.notes;
    done += got;
  }
  return notes > 0;
}

bool Check31(const HeaderView& h, InputSource& module, Header& found) {
  constexpr uint64_t kHeader = PatternsAt(kSamples);
  if (!h.Has(0, kHeader)) return false;
  std::string_view signature = h.Text(kSignatureAt, kSignatureSize);
  int channels = SignatureChannels(signature);
  if (channels == 0) return false;
  unsigned song_length = h.U8(SongLengthAt(kSamples));
  if (song_length < 1 || song_length > kOrderTableSize) return false;
  unsigned highest = 0;
  for (size_t i = 0; i < kOrderTableSize; ++i) {
    unsigned order = h.U8(OrderTableAt(kSamples) + i);
    if (order >= 128) return false;
    highest = std::max(highest, order);
  }
  bool strong = StrongSignature(signature);
  if (RecordFaults(h) > (strong ? 4 : 1)) return false;
  // The first pattern, as far as the look reaches.
  CellCount cells = CountCells(h.Span(kHeader, PatternSize(channels)), kSamples);
  if (cells.faults > std::max(16, cells.cells / 8)) return false;
  uint64_t patterns = highest + 1;
  if (signature == kMk && LooksLikeWow(module, patterns)) {
    channels = 8;
    found.wow = true;
  }
  found.channels = channels;
  found.samples = kSamples;
  return true;
}

// The scanner's own demands on a 15-sample MOD beyond LooksLikeClassicMod:
// a title, notes in the first pattern, and patterns that the input holds.
bool Check15(const HeaderView& h, uint64_t available, Header& found) {
  constexpr uint64_t kPatterns = PatternsAt(kClassicSamples);
  if (!IsTitleStart(h.U8(kTitleAt)) || !LooksLikeClassicMod(h.bytes())) return false;
  // The first pattern plays: notes, and far more of them than odd cells.
  CellCount cells = CountCells(h.Span(kPatterns, PatternSize(4)), kClassicSamples);
  if (cells.notes < 4 || cells.notes < 4 * cells.faults) return false;
  unsigned highest = 0;
  for (size_t i = 0; i < kOrderTableSize; ++i) {
    highest = std::max<unsigned>(highest, h.U8(OrderTableAt(kClassicSamples) + i));
  }
  if (kPatterns + (highest + 1) * PatternSize(4) > available) return false;
  found.channels = 4;
  found.samples = kClassicSamples;
  found.by_content = true;
  return true;
}

bool Check(const HeaderView& head, InputSource& module, bool content, Header& found) {
  return content ? Check15(head, module.Size(), found) : Check31(head, module, found);
}

// Sample records, orders, the signature (31 records only), patterns, samples.
uint64_t Size(ByteReader& in, const Header& found) {
  const int samples = found.samples == kClassicSamples ? kClassicSamples : kSamples;
  int channels = found.channels;
  std::array<uint8_t, kSignatureSize> signature{};
  if (samples == kSamples) {
    in.Seek(kSignatureAt);
    in.Read(signature);
  }
  std::string_view text(reinterpret_cast<const char*>(signature.data()), signature.size());
  if (channels <= 0) channels = SignatureChannels(text);
  if (channels <= 0) channels = 4;
  uint64_t sample_bytes = 0;
  for (int j = 0; j < samples; ++j) {
    in.Seek(kSampleRecordsAt + kSampleRecordSize * static_cast<uint64_t>(j) + kSampleLengthAt);
    sample_bytes += 2 * uint64_t{in.U16BE()};  // length in 16-bit words
  }
  in.Seek(OrderTableAt(samples));
  unsigned highest = 0;
  for (size_t i = 0; i < kOrderTableSize; ++i) highest = std::max<unsigned>(highest, in.U8());
  uint64_t patterns = highest + 1;
  if (samples == kSamples && text == kFlt8) {
    // Pairs of 4-channel patterns; orders name the first of each pair.
    patterns = highest / 2 + 1;
    channels = 2 * kFlt8HalfChannels;
  }
  return PatternsAt(samples) + patterns * PatternSize(channels) + sample_bytes;
}

// The marks: every signature at 1080 that begins with a letter, and for the
// signatures that begin with digits, which stand everywhere in data, their
// letters behind the digits.
constexpr auto kMarks = [] {
  constexpr Mark kLater[] = {{kCd81, kSignatureAt},
                             {kOkta, kSignatureAt},
                             {kTdzPrefix, kSignatureAt},
                             {kChnSuffix, kSignatureAt + 1},
                             {kChSuffix, kSignatureAt + 2}};
  auto lettered = [](std::string_view text) { return text[0] < '0' || text[0] > '9'; };
  constexpr size_t kLettered = [&] {
    size_t n = 0;
    for (const Signature& s : kEarlySignatures) n += s.text[0] < '0' || s.text[0] > '9';
    return n;
  }();
  std::array<Mark, kLettered + std::size(kLater)> marks{};
  size_t n = 0;
  for (const Signature& s : kEarlySignatures) {
    if (lettered(s.text)) marks[n++] = {s.text, kSignatureAt};
  }
  for (const Mark& m : kLater) marks[n++] = m;
  return marks;
}();

// The first test of a 15-sample MOD start, made in the search's own pass: a
// title, the finetune byte of six of its sample records zero, its song
// length not. Programs are full of zero bytes, so one or two zero bytes at
// the distance of records rule out little; six spread over all fifteen
// records leave about one position in 3,700 of a program file.
constexpr size_t kFinetune = kSampleRecordsAt + kSampleFinetuneAt;
constexpr size_t FinetuneAt(int record) { return kFinetune + kSampleRecordSize * static_cast<size_t>(record); }

// Then the fields that must be in range, before the counts of text bytes
// and pattern cells.
bool LikelyClassic(std::span<const uint8_t> bytes) {
  return IsTitleStart(bytes[kTitleAt]) && ClassicFieldsInRange(bytes);
}

constexpr ContentTest kContent = {
    {{FinetuneAt(0), FinetuneAt(3), FinetuneAt(6), FinetuneAt(9), FinetuneAt(12), FinetuneAt(kClassicSamples - 1)},
     SongLengthAt(kClassicSamples),
     kTitleAt},
    LikelyClassic};
static_assert(kContent.start.Reach() == SongLengthAt(kClassicSamples) + 1);

constexpr std::array<std::string_view, 4> kFileExtensions = {"MOD", "NST", "WOW", "OCT"};

}  // namespace

const Probe kProbe = {
    ModuleKind::kMod,
    "MOD",
    "mod",
    kFileExtensions,
    kMarks,
    Check,
    Size,
    [](InputSource&) { return Field{kTitleAt, kTitleSize}; },
    &kContent,
    [](const Header& found) { return found.wow ? kWowExtension : std::string_view(); },
};

}  // namespace vrk::layout::mod
