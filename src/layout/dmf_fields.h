// The DMF layout: a header, then chunks of a 4-letter name and a 32-bit
// little-endian length; the last chunk is "ENDE".
//   0   "DDMF"      4   version (1 to 10)   5  tracker name, 8 bytes
//   13  title, 30 bytes                     43 composer (20), date (3)
//   66  the first chunk
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrk::layout::dmf {

inline constexpr std::string_view kSignature = "DDMF";
inline constexpr uint64_t kVersionAt = 4;
inline constexpr int kMaxVersion = 10;
inline constexpr uint64_t kTitleAt = 13;
inline constexpr size_t kTitleSize = 30;
inline constexpr uint64_t kChunksAt = 66;
inline constexpr size_t kChunkNameSize = 4;
inline constexpr size_t kChunkHeaderSize = 8;
inline constexpr std::string_view kLastChunk = "ENDE";

}  // namespace vrk::layout::dmf
