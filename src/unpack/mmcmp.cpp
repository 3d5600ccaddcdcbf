// MMCMP file layout (all numbers little-endian):
//
//   file header
//     0   8  "ziRCONia"
//     8   2  header size counted from offset 10 (14)
//    10   2  version
//    12   2  block count
//    14   4  unpacked file size
//    18   4  file offset of the block table: one u32 file offset per block
//    22   2  reserved
//
//   block header
//     0   4  unpacked size
//     4   4  packed size, counted from the end of the sub-block list
//     8   4  check value of the unpacked block: each byte in turn XORed into
//              it, then the value rotated left by one bit
//    12   2  sub-block count K
//    14   2  flags: bit 0 compressed, 1 delta, 2 16-bit values, 4-6 block
//              type (informational), 8 stereo (never set), 9 Abs16,
//              10-15 zero
//    16   2  translation table entries T (8-bit blocks)
//    18   2  starting code width index
//    20  8K  sub-blocks: u32 destination offset in the unpacked file, u32 size
//
// An uncompressed block holds its sub-blocks' bytes one after the other
// behind the list. A compressed 8-bit block holds the T-byte translation
// table, then the bit stream; a 16-bit block only the bit stream. The block's
// output fills its sub-blocks in order.
//
// The bit stream is read least significant bit first; past the packed data
// it reads as zero bits. A code of k + 1 bits below the threshold of width
// k is a value. The codes from the threshold up, with the few bits that
// follow them, name one width each (8 widths for 8-bit blocks, 16 for 16-bit
// ones): another width is taken for the codes that follow; the width in use
// introduces one of the eight (sixteen) top values or the end of the block.
// 8-bit values index the translation table; 16-bit values are signed
// magnitudes (odd ones negative). Delta blocks add each value to the one
// before; other 16-bit blocks flip the sign bit unless Abs16 is set.
#include "unpack/mmcmp.h"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/byte_reader.h"
#include "platform/fatal.h"

namespace vrk::unpack {
namespace {

constexpr std::string_view kSignature = "ziRCONia";
constexpr uint64_t kHeaderSizeAt = 8;
constexpr uint64_t kBlockCountAt = 12;
constexpr uint64_t kUnpackedSizeAt = 14;
constexpr uint64_t kTableOffsetAt = 18;
constexpr uint64_t kFileHeaderSize = 24;

constexpr uint64_t kSubBlockSize = 8;

constexpr uint16_t kFlagCompressed = 1u << 0;
constexpr uint16_t kFlagDelta = 1u << 1;
constexpr uint16_t kFlag16Bit = 1u << 2;
constexpr uint16_t kFlagStereo = 1u << 8;
constexpr uint16_t kFlagAbs16 = 1u << 9;
constexpr uint16_t kFlagsReserved = 0xFC00;

// Width thresholds and the bits that follow a width change, per width index.
constexpr std::array<uint32_t, 8> kCommand8 = {0x01, 0x03, 0x07, 0x0F, 0x1E, 0x3C, 0x78, 0xF8};
constexpr std::array<unsigned, 8> kFetch8 = {3, 3, 3, 3, 2, 1, 0, 0};
constexpr std::array<uint32_t, 16> kCommand16 = {0x01,   0x03,   0x07,   0x0F,   0x1E,   0x3C,
                                                 0x78,   0xF0,   0x1F0,  0x3F0,  0x7F0,  0xFF0,
                                                 0x1FF0, 0x3FF0, 0x7FF0, 0xFFF0};
constexpr std::array<unsigned, 16> kFetch16 = {4, 4, 4, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Bytes a bit stream may run past its packed data (a last code's bits).
constexpr uint64_t kOverrun = 8;

// Bits of [begin, end) of the input, least significant first; zero bits
// past the end.
class BitReader {
 public:
  BitReader(InputSource& input, uint64_t begin, uint64_t end) : input_(input), next_(begin), end_(end) {}

  uint32_t Read(unsigned count) {
    while (bit_count_ < count) {
      bits_ |= static_cast<uint64_t>(NextByte()) << bit_count_;
      bit_count_ += 8;
    }
    uint32_t value = static_cast<uint32_t>(bits_ & ((uint64_t{1} << count) - 1));
    bits_ >>= count;
    bit_count_ -= count;
    return value;
  }
  // Bytes read past the end of the packed data.
  uint64_t overrun() const { return overrun_; }

 private:
  uint8_t NextByte() {
    if (at_ == buffer_size_) {
      if (next_ >= end_) {
        ++overrun_;
        return 0;
      }
      size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), end_ - next_));
      buffer_size_ = input_.ReadAt(next_, std::span(buffer_.data(), want));
      next_ += buffer_size_;
      at_ = 0;
      if (buffer_size_ == 0) {
        next_ = end_;
        ++overrun_;
        return 0;
      }
    }
    return buffer_[at_++];
  }

