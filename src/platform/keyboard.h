// Key presses: the scanner's abort test, the MED converter's wait and the
// player's keys.
//
// Keys are only read when standard input is a terminal and the process is in
// that terminal's foreground; otherwise no key is ever pressed and a wait
// returns at once, so that runs from scripts, pipes and the background never
// stop for input, and a program in the background never changes the
// terminal's mode.
#pragma once

#include <optional>
#include <string>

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

// Keys as the player knows them: a printable key is its character; the
// arrow keys, which a terminal sends as escape sequences, get codes of
// their own.
enum Key : int {
  kKeyLeft = 0x101,
  kKeyRight = 0x102,
  kKeyUp = 0x103,
  kKeyDown = 0x104,
  kKeyEscape = 0x1B,
};

// Takes the first key off the front of `bytes` (what the terminal sent) and
// returns it; nothing when `bytes` is empty. An escape sequence the player
// does not know is taken whole and returned as kKeyEscape.
std::optional<int> TakeKey(std::string& bytes);

// The process's standard input. On a terminal, in the foreground, it switches
// the terminal to unbuffered input without echo for its lifetime (keys typed
// before that are dropped: only keys pressed while the program runs count),
// and restores it after, also when the process is stopped (Ctrl-Z; the mode
// comes back when it continues in the foreground) or ends by a signal
// (platform/signals restores it before the end).
class TerminalKeys final : public KeyInput {
 public:
  TerminalKeys();
  ~TerminalKeys() override;
  TerminalKeys(const TerminalKeys&) = delete;
  TerminalKeys& operator=(const TerminalKeys&) = delete;

  bool interactive() const { return interactive_; }
  bool KeyPressed() override;
  void WaitKey() override;
  // The next key pressed, if one is waiting.
  std::optional<int> NextKey();

 private:
  bool interactive_ = false;
  std::string pending_;
};

// True when standard input is a terminal and this process is in its
// foreground process group.
bool InForegroundOfTerminal(int fd);

}  // namespace vrk
