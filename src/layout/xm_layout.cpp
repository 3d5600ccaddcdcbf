#include "layout/xm_layout.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vrk::layout::xm {
namespace {

// Bounds beyond which no tracker writes a module; they also keep what a
// damaged header can make the walk hold.
constexpr int kMostRows = 1024;
constexpr int kMostInstruments = 255;
constexpr int kRowsWhenZero = 64;

uint16_t Le16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

uint32_t Le32(std::span<const uint8_t> bytes, size_t at) {
  return uint32_t{Le16(bytes, at)} | uint32_t{Le16(bytes, at + 2)} << 16;
}

SongHeader ReadSongHeader(ByteReader& in) {
  ReadScope scope(in, "Module header");
  SongHeader h;
  in.Seek(kTitleAt);
  in.Read(h.title);
  in.Seek(kVersionAt);
  h.version = in.U16LE();
  h.header_size = in.U32LE();
  h.song_length = in.U16LE();
  h.restart = in.U16LE();
  h.channels = in.U16LE();
  h.patterns = in.U16LE();
  h.instruments = in.U16LE();
  h.flags = in.U16LE();
  h.speed = in.U16LE();
  h.bpm = in.U16LE();
  if (h.version < kOldestVersion || h.version > kLastVersion) {
    throw LayoutError("Error: Unknown XM version!");
  }
  if (h.header_size < kFixedHeaderSize - kHeaderSizeAt) {
    throw LayoutError("Error: XM header size is too small!");
  }
  if (h.channels == 0 || h.channels > kMaxChannels) {
    throw LayoutError("Error: Channel count out of range!");
  }
  if (h.patterns > kMaxPatterns) throw LayoutError("Error: Pattern count is above 256!");
  if (h.instruments > kMostInstruments) throw LayoutError("Error: Instrument count is above 255!");

  ReadScope orders_scope(in, "Order list");
  const uint64_t stored = std::min<uint64_t>(h.header_size - (kOrdersAt - kHeaderSizeAt),
                                             kOrderTableSize);
  h.orders = in.ReadVector(static_cast<size_t>(std::min<uint64_t>(h.song_length, stored)));
  return h;
}

// One pattern header at `at`; returns where the next one begins.
uint64_t ReadPattern(ByteReader& in, const SongHeader& h, uint64_t at, PatternPlace& p) {
  ReadScope scope(in, "Pattern");
  const bool one_byte_rows = h.version == kOldestVersion;
  in.Seek(at);
  const uint32_t header_length = in.U32LE();
  if (header_length < (one_byte_rows ? kOldPatternHeaderSize : kPatternHeaderSize)) {
    throw LayoutError("Error: Pattern header is too short!");
  }
  in.U8();  // packing type, always 0
  int rows = 0;
  if (one_byte_rows) {
    rows = in.U8() + 1;
  } else {
    rows = in.U16LE();
    if (rows == 0) rows = kRowsWhenZero;
  }
  if (rows > kMostRows) throw LayoutError("Error: Pattern has more than 1024 rows!");
  p.at = at;
  p.rows = rows;
  p.packed_size = in.U16LE();
  p.data_at = at + header_length;
  if (p.data_at > in.Size() || p.packed_size > in.Size() - p.data_at) in.Fail();
  return p.data_at + p.packed_size;
}

// An envelope's points from `points_at`, their count at `count_at` and its
// sustain, loop start and loop end point numbers from `sustain_at` on.
Envelope ReadEnvelope(std::span<const uint8_t> fields, size_t points_at, size_t count_at, size_t sustain_at) {
  Envelope e;
  for (size_t k = 0; k < kEnvelopePoints; ++k) {
    e.points[k] = EnvelopePoint{Le16(fields, points_at + 4 * k), Le16(fields, points_at + 4 * k + 2)};
  }
  e.count = fields[count_at];
  e.sustain = fields[sustain_at];
  e.loop_start = fields[sustain_at + 1];
  e.loop_end = fields[sustain_at + 2];
  return e;
}

// One instrument header and its sample headers at `at`; returns where the
// sample headers end.
uint64_t ReadInstrument(ByteReader& in, uint64_t at, InstrumentPlace& ins) {
  ReadScope scope(in, "Instrument");
  in.Seek(at);
  ins.at = at;
  ins.size = in.U32LE();
  if (ins.size < kInstrumentSamplesAt + 2) {
    throw LayoutError("Error: Instrument header is too short!");
  }
  // The fields the header holds, and zeros for those it is too short for.
  std::array<uint8_t, kInstrumentFieldsSize> fields{};
  in.Seek(at);
  in.Read(std::span(fields).first(std::min<size_t>(ins.size, fields.size())));
  std::copy_n(fields.begin() + kInstrumentNameAt, ins.name.size(), ins.name.begin());
  const uint16_t count = Le16(fields, kInstrumentSamplesAt);
  if (count > kMaxSamplesPerInstrument) {
    throw LayoutError("Error: Instrument has more than 255 samples!");
  }
  std::copy_n(fields.begin() + kKeyboardMapAt, ins.keyboard.size(), ins.keyboard.begin());
  ins.volume_envelope_flags = fields[kVolumeEnvelopeFlagsAt];
  ins.volume_envelope = ReadEnvelope(fields, kVolumeEnvelopeAt, kVolumePointCountAt, kVolumeSustainAt);
  ins.pan_envelope = ReadEnvelope(fields, kPanEnvelopeAt, kPanPointCountAt, kPanSustainAt);
  ins.pan_envelope_flags = fields[kPanEnvelopeFlagsAt];
  ins.vibrato_depth = fields[kVibratoDepthAt];
  ins.vibrato_rate = fields[kVibratoRateAt];
  ins.fadeout = Le16(fields, kFadeoutAt);

  ReadScope sample_scope(in, "Sample header");
  const uint64_t headers_at = at + ins.size;
  ins.samples.resize(count);
  for (size_t j = 0; j < count; ++j) {
    SamplePlace& s = ins.samples[j];
    s.header_at = headers_at + j * kSampleHeaderSize;
    std::array<uint8_t, kSampleHeaderSize> b;
    in.Seek(s.header_at);
    in.Read(b);
    s.length = Le32(b, 0);
    s.loop_start = Le32(b, kSampleLoopStartAt);
    s.loop_length = Le32(b, kSampleLoopStartAt + 4);
    s.volume = b[kSampleVolumeAt];
    s.finetune = static_cast<int8_t>(b[kSampleVolumeAt + 1]);
    s.type = b[kSampleVolumeAt + 2];
    s.pan = b[kSampleVolumeAt + 3];
    s.relative_note = static_cast<int8_t>(b[kSampleVolumeAt + 4]);
    s.mark = b[kSampleVolumeAt + 5];
    std::copy_n(b.begin() + kSampleNameAt, s.name.size(), s.name.begin());
    s.stored = s.adpcm() ? kAdpcmTableSize + (uint64_t{s.length} + 1) / 2 : s.length;
  }
  return headers_at + count * kSampleHeaderSize;
}

// Gives each sample of the instrument its data place, back to back from
// `at`; returns where the last one ends.
uint64_t PlaceSampleData(InstrumentPlace& ins, uint64_t at) {
  for (SamplePlace& s : ins.samples) {
    s.data_at = at;
    at += s.stored;
  }
  return at;
}

bool IsChunkCode(std::span<const uint8_t> code) {
  return std::all_of(code.begin(), code.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

// The chunks some writers add behind the sample data: the song message and
// property lists. A property list ends before the first entry the input does
// not hold whole.
void ReadTrailingChunks(ByteReader& in, Layout& layout) {
  const uint64_t size = in.Size();
  const uint64_t instruments = layout.header.instruments;
  uint64_t at = layout.data_end;
  std::array<uint8_t, 8> head{};
  auto peek = [&](uint64_t where, size_t count) {
    return in.PeekAt(where, std::span(head).first(count)) == count;
  };
  auto code_is = [&](std::string_view code) {
    return std::memcmp(head.data(), code.data(), code.size()) == 0;
  };
  // A property list: entries of a code and a 16-bit size, the data being
  // `times` times the size; it ends before the first entry that is not one,
  // or at `stop`.
  auto property_list = [&](uint64_t times, std::string_view stop) {
    while (peek(at, 6) && IsChunkCode(std::span(head).first(4)) &&
           (stop.empty() || !code_is(stop))) {
      const uint64_t entry = 6 + uint64_t{Le16(head, 4)} * times;
      if (entry > size - at) break;
      at += entry;
    }
  };
  // A message counts with the length it claims: one cut short is part of a
  // module cut short.
  if (peek(at, 8) && code_is(kTextChunk)) {
    layout.message_at = at + 8;
    layout.message_size = Le32(head, 4);
    at = layout.message_at + layout.message_size;
  }
  if (peek(at, 4) && code_is(kInstrumentProperties)) {
    at += 4;
    property_list(instruments, kSongProperties);
  }
  if (peek(at, 4) && code_is(kSongProperties)) {
    at += 4;
    property_list(1, {});
  }
  layout.end = at;
}

}  // namespace

std::optional<int> CheckHeader(std::span<const uint8_t> head) {
  if (head.size() < kFixedHeaderSize ||
      std::memcmp(head.data(), kSignature.data(), kSignature.size()) != 0 ||
      head[kEofMarkAt] != kEofMark) {
    return std::nullopt;
  }
  const uint16_t version = Le16(head, kVersionAt);
  const uint32_t header_size = Le32(head, kHeaderSizeAt);
  const uint16_t channels = Le16(head, kChannelsAt);
  if (version < kOldestVersion || version > kLastVersion ||
      header_size < kFixedHeaderSize - kHeaderSizeAt || header_size > 0x10000 ||
      Le16(head, kSongLengthAt) > kMaxSongLength || channels < 1 || channels > kMaxChannels ||
      Le16(head, kPatternsAt) > kMaxPatterns || Le16(head, kInstrumentsAt) > kMaxInstruments) {
    return std::nullopt;
  }
  return channels;
}

Layout ReadLayout(ByteReader& in) {
  Layout layout;
  layout.header = ReadSongHeader(in);
  const SongHeader& h = layout.header;
  layout.patterns.resize(h.patterns);
  layout.instruments.resize(h.instruments);

  uint64_t at = kHeaderSizeAt + uint64_t{h.header_size};
  if (h.old_layout()) {
    for (InstrumentPlace& ins : layout.instruments) at = ReadInstrument(in, at, ins);
    for (PatternPlace& p : layout.patterns) at = ReadPattern(in, h, at, p);
    for (InstrumentPlace& ins : layout.instruments) at = PlaceSampleData(ins, at);
  } else {
    for (PatternPlace& p : layout.patterns) at = ReadPattern(in, h, at, p);
    for (InstrumentPlace& ins : layout.instruments) {
      at = PlaceSampleData(ins, ReadInstrument(in, at, ins));
    }
  }
  layout.data_end = at;
  ReadTrailingChunks(in, layout);
  return layout;
}

uint64_t ModuleSize(ByteReader& in) { return ReadLayout(in).end; }

}  // namespace vrk::layout::xm