  InputSource& input_;
  uint64_t next_;
  uint64_t end_;
  std::array<uint8_t, 16384> buffer_{};
  size_t buffer_size_ = 0;
  size_t at_ = 0;
  uint64_t bits_ = 0;
  unsigned bit_count_ = 0;
  uint64_t overrun_ = 0;
};

struct SubBlock {
  uint32_t offset;
  uint32_t size;
};

// Writes a block's output into its sub-blocks in order, and keeps the check
// value of what was written.
class BlockOutput {
 public:
  BlockOutput(Spool& spool, const std::vector<SubBlock>& subs) : spool_(spool), subs_(subs) { Skip(); }

  bool full() const { return index_ >= subs_.size(); }
  void Put(uint8_t byte) {
    buffer_[buffered_++] = byte;
    check_ ^= byte;
    check_ = (check_ << 1) | (check_ >> 31);
    if (++filled_ == subs_[index_].size) {
      Flush();
      ++index_;
      filled_ = 0;
      Skip();
    } else if (buffered_ == buffer_.size()) {
      Flush();
    }
  }
  uint32_t check() const { return check_; }

 private:
  void Skip() {
    while (index_ < subs_.size() && subs_[index_].size == 0) ++index_;
  }
  void Flush() {
    uint64_t at = uint64_t{subs_[index_].offset} + filled_ - buffered_;
    spool_.WriteAt(at, std::span(buffer_.data(), buffered_));
    buffered_ = 0;
  }

  Spool& spool_;
  const std::vector<SubBlock>& subs_;
  size_t index_ = 0;
  uint32_t filled_ = 0;
  std::array<uint8_t, 16384> buffer_{};
  size_t buffered_ = 0;
  uint32_t check_ = 0;
};

struct Block {
  uint32_t unpacked;
  uint32_t packed;
  uint32_t check;
  uint16_t flags;
  uint16_t table_entries;
  uint16_t width;
  uint64_t data_at;  // file offset behind the sub-block list
  std::vector<SubBlock> subs;
};

// The next value of a block's bit stream, after any width changes; nothing
// at the end of the block. `k` is the width index in use, kept across calls.
// N is the number of widths, and as many top values have codes of their own.
template <size_t N>
std::optional<uint32_t> NextValue(BitReader& bits, unsigned& k, const std::array<uint32_t, N>& command,
                                  const std::array<unsigned, N>& fetch, unsigned value_bits) {
  constexpr unsigned kIndexBits = N == 8 ? 3 : 4;
  for (;;) {
    uint32_t d = bits.Read(k + 1);
    if (d < command[k]) return d;
    uint32_t next = bits.Read(fetch[k]) + ((d - command[k]) << fetch[k]);
    if (next != k) {
      k = next & (N - 1);
      continue;
    }
    uint32_t top = bits.Read(kIndexBits);
    if (top == N - 1 && bits.Read(1) != 0) return std::nullopt;
    return (uint32_t{1} << value_bits) - N + top;
  }
}

// Fills the block's output from its bit stream; false when the stream names
// a value its translation table does not have, or runs far past its data.
bool Decode8(InputSource& input, const Block& block, BlockOutput& out) {
  std::vector<uint8_t> table(block.table_entries);
  if (input.ReadAt(block.data_at, table) != table.size()) return false;
  BitReader bits(input, block.data_at + block.table_entries, block.data_at + block.packed);
  unsigned k = block.width & 7;
  uint8_t previous = 0;
  while (!out.full()) {
    std::optional<uint32_t> symbol = NextValue(bits, k, kCommand8, kFetch8, 8);
    if (!symbol) break;
    if (*symbol >= table.size()) return false;
    uint8_t value = table[*symbol];
    if (block.flags & kFlagDelta) {
      value = static_cast<uint8_t>(value + previous);
      previous = value;
    }
    out.Put(value);
    // Zero bits far past the packed data fill no real block.
    if (bits.overrun() > kOverrun) return false;
  }
  return true;
}

bool Decode16(InputSource& input, const Block& block, BlockOutput& out) {
  BitReader bits(input, block.data_at, block.data_at + block.packed);
  unsigned k = block.width & 15;
  uint16_t previous = 0;
  while (!out.full()) {
    std::optional<uint32_t> symbol = NextValue(bits, k, kCommand16, kFetch16, 16);
    if (!symbol) break;
    uint32_t magnitude = (*symbol + 1) >> 1;
    auto value = static_cast<uint16_t>((*symbol & 1) ? 0u - magnitude : *symbol >> 1);
    if (block.flags & kFlagDelta) {
      value = static_cast<uint16_t>(value + previous);
      previous = value;
    } else if (!(block.flags & kFlagAbs16)) {
      value ^= 0x8000;
    }
    // Values are stored little-endian; a sub-block may end between the two
    // bytes of one.
    out.Put(static_cast<uint8_t>(value));
    if (!out.full()) out.Put(static_cast<uint8_t>(value >> 8));
    if (bits.overrun() > kOverrun) return false;
  }
  return true;
}

Block ReadBlockHeader(ByteReader& reader, uint64_t at, uint64_t unpacked_total) {
  ReadScope scope(reader, "MMCMP block header");
  reader.Seek(at);
  Block block{};
  block.unpacked = reader.U32LE();
  block.packed = reader.U32LE();
  block.check = reader.U32LE();
  uint16_t count = reader.U16LE();
  block.flags = reader.U16LE();
  block.table_entries = reader.U16LE();
  block.width = reader.U16LE();
  // Every sub-block takes 8 bytes of the file: the count is checked against
  // what is there before anything is sized by it.
  if (!reader.CanRead(uint64_t{count} * kSubBlockSize)) reader.Fail();
  block.subs.reserve(count);
  uint64_t total = 0;
  for (unsigned i = 0; i < count; ++i) {
    SubBlock sub{reader.U32LE(), reader.U32LE()};
    if (uint64_t{sub.offset} + sub.size > unpacked_total) {
      throw FatalError("a sub-block lies outside the unpacked file");
    }
    total += sub.size;
    block.subs.push_back(sub);
  }
  if (total != block.unpacked) throw FatalError("the sub-blocks do not add up to the block");
  block.data_at = reader.Tell();
  return block;
}

}  // namespace

