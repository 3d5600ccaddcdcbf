// Ping-pong loops unrolled into forward loops, byte for byte: where the
// direction turns for each tracker, 8- and 16-bit frames, tiny loops, data
// that ends at the loop end, and the size limit past which a sample keeps a
// plain forward loop.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "formats/shared/ping_pong.h"

namespace vrk {
namespace {

// Frames 0..n-1 of one byte each, frame k holding 100 + k.
std::vector<uint8_t> Ramp(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{100});
  return v;
}

// The frames of `indices` from Ramp.
std::vector<uint8_t> FramesOf(std::initializer_list<int> indices) {
  std::vector<uint8_t> v;
  for (int i : indices) v.push_back(static_cast<uint8_t>(100 + i));
  return v;
}

struct Case {
  const char* name;
  size_t frames;  // of the channel given
  uint64_t loop_start, loop_end;
  PingPongTurn turn;
  std::vector<uint8_t> expected;
};

TEST(PingPong, UnrollsEachTrackersTurnFrameByFrame) {
  const PingPongTurn xm = PingPongTurn::kPastLoopEnd, it = PingPongTurn::kRepeatLast;
  const Case cases[] = {
      // The frame at the loop end plays once between the runs; frames 13
      // to 15 are never played.
      {"xm", 16, 4, 12, xm, FramesOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 11, 10, 9, 8, 7, 6, 5})},
      // The data ends at the loop end: its last frame plays at the turn.
      {"xm ends at loop end", 12, 4, 12, xm,
       FramesOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11, 11, 10, 9, 8, 7, 6, 5})},
      {"xm from the first frame", 10, 0, 4, xm, FramesOf({0, 1, 2, 3, 4, 3, 2, 1})},
      {"xm one frame", 16, 4, 5, xm, FramesOf({0, 1, 2, 3, 4, 5})},
      {"xm two frames", 16, 4, 6, xm, FramesOf({0, 1, 2, 3, 4, 5, 6, 5})},
      // The loop's last frame plays twice, its first once.
      {"it", 16, 4, 12, it, FramesOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11, 10, 9, 8, 7, 6, 5})},
      {"it ends at loop end", 12, 4, 12, it,
       FramesOf({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11, 10, 9, 8, 7, 6, 5})},
      {"it one frame", 16, 4, 5, it, FramesOf({0, 1, 2, 3, 4})},
      {"it two frames", 16, 4, 6, it, FramesOf({0, 1, 2, 3, 4, 5, 5})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> channel = Ramp(c.frames);
    ASSERT_TRUE(UnrollChannel(channel, 1, c.loop_start, c.loop_end, c.turn));
    EXPECT_EQ(channel, c.expected);
    const std::optional<UnrolledLoop> shape = UnrolledShape(c.loop_start, c.loop_end, c.turn, 1, 1);
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(shape->frames, c.expected.size());
    EXPECT_EQ(shape->loop_start, c.loop_start);
    EXPECT_EQ(shape->loop_end, c.expected.size());
  }
}

// One back-and-forth lasts as long as the trackers play it: twice the loop
// for an Extended Module, one frame less for Impulse Tracker.
TEST(PingPong, CycleLengthFollowsTheTracker) {
  for (uint64_t length = 1; length <= 40; ++length) {
    SCOPED_TRACE(length);
    const auto xm = UnrolledShape(7, 7 + length, PingPongTurn::kPastLoopEnd, 1, 1);
    const auto it = UnrolledShape(7, 7 + length, PingPongTurn::kRepeatLast, 1, 1);
    ASSERT_TRUE(xm && it);
    EXPECT_EQ(xm->loop_end - xm->loop_start, 2 * length);
    EXPECT_EQ(it->loop_end - it->loop_start, 2 * length - 1);
  }
}

