// The command line of every program: declared options, names, and the
// options all programs share (-h/--help, --version, and -- to end the
// options). One parser, so that the programs answer alike: `--opt=value` and
// `--opt value`, `-o value` and `-ovalue`, options before or after names, an
// unknown option named in the error with a pointer to --help.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vrk {

struct OptionInfo {
  std::string_view name;   // long name without "--", e.g. "patterns"
  char short_name = 0;     // e.g. 'o'; 0 when there is none
  std::string_view value;  // what the value is called ("DIR"); empty: takes none
  std::string_view help;   // for the help text; a line end continues it under itself
};

// Options several programs take, declared once so that they are spelled and
// explained alike everywhere.
inline constexpr OptionInfo kQuietOption{"quiet", 'q', "", "print errors only"};
inline constexpr OptionInfo kVerboseOption{
    "verbose", 'v', "", "also name what is passed over and what is written"};
inline constexpr OptionInfo kRecursiveOption{
    "recursive", 'r', "", "take the files in folders named, and in their folders,\n"
                          "in byte order of their names"};
inline constexpr OptionInfo kFollowOption{
    "follow", 0, "", "with -r, also walk symbolic links to folders"};
inline constexpr OptionInfo kJobsOption{
    "jobs", 'j', "N", "work on N inputs at once (default: one per core)"};

// The line of a program that will not replace `name` without --force.
std::string ExistsLine(std::string_view name);

// How much a program says.
enum class Verbosity { kQuiet, kNormal, kVerbose };

struct CommandLine {
  std::vector<std::string> words;
  bool help = false;
  bool version = false;
  std::string error;  // the whole error line; empty when the line is fine

  // Whether an option was given, and its last value.
  bool Has(std::string_view name) const;
  std::optional<std::string> Value(std::string_view name) const;

  std::vector<std::pair<std::string, std::string>> options;  // in the order given

  // -q or -v; kNormal without either.
  Verbosity verbosity() const;
};

class CommandSyntax {
 public:
  // `operands` names the words in the usage line ("INPUT [OUTPUT]"); more
  // than max_words words is an error.
  CommandSyntax(std::string_view program, std::string_view operands, size_t max_words,
                  std::span<const OptionInfo> options);

  CommandLine Parse(std::span<const std::string> args) const;

  // "Usage: prog [-o OUT] [--flag] NAME": every option of the program.
  std::string UsageLine() const;
  // The usage line, the description, then one line per option (the shared
  // ones included).
  std::string HelpText(std::string_view description) const;
  // An error line that points to the help: "Error: <what>; try prog --help".
  std::string ErrorLine(std::string_view what) const;

  // The value of -j: a count from 1 to 256, or the number of processors
  // this process may run on when none is given. Sets line.error for any
  // other value, or when -q and -v are both given.
  unsigned Jobs(CommandLine& line) const;
  // Sets line.error when -q and -v are both given.
  void CheckVerbosity(CommandLine& line) const;

 private:
  const OptionInfo* FindLong(std::string_view name) const;
  const OptionInfo* FindShort(char name) const;

  std::string_view program_;
  std::string_view operands_;
  size_t max_words_;
  std::span<const OptionInfo> options_;
};

}  // namespace vrk
