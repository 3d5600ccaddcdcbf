// The Scream Tracker 2 layout (STM). Little-endian.
//   0    20  title                 20  tracker name, 8 printable bytes
//   28   0x1A                      29  file type (2 = module)
//   30   version major, minor      32  tempo: the speed in the high nibble
//   33   patterns P                34  global volume
//   48   31 instrument records of 32 bytes
//   1040 128 orders, ended by 99   1168 P patterns of 64 rows x 4 channels x 4 bytes
//   then the sample data, signed 8-bit: at the paragraph each record names,
//   or, when no record names one, back to back, each padded to 16 bytes
// Instrument record: file name (12), id, disk, then at 14 the data paragraph,
// at 16 the length, at 18 the loop start and at 20 the loop end in bytes
// (16-bit each), at 22 the volume, at 24 the C3 rate (16-bit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrk::layout::stm {

inline constexpr uint64_t kTitleAt = 0;
inline constexpr size_t kTitleSize = 20;
inline constexpr uint64_t kTrackerAt = 20;
inline constexpr size_t kTrackerSize = 8;
inline constexpr std::string_view kScream = "!Scream!";
inline constexpr std::string_view kBmod2stm = "BMOD2STM";
inline constexpr uint64_t kEofMarkAt = 28;
inline constexpr uint8_t kEofMark = 0x1A;
inline constexpr uint64_t kFileTypeAt = 29;
inline constexpr uint8_t kModuleType = 2;
inline constexpr uint64_t kVersionMajorAt = 30;
inline constexpr uint64_t kVersionMinorAt = 31;
inline constexpr uint64_t kTempoAt = 32;  // the speed in the high nibble
inline constexpr uint64_t kPatternCountAt = 33;
inline constexpr uint64_t kGlobalVolumeAt = 34;
inline constexpr uint64_t kInstrumentsAt = 48;
inline constexpr size_t kInstruments = 31;
inline constexpr size_t kInstrumentSize = 32;
// Within an instrument record.
inline constexpr size_t kInstrumentFileNameSize = 12;
inline constexpr size_t kInstrumentParagraphAt = 14;
inline constexpr size_t kInstrumentLengthAt = 16;
inline constexpr size_t kInstrumentLoopStartAt = 18;
inline constexpr size_t kInstrumentLoopEndAt = 20;
inline constexpr size_t kInstrumentVolumeAt = 22;
inline constexpr size_t kInstrumentRateAt = 24;
inline constexpr uint64_t kOrdersAt = kInstrumentsAt + kInstruments * kInstrumentSize;  // 1040
inline constexpr size_t kOrderTableSize = 128;
inline constexpr uint8_t kOrderEnd = 99;
inline constexpr uint64_t kPatternsAt = kOrdersAt + kOrderTableSize;  // 1168
inline constexpr int kRows = 64;
inline constexpr int kChannels = 4;
inline constexpr size_t kCellSize = 4;
inline constexpr uint64_t kPatternSize = kRows * kChannels * kCellSize;
inline constexpr uint64_t kParagraph = 16;
static_assert(kPatternsAt == 1168 && kPatternSize == 1024);

}  // namespace vrk::layout::stm
