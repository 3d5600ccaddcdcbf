// The S3M converter on real modules: each converts through the program,
// and what it wrote agrees with an independent read of the same file by
// libxmp. A sweep over cut copies of one module checks that a damaged file
// ends in a valid VRK file or one fatal line.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "test_util.h"
#include "vrk/reader.h"
#include "xmp_reference.h"

#include <xmp.h>

namespace vrk {
namespace {

using test::Converted;

std::vector<std::string> S3mCorpus() { return test::CorpusFiles("s3m"); }

Converted ToVrk(const std::vector<uint8_t>& bytes) {
  return test::Convert(bytes, [](Conversion& c) { ConvertS3m(c); });
}

std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The two Second Reality songs store their packed pattern bytes scrambled for
// the demo's own player (a pattern of 64 rows holds at least 64 zero bytes;
// theirs hold a handful). Any reader decodes noise from them, so only the
// limits of the layout are checked there.
const std::set<std::string> kScrambledPatterns = {"sr_music0.s3m", "sr_music1.s3m"};

// A channel setting of 0 to 15 is a digital channel that is switched on;
// AdLib (16 to 31) and disabled channels carry no events in a VRK file.
bool DigitalChannel(uint8_t setting) { return setting <= 15; }

TEST(S3mCorpus, EveryModuleConvertsThroughTheProgram) {
  const std::vector<std::string> files = S3mCorpus();
  ASSERT_FALSE(files.empty()) << "no S3M corpus at " << test::CorpusDir();
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    test::TempDir dir;
    const std::string out = dir / "out.vrk";
    test::CommandResult run = test::RunCommand({test::TovrkExe(), path, out});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("S3M->VRK"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Conversion complete!"), std::string::npos) << run.out;
    std::vector<uint8_t> vrk = test::ReadFileBytes(out);
    EXPECT_NO_THROW(ReadVrk(vrk));
    // The program writes what the converter writes in memory.
    Converted r = ToVrk(test::ReadFileBytes(path));
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(vrk, r.vrk);
  }
}

// The AdLib song: every instrument record holds synthesizer registers, so
// no sample has data, length or loop, and the one warning says why the
// conversion is silent.
TEST(S3mCorpus, AdlibSongHasNoSampleData) {
  const std::vector<uint8_t> bytes = test::ReadFileBytes(test::CorpusPath("s3m/adlibsp.s3m"));
  ASSERT_FALSE(bytes.empty());
  Converted r = ToVrk(bytes);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.err, "Warning: AdLib instruments are not converted!\n");
  ASSERT_FALSE(r.file.samples.empty());
  for (const VrkSampleHeader& h : r.file.samples) {
    EXPECT_EQ(h.Length, 0u);
    EXPECT_EQ(h.LoopStart, 0u);
    EXPECT_EQ(h.LoopEnd, 0u);
  }
  EXPECT_EQ(r.vrk.size(), r.file.header.SampleDataOffset);
}

TEST(S3mCorpus, AgreesWithLibxmp) {
  for (const std::string& path : S3mCorpus()) {
    SCOPED_TRACE(path);
    test::XmpModule xmp = test::LoadWithXmp(path);
    ASSERT_TRUE(xmp.loaded) << xmp.error;
    const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    ASSERT_GE(bytes.size(), 96u);
    const std::vector<uint8_t> settings(bytes.begin() + 64, bytes.begin() + 96);
    Converted r = ToVrk(bytes);
    ASSERT_TRUE(r.ok) << r.fatal;
    const VrkFile& f = r.file;

    // Orders: libxmp keeps the markers (254 skip, 255 end) and the orders
    // behind the end in its list; the song ends at the first 255 unless a
    // position jump (libxmp's effect 0x0B) names an order behind it.
    const auto end = std::find(xmp.orders.begin(), xmp.orders.end(), 0xFF);
    const int end_at = static_cast<int>(end - xmp.orders.begin());
    bool jumps_behind = false;
    for (const auto& rows : xmp.events) {
      for (const auto& row : rows) {
        for (const test::XmpEvent& e : row) {
          jumps_behind |= (e.fxt == 0x0B && e.fxp >= end_at) || (e.f2t == 0x0B && e.f2p >= end_at);
        }
      }
    }
    std::vector<int> ours(f.orders.begin(), f.orders.end());
    std::vector<int> theirs;
    for (int o : xmp.orders) {
      if (o == 0xFF && !theirs.empty() && !jumps_behind) break;
      if (o != 0xFE && o != 0xFF) theirs.push_back(o);
    }
    EXPECT_EQ(ours, theirs);

    // Patterns, cell by cell on the channels that play digital samples.
    const bool scrambled = kScrambledPatterns.contains(BaseName(path));
    ASSERT_GE(f.patterns.size(), xmp.pattern_rows.size());
    int pitch_offset = -1;
    for (size_t p = 0; p < xmp.pattern_rows.size(); ++p) {
      SCOPED_TRACE(testing::Message() << "pattern " << p);
      const VrkPattern& pattern = f.patterns[p];
      if (scrambled) {
        EXPECT_LE(pattern.rows.size(), 64u);
        continue;
      }
      ASSERT_EQ(pattern.rows.size(), size_t(xmp.pattern_rows[p]));
      for (size_t row = 0; row < pattern.rows.size(); ++row) {
        std::array<const PatternEvent*, 32> cells{};
        for (const PatternEvent& e : pattern.rows[row].events) cells[e.channel] = &e;
        for (size_t ch = 0; ch < size_t(xmp.channels) && ch < 32; ++ch) {
          if (!DigitalChannel(settings[ch])) continue;
          const test::XmpEvent& x = xmp.events[p][row][ch];
          const PatternEvent* e = cells[ch];
          const int note = e != nullptr && e->has_note ? e->note : 0;
          const int ins = e != nullptr && e->has_note ? e->instrument : 0;
          SCOPED_TRACE(testing::Message() << "row " << row << " channel " << ch);
          EXPECT_EQ(ins, x.ins);
          // The volume column is the set-volume entry of the first slot;
          // libxmp stores volume + 1. A note off is libxmp's key off instead.
          int volume = 0;
          if (e != nullptr && e->effect_count > 0 && !e->effects[0].second_slot) {
            volume = e->effects[0].param + 1;
          }
          if (x.note == XMP_KEY_OFF && x.vol == 0) {
            EXPECT_EQ(volume, 1) << "a note off sets volume 0";
          } else {
            EXPECT_EQ(volume, x.vol);
          }
          const bool xmp_note = x.note >= 1 && x.note <= 127;
          ASSERT_EQ(note != 0, xmp_note) << "xmp note " << x.note;
          if (note == 0) continue;
          // libxmp numbers notes in semitones from its own lowest octave: the
          // two scales differ by one offset for the whole song.
          const int v = (note - 1) & 0x7F;
          const int offset = x.note - (12 * (v >> 4) + (v & 0x0F));
          if (pitch_offset < 0) pitch_offset = offset;
          EXPECT_EQ(offset, pitch_offset) << "note " << NoteName(static_cast<uint8_t>(note));
        }
      }
    }

    // Samples: libxmp counts frames, VRK bytes.
    EXPECT_LE(f.samples.size(), xmp.samples.size());
    for (size_t i = 0; i < xmp.samples.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "sample " << i);
      const test::XmpSample& x = xmp.samples[i];
      if (i >= f.samples.size()) {
        EXPECT_EQ(x.length, 0) << "a trimmed sample has no data";
        continue;
      }
      const VrkSampleHeader& s = f.samples[i];
      uint32_t frame = (x.flags & XMP_SAMPLE_16BIT) ? 2 : 1;
      if (s.Flags & VrkSampleHeader::kStereo) frame *= 2;
      EXPECT_EQ(s.Length, uint32_t(x.length) * frame) << "flags " << int(s.Flags);
    }
  }
}

