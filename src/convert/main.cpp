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

// The terminal's keys, taken only when a conversion waits for one: a run
// that never waits leaves the terminal's mode alone.
class KeysWhenWaited final : public vrk::KeyInput {
 public:
  bool KeyPressed() override { return keys().KeyPressed(); }
  void WaitKey() override { keys().WaitKey(); }

 private:
  vrk::TerminalKeys& keys() {
    if (!keys_) keys_.emplace();
    return *keys_;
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
