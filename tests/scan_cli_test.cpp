// The tunesift program: command line, banner, file names, whole runs, and the
// abort by a key press or Ctrl-C on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console.h"
#include "scan/tunesift.h"
#include "support/test_util.h"

namespace vrk::scan {
namespace {

using test::Bytes;
using test::TempDir;

constexpr const char* kTunesift = TOVRK_TUNESIFT_EXE;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome RunInProcess(const std::vector<std::string>& args) {
  StringTextOut out, err;
  Console console(out, err, false);
  int status = RunTunesift(args, console, [] { return false; });
  console.Flush();
  return {status, out.text(), err.text()};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

TEST(TunesiftCommandLine, OptionsAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool banner;      // the three banner lines open standard output
    std::string out;  // further standard output, from its start or behind the banner
    std::string err;
  };
  const std::string usage =
      "Usage: tunesift [-r] [--follow] [-j N] [--check] [--json] [--extract DIR] [-q] [-v] FILE...";
  const std::string two_missing =
      "Files scanned: 2, failed: 2\nFailed: a\nFailed: b\nScan complete\n";
  const Case cases[] = {
      {{"--version"}, 0, false, "", ""},
      {{"-h"}, 0, false, usage, ""},
      {{"--help", "x", "y"}, 0, false, usage, ""},
      {{}, 1, true, "", usage + "\n"},
      {{""}, 1, true, "", usage + "\n"},
      {{"a", "b"}, 1, true, two_missing, "a: File not found!\nb: File not found!\n"},
      {{"-x"}, 1, false, "", "Error: Unknown option -x; try tunesift --help\n"},
      {{"--", "a", "b"}, 1, true, two_missing, "a: File not found!\nb: File not found!\n"},
      {{"-j", "x", "a"}, 1, false, "",
       "Error: Option -j takes a count from 1 to 256, not x; try tunesift --help\n"},
      {{"--extract="}, 1, false, "", "Error: Option --extract needs a directory; try tunesift --help\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome run = RunInProcess(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    std::vector<std::string> lines = test::Lines(run.out);
    if (c.args == std::vector<std::string>{"--version"}) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].size(), 42u + 5u);
      EXPECT_EQ(lines[0].substr(35), "Version 0.94");
      continue;
    }
    size_t first = 0;
    if (c.banner) {
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines[0].substr(35), "Version 0.94");
      EXPECT_FALSE(lines[1].empty());
      EXPECT_EQ(lines[2], "");
      first = 3;
    }
    std::string rest;
    for (size_t i = first; i < lines.size(); ++i) rest += lines[i] + "\n";
    EXPECT_EQ(rest.substr(0, c.out.size()), c.out);
    if (c.out.empty()) {
      EXPECT_EQ(rest, "");
    }
  }
}

TEST(TunesiftNames, ResolvesLikeTheDocumentedRule) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // created in a fresh directory
    std::string typed;
    std::string expected;  // file found, "" for none
  };
  const Case cases[] = {
      {"no point: .EXE appended", {"GAME.EXE"}, "GAME", "GAME.EXE"},
      {".EXE matched ignoring case", {"game.exe"}, "GAME", "game.exe"},
      {"the name as typed first", {"GAME", "GAME.EXE"}, "GAME", "GAME"},
      {"name matched ignoring case before .EXE", {"game", "GAME.EXE"}, "GAME", "game"},
      {"a point in the name: used unchanged", {"GAME.DAT.EXE"}, "GAME.DAT", ""},
      {"a point in the name, case ignored", {"game.dat"}, "GAME.DAT", "game.dat"},
      {"a point only in a directory does not count", {"DIR.X/GAME.EXE"}, "DIR.X/GAME",
       "DIR.X/GAME.EXE"},
      {"nothing there", {"OTHER.EXE"}, "GAME", ""},
      {"a directory is no file", {"GAME.EXE/inner"}, "GAME", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const std::string& f : c.files) {
      size_t slash = f.find('/');
      if (slash != std::string::npos) mkdir((dir / f.substr(0, slash)).c_str(), 0755);
      test::WriteFileBytes(dir / f, Bytes(10).data());
    }
    std::optional<std::string> found = ResolveScanInput(dir / c.typed);
    if (c.expected.empty()) {
      EXPECT_FALSE(found.has_value()) << *found;
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, dir / c.expected);
    }
  }
}

// A file with an MTM at 2 and an S3M at 20000 (chunk 1).
Bytes SmallFile() {
  return Bytes(30000).At(2).Text("MTM").At(6).Text("Tune").At(20000).Text("Song")
      .At(20044).Text("SCRM");
}

