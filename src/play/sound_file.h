// A rendering written as a 16-bit WAV or FLAC file, block by block, into an
// OutputSink. The encoding is libsndfile's; the bytes go through the sink, so
// a regular file still appears only when complete, a link is followed, and a
// pipe is written straight through.
//
// A WAV or FLAC file gives its length in its header, known only at the end.
// An output that can be rewound (a regular file, also standard output sent to
// one) gets the true sizes. A stream cannot take them back: its WAV header
// carries the largest sizes, which readers of a stream take as "up to the
// end", and its FLAC header an unknown length, as that format allows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace vrk::play {

enum class SoundFormat { kWav, kFlac };

// The format a file name asks for by its extension (.wav or .flac, in any
// case), or nothing.
std::optional<SoundFormat> FormatOfName(std::string_view name);
std::string_view ExtensionOf(SoundFormat format);  // ".wav", ".flac"

// The largest PCM data a WAV file can describe (its sizes are 32-bit).
inline constexpr uint64_t kMaxWavDataBytes = 0xFFFFFFFFull - 36;

// Sets the sizes of a WAV header (RIFF, then chunks up to "data") to the
// largest values: the RIFF size 0xFFFFFFFF and the data size what remains of
// it. Bytes that are no WAV header are left as they are.
void MarkWavStreamSizes(std::span<uint8_t> header);

class SoundFileWriter {
 public:
  // `shown` names the output in error lines. Throws FatalError when the
  // encoder cannot start.
  SoundFileWriter(OutputSink& sink, std::string shown, SoundFormat format, int rate, int channels);
  ~SoundFileWriter();
  SoundFileWriter(const SoundFileWriter&) = delete;
  SoundFileWriter& operator=(const SoundFileWriter&) = delete;

  // Appends interleaved stereo frames in -1..1, rounded to 16 bits and
  // clipped; in mono the two sides are averaged. Throws FatalError when the
  // output fails.
  void WriteStereo(std::span<const float> interleaved);

  // Completes the file (the sizes, the FLAC checksum) and commits the sink.
  void Finish();

  uint64_t frames() const { return frames_; }
  // The most frames the file can hold.
  uint64_t max_frames() const;

 private:
  struct Output;
  struct Encoder;

  void Release();

  std::string shown_;
  std::unique_ptr<Output> output_;
  std::unique_ptr<Encoder> encoder_;
  SoundFormat format_;
  int channels_;
  uint64_t frames_ = 0;
  std::vector<int16_t> pcm_;
};

}  // namespace vrk::play
