#include <exception>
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
    // Keys count only on a terminal this run has in the foreground, and
    // only those pressed while it runs.
    vrk::TerminalKeys keys;
    status = vrk::scan::RunTunesift(
        args, console, [&keys] { return vrk::StopRequested() || keys.KeyPressed(); });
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
