#include "scan/module_size.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "layout/669_fields.h"
#include "layout/dmf_fields.h"
#include "layout/far_fields.h"
#include "layout/it_fields.h"
#include "layout/med_fields.h"
#include "layout/mod_fields.h"
#include "layout/mtm_fields.h"
#include "layout/psm_fields.h"
#include "layout/s3m_fields.h"
#include "layout/stm_fields.h"
#include "layout/ult_fields.h"
#include "layout/xm_fields.h"
#include "platform/byte_reader.h"
#include "platform/fatal.h"

namespace vrk::scan {

uint64_t ModuleSource::Size() const {
  uint64_t size = input_.Size();
  return size > offset_ ? size - offset_ : 0;
}

size_t ModuleSource::ReadAt(uint64_t at, std::span<uint8_t> out) {
  uint64_t size = Size();
  if (at >= size) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size - at));
  return input_.ReadAt(offset_ + at, out.first(n));
}

namespace {

// A header that contradicts itself.
struct Impossible {};

uint8_t U8At(ByteReader& in, uint64_t at) {
  in.Seek(at);
  return in.U8();
}

uint16_t U16At(ByteReader& in, uint64_t at) {
  in.Seek(at);
  return in.U16LE();
}

uint32_t U32At(ByteReader& in, uint64_t at) {
  in.Seek(at);
  return in.U32LE();
}

uint32_t U32BeAt(ByteReader& in, uint64_t at) {
  in.Seek(at);
  return in.U32BE();
}

// --- MOD: sample records, orders, the signature (31 records only), patterns, samples.

uint64_t ModSize(ByteReader& in, int channels, int samples) {
  namespace mod = layout::mod;
  std::array<uint8_t, mod::kSignatureSize> signature{};
  if (samples == mod::kSamples) {
    in.Seek(mod::kSignatureAt);
    in.Read(signature);
  }
  std::string_view text(reinterpret_cast<const char*>(signature.data()), signature.size());
  if (channels <= 0) channels = mod::SignatureChannels(text);
  if (channels <= 0) channels = 4;
  uint64_t sample_bytes = 0;
  for (int j = 0; j < samples; ++j) {
    in.Seek(mod::kSampleRecordsAt + mod::kSampleRecordSize * static_cast<uint64_t>(j) +
            mod::kSampleLengthAt);
    sample_bytes += 2 * uint64_t{in.U16BE()};  // length in 16-bit words
  }
  in.Seek(mod::OrderTableAt(samples));
  unsigned highest = 0;
  for (size_t i = 0; i < mod::kOrderTableSize; ++i) highest = std::max<unsigned>(highest, in.U8());
  uint64_t patterns = highest + 1;
  if (samples == mod::kSamples && text == mod::kFlt8) {
    // Pairs of 4-channel patterns; orders name the first of each pair.
    patterns = highest / 2 + 1;
    channels = 2 * mod::kFlt8HalfChannels;
  }
  return mod::PatternsAt(samples) + patterns * mod::PatternSize(channels) + sample_bytes;
}

// --- MTM: header, instruments, orders, tracks, sequencing, comment, samples.

uint64_t MtmSize(ByteReader& in) {
  namespace mtm = layout::mtm;
  uint64_t tracks = U16At(in, mtm::kTrackCountAt);
  uint64_t patterns = uint64_t{U8At(in, mtm::kLastPatternAt)} + 1;
  uint64_t comment = U16At(in, mtm::kCommentLengthAt);
  uint64_t instruments = U8At(in, mtm::kInstrumentCountAt);
  uint64_t samples = 0;
  for (uint64_t i = 0; i < instruments; ++i) {
    samples += U32At(in, mtm::kInstrumentsAt + mtm::kInstrumentSize * i + mtm::kInstrumentLengthAt);
  }
  return mtm::CommentAt(instruments, tracks, patterns) + comment + samples;
}

// --- S3M and STX: parapointed instruments and packed patterns.

// The end of a packed pattern from `from`, decoding no further than `limit`.
uint64_t PackedPatternEnd(ByteReader& in, uint64_t from, uint64_t limit) {
  namespace s3m = layout::s3m;
  in.Seek(from);
  uint64_t at = from;
  for (int rows = 0; rows < s3m::kRows && at < limit;) {
    uint8_t what = in.U8();
    ++at;
    if (what == 0) {
      ++rows;
      continue;
    }
    uint64_t skip = (what & s3m::kHasNote ? 2 : 0) + (what & s3m::kHasVolume ? 1 : 0) +
                    (what & s3m::kHasEffect ? 2 : 0);
    in.Skip(skip);
    at += skip;
  }
  return at;
}

// The end of an instrument record at `record` and of its sample data.
uint64_t InstrumentEnd(ByteReader& in, uint64_t record) {
  namespace s3m = layout::s3m;
  uint64_t end = record + s3m::kInstrumentSize;
  uint8_t type = U8At(in, record + s3m::kInstrumentTypeAt);
  uint64_t paragraph = (uint64_t{U8At(in, record + s3m::kDataHighAt)} << 16) |
                       U16At(in, record + s3m::kDataLowAt);
  uint64_t frames = U32At(in, record + s3m::kLengthAt);
  uint8_t flags = U8At(in, record + s3m::kFlagsAt);
  if (type == s3m::kSampleType && paragraph != 0) {
    uint64_t bytes = frames * (flags & s3m::kSixteenBit ? 2 : 1) * (flags & s3m::kStereo ? 2 : 1);
    end = std::max(end, paragraph * s3m::kParagraph + bytes);
  }
  return end;
}

uint64_t S3mSize(ByteReader& in) {
  namespace s3m = layout::s3m;
  uint64_t orders = U16At(in, s3m::kOrderCountAt);
  uint64_t instruments = U16At(in, s3m::kInstrumentCountAt);
  uint64_t patterns = U16At(in, s3m::kPatternCountAt);
  uint64_t pointers = s3m::kOrdersAt + orders;
  uint64_t end = pointers + 2 * instruments + 2 * patterns;
  if (U8At(in, s3m::kDefaultPanAt) == s3m::kPansFollow) end += s3m::kPanTableSize;
  for (uint64_t i = 0; i < instruments; ++i) {
    uint64_t at = U16At(in, pointers + 2 * i);
    if (at != 0) end = std::max(end, InstrumentEnd(in, at * s3m::kParagraph));
  }
  for (uint64_t i = 0; i < patterns; ++i) {
    uint64_t at = uint64_t{U16At(in, pointers + 2 * instruments + 2 * i)} * s3m::kParagraph;
    if (at == 0) continue;
    uint64_t length = U16At(in, at);
    // Some writers count the length word in the length, some do not: the
    // rows themselves tell where the pattern ends.
    end = std::max(end, PackedPatternEnd(in, at + 2, at + 2 + length));
  }
  return end;
}

uint64_t StxSize(ByteReader& in) {
  namespace stx = layout::stx;
  namespace s3m = layout::s3m;
  uint64_t pattern_table = uint64_t{U16At(in, stx::kPatternTableAt)} * s3m::kParagraph;
  uint64_t instrument_table = uint64_t{U16At(in, stx::kInstrumentTableAt)} * s3m::kParagraph;
  uint64_t channel_table = uint64_t{U16At(in, stx::kChannelTableAt)} * s3m::kParagraph;
  uint64_t patterns = U16At(in, stx::kPatternCountAt);
  uint64_t instruments = U16At(in, stx::kInstrumentCountAt);
  uint64_t end = std::max({stx::kHeaderSize, pattern_table + 2 * patterns,
                           instrument_table + 2 * instruments, channel_table + stx::kChannelTableSize});
  for (uint64_t i = 0; i < instruments; ++i) {
    uint64_t at = U16At(in, instrument_table + 2 * i);
    if (at != 0) end = std::max(end, InstrumentEnd(in, at * s3m::kParagraph));
  }
  for (uint64_t i = 0; i < patterns; ++i) {
    uint64_t at = uint64_t{U16At(in, pattern_table + 2 * i)} * s3m::kParagraph;
    if (at != 0) end = std::max(end, PackedPatternEnd(in, at, at + s3m::kLargestPattern));
  }
  return end;
}

// --- STM: header, 31 instruments, orders, 1024-byte patterns, samples.

uint64_t StmSize(ByteReader& in) {
  namespace stm = layout::stm;
  uint64_t data = stm::kPatternsAt + stm::kPatternSize * uint64_t{U8At(in, stm::kPatternCountAt)};
  uint64_t end = data;
  std::array<uint64_t, stm::kInstruments> position{}, length{};
  bool positioned = false;
  for (size_t j = 0; j < stm::kInstruments; ++j) {
    uint64_t record = stm::kInstrumentsAt + stm::kInstrumentSize * j;
    position[j] = U16At(in, record + stm::kInstrumentParagraphAt);
    length[j] = U16At(in, record + stm::kInstrumentLengthAt);
    positioned |= position[j] != 0 && length[j] != 0;
  }
  // Samples stand where their records say or, when no record says, back to
  // back behind the patterns, each padded to a paragraph.
  uint64_t cursor = data;
  for (size_t j = 0; j < stm::kInstruments; ++j) {
    if (length[j] == 0) continue;
    if (positioned) {
      if (position[j] != 0) end = std::max(end, position[j] * stm::kParagraph + length[j]);
    } else {
      end = std::max(end, cursor + length[j]);
      cursor += (length[j] + stm::kParagraph - 1) / stm::kParagraph * stm::kParagraph;
    }
  }
  return end;
}

// --- 669: header, sample records, 1536-byte patterns, samples.

uint64_t Composer669Size(ByteReader& in) {
  namespace c669 = layout::composer669;
  uint64_t samples = U8At(in, c669::kSampleCountAt);
  uint64_t patterns = U8At(in, c669::kPatternCountAt);
  uint64_t sample_bytes = 0;
  for (uint64_t i = 0; i < samples; ++i) {
    sample_bytes += U32At(in, c669::kSampleRecordsAt + c669::kSampleRecordSize * i + c669::kSampleLengthAt);
  }
  return c669::PatternsAt(samples) + c669::kPatternSize * patterns + sample_bytes;
}

// --- FAR: header, patterns of their own length, sample map, samples.

uint64_t FarSize(ByteReader& in) {
  namespace far = layout::far;
  uint64_t patterns_at = U16At(in, far::kHeaderLengthAt);
  uint64_t message = U16At(in, far::kMessageLengthAt);
  uint64_t lengths_at = far::kMessageAt + message + far::kPatternLengthsAfterMessage;
  if (patterns_at < far::kMessageAt + message + far::kHeaderEndAfterMessage) throw Impossible{};
  uint64_t at = patterns_at;
  in.Seek(lengths_at);
  for (int p = 0; p < far::kPatternSlots; ++p) at += in.U16LE();
  std::array<uint8_t, far::kSampleMapSize> map{};
  in.Seek(at);
  in.Read(map);
  at += map.size();
  for (size_t s = 0; s < 8 * map.size(); ++s) {
    if ((map[s / 8] >> (s % 8) & 1) == 0) continue;
    uint64_t length = U32At(in, at + far::kSampleLengthAt);
    at += far::kSampleHeaderSize + length;
  }
  return at;
}

// --- ULT: header, song text, sample records, orders, tracks, samples.

uint64_t UltSize(ByteReader& in) {
  namespace ult = layout::ult;
  int version = U8At(in, ult::kVersionAt) - '0';
  uint64_t text_lines = U8At(in, ult::kTextLinesAt);
  uint64_t at = ult::kTextAt + ult::kTextLineSize * text_lines;
  uint64_t samples = U8At(in, at);
  uint64_t record_size =
      version >= ult::kLongRecordsFromVersion ? ult::kSampleRecordSizeV4 : ult::kSampleRecordSize;
  uint64_t records = at + 1;
  uint64_t sample_bytes = 0;
  for (uint64_t i = 0; i < samples; ++i) {
    uint64_t record = records + record_size * i;
    uint32_t start = U32At(in, record + ult::kSizeStartAt);
    uint32_t end = U32At(in, record + ult::kSizeEndAt);
    uint8_t flags = U8At(in, record + ult::kFlagsAt);
    if (end < start) throw Impossible{};
    sample_bytes += uint64_t{end - start} * (flags & ult::kSixteenBit ? 2 : 1);
  }
  at = records + record_size * samples + ult::kOrderTableSize;
  uint64_t channels = uint64_t{U8At(in, at)} + 1;
  uint64_t patterns = uint64_t{U8At(in, at + 1)} + 1;
  if (channels > ult::kMaxChannels) throw Impossible{};
  at += 2;
  if (version >= ult::kPansFromVersion) at += channels;
  // Each channel's track holds 64 rows of every pattern; a repeat group may
  // stand for any number of rows, 0 included.
  in.Seek(at);
  const uint64_t track_rows = ult::kRows * patterns;
  for (uint64_t ch = 0; ch < channels; ++ch) {
    for (uint64_t rows = 0; rows < track_rows;) {
      if (in.U8() == ult::kRepeatMarker) {
        rows += in.U8();
        in.Skip(ult::kCellSize);
      } else {
        rows += 1;
        in.Skip(ult::kCellSize - 1);
      }
    }
  }
  return in.Tell() + sample_bytes;
}

// --- MED: the header states the length.

uint64_t MedSize(ByteReader& in) { return U32BeAt(in, layout::med::kLengthAt); }

// --- PSM: the older layout points at each part; the newer states its length.

uint64_t PsmSize(ByteReader& in) {
  namespace psm = layout::psm;
  std::array<uint8_t, 4> id{};
  in.Seek(0);
  in.Read(id);
  if (std::string_view(reinterpret_cast<const char*>(id.data()), id.size()) == psm::kNewSignature) {
    return uint64_t{U32At(in, psm::kNewLengthAt)} + psm::kNewLengthBias;
  }
  uint64_t orders = U16At(in, psm::kOrderCountAt);
  uint64_t samples = U16At(in, psm::kSampleCountAt);
  uint64_t channels = U16At(in, psm::kChannelsAt);
  uint64_t end = psm::kHeaderSize;
  end = std::max<uint64_t>(end, uint64_t{U32At(in, psm::kOrdersOffsetAt)} + orders);
  end = std::max<uint64_t>(end, uint64_t{U32At(in, psm::kPansOffsetAt)} + channels);
  end = std::max<uint64_t>(end, uint64_t{U32At(in, psm::kPatternsOffsetAt)} + U32At(in, psm::kPatternBytesAt));
  uint64_t records = U32At(in, psm::kSamplesOffsetAt);
  end = std::max(end, records + psm::kSampleRecordSize * samples);
  for (uint64_t i = 0; i < samples; ++i) {
    uint64_t record = records + psm::kSampleRecordSize * i;
    end = std::max<uint64_t>(end, uint64_t{U32At(in, record + psm::kSampleDataAt)} +
                                      U32At(in, record + psm::kSampleLengthAt));
  }
  return end;
}

// --- DMF: chunks up to and including "ENDE".

uint64_t DmfSize(ByteReader& in) {
  namespace dmf = layout::dmf;
  uint64_t at = dmf::kChunksAt;
  for (;;) {
    std::array<uint8_t, 4> name{};
    in.Seek(at);
    in.Read(name);
    for (uint8_t c : name) {
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) throw Impossible{};
    }
    uint64_t length = in.U32LE();
    at += dmf::kChunkHeaderSize + length;
    if (std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) == dmf::kLastChunk) {
      return at;
    }
  }
}

