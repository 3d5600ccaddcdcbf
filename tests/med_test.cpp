// The MED converter on small MMD0/MMD1 modules built byte by byte (identifier,
// expansion structure, sample records, trimming, notes, commands, blocks,
// pans, console lines, damaged files), and on the real modules of the corpus
// checked against libxmp's reading of the same files.
#include <gtest/gtest.h>
#include <xmp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "platform/byte_reader.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "play/song_player.h"
#include "test_util.h"
#include "vrk/effects.h"
#include "vrk/periods.h"
#include "vrk/reader.h"
#include "vrk/writer.h"
#include "xmp_reference.h"

namespace vrk {
namespace {

using test::Bytes;
using test::Converted;

// ---------------------------------------------------------------------------
// A MED module in the making. Build() lays the structures out as
//   0     module header (52 bytes)
//   52    song structure (788 bytes)
//   840   sample table, block table, blocks, samples, expansion structure,
//         annotation, sample extension table, sample information table
// and records where each one went, so that a test can damage one offset.

struct MedSample {
  MedSample(uint16_t start_words = 0, uint16_t length_words = 0, uint8_t vol = 64,
            std::vector<uint8_t> bytes = {}, bool in_table = true, uint16_t type_word = 0,
            std::string info_name = {}, uint8_t fine = 0)
      : repeat_start(start_words), repeat_length(length_words), volume(vol),
        data(std::move(bytes)), stored(in_table), type(type_word), name(std::move(info_name)),
        finetune(fine) {}

  uint16_t repeat_start = 0;   // words
  uint16_t repeat_length = 0;  // words
  uint8_t volume = 64;
  std::vector<uint8_t> data;   // signed bytes as stored
  bool stored = true;          // false: sample table entry 0
  uint16_t type = 0;
  std::string name;            // sample information record (32 bytes)
  uint8_t finetune = 0;        // sample extension record byte 3
  int8_t transpose = 0;        // semitones, sample entry byte 7
};

struct MedBlock {
  int channels = 4;
  int lines = 64;
  std::vector<uint8_t> cells;  // lines * channels cells, zero until set

  // A cell of 3 bytes (MMD0) or 4 bytes (MMD1): pass as many as the layout has.
  MedBlock& Cell(int row, int ch, std::vector<uint8_t> bytes) {
    size_t size = bytes.size();
    size_t at = (static_cast<size_t>(row) * static_cast<size_t>(channels) + static_cast<size_t>(ch)) * size;
    if (cells.size() < static_cast<size_t>(lines * channels) * size) {
      cells.resize(static_cast<size_t>(lines * channels) * size, 0);
    }
    std::copy(bytes.begin(), bytes.end(), cells.begin() + static_cast<std::ptrdiff_t>(at));
    return *this;
  }
};

struct MedLayout {
  size_t song = 0, sample_table = 0, block_table = 0, expansion = 0, annotation = 0,
         extension_table = 0, info_table = 0;
  std::vector<size_t> blocks, samples;
};

struct MedSong {
  std::string id = "MMD0";
  std::vector<MedSample> samples = {MedSample{}};
  std::vector<MedBlock> blocks = {MedBlock{}};
  std::vector<uint8_t> orders = {0};
  uint8_t ticks_per_line = 6;
  uint8_t master_volume = 64;
  uint16_t tempo = 33;  // default tempo; 33 is 125 beats per minute
  int8_t transpose = 0;  // S + 766, semitones added to every note
  uint8_t flags = 0;    // S + 767: 0x10 hex volumes, 0x40 8-channel mode
  uint8_t flags2 = 0;   // S + 768: 0x20 BPM mode, bits 0-4 lines per beat - 1
  bool expansion = false;
  std::optional<std::string> annotation;  // needs expansion
  bool sample_info = false;               // names, needs expansion
  bool sample_extension = false;          // fine-tunes, needs expansion
  uint16_t extension_size = 4;            // bytes per extension record
  // MMD2 and MMD3: the play sequences and the sections that name them; by
  // default one sequence of `orders` played once.
  std::vector<std::vector<uint16_t>> play_sequences;
  std::vector<uint16_t> sections = {0};

  // MMD1 blocks, also in MMD2 and MMD3.
  bool mmd1() const { return id == "MMD1" || sectioned(); }
  bool sectioned() const { return id == "MMD2" || id == "MMD3"; }

