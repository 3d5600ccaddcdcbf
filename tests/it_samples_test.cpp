// The decoder of compressed IT sample data: bit streams written here by a
// small encoder of the test's own (widths, escapes, blocks), damaged
// streams, and every compressed sample of the corpus against what libxmp
// decodes from the same file.
#include "formats/shared/it_samples.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/byte_reader.h"
#include "platform/files.h"
#include "test_util.h"
#include "xmp_reference.h"

namespace vrk {
namespace {

// Writes fields lowest bit first.
class BitWriter {
 public:
  void Put(uint32_t value, int width) {
    for (int i = 0; i < width; ++i, ++bit_) {
      if (bit_ % 8 == 0) bytes_.push_back(0);
      if (value >> i & 1) bytes_.back() |= static_cast<uint8_t>(1 << (bit_ % 8));
    }
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t bit_ = 0;
};

// Encodes deltas the way the format describes, choosing for each value the
// width the step asks for. A step of width 0 keeps the current width.
struct Step {
  int width;      // the width to change to before the value; 0 = stay
  int32_t delta;  // fits the width
};

class BlockEncoder {
 public:
  explicit BlockEncoder(bool sixteen) : bits_(sixteen ? 16 : 8), width_(bits_ + 1) {}

  void ChangeWidth(int to) {
    const int widest = bits_ + 1;
    // The value naming a new width: one less for widths below the current.
    const uint32_t named = static_cast<uint32_t>(to < width_ ? to : to - 1);
    if (width_ <= 6) {
      out_.Put(1u << (width_ - 1), width_);
      out_.Put(named - 1, bits_ == 16 ? 4 : 3);
    } else if (width_ < widest) {
      const uint32_t top = (bits_ == 16 ? 0xFFFFu : 0xFFu) >> (widest - width_);
      const uint32_t low = top - static_cast<uint32_t>(bits_ / 2);
      out_.Put(low + named, width_);
    } else {
      out_.Put(1u << bits_ | static_cast<uint32_t>(to - 1), width_);
    }
    width_ = to;
  }

  void Value(int32_t delta) {
    const uint32_t mask = width_ > bits_ ? (1u << bits_) - 1 : (1u << width_) - 1;
    out_.Put(static_cast<uint32_t>(delta) & mask, width_);
  }

  void Run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      if (s.width != 0 && s.width != width_) ChangeWidth(s.width);
      Value(s.delta);
    }
  }

  // The block with its length word.
  std::vector<uint8_t> Block() const {
    std::vector<uint8_t> b = {static_cast<uint8_t>(out_.bytes().size()),
                              static_cast<uint8_t>(out_.bytes().size() >> 8)};
    b.insert(b.end(), out_.bytes().begin(), out_.bytes().end());
    return b;
  }

