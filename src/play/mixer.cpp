/*
 * Turns stored sample data into float frames and mixes playing voices into an interleaved stereo
 * buffer. DecodeSample appends one guard frame per channel, and for a loop copies the loop start
 * into the loop-end frame, so interpolation can always read the next frame. A Voice holds a 32.32
 * fixed-point position and step. MixVoice adds the voice's interpolated frames, times its gains,
 * into the buffer, and wraps at the loop end or stops the voice. SoftLimit then bends levels above
 * the knee and records the peak and the count of clipped values in OutputLevel.
 */
#include "play/mixer.h"

#include <algorithm>
#include <cmath>

namespace vrk::play {

namespace {

// 1.0 in 32.32 fixed point.
constexpr uint64_t kOne = uint64_t{1} << 32;

}  // namespace

PlaySample DecodeSample(const VrkSampleHeader& header, std::span<const uint8_t> data) {
  PlaySample s;
  s.c4_rate = header.C4Rate;
  // A header without the volume flag (669) carries no volume: full volume.
  s.volume = (header.Flags & VrkSampleHeader::kHasVolume) ? std::min<uint8_t>(header.Volume, 64)
                                                          : uint8_t{64};
  const bool sixteen = (header.Flags & VrkSampleHeader::kSixteenBit) != 0;
  const bool stereo = (header.Flags & VrkSampleHeader::kStereo) != 0;
  const uint32_t bytes_per_frame = sixteen ? 2 : 1;
  const size_t stored = std::min<size_t>(header.Length, data.size());
  // A stereo sample stores the whole left channel and then the right. For example 1000 bytes of
  // 16-bit stereo give 500 bytes per channel, so 250 frames, with the right channel starting at
  // frame 250.
  const size_t channel_bytes = stereo ? stored / 2 : stored;
  const uint32_t length = static_cast<uint32_t>(channel_bytes / bytes_per_frame);

  auto value = [&](size_t frame) -> float {
    if (sixteen) {
      const size_t at = frame * 2;
      // Unsigned little-endian values are made signed by flipping the top bit. So 0x8000 becomes
      // 0.0 and 0x0000 becomes -1.0; for 8-bit, 128 becomes 0.0.
      const int v = (data[at] | data[at + 1] << 8) ^ 0x8000;
      return static_cast<float>(static_cast<int16_t>(v)) / 32768.0f;
    }
    return static_cast<float>(static_cast<int>(data[frame]) - 128) / 128.0f;
  };

  // The extra zero frame lets interpolation at the last frame read one frame further, fading a
  // sample without a loop toward silence.
  s.frames.resize(size_t{length} + 1, 0.0f);
  for (uint32_t i = 0; i < length; ++i) s.frames[i] = value(i);
  if (stereo && length > 0) {
    s.right.resize(size_t{length} + 1, 0.0f);
    const size_t right_start = channel_bytes / bytes_per_frame;
    for (uint32_t i = 0; i < length; ++i) s.right[i] = value(right_start + i);
  }
  s.length = length;

  // Loop points count bytes of one channel.
  const uint32_t loop_start = header.LoopStart / bytes_per_frame;
  const uint32_t loop_end = std::min(header.LoopEnd / bytes_per_frame, length);
  if ((header.Flags & VrkSampleHeader::kLoops) && loop_start < loop_end) {
    s.loops = true;
    s.loop_start = loop_start;
    s.loop_end = loop_end;
    // Interpolation just before the loop end then blends toward the loop start, as playback will
    // after the wrap.
    s.frames[loop_end] = s.frames[loop_start];
    if (s.stereo()) s.right[loop_end] = s.right[loop_start];
  }
  return s;
}

void Voice::Start(const PlaySample* s, uint32_t frame) {
  // An empty sample or a start at or past the end leaves the voice silent.
  if (s == nullptr || s->empty() || (frame >= s->length)) {
    sample = nullptr;
    return;
  }
  sample = s;
  position = uint64_t{frame} << 32;
}

void Voice::SetRate(double rate_hz, double output_rate) {
  // For example 8363 Hz at an output of 44100 Hz gives a ratio of about 0.19, so each output frame
  // moves about 0.19 of a sample frame.
  const double ratio = rate_hz / output_rate;
  // Far above any useful pitch the step is capped; it never reaches 0.
  const double clamped = std::clamp(ratio, 1.0 / 65536.0, 4096.0);
  step = static_cast<uint64_t>(clamped * static_cast<double>(kOne));
}

void MixVoice(Voice& voice, float* mix, size_t frames) {
  if (voice.step == 0) return;  // no rate set yet: the voice does not move
  while (frames > 0 && voice.sample != nullptr) {
    const PlaySample& s = *voice.sample;
    const uint64_t end = uint64_t{s.loops ? s.loop_end : s.length} << 32;
    if (voice.position >= end) {
      if (!s.loops) {
        voice.sample = nullptr;
        return;
      }
      const uint64_t span = uint64_t{s.loop_end - s.loop_start} << 32;
      // The overshoot past the end is kept, modulo the loop's length. For example a loop of 100 to
      // 200 reached at 205 goes on at 105.
      voice.position = (uint64_t{s.loop_start} << 32) + (voice.position - end) % span;
      continue;
    }
    // Frames until the position passes the end: the inner loop needs no test.
    const uint64_t until_end = (end - voice.position + voice.step - 1) / voice.step;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(frames, until_end));
    if (voice.gain_left == 0 && voice.gain_right == 0) {
      // Silent: only the position moves on.
      voice.position += voice.step * count;
      // The mix holds two floats per frame, left then right.
      mix += 2 * count;
      frames -= count;
      continue;
    }
    const float* f = s.frames.data();
    uint64_t pos = voice.position;
    const uint64_t step = voice.step;
    const float gl = voice.gain_left;
    const float gr = voice.gain_right;
    if (s.stereo()) {
      const float* r = s.right.data();
      for (size_t i = 0; i < count; ++i) {
        const size_t at = static_cast<size_t>(pos >> 32);
        // The low 32 bits are the fraction between frames at and at+1. Since at is below end, and
        // end is at most length, at+1 reaches at most the guard frame.
        const float frac = static_cast<float>(pos & 0xFFFFFFFFu) * (1.0f / 4294967296.0f);
        mix[0] += (f[at] + (f[at + 1] - f[at]) * frac) * gl;
        mix[1] += (r[at] + (r[at + 1] - r[at]) * frac) * gr;
        mix += 2;
        pos += step;
      }
    } else {
      for (size_t i = 0; i < count; ++i) {
        const size_t at = static_cast<size_t>(pos >> 32);
        const float frac = static_cast<float>(pos & 0xFFFFFFFFu) * (1.0f / 4294967296.0f);
        const float v = f[at] + (f[at + 1] - f[at]) * frac;
        mix[0] += v * gl;
        mix[1] += v * gr;
        mix += 2;
        pos += step;
      }
    }
    voice.position = pos;
    frames -= count;
  }
}

void SoftLimit(std::span<float> samples, OutputLevel& level) {
  constexpr float kRoom = 1.0f - kLimiterKnee;
  for (float& v : samples) {
    const float magnitude = std::fabs(v);
    level.peak = std::max(level.peak, magnitude);
    if (magnitude <= kLimiterKnee) continue;
    if (magnitude > 1.0f) ++level.clipped;
    const float bent = kLimiterKnee + kRoom * std::tanh((magnitude - kLimiterKnee) / kRoom);
    v = std::copysign(bent, v);
  }
}

}  // namespace vrk::play
