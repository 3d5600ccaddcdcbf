#include "play/wav_writer.h"

#include <algorithm>

#include "platform/fatal.h"

namespace vrk::play {

namespace {

void Put16(std::vector<uint8_t>& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
void PutText(std::vector<uint8_t>& b, const char* text) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(text[i]));
}

// Rounds to the nearest 16-bit value, clipping at full scale.
uint16_t ToPcm(float v) {
  const float scaled = std::clamp(v * 32767.0f, -32768.0f, 32767.0f);
  const int pcm = static_cast<int>(scaled + (scaled >= 0 ? 0.5f : -0.5f));
  return static_cast<uint16_t>(pcm);
}

}  // namespace

WavWriter::WavWriter(OutputSink& sink, int rate, int channels)
    : sink_(sink), rate_(rate), channels_(channels) {
  // An output that takes no writes back (a pipe) gets the largest sizes, which
  // readers of a stream take as "up to the end".
  WriteHeader(sink_.CanWriteBack() ? 0 : static_cast<uint32_t>(kMaxWavDataBytes));
}

// RIFF header, "fmt " chunk of 16 bytes (PCM, channels, rate, byte rate,
// block align, 16 bits), then the "data" chunk.
void WavWriter::WriteHeader(uint32_t data_bytes) {
  std::vector<uint8_t> h;
  PutText(h, "RIFF");
  Put32(h, 36 + data_bytes);
  PutText(h, "WAVE");
  PutText(h, "fmt ");
  Put32(h, 16);
  Put16(h, 1);
  Put16(h, static_cast<unsigned>(channels_));
  Put32(h, static_cast<uint32_t>(rate_));
  Put32(h, static_cast<uint32_t>(rate_ * channels_ * 2));
  Put16(h, static_cast<unsigned>(channels_ * 2));
  Put16(h, 16);
  PutText(h, "data");
  Put32(h, data_bytes);
  if (sink_.Position() == 0) {
    sink_.Write(h);
  } else {
    sink_.WriteAt(0, h);
  }
}

void WavWriter::WriteStereo(std::span<const float> interleaved) {
  const size_t frames = interleaved.size() / 2;
  if ((frames_ + frames) * static_cast<uint64_t>(channels_) * 2 > kMaxWavDataBytes) {
    throw FatalError("Error: The rendering is too long for a WAV file!");
  }
  buffer_.resize(frames * static_cast<size_t>(channels_) * 2);
  uint8_t* out = buffer_.data();
  auto put = [&out](uint16_t v) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out += 2;
  };
  for (size_t i = 0; i < frames; ++i) {
    const float l = interleaved[2 * i], r = interleaved[2 * i + 1];
    if (channels_ == 1) {
      put(ToPcm(0.5f * (l + r)));
    } else {
      put(ToPcm(l));
      put(ToPcm(r));
    }
  }
  sink_.Write(buffer_);
  frames_ += frames;
}

void WavWriter::Finish() {
  if (sink_.CanWriteBack()) {
    WriteHeader(static_cast<uint32_t>(frames_ * static_cast<uint64_t>(channels_) * 2));
  }
  sink_.Commit();
}

}  // namespace vrk::play
