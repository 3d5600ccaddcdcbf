// The output file under a kill: tovrk converting a module of several MB is
// killed (SIGKILL) at random moments, many times. The output name must then
// hold nothing, the complete file that was there before, or the complete new
// file, never a partial one, and temporary files must not pile up beside it.
// And outputs where the file system has no unnamed temporary files.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <ios>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_util.h"
#include "vrk/reader.h"

namespace vrk {
namespace {

using test::Bytes;

// A 4-channel, 31-sample "M.K." module: `patterns` patterns played in order,
// a cell with a note on every channel of every fourth row, and 31 samples of
// `words` words of noise each.
std::vector<uint8_t> MakeMod(unsigned patterns, unsigned words, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes mod;
  mod.At(0).Text("kill test", 20);
  for (unsigned s = 0; s < 31; ++s) {
    mod.Text("sample " + std::to_string(s + 1), 22).U16BE(words).U8(0).U8(64).U16BE(0).U16BE(1);
  }
  mod.At(950).U8(patterns).U8(127);
  for (unsigned k = 0; k < 128; ++k) mod.U8(k < patterns ? k : 0);
  mod.At(1080).Text("M.K.");
  constexpr unsigned kPeriods[] = {856, 428, 214, 320, 240};
  for (unsigned p = 0; p < patterns; ++p) {
    for (unsigned row = 0; row < 64; ++row) {
      for (unsigned ch = 0; ch < 4; ++ch) {
        if (row % 4 != 0) {
          mod.U32BE(0);
          continue;
        }
        unsigned sample = 1 + static_cast<unsigned>(rng() % 31);
        unsigned period = kPeriods[rng() % 5];
        mod.U8((sample & 0xF0) | period >> 8).U8(period & 0xFF).U8((sample & 0x0F) << 4 | 0xC).U8(static_cast<unsigned>(rng() % 65));
      }
    }
  }
  for (size_t i = 0; i < 31u * 2 * words; ++i) mod.U8(static_cast<uint8_t>(rng()));
  return mod.data();
}

pid_t StartTovrk(const std::string& input, const std::string& output, const std::string& cwd) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::string exe = test::TovrkExe();
    execl(exe.c_str(), exe.c_str(), input.c_str(), output.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::optional<std::vector<uint8_t>> Contents(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  return test::ReadFileBytes(path);
}

// The hidden name a replacing output takes just before its rename.
bool IsHiddenName(const std::string& name) { return name == ".out.vrk.tmp"; }

TEST(OutputUnderKill, NameHoldsNothingOrOldOrNewFileAndTemporariesDoNotPileUp) {
  test::TempDir refs;
  test::WriteFileBytes(refs / "big.mod", MakeMod(40, 65000, 1));  // about 4 MB of samples
  test::WriteFileBytes(refs / "old.mod", MakeMod(3, 700, 2));

  // The kills are spread over the time of a conversion, which is learnt
  // here and adjusted below as the runs show it.
  auto conversion_time = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    test::CommandResult run =
        test::RunCommand({test::TovrkExe(), "big.mod", "new.vrk"}, refs.path());
    conversion_time = std::min(conversion_time, std::chrono::steady_clock::now() - start);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  ASSERT_EQ(test::RunCommand({test::TovrkExe(), "old.mod", "old.vrk"}, refs.path()).status, 0);
  const std::vector<uint8_t> new_file = test::ReadFileBytes(refs / "new.vrk");
  const std::vector<uint8_t> old_file = test::ReadFileBytes(refs / "old.vrk");
  ASSERT_NO_THROW(ReadVrk(new_file));
  ASSERT_NE(old_file, new_file);

  test::TempDir work;
  std::filesystem::copy_file(refs / "big.mod", work / "big.mod");
  const std::string out = work / "out.vrk";
  std::mt19937 rng(12345);
  int64_t spread = std::chrono::duration_cast<std::chrono::microseconds>(conversion_time).count();
  int killed_midway = 0;
  int outcomes[3] = {0, 0, 0};  // nothing, old file, new file
  constexpr int kRuns = 40;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    // Half the runs replace an older file, half write a new name.
    bool had_old = i % 2 == 1;
    std::filesystem::remove(out);
    if (had_old) test::WriteFileBytes(out, old_file);

    pid_t pid = StartTovrk("big.mod", "out.vrk", work.path());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(
        std::chrono::microseconds(static_cast<int64_t>(rng() % static_cast<uint64_t>(spread + 1))));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
      ++killed_midway;
      spread += spread / 10;
    } else {
      ASSERT_EQ(WEXITSTATUS(status), 0) << "tovrk failed without being killed";
      spread -= spread / 4;
    }

    std::optional<std::vector<uint8_t>> now = Contents(out);
    ++outcomes[!now ? 0 : *now == old_file ? 1 : 2];
    if (!now) {
      EXPECT_FALSE(had_old) << "the old file was removed";
    } else if (*now != new_file) {
      EXPECT_TRUE(had_old && *now == old_file)
          << "out.vrk holds " << now->size() << " bytes that are neither the old nor the new file";
    }
    // A kill between naming the new file and moving it over the old one may
    // leave its hidden name; the next run for this output removes it, so
    // there is never more than one.
    std::set<std::string> entries = Entries(work.path());
    EXPECT_EQ(entries.count("big.mod"), 1u);
    EXPECT_EQ(entries.count("out.vrk"), now ? 1u : 0u);
    EXPECT_LE(entries.size() - 1 - (now ? 1 : 0), 1u) << "temporary files pile up";
    for (const std::string& name : entries) {
      if (name != "big.mod" && name != "out.vrk") {
        EXPECT_TRUE(IsHiddenName(name)) << "stray file " << name;
      }
    }
  }
  // A run that completes leaves the directory clean.
  ASSERT_EQ(test::RunCommand({test::TovrkExe(), "big.mod", "out.vrk"}, work.path()).status, 0);
  EXPECT_EQ(Entries(work.path()), (std::set<std::string>{"big.mod", "out.vrk"}));
  EXPECT_EQ(test::ReadFileBytes(out), new_file);
  RecordProperty("killed", killed_midway);
  RecordProperty("left_nothing", outcomes[0]);
  RecordProperty("left_old", outcomes[1]);
  RecordProperty("left_new", outcomes[2]);
  // The kills must have landed inside conversions, or nothing was tested.
  EXPECT_GT(killed_midway, kRuns / 4);
}

// The moment between naming the new file and moving it over the old one,
// stretched by holding the rename in strace, so that the kill lands there
// every time.
TEST(OutputUnderKill, KillBeforeTheRenameKeepsTheOldFileAndTheNextRunClearsUp) {
  if (test::RunCommand({"/usr/bin/strace", "-V"}).status != 0) GTEST_SKIP() << "no strace";
  // The old file is the longer one, so that a replacement that kept its
  // tail would show.
  test::TempDir refs;
  test::WriteFileBytes(refs / "big.mod", MakeMod(4, 2000, 3));
  ASSERT_EQ(test::RunCommand({test::TovrkExe(), "big.mod", "new.vrk"}, refs.path()).status, 0);
  const std::vector<uint8_t> new_file = test::ReadFileBytes(refs / "new.vrk");
  test::TempDir work;
  std::filesystem::copy_file(refs / "big.mod", work / "big.mod");
  test::WriteFileBytes(work / "old.mod", MakeMod(8, 6000, 4));
  ASSERT_EQ(test::RunCommand({test::TovrkExe(), "old.mod", "out.vrk"}, work.path()).status, 0);
  const std::vector<uint8_t> old_file = test::ReadFileBytes(work / "out.vrk");
  ASSERT_GT(old_file.size(), new_file.size());

  pid_t tracer = fork();
  if (tracer == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(work.path().c_str()) != 0) _exit(127);
    std::string exe = test::TovrkExe();
    execl("/usr/bin/strace", "strace", "-f", "-o", "/dev/null", "-e",
          "inject=rename,renameat,renameat2:delay_enter=5000000", exe.c_str(), "big.mod",
          "out.vrk", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(tracer, 0);
  // Wait for the hidden name, then kill tovrk (the tracer's child) there.
  std::string hidden;
  for (int i = 0; i < 1000 && hidden.empty(); ++i) {
    for (const std::string& name : Entries(work.path())) {
      if (IsHiddenName(name)) hidden = name;
    }
    if (hidden.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<uint8_t> children = test::ReadFileBytes(
      "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
  children.push_back(0);
  pid_t converter = static_cast<pid_t>(std::atoi(reinterpret_cast<const char*>(children.data())));
  if (converter > 0) kill(converter, SIGKILL);
  kill(tracer, SIGKILL);  // it would sit out the delay first
  int status = 0;
  waitpid(tracer, &status, 0);
  ASSERT_FALSE(hidden.empty()) << "tovrk never reached its rename";
  ASSERT_GT(converter, 0);

  EXPECT_EQ(test::ReadFileBytes(work / "out.vrk"), old_file);
  EXPECT_TRUE(Entries(work.path()).count(hidden)) << "the kill came too late to test anything";

  ASSERT_EQ(test::RunCommand({test::TovrkExe(), "big.mod", "out.vrk"}, work.path()).status, 0);
  EXPECT_EQ(Entries(work.path()), (std::set<std::string>{"big.mod", "old.mod", "out.vrk"}));
  EXPECT_EQ(test::ReadFileBytes(work / "out.vrk"), new_file);
}

// On a file system without unnamed temporary files an output is first a
// hidden file beside its name; a preloaded library makes every unnamed file
// fail. Four conversions at once, into folders made for them: every output
// and every folder ends with the mode the file mode mask gives a new one,
// holds what it holds elsewhere, and no hidden file is left behind.
TEST(OutputWithoutUnnamedFiles, UsualModesSameBytesNothingLeftBehind) {
  test::TempDir dir;
  constexpr int kFolders = 12, kModules = 3;
  for (int f = 0; f < kFolders; ++f) {
    std::filesystem::create_directories(dir / ("in/" + std::to_string(f)));
    for (int m = 0; m < kModules; ++m) {
      test::WriteFileBytes(dir / ("in/" + std::to_string(f) + "/" + std::to_string(m) + ".mod"),
                           MakeMod(1, 200, static_cast<uint32_t>(f * kModules + m)));
    }
  }
  std::filesystem::create_directory(dir / "out");
  std::filesystem::create_directory(dir / "ref");
  const std::string log = dir / "refused.log";
  const std::string command = "umask 027; NO_UNNAMED_FILES_LOG='" + log + "' LD_PRELOAD='" +
                              TOVRK_NO_UNNAMED_FILES_LIB + "' exec '" + test::TovrkExe() +
                              "' -q -j 4 -r -t out in";
  test::CommandResult run = test::RunCommand({"/bin/sh", "-c", command}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  if (!std::filesystem::exists(log)) GTEST_SKIP() << "the preloaded library was not in the way";
  ASSERT_EQ(test::RunCommand({test::TovrkExe(), "-q", "-r", "-t", "ref", "in"}, dir.path()).status, 0);

  int outputs = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "out")) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(entry.path().string());
    EXPECT_NE(name.front(), '.');
    const auto mode = static_cast<unsigned>(entry.status().permissions());
    if (entry.is_directory()) {
      EXPECT_EQ(mode, 0750u) << std::oct << mode;
      continue;
    }
    ++outputs;
    EXPECT_EQ(mode, 0640u) << std::oct << mode;
    const std::string ref = dir / ("ref/" + std::filesystem::relative(entry.path(), dir / "out").string());
    EXPECT_EQ(test::ReadFileBytes(entry.path().string()), test::ReadFileBytes(ref));
  }
  EXPECT_EQ(outputs, kFolders * kModules);
}

}  // namespace
}  // namespace vrk
