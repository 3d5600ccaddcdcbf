// The UltraTracker layout (ULT). Little-endian. L = text lines, N samples,
// C channels, P patterns.
//   0    "MAS_UTrack_V00" + '1' to '4'    15  title, 32 bytes
//   47   L                                48  song text, 32 bytes a line
//   48 + 32L       N
//   49 + 32L       N sample records (64 bytes; 66 from version 4 on)
//   then 256 orders (255 ends), C - 1, P - 1, from version 3 on C pan positions
//   then the tracks: for each channel the rows of every pattern, each row a
//   5-byte cell or a repeat group (0xFC, count, cell); then the sample data
// Sample record: name (32), DOS file name (12) at 32, loop start at 44, loop
// end at 48, size start at 52 and size end at 56 (32-bit, in samples), volume
// at 60, flags at 61 (4 = 16-bit, 8 = looped, 16 = ping-pong); from version 4
// on the C2 rate (16-bit) at 62, before the fine-tune. A pan position is 0
// (left) to 15 (right).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrk::layout::ult {

inline constexpr std::string_view kIdPrefix = "MAS_UTrack_V00";
inline constexpr uint64_t kVersionAt = 14;  // '1' to '4'
inline constexpr int kFirstVersion = 1;
inline constexpr int kLastVersion = 4;
inline constexpr size_t kIdSize = 15;
static_assert(kIdPrefix.size() == kVersionAt && kVersionAt + 1 == kIdSize);
inline constexpr uint64_t kTitleAt = 15;
inline constexpr size_t kTitleSize = 32;
inline constexpr uint64_t kTextLinesAt = 47;
inline constexpr uint64_t kTextAt = 48;
inline constexpr size_t kTextLineSize = 32;
inline constexpr size_t kSampleRecordSize = 64;
inline constexpr size_t kSampleRecordSizeV4 = 66;
// Within a sample record.
inline constexpr size_t kSampleNameSize = 32;
inline constexpr size_t kFileNameAt = 32;
inline constexpr size_t kFileNameSize = 12;
inline constexpr size_t kLoopStartAt = 44;
inline constexpr size_t kLoopEndAt = 48;
inline constexpr size_t kSizeStartAt = 52;
inline constexpr size_t kSizeEndAt = 56;
inline constexpr size_t kVolumeAt = 60;
inline constexpr size_t kFlagsAt = 61;
inline constexpr size_t kRateAt = 62;  // from version 4 on
inline constexpr uint8_t kSixteenBit = 4;
inline constexpr uint8_t kLooped = 8;
inline constexpr uint8_t kPingPong = 16;
inline constexpr uint8_t kKnownFlags = kSixteenBit | kLooped | kPingPong;
inline constexpr uint32_t kLargestSample = 16u << 20;
inline constexpr uint8_t kRightmostPan = 15;
inline constexpr size_t kOrderTableSize = 256;
inline constexpr uint8_t kOrderEnd = 255;
inline constexpr int kMaxChannels = 32;
inline constexpr int kRows = 64;
inline constexpr size_t kCellSize = 5;
inline constexpr uint8_t kRepeatMarker = 0xFC;
inline constexpr int kPansFromVersion = 3;
inline constexpr int kLongRecordsFromVersion = 4;

}  // namespace vrk::layout::ult