// --- XM: header, patterns, instruments with their sample headers and data.

uint64_t XmSize(ByteReader& in) {
  namespace xm = layout::xm;
  uint64_t patterns = U16At(in, xm::kPatternsAt);
  uint64_t instruments = U16At(in, xm::kInstrumentsAt);
  uint64_t at = xm::kHeaderSizeAt + U32At(in, xm::kHeaderSizeAt);
  for (uint64_t p = 0; p < patterns; ++p) {
    uint64_t header = U32At(in, at);
    uint64_t packed = U16At(in, at + xm::kPatternPackedSizeAt);
    if (header < xm::kPatternPackedSizeAt + 2) throw Impossible{};
    at += header + packed;
  }
  for (uint64_t i = 0; i < instruments; ++i) {
    uint64_t size = U32At(in, at);
    uint64_t samples = U16At(in, at + xm::kInstrumentSamplesAt);
    if (size < xm::kInstrumentSamplesAt + 2) throw Impossible{};
    if (samples == 0) {
      at += size;
      continue;
    }
    uint64_t header_size = U32At(in, at + xm::kSampleHeaderSizeAt);
    if (header_size == 0 || samples > xm::kMaxSamplesPerInstrument) throw Impossible{};
    at += size;
    uint64_t data = 0;
    for (uint64_t s = 0; s < samples; ++s) data += U32At(in, at + header_size * s);
    at += header_size * samples + data;
  }
  return at;
}

