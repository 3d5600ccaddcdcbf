// Key presses: the scanner's abort test and the MED converter's wait.
//
// Keys are only read when standard input is a terminal; otherwise no key is
// ever pressed and a wait returns at once, so that runs from scripts and
// pipes never stop for input.
#pragma once

namespace vrk {

class KeyInput {
 public:
  virtual ~KeyInput() = default;
  // True when a key press is waiting; the key is consumed.
  virtual bool KeyPressed() = 0;
  // Waits until a key is pressed.
  virtual void WaitKey() = 0;
};

// Never a key (tests, fuzzing, non-interactive runs).
class NoKeys final : public KeyInput {
 public:
  bool KeyPressed() override { return false; }
  void WaitKey() override {}
};

// The process's standard input. On a terminal it switches the terminal to
// unbuffered input without echo for its lifetime, and restores it after.
class TerminalKeys final : public KeyInput {
 public:
  TerminalKeys();
  ~TerminalKeys() override;
  TerminalKeys(const TerminalKeys&) = delete;
  TerminalKeys& operator=(const TerminalKeys&) = delete;

  bool interactive() const { return interactive_; }
  bool KeyPressed() override;
  void WaitKey() override;

 private:
  bool interactive_ = false;
  bool raw_ = false;
};

// Ctrl-C as a request to stop: after InstallInterruptFlag, SIGINT only sets a
// flag that InterruptRequested reports.
void InstallInterruptFlag();
bool InterruptRequested();

}  // namespace vrk
