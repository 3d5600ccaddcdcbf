// PowerPacker file layout (big-endian):
//
//     0       4  "PP20"
//     4       4  offset widths in bits for the match length codes 0 to 3
//     8  len-12  the bit stream
//   len-4     3  unpacked size
//   len-1     1  bits to skip before decoding starts
//
// The stream is read backwards: bytes from len-5 down to 8, the bits of each
// from the least significant up; a field of n bits is gathered most
// significant bit first. The output is written backwards too, from its end
// to its start: runs of literal bytes, each run followed by a match that
// copies bytes already written (those behind the write position).
#include "unpack/powerpacker.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace vrk::unpack {
namespace {

constexpr std::string_view kSignature = "PP20";
constexpr uint64_t kWidthsAt = 4;
constexpr uint64_t kStreamAt = 8;
constexpr uint64_t kTrailerSize = 4;
constexpr uint64_t kSmallest = kStreamAt + kTrailerSize;
// Widths above this make offsets no 24-bit output can use.
constexpr unsigned kWidestOffset = 15;
// The width of a long match's offset when its flag bit is clear.
constexpr unsigned kShortLongOffset = 7;
// The most a stream can grow: a long match costs at least 3 bits per 7
// bytes, so no stream unpacks to more than this many bytes per packed byte.
constexpr uint64_t kMostGrowth = 20;

// Whether a trailer can belong to a stream of `packed` bytes.
bool Plausible(uint32_t size, unsigned skip, uint64_t packed) {
  return skip <= 32 && size > 0 && size <= kMostGrowth * (packed + 1) && packed <= uint64_t{size} + size / 8 + 4;
}

// Each byte with its bits in the opposite order.
constexpr std::array<uint8_t, 256> kReversed = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned r = 0;
    for (unsigned bit = 0; bit < 8; ++bit) r |= ((v >> bit) & 1u) << (7 - bit);
    table[v] = static_cast<uint8_t>(r);
  }
  return table;
}();

// Bits of [begin, end) read from the end downwards.
class BackwardBits {
 public:
  BackwardBits(InputSource& input, uint64_t begin, uint64_t end) : input_(input), begin_(begin), next_(end) {}

  // False once the stream would read before its start. The bits of a byte
  // are taken from its low end, each appended below the ones before: the
  // low bits of the byte, reversed, in one step.
  bool Read(unsigned count, uint32_t& value) {
    value = 0;
    while (count > 0) {
      if (left_ == 0 && !Fetch()) return false;
      unsigned take = std::min(count, left_);
      unsigned bits = current_ & ((1u << take) - 1);
      value = (value << take) | (kReversed[bits] >> (8 - take));
      current_ >>= take;
      left_ -= take;
      count -= take;
    }
    return true;
  }

 private:
  bool Fetch() {
    if (at_ == 0) {
      if (next_ <= begin_) return false;
      // Reads start small: most trials of a wrong trailer stop in a few bytes.
      size_t want = static_cast<size_t>(std::min<uint64_t>(fetch_, next_ - begin_));
      fetch_ = std::min(fetch_ * 4, buffer_.size());
      next_ -= want;
      if (input_.ReadAt(next_, std::span(buffer_.data(), want)) != want) return false;
      at_ = want;
    }
    current_ = buffer_[--at_];
    left_ = 8;
    return true;
  }

  InputSource& input_;
  uint64_t begin_;
  uint64_t next_;
  std::array<uint8_t, 4096> buffer_;  // filled before it is read
  size_t at_ = 0;
  size_t fetch_ = 16;
  unsigned current_ = 0;
  unsigned left_ = 0;
};

struct Trailer {
  uint32_t size;
  unsigned skip;
};

Trailer ReadTrailer(const std::array<uint8_t, 4>& bytes) {
  return {(uint32_t{bytes[0]} << 16) | (uint32_t{bytes[1]} << 8) | bytes[2], bytes[3]};
}

