// The IT modules of the corpus: each converts through the tovrk program to a
// file vrkinfo accepts, and what the conversion holds is checked against
// libxmp's reading of the same module: the orders, the sample sizes, loops
// and data, and the notes of a sample-mode song.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "platform/byte_reader.h"
#include "platform/files.h"
#include "test_util.h"
#include "vrk/periods.h"
#include "xmp_reference.h"

namespace vrk {
namespace {

uint8_t Unmarked(uint8_t note) { return static_cast<uint8_t>(((note - 1) & 0x7F) + 1); }

class ItCorpus : public ::testing::TestWithParam<std::string> {};

// The fields of an IT sample header the checks need.
struct SourceSample {
  uint8_t flags = 0;
  uint8_t global_volume = 64;
  uint32_t sustain_start = 0, sustain_end = 0;  // frames
};

std::vector<SourceSample> SourceSamples(const std::vector<uint8_t>& bytes, bool& sample_mode) {
  MemorySource source(bytes);
  ByteReader in(source);
  in.Seek(32);
  const uint16_t orders = in.U16LE(), instruments = in.U16LE(), samples = in.U16LE();
  in.Seek(44);
  sample_mode = (in.U16LE() & 4) == 0;
  std::vector<SourceSample> out;
  for (uint16_t s = 0; s < samples; ++s) {
    in.Seek(192u + orders + 4u * (instruments + s));
    const uint32_t at = in.U32LE();
    in.Seek(at + 17);
    SourceSample info;
    info.global_volume = in.U8();
    info.flags = in.U8();
    in.Seek(at + 0x40);
    info.sustain_start = in.U32LE();
    info.sustain_end = in.U32LE();
    out.push_back(info);
  }
  return out;
}

// Frame f of VRK sample data at `at`, as a signed value.
int FrameValue(const std::vector<uint8_t>& vrk, size_t at, uint32_t f, bool sixteen) {
  return sixteen ? static_cast<int16_t>((vrk[at + 2 * f] | vrk[at + 2 * f + 1] << 8) ^ 0x8000)
                 : vrk[at + f] - 128;
}

TEST_P(ItCorpus, ConvertsAsLibxmpReadsIt) {
  const std::string path = GetParam();
  if (path.empty()) GTEST_SKIP() << "corpus missing";
  test::TempDir dir;
  const test::CommandResult converted = test::RunCommand({test::TovrkExe(), path, dir / "out.vrk"});
  ASSERT_EQ(converted.status, 0) << converted.err;
  EXPECT_NE(converted.out.find("IT->VRK"), std::string::npos);
  const test::CommandResult shown = test::RunCommand({test::VrkinfoExe(), dir / "out.vrk"});
  EXPECT_EQ(shown.status, 0) << shown.err;

  const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
  const test::Converted r = test::Convert(bytes, ConvertIt);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.vrk, test::ReadFileBytes(dir / "out.vrk"));
  EXPECT_EQ(LayoutFault(r.file, r.vrk.size()), "");

  const test::XmpModule xmp = test::LoadWithXmp(path);
  ASSERT_TRUE(xmp.loaded) << xmp.error;

  // Orders: libxmp keeps the markers; the song ends at the first end marker.
  std::vector<int> theirs;
  for (int o : xmp.orders) {
    if (o == 0xFF) break;
    if (o != 0xFE) theirs.push_back(o);
  }
  // An order that plays its pattern in another channel state names a further
  // form of it behind the stored patterns: the same rows and notes.
  auto notes = [&](size_t p) {
    std::vector<uint8_t> n;
    for (const VrkRow& row : r.file.patterns.at(p).rows) {
      for (const PatternEvent& e : row.events) {
        if (e.has_note) n.push_back(e.note);
      }
      n.push_back(0xFF);
    }
    return n;
  };
  std::vector<int> ours(r.file.orders.begin(), r.file.orders.end());
  ASSERT_EQ(ours.size(), theirs.size());
  const size_t stored = xmp.pattern_rows.size();
  for (size_t k = 0; k < ours.size(); ++k) {
    const size_t form = static_cast<size_t>(ours[k]);
    if (form >= stored && static_cast<size_t>(theirs[k]) < stored) {
      EXPECT_EQ(notes(form), notes(static_cast<size_t>(theirs[k]))) << "order " << k;
      ours[k] = theirs[k];
    }
  }
  EXPECT_EQ(ours, theirs);