// --- IT: the furthest of the tables, message, instruments, samples and patterns.

uint64_t ItSampleEnd(ByteReader& in, uint64_t header) {
  namespace it = layout::it;
  uint64_t end = header + it::kSampleHeaderSize;
  uint8_t flags = U8At(in, header + it::kSampleFlagsAt);
  uint64_t frames = U32At(in, header + it::kSampleLengthAt);
  uint64_t data = U32At(in, header + it::kSampleDataAt);
  if ((flags & 1) == 0 || frames == 0 || data == 0) return end;  // no sample data
  uint64_t channels = flags & it::kSampleStereo ? 2 : 1;
  bool sixteen = (flags & it::kSampleSixteenBit) != 0;
  if ((flags & it::kSampleCompressed) == 0) {
    return std::max(end, data + frames * channels * (sixteen ? 2 : 1));
  }
  // Compressed: blocks of a 16-bit length and that many bytes.
  uint64_t per_block = sixteen ? it::kCompressedBlockFrames16 : it::kCompressedBlockFrames;
  uint64_t blocks = (frames + per_block - 1) / per_block * channels;
  uint64_t at = data;
  for (uint64_t b = 0; b < blocks; ++b) at += 2 + U16At(in, at);
  return std::max(end, at);
}

uint64_t ItSize(ByteReader& in) {
  namespace it = layout::it;
  uint64_t orders = U16At(in, it::kOrderCountAt);
  uint64_t instruments = U16At(in, it::kInstrumentCountAt);
  uint64_t samples = U16At(in, it::kSampleCountAt);
  uint64_t patterns = U16At(in, it::kPatternCountAt);
  uint64_t pointers = it::kOrdersAt + orders;
  uint64_t end = pointers + 4 * (instruments + samples + patterns);
  uint64_t message_length = U16At(in, it::kMessageLengthAt);
  uint64_t message_at = U32At(in, it::kMessageOffsetAt);
  if (message_length != 0 && message_at != 0) end = std::max(end, message_at + message_length);
  for (uint64_t i = 0; i < instruments; ++i) {
    uint64_t at = U32At(in, pointers + 4 * i);
    if (at != 0) end = std::max(end, at + it::kInstrumentSize);
  }
  for (uint64_t i = 0; i < samples; ++i) {
    uint64_t at = U32At(in, pointers + 4 * (instruments + i));
    if (at != 0) end = std::max(end, ItSampleEnd(in, at));
  }
  for (uint64_t i = 0; i < patterns; ++i) {
    uint64_t at = U32At(in, pointers + 4 * (instruments + samples + i));
    if (at != 0) end = std::max(end, at + it::kPatternHeaderSize + U16At(in, at));
  }
  return end;
}

