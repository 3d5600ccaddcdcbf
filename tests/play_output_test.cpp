// Where vrkplay writes: never over an existing file without --force, never
// over its input, through a link to the file it names, straight through a
// pipe, /dev/null or standard output; WAV or FLAC; one file per input in a
// folder; write errors and Ctrl-C.
#include <gtest/gtest.h>

#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "platform/keyboard.h"
#include "platform/signals.h"
#include "play/vrkplay_run.h"
#include "support/test_util.h"

namespace vrk {
namespace {

using test::CommandResult;
using test::RunCommand;
using test::TempDir;

std::string VrkplayExe() { return TOVRK_VRKPLAY_EXE; }

std::vector<uint8_t> Data(std::string_view text) { return {text.begin(), text.end()}; }

bool IsWav(const std::vector<uint8_t>& bytes) {
  return bytes.size() > 44 && std::string(bytes.begin(), bytes.begin() + 4) == "RIFF" &&
         std::string(bytes.begin() + 8, bytes.begin() + 12) == "WAVE";
}

uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

mode_t TypeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & S_IFMT;
}

// song.vrk in dir: a MOD of one empty pattern, converted.
void MakeSong(const TempDir& dir) {
  test::Bytes mod(1084 + 1024);
  mod.At(950).U8(1);
  mod.At(1080).Text("M.K.");
  test::WriteFileBytes(dir / "song.mod", mod.data());
  CommandResult r = RunCommand({test::TovrkExe(), dir / "song.mod"});
  ASSERT_EQ(r.status, 0) << r.err;
}

CommandResult Play(const TempDir& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {VrkplayExe(), "song.vrk", "--seconds=0.1"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, dir.path());
}

TEST(PlayOutput, AnExistingFileIsReplacedOnlyWithForce) {
  TempDir dir;
  MakeSong(dir);
  test::WriteFileBytes(dir / "target.wav", Data("old"));
  std::filesystem::create_symlink("target.wav", dir / "link.wav");
  struct Case {
    std::vector<std::string> args;
    std::string existing;  // what the output name holds before
    std::string replaced;  // the file that must change with --force
  };
  for (const Case& c : std::vector<Case>{
           {{"-o", "song.mod"}, "song.mod", "song.mod"},  // the user's source module
           {{"-o", "."}, "song.wav", "song.wav"},         // the name in a folder
           {{"-o", "link.wav"}, "target.wav", "target.wav"},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    if (c.existing == "song.wav") test::WriteFileBytes(dir / "song.wav", Data("old"));
    const std::vector<uint8_t> before = test::ReadFileBytes(dir / c.existing);
    CommandResult refused = Play(dir, c.args);
    EXPECT_EQ(refused.status, 1);
    const std::string shown = c.args[1] == "." ? "./song.wav" : c.args[1];
    EXPECT_EQ(refused.err, "Error: " + shown + " exists; --force replaces it\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(test::ReadFileBytes(dir / c.existing), before);

    std::vector<std::string> forced = c.args;
    forced.push_back("--force");
    CommandResult replaced = Play(dir, forced);
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_TRUE(IsWav(test::ReadFileBytes(dir / c.replaced)));
  }
  EXPECT_EQ(TypeOf(dir / "link.wav"), S_IFLNK);
}

TEST(PlayOutput, TheInputIsNeverTheOutput) {
  TempDir dir;
  MakeSong(dir);
  std::filesystem::create_symlink("song.vrk", dir / "alias.wav");
  const std::vector<uint8_t> song = test::ReadFileBytes(dir / "song.vrk");
  for (const char* name : {"song.vrk", "./song.vrk", "alias.wav"}) {
    SCOPED_TRACE(name);
    CommandResult r = Play(dir, {"-o", name, "--force"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: The output would replace the input!\n");
    EXPECT_EQ(test::ReadFileBytes(dir / "song.vrk"), song);
  }
}

TEST(PlayOutput, NewNamesPipesDevNullAndStandardOutputNeedNoForce) {
  TempDir dir;
  MakeSong(dir);
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_symlink("real/new.wav", dir / "dangling.wav");

  CommandResult r = Play(dir, {"-o", "dangling.wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(IsWav(test::ReadFileBytes(dir / "real/new.wav")));
  EXPECT_EQ(TypeOf(dir / "dangling.wav"), S_IFLNK);

  r = Play(dir, {"-o", "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(TypeOf("/dev/null"), S_IFCHR);

  // A pipe gets the WAV as it is made, its sizes the largest a WAV holds.
  ASSERT_EQ(mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
  auto read = std::async(std::launch::async, [&dir] {
    std::ifstream in(dir / "fifo.wav", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  });
  r = Play(dir, {"-o", "fifo.wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<uint8_t> piped = read.get();
  ASSERT_TRUE(IsWav(piped));
  EXPECT_EQ(U32At(piped, 4), 0xFFFFFFFFu);
  EXPECT_EQ(U32At(piped, 40), 0xFFFFFFFFu - 36);
  EXPECT_EQ(piped.size(), 44u + 4410u * 4);  // 0.1 s of 16-bit stereo at 44100 Hz
  EXPECT_EQ(TypeOf(dir / "fifo.wav"), S_IFIFO);

  // "-": the WAV on standard output, the summary on standard error. Here
  // standard output is a regular file, which takes the true sizes.
  r = Play(dir, {"-o", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> sized = piped;
  PutU32(sized, 4, 36 + 4410 * 4);
  PutU32(sized, 40, 4410 * 4);
  EXPECT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.end()), sized);
  EXPECT_NE(r.err.find("song.vrk: "), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "-"));

  // A folder takes the input's name.
  r = Play(dir, {"-o", "real"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(IsWav(test::ReadFileBytes(dir / "real/song.wav")));
}

// The 16-bit frames of a WAV or FLAC file, as libsndfile reads them; also a
// stream of unknown length, read to its end.
struct Sound {
  int channels = 0;
  int rate = 0;
  int format = 0;  // SF_FORMAT_WAV or SF_FORMAT_FLAC
  std::vector<int16_t> samples;
};

Sound ReadSound(const std::string& path) {
  Sound sound;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
    return sound;
  }
  sound.channels = info.channels;
  sound.rate = info.samplerate;
  sound.format = info.format & SF_FORMAT_TYPEMASK;
  std::vector<int16_t> block(4096);
  for (sf_count_t got; (got = sf_read_short(f, block.data(), 4096)) > 0;) {
    sound.samples.insert(sound.samples.end(), block.begin(), block.begin() + got);
  }
  sf_close(f);
  return sound;
}

// A corpus song converted into dir as song.vrk: a long one with sound all
// through.
bool MakeCorpusSong(const TempDir& dir) {
  const std::string module = test::CorpusPath("s3m/inspiration.s3m");
  if (!std::filesystem::exists(module)) return false;
  CommandResult r = RunCommand({test::TovrkExe(), module, dir / "song.vrk"});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.status == 0;
}

TEST(PlayOutput, WavAndFlacHoldTheSameSoundInFilesAndStreams) {
  TempDir dir;
  if (!MakeCorpusSong(dir)) GTEST_SKIP() << "no corpus";
  const std::vector<std::string> song = {VrkplayExe(), "song.vrk", "--seconds=3"};
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = song;
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult r = RunCommand(argv, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
  };
  run({"-o", "out.wav"});
  run({"-o", "out.FLAC"});
  run({"-o", "mono.flac", "--mono", "--rate", "22050"});
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // FLAC on a pipe: the header cannot say the length; the frames are all there.
  auto read = std::async(std::launch::async, [&dir] {
    std::ifstream in(dir / "fifo", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  });
  run({"-o", "fifo", "--format", "flac"});
  test::WriteFileBytes(dir / "piped.flac", read.get());

  const Sound wav = ReadSound(dir / "out.wav");
  ASSERT_EQ(wav.format, SF_FORMAT_WAV);
  EXPECT_EQ(wav.channels, 2);
  EXPECT_EQ(wav.samples.size(), 3u * 44100 * 2);
  for (const char* name : {"out.FLAC", "piped.flac"}) {
    SCOPED_TRACE(name);
    const Sound flac = ReadSound(dir / name);
    EXPECT_EQ(flac.format, SF_FORMAT_FLAC);
    EXPECT_EQ(flac.rate, 44100);
    EXPECT_TRUE(flac.samples == wav.samples) << "FLAC keeps every 16-bit value";
  }
  const Sound mono = ReadSound(dir / "mono.flac");
  EXPECT_EQ(mono.channels, 1);
  EXPECT_EQ(mono.rate, 22050);
  EXPECT_EQ(mono.samples.size(), 3u * 22050);
  // The FLAC stream's header leaves the length open (0 total samples, bytes
  // 18 to 21 of the STREAMINFO block, low 36 bits); the file's gives it.
  const std::vector<uint8_t> piped = test::ReadFileBytes(dir / "piped.flac");
  const std::vector<uint8_t> file = test::ReadFileBytes(dir / "out.FLAC");
  ASSERT_GT(piped.size(), 26u);
  auto total = [](const std::vector<uint8_t>& b) {
    return (uint64_t{b[21] & 15u} << 32) | uint64_t{b[22]} << 24 | uint64_t{b[23]} << 16 |
           uint64_t{b[24]} << 8 | b[25];
  };
  EXPECT_EQ(total(piped), 0u);
  EXPECT_EQ(total(file), 3u * 44100);
}

TEST(PlayOutput, StandardOutputSentToAFileGetsTheTrueSizes) {
  TempDir dir;
  MakeSong(dir);
  struct Case {
    const char* what;
    const char* redirect;
    bool true_sizes;
  };
  // Appended to a file, the WAV cannot be put back in place: a stream.
  for (const Case& c : {Case{"new file", ">", true}, Case{"appended", ">>", false}}) {
    SCOPED_TRACE(c.what);
    test::WriteFileBytes(dir / "out.wav", {});
    const std::string script = "\"$0\" song.vrk --seconds 0.1 -o - " + std::string(c.redirect) + " out.wav";
    CommandResult r = RunCommand({"/bin/sh", "-c", script, VrkplayExe()}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> wav = test::ReadFileBytes(dir / "out.wav");
    ASSERT_TRUE(IsWav(wav));
    EXPECT_EQ(wav.size(), 44u + 4410 * 4);
    EXPECT_EQ(U32At(wav, 4), c.true_sizes ? wav.size() - 8 : 0xFFFFFFFFu);
    EXPECT_EQ(U32At(wav, 40), c.true_sizes ? wav.size() - 44 : 0xFFFFFFFFu - 36);
  }
  // FLAC too: the STREAMINFO block gets the length (its low 36 bits at
  // bytes 21 to 25 of the file), which a stream leaves at 0.
  CommandResult r = RunCommand(
      {"/bin/sh", "-c", "\"$0\" song.vrk --seconds 0.1 --format flac -o - > out.flac", VrkplayExe()},
      dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<uint8_t> flac = test::ReadFileBytes(dir / "out.flac");
  ASSERT_GT(flac.size(), 26u);
  EXPECT_EQ(std::string(flac.begin(), flac.begin() + 4), "fLaC");
  EXPECT_EQ(flac[21] & 15u, 0u);
  EXPECT_EQ(U32At({flac[25], flac[24], flac[23], flac[22]}, 0), 4410u);
}

TEST(PlayOutput, SeveralInputsGoIntoAFolderUnderTheirOwnNames) {
  TempDir dir;
  MakeSong(dir);
  std::filesystem::copy_file(dir / "song.vrk", dir / "other.vrk");
  test::WriteFileBytes(dir / "bad.vrk", Data("not a song"));
  std::filesystem::create_directory(dir / "out");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> written;  // in out/
    std::string error;
  };
  const Case cases[] = {
      {"two songs", {"song.vrk", "other.vrk", "-o", "out"}, 0, {"other.wav", "song.wav"}, ""},
      {"as FLAC", {"song.vrk", "other.vrk", "-o", "out/", "--format=flac"}, 0,
       {"other.flac", "song.flac"}, ""},
      {"one that fails among them", {"song.vrk", "bad.vrk", "other.vrk", "-o", "out"}, 1,
       {"other.wav", "song.wav"}, "Error: bad.vrk is not a valid VRK file: "},
      {"a file name for two", {"song.vrk", "other.vrk", "-o", "out/one.wav"}, 1, {},
       "Error: With several inputs, -o names a folder\n"},
      {"standard output for two", {"song.vrk", "other.vrk", "-o", "-"}, 1, {},
       "Error: With several inputs, -o names a folder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    std::vector<std::string> argv = {VrkplayExe(), "--seconds=0.1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CommandResult r = RunCommand(argv, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.substr(0, c.error.size()), c.error);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.error.empty() ? 0 : 1) << r.err;
    std::vector<std::string> written;
    for (const auto& e : std::filesystem::directory_iterator(dir / "out")) {
      written.push_back(e.path().filename().string());
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, c.written);
    // Each song written has its summary line, naming the file.
    for (const std::string& name : c.written) {
      EXPECT_NE(r.out.find(" -> out/" + name + ","), std::string::npos) << r.out;
    }
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), std::ssize(c.written)) << r.out;
  }
}

TEST(PlayOutput, OfRunsRacingForOneNewNameOneWritesItAndTheOthersFail) {
  TempDir dir;
  if (!MakeCorpusSong(dir)) GTEST_SKIP() << "no corpus";
  // Each run takes a moment to render, so that all of them find the name
  // free before any of them commits.
  constexpr int kRuns = 4;
  std::vector<std::future<CommandResult>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(std::async(std::launch::async, [&dir] {
      return RunCommand({VrkplayExe(), "song.vrk", "--seconds=60", "-o", "race.wav"}, dir.path());
    }));
  }
  int won = 0;
  for (std::future<CommandResult>& f : runs) {
    const CommandResult r = f.get();
    if (r.status == 0) {
      ++won;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Error: race.wav exists; --force replaces it\n");
    }
  }
  EXPECT_EQ(won, 1);
  const Sound race = ReadSound(dir / "race.wav");
  EXPECT_EQ(race.samples.size(), 60u * 44100 * 2);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);  // song.vrk and race.wav: nothing half written
}

TEST(PlayOutput, AWriteErrorIsAnErrorLineAndExitOne) {
  TempDir dir;
  MakeSong(dir);
  struct Case {
    const char* what;
    std::string script;  // $0 is vrkplay
    std::string error;
  };
  const Case cases[] = {
      {"a full device", "\"$0\" song.vrk -o /dev/full",
       "Error: Cannot write /dev/full: No space left on device\n"},
      {"a full standard output", "\"$0\" song.vrk -o - > /dev/full",
       "Error: Cannot write standard output: No space left on device\n"},
      {"the summary on a full standard output", "\"$0\" song.vrk -o song.wav > /dev/full",
       "Error: Cannot write standard output: No space left on device\n"},
      // The reader is gone long before the song's 1.3 MB are written; the
      // status is the writer's.
      {"a closed pipe", "\"$0\" song.vrk -o - | true; exit ${PIPESTATUS[0]}",
       "Error: Cannot write standard output: Broken pipe\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir / "song.wav");
    CommandResult r = RunCommand({"/bin/bash", "-c", c.script, VrkplayExe()}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.error.size())), c.error) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(PlayOutput, ACaughtSignalLeavesNothingHalfWrittenAndEndsTheProcessByIt) {
  // In a process of its own: Ctrl-C arrives while the song is rendered (the
  // flag is up before the first block), the run unwinds, then the process
  // dies of SIGINT, as a shell loop must see.
  TempDir dir;
  MakeSong(dir);
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      StopOnSignals();
      raise(signal);
      const std::vector<std::string> args = {dir / "song.vrk", "-o", dir / "out.wav"};
      const int status = play::RunVrkplay(args, stdout, stderr, play::TerminalUse{});
      EndIfStopped();
      _exit(status == 130 ? 99 : status);  // not reached when it dies
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              2);  // song.mod and song.vrk
  }
}

}  // namespace
}  // namespace vrk
