// vrkplay on a sound device, without sound hardware: each run points ALSA's
// default device at its null plugin through a HOME of its own, so the player
// plays for real, in real time. And vrkplay on a terminal: the view, the
// keys, the terminal's mode, the background.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace vrk {
namespace {

using test::CommandResult;
using test::RunCommand;
using test::TempDir;

const char* const kVrkplay = TOVRK_VRKPLAY_EXE;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A folder with a HOME whose ALSA configuration makes the default device
// the null plugin, and the corpus song song.vrk (2:06 long).
class NullDevice {
 public:
  NullDevice() {
    std::filesystem::create_directory(dir_ / "home");
    const std::string conf = "pcm.!default { type null }\n";
    test::WriteFileBytes(dir_ / "home/.asoundrc", std::vector<uint8_t>(conf.begin(), conf.end()));
    const std::string module = test::CorpusPath("s3m/inspiration.s3m");
    if (!std::filesystem::exists(module)) return;
    CommandResult r = RunCommand({test::TovrkExe(), module, dir_ / "song.vrk"});
    EXPECT_EQ(r.status, 0) << r.err;
    ready_ = r.status == 0;
  }
  bool ready() const { return ready_; }
  const TempDir& dir() const { return dir_; }
  std::string home() const { return dir_ / "home"; }

  // vrkplay ARGS with the null device, in the folder.
  CommandResult Run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + home(), kVrkplay};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, dir_.path());
  }

 private:
  TempDir dir_;
  bool ready_ = false;
};

TEST(PlayDevice, PlaysInRealTimeOneSongAfterTheOther) {
  NullDevice device;
  if (!device.ready()) GTEST_SKIP() << "no corpus";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    double seconds;  // of sound
    int songs;
  };
  const Case cases[] = {
      {"one song, 5 seconds", {"song.vrk", "--seconds", "5"}, 5.0, 1},
      {"two songs, 2.5 seconds each", {"song.vrk", "song.vrk", "--seconds=2.5"}, 5.0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Clock::time_point start = Clock::now();
    const CommandResult r = device.Run(c.args);
    const double wall = SecondsSince(start);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NEAR(wall, c.seconds, 0.05 * c.seconds);
    const std::vector<std::string> lines = test::Lines(r.out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(c.songs)) << r.out;
    for (const std::string& line : lines) {
      char expected[64];
      std::snprintf(expected, sizeof expected, "song.vrk: 0:%04.1f, ", c.seconds / c.songs);
      EXPECT_EQ(line.rfind(expected, 0), 0u) << line;
      EXPECT_NE(line.find("(time limit) -> sound device, peak "), std::string::npos) << line;
    }
  }
}

