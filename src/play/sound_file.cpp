#include "play/sound_file.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "platform/fatal.h"

namespace vrk::play {

namespace {

bool EndsWithIgnoringCase(std::string_view name, std::string_view tail) {
  if (name.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), name.end() - static_cast<ptrdiff_t>(tail.size()),
                    [](char a, char b) {
                      return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : b);
                    });
}

uint32_t Le32(std::span<const uint8_t> b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void PutLe32(std::span<uint8_t> b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Rounds to the nearest 16-bit value, clipping at full scale.
int16_t ToPcm(float v) {
  const float scaled = std::clamp(v * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<int16_t>(scaled + (scaled >= 0 ? 0.5f : -0.5f));
}

}  // namespace

std::optional<SoundFormat> FormatOfName(std::string_view name) {
  if (EndsWithIgnoringCase(name, ".wav")) return SoundFormat::kWav;
  if (EndsWithIgnoringCase(name, ".flac")) return SoundFormat::kFlac;
  return std::nullopt;
}

std::string_view ExtensionOf(SoundFormat format) {
  return format == SoundFormat::kFlac ? ".flac" : ".wav";
}

// "RIFF" size "WAVE", then chunks of an id and a size, each padded to an
// even length; the sound is the "data" chunk.
void MarkWavStreamSizes(std::span<uint8_t> header) {
  if (header.size() < 12 || std::memcmp(header.data(), "RIFF", 4) != 0 ||
      std::memcmp(header.data() + 8, "WAVE", 4) != 0) {
    return;
  }
  PutLe32(header, 4, 0xFFFFFFFFu);
  size_t at = 12;
  while (at + 8 <= header.size()) {
    if (std::memcmp(header.data() + at, "data", 4) == 0) {
      PutLe32(header, at + 4, static_cast<uint32_t>(0xFFFFFFFFu - at));
      return;
    }
    const uint64_t size = Le32(header, at + 4);
    at += static_cast<size_t>(std::min<uint64_t>(8 + size + (size & 1), header.size()));
  }
}

// The file libsndfile writes, as it sees it: a seekable file of its own, put
// into the sink. Until the first block of sound is in, everything is held
// here, so that a stream's header can be given its stream sizes before it
// goes out; after that a stream drops what libsndfile writes back into the
// part already sent (the final sizes). A failure of the sink is kept to be
// thrown once libsndfile has returned.
struct SoundFileWriter::Output {
  OutputSink& sink;
  bool holding = true;
  bool abandoned = false;  // an unfinished file: nothing more goes out
  std::vector<uint8_t> held;
  uint64_t position = 0;
  uint64_t end = 0;
  uint64_t sent = 0;  // on a stream: bytes passed on that cannot be written again
  std::optional<FatalError> error;

  explicit Output(OutputSink& s) : sink(s) {}

  sf_count_t Write(const uint8_t* data, sf_count_t count) {
    const uint64_t n = static_cast<uint64_t>(count);
    if (error) return 0;
    try {
      if (abandoned) {
        // Dropped.
      } else if (holding) {
        if (held.size() < position + n) held.resize(static_cast<size_t>(position + n));
        std::copy(data, data + n, held.begin() + static_cast<ptrdiff_t>(position));
      } else {
        uint64_t from = position;
        if (!sink.CanWriteBack()) from = std::max(from, std::min(sent, position + n));
        const std::span<const uint8_t> part(data + (from - position),
                                            static_cast<size_t>(position + n - from));
        if (!part.empty()) {
          if (from == sink.Position()) {
            sink.Write(part);
          } else {
            sink.WriteAt(from, part);
          }
        }
      }
    } catch (const FatalError& e) {
      error = e;
      return 0;
    }
    position += n;
    end = std::max(end, position);
    return count;
  }

  // Sends what was held; on a stream, a WAV header first gets its stream
  // sizes.
  void Release(SoundFormat format) {
    holding = false;
    if (!sink.CanWriteBack()) {
      if (format == SoundFormat::kWav) MarkWavStreamSizes(held);
      sent = held.size();
    }
    sink.Write(held);
    held.clear();
    held.shrink_to_fit();
  }

  void ThrowError() {
    if (error) {
      FatalError e = *error;
      error.reset();
      throw e;
    }
  }
};

struct SoundFileWriter::Encoder {
  SNDFILE* file = nullptr;
  SF_VIRTUAL_IO io{};
};

namespace {

template <typename O>
SF_VIRTUAL_IO VirtualIo() {
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void* user) -> sf_count_t {
    return static_cast<sf_count_t>(static_cast<O*>(user)->end);
  };
  io.seek = [](sf_count_t offset, int whence, void* user) -> sf_count_t {
    O& o = *static_cast<O*>(user);
    const sf_count_t base = whence == SEEK_CUR   ? static_cast<sf_count_t>(o.position)
                            : whence == SEEK_END ? static_cast<sf_count_t>(o.end)
                                                 : 0;
    if (base + offset < 0) return -1;
    o.position = static_cast<uint64_t>(base + offset);
    return base + offset;
  };
  // The file is only written; libsndfile reads nothing back from it.
  io.read = [](void*, sf_count_t, void*) -> sf_count_t { return 0; };
  io.write = [](const void* data, sf_count_t count, void* user) -> sf_count_t {
    return static_cast<O*>(user)->Write(static_cast<const uint8_t*>(data), count);
  };
  io.tell = [](void* user) -> sf_count_t {
    return static_cast<sf_count_t>(static_cast<O*>(user)->position);
  };
  return io;
}

}  // namespace

SoundFileWriter::SoundFileWriter(OutputSink& sink, std::string shown, SoundFormat format,
                                 int rate, int channels)
    : shown_(std::move(shown)),
      output_(std::make_unique<Output>(sink)),
      encoder_(std::make_unique<Encoder>()),
      format_(format),
      channels_(channels) {
  encoder_->io = VirtualIo<Output>();
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = (format == SoundFormat::kFlac ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
  encoder_->file = sf_open_virtual(&encoder_->io, SFM_WRITE, &info, output_.get());
  output_->ThrowError();
  if (encoder_->file == nullptr) {
    throw FatalError("Error: Cannot write " + shown_ + ": " + sf_strerror(nullptr));
  }
}

SoundFileWriter::~SoundFileWriter() {
  if (encoder_->file != nullptr) {
    output_->abandoned = true;
    sf_close(encoder_->file);
  }
}

uint64_t SoundFileWriter::max_frames() const {
  if (format_ == SoundFormat::kWav) return kMaxWavDataBytes / (2 * static_cast<uint64_t>(channels_));
  return std::numeric_limits<uint64_t>::max();
}

void SoundFileWriter::WriteStereo(std::span<const float> interleaved) {
  const size_t frames = interleaved.size() / 2;
  if (frames_ + frames > max_frames()) {
    throw FatalError("Error: The rendering is too long for a WAV file!");
  }
  pcm_.resize(frames * static_cast<size_t>(channels_));
  for (size_t i = 0; i < frames; ++i) {
    const float l = interleaved[2 * i], r = interleaved[2 * i + 1];
    if (channels_ == 1) {
      pcm_[i] = ToPcm(0.5f * (l + r));
    } else {
      pcm_[2 * i] = ToPcm(l);
      pcm_[2 * i + 1] = ToPcm(r);
    }
  }
  const sf_count_t done =
      sf_writef_short(encoder_->file, pcm_.data(), static_cast<sf_count_t>(frames));
  output_->ThrowError();
  if (done != static_cast<sf_count_t>(frames)) {
    throw FatalError("Error: Cannot write " + shown_ + ": " + sf_strerror(encoder_->file));
  }
  frames_ += frames;
  if (output_->holding) Release();
}

void SoundFileWriter::Release() {
  try {
    output_->Release(format_);
  } catch (const FatalError&) {
    output_->abandoned = true;
    throw;
  }
}

void SoundFileWriter::Finish() {
  SNDFILE* file = std::exchange(encoder_->file, nullptr);
  const int closed = sf_close(file);
  output_->ThrowError();
  if (closed != 0) throw FatalError("Error: Cannot write " + shown_ + ": " + sf_error_number(closed));
  if (output_->holding) Release();
  output_->sink.Commit();
}

}  // namespace vrk::play
