// vrkplay: plays VRK files on the sound device, or renders them to WAV or
// FLAC files.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/keyboard.h"
#include "platform/signals.h"
#include "play/vrkplay_run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // A closed pipe is a write error like any other: reported, exit status 1.
  std::signal(SIGPIPE, SIG_IGN);
  // Ctrl-C, a hang-up or a termination ends the run after its cleanup (the
  // half-written output removed, the terminal's mode restored), then the
  // process by that signal.
  vrk::StopOnSignals();
  vrk::play::TerminalUse terminal;
  terminal.progress = isatty(STDERR_FILENO) != 0;
  terminal.view = vrk::InForegroundOfTerminal(STDOUT_FILENO);
  int status = vrk::play::RunVrkplay(args, stdout, stderr, terminal);
  vrk::EndIfStopped();
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "Error: Cannot write standard output: %s\n",
                 errno != 0 ? std::strerror(errno) : "write error");
    status = 1;
  }
  return status;
}
