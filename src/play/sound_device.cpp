#include "play/sound_device.h"

#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/fatal.h"

namespace vrk::play {

namespace {

// How far ahead of the clock the player may run, beyond the device's own
// latency: enough to ride out a slow moment, small enough that keys act at
// once.
constexpr double kExtraLead = 0.15;

// The sound libraries below PortAudio (ALSA, JACK) report every device they
// probe and fail to open on standard error. While they probe, that goes to
// /dev/null, so the terminal keeps only what vrkplay itself says.
class QuietErrors {
 public:
  QuietErrors() {
    saved_ = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
  }
  ~QuietErrors() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  int saved_ = -1;
};

// PortAudio started for as long as an object of this class lives.
class Library {
 public:
  Library() {
    QuietErrors quiet;
    error_ = Pa_Initialize();
  }
  ~Library() {
    if (error_ != paNoError) return;
    QuietErrors quiet;
    Pa_Terminate();
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  void Check() const {
    if (error_ != paNoError) {
      throw FatalError(std::string("Error: Cannot start sound output: ") + Pa_GetErrorText(error_));
    }
  }

 private:
  PaError error_;
};

Library& TheLibrary() {
  static Library library;
  library.Check();
  return library;
}

PaDeviceIndex ChooseDevice(const std::string& name) {
  if (name.empty()) {
    const PaDeviceIndex index = Pa_GetDefaultOutputDevice();
    if (index == paNoDevice) throw FatalError("Error: There is no sound device to play on");
    return index;
  }
  const PaDeviceIndex count = Pa_GetDeviceCount();
  const bool number = std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  for (PaDeviceIndex i = 0; i < count; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info == nullptr || info->maxOutputChannels < 1) continue;
    if (number ? name.size() < 6 && std::stoi(name) == i
               : std::strstr(info->name, name.c_str()) != nullptr) {
      return i;
    }
  }
  throw FatalError("Error: No sound device " + name + "; --device list shows them");
}

}  // namespace

std::vector<std::string> OutputDeviceList() {
  TheLibrary();
  std::vector<std::string> lines;
  const PaDeviceIndex standard = Pa_GetDefaultOutputDevice();
  for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info == nullptr || info->maxOutputChannels < 1) continue;
    lines.push_back(std::to_string(i) + ": " + info->name + (i == standard ? " (default)" : ""));
  }
  return lines;
}

SoundDevice::SoundDevice(const std::string& device, int rate, int channels)
    : rate_(rate), channels_(channels) {
  TheLibrary();
  const PaDeviceIndex index = ChooseDevice(device);
  const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
  PaStreamParameters out{};
  out.device = index;
  out.channelCount = channels;
  out.sampleFormat = paFloat32;
  out.suggestedLatency = info->defaultHighOutputLatency;
  PaStream* stream = nullptr;
  PaError error;
  {
    QuietErrors quiet;
    error = Pa_OpenStream(&stream, nullptr, &out, rate, paFramesPerBufferUnspecified, paClipOff,
                          nullptr, nullptr);
  }
  if (error != paNoError) {
    throw FatalError(std::string("Error: Cannot play on ") + info->name + ": " +
                     Pa_GetErrorText(error));
  }
  stream_ = stream;
  const PaStreamInfo* stream_info = Pa_GetStreamInfo(stream);
  lead_seconds_ = (stream_info != nullptr ? stream_info->outputLatency : 0.1) + kExtraLead;
}

SoundDevice::~SoundDevice() {
  if (stream_ == nullptr) return;
  QuietErrors quiet;
  if (running_) Pa_AbortStream(stream_);
  Pa_CloseStream(stream_);
}

double SoundDevice::Elapsed() const {
  if (!started_) return 0;
  const Clock::time_point now = paused_ ? paused_at_ : Clock::now();
  return std::chrono::duration<double>(now - start_).count();
}

uint64_t SoundDevice::FramesPlayed() const {
  const double frames = Elapsed() * rate_;
  return std::min(written_, static_cast<uint64_t>(std::max(frames, 0.0)));
}

void SoundDevice::Write(std::span<const float> stereo) {
  const size_t frames = stereo.size() / 2;
  if (frames == 0) return;
  if (!started_) {
    started_ = true;
    start_ = Clock::now();
  }
  if (!running_ && !paused_) {
    const PaError error = Pa_StartStream(stream_);
    if (error != paNoError) {
      throw FatalError(std::string("Error: Cannot play: ") + Pa_GetErrorText(error));
    }
    running_ = true;
  }
  const double ahead = static_cast<double>(written_) / rate_ - Elapsed();
  if (ahead < -lead_seconds_) {
    // Far behind (the player was held up, or a pause of the device): the
    // clock goes on from what was written, or the next blocks would go out
    // much faster than they play. A short delay is made up instead, so
    // that moments of a busy machine do not add up to a late song.
    start_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-ahead));
  } else if (ahead > lead_seconds_) {
    std::this_thread::sleep_for(std::chrono::duration<double>(ahead - lead_seconds_));
  }
  const float* data = stereo.data();
  if (channels_ == 1) {
    mono_.resize(frames);
    for (size_t i = 0; i < frames; ++i) mono_[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
    data = mono_.data();
  }
  const PaError error = Pa_WriteStream(stream_, data, static_cast<unsigned long>(frames));
  // A moment without sound (the device ran dry) is no reason to stop.
  if (error != paNoError && error != paOutputUnderflowed) {
    throw FatalError(std::string("Error: Cannot play: ") + Pa_GetErrorText(error));
  }
  written_ += frames;
}

void SoundDevice::Pause() {
  if (paused_) return;
  paused_at_ = Clock::now();
  paused_ = true;
  if (running_) {
    Pa_StopStream(stream_);
    running_ = false;
  }
}

void SoundDevice::Resume() {
  if (!paused_) return;
  start_ += Clock::now() - paused_at_;
  paused_ = false;
}

void SoundDevice::Stop() {
  if (!running_) return;
  Pa_StopStream(stream_);
  running_ = false;
}

void SoundDevice::Abort() {
  if (!running_) return;
  Pa_AbortStream(stream_);
  running_ = false;
}

void SoundDevice::Flush() {
  Abort();
  written_ = FramesPlayed();
}

}  // namespace vrk::play