uint64_t SizeOf(ByteReader& in, const Find& find) {
  switch (find.kind) {
    case ModuleKind::kMod:
      return ModSize(in, find.channels, find.mod_samples == layout::mod::kClassicSamples
                                            ? layout::mod::kClassicSamples
                                            : layout::mod::kSamples);
    case ModuleKind::kMtm: return MtmSize(in);
    case ModuleKind::kS3m: return S3mSize(in);
    case ModuleKind::kStx: return StxSize(in);
    case ModuleKind::kStm: return StmSize(in);
    case ModuleKind::k669: return Composer669Size(in);
    case ModuleKind::kFar: return FarSize(in);
    case ModuleKind::kUlt: return UltSize(in);
    case ModuleKind::kMed: return MedSize(in);
    case ModuleKind::kPsm: return PsmSize(in);
    case ModuleKind::kDmf: return DmfSize(in);
    case ModuleKind::kXm: return XmSize(in);
    case ModuleKind::kIt: return ItSize(in);
  }
  throw Impossible{};
}

}  // namespace

MeasuredSize MeasureModule(InputSource& input, const Find& find) {
  ModuleSource module(input, find.offset);
  ByteReader in(module);
  try {
    return {SizeStatus::kKnown, SizeOf(in, find)};
  } catch (const FatalError&) {
    return {SizeStatus::kPastEnd, 0};
  } catch (const Impossible&) {
    return {SizeStatus::kImpossible, 0};
  }
}

std::optional<uint64_t> ModuleSize(InputSource& input, const Find& find) {
  MeasuredSize measured = MeasureModule(input, find);
  if (measured.status != SizeStatus::kKnown) return std::nullopt;
  return measured.size;
}

std::optional<uint64_t> ModuleSize(InputSource& input, ModuleKind kind, uint64_t offset) {
  Find find;
  find.kind = kind;
  find.offset = offset;
  return ModuleSize(input, find);
}

}  // namespace vrk::scan
