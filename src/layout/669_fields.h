// The Composer 669 layout ("if"; "JN" for the extended variant, same header).
// Little-endian.
//   0    "if" or "JN"              2    message: 3 lines of 36 bytes
//   110  samples S                 111  patterns P    112  restart order
//   113  128 orders (0xFF ends)    241  128 tempos (ticks per row), one per pattern
//   369  128 break rows (the last row played), one per pattern
//   497  S sample records of 25 bytes: file name (13), length, loop start,
//        loop end (32-bit each, in bytes; a loop end of 0xFFFFF: no loop)
//   then P patterns of 64 rows x 8 channels x 3 bytes, then the sample data,
//   unsigned 8-bit, sample after sample
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrk::layout::composer669 {

// The first two bytes: "if" (Composer 669) or "JN" (its extended form).
inline constexpr std::string_view kSignature = "if";
inline constexpr std::string_view kExtendedSignature = "JN";
inline constexpr uint64_t kMessageAt = 2;
inline constexpr size_t kMessageLines = 3;
inline constexpr size_t kMessageLineSize = 36;
inline constexpr uint64_t kSampleCountAt = 110;
inline constexpr uint64_t kPatternCountAt = 111;
inline constexpr uint64_t kRestartAt = 112;
inline constexpr uint64_t kOrdersAt = 113;
inline constexpr uint64_t kTemposAt = 241;
inline constexpr uint64_t kBreaksAt = 369;
inline constexpr size_t kTableSize = 128;
inline constexpr uint64_t kSampleRecordsAt = 497;
inline constexpr size_t kSampleRecordSize = 25;
inline constexpr size_t kFileNameSize = 13;
inline constexpr size_t kSampleLengthAt = 13;  // within a record, 32-bit each
inline constexpr size_t kSampleLoopStartAt = 17;
inline constexpr size_t kSampleLoopEndAt = 21;
inline constexpr uint32_t kNoLoop = 0xFFFFF;  // loop end of a sample that does not loop
inline constexpr int kRows = 64;
inline constexpr int kChannels = 8;
inline constexpr size_t kCellSize = 3;
inline constexpr uint64_t kPatternSize = kRows * kChannels * kCellSize;  // 1536
inline constexpr uint8_t kOrderEnd = 0xFF;
inline constexpr uint8_t kOrderSkip = 0xFE;
inline constexpr int kMaxSamples = 64;
inline constexpr int kMaxPatterns = 128;

constexpr uint64_t PatternsAt(uint64_t samples) { return kSampleRecordsAt + kSampleRecordSize * samples; }

}  // namespace vrk::layout::composer669
