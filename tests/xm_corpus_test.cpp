// The XM converter on real modules: each is recognised and converts through
// the program, and what it wrote agrees with libxmp's own read of the same
// file: the orders, every note and instrument of every stored pattern, and
// the decoded data of every sample. Cut copies convert or stop with one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "convert/recognize.h"
#include "formats/format_table.h"
#include "formats/formats.h"
#include "formats/xm/envelope.h"
#include "layout/xm_layout.h"
#include "platform/byte_reader.h"
#include "platform/files.h"
#include "test_util.h"
#include "tracker_compare.h"
#include "vrk/effects.h"
#include "vrk/reader.h"
#include "xmp_reference.h"

#include <xmp.h>

namespace vrk {
namespace {

using test::Converted;

std::vector<std::string> XmCorpus() { return test::CorpusFiles("xm"); }

Converted ToVrk(const std::vector<uint8_t>& bytes) {
  return test::Convert(bytes, [](Conversion& c) { ConvertXm(c); });
}

layout::xm::Layout LayoutOf(const std::vector<uint8_t>& bytes) {
  MemorySource source(bytes);
  ByteReader in(source);
  return layout::xm::ReadLayout(in);
}

// A corpus module, its conversion, libxmp's read and the places of its parts.
struct Case {
  std::vector<uint8_t> bytes;
  Converted r;
  test::XmpModule xmp;
  layout::xm::Layout layout;
};

Case Load(const std::string& path) {
  Case c;
  c.bytes = test::ReadFileBytes(path);
  c.r = ToVrk(c.bytes);
  EXPECT_TRUE(c.r.ok) << c.r.fatal;
  c.xmp = test::LoadWithXmp(path);
  EXPECT_TRUE(c.xmp.loaded) << c.xmp.error;
  c.layout = LayoutOf(c.bytes);
  return c;
}

// What each VRK record stands for: the instrument (1-based) it belongs to
// and its sample (none for an instrument without samples), in order.
struct Record {
  int instrument = 0;
  const layout::xm::SamplePlace* sample = nullptr;
};

std::vector<Record> Records(const layout::xm::Layout& l) {
  std::vector<Record> records;
  for (size_t i = 0; i < l.instruments.size(); ++i) {
    const auto& samples = l.instruments[i].samples;
    if (samples.empty()) records.push_back(Record{static_cast<int>(i + 1), nullptr});
    for (const auto& s : samples) records.push_back(Record{static_cast<int>(i + 1), &s});
  }
  return records;
}

// The octaves a record's notes were raised by: its rate was lowered as many
// to fit 16 bits.
int OctavesRaised(const Record& record, const VrkSampleHeader& header) {
  if (record.sample == nullptr) return 0;
  const double rate =
      8363.0 * std::exp2((record.sample->relative_note + record.sample->finetune / 128.0) / 12.0);
  return static_cast<int>(std::lround(std::log2(rate / header.C4Rate)));
}

TEST(XmCorpus, EveryModuleIsRecognisedAndConvertsThroughTheProgram) {
  const std::vector<std::string> files = XmCorpus();
  ASSERT_FALSE(files.empty()) << "no XM corpus at " << test::CorpusDir();
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    MemorySource source(bytes);
    ByteReader in(source);
    EXPECT_EQ(DetectFormat(in, path), kFormatXm);

    test::TempDir dir;
    const std::string out = dir / "out.vrk";
    const test::CommandResult run = test::RunCommand({test::TovrkExe(), path, out});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("XM->VRK"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Conversion complete!"), std::string::npos) << run.out;
    const std::vector<uint8_t> vrk = test::ReadFileBytes(out);
    const test::CommandResult info = test::RunCommand({test::VrkinfoExe(), out});
    EXPECT_EQ(info.status, 0) << info.err;
    // The program writes what the converter writes in memory, and the
    // sections fill the file.
    const Converted r = ToVrk(bytes);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(vrk, r.vrk);
    EXPECT_EQ(LayoutFault(r.file, r.vrk.size()), "");
  }
}

// Orders: as many as libxmp plays, each the pattern libxmp names, or a copy
// of it (a pattern begun late after a loop, or one that jumps to the restart
// order), or the empty pattern for a pattern the module does not store.
TEST(XmCorpus, OrdersAgreeWithLibxmp) {
  for (const std::string& path : XmCorpus()) {
    SCOPED_TRACE(path);
    const Case c = Load(path);
    ASSERT_TRUE(c.r.ok && c.xmp.loaded);
    const Converted& r = c.r;
    const test::XmpModule& xmp = c.xmp;
    const layout::xm::Layout& l = c.layout;
    const size_t stored = l.patterns.size();
    ASSERT_EQ(r.file.orders.size(), xmp.orders.size());
    for (size_t k = 0; k < xmp.orders.size(); ++k) {
      SCOPED_TRACE(k);
      const size_t want = static_cast<size_t>(xmp.orders[k]);
      const size_t got = r.file.orders[k];
      if (got == want) continue;
      ASSERT_GE(got, stored) << "a stored pattern other than libxmp's";
      if (want >= stored) continue;  // libxmp's own empty pattern
      EXPECT_LE(r.file.patterns[got].rows.size(), static_cast<size_t>(xmp.pattern_rows[want]));
    }
  }
}

// Every cell of every stored pattern: a note where libxmp has one, of the
// same pitch (an octave higher where its sample's rate was lowered to fit 16
// bits), a key-off where libxmp has one (the note silenced), and a named
// instrument's note played by a record of that instrument.
TEST(XmCorpus, NotesAndInstrumentsAgreeWithLibxmp) {
  for (const std::string& path : XmCorpus()) {
    SCOPED_TRACE(path);
    const Case c = Load(path);
    ASSERT_TRUE(c.r.ok && c.xmp.loaded);
    const Converted& r = c.r;
    const test::XmpModule& xmp = c.xmp;
    const layout::xm::Layout& l = c.layout;
    const std::vector<Record> records = Records(l);
    int notes = 0, key_offs = 0, targets = 0;
    for (size_t p = 0; p < l.patterns.size(); ++p) {
      const VrkPattern& pattern = r.file.patterns.at(p);
      ASSERT_EQ(pattern.rows.size(), static_cast<size_t>(xmp.pattern_rows.at(p)));
      int record = -1;  // of the channel's last note
      // The instrument last named on each channel in the pattern (0: none yet).
      std::vector<int> named(static_cast<size_t>(xmp.channels), 0);
      for (size_t row = 0; row < pattern.rows.size(); ++row) {
        for (size_t ch = 0; ch < static_cast<size_t>(xmp.channels); ++ch) {
          SCOPED_TRACE(testing::Message() << "pattern " << p << " row " << row << " channel " << ch);
          const test::XmpEvent& want = xmp.events[p][row][ch];
          if (want.ins != 0 && want.note != XMP_KEY_OFF) named[ch] = want.ins;
          const PatternEvent* got = nullptr;
          for (const PatternEvent& e : pattern.rows[row].events) {
            if (e.channel == ch) got = &e;
          }
          // The note of a tone portamento where nothing plays is a target
          // alone and sounds nowhere: its event carries no note.
          const bool target = want.fxt == 0x03 || want.fxt == 0x05 || want.f2t == 0x03 ||
                              want.f2t == 0x05;
          if (want.note >= 1 && want.note <= 127 && target && (got == nullptr || got->note == 0)) {
            ++targets;
          } else if (want.note >= 1 && want.note <= 127) {
            ASSERT_TRUE(got != nullptr && got->has_note && got->note != 0);
            ++notes;
            if (got->instrument != 0) record = got->instrument - 1;
            if (want.ins != 0) {
              ASSERT_NE(got->instrument, 0);
              ASSERT_LT(static_cast<size_t>(record), records.size());
              EXPECT_EQ(records[static_cast<size_t>(record)].instrument, want.ins);
            }
            const int raised = record >= 0 && static_cast<size_t>(record) < r.file.samples.size()
                                   ? OctavesRaised(records[static_cast<size_t>(record)],
                                                   r.file.samples[static_cast<size_t>(record)])
                                   : 0;
            EXPECT_EQ(test::tracker::XmpNoteOf(got->note) - 12 * raised, want.note);
          } else if (want.note == XMP_KEY_OFF) {
            // A key-off releases a followed volume envelope, where the rows'
            // volumes take the note down; any other silences the note.
            const int ins = named[ch];
            const bool followed =
                ins == 0 ? std::any_of(l.instruments.begin(), l.instruments.end(),
                                       [](const auto& i) { return xm::TickEnvelope::Of(i.volume_envelope, i.volume_envelope_flags).has_value(); })
                         : static_cast<size_t>(ins) <= l.instruments.size() &&
                               xm::TickEnvelope::Of(l.instruments[static_cast<size_t>(ins) - 1].volume_envelope,
                                                    l.instruments[static_cast<size_t>(ins) - 1].volume_envelope_flags)
                                   .has_value();
            bool silenced = false, cut = false;
            for (int i = 0; got != nullptr && i < got->effect_count && i < 2; ++i) {
              const EffectEntry& e = got->effects[i];
              cut = cut || (e.code == effect::kExtended && (e.param >> 4) == effect::kNoteCut);
              silenced = silenced || cut || (e.code == effect::kSetVolume && e.param == 0);
            }
            if (followed) {
              EXPECT_FALSE(cut);
            } else {
              EXPECT_TRUE(silenced);
            }
            ++key_offs;
          } else if (got != nullptr) {
            EXPECT_TRUE(!got->has_note || got->note == 0);
          }
        }
      }
    }
    EXPECT_GT(notes, 0);
    EXPECT_LE(targets, notes / 20);
    if (path.find("roadblas") != std::string::npos) {
      EXPECT_EQ(key_offs, 25);
    }
  }
}

// The decoded data of every sample (delta coded, ADPCM) against libxmp's,
// a ping-pong loop's unrolled frames against the frames they repeat.
// libxmp reads a stereo sample's two halves as one mono run coded throughout,
// so only the left half, which both begin with, is compared.
TEST(XmCorpus, SampleDataAgreesWithLibxmp) {
  for (const std::string& path : XmCorpus()) {
    SCOPED_TRACE(path);
    const Case c = Load(path);
    ASSERT_TRUE(c.r.ok);
    const Converted& r = c.r;
    const layout::xm::Layout& l = c.layout;
    const std::vector<test::XmpSample>& xmp = c.xmp.samples;
    // libxmp lists the samples of the instruments that have any.
    size_t next = 0, record = 0;
    int compared = 0;
    for (const layout::xm::InstrumentPlace& ins : l.instruments) {
      if (ins.samples.empty()) {
        ++record;
        continue;
      }
      for (size_t j = 0; j < ins.samples.size(); ++j, ++record, ++next) {
        SCOPED_TRACE(testing::Message() << "record " << record);
        ASSERT_LT(next, xmp.size());
        ASSERT_LT(record, r.file.samples.size());
        const VrkSampleHeader& s = r.file.samples[record];
        const bool sixteen_bit = (s.Flags & VrkSampleHeader::kSixteenBit) != 0;
        const bool stereo = (s.Flags & VrkSampleHeader::kStereo) != 0;
        ASSERT_EQ(sixteen_bit, (xmp[next].flags & XMP_SAMPLE_16BIT) != 0);
        const size_t frames = s.Length / (sixteen_bit ? 2 : 1) / (stereo ? 2 : 1);
        const uint8_t* data = r.vrk.data() + r.file.sample_data_at[record];
        // libxmp copies a loop's first frames behind its end for its
        // interpolation, and rewrites all frames behind a ping-pong loop;
        // those frames are not compared.
        const size_t loop_end = s.LoopEnd / (sixteen_bit ? 2 : 1);
        const bool loops = (s.Flags & VrkSampleHeader::kLoops) != 0;
        const bool ping_pong = ins.samples[j].loop() > layout::xm::kForwardLoop;
        // A ping-pong loop is unrolled: the frames up to libxmp's loop end,
        // the frame at the loop end, then the loop backwards down to the
        // frame after its start, looped over the whole back-and-forth.
        const size_t source_start = static_cast<size_t>(xmp[next].loop_start);
        const size_t source_end = static_cast<size_t>(xmp[next].loop_end);
        const bool unrolled = ping_pong && loops && !stereo;
        if (unrolled) {
          EXPECT_EQ(s.LoopStart / (sixteen_bit ? 2 : 1), source_start);
          EXPECT_EQ(loop_end, 2 * source_end - source_start);
          EXPECT_EQ(frames, loop_end);
        } else {
          ASSERT_LE(frames, xmp[next].data.size());
        }
        int mismatches = 0;
        for (size_t k = 0; k < frames; ++k) {
          size_t from = k;
          if (unrolled && k == source_end) continue;  // libxmp rewrote it
          if (unrolled && k > source_end) from = 2 * source_end - k;
          if (!unrolled && loops && k >= loop_end && (ping_pong || k < loop_end + 4)) continue;
          ASSERT_LT(from, xmp[next].data.size());
          const int value = sixteen_bit ? (data[2 * k] | data[2 * k + 1] << 8) - 32768 : data[k] - 128;
          if (value != xmp[next].data[from] && ++mismatches <= 3) {
            ADD_FAILURE() << "frame " << k << ": " << value << ", libxmp " << xmp[next].data[from];
          }
        }
        EXPECT_EQ(mismatches, 0);
        compared += frames > 0;
      }
    }
    EXPECT_GT(compared, 0);
  }
}

// Cut copies end in a valid VRK file or one fatal line. A cut inside sample
// data that nothing but sample data follows still converts.
TEST(XmCorpus, CutCopiesConvertOrStopWithOneLine) {
  int cut_in_data = 0;
  for (const std::string& path : XmCorpus()) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    test::tracker::ExpectTruncationsAreClean(bytes, [](Conversion& c) { ConvertXm(c); }, 700,
                                             bytes.size() / 37 + 1);
    const layout::xm::Layout l = LayoutOf(bytes);
    const layout::xm::SamplePlace* last = nullptr;
    uint64_t headers_end = 0;
    for (const auto& ins : l.instruments) {
      for (const auto& s : ins.samples) {
        headers_end = std::max(headers_end, s.header_at + 40);
        if (s.stored != 0) last = &s;
      }
      headers_end = std::max(headers_end, ins.at + ins.size);
    }
    if (last == nullptr || last->data_at + last->stored != l.data_end || last->data_at < headers_end) {
      continue;
    }
    const size_t keep = static_cast<size_t>(last->data_at + last->stored / 2);
    const Converted r = ToVrk(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(keep)));
    EXPECT_TRUE(r.ok) << r.fatal;
    EXPECT_NE(r.err.find("Warning: Sample data ends early!"), std::string::npos);
    ++cut_in_data;
  }
  EXPECT_GE(cut_in_data, 2);
}

}  // namespace
}  // namespace vrk
