// Collections, tried as a new user would: many files and folders in one run,
// - for standard input and output, lines that name their input, a closing
// line that names the failures, -q, -v and --json, write errors on standard
// output, and Ctrl-C in the middle of a run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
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
      {"tunesift --extract with many files: a folder for each",
       "$TUNESIFT -q --extract x a.mod game.bin tree/x/c.mod && find x -type f | sort",
       0,
       {"x/a\\.mod/0-first\\.mod", "x/game\\.bin/700-inside\\.mod", "x/tree_x_c\\.mod/0-third\\.mod"},
       {"x/game.bin/700-inside.mod\n"},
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

// tovrk replaces a file that is there, whatever named its output: the
// command line, the default name, a folder, -t or a walk (atomically: a
// reader sees the old file or the new one).
TEST(Collections, TovrkReplacesAnExistingOutputWhateverNamedIt) {
  struct Case {
    const char* what;
    std::string command;
    std::string existing;  // a file there before the run
  };
  const Case cases[] = {
      {"the default name", "$TOVRK -q a.mod", "a.vrk"},
      {"a name given", "$TOVRK -q a.mod a.vrk", "a.vrk"},
      {"a name given without .vrk", "$TOVRK -q a.mod a", "a.vrk"},
      {"a folder given takes the default name", "$TOVRK -q a.mod out", "out/a.vrk"},
      {"-t", "$TOVRK -q -t out a.mod b.mod", "out/a.vrk"},
      {"-r -t", "$TOVRK -q -r -t out tree", "out/x/c.vrk"},
      {"-j 2 -t", "$TOVRK -q -j 2 -t out a.mod b.mod", "out/b.vrk"},
  };
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MakeCollection(dir);
    std::filesystem::create_directories(std::filesystem::path(dir / c.existing).parent_path());
    test::WriteFileBytes(dir / c.existing, old);
    test::CommandResult run = Shell(dir, c.command);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const std::vector<uint8_t> now = test::ReadFileBytes(dir / c.existing);
    ASSERT_GE(now.size(), 3u);
    EXPECT_EQ(std::string(now.begin(), now.begin() + 3), "VRK");
  }
}

// Two runs that both chose one new name before either wrote it: one writes
// it, the other fails cleanly, and the file is whole. Each run reads its
// module from a pipe that stays empty for a while, so that both have chosen
// their output (a name that was free) before either can commit it.
TEST(Collections, TwoRunsRaceForOneNewNameAndOneWins) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    MakeCollection(dir);
    test::CommandResult race = Shell(
        dir, "(sleep 0.3; cat a.mod) | $TOVRK -q - new.vrk 2>e1 & "
             "(sleep 0.3; cat b.mod) | $TOVRK -q - new.vrk 2>e2 & "
             "wait %1; s1=$?; wait %2; s2=$?; echo $s1 $s2; cat e1 e2");
    const std::vector<std::string> lines = test::Lines(race.out);
    ASSERT_EQ(lines.size(), 2u) << race.out;
    EXPECT_TRUE(lines[0] == "0 1" || lines[0] == "1 0") << lines[0];
    EXPECT_EQ(lines[1], "Error: new.vrk exists; --force replaces it");
    EXPECT_EQ(test::RunCommand({test::VrkinfoExe(), "-q", dir / "new.vrk"}).status, 0);
  }
}

