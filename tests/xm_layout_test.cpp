// Where the parts of an Extended Module lie, as the converter and the scanner
// both walk them: the header check, the places of patterns, instruments and
// sample data in both layouts, ADPCM data sizes, the chunks behind the data,
// and the sizes of whole and cut corpus modules, against libxmp's reading.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "layout/xm_layout.h"
#include "platform/byte_reader.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "test_util.h"
#include "xm_fixture.h"
#include "xmp_reference.h"

namespace vrk {
namespace {

using test::Xm;
using test::XmInstrument;
using test::XmPattern;
using test::XmSample;
namespace xm = layout::xm;

xm::Layout Walk(std::span<const uint8_t> bytes) {
  MemorySource source(bytes);
  ByteReader in(source);
  return xm::ReadLayout(in);
}

// What the walk makes of bytes: "ok", "cut" (a header reaches past the end)
// or "impossible" (fields that contradict each other).
std::string Outcome(std::span<const uint8_t> bytes) {
  try {
    Walk(bytes);
    return "ok";
  } catch (const layout::LayoutError&) {
    return "impossible";
  } catch (const FatalError&) {
    return "cut";
  }
}

std::vector<uint8_t> Ramp(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

TEST(XmLayout, CheckHeaderTakesWhatTrackersWrite) {
  struct Case {
    const char* what;
    std::function<void(Xm&)> change;
    bool holds;
  };
  const std::vector<Case> cases = {
      {"as FastTracker 2 writes it", [](Xm&) {}, true},
      {"version 0x0102", [](Xm& x) { x.version = 0x0102; }, true},
      {"version 0x0103", [](Xm& x) { x.version = 0x0103; }, true},
      {"version 0x0101", [](Xm& x) { x.version = 0x0101; }, false},
      {"version 0x0200", [](Xm& x) { x.version = 0x0200; }, false},
      {"any tracker name", [](Xm& x) { x.tracker = "*MRHPx produktions*"; }, true},
      {"header with 2 orders", [](Xm& x) { x.header_size = 22; }, true},
      {"header size below its fields", [](Xm& x) { x.header_size = 19; }, false},
      {"no channel", [](Xm& x) { x.channels = 0; }, false},
      {"song length 257", [](Xm& x) { x.song_length = 257; }, false},
      {"257 patterns", [](Xm& x) { x.pattern_count = 257; }, false},
      {"129 instruments", [](Xm& x) { x.instrument_count = 129; }, false},
      {"lower-case signature", [](Xm& x) { x.signature = "Extended module: "; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Xm x;
    x.channels = 6;
    c.change(x);
    std::optional<int> channels = xm::CheckHeader(x.Build());
    EXPECT_EQ(channels.has_value(), c.holds);
    if (channels) {
      EXPECT_EQ(*channels, 6);
    }
  }
  std::vector<uint8_t> no_mark = Xm{}.Build();
  no_mark[37] = 0;
  EXPECT_FALSE(xm::CheckHeader(no_mark));
  EXPECT_FALSE(xm::CheckHeader(std::span(no_mark).first(79)));
}

// The current layout: patterns, then each instrument with its sample headers
// and their data. ADPCM data takes the table and half a byte a frame.
TEST(XmLayout, PlacesOfTheCurrentLayout) {
  Xm x;
  x.patterns = {XmPattern::Cells(4, {{test::XmCell(49, 1)}}, 32), XmPattern{}};
  x.instruments = {
      XmInstrument().Name("two").Sample(XmSample().Data(Ramp(10))).Sample(XmSample().Data(Ramp(7)).Type(0x10)),
      XmInstrument().Name("empty"),
      XmInstrument().Name("adpcm").Sample(XmSample().Mark(0xAD).Length(7).Data(Ramp(16 + 4))),
      XmInstrument().Name("last").Sample(XmSample().Data(Ramp(3))),
  };
  const std::vector<uint8_t> bytes = x.Build();
  const xm::Layout l = Walk(bytes);

  const uint64_t first_pattern = 60 + 276;
  ASSERT_EQ(l.patterns.size(), 2u);
  EXPECT_EQ(l.patterns[0].at, first_pattern);
  EXPECT_EQ(l.patterns[0].rows, 32);
  EXPECT_EQ(l.patterns[0].data_at, first_pattern + 9);
  EXPECT_EQ(l.patterns[0].packed_size, x.patterns[0].packed.size());
  EXPECT_EQ(l.patterns[1].at, first_pattern + 9 + x.patterns[0].packed.size());
  EXPECT_EQ(l.patterns[1].packed_size, 0u);

  ASSERT_EQ(l.instruments.size(), 4u);
  const uint64_t ins0 = l.patterns[1].at + 9;
  EXPECT_EQ(l.instruments[0].at, ins0);
  ASSERT_EQ(l.instruments[0].samples.size(), 2u);
  EXPECT_EQ(l.instruments[0].samples[0].header_at, ins0 + 263);
  EXPECT_EQ(l.instruments[0].samples[1].header_at, ins0 + 263 + 40);
  EXPECT_EQ(l.instruments[0].samples[0].data_at, ins0 + 263 + 80);
  EXPECT_EQ(l.instruments[0].samples[1].data_at, ins0 + 263 + 80 + 10);
  EXPECT_TRUE(l.instruments[0].samples[1].sixteen_bit());
  const uint64_t ins1 = ins0 + 263 + 80 + 17;
  EXPECT_EQ(l.instruments[1].at, ins1);
  EXPECT_TRUE(l.instruments[1].samples.empty());
  const uint64_t ins2 = ins1 + 29;
  EXPECT_EQ(l.instruments[2].at, ins2);
  const xm::SamplePlace& adpcm = l.instruments[2].samples[0];
  EXPECT_TRUE(adpcm.adpcm());
  EXPECT_EQ(adpcm.length, 7u);
  EXPECT_EQ(adpcm.stored, 16u + 4u);
  const uint64_t ins3 = ins2 + 263 + 40 + 20;
  EXPECT_EQ(l.instruments[3].at, ins3);
  EXPECT_EQ(l.data_end, bytes.size());
  EXPECT_EQ(l.end, bytes.size());
  EXPECT_EQ(std::string(l.instruments[3].name.begin(), l.instruments[3].name.begin() + 4), "last");
}

// The old layout: instruments and sample headers first, the patterns with a
// one-byte row count (version 0x0102) or a 16-bit one (0x0103), then every
// sample's data in instrument order.
TEST(XmLayout, PlacesOfTheOldLayout) {
  for (uint16_t version : {uint16_t{0x0102}, uint16_t{0x0103}}) {
    SCOPED_TRACE(version);
    Xm x;
    x.version = version;
    x.patterns = {XmPattern::Cells(4, {{test::XmCell(49, 1)}}, 256), XmPattern{}};
    x.patterns[1].rows = 1;
    x.instruments = {XmInstrument().Sample(XmSample().Data(Ramp(5))).Size(243),
                     XmInstrument().Sample(XmSample().Data(Ramp(6))).Sample(XmSample().Data(Ramp(2)))};
    const std::vector<uint8_t> bytes = x.Build();
    const xm::Layout l = Walk(bytes);
    const uint64_t header_bytes = version == 0x0102 ? 8 : 9;
    const uint64_t ins0 = 60 + 276;
    EXPECT_EQ(l.instruments[0].at, ins0);
    EXPECT_EQ(l.instruments[0].samples[0].header_at, ins0 + 243);
    const uint64_t ins1 = ins0 + 243 + 40;
    EXPECT_EQ(l.instruments[1].at, ins1);
    const uint64_t pattern0 = ins1 + 263 + 80;
    EXPECT_EQ(l.patterns[0].at, pattern0);
    EXPECT_EQ(l.patterns[0].rows, 256);
    EXPECT_EQ(l.patterns[0].data_at, pattern0 + header_bytes);
    EXPECT_EQ(l.patterns[1].rows, 1);
    const uint64_t data = l.patterns[1].at + header_bytes;
    EXPECT_EQ(l.instruments[0].samples[0].data_at, data);
    EXPECT_EQ(l.instruments[1].samples[0].data_at, data + 5);
    EXPECT_EQ(l.instruments[1].samples[1].data_at, data + 11);
    EXPECT_EQ(l.end, bytes.size());
  }
}

// Fields a short instrument header does not hold read as zero; the orders
// are read no further than the header holds them.
TEST(XmLayout, ShortHeadersHoldWhatTheyHold) {
  Xm x;
  x.header_size = 22;
  x.orders = {0, 0};
  x.song_length = 5;
  XmInstrument ins = XmInstrument().Sample(XmSample().Data(Ramp(4))).Map(1, 96, 3).Envelopes(1, 1);
  ins.size = 40;  // name, sample count, and part of the keyboard map
  x.instruments = {ins};
  const xm::Layout l = Walk(x.Build());
  EXPECT_EQ(l.header.orders.size(), 2u);
  EXPECT_EQ(l.instruments[0].keyboard[6], 3);  // map bytes 33 to 39 are inside
  EXPECT_EQ(l.instruments[0].keyboard[7], 0);
  EXPECT_FALSE(l.instruments[0].has_volume_envelope());
  EXPECT_EQ(l.instruments[0].samples[0].header_at, l.instruments[0].at + 40);
}

TEST(XmLayout, ContradictionsAreImpossibleAndCutsAreCut) {
  struct Case {
    const char* what;
    std::function<void(Xm&)> change;
    size_t keep;  // bytes kept of the built module; 0 all
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"a whole module", [](Xm&) {}, 0, "ok"},
      {"version 0x0101", [](Xm& x) { x.version = 0x0101; }, 0, "impossible"},
      {"pattern header of 8 bytes in 0x0104", [](Xm& x) { x.patterns[0].header_length = 8; }, 0,
       "impossible"},
      {"pattern of 1025 rows", [](Xm& x) { x.patterns[0].rows = 1025; }, 0, "impossible"},
      {"instrument header of 28 bytes", [](Xm& x) { x.instruments[0].size = 28; }, 0, "impossible"},
      {"no channels", [](Xm& x) { x.channels = 0; }, 0, "impossible"},
      {"cut inside the pattern header", [](Xm&) {}, 60 + 276 + 5, "cut"},
      {"cut inside the first instrument", [](Xm&) {}, 60 + 276 + 9 + 100, "cut"},
      {"cut inside the sample header", [](Xm&) {}, 60 + 276 + 9 + 29 + 263 + 20, "cut"},
      // The data of the last sample is not read: the walk ends behind it.
      {"cut inside the last sample's data", [](Xm&) {}, 60 + 276 + 9 + 29 + 263 + 40 + 3, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Xm x;
    x.instruments = {XmInstrument(), XmInstrument().Sample(XmSample().Data(Ramp(20)))};
    c.change(x);
    std::vector<uint8_t> bytes = x.Build();
    if (c.keep != 0) {
      ASSERT_LT(c.keep, bytes.size());
      bytes.resize(c.keep);
    }
    EXPECT_EQ(Outcome(bytes), c.outcome);
  }
}

// Chunks behind the data count only when whole: the message, and the
// instrument and song property lists.
TEST(XmLayout, ChunksBehindTheData) {
  auto chunk = [](std::string_view code, std::vector<uint8_t> body, bool u32) {
    test::Bytes b;
    b.Text(code);
    if (u32) {
      b.U32LE(static_cast<uint32_t>(body.size()));
    }
    b.Raw(body);
    return b.data();
  };
  auto property = [](std::string_view code, uint16_t size, size_t times) {
    test::Bytes b;
    b.Text(code).U16LE(size).Fill(size * times, 0x11);
    return b.data();
  };
  auto join = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::vector<uint8_t> text = chunk("text", {'H', 'i', '\r', 'x'}, true);
  const std::vector<uint8_t> xtpm = join({chunk("XTPM", {}, false), property("VE..", 2, 2),
                                          property("PFLG", 1, 2)});
  const std::vector<uint8_t> stpm = join({chunk("STPM", {}, false), property(".BPR", 4, 1),
                                          property("AUTH", 3, 1)});
  struct Case {
    const char* what;
    std::vector<uint8_t> trailer;
    size_t counted;     // bytes of the trailer within the module
    uint32_t message;   // message bytes
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 0, 0},
      {"a message", text, text.size(), 4},
      {"a message and both lists", join({text, xtpm, stpm}), text.size() + xtpm.size() + stpm.size(), 4},
      {"a song list alone", stpm, stpm.size(), 0},
      // A message cut short is part of a module cut short.
      {"a message cut short", std::vector<uint8_t>(text.begin(), text.end() - 1), text.size(), 4},
      {"other bytes behind the module", {0x00, 0x01, 'M', 'Z'}, 0, 0},
      {"a song list, then data that is no entry", join({stpm, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}}),
       stpm.size(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Xm x;
    x.instruments = {XmInstrument().Sample(XmSample().Data(Ramp(9))), XmInstrument()};
    const size_t module_bytes = x.Build().size();
    x.trailer = c.trailer;
    const xm::Layout l = Walk(x.Build());
    EXPECT_EQ(l.data_end, module_bytes);
    EXPECT_EQ(l.end, module_bytes + c.counted);
    EXPECT_EQ(l.message_size, c.message);
    if (c.message != 0) {
      EXPECT_EQ(l.message_at, module_bytes + 8);
    }
  }
}

std::vector<std::string> CorpusXms() { return test::CorpusFiles("xm"); }

// Every corpus module ends where its file ends, and libxmp reads the same
// samples (frames, in instrument order) and pattern rows from the places.
TEST(XmLayoutCorpus, ModulesEndWhereTheirFilesEnd) {
  const std::vector<std::string> files = CorpusXms();
  if (files.empty()) GTEST_SKIP() << "corpus missing";
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    ASSERT_TRUE(xm::CheckHeader(bytes));
    const xm::Layout l = Walk(bytes);
    EXPECT_EQ(l.end, bytes.size());
    EXPECT_EQ(*xm::CheckHeader(bytes), l.header.channels);

    const test::XmpModule ref = test::LoadWithXmp(path);
    ASSERT_TRUE(ref.loaded) << ref.error;
    std::vector<const xm::SamplePlace*> samples;
    for (const xm::InstrumentPlace& ins : l.instruments) {
      for (const xm::SamplePlace& s : ins.samples) samples.push_back(&s);
    }
    ASSERT_EQ(samples.size(), ref.samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      // libxmp reads the two halves of a stereo sample as one mono run, so
      // its frames count both.
      const xm::SamplePlace& s = *samples[i];
      const uint32_t frames = s.length / (s.sixteen_bit() ? 2 : 1);
      EXPECT_EQ(static_cast<int>(frames), ref.samples[i].length) << "sample " << i;
    }
    ASSERT_GE(ref.pattern_rows.size(), l.patterns.size());
    for (size_t p = 0; p < l.patterns.size(); ++p) {
      EXPECT_EQ(l.patterns[p].rows, ref.pattern_rows[p]) << "pattern " << p;
    }
  }
}

// Inside other data (as the scanner meets them), from their first byte on:
// the header holds and the module ends where the file did, whatever follows.
TEST(XmLayoutCorpus, ModulesInsideOtherData) {
  const std::vector<std::string> files = CorpusXms();
  if (files.empty()) GTEST_SKIP() << "corpus missing";
  std::vector<uint8_t> before(3000), after(5000);
  for (size_t i = 0; i < before.size(); ++i) before[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t i = 0; i < after.size(); ++i) after[i] = static_cast<uint8_t>(i * 91 + (i >> 3));
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> module = test::ReadFileBytes(path);
    std::vector<uint8_t> bytes = before;
    bytes.insert(bytes.end(), module.begin(), module.end());
    bytes.insert(bytes.end(), after.begin(), after.end());
    const std::span<const uint8_t> from_module = std::span(bytes).subspan(before.size());
    EXPECT_TRUE(xm::CheckHeader(from_module.first(80)));
    MemorySource source(from_module);
    ByteReader in(source);
    EXPECT_EQ(xm::ModuleSize(in), module.size());
  }
}

// A cut module is a module cut short, never "no module": the walk either
// ends behind the cut (the cut lies in the last sample's data) or finds a
// header past the end.
TEST(XmLayoutCorpus, CutModulesAreCutNotImpossible) {
  const std::vector<std::string> files = CorpusXms();
  if (files.empty()) GTEST_SKIP() << "corpus missing";
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    const xm::Layout whole = Walk(bytes);
    for (size_t keep : {size_t{80}, size_t{300}, size_t{400}, bytes.size() / 3, bytes.size() / 2,
                        static_cast<size_t>(whole.data_end) - 1, bytes.size() - 40}) {
      SCOPED_TRACE(keep);
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(keep));
      const std::string outcome = Outcome(cut);
      EXPECT_NE(outcome, "impossible");
      if (outcome != "ok") continue;
      const xm::Layout l = Walk(cut);
      // Cut inside the data, the module still ends behind its data, beyond
      // the cut; cut inside the chunks behind the data, at least there.
      if (keep < whole.data_end) {
        EXPECT_EQ(l.end, whole.data_end);
        EXPECT_GT(l.end, keep);
      } else {
        EXPECT_GE(l.end, whole.data_end);
      }
    }
  }
}

}  // namespace
}  // namespace vrk