  Bytes Build(MedLayout* layout_out = nullptr) const {
    MedLayout l;
    Bytes b;
    b.At(0).Text(id, 4);
    l.song = 52;
    for (size_t i = 0; i < samples.size() && i < 63; ++i) {
      b.At(l.song + 8 * i).U16BE(samples[i].repeat_start).U16BE(samples[i].repeat_length);
      b.At(l.song + 8 * i + 6).U8(samples[i].volume).U8(static_cast<uint8_t>(samples[i].transpose));
    }
    b.At(l.song + 504).U16BE(static_cast<unsigned>(blocks.size()));
    std::vector<std::vector<uint16_t>> sequences = play_sequences;
    if (sequences.empty()) sequences.push_back(std::vector<uint16_t>(orders.begin(), orders.end()));
    if (sectioned()) {
      // Their tables follow the block table (see below).
      b.At(l.song + 506).U16BE(static_cast<unsigned>(sections.size()));
      b.At(l.song + 522).U16BE(static_cast<unsigned>(sequences.size()));
    } else {
      b.At(l.song + 506).U16BE(static_cast<unsigned>(orders.size()));
      for (size_t k = 0; k < orders.size() && k < 256; ++k) b.At(l.song + 508 + k).U8(orders[k]);
    }
    b.At(l.song + 764).U16BE(tempo).U8(static_cast<uint8_t>(transpose));
    b.At(l.song + 767).U8(flags).U8(flags2).U8(ticks_per_line).Fill(16, 64);  // track volumes
    b.At(l.song + 786).U8(master_volume);
    b.At(l.song + 787).U8(static_cast<unsigned>(samples.size()));

    l.sample_table = 840;
    l.block_table = l.sample_table + 4 * std::max<size_t>(samples.size(), 1);
    size_t at = l.block_table + 4 * blocks.size();
    if (sectioned()) {
      b.At(l.song + 512).U32BE(static_cast<uint32_t>(at));
      b.At(at);
      for (uint16_t section : sections) b.U16BE(section);
      const size_t table = b.pos();
      b.At(l.song + 508).U32BE(static_cast<uint32_t>(table));
      at = table + 4 * sequences.size();
      for (size_t i = 0; i < sequences.size(); ++i) {
        b.At(table + 4 * i).U32BE(static_cast<uint32_t>(at));
        b.At(at).Text("sequence", 32).Fill(8, 0).U16BE(static_cast<unsigned>(sequences[i].size()));
        for (uint16_t entry : sequences[i]) b.U16BE(entry);
        at = b.pos();
      }
    }
    for (const MedBlock& block : blocks) {
      l.blocks.push_back(at);
      b.At(at);
      if (mmd1()) {
        b.U16BE(static_cast<unsigned>(block.channels)).U16BE(static_cast<unsigned>(block.lines - 1));
        b.U32BE(0);
      } else {
        b.U8(static_cast<unsigned>(block.channels)).U8(static_cast<unsigned>(block.lines - 1));
      }
      size_t cell_bytes = static_cast<size_t>(block.lines * block.channels) * (mmd1() ? 4 : 3);
      std::vector<uint8_t> cells = block.cells;
      cells.resize(cell_bytes, 0);
      b.Raw(cells);
      at = b.pos();
    }
    for (const MedSample& s : samples) {
      if (!s.stored) {
        l.samples.push_back(0);
        continue;
      }
      l.samples.push_back(at);
      b.At(at).U32BE(static_cast<uint32_t>(s.data.size())).U16BE(s.type).Raw(s.data);
      at = b.pos();
    }
    if (expansion) {
      l.expansion = at;
      at += 40;
      if (annotation) {
        l.annotation = at;
        b.At(at).Text(*annotation);
        at = b.pos();
      }
      if (sample_extension) {
        // Records too short for a fine-tune are followed by bytes that look
        // like the first sample's, which must not be taken for it.
        l.extension_table = at;
        const size_t size = extension_size;
        for (size_t i = 0; i < samples.size(); ++i) {
          b.At(at + size * i);
          if (size > 3) b.Fill(3, 0xEE).U8(samples[i].finetune).Fill(size - 4, 0xEE);
        }
        if (size < 4) b.At(at + size * samples.size()).Fill(4, samples.empty() ? 0 : samples[0].finetune);
        at = b.pos();
      }
      if (sample_info) {
        l.info_table = at;
        for (size_t i = 0; i < samples.size(); ++i) b.At(at + 42 * i).Text(samples[i].name, 32).Fill(10, 0xEE);
        at += 42 * samples.size();
      }
      b.At(l.expansion + 4).U32BE(static_cast<uint32_t>(l.extension_table));
      b.At(l.expansion + 10).U16BE(extension_size);
      b.At(l.expansion + 12).U32BE(static_cast<uint32_t>(l.annotation));
      b.At(l.expansion + 16).U32BE(annotation ? static_cast<uint32_t>(annotation->size()) : 0);
      b.At(l.expansion + 20).U32BE(static_cast<uint32_t>(l.info_table));
      b.At(l.expansion + 26).U16BE(42);
      b.At(l.expansion + 39).U8(0);  // the structure is all there even when nothing follows
    }
    for (size_t i = 0; i < l.samples.size(); ++i) b.At(l.sample_table + 4 * i).U32BE(static_cast<uint32_t>(l.samples[i]));
    for (size_t i = 0; i < l.blocks.size(); ++i) b.At(l.block_table + 4 * i).U32BE(static_cast<uint32_t>(l.blocks[i]));
    b.At(4).U32BE(static_cast<uint32_t>(b.size()));
    b.At(8).U32BE(static_cast<uint32_t>(l.song));
    b.At(16).U32BE(static_cast<uint32_t>(l.block_table));
    b.At(24).U32BE(static_cast<uint32_t>(l.sample_table));
    b.At(32).U32BE(static_cast<uint32_t>(l.expansion));
    if (layout_out) *layout_out = l;
    return b;
  }
};

Converted RunMed(std::span<const uint8_t> bytes) {
  return test::Convert(bytes, [](Conversion& c) { ConvertMed(c); });
}
Converted RunMed(const MedSong& song) { return RunMed(song.Build()); }

std::string Hex(uint8_t v) {
  static const char* digits = "0123456789ABCDEF";
  return std::string{digits[v >> 4], digits[v & 15]};
}

template <size_t N>
std::array<uint8_t, N> Field(std::string_view text) {
  std::array<uint8_t, N> field{};
  std::copy_n(text.begin(), std::min(N, text.size()), field.begin());
  return field;
}

// The first event of pattern 0, row 0.
const PatternEvent* FirstEvent(const Converted& r) {
  if (!r.ok || r.file.patterns.empty() || r.file.patterns[0].rows.empty() ||
      r.file.patterns[0].rows[0].events.empty()) {
    return nullptr;
  }
  return &r.file.patterns[0].rows[0].events[0];
}

// ---------------------------------------------------------------------------
// One whole file, byte by byte: header, message, sample record, order,
// pattern and sample data of a tiny MMD0 song with every optional structure.

TEST(MedFile, SmallSongGivesExactlyTheseBytes) {
  MedSong song;
  song.expansion = true;
  song.annotation = "Hi";
  song.sample_info = true;
  song.sample_extension = true;
  song.samples[0] = MedSample{3, 5, 48, {0x00, 0x7F, 0x80, 0xFF}, true, 0, "Bass", 1};
  song.blocks[0].lines = 2;
  song.blocks[0].Cell(0, 0, {0x01, 0x1C, 0x20});  // note 1, instrument 1, set volume 20 (decimal)
  song.ticks_per_line = 5;
  song.master_volume = 40;
  Converted r = RunMed(song);
  ASSERT_TRUE(r.ok) << r.fatal;

  Bytes want(157);
  want.At(0).Text("VRK").U8(0xFE).Text("Hi", 32).Text("Unknown", 32);
  want.U8(0x0D).U8(0x0A).U8(0x1A).Text("QTWL").U8(1).U8(0).U16LE(0).U8(0).U8(98);
  // PanMap: channel 0 carries the only event, so channels 1 to 31 are unused.
  want.U8(0).Fill(31, 255);
  want.U8(40).U8(5).U8(125).U16LE(0);  // master volume, tempo, bpm, source format (MED)
  want.U32LE(221).U8(0);               // orders at 221, one order
  want.U32LE(222).U8(0);               // patterns at 222, one pattern
  want.U32LE(159).U32LE(231).U8(0);    // sample headers at 159, data at 231, one record
  want.U32LE(157).U32LE(2);            // message
  want.Fill(12, 0);
  want.Text("Hi");
  want.Text("Bass", 32).Text("Bass", 12).U8(0);
  want.U32LE(4).U32LE(6).U32LE(16).U8(5).U16LE(8424).U8(48).U8(255);
  want.U8(0);                                                 // order
  want.U16LE(9).U8(0x60).U8(0x31).U8(1).U8(12).U8(20).U8(0).U8(0);  // 2 rows
  want.U8(0x80).U8(0xFF).U8(0x00).U8(0x7F);                   // sign-flipped data
  EXPECT_EQ(r.vrk, want.data());
}

// ---------------------------------------------------------------------------

TEST(MedIdentifier, Mmd0ToMmd3AreConverted) {
  struct Case {
    const char* id;
    bool converts;
  };
  const Case cases[] = {{"MMD0", true}, {"MMD1", true}, {"MMD2", true},
                        {"MMD3", true}, {"MMD4", false}, {"MMDx", false}, {"MMD", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    MedSong song;
    song.id = c.id;
    Converted r = RunMed(song);
    EXPECT_EQ(r.ok, c.converts);
    if (!c.converts) {
      EXPECT_EQ(r.fatal, "Error: Unknown MED module type!");
      EXPECT_EQ(r.out.find("Converting"), std::string::npos) << "nothing is converted";
    }
  }
}

// MMD2 and MMD3 play sections: each names a play sequence, whose block
// numbers become orders one sequence after another; entries from 0x8000 on
// are commands, not orders. The blocks are read as MMD1 blocks.
TEST(MedSections, PlaySequencesInSectionOrder) {
  for (const char* id : {"MMD2", "MMD3"}) {
    SCOPED_TRACE(id);
    MedSong song;
    song.id = id;
    song.blocks = {MedBlock{}, MedBlock{}, MedBlock{}};
    song.blocks[0].Cell(0, 0, {13, 1, 0, 0});
    song.blocks[2].Cell(1, 3, {25, 1, 0x0C, 0x20});
    song.play_sequences = {{2, 0x8001, 1}, {0, 0, 0xFFFF, 2}};
    song.sections = {1, 0, 1};
    Converted r = RunMed(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{0, 0, 2, 2, 1, 0, 0, 2}));
    EXPECT_EQ(r.file.header.OrderMax, 7);
    ASSERT_EQ(r.file.patterns.size(), 3u);
    EXPECT_EQ(r.file.patterns[0].rows[0].events.at(0).note, 0x41);  // note 13: C, octave 4
    const PatternEvent& e = r.file.patterns[2].rows[1].events.at(0);
    EXPECT_EQ(e.channel, 3);
    EXPECT_EQ(e.effects[0].code, effect::kSetVolume);
    EXPECT_EQ(e.effects[0].param, 20);  // a decimal volume: the song has no hex-volume flag

    // libxmp reads the first play sequence only, whatever the sections say,
    // and takes its commands for blocks: a song of one section without
    // commands is where the two readings meet.
    song.play_sequences = {{2, 0, 1, 1}};
    song.sections = {0};
    r = RunMed(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{2, 0, 1, 1}));
    test::TempDir dir;
    const std::string path = dir / "song.med";
    const Bytes bytes = song.Build();
    test::WriteFileBytes(path, bytes.data());
    test::XmpModule x = test::LoadWithXmp(path);
    ASSERT_TRUE(x.loaded) << x.error;
    EXPECT_EQ(std::vector<int>(r.file.orders.begin(), r.file.orders.end()), x.orders);
  }
}

TEST(MedSections, BrokenSectionsEndInOneLine) {
  struct Case {
    const char* what;
    std::vector<std::vector<uint16_t>> sequences;
    std::vector<uint16_t> sections;
    size_t blocks;
    const char* fatal;  // nullptr: converts
  };
  const std::vector<uint16_t> long_sequence(200, 0);
  const std::vector<uint16_t> commands(40000, 0x8000);
  const std::vector<Case> cases = {
      {"no sections", {{0}}, {}, 1, "Error: Song structure has no orders!"},
      {"only commands", {{0x8000, 0x8001}}, {0}, 1, "Error: Song structure has no orders!"},
      {"missing sequence", {{0}}, {0, 1}, 1, "Error: Section names a missing play sequence!"},
      {"256 orders", {long_sequence, std::vector<uint16_t>(56, 0)}, {0, 1}, 1, nullptr},
      {"257 orders", {long_sequence, std::vector<uint16_t>(57, 0)}, {0, 1}, 1,
       "Error: Song structure has more than 256 orders!"},
      {"entries read without end", {commands}, {0, 0}, 1,
       "Error: Play sequences hold more than 65536 entries!"},
      {"missing block", {{0, 300, 5}}, {0}, 2, nullptr},
      {"missing block of 256", {{0, 300}}, {0}, 256, "Error: Play sequence names a missing block!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MedSong song;
    song.id = "MMD2";
    song.play_sequences = c.sequences;
    song.sections = c.sections;
    song.blocks.assign(c.blocks, MedBlock{});
    for (MedBlock& block : song.blocks) block.lines = 1;
    Converted r = RunMed(song);
    if (c.fatal == nullptr) {
      ASSERT_TRUE(r.ok) << r.fatal;
    } else {
      EXPECT_EQ(r.fatal, c.fatal);
      EXPECT_EQ(r.err, std::string(c.fatal) + "\n");
    }
  }

  // Orders naming a block the song lacks play the added empty pattern.
  MedSong song;
  song.id = "MMD3";
  song.blocks = {MedBlock{}, MedBlock{}};
  song.play_sequences = {{0, 300, 5, 1}};
  Converted r = RunMed(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{0, 2, 2, 1}));
  EXPECT_EQ(r.file.patterns.size(), 3u);

  // Tables outside the file.
  Bytes bytes = song.Build();
  bytes.At(52 + 508).U32BE(0x7FFFFFF0);
  r = RunMed(bytes.data());
  EXPECT_EQ(r.fatal, "Error: Play sequence table reaches past the end of the file!");
  bytes = song.Build();
  bytes.At(52 + 512).U32BE(0x7FFFFFF0);
  r = RunMed(bytes.data());
  EXPECT_EQ(r.fatal, "Error: Section table reaches past the end of the file!");
}

TEST(MedExpansion, TitleMusicianFormatAndMessage) {
  struct Case {
    const char* what;
    bool expansion;
    std::optional<std::string> annotation;
    std::string title;     // SongTitle bytes up to the zero padding
    std::string musician;
    uint16_t source_format;
  };
  const std::string long_text = "A title that runs past 32 bytes and then some more";
  const Case cases[] = {
      {"no expansion", false, std::nullopt, "", "", 0},
      {"expansion without annotation", true, std::nullopt, "", "Unknown", 0},
      {"short annotation", true, std::string("Hello"), "Hello", "Unknown", 0},
      {"blanks at the end of 32 bytes", true, std::string("Song name") + std::string(23, ' ') + "more",
       "Song name", "Unknown", 0},
      {"long annotation", true, long_text, "A title that runs past 32 bytes", "Unknown", 0},
      {"zero bytes are kept", true, std::string("ab\0cd  ", 7), std::string("ab\0cd", 5), "Unknown", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MedSong song;
    song.expansion = c.expansion;
    song.annotation = c.annotation;
    Converted r = RunMed(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    const VrkHeader& h = r.file.header;
    EXPECT_EQ(h.SongTitle, Field<32>(c.title));
    EXPECT_EQ(h.SongMusician, Field<32>(c.musician));
    EXPECT_EQ(h.SourceFormat, c.source_format);
    EXPECT_EQ(h.MessageOffset, 157u);
    std::string message(r.file.message.begin(), r.file.message.end());
    EXPECT_EQ(message, c.annotation.value_or(""));
    EXPECT_EQ(h.MessageLength, c.annotation ? c.annotation->size() : 0u);
    EXPECT_EQ(h.SampleHeaderOffset, 157u + h.MessageLength) << "message comes first";
  }
}

TEST(MedSampleHeaders, RecordFields) {
  struct Case {
    const char* what;
    MedSample sample;
    bool extension;
    bool info;
    uint32_t loop_start, loop_end;
    uint8_t flags;
    uint16_t c4_rate;
    std::string name;      // up to the zero padding
    std::string file_name;
    uint16_t extension_size = 4;
  };
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd  ";  // 32 bytes, no NUL
  const Case cases[] = {
      {"no expansion", {20000, 0, 64, {1, 2}}, false, false, 40000, 40000, 4, 8363, "", ""},
      {"repeat of 4 words does not loop", {2, 4, 64, {1}}, false, false, 4, 12, 4, 8363, "", ""},
      {"repeat of 5 words loops", {2, 5, 64, {1}}, false, false, 4, 14, 5, 8363, "", ""},
      {"largest words", {0xFFFF, 0xFFFF, 64, {}}, false, false, 131070, 262140, 5, 8363, "", ""},
      {"fine-tune 8", {0, 0, 64, {1}, true, 0, "", 8}, true, false, 0, 0, 4, 7894, "", ""},
      {"fine-tune 15", {0, 0, 64, {1}, true, 0, "", 15}, true, false, 0, 0, 4, 8303, "", ""},
      {"fine-tune 0xFF", {0, 0, 64, {1}, true, 0, "", 0xFF}, true, false, 0, 0, 4, 0, "", ""},
      {"fine-tune 16", {0, 0, 64, {1}, true, 0, "", 16}, true, false, 0, 0, 4, 0, "", ""},
      {"extension records of 1 byte hold no fine-tune", {0, 0, 64, {1}, true, 0, "", 8}, true, false, 0,
       0, 4, 8363, "", "", 1},
      {"extension records of 3 bytes hold no fine-tune", {0, 0, 64, {1}, true, 0, "", 8}, true, false, 0,
       0, 4, 8363, "", "", 3},
      {"name with trailing blanks", {0, 0, 64, {1}, true, 0, letters}, false, true, 0, 0, 4, 8363,
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd", "ABCDEFGHIJKL"},
      {"name ends at its NUL", {0, 0, 64, {1}, true, 0, std::string("Kick\0drum", 9)}, false, true, 0,
       0, 4, 8363, "Kick", "Kick"},
      {"short name", {0, 0, 64, {1}, true, 0, "snare.raw"}, false, true, 0, 0, 4, 8363, "snare.raw",
       "snare.raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MedSong song;
    song.expansion = c.extension || c.info;
    song.sample_extension = c.extension;
    song.extension_size = c.extension_size;
    song.sample_info = c.info;
    song.samples = {c.sample};
    song.samples[0].volume = 33;
    Converted r = RunMed(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    ASSERT_EQ(r.file.samples.size(), 1u);
    const VrkSampleHeader& s = r.file.samples[0];
    EXPECT_EQ(s.LoopStart, c.loop_start);
    EXPECT_EQ(s.LoopEnd, c.loop_end);
    EXPECT_EQ(s.Flags, c.flags);
    EXPECT_EQ(s.C4Rate, c.c4_rate);
    EXPECT_EQ(s.Name, Field<32>(c.name));
    EXPECT_EQ(s.FileName, Field<12>(c.file_name));
    EXPECT_EQ(s.Length, c.sample.data.size());
    EXPECT_EQ(s.Volume, 33);
    EXPECT_EQ(s.Pan, 255);
  }
}

TEST(MedSampleHeaders, TrimmingFromTheEnd) {
  auto named = [](std::string name) { return MedSample{0, 0, 64, {}, false, 0, std::move(name)}; };
  auto empty = [] { return MedSample{0, 0, 64, {}, false}; };
  auto with_data = [] { return MedSample{0, 0, 64, {5, 6}}; };
  struct Case {
    const char* what;
    std::vector<MedSample> samples;
    int sample_max;
  };
  const Case cases[] = {
      {"last two empty are dropped", {with_data(), named("x"), empty(), empty()}, 1},
      {"empty inside the range stays", {with_data(), empty(), with_data(), empty()}, 2},
      {"a name alone keeps a sample", {with_data(), empty(), named("lead")}, 2},
      {"all empty: none is dropped", {empty(), empty(), empty()}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MedSong song;
    song.expansion = song.sample_info = true;
    song.samples = c.samples;
    Converted r = RunMed(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.file.header.SampleMax, c.sample_max);
    // Every source sample gets its progress count, trimmed or not.
    EXPECT_NE(r.out.find("Converting Sample Header: " + std::to_string(c.samples.size() - 1) + " "),
              std::string::npos);
    EXPECT_NE(r.out.find("Converting Sample: " + std::to_string(c.sample_max) + " \n"),
              std::string::npos);
  }
}

TEST(MedSampleHeaders, NoSamplesGiveOneEmptyRecord) {
  MedSong song;
  song.samples.clear();
  Converted r = RunMed(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.header.SampleMax, 0);
  EXPECT_EQ(r.file.samples[0].Length, 0u);
}

TEST(MedSampleData, SignFlippedAndPlacedBackToBack) {
  MedSong song;
  std::vector<uint8_t> big(16001);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  song.samples = {MedSample{0, 0, 64, {0x10, 0x90}}, MedSample{0, 0, 64, {}, false},
                  MedSample{0, 0, 64, big}};
  Converted r = RunMed(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  ASSERT_EQ(r.file.samples.size(), 3u);
  EXPECT_EQ(r.file.samples[1].Length, 0u) << "a table entry of 0 has no data";
  EXPECT_EQ(r.file.sample_data_at[1], r.file.sample_data_at[2]);
  EXPECT_EQ(r.vrk[r.file.sample_data_at[0]], 0x90);
  EXPECT_EQ(r.vrk[r.file.sample_data_at[0] + 1], 0x10);
  ASSERT_EQ(r.file.samples[2].Length, big.size());
  ASSERT_EQ(r.vrk.size(), r.file.sample_data_at[2] + big.size());
  for (size_t i = 0; i < big.size(); ++i) {
    ASSERT_EQ(r.vrk[r.file.sample_data_at[2] + i], big[i] ^ 0x80) << "byte " << i;
  }
}

// Runs the converter with the given keys and output, for the tests that
// watch the waits for a key or the writes; warnings go to err.
void ConvertWith(const Bytes& bytes, KeyInput& keys, OutputSink& sink, StringTextOut& err) {
  StringTextOut out;
  Console console(out, err, false);
  MemorySource source(bytes);
  ByteReader in(source);
  VrkWriter writer(sink);
  Conversion conv(in, writer, console, keys);
  ConvertMed(conv);
}

// Remembers the size of every forward write.
class RecordingSink final : public OutputSink {
 public:
  uint64_t Position() const override { return sink.Position(); }
  void Seek(uint64_t offset) override { sink.Seek(offset); }
  void Write(std::span<const uint8_t> data) override {
    writes.push_back(data.size());
    sink.Write(data);
  }
  void WriteAt(uint64_t offset, std::span<const uint8_t> data) override { sink.WriteAt(offset, data); }
  void Commit() override { sink.Commit(); }

  MemorySink sink;
  std::vector<size_t> writes;
};

TEST(MedSampleData, MovedInChunksOf16000) {
  struct Case {
    size_t length;
    std::vector<size_t> chunks;
  };
  for (const Case& c : {Case{16000, {16000}}, Case{16001, {16000, 1}}, Case{32001, {16000, 16000, 1}}}) {
    SCOPED_TRACE(c.length);
    MedSong song;
    song.samples[0] = MedSample{0, 0, 64, std::vector<uint8_t>(c.length, 0x22)};
    NoKeys keys;
    RecordingSink sink;
    StringTextOut err;
    ConvertWith(song.Build(), keys, sink, err);
    ASSERT_GE(sink.writes.size(), c.chunks.size());
    std::vector<size_t> last(sink.writes.end() - static_cast<std::ptrdiff_t>(c.chunks.size()),
                             sink.writes.end());
    EXPECT_EQ(last, c.chunks);
    VrkFile file = ReadVrk(sink.sink.bytes());
    EXPECT_EQ(sink.sink.bytes().back(), 0xA2);
    EXPECT_EQ(file.samples[0].Length, c.length);
  }
}

TEST(MedSampleData, EndingEarlyKeepsWhatIsThere) {
  MedSong song;
  song.samples[0] = MedSample{10, 20, 64, {1, 2, 3, 4, 5, 6}};
  MedLayout layout;
  Bytes bytes = song.Build(&layout);
  bytes.At(layout.samples[0]).U32BE(100);  // claims more than the file holds
  Converted r = RunMed(bytes);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_NE(r.err.find("Warning: Sample data ends early!"), std::string::npos);
  EXPECT_EQ(r.file.samples[0].Length, 6u);
  EXPECT_EQ(r.file.samples[0].LoopStart, 6u);
  EXPECT_EQ(r.file.samples[0].LoopEnd, 6u);
}

TEST(MedSampleData, NonDigitalSampleIsWarnedAndConverted) {
  MedSong song;
  song.samples = {MedSample{0, 0, 64, {1, 2}}, MedSample{0, 0, 64, {3, 4, 5}, true, 0xFFFF}};
  Converted r = RunMed(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.err, "Warning: Non-digital Sample!\n");
  EXPECT_EQ(r.file.samples[1].Length, 3u);
  EXPECT_EQ(r.vrk[r.file.sample_data_at[1]], 0x83);
}

// A sound of several octaves keeps one copy: the longest, or from five
// octaves on the one before it, with the first copy's repeat scaled to it.
TEST(MedSampleData, OctaveSamplesKeepTheCopyTheyPlay) {
  struct Case {
    uint16_t type;
    int copies;  // 0: converted as it stands, with a warning
    int kept;    // index of the kept copy, shortest first
  };
  const Case cases[] = {{1, 5, 3}, {2, 3, 2}, {3, 2, 1}, {4, 4, 3}, {5, 6, 4}, {6, 7, 5},
                        {7, 0, 0}, {0xFFFF, 0, 0}};
  constexpr uint32_t kFirst = 16;  // bytes of the first copy
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    // Copy k holds the byte k + 1; a stray byte follows the last copy.
    std::vector<uint8_t> data;
    for (int k = 0; k < std::max(c.copies, 1); ++k) data.insert(data.end(), kFirst << k, static_cast<uint8_t>(k + 1));
    data.push_back(0x7F);
    MedSong song;
    song.samples = {MedSample{2, 5, 64, data, true, c.type}};  // repeat bytes 4 to 14 of the first copy
    Converted r = RunMed(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    const VrkSampleHeader& h = r.file.samples[0];
    const size_t at = r.file.sample_data_at[0];
    if (c.copies == 0) {
      EXPECT_EQ(r.err, "Warning: Non-digital Sample!\n");
      EXPECT_EQ(h.Length, data.size());
      EXPECT_EQ(h.LoopStart, 4u);
      EXPECT_EQ(h.LoopEnd, 14u);
      continue;
    }
    EXPECT_EQ(r.err, "");
    const uint32_t scale = 1u << c.kept;
    EXPECT_EQ(h.Length, kFirst * scale);
    EXPECT_EQ(h.LoopStart, 4 * scale);
    EXPECT_EQ(h.LoopEnd, 14 * scale);
    EXPECT_EQ(h.Flags, VrkSampleHeader::kHasVolume | VrkSampleHeader::kLoops);
    ASSERT_GE(r.vrk.size(), at + h.Length);
    const uint8_t want = static_cast<uint8_t>((c.kept + 1) ^ 0x80);
    EXPECT_EQ(r.vrk[at], want);
    EXPECT_EQ(r.vrk[at + h.Length - 1], want);
  }
}

// A synthetic or hybrid sound keeps its first waveform: a synthetic one's
// few words looped whole at the volume its volume program begins with, a
// hybrid's sampled sound looped as the song's entry says.
// The bytes behind a synthetic or hybrid sound's length and type: programs
// that set `first_volume` (or run `program` at `speed` ticks a step) and play
// waveform 0, and its waveforms from offset 282 (from the length's first
// byte) on, each `shift` bytes further than it lies.
std::vector<uint8_t> SynthSound(uint8_t first_volume, const std::vector<std::vector<uint8_t>>& waves, bool hybrid,
                                uint32_t shift = 0, std::vector<uint8_t> program = {}, uint8_t speed = 1) {
  std::vector<uint8_t> d(276 + 4 * waves.size());
  d[9] = d[11] = 128;  // table lengths (16-bit)
  d[12] = speed;       // of the volume program
  d[13] = 1;
  d[15] = static_cast<uint8_t>(waves.size());
  if (program.empty()) program = {first_volume, 0xFF};  // a volume, and the end
  std::copy(program.begin(), program.end(), d.begin() + 16);
  d[145] = 0xFF;  // the waveform program plays waveform 0 and ends
  uint32_t at = static_cast<uint32_t>(6 + d.size());
  for (size_t k = 0; k < waves.size(); ++k) {
    const uint32_t to = at + shift;
    for (int b = 0; b < 4; ++b) d[272 + 4 * k + static_cast<size_t>(b)] = static_cast<uint8_t>(to >> (24 - 8 * b));
    at += static_cast<uint32_t>(waves[k].size() + (hybrid ? 6 : 2));
  }
  for (const std::vector<uint8_t>& w : waves) {
    if (hybrid) {
      d.insert(d.end(), {0, 0, static_cast<uint8_t>(w.size() >> 8), static_cast<uint8_t>(w.size()), 0, 0});
    } else {
      d.insert(d.end(), {static_cast<uint8_t>(w.size() / 2 >> 8), static_cast<uint8_t>(w.size() / 2)});
    }
    d.insert(d.end(), w.begin(), w.end());
  }
  return d;
}

TEST(MedSampleData, SynthAndHybridSoundsKeepTheirFirstWaveform) {
  const std::vector<uint8_t> wave = {10, 20, 30, 40, 50, 60, 70, 80};
  struct Case {
    const char* what;
    uint16_t type;
    std::vector<uint8_t> data;
    uint32_t length, loop_start, loop_end;
    uint8_t flags, volume;
    uint16_t c4_rate;
    std::vector<uint8_t> first;  // the kept data's first bytes, as stored
  };
  const Case cases[] = {
      {"synthetic", 0xFFFF, SynthSound(32, {wave, {1, 2, 3, 4}}, false), 8, 0, 8, 5, 24, 2091, wave},
      {"synthetic, volume program begins with a command", 0xFFFF, SynthSound(0xF0, {wave}, false), 8, 0, 8, 5, 48,
       2091, wave},
      {"hybrid", 0xFFFE, SynthSound(16, {{1, 2, 3, 4, 5, 6}}, true), 6, 2, 6, 4, 48, 8363, {1, 2, 3, 4, 5, 6}},
      {"waveform beyond the file: no data, the entry's loop", 0xFFFF, SynthSound(32, {wave}, false, 4000), 0, 2, 6, 4, 48, 8363, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MedSong song;
    song.samples = {MedSample{1, 2, 48, c.data, true, c.type}};
    Converted r = RunMed(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.err, "Warning: Non-digital Sample!\n");
    const VrkSampleHeader& h = r.file.samples[0];
    EXPECT_EQ(h.Length, c.length);
    EXPECT_EQ(h.LoopStart, c.loop_start);
    EXPECT_EQ(h.LoopEnd, c.loop_end);
    EXPECT_EQ(h.Flags, c.flags);
    EXPECT_EQ(h.Volume, c.volume);
    EXPECT_EQ(h.C4Rate, c.c4_rate);
    for (size_t k = 0; k < c.first.size(); ++k) {
      EXPECT_EQ(r.vrk.at(r.file.sample_data_at[0] + k), c.first[k] ^ 0x80) << "byte " << k;
    }
  }
}

// A synthetic sound's volume program becomes a volume per row: the note's
// volume times the program's mean over the row's ticks (6 here).
TEST(MedSynth, VolumeProgramBecomesRowVolumes) {
  const std::vector<uint8_t> wave = {10, 20, 30, 40, 50, 60, 70, 80};
  const std::vector<uint8_t> decay = {64, 0xF2, 8, 0xFF};  // 64, then 8 less each step
  struct Case {
    const char* what;
    std::vector<uint8_t> program;
    uint8_t speed;
    std::vector<std::vector<uint8_t>> cells;  // MMD1 cells of channel 0, row by row
    std::vector<int> volumes;                 // set-volume entry per row, -1: none
  };
  const Case cases[] = {
      // Ticks 0-5: 64, 56, ..., 24 (44 on average); 6-11: 16, 8, 0, ... (4).
      {"a decay", decay, 1, {{13, 1, 0, 0}}, {44, 4, 0, -1}},
      {"steps of three ticks", {64, 32, 16, 8, 0xFF}, 3, {{13, 1, 0, 0}}, {48, 12, 8, -1}},
      {"scaled by the note's volume", decay, 1, {{13, 1, 0xC, 0x32}}, {22, 2, 0, -1}},
      {"a slide ends it", decay, 1, {{13, 1, 0, 0}, {0, 0, 0xA, 0x02}}, {44, -1, -1, -1}},
      {"a note without instrument begins it again", decay, 1, {{13, 1, 0, 0}, {}, {15, 0, 0, 0}},
       {44, 4, 44, 4}},
      // 64, wait 1, 32, back: ticks 64 64 64 32 64 64 | 64 32 64 64 64 32 | ...
      {"waits and jumps", {64, 0xF1, 1, 32, 0xFE, 0}, 1, {{13, 1, 0, 0}}, {59, 53, 59, 53}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MedSong song;
    song.id = "MMD1";
    song.samples = {MedSample{0, 0, 64, SynthSound(64, {wave}, false, 0, c.program, c.speed), true, 0xFFFF}};
    for (size_t row = 0; row < c.cells.size(); ++row) {
      if (!c.cells[row].empty()) song.blocks[0].Cell(static_cast<int>(row), 0, c.cells[row]);
    }
    Converted r = RunMed(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    std::vector<int> volumes;
    for (size_t row = 0; row < c.volumes.size(); ++row) {
      int v = -1;
      for (const PatternEvent& e : r.file.patterns[0].rows[row].events) {
        for (int i = 0; e.channel == 0 && i < e.effect_count; ++i) {
          if (e.effects[i].code == effect::kSetVolume) v = e.effects[i].param;
        }
      }
      volumes.push_back(v);
    }
    EXPECT_EQ(volumes, c.volumes);
  }
}

// The loudness of each row of a synthetic note whose volume program falls,
// waits and climbs, as libxmp plays the module and the player its VRK file,
// agrees once both are scaled to their loudest row.
TEST(MedSynth, LoudnessFollowsLibxmp) {
  constexpr int kRate = 44100;
  constexpr int kRowFrames = kRate * 6 / 50;  // 6 ticks of 20 ms
  constexpr int kRows = 16;
  std::vector<uint8_t> cycle;
  for (int i = 0; i < 32; ++i) {
    cycle.push_back(static_cast<uint8_t>(std::lround(100 * std::sin(2 * 3.14159265358979 * i / 32))));
  }
  MedSong song;
  song.id = "MMD1";
  const std::vector<uint8_t> program = {64, 0xF2, 3, 0xF1, 12, 0xF3, 2, 0xFF};
  song.samples = {MedSample{0, 0, 64, SynthSound(64, {cycle}, false, 0, program), true, 0xFFFF}};
  song.blocks[0].Cell(0, 0, {25, 1, 0, 0});
  const std::vector<uint8_t> module = song.Build().data();
  Converted r = RunMed(module);
  ASSERT_TRUE(r.ok) << r.fatal;

  play::SongPlayer player(r.file, r.vrk, play::PlayOptions{kRate});
  std::vector<float> ours(2 * kRows * kRowFrames);
  ASSERT_EQ(player.Render(ours.data(), kRows * kRowFrames), static_cast<size_t>(kRows * kRowFrames));
  xmp_context ctx = xmp_create_context();
  ASSERT_EQ(xmp_load_module_from_memory(ctx, module.data(), static_cast<long>(module.size())), 0);
  ASSERT_EQ(xmp_start_player(ctx, kRate, 0), 0);
  std::vector<int16_t> theirs(2 * kRows * kRowFrames);
  xmp_play_buffer(ctx, theirs.data(), static_cast<int>(theirs.size() * sizeof(int16_t)), 0);
  xmp_end_player(ctx);
  xmp_release_module(ctx);
  xmp_free_context(ctx);

  auto rows = [&](auto sample) {
    std::vector<double> out;
    for (int row = 0; row < kRows; ++row) {
      double sum = 0;
      for (int i = row * kRowFrames; i < (row + 1) * kRowFrames; ++i) sum += sample(i) * sample(i);
      out.push_back(std::sqrt(sum / kRowFrames));
    }
    const double most = *std::max_element(out.begin(), out.end());
    for (double& v : out) v /= most;
    return out;
  };
  const std::vector<double> a = rows([&](int i) { return static_cast<double>(ours[2 * i]) + ours[2 * i + 1]; });
  const std::vector<double> b = rows([&](int i) { return static_cast<double>(theirs[2 * i]) + theirs[2 * i + 1]; });
  for (int row = 0; row < kRows; ++row) {
    EXPECT_NEAR(a[static_cast<size_t>(row)], b[static_cast<size_t>(row)], 0.1) << "row " << row;
  }
}

// ---------------------------------------------------------------------------
// Cells.

struct CellCase {
  const char* what;
  std::vector<uint8_t> cell;  // 3 bytes MMD0, 4 bytes MMD1
  bool stored;
  uint8_t note, instrument;
  uint8_t code, param;        // code 0: no effect entry
};

constexpr uint8_t kVolumeHex = 0x10;

void CheckCells(const char* id, const std::vector<CellCase>& cases, uint8_t flags = kVolumeHex,
                uint8_t flags2 = 0) {
  for (const CellCase& c : cases) {
    SCOPED_TRACE(std::string(id) + ": " + c.what);
    MedSong song;
    song.id = id;
    song.flags = flags;
    song.flags2 = flags2;
    song.samples.assign(63, MedSample{0, 0, 64, {1}});
    song.blocks[0].lines = 1;
    song.blocks[0].Cell(0, 2, c.cell);
    Converted r = RunMed(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    const PatternEvent* e = FirstEvent(r);
    if (!c.stored) {
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(r.file.patterns[0].length, 3) << "one empty row";
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->channel, 2);
    EXPECT_EQ(e->has_note, c.note != 0 || c.instrument != 0);
    EXPECT_EQ(NoteName(e->note), NoteName(c.note)) << Hex(e->note) << " want " << Hex(c.note);
    EXPECT_EQ(e->instrument, c.instrument);
    ASSERT_EQ(e->effect_count, c.code != 0 ? 1 : 0);
    if (c.code != 0) {
      EXPECT_EQ(e->effects[0].code, c.code);
      EXPECT_EQ(e->effects[0].param, c.param);
      EXPECT_FALSE(e->effects[0].second_slot);
    }
  }
}

TEST(MedCells, Mmd0NotesFoldIntoOctaveFive) {
  CheckCells("MMD0", {
      {"note 1", {0x01, 0x00, 0x00}, true, 0x31, 0, 0, 0},
      {"note 12", {0x0C, 0x00, 0x00}, true, 0x3C, 0, 0, 0},
      {"note 13", {0x0D, 0x00, 0x00}, true, 0x41, 0, 0, 0},
      {"note 25", {0x19, 0x00, 0x00}, true, 0x51, 0, 0, 0},
      {"note 36", {0x24, 0x00, 0x00}, true, 0x5C, 0, 0, 0},
      {"note 37 folds onto 25", {0x25, 0x00, 0x00}, true, 0x51, 0, 0, 0},
      {"note 63", {0x3F, 0x00, 0x00}, true, 0x53, 0, 0, 0},
  });
}

TEST(MedCells, Mmd0InstrumentTakesBitsSevenAndSix) {
  CheckCells("MMD0", {
      {"high nibble", {0x00, 0xF0, 0x00}, true, 0, 15, 0, 0},
      {"bit 7 adds 16", {0x80, 0x10, 0x00}, true, 0, 17, 0, 0},
      {"bit 6 adds 32", {0x40, 0x00, 0x00}, true, 0, 32, 0, 0},
      {"both with a note", {0xC5, 0x30, 0x00}, true, 0x35, 51, 0, 0},
      {"instrument 63", {0xC0, 0xF0, 0x00}, true, 0, 63, 0, 0},
  });
}

TEST(MedCells, Mmd1NotesAreWholeBytesFoldedIntoOctaveSeven) {
  CheckCells("MMD1", {
      {"note 1", {0x01, 0x00, 0x00, 0x00}, true, 0x31, 0, 0, 0},
      {"note 37", {0x25, 0x00, 0x00, 0x00}, true, 0x61, 0, 0, 0},
      {"note 60", {0x3C, 0x00, 0x00, 0x00}, true, 0x7C, 0, 0, 0},
      {"note 61 folds into 7", {0x3D, 0x00, 0x00, 0x00}, true, 0x71, 0, 0, 0},
      {"note 0x80", {0x80, 0x00, 0x00, 0x00}, true, 0x78, 0, 0, 0},
      {"note 0xFF", {0xFF, 0x00, 0x00, 0x00}, true, 0x73, 0, 0, 0},
      {"instrument byte", {0x00, 0x3F, 0x00, 0x00}, true, 0, 63, 0, 0},
      {"instrument 200", {0x0D, 200, 0x00, 0x00}, true, 0x41, 200, 0, 0},
      {"command above 15 carries nothing", {0x00, 0x00, 0x10, 0x44}, false, 0, 0, 0, 0},
      {"command 0x1F with a note", {0x01, 0x02, 0x1F, 0x44}, true, 0x31, 2, 0, 0},
      {"command 0x0C", {0x00, 0x00, 0x0C, 0x30}, true, 0, 0, 12, 0x30},
      {"command 0x0F 0xFE", {0x00, 0x00, 0x0F, 0xFE}, true, 0, 0, 15, 0},
      {"tone portamento marks", {0x0D, 0x01, 0x03, 0x08}, true, 0xC1, 1, 3, 8},
  });
}

TEST(MedCells, Mmd0Commands) {
  CheckCells("MMD0", {
      {"0 with parameter: arpeggio", {0x00, 0x00, 0x37}, true, 0, 0, 16, 0x37},
      {"0 without parameter, nothing else: skipped", {0x00, 0x00, 0x00}, false, 0, 0, 0, 0},
      {"0 without parameter, with instrument", {0x00, 0x20, 0x00}, true, 0, 2, 0, 0},
      {"1 slide up", {0x00, 0x01, 0x05}, true, 0, 0, 1, 5},
      {"2 slide down", {0x00, 0x02, 0x00}, true, 0, 0, 2, 0},
      {"3 with a note marks it", {0x0D, 0x13, 0x04}, true, 0xC1, 1, 3, 4},
      {"3 without a note", {0x00, 0x03, 0x04}, true, 0, 0, 3, 4},
      {"4 vibrato", {0x00, 0x04, 0x48}, true, 0, 0, 4, 0x48},
      {"5 dropped", {0x00, 0x05, 0x11}, false, 0, 0, 0, 0},
      {"6 dropped", {0x00, 0x06, 0x11}, false, 0, 0, 0, 0},
      {"7 dropped", {0x00, 0x07, 0x11}, false, 0, 0, 0, 0},
      {"8 dropped, note kept", {0x01, 0x08, 0x11}, true, 0x31, 0, 0, 0},
      {"9 ticks per line", {0x00, 0x09, 0x03}, true, 0, 0, 15, 3},
      {"9 with 0", {0x00, 0x09, 0x00}, false, 0, 0, 0, 0},
      {"A volume slide", {0x00, 0x0A, 0x20}, true, 0, 0, 10, 0x20},
      {"A with 0", {0x00, 0x0A, 0x00}, false, 0, 0, 0, 0},
      {"B position jump", {0x00, 0x0B, 0x00}, true, 0, 0, 11, 0},
      {"C volume", {0x00, 0x0C, 0x40}, true, 0, 0, 12, 64},
      {"C 0x50 limited to 64", {0x00, 0x0C, 0x50}, true, 0, 0, 12, 64},
      {"C 0", {0x00, 0x0C, 0x00}, true, 0, 0, 12, 0},
      {"D volume slide", {0x00, 0x0D, 0x03}, true, 0, 0, 10, 3},
      {"D with 0", {0x00, 0x0D, 0x00}, false, 0, 0, 0, 0},
      {"E dropped", {0x00, 0x0E, 0x01}, false, 0, 0, 0, 0},
      {"F 0: pattern break", {0x00, 0x0F, 0x00}, true, 0, 0, 13, 0},
      {"F FE: stop", {0x00, 0x0F, 0xFE}, true, 0, 0, 15, 0},
      {"F FF: note off", {0x00, 0x0F, 0xFF}, true, 0, 0, 12, 0},
      {"F F1: nothing", {0x00, 0x0F, 0xF1}, false, 0, 0, 0, 0},
      {"F FD with a note", {0x01, 0x1F, 0xFD}, true, 0x31, 1, 0, 0},
  });
}

// Set volume: two decimal digits unless the song's flags say hex.
TEST(MedCells, SetVolumeIsDecimalUnlessTheSongSaysHex) {
  CheckCells("MMD0", {
      {"C32 is 32", {0x00, 0x0C, 0x32}, true, 0, 0, 12, 32},
      {"C05 is 5", {0x00, 0x0C, 0x05}, true, 0, 0, 12, 5},
      {"C64 is 64", {0x00, 0x0C, 0x64}, true, 0, 0, 12, 64},
      {"C50 is 50, not 64", {0x00, 0x0C, 0x50}, true, 0, 0, 12, 50},
      {"C1F counts the nibbles: 25", {0x00, 0x0C, 0x1F}, true, 0, 0, 12, 25},
      {"C65 limited to 64", {0x00, 0x0C, 0x65}, true, 0, 0, 12, 64},
      {"CFF limited to 64", {0x00, 0x0C, 0xFF}, true, 0, 0, 12, 64},
  }, 0x00);
  CheckCells("MMD1", {{"C32 in MMD1", {0x00, 0x00, 0x0C, 0x32}, true, 0, 0, 12, 32}}, 0x20);
  CheckCells("MMD0", {
      {"hex C32 is 50", {0x00, 0x0C, 0x32}, true, 0, 0, 12, 50},
      {"hex C20 is 32", {0x00, 0x0C, 0x20}, true, 0, 0, 12, 32},
      {"hex C41 limited to 64", {0x00, 0x0C, 0x41}, true, 0, 0, 12, 64},
  }, kVolumeHex | 0x40);
}

// Command F 1..240 sets the tempo, in the song's way of counting it.
TEST(MedCells, CommandFSetsTheTempo) {
  const std::vector<uint8_t> f06 = {0x00, 0x0F, 0x06};
  CheckCells("MMD0", {
      {"F20: 32 / 0.264", {0x00, 0x0F, 0x20}, true, 0, 0, 31, 121},
      {"F21: 33 / 0.264", {0x00, 0x0F, 0x21}, true, 0, 0, 31, 125},
      {"F0B: 11 / 0.264", {0x00, 0x0F, 0x0B}, true, 0, 0, 31, 42},
      {"F06: a SoundTracker speed", f06, true, 0, 0, 31, 122},
      {"F01: the fastest SoundTracker speed, limited", {0x00, 0x0F, 0x01}, true, 0, 0, 31, 255},
      {"F0A: the slowest SoundTracker speed", {0x00, 0x0F, 0x0A}, true, 0, 0, 31, 73},
      {"F44: 68 / 0.264 limited to 255", {0x00, 0x0F, 0x44}, true, 0, 0, 31, 255},
      {"FF0: the highest tempo, limited", {0x00, 0x0F, 0xF0}, true, 0, 0, 31, 255},
      {"with a note", {0x01, 0x1F, 0x21}, true, 0x31, 1, 31, 125},
  });
  CheckCells("MMD0", {
      {"8 channels: F06 from the table", f06, true, 0, 0, 31, 123},
      {"8 channels: F01", {0x00, 0x0F, 0x01}, true, 0, 0, 31, 179},
      {"8 channels: F0B as F0A", {0x00, 0x0F, 0x0B}, true, 0, 0, 31, 99},
  }, 0x40);
  CheckCells("MMD1", {
      {"BPM mode, 5 lines a beat: F20", {0x00, 0x00, 0x0F, 0x20}, true, 0, 0, 31, 40},
      {"BPM mode: F1A, 32.5 beats", {0x00, 0x00, 0x0F, 0x1A}, true, 0, 0, 31, 33},
      {"BPM mode: FF0", {0x00, 0x00, 0x0F, 0xF0}, true, 0, 0, 31, 255},
  }, 0x00, 0x24);
}

// The bytes of pattern p as stored, its length field included.
std::vector<uint8_t> PatternBytes(const Converted& r, size_t p) {
  const VrkPattern& pattern = r.file.patterns.at(p);
  const auto begin = r.vrk.begin() + pattern.offset;
  return {begin, begin + pattern.length};
}

// A tempo command slower than 32 beats per minute grows the speed and the
// beats by one factor, so that a line lasts as long as the song asks; the
// ticks per line are followed through the blocks, and a later command 9 is
// grown by the factor in force, until a tempo command sets it back.
TEST(MedCells, SlowDefaultTempoGrowsTheSpeedAndSlowCommandsArePassedOver) {
  MedSong song;
  song.flags2 = 0x29;  // BPM mode, 10 lines a beat
  song.tempo = 3;      // 7.5 beats: 5 x 4 ticks at 38
  song.ticks_per_line = 4;
  song.blocks[0].lines = 4;
  song.blocks[0].Cell(0, 0, {0x00, 0x0F, 0x0D});  // 32.5 beats: the speed back to 4
  song.blocks[0].Cell(1, 0, {0x00, 0x0F, 0x02});  // 5 beats: passed over
  song.blocks[0].Cell(2, 0, {0x00, 0x09, 0x02});  // 2 ticks
  song.blocks[0].Cell(3, 0, {0x00, 0x0F, 0x0C});  // 30 beats: passed over
  Converted r = RunMed(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.header.Bpm, 38);
  EXPECT_EQ(r.file.header.Tempo, 20);
  const std::vector<uint8_t> want = {
      14,   0,                                  // length
      0x40, 0x3F, 33, 0x4F, 4,  0,              // tempo 33, then speed 4 in slot 2
      0,                                        // nothing
      0x40, 0x0F, 2,  0,                        // speed 2
      0,                                        // nothing
  };
  EXPECT_EQ(PatternBytes(r, 0), want);

  // While the default tempo's factor is in force, the ticks per line grow
  // with it: 6 ticks at 7.5 beats (5 lines a beat) become 30 at 38, and a
  // slow command leaves only the note.
  MedSong mmd1;
  mmd1.id = "MMD1";
  mmd1.flags2 = 0x24;
  mmd1.tempo = 6;
  mmd1.blocks[0].lines = 2;
  mmd1.blocks[0].Cell(0, 1, {0x0D, 0x01, 0x0F, 0x06});
  mmd1.blocks[0].Cell(1, 1, {0x00, 0x00, 0x09, 0x03});
  r = RunMed(mmd1);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.header.Bpm, 38);
  EXPECT_EQ(r.file.header.Tempo, 30);
  const std::vector<uint8_t> want_mmd1 = {10, 0, 0x21, 0x41, 1, 0, 0x41, 0x0F, 15, 0};
  EXPECT_EQ(PatternBytes(r, 0), want_mmd1);
}

// The note a cell plays is its note moved by the transpose of the
// instrument playing on its channel (the cell's own, else the channel's
// last, carried from block to block in stored order) and, from MMD1 on, by
// the song's transpose. An MMD0 note above the three octaves is folded into
// the third before the instrument moves it.
TEST(MedCells, TransposesMoveTheNotes) {
  struct Case {
    const char* what;
    const char* id;
    int8_t song, first, second;  // transposes: song, instruments 1 and 2
    std::vector<uint8_t> earlier;  // a cell of row 0, on channel `earlier_ch`
    int earlier_ch;
    std::vector<uint8_t> cell;     // row 1, channel 1
    uint8_t note;
  };
  const Case cases[] = {
      {"none", "MMD0", 0, 0, 0, {}, 1, {0x0D, 0x10, 0x00}, 0x41},
      {"instrument +7", "MMD0", 0, 7, 0, {}, 1, {0x0D, 0x10, 0x00}, 0x48},
      {"MMD0 leaves the song's transpose unused", "MMD0", 1, -2, 0, {}, 1, {0x0D, 0x10, 0x00},
       0x3B},
      {"MMD1 song +1, instrument -2", "MMD1", 1, -2, 0, {}, 1, {13, 1, 0, 0}, 0x3C},
      {"MMD1 instrument 2 untransposed: the song's alone", "MMD1", 1, 7, 0, {}, 1, {13, 2, 0, 0},
       0x42},
      {"no instrument: the channel's last", "MMD0", 0, 0, 5, {0x00, 0x20, 0x00}, 1,
       {0x0D, 0x00, 0x00}, 0x46},
      {"another channel's instrument counts for nothing", "MMD0", 0, 0, 5, {0x00, 0x20, 0x00}, 0,
       {0x0D, 0x00, 0x00}, 0x41},
      {"MMD0 above the three octaves folds into the third", "MMD0", 0, 0, 0, {}, 1,
       {0x2A, 0x10, 0x00}, 0x56},
      {"MMD0 folds before the instrument's transpose", "MMD0", 0, 12, 0, {}, 1, {0x2A, 0x10, 0x00},
       0x66},
      {"MMD0 instrument moves a note beyond octave 5", "MMD0", 0, 12, 0, {}, 1, {0x24, 0x10, 0x00},
       0x6C},
      {"beyond octave 7 folds into it", "MMD0", 0, 40, 0, {}, 1, {0x24, 0x10, 0x00}, 0x74},
      {"below octave 0 folds up into it", "MMD0", 0, -40, 0, {}, 1, {0x01, 0x10, 0x00}, 0x09},
      {"MMD1 three octaves down", "MMD1", 0, -36, 0, {}, 1, {28, 1, 0, 0}, 0x24},
      {"MMD1 song and instrument beyond octave 7 fold into it", "MMD1", 12, 12, 0, {}, 1,
       {60, 1, 0, 0}, 0x7C},
      {"MMD1 instrument 200: the song's alone", "MMD1", -12, 7, 7, {}, 1, {13, 200, 0, 0}, 0x31},
      {"tone portamento marks the moved note", "MMD0", 0, 7, 0, {}, 1, {0x0D, 0x13, 0x04}, 0xC8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MedSong song;
    song.id = c.id;
    song.transpose = c.song;
    song.samples.assign(2, MedSample{0, 0, 64, {1}});
    song.samples[0].transpose = c.first;
    song.samples[1].transpose = c.second;
    song.blocks[0].lines = 2;
    if (!c.earlier.empty()) song.blocks[0].Cell(0, c.earlier_ch, c.earlier);
    song.blocks[0].Cell(1, 1, c.cell);
    Converted r = RunMed(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    const auto& events = r.file.patterns[0].rows[1].events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(NoteName(events[0].note), NoteName(c.note))
        << Hex(events[0].note) << " want " << Hex(c.note);
  }
}

// Song +1, instrument 1 +7, instrument 2 -2: the notes in exact bytes, the
// instruments carried into the next block. MMD0 leaves the song's transpose
// unused.
TEST(MedCells, TransposedSongGivesExactlyTheseBytes) {
  struct Case {
    const char* id;
    std::vector<uint8_t> first, second;  // the two patterns' bytes
  };
  const Case cases[] = {
      // Notes 13 + 7 = 20: D-4 (0x48); 13 - 2 = 11: A#-3 (0x3B); 14 + 7 = 21: D#-4 (0x49).
      {"MMD0",
       {13, 0, 0x20, 0x48, 1, 0x21, 0x3B, 2, 0, 0x20, 0x49, 0, 0},
       {9, 0, 0x20, 0x48, 0, 0x21, 0x3B, 0, 0}},
      // Notes 13 + 8 = 21: D#-4 (0x49); 13 - 1 = 12: B-3 (0x3C); 14 + 8 = 22: E-4 (0x4A).
      {"MMD1",
       {13, 0, 0x20, 0x49, 1, 0x21, 0x3C, 2, 0, 0x20, 0x4A, 0, 0},
       {9, 0, 0x20, 0x49, 0, 0x21, 0x3C, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    MedSong song;
    song.id = c.id;
    song.transpose = 1;
    song.samples.assign(2, MedSample{0, 0, 64, {1}});
    song.samples[0].transpose = 7;
    song.samples[1].transpose = -2;
    song.blocks.resize(2);
    song.orders = {0, 1};
    auto cell = [&](uint8_t note, uint8_t instrument) {
      return song.mmd1() ? std::vector<uint8_t>{note, instrument, 0, 0}
                         : std::vector<uint8_t>{note, static_cast<uint8_t>(instrument << 4), 0};
    };
    song.blocks[0].lines = 2;
    song.blocks[0].Cell(0, 0, cell(13, 1));
    song.blocks[0].Cell(0, 1, cell(13, 2));
    song.blocks[0].Cell(1, 0, cell(14, 0));  // instrument 1's transpose still
    song.blocks[1].lines = 1;
    song.blocks[1].Cell(0, 0, cell(13, 0));
    song.blocks[1].Cell(0, 1, cell(13, 0));
    Converted r = RunMed(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(PatternBytes(r, 0), c.first);
    EXPECT_EQ(PatternBytes(r, 1), c.second);
  }
}

// The pitch a note sounds at, as heard: libxmp plays the module, the player
// plays its VRK file, and the two tones agree within 5 cents. libxmp, like
// the other players, leaves an MMD0 song's transpose unused and folds a note
// above the three octaves before the instrument's transpose moves it.
TEST(MedPitch, NotesSoundAsLibxmpPlaysThem) {
  constexpr int kRate = 44100, kFrames = kRate / 2;
  struct Case {
    const char* what;
    const char* id;
    int8_t song, instrument;  // transposes
    uint8_t note;
    uint16_t type = 0;        // sample type: 1 to 4 hold 5, 3, 2 and 4 octaves; 0xFFFF synthetic
  };
  const Case cases[] = {
      {"MMD0", "MMD0", 0, 0, 13},
      {"MMD0 song transpose unused", "MMD0", 12, 0, 13},
      {"MMD0 instrument down", "MMD0", 0, -12, 13},
      {"MMD0 high note folds, then the instrument moves it", "MMD0", 0, 12, 42},
      {"MMD1 song and instrument", "MMD1", 12, -7, 13},
      {"MMD1 song down", "MMD1", -12, 0, 25},
      {"MMD1 three octaves", "MMD1", 0, 0, 13, 2},
      {"MMD1 three octaves, instrument down", "MMD1", 0, -12, 37, 2},
      {"MMD1 two octaves", "MMD1", 0, 0, 25, 3},
      {"MMD1 four octaves", "MMD1", 0, 0, 13, 4},
      {"MMD1 five octaves", "MMD1", 0, 0, 25, 1},
      {"MMD0 three octaves", "MMD0", 0, 0, 13, 2},
      {"MMD1 synthetic sound", "MMD1", 0, 0, 25, 0xFFFF},
      {"MMD0 synthetic sound", "MMD0", 0, 0, 13, 0xFFFF},
  };
  std::vector<uint8_t> sine;
  for (int i = 0; i < 2048; ++i) {
    sine.push_back(static_cast<uint8_t>(std::lround(100 * std::sin(2 * 3.14159265358979 * i / 32))));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MedSong song;
    song.id = c.id;
    song.transpose = c.song;
    song.samples = {MedSample{0, 1024, 64, sine}};
    if (c.type == 0xFFFF) {
      // One cycle of the sine as a synthetic sound's waveform.
      std::vector<uint8_t> cycle(sine.begin(), sine.begin() + 32);
      song.samples = {MedSample{0, 0, 64, SynthSound(64, {cycle}, false), true, c.type}};
    } else if (c.type != 0) {
      // The sine once per octave, highest first, each copy twice as long;
      // every note plays one copy, chosen by the player.
      constexpr std::array<int, 5> kCopies = {1, 5, 3, 2, 4};
      std::vector<uint8_t> copies;
      for (int k = 0; k < kCopies[c.type]; ++k) {
        for (int i = 0; i < (256 << k); ++i) {
          copies.push_back(static_cast<uint8_t>(std::lround(100 * std::sin(2 * 3.14159265358979 * i / (8 << k)))));
        }
      }
      song.samples = {MedSample{0, 128, 64, copies, true, c.type}};
    }
    song.samples[0].transpose = c.instrument;
    song.blocks[0].Cell(0, 0, song.mmd1() ? std::vector<uint8_t>{c.note, 1, 0, 0}
                                          : std::vector<uint8_t>{c.note, 0x10, 0});
    const std::vector<uint8_t> module = song.Build().data();
    Converted r = RunMed(module);
    ASSERT_TRUE(r.ok) << r.fatal;

    play::SongPlayer player(r.file, r.vrk, play::PlayOptions{kRate});
    std::vector<float> ours(2 * kFrames), ours_mono;
    ours.resize(2 * player.Render(ours.data(), kFrames));
    for (size_t i = 0; i + 1 < ours.size(); i += 2) ours_mono.push_back(ours[i] + ours[i + 1]);

    xmp_context ctx = xmp_create_context();
    ASSERT_EQ(xmp_load_module_from_memory(ctx, module.data(), static_cast<long>(module.size())), 0);
    ASSERT_EQ(xmp_start_player(ctx, kRate, 0), 0);
    std::vector<int16_t> theirs(2 * kFrames);
    xmp_play_buffer(ctx, theirs.data(), static_cast<int>(theirs.size() * sizeof(int16_t)), 0);
    xmp_end_player(ctx);
    xmp_release_module(ctx);
    xmp_free_context(ctx);
    std::vector<float> theirs_mono;
    for (size_t i = 0; i + 1 < theirs.size(); i += 2) {
      theirs_mono.push_back(static_cast<float>(theirs[i]) + static_cast<float>(theirs[i + 1]));
    }

    const double f = test::Frequency(ours_mono, 0.1, 0.5, kRate);
    const double want = test::Frequency(theirs_mono, 0.1, 0.5, kRate);
    ASSERT_GT(want, 0);
    EXPECT_NEAR(1200 * std::log2(f / want), 0, 5) << f << " Hz, libxmp " << want << " Hz";
  }
}

// ---------------------------------------------------------------------------
// Blocks, orders and pans.

TEST(MedBlocks, RowsFollowTheLineCount) {
  struct Case {
    const char* id;
    int lines;
  };
  for (const Case& c : {Case{"MMD0", 1}, Case{"MMD0", 64}, Case{"MMD0", 128}, Case{"MMD0", 256},
                        Case{"MMD1", 300}}) {
    SCOPED_TRACE(std::string(c.id) + " lines " + std::to_string(c.lines));
    MedSong song;
    song.id = c.id;
    song.blocks[0].lines = c.lines;
    std::vector<uint8_t> last = song.mmd1() ? std::vector<uint8_t>{0x01, 0x01, 0, 0}
                                            : std::vector<uint8_t>{0x01, 0x10, 0};
    song.blocks[0].Cell(c.lines - 1, 3, last);
    Converted r = RunMed(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    ASSERT_EQ(r.file.patterns[0].rows.size(), static_cast<size_t>(c.lines));
    const auto& events = r.file.patterns[0].rows.back().events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].channel, 3);
    EXPECT_EQ(events[0].instrument, 1);
  }
}

TEST(MedBlocks, ChannelCountsAndPans) {
  struct Case {
    const char* what;
    int channels;
    std::vector<int> used;          // channels given a note
    std::array<uint8_t, 8> pans;    // PanMap bytes 0..7; 8..31 are 255
    std::string warning;
  };
  const Case cases[] = {
      {"four channels, all used", 4, {0, 1, 2, 3}, {0, 15, 15, 0, 255, 255, 255, 255}, ""},
      {"only channel 1 used", 4, {1}, {0, 15, 255, 255, 255, 255, 255, 255}, ""},
      {"nothing used", 4, {}, {255, 255, 255, 255, 255, 255, 255, 255}, ""},
      {"eight channels continue the pattern", 8, {0, 4, 5, 6, 7},
       {0, 15, 15, 0, 0, 15, 15, 0}, "Warning: Channel number mismatch! 8 \n"},
      {"unused channel 4 below used 5 keeps its pan", 6, {5}, {0, 15, 15, 0, 0, 15, 255, 255},
       "Warning: Channel number mismatch! 6 \n"},
      {"two channels", 2, {1}, {0, 15, 255, 255, 255, 255, 255, 255},
       "Warning: Channel number mismatch! 2 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MedSong song;
    song.blocks[0].channels = c.channels;
    song.blocks[0].lines = 2;
    song.blocks[0].Cell(1, 0, {0, 0, 0});
    for (int ch : c.used) song.blocks[0].Cell(1, ch, {0x01, 0x10, 0x00});
    Converted r = RunMed(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.err, c.warning);
    for (size_t ch = 0; ch < 32; ++ch) {
      EXPECT_EQ(r.file.header.PanMap[ch], ch < 8 ? c.pans[ch] : 255) << "channel " << ch;
    }
    ASSERT_EQ(r.file.patterns[0].rows.size(), 2u);
    EXPECT_EQ(r.file.patterns[0].rows[1].events.size(), c.used.size());
  }
}

TEST(MedBlocks, ThirtyTwoChannelsFitAndMoreStop) {
  for (int channels : {32, 33}) {
    SCOPED_TRACE(channels);
    MedSong song;
    song.id = "MMD1";
    song.blocks[0].channels = channels;
    song.blocks[0].lines = 1;
    song.blocks[0].Cell(0, 31, {0x01, 0x01, 0x00, 0x00});
    Converted r = RunMed(song);
    if (channels == 32) {
      ASSERT_TRUE(r.ok) << r.fatal;
      EXPECT_EQ(r.file.header.PanMap[31], 0);
    } else {
      EXPECT_EQ(r.fatal, "Error: Block has more than 32 channels!");
    }
  }
}

// Whatever a file holds, a conversion works in a fixed amount of memory: a
// block of 65536 full lines on 32 channels and an annotation of 24 MiB both
// pass through tovrk with its address space capped at 16 MiB.
TEST(MedMemory, LongBlocksAndAnnotationsConvertInFixedMemory) {
  constexpr uint64_t kAddressSpace = 16u << 20;
  test::TempDir dir;
  auto run = [&](const MedSong& song) {
    test::WriteFileBytes(dir / "song.med", song.Build());
    return test::RunCommand({test::TovrkExe(), "song.med", "song.vrk"}, dir.path(), kAddressSpace);
  };

  {
    SCOPED_TRACE("65536 lines");
    MedSong song;
    song.id = "MMD1";
    MedBlock& block = song.blocks[0];
    block.channels = 32;
    block.lines = 65536;
    // A note on every cell: 97 bytes a line, far beyond what a pattern holds.
    block.cells.assign(static_cast<size_t>(block.lines) * 32 * 4, 0);
    for (size_t at = 0; at < block.cells.size(); at += 4) block.cells[at] = 0x18;
    test::CommandResult r = run(song);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Error: Pattern too large for the VRK format!\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Internal error"), std::string::npos) << r.err;
  }
  {
    SCOPED_TRACE("24 MiB annotation");
    MedSong song;
    song.expansion = true;
    std::string text = "Long notes";
    text.resize(24u << 20, 'n');
    text.back() = '!';
    song.annotation = text;
    test::CommandResult r = run(song);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> bytes = test::ReadFileBytes(dir / "song.vrk");
    VrkFile file = ReadVrk(bytes);
    EXPECT_EQ(file.message.size(), text.size());
    EXPECT_TRUE(std::equal(text.begin(), text.end(), file.message.begin(), file.message.end()));
    EXPECT_EQ(std::string(file.header.SongTitle.begin(), file.header.SongTitle.begin() + 10), "Long notes");
  }
}

TEST(MedOrders, CopiedAndMissingBlocksGetOneEmptyPattern) {
  MedSong song;
  song.blocks.resize(2);
  song.blocks[1].lines = 3;
  song.orders = {1, 0, 1, 7, 2, 0};
  Converted r = RunMed(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{1, 0, 1, 2, 2, 0}));
  ASSERT_EQ(r.file.header.PatternMax, 2);
  EXPECT_EQ(r.file.patterns[1].rows.size(), 3u);
  EXPECT_EQ(r.file.patterns[2].length, 66);
  EXPECT_EQ(r.file.patterns[2].rows.size(), 64u);
  // The added pattern shows the number of patterns with it.
  EXPECT_NE(r.out.find("Converting Pattern: 3 \n"), std::string::npos) << r.out;

  song.orders = {1, 0};
  r = RunMed(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.header.PatternMax, 1) << "no pattern added when every block exists";
  EXPECT_EQ(r.file.orders, (std::vector<uint8_t>{1, 0}));
}

TEST(MedHeader, SpeedVolumeAndCounts) {
  MedSong song;
  song.ticks_per_line = 3;
  song.master_volume = 50;
  song.blocks.resize(3);
  song.orders = {2, 2, 1, 0, 1};
  Converted r = RunMed(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  const VrkHeader& h = r.file.header;
  EXPECT_EQ(h.Tempo, 3);
  EXPECT_EQ(h.MasterVolume, 50);
  EXPECT_EQ(h.Bpm, 125);  // default tempo 33
  EXPECT_EQ(h.OrderMax, 4);
  EXPECT_EQ(h.PatternMax, 2);
  // Sections in the order message, sample headers, orders, patterns, data.
  EXPECT_EQ(h.SampleHeaderOffset, 157u);
  EXPECT_EQ(h.OrderOffset, 157u + 62u);
  EXPECT_EQ(h.PatternOffset, h.OrderOffset + 5);
  EXPECT_EQ(h.SampleDataOffset, h.PatternOffset + 3 * 66);
}

// The song's default tempo (S + 764) under its flags (S + 767, S + 768) as
// beats per minute; the ticks per line stay the Tempo byte.
TEST(MedHeader, BpmFromTheDefaultTempo) {
  struct Case {
    const char* what;
    uint16_t tempo;
    uint8_t flags, flags2;
    uint8_t bpm;
    uint8_t speed = 5;  // the song's 5 ticks per line, grown with a slow tempo
    uint8_t ticks_per_line = 5;
  };
  const Case cases[] = {
      {"33 / 0.264", 33, 0, 0, 125},
      {"32 / 0.264 = 121.2", 32, 0, 0, 121},
      {"40 / 0.264 = 151.5 rounds up", 40, 0, 0, 152},
      {"67 / 0.264 = 253.8", 67, 0, 0, 254},
      {"68 / 0.264 limited to 255", 68, 0, 0, 255},
      {"1000 limited to 255", 1000, 0, 0, 255},
      {"11 / 0.264 = 41.7", 11, 0, 0, 42},
      {"SoundTracker speed 10", 10, 0, 0, 73},
      {"SoundTracker speed 6", 6, 0, 0, 122},
      {"SoundTracker speed 3", 3, 0, 0, 245},
      {"SoundTracker speed 2 limited", 2, 0, 0, 255},
      {"0 keeps 125", 0, 0, 0, 125},
      {"8 channels: 1", 1, 0x40, 0, 179},
      {"8 channels: 6", 6, 0x40, 0, 123},
      {"8 channels: 10", 10, 0x40, 0, 99},
      {"8 channels: 33 as 10", 33, 0x40, 0, 99},
      {"8 channels before BPM mode", 6, 0x40, 0x23, 123},
      {"BPM mode, 5 lines a beat", 120, 0, 0x24, 150},
      {"BPM mode, 4 lines a beat", 125, 0, 0x23, 125},
      {"BPM mode, 2 lines a beat: 32.5 rounds up", 65, 0, 0x21, 33},
      // 6 BPM: 5 ticks of 2.5 / 6 s; 30 ticks at 36 BPM last as long.
      {"BPM mode, 6 beats: speed and beats times 6", 6, 0, 0x23, 36, 30},
      {"BPM mode, 31.5 beats rounds to 32", 63, 0, 0x21, 32},
      {"BPM mode, 31 beats: times 2", 31, 0, 0x23, 62, 10},
      {"BPM mode, 5 beats of 10 lines: times 7", 2, 0, 0x29, 35, 35},
      {"BPM mode, 0.25 beats: the speed stops at 255", 1, 0, 0x20, 32, 255},
      {"BPM mode, slow without a speed: limited to 32", 6, 0, 0x23, 32, 0, 0},
      {"BPM mode, 32 lines a beat, limited to 255", 240, 0, 0x3F, 255},
      {"the other flags change nothing", 33, 0xBF & ~0x40, 0xDF, 125},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MedSong song;
    song.tempo = c.tempo;
    song.flags = c.flags;
    song.flags2 = c.flags2;
    song.ticks_per_line = c.ticks_per_line;
    Converted r = RunMed(song);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.file.header.Bpm, c.bpm);
    EXPECT_EQ(r.file.header.Tempo, c.speed);
    EXPECT_EQ(r.vrk.at(115), c.bpm);
  }
}

// ---------------------------------------------------------------------------
// Console.

TEST(MedConsole, ProgressLinesInOrder) {
  MedSong song;
  song.samples.resize(3);
  song.blocks.resize(2);
  Converted r = RunMed(song);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.out,
            "Converting Sample Header: 2 \n"
            "Converting Pattern: 1 \n"
            "Converting Sample: 2 \n"
            "Conversion complete!\n");
}

TEST(MedConsole, WarningsAreWholeLinesOnEitherConsole) {
  MedSong song;
  song.samples = {MedSample{0, 0, 64, {1}, true, 0xFFFE}, MedSample{0, 0, 64, {1}}};
  song.blocks[0].channels = 8;
  song.blocks[0].lines = 1;
  song.blocks[0].Cell(0, 0, {0x01, 0x30, 0x00});  // instrument 3 of 2
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "log");
    Converted r = test::Convert(song.Build(), [](Conversion& c) { ConvertMed(c); }, terminal);
    ASSERT_TRUE(r.ok) << r.fatal;
    EXPECT_EQ(r.err,
              "Warning: Non-digital Sample!\n"
              "Warning: Channel number mismatch! 8 \n"
              "Sample 3 " "    " " 2 \n");
    EXPECT_NE(r.out.find("Conversion complete!\n"), std::string::npos);
  }
}

// Counts the waits for a key.
class CountingKeys final : public KeyInput {
 public:
  bool KeyPressed() override { return false; }
  void WaitKey() override { ++waits; }
  int waits = 0;
};

TEST(MedConsole, InstrumentBeyondTheKeptSamplesWaitsForAKey) {
  struct Case {
    const char* what;
    uint8_t c0, c1;
    int kept;
    std::string line;  // empty: no line
    int trimmed = 0;   // empty samples behind the kept ones
  };
  const Case cases[] = {
      {"9 of 8", 0x01, 0x90, 8, "Sample 9 " "    " " 8 "},
      {"8 of 8", 0x01, 0x80, 8, ""},
      {"63 of 1", 0xC0, 0xF0, 1, "Sample 63 " "   " " 1 "},
      {"12 of 9", 0x00, 0xC0, 9, "Sample 12 " "   " " 9 "},
      // The count is of the samples left after trimming, not of the records.
      {"2 of 1 kept out of 3", 0x01, 0x20, 1, "Sample 2 " "    " " 1 ", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MedSong song;
    song.samples.assign(static_cast<size_t>(c.kept), MedSample{0, 0, 64, {1}});
    song.samples.resize(song.samples.size() + static_cast<size_t>(c.trimmed), MedSample{0, 0, 64, {}, false});
    song.blocks[0].lines = 1;
    song.blocks[0].Cell(0, 1, {c.c0, c.c1, 0});
    CountingKeys keys;
    MemorySink sink;
    StringTextOut err;
    ASSERT_NO_THROW(ConvertWith(song.Build(), keys, sink, err));
    ASSERT_TRUE(sink.committed());
    EXPECT_EQ(err.text(), c.line.empty() ? "" : c.line + "\n");
    EXPECT_EQ(keys.waits, c.line.empty() ? 0 : 1);
    VrkFile file = ReadVrk(sink.bytes());
    ASSERT_EQ(file.patterns[0].rows[0].events.size(), 1u);
    EXPECT_EQ(file.patterns[0].rows[0].events[0].instrument,
              (c.c1 >> 4) + (c.c0 & 0x80 ? 16 : 0) + (c.c0 & 0x40 ? 32 : 0))
        << "the instrument stays";
  }
}

// ---------------------------------------------------------------------------
// Damaged modules: every offset is followed through the reader, so each one
// pointing outside the file, and each count out of range, ends in one line.

TEST(MedDamaged, OffsetsAndCountsOutsideTheFile) {
  struct Case {
    const char* what;
    std::function<void(Bytes&, const MedLayout&)> damage;
    std::string fatal;
  };
  constexpr uint32_t kFar = 0x7FFFFF00;
  const Case cases[] = {
      {"module header cut", [](Bytes& b, const MedLayout&) { b.data().resize(20); },
       "Error: Module header reaches past the end of the file!"},
      {"song offset", [](Bytes& b, const MedLayout&) { b.At(8).U32BE(kFar); },
       "Error: Song structure reaches past the end of the file!"},
      {"song structure cut", [](Bytes& b, const MedLayout&) { b.At(8).U32BE(static_cast<uint32_t>(b.size() - 100)); },
       "Error: Song structure reaches past the end of the file!"},
      {"expansion offset", [](Bytes& b, const MedLayout&) { b.At(32).U32BE(kFar); },
       "Error: Expansion structure reaches past the end of the file!"},
      {"annotation offset", [](Bytes& b, const MedLayout& l) { b.At(l.expansion + 12).U32BE(kFar); },
       "Error: Annotation text reaches past the end of the file!"},
      {"annotation length", [](Bytes& b, const MedLayout& l) { b.At(l.expansion + 16).U32BE(0xFFFFFFF0); },
       "Error: Annotation text reaches past the end of the file!"},
      {"sample information offset", [](Bytes& b, const MedLayout& l) { b.At(l.expansion + 20).U32BE(0xFFFFFFFF); },
       "Error: Sample information reaches past the end of the file!"},
      {"sample information record size", [](Bytes& b, const MedLayout& l) { b.At(l.expansion + 26).U16BE(0xFFFF); },
       "Error: Sample information reaches past the end of the file!"},
      {"sample extension offset", [](Bytes& b, const MedLayout& l) { b.At(l.expansion + 4).U32BE(kFar); },
       "Error: Sample extension reaches past the end of the file!"},
      {"sample table offset", [](Bytes& b, const MedLayout&) { b.At(24).U32BE(kFar); },
       "Error: Sample table reaches past the end of the file!"},
      {"sample offset", [](Bytes& b, const MedLayout& l) { b.At(l.sample_table + 4).U32BE(kFar); },
       "Error: Sample reaches past the end of the file!"},
      {"block table offset", [](Bytes& b, const MedLayout&) { b.At(16).U32BE(kFar); },
       "Error: Block table reaches past the end of the file!"},
      {"block offset", [](Bytes& b, const MedLayout& l) { b.At(l.block_table + 4).U32BE(0xFFFFFFFF); },
       "Error: Block reaches past the end of the file!"},
      {"block lines beyond the file", [](Bytes& b, const MedLayout& l) { b.At(l.blocks[1] + 1).U8(255); },
       "Error: Block reaches past the end of the file!"},
      {"block count 0", [](Bytes& b, const MedLayout& l) { b.At(l.song + 504).U16BE(0); },
       "Error: Song structure has no blocks!"},
      {"block count 257", [](Bytes& b, const MedLayout& l) { b.At(l.song + 504).U16BE(257); },
       "Error: Song structure has more than 256 blocks!"},
      {"song length 0", [](Bytes& b, const MedLayout& l) { b.At(l.song + 506).U16BE(0); },
       "Error: Song structure has no orders!"},
      {"song length 257", [](Bytes& b, const MedLayout& l) { b.At(l.song + 506).U16BE(257); },
       "Error: Song structure has more than 256 orders!"},
      {"64 samples", [](Bytes& b, const MedLayout& l) { b.At(l.song + 787).U8(64); },
       "Error: Song structure names more than 63 samples!"},
  };
  MedSong song;
  song.expansion = true;
  song.annotation = "note";
  song.sample_info = song.sample_extension = true;
  song.samples = {MedSample{0, 0, 64, {1, 2}}, MedSample{0, 0, 64, {3}}};
  song.blocks.resize(2);
  song.blocks[1].lines = 2;
  song.orders = {0, 1};
  MedLayout layout;
  const Bytes good = song.Build(&layout);
  ASSERT_TRUE(RunMed(good).ok);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = good;
    c.damage(bad, layout);
    Converted r = RunMed(bad);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fatal, c.fatal);
  }
}

TEST(MedDamaged, OffsetsPointingBackAreReadAgain) {
  // Structures that share bytes or point at earlier ones are read as they
  // stand; nothing is followed twice in a chain, so nothing can loop.
  MedSong song;
  song.blocks.resize(3);
  song.blocks[0].lines = 2;
  song.blocks[0].Cell(1, 2, {0x05, 0x10, 0x00});
  song.orders = {0, 1, 2};
  MedLayout layout;
  Bytes bytes = song.Build(&layout);
  for (size_t b = 1; b < 3; ++b) bytes.At(layout.block_table + 4 * b).U32BE(static_cast<uint32_t>(layout.blocks[0]));
  Converted r = RunMed(bytes);
  ASSERT_TRUE(r.ok) << r.fatal;
  ASSERT_EQ(r.file.patterns.size(), 3u);
  for (const VrkPattern& p : r.file.patterns) {
    ASSERT_EQ(p.rows.size(), 2u);
    ASSERT_EQ(p.rows[1].events.size(), 1u);
    EXPECT_EQ(p.rows[1].events[0].channel, 2);
  }

  // The module header read again as the expansion structure: its words at
  // 4 to 28 become offsets into the module, which are all inside the file.
  bytes = song.Build(&layout);
  bytes.At(32).U32BE(1);
  Converted again = RunMed(bytes);
  EXPECT_TRUE(again.ok || again.fatal.starts_with("Error: ")) << again.fatal;
}

TEST(MedDamaged, Mmd1BlockTooLongForOnePattern) {
  // The second block has 65536 lines of one channel: every row needs its end
  // byte, which is more than a pattern's 16-bit length can count. The
  // progress count names that block before the fatal line.
  MedSong song;
  song.id = "MMD1";
  song.blocks.resize(2);
  song.blocks[1].channels = 1;
  song.blocks[1].lines = 65536;
  Converted r = RunMed(song);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.fatal, "Error: Pattern too large for the VRK format!");
  EXPECT_TRUE(r.out.ends_with("Converting Pattern: 1 \n")) << r.out;
}

TEST(MedDamaged, NegativeOffsetsCountAsAbsent) {
  // Expansion, sample extension and sample offsets are only followed when
  // they are positive as signed 32-bit values.
  MedSong song;
  song.samples = {MedSample{0, 0, 64, {1, 2}}};
  MedLayout layout;
  Bytes bytes = song.Build(&layout);
  bytes.At(32).U32BE(0x80000000);
  bytes.At(layout.sample_table).U32BE(0xFFFFFFFF);
  Converted r = RunMed(bytes);
  ASSERT_TRUE(r.ok) << r.fatal;
  EXPECT_EQ(r.file.header.SourceFormat, 0);
  EXPECT_EQ(r.file.samples[0].Length, 0u);
}

// ---------------------------------------------------------------------------
// The corpus.

bool IsConvertedVersion(const std::string& path) {
  std::vector<uint8_t> bytes = test::ReadFileBytes(path);
  return bytes.size() >= 4 && bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 'D' &&
         bytes[3] >= '0' && bytes[3] <= '3';
}

// What libxmp makes of each MED instrument: the index of its first sample
// (-1 when it has none), its name, and the signed 8-bit data of that sample.
struct XmpInstruments {
  std::vector<int> sample;
  std::vector<std::string> name;
  std::vector<std::vector<uint8_t>> data;
};

XmpInstruments LoadXmpInstruments(const std::string& path) {
  XmpInstruments result;
  xmp_context ctx = xmp_create_context();
  if (xmp_load_module(ctx, const_cast<char*>(path.c_str())) == 0) {
    xmp_module_info info{};
    xmp_get_module_info(ctx, &info);
    for (int i = 0; i < info.mod->ins; ++i) {
      const xmp_instrument& ins = info.mod->xxi[i];
      result.sample.push_back(ins.nsm > 0 ? ins.sub[0].sid : -1);
      result.name.emplace_back(ins.name);
      std::vector<uint8_t> data;
      if (ins.nsm > 0 && ins.sub[0].sid >= 0 && ins.sub[0].sid < info.mod->smp) {
        const xmp_sample& xs = info.mod->xxs[ins.sub[0].sid];
        if (xs.data != nullptr && (xs.flg & XMP_SAMPLE_16BIT) == 0) data.assign(xs.data, xs.data + xs.len);
      }
      result.data.push_back(std::move(data));
    }
    xmp_release_module(ctx);
  }
  xmp_free_context(ctx);
  return result;
}

// How a song counts what libxmp keeps in its own terms.
struct SongCounting {
  bool decimal_volumes = false;  // flags at S + 767 without 0x10
  bool eight_channel = false;    // flags at S + 767 with 0x40
};

// libxmp's effect for MED's command F 1..240: the tempo as MED counts it,
// turned into beats per minute only for 8-channel songs.
constexpr int kXmpMedTempo = 171;

// Whether libxmp's event carries the equivalent of a VRK effect entry.
bool XmpHasEffect(const test::XmpEvent& xe, uint8_t code, uint8_t param, SongCounting song) {
  auto has = [&](int type, int p) {
    return (xe.fxt == type && xe.fxp == p) || (xe.f2t == type && xe.f2p == p);
  };
  switch (code) {
    case effect::kSetTempo:
      if (song.eight_channel) return has(kXmpMedTempo, param);
      return xe.fxt == kXmpMedTempo || xe.f2t == kXmpMedTempo;
    case effect::kArpeggio:
      return has(0, param);
    case effect::kVibrato:
      return has(4, param) || has(0x92, param);  // libxmp keeps MED's own vibrato apart
    case effect::kSetVolume:
      // Command F FF (note off) is a note cut in libxmp; volumes may sit in its
      // volume column (which counts from 1); libxmp keeps volumes above 64,
      // which the converter limits to 64.
      if (param == 64 && ((xe.fxt == code && xe.fxp > 64) || (xe.f2t == code && xe.f2p > 64))) {
        return true;
      }
      // libxmp reads every volume as hex; a decimal song's digits are its
      // nibbles.
      if (song.decimal_volumes) {
        for (auto [type, p] : {std::pair{xe.fxt, xe.fxp}, std::pair{xe.f2t, xe.f2p}}) {
          if (type == code && std::min((p >> 4) * 10 + (p & 15), 64) == param) return true;
        }
      }
      return has(code, param) || xe.vol == param + 1 || (param == 0 && xe.note == XMP_KEY_CUT);
    default:
      return has(code, param);
  }
}

struct SourceSample {
  uint32_t type_length = 0;  // 32-bit length at the sample's offset
  uint16_t type = 0;
  bool stored = false;
};

// The type word of each sample, read straight from the file (big-endian).
std::vector<SourceSample> SourceSamples(const std::vector<uint8_t>& d) {
  auto be32 = [&](size_t at) {
    return at + 4 <= d.size() ? uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 |
                                    uint32_t{d[at + 2]} << 8 | d[at + 3]
                              : 0u;
  };
  std::vector<SourceSample> out;
  uint32_t song = be32(8), table = be32(24);
  if (song + 788 > d.size()) return out;
  for (size_t i = 0; i < d[song + 787]; ++i) {
    SourceSample s;
    uint32_t at = be32(table + 4 * i);
    if (at != 0 && at + 6 <= d.size()) {
      s.stored = true;
      s.type_length = be32(at);
      s.type = static_cast<uint16_t>(d[at + 4] << 8 | d[at + 5]);
    }
    out.push_back(s);
  }
  return out;
}

TEST(MedCorpus, EveryVersionAgreesWithLibxmp) {
  std::vector<std::string> files = test::CorpusFiles("med");
  ASSERT_FALSE(files.empty()) << "corpus missing";
  int converted = 0;
  for (const std::string& path : files) {
    if (!IsConvertedVersion(path)) continue;
    SCOPED_TRACE(path);
    std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    Converted r = RunMed(bytes);
    ASSERT_TRUE(r.ok) << r.fatal;
    ++converted;
    test::XmpModule x = test::LoadWithXmp(path);
    ASSERT_TRUE(x.loaded) << x.error;
    const VrkFile& f = r.file;
    bool mmd1 = bytes[3] != '0';  // MMD1 cells, also in MMD2 and MMD3
    const uint32_t song_at = static_cast<uint32_t>(bytes[8] << 24 | bytes[9] << 16 | bytes[10] << 8 | bytes[11]);
    ASSERT_LT(song_at + 767u, bytes.size());
    const SongCounting counting{(bytes[song_at + 767] & 0x10) == 0, (bytes[song_at + 767] & 0x40) != 0};

    // Orders and speed.
    EXPECT_EQ(std::vector<int>(f.orders.begin(), f.orders.end()), x.orders);
    EXPECT_EQ(f.header.Tempo, x.speed);
    EXPECT_LE(f.max_channel_used, x.channels);

    // Samples: libxmp lists only instruments that hold sample data, so a
    // digital sample is compared through the instrument that names it.
    XmpInstruments ins = LoadXmpInstruments(path);
    std::vector<SourceSample> source = SourceSamples(bytes);
    EXPECT_EQ(source.size(), ins.sample.size()) << "instruments";
    EXPECT_LE(f.samples.size(), std::max<size_t>(source.size(), 1));
    for (size_t i = 0; i < f.samples.size() && i < source.size() && i < ins.sample.size(); ++i) {
      SCOPED_TRACE("sample " + std::to_string(i));
      const VrkSampleHeader& s = f.samples[i];
      if (!source[i].stored) {
        EXPECT_EQ(s.Length, 0u);
        continue;
      }
      if (source[i].type != 0) continue;  // synthetic and multi-octave: libxmp splits them
      ASSERT_GE(ins.sample[i], 0);
      // libxmp keeps 31 bytes of a name, without trailing blanks.
      std::string name(reinterpret_cast<const char*>(s.Name.data()),
                       static_cast<size_t>(std::find(s.Name.begin(), s.Name.end(), 0) - s.Name.begin()));
      name.resize(std::min<size_t>(name.size(), 31));
      while (!name.empty() && name.back() == ' ') name.pop_back();
      EXPECT_EQ(name, ins.name[i]);
      const test::XmpSample& xs = x.samples[static_cast<size_t>(ins.sample[i])];
      EXPECT_EQ(s.Length, static_cast<uint32_t>(xs.length));
      // The data as stored: libxmp's signed bytes with bit 7 inverted. libxmp
      // copies the start of a loop over the bytes behind its end (for its
      // mixer), so a looping sample is compared up to its loop end.
      const std::vector<uint8_t>& signed_data = ins.data[i];
      ASSERT_EQ(signed_data.size(), s.Length);
      size_t compared = (s.Flags & VrkSampleHeader::kLoops) ? std::min<size_t>(s.LoopEnd, s.Length) : s.Length;
      for (size_t k = 0; k < compared; ++k) {
        ASSERT_EQ(r.vrk[f.sample_data_at[i] + k], signed_data[k] ^ 0x80) << "byte " << k;
      }
      if (s.Flags & VrkSampleHeader::kLoops) {
        EXPECT_EQ(s.LoopStart, static_cast<uint32_t>(xs.loop_start));
        EXPECT_EQ(s.LoopEnd, static_cast<uint32_t>(xs.loop_end));
      }
    }

    // Patterns: the same rows, the same cells with a note, the same
    // instruments, the same effects. libxmp places MED note m at its note
    // m + 12 (plus any transposition), while the note byte puts m three
    // octaves up and folds high notes; so pitches are compared as a steady
    // offset between the two over the song's unfolded notes. Effects are
    // compared as libxmp models them (see XmpHasEffect).
    // Synthetic and hybrid instruments (MMD2 and MMD3 songs are full of
    // them) have pitches of their own in libxmp, which the VRK model lacks:
    // notes are compared where a plain sample plays them.
    auto plain = [&](int instrument) {
      return instrument == 0 || (static_cast<size_t>(instrument) <= source.size() &&
                                 source[static_cast<size_t>(instrument) - 1].type == 0);
    };
    ASSERT_EQ(f.patterns.size(), x.events.size());
    std::optional<int> offset;
    for (size_t p = 0; p < f.patterns.size(); ++p) {
      SCOPED_TRACE("pattern " + std::to_string(p));
      ASSERT_EQ(static_cast<int>(f.patterns[p].rows.size()), x.pattern_rows[p]);
      int notes = 0;
      bool synthetic_notes = false;
      std::array<int, 32> playing{};  // each channel's instrument in the pattern
      for (size_t row = 0; row < f.patterns[p].rows.size(); ++row) {
        for (const PatternEvent& e : f.patterns[p].rows[row].events) {
          const test::XmpEvent& xe = x.events[p][row][e.channel];
          if (e.has_note) {
            EXPECT_EQ(e.instrument, xe.ins) << "row " << row << " channel " << int{e.channel};
          }
          if (e.has_note && e.instrument != 0) playing[e.channel] = e.instrument;
          if (e.effect_count == 1) {
            const EffectEntry& fx = e.effects[0];
            // libxmp drops the stop command (F FE), written as speed 0; a
            // synthetic sound's volume program gives rows volumes of its own.
            const bool program = fx.code == effect::kSetVolume && !plain(playing[e.channel]);
            if (!(fx.code == effect::kSetSpeed && fx.param == 0) && !program) {
              EXPECT_TRUE(XmpHasEffect(xe, fx.code, fx.param, counting))
                  << "row " << row << " channel " << int{e.channel} << " code " << int{fx.code}
                  << " param " << int{fx.param} << ", libxmp " << xe.fxt << "/" << xe.fxp << " "
                  << xe.f2t << "/" << xe.f2p << " note " << xe.note << " vol " << xe.vol;
            }
          }
          if (e.note == kNoNote) continue;
          ++notes;
          if (!plain(e.instrument)) {
            synthetic_notes = true;
            continue;
          }
          int v = (e.note - 1) & 0x7F;
          int octave = v >> 4, semitone = v & 15;
          if (octave >= (mmd1 ? 7 : 5)) continue;  // possibly folded
          int diff = xe.note - (12 * octave + semitone);
          if (!offset) offset = diff;
          EXPECT_EQ(diff, *offset) << "row " << row << " channel " << int{e.channel};
        }
      }
      if (!synthetic_notes) {
        EXPECT_EQ(notes, x.NoteCount(p));
      }
      // Jumps and breaks, counted from both sides, since they shape the song.
      auto is_flow = [](int type) { return type == effect::kPositionJump || type == effect::kPatternBreak; };
      int ours_flow = 0, xmp_flow = 0;
      for (const VrkRow& row : f.patterns[p].rows) {
        for (const PatternEvent& e : row.events) ours_flow += e.effect_count == 1 && is_flow(e.effects[0].code);
      }
      for (const auto& row : x.events[p]) {
        for (const test::XmpEvent& xe : row) xmp_flow += is_flow(xe.fxt) || is_flow(xe.f2t);
      }
      EXPECT_EQ(ours_flow, xmp_flow);
    }
  }
  EXPECT_GT(converted, 0);
}

// Every corpus module is of a version the converter reads; the same bytes
// under an identifier of a later version end in one line.
TEST(MedCorpus, UnknownVersionsEndInOneLine) {
  for (const std::string& path : test::CorpusFiles("med")) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(IsConvertedVersion(path));
    std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    bytes[3] = '4';
    Converted r = RunMed(bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fatal, "Error: Unknown MED module type!");
    EXPECT_EQ(r.err, "Error: Unknown MED module type!\n");
  }
}

TEST(MedCorpus, ThroughTheProgram) {
  // Every corpus file through tovrk: MMD0/MMD1 leave a valid file and exit 0;
  // later versions stop with their one line, exit 1 and leave no file.
  for (const std::string& path : test::CorpusFiles("med")) {
    SCOPED_TRACE(path);
    test::TempDir dir;
    std::string output = dir / "song.vrk";
    test::CommandResult run = test::RunCommand({test::TovrkExe(), path, output});
    EXPECT_NE(run.out.find("MED->VRK"), std::string::npos) << run.out;
    std::vector<uint8_t> written = test::ReadFileBytes(output);
    if (IsConvertedVersion(path)) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.out.find("Conversion complete!"), std::string::npos);
      EXPECT_NO_THROW(ReadVrk(written));
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, "Error: Unknown MED module type!\n");
      EXPECT_TRUE(written.empty()) << "no output file";
    }
  }
}

TEST(MedCorpus, TruncationSweepEndsCleanly) {
  const std::string path = test::CorpusPath("med/wizardry_mmd0.med");
  std::vector<uint8_t> whole = test::ReadFileBytes(path);
  ASSERT_FALSE(whole.empty());
  for (size_t size = 0; size < whole.size(); size += (size < 1200 ? 1 : 37)) {
    SCOPED_TRACE("size " + std::to_string(size));
    Converted r = RunMed(std::span<const uint8_t>(whole).first(size));
    // A cut file either ends in one fatal line, or converts when only sample
    // data is missing (each such sample warns).
    if (!r.ok) {
      if (size < 4) {
        EXPECT_EQ(r.fatal, "Error: Unknown MED module type!");
      } else {
        EXPECT_TRUE(r.fatal.starts_with("Error: ") && r.fatal.ends_with(" reaches past the end of the file!"))
            << r.fatal;
      }
    } else {
      EXPECT_NE(r.err.find("Warning: Sample data ends early!"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vrk