  // Samples: frames, loops and data. A sample's own volume scales its data.
  bool sample_mode = false;
  const std::vector<SourceSample> source = SourceSamples(bytes, sample_mode);
  // Samples that notes play backwards have reversed copies behind the
  // module's own.
  const size_t own = std::min(r.file.samples.size(), xmp.samples.size());
  std::vector<uint32_t> reversed_span(own), reversed_loop(own);  // frames
  for (size_t i = 0; i < own; ++i) {
    SCOPED_TRACE("sample " + std::to_string(i + 1));
    const VrkSampleHeader& h = r.file.samples[i];
    const test::XmpSample& x = xmp.samples[i];
    const bool sixteen = (h.Flags & VrkSampleHeader::kSixteenBit) != 0;
    const uint32_t frame_bytes = sixteen ? 2 : 1;
    EXPECT_EQ(sixteen, (x.flags & 1) != 0);  // libxmp's 16-bit flag
    const uint32_t frames = h.Length / frame_bytes;
    const bool sustain = (source[i].flags & 0x20) != 0;
    const bool looped = !sustain && (x.flags & 2) && x.loop_end > x.loop_start;
    // A ping-pong loop is unrolled: the frames up to libxmp's loop end, then
    // the loop backwards from its last frame down to the frame after its
    // start, looped over the whole back-and-forth.
    // A ping-pong sustain loop, which libxmp does not tell, is unrolled
    // alike in place of the loop.
    const bool sustain_ping_pong = sustain && (source[i].flags & 0x80) != 0 &&
                                   source[i].sustain_start < source[i].sustain_end;
    const bool unrolled = (looped && (source[i].flags & 0x40) != 0) || sustain_ping_pong;
    const uint32_t source_start =
        sustain_ping_pong ? source[i].sustain_start : static_cast<uint32_t>(x.loop_start);
    const uint32_t source_end = sustain_ping_pong
                                    ? std::min(source[i].sustain_end, static_cast<uint32_t>(x.length))
                                    : static_cast<uint32_t>(x.loop_end);
    // A reversed copy holds the frames up to the loop end backwards (a
    // sustain loop's where the sample has one), its loop first.
    const bool any_loop = (h.Flags & VrkSampleHeader::kLoops) != 0;
    const uint32_t loop_end = sustain
                                  ? std::min(source[i].sustain_end, static_cast<uint32_t>(x.length))
                                  : static_cast<uint32_t>(x.loop_end);
    const uint32_t loop_start =
        sustain ? source[i].sustain_start : static_cast<uint32_t>(x.loop_start);
    reversed_span[i] = any_loop ? loop_end : static_cast<uint32_t>(x.length);
    reversed_loop[i] = any_loop ? loop_end - loop_start : reversed_span[i];
    if (unrolled) {
      EXPECT_EQ(frames, 2 * source_end - source_start - 1);
      EXPECT_EQ(h.LoopStart / frame_bytes, source_start);
      EXPECT_EQ(h.LoopEnd / frame_bytes, frames);
    } else {
      EXPECT_EQ(frames, static_cast<uint32_t>(x.data.empty() ? 0 : x.length));
    }
    if (looped) {
      EXPECT_TRUE(h.Flags & VrkSampleHeader::kLoops);
      EXPECT_EQ(h.LoopStart / frame_bytes, static_cast<uint32_t>(x.loop_start));
      EXPECT_EQ(h.LoopEnd / frame_bytes, unrolled ? frames : source_end);
    }
    // libxmp writes guard frames for its interpolation behind a loop's end,
    // over frames that a forward loop never plays; those are not compared.
    const uint32_t compared = looped && !unrolled ? std::min(frames, source_end) : frames;
    const size_t at = r.file.sample_data_at[i];
    int differences = 0;
    for (uint32_t f = 0; f < compared; ++f) {
      const uint32_t from = unrolled && f >= source_end ? 2 * source_end - 1 - f : f;
      if (from >= x.data.size()) break;
      differences += FrameValue(r.vrk, at, f, sixteen) !=
                     x.data[from] * std::min<int>(source[i].global_volume, 64) / 64;
    }
    EXPECT_EQ(differences, 0);
  }
  // A copy holds a sample of the module (of the same name) backwards: its
  // first frames are the frames before its loop end (its sustain loop's, or
  // for a release, its other loop's), down to its loop start. Or it holds it
  // forwards with another loop, for a release.
  for (size_t i = own; i < r.file.samples.size(); ++i) {
    SCOPED_TRACE("copy " + std::to_string(i + 1));
    const VrkSampleHeader& h = r.file.samples[i];
    const auto own_end = r.file.samples.begin() + static_cast<std::ptrdiff_t>(own);
    const auto same_name = std::find_if(r.file.samples.begin(), own_end,
                                        [&](const VrkSampleHeader& s) { return s.Name == h.Name; });
    ASSERT_NE(same_name, own_end);
    const size_t j = static_cast<size_t>(same_name - r.file.samples.begin());
    const test::XmpSample& x = xmp.samples[j];
    const bool sixteen = (h.Flags & VrkSampleHeader::kSixteenBit) != 0;
    const uint32_t frames = h.Length / (sixteen ? 2 : 1);
    const size_t at = r.file.sample_data_at[i];
    // The differences from the frames [end - count, end) backwards, or from
    // the first `count` forwards where `end` is 0.
    auto differences = [&](uint32_t end, uint32_t count) {
      int n = 0;
      for (uint32_t f = 0; f < count && f < frames; ++f) {
        const uint32_t from = end > 0 ? end - 1 - f : f;
        if (from >= x.data.size()) break;
        n += FrameValue(r.vrk, at, f, sixteen) !=
             x.data[from] * std::min<int>(source[j].global_volume, 64) / 64;
      }
      return n;
    };
    const uint32_t release_end = static_cast<uint32_t>(x.loop_end);
    const uint32_t release_loop = static_cast<uint32_t>(x.loop_end - x.loop_start);
    EXPECT_TRUE(differences(reversed_span[j], reversed_loop[j]) == 0 ||
                (release_end > 0 && differences(release_end, release_loop) == 0) ||
                differences(0, frames) == 0);
  }

