// The Farandole layout (FAR). Little-endian. M = 98 + message length.
//   0    "FAR" 0xFE                4    title, 40 bytes
//   44   0x0D 0x0A 0x1A            47   header length H (16-bit): where the patterns begin
//   49   version (0x10)            96   message length (16-bit)   98 message
//   M    256 orders                M + 257  song length
//   M + 259  256 pattern lengths (16-bit)
//   H    the patterns with a length, in pattern order; then an 8-byte map of
//        the 64 samples stored; each stored sample is a 48-byte header
//        (length at 32, 32-bit) followed by its data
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
inline constexpr uint64_t kMessageLengthAt = 96;
inline constexpr uint64_t kMessageAt = 98;
inline constexpr uint64_t kPatternLengthsAfterMessage = 259;
inline constexpr int kPatternSlots = 256;
inline constexpr uint64_t kHeaderEndAfterMessage = kPatternLengthsAfterMessage + 2 * kPatternSlots;
inline constexpr int kChannels = 16;
inline constexpr size_t kSampleMapSize = 8;
inline constexpr size_t kSampleHeaderSize = 48;
inline constexpr size_t kSampleLengthAt = 32;

}  // namespace vrk::layout::far
