// The walk of the unpacking layer: archives of every kind made here with
// libarchive's writers, compressed files, packed modules, streams inside
// other data, and what they nest; the names and container chains of what is
// handed out; and the limits that keep hostile files bounded.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/archives.h"
#include "support/test_util.h"
#include "support/xmp_reference.h"
#include "unpack/walk.h"

namespace vrk::unpack {
namespace {

using Bytes8 = std::vector<uint8_t>;
using test::Members;

Bytes8 ReadAll(InputSource& source) {
  Bytes8 bytes(static_cast<size_t>(source.Size()));
  bytes.resize(source.ReadAt(0, bytes));
  return bytes;
}

Bytes8 Module(const char* relative) { return test::ReadFileBytes(test::CorpusPath(relative)); }

Bytes8 Archive(int format, int filter, const Members& members) { return test::MakeArchive(format, filter, members); }
Bytes8 Compressed(int filter, const Bytes8& bytes) { return test::MakeCompressed(filter, bytes); }
Bytes8 ZlibStream(const Bytes8& bytes) { return test::MakeZlibStream(bytes); }

struct Handed {
  std::string display;
  std::string output;
  std::vector<Container> chain;
  Bytes8 bytes;
  bool complete;
};

struct Result {
  std::vector<Handed> sources;
  std::vector<std::string> asked;  // display names the visitor was asked about
  std::vector<std::string> warnings;
  uint64_t decoded = 0;
};

class Recorder final : public Visitor {
 public:
  Recorder(Result& result, std::function<bool(std::span<const uint8_t>)> want) : result_(result), want_(std::move(want)) {}
  bool Wanted(const Source& source, std::span<const uint8_t> head) override {
    result_.asked.push_back(source.display_name);
    return want_ ? want_(head) : true;
  }
  void Take(const Source& source) override {
    result_.sources.push_back({source.display_name, source.output_name, source.chain, ReadAll(*source.bytes),
                               source.complete});
  }

