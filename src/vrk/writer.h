// Writing a VRK file: sections forward from offset 157, the header last.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/byte_reader.h"
#include "platform/console.h"
#include "platform/files.h"
#include "vrk/records.h"

namespace vrk {

// Turns signed 8-bit sample bytes into the unsigned form: inverts bit 7 of
// every byte.
void FlipSignBits(std::span<uint8_t> buffer);

// The same for 16-bit little-endian data: inverts bit 15 of every value, that
// is bit 7 of every high byte. first_is_high says whether buffer[0] is a high
// byte (a chunk that starts at an odd offset of its sample).
void FlipSignBits16(std::span<uint8_t> buffer, bool first_is_high = false);

// How sample data goes from the source to the VRK file.
enum class SampleCoding {
  kCopy,      // unsigned already (or stored as the source has it)
  kSigned8,   // signed 8-bit: FlipSignBits
  kSigned16,  // signed 16-bit little-endian: bit 15 of every value
  kSigned,    // signed, 16-bit when the sample's header says so, else 8-bit
  kDelta8,    // signed 8-bit differences: each byte adds to the value before
              // it (0 before the first), then as kSigned8
};

// Sample data is moved in chunks of at most this many bytes.
inline constexpr size_t kSampleChunk = 16000;

// PanMap from the channel pans: entries from max_channel_used up are 255.
std::array<uint8_t, 32> BuildPanMap(std::span<const uint16_t, 32> channel_pans,
                                    int max_channel_used);

// The index of the last sample kept when empty records (no name, length 0)
// are dropped from the end. When every record is empty, all stay (count - 1);
// no record at all gives 0 (one empty record).
int TrimSamples(std::span<const VrkSampleHeader> headers);

class VrkWriter {
 public:
  // Places the output at offset 157.
  explicit VrkWriter(OutputSink& sink);

  uint32_t Position() const;

  void Write(std::span<const uint8_t> bytes);
  void WriteByte(uint8_t value);
  // Writes over bytes already written, from `offset` on (which with the
  // bytes must lie below Position()).
  void Rewrite(uint32_t offset, std::span<const uint8_t> bytes);

  // Writes records 0..count-1 and remembers where, so that a record can be
  // corrected when its sample data turns out shorter than it says.
  void WriteSampleHeaders(std::span<const VrkSampleHeader> headers);
  void RewriteSampleHeader(int index, const VrkSampleHeader& header);

  // Moves header.Length bytes of sample data from the input's position, in
  // chunks of kSampleChunk. When the input ends early, prints the warning
  // "Warning: Sample data ends early!", cuts length and loop points to the
  // bytes present (in `header` and, if written, in the record of `index`),
  // and returns the bytes moved.
  uint32_t MoveSampleData(ByteReader& in, Console& console, int index, VrkSampleHeader& header,
                          SampleCoding coding);

  // Writes the header at offset 0 and makes the output final.
  void Finish(const VrkHeader& header);

 private:
  OutputSink& sink_;
  uint64_t sample_headers_at_ = 0;
  int sample_headers_written_ = 0;
  std::array<uint8_t, kSampleChunk> chunk_;
};

}  // namespace vrk
