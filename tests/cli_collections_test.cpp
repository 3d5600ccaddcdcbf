// Collections, tried as a new user would: many files and folders in one run,
// - for standard input and output, lines that name their input, a closing
// line that names the failures, -q, -v and --json, write errors on standard
// output, and Ctrl-C in the middle of a run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace vrk {
namespace {

using test::TempDir;

// A 4-channel MOD of one pattern, with a title.
std::vector<uint8_t> SmallMod(const std::string& title) {
  test::Bytes mod(1084 + 1024);
  mod.At(0).Text(title, 20);
  mod.At(950).U8(1);
  mod.At(1080).Text("M.K.");
  return mod.data();
}

// A folder of inputs: two modules, a file that is none, a module inside
// other bytes, and a tree with a module and a text below it.
void MakeCollection(const TempDir& dir) {
  test::WriteFileBytes(dir / "a.mod", SmallMod("first"));
  test::WriteFileBytes(dir / "b.mod", SmallMod("second"));
  test::WriteFileBytes(dir / "junk.bin", std::vector<uint8_t>(3000, 0x11));
  test::Bytes inside(5000);
  inside.At(700).Raw(SmallMod("inside"));
  test::WriteFileBytes(dir / "game.bin", inside.data());
  std::filesystem::create_directories(dir / "tree/x");
  std::filesystem::create_directories(dir / "out");
  test::WriteFileBytes(dir / "tree/x/c.mod", SmallMod("third"));
  test::WriteFileBytes(dir / "tree/readme.txt", std::vector<uint8_t>{'h', 'i', '\n'});
}

// Runs a shell command line in dir, with $TOVRK, $TUNESIFT and $VRKINFO
// naming the programs.
test::CommandResult Shell(const TempDir& dir, const std::string& command) {
  const std::string programs = "TOVRK='" + test::TovrkExe() + "' TUNESIFT='" TOVRK_TUNESIFT_EXE
                               "' VRKINFO='" + test::VrkinfoExe() + "'; ";
  return test::RunCommand({"/bin/sh", "-c", programs + command}, dir.path());
}

// Every line of `text` matches one of the patterns.
void EveryLineMatches(const std::string& text, const std::vector<std::string>& patterns) {
  for (const std::string& line : test::Lines(text)) {
    bool matched = false;
    for (const std::string& p : patterns) matched = matched || std::regex_match(line, std::regex(p));
    EXPECT_TRUE(matched) << "line: " << line;
  }
}

const std::string kTovrkBanner = "Module->VRK[^\n]*|Converts [^\n]*|";
const std::string kTunesiftBanner = "TuneSift [^\n]*|By the [^\n]*|";

TEST(Collections, AsANewUserTriesThem) {
  struct Case {
    const char* what;
    std::string command;
    int status;
    std::vector<std::string> out_lines;  // patterns every line of standard output matches
    std::vector<std::string> out_has;    // texts standard output holds
    std::string err;                     // standard error, exactly
  };
  const std::string any_named_vrkinfo = "(a|b)\\.vrk: .*";
  const Case cases[] = {
      {"vrkinfo on many files names each on every line",
       "$TOVRK -q a.mod b.mod junk.bin 2>/dev/null; $VRKINFO a.vrk b.vrk",
       0,
       {any_named_vrkinfo, "Files checked: 2, failed: 0"},
       {"a.vrk: Title:          first\n", "b.vrk: Title:          second\n"},
       ""},
      {"vrkinfo: a file that fails is named on its line and at the end",
       "$TOVRK -q a.mod; $VRKINFO a.vrk junk.bin",
       1,
       {"a\\.vrk: .*", "Files checked: 2, failed: 1", "Failed: junk.bin"},
       {},
       "junk.bin: Error: junk.bin is not a valid VRK file: no VRK signature at offset 0\n"},
      {"tunesift on many files",
       "$TUNESIFT --check game.bin a.mod",
       0,
       {kTunesiftBanner, "game\\.bin: inside +700 +MOD 2108", "a\\.mod: first +0 +MOD 2108",
        "Files scanned: 2, failed: 0", "Scan complete"},
       {"game.bin: inside", "a.mod: first"},
       ""},
      {"tovrk -t with a folder among the files: the folder fails, named",
       "$TOVRK -t out a.mod tree",
       1,
       {kTovrkBanner, "a\\.mod: .*", "Files converted: 1, failed: 1", "Failed: tree"},
       {},
       "tree: Error: Cannot read tree: Is a directory\n"},
      {"tovrk -r -t mirrors the tree and passes over what is no module",
       "$TOVRK -r -t out tree && test -f out/x/c.vrk && ! test -e out/readme.vrk",
       0,
       {kTovrkBanner, "tree/x/c\\.mod: .*", "Files converted: 1, failed: 0, passed over: 1"},
       {"tree/x/c.mod: Conversion complete!\n"},
       ""},
      {"-v names the files passed over and what was written",
       "$TOVRK -v -r -t out tree",
       0,
       {kTovrkBanner, "tree/x/c\\.mod: .*", "tree/readme\\.txt: Not a module; passed over",
        "Files converted: 1, failed: 0, passed over: 1"},
       {"tree/readme.txt: Not a module; passed over\n", "tree/x/c.mod: Written: out/x/c.vrk\n"},
       ""},
      {"tovrk x.mod - | vrkinfo -",
       "$TOVRK a.mod - 2>/dev/null | $VRKINFO -",
       0,
       {},
       {"Title:          first\n"},
       ""},
      {"tovrk - OUT and tunesift -",
       "$TOVRK -q - s.vrk < b.mod && $VRKINFO s.vrk | head -1 && $TUNESIFT -q --json - < game.bin",
       0,
       {"Title: +second", "\\{\"offset\":700,.*\\}"},
       {},
       ""},
      {"-q: errors only, each named",
       "$TOVRK -q -t out a.mod junk.bin missing.mod",
       1,
       {},
       {},
       "junk.bin: Unrecognized file format!\nmissing.mod: File not found!\n"},
      {"--json: one object per input",
       "$TOVRK --json -t out a.mod junk.bin",
       1,
       {"\\{\"input\":\"a\\.mod\",\"output\":\"out/a\\.vrk\",\"format\":\"MOD\",\"result\":"
        "\"converted\",\"warnings\":\\[\\],\"errors\":\\[\\]\\}",
        "\\{\"input\":\"junk\\.bin\",\"output\":\"out/junk\\.vrk\",\"format\":null,\"result\":"
        "\"failed\",\"warnings\":\\[\\],\"errors\":\\[\"Unrecognized file format!\"\\]\\}"},
       {},
       ""},
      {"tunesift --check to a full disk",
       "$TUNESIFT --check a.mod > /dev/full",
       1,
       {},
       {},
       "Error: Cannot write standard output: No space left on device\n"},
      {"vrkinfo --patterns to a full disk",
       "$TOVRK -q a.mod && $VRKINFO --patterns a.vrk > /dev/full",
       1,
       {},
       {},
       "Error: Cannot write standard output: No space left on device\n"},
      {"tovrk many to a full disk",
       "$TOVRK a.mod b.mod junk.bin > /dev/full",
       1,
       {},
       {},
       "Error: Cannot write standard output: No space left on device\n"},
      {"tunesift into a pipe that nobody reads any more",
       "{ sleep 0.3; exec $TUNESIFT --check a.mod; } 2>err.txt | { exec 0<&-; sleep 1; }; "
       "cat err.txt; exit $(( $(wc -l < err.txt) ))",
       1,
       {"Error: Cannot write standard output: Broken pipe"},
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MakeCollection(dir);
    test::CommandResult run = Shell(dir, c.command);
    EXPECT_EQ(run.status, c.status);
    if (!c.out_lines.empty()) EveryLineMatches(run.out, c.out_lines);
    for (const std::string& has : c.out_has) EXPECT_NE(run.out.find(has), std::string::npos) << run.out;
    EXPECT_EQ(run.err, c.err);
  }
}

// One input alone prints what a run of it always printed, whatever the
// options for many inputs say.
TEST(Collections, OneInputAlonePrintsAsBefore) {
  TempDir dir;
  MakeCollection(dir);
  test::CommandResult plain = Shell(dir, "$TOVRK a.mod");
  test::CommandResult jobs = Shell(dir, "$TOVRK -j 4 a.mod");
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, jobs.out);
  EXPECT_NE(plain.out.find("\na.mod" + std::string(30, ' ') + "MOD->VRK\n"), std::string::npos)
      << plain.out;
  EXPECT_EQ(plain.out.find("a.mod: "), std::string::npos);
  test::CommandResult scan = Shell(dir, "$TUNESIFT -j 3 game.bin");
  EXPECT_EQ(test::Lines(scan.out).back(), "Scan complete");
  EXPECT_EQ(scan.out.find("game.bin"), std::string::npos);
}

// Ctrl-C in the middle of a run over many files: the program ends by
// SIGINT (a shell loop over files then stops too: the shell sees the signal)
// and leaves no half-written file: every file in the target folder is a
// whole VRK file.
TEST(Collections, CtrlCEndsTheRunBySigintAndLeavesNothingHalfWritten) {
  TempDir dir;
  std::filesystem::create_directories(dir / "in");
  std::filesystem::create_directories(dir / "out");
  // A module with 1 MB of sample data, under 300 names, so that the run
  // takes a while.
  test::Bytes mod(1084 + 1024 + 65534 * 2 * 8);
  mod.At(1080).Text("M.K.").At(950).U8(1);
  for (int s = 0; s < 8; ++s) mod.At(20 + 30 * s + 22).U16BE(65534).U8(0).U8(64);
  test::WriteFileBytes(dir / "in/m.mod", mod.data());
  std::vector<std::string> argv = {test::TovrkExe(), "-j", "2", "-t", dir / "out"};
  for (int i = 0; i < 300; ++i) {
    const std::string name = dir / ("in/m" + std::to_string(i) + ".mod");
    std::filesystem::create_hard_link(dir / "in/m.mod", name);
    argv.push_back(name);
  }
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline &&
         std::distance(std::filesystem::directory_iterator(dir / "out"),
                       std::filesystem::directory_iterator()) < 3) {
    usleep(1000);
  }
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir / "out")) {
    ++files;
    const std::string name = e.path().filename().string();
    EXPECT_NE(name[0], '.') << "a hidden file is left: " << name;
    test::CommandResult check = test::RunCommand({test::VrkinfoExe(), "-q", e.path().string()});
    EXPECT_EQ(check.status, 0) << name << ": " << check.err;
  }
  EXPECT_GE(files, 3u);
  EXPECT_LT(files, 300u);
}

}  // namespace
}  // namespace vrk
