// How an output name is written: a regular file atomically, a symbolic link
// by replacing the file it names (the link stays), anything else (a pipe,
// /dev/null, standard output) straight through; and tovrk's outputs under
// that rule.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "platform/fatal.h"
#include "platform/files.h"
#include "support/test_util.h"
#include "vrk/reader.h"

namespace vrk {
namespace {

using test::TempDir;

std::vector<uint8_t> Data(std::string_view text) { return {text.begin(), text.end()}; }

// Reads a named pipe to its end in the background; the pipe's writer opens
// it in the meantime.
std::future<std::vector<uint8_t>> ReadPipe(const std::string& path) {
  return std::async(std::launch::async, [path] {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  });
}

mode_t TypeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & S_IFMT;
}

// What a writer of a VRK file does: the body from behind the header first,
// the header last, then the commit.
void WriteHeaderLast(OutputSink& sink) {
  sink.Seek(3);
  sink.Write(Data("def"));
  sink.Write(Data("gh"));
  sink.WriteAt(0, Data("abc"));
  sink.Commit();
}

TEST(OutputRule, WhatANameIs) {
  TempDir dir;
  test::WriteFileBytes(dir / "file", Data("x"));
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink("file", dir / "link");
  std::filesystem::create_symlink("link", dir / "chain");
  std::filesystem::create_symlink("sub/new", dir / "dangling");
  std::filesystem::create_symlink(dir / "sub", dir / "dirlink");
  std::filesystem::create_symlink("loop", dir / "loop");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    bool dash;
    OutputKind kind;
    std::string path;  // empty: not checked
    bool exists;
  };
  for (const Case& c : std::vector<Case>{
           {dir / "new", false, OutputKind::kFile, dir / "new", false},
           {dir / "file", false, OutputKind::kFile, dir / "file", true},
           {dir / "link", false, OutputKind::kFile, dir / "file", true},
           {dir / "chain", false, OutputKind::kFile, dir / "file", true},
           {dir / "dangling", false, OutputKind::kFile, dir / "sub/new", false},
           {dir / "sub", false, OutputKind::kDirectory, "", false},
           {dir / "sub/", false, OutputKind::kDirectory, "", false},
           {dir / "dirlink", false, OutputKind::kDirectory, "", false},
           {dir / "fifo", false, OutputKind::kStream, dir / "fifo", false},
           {"/dev/null", false, OutputKind::kStream, "/dev/null", false},
           {"/dev/stdout", false, OutputKind::kStandardOutput, "", false},
           {"/dev/fd/1", false, OutputKind::kStandardOutput, "", false},
           {"/proc/self/fd/1", false, OutputKind::kStandardOutput, "", false},
           {"-", true, OutputKind::kStandardOutput, "", false},
           {"-", false, OutputKind::kFile, "-", false},  // a file named "-"
       }) {
    SCOPED_TRACE(c.name);
    OutputTarget target = ResolveOutput(c.name, c.dash);
    EXPECT_EQ(target.kind, c.kind);
    if (!c.path.empty()) {
      EXPECT_EQ(target.path, c.path);
    }
    EXPECT_EQ(target.exists, c.exists);
  }
  EXPECT_EQ(ResolveOutput("/dev/stdout", false).descriptor, 1);
  EXPECT_EQ(ResolveOutput("/dev/fd/2", false).descriptor, 2);
  EXPECT_THROW(ResolveOutput(dir / "loop", false), FatalError);
  EXPECT_THROW(ResolveOutput(dir / "missing/", false), FatalError);
}

TEST(OutputRule, ALinkKeepsItsPlaceAndItsTargetIsReplaced) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  test::WriteFileBytes(dir / "real/out", std::vector<uint8_t>(100, 0xEE));
  std::filesystem::create_symlink("real/out", dir / "link");
  std::filesystem::create_symlink("real/new", dir / "dangling");
  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    OutputTarget target = ResolveOutput(dir / name, false);
    WriteHeaderLast(*OpenOutput(target, dir / name));
    EXPECT_EQ(TypeOf(dir / name), S_IFLNK);
    EXPECT_EQ(test::ReadFileBytes(dir / name), Data("abcdefgh"));
  }
  EXPECT_EQ(test::ReadFileBytes(dir / "real/out"), Data("abcdefgh"));
  EXPECT_EQ(test::ReadFileBytes(dir / "real/new"), Data("abcdefgh"));
  // Nothing else appeared beside the link or its target.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    names.push_back(e.path().lexically_relative(dir.path()).string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling", "link", "real", "real/new", "real/out"}));
}

