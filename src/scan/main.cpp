#include <termios.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/keyboard.h"
#include "platform/signals.h"
#include "scan/tunesift.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vrk::StopOnInterrupt();
  vrk::ReportBrokenPipes();
  vrk::Console& console = vrk::Console::Standard();
  int status = 1;
  try {
    // Keys count only on a terminal this run has in the foreground: a run in
    // the background leaves the terminal's mode alone (changing it would
    // stop the run), and keys typed before the scan began are dropped.
    std::optional<vrk::TerminalKeys> keys;
    if (isatty(STDIN_FILENO) == 1 && tcgetpgrp(STDIN_FILENO) == getpgrp()) {
      keys.emplace();
      tcflush(STDIN_FILENO, TCIFLUSH);
    }
    status = vrk::scan::RunTunesift(args, console, [&keys] {
      return vrk::StopRequested() || (keys && keys->KeyPressed());
    });
    console.Flush();
  } catch (const vrk::FatalError& e) {
    console.Fatal(e.what());  // a write to standard output that failed
    status = 1;
  } catch (const std::exception& e) {
    console.Fatal(std::string("Error: Internal error: ") + e.what());
  }
  status = vrk::CloseStandardOutput(status);
  // Ctrl-C stopped the scan: end by it, so that a shell loop stops too (the
  // terminal's mode is back, as the keys are gone).
  if (vrk::StopRequested()) vrk::EndByInterrupt();
  return status;
}
