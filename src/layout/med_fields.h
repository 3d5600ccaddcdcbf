// The MED layout (MMD0 to MMD3): a header of big-endian 32-bit offsets into
// the module, each counted from its first byte.
//   0    "MMD0" to "MMD3"     4   module length
//   8    song structure       16  block table      24  sample table (0: none)
//   32   expansion (0: none)  52  the header's end
// Expansion: at 44 the song name's offset, at 48 its length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrk::layout::med {

inline constexpr std::string_view kIdPrefix = "MMD";
inline constexpr uint64_t kVersionAt = 3;  // '0' to '3'
inline constexpr uint64_t kLengthAt = 4;
inline constexpr uint64_t kSongAt = 8;
inline constexpr uint64_t kBlockTableAt = 16;
inline constexpr uint64_t kSampleTableAt = 24;
inline constexpr uint64_t kExpansionAt = 32;
inline constexpr uint64_t kHeaderSize = 52;
inline constexpr uint64_t kSongNameAt = 44;      // within the expansion
inline constexpr uint64_t kSongNameLengthAt = 48;
inline constexpr uint64_t kExpansionNameEnd = 52;

}  // namespace vrk::layout::med
