// Where vrkplay writes: never over an existing file without --force, never
// over its input, through a link to the file it names, straight through a
// pipe, /dev/null or standard output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace vrk
