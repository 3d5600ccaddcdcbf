/*
 * Turns an argument list into a CommandLine by checking it against one program's declared options,
 * and builds that program's usage and help text from the same declarations. Parse walks the
 * arguments once, sorting each into a word or a (name, value) option pair. Help and version are
 * matched before the declared options and set flags rather than adding pairs. Only the first error
 * is kept: Parse, CheckVerbosity and Jobs each write line.error only while it is empty, so checks
 * run after Parse on the same CommandLine never hide an earlier message.
 */
#include "platform/command_line.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <thread>

namespace vrk {
namespace {

// The options every program takes, shown after its own in the help text.
constexpr OptionInfo kShared[] = {
    {"help", 'h', "", "show this text"},
    {"version", 0, "", "show the version"},
};

// Texts are built by appending: g++ 12 takes a literal joined to a
// temporary string for an overlapping copy (-Wrestrict).
std::string OptionTitle(const OptionInfo& o) {
  // {"jobs", 'j', "N"} becomes "-j, --jobs N"; an option without a short name, such as version,
  // becomes just "--version".
  std::string title;
  if (o.short_name != 0) {
    title += '-';
    title += o.short_name;
    title += ", ";
  }
  title += "--";
  title += o.name;
  if (!o.value.empty()) {
    title += ' ';
    title += o.value;
  }
  return title;
}

}  // namespace

bool CommandLine::Has(std::string_view name) const {
  return std::any_of(options.begin(), options.end(),
                     [name](const auto& option) { return option.first == name; });
}

// Searches from the back so that the last occurrence wins: "-j 2 -j 4" gives "4".
std::optional<std::string> CommandLine::Value(std::string_view name) const {
  for (auto it = options.rbegin(); it != options.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

std::string ExistsLine(std::string_view name) {
  return "Error: " + std::string(name) + " exists; --force replaces it";
}

Verbosity CommandLine::verbosity() const {
  if (Has(kQuietOption.name)) return Verbosity::kQuiet;
  if (Has(kVerboseOption.name)) return Verbosity::kVerbose;
  return Verbosity::kNormal;
}

CommandSyntax::CommandSyntax(std::string_view program, std::string_view operands,
                                 size_t max_words, std::span<const OptionInfo> options)
    : program_(program), operands_(operands), max_words_(max_words), options_(options) {}

const OptionInfo* CommandSyntax::FindLong(std::string_view name) const {
  for (const OptionInfo& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

const OptionInfo* CommandSyntax::FindShort(char name) const {
  for (const OptionInfo& o : options_) {
    if (o.short_name == name) return &o;
  }
  return nullptr;
}

std::string CommandSyntax::ErrorLine(std::string_view what) const {
  return "Error: " + std::string(what) + "; try " + std::string(program_) + " --help";
}

CommandLine CommandSyntax::Parse(std::span<const std::string> args) const {
  CommandLine line;
  // Parsing goes on after a failure, so words after a bad option are still collected for the word
  // count.
  auto fail = [&](const std::string& what) {
    if (line.error.empty()) line.error = ErrorLine(what);
  };
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and every argument after "--" are words.
    if (!options || arg.size() < 2 || arg[0] != '-') {
      line.words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options = false;
      continue;
    }
    // The option's name as typed, the declaration it names, and a value
    // attached to it ("--opt=value", "-ovalue").
    std::string typed;
    const OptionInfo* option = nullptr;
    std::optional<std::string> attached;
    // The long name ends at the first '=': "--jobs=4" gives typed "--jobs" and value "4", and
    // "--jobs=" attaches an empty value.
    if (arg[1] == '-') {
      const size_t equals = arg.find('=');
      typed = arg.substr(0, equals);
      if (equals != std::string::npos) attached = arg.substr(equals + 1);
      std::string_view name = std::string_view(typed).substr(2);
      // Matched before the declared options, so these two names always mean help and version.
      if (name == "help" || name == "version") {
        if (attached) {
          fail("Option " + typed + " takes no value");
        } else {
          (name == "help" ? line.help : line.version) = true;
        }
        continue;
      }
      option = FindLong(name);
    } else {
      typed = arg.substr(0, 2);
      if (arg.size() > 2) attached = arg.substr(2);
      // Only a bare "-h" means help; "-hx" is looked up among the declared short options.
      if (arg[1] == 'h' && !attached) {
        line.help = true;
        continue;
      }
      option = FindShort(arg[1]);
      // Short flags are not bundled: "-qv" would attach "v" to -q, so it is treated as unknown.
      if (option != nullptr && option->value.empty() && attached) option = nullptr;
      // The error then names the whole argument, as in "-qv", rather than only "-q".
      if (option == nullptr) typed = arg;
    }
    if (option == nullptr) {
      fail("Unknown option " + typed);
      continue;
    }
    if (option->value.empty()) {
      if (attached) {
        fail("Option " + typed + " takes no value");
        continue;
      }
      line.options.emplace_back(option->name, "");
      continue;
    }
    // The next argument is taken as the value even when it begins with '-': "-j -q" gives jobs the
    // value "-q".
    if (!attached) {
      if (i + 1 == args.size()) {
        fail("Option " + typed + " needs a value (" + std::string(option->value) + ")");
        continue;
      }
      attached = args[++i];
    }
    line.options.emplace_back(option->name, *attached);
  }
  // The count is checked only after every argument has been sorted, so words on both sides of the
  // options count together.
  if (line.words.size() > max_words_) fail("Too many names");
  return line;
}

void CommandSyntax::CheckVerbosity(CommandLine& line) const {
  if (line.error.empty() && line.Has(kQuietOption.name) && line.Has(kVerboseOption.name)) {
    line.error = ErrorLine("Options -q and -v exclude each other");
  }
}

unsigned CommandSyntax::Jobs(CommandLine& line) const {
  constexpr unsigned kMostJobs = 256;
  const std::optional<std::string> value = line.Value(kJobsOption.name);
  if (!value) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this process may run on; if that fails or gives zero, it falls back to
    // the hardware count, and the result is then clamped to between 1 and 256.
    int count = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp<unsigned>(static_cast<unsigned>(std::max(count, 1)), 1, kMostJobs);
  }
  unsigned jobs = 0;
  const char* end = value->data() + value->size();
  auto [at, failure] = std::from_chars(value->data(), end, jobs);
  // The whole value must be digits: "4x" stops early, so at != end; "0", "300" or an overflowing
  // number is also refused.
  if (failure != std::errc() || at != end || jobs == 0 || jobs > kMostJobs) {
    if (line.error.empty()) {
      line.error = ErrorLine("Option -j takes a count from 1 to " + std::to_string(kMostJobs) +
                             ", not " + *value);
    }
    // Returns 1 even on error, so the caller always gets a usable count alongside line.error.
    return 1;
  }
  return jobs;
}

std::string CommandSyntax::UsageLine() const {
  std::string usage = "Usage: ";
  usage += program_;
  for (const OptionInfo& o : options_) {
    usage += " [";
    if (o.short_name != 0) {
      usage += '-';
      usage += o.short_name;
    } else {
      usage += "--";
      usage += o.name;
    }
    if (!o.value.empty()) {
      usage += ' ';
      usage += o.value;
    }
    usage += "]";
  }
  if (!operands_.empty()) {
    usage += ' ';
    usage += operands_;
  }
  return usage;
}

std::string CommandSyntax::HelpText(std::string_view description) const {
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const OptionInfo& o : options_) rows.emplace_back(OptionTitle(o), o.help);
  for (const OptionInfo& o : kShared) rows.emplace_back(OptionTitle(o), o.help);
  rows.emplace_back("--", "end of options (for names that begin with -)");
  size_t width = 0;
  // Every title is padded to the widest one plus two blanks. With a width of 12, the help column
  // begins after 2 + 14 characters.
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string text = UsageLine() + "\n";
  if (!description.empty()) {
    text += description;
    if (description.back() != '\n') text += '\n';
  }
  for (const auto& [title, help] : rows) {
    // A help text of several lines continues under its first line.
    std::string lines(help);
    for (size_t at = lines.find('\n'); at != std::string::npos; at = lines.find('\n', at + 1)) {
      // The inserted width + 4 blanks match that column, so each continuation line starts under
      // the first line's help text.
      lines.insert(at + 1, std::string(width + 4, ' '));
    }
    text += "  " + title + std::string(width + 2 - title.size(), ' ') + lines + "\n";
  }
  return text;
}

}  // namespace vrk