bool LooksLikeMmcmp(std::span<const uint8_t> head) {
  return head.size() >= kSignature.size() && std::memcmp(head.data(), kSignature.data(), kSignature.size()) == 0;
}

Outcome UnpackMmcmp(InputSource& input, Collector& out) {
  ByteReader reader(input);
  uint64_t packed_end = 0;
  if (input.Size() < kFileHeaderSize) return Outcome::Corrupt("no MMCMP header");
  try {
    std::array<uint8_t, 8> signature{};
    {
      ReadScope scope(reader, "MMCMP header");
      reader.Read(signature);
      if (!LooksLikeMmcmp(signature)) return Outcome::Corrupt("no MMCMP signature");
      reader.Seek(kHeaderSizeAt);
      if (reader.U16LE() < kFileHeaderSize - 10) return Outcome::Corrupt("MMCMP header too short");
      reader.Seek(kBlockCountAt);
    }
    uint16_t blocks = reader.U16LE();
    reader.Seek(kUnpackedSizeAt);
    uint32_t unpacked = reader.U32LE();
    reader.Seek(kTableOffsetAt);
    uint32_t table_at = reader.U32LE();
    packed_end = kFileHeaderSize;

    std::vector<uint32_t> table;
    {
      ReadScope scope(reader, "MMCMP block table");
      reader.Seek(table_at);
      if (!reader.CanRead(uint64_t{blocks} * 4)) reader.Fail();
      table.reserve(blocks);
      for (unsigned i = 0; i < blocks; ++i) table.push_back(reader.U32LE());
      packed_end = std::max(packed_end, reader.Tell());
    }
    if (!out.Claim(unpacked)) return Outcome::Limited(packed_end);

    for (uint32_t at : table) {
      Block block = ReadBlockHeader(reader, at, unpacked);
      if ((block.flags & (kFlagsReserved | kFlagStereo)) != 0) return Outcome::Corrupt("unknown MMCMP block flags");
      BlockOutput output(out.spool(), block.subs);
      uint64_t end = block.data_at;
      if (!(block.flags & kFlagCompressed)) {
        std::array<uint8_t, 16384> chunk{};
        uint64_t from = block.data_at;
        while (!output.full()) {
          size_t got = input.ReadAt(from, chunk);
          if (got == 0) return Outcome::Corrupt("MMCMP block reaches past the end of the file", packed_end);
          // Only as many bytes as the sub-blocks still take.
          size_t used = 0;
          while (used < got && !output.full()) output.Put(chunk[used++]);
          from += used;
        }
        end = from;
      } else {
        if (block.data_at + block.packed > input.Size()) {
          return Outcome::Corrupt("MMCMP block reaches past the end of the file", packed_end);
        }
        bool decoded = (block.flags & kFlag16Bit) ? Decode16(input, block, output)
                                                  : Decode8(input, block, output);
        end = block.data_at + block.packed;
        if (!decoded) return Outcome::Corrupt("damaged MMCMP block data", packed_end);
      }
      packed_end = std::max(packed_end, end);
      if (output.check() != block.check) return Outcome::Corrupt("MMCMP block check value differs", packed_end);
    }
    return Outcome::Complete(packed_end);
  } catch (const FatalError& error) {
    std::string why = error.what();
    if (why.rfind("Error: ", 0) == 0) why = why.substr(7);
    return Outcome::Corrupt(why, packed_end);
  }
}

}  // namespace vrk::unpack
