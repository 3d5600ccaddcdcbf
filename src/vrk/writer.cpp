/*
 * Writes a VRK file front to back: the constructor skips the 157 header bytes, callers append
 * sections with Write, and Finish puts the header at offset 0 last, once all section offsets are
 * known. WriteSampleHeaders records where the sample records start. This lets MoveSampleData
 * rewrite one record in place when its data ends early. Sample data passes through a reusable
 * chunk buffer and is turned into unsigned form on the way. The free functions prepare pan maps,
 * trim sample lists and invert sign bits.
 */
#include "vrk/writer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/fatal.h"

namespace vrk {

void FlipSignBits(std::span<uint8_t> buffer) {
  // Eight bytes at a time; the rest one by one.
  constexpr uint64_t kSignBits = 0x8080808080808080ULL;
  size_t i = 0;
  // Bytes are moved through memcpy so the buffer needs no alignment; XOR works per byte, so host
  // byte order does not matter. For 10 bytes, one word covers 0..7 and the tail loop covers 8 and
  // 9.
  for (; i + 8 <= buffer.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, buffer.data() + i, 8);
    word ^= kSignBits;
    std::memcpy(buffer.data() + i, &word, 8);
  }
  for (; i < buffer.size(); ++i) buffer[i] ^= 0x80;
}

void FlipSignBits16(std::span<uint8_t> buffer, bool first_is_high) {
  // Only high bytes are touched: with first_is_high false the loop visits 1, 3, 5…, with true it
  // visits 0, 2, 4….
  for (size_t i = first_is_high ? 0 : 1; i < buffer.size(); i += 2) buffer[i] ^= 0x80;
}

std::array<uint8_t, 32> BuildPanMap(std::span<const uint16_t, 32> channel_pans,
                                    int max_channel_used) {
  std::array<uint8_t, 32> map{};
  for (int i = 0; i < 32; ++i) {
    // The cast keeps only the low 8 bits of each pan. With max_channel_used 5, entries 0..4 come
    // from the pans and 5..31 are 255.
    map[i] = i >= max_channel_used ? 255 : static_cast<uint8_t>(channel_pans[i]);
  }
  return map;
}

int TrimSamples(std::span<const VrkSampleHeader> headers) {
  // Example: records [A, empty, empty] give 0; three empty records give -1 from the loop, reset to
  // 2; no records give max(0, -1) = 0.
  int last = static_cast<int>(headers.size()) - 1;
  while (last >= 0 && headers[static_cast<size_t>(last)].IsEmpty()) --last;
  if (last < 0) last = std::max(0, static_cast<int>(headers.size()) - 1);
  return last;
}

// Reserves the header space at the front; Finish fills it.
VrkWriter::VrkWriter(OutputSink& sink) : sink_(sink) { sink_.Seek(VrkHeader::kSize); }

uint32_t VrkWriter::Position() const {
  uint64_t position = sink_.Position();
  // Header offsets are 32-bit fields, so any position beyond 0xFFFFFFFF cannot be recorded and
  // stops the conversion.
  if (position > 0xFFFFFFFFULL) throw FatalError("Error: Output too large for the VRK format!");
  return static_cast<uint32_t>(position);
}

void VrkWriter::Write(std::span<const uint8_t> bytes) { sink_.Write(bytes); }

void VrkWriter::WriteByte(uint8_t value) { sink_.Write(std::span<const uint8_t>(&value, 1)); }

void VrkWriter::WriteSampleHeaders(std::span<const VrkSampleHeader> headers) {
  // The absolute offset of record 0; record i lies kSize * i bytes further on.
  sample_headers_at_ = sink_.Position();
  sample_headers_written_ = static_cast<int>(headers.size());
  for (const VrkSampleHeader& h : headers) Write(h.Serialize());
}

void VrkWriter::Rewrite(uint32_t offset, std::span<const uint8_t> bytes) {
  // The sum is formed in 64 bits so offset plus size cannot wrap around before the comparison.
  if (uint64_t{offset} + bytes.size() > Position()) {
    throw std::logic_error("VrkWriter::Rewrite past the bytes written");
  }
  sink_.WriteAt(offset, bytes);
}

void VrkWriter::RewriteSampleHeader(int index, const VrkSampleHeader& header) {
  // An index outside the written records is ignored, so the caller's header is still corrected
  // while nothing on disk changes.
  if (index < 0 || index >= sample_headers_written_) return;
  sink_.WriteAt(sample_headers_at_ + static_cast<uint64_t>(index) * VrkSampleHeader::kSize,
                header.Serialize());
}

uint32_t VrkWriter::MoveSampleData(ByteReader& in, Console& console, int index,
                                   VrkSampleHeader& header, SampleCoding coding) {
  // kSigned is resolved once per sample from its own flags, so the loop below only sees the 8- or
  // 16-bit case.
  if (coding == SampleCoding::kSigned) {
    coding = (header.Flags & VrkSampleHeader::kSixteenBit) ? SampleCoding::kSigned16
                                                           : SampleCoding::kSigned8;
  }
  uint32_t moved = 0;
  uint8_t running = 0;  // kDelta8: the last value, carried across chunks
  while (moved < header.Length) {
    // A length of 40000 reads 16000, 16000 and then 8000 bytes.
    size_t want = std::min<size_t>(kSampleChunk, header.Length - moved);
    size_t got = in.ReadSome(std::span<uint8_t>(chunk_.data(), want));
    std::span<uint8_t> chunk(chunk_.data(), got);
    switch (coding) {
      case SampleCoding::kCopy:
        break;
      case SampleCoding::kSigned8:
        FlipSignBits(chunk);
        break;
      case SampleCoding::kSigned16:
      case SampleCoding::kSigned:
        // The parity of the bytes already moved tells whether this chunk starts on a high byte of
        // a 16-bit value.
        FlipSignBits16(chunk, moved % 2 == 1);
        break;
      case SampleCoding::kDelta8:
        for (uint8_t& b : chunk) {
          // Each output byte is the running sum with bit 7 inverted: inputs 5, 0xFE give sums 5, 3
          // and outputs 0x85, 0x83.
          running = static_cast<uint8_t>(running + b);
          b = running ^ 0x80;
        }
        break;
    }
    Write(chunk);
    moved += static_cast<uint32_t>(got);
    // A short read means the input has ended; the loop stops instead of asking again.
    if (got < want) break;
  }
  if (moved < header.Length) {
    console.Warning("Warning: Sample data ends early!");
    header.Length = moved;
    // Loop points are clamped to the data present, so neither can point past the new length;
    // LoopStart may still equal LoopEnd.
    header.LoopStart = std::min(header.LoopStart, moved);
    header.LoopEnd = std::min(header.LoopEnd, moved);
    RewriteSampleHeader(index, header);
  }
  return moved;
}

void VrkWriter::Finish(const VrkHeader& header) {
  // The header goes last because its offsets and counts are only known after every section has
  // been written.
  sink_.WriteAt(0, header.Serialize());
  sink_.Commit();
}

}  // namespace vrk