TEST(PingPong, SixteenBitFramesMoveAsWholes) {
  // Frame k is the bytes {k, 0x80 | k}: a frame split or swapped shows.
  std::vector<uint8_t> channel;
  for (uint8_t k = 0; k < 8; ++k) {
    channel.push_back(k);
    channel.push_back(static_cast<uint8_t>(0x80 | k));
  }
  std::vector<uint8_t> xm = channel, it = channel;
  ASSERT_TRUE(UnrollChannel(xm, 2, 2, 5, PingPongTurn::kPastLoopEnd));
  ASSERT_TRUE(UnrollChannel(it, 2, 2, 5, PingPongTurn::kRepeatLast));
  EXPECT_EQ(xm, (std::vector<uint8_t>{0, 0x80, 1, 0x81, 2, 0x82, 3, 0x83, 4, 0x84, 5, 0x85, 4, 0x84, 3, 0x83}));
  EXPECT_EQ(it, (std::vector<uint8_t>{0, 0x80, 1, 0x81, 2, 0x82, 3, 0x83, 4, 0x84, 4, 0x84, 3, 0x83}));
  EXPECT_EQ(UnrolledShape(2, 5, PingPongTurn::kPastLoopEnd, 2, 1)->frames, xm.size() / 2);
}

TEST(PingPong, LoopsTheDataDoesNotHoldAreLeftAlone) {
  struct Bad {
    size_t bytes;
    size_t frame_bytes;
    uint64_t loop_start, loop_end;
  };
  const Bad cases[] = {
      {16, 1, 4, 17},  // ends past the data
      {16, 1, 6, 6},   // empty
      {16, 1, 9, 3},   // backwards
      {15, 2, 2, 8},   // the eighth 16-bit frame is cut
      {16, 0, 0, 4},   // no frame size
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.loop_end);
    std::vector<uint8_t> channel = Ramp(c.bytes);
    EXPECT_FALSE(UnrollChannel(channel, c.frame_bytes, c.loop_start, c.loop_end, PingPongTurn::kPastLoopEnd));
    EXPECT_EQ(channel, Ramp(c.bytes));
  }
  EXPECT_FALSE(UnrolledShape(6, 6, PingPongTurn::kRepeatLast, 1, 1));
  EXPECT_FALSE(UnrolledShape(9, 3, PingPongTurn::kPastLoopEnd, 1, 1));
}

// A sample that would grow beyond kMostUnrolledBytes, over both channels of
// a stereo one, keeps a forward loop (the converters fall back to that).
TEST(PingPong, SamplesBeyondTheLimitAreNotUnrolled) {
  struct Limit {
    uint64_t frame_bytes, channels;
  };
  for (const Limit l : {Limit{1, 1}, Limit{2, 1}, Limit{1, 2}, Limit{2, 2}}) {
    SCOPED_TRACE(l.frame_bytes * 10 + l.channels);
    const uint64_t most = kMostUnrolledBytes / (l.frame_bytes * l.channels);
    // Loops from frame 0: an Extended Module's sample grows to twice its
    // loop end, an Impulse Tracker one to one frame less.
    const auto fits = UnrolledShape(0, most / 2, PingPongTurn::kPastLoopEnd, l.frame_bytes, l.channels);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->frames, most);
    EXPECT_FALSE(UnrolledShape(0, most / 2 + 1, PingPongTurn::kPastLoopEnd, l.frame_bytes, l.channels));
    EXPECT_TRUE(UnrolledShape(0, most / 2, PingPongTurn::kRepeatLast, l.frame_bytes, l.channels));
    EXPECT_FALSE(UnrolledShape(0, most / 2 + 1, PingPongTurn::kRepeatLast, l.frame_bytes, l.channels));
    // A loop near the end of a long sample: the frames before it count.
    EXPECT_FALSE(UnrolledShape(most - 10, most - 4, PingPongTurn::kPastLoopEnd, l.frame_bytes, l.channels));
    EXPECT_TRUE(UnrolledShape(most - 10, most - 5, PingPongTurn::kPastLoopEnd, l.frame_bytes, l.channels));
  }
  // Loop points no file can hold do not wrap around.
  EXPECT_FALSE(UnrolledShape(0, UINT64_MAX, PingPongTurn::kPastLoopEnd, 2, 2));
  EXPECT_FALSE(UnrolledShape(UINT64_MAX - 1, UINT64_MAX, PingPongTurn::kRepeatLast, 1, 1));
  std::vector<uint8_t> channel(kMostUnrolledBytes / 2 + 1, 7);
  EXPECT_FALSE(UnrollChannel(channel, 1, 0, channel.size(), PingPongTurn::kPastLoopEnd));
  EXPECT_EQ(channel.size(), kMostUnrolledBytes / 2 + 1);
}

}  // namespace
}  // namespace vrk
