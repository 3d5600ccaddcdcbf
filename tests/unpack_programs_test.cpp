// tovrk and tunesift on packed modules, compressed files and archives, run
// as a user runs them. tovrk: each module converts to the very bytes its
// unpacked file gives, under a name made from the module's own name;
// archives of several modules need -t; what is no module is passed over
// with a line; outputs of one name go to the first input that makes them,
// whatever -j says. tunesift --check: a module inside an archive member or
// a compressed stream is listed as its unpacked file lists it, with the
// containers it sits in.
#include <gtest/gtest.h>

#include <archive.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "support/archives.h"
#include "support/test_util.h"
#include "unpack/walk.h"

namespace vrk {
namespace {

using test::TempDir;
using Bytes8 = std::vector<uint8_t>;

test::CommandResult Tovrk(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), test::TovrkExe());
  return test::RunCommand(args, dir.path());
}

Bytes8 Corpus(const char* relative) { return test::ReadFileBytes(test::CorpusPath(relative)); }

Bytes8 Text(std::string_view text) { return Bytes8(text.begin(), text.end()); }

std::set<std::string> FilesBelow(const std::string& dir) {
  std::set<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.insert(std::filesystem::relative(e.path(), dir).string());
  }
  return files;
}

// What converting `bytes` as a plain file named `name` gives: the status,
// the last line on standard error, and the VRK bytes.
struct Plain {
  int status = -1;
  std::string last_error;
  Bytes8 vrk;
};

// A name as the first line of a conversion prints it: up to column 36.
std::string Padded(const std::string& name) { return name + std::string(35 - name.size(), ' '); }

std::string LastLine(const std::string& text) {
  const std::vector<std::string> lines = test::Lines(text);
  return lines.empty() ? std::string() : lines.back();
}

Plain ConvertPlain(const TempDir& dir, const std::string& name, const Bytes8& bytes) {
  std::filesystem::create_directories(dir / "plain");
  test::WriteFileBytes(dir / ("plain/" + name), bytes);
  test::CommandResult run = Tovrk(dir, {"plain/" + name, "plain/out.vrk"});
  Plain plain{run.status, LastLine(run.err), {}};
  if (run.status == 0) plain.vrk = test::ReadFileBytes(dir / "plain/out.vrk");
  std::filesystem::remove_all(dir / "plain");
  return plain;
}

// The unpacked bytes of a file, as the unpacking layer gives them: the one
// source it holds.
Bytes8 UnpackedByTheLayer(const std::string& path) {
  struct One final : unpack::Visitor {
    bool Wanted(const unpack::Source&, std::span<const uint8_t>) override { return true; }
    void Take(const unpack::Source& source) override {
      bytes.resize(static_cast<size_t>(source.bytes->Size()));
      source.bytes->ReadAt(0, bytes);
      ++count;
    }
    Bytes8 bytes;
    int count = 0;
  } one;
  unpack::Budget budget;
  unpack::WalkFile(path, budget, {}, one);
  EXPECT_EQ(one.count, 1) << path;
  return one.bytes;
}

// Every packed corpus file converts to what its unpacked module converts to
// (or fails as it does: the XM inside test.mmcmp needs the XM converter),
// under the module's own name, with the container named on the first line.
// The unpacked bytes come from the system's own tools where there is one.
TEST(TovrkUnpacks, EveryPackedCorpusFileConvertsAsIfUnpacked) {
  struct Case {
    const char* file;
    std::string unpack;      // a command that writes the unpacked module, or "" for the layer
    const char* inner_name;  // the unpacked module's name
    const char* shown;       // how the first line names it
    const char* output;      // the default output
  };
  const Case cases[] = {
      {"gzipdata.gz", "gzip -dc", "gzipdata", "gzipdata.gz", "gzipdata.vrk"},
      {"bzip2data.bz2", "bzip2 -dc", "bzip2data", "bzip2data.bz2", "bzip2data.vrk"},
      {"xzdata.xz", "xz -dc", "xzdata", "xzdata.xz", "xzdata.vrk"},
      {"test.itz", "unzip -p", "test.it", "test.itz:test.it", "test.vrk"},
      {"l1_lzhuff5.lha", "", "mod.ok", "l1_lzhuff5.lha:mod.ok", "mod.ok.vrk"},
      {"mod.loving_is_easy.pp", "", "mod.loving_is_easy", "mod.loving_is_easy.pp", "mod.loving_is_easy.vrk"},
      {"test.mmcmp", "", "test", "test.mmcmp", "test.vrk"},
  };
  if (test::CorpusFiles("packed").empty()) GTEST_SKIP() << "corpus missing";
  int converted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    const std::string packed = dir / c.file;
    std::filesystem::copy_file(test::CorpusPath(std::string("packed/") + c.file), packed);
    Bytes8 unpacked;
    if (c.unpack.empty()) {
      unpacked = UnpackedByTheLayer(packed);
    } else {
      test::CommandResult tool = test::RunCommand({"/bin/sh", "-c", c.unpack + " " + c.file}, dir.path());
      ASSERT_EQ(tool.status, 0) << tool.err;
      unpacked = Bytes8(tool.out.begin(), tool.out.end());
    }
    ASSERT_FALSE(unpacked.empty());
    const Plain plain = ConvertPlain(dir, c.inner_name, unpacked);

    test::CommandResult run = Tovrk(dir, {c.file});
    EXPECT_EQ(run.status, plain.status) << run.err;
    EXPECT_EQ(LastLine(run.err), plain.last_error);
    const std::vector<std::string> lines = test::Lines(run.out);
    ASSERT_GE(lines.size(), 4u) << run.out;
    // The name line: the name, and from column 36 what was recognised.
    EXPECT_EQ(lines[3].substr(0, 35), plain.status == 0 ? Padded(c.shown) : std::string(c.shown));
    if (plain.status == 0) {
      EXPECT_EQ(test::ReadFileBytes(dir / c.output), plain.vrk);
      ++converted;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / c.output));
    }
  }
  EXPECT_GE(converted, 6);
}

