#include <exception>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/keyboard.h"
#include "scan/tunesift.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vrk::Console& console = vrk::Console::Standard();
  try {
    vrk::InstallInterruptFlag();
    vrk::TerminalKeys keys;
    int status = vrk::scan::RunTunesift(
        args, console, [&keys] { return vrk::InterruptRequested() || keys.KeyPressed(); });
    console.Flush();
    return status;
  } catch (const std::exception& e) {
    console.Fatal(std::string("Error: Internal error: ") + e.what());
    return 1;
  }
}
