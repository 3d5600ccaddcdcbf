#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>

namespace vrk {
namespace {

constexpr int kSlots = 64;
constexpr size_t kPathBytes = 4096;

// A slot is claimed (1), filled, then published (2); the handler only reads
// published slots. Paths are copied in, so the handler never touches memory
// that the program might be freeing.
std::atomic<int> g_state[kSlots];
char g_paths[kSlots][kPathBytes];

constexpr int kRestorers = 8;
std::atomic<void (*)()> g_restorers[kRestorers];

enum Catch : int { kEnd, kStopOnInterrupt, kStopOnAll };
std::atomic<int> g_catch{kEnd};
std::atomic<int> g_stop_signal{0};  // the signal that asked to stop

void Cleanup() {
  for (int i = 0; i < kSlots; ++i) {
    if (g_state[i].load() == 2) unlink(g_paths[i]);
  }
  for (int i = 0; i < kRestorers; ++i) {
    if (void (*restore)() = g_restorers[i].load()) restore();
  }
}

[[noreturn]] void EndBy(int signal) {
  Cleanup();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal);
  _exit(128 + signal);  // not reached: the default action ends the program
}

void OnSignal(int signal) {
  const int mode = g_catch.load();
  const bool stops = mode == kStopOnAll || (mode == kStopOnInterrupt && signal == SIGINT);
  int none = 0;
  if (stops && g_stop_signal.compare_exchange_strong(none, signal)) return;
  EndBy(signal);
}

void Install(Catch mode) {
  g_catch = mode;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    sigaction(signal, nullptr, &old);
    // A signal the shell told us to ignore (a background job's SIGINT)
    // stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
  }
}

}  // namespace

void EndOnSignals() { Install(kEnd); }

void StopOnInterrupt() { Install(kStopOnInterrupt); }

void StopOnSignals() { Install(kStopOnAll); }

bool StopRequested() { return g_stop_signal.load() != 0; }

void EndByInterrupt() { EndBy(SIGINT); }

void EndIfStopped() {
  if (const int signal = g_stop_signal.load()) EndBy(signal);
}

HalfWrittenFile::HalfWrittenFile(const std::string& path) {
  if (path.size() >= kPathBytes) return;
  for (int i = 0; i < kSlots; ++i) {
    int free = 0;
    if (g_state[i].compare_exchange_strong(free, 1)) {
      std::memcpy(g_paths[i], path.c_str(), path.size() + 1);
      g_state[i].store(2);
      slot_ = i;
      return;
    }
  }
}

HalfWrittenFile::~HalfWrittenFile() {
  if (slot_ >= 0) g_state[slot_].store(0);
}

void AtSignalEnd(void (*restore)()) {
  for (int i = 0; i < kRestorers; ++i) {
    void (*none)() = nullptr;
    if (g_restorers[i].compare_exchange_strong(none, restore)) return;
  }
}

void ReportBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace vrk
