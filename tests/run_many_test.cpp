// The pieces of a run over many inputs: which files a walk takes and in what
// order, inputs worked on at once and handed out in order, lines named after
// their input, and the shared options.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/command_line.h"
#include "platform/console.h"
#include "platform/inputs.h"
#include "platform/ordered_jobs.h"
#include "platform/progress.h"
#include "support/test_util.h"

namespace vrk {
namespace {

using test::TempDir;

std::vector<std::string> Shown(const std::vector<InputName>& inputs) {
  std::vector<std::string> shown;
  for (const InputName& input : inputs) {
    shown.push_back(input.error.empty() ? input.shown : "!" + input.shown);
  }
  return shown;
}

// A tree with the traps of a real collection: names that sort differently
// by bytes than by case, a folder among files, a symbolic link to a folder
// (one leading back up), a link to a file, a dangling link, and a pipe.
void MakeTree(const TempDir& dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir / "c/B");
  fs::create_directories(dir / "c/a");
  fs::create_directories(dir / "elsewhere");
  for (const char* f : {"c/b.mod", "c/B/z.s3m", "c/a/y.xm", "c/A.MOD", "elsewhere/e.mod"}) {
    test::WriteFileBytes(dir / f, std::vector<uint8_t>{1});
  }
  fs::create_directory_symlink("../elsewhere", dir / "c/link_dir");
  fs::create_directory_symlink("..", dir / "c/a/up");  // back up the walk
  fs::create_symlink("b.mod", dir / "c/link_file.mod");
  fs::create_symlink("nothing", dir / "c/dangling.mod");
  ASSERT_EQ(mkfifo((dir / "c/pipe.mod").c_str(), 0600), 0);
}

TEST(Walk, TakesFilesInByteOrderAndLinksToFoldersOnlyWhenAsked) {
  TempDir dir;
  MakeTree(dir);
  const std::string c = dir / "c";
  struct Case {
    const char* what;
    std::vector<std::string> words;
    WalkOptions options;
    std::vector<std::string> expected;  // relative to dir
  };
  const Case cases[] = {
      {"a folder without -r is a name like any", {c}, {false, false}, {"c"}},
      {"-r: files in byte order, folders where their names sort, links to files taken",
       {c},
       {true, false},
       {"c/A.MOD", "c/B/z.s3m", "c/a/y.xm", "c/b.mod", "c/link_file.mod"}},
      {"--follow: links to folders walked, a link back up not",
       {c},
       {true, true},
       {"c/A.MOD", "c/B/z.s3m", "c/a/y.xm", "c/b.mod", "c/link_dir/e.mod", "c/link_file.mod"}},
      {"names keep their order; - is standard input",
       {c + "/b.mod", "-", c + "/B"},
       {true, false},
       {"c/b.mod", kStandardInputShown, "c/B/z.s3m"}},
      {"a link to a folder named on the command line is walked",
       {c + "/link_dir"},
       {true, false},
       {"c/link_dir/e.mod"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> expected;
    for (const std::string& e : k.expected) {
      expected.push_back(e == kStandardInputShown ? e : dir / e);
    }
    EXPECT_EQ(Shown(ExpandInputs(k.words, k.options)), expected);
  }
  // What a walk found knows its place below the folder named.
  std::vector<InputName> walked = ExpandInputs(std::vector<std::string>{c}, {true, false});
  ASSERT_EQ(walked.size(), 5u);
  EXPECT_EQ(walked[1].relative, "B/z.s3m");
  EXPECT_EQ(walked[1].path, dir / "c/B/z.s3m");
  EXPECT_TRUE(walked[1].walked);
  std::vector<InputName> named = ExpandInputs(std::vector<std::string>{c + "/b.mod"}, {true, false});
  EXPECT_FALSE(named[0].walked);
  EXPECT_EQ(named[0].relative, "");
}

TEST(Walk, AFolderThatCannotBeReadIsAFailingInputInItsPlace) {
  TempDir dir;
  std::filesystem::create_directories(dir / "c/locked");
  test::WriteFileBytes(dir / "c/a.mod", std::vector<uint8_t>{1});
  test::WriteFileBytes(dir / "c/z.mod", std::vector<uint8_t>{1});
  for (const std::string& p : {dir.path(), dir / "c"}) chmod(p.c_str(), 0755);
  chmod((dir / "c/locked").c_str(), 0);
  // Root reads every folder: the walk runs in a child under another user.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    std::string report;
    for (const InputName& input : ExpandInputs(std::vector<std::string>{dir / "c"}, {true, false})) {
      report += input.shown + "|" + input.error + "\n";
    }
    _exit(write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 3);
  }
  close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  chmod((dir / "c/locked").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(report, (dir / "c/a.mod") + "|\n" + (dir / "c/locked") + "|Error: Cannot read " +
                        (dir / "c/locked") + ": Permission denied\n" + (dir / "c/z.mod") + "|\n");
}

TEST(OrderedJobs, HandsOutInInputOrderWhateverOrderTheWorkEnds) {
  for (unsigned threads : {1u, 2u, 7u}) {
    SCOPED_TRACE(threads);
    const size_t count = 300;
    std::vector<int> results(count, -1);
    std::vector<size_t> emitted;
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    OrderedJobs jobs(count, threads);
    jobs.Run(
        [&](size_t i) {
          int now = ++running;
          for (int seen = most_running; now > seen && !most_running.compare_exchange_weak(seen, now);) {
          }
          // Early inputs take longest, so later ones finish first.
          if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          results[i] = static_cast<int>(i) * 3;
          --running;
        },
        [&](size_t i) {
          EXPECT_EQ(results[i], static_cast<int>(i) * 3);  // its work is done
          emitted.push_back(i);
        });
    ASSERT_EQ(emitted.size(), count);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(emitted[i], i);
    EXPECT_LE(most_running.load(), static_cast<int>(threads));
    if (threads > 1) {
      EXPECT_GT(most_running.load(), 1);
    }
  }
}

TEST(OrderedJobs, AnInputWaitsForAnEarlierOneItDependsOn) {
  // Each input reads what the one before it wrote: only right when WaitFor
  // holds it back until that one is done.
  const size_t count = 200;
  std::vector<int> value(count, 0);
  std::vector<bool> done(count, false);
  OrderedJobs jobs(count, 4);
  jobs.Run(
      [&](size_t i) {
        if (i % 2 == 1) {
          jobs.WaitFor(i - 1);
          value[i] = value[i - 1] + 1;
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          value[i] = static_cast<int>(i);
        }
      },
      [&](size_t i) { done[i] = true; });
  for (size_t i = 1; i < count; i += 2) EXPECT_EQ(value[i], static_cast<int>(i)) << i;
}

TEST(OrderedJobs, AFailureStopsTheRunAndComesOutInOrder) {
  for (bool in_emit : {false, true}) {
    SCOPED_TRACE(in_emit ? "emit throws" : "work throws");
    std::vector<size_t> emitted;
    std::atomic<size_t> worked{0};
    OrderedJobs jobs(10000, 3);
    try {
      jobs.Run(
          [&](size_t i) {
            ++worked;
            if (!in_emit && i == 5) throw std::runtime_error("five");
          },
          [&](size_t i) {
            if (in_emit && i == 5) throw std::runtime_error("five");
            emitted.push_back(i);
          });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "five");
    }
    EXPECT_EQ(emitted, (std::vector<size_t>{0, 1, 2, 3, 4}));
    // Work ran only a little ahead of the failure.
    EXPECT_LT(worked.load(), 1000u);
  }
}

TEST(OrderedJobs, EmitsOneAtATimeInOrderWhileTheOtherThreadsWork) {
  // Emits run on whichever thread finishes the input next in line: never two
  // at once, and an emit that takes its time holds up no work elsewhere.
  // Here emit(0) waits until the work of a later input has run; a run that
  // held its lock through an emit, or worked only between emits, would never
  // get there.
  for (unsigned threads : {2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    const size_t count = 3000;
    std::mutex mutex;
    std::condition_variable later_done;
    bool later = false;
    bool waited_out = false;
    std::atomic<int> emitting{0};
    std::atomic<bool> overlapped{false};
    std::vector<size_t> emitted;
    OrderedJobs jobs(count, threads);
    jobs.Run(
        [&](size_t i) {
          if (i == 5) {
            std::lock_guard lock(mutex);
            later = true;
            later_done.notify_all();
          }
        },
        [&](size_t i) {
          if (++emitting > 1) overlapped = true;
          if (i == 0) {
            std::unique_lock lock(mutex);
            waited_out = !later_done.wait_for(lock, std::chrono::seconds(30), [&] { return later; });
          }
          emitted.push_back(i);
          --emitting;
        });
    EXPECT_FALSE(waited_out);
    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(emitted.size(), count);
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(emitted[i], i);
  }
}

TEST(NamedConsole, EveryLineOfBothStreamsBeginsWithTheName) {
  CapturedText captured;
  Console console(captured.out(), captured.err(), LinePrefix{"a.mod: "});
  console.Print("a.mod");        // what an unnamed console shows as the name line
  console.PrintLine();           // a line with nothing but the name is left out
  console.PrintLine("MOD->VRK");
  console.Progress("Converting Pattern:", 0);
  console.Progress("Converting Pattern:", 1);
  console.Warning("Warning: odd");
  console.EndProgress();
  console.Fatal("Error: broken");
  StringTextOut out, err;
  // Replayed onto one stream, the order is the order of writing.
  StringTextOut both;
  captured.Replay(both, both);
  EXPECT_EQ(both.text(),
            "a.mod: a.mod\n"
            "a.mod: MOD->VRK\n"
            "a.mod: Warning: odd\n"
            "a.mod: Converting Pattern: 1 \n"
            "a.mod: Error: broken\n");
  captured.Replay(out, err);
  EXPECT_EQ(err.text(), "a.mod: Warning: odd\na.mod: Error: broken\n");
  // Records that name their input themselves stay as they are.
  CapturedText records;
  Console json(records.out(), records.err(), LinePrefix{"b.bin: ", false});
  json.PrintLine("{\"offset\":0}");
  json.Fatal("File not found!");
  StringTextOut rout, rerr;
  records.Replay(rout, rerr);
  EXPECT_EQ(rout.text(), "{\"offset\":0}\n");
  EXPECT_EQ(rerr.text(), "b.bin: File not found!\n");
}

TEST(SharedOptions, JobsAndVerbosity) {
  constexpr OptionInfo kOptions[] = {kJobsOption, kQuietOption, kVerboseOption};
  const CommandSyntax syntax("prog", "FILE...", SIZE_MAX, kOptions);
  struct Case {
    std::vector<std::string> args;
    unsigned jobs;  // 0: the number of processors
    Verbosity verbosity;
    std::string error;
  };
  const Case cases[] = {
      {{"f"}, 0, Verbosity::kNormal, ""},
      {{"-j", "3", "f"}, 3, Verbosity::kNormal, ""},
      {{"-j1", "-q"}, 1, Verbosity::kQuiet, ""},
      {{"--jobs=256", "--verbose"}, 256, Verbosity::kVerbose, ""},
      {{"-j", "0"}, 1, Verbosity::kNormal, "Error: Option -j takes a count from 1 to 256, not 0; try prog --help"},
      {{"-j", "257"}, 1, Verbosity::kNormal, "Error: Option -j takes a count from 1 to 256, not 257; try prog --help"},
      {{"-j", "2x"}, 1, Verbosity::kNormal, "Error: Option -j takes a count from 1 to 256, not 2x; try prog --help"},
      {{"-q", "-v"}, 0, Verbosity::kQuiet, "Error: Options -q and -v exclude each other; try prog --help"},
  };
  CommandLine none;
  const unsigned processors = syntax.Jobs(none);
  EXPECT_GE(processors, 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CommandLine line = syntax.Parse(c.args);
    const unsigned jobs = syntax.Jobs(line);
    syntax.CheckVerbosity(line);
    EXPECT_EQ(jobs, c.jobs == 0 ? processors : c.jobs);
    EXPECT_EQ(line.verbosity(), c.verbosity);
    EXPECT_EQ(line.error, c.error);
  }
}

TEST(ProgressLine, SaysDoneTotalRateAndTimeLeft) {
  using Unit = ProgressLine::Unit;
  EXPECT_EQ(ProgressLine::Text(Unit::kFiles, 250, 1000, 10.0),
            "250 of 1000 files, 25.0 files/s, 0:30 left");
  EXPECT_EQ(ProgressLine::Text(Unit::kBytes, 4'000'000'000, 20'000'000'000, 10.0),
            "4.0 GB of 20.0 GB, 400.0 MB/s, 0:40 left");
  EXPECT_EQ(ProgressLine::Text(Unit::kFiles, 1, 100000, 40.0),
            "1 of 100000 files, 0.0 files/s, 1111:06:00 left");
  EXPECT_EQ(ProgressLine::Text(Unit::kFiles, 0, 10, 0.0), "0 of 10 files, 0.0 files/s");
  EXPECT_EQ(ProgressLine::Text(Unit::kFiles, 10, 10, 2.0), "10 of 10 files, 5.0 files/s");
}

// Standard error as the given descriptor while a test step runs.
class ErrorStreamOn {
 public:
  explicit ErrorStreamOn(int fd) : saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(fd, STDERR_FILENO);
  }
  ~ErrorStreamOn() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

std::string ReadAvailable(int fd) {
  std::string text;
  char buffer[4096];
  for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 100) > 0;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

TEST(ProgressLine, DrawnOnATerminalAndTakenAwayNothingElsewhere) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw {};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);  // the bytes as written, no line end translation
  tcsetattr(slave, TCSANOW, &raw);
  {
    ErrorStreamOn terminal(slave);
    ProgressLine line(true, ProgressLine::Unit::kFiles, 10, std::chrono::milliseconds(0));
    line.Update(4);
    line.Update(5);  // too soon after the last: not drawn
    line.Clear();
    line.Update(6);  // drawn again at once after being taken away
  }  // and taken away at the end
  std::string screen = ReadAvailable(master);
  const std::regex drawn("\r4 of 10 files, [0-9.]+ files/s(, [0-9:]+ left)?\x1b\\[K"
                         "\r\x1b\\[K"
                         "\r6 of 10 files, [0-9.]+ files/s(, [0-9:]+ left)?\x1b\\[K"
                         "\r\x1b\\[K");
  EXPECT_TRUE(std::regex_match(screen, drawn)) << testing::PrintToString(screen);
  {
    ErrorStreamOn terminal(slave);
    ProgressLine unwanted(false, ProgressLine::Unit::kFiles, 10, std::chrono::milliseconds(0));
    unwanted.Update(4);
    ProgressLine late(true, ProgressLine::Unit::kFiles, 10, std::chrono::hours(1));
    late.Update(4);
  }
  EXPECT_EQ(ReadAvailable(master), "");
  close(master);
  close(slave);

  // Not a terminal: nothing at all.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  {
    ErrorStreamOn pipe_end(pipe_fds[1]);
    ProgressLine line(true, ProgressLine::Unit::kBytes, 10, std::chrono::milliseconds(0));
    line.Update(4);
    line.Clear();
  }
  close(pipe_fds[1]);
  EXPECT_EQ(ReadAvailable(pipe_fds[0]), "");
  close(pipe_fds[0]);
}

}  // namespace
}  // namespace vrk