TEST(OutputRule, APipeGetsTheBytesInOrderAndStaysAPipe) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  {
    auto read = ReadPipe(fifo);
    WriteHeaderLast(*OpenOutput(ResolveOutput(fifo, false), fifo));
    EXPECT_EQ(read.get(), Data("abcdefgh"));
  }
  {
    // Written from the start on, the bytes go out as they come; an
    // uncommitted output sends nothing more.
    auto read = ReadPipe(fifo);
    {
      auto sink = OpenOutput(ResolveOutput(fifo, false), fifo);
      EXPECT_FALSE(sink->CanWriteBack());
      sink->Write(Data("RIFF"));
      sink->Seek(10);
      sink->Write(Data("held"));
      EXPECT_THROW(sink->WriteAt(0, Data("X")), FatalError);
    }
    EXPECT_EQ(read.get(), Data("RIFF"));
  }
  EXPECT_EQ(TypeOf(fifo), S_IFIFO);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file beside the pipe
}

TEST(OutputRule, ADescriptorOnARegularFileIsRewoundFromWhereItStood) {
  // Standard output sent to a file: the bytes land in place from the
  // descriptor's offset on, the header written last included, and the
  // descriptor ends behind them. In append mode nothing can be put back:
  // it is a stream.
  TempDir dir;
  struct Case {
    const char* what;
    int flags;
    bool rewound;
  };
  for (const Case& c : {Case{"plain", O_WRONLY, true}, Case{"append", O_WRONLY | O_APPEND, false}}) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / c.what;
    test::WriteFileBytes(path, Data("12345"));
    const int fd = open(path.c_str(), c.flags);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
    const std::string name = "/dev/fd/" + std::to_string(fd);
    const OutputTarget target = ResolveOutput(name, false);
    ASSERT_EQ(target.kind, OutputKind::kStandardOutput);
    {
      auto sink = OpenOutput(target, name);
      EXPECT_EQ(sink->CanWriteBack(), c.rewound);
      if (c.rewound) {
        WriteHeaderLast(*sink);
      } else {
        sink->Write(Data("abc"));
        sink->Commit();
      }
    }
    EXPECT_EQ(test::ReadFileBytes(path), Data(c.rewound ? "12345abcdefgh" : "12345abc"));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.rewound ? 13 : 8);
    close(fd);
  }
}

