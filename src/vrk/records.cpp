/*
 * Converts the two fixed-size VRK records, the 157-byte file header and the 62-byte sample header,
 * between their structs and byte images, with every multi-byte field little-endian at its declared
 * offset. Serialize starts from a zeroed buffer and also writes the constant signatures,
 * end-of-file marker and version bytes. Parse reads back only the variable fields and does not
 * check those constants. TitleText holds the shared rule for cutting a fixed text field down to
 * its title.
 */
#include "vrk/records.h"

#include <algorithm>

#include "platform/byte_order.h"

namespace vrk {
namespace {

// Copies all N bytes of the array to p; the caller keeps p + N inside the destination buffer.
template <size_t N>
void PutArray(uint8_t* p, const std::array<uint8_t, N>& a) {
  std::copy(a.begin(), a.end(), p);
}

// Fills all N bytes of the array from p; p + N must lie inside the source bytes.
template <size_t N>
void GetArray(const uint8_t* p, std::array<uint8_t, N>& a) {
  std::copy(p, p + N, a.begin());
}

}  // namespace

std::array<uint8_t, VrkHeader::kSize> VrkHeader::Serialize() const {
  // The buffer starts zeroed, so bytes that no field covers, such as the reserved span from
  // kReservedAt to the end, come out as 0.
  std::array<uint8_t, kSize> b{};
  uint8_t* p = b.data();
  PutArray(p + kSignatureAt, kSignature);
  PutArray(p + kSongTitleAt, SongTitle);
  PutArray(p + kSongMusicianAt, SongMusician);
  PutArray(p + kEofMarkerAt, kEofMarker);
  PutArray(p + kSignature2At, kSignature2);
  p[kFormatMajorAt] = kFormatMajor;
  p[kFormatMinorAt] = kFormatMinor;
  StoreU16LE(p + kConverterIdAt, kConverterId);
  p[kConverterMajorAt] = kConverterMajor;
  p[kConverterMinorAt] = kConverterMinor;
  PutArray(p + kPanMapAt, PanMap);
  p[kMasterVolumeAt] = MasterVolume;
  p[kTempoAt] = Tempo;
  p[kBpmAt] = Bpm;
  StoreU16LE(p + kSourceFormatAt, SourceFormat);
  StoreU32LE(p + kOrderOffsetAt, OrderOffset);
  p[kOrderMaxAt] = OrderMax;
  StoreU32LE(p + kPatternOffsetAt, PatternOffset);
  p[kPatternMaxAt] = PatternMax;
  StoreU32LE(p + kSampleHeaderOffsetAt, SampleHeaderOffset);
  StoreU32LE(p + kSampleDataOffsetAt, SampleDataOffset);
  p[kSampleMaxAt] = SampleMax;
  StoreU32LE(p + kMessageOffsetAt, MessageOffset);
  StoreU32LE(p + kMessageLengthAt, MessageLength);
  return b;
}

// The fixed-extent span guarantees kSize bytes, so every offset read below, up to MessageLength at
// 141..144, stays in range.
VrkHeader VrkHeader::Parse(std::span<const uint8_t, kSize> bytes) {
  const uint8_t* p = bytes.data();
  VrkHeader h;
  GetArray(p + kSongTitleAt, h.SongTitle);
  GetArray(p + kSongMusicianAt, h.SongMusician);
  GetArray(p + kPanMapAt, h.PanMap);
  h.MasterVolume = p[kMasterVolumeAt];
  h.Tempo = p[kTempoAt];
  h.Bpm = p[kBpmAt];
  h.SourceFormat = LoadU16LE(p + kSourceFormatAt);
  h.OrderOffset = LoadU32LE(p + kOrderOffsetAt);
  h.OrderMax = p[kOrderMaxAt];
  h.PatternOffset = LoadU32LE(p + kPatternOffsetAt);
  h.PatternMax = p[kPatternMaxAt];
  h.SampleHeaderOffset = LoadU32LE(p + kSampleHeaderOffsetAt);
  h.SampleDataOffset = LoadU32LE(p + kSampleDataOffsetAt);
  h.SampleMax = p[kSampleMaxAt];
  h.MessageOffset = LoadU32LE(p + kMessageOffsetAt);
  h.MessageLength = LoadU32LE(p + kMessageLengthAt);
  return h;
}

// Only Name and Length decide emptiness; a record with a FileName, loop points or flags but a zero
// name and length still counts as empty.
bool VrkSampleHeader::IsEmpty() const {
  return Length == 0 && std::all_of(Name.begin(), Name.end(), [](uint8_t c) { return c == 0; });
}

// The zeroed buffer leaves the reserved byte at kReservedAt as 0.
std::array<uint8_t, VrkSampleHeader::kSize> VrkSampleHeader::Serialize() const {
  std::array<uint8_t, kSize> b{};
  uint8_t* p = b.data();
  PutArray(p + kNameAt, Name);
  PutArray(p + kFileNameAt, FileName);
  StoreU32LE(p + kLengthAt, Length);
  StoreU32LE(p + kLoopStartAt, LoopStart);
  StoreU32LE(p + kLoopEndAt, LoopEnd);
  p[kFlagsAt] = Flags;
  StoreU16LE(p + kC4RateAt, C4Rate);
  p[kVolumeAt] = Volume;
  p[kPanAt] = Pan;
  return b;
}

VrkSampleHeader VrkSampleHeader::Parse(std::span<const uint8_t, kSize> bytes) {
  const uint8_t* p = bytes.data();
  VrkSampleHeader s;
  GetArray(p + kNameAt, s.Name);
  GetArray(p + kFileNameAt, s.FileName);
  s.Length = LoadU32LE(p + kLengthAt);
  s.LoopStart = LoadU32LE(p + kLoopStartAt);
  s.LoopEnd = LoadU32LE(p + kLoopEndAt);
  s.Flags = p[kFlagsAt];
  s.C4Rate = LoadU16LE(p + kC4RateAt);
  s.Volume = p[kVolumeAt];
  s.Pan = p[kPanAt];
  return s;
}

// A NUL takes precedence over blank trimming, so blanks before it stay: "A \0B" gives "A ", "AB  "
// gives "AB", and an all-blank field gives an empty span.
std::span<const uint8_t> TitleText(std::span<const uint8_t> field) {
  auto nul = std::find(field.begin(), field.end(), uint8_t{0});
  if (nul != field.end()) return field.first(static_cast<size_t>(nul - field.begin()));
  size_t n = field.size();
  while (n > 0 && field[n - 1] == ' ') --n;
  return field.first(n);
}

}  // namespace vrk