TEST(TunesiftRun, BannerReportAndClosingLine) {
  TempDir dir;
  test::WriteFileBytes(dir / "DATA.BIN", SmallFile().data());
  Outcome run = RunInProcess({dir / "DATA.BIN"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::vector<std::string> lines = test::Lines(run.out);
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "Tune                               2        MTM");
  EXPECT_EQ(lines[4], "Song                               20000    S3M");
  EXPECT_EQ(lines[5], "Scan complete");
}

TEST(TunesiftRun, MissingFileCreatesNothing) {
  TempDir dir;
  Outcome run = RunInProcess({dir / "GAME"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "File not found!\n");
  EXPECT_EQ(test::Lines(run.out).size(), 3u);  // the banner only
  EXPECT_FALSE(Exists(dir / "GAME"));
  EXPECT_FALSE(Exists(dir / "GAME.EXE"));
}

TEST(TunesiftRun, ProgramTakesANameAfterDoubleDash) {
  TempDir dir;
  test::WriteFileBytes(dir / "--help", SmallFile().data());
  test::CommandResult run = test::RunCommand({kTunesift, "--", "--help"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines = test::Lines(run.out);
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_EQ(lines[5], "Scan complete");
  test::CommandResult missing = test::RunCommand({kTunesift, "NOFILE"}, dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "File not found!\n");
}

// --- abort ---------------------------------------------------------------------

// How the scan is asked to stop.
enum class Stop { kKey, kCtrlC, kInterrupt, kTerminate };

// Runs tunesift on a pseudo-terminal (or, for kInterrupt, with a pipe as its
// output and no terminal at all); once the first report line shows, presses
// the key or sends SIGINT, then reads everything the program prints until it
// ends. Every wait is bounded; a program that does not end is killed and the
// test fails.
struct StoppedRun {
  bool ended = false;
  int status = -1;  // the exit status, when it exited
  int signal = 0;   // the signal that ended it, when one did
  std::string out;  // on a terminal, standard error too
  std::string err;  // without a terminal, standard error
  bool cooked = false;  // on a terminal: its line mode and echo are back
};

StoppedRun RunAndStop(const std::string& file, Stop how) {
  StoppedRun run;
  int fd = -1;
  int err_fd = -1;
  pid_t pid = -1;
  if (how == Stop::kInterrupt) {
    int pipe_fds[2];
    int err_fds[2];
    if (pipe(pipe_fds) != 0 || pipe(err_fds) != 0) return run;
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(pipe_fds[1], 1);
      dup2(err_fds[1], 2);
      close(pipe_fds[0]);
      close(err_fds[0]);
      execl(kTunesift, kTunesift, file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipe_fds[1]);
    close(err_fds[1]);
    fd = pipe_fds[0];
    err_fd = err_fds[0];
  } else {
    pid = forkpty(&fd, nullptr, nullptr, nullptr);
    if (pid == 0) {
      execl(kTunesift, kTunesift, file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  if (pid < 0) return run;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool sent = false;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;  // the program ended and closed its output
      run.out.append(buffer, static_cast<size_t>(n));
    }
    if (!sent && run.out.find("MTM") != std::string::npos) {
      switch (how) {
        case Stop::kKey: sent = write(fd, "q", 1) == 1; break;
        case Stop::kCtrlC: sent = write(fd, "\x03", 1) == 1; break;
        case Stop::kInterrupt: sent = kill(pid, SIGINT) == 0; break;
        case Stop::kTerminate: sent = kill(pid, SIGTERM) == 0; break;
      }
    }
  }
  // The output closes as the program ends; give it a moment to be gone.
  int status = 0;
  auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!run.ended && std::chrono::steady_clock::now() < grace) {
    run.ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!run.ended) usleep(10000);
  }
  if (!run.ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  termios mode{};
  run.cooked = tcgetattr(fd, &mode) == 0 && (mode.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO);
  close(fd);
  if (err_fd >= 0) {
    // Standard error holds a line or two: all there once the program ended.
    ssize_t n;
    while ((n = read(err_fd, buffer, sizeof buffer)) > 0) run.err.append(buffer, static_cast<size_t>(n));
    close(err_fd);
  }
  if (run.ended && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (run.ended && WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

TEST(TunesiftAbort, KeyOrCtrlCEndsTheScan) {
  // Two million finds: far more report lines than the program can print
  // before the key arrives, since it runs ahead of the reader only by the
  // terminal's or the pipe's buffer.
  TempDir dir;
  const size_t kFinds = 2'000'000;
  Bytes file(kFinds * 4 + 8);
  for (size_t i = 1; i <= kFinds; ++i) file.At(i * 4).Text("MTM");
  test::WriteFileBytes(dir / "MANY.BIN", file.data());

  // A key ends the scan with status 1; Ctrl-C, or SIGINT from elsewhere,
  // ends the program by that signal, so that a shell loop over files stops
  // too. "User aborted" goes to standard error. SIGTERM ends it at once, by
  // that signal; the terminal gets its mode back whichever way it ends.
  struct Case {
    const char* what;
    Stop how;
    int signal;  // the signal that ends it; 0: it exits with status 1
  };
  const Case cases[] = {{"a key on the terminal", Stop::kKey, 0},
                        {"Ctrl-C on the terminal", Stop::kCtrlC, SIGINT},
                        {"SIGINT without a terminal", Stop::kInterrupt, SIGINT},
                        {"SIGTERM on the terminal", Stop::kTerminate, SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoppedRun run = RunAndStop(dir / "MANY.BIN", c.how);
    ASSERT_TRUE(run.ended) << "still running after the key";
    EXPECT_EQ(run.signal, c.signal);
    EXPECT_EQ(run.status, c.signal == 0 ? 1 : -1);
    if (c.how == Stop::kInterrupt) {
      EXPECT_EQ(run.err, "User aborted\n");
      EXPECT_EQ(run.out.find("User aborted"), std::string::npos);
    } else if (c.how == Stop::kTerminate) {
      EXPECT_TRUE(run.cooked);
    } else {
      EXPECT_TRUE(run.cooked);
      EXPECT_NE(run.out.find("User aborted"), std::string::npos);
    }
    EXPECT_EQ(run.out.find("Scan complete"), std::string::npos);
    // It stopped long before the end of the report.
    size_t lines = 0;
    for (size_t at = run.out.find("MTM"); at != std::string::npos; at = run.out.find("MTM", at + 1)) {
      ++lines;
    }
    EXPECT_LT(lines, kFinds / 2);
    EXPECT_GE(lines, 1u);
  }
}

}  // namespace
}  // namespace vrk::scan
