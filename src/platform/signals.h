// Ending by a signal the way a Unix tool does. Ctrl-C (SIGINT), SIGTERM and
// SIGHUP first remove what the program had half written, then end it by the
// same signal with its default action, so that the shell sees the signal:
// `for f in *; do prog "$f"; done` stops at the first Ctrl-C.
//
// An unnamed temporary file vanishes with the process by itself; a named
// one (a file system without unnamed files, or the moment a finished file
// takes a hidden name before it replaces another) is registered here while
// it exists, and removed by the handler.
#pragma once

#include <string>

namespace vrk {

// The handlers end the program at once, after the cleanup.
void EndOnSignals();

// Like EndOnSignals, except that the first SIGINT only asks the program to
// stop (StopRequested turns true), so that it can say so and clean up in
// its own time; it then calls EndByInterrupt. A second SIGINT ends it at
// once, for a program stuck in a write.
void StopOnInterrupt();
// Like StopOnInterrupt for SIGHUP and SIGTERM as well: the first of any of
// the three asks the program to stop, a second ends it at once. For a
// program that must finish a file's ending or give a device back first.
void StopOnSignals();
bool StopRequested();

// Removes what is registered and ends the program by SIGINT.
[[noreturn]] void EndByInterrupt();
// After the program's own cleanup of a stopped run: removes what is
// registered and ends the program by the signal that asked it to stop.
// Returns when none did.
void EndIfStopped();

// A file to remove when a signal ends the program; the registration ends
// with the object. At most a few dozen at a time (one per output being
// committed); beyond that a file is not registered.
class HalfWrittenFile {
 public:
  explicit HalfWrittenFile(const std::string& path);
  ~HalfWrittenFile();
  HalfWrittenFile(const HalfWrittenFile&) = delete;
  HalfWrittenFile& operator=(const HalfWrittenFile&) = delete;

 private:
  int slot_ = -1;
};

// A function the handlers call before the program ends, such as one that
// gives the terminal back its mode. It must be safe in a signal handler.
void AtSignalEnd(void (*restore)());

// Standard output to a closed pipe is a write error like any other: the
// program reports it and ends with status 1, instead of dying silently by
// SIGPIPE.
void ReportBrokenPipes();

}  // namespace vrk
