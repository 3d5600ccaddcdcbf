// A 16-bit PCM WAV file written block by block: the header is written with
// sizes of 0 first and again with the real sizes at the end (on an output
// that takes no writes back, once, with the largest sizes).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/files.h"

namespace vrk::play {

class WavWriter {
 public:
  WavWriter(OutputSink& sink, int rate, int channels);

  // Appends interleaved stereo frames, clipped to 16 bits; in mono the two
  // sides are averaged.
  void WriteStereo(std::span<const float> interleaved);

  // Writes the final sizes and commits the file.
  void Finish();

  uint64_t frames() const { return frames_; }

 private:
  void WriteHeader(uint32_t data_bytes);

  OutputSink& sink_;
  int rate_;
  int channels_;
  uint64_t frames_ = 0;
  std::vector<uint8_t> buffer_;
};

// The largest PCM data a WAV file can describe (its sizes are 32-bit).
inline constexpr uint64_t kMaxWavDataBytes = 0xFFFFFFFFull - 36;

}  // namespace vrk::play
