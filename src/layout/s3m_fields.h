// The Scream Tracker 3 layout (S3M) and its predecessor STX, which carries
// the same instrument records and packed patterns. Little-endian; a
// parapointer counts 16-byte paragraphs from the module's first byte.
//
// S3M:
//   0    28  title                      28  0x1A
//   29   1   file type (16)             32  orders O, instruments I, patterns P (16-bit each)
//   38   16-bit flags                   40  16-bit tracker version
//   42   file format (1 or 2)           48  global volume, speed, tempo, master volume
//   44   "SCRM"                         53  252 when channel pans follow the pointers
//   64   32  channel settings           96  O orders, then I + P parapointers, then 32 pans
// STX:
//   0    20  title                      20  "!Scream!"
//   28   16-bit pattern size            32  parapointers of the pattern, instrument
//                                           and channel tables (16-bit each)
//   42   global volume   43  speed (high nibble)
//   48   patterns, instruments, orders (16-bit each)   60  "SCRM"
// Instrument record (80 bytes): type, DOS name, 24-bit data parapointer at 13
// (high byte first, then the low 16 bits), length in frames at 16, flags at
// 31 (2 = stereo, 4 = 16-bit). A packed pattern is 64 rows, each closed by a
// zero byte; an event is its channel byte and 2, 1 and 2 bytes as its bits 5,
// 6 and 7 say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrk::layout::s3m {

inline constexpr uint64_t kTitleAt = 0;
inline constexpr size_t kTitleSize = 28;
inline constexpr uint64_t kEofMarkAt = 28;
inline constexpr uint8_t kEofMark = 0x1A;
inline constexpr uint64_t kFileTypeAt = 29;
inline constexpr uint8_t kFileType = 16;
inline constexpr uint64_t kOrderCountAt = 32;
inline constexpr uint64_t kInstrumentCountAt = 34;
inline constexpr uint64_t kPatternCountAt = 36;
inline constexpr uint64_t kSongFlagsAt = 38;
inline constexpr uint64_t kTrackerVersionAt = 40;
inline constexpr uint64_t kFormatVersionAt = 42;
inline constexpr uint64_t kSignatureAt = 44;
inline constexpr std::string_view kSignature = "SCRM";
inline constexpr uint64_t kGlobalVolumeAt = 48;  // then speed, tempo, master volume
inline constexpr uint64_t kDefaultPanAt = 53;
inline constexpr uint8_t kPansFollow = 252;
inline constexpr uint64_t kChannelSettingsAt = 64;
inline constexpr size_t kChannels = 32;
inline constexpr uint64_t kOrdersAt = 96;
inline constexpr size_t kPanTableSize = 32;
inline constexpr uint64_t kParagraph = 16;

// Instrument record.
inline constexpr size_t kInstrumentSize = 80;
inline constexpr size_t kInstrumentTypeAt = 0;
inline constexpr uint8_t kSampleType = 1;
inline constexpr size_t kDataHighAt = 13;  // 8-bit, then the low 16 bits at 14
inline constexpr size_t kDataLowAt = 14;
inline constexpr size_t kLengthAt = 16;    // 32-bit, frames
inline constexpr size_t kFlagsAt = 31;
inline constexpr uint8_t kStereo = 2;
inline constexpr uint8_t kSixteenBit = 4;

// Packed patterns.
inline constexpr int kRows = 64;
inline constexpr uint8_t kHasNote = 0x20;    // note and instrument: 2 bytes
inline constexpr uint8_t kHasVolume = 0x40;  // 1 byte
inline constexpr uint8_t kHasEffect = 0x80;  // effect and parameter: 2 bytes
// The largest a packed pattern can be: 64 rows of 32 five-byte events and a
// closing byte each (an STX pattern has no length word to say).
inline constexpr uint64_t kLargestPattern = kRows * (kChannels * 6 + 1);

}  // namespace vrk::layout::s3m

namespace vrk::layout::stx {

inline constexpr uint64_t kTitleAt = 0;
inline constexpr size_t kTitleSize = 20;
inline constexpr uint64_t kScreamAt = 20;
inline constexpr std::string_view kScream = "!Scream!";
inline constexpr uint64_t kPatternSizeAt = 28;
inline constexpr uint64_t kPatternTableAt = 32;
inline constexpr uint64_t kInstrumentTableAt = 34;
inline constexpr uint64_t kChannelTableAt = 36;
inline constexpr uint64_t kPatternCountAt = 48;
inline constexpr uint64_t kInstrumentCountAt = 50;
inline constexpr uint64_t kOrderCountAt = 52;
inline constexpr uint64_t kGlobalVolumeAt = 42;
inline constexpr uint64_t kSpeedAt = 43;  // in the high nibble
inline constexpr uint64_t kSignatureAt = 60;
inline constexpr uint64_t kHeaderSize = 64;
inline constexpr size_t kChannelTableSize = 32;

}  // namespace vrk::layout::stx
