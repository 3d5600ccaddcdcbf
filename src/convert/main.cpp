#include <exception>
#include <string>
#include <vector>

#include "convert/frontend.h"
#include "platform/console.h"
#include "platform/keyboard.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vrk::Console& console = vrk::Console::Standard();
  try {
    vrk::TerminalKeys keys;
    int status = vrk::RunTovrk(args, console, keys);
    console.Flush();
    return status;
  } catch (const std::exception& e) {
    console.Fatal(std::string("Error: Internal error: ") + e.what());
    return 1;
  }
}
