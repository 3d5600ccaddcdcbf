#include <termios.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "convert/frontend.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/keyboard.h"
#include "platform/signals.h"

namespace {

// The terminal's keys, taken only when a conversion waits for one and only
// from a terminal this run has in the foreground: a run that never waits,
// or runs in the background, leaves the terminal's mode alone (changing it
// from the background would stop the run). Keys typed before the wait are
// dropped.
class KeysWhenWaited final : public vrk::KeyInput {
 public:
  bool KeyPressed() override { return keys() != nullptr && keys()->KeyPressed(); }
  void WaitKey() override {
    if (keys() != nullptr) keys()->WaitKey();
  }

 private:
  vrk::TerminalKeys* keys() {
    if (!keys_ && isatty(STDIN_FILENO) == 1 && tcgetpgrp(STDIN_FILENO) == getpgrp()) {
      keys_.emplace();
      tcflush(STDIN_FILENO, TCIFLUSH);
    }
    return keys_ ? &*keys_ : nullptr;
  }
  std::optional<vrk::TerminalKeys> keys_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vrk::EndOnSignals();
  vrk::ReportBrokenPipes();
  vrk::Console& console = vrk::Console::Standard();
  int status = 1;
  try {
    KeysWhenWaited keys;
    status = vrk::RunTovrk(args, console, keys);
    console.Flush();
  } catch (const vrk::FatalError& e) {
    console.Fatal(e.what());  // a write to standard output that failed
    status = 1;
  } catch (const std::exception& e) {
    console.Fatal(std::string("Error: Internal error: ") + e.what());
  }
  return vrk::CloseStandardOutput(status);
}
