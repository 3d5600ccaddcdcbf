/*
 * Reads an InputSource front to back through a window buffer that is refilled at the read position
 * whenever a request falls outside it. The typed reads go through Fetch, and Read and ReadSome
 * copy out, using the window first. PeekAt reads at any offset without moving the position. Each
 * failure throws FatalError, naming the part being read.
 */
#include "platform/byte_reader.h"

#include "platform/byte_order.h"

#include <algorithm>
#include <cstring>

#include "platform/fatal.h"

namespace vrk {

// The window is no larger than the input: a small module costs no more
// than its own size to read through.
ByteReader::ByteReader(InputSource& source)
    : source_(source),
      size_(source.Size()),
      window_(static_cast<size_t>(std::min<uint64_t>(kWindow, size_))) {}

void ByteReader::Fail() const {
  throw FatalError(std::string("Error: ") + what_ + " reaches past the end of the file!");
}

void ByteReader::Seek(uint64_t offset) {
  // The offset may equal the size, which places the reader at the end; anything further fails.
  if (offset > size_) Fail();
  position_ = offset;
}

void ByteReader::Skip(uint64_t count) {
  Require(count);
  position_ += count;
}

const uint8_t* ByteReader::Fetch(size_t count) {
  Require(count);
  // The window is refilled only when the requested bytes are not wholly inside it.
  if (position_ < window_start_ || position_ + count > window_start_ + window_size_) {
    window_start_ = position_;
    window_size_ = source_.ReadAt(position_, window_);
    // A count larger than what one refill returns fails here.
    if (window_size_ < count) Fail();
  }
  // The pointer points into the window and holds only until the next refill.
  const uint8_t* p = window_.data() + (position_ - window_start_);
  position_ += count;
  return p;
}

uint8_t ByteReader::U8() { return *Fetch(1); }

uint16_t ByteReader::U16LE() { return LoadU16LE(Fetch(2)); }
uint16_t ByteReader::U16BE() { return LoadU16BE(Fetch(2)); }
uint32_t ByteReader::U32LE() { return LoadU32LE(Fetch(4)); }
uint32_t ByteReader::U32BE() { return LoadU32BE(Fetch(4)); }

void ByteReader::Read(std::span<uint8_t> out) {
  Require(out.size());
  if (ReadSome(out) != out.size()) Fail();
}

std::vector<uint8_t> ByteReader::ReadVector(size_t count) {
  Require(count);
  std::vector<uint8_t> out(count);
  Read(out);
  return out;
}

size_t ByteReader::ReadSome(std::span<uint8_t> out) {
  // The read is clamped to what remains, so at the end this returns a short count, and Read turns
  // that into a failure.
  size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), Remaining()));
  if (want == 0) return 0;  // an empty span may have no buffer behind it
  size_t done = 0;
  // What the window already holds.
  if (position_ >= window_start_ && position_ < window_start_ + window_size_) {
    size_t have = static_cast<size_t>(
        std::min<uint64_t>(want, window_start_ + window_size_ - position_));
    std::memcpy(out.data(), window_.data() + (position_ - window_start_), have);
    done = have;
  }
  // The rest is read straight from the source, and the window keeps its old contents.
  if (done < want) done += source_.ReadAt(position_ + done, out.subspan(done, want - done));
  position_ += done;
  return done;
}

size_t ByteReader::PeekAt(uint64_t offset, std::span<uint8_t> out) {
  // PeekAt leaves the position unchanged, and an offset at or past the end yields 0 bytes.
  if (offset >= size_) return 0;
  size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
  return source_.ReadAt(offset, out.first(want));
}

}  // namespace vrk
