// The two fixed records of a VRK file, in memory and as bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vrk {

// The 157-byte header at offset 0. The constant fields (signatures, end-of-
// file marker, format and converter versions) are not members: Serialize
// writes them, and the reader checks the signatures.
struct VrkHeader {
  static constexpr size_t kSize = 157;

  // Field offsets within the record.
  static constexpr size_t kSignatureAt = 0;
  static constexpr size_t kSongTitleAt = 4;
  static constexpr size_t kSongMusicianAt = 36;
  static constexpr size_t kEofMarkerAt = 68;
  static constexpr size_t kSignature2At = 71;
  static constexpr size_t kFormatMajorAt = 75;
  static constexpr size_t kFormatMinorAt = 76;
  static constexpr size_t kConverterIdAt = 77;
  static constexpr size_t kConverterMajorAt = 79;
  static constexpr size_t kConverterMinorAt = 80;
  static constexpr size_t kPanMapAt = 81;
  static constexpr size_t kMasterVolumeAt = 113;
  static constexpr size_t kTempoAt = 114;
  static constexpr size_t kBpmAt = 115;
  static constexpr size_t kSourceFormatAt = 116;
  static constexpr size_t kOrderOffsetAt = 118;
  static constexpr size_t kOrderMaxAt = 122;
  static constexpr size_t kPatternOffsetAt = 123;
  static constexpr size_t kPatternMaxAt = 127;
  static constexpr size_t kSampleHeaderOffsetAt = 128;
  static constexpr size_t kSampleDataOffsetAt = 132;
  static constexpr size_t kSampleMaxAt = 136;
  static constexpr size_t kMessageOffsetAt = 137;
  static constexpr size_t kMessageLengthAt = 141;
  static constexpr size_t kReservedAt = 145;

  static constexpr std::array<uint8_t, 4> kSignature = {'V', 'R', 'K', 0xFE};
  static constexpr std::array<uint8_t, 3> kEofMarker = {0x0D, 0x0A, 0x1A};
  static constexpr std::array<uint8_t, 4> kSignature2 = {'Q', 'T', 'W', 'L'};
  static constexpr uint8_t kFormatMajor = 1;
  static constexpr uint8_t kFormatMinor = 0;
  static constexpr uint16_t kConverterId = 0;
  static constexpr uint8_t kConverterMajor = 0;
  static constexpr uint8_t kConverterMinor = 98;

  std::array<uint8_t, 32> SongTitle{};
  std::array<uint8_t, 32> SongMusician{};
  std::array<uint8_t, 32> PanMap{};
  uint8_t MasterVolume = 0;
  uint8_t Tempo = 0;
  uint8_t Bpm = 0;
  uint16_t SourceFormat = 0;
  uint32_t OrderOffset = 0;
  uint8_t OrderMax = 0;
  uint32_t PatternOffset = 0;
  uint8_t PatternMax = 0;
  uint32_t SampleHeaderOffset = 0;
  uint32_t SampleDataOffset = 0;
  uint8_t SampleMax = 0;
  uint32_t MessageOffset = 0;
  uint32_t MessageLength = 0;

  std::array<uint8_t, kSize> Serialize() const;
  // Reads the variable fields of a 157-byte record (signatures not checked).
  static VrkHeader Parse(std::span<const uint8_t, kSize> bytes);
};

// The 62-byte sample header record.
struct VrkSampleHeader {
  static constexpr size_t kSize = 62;

  static constexpr size_t kNameAt = 0;
  static constexpr size_t kFileNameAt = 32;
  static constexpr size_t kReservedAt = 44;
  static constexpr size_t kLengthAt = 45;
  static constexpr size_t kLoopStartAt = 49;
  static constexpr size_t kLoopEndAt = 53;
  static constexpr size_t kFlagsAt = 57;
  static constexpr size_t kC4RateAt = 58;
  static constexpr size_t kVolumeAt = 60;
  static constexpr size_t kPanAt = 61;

  // Flag bits.
  static constexpr uint8_t kLoops = 0x01;
  static constexpr uint8_t kSixteenBit = 0x02;
  static constexpr uint8_t kHasVolume = 0x04;
  static constexpr uint8_t kStereo = 0x20;

  std::array<uint8_t, 32> Name{};
  std::array<uint8_t, 12> FileName{};
  uint32_t Length = 0;
  uint32_t LoopStart = 0;
  uint32_t LoopEnd = 0;
  uint8_t Flags = 0;
  uint16_t C4Rate = 0;
  uint8_t Volume = 0;
  uint8_t Pan = 0;

  bool IsEmpty() const;  // name all zero and length 0: trimmed from the end
  std::array<uint8_t, kSize> Serialize() const;
  static VrkSampleHeader Parse(std::span<const uint8_t, kSize> bytes);
};

// The musician text every converter writes.
inline constexpr std::string_view kUnknownMusician = "Unknown";

// Copies text into a fixed field, padding with zero bytes (cut when longer).
template <size_t N>
void SetText(std::array<uint8_t, N>& field, std::span<const uint8_t> text) {
  field.fill(0);
  for (size_t i = 0; i < N && i < text.size(); ++i) field[i] = text[i];
}
template <size_t N>
void SetText(std::array<uint8_t, N>& field, std::string_view text) {
  SetText(field, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                          text.size()));
}

// The title rule shared by several sources: the bytes before the first NUL
// when the field holds one, else all of them with trailing blanks removed.
std::span<const uint8_t> TitleText(std::span<const uint8_t> field);

}  // namespace vrk
