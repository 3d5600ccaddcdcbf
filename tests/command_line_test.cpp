// The one command-line parser of the four programs: declared options with and
// without values, in every spelling, the shared options, "--", and the error
// lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line.h"

namespace vrk {
namespace {

// Each entry is the long name, the short letter (0 for none), the value placeholder and the help
// text. An empty placeholder means the option takes no value. A "\n" in the help text becomes a
// continuation line under the description column.
constexpr OptionInfo kOptions[] = {
    {"output", 'o', "OUT", "where to write"},
    {"seconds", 0, "N", "how long,\nat most"},
    {"mono", 0, "", "one channel"},
};

// "prog" is named in every error line, and "FILE" ends the usage line. The 1 is the most names
// allowed: two names give "Too many names", while none gives no error in these cases.
const CommandSyntax kSyntax("prog", "FILE", 1, kOptions);

// Flattens a CommandLine into plain fields so that each table case can compare them with
// EXPECT_EQ.
struct Parsed {
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> options;
  bool help = false;
  bool version = false;
  std::string error;
};

Parsed Parse(const std::vector<std::string>& args) {
  CommandLine line = kSyntax.Parse(args);
  return Parsed{line.words, line.options, line.help, line.version, line.error};
}

using Options = std::vector<std::pair<std::string, std::string>>;

// Options are kept in the order given, a flag as an empty value, and a repeated option as separate
// entries. The word after an option that needs a value is always taken as that value, so
// "--seconds --mono" sets no mono.
TEST(CommandLineParser, SpellingsOfOptionsAndNames) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> words;
    Options options;
  };
  for (const Case& c : std::vector<Case>{
           {{"f"}, {"f"}, {}},
           {{"--seconds=2", "f"}, {"f"}, {{"seconds", "2"}}},
           {{"--seconds", "2", "f"}, {"f"}, {{"seconds", "2"}}},
           {{"f", "--seconds", "2"}, {"f"}, {{"seconds", "2"}}},  // options after the name
           {{"-o", "x.wav", "f"}, {"f"}, {{"output", "x.wav"}}},
           {{"-ox.wav", "f"}, {"f"}, {{"output", "x.wav"}}},
           {{"--output=x=y", "f"}, {"f"}, {{"output", "x=y"}}},  // only the first = splits
           {{"--output=", "f"}, {"f"}, {{"output", ""}}},
           {{"-o", "-", "f"}, {"f"}, {{"output", "-"}}},          // a value may look like an option
           {{"--seconds", "--mono", "f"}, {"f"}, {{"seconds", "--mono"}}},
           {{"--mono", "f"}, {"f"}, {{"mono", ""}}},
           {{"-"}, {"-"}, {}},                                    // "-" is a name
           {{"--", "-dash.vrk"}, {"-dash.vrk"}, {}},
           {{"--", "--help"}, {"--help"}, {}},
           {{"--mono", "--", "--mono"}, {"--mono"}, {{"mono", ""}}},
           {{"-o", "a", "-o", "b", "f"}, {"f"}, {{"output", "a"}, {"output", "b"}}},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = Parse(c.args);
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.words, c.words);
    EXPECT_EQ(p.options, c.options);
    EXPECT_FALSE(p.help);
    EXPECT_FALSE(p.version);
  }
}

// Value takes the last occurrence, whichever spelling it came in, and gives an empty optional for
// an option not given. Has is false for an absent flag.
TEST(CommandLineParser, LastValueOfARepeatedOptionWins) {
  CommandLine line = kSyntax.Parse(std::vector<std::string>{"-o", "a", "--output=b", "f"});
  EXPECT_EQ(line.Value("output"), "b");
  EXPECT_FALSE(line.Value("seconds").has_value());
  EXPECT_FALSE(line.Has("mono"));
}

// help and version stay set even when the same line has an error, as "--help a b" shows. The error
// line names only the first fault. An unknown option is named as typed up to "=", and "-mono" is
// named whole.
TEST(CommandLineParser, SharedOptionsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    bool help;
    bool version;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"-h"}, true, false, ""},
           {{"--help", "a", "b"}, true, false, "Error: Too many names; try prog --help"},
           {{"--version"}, false, true, ""},
           {{"--bogus"}, false, false, "Error: Unknown option --bogus; try prog --help"},
           {{"--bogus=1"}, false, false, "Error: Unknown option --bogus; try prog --help"},
           {{"-x"}, false, false, "Error: Unknown option -x; try prog --help"},
           {{"-mono"}, false, false, "Error: Unknown option -mono; try prog --help"},
           {{"--mono=1"}, false, false, "Error: Option --mono takes no value; try prog --help"},
           {{"--version=2"}, false, false, "Error: Option --version takes no value; try prog --help"},
           {{"f", "--seconds"}, false, false,
            "Error: Option --seconds needs a value (N); try prog --help"},
           {{"f", "-o"}, false, false, "Error: Option -o needs a value (OUT); try prog --help"},
           {{"a", "b"}, false, false, "Error: Too many names; try prog --help"},
           // The first fault is the one named.
           {{"--bogus", "-x", "a", "b"}, false, false,
            "Error: Unknown option --bogus; try prog --help"},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = Parse(c.args);
    EXPECT_EQ(p.help, c.help);
    EXPECT_EQ(p.version, c.version);
    EXPECT_EQ(p.error, c.error);
  }
}

// Each title shows the short spelling when there is one. Descriptions start two spaces past the
// longest title, "-o, --output OUT", which is column 20 here. The description passed to HelpText
// sits between the usage line and the options, and the help, version and end-of-options entries
// come behind the declared ones.
TEST(CommandLineParser, UsageAndHelpListEveryOption) {
  EXPECT_EQ(kSyntax.UsageLine(), "Usage: prog [-o OUT] [--seconds N] [--mono] FILE");
  EXPECT_EQ(kSyntax.HelpText("Does things.\n"),
            "Usage: prog [-o OUT] [--seconds N] [--mono] FILE\n"
            "Does things.\n"
            "  -o, --output OUT  where to write\n"
            "  --seconds N       how long,\n"
            "                    at most\n"
            "  --mono            one channel\n"
            "  -h, --help        show this text\n"
            "  --version         show the version\n"
            "  --                end of options (for names that begin with -)\n");
}

}  // namespace
}  // namespace vrk
