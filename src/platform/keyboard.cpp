#include "platform/keyboard.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/signals.h"

namespace vrk {
namespace {

termios g_saved_mode;
volatile std::sig_atomic_t g_raw = 0;  // the terminal is in our mode

// Also called by a signal handler before the program ends: tcsetattr is
// safe there.
void RestoreMode() {
  if (g_raw) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
}

// Unbuffered input without echo; Ctrl-C and Ctrl-Z keep their signals.
void EnterRawMode() {
  termios mode = g_saved_mode;
  mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0) g_raw = 1;
}

// Ctrl-Z: the terminal gets its mode back before the process stops, and our
// mode again when it continues in the foreground.
void OnTerminalStop(int) {
  const int saved_errno = errno;
  RestoreMode();
  const bool was_raw = g_raw != 0;
  g_raw = 0;
  signal(SIGTSTP, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGTSTP);
  // Continued.
  struct sigaction action {};
  action.sa_handler = OnTerminalStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTSTP, &action, nullptr);
  if (was_raw && InForegroundOfTerminal(STDIN_FILENO)) EnterRawMode();
  errno = saved_errno;
}

bool ReadOneKey(std::string& pending) {
  char buffer[64];
  ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
  if (n <= 0) return false;
  pending.append(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace

bool InForegroundOfTerminal(int fd) {
  if (isatty(fd) != 1) return false;
  const pid_t group = tcgetpgrp(fd);
  return group >= 0 && group == getpgrp();
}

std::optional<int> TakeKey(std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  const unsigned char first = static_cast<unsigned char>(bytes[0]);
  if (first != 0x1B || bytes.size() == 1) {
    bytes.erase(0, 1);
    return first;
  }
  // ESC [ or ESC O, then parameters (digits, ';') and a final letter.
  if (bytes[1] != '[' && bytes[1] != 'O') {
    bytes.erase(0, 1);
    return kKeyEscape;
  }
  size_t end = 2;
  while (end < bytes.size() && ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == ';')) ++end;
  if (end == bytes.size()) {  // cut short: take what came
    bytes.clear();
    return kKeyEscape;
  }
  const char final_byte = bytes[end];
  bytes.erase(0, end + 1);
  switch (final_byte) {
    case 'A': return kKeyUp;
    case 'B': return kKeyDown;
    case 'C': return kKeyRight;
    case 'D': return kKeyLeft;
    default: return kKeyEscape;
  }
}

TerminalKeys::TerminalKeys() {
  interactive_ = InForegroundOfTerminal(STDIN_FILENO);
  if (!interactive_) return;
  if (tcgetattr(STDIN_FILENO, &g_saved_mode) != 0) return;
  static const bool restored_at_signal_end = (AtSignalEnd(RestoreMode), true);
  (void)restored_at_signal_end;
  struct sigaction action {};
  action.sa_handler = OnTerminalStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTSTP, &action, nullptr);
  EnterRawMode();
  // Keys typed before the program ran are not meant for it.
  tcflush(STDIN_FILENO, TCIFLUSH);
}

TerminalKeys::~TerminalKeys() {
  if (!interactive_) return;
  signal(SIGTSTP, SIG_DFL);
  RestoreMode();
  g_raw = 0;
}

bool TerminalKeys::KeyPressed() { return NextKey().has_value(); }

std::optional<int> TerminalKeys::NextKey() {
  if (!interactive_) return std::nullopt;
  if (pending_.empty()) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, 0) != 1 || (fd.revents & POLLIN) == 0) return std::nullopt;
    if (!ReadOneKey(pending_)) return std::nullopt;
  }
  return TakeKey(pending_);
}

void TerminalKeys::WaitKey() {
  if (!interactive_) return;
  pending_.clear();
  for (;;) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    int r = poll(&fd, 1, -1);
    if (r < 0 && errno == EINTR) {
      if (StopRequested()) return;
      continue;
    }
    if (r == 1) ReadOneKey(pending_);
    pending_.clear();
    return;
  }
}

}  // namespace vrk