 private:
  Result& result_;
  std::function<bool(std::span<const uint8_t>)> want_;
};

Result RunWalk(const Bytes8& file, const std::string& name, Limits limits = {}, bool streams = false,
               std::function<bool(std::span<const uint8_t>)> want = {}) {
  Result result;
  Budget budget(limits, [&](const std::string& line) { result.warnings.push_back(line); });
  Recorder recorder(result, std::move(want));
  WalkOptions options;
  options.streams = streams;
  Walk(std::make_shared<MemorySource>(file), name, budget, options, recorder);
  result.decoded = budget.decoded();
  return result;
}

// --- the packed corpus ----------------------------------------------------------------

TEST(UnpackWalk, EveryPackedCorpusFileGivesItsModuleWithItsContainer) {
  struct Case {
    const char* file;
    const char* display;
    const char* output;
    const char* kind;
    size_t size;   // from the corpus MANIFEST, as the channels
    int channels;
  };
  const Case cases[] = {
      {"test.mmcmp", "test.mmcmp", "test", "MMCMP", 24456, 10},
      {"mod.loving_is_easy.pp", "mod.loving_is_easy.pp", "mod.loving_is_easy", "PowerPacker", 49798, 4},
      {"gzipdata.gz", "gzipdata.gz", "gzipdata", "gzip", 17968, 4},
      {"bzip2data.bz2", "bzip2data.bz2", "bzip2data", "bzip2", 17968, 4},
      {"xzdata.xz", "xzdata.xz", "xzdata", "xz", 14176, 4},
      {"test.itz", "test.itz:test.it", "test.it", "zip", 2300, 3},
      {"l1_lzhuff5.lha", "l1_lzhuff5.lha:mod.ok", "mod.ok", "lha", 8378, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes8 file = Module((std::string("packed/") + c.file).c_str());
    ASSERT_FALSE(file.empty());
    Result r = RunWalk(file, c.file);
    EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
    ASSERT_EQ(r.sources.size(), 1u);
    const Handed& h = r.sources[0];
    EXPECT_EQ(h.display, c.display);
    EXPECT_EQ(h.output, c.output);
    ASSERT_EQ(h.chain.size(), 1u);
    EXPECT_EQ(h.chain[0].kind, c.kind);
    EXPECT_EQ(h.chain[0].name, c.file);
    EXPECT_EQ(h.bytes.size(), c.size);
    EXPECT_TRUE(h.complete);
    // An independent reader takes the unpacked bytes for the module.
    test::TempDir dir;
    test::WriteFileBytes(dir / "module", h.bytes);
    test::XmpModule xmp = test::LoadWithXmp(dir / "module");
    ASSERT_TRUE(xmp.loaded) << xmp.error;
    EXPECT_EQ(xmp.channels, c.channels);
  }
  // The gzip and bzip2 files hold the same module.
  Result gz = RunWalk(Module("packed/gzipdata.gz"), "a");
  Result bz = RunWalk(Module("packed/bzip2data.bz2"), "b");
  ASSERT_EQ(gz.sources.size(), 1u);
  ASSERT_EQ(bz.sources.size(), 1u);
  EXPECT_EQ(gz.sources[0].bytes, bz.sources[0].bytes);
}

// A file that is no container is handed out as it is, with no chain.
TEST(UnpackWalk, APlainModuleIsItself) {
  for (const char* m : {"mod/mk_commando.mod", "s3m/adlibsp.s3m"}) {
    Bytes8 module = Module(m);
    ASSERT_FALSE(module.empty());
    Result r = RunWalk(module, "x");
    ASSERT_EQ(r.sources.size(), 1u);
    EXPECT_EQ(r.sources[0].bytes, module);
    EXPECT_TRUE(r.sources[0].chain.empty());
    EXPECT_EQ(r.decoded, 0u);
  }
}

// --- archives -------------------------------------------------------------------------

TEST(UnpackWalk, ArchivesOfEveryKindGiveEachMemberByItsPath) {
  Bytes8 a = Module("mod/mk_commando.mod"), b = Module("s3m/adlibsp.s3m");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  Members members = {{"songs/a.mod", a}, {"b.s3m", b}};
  struct Case {
    const char* name;
    int format;
    int filter;
    const char* kind;
  };
  const Case cases[] = {
      {"pack.zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, "zip"},
      {"pack.7z", ARCHIVE_FORMAT_7ZIP, ARCHIVE_FILTER_NONE, "7z"},
      {"pack.tar", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_NONE, "tar"},
      {"pack.tar.gz", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_GZIP, "tar+gzip"},
      {"pack.tar.xz", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_XZ, "tar+xz"},
      {"pack.tar.bz2", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_BZIP2, "tar+bzip2"},
      {"pack.tar.zst", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_ZSTD, "tar+zstd"},
      {"pack.cpio", ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, ARCHIVE_FILTER_NONE, "cpio"},
      {"pack.iso", ARCHIVE_FORMAT_ISO9660, ARCHIVE_FILTER_NONE, "iso9660"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes8 file = Archive(c.format, c.filter, members);
    Result r = RunWalk(file, c.name);
    EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
    ASSERT_EQ(r.sources.size(), 2u);
    std::map<std::string, const Handed*> by_name;
    for (const Handed& h : r.sources) by_name[h.display] = &h;
    for (const auto& [path, bytes] : members) {
      std::string display = std::string(c.name) + ":" + path;
      ASSERT_TRUE(by_name.count(display)) << display;
      const Handed& h = *by_name[display];
      EXPECT_EQ(h.bytes, bytes);
      EXPECT_EQ(h.output, path);
      ASSERT_EQ(h.chain.size(), 1u);
      EXPECT_EQ(h.chain[0].kind, c.kind);
      EXPECT_EQ(h.chain[0].name, c.name);
    }
  }
  // ar keeps no directories: a member of its own.
  Bytes8 ar = Archive(ARCHIVE_FORMAT_AR_GNU, ARCHIVE_FILTER_NONE, {{"a.mod", a}});
  Result r = RunWalk(ar, "lib.a");
  ASSERT_EQ(r.sources.size(), 1u);
  EXPECT_EQ(r.sources[0].display, "lib.a:a.mod");
  EXPECT_EQ(r.sources[0].bytes, a);
}

TEST(UnpackWalk, CompressedFilesLoseTheirExtensionAndKeepTheirBytes) {
  Bytes8 a = Module("mod/mk_commando.mod");
  struct Case {
    int filter;
    const char* name;
    const char* output;
    const char* kind;
  };
  const Case cases[] = {
      {ARCHIVE_FILTER_GZIP, "a.mod.gz", "a.mod", "gzip"},     {ARCHIVE_FILTER_BZIP2, "a.mod.bz2", "a.mod", "bzip2"},
      {ARCHIVE_FILTER_XZ, "a.mod.xz", "a.mod", "xz"},         {ARCHIVE_FILTER_LZMA, "a.mod.lzma", "a.mod", "lzma"},
      {ARCHIVE_FILTER_ZSTD, "A.MOD.ZST", "A.MOD", "zstd"},    {ARCHIVE_FILTER_COMPRESS, "a.mod.Z", "a.mod", "compress"},
      {ARCHIVE_FILTER_GZIP, "mod.commando", "mod.commando", "gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = RunWalk(Compressed(c.filter, a), c.name);
    ASSERT_EQ(r.sources.size(), 1u);
    EXPECT_EQ(r.sources[0].display, c.name);
    EXPECT_EQ(r.sources[0].output, c.output);
    ASSERT_EQ(r.sources[0].chain.size(), 1u);
    EXPECT_EQ(r.sources[0].chain[0].kind, c.kind);
    EXPECT_EQ(r.sources[0].bytes, a);
  }
}

TEST(UnpackWalk, ACompressedFileAskingForAHugeWindowIsNotDecoded) {
  // Decoders allocate the window a header asks for before any data, so a
  // few bytes could claim a large share of memory: such a file is refused
  // with one line. The real files of the test above ask for small windows.
  struct Case {
    const char* name;
    Bytes8 bytes;
  };
  const Case cases[] = {
      // zstd frame, window descriptor 0x79: 36 MiB
      {"a.zst", {0x28, 0xB5, 0x2F, 0xFD, 0x04, 0x79, 0x25, 0x73, 0x67, 0x18, 0xF7, 0x5F}},
      // zstd frame of one segment whose content (and so window) is 1 GiB
      {"b.zst", {0x28, 0xB5, 0x2F, 0xFD, 0xA0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      // lzma with a 1 GiB dictionary
      {"c.lzma", {0x5D, 0x00, 0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = RunWalk(c.bytes, c.name);
    EXPECT_TRUE(r.sources.empty());
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_NE(r.warnings[0].find("memory"), std::string::npos) << r.warnings[0];
  }
}

TEST(UnpackWalk, PackerExtensionsComeOffOnlyForTheirOwnKind) {
  struct Case {
    const char* name;
    const char* kind;
    const char* stripped;
  };
  const Case cases[] = {
      {"a.mod.gz", "gzip", "a.mod"},      {"dir/x.tgz", "gzip", "dir/x.tar"},  {"mod.x.pp", "PowerPacker", "mod.x"},
      {"song.PP", "PowerPacker", "song"}, {"a.mod.gz", "xz", "a.mod.gz"},      {".gz", "gzip", ".gz"},
      {"t.mmcmp", "MMCMP", "t"},          {"a.xm", "MMCMP", "a.xm"},           {"b.tar.Z", "compress", "b.tar"},
      // Stacked compressions, outermost first: each takes off its own.
      {"a.mod.xz.gz", "gzip+xz", "a.mod"}, {"a.mod.gz.gz", "gzip+gzip", "a.mod"}, {"a.mod.xz", "gzip+xz", "a.mod"},
      {"a.mod.gz.xz", "gzip+xz", "a.mod.gz"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripPackerExtension(c.name, c.kind), c.stripped) << c.name;
}

// Containers in containers: each level adds its link, the names nest.
TEST(UnpackWalk, NestedContainersNameEveryLevel) {
  Bytes8 a = Module("mod/mk_commando.mod");
  Bytes8 mmcmp = Module("packed/test.mmcmp");
  Bytes8 inner_zip = Archive(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, {{"x/a.mod.gz", Compressed(ARCHIVE_FILTER_GZIP, a)}, {"t.mmcmp", mmcmp}});
  Bytes8 tgz = Archive(ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_GZIP, {{"inner.zip", inner_zip}});
  Bytes8 outer = Archive(ARCHIVE_FORMAT_7ZIP, ARCHIVE_FILTER_NONE, {{"in/pack.tgz", tgz}});
  Result r = RunWalk(outer, "outer.7z");
  EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
  ASSERT_EQ(r.sources.size(), 2u);
  const Handed& h = r.sources[0];
  EXPECT_EQ(h.display, "outer.7z:in/pack.tgz:inner.zip:x/a.mod.gz");
  EXPECT_EQ(h.output, "x/a.mod");
  EXPECT_EQ(h.bytes, a);
  std::vector<std::pair<std::string, std::string>> chain;
  for (const Container& c : h.chain) chain.emplace_back(c.kind, c.name);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"7z", "outer.7z"},
      {"tar+gzip", "outer.7z:in/pack.tgz"},
      {"zip", "outer.7z:in/pack.tgz:inner.zip"},
      {"gzip", "outer.7z:in/pack.tgz:inner.zip:x/a.mod.gz"}};
  EXPECT_EQ(chain, expected);
  EXPECT_EQ(r.sources[1].display, "outer.7z:in/pack.tgz:inner.zip:t.mmcmp");
  EXPECT_EQ(r.sources[1].chain.back().kind, "MMCMP");
  EXPECT_EQ(r.sources[1].bytes.size(), 24456u);
}

// A member's path goes onto terminals and into file names: its control
// bytes (an escape sequence, a line end) never do.
TEST(UnpackWalk, MemberNamesCarryNoControlBytes) {
  const Bytes8 a = Module("mod/mk_commando.mod");
  Bytes8 zip = Archive(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE,
                       {{"\x1b[31mred.mod", a}, {"a\nb\r.mod", a}, {"tab\tdel\x7f.mod", a}, {"plain ok.mod", a}});
  Result r = RunWalk(zip, "p.zip");
  std::vector<std::string> names;
  for (const Handed& h : r.sources) names.push_back(h.display + "|" + h.output);
  EXPECT_EQ(names, (std::vector<std::string>{"p.zip:_[31mred.mod|_[31mred.mod", "p.zip:a_b_.mod|a_b_.mod",
                                             "p.zip:tab_del_.mod|tab_del_.mod", "p.zip:plain ok.mod|plain ok.mod"}));
}

// The visitor sees a member's first bytes before the rest is decoded: what
// it refuses costs no more than its head.
TEST(UnpackWalk, RefusedMembersAreNotDecodedWhole) {
  Bytes8 big(8 << 20, 'x');
  Bytes8 a = Module("mod/mk_commando.mod");
  Bytes8 zip = Archive(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, {{"notes.txt", big}, {"a.mod", a}});
  Result r = RunWalk(zip, "p.zip", {}, false, [](std::span<const uint8_t> head) {
    return head.size() > 1084 && std::equal(head.begin() + 1080, head.begin() + 1084, "M.K.");
  });
  ASSERT_EQ(r.sources.size(), 1u);
  EXPECT_EQ(r.sources[0].display, "p.zip:a.mod");
  EXPECT_EQ(r.asked, (std::vector<std::string>{"p.zip:notes.txt", "p.zip:a.mod"}));
  EXPECT_LT(r.decoded, 2 * kHeadBytes + a.size());
}

// The whole corpus in the archives collections come in, and as zlib streams
// at odd offsets of one data file: every module comes out once, byte for
// byte, and nothing else does.
TEST(UnpackWalk, TheWholeCorpusComesOutOfArchivesAndStreams) {
  Members corpus;
  for (const char* folder : {"669", "far", "it", "med", "mod", "mtm", "other", "psm", "s3m", "stm", "ult", "xm"}) {
    for (const std::string& path : test::CorpusFiles(folder)) {
      corpus.push_back({std::string(folder) + "/" + std::string(BaseName(path)), test::ReadFileBytes(path)});
    }
  }
  if (corpus.empty()) GTEST_SKIP() << "no corpus";
  std::map<std::string, const Bytes8*> expected;
  for (const auto& [name, bytes] : corpus) expected[name] = &bytes;

  struct Case {
    const char* name;
    int format;
    int filter;
  };
  for (const Case& c : {Case{"corpus.zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE},
                        Case{"corpus.7z", ARCHIVE_FORMAT_7ZIP, ARCHIVE_FILTER_NONE},
                        Case{"corpus.tar.gz", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_GZIP},
                        Case{"corpus.tar.xz", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_XZ}}) {
    SCOPED_TRACE(c.name);
    Result r = RunWalk(Archive(c.format, c.filter, corpus), c.name);
    EXPECT_TRUE(r.warnings.empty());
    ASSERT_EQ(r.sources.size(), corpus.size());
    for (const Handed& h : r.sources) {
      ASSERT_TRUE(expected.count(h.output)) << h.output;
      EXPECT_EQ(h.bytes, *expected[h.output]) << h.output;
      EXPECT_EQ(h.display, std::string(c.name) + ":" + h.output);
    }
  }

  std::mt19937 rng(11);
  Bytes8 data;
  std::map<uint64_t, const Bytes8*> at;
  for (const auto& [name, bytes] : corpus) {
    for (size_t i = 0, gap = 100 + rng() % 3000; i < gap; ++i) data.push_back(static_cast<uint8_t>(rng()));
    if (data.size() % 2 == 0) data.push_back(0);
    at[data.size()] = &bytes;
    Bytes8 z = ZlibStream(bytes);
    data.insert(data.end(), z.begin(), z.end());
  }
  Result r = RunWalk(data, "game.dat", {}, true);
  EXPECT_TRUE(r.warnings.empty());
  ASSERT_EQ(r.sources.size(), 1 + corpus.size());
  for (size_t i = 1; i < r.sources.size(); ++i) {
    const Handed& h = r.sources[i];
    ASSERT_EQ(h.chain.size(), 1u);
    ASSERT_TRUE(at.count(h.chain[0].offset)) << h.display;
    EXPECT_EQ(h.bytes, *at[h.chain[0].offset]) << h.display;
  }
}

// --- streams at any offset --------------------------------------------------------------

// A data file with every module stored as a zlib stream at an odd offset:
// each module is found with its offset, nothing else.
TEST(UnpackWalk, ZlibStreamsAtOddOffsetsAreFoundInsideData) {
  std::vector<Bytes8> modules;
  for (const char* m : {"mod/mk_commando.mod", "s3m/adlibsp.s3m", "mod/mk_hiscreen.mod"}) modules.push_back(Module(m));
  std::mt19937 rng(3);
  Bytes8 file;
  std::vector<uint64_t> offsets;
  for (const Bytes8& m : modules) {
    size_t gap = 1001 + rng() % 5000;
    for (size_t i = 0; i < gap; ++i) file.push_back(static_cast<uint8_t>(rng()));
    if (file.size() % 2 == 0) file.push_back(0x90);
    offsets.push_back(file.size());
    Bytes8 z = ZlibStream(m);
    file.insert(file.end(), z.begin(), z.end());
  }
  Result r = RunWalk(file, "game.dat", {}, true);
  ASSERT_EQ(r.sources.size(), 1 + modules.size());
  EXPECT_EQ(r.sources[0].display, "game.dat");
  for (size_t i = 0; i < modules.size(); ++i) {
    const Handed& h = r.sources[1 + i];
    EXPECT_EQ(h.display, "game.dat[zlib@" + std::to_string(offsets[i]) + "]");
    ASSERT_EQ(h.chain.size(), 1u);
    EXPECT_EQ(h.chain[0].kind, "zlib");
    EXPECT_EQ(h.chain[0].offset, offsets[i]);
    EXPECT_EQ(h.bytes, modules[i]);
  }
  // Without the stream search only the file itself.
  EXPECT_EQ(RunWalk(file, "game.dat").sources.size(), 1u);

  // A stream inside a stream: each level names its offset; with the depth
  // limit at one, the inner stream is told about and not decoded.
  Bytes8 inner = ZlibStream(modules[0]);
  Bytes8 middle(333, 0x11);
  middle.insert(middle.end(), inner.begin(), inner.end());
  Bytes8 nested(77, 0x22);
  Bytes8 outer = ZlibStream(middle);
  nested.insert(nested.end(), outer.begin(), outer.end());
  Result two = RunWalk(nested, "d", {}, true);
  ASSERT_EQ(two.sources.size(), 3u);
  EXPECT_EQ(two.sources[1].display, "d[zlib@77]");
  EXPECT_EQ(two.sources[1].bytes, middle);
  EXPECT_EQ(two.sources[2].display, "d[zlib@77][zlib@333]");
  ASSERT_EQ(two.sources[2].chain.size(), 2u);
  EXPECT_EQ(two.sources[2].chain[1].offset, 333u);
  EXPECT_EQ(two.sources[2].chain[1].name, "d[zlib@77]");
  EXPECT_EQ(two.sources[2].bytes, modules[0]);
  Limits shallow;
  shallow.depth = 1;
  Result one = RunWalk(nested, "d", shallow, true);
  ASSERT_EQ(one.sources.size(), 2u);
  ASSERT_EQ(one.warnings.size(), 1u);
  EXPECT_NE(one.warnings[0].find("d[zlib@77][zlib@333]: not unpacked"), std::string::npos) << one.warnings[0];
}

// Streams inside streams inside archives, to the depth limit and no further.
TEST(UnpackWalk, NestingStopsAtTheDepthLimitWithOneLine) {
  Bytes8 a = Module("mod/mk_commando.mod");
  // Zips in zips, five deep. (Layers of one compression are a single
  // container: libarchive takes them all off at once.)
  Bytes8 level = a;
  std::string name = "a.mod";
  for (int i = 0; i < 5; ++i) {
    level = Archive(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, {{name, level}});
    name = "z" + std::to_string(i) + ".zip";
  }
  Limits limits;
  limits.depth = 4;
  Result deep = RunWalk(level, "z.zip", limits);
  EXPECT_TRUE(deep.sources.empty());
  ASSERT_EQ(deep.warnings.size(), 1u);
  EXPECT_EQ(deep.warnings[0], "Warning: z.zip:z3.zip:z2.zip:z1.zip:z0.zip: not unpacked: it lies inside 4 "
                              "containers, the most that are opened!");
  limits.depth = 5;
  Result fits = RunWalk(level, "z.zip", limits);
  EXPECT_TRUE(fits.warnings.empty());
  ASSERT_EQ(fits.sources.size(), 1u);
  EXPECT_EQ(fits.sources[0].bytes, a);
  EXPECT_EQ(fits.sources[0].display, "z.zip:z3.zip:z2.zip:z1.zip:z0.zip:a.mod");
  EXPECT_EQ(fits.sources[0].chain.size(), 5u);

  // Stacked compressions are one container.
  Bytes8 gz = a;
  for (int i = 0; i < 3; ++i) gz = Compressed(ARCHIVE_FILTER_GZIP, gz);
  Result stacked = RunWalk(gz, "a.mod.gz", limits);
  ASSERT_EQ(stacked.sources.size(), 1u);
  EXPECT_EQ(stacked.sources[0].bytes, a);
  ASSERT_EQ(stacked.sources[0].chain.size(), 1u);
  EXPECT_EQ(stacked.sources[0].chain[0].kind, "gzip+gzip+gzip");
}

// --- limits ----------------------------------------------------------------------------

TEST(UnpackWalk, LimitsStopWithOneLineEach) {
  // A bomb: 64 MiB of zeros in a few dozen KiB.
  Bytes8 zeros(64 << 20, 0);
  Bytes8 bomb = Compressed(ARCHIVE_FILTER_GZIP, zeros);
  ASSERT_LT(bomb.size(), 1u << 20);
  Limits per_source;
  per_source.source_bytes = 8 << 20;
  Result r = RunWalk(bomb, "zeros.gz", per_source);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0], "Warning: zeros.gz: stopped after 8 MiB, the most one source may decode!");
  ASSERT_EQ(r.sources.size(), 1u);
  EXPECT_FALSE(r.sources[0].complete);
  EXPECT_EQ(r.sources[0].bytes.size(), 8u << 20);

  // The run's allowance, over several members.
  Bytes8 zip = Archive(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE,
                       {{"1", Bytes8(3 << 20, 1)}, {"2", Bytes8(3 << 20, 2)}, {"3", Bytes8(3 << 20, 3)}});
  Limits per_run;
  per_run.run_bytes = 5 << 20;
  r = RunWalk(zip, "z.zip", per_run);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0], "Warning: Unpacking stopped: this run has decoded 5 MiB, the most one run may decode!");
  EXPECT_LE(r.decoded, 5u << 20);
  ASSERT_GE(r.sources.size(), 1u);
  EXPECT_TRUE(r.sources[0].complete);
  EXPECT_LE(r.sources.size(), 2u);

  // Members.
  Members many;
  for (int i = 0; i < 50; ++i) many.push_back({"m" + std::to_string(i), Bytes8(10, static_cast<uint8_t>(i))});
  Limits members;
  members.members = 20;
  r = RunWalk(Archive(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, many), "many.zip", members);
  EXPECT_EQ(r.sources.size(), 20u);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("20 archive members"), std::string::npos) << r.warnings[0];

  // So many members that their directory is not read into memory: the
  // members are read from the front, and the limit holds the same way.
  Members crowd;
  for (int i = 0; i < 25000; ++i) crowd.push_back({"c" + std::to_string(i), Bytes8(1, static_cast<uint8_t>(i))});
  r = RunWalk(Archive(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, crowd), "crowd.zip", members);
  ASSERT_EQ(r.sources.size(), 20u);
  for (size_t i = 0; i < r.sources.size(); ++i) {
    EXPECT_EQ(r.sources[i].display, "crowd.zip:c" + std::to_string(i));
    EXPECT_EQ(r.sources[i].bytes, Bytes8(1, static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(r.warnings.size(), 1u);
}

// Damage is told in one line; what came before it is handed on, marked
// incomplete, and is exactly the start of what was packed.
TEST(UnpackWalk, DamagedArchivesAndStreamsAreToldAndMarkedIncomplete) {
  Bytes8 a = Module("mod/mk_commando.mod");
  Bytes8 zip = Archive(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, {{"a.mod", a}, {"b.mod", a}});
  // Damage inside the first member's deflate data.
  size_t data_at = 30 + 5 + 200;
  for (size_t i = data_at; i < data_at + 40; ++i) zip[i] ^= 0xA5;
  Result r = RunWalk(zip, "d.zip");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("d.zip:a.mod: damaged member"), std::string::npos) << r.warnings[0];
  for (const Handed& h : r.sources) {
    if (h.complete) {
      EXPECT_EQ(h.bytes, a) << h.display;
    } else {
      EXPECT_EQ(h.display, "d.zip:a.mod");
      EXPECT_LT(h.bytes.size(), a.size());
      EXPECT_TRUE(std::equal(h.bytes.begin(), h.bytes.end(), a.begin()));
    }
  }

  // A cut gzip file: what it held, marked incomplete.
  Bytes8 gz = Compressed(ARCHIVE_FILTER_GZIP, a);
  gz.resize(gz.size() / 2);
  r = RunWalk(gz, "cut.mod.gz");
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("cut.mod.gz: damaged gzip data"), std::string::npos) << r.warnings[0];
  ASSERT_EQ(r.sources.size(), 1u);
  EXPECT_EQ(r.sources[0].output, "cut.mod");
  EXPECT_GT(r.sources[0].bytes.size(), 0u);
  for (const Handed& h : r.sources) {
    EXPECT_FALSE(h.complete);
    EXPECT_TRUE(std::equal(h.bytes.begin(), h.bytes.end(), a.begin()));
  }
}

}  // namespace
}  // namespace vrk::unpack
