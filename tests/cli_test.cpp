// The four programs answer their command lines alike: help, version, the end
// of options, unknown options, and inputs that are no files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace vrk {
namespace {

using test::CommandResult;
using test::RunCommand;

// One program under test: name is the word its error lines use in "try NAME --help", exe the path
// to run, and usage the exact first line its help must print.
struct Program {
  const char* name;
  std::string exe;
  const char* usage;  // the usage line: every option the program has
};

// The tests loop over all four entries and SCOPED_TRACE each name, so a failure says which program
// broke.
std::vector<Program> Programs() {
  return {
      {"tovrk", test::TovrkExe(),
       "Usage: tovrk [-t DIR] [-r] [--follow] [-j N] [--force] [--json] [-q] [-v] INPUT [OUTPUT] | "
       "INPUT..."},
      {"tunesift", TOVRK_TUNESIFT_EXE,
       "Usage: tunesift [-r] [--follow] [-j N] [--check] [--json] [--extract DIR] [-q] [-v] "
       "FILE..."},
      {"vrkinfo", test::VrkinfoExe(),
       "Usage: vrkinfo [--patterns] [-r] [--follow] [-q] [-v] FILE.vrk..."},
      {"vrkplay", TOVRK_VRKPLAY_EXE,
       "Usage: vrkplay [-o OUT] [--format wav|flac] [-d DEV] [--seconds N] [--rate HZ] [--mono] "
       "[--gain DB] [--force] FILE.vrk..."},
  };
}

TEST(AllPrograms, HelpListsEveryOptionOfTheUsageLine) {
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    for (const char* help : {"--help", "-h"}) {
      CommandResult r = RunCommand({p.exe, help});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      std::vector<std::string> lines = test::Lines(r.out);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], p.usage);
      // Every option the help explains stands in the usage line, and the
      // shared ones are explained.
      std::string explained;
      for (const std::string& line : lines) {
        // This is a starts-with test. Only lines that open with two spaces and a dash are option
        // entries, so the usage line, the description and the deeper-indented continuation lines
        // are passed over.
        if (line.rfind("  -", 0) != 0) continue;
        // The title runs from the indent to the first double space, so "  -o, --output OUT  where
        // to write" gives "-o, --output OUT". A line with no double space keeps the rest of the
        // line.
        const std::string title = line.substr(2, line.find("  ", 2) - 2);
        explained += title + "\n";
        const std::string spelled = title.substr(0, title.find(','));
        if (spelled == "-h" || spelled == "--version" || spelled == "--") continue;
        // With a comma, the short spelling is checked; without one, the long spelling without its
        // value. For example, "--seconds N" gives "--seconds", which the usage line must hold as
        // "[--seconds".
        const std::string first = title.find(',') != std::string::npos
                                      ? spelled
                                      : title.substr(0, title.find(' '));
        EXPECT_NE(std::string(p.usage).find("[" + first), std::string::npos) << title;
      }
      // Titles are kept one per line, so each search matches a whole title, and "--\n" cannot be
      // found inside "--version\n".
      EXPECT_NE(explained.find("-h, --help\n"), std::string::npos) << explained;
      EXPECT_NE(explained.find("--version\n"), std::string::npos) << explained;
      EXPECT_NE(explained.find("--\n"), std::string::npos) << explained;
    }
  }
}

TEST(AllPrograms, VersionIsOneLine) {
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    CommandResult r = RunCommand({p.exe, "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(test::Lines(r.out).size(), 1u) << r.out;
    // The single line must carry a version that follows a space and begins with 0.9.
    EXPECT_NE(r.out.find(" 0.9"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(AllPrograms, UnknownOptionsAreNamedWithAPointerToHelp) {
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    for (const std::string bogus : {"--bogus", "--bogus=1", "-Z"}) {
      // The name x is there so that the option is the only fault in the line. "--bogus=1" must be
      // reported without its "=1".
      CommandResult r = RunCommand({p.exe, bogus, "x"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      const std::string typed = bogus.substr(0, bogus.find('='));
      EXPECT_EQ(r.err,
                "Error: Unknown option " + typed + "; try " + p.name + " --help\n");
    }
  }
}

TEST(AllPrograms, DoubleDashMakesTheNextWordAName) {
  test::TempDir dir;
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    // In an empty folder, "-dash.vrk" must be taken as a missing file: one stderr line, exit 1,
    // and no word of an option or of too many names.
    CommandResult r = RunCommand({p.exe, "--", "-dash.vrk"}, dir.path());
    EXPECT_EQ(r.status, 1);  // no such file, but taken as one
    EXPECT_EQ(r.err.find("option"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Too many"), std::string::npos) << r.err;
    EXPECT_EQ(test::Lines(r.err).size(), 1u) << r.err;
  }
}

TEST(AllPrograms, ADirectoryOrPipeAsInputIsAOneLineError) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "somedir");
  // Opening a FIFO for reading waits for a writer that never comes here. So each program must turn
  // the pipe away by its file type, not by reading it.
  ASSERT_EQ(mkfifo((dir / "pipe.vrk").c_str(), 0600), 0);
  for (const Program& p : Programs()) {
    SCOPED_TRACE(p.name);
    for (const char* name : {"somedir", "pipe.vrk"}) {
      CommandResult r = RunCommand({p.exe, name}, dir.path());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string("Error: Cannot read ") + name + ": " +
                           (name == std::string("somedir") ? "Is a directory" : "Not a regular file") +
                           "\n");
    }
  }
  // Nothing was made of them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);
}

}  // namespace
}  // namespace vrk
