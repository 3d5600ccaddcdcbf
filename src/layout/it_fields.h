// The Impulse Tracker layout (IT). Little-endian; offsets are 32-bit and
// counted from the module's first byte.
//   0   "IMPM"   4  title, 26 bytes
//   32  orders O, instruments I, samples S, patterns P (16-bit each)
//   48  global volume, mix volume (0 to 128), speed
//   54  message length (16-bit), 56 message offset (32-bit)
//   192 O orders, then I instrument, S sample and P pattern offsets
// Sample header ("IMPS"): flags at 18 (2 = 16-bit, 4 = stereo, 8 = compressed),
// length in frames at 48, data offset at 72. Instrument: 554 bytes. Pattern:
// packed length (16-bit) and 6 more header bytes, then the packed data.
// Compressed sample data is blocks of a 16-bit length and that many bytes,
// each block holding 0x8000 frames (0x4000 of 16-bit data) of one channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrk::layout::it {

inline constexpr std::string_view kSignature = "IMPM";
inline constexpr uint64_t kTitleAt = 4;
inline constexpr size_t kTitleSize = 26;
inline constexpr uint64_t kOrderCountAt = 32;
inline constexpr uint64_t kInstrumentCountAt = 34;
inline constexpr uint64_t kSampleCountAt = 36;
inline constexpr uint64_t kPatternCountAt = 38;
inline constexpr uint64_t kGlobalVolumeAt = 48;
inline constexpr uint64_t kMixVolumeAt = 49;
inline constexpr uint64_t kSpeedAt = 50;
inline constexpr uint64_t kMessageLengthAt = 54;
inline constexpr uint64_t kMessageOffsetAt = 56;
inline constexpr uint64_t kOrdersAt = 192;
inline constexpr size_t kInstrumentSize = 554;
inline constexpr size_t kSampleHeaderSize = 80;
inline constexpr std::string_view kSampleSignature = "IMPS";
inline constexpr size_t kSampleFlagsAt = 18;
inline constexpr size_t kSampleLengthAt = 48;
inline constexpr size_t kSampleDataAt = 72;
inline constexpr uint8_t kSampleSixteenBit = 2;
inline constexpr uint8_t kSampleStereo = 4;
inline constexpr uint8_t kSampleCompressed = 8;
inline constexpr uint64_t kCompressedBlockFrames = 0x8000;
inline constexpr uint64_t kCompressedBlockFrames16 = 0x4000;
inline constexpr size_t kPatternHeaderSize = 8;
inline constexpr int kMaxOrders = 256;
inline constexpr int kMaxInstruments = 255;
inline constexpr int kMaxSamples = 3999;
inline constexpr int kMaxPatterns = 256;

}  // namespace vrk::layout::it