TEST(PlayDevice, DevicesAreListedAndChosen) {
  NullDevice device;
  if (!device.ready()) GTEST_SKIP() << "no corpus";
  CommandResult list = device.Run({"--device", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(": default (default)\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.err, "");  // no probe messages of the sound libraries
  const std::string number = list.out.substr(0, list.out.find(':'));
  struct Case {
    const char* what;
    std::string device;
    std::string error;  // empty: it plays
  };
  const Case cases[] = {
      {"by a part of its name", "defa", ""},
      {"by its number", number, ""},
      {"a name no device has", "no such card", "Error: No sound device no such card; --device list shows them\n"},
      {"a number no device has", "999", "Error: No sound device 999; --device list shows them\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandResult r = device.Run({"song.vrk", "--seconds=0.2", "-d", c.device});
    EXPECT_EQ(r.status, c.error.empty() ? 0 : 1);
    EXPECT_EQ(r.err, c.error);
  }
  // With no device at all, one line and nothing played; an input that
  // cannot be read says so before any device is looked for.
  const std::string none = "pcm.!default { type hw card 99 }\n";
  test::WriteFileBytes(device.home() + "/.asoundrc", std::vector<uint8_t>(none.begin(), none.end()));
  CommandResult r = device.Run({"song.vrk", "--seconds=0.2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(test::Lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
  r = device.Run({"missing.vrk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Cannot read missing.vrk: No such file or directory\n");
}

// --- on a terminal --------------------------------------------------------------

enum class Place { kForeground, kTypedAhead, kBackground };

// vrkplay on a pseudo-terminal: in the foreground; in the foreground with a
// key typed before it starts; or in a process group of its own behind the
// terminal's foreground (as after `vrkplay ... &`), where it must neither
// stop nor touch the terminal.
class TerminalRun {
 public:
  TerminalRun(const NullDevice& device, const std::vector<std::string>& args, Place place) {
    termios mode{};
    cfmakeraw(&mode);
    mode.c_lflag |= ICANON | ECHO | ISIG;
    mode.c_cc[VINTR] = 3;
    mode.c_cc[VMIN] = 1;
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    // The player starts when this pipe says so: for a key typed ahead, once
    // the key has had time to reach the terminal.
    int go[2];
    if (pipe(go) != 0) return;
    pid_ = forkpty(&master_, nullptr, &mode, &size);
    if (pid_ != 0) {
      close(go[0]);
      if (place == Place::kTypedAhead && pid_ > 0) {
        Type("q");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      const char byte = 1;
      if (write(go[1], &byte, 1) != 1) ADD_FAILURE() << "cannot start the player";
      close(go[1]);
      return;
    }
    close(go[1]);
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) _exit(126);
    close(go[0]);
    chdir(device.dir().path().c_str());
    setenv("HOME", device.home().c_str(), 1);
    std::vector<char*> argv = {const_cast<char*>(kVrkplay)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (place != Place::kBackground) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    const pid_t player = fork();
    if (player == 0) {
      setpgid(0, 0);
      execv(argv[0], argv.data());
      _exit(127);
    }
    setpgid(player, player);
    int status = 0;
    waitpid(player, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
      kill(player, SIGKILL);
      _exit(200);  // it stopped, as on output or a change of mode from behind
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }

  ~TerminalRun() {
    if (!ended_ && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  bool started() const { return pid_ > 0; }
  const std::string& out() const { return out_; }

  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Reads what the program shows until `until` holds of it (true), or
  // `seconds` pass (false).
  bool ReadUntil(const std::function<bool(const std::string&)>& until, double seconds) {
    const Clock::time_point start = Clock::now();
    while (!until(out_)) {
      if (SecondsSince(start) > seconds) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char buffer[4096];
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n > 0) out_.append(buffer, static_cast<size_t>(n));
      }
    }
    return true;
  }
  bool Shows(const std::string& text, double seconds = 5) {
    const size_t from = out_.size();
    return ReadUntil([&](const std::string& s) { return s.find(text, from) != std::string::npos; },
                     seconds);
  }

  // Waits for the end, reading all it shows; the raw wait status, -1 when it
  // did not end in time.
  int Wait(double seconds) {
    const Clock::time_point start = Clock::now();
    int status = 0;
    while (SecondsSince(start) < seconds) {
      ReadUntil([](const std::string&) { return false; }, 0.02);
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        ReadUntil([](const std::string&) { return false; }, 0.1);
        return status;
      }
    }
    return -1;
  }

  // The terminal's input mode: line editing and echo on or off.
  tcflag_t LineMode() const {
    termios mode{};
    tcgetattr(master_, &mode);
    return mode.c_lflag & (ICANON | ECHO);
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool ended_ = false;
  std::string out_;
};

constexpr tcflag_t kCooked = ICANON | ECHO;

TEST(PlayTerminal, TheViewFollowsTheKeysAndQStopsAtOnce) {
  NullDevice device;
  if (!device.ready()) GTEST_SKIP() << "no corpus";
  TerminalRun run(device, {"song.vrk", "song.vrk"}, Place::kForeground);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.Shows("Position: order 0 of 0-15, pattern 1, row ")) << run.out();
  EXPECT_TRUE(run.Shows("Title:    Inspiration"));
  EXPECT_TRUE(run.Shows("(1 of 2)"));
  EXPECT_EQ(run.LineMode(), 0u) << "keys are read one by one, without echo";
  // The rows playing, as vrkinfo draws them, with a meter per channel.
  EXPECT_TRUE(run.Shows("Row | Channel 1      | Channel 2"));
  EXPECT_TRUE(run.Shows("#"));
  struct Step {
    const char* what;
    std::string keys;
    std::string shown;
  };
  const Step steps[] = {
      {"right: the next order", "\x1b[C", "order 1 of 0-15, pattern 3, row "},
      {"right again", "\x1b[C", "order 2 of 0-15"},
      {"left: back one", "\x1b[D", "order 1 of 0-15"},
      {"louder", "++", "volume +6 dB"},
      {"softer", "-", "volume +3 dB"},
      {"pause", " ", "PAUSED"},
      {"on again", " ", "volume +3 dB\x1b[K"},
      {"the next file", "n", "(2 of 2)"},
      {"the previous file", "p", "(1 of 2)"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    run.Type(s.keys);
    EXPECT_TRUE(run.Shows(s.shown)) << run.out().substr(run.out().size() - std::min<size_t>(run.out().size(), 600));
  }
  run.Type("q");
  const Clock::time_point quit = Clock::now();
  const int status = run.Wait(5);
  EXPECT_LT(SecondsSince(quit), 0.5) << "q must stop the player at once";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(run.LineMode(), kCooked) << "the terminal's mode is restored";
  // The view is gone, and each song played says so.
  EXPECT_NE(run.out().find("\x1b[?1049l"), std::string::npos);
  const std::string tail = run.out().substr(run.out().rfind("\x1b[?1049l"));
  EXPECT_NE(tail.find("song.vrk: "), std::string::npos) << tail;
  EXPECT_NE(tail.find(" (stopped) -> sound device"), std::string::npos) << tail;
}

TEST(PlayTerminal, CtrlCRestoresTheTerminalAndEndsByTheSignal) {
  NullDevice device;
  if (!device.ready()) GTEST_SKIP() << "no corpus";
  TerminalRun run(device, {"song.vrk"}, Place::kForeground);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.Shows("Position: ")) << run.out();
  run.Type("\x03");
  const int status = run.Wait(5);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(run.LineMode(), kCooked);
  EXPECT_NE(run.out().find("\x1b[?1049l"), std::string::npos) << "the view is closed";
}

TEST(PlayTerminal, AKeyTypedAheadDoesNotCount) {
  NullDevice device;
  if (!device.ready()) GTEST_SKIP() << "no corpus";
  TerminalRun run(device, {"song.vrk", "--seconds=1"}, Place::kTypedAhead);
  ASSERT_TRUE(run.started());
  const int status = run.Wait(10);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The q typed before the start did not stop it: it played to its limit.
  EXPECT_NE(run.out().find("song.vrk: 0:01.0, 1 orders played (time limit) -> sound device"),
            std::string::npos)
      << run.out();
  EXPECT_EQ(run.LineMode(), kCooked);
}

TEST(PlayTerminal, InTheBackgroundItNeitherStopsNorTouchesTheTerminal) {
  NullDevice device;
  if (!device.ready()) GTEST_SKIP() << "no corpus";
  TerminalRun run(device, {"song.vrk", "--seconds=1"}, Place::kBackground);
  ASSERT_TRUE(run.started());
  // While it plays, the terminal keeps its mode.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(run.LineMode(), kCooked);
  }
  const int status = run.Wait(10);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "200: it was stopped";
  EXPECT_EQ(run.out().find("Position:"), std::string::npos) << "no view from the background";
  EXPECT_NE(run.out().find("song.vrk: 0:01.0, 1 orders played (time limit) -> sound device"),
            std::string::npos)
      << run.out();
}

}  // namespace
}  // namespace vrk