// zip, 7z, tar.gz, tar.xz and the other archive kinds, each of corpus
// modules in folders and a text: with -t every module becomes the file its
// own conversion gives, below DIR in the member's folders; the text is
// passed over with one line; the closing line counts both.
TEST(TovrkUnpacks, EveryModuleOfAnArchiveConvertsWithTargetDirectory) {
  const test::Members members = {
      {"amiga/mk_commando.mod", Corpus("mod/mk_commando.mod")},
      {"pc/s3m/autonom.s3m", Corpus("s3m/autonom.s3m")},
      {"readme.txt", Text("nothing to see\n")},
      {"TUNE.669", {}},
  };
  if (members[0].second.empty()) GTEST_SKIP() << "corpus missing";
  test::Members with_669 = members;
  const std::vector<std::string> six = test::CorpusFiles("669");
  ASSERT_FALSE(six.empty());
  with_669[3].second = test::ReadFileBytes(six[0]);
  struct Case {
    const char* name;
    int format;
    int filter;
  };
  const Case cases[] = {
      {"pack.zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE},
      {"pack.7z", ARCHIVE_FORMAT_7ZIP, ARCHIVE_FILTER_NONE},
      {"pack.tar.gz", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_GZIP},
      {"pack.tar.xz", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_XZ},
      {"pack.tbz2", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_BZIP2},
      {"pack.cpio", ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, ARCHIVE_FILTER_NONE},
      {"pack.iso", ARCHIVE_FORMAT_ISO9660, ARCHIVE_FILTER_NONE},
  };
  TempDir dir;
  // What each module gives as a file of its own.
  std::map<std::string, Bytes8> expected;
  for (const auto& [path, bytes] : with_669) {
    if (path == "readme.txt") continue;
    const Plain plain = ConvertPlain(dir, std::string(BaseName(path)), bytes);
    ASSERT_EQ(plain.status, 0) << path;
    const std::string folder = path.find('/') == std::string::npos ? "" : path.substr(0, path.rfind('/') + 1);
    const std::string base(BaseName(path));
    expected[folder + base.substr(0, base.rfind('.')) + (base == "TUNE.669" ? ".VRK" : ".vrk")] = plain.vrk;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFileBytes(dir / c.name, test::MakeArchive(c.format, c.filter, with_669));
    for (const char* jobs : {"1", "2"}) {
      const std::string out = std::string("out-") + c.name + jobs;
      std::filesystem::create_directory(dir / out);
      test::CommandResult run = Tovrk(dir, {"-j", jobs, "-t", out, c.name});
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      const std::vector<std::string> lines = test::Lines(run.out);
      EXPECT_EQ(lines.back(), "Files converted: 3, failed: 0, passed over: 1");
      EXPECT_NE(run.out.find(std::string("\n") + c.name + ":readme.txt: Not a module; passed over\n"),
                std::string::npos) << run.out;
      EXPECT_NE(run.out.find(std::string("\n") + c.name + ":pc/s3m/autonom.s3m: S3M->VRK\n"),
                std::string::npos) << run.out;
      std::set<std::string> names;
      for (const auto& [name, bytes] : expected) {
        names.insert(name);
        EXPECT_EQ(test::ReadFileBytes(dir / (out + "/" + name)), bytes) << name;
      }
      EXPECT_EQ(FilesBelow(dir / out), names);
    }
  }
}

// Without -t an archive converts only when it holds one module: beside the
// archive, named after the module; with several it stops with the count and
// the command that converts each, and writes nothing.
TEST(TovrkUnpacks, WithoutTargetDirectoryAnArchiveMustHoldOneModule) {
  const Bytes8 mod = Corpus("mod/mk_commando.mod");
  if (mod.empty()) GTEST_SKIP() << "corpus missing";
  TempDir dir;
  std::filesystem::create_directories(dir / "in");
  test::WriteFileBytes(dir / "in/one.zip", test::MakeArchive(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE,
                                                             {{"file_id.diz", Text("x\n")}, {"music/SONG.MOD", mod}}));
  test::WriteFileBytes(dir / "in/two.zip", test::MakeArchive(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE,
                                                             {{"a.mod", mod}, {"b.mod", mod}, {"c.txt", Text("x")}}));
  test::WriteFileBytes(dir / "in/none.zip", test::MakeArchive(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE,
                                                              {{"c.txt", Text("x")}}));
  const Bytes8 plain = ConvertPlain(dir, "SONG.MOD", mod).vrk;

  test::CommandResult one = Tovrk(dir, {"in/one.zip"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(test::ReadFileBytes(dir / "in/SONG.VRK"), plain);
  const std::vector<std::string> lines = test::Lines(one.out);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[3], Padded("in/one.zip:file_id.diz") + "Not a module; passed over");
  EXPECT_EQ(lines[4], Padded("in/one.zip:music/SONG.MOD") + "MOD->VRK");

  test::CommandResult named = Tovrk(dir, {"in/one.zip", "given"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(test::ReadFileBytes(dir / "given.vrk"), plain);

  test::CommandResult piped = Tovrk(dir, {"-q", "in/one.zip", "-"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(Bytes8(piped.out.begin(), piped.out.end()), plain);
  // From standard input, the command it suggests reads standard input too.
  test::CommandResult from_pipe =
      test::RunCommand({"/bin/sh", "-c", "'" + test::TovrkExe() + "' - < in/two.zip"}, dir.path());
  EXPECT_EQ(from_pipe.status, 1);
  EXPECT_EQ(LastLine(from_pipe.err), "Error: standard input holds 2 modules; tovrk -t DIR - converts each");

  const std::set<std::string> before = FilesBelow(dir.path());
  test::CommandResult two = Tovrk(dir, {"in/two.zip"});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err, "Error: in/two.zip holds 2 modules; tovrk -t DIR in/two.zip converts each\n");
  test::CommandResult three = Tovrk(dir, {"in/two.zip", "in/one.zip", "in/none.zip"});
  EXPECT_EQ(three.status, 1);
  EXPECT_NE(three.err.find("in/two.zip: Error: in/two.zip holds 2 modules; tovrk -t DIR in/two.zip converts each\n"),
            std::string::npos) << three.err;
  EXPECT_NE(three.err.find("in/none.zip: Error: in/none.zip holds no module\n"), std::string::npos) << three.err;
  EXPECT_EQ(LastLine(three.out), "Failed: in/none.zip");
  EXPECT_EQ(FilesBelow(dir.path()), before);
}

// A compressed file converts as the file it holds, named as that file
// would be (the compressor's extension dropped); one that holds no module
// is told as a plain file that is none.
TEST(TovrkUnpacks, CompressedFilesAreTheFileTheyHold) {
  const Bytes8 mod = Corpus("mod/mk_tecnoballz.mod");
  if (mod.empty()) GTEST_SKIP() << "corpus missing";
  struct Case {
    const char* name;
    int filter;
    const char* output;
  };
  const Case cases[] = {
      {"a.mod.gz", ARCHIVE_FILTER_GZIP, "a.vrk"},   {"a.mod.bz2", ARCHIVE_FILTER_BZIP2, "a.vrk"},
      {"a.mod.xz", ARCHIVE_FILTER_XZ, "a.vrk"},     {"A.MOD.LZMA", ARCHIVE_FILTER_LZMA, "A.VRK"},
      {"a.mod.zst", ARCHIVE_FILTER_ZSTD, "a.vrk"},  {"a.mod.Z", ARCHIVE_FILTER_COMPRESS, "a.vrk"},
      {"mod.tune.gz", ARCHIVE_FILTER_GZIP, "mod.tune.vrk"},
      {"a.mod.gz.gz", ARCHIVE_FILTER_GZIP, "a.vrk"},
  };
  TempDir dir;
  const Bytes8 plain = ConvertPlain(dir, "a.mod", mod).vrk;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes8 file = test::MakeCompressed(c.filter, mod);
    if (std::string(c.name).ends_with(".gz.gz")) file = test::MakeCompressed(c.filter, file);
    test::WriteFileBytes(dir / c.name, file);
    test::CommandResult run = Tovrk(dir, {c.name});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(test::Lines(run.out)[3], Padded(c.name) + "MOD->VRK");
    EXPECT_EQ(test::ReadFileBytes(dir / c.output), plain);
    std::filesystem::remove(dir / c.output);
  }

  // A text, compressed and as it is.
  test::WriteFileBytes(dir / "notes.txt", Text("no module\n"));
  test::WriteFileBytes(dir / "notes.txt.gz", test::MakeCompressed(ARCHIVE_FILTER_GZIP, Text("no module\n")));
  test::CommandResult text = Tovrk(dir, {"notes.txt"});
  test::CommandResult gz = Tovrk(dir, {"notes.txt.gz"});
  EXPECT_EQ(gz.status, text.status);
  EXPECT_EQ(gz.err, text.err);
  EXPECT_EQ(text.err, "Unrecognized file format!\n");
  EXPECT_EQ(test::Lines(gz.out).back(), "notes.txt.gz");
}

// Archives inside archives and compressed members: every level in the
// name, the member's folders kept below -t DIR, and no member path leads
// out of it.
TEST(TovrkUnpacks, NestedMembersKeepTheirFoldersInsideTheTarget) {
  const Bytes8 mod = Corpus("mod/mk_commando.mod");
  if (mod.empty()) GTEST_SKIP() << "corpus missing";
  TempDir dir;
  const Bytes8 inner = test::MakeArchive(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE,
                                         {{"x/a.mod.gz", test::MakeCompressed(ARCHIVE_FILTER_GZIP, mod)},
                                          {"../../up.mod", mod},
                                          {"/abs/b.mod", mod}});
  test::WriteFileBytes(dir / "outer.tar.gz", test::MakeArchive(ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_GZIP,
                                                               {{"in/inner.zip", inner}}));
  std::filesystem::create_directories(dir / "t/out");
  test::CommandResult run = Tovrk(dir, {"-t", "t/out", "outer.tar.gz"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\nouter.tar.gz:in/inner.zip:x/a.mod.gz: MOD->VRK\n"), std::string::npos) << run.out;
  EXPECT_EQ(FilesBelow(dir / "t"), (std::set<std::string>{"out/x/a.vrk", "out/up.vrk", "out/abs/b.vrk"}));
  const Bytes8 plain = ConvertPlain(dir, "a.mod", mod).vrk;
  for (const char* name : {"t/out/x/a.vrk", "t/out/up.vrk", "t/out/abs/b.vrk"}) {
    EXPECT_EQ(test::ReadFileBytes(dir / name), plain) << name;
  }
}

// Outputs of one name in one run: the first input in the order given (and
// the first member in the archive's order) writes it, the others fail, and
// every line and file is the same with -j 1 and -j 2.
TEST(TovrkUnpacks, OutputsOfOneNameGoToTheFirstInputWhateverTheJobs) {
  const Bytes8 a = Corpus("mod/mk_commando.mod");
  const Bytes8 b = Corpus("mod/mk_tecnoballz.mod");
  const Bytes8 s = Corpus("s3m/autonom.s3m");
  if (a.empty()) GTEST_SKIP() << "corpus missing";
  TempDir dir;
  test::WriteFileBytes(dir / "first.zip", test::MakeArchive(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE,
                                                            {{"a.mod", a}, {"a.s3m", s}, {"c.mod", a}}));
  test::WriteFileBytes(dir / "a.mod", b);
  test::WriteFileBytes(dir / "c.mod", b);
  test::WriteFileBytes(dir / "last.tar", test::MakeArchive(ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_NONE,
                                                           {{"a.mod", b}, {"d.mod", b}}));
  std::vector<test::CommandResult> runs;
  for (const char* jobs : {"1", "2"}) {
    const std::string out = std::string("out") + jobs;
    std::filesystem::create_directory(dir / out);
    runs.push_back(Tovrk(dir, {"-j", jobs, "-t", out, "first.zip", "a.mod", "c.mod", "last.tar"}));
    EXPECT_EQ(runs.back().status, 1);
    EXPECT_EQ(FilesBelow(dir / out), (std::set<std::string>{"a.vrk", "c.vrk", "d.vrk"}));
    EXPECT_EQ(test::ReadFileBytes(dir / (out + "/a.vrk")), ConvertPlain(dir, "a.mod", a).vrk);
    EXPECT_EQ(test::ReadFileBytes(dir / (out + "/c.vrk")), ConvertPlain(dir, "c.mod", a).vrk);
    const std::string tail = runs.back().out.substr(runs.back().out.find("Files converted"));
    EXPECT_EQ(tail, "Files converted: 3, failed: 4\nFailed: first.zip:a.s3m\nFailed: a.mod\n"
                    "Failed: c.mod\nFailed: last.tar:a.mod\n");
    EXPECT_NE(runs.back().err.find("first.zip:a.s3m: Error: The output file " + out +
                                   "/a.vrk was written from another input of this run!\n"),
              std::string::npos) << runs.back().err;
  }
  for (std::string* text : {&runs[1].out, &runs[1].err}) {
    for (size_t at; (at = text->find("out2/")) != std::string::npos;) text->replace(at, 5, "out1/");
  }
  EXPECT_EQ(runs[0].out, runs[1].out);
  EXPECT_EQ(runs[0].err, runs[1].err);
}

// What is no module is passed over with one line each; -q prints none, and
// the members of an archive a walk found are named only with -v, as the
// walk's own files are. --json gives every member a line.
TEST(TovrkUnpacks, MembersThatAreNoModulesArePassedOverWithALine) {
  const Bytes8 mod = Corpus("mod/mk_commando.mod");
  if (mod.empty()) GTEST_SKIP() << "corpus missing";
  TempDir dir;
  std::filesystem::create_directories(dir / "tree/sub");
  std::filesystem::create_directories(dir / "out");
  const Bytes8 zip = test::MakeArchive(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE,
                                       {{"a.mod", mod}, {"info.txt", Text("x")}, {"b.mod", mod}});
  test::WriteFileBytes(dir / "tree/sub/p.zip", zip);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> passed_over;  // lines
  };
  const Case cases[] = {
      {{"-t", "out", "tree/sub/p.zip"}, {"tree/sub/p.zip:info.txt: Not a module; passed over"}},
      {{"-q", "-t", "out", "tree/sub/p.zip"}, {}},
      {{"-r", "-t", "out", "tree"}, {}},
      {{"-r", "-v", "-t", "out", "tree"}, {"tree/sub/p.zip:info.txt: Not a module; passed over"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back() + std::to_string(c.args.size()));
    test::CommandResult run = Tovrk(dir, c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> passed;
    for (const std::string& line : test::Lines(run.out)) {
      if (line.ends_with("passed over")) passed.push_back(line);
    }
    EXPECT_EQ(passed, c.passed_over);
    if (c.args[0] != "-q") {
      EXPECT_EQ(LastLine(run.out), "Files converted: 2, failed: 0, passed over: 1");
    }
  }
  test::CommandResult json = Tovrk(dir, {"--json", "-t", "out", "tree/sub/p.zip"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out,
            "{\"input\":\"tree/sub/p.zip:a.mod\",\"output\":\"out/a.vrk\",\"format\":\"MOD\",\"result\":\"converted\","
            "\"warnings\":[],\"errors\":[]}\n"
            "{\"input\":\"tree/sub/p.zip:info.txt\",\"output\":null,\"format\":null,\"result\":\"passed over\","
            "\"warnings\":[],\"errors\":[]}\n"
            "{\"input\":\"tree/sub/p.zip:b.mod\",\"output\":\"out/b.vrk\",\"format\":\"MOD\",\"result\":\"converted\","
            "\"warnings\":[],\"errors\":[]}\n");
}

// A damaged archive gives what it holds before the damage, with one line
// that says so; a damaged packed module is told, and not taken for one.
TEST(TovrkUnpacks, DamageIsToldAndWhatCameBeforeItConverts) {
  const Bytes8 mod = Corpus("mod/mk_commando.mod");
  if (mod.empty()) GTEST_SKIP() << "corpus missing";
  TempDir dir;
  Bytes8 tar = test::MakeArchive(ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_NONE, {{"a.mod", mod}, {"b.mod", mod}});
  tar.resize(512 + mod.size() + 1000);  // into b.mod's data
  test::WriteFileBytes(dir / "cut.tar", tar);
  std::filesystem::create_directory(dir / "out");
  test::CommandResult run = Tovrk(dir, {"-t", "out", "cut.tar"});
  EXPECT_NE(run.err.find("Warning: cut.tar:b.mod: damaged member"), std::string::npos) << run.err;
  EXPECT_EQ(test::ReadFileBytes(dir / "out/a.vrk"), ConvertPlain(dir, "a.mod", mod).vrk);

  Bytes8 pp = Corpus("packed/mod.loving_is_easy.pp");
  pp.resize(pp.size() / 2);
  test::WriteFileBytes(dir / "half.pp", pp);
  test::CommandResult half = Tovrk(dir, {"half.pp"});
  EXPECT_EQ(half.status, 1);
  EXPECT_NE(half.err.find("Warning: half.pp: damaged PowerPacker data"), std::string::npos) << half.err;
  EXPECT_EQ(LastLine(half.err), "Unrecognized file format!");
  EXPECT_FALSE(std::filesystem::exists(dir / "half.vrk"));
}


// --- tunesift --check ---------------------------------------------------------------------

test::CommandResult Tunesift(const std::string& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), TOVRK_TUNESIFT_EXE);
  return test::RunCommand(args, cwd);
}

// The find lines of a checked listing: its lines between the banner and
// the closing ones.
std::vector<std::string> FindLines(const std::string& out) {
  std::vector<std::string> lines = test::Lines(out);
  std::vector<std::string> finds;
  for (size_t i = 3; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line == "Scan complete" || line.starts_with("Files scanned: ")) continue;
    finds.push_back(line);
  }
  return finds;
}

std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> objects;
  for (const std::string& line : test::Lines(out)) objects.push_back(nlohmann::json::parse(line));
  return objects;
}

// Every packed corpus file lists the module inside as the unpacked module
// lists it, with the source it was unpacked to and the kind of container
// behind the columns; --extract writes the unpacked module itself.
TEST(TunesiftUnpacks, EveryPackedCorpusFileListsItsModuleWithItsContainer) {
  struct Case {
    const char* file;
    const char* source;  // the line's source
    const char* kinds;
    const char* extracted_as;  // the name's first part
  };
  const Case cases[] = {
      {"gzipdata.gz", "gzipdata.gz", "gzip", "gzipdata"},
      {"bzip2data.bz2", "bzip2data.bz2", "bzip2", "bzip2data"},
      {"xzdata.xz", "xzdata.xz", "xz", "xzdata"},
      {"test.itz", "test.itz:test.it", "zip", "test.it"},
      {"l1_lzhuff5.lha", "l1_lzhuff5.lha:mod.ok", "lha", "mod.ok"},
      {"mod.loving_is_easy.pp", "mod.loving_is_easy.pp", "PowerPacker", "mod.loving_is_easy"},
      {"test.mmcmp", "test.mmcmp", "MMCMP", "test"},
  };
  if (test::CorpusFiles("packed").empty()) GTEST_SKIP() << "corpus missing";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    std::filesystem::copy_file(test::CorpusPath(std::string("packed/") + c.file), dir / c.file);
    const Bytes8 unpacked = UnpackedByTheLayer(dir / c.file);
    test::WriteFileBytes(dir / "unpacked", unpacked);
    const std::vector<std::string> plain = FindLines(Tunesift(dir.path(), {"--check", "unpacked"}).out);
    ASSERT_EQ(plain.size(), 1u);
    test::CommandResult run = Tunesift(dir.path(), {"--check", c.file});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(FindLines(run.out),
              std::vector<std::string>{plain[0] + "  in " + c.source + " (" + c.kinds + ")"});

    test::CommandResult extract = Tunesift(dir.path(), {"--extract", "out", c.file});
    EXPECT_EQ(extract.status, 0) << extract.err;
    const std::set<std::string> written = FilesBelow(dir / "out");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written.begin()->starts_with(std::string(c.extracted_as) + "-0-")) << *written.begin();
    const Bytes8 module = test::ReadFileBytes(dir / ("out/" + *written.begin()));
    EXPECT_TRUE(std::equal(module.begin(), module.end(), unpacked.begin())) << "not the module's bytes";
  }
}

// The corpus in zip, 7z, tar.gz and tar.xz archives, and as zlib streams at
// odd offsets of one data file: every module is listed as its own file
// lists it, inside its member or stream, and nothing else is.
TEST(TunesiftUnpacks, TheCorpusInArchivesAndStreamsIsFoundWholeAndNothingElse) {
  TempDir dir;
  test::Members corpus;
  for (const char* folder : {"669", "far", "it", "med", "mod", "mtm", "other", "psm", "s3m", "stm", "ult", "xm"}) {
    for (const std::string& path : test::CorpusFiles(folder)) {
      corpus.push_back({std::string(folder) + "/" + std::string(BaseName(path)), test::ReadFileBytes(path)});
      std::filesystem::create_directories(dir / ("loose/" + std::string(folder)));
      test::WriteFileBytes(dir / ("loose/" + corpus.back().first), corpus.back().second);
    }
  }
  if (corpus.empty()) GTEST_SKIP() << "no corpus";
  // Each module's lines as a file of its own: "loose/mod/a.mod: LINE".
  std::multimap<std::string, std::string> own;
  for (const std::string& line : FindLines(Tunesift(dir.path(), {"--check", "-r", "loose"}).out)) {
    const size_t colon = line.find(": ");
    own.emplace(line.substr(6, colon - 6), line.substr(colon + 2));
  }
  ASSERT_GE(own.size(), corpus.size() - 2);  // two XMs the check does not take

  struct Case {
    const char* name;
    int format;
    int filter;
    const char* kinds;
  };
  for (const Case& c : {Case{"corpus.zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, "zip"},
                        Case{"corpus.7z", ARCHIVE_FORMAT_7ZIP, ARCHIVE_FILTER_NONE, "7z"},
                        Case{"corpus.tar.gz", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_GZIP, "tar+gzip"},
                        Case{"corpus.tar.xz", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_XZ, "tar+xz"}}) {
    SCOPED_TRACE(c.name);
    test::WriteFileBytes(dir / c.name, test::MakeArchive(c.format, c.filter, corpus));
    test::CommandResult run = Tunesift(dir.path(), {"--check", c.name});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> expected;
    for (const auto& [member, line] : own) {
      expected.push_back(line + "  in " + c.name + ":" + member + " (" + c.kinds + ")");
    }
    std::vector<std::string> found = FindLines(run.out);
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
  }

  // The data file, and its JSON: each module at the odd offset its stream
  // begins at, with the stream as its one container.
  std::mt19937 rng(5);
  Bytes8 data;
  std::map<std::string, uint64_t> at;
  for (const auto& [member, bytes] : corpus) {
    for (size_t i = 0, gap = 100 + rng() % 3000; i < gap; ++i) data.push_back(static_cast<uint8_t>(rng()));
    if (data.size() % 2 == 0) data.push_back(0);
    at[member] = data.size();
    const Bytes8 z = test::MakeZlibStream(bytes);
    data.insert(data.end(), z.begin(), z.end());
  }
  test::WriteFileBytes(dir / "game.dat", data);
  test::CommandResult run = Tunesift(dir.path(), {"--check", "game.dat"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> expected;
  for (const auto& [member, line] : own) {
    expected.push_back(line + "  in game.dat[zlib@" + std::to_string(at[member]) + "] (zlib)");
  }
  std::vector<std::string> found = FindLines(run.out);
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);

  test::CommandResult json = Tunesift(dir.path(), {"--json", "game.dat"});
  EXPECT_EQ(json.status, 0) << json.err;
  test::CommandResult own_json = Tunesift(dir.path(), {"--json", "-r", "loose"});
  std::map<std::string, nlohmann::json> by_source;
  for (nlohmann::json& object : JsonLines(own_json.out)) {
    const std::string member = object["input"].get<std::string>().substr(6);
    object.erase("input");
    object["source"] = "game.dat[zlib@" + std::to_string(at[member]) + "]";
    object["containers"] = nlohmann::json::array({{{"kind", "zlib"}, {"name", "game.dat"}, {"offset", at[member]}}});
    by_source[object["source"]] = object;
  }
  const std::vector<nlohmann::json> objects = JsonLines(json.out);
  EXPECT_EQ(objects.size(), by_source.size());
  for (const nlohmann::json& object : objects) {
    ASSERT_TRUE(object.contains("source")) << object;
    EXPECT_EQ(object, by_source[object["source"]]);
  }
}

// A module several containers deep: the plain line names its source, the
// JSON object every container (kind, the source it lies in, where it
// begins there), --extract writes the module; the plain listing, which
// reads no container, stays what it was.
TEST(TunesiftUnpacks, NestedContainersAreEachReported) {
  const Bytes8 mod = Corpus("mod/mk_commando.mod");
  if (mod.empty()) GTEST_SKIP() << "corpus missing";
  TempDir dir;
  const Bytes8 zip = test::MakeArchive(ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE,
                                       {{"a.mod.gz", test::MakeCompressed(ARCHIVE_FILTER_GZIP, mod)}});
  Bytes8 data(1001, 0x55);
  const Bytes8 z = test::MakeZlibStream(zip);
  data.insert(data.end(), z.begin(), z.end());
  data.resize(data.size() + 77, 0xAA);
  test::WriteFileBytes(dir / "outer.tar.gz", test::MakeArchive(ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_GZIP,
                                                               {{"data/game.dat", data}}));
  const std::string source = "outer.tar.gz:data/game.dat[zlib@1001]:a.mod.gz";
  test::WriteFileBytes(dir / "a.mod", mod);
  const std::vector<std::string> plain = FindLines(Tunesift(dir.path(), {"--check", "a.mod"}).out);
  ASSERT_EQ(plain.size(), 1u);

  test::CommandResult run = Tunesift(dir.path(), {"--check", "outer.tar.gz"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(FindLines(run.out), std::vector<std::string>{plain[0] + "  in " + source + " (tar+gzip, zlib, zip, gzip)"});

  test::CommandResult json = Tunesift(dir.path(), {"--json", "outer.tar.gz"});
  const std::vector<nlohmann::json> objects = JsonLines(json.out);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0]["source"], source);
  EXPECT_EQ(objects[0]["offset"], 0);
  EXPECT_EQ(objects[0]["containers"], nlohmann::json::parse(R"([
      {"kind":"tar+gzip","name":"outer.tar.gz","offset":0},
      {"kind":"zlib","name":"outer.tar.gz:data/game.dat","offset":1001},
      {"kind":"zip","name":"outer.tar.gz:data/game.dat[zlib@1001]","offset":0},
      {"kind":"gzip","name":"outer.tar.gz:data/game.dat[zlib@1001]:a.mod.gz","offset":0}])"));

  test::CommandResult extract = Tunesift(dir.path(), {"--extract", "out", "outer.tar.gz"});
  EXPECT_EQ(extract.status, 0) << extract.err;
  EXPECT_EQ(FilesBelow(dir / "out"), std::set<std::string>{"data_game.dat_zlib_1001__a.mod.gz-0-Commando_Hiscore.mod"});
  EXPECT_EQ(test::ReadFileBytes(dir / "out/data_game.dat_zlib_1001__a.mod.gz-0-Commando_Hiscore.mod"), mod);

  // The plain listing sees only the file's own bytes: nothing in the
  // compressed archive; in an uncompressed tar, the module where it lies.
  EXPECT_EQ(FindLines(Tunesift(dir.path(), {"outer.tar.gz"}).out), std::vector<std::string>{});
  test::WriteFileBytes(dir / "p.tar", test::MakeArchive(ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_NONE, {{"a.mod", mod}}));
  const std::vector<std::string> listed = FindLines(Tunesift(dir.path(), {"p.tar"}).out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].substr(34), " 512      MOD");
  // The checked search reports a member once, as the member.
  EXPECT_EQ(FindLines(Tunesift(dir.path(), {"--check", "p.tar"}).out),
            std::vector<std::string>{plain[0] + "  in p.tar:a.mod (tar)"});
}

// A file that only begins like a container, or a container damaged, is
// searched itself as well: what the checked search found in its bytes
// before is found still.
TEST(TunesiftUnpacks, WhatOnlyLooksLikeAContainerIsSearchedItself) {
  const Bytes8 mod = Corpus("mod/mk_commando.mod");
  if (mod.empty()) GTEST_SKIP() << "corpus missing";
  TempDir dir;
  test::WriteFileBytes(dir / "a.mod", mod);
  const std::vector<std::string> plain = FindLines(Tunesift(dir.path(), {"--check", "a.mod"}).out);
  ASSERT_EQ(plain.size(), 1u);
  Bytes8 cut_tar = test::MakeArchive(ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_NONE, {{"x.bin", Bytes8(3000, 1)}});
  cut_tar.resize(1000);
  const Bytes8 heads[] = {
      {0x5D, 0, 0, 0x80, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x11, 0x22},  // lzma
      Text("070707 is no cpio archive"), Text("BZh9 is no bzip2 file"), Text("PK\x03\x04 no zip"),
      Text("\x1F\x8B\x08 no gzip"), cut_tar,
  };
  for (const Bytes8& head : heads) {
    Bytes8 file = head;
    file.resize(3016, 0x20);
    file.insert(file.end(), mod.begin(), mod.end());
    test::WriteFileBytes(dir / "game.dat", file);
    const std::vector<std::string> found = FindLines(Tunesift(dir.path(), {"--check", "game.dat"}).out);
    std::string expected = plain[0];
    expected.replace(34, 6, " 3016 ");
    EXPECT_EQ(found, std::vector<std::string>{expected}) << std::string(head.begin(), head.begin() + 6);
  }
}

}  // namespace
}  // namespace vrk
