// The words of a program's command line: names, and the few options both
// programs share (-h/--help, --version, and -- to end the options).
#pragma once

#include <span>
#include <string>
#include <vector>

namespace vrk {

struct CommandLine {
  std::vector<std::string> words;
  bool help = false;
  bool version = false;
  std::string error;  // an unknown option or too many names; empty when fine
};

// Splits args (without the program name) into names and options; more than
// max_words names is an error.
CommandLine ParseCommandLine(std::span<const std::string> args, size_t max_words);

}  // namespace vrk
