// Playing on a sound device through PortAudio, paced by the clock.
//
// A device takes blocks of sound as fast as it plays them, or (ALSA's null
// device, a device behind a server with a large buffer) far faster. The
// player keeps to the clock itself: it never runs more than a fixed lead
// ahead of the time since it started playing, so it plays in real time on
// any device, and what the clock says has been played is what the view
// shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vrk::play {

// The output devices, as "NUMBER: NAME" lines in the library's order; the
// NUMBER or a part of the NAME chooses one for SoundDevice.
std::vector<std::string> OutputDeviceList();

class SoundDevice {
 public:
  // Opens the device named by `device` (empty: the default device; digits:
  // the device of that number; else the first whose name contains it) for
  // `channels` channels of floating point at `rate` frames per second.
  // Throws FatalError when no such device can play.
  SoundDevice(const std::string& device, int rate, int channels);
  ~SoundDevice();
  SoundDevice(const SoundDevice&) = delete;
  SoundDevice& operator=(const SoundDevice&) = delete;

  // Plays interleaved stereo frames (averaged for one channel); waits first
  // while what was written is more than the lead ahead of the clock. The
  // clock starts with the first block.
  void Write(std::span<const float> stereo);

  // Stops and restarts the clock and the device.
  void Pause();
  void Resume();
  bool paused() const { return paused_; }

  // The frames the clock says have been heard (never more than written).
  uint64_t FramesPlayed() const;
  uint64_t FramesWritten() const { return written_; }
  // True once the clock has reached the end of what was written.
  bool Drained() const { return FramesPlayed() >= written_; }

  // Ends playing: lets the device play out what it holds (Stop), or drops it
  // at once (Abort).
  void Stop();
  void Abort();
  // Drops what was written and not yet heard (a jump, another file): the
  // next block follows what was heard.
  void Flush();

 private:
  using Clock = std::chrono::steady_clock;
  double Elapsed() const;  // seconds of playing since the first block

  void* stream_ = nullptr;  // PaStream
  int rate_;
  int channels_;
  double lead_seconds_ = 0;
  bool started_ = false;
  bool paused_ = false;
  bool running_ = false;
  Clock::time_point start_;
  Clock::time_point paused_at_;
  uint64_t written_ = 0;
  std::vector<float> mono_;
};

}  // namespace vrk::play
