// The MTM layout, shared by the converter and the scanner. Little-endian.
//   0    "MTM", version byte       4   song name, 20 bytes
//   24   stored tracks T (16-bit)  26  last pattern  27 last order
//   28   comment length (16-bit)   30  instruments N 33 channels
//   34   32 channel pans
//   66   N instrument records of 37 bytes
//   then 128 orders, T tracks of 192 bytes, the sequencing table (32 16-bit
//        track numbers per pattern), the comment, the sample data
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrk::layout::mtm {

inline constexpr std::string_view kSignature = "MTM";
inline constexpr uint64_t kVersionAt = 3;
inline constexpr uint64_t kTitleAt = 4;
inline constexpr size_t kTitleSize = 20;
inline constexpr uint64_t kTrackCountAt = 24;
inline constexpr uint64_t kLastPatternAt = 26;
inline constexpr uint64_t kLastOrderAt = 27;
inline constexpr uint64_t kRowsPerTrackAt = 32;
inline constexpr uint64_t kCommentLengthAt = 28;
inline constexpr uint64_t kInstrumentCountAt = 30;
inline constexpr uint64_t kChannelCountAt = 33;
inline constexpr uint64_t kPansAt = 34;
inline constexpr uint64_t kInstrumentsAt = 66;

inline constexpr size_t kInstrumentSize = 37;
// Within an instrument record.
inline constexpr size_t kInstrumentNameSize = 22;
inline constexpr size_t kInstrumentLengthAt = 22;  // 32-bit, bytes
inline constexpr size_t kInstrumentVolumeAt = 35;

inline constexpr size_t kOrderTableSize = 128;
inline constexpr int kRows = 64;
inline constexpr size_t kCellSize = 3;
inline constexpr size_t kTrackSize = kRows * kCellSize;     // 192
inline constexpr size_t kSequenceEntries = 32;              // track numbers per pattern
inline constexpr size_t kSequenceSize = 2 * kSequenceEntries;

constexpr uint64_t OrdersAt(uint64_t instruments) { return kInstrumentsAt + kInstrumentSize * instruments; }
constexpr uint64_t TracksAt(uint64_t instruments) { return OrdersAt(instruments) + kOrderTableSize; }
constexpr uint64_t SequenceAt(uint64_t instruments, uint64_t tracks) {
  return TracksAt(instruments) + kTrackSize * tracks;
}
constexpr uint64_t CommentAt(uint64_t instruments, uint64_t tracks, uint64_t patterns) {
  return SequenceAt(instruments, tracks) + kSequenceSize * patterns;
}

}  // namespace vrk::layout::mtm
