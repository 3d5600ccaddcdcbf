// A ping-pong (back and forth) sample loop carried as a forward loop: the
// sample's frames up to the loop end, then the loop played backwards, and a
// forward loop over one whole back-and-forth.
//
// Where the direction turns differs by tracker, and each played module
// plays it the same way at any pitch:
//   Extended Module: forward over the loop, the frame at the loop end once
//     (the loop's last frame where the data ends there), then backwards
//     down to the frame after the loop start. A back-and-forth lasts twice
//     the loop's frames.
//   Impulse Tracker: forward over the loop, its last frame once more, then
//     backwards down to the frame after the loop start. A back-and-forth
//     lasts twice the loop's frames less one.
// Frames behind those are never played by a looping sample and are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vrk {

enum class PingPongTurn {
  kPastLoopEnd,  // Extended Module
  kRepeatLast,   // Impulse Tracker
};

// The most bytes (over both channels of a stereo sample) a sample may take
// once unrolled. Unrolling holds a sample's data in memory, and this keeps
// what a conversion holds bounded whatever the file claims; a longer one
// keeps a plain forward loop.
inline constexpr uint64_t kMostUnrolledBytes = uint64_t{4} << 20;

// An unrolled sample in frames of one channel.
struct UnrolledLoop {
  uint64_t frames = 0;      // the sample's length
  uint64_t loop_start = 0;  // the forward loop over one back-and-forth
  uint64_t loop_end = 0;
};

// The shape of a sample whose ping-pong loop runs over frames
// [loop_start, loop_end); none when the loop is empty or the unrolled
// sample would exceed kMostUnrolledBytes.
std::optional<UnrolledLoop> UnrolledShape(uint64_t loop_start, uint64_t loop_end, PingPongTurn turn,
                                          uint64_t frame_bytes, uint64_t channels);

// Unrolls one channel in place. `channel` holds its frames of `frame_bytes`
// bytes each, at least up to the loop end (the frame at the loop end too
// where the sample has it); afterwards it holds the unrolled frames, as
// many as UnrolledShape tells. A loop the frames do not hold leaves the
// channel as it is and returns false.
bool UnrollChannel(std::vector<uint8_t>& channel, size_t frame_bytes, uint64_t loop_start,
                   uint64_t loop_end, PingPongTurn turn);

}  // namespace vrk
