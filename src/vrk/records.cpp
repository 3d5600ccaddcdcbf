#include "vrk/records.h"

#include <algorithm>

namespace vrk {
namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

template <size_t N>
void PutArray(uint8_t* p, const std::array<uint8_t, N>& a) {
  std::copy(a.begin(), a.end(), p);
}

template <size_t N>
void GetArray(const uint8_t* p, std::array<uint8_t, N>& a) {
  std::copy(p, p + N, a.begin());
}

}  // namespace

std::array<uint8_t, VrkHeader::kSize> VrkHeader::Serialize() const {
  std::array<uint8_t, kSize> b{};
  uint8_t* p = b.data();
  PutArray(p + kSignatureAt, kSignature);
  PutArray(p + kSongTitleAt, SongTitle);
  PutArray(p + kSongMusicianAt, SongMusician);
  PutArray(p + kEofMarkerAt, kEofMarker);
  PutArray(p + kSignature2At, kSignature2);
  p[kFormatMajorAt] = kFormatMajor;
  p[kFormatMinorAt] = kFormatMinor;
  Put16(p + kConverterIdAt, kConverterId);
  p[kConverterMajorAt] = kConverterMajor;
  p[kConverterMinorAt] = kConverterMinor;
  PutArray(p + kPanMapAt, PanMap);
  p[kMasterVolumeAt] = MasterVolume;
  p[kTempoAt] = Tempo;
  p[kBpmAt] = Bpm;
  Put16(p + kSourceFormatAt, SourceFormat);
  Put32(p + kOrderOffsetAt, OrderOffset);
  p[kOrderMaxAt] = OrderMax;
  Put32(p + kPatternOffsetAt, PatternOffset);
  p[kPatternMaxAt] = PatternMax;
  Put32(p + kSampleHeaderOffsetAt, SampleHeaderOffset);
  Put32(p + kSampleDataOffsetAt, SampleDataOffset);
  p[kSampleMaxAt] = SampleMax;
  Put32(p + kMessageOffsetAt, MessageOffset);
  Put32(p + kMessageLengthAt, MessageLength);
  return b;
}

VrkHeader VrkHeader::Parse(std::span<const uint8_t, kSize> bytes) {
  const uint8_t* p = bytes.data();
  VrkHeader h;
  GetArray(p + kSongTitleAt, h.SongTitle);
  GetArray(p + kSongMusicianAt, h.SongMusician);
  GetArray(p + kPanMapAt, h.PanMap);
  h.MasterVolume = p[kMasterVolumeAt];
  h.Tempo = p[kTempoAt];
  h.Bpm = p[kBpmAt];
  h.SourceFormat = Get16(p + kSourceFormatAt);
  h.OrderOffset = Get32(p + kOrderOffsetAt);
  h.OrderMax = p[kOrderMaxAt];
  h.PatternOffset = Get32(p + kPatternOffsetAt);
  h.PatternMax = p[kPatternMaxAt];
  h.SampleHeaderOffset = Get32(p + kSampleHeaderOffsetAt);
  h.SampleDataOffset = Get32(p + kSampleDataOffsetAt);
  h.SampleMax = p[kSampleMaxAt];
  h.MessageOffset = Get32(p + kMessageOffsetAt);
  h.MessageLength = Get32(p + kMessageLengthAt);
  return h;
}

bool VrkSampleHeader::IsEmpty() const {
  return Length == 0 && std::all_of(Name.begin(), Name.end(), [](uint8_t c) { return c == 0; });
}

std::array<uint8_t, VrkSampleHeader::kSize> VrkSampleHeader::Serialize() const {
  std::array<uint8_t, kSize> b{};
  uint8_t* p = b.data();
  PutArray(p + kNameAt, Name);
  PutArray(p + kFileNameAt, FileName);
  Put32(p + kLengthAt, Length);
  Put32(p + kLoopStartAt, LoopStart);
  Put32(p + kLoopEndAt, LoopEnd);
  p[kFlagsAt] = Flags;
  Put16(p + kC4RateAt, C4Rate);
  p[kVolumeAt] = Volume;
  p[kPanAt] = Pan;
  return b;
}

VrkSampleHeader VrkSampleHeader::Parse(std::span<const uint8_t, kSize> bytes) {
  const uint8_t* p = bytes.data();
  VrkSampleHeader s;
  GetArray(p + kNameAt, s.Name);
  GetArray(p + kFileNameAt, s.FileName);
  s.Length = Get32(p + kLengthAt);
  s.LoopStart = Get32(p + kLoopStartAt);
  s.LoopEnd = Get32(p + kLoopEndAt);
  s.Flags = p[kFlagsAt];
  s.C4Rate = Get16(p + kC4RateAt);
  s.Volume = p[kVolumeAt];
  s.Pan = p[kPanAt];
  return s;
}

std::span<const uint8_t> TitleText(std::span<const uint8_t> field) {
  auto nul = std::find(field.begin(), field.end(), uint8_t{0});
  if (nul != field.end()) return field.first(static_cast<size_t>(nul - field.begin()));
  size_t n = field.size();
  while (n > 0 && field[n - 1] == ' ') --n;
  return field.first(n);
}

}  // namespace vrk