// The sample data libxmp loads, in its signed form: 8-bit samples byte by
// byte, 16-bit ones as 16-bit values.
struct XmpSampleData {
  int length = 0;  // frames
  bool sixteen_bit = false;
  std::vector<int> values;
};

std::vector<XmpSampleData> LoadSampleDataWithXmp(const std::string& path) {
  std::vector<XmpSampleData> out;
  xmp_context ctx = xmp_create_context();
  if (xmp_load_module(ctx, const_cast<char*>(path.c_str())) != 0) {
    xmp_free_context(ctx);
    return out;
  }
  xmp_module_info info{};
  xmp_get_module_info(ctx, &info);
  for (int i = 0; i < info.mod->smp; ++i) {
    const xmp_sample& s = info.mod->xxs[i];
    XmpSampleData d;
    d.length = s.len;
    d.sixteen_bit = (s.flg & XMP_SAMPLE_16BIT) != 0;
    for (int k = 0; s.data != nullptr && k < s.len; ++k) {
      if (d.sixteen_bit) {
        int16_t v;
        std::memcpy(&v, s.data + 2 * k, 2);
        d.values.push_back(v);
      } else {
        d.values.push_back(static_cast<int8_t>(s.data[k]));
      }
    }
    out.push_back(std::move(d));
  }
  xmp_release_module(ctx);
  xmp_free_context(ctx);
  return out;
}

// The 24-bit data position of each instrument record of an S3M file (high
// byte at record byte 13, low 16 bits at 14, in 16-byte units).
std::vector<uint64_t> DataPositions(const std::vector<uint8_t>& bytes) {
  const size_t orders = bytes.at(32), instruments = bytes.at(34);
  std::vector<uint64_t> positions;
  for (size_t i = 0; i < instruments; ++i) {
    const size_t pointer = 96 + orders + 2 * i;
    const size_t record = (bytes.at(pointer) | bytes.at(pointer + 1) << 8) * 16u;
    positions.push_back(
        (uint64_t{bytes.at(record + 13)} << 16 | bytes.at(record + 14) | bytes.at(record + 15) << 8) * 16);
  }
  return positions;
}