// Decodes the stream of [0, end) of `input` into dst (its whole size);
// false when the stream is damaged or does not fill dst exactly.
bool Decode(InputSource& input, uint64_t end, const std::array<unsigned, 4>& widths, unsigned skip,
            std::span<uint8_t> dst) {
  BackwardBits bits(input, kStreamAt, end - kTrailerSize);
  uint32_t x = 0;
  if (!bits.Read(skip, x)) return false;
  size_t out = dst.size();
  while (out > 0) {
    uint32_t flag = 0;
    if (!bits.Read(1, flag)) return false;
    if (flag == 0) {
      size_t run = 1;
      do {
        if (!bits.Read(2, x)) return false;
        run += x;
      } while (x == 3);
      if (run > out) return false;
      for (size_t i = 0; i < run; ++i) {
        if (!bits.Read(8, x)) return false;
        dst[--out] = static_cast<uint8_t>(x);
      }
      if (out == 0) break;
    }
    // A match, which always follows a literal run.
    if (!bits.Read(2, x)) return false;
    unsigned width = widths[x];
    size_t length = x + 2;
    uint32_t offset = 0;
    if (x == 3) {
      uint32_t wide = 0;
      if (!bits.Read(1, wide)) return false;
      if (wide == 0) width = kShortLongOffset;
      if (!bits.Read(width, offset)) return false;
      uint32_t more = 0;
      do {
        if (!bits.Read(3, more)) return false;
        length += more;
        if (length > out) return false;
      } while (more == 7);
    } else if (!bits.Read(width, offset)) {
      return false;
    }
    if (offset >= dst.size() - out || length > out) return false;
    for (size_t i = 0; i < length; ++i) {
      --out;
      dst[out] = dst[out + 1 + offset];
    }
  }
  return true;
}

bool ReadWidths(InputSource& input, std::array<unsigned, 4>& widths) {
  std::array<uint8_t, 8> head{};
  if (input.ReadAt(0, head) != head.size() || !LooksLikePowerPacker(head)) return false;
  for (size_t i = 0; i < 4; ++i) widths[i] = head[kWidthsAt + i];
  return true;
}

}  // namespace

bool LooksLikePowerPacker(std::span<const uint8_t> head) {
  if (head.size() < kStreamAt || std::memcmp(head.data(), kSignature.data(), kSignature.size()) != 0) {
    return false;
  }
  for (size_t i = kWidthsAt; i < kStreamAt; ++i) {
    if (head[i] == 0 || head[i] > kWidestOffset) return false;
  }
  return true;
}

Outcome UnpackPowerPacker(InputSource& input, Collector& out) {
  const uint64_t end = input.Size();
  std::array<unsigned, 4> widths{};
  if (end < kSmallest || !ReadWidths(input, widths)) return Outcome::Corrupt("no PowerPacker header");
  std::array<uint8_t, 4> tail{};
  if (input.ReadAt(end - kTrailerSize, tail) != tail.size()) return Outcome::Corrupt("no PowerPacker trailer");
  Trailer trailer = ReadTrailer(tail);
  if (!Plausible(trailer.size, trailer.skip, end - kSmallest)) {
    return Outcome::Corrupt("damaged PowerPacker trailer", end);
  }
  if (!out.Fits(trailer.size)) return Outcome::Limited(end);
  // The output is at most 16 MiB (a 24-bit size). Its pages are only taken
  // as the decoder writes them, from the end, so damaged data that stops the
  // decoder early costs little.
  std::unique_ptr<uint8_t[]> dst(new uint8_t[trailer.size == 0 ? 1 : trailer.size]);
  std::span<uint8_t> view(dst.get(), trailer.size);
  if (!Decode(input, end, widths, trailer.skip, view)) return Outcome::Corrupt("damaged PowerPacker data", end);
  if (!out.Add(view)) return Outcome::Limited(end);
  return Outcome::Complete(end);
}

uint64_t FindPowerPackerEnd(InputSource& input, uint64_t reach, uint64_t most_unpacked) {
  std::array<unsigned, 4> widths{};
  if (!ReadWidths(input, widths)) return 0;
  const uint64_t last = std::min(input.Size(), reach);
  // Taken as needed, never cleared: a wrong trailer's trial touches only the
  // few bytes it writes before it fails.
  std::unique_ptr<uint8_t[]> scratch;
  uint32_t scratch_size = 0;
  // The cruncher writes its stream in whole 32-bit words, so the trailer
  // lies a multiple of four bytes behind the widths.
  std::array<uint8_t, 4> tail{};
  for (uint64_t end = kSmallest + 4; end <= last; end += 4) {
    if (input.ReadAt(end - kTrailerSize, tail) != tail.size()) break;
    Trailer trailer = ReadTrailer(tail);
    if (!Plausible(trailer.size, trailer.skip, end - kSmallest) || trailer.size > most_unpacked) continue;
    if (scratch_size < trailer.size) {
      scratch.reset(new uint8_t[trailer.size]);
      scratch_size = trailer.size;
    }
    SliceSource stream(input, 0, end);
    if (Decode(stream, end, widths, trailer.skip, std::span(scratch.get(), trailer.size))) return end;
  }
  return 0;
}

}  // namespace vrk::unpack
