#include "formats/shared/ping_pong.h"

#include <algorithm>

namespace vrk {

namespace {

// Frames after the loop end: the turning frame of an Extended Module, then
// the loop backwards from its last frame down to the frame after its start.
uint64_t BackwardFrames(uint64_t loop_frames, PingPongTurn turn) {
  return turn == PingPongTurn::kPastLoopEnd ? loop_frames : loop_frames - 1;
}

}  // namespace

std::optional<UnrolledLoop> UnrolledShape(uint64_t loop_start, uint64_t loop_end, PingPongTurn turn,
                                          uint64_t frame_bytes, uint64_t channels) {
  if (loop_start >= loop_end || frame_bytes == 0 || channels == 0) return std::nullopt;
  const uint64_t most_frames = kMostUnrolledBytes / (frame_bytes * channels);
  const uint64_t loop_frames = loop_end - loop_start;
  if (loop_end > most_frames || BackwardFrames(loop_frames, turn) > most_frames - loop_end) {
    return std::nullopt;
  }
  UnrolledLoop u;
  u.frames = loop_end + BackwardFrames(loop_frames, turn);
  u.loop_start = loop_start;
  u.loop_end = u.frames;
  return u;
}

bool UnrollChannel(std::vector<uint8_t>& channel, size_t frame_bytes, uint64_t loop_start,
                   uint64_t loop_end, PingPongTurn turn) {
  const uint64_t frames = frame_bytes == 0 ? 0 : channel.size() / frame_bytes;
  if (loop_start >= loop_end || loop_end > frames) return false;
  const std::optional<UnrolledLoop> shape = UnrolledShape(loop_start, loop_end, turn, frame_bytes, 1);
  if (!shape) return false;
  const auto at = [frame_bytes](uint64_t frame) { return static_cast<ptrdiff_t>(frame * frame_bytes); };
  // The frame at the loop end, or the loop's last where the data ends with
  // the loop. Frames behind it are dropped.
  const uint64_t turning = loop_end < frames ? loop_end : loop_end - 1;
  channel.resize(static_cast<size_t>(at(shape->frames)));
  uint64_t to = loop_end;
  const auto append = [&](uint64_t from) {
    if (from != to) {
      std::copy_n(channel.begin() + at(from), frame_bytes, channel.begin() + at(to));
    }
    ++to;
  };
  if (turn == PingPongTurn::kPastLoopEnd) append(turning);
  // Then the loop backwards from its last frame down to the frame after its
  // start.
  for (uint64_t f = loop_end - 1; f > loop_start; --f) append(f);
  return true;
}

}  // namespace vrk
