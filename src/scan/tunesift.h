// The scanner program as a library: command line, file name rule, banner and
// report, so that tests can run it in process.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/console.h"

namespace vrk::scan {

// The file a typed name stands for: the name itself (matched ignoring case
// when no file has exactly that name), else, when its last component has no
// point, the name with ".EXE" appended. Nothing when neither exists.
std::optional<std::string> ResolveScanInput(const std::string& typed);

// Runs tunesift with the words of its command line (without the program
// name). `stop` is the abort test: a key press or an interrupt. Returns the
// exit status: 0 after a complete scan, 1 after an abort or a failure.
int RunTunesift(std::span<const std::string> args, Console& console,
                const std::function<bool()>& stop);

}  // namespace vrk::scan
