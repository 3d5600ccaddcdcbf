// The mixing engine: samples decoded to floating point, and voices that play
// them at any rate with linear interpolation and forward loops.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vrk/records.h"

namespace vrk::play {

// One sample of a VRK file, ready to play: frames in -1..1.
struct PlaySample {
  // frames[0..length-1] is the sound (the left side of a stereo sample); one
  // more frame behind the played part (the loop start for a looping sample,
  // silence otherwise) lets the interpolation read frame i + 1 without a test.
  std::vector<float> frames;
  // The right side of a stereo sample, laid out as `frames`; empty for a
  // mono sample.
  std::vector<float> right;
  uint32_t length = 0;  // frames that can play
  bool loops = false;
  uint32_t loop_start = 0;  // frames; loop_start < loop_end <= length when loops
  uint32_t loop_end = 0;
  uint16_t c4_rate = 8363;
  uint8_t volume = 64;  // default volume 0..64

  bool empty() const { return length == 0; }
  bool stereo() const { return !right.empty(); }
};

// Decodes a sample's stored bytes (unsigned 8-bit, or 16-bit little-endian
// with bit 15 flipped; a stereo sample is its left block then its right
// block, and each side plays on its own side of the output) under the rules
// of its header. `data` may be shorter
// than the header says: only the bytes present play.
PlaySample DecodeSample(const VrkSampleHeader& header, std::span<const uint8_t> data);

// A sample playing on one channel. Position and step are 32.32 fixed point in
// frames of the sample.
struct Voice {
  const PlaySample* sample = nullptr;
  uint64_t position = 0;
  uint64_t step = 0;
  float gain_left = 0;
  float gain_right = 0;

  bool active() const { return sample != nullptr; }
  void Stop() { sample = nullptr; }
  // Starts the sample at a frame; a start behind the sample's end is silence.
  void Start(const PlaySample* s, uint32_t frame);
  // Frames per output frame: rate in Hz over the output rate.
  void SetRate(double rate_hz, double output_rate);
};

// Adds `frames` frames of the voice to the interleaved stereo buffer `mix`
// (left, right, left, ...) and moves it on: a mono sample goes to both sides
// by the voice's gains, a stereo sample's left side by the left gain and its
// right side by the right gain; the voice stops at the end of a
// sample that does not loop.
void MixVoice(Voice& voice, float* mix, size_t frames);

// The output stage. Values up to kLimiterKnee pass unchanged; beyond it a
// soft limiter bends them smoothly (with the slope 1 at the knee) towards
// full scale, which they never pass, instead of clipping them.
inline constexpr float kLimiterKnee = 0.9f;

// What the output stage saw: the largest magnitude before the limiter, and
// the values beyond full scale, which a plain conversion would have clipped.
struct OutputLevel {
  float peak = 0;
  uint64_t clipped = 0;
};

void SoftLimit(std::span<float> samples, OutputLevel& level);

}  // namespace vrk::play