TEST(OutputRule, ACommitThatMustNotReplaceLeavesATakenNameAlone) {
  TempDir dir;
  const std::string path = dir / "new";
  {
    // The name is free at the commit: the file appears.
    AtomicOutputFile out(path, CommitRule::kNoReplace);
    WriteHeaderLast(out);
  }
  EXPECT_EQ(test::ReadFileBytes(path), Data("abcdefgh"));
  for (const CommitRule rule : {CommitRule::kNoReplace, CommitRule::kReplace}) {
    const bool replaces = rule == CommitRule::kReplace;
    SCOPED_TRACE(replaces ? "replace" : "no replace");
    test::WriteFileBytes(path, Data("other"));
    AtomicOutputFile out(path, rule);
    out.Write(Data("mine"));
    // Taken between the start and the commit, as by a second run.
    test::WriteFileBytes(path, Data("theirs"));
    if (replaces) {
      out.Commit();
    } else {
      EXPECT_THROW(out.Commit(), OutputExists);
    }
    EXPECT_EQ(test::ReadFileBytes(path), Data(replaces ? "mine" : "theirs"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);  // no temporary name left
  }
}

TEST(OutputRule, DevNullIsWrittenThroughAndStaysADevice) {
  WriteHeaderLast(*OpenOutput(ResolveOutput("/dev/null", false), "/dev/null"));
  EXPECT_EQ(TypeOf("/dev/null"), S_IFCHR);
}

TEST(OutputRule, ADirectoryIsNoOutputFile) {
  TempDir dir;
  EXPECT_THROW(OpenOutput(ResolveOutput(dir.path(), false), dir.path()), FatalError);
}

// --- tovrk ---------------------------------------------------------------------------

const char* const kModule = "mod/mk_hiscreen.mod";

// The bytes of the module's conversion under a plain new name.
std::vector<uint8_t> Reference(const TempDir& dir) {
  test::CommandResult r =
      test::RunCommand({test::TovrkExe(), test::CorpusPath(kModule), dir / "reference.vrk"});
  EXPECT_EQ(r.status, 0) << r.err;
  return test::ReadFileBytes(dir / "reference.vrk");
}

TEST(TovrkOutput, LinkPipeDevNullAndStandardOutput) {
  if (!std::filesystem::exists(test::CorpusPath(kModule))) GTEST_SKIP() << "corpus missing";
  TempDir dir;
  const std::vector<uint8_t> expected = Reference(dir);
  ASSERT_FALSE(expected.empty());
  const std::string module = test::CorpusPath(kModule);

  // A link: its target is replaced, the link stays.
  test::WriteFileBytes(dir / "target.vrk", Data("old"));
  std::filesystem::create_symlink("target.vrk", dir / "link.vrk");
  test::CommandResult r = test::RunCommand({test::TovrkExe(), module, dir / "link.vrk"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(TypeOf(dir / "link.vrk"), S_IFLNK);
  EXPECT_EQ(test::ReadFileBytes(dir / "target.vrk"), expected);

  // A pipe, named without .vrk: taken as it is, written through.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto read = ReadPipe(dir / "pipe");
  r = test::RunCommand({test::TovrkExe(), module, dir / "pipe"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read.get(), expected);
  EXPECT_EQ(TypeOf(dir / "pipe"), S_IFIFO);
  EXPECT_FALSE(std::filesystem::exists(dir / "pipe.vrk"));

  // /dev/null: no /dev/null.vrk, and the device stays.
  r = test::RunCommand({test::TovrkExe(), module, "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(TypeOf("/dev/null"), S_IFCHR);
  EXPECT_FALSE(std::filesystem::exists("/dev/null.vrk"));

  // "-" and /dev/stdout: the module on standard output, the console lines
  // on standard error; no file of either name.
  for (const char* name : {"-", "/dev/stdout"}) {
    SCOPED_TRACE(name);
    r = test::RunCommand({test::TovrkExe(), module, name}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), expected);
    EXPECT_NE(r.err.find("Module->VRK Format Converter."), std::string::npos);
    EXPECT_NE(r.err.find("MOD->VRK\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Conversion complete!\n"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "-"));
  EXPECT_FALSE(std::filesystem::exists(dir / "-.vrk"));
  EXPECT_EQ(TypeOf("/dev/stdout"), S_IFLNK);
}

TEST(TovrkOutput, AFailedConversionSendsNothingDownAPipe) {
  TempDir dir;
  test::Bytes module(1084);
  module.At(950).U8(1);  // one order, but no pattern data behind the header
  module.At(1080).Text("M.K.");
  test::WriteFileBytes(dir / "cut.mod", module.data());
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto read = ReadPipe(dir / "pipe");
  test::CommandResult r = test::RunCommand({test::TovrkExe(), dir / "cut.mod", dir / "pipe"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
  EXPECT_EQ(read.get(), std::vector<uint8_t>{});
}

TEST(TovrkOutput, ADirectoryTakesTheFileUnderItsDefaultName) {
  if (!std::filesystem::exists(test::CorpusPath(kModule))) GTEST_SKIP() << "corpus missing";
  TempDir dir;
  const std::vector<uint8_t> expected = Reference(dir);
  std::filesystem::create_directory(dir / "out");
  std::filesystem::create_symlink("out", dir / "outlink");
  std::filesystem::copy_file(test::CorpusPath(kModule), dir / "mod.commando");
  struct Case {
    std::vector<std::string> args;
    std::string written;
  };
  for (const Case& c : std::vector<Case>{
           {{"mod.commando", "out"}, "out/mod.commando.vrk"},
           {{"mod.commando", "out/"}, "out/mod.commando.vrk"},
           {{"mod.commando", "outlink"}, "out/mod.commando.vrk"},
           {{test::CorpusPath(kModule), "out"}, "out/mk_hiscreen.vrk"},
       }) {
    SCOPED_TRACE(c.args[1]);
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    std::vector<std::string> argv = {test::TovrkExe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::CommandResult r = test::RunCommand(argv, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::ReadFileBytes(dir / c.written), expected);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"),
                            std::filesystem::directory_iterator()),
              1);
  }
  // A directory that is not there is not made up as a file name.
  test::CommandResult r =
      test::RunCommand({test::TovrkExe(), "mod.commando", "missing/"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Cannot write into missing/: No such directory\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace vrk
