// The part of a Scream Tracker 3 song that S3M and STX modules store alike:
// the instrument records, the packed patterns and the sample data. Each
// converter reads its own header into a ScreamSong, fills the channel pans
// and the header fields it knows, and hands the rest to ConvertScreamSong.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "formats/conversion.h"
#include "vrk/writer.h"

namespace vrk {

struct ScreamSong {
  // Channel settings: 0 to 15 a digital channel that plays; any other value
  // (AdLib, switched off) drops the channel's events.
  std::array<uint8_t, 32> settings{};
  std::vector<uint8_t> stored_orders;   // as the file holds them, markers too
  std::vector<uint8_t> orders;          // markers removed; at least one
  std::vector<uint64_t> instrument_at;  // file offsets of the instrument records
  std::vector<uint64_t> pattern_at;     // of the packed patterns (0: empty); at least one
  bool length_first = true;             // each packed pattern begins with its length
  // Command A keeps its ticks per row in the high nibble (STX writes its
  // speeds as its header's speed byte holds them), not in the whole byte.
  bool speed_in_high_nibble = false;
  SampleCoding coding = SampleCoding::kCopy;
  std::string_view sample_label;        // the progress label of the sample data
};

// Writes orders, sample headers, patterns, the pan map and the sample data,
// then the header, and finishes the conversion.
void ConvertScreamSong(Conversion& conv, ScreamSong& song);

}  // namespace vrk