TEST(S3mCorpus, SampleDataAgreesWithLibxmp) {
  for (const std::string& path : S3mCorpus()) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    Converted r = ToVrk(bytes);
    ASSERT_TRUE(r.ok) << r.fatal;
    const std::vector<XmpSampleData> xmp = LoadSampleDataWithXmp(path);
    ASSERT_FALSE(xmp.empty());
    const std::vector<uint64_t> positions = DataPositions(bytes);
    for (size_t i = 0; i < r.file.samples.size() && i < xmp.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "sample " << i);
      const VrkSampleHeader& s = r.file.samples[i];
      const uint8_t* data = r.vrk.data() + r.file.sample_data_at[i];
      if (positions.at(i) >= (uint64_t{1} << 20)) {
        // libxmp reads only the low 16 bits of a data position, so data
        // beyond the first MiB is compared with the file itself (these
        // modules store unsigned data, copied unchanged).
        ASSERT_EQ(bytes.at(42), 2) << "unsigned samples expected";
        ASSERT_LE(positions[i] + s.Length, bytes.size());
        EXPECT_TRUE(std::equal(data, data + s.Length, bytes.begin() + static_cast<ptrdiff_t>(positions[i])));
        continue;
      }
      const bool sixteen_bit = (s.Flags & VrkSampleHeader::kSixteenBit) != 0;
      ASSERT_EQ(sixteen_bit, xmp[i].sixteen_bit);
      ASSERT_EQ(xmp[i].values.size(), size_t(xmp[i].length));
      ASSERT_GE(s.Length, uint64_t(xmp[i].length) * (sixteen_bit ? 2 : 1));
      // VRK holds the unsigned form. Of a stereo sample libxmp keeps the
      // first (left) block, which is where the VRK data begins as well. For
      // its interpolation libxmp copies the loop's first frames over the few
      // frames behind the loop end of a looping sample; those are not compared.
      const uint32_t loop_end = s.LoopEnd / (sixteen_bit ? 2 : 1);
      const bool loops = (s.Flags & VrkSampleHeader::kLoops) != 0;
      int mismatches = 0;
      for (size_t k = 0; k < xmp[i].values.size(); ++k) {
        if (loops && k >= loop_end && k < loop_end + 4) continue;
        const int value =
            sixteen_bit ? (data[2 * k] | data[2 * k + 1] << 8) - 32768 : data[k] - 128;
        if (value != xmp[i].values[k] && ++mismatches <= 4) {
          ADD_FAILURE() << "frame " << k << ": " << value << ", libxmp " << xmp[i].values[k];
        }
      }
      EXPECT_EQ(mismatches, 0);
    }
  }
}

// Each cut must end in a valid VRK file (checked by the reader inside
// Convert) or in one fatal line that names what was cut.
void ExpectSoundOutcome(const std::vector<uint8_t>& bytes) {
  Converted r = ToVrk(bytes);
  if (r.ok) return;
  EXPECT_EQ(r.fatal.rfind("Error: ", 0), 0u) << r.fatal;
  EXPECT_EQ(r.err, r.fatal + "\n");
}

TEST(S3mCorpus, TruncatedCopiesEndSoundly) {
  const std::vector<uint8_t> whole = test::ReadFileBytes(test::CorpusPath("s3m/inspiration.s3m"));
  ASSERT_GT(whole.size(), 4096u);
  // Every cut through the header, orders, parapointers and first records,
  // then every 13th byte through patterns and sample data.
  for (size_t size = 0; size < whole.size(); size += size < 1536 ? 1 : 13) {
    SCOPED_TRACE(testing::Message() << "cut at " << size);
    ExpectSoundOutcome(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(size)));
  }
}

TEST(S3mCorpus, DamagedHeaderBytesEndSoundly) {
  const std::vector<uint8_t> whole = test::ReadFileBytes(test::CorpusPath("s3m/loop_st301_mono.s3m"));
  ASSERT_GT(whole.size(), 1024u);
  // Every byte of the header, tables and instrument records set to values
  // that make counts, pointers and lengths extreme.
  for (size_t at = 0; at < 1024; ++at) {
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0xFF}}) {
      SCOPED_TRACE(testing::Message() << "byte " << at << " = " << int(value));
      std::vector<uint8_t> bytes = whole;
      bytes[at] = value;
      Converted r = ToVrk(bytes);
      if (r.ok) continue;
      EXPECT_FALSE(r.fatal.empty());
    }
  }
}

}  // namespace
}  // namespace vrk
