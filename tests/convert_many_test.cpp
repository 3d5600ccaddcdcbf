// tovrk -t DIR FILE...: many files in one run, each converted exactly as a
// run of its own would convert it, going on past the ones that fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "convert/names.h"
#include "platform/files.h"
#include "support/test_util.h"

namespace vrk {
namespace {

using test::TempDir;

const std::string kBanner =
    "Module->VRK Format Converter.  Version 0.98\n"
    "Converts MOD, S3M, STX, STM, MTM, 669, FAR, ULT, MED, PSM, XM and IT modules to VRK.\n\n";

// A 4-channel MOD of one empty pattern and no sample data.
std::vector<uint8_t> SmallMod(uint8_t title) {
  test::Bytes mod(1084 + 1024);
  mod.At(0).U8(title);
  mod.At(950).U8(1);
  mod.At(1080).Text("M.K.");
  return mod.data();
}

test::CommandResult Tovrk(std::vector<std::string> args) {
  args.insert(args.begin(), test::TovrkExe());
  return test::RunCommand(args);
}

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

TEST(TovrkMany, GoesOnPastFailuresAndCountsThem) {
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  test::WriteFileBytes(dir / "good.mod", SmallMod('g'));
  test::WriteFileBytes(dir / "x.mod", SmallMod('x'));
  test::WriteFileBytes(dir / "x.nst", SmallMod('n'));  // also x.vrk: must not replace x.mod's
  test::WriteFileBytes(dir / "junk.bin", std::vector<uint8_t>(3000, 0x11));
  std::filesystem::create_directory(dir / "folder");

  test::CommandResult run = Tovrk({"-t", dir / "out", dir / "good.mod", dir / "junk.bin",
                          dir / "missing.mod", dir / "x.mod", dir / "folder", dir / "x.nst"});
  EXPECT_EQ(run.status, 1);
  // Every line names its input; the closing lines name the failures.
  auto converted_lines = [&](const std::string& name) {
    const std::string n = (dir / name) + ": ";
    return n + "MOD->VRK\n" + n + "Converting Sample Header: 30 \n" + n +
           "Converting Pattern: 0 \n" + n + "Converting Sample: 30 \n" + n +
           "Conversion complete!\n";
  };
  EXPECT_EQ(run.out, kBanner + converted_lines("good.mod") + converted_lines("x.mod") +
                         "Files converted: 2, failed: 4\n"
                         "Failed: " + (dir / "junk.bin") + "\n"
                         "Failed: " + (dir / "missing.mod") + "\n"
                         "Failed: " + (dir / "folder") + "\n"
                         "Failed: " + (dir / "x.nst") + "\n");
  EXPECT_EQ(run.err, (dir / "junk.bin") + ": Unrecognized file format!\n" +
                     (dir / "missing.mod") + ": File not found!\n" +
                     (dir / "folder") + ": Error: Cannot read " + (dir / "folder") +
                     ": Is a directory\n" +
                     (dir / "x.nst") + ": Error: The output file " + (dir / "out/x.vrk") +
                     " was written from another input of this run!\n");
  EXPECT_EQ(Listing(dir / "out"), (std::set<std::string>{"good.vrk", "x.vrk"}));
  EXPECT_EQ(test::ReadFileBytes(dir / "out/x.vrk")[4], 'x');

  test::CommandResult all_good =
      Tovrk({"--force", "--target-directory=" + (dir / "out"), dir / "good.mod"});
  EXPECT_EQ(all_good.status, 0);
  EXPECT_EQ(all_good.out.substr(all_good.out.rfind("Files")), "Files converted: 1, failed: 0\n");
}

TEST(TovrkMany, TheDirectoryMustBeThere) {
  TempDir dir;
  test::WriteFileBytes(dir / "a.mod", SmallMod('a'));
  test::WriteFileBytes(dir / "file", SmallMod('a'));
  for (const std::string& target : {dir / "missing", dir / "file"}) {
    test::CommandResult run = Tovrk({"-t", target, dir / "a.mod"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: Cannot write into " + target + ": No such directory\n");
  }
  test::CommandResult none = Tovrk({"-t", dir.path()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "No filename specified\n");
  EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"a.mod", "file"}));
}

// Under -r -t the tree is made again below the target, each folder when its
// first output needs it; a folder that cannot be made fails the inputs that
// go into it, with the reason, and the run goes on. The same at -j 1 and 2.
TEST(TovrkMany, TheTreeBelowTheTargetIsMadeAsItIsNeeded) {
  TempDir dir;
  for (const char* name : {"a/x.mod", "b/y.mod", "b/deep/z.mod", "c/w.mod"}) {
    const std::string path = dir / (std::string("in/") + name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    test::WriteFileBytes(path, SmallMod(static_cast<uint8_t>(name[2])));
  }
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    test::WriteFileBytes(dir / "out/b", std::vector<uint8_t>{'x'});  // where a folder would go
    test::CommandResult run = Tovrk({"-r", "-j", jobs, "-t", dir / "out", dir / "in"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, (dir / "in/b/deep/z.mod") + ": Error: Cannot create the folder " +
                           (dir / "out/b/deep") + ": Not a directory\n" +
                           (dir / "in/b/y.mod") + ": Error: Cannot create " + (dir / "out/b/y.vrk") +
                           ": Not a directory\n");
    EXPECT_EQ(run.out.substr(run.out.rfind("Files")),
              "Files converted: 2, failed: 2\nFailed: " + (dir / "in/b/deep/z.mod") +
                  "\nFailed: " + (dir / "in/b/y.mod") + "\n");
    EXPECT_EQ(Listing(dir / "out"), (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Listing(dir / "out/a"), (std::set<std::string>{"x.vrk"}));
    EXPECT_EQ(Listing(dir / "out/c"), (std::set<std::string>{"w.vrk"}));
    EXPECT_EQ(test::ReadFileBytes(dir / "out/c/w.vrk")[4], 'w');
    EXPECT_EQ(test::ReadFileBytes(dir / "out/b"), (std::vector<uint8_t>{'x'}));
  }
}

// The lines a run of its own printed for `file` (behind the banner), as a
// run over many inputs prints them: each begins with the input's name, and
// the name line carries only the message behind the name.
std::string Named(const std::string& file, const std::string& lines) {
  std::string named;
  for (std::string line : test::Lines(lines)) {
    if (line.rfind(file, 0) == 0) {
      line.erase(0, file.size());
      line.erase(0, line.find_first_not_of(' '));
      if (line.empty()) continue;
    }
    named += file + ": " + line + "\n";
  }
  return named;
}

// Every corpus file in one run against a run of its own per file: the same
// bytes for every file that converts, the same lines on both streams, named
// after their input, the same whether inputs are converted one or two at a
// time.
TEST(TovrkMany, CorpusInOneRunEqualsOneRunPerFile) {
  std::vector<std::string> files;
  for (const char* folder : {"mod", "s3m", "stm", "mtm", "669", "far", "ult", "med", "xm", "other"}) {
    for (const std::string& f : test::CorpusFiles(folder)) files.push_back(f);
  }
  if (files.empty()) GTEST_SKIP() << "corpus missing";
  TempDir dir;
  std::string expected_out = kBanner;
  std::string expected_err;
  std::string expected_failures;
  std::map<std::string, std::vector<uint8_t>> expected_files;
  size_t converted = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const std::string own = dir / ("single" + std::to_string(i));
    std::filesystem::create_directory(own);
    test::CommandResult single = test::RunCommand({test::TovrkExe(), files[i], own});
    ASSERT_EQ(single.out.substr(0, kBanner.size()), kBanner);
    const std::string name = DefaultOutputName(BaseName(files[i]));
    if (single.status == 0 && expected_files.count(name) != 0) {
      // Two corpus files of one default name: the second is refused before
      // its name line.
      expected_err += files[i] + ": Error: The output file " + (dir / "many/") + name +
                      " was written from another input of this run!\n";
      expected_failures += "Failed: " + files[i] + "\n";
      continue;
    }
    expected_out += Named(files[i], single.out.substr(kBanner.size()));
    expected_err += Named(files[i], single.err);
    if (single.status == 0) {
      expected_files[name] = test::ReadFileBytes(own + "/" + name);
      ++converted;
    } else {
      expected_failures += "Failed: " + files[i] + "\n";
    }
  }
  expected_out += "Files converted: " + std::to_string(converted) +
                  ", failed: " + std::to_string(files.size() - converted) + "\n" +
                  expected_failures;
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    const std::string many = dir / (std::string("many") + jobs);
    std::filesystem::create_directory(many);
    std::vector<std::string> argv = {test::TovrkExe(), "-j", jobs, "-t", many};
    argv.insert(argv.end(), files.begin(), files.end());
    test::CommandResult run = test::RunCommand(argv);
    EXPECT_EQ(run.status, converted == files.size() ? 0 : 1);
    std::string out = expected_out;
    std::string err = expected_err;
    for (std::string* text : {&out, &err}) {
      for (size_t at = 0; (at = text->find(dir / "many/", at)) != std::string::npos;) {
        text->replace(at, (dir / "many/").size(), many + "/");
        at += many.size();
      }
    }
    EXPECT_EQ(run.out, out);
    EXPECT_EQ(run.err, err);
    std::set<std::string> names;
    for (const auto& [name, bytes] : expected_files) {
      names.insert(name);
      EXPECT_EQ(test::ReadFileBytes(many + "/" + name), bytes) << name;
    }
    EXPECT_EQ(Listing(many), names);
  }
  EXPECT_GT(converted, 50u);
}

// A long run holds no more memory than one conversion: the corpus four times
// over (under other names, some 70 MB of modules) in one run, with the
// address space capped at 16 MiB.
TEST(TovrkMany, ALongRunConvertsWithin16MiB) {
  std::vector<std::string> files;
  for (const char* folder : {"mod", "s3m", "stm", "mtm", "669", "far", "ult", "med", "xm"}) {
    for (const std::string& f : test::CorpusFiles(folder)) files.push_back(f);
  }
  if (files.empty()) GTEST_SKIP() << "corpus missing";
  TempDir dir;
  std::filesystem::create_directory(dir / "in");
  std::filesystem::create_directory(dir / "out");
  std::vector<std::string> argv = {test::TovrkExe(), "-t", "out"};
  for (int round = 0; round < 4; ++round) {
    for (const std::string& f : files) {
      std::string name = "in/" + std::to_string(round) + "_" + std::string(BaseName(f));
      std::filesystem::create_symlink(f, dir / name);
      argv.push_back(name);
    }
  }
  test::CommandResult r = test::RunCommand(argv, dir.path(), 16u << 20);
  EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status;
  EXPECT_EQ(r.err.find("Internal error"), std::string::npos) << r.err;
  const std::string last = r.out.substr(r.out.rfind("Files converted: "));
  const size_t converted = std::stoul(last.substr(17));
  EXPECT_EQ(converted, Listing(dir / "out").size());
  EXPECT_GT(converted, 3 * files.size());
}

}  // namespace
}  // namespace vrk
