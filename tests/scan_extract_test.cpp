// Writing found modules into files: sizes from each format's header, file
// names, no replaced files, truncated modules, and real modules that come out
// of a file whole, as libxmp reads them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/console.h"
#include "scan/extract.h"
#include "scan/tunesift.h"
#include "support/test_util.h"
#include "support/xmp_reference.h"

namespace vrk::scan {
namespace {

using test::Bytes;
using test::TempDir;

// --- sizes ----------------------------------------------------------------------

Bytes Mod(std::string_view signature, std::initializer_list<unsigned> orders,
          std::initializer_list<std::pair<unsigned, unsigned>> sample_words) {
  // A MOD image of just its 1084-byte header: sample records are 30 bytes each from offset 20,
  // with the length 22 bytes in as a big-endian count of words; the orders start at 952 and the
  // four signature bytes sit at 1080.
  Bytes b(1084);
  for (auto [record, words] : sample_words) b.At(20 + 30 * record + 22).U16BE(words);
  // At(952) only moves to the order table; each U8 that follows writes the next order.
  b.At(952);
  for (unsigned o : orders) b.U8(o);
  b.At(1080).Text(signature);
  return b;
}

// An MTM image of the 66-byte header plus one 37-byte instrument record per sample length, each
// with its 32-bit length 22 bytes in; the order table, tracks, sequencing, comment and sample data
// are not built, since ModuleSize works the size out from the header and records alone.
Bytes Mtm(unsigned tracks, unsigned last_pattern, unsigned comment,
          std::initializer_list<uint32_t> sample_lengths) {
  // For Mtm(5, 1, 10, {1000, 500}) the size is 194 (the header plus 128 bytes) + 74 for two
  // records + 5 tracks of 192 bytes + 2 patterns of 64 sequencing bytes + the 10-byte comment +
  // 1500 sample bytes.
  Bytes b(66 + 37 * sample_lengths.size());
  b.At(0).Text("MTM").U8(0x10).Text("name", 20);
  // Tracks, last pattern, last order, comment, instruments, attribute, rows
  // per track, channels.
  b.At(24).U16LE(tracks).U8(last_pattern).U8(0).U16LE(comment).U8(
      static_cast<unsigned>(sample_lengths.size())).U8(0).U8(64).U8(4);
  size_t i = 0;
  for (uint32_t length : sample_lengths) b.At(66 + 37 * i++ + 22).U32LE(length);
  return b;
}

// An S3M with one instrument record at 160 and one pattern at 320.
Bytes S3m(unsigned data_paragraph, uint32_t frames, unsigned flags, unsigned pattern_length) {
  // The counts at 32 give 2 orders, 1 instrument and 1 pattern; the orders at 96 are 0 and 255,
  // and the parapointers 10 and 20, times 16, put the records at 160 and 320.
  Bytes b(400);
  b.At(0).Text("s3m", 28).At(29).U8(16);
  b.At(32).U16LE(2).U16LE(1).U16LE(1);
  b.At(44).Text("SCRM");
  b.At(96).U8(0).U8(255);
  b.At(98).U16LE(10).U16LE(20);          // instrument, pattern parapointers
  // The data paragraph lands at 174 and the frame count at 176, so sample data starts at
  // data_paragraph * 16; 40 gives 640, and 0 means no data at all.
  b.At(160).U8(1).At(173).U8(0).U16LE(data_paragraph).U32LE(frames);
  // Flag 4 and flag 2 each double the bytes per frame: 100 frames of 16-bit stereo take 400 bytes,
  // ending at 640 + 400 = 1040.
  b.At(191).U8(flags);
  // The packed rows from 322 take 4 bytes for row 0 and one end byte for each of the 63 empty
  // rows, 67 in all, so 67 is the exact length word.
  b.At(320).U16LE(pattern_length);
  // Row 0: channel 1 with note and instrument; then 63 empty rows.
  b.At(322).U8(0x21).U8(0x40).U8(1).U8(0).Fill(63, 0);
  b.At(400).Fill(10, 0xEE);              // whatever follows
  return b;
}

// An STM image of its 1168-byte header; the pattern count at 33 adds 1024 bytes per pattern, so
// one pattern ends at 2192, where packed samples begin.
Bytes Stm(unsigned patterns, std::initializer_list<std::pair<unsigned, unsigned>> position_length) {
  Bytes b(1168);
  b.At(0).Text("stm", 20).Text("!Scream!").U8(0x1A).U8(2);
  b.At(33).U8(patterns);
  size_t j = 0;
  // Each sample record sits 32 bytes apart from 48, with its position word at 14 and length at 16;
  // a position counts in 16-byte paragraphs, so 200 puts data at 3200, while a zero-length
  // sample's position is ignored.
  for (auto [position, length] : position_length) b.At(48 + 32 * j++ + 14).U16LE(position).U16LE(length);
  return b;
}

// Shortens a copy, so a module can end inside its own header.
Bytes Cut(Bytes b, size_t size) {
  b.data().resize(size);
  return b;
}

TEST(ModuleSize, FromEachFormatsHeader) {
  struct Case {
    const char* what;
    ModuleKind kind;
    Bytes module;
    std::optional<uint64_t> size;
  };
  // The instrument parapointer 15 at 80 puts the record at 240, and the pattern parapointer 10 at
  // 64 puts a pattern at 160 whose zero bytes read as 64 empty rows ending at 224, short of the
  // sample end 480 + 100 = 580.
  Bytes stx(400);
  stx.At(20).Text("!Scream!").At(32).U16LE(4).U16LE(5).U16LE(6).At(48).U16LE(1).U16LE(1);
  stx.At(60).Text("SCRM").At(64).U16LE(10).At(80).U16LE(15);
  stx.At(240).U8(1).At(253).U8(0).U16LE(30).U32LE(100);  // data at 480, 100 bytes
  Bytes stx_pattern_last = stx;
  stx_pattern_last.At(254).U16LE(0);                      // no data: the pattern ends it
  stx_pattern_last.At(64).U16LE(20);                      // pattern at 320: 64 empty rows
  // A MOD pattern is 64 rows of 4 bytes per channel, and highest order plus one patterns follow
  // the header: M.K. with highest order 3 gives 4 * 1024, plus 100 and 7 words of samples, 214
  // bytes.
  const Case cases[] = {
      {"M.K.: 4 channels, highest order 3, samples in words", ModuleKind::kMod,
       Mod("M.K.", {0, 3, 1}, {{0, 100}, {30, 7}}), 1084 + 4 * 1024 + 214},
      {"6CHN", ModuleKind::kMod, Mod("6CHN", {1}, {}), 1084 + 2 * 1536},
      {"16CH", ModuleKind::kMod, Mod("16CH", {0}, {{5, 1}}), 1084 + 4096 + 2},
      {"32CH", ModuleKind::kMod, Mod("32CH", {0}, {}), 1084 + 8192},
      {"OCTA: 8 channels", ModuleKind::kMod, Mod("OCTA", {2}, {}), 1084 + 3 * 2048},
      {"FLT8: orders name pattern pairs", ModuleKind::kMod, Mod("FLT8", {0, 2, 4}, {}),
       1084 + 3 * 2048},
      {"MOD cut inside its header", ModuleKind::kMod, Bytes(1000), std::nullopt},
      {"MTM: tracks, sequencing, comment, samples", ModuleKind::kMtm, Mtm(5, 1, 10, {1000, 500}),
       194 + 74 + 5 * 192 + 2 * 64 + 10 + 1500},
      {"MTM cut inside its instrument records", ModuleKind::kMtm, Cut(Mtm(5, 1, 10, {1000, 500}), 100),
       std::nullopt},
      {"S3M: 16-bit stereo sample data is the furthest part", ModuleKind::kS3m,
       S3m(40, 100, 4 | 2, 67), 640 + 400},
      {"S3M: 8-bit mono", ModuleKind::kS3m, S3m(40, 100, 0, 67), 640 + 100},
      {"S3M: the pattern's rows end it, whatever its length word says", ModuleKind::kS3m,
       S3m(0, 100, 0, 300), 322 + 4 + 63},
      {"S3M: a length word below the rows ends the pattern", ModuleKind::kS3m,
       S3m(0, 100, 0, 20), 322 + 20},
      {"S3M of header and orders only", ModuleKind::kS3m,
       Bytes(140).At(32).U16LE(2).At(44).Text("SCRM"), 96 + 2},
      {"S3M with channel pans behind the pointers", ModuleKind::kS3m,
       Bytes(140).At(32).U16LE(2).At(44).Text("SCRM").At(53).U8(252), 96 + 2 + 32},
      {"STM: samples back to back, padded to 16 bytes", ModuleKind::kStm,
       Stm(1, {{0, 100}, {0, 0}, {0, 50}}), 2192 + 112 + 50},
      {"STM: samples at their own positions", ModuleKind::kStm,
       Stm(1, {{200, 100}, {7, 0}, {150, 50}}), 3200 + 100},
      {"STX: sample data is the furthest part", ModuleKind::kStx, stx, 580},
      {"STX: a pattern without length word", ModuleKind::kStx, stx_pattern_last, 320 + 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes padded = c.module;
    // Only modules with a size get the padding; the cut ones must stay short to yield nullopt.
    if (c.size) padded.At(padded.size()).Fill(16, 0);  // bytes behind the header do not count
    MemorySource whole(padded);
    EXPECT_EQ(ModuleSize(whole, c.kind, 0), c.size);
    // The same module further into a file.
    Bytes shifted(777);
    // The same size at offset 777 shows that ModuleSize measures from the module's start, not the
    // file's.
    shifted.At(777).Raw(padded.data());
    MemorySource inside(shifted);
    EXPECT_EQ(ModuleSize(inside, c.kind, 777), c.size);
  }
}

// --- names ------------------------------------------------------------------------

TEST(ExtractName, OffsetTitleAndExtension) {
  struct Case {
    const char* what;
    ModuleKind kind;
    Bytes module;
    std::string name;
  };
  // A name is the offset, a dash, the title with trailing blanks dropped and each blank, point,
  // slash, control or high byte made an underscore, then the format's extension; "../../etc/x" so
  // loses all six points and slashes, and an empty title drops the dash too.
  const Case cases[] = {
      {"MOD title", ModuleKind::kMod, Bytes(40).At(0).Text("Song"), "5000-Song.mod"},
      {"blanks and trailing blanks", ModuleKind::kS3m, Bytes(40).At(0).Text("My tune   "),
       "5000-My_tune.s3m"},
      {"a path in the title stays in the directory", ModuleKind::kMod,
       Bytes(40).At(0).Text("../../etc/x"), "5000-______etc_x.mod"},
      {"points become underscores", ModuleKind::kMod, Bytes(40).At(0).Text("v1.2 final"),
       "5000-v1_2_final.mod"},
      {"control and high bytes", ModuleKind::kStm, Bytes(40).At(0).Text("a\x1b\xe9z"),
       "5000-a__z.stm"},
      {"title ends at a zero byte", ModuleKind::kStx, Bytes(40).At(0).Text("Ab").At(3).Text("cd"),
       "5000-Ab.stx"},
      {"MTM title behind the signature", ModuleKind::kMtm, Bytes(40).At(0).Text("MTM").U8(16).Text("Tune"),
       "5000-Tune.mtm"},
      {"no title", ModuleKind::kMod, Bytes(40), "5000.mod"},
      {"title cut by the end of the file", ModuleKind::kS3m, Bytes(0).At(0).Text("Shor"),
       "5000-Shor.s3m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file(5000);
    file.At(5000).Raw(c.module.data());
    MemorySource source(file);
    // The 5000-byte lead puts the module at offset 5000, the number every expected name starts
    // with; an MTM's title is read from 4 bytes in, behind its signature and version byte.
    EXPECT_EQ(ExtractName(source, Find{c.kind, 5000, 0, 0, {}}), c.name);
  }
}

// --- writing ------------------------------------------------------------------------

struct Captured {
  // The console is built from out and err, so they are declared first: members are initialized in
  // declaration order.
  StringTextOut out, err;
  Console console{out, err, false};
};

// Copies bytes from up to, but not including, to.
std::vector<uint8_t> Slice(const Bytes& b, size_t from, size_t to) {
  return {b.data().begin() + static_cast<ptrdiff_t>(from), b.data().begin() + static_cast<ptrdiff_t>(to)};
}

TEST(Extractor, WritesTheModuleAndNothingBehindIt) {
  TempDir dir;
  Bytes file(300);
  Bytes mtm = Mtm(1, 0, 0, {20});
  // The MTM at 300 has one track and one 20-byte sample; the 0x55 bytes fill its order table,
  // track, sequencing and sample, and the 100 0xAA bytes behind it must stay out of the written
  // file.
  file.At(300).Raw(mtm.data()).Fill(128 + 192 + 64 + 20, 0x55).Fill(100, 0xAA);
  MemorySource source(file);
  Captured c;
  Extractor extractor(dir.path());
  extractor.Write(source, Find{ModuleKind::kMtm, 300, 300, 0, {}}, c.console);
  EXPECT_EQ(c.err.text(), "");
  EXPECT_EQ(extractor.written(), 1);
  // 194 + 37 + 192 + 64 + 20 = 507 bytes from offset 300, named by that offset and the title
  // "name".
  EXPECT_EQ(test::ReadFileBytes(dir / "300-name.mtm"), Slice(file, 300, 300 + 194 + 37 + 192 + 64 + 20));
}

TEST(Extractor, TruncatedModulesAreWrittenAsFarAsTheyGo) {
  struct Case {
    const char* what;
    Bytes module;
    std::string warning;
  };
  // The first image is stretched to 501 bytes while its header asks for 194 + 37 + 192 + 64 + 1000
  // = 1487; the second sets 9 instruments at offset 30 of 50 bytes, so its records pass the end.
  // Both are still written as far as they go.
  const Case cases[] = {
      {"sample data cut", Bytes(Mtm(1, 0, 0, {1000})).At(500).U8(1),
       "Warning: DIR/0-name.mtm is truncated: 501 of 1487 bytes\n"},
      {"header cut", Bytes(50).At(0).Text("MTM").U8(16).Text("name").At(30).U8(9),
       "Warning: DIR/0-name.mtm is truncated: its header reaches past the end of the file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MemorySource source(c.module);
    Captured cap;
    Extractor extractor(dir.path());
    extractor.Write(source, Find{ModuleKind::kMtm, 0, 0, 0, {}}, cap.console);
    std::string expected = c.warning;
    expected.replace(expected.find("DIR"), 3, dir.path());
    EXPECT_EQ(cap.err.text(), expected);
    EXPECT_EQ(test::ReadFileBytes(dir / "0-name.mtm"), c.module.data());
  }
}

// An existing file and a link to a missing target both count as a taken name: nothing is written,
// the kept file keeps its four bytes, and the link's target never appears.
TEST(Extractor, NeverReplacesAFileOrFollowsALink) {
  TempDir dir, elsewhere;
  Bytes module = Mtm(0, 0, 0, {});
  module.At(module.size()).Fill(64, 1);
  MemorySource source(module);
  test::WriteFileBytes(dir / "0-name.mtm", Bytes(4).At(0).Text("keep").data());
  TempDir linked;
  // The link points into elsewhere, which stays empty.
  ASSERT_EQ(symlink((elsewhere / "target").c_str(), (linked / "0-name.mtm").c_str()), 0);
  for (const TempDir* d : {&dir, &linked}) {
    Captured cap;
    Extractor extractor(d->path());
    extractor.Write(source, Find{ModuleKind::kMtm, 0, 0, 0, {}}, cap.console);
    EXPECT_EQ(extractor.written(), 0);
    EXPECT_EQ(cap.err.text(), "Warning: " + (*d / "0-name.mtm") + " exists already; not written\n");
  }
  EXPECT_EQ(test::ReadFileBytes(dir / "0-name.mtm"), Bytes(4).At(0).Text("keep").data());
  struct stat st {};
  // lstat failing shows no file was made through the link.
  EXPECT_NE(lstat((elsewhere / "target").c_str(), &st), 0);
}

// --- the program ---------------------------------------------------------------------

struct Outcome {
  int status;
  std::string out, err;
};

// The abort check always answers false, so these runs never stop early.
Outcome RunInProcess(const std::vector<std::string>& args) {
  Captured c;
  int status = RunTunesift(args, c.console, [] { return false; });
  return {status, c.out.text(), c.err.text()};
}

TEST(TunesiftExtract, CommandLine) {
  TempDir dir;
  Bytes file(3000);
  file.At(100).Raw(Mtm(0, 0, 0, {}).data());
  test::WriteFileBytes(dir / "in.bin", file.data());
  mkdir((dir / "out").c_str(), 0755);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string written;  // a file that must exist afterwards, relative to dir
  };
  const Case cases[] = {
      {{"--extract", dir / "out", dir / "in.bin"}, 0, "", "out/100-name.mtm"},
      // A missing directory is made, with its missing parents.
      {{"--extract=" + (dir / "new/deeper"), dir / "in.bin"}, 0, "", "new/deeper/100-name.mtm"},
      {{dir / "in.bin", "--extract"}, 1,
       "Error: Option --extract needs a value (DIR); try tunesift --help\n", ""},
      {{"--extract", dir / "in.bin/sub", dir / "in.bin"}, 1,
       "Error: Cannot open the directory " + (dir / "in.bin/sub") + ": Not a directory\n", ""},
      // After --, a name like an option is a file of its own.
      {{"--", "--extract", dir / "in.bin"}, 1, "--extract: File not found!\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome run = RunInProcess(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    if (!c.written.empty()) {
      EXPECT_NE(run.out.find("Modules written: 1\nScan complete\n"), std::string::npos) << run.out;
      // The MTM at 100 has no tracks, samples or comment, so it is the 194 header bytes plus 64
      // sequencing bytes for its one pattern.
      EXPECT_EQ(test::ReadFileBytes(dir / c.written), Slice(file, 100, 100 + 194 + 64));
    }
  }
}

// --- real modules ---------------------------------------------------------------------

std::vector<std::string> FilesIn(const std::string& directory) {
  // Entries come in no set order, so callers search the list rather than index it.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    files.push_back(entry.path().string());
  }
  return files;
}

// Every event of every pattern, in a form that compares.
std::vector<std::array<int, 7>> Events(const test::XmpModule& m) {
  // Flattens patterns, rows and events, keeping note, instrument, volume and both effect pairs, so
  // two modules compare with one ==.
  std::vector<std::array<int, 7>> all;
  for (const auto& pattern : m.events) {
    for (const auto& row : pattern) {
      for (const test::XmpEvent& e : row) all.push_back({e.note, e.ins, e.vol, e.fxt, e.fxp, e.f2t, e.f2p});
    }
  }
  return all;
}

// Each corpus module is laid into one file between random filler, the file is scanned with
// --extract, and each must come out at its own offset, with its folder's extension, as a byte
// prefix of itself that libxmp reads the same.
TEST(TunesiftExtract, CorpusModulesComeOutWhole) {
  struct Source {
    std::string path;
    std::string extension;  // what the scanner calls it
  };
  std::vector<Source> sources;
  for (const char* folder : {"mod", "mtm", "s3m", "stm", "xm"}) {
    for (const std::string& p : test::CorpusFiles(folder)) {
      std::vector<uint8_t> bytes = test::ReadFileBytes(p);
      if (std::string_view(folder) == "mod") {
        // Signature-less MODs are not found; WOW files carry "M.K." for 8
        // channels and are known only by their name.
        if (p.ends_with(".wow") || bytes.size() < 1084) continue;
        // The four bytes at 1080 are the signature; only those in kModSignatures are kept.
        std::string_view sig(reinterpret_cast<const char*>(bytes.data()) + 1080, 4);
        if (std::find(kModSignatures.begin(), kModSignatures.end(), sig) == kModSignatures.end()) continue;
      }
      sources.push_back({p, folder});
    }
  }
  // Fewer than 10 corpus files count as no corpus; the STX is added only after this check.
  if (sources.size() < 10) GTEST_SKIP() << "corpus missing";
  sources.push_back({test::CorpusPath("other/futurebrain.stx"), "stx"});

  TempDir dir;
  // The fixed seed keeps filler sizes, and so every offset, the same on each run.
  std::mt19937 rng(3);
  std::vector<uint8_t> file;
  std::vector<std::pair<uint64_t, const Source*>> placed;
  for (const Source& s : sources) {
    // Filler of bytes above 127 holds no signature.
    for (size_t n = 1 + rng() % 5000; n > 0; --n) file.push_back(static_cast<uint8_t>(128 + rng() % 128));
    // The recorded offset is where the module starts in all.bin, just behind its filler.
    placed.emplace_back(file.size(), &s);
    std::vector<uint8_t> bytes = test::ReadFileBytes(s.path);
    file.insert(file.end(), bytes.begin(), bytes.end());
  }
  test::WriteFileBytes(dir / "all.bin", file);
  mkdir((dir / "out").c_str(), 0755);
  Outcome run = RunInProcess({"--extract", dir / "out", dir / "all.bin"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> written = FilesIn(dir / "out");

  for (const auto& [offset, source] : placed) {
    SCOPED_TRACE(source->path);
    std::string found;
    for (const std::string& path : written) {
      std::string name = path.substr(path.rfind('/') + 1);
      std::string at = std::to_string(offset);
      // The offset is matched with the dash or point after it, so offset 12 cannot match a file of
      // offset 123; the point form is a module without a title.
      if (name.starts_with(at + "-") || name.starts_with(at + ".")) found = path;
    }
    ASSERT_FALSE(found.empty());
    EXPECT_TRUE(found.ends_with("." + source->extension)) << found;
    std::vector<uint8_t> original = test::ReadFileBytes(source->path);
    std::vector<uint8_t> extracted = test::ReadFileBytes(found);
    // The extracted file must be no longer than the original and equal to its start.
    ASSERT_LE(extracted.size(), original.size());
    EXPECT_TRUE(std::equal(extracted.begin(), extracted.end(), original.begin()));
    // What libxmp reads from the extracted file is what it reads from the
    // original: nothing the song needs was left behind.
    test::XmpModule a = test::LoadWithXmp(source->path);
    // An original libxmp cannot load is checked only as bytes.
    if (!a.loaded) continue;
    test::XmpModule b = test::LoadWithXmp(found);
    ASSERT_TRUE(b.loaded) << b.error;
    EXPECT_EQ(b.title, a.title);
    EXPECT_EQ(b.orders, a.orders);
    EXPECT_EQ(b.pattern_rows, a.pattern_rows);
    ASSERT_EQ(b.samples.size(), a.samples.size());
    for (size_t i = 0; i < a.samples.size(); ++i) EXPECT_EQ(b.samples[i].length, a.samples[i].length);
    EXPECT_TRUE(Events(b) == Events(a));
  }
}

}  // namespace
}  // namespace vrk::scan