  // In sample mode every note is the source's own, an octave down (VRK's
  // C-4 plays the sample at its rate, as IT's C-5 does). A note that turns
  // in its middle is restarted on its other copy on a row of its own,
  // naming the copy.
  if (sample_mode) {
    for (size_t p = 0; p < r.file.patterns.size() && p < xmp.events.size(); ++p) {
      std::vector<uint8_t> our_notes, their_notes;
      for (size_t k = 0; k < r.file.patterns[p].rows.size(); ++k) {
        const bool theirs_here =
            k < xmp.events[p].size() &&
            std::any_of(xmp.events[p][k].begin(), xmp.events[p][k].end(),
                        [](const test::XmpEvent& e) { return e.note >= 1 && e.note <= 120; });
        for (const PatternEvent& e : r.file.patterns[p].rows[k].events) {
          if (!e.has_note || e.note == kNoNote) continue;
          if (!theirs_here && e.instrument != 0) continue;  // a restart
          our_notes.push_back(Unmarked(e.note));
        }
      }
      for (const auto& row : xmp.events[p]) {
        for (const test::XmpEvent& e : row) {
          if (e.note >= 1 && e.note <= 120) {
            const int n = e.note - 1;
            their_notes.push_back(NoteByte(n / 12 - 1, n % 12));
          }
        }
      }
      EXPECT_EQ(our_notes, their_notes) << "pattern " << p;
    }
  }
}

std::vector<std::string> Modules() {
  std::vector<std::string> files = test::CorpusFiles("it");
  if (files.empty()) files.push_back("");
  return files;
}

INSTANTIATE_TEST_SUITE_P(Corpus, ItCorpus, ::testing::ValuesIn(Modules()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           std::string name = std::filesystem::path(param.param).stem().string();
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name.empty() ? std::string("missing") : name;
                         });

}  // namespace
}  // namespace vrk
