// The Extended Module layout (XM). Little-endian.
//   0   "Extended Module: "    17  title, 20 bytes    37  0x1A
//   38  tracker name, 20       58  version (16-bit)   60  header size H (32-bit,
//                                                          counted from 60)
//   64  song length   66 restart   68 channels   70 patterns   72 instruments
//   60 + H  patterns: header length (32-bit), packing, rows, packed size
//           (16-bit at 7), then the packed data
//   then instruments: size (32-bit), name, type, samples (16-bit at 27),
//   sample header size (32-bit at 29); behind the instrument's size its
//   sample headers (length in bytes, 32-bit, at 0), then their data
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrk::layout::xm {

inline constexpr std::string_view kSignature = "Extended Module: ";
inline constexpr uint64_t kTitleAt = 17;
inline constexpr size_t kTitleSize = 20;
inline constexpr uint64_t kEofMarkAt = 37;
inline constexpr uint64_t kVersionAt = 58;
inline constexpr uint16_t kFirstVersion = 0x0104;
inline constexpr uint64_t kHeaderSizeAt = 60;
inline constexpr uint64_t kSongLengthAt = 64;
inline constexpr uint64_t kChannelsAt = 68;
inline constexpr uint64_t kPatternsAt = 70;
inline constexpr uint64_t kInstrumentsAt = 72;
inline constexpr uint64_t kFixedHeaderSize = 80;
inline constexpr size_t kPatternPackedSizeAt = 7;
inline constexpr size_t kInstrumentSamplesAt = 27;
inline constexpr size_t kSampleHeaderSizeAt = 29;
inline constexpr int kMaxChannels = 192;
inline constexpr int kMaxPatterns = 256;
inline constexpr int kMaxInstruments = 128;
inline constexpr int kMaxSongLength = 256;
inline constexpr int kMaxSamplesPerInstrument = 255;

}  // namespace vrk::layout::xm
