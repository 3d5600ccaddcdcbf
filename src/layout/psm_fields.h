// The two PSM layouts. Little-endian.
// The older one ("PSM" 0xFE):
//   0    "PSM" 0xFE        4   title, 59 bytes    63  0x1A
//   65   version (0x10 or 0x01)                   74  patterns, samples (16-bit each)
//   78   channels played, channels processed (16-bit each)
//   82   offsets of the orders, pans, patterns, samples and comment (32-bit each)
//   102  size of all patterns (32-bit)            146 the header's end
//   sample records of 64 bytes: data offset at 37, length in bytes at 48
// The newer one: "PSM ", the module length less 12 (32-bit), "FILE", chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrk::layout::psm {

inline constexpr std::string_view kOldSignature = "PSM\xFE";
inline constexpr uint64_t kTitleAt = 4;
inline constexpr size_t kTitleSize = 59;
inline constexpr uint64_t kEofMarkAt = 63;
inline constexpr uint64_t kVersionAt = 65;
inline constexpr uint64_t kOrderCountAt = 72;
inline constexpr uint64_t kPatternCountAt = 74;
inline constexpr uint64_t kSampleCountAt = 76;
inline constexpr uint64_t kChannelsPlayedAt = 78;
inline constexpr uint64_t kChannelsAt = 80;
inline constexpr uint64_t kOrdersOffsetAt = 82;
inline constexpr uint64_t kPansOffsetAt = 86;
inline constexpr uint64_t kPatternsOffsetAt = 90;
inline constexpr uint64_t kSamplesOffsetAt = 94;
inline constexpr uint64_t kCommentOffsetAt = 98;
inline constexpr uint64_t kPatternBytesAt = 102;
inline constexpr uint64_t kHeaderSize = 146;
inline constexpr size_t kSampleRecordSize = 64;
inline constexpr size_t kSampleDataAt = 37;
inline constexpr size_t kSampleLengthAt = 48;
inline constexpr int kMaxChannels = 32;

inline constexpr std::string_view kNewSignature = "PSM ";
inline constexpr uint64_t kNewLengthAt = 4;
inline constexpr uint64_t kNewLengthBias = 12;
inline constexpr uint64_t kNewFileAt = 8;
inline constexpr std::string_view kNewFile = "FILE";

}  // namespace vrk::layout::psm
