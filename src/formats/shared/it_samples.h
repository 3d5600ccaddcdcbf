// Impulse Tracker's compressed sample data (written by IT 2.14 and later).
//
// A channel of a sample is a series of blocks, each a 16-bit length and that
// many bytes of bit stream, and each decoding to at most 0x8000 frames of
// 8-bit data or 0x4000 frames of 16-bit data. Bits are taken from the lowest
// of each byte up, and a field's first bit is its lowest. Every value is a
// delta, summed once (the 2.14 form) or twice (the 2.15 form); the sums start
// at 0 in every block. A value's width starts at the sample's bits + 1 and
// changes when a value of the current width is one of its escape values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/byte_reader.h"

namespace vrk {

struct ItSampleCoding {
  bool sixteen_bit = false;
  bool double_delta = false;  // the 2.15 form: each value is the change of a change
};

// Frames one block holds at most.
constexpr size_t ItBlockFrames(bool sixteen_bit) { return sixteen_bit ? 0x4000 : 0x8000; }

// Decodes the bit stream of one block into at most `frames` frames (more
// than a block holds are not decoded), appended to `out` as signed values
// (-128..127 for 8-bit data). Returns the frames decoded: fewer when the bits
// run out before them or a width change names no width.
size_t DecodeItBlock(std::span<const uint8_t> block, size_t frames, ItSampleCoding coding,
                     std::vector<int16_t>& out);

// Decodes one channel of `frames` frames from the blocks at the reader's
// position, appended to `out`; the reader then stands after the last block
// read. Returns the frames decoded: fewer when the data ends early or is
// broken. Memory grows only with the data read: a block cannot decode to
// more frames than its bits.
uint64_t DecodeItChannel(ByteReader& in, uint64_t frames, ItSampleCoding coding,
                         std::vector<int16_t>& out);

}  // namespace vrk
