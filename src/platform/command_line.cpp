#include "platform/command_line.h"

namespace vrk {

CommandLine ParseCommandLine(std::span<const std::string> args, size_t max_words) {
  CommandLine line;
  bool options = true;
  for (const std::string& arg : args) {
    if (options && arg == "--") {
      options = false;
    } else if (options && (arg == "-h" || arg == "--help")) {
      line.help = true;
    } else if (options && arg == "--version") {
      line.version = true;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      line.error = "Unknown option " + arg;
    } else {
      line.words.push_back(arg);
    }
  }
  if (line.error.empty() && line.words.size() > max_words) line.error = "Too many names";
  return line;
}

}  // namespace vrk
