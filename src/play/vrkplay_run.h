// The vrkplay program as a function: plays VRK files on the sound device, or
// renders them to WAV or FLAC files.
#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace vrk::play {

// What the process's terminal allows.
struct TerminalUse {
  bool progress = false;  // the error stream is a terminal: a progress bar
  bool view = false;      // standard output is a terminal in the foreground:
                          // the live view and the keys
};

// args without the program name. Messages go to out (summary, help, the
// view) and err (fatal lines, progress bar). Returns the exit status; a run
// stopped by a signal (platform/signals: StopOnSignals) returns 130 after
// removing what it had half written.
int RunVrkplay(std::span<const std::string> args, std::FILE* out, std::FILE* err,
               const TerminalUse& terminal);

}  // namespace vrk::play
