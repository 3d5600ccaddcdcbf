/*
 * Gives the probes a view of the input that starts at a module's offset, and small readers for
 * header fields: a big-endian peek that yields 0 when the input runs short, and seek-then-read
 * helpers, little-endian except U32BeAt.
 */
#include "layout/probe.h"

#include <array>

namespace vrk::layout {

uint64_t ModuleSource::Size() const {
  uint64_t size = input_.Size();
  // An offset at or past the input's end leaves an empty module rather than wrapping below zero.
  return size > offset_ ? size - offset_ : 0;
}

size_t ModuleSource::ReadAt(uint64_t at, std::span<uint8_t> out) {
  uint64_t size = Size();
  if (at >= size) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size - at));
  return input_.ReadAt(offset_ + at, out.first(n));
}

bool HasControlBytes(std::span<const uint8_t> text) {
  return std::any_of(text.begin(), text.end(), [](uint8_t c) { return c != 0 && c < 32; });
}

uint32_t PeekU32Be(InputSource& input, uint64_t at) {
  std::array<uint8_t, 4> word{};
  if (input.ReadAt(at, word) != word.size()) return 0;
  return HeaderView(word).U32Be(0);
}

uint8_t U8At(ByteReader& in, uint64_t at) {
  in.Seek(at);
  return in.U8();
}

uint16_t U16At(ByteReader& in, uint64_t at) {
  in.Seek(at);
  return in.U16LE();
}

uint32_t U32At(ByteReader& in, uint64_t at) {
  in.Seek(at);
  return in.U32LE();
}

uint32_t U32BeAt(ByteReader& in, uint64_t at) {
  in.Seek(at);
  return in.U32BE();
}

}  // namespace vrk::layout