// One input alone prints what a run of it always printed, whatever the
// options for many inputs say.
TEST(Collections, OneInputAlonePrintsAsBefore) {
  TempDir dir;
  MakeCollection(dir);
  test::CommandResult plain = Shell(dir, "$TOVRK a.mod");
  test::CommandResult jobs = Shell(dir, "$TOVRK -j 4 --force a.mod");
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

// --- the terminal ---------------------------------------------------------

// A program run on a pseudo-terminal, as a shell with job control runs it.
struct TerminalRun {
  bool ended = false;    // it ran to its end
  bool stopped = false;  // the terminal stopped it (SIGTTOU, SIGTTIN)
  int status = -1;
  bool mode_kept = false;  // the terminal's mode afterwards is the mode before
  std::string screen;      // what it printed on the terminal
};

// Runs argv with the terminal as standard input. In the background it is a
// process group of its own that does not own the terminal, its output going
// to `log` (as `prog > log 2>&1 &`); in the foreground its output goes to the
// terminal too, and `typed_ahead` is typed before it starts.
TerminalRun OnTerminal(std::vector<std::string> argv, bool background, const std::string& log,
                       const std::string& typed_ahead = {}) {
  TerminalRun run;
  int go[2];
  if (pipe(go) != 0) return run;
  int master = -1;
  pid_t session = forkpty(&master, nullptr, nullptr, nullptr);
  if (session < 0) return run;
  if (session == 0) {
    // The session leader, owning the terminal, plays the shell.
    close(go[1]);
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(120);
    pid_t job = fork();
    if (job == 0) {
      if (background) {
        setpgid(0, 0);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
      }
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    if (waitpid(job, &status, WUNTRACED) != job) _exit(121);
    if (WIFSTOPPED(status)) {
      kill(job, SIGKILL);
      _exit(122);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 123);
  }
  close(go[0]);
  termios before {};
  tcgetattr(master, &before);
  if (!typed_ahead.empty()) {
    if (write(master, typed_ahead.data(), typed_ahead.size()) < 0) return run;
    usleep(100000);  // the terminal has taken the keys before the program starts
  }
  if (write(go[1], "g", 1) != 1) return run;
  close(go[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buffer[4096];
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) run.screen.append(buffer, static_cast<size_t>(n));
    }
    if (waitpid(session, &status, WNOHANG) == session) {
      run.ended = true;
      // What is still in the terminal's buffer.
      for (pollfd q{master, POLLIN, 0}; poll(&q, 1, 200) > 0;) {
        char buffer[4096];
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        run.screen.append(buffer, static_cast<size_t>(n));
      }
      break;
    }
  }
  if (!run.ended) {
    kill(session, SIGKILL);
    waitpid(session, &status, 0);
    close(master);
    return run;
  }
  termios after {};
  tcgetattr(master, &after);
  close(master);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.stopped = code == 122;
  run.ended = code < 120 && code >= 0;
  run.status = code;
  run.mode_kept = after.c_lflag == before.c_lflag && after.c_iflag == before.c_iflag;
  return run;
}

// `prog > log 2>&1 &` on a terminal: every program runs to its end, without
// being stopped for the terminal, and leaves the terminal's mode as it was.
TEST(Collections, ABackgroundRunNeverStopsOnTheTerminal) {
  TempDir dir;
  MakeCollection(dir);
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    int status;
    std::string log_has;
  };
  const Case cases[] = {
      {"tovrk -t", {test::TovrkExe(), "-t", dir / "out", dir / "a.mod", dir / "b.mod"}, 0,
       "Files converted: 2, failed: 0"},
      {"tunesift", {TOVRK_TUNESIFT_EXE, "--check", dir / "game.bin"}, 0, "Scan complete"},
      {"vrkinfo", {test::VrkinfoExe(), dir / "a.mod"}, 1, "not a valid VRK file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TerminalRun run = OnTerminal(c.argv, true, dir / "log");
    EXPECT_FALSE(run.stopped) << "stopped by the terminal";
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(run.mode_kept);
    const std::vector<uint8_t> log = test::ReadFileBytes(dir / "log");
    EXPECT_NE(std::string(log.begin(), log.end()).find(c.log_has), std::string::npos);
  }
}

// A key typed before the scan began does not stop it; the terminal's mode
// is back afterwards.
TEST(Collections, AKeyTypedAheadDoesNotStopTheScan) {
  TempDir dir;
  test::Bytes file(200000);
  for (size_t at = 4; at + 4 < file.size(); at += 40) file.At(at).Text("MTM");
  test::WriteFileBytes(dir / "many.bin", file.data());
  TerminalRun run = OnTerminal({TOVRK_TUNESIFT_EXE, dir / "many.bin"}, false, {}, "q");
  ASSERT_TRUE(run.ended) << run.screen.substr(0, 300);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.screen.find("Scan complete"), std::string::npos);
  EXPECT_EQ(run.screen.find("User aborted"), std::string::npos);
  EXPECT_TRUE(run.mode_kept);
}

}  // namespace
}  // namespace vrk
