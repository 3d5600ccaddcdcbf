// The checked search of tunesift: modules of every format found at their
// exact offsets with title and size, damaged headers rejected, the same
// finds whatever the read blocks and kernel, the signature-less MOD check
// and the search's own first test of it, chance signatures in text and
// programs left alone, and the compressed streams its pass gathers.
#include <archive.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "layout/mod_probe.h"
#include "platform/console.h"
#include "platform/files.h"
#include "scan/check.h"
#include "scan/extract.h"
#include "scan/module_size.h"
#include "scan/tunesift.h"
#include "support/archives.h"
#include "support/test_util.h"
#include "unpack/finder.h"

namespace vrk::scan {
namespace {

using test::Bytes;

// --- fixtures, one small module per format ---------------------------------------------

// A cell of a MOD pattern: the period 428 (C-2) with sample 1.
Bytes& NoteCells(Bytes& b, size_t cells) {
  // Each cell is the four bytes 0x01 0xAC 0x10 0x00: the 12-bit period 0x1AC = 428 is the low
  // nibble of the first byte plus the second byte, and the sample number 1 is the high nibble of
  // the third byte. The function returns `b` so that it can be chained with other writes.
  for (size_t i = 0; i < cells; ++i) b.U8(0x01).U8(0xAC).U8(0x10).U8(0x00);
  return b;
}

// A 31-sample MOD: patterns of note cells, then `sample_words` words of data.
Bytes Mod31(std::string_view signature, int channels, std::initializer_list<unsigned> orders,
            unsigned sample_words) {
  // The module is built from an empty buffer. Each `At` sets the position of the writes that
  // follow it.
  Bytes b(0);
  // The 20-byte title comes first. The first sample record follows at 20: a 22-byte name, the
  // length in words, finetune 0, volume 64, loop start 0 and loop length 1. The other 30 records
  // stay zero.
  b.At(0).Text("Mod tune", 20);
  b.At(20).Text("sample", 22).U16BE(sample_words).U8(0).U8(64).U16BE(0).U16BE(1);
  // Byte 950 holds the song length, which is the number of orders. Byte 951 holds 127, and the
  // order table follows from 952.
  b.At(950).U8(static_cast<unsigned>(orders.size())).U8(127);
  // The highest order decides how many patterns are stored: patterns 0 through `highest`.
  unsigned highest = 0;
  for (unsigned o : orders) {
    b.U8(o);
    highest = std::max(highest, o);
  }
  // The signature sits at 1080, so pattern data starts at 1084.
  b.At(1080).Text(signature);
  // Each pattern is 64 rows of `channels` cells. For example, M.K. with orders {0, 1} gives 2 × 64
  // × 4 cells = 2048 bytes, the 2 × 1024 in its fixture.
  NoteCells(b, (highest + 1) * 64 * static_cast<size_t>(channels));
  // Sample lengths are counted in 16-bit words, so `sample_words` words take twice as many bytes,
  // for example 100 words → 200 bytes.
  b.Fill(2 * sample_words, 0x55);
  return b;
}

// A 15-sample MOD of one pattern.
Bytes Mod15() {
  // The layout has no signature. It holds 15 records of 30 bytes from 20 to 470, a 128-byte order
  // table at 472 and patterns from 600.
  Bytes b(0);
  b.At(0).Text("old tune", 20);
  for (int i = 0; i < 15; ++i) {
    // Only records 0 and 1 have a length of 50 words and volume 64. Together they give the 200
    // sample bytes written at the end.
    b.At(20 + 30 * static_cast<size_t>(i)).Text("st-01:sample", 22).U16BE(i < 2 ? 50 : 0).U8(0).U8(i < 2 ? 64 : 0);
  }
  // The song length is 1, the restart byte is 120 and the single order is pattern 0.
  b.At(470).U8(1).U8(120).U8(0);
  b.At(600);
  // 256 cells are 64 rows × 4 channels, which is one pattern of 1024 bytes. That gives 600 + 1024
  // + 200 in the fixture.
  NoteCells(b, 256);
  b.Fill(200, 0x11);
  return b;
}

// An MTM module whose 66-byte header is followed by one 37-byte instrument record, its orders, 2
// tracks, a pattern table, a 5-byte comment and 300 sample bytes.
Bytes Mtm() {
  Bytes b(66 + 37);
  b.At(0).Text("MTM").U8(0x10).Text("Multi tune", 20);
  // From 24: 2 tracks, last pattern 0, last order 0, a 5-byte comment, 1 sample, then bytes 0, 64
  // and 4. The damage cases treat byte 33 (the 4) as the channel count.
  b.At(24).U16LE(2).U8(0).U8(0).U16LE(5).U8(1).U8(0).U8(64).U8(4);
  b.At(66).Text("instrument", 22).U32LE(300).U32LE(0).U32LE(0).U8(0).U8(64).U8(0);
  // The body is 128 order bytes, 2 × 192 track bytes, 64 bytes of pattern table, 5 comment bytes
  // and 300 sample bytes. So the size is 66 + 128 (= 194) + 37 + 384 + 64 + 5 + 300 = 984.
  b.At(66 + 37).Fill(128 + 2 * 192 + 64 + 5 + 300, 0);
  return b;
}

// An S3M with one instrument record at 160, its data at 640, and one pattern at 320.
Bytes S3m() {
  // The header puts 0x1A and file type 16 at 28–29. The counts at 32 are 2 orders, 1 instrument
  // and 1 pattern. Format 2 and "SCRM" sit at 42–44.
  Bytes b(400);
  b.At(0).Text("Scream tune", 28).U8(0x1A).U8(16);
  b.At(32).U16LE(2).U16LE(1).U16LE(1).At(40).U16LE(0x1320).U16LE(2).Text("SCRM");
  // Four channel settings are in use, followed by 28 unused entries of 255. The fixture expects 4
  // channels.
  b.At(64).U8(0).U8(1).U8(8).U8(9).Fill(28, 255);
  // The orders at 96 are 0 and 255. They are followed by the paragraph pointers 10 and 20, which
  // are 16-byte units: 160 for the instrument and 320 for the pattern.
  b.At(96).U8(0).U8(255).U16LE(10).U16LE(20);
  // The instrument's data pointer is split across a high byte at 173 and a 16-bit word at 174: 40
  // × 16 = 640. The sample length is 100, so the module ends at 740.
  b.At(160).U8(1).At(173).U8(0).U16LE(40).U32LE(100);
  // The packed pattern has one row with a note and instrument on the first channel, then 63 rows
  // that are just their end byte.
  b.At(320).U16LE(67).U8(0x21).U8(0x40).U8(1).U8(0).Fill(63, 0);
  b.At(640).Fill(100, 0x22);
  return b;
}

// An STX module with one empty pattern and one 100-byte sample. Its size is 580, where its data
// ends, and no channel count is expected.
Bytes Stx() {
  Bytes b(400);
  // Byte 28 holds the pattern size 0x400. The "pattern size 5" damage case writes this word.
  b.At(0).Text("STX tune", 20).Text("!Scream!").U16LE(0x400);
  // The words at 32 are 16-byte paragraph pointers 4, 5 and 6, which point at 64, 80 and 96. The
  // tables at 64 and 80 hold 10 and 15, so the pattern sits at 160 and the instrument at 240.
  b.At(32).U16LE(4).U16LE(5).U16LE(6).At(48).U16LE(1).U16LE(1).U16LE(1);
  b.At(60).Text("SCRM").At(64).U16LE(10).At(80).U16LE(15);
  b.At(160).Fill(64, 0);                                 // pattern: 64 empty rows
  b.At(240).U8(1).At(253).U8(0).U16LE(30).U32LE(100);    // data at 480, 100 bytes
  b.At(480).Fill(100, 0x33);
  return b;
}

// The STM header is 1168 bytes: 48 bytes of header, 31 instrument records of 32 bytes and 128
// orders. One 1024-byte pattern and 100 sample bytes follow it.
Bytes Stm() {
  Bytes b(1168);
  // Bytes 28–34 hold 0x1A, file type 2, version 2.21, tempo 0x60, 1 pattern and volume 64. The
  // damage cases change the type at 29 and the version at 30.
  b.At(0).Text("STM tune", 20).Text("!Scream!").U8(0x1A).U8(2).U8(2).U8(21).U8(0x60).U8(1).U8(64);
  // The first instrument has a length of 100 at offset 16 of its record and volume 64 at offset
  // 22.
  b.At(48).Text("a.smp", 12).At(48 + 16).U16LE(100).At(48 + 22).U8(64);
  b.At(1168).Fill(1024 + 100, 0);
  return b;
}

// A 669 module with a 497-byte header, one 25-byte sample record, one 1536-byte pattern (64 rows ×
// 8 channels × 3 bytes) and 100 sample bytes.
Bytes Composer669() {
  Bytes b(497);
  // After the two marker bytes comes a 108-byte message. Its first 36 bytes are the title that the
  // find reports.
  b.At(0).Text("if").Text("669 tune", 36).Text("", 72);
  // From 110: 1 sample, 1 pattern, loop order 0, then 128 orders of which the first is pattern 0
  // and the rest are 0xFF.
  b.At(110).U8(1).U8(1).U8(0).U8(0).Fill(127, 0xFF);
  // The tempo of the first pattern is 4, and the break table at 369 ends pattern 0 at row 63.
  b.At(241).U8(4).At(369).U8(63);
  b.At(497).Text("a.sam", 13).U32LE(100).U32LE(0).U32LE(0xFFFFF);
  b.Fill(1536 + 100, 0);
  return b;
}

Bytes Far() {
  Bytes b(869);
  // After the signature and the 40-byte title come the bytes 0x0D 0x0A 0x1A at 44–46. The header
  // length 869 is at 47 and the version 0x10 at 49.
  b.At(0).Text("FAR\xFE").Text("Farandole tune", 40).U8(0x0D).U8(0x0A).U8(0x1A).U16LE(869).U8(0x10);
  b.At(96).U16LE(0);
  // The pattern size 258 is 2 bytes plus 4 rows × 16 channels × 4 bytes. The fixture expects 16
  // channels.
  b.At(98 + 257).U8(1).U8(0).U16LE(258);  // song length; pattern 0 of 4 rows
  b.At(869).Fill(258, 0).U8(1).Fill(7, 0);
  // One 48-byte sample record with length 100 is followed by its 100 bytes. The total is 869 + 258
  // + 8 + 48 + 100.
  b.Text("sample", 32).U32LE(100).Fill(12, 0).Fill(100, 0x44);
  return b;
}

Bytes Ult() {
  Bytes b(0);
  // The 15-byte version string, the 32-byte title and a byte 0 end the fixed part at 48.
  b.At(0).Text("MAS_UTrack_V003").Text("UltraTracker tune", 32).U8(0);
  // The sample count 1 sits at 48, followed by one 64-byte record. Its end offset is 100, its
  // volume 200 at offset 60 and its flags 0 at offset 61, which the "unknown sample flags" damage
  // case writes.
  b.U8(1).Text("sample", 32).Text("", 12).U32LE(0).U32LE(0).U32LE(0).U32LE(100).U8(200).U8(0).U16LE(0);
  // 256 orders: pattern 0, then 255 bytes of 255.
  b.U8(0).Fill(255, 255);
  b.U8(0).U8(0).U8(7);                    // 1 channel, 1 pattern, its pan
  // The repeat byte 0xFC with a count of 64 covers the single channel's whole pattern.
  b.U8(0xFC).U8(64).Fill(5, 0);           // 64 empty rows
  b.Fill(100, 0x66);
  return b;
}

Bytes Med() {
  Bytes b(2000);
  // From 4: the module length 2000, the song at 52, the block table at 900 and a record at 1000.
  // The find's size is this length field.
  b.At(0).Text("MMD0").U32BE(2000).U32BE(52).At(16).U32BE(900).At(32).U32BE(1000);
  // The record at 1000 holds, at offset 44, the offset 1100 and the length 9 of the title string.
  b.At(1000 + 44).U32BE(1100).U32BE(9);
  b.At(1100).Text("MED tune");
  return b;
}

Bytes Psm() {
  Bytes b(146);
  // After the four-byte signature and the 59-byte title come 0x1A, then bytes 64–69: type 0,
  // version 0x10, 0, speed 6, tempo 125 and volume 64. The "version 0x20" case writes byte 65.
  b.At(0).Text("PSM\xFE").Text("PSM tune", 59).U8(0x1A).U8(0).U8(0x10).U8(0).U8(6).U8(125).U8(64);
  b.At(70).U16LE(1).U16LE(1).U16LE(1).U16LE(1).U16LE(4).U16LE(4);
  // Six offsets and sizes from 82. The fourth, 260, locates the sample records, and the "samples
  // inside the header" case moves it to 100.
  b.At(82).U32LE(146).U32LE(150).U32LE(160).U32LE(260).U32LE(0).U32LE(100);
  // The sample's data offset is 324 and its length 200, so the module ends at 524.
  b.At(260).Text("a.smp", 13).Text("sample", 24).U32LE(324).U32LE(0).U16LE(1).U8(0).U32LE(200);
  b.At(324).Fill(200, 0x77);
  return b;
}

Bytes Dmf() {
  Bytes b(66);
  // The signature and version 8, an 8-byte tracker name and a 30-byte title sit in a 66-byte
  // header.
  b.At(0).Text("DDMF").U8(8).Text("XTRACKER").Text("DMF tune", 30);
  // Chunks follow the header: an INFO chunk with 10 bytes of payload (18 in all), then ENDE with
  // length 0 (8 in all). That makes 66 + 18 + 8.
  b.At(66).Text("INFO").U32LE(10).Fill(10, 0).Text("ENDE").U32LE(0);
  return b;
}

Bytes Xm() {
  Bytes b(336);
  // The 17-byte id, a 20-byte name, 0x1A at 37, a 20-byte tracker name and version 1.04 at 58.
  b.At(0).Text("Extended Module: ").Text("XM tune", 20).U8(0x1A).Text("tracker", 20).U16LE(0x0104);
  // The header size 276 counts from 60, so the first pattern starts at 336. Then: 1 order, restart
  // 0, 4 channels (the word at 68), 1 pattern, 1 instrument, flags 1, speed 6 and tempo 125.
  b.At(60).U32LE(276).U16LE(1).U16LE(0).U16LE(4).U16LE(1).U16LE(1).U16LE(1).U16LE(6).U16LE(125);
  // The pattern header is 9 bytes and is followed by 64 bytes of packed data, 73 bytes in all.
  b.At(336).U32LE(9).U8(0).U16LE(64).U16LE(64).Fill(64, 0x80);
  // The 263-byte instrument header declares one sample with 40-byte sample headers. Its remaining
  // bytes are zeros.
  b.U32LE(263).Text("instrument", 22).U8(0).U16LE(1).U32LE(40).Fill(263 - 33, 0);
  // The sample header gives a length of 100, and the 100 data bytes follow. The total is 336 + 73
  // + 263 + 40 + 100.
  b.U32LE(100).Fill(36, 0).Fill(100, 0x01);
  return b;
}

Bytes It() {
  Bytes b(192);
  b.At(0).Text("IMPM").Text("IT tune", 26);
  // From 32: 2 orders, 0 instruments, 1 sample and 1 pattern, then the two version words.
  b.At(32).U16LE(2).U16LE(0).U16LE(1).U16LE(1).U16LE(0x0214).U16LE(0x0200);
  // Speed 6 sits at 50, which the "speed 0" case writes.
  b.At(48).U8(128).U8(48).U8(6).U8(125).U8(128);
  // The orders 0 and 255 are followed by the offset of the one sample header (208) and of the one
  // pattern (300).
  b.At(192).U8(0).U8(255).U32LE(208).U32LE(300);
  // The sample header has flags 1 at offset 18, a length of 100 at offset 48 and its data offset
  // 400 at offset 72. The data therefore ends at 500, the fixture's size.
  b.At(208).Text("IMPS").At(208 + 18).U8(1).At(208 + 48).U32LE(100).At(208 + 72).U32LE(400);
  b.At(300).U16LE(64).At(308).Fill(64, 0);
  b.At(400).Fill(100, 0x12);
  return b;
}

// Settings blocks behind the module: per instrument (none here) and for the
// song; the bytes behind them are no code of printable characters.
Bytes ItWithSettings() {
  // The blocks start right at 500, where the module's sample data ends.
  Bytes b = It();
  b.At(500).Text("XTPM").Text("..OF").U16LE(4);
  // The song block adds "STPM" (4 bytes), an entry with a 2-byte value (8 bytes) and an entry with
  // 3 bytes (9 bytes). With the 10 bytes written at 500 the expected size is 500 + 10 + 4 + 8 + 9.
  b.Text("STPM").Text("...C").U16LE(2).U16LE(1).Text(".FSM").U16LE(3).Fill(3, 0x81);
  return b;
}

// A fixture pairs a module with what the checked search must report for it. `size` is the whole
// module's length, and `channels` is 0 for the formats whose find is expected to carry no count.
struct Fixture {
  const char* what;
  Bytes module;
  ModuleKind kind;
  std::string title;
  uint64_t size;
  int channels;
};

std::vector<Fixture> Fixtures() {
  // Sizes are worked out from each builder. For "2CHN", one pattern of 64 × 2 × 4 = 512 bytes and
  // 10 words = 20 bytes. FLT8 with orders {0, 2} gets three 8-channel patterns from Mod31, but the
  // expected size holds two, so the third lies past the module's end.
  return {
      {"M.K.", Mod31("M.K.", 4, {0, 1}, 100), ModuleKind::kMod, "Mod tune", 1084 + 2 * 1024 + 200, 4},
      {"2CHN", Mod31("2CHN", 2, {0}, 10), ModuleKind::kMod, "Mod tune", 1084 + 512 + 20, 2},
      {"10CH", Mod31("10CH", 10, {0}, 10), ModuleKind::kMod, "Mod tune", 1084 + 2560 + 20, 10},
      {"CD81", Mod31("CD81", 8, {0}, 10), ModuleKind::kMod, "Mod tune", 1084 + 2048 + 20, 8},
      {"TDZ3", Mod31("TDZ3", 3, {0}, 10), ModuleKind::kMod, "Mod tune", 1084 + 768 + 20, 3},
      {"FLT8: pattern pairs", Mod31("FLT8", 8, {0, 2}, 10), ModuleKind::kMod, "Mod tune",
       1084 + 2 * 2048 + 20, 8},
      {"M.K. with 8 channels", Mod31("M.K.", 8, {0, 1}, 100), ModuleKind::kMod, "Mod tune",
       1084 + 2 * 2048 + 200, 8},
      {"15 samples", Mod15(), ModuleKind::kMod, "old tune", 600 + 1024 + 200, 4},
      {"MTM", Mtm(), ModuleKind::kMtm, "Multi tune", 194 + 37 + 2 * 192 + 64 + 5 + 300, 4},
      {"S3M", S3m(), ModuleKind::kS3m, "Scream tune", 740, 4},
      {"STX", Stx(), ModuleKind::kStx, "STX tune", 580, 0},
      {"STM", Stm(), ModuleKind::kStm, "STM tune", 1168 + 1024 + 100, 4},
      {"669", Composer669(), ModuleKind::k669, "669 tune", 497 + 25 + 1536 + 100, 8},
      {"FAR", Far(), ModuleKind::kFar, "Farandole tune", 869 + 258 + 8 + 48 + 100, 16},
      {"ULT", Ult(), ModuleKind::kUlt, "UltraTracker tune", 48 + 1 + 64 + 256 + 3 + 7 + 100, 1},
      {"MED", Med(), ModuleKind::kMed, "MED tune", 2000, 0},
      {"PSM", Psm(), ModuleKind::kPsm, "PSM tune", 524, 4},
      {"DMF", Dmf(), ModuleKind::kDmf, "DMF tune", 66 + 18 + 8, 0},
      {"XM", Xm(), ModuleKind::kXm, "XM tune", 336 + 73 + 263 + 40 + 100, 4},
      {"IT", It(), ModuleKind::kIt, "IT tune", 500, 0},
      {"IT with settings", ItWithSettings(), ModuleKind::kIt, "IT tune", 500 + 10 + 4 + 8 + 9, 0},
  };
}

// Bytes above 127 hold no signature and look like no module.
void Filler(std::vector<uint8_t>& file, size_t count, std::mt19937& rng) {
  // The values are kept in 128–255.
  for (size_t i = 0; i < count; ++i) file.push_back(static_cast<uint8_t>(128 + rng() % 128));
}

// Scans `bytes` held in memory and collects each find in the order the callback receives it. The
// scan must report that it completed.
std::vector<Find> Checked(std::span<const uint8_t> bytes, ScanOptions options = {}) {
  MemorySource source(bytes);
  std::vector<Find> finds;
  EXPECT_EQ(CheckedScan(source, [&](const Find& f) { finds.push_back(f); }, {}, options),
            ScanResult::kComplete);
  return finds;
}

// Each fixture is placed at offsets 0, 1, 1237 and 70001 and followed by 3000 filler bytes, so no
// module ends at the input's end. Exactly one find must come back, with every field as expected.
TEST(CheckedScan, FindsEachFormatAtItsOffsetWithTitleAndSize) {
  std::mt19937 rng(7);
  for (const Fixture& fx : Fixtures()) {
    SCOPED_TRACE(fx.what);
    for (size_t lead : {size_t{0}, size_t{1}, size_t{1237}, size_t{70001}}) {
      SCOPED_TRACE(lead);
      std::vector<uint8_t> file;
      Filler(file, lead, rng);
      file.insert(file.end(), fx.module.data().begin(), fx.module.data().end());
      Filler(file, 3000, rng);
      std::vector<Find> finds = Checked(file);
      ASSERT_EQ(finds.size(), 1u);
      const Find& f = finds[0];
      EXPECT_EQ(f.kind, fx.kind);
      EXPECT_EQ(f.offset, lead);
      EXPECT_EQ(f.title, fx.title);
      EXPECT_EQ(f.size, std::optional<uint64_t>(fx.size));
      EXPECT_FALSE(f.truncated);
      EXPECT_EQ(f.channels, fx.channels);
    }
  }
}

// Every corpus XM (the old layout and ADPCM samples among them), IT (with
// and without a tracker's settings blocks behind the samples) and PSM (both
// layouts), alone and between other bytes: found at its offset, whole, with
// its file's size.
TEST(CheckedScan, CorpusXmItAndPsmModulesAloneAndInsideOtherData) {
  // XM, IT and PSM corpus files are gathered into one list, and the kind is later read from each
  // path's extension.
  std::vector<std::string> files = test::CorpusFiles("xm");
  for (const char* folder : {"it", "psm"}) {
    for (const std::string& path : test::CorpusFiles(folder)) files.push_back(path);
  }
  // The test skips when no corpus files are found. The extra PSM path is added only after this
  // check.
  if (files.empty()) GTEST_SKIP() << "corpus missing";
  files.push_back(test::CorpusPath("other/silver_song0.psm"));
  std::mt19937 rng(28);
  for (const std::string& path : files) {
    const std::string kind = path.ends_with(".it") ? "IT" : path.ends_with(".psm") ? "PSM" : "XM";
    SCOPED_TRACE(path);
    const std::vector<uint8_t> module = test::ReadFileBytes(path);
    for (size_t lead : {size_t{0}, size_t{4097}}) {
      SCOPED_TRACE(lead);
      std::vector<uint8_t> file;
      Filler(file, lead, rng);
      file.insert(file.end(), module.begin(), module.end());
      // With lead 0 nothing follows the module, so it also ends exactly at the end of the input.
      Filler(file, lead == 0 ? 0 : 2500, rng);
      const std::vector<Find> finds = Checked(file);
      ASSERT_EQ(finds.size(), 1u);
      EXPECT_EQ(KindName(finds[0].kind), kind);
      EXPECT_EQ(finds[0].offset, lead);
      EXPECT_EQ(finds[0].size, std::optional<uint64_t>(module.size()));
      EXPECT_FALSE(finds[0].truncated);
    }
  }
}

// Each module is cut one byte short of its size after 333 bytes of 0xEE. A find at 333 must be
// flagged truncated, and any size it gives must still be the full one.
TEST(CheckedScan, AModuleCutShortIsTruncated) {
  for (const Fixture& fx : Fixtures()) {
    SCOPED_TRACE(fx.what);
    // Settings blocks are an optional tail: a module cut inside them is
    // whole up to the last complete entry.
    if (std::string_view(fx.what) == "IT with settings") continue;
    std::vector<uint8_t> file(333, 0xEE);
    // Cut inside the last part: the header and what the size depends on stay.
    file.insert(file.end(), fx.module.data().begin(), fx.module.data().begin() + static_cast<ptrdiff_t>(fx.size - 1));
    std::vector<Find> finds = Checked(file);
    ASSERT_EQ(finds.size(), 1u);
    EXPECT_EQ(finds[0].offset, 333u);
    EXPECT_TRUE(finds[0].truncated);
    if (finds[0].size) {
      EXPECT_EQ(*finds[0].size, fx.size);
    }
  }
}

// Each damaged header, placed between filler, must produce no find. The same module undamaged, in
// fresh filler, must produce exactly one.
TEST(CheckedScan, RejectsHeadersNoTrackerWrites) {
  struct Damage {
    const char* what;
    Bytes module;
    std::function<void(Bytes&)> damage;
  };
  // Offsets follow the builders. For example, 20 + 30 × i + 25 is record i's volume byte, 952 +
  // 100 is the order table's 101st entry, and 1084 + 4 × i touches the first two bytes of each of
  // the 384 cells of the first 6-channel pattern.
  const Damage cases[] = {
      {"MOD: volumes above 64 in five records", Mod31("M.K.", 4, {0}, 10),
       [](Bytes& b) { for (size_t i = 0; i < 5; ++i) b.At(20 + 30 * i + 25).U8(200); }},
      {"MOD: an order beyond 127", Mod31("M.K.", 4, {0}, 10), [](Bytes& b) { b.At(952 + 100).U8(200); }},
      {"MOD: no orders", Mod31("M.K.", 4, {0}, 10), [](Bytes& b) { b.At(950).U8(0); }},
      {"MOD: a digit signature with two odd records", Mod31("2CHN", 2, {0}, 10),
       [](Bytes& b) { b.At(20 + 30 * 3 + 24).U8(0x40).At(20 + 30 * 4 + 25).U8(0x70); }},
      {"MOD: a first pattern of noise", Mod31("6CHN", 6, {0}, 10),
       [](Bytes& b) { for (size_t i = 0; i < 384; ++i) b.At(1084 + 4 * i).U8(0x0F).U8(0xFF); }},
      {"15 samples: a finetune", Mod15(), [](Bytes& b) { b.At(20 + 30 * 7 + 24).U8(1); }},
      {"15 samples: a pattern of 64", Mod15(), [](Bytes& b) { b.At(472 + 5).U8(64); }},
      {"MTM: version 2.0", Mtm(), [](Bytes& b) { b.At(3).U8(0x20); }},
      {"MTM: no channels", Mtm(), [](Bytes& b) { b.At(33).U8(0); }},
      {"MTM: volume 65", Mtm(), [](Bytes& b) { b.At(66 + 35).U8(65); }},
      {"S3M: file type 17", S3m(), [](Bytes& b) { b.At(29).U8(17); }},
      {"S3M: format 3", S3m(), [](Bytes& b) { b.At(42).U16LE(3); }},
      {"STX: pattern size 5", Stx(), [](Bytes& b) { b.At(28).U16LE(5); }},
      {"STM: file type 1", Stm(), [](Bytes& b) { b.At(29).U8(1); }},
      {"STM: version 3", Stm(), [](Bytes& b) { b.At(30).U8(3); }},
      {"669: tempo 0", Composer669(), [](Bytes& b) { b.At(241).U8(0); }},
      {"669: order 130", Composer669(), [](Bytes& b) { b.At(114).U8(130); }},
      {"669: a control byte in the message", Composer669(), [](Bytes& b) { b.At(20).U8(1); }},
      {"FAR: a header shorter than its tables", Far(), [](Bytes& b) { b.At(47).U16LE(868); }},
      {"FAR: no line end", Far(), [](Bytes& b) { b.At(44).U8(0x20); }},
      {"ULT: version 5", Ult(), [](Bytes& b) { b.At(14).U8('5'); }},
      {"ULT: unknown sample flags", Ult(), [](Bytes& b) { b.At(49 + 61).U8(0x80); }},
      {"ULT: no samples", Ult(), [](Bytes& b) { b.At(48).U8(0); }},
      {"ULT: pan 16", Ult(), [](Bytes& b) { b.At(49 + 64 + 256 + 2).U8(16); }},
      {"MED: the song behind the module's end", Med(), [](Bytes& b) { b.At(8).U32BE(2000); }},
      {"MED: the block table inside the header", Med(), [](Bytes& b) { b.At(16).U32BE(40); }},
      {"PSM: version 0x20", Psm(), [](Bytes& b) { b.At(65).U8(0x20); }},
      {"PSM: the samples inside the header", Psm(), [](Bytes& b) { b.At(94).U32LE(100); }},
      {"DMF: version 0", Dmf(), [](Bytes& b) { b.At(4).U8(0); }},
      {"DMF: a chunk without a name", Dmf(), [](Bytes& b) { b.At(66).Text("in\x01o"); }},
      {"XM: version 1.01", Xm(), [](Bytes& b) { b.At(58).U16LE(0x0101); }},
      {"XM: a pattern header of 8 bytes", Xm(), [](Bytes& b) { b.At(336).U32LE(8); }},
      {"XM: no channels", Xm(), [](Bytes& b) { b.At(68).U16LE(0); }},
      {"IT: no orders", It(), [](Bytes& b) { b.At(32).U16LE(0); }},
      {"IT: speed 0", It(), [](Bytes& b) { b.At(50).U8(0); }},
  };
  std::mt19937 rng(11);
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    // The module is copied before damaging so that `c.module` stays intact for the check below.
    Bytes module = c.module;
    c.damage(module);
    std::vector<uint8_t> file;
    Filler(file, 501, rng);
    file.insert(file.end(), module.data().begin(), module.data().end());
    Filler(file, 3000, rng);
    EXPECT_TRUE(Checked(file).empty());
    // The undamaged module is found, so that the damage is what counts.
    std::vector<uint8_t> whole;
    Filler(whole, 501, rng);
    whole.insert(whole.end(), c.module.data().begin(), c.module.data().end());
    Filler(whole, 3000, rng);
    EXPECT_EQ(Checked(whole).size(), 1u);
  }
}

// The reference uses the default options. Each other block size and kernel must give the same
// offsets, kinds and sizes in the same order.
TEST(CheckedScan, SameFindsWhateverTheBlocksAndKernel) {
  // Modules across block boundaries, back to back and in zero runs.
  std::mt19937 rng(5);
  std::vector<uint8_t> file;
  std::vector<Fixture> fixtures = Fixtures();
  for (int round = 0; round < 3; ++round) {
    for (const Fixture& fx : fixtures) {
      // A zero run of 600–3599 bytes is inserted before about half of the modules.
      if (rng() % 2 == 0) file.insert(file.end(), 600 + rng() % 3000, 0);
      Filler(file, rng() % 5000, rng);
      file.insert(file.end(), fx.module.data().begin(), fx.module.data().end());
    }
  }
  std::vector<Find> reference = Checked(file);
  // All 3 rounds of every fixture must be found, and the next assertion checks that offsets
  // strictly increase.
  EXPECT_EQ(reference.size(), 3 * fixtures.size());
  for (size_t i = 1; i < reference.size(); ++i) EXPECT_LT(reference[i - 1].offset, reference[i].offset);
  for (ScanOptions options : {ScanOptions{4096, SearchKernel::kBest}, ScanOptions{100000, SearchKernel::kPortable},
                              ScanOptions{1 << 20, SearchKernel::kBest}, ScanOptions{5000, SearchKernel::kAvx2}}) {
    SCOPED_TRACE(options.block_size);
    std::vector<Find> other = Checked(file, options);
    ASSERT_EQ(other.size(), reference.size());
    for (size_t i = 0; i < other.size(); ++i) {
      EXPECT_EQ(other[i].offset, reference[i].offset);
      EXPECT_EQ(other[i].kind, reference[i].kind);
      EXPECT_EQ(other[i].size, reference[i].size);
    }
  }
}

// The search tests a few bytes of every position before it asks the
// 15-sample check. A header on either side of any bound of that check is
// found exactly when the check accepts it: by every kernel, in any lane of
// the vector pass, across a block boundary.
TEST(CheckedScan, FifteenSampleHeadersFoundExactlyWhenTheCheckAccepts) {
  // One header field to set, where it sits, and the values to try for it.
  struct Edit {
    std::string what;
    size_t at;
    bool word;  // a big-endian 16-bit value, else a byte
    std::vector<unsigned> values;
  };
  // The values sit on both sides of each bound. For example, volume 64 and 65, and order 63 and
  // 64. Each value is written into a fresh Mod15.
  std::vector<Edit> edits = {
      {"title's first byte", 0, false, {0, 31, 32, 126, 127, 128, 255}},
      {"song length", 470, false, {0, 1, 128, 129}},
      {"restart", 471, false, {220, 221}},
      {"an order", 472 + 9, false, {63, 64}},
      {"a volume", 20 + 30 * 5 + 25, false, {64, 65}},
      {"a sample length", 20 + 30 * 3 + 22, true, {37000, 37001}},
  };
  for (size_t record = 0; record < 15; ++record) {
    // Each record's finetune byte, at offset 24 of its 30 bytes, is tried at 1 and at 0.
    edits.push_back({"finetune " + std::to_string(record), 20 + 30 * record + 24, false, {1, 0}});
  }
  std::mt19937 rng(15);
  int accepted = 0, rejected = 0;
  for (const Edit& edit : edits) {
    for (unsigned value : edit.values) {
      Bytes module = Mod15();
      if (edit.word) {
        module.At(edit.at).U16BE(value);
      } else {
        module.At(edit.at).U8(value);
      }
      // Lanes 1, 31, 32 and 63 of a 64-byte step, and a start a block
      // boundary cuts the header of.
      for (size_t offset : {size_t{1}, size_t{31}, size_t{96}, size_t{127}, size_t{4096 - 300}}) {
        SCOPED_TRACE(edit.what + " " + std::to_string(value) + " at " + std::to_string(offset));
        std::vector<uint8_t> file;
        Filler(file, offset, rng);
        file.insert(file.end(), module.data().begin(), module.data().end());
        // An order of 63 makes the check need 64 patterns of 1024 bytes after the header.
        Filler(file, 64 * 1024 + 100, rng);  // room for 64 patterns
        MemorySource source(file);
        Find find;
        // The expected answer comes straight from the check. `by_content` limits it to a module
        // recognised by its contents rather than a signature.
        const bool accepts = CheckModule(source, ModuleKind::kMod, offset, find) && find.by_content;
        (accepts ? accepted : rejected) += 1;
        for (ScanOptions options : {ScanOptions{4096, SearchKernel::kBest}, ScanOptions{4096, SearchKernel::kAvx2},
                                    ScanOptions{4096, SearchKernel::kPortable}}) {
          std::vector<Find> finds = Checked(file, options);
          // Only a find at the header's own offset counts. Finds elsewhere in the filler are
          // ignored.
          bool found = std::any_of(finds.begin(), finds.end(), [&](const Find& f) { return f.offset == offset; });
          EXPECT_EQ(found, accepts) << "kernel " << static_cast<int>(options.kernel);
        }
      }
    }
  }
  // Both sides of the bounds were reached.
  EXPECT_GT(accepted, 50);
  EXPECT_GT(rejected, 50);
}

TEST(CheckedScan, ChanceSignaturesInTextAreNotModules) {
  // Text that names the signatures, as a README or a list of files does.
  std::string text;
  // 40 copies of a text naming every signature, each followed by a run of spaces or zero bytes of
  // i × 37 mod 500 bytes. The whole input must yield no find.
  for (int i = 0; i < 40; ++i) {
    text += "The M.K. signature at 1080 marks a MOD; 6CHN, 8CHN, 16CH and 32CH more channels. "
            "MTM FILES!!! SCRM and !Scream! mark Scream Tracker, if JN is 669, FAR\xFE is FAR, "
            "MAS_UTrack_V004 (byte14='4') is ULT, MMD0 MMD1 MED, PSM \xFE, DDMF, IMPM and "
            "Extended Module: name. 10CH 2CHN CD81 OKTA TDZ1 FLT4 FLT8 OCTA M!K!\n";
    text += std::string(static_cast<size_t>(i * 37 % 500), i % 2 ? ' ' : '\0');
  }
  std::vector<uint8_t> bytes(text.begin(), text.end());
  EXPECT_TRUE(Checked(bytes).empty());
}

// --- the signature-less MOD check ------------------------------------------------------

TEST(ClassicModCheck, AcceptsTheRealOnesAndNothingElse) {
  // Only corpus files whose path contains "/st15_" are taken as real 15-sample modules, and at
  // least 3 are required.
  std::vector<std::string> real;
  for (const std::string& p : test::CorpusFiles("mod")) {
    if (p.find("/st15_") != std::string::npos) real.push_back(p);
  }
  if (real.size() < 3) GTEST_SKIP() << "corpus missing";
  for (const std::string& p : real) {
    SCOPED_TRACE(p);
    std::vector<uint8_t> bytes = test::ReadFileBytes(p);
    // 1624 bytes are the 600-byte header and one 4-channel pattern of 1024 bytes. 700 bytes cut
    // that pattern short and must still pass, while 599 bytes, shorter than the header, must fail.
    EXPECT_TRUE(layout::mod::LooksLikeClassicMod(std::span(bytes).first(1624)));
    EXPECT_TRUE(layout::mod::LooksLikeClassicMod(std::span(bytes).first(700)));  // a cut first pattern
    EXPECT_FALSE(layout::mod::LooksLikeClassicMod(std::span(bytes).first(599)));
  }
  // Every 31-sample module of the corpus is not one.
  for (const std::string& p : test::CorpusFiles("mod")) {
    if (p.find("/st15_") != std::string::npos) continue;
    std::vector<uint8_t> bytes = test::ReadFileBytes(p);
    // A 31-sample module is tested over at most its first 1624 bytes.
    EXPECT_FALSE(layout::mod::LooksLikeClassicMod(std::span(bytes).first(std::min<size_t>(bytes.size(), 1624))))
        << p;
  }
  // Random bytes, text, zeros and programs, at every offset of a stretch.
  std::mt19937 rng(1);
  // 64 KiB of random bytes, repeated text and zeros, plus up to 1 MiB of each program that exists.
  // Every 1624-byte window of each must be rejected.
  std::vector<uint8_t> noise(1 << 16);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
  std::string words;
  while (words.size() < noise.size()) words += "Press any key to continue, or Ctrl-C to stop. 1994 (c) ";
  std::vector<std::vector<uint8_t>> others = {noise, std::vector<uint8_t>(words.begin(), words.end()),
                                              std::vector<uint8_t>(1 << 16, 0)};
  for (const char* program : {"/usr/bin/cmake", "/bin/ls"}) {
    std::vector<uint8_t> bytes;
    if (std::filesystem::exists(program)) bytes = test::ReadFileBytes(program);
    if (bytes.size() > (1u << 20)) bytes.resize(1u << 20);
    if (!bytes.empty()) others.push_back(bytes);
  }
  for (const std::vector<uint8_t>& other : others) {
    int accepted = 0;
    for (size_t at = 0; at + 1624 <= other.size(); ++at) {
      accepted += layout::mod::LooksLikeClassicMod(std::span(other).subspan(at, 1624));
    }
    EXPECT_EQ(accepted, 0);
  }
}

TEST(ClassicModCheck, PeriodsOfTheAmigaTable) {
  struct Case {
    unsigned period;
    bool amiga;
  };
  // The cases show that 1712 + 1, 428 ± 1 and 57 − 1 pass while values two away fail, as do 0,
  // 4095 and 300.
  const Case cases[] = {{1712, true}, {1713, true}, {1714, false}, {428, true}, {427, true},
                        {429, true},  {430, false}, {57, true},    {56, true},  {55, false},
                        {0, false},   {4095, false}, {300, false}};
  for (const Case& c : cases) EXPECT_EQ(layout::mod::IsAmigaPeriod(c.period), c.amiga) << c.period;
}

// --- the report line --------------------------------------------------------------------

TEST(CheckedReportLine, ColumnsSizeAndTitleFromCodePage437) {
  // The report line converts the title's code page 437 bytes to UTF-8 and pads a short title with
  // spaces before the offset and format.
  Find f;
  f.kind = ModuleKind::kFar;
  f.offset = 1234;
  f.title = "Caf\x82 \x01";
  f.size = 5000;
  EXPECT_EQ(CheckedReportLine(f), "Caf\xC3\xA9 \xE2\x98\xBA" + std::string(28, ' ') + " 1234" +
                                      std::string(5, ' ') + "FAR 5000");
  // A 40-character title is followed directly by the offset. A missing size prints as "?" and a
  // truncated find ends with "truncated".
  f.kind = ModuleKind::kXm;
  f.size.reset();
  f.truncated = true;
  f.title = std::string(40, 'x');
  EXPECT_EQ(CheckedReportLine(f), std::string(40, 'x') + " 1234 XM ? truncated");
}

// --- real programs with every corpus module inside ------------------------------------------

// Every corpus module placed at odd offsets between pieces of real programs:
// each module with a signature is found at its offset with its format, the
// 15-sample ones mostly too, and nothing else is found.
TEST(CheckedScan, CorpusModulesInsideRealPrograms) {
  // The bytes of whichever of these programs exist are joined, and at least 1 MiB is needed.
  std::vector<uint8_t> programs;
  for (const char* p : {"/usr/bin/node", "/usr/bin/cmake", "/usr/bin/gdb", "/bin/bash"}) {
    if (std::filesystem::exists(p)) {
      std::vector<uint8_t> bytes = test::ReadFileBytes(p);
      programs.insert(programs.end(), bytes.begin(), bytes.end());
    }
  }
  if (programs.size() < (1u << 20)) GTEST_SKIP() << "no programs to hide modules in";
  struct Placed {
    std::string path;
    uint64_t offset;
    std::string format;
  };
  std::vector<Placed> placed;
  std::vector<uint8_t> file;
  std::mt19937 rng(1994);
  size_t taken = 0;
  for (const char* folder : {"669", "far", "med", "mod", "mtm", "other", "psm", "s3m", "stm", "ult", "xm"}) {
    for (const std::string& p : test::CorpusFiles(folder)) {
      // Each gap is a piece of 1 to programs.size()/90 bytes taken in turn from the joined
      // programs, and never more than what remains.
      size_t piece = std::min(programs.size() - taken, size_t{1} + rng() % (programs.size() / 90));
      file.insert(file.end(), programs.begin() + static_cast<ptrdiff_t>(taken),
                  programs.begin() + static_cast<ptrdiff_t>(taken + piece));
      taken += piece;
      // One byte of 0x90 is added when needed so that each module starts at an odd offset.
      if (file.size() % 2 == 0) file.push_back(0x90);
      std::string format = folder;
      for (char& c : format) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // The expected format is the folder name in upper case, except for the extension overrides
      // and the one STM file that is an S3M.
      if (p.ends_with(".stx")) format = "STX";
      if (p.ends_with(".psm")) format = "PSM";
      if (p.ends_with("pachi_stage2.stm")) format = "S3M";
      placed.push_back({p, file.size(), format});
      std::vector<uint8_t> bytes = test::ReadFileBytes(p);
      file.insert(file.end(), bytes.begin(), bytes.end());
    }
  }
  // The rest of the programs follows the last module.
  file.insert(file.end(), programs.begin() + static_cast<ptrdiff_t>(taken), programs.end());
  if (placed.size() < 60) GTEST_SKIP() << "corpus missing";

  std::vector<Find> finds = Checked(file);
  int classic_found = 0, classic = 0;
  for (const Placed& p : placed) {
    SCOPED_TRACE(p.path);
    // The 15-sample modules need not all be found: 2 of the 3 are enough. Every other module must
    // be found at its offset with its format.
    bool is_classic = p.path.find("/st15_") != std::string::npos;
    classic += is_classic;
    auto it = std::find_if(finds.begin(), finds.end(), [&](const Find& f) { return f.offset == p.offset; });
    if (is_classic) {
      classic_found += it != finds.end();
      continue;
    }
    ASSERT_NE(it, finds.end());
    EXPECT_EQ(KindName(it->kind), p.format);
  }
  EXPECT_GE(classic_found, 2);
  EXPECT_EQ(classic, 3);
  // Every find must be at a placed module's offset, so nothing in the program bytes counts as a
  // module.
  for (const Find& f : finds) {
    bool known = std::any_of(placed.begin(), placed.end(), [&](const Placed& p) { return p.offset == f.offset; });
    EXPECT_TRUE(known) << f.offset << " " << KindName(f.kind) << " " << f.title;
  }

  // Each module written out is the original, or a part of it from its
  // start that converts to the same VRK file.
  test::TempDir dir;
  MemorySource source(file);
  Extractor extractor(dir / "out");
  // Every find is written out. The output name for each is then rebuilt with `ExtractName`.
  for (const Find& f : finds) extractor.Write(source, f, Console::Null());
  for (const Placed& p : placed) {
    SCOPED_TRACE(p.path);
    auto it = std::find_if(finds.begin(), finds.end(), [&](const Find& f) { return f.offset == p.offset; });
    if (it == finds.end()) continue;
    std::string written = dir / ("out/" + ExtractName(source, *it));
    std::vector<uint8_t> original = test::ReadFileBytes(p.path);
    std::vector<uint8_t> extracted = test::ReadFileBytes(written);
    // A written file must be the original or a leading part of it. A shorter one must give the
    // same converter status and, on success, the same output.
    ASSERT_LE(extracted.size(), original.size());
    ASSERT_TRUE(std::equal(extracted.begin(), extracted.end(), original.begin()));
    if (extracted.size() == original.size()) continue;
    test::CommandResult a = test::RunCommand({test::TovrkExe(), p.path, dir / "a.vrk"});
    test::CommandResult b = test::RunCommand({test::TovrkExe(), written, dir / "b.vrk"});
    EXPECT_EQ(b.status, a.status) << b.err;
    if (a.status == 0) {
      EXPECT_EQ(test::ReadFileBytes(dir / "b.vrk"), test::ReadFileBytes(dir / "a.vrk"));
    }
    std::filesystem::remove(dir / "a.vrk");
    std::filesystem::remove(dir / "b.vrk");
  }
}

// --- the command line ------------------------------------------------------------------------

struct Outcome {
  // The exit status and the captured standard output and error text of one run.
  int status;
  std::string out;
  std::string err;
};

Outcome Tunesift(const std::vector<std::string>& args) {
  StringTextOut out, err;
  Console console(out, err, false);
  // The callback passed as the third argument always answers false here.
  int status = RunTunesift(args, console, [] { return false; });
  console.Flush();
  return {status, out.text(), err.text()};
}

// A file with a chance "MTM" in text, an MTM module at 100 and a 669 module
// behind it.
std::vector<uint8_t> TwoModules() {
  // The text holds chance "MTM" and "M.K." signatures and is padded with spaces to 100. The MTM
  // module follows, 0xF0 fills up to 2001, and the 669 module starts there.
  std::string text = "SOME MTM FILES!!! and M.K. in text";
  std::vector<uint8_t> file(text.begin(), text.end());
  file.resize(100, ' ');
  Bytes mtm = Mtm();
  file.insert(file.end(), mtm.data().begin(), mtm.data().end());
  file.resize(2001, 0xF0);
  Bytes c669 = Composer669();
  // Three bytes, including two outside ASCII, replace the start of the 669 title at offset 2.
  c669.At(2).Text("\x82t\xe9", 3);  // a title with code page 437 letters
  file.insert(file.end(), c669.data().begin(), c669.data().end());
  return file;
}

TEST(TunesiftChecked, ListingJsonAndExtraction) {
  test::TempDir dir;
  std::vector<uint8_t> file = TwoModules();
  test::WriteFileBytes(dir / "game.dat", file);
  // 497 + 25 + 1536 + 100 = 2158, the 669 module's size.
  const uint64_t c669_size = 497 + 25 + 1536 + 100;

  // The plain listing reports the chance signature too; the checked one
  // only the modules, with their sizes.
  Outcome plain = Tunesift({dir / "game.dat"});
  EXPECT_NE(plain.out.find("FILES!!!"), std::string::npos) << plain.out;
  Outcome checked = Tunesift({"--check", dir / "game.dat"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  Find mtm;
  mtm.kind = ModuleKind::kMtm;
  mtm.offset = 100;
  mtm.title = "Multi tune";
  mtm.size = 194 + 37 + 2 * 192 + 64 + 5 + 300;  // 984
  mtm.channels = 4;
  // The banner is everything up to and including the first blank line, and it is skipped before
  // comparing.
  std::string head = checked.out.substr(0, checked.out.find("\n\n") + 2);
  EXPECT_EQ(checked.out.substr(head.size()),
            CheckedReportLine(mtm) + "\n" + "\xC3\xA9t\xCE\x98 tune" + std::string(26, ' ') + " 2001" +
                std::string(5, ' ') + "669 " + std::to_string(c669_size) + "\nScan complete\n");

  // JSON: one object a line and nothing else.
  Outcome json = Tunesift({"--json", dir / "game.dat"});
  EXPECT_EQ(json.status, 0) << json.err;
  std::vector<nlohmann::json> objects;
  size_t start = 0;
  while (start < json.out.size()) {
    size_t end = json.out.find('\n', start);
    objects.push_back(nlohmann::json::parse(json.out.substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_EQ(objects.size(), 2u) << json.out;
  EXPECT_EQ(objects[0], nlohmann::json::parse(R"({"offset":100,"format":"MTM","title":"Multi tune",)"
                                              R"("size":984,"truncated":false,"channels":4})"));
  EXPECT_EQ(objects[1]["offset"], 2001);
  EXPECT_EQ(objects[1]["format"], "669");
  EXPECT_EQ(objects[1]["title"].get<std::string>(), "\xC3\xA9t\xCE\x98 tune");
  EXPECT_EQ(objects[1]["size"], c669_size);
  EXPECT_EQ(objects[1]["channels"], 8);

  // A module cut short: truncated, its size still the header's.
  std::vector<uint8_t> cut(file.begin(), file.end() - 50);
  test::WriteFileBytes(dir / "cut.dat", cut);
  Outcome truncated = Tunesift({"--json", dir / "cut.dat"});
  EXPECT_NE(truncated.out.find(R"("size":)" + std::to_string(c669_size) + R"(,"truncated":true)"),
            std::string::npos)
      << truncated.out;

  // --extract writes the checked finds only.
  Outcome extract = Tunesift({"--extract", dir / "out", dir / "game.dat"});
  EXPECT_EQ(extract.status, 0) << extract.err;
  EXPECT_NE(extract.out.find("Modules written: 2\nScan complete\n"), std::string::npos) << extract.out;
  EXPECT_EQ(test::ReadFileBytes(dir / "out/100-Multi_tune.mtm").size(), 984u);
  EXPECT_EQ(test::ReadFileBytes(dir / "out/2001-_t__tune.669").size(), c669_size);
}

TEST(TunesiftChecked, OptionsInTheUsageAndErrors) {
  // The usage text must name each of the three options.
  Outcome help = Tunesift({"--help"});
  for (const char* option : {"--check", "--json", "--extract DIR"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  Outcome unknown = Tunesift({"--chek", "x"});
  EXPECT_EQ(unknown.status, 1);
  // An unknown option fails with status 1 and a single error line on standard error.
  EXPECT_EQ(unknown.err, "Error: Unknown option --chek; try tunesift --help\n");
  // --json prints no banner, also before a fatal line.
  Outcome missing = Tunesift({"--json", "/nonexistent/x.dat"});
  // With `--json`, standard output stays empty even when the run fails.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "File not found!\n");
}


// The checked search gathers where compressed streams may begin in the same
// pass: confirmed, they are the streams the finder's own search finds, also
// where they straddle the search's slices and blocks (64 KiB read blocks,
// 2 MiB mapped ones), at the very start and near the end of the input.
TEST(CheckedScan, GathersTheStreamsTheFinderFinds) {
  std::mt19937 rng(17);
  // Mostly the letters a–c, with every seventh byte random, so that every compressor has something
  // to shrink.
  std::vector<uint8_t> plain(40000);
  for (uint8_t& b : plain) b = static_cast<uint8_t>(rng() % 7 == 0 ? rng() : 'a' + rng() % 3);
  const std::vector<uint8_t> streams[] = {
      test::MakeZlibStream(plain), test::MakeCompressed(ARCHIVE_FILTER_GZIP, plain),
      test::MakeCompressed(ARCHIVE_FILTER_XZ, plain), test::MakeCompressed(ARCHIVE_FILTER_BZIP2, plain),
      test::MakeCompressed(ARCHIVE_FILTER_ZSTD, plain)};
  // Code-like filler: bytes that often pair as a stream's first two.
  std::vector<uint8_t> file(5u << 20);
  // 5 MiB of filler in which 0x78 and 0x5D are frequent.
  for (uint8_t& b : file) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x78 : rng() % 3 == 0 ? 0x5D : rng());
  // The starts fall on the first byte, on one byte before a 64 KiB read block, on one byte before
  // the 2 MiB mapped block, and on 2 MiB + 64 KiB − 2 and 4 MiB + 1. The streams are used in turn.
  const uint64_t starts[] = {0, 65535, 65536 * 3 - 1, (2u << 20) - 1, (2u << 20) + 65536 - 2, (4u << 20) + 1};
  for (size_t i = 0; i < std::size(starts); ++i) {
    const std::vector<uint8_t>& stream = streams[i % std::size(streams)];
    std::copy(stream.begin(), stream.end(), file.begin() + static_cast<ptrdiff_t>(starts[i]));
  }
  // The last stream runs to the very end.
  const std::vector<uint8_t>& last = streams[0];
  // A copy of the first stream is placed to end on the input's last byte.
  std::copy(last.begin(), last.end(), file.end() - static_cast<ptrdiff_t>(last.size()));

  MemorySource memory(file);
  std::vector<uint64_t> expected;
  // The finder's own search over the whole input gives the offsets to match, and it must find at
  // least all 7 placed streams.
  unpack::FindStreams(memory, {}, [&](const unpack::StreamFind& f) { expected.push_back(f.offset); });
  ASSERT_GE(expected.size(), std::size(starts) + 1);

  test::TempDir dir;
  test::WriteFileBytes(dir / "data", file);
  MappedFile mapped(dir / "data");
  for (InputSource* input : {static_cast<InputSource*>(&memory), static_cast<InputSource*>(&mapped)}) {
    std::vector<uint64_t> candidates;
    ScanOptions options;
    options.stream_candidates = &candidates;
    if (input == &mapped) {
      // `mapped` is passed with its own static type, so overload resolution can pick any
      // CheckedScan that takes a MappedFile, which the pointer would hide.
      CheckedScan(mapped, [](const Find&) {}, {}, options);
    } else {
      CheckedScan(*input, [](const Find&) {}, {}, options);
    }
    EXPECT_TRUE(std::is_sorted(candidates.begin(), candidates.end()));
    std::vector<uint64_t> confirmed;
    // Confirming only the gathered candidates must give the same offsets the finder found on its
    // own, for both the in-memory and the mapped input.
    unpack::ConfirmStreams(*input, {}, candidates, [&](const unpack::StreamFind& f) { confirmed.push_back(f.offset); });
    EXPECT_EQ(confirmed, expected) << (input == &mapped ? "mapped" : "read");
  }
}

}  // namespace
}  // namespace vrk::scan
