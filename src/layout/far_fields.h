// The Farandole layout (FAR). Little-endian. M = 98 + message length.
//   0    "FAR" 0xFE                4    title, 40 bytes
//   44   0x0D 0x0A 0x1A            47   header length H (16-bit): where the patterns begin
//   49   version (0x10)            75   tempo   76  16 channel pans
//   96   message length (16-bit)   98   message
//   M    256 orders                M + 257  song length
//   M + 259  256 pattern lengths (16-bit)
//   H    the patterns with a length, in pattern order; then an 8-byte map of
//        the 64 samples stored; each stored sample is a 48-byte header
//        followed by its data, signed
// Pattern: the break byte, a byte not used, then rows of 16 cells of 4 bytes.
// Sample header: name (32), length (32-bit), finetune, volume, loop start,
// loop end (32-bit each), type (1 = 16-bit), loop mode (8 = looped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrk::layout::far {

inline constexpr std::string_view kSignature = "FAR\xFE";
inline constexpr uint64_t kTitleAt = 4;
inline constexpr size_t kTitleSize = 40;
inline constexpr uint64_t kEofMarksAt = 44;
inline constexpr std::string_view kEofMarks = "\x0D\x0A\x1A";
inline constexpr uint64_t kHeaderLengthAt = 47;
inline constexpr uint64_t kVersionAt = 49;
inline constexpr uint8_t kVersion = 0x10;
inline constexpr uint64_t kTempoAt = 75;
inline constexpr uint64_t kChannelPansAt = 76;
inline constexpr uint64_t kMessageLengthAt = 96;
inline constexpr uint64_t kMessageAt = 98;
// Behind the message, at M.
inline constexpr uint64_t kSongLengthAfterMessage = 257;
inline constexpr uint64_t kPatternLengthsAfterMessage = 259;
inline constexpr int kPatternSlots = 256;
inline constexpr uint64_t kHeaderEndAfterMessage = kPatternLengthsAfterMessage + 2 * kPatternSlots;
inline constexpr int kChannels = 16;
// Within a pattern.
inline constexpr uint64_t kPatternCellsAt = 2;
inline constexpr size_t kCellSize = 4;
inline constexpr size_t kRowSize = kChannels * kCellSize;
inline constexpr int kSampleSlots = 64;
inline constexpr size_t kSampleMapSize = kSampleSlots / 8;
inline constexpr size_t kSampleHeaderSize = 48;
// Within a sample header.
inline constexpr size_t kSampleNameSize = 32;
inline constexpr size_t kSampleLengthAt = 32;
inline constexpr size_t kSampleFinetuneAt = 36;
inline constexpr size_t kSampleVolumeAt = 37;
inline constexpr size_t kSampleLoopStartAt = 38;
inline constexpr size_t kSampleLoopEndAt = 42;
inline constexpr size_t kSampleTypeAt = 46;
inline constexpr uint8_t kSixteenBitType = 1;
inline constexpr size_t kSampleLoopModeAt = 47;
inline constexpr uint8_t kLoopedMode = 8;

}  // namespace vrk::layout::far
