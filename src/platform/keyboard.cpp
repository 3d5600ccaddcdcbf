#include "platform/keyboard.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace vrk {
namespace {

termios g_saved_mode;
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

bool ReadOneKey() {
  unsigned char c;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) return false;
    return false;
  }
}

}  // namespace

TerminalKeys::TerminalKeys() {
  interactive_ = isatty(STDIN_FILENO) == 1;
  if (!interactive_) return;
  if (tcgetattr(STDIN_FILENO, &g_saved_mode) != 0) return;
  termios mode = g_saved_mode;
  mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  raw_ = tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
}

TerminalKeys::~TerminalKeys() {
  if (raw_) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
}

bool TerminalKeys::KeyPressed() {
  if (!interactive_) return false;
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  if (poll(&fd, 1, 0) != 1 || (fd.revents & POLLIN) == 0) return false;
  return ReadOneKey();
}

void TerminalKeys::WaitKey() {
  if (!interactive_) return;
  for (;;) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    int r = poll(&fd, 1, -1);
    if (r < 0 && errno == EINTR) {
      if (g_interrupted) return;
      continue;
    }
    if (r == 1) {
      ReadOneKey();
      return;
    }
    return;
  }
}

void InstallInterruptFlag() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  // A write to a full pipe or terminal resumes after the signal instead of
  // failing; the flag is looked at between steps anyway.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

bool InterruptRequested() { return g_interrupted != 0; }

}  // namespace vrk
