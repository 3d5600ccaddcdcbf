#include "formats/shared/it_samples.h"

#include <algorithm>

namespace vrk {

namespace {

// Reads fields of up to 17 bits, lowest bit first, from a block.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // False when the block holds fewer than `width` more bits.
  bool Read(int width, uint32_t& value) {
    if (static_cast<uint64_t>(width) > bits_left()) return false;
    value = 0;
    for (int got = 0; got < width;) {
      const uint32_t byte = bytes_[bit_ / 8];
      const int offset = static_cast<int>(bit_ % 8);
      const int take = std::min(8 - offset, width - got);
      value |= ((byte >> offset) & ((1u << take) - 1)) << got;
      got += take;
      bit_ += static_cast<uint64_t>(take);
    }
    return true;
  }

 private:
  uint64_t bits_left() const { return bytes_.size() * 8 - bit_; }

  std::span<const uint8_t> bytes_;
  uint64_t bit_ = 0;
};

int32_t SignExtend(uint32_t value, int width) {
  const uint32_t sign = 1u << (width - 1);
  return static_cast<int32_t>((value ^ sign) - sign);
}

}  // namespace

size_t DecodeItBlock(std::span<const uint8_t> block, size_t frames, ItSampleCoding coding,
                     std::vector<int16_t>& out) {
  const int bits = coding.sixteen_bit ? 16 : 8;
  const int widest = bits + 1;
  // The escape of the narrow widths is followed by a field naming the new width.
  const int new_width_bits = coding.sixteen_bit ? 4 : 3;
  // The middle widths' escapes: the `bits` values just below their largest.
  const uint32_t escapes = static_cast<uint32_t>(bits);
  const uint32_t mask = coding.sixteen_bit ? 0xFFFF : 0xFF;

  frames = std::min(frames, ItBlockFrames(coding.sixteen_bit));
  BitReader reader(block);
  int width = widest;
  uint32_t sum = 0, sum_of_sums = 0;
  size_t decoded = 0;
  // A new width named by an escape; never the width in use, so a value of
  // `width` or above stands for the next one up.
  auto change_width = [&width](uint32_t named) {
    const int w = static_cast<int>(named);
    width = w < width ? w : w + 1;
  };
  while (decoded < frames) {
    uint32_t v = 0;
    if (!reader.Read(width, v)) break;
    int value_bits = width;
    if (width <= 6) {
      if (v == 1u << (width - 1)) {
        uint32_t named = 0;
        if (!reader.Read(new_width_bits, named)) break;
        change_width(named + 1);
        continue;
      }
    } else if (width < widest) {
      const uint32_t top = mask >> (widest - width);
      const uint32_t low = top - escapes / 2;
      if (v > low && v <= low + escapes) {
        change_width(v - low);
        continue;
      }
    } else {
      if (v & (1u << bits)) {
        const uint32_t next = (v & 0xFF) + 1;
        if (next > static_cast<uint32_t>(widest)) break;  // no such width: broken data
        width = static_cast<int>(next);
        continue;
      }
      value_bits = bits;
      v &= mask;
    }
    sum = (sum + static_cast<uint32_t>(SignExtend(v, value_bits))) & mask;
    sum_of_sums = (sum_of_sums + sum) & mask;
    out.push_back(static_cast<int16_t>(SignExtend(coding.double_delta ? sum_of_sums : sum, bits)));
    ++decoded;
  }
  return decoded;
}

uint64_t DecodeItChannel(ByteReader& in, uint64_t frames, ItSampleCoding coding,
                         std::vector<int16_t>& out) {
  const size_t per_block = ItBlockFrames(coding.sixteen_bit);
  uint64_t decoded = 0;
  std::vector<uint8_t> block;
  while (decoded < frames && in.CanRead(2)) {
    const uint16_t length = in.U16LE();
    const size_t present = static_cast<size_t>(std::min<uint64_t>(length, in.Remaining()));
    block.resize(present);
    in.Read(block);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(per_block, frames - decoded));
    const size_t got = DecodeItBlock(block, want, coding, out);
    decoded += got;
    if (got < want) break;
  }
  return decoded;
}

}  // namespace vrk