 private:
  int bits_;
  int width_;
  BitWriter out_;
};

// The values a decoder must give: running sums of the deltas, wrapped to the
// sample's bits (and summed again for the 2.15 form).
std::vector<int16_t> Expected(const std::vector<Step>& steps, bool sixteen, bool twice) {
  std::vector<int16_t> out;
  int32_t sum = 0, sum2 = 0;
  for (const Step& s : steps) {
    sum += s.delta;
    sum2 += sum;
    const int32_t v = twice ? sum2 : sum;
    out.push_back(sixteen ? static_cast<int16_t>(v) : static_cast<int16_t>(static_cast<int8_t>(v)));
  }
  return out;
}

std::vector<int16_t> Decode(std::span<const uint8_t> data, uint64_t frames, ItSampleCoding coding,
                            uint64_t* decoded = nullptr, uint64_t* position = nullptr) {
  MemorySource source(data);
  ByteReader in(source);
  std::vector<int16_t> out;
  const uint64_t got = DecodeItChannel(in, frames, coding, out);
  if (decoded) *decoded = got;
  if (position) *position = in.Tell();
  return out;
}

struct StreamCase {
  const char* name;
  bool sixteen;
  bool twice;
  std::vector<Step> steps;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class Streams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Streams, DecodeToTheRunningSumsOfTheirDeltas) {
  const StreamCase& c = GetParam();
  BlockEncoder encoder(c.sixteen);
  encoder.Run(c.steps);
  const std::vector<uint8_t> block = encoder.Block();
  uint64_t decoded = 0, position = 0;
  const std::vector<int16_t> values =
      Decode(block, c.steps.size(), ItSampleCoding{c.sixteen, c.twice}, &decoded, &position);
  EXPECT_EQ(decoded, c.steps.size());
  EXPECT_EQ(values, Expected(c.steps, c.sixteen, c.twice));
  EXPECT_EQ(position, block.size());
}

INSTANTIATE_TEST_SUITE_P(
    ItSamples, Streams,
    ::testing::Values(
        StreamCase{
            "8-bit at the start width", false, false, {{0, 5}, {0, -3}, {0, 127}, {0, -128}}},
        StreamCase{"8-bit sums wrap at 8 bits", false, false, {{0, 120}, {0, 100}, {0, -60}}},
        StreamCase{"8-bit down to each narrow width and back",
                   false,
                   false,
                   {{4, 3}, {4, -8 + 1}, {1, 0}, {2, 1}, {6, -31}, {3, -4 + 1}, {9, 77}}},
        StreamCase{"8-bit middle widths",
                   false,
                   false,
                   {{7, -60}, {8, 100}, {7, 59}, {5, -15}, {8, -124}}},
        StreamCase{"8-bit double delta", false, true, {{0, 4}, {5, 2}, {5, -9}, {7, 40}, {9, -3}}},
        StreamCase{"16-bit at the start width", true, false, {{0, 30000}, {0, -32768}, {0, 1}}},
        StreamCase{"16-bit through narrow and middle widths",
                   true,
                   false,
                   {{6, -31}, {2, 1}, {12, 2000}, {16, -32000}, {7, 50}, {17, 12345}, {3, -3}}},
        StreamCase{"16-bit double delta", true, true, {{0, 1000}, {10, -300}, {10, 200}, {4, 7}}}));

TEST(ItSamples, EachBlockStartsItsSumsAfreshAndHoldsAtMostItsFrames) {
  for (const bool sixteen : {false, true}) {
    SCOPED_TRACE(sixteen ? "16-bit" : "8-bit");
    const size_t per_block = ItBlockFrames(sixteen);
    // Two full blocks and a short one; each value steps by 1, so the sums
    // would run on across blocks if they were not reset.
    std::vector<uint8_t> data;
    std::vector<int16_t> expected;
    for (size_t frames : {per_block, per_block, size_t{10}}) {
      std::vector<Step> steps(frames, Step{0, 1});
      steps.front() = Step{2, 1};  // the narrowest width that holds 1
      BlockEncoder e(sixteen);
      e.Run(steps);
      const std::vector<uint8_t> block = e.Block();
      data.insert(data.end(), block.begin(), block.end());
      const std::vector<int16_t> values = Expected(steps, sixteen, false);
      expected.insert(expected.end(), values.begin(), values.end());
    }
    uint64_t position = 0;
    EXPECT_EQ(Decode(data, expected.size(), ItSampleCoding{sixteen, false}, nullptr, &position),
              expected);
    EXPECT_EQ(position, data.size());
  }
}

TEST(ItSamples, DamagedStreamsGiveWhatTheyHoldAndStop) {
  BlockEncoder e(false);
  e.Run({{0, 1}, {0, 2}, {0, 3}, {0, 4}});
  const std::vector<uint8_t> whole = e.Block();
  const ItSampleCoding coding{false, false};

  // Cut inside the bit stream: the whole values before the cut.
  std::vector<uint8_t> cut(whole.begin(), whole.begin() + 2 + 3);  // 24 bits: two values
  uint64_t decoded = 0;
  EXPECT_EQ(Decode(cut, 4, coding, &decoded), (std::vector<int16_t>{1, 3}));
  EXPECT_EQ(decoded, 2u);

  // A length word counting more than the file holds, or nothing at all.
  EXPECT_TRUE(Decode(std::vector<uint8_t>{0xFF}, 4, coding).empty());
  EXPECT_TRUE(Decode(std::vector<uint8_t>{}, 4, coding).empty());

  // More frames asked for than the blocks hold: the frames there are.
  EXPECT_EQ(Decode(whole, 1000, coding, &decoded), (std::vector<int16_t>{1, 3, 6, 10}));

  // A width change at the widest width naming a width beyond it.
  BitWriter bad;
  bad.Put(1u << 8 | 20, 9);
  bad.Put(0, 16);
  std::vector<uint8_t> block = {static_cast<uint8_t>(bad.bytes().size()), 0};
  block.insert(block.end(), bad.bytes().begin(), bad.bytes().end());
  EXPECT_TRUE(Decode(block, 4, coding, &decoded).empty());
  EXPECT_EQ(decoded, 0u);
}

// libxmp decodes the same samples with a decoder of its own.
TEST(ItSamples, CorpusSamplesDecodeAsLibxmpDecodesThem) {
  const std::vector<std::string> files = test::CorpusFiles("it");
  if (files.empty()) GTEST_SKIP() << "corpus missing";
  int compared = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    const test::XmpModule xmp = test::LoadWithXmp(path);
    ASSERT_TRUE(xmp.loaded) << xmp.error;
    MemorySource source(bytes);
    ByteReader in(source);
    in.Seek(32);
    const uint16_t orders = in.U16LE(), instruments = in.U16LE(), samples = in.U16LE();
    for (uint16_t s = 0; s < samples; ++s) {
      in.Seek(192u + orders + 4u * (instruments + s));
      const uint32_t header = in.U32LE();
      in.Seek(header + 18);
      const uint8_t flags = in.U8();
      in.Seek(header + 46);
      const uint8_t convert = in.U8();
      in.Seek(header + 48);
      const uint32_t frames = in.U32LE();
      in.Seek(header + 72);
      const uint32_t data_at = in.U32LE();
      if (!(flags & 1) || !(flags & 8)) continue;
      SCOPED_TRACE("sample " + std::to_string(s + 1));
      uint64_t decoded = 0;
      const std::vector<int16_t> ours =
          Decode(std::span(bytes).subspan(data_at), frames,
                 ItSampleCoding{(flags & 2) != 0, (convert & 4) != 0}, &decoded);
      EXPECT_EQ(decoded, frames);
      ASSERT_LT(s, xmp.samples.size());
      EXPECT_EQ(ours, xmp.samples[s].data);
      ++compared;
    }
  }
  EXPECT_GT(compared, 0) << "no compressed sample in the corpus";
}

}  // namespace
}  // namespace vrk
