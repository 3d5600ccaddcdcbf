// Preloaded into a program under test, makes the file system seem to have
// no unnamed temporary files: every open() with O_TMPFILE fails as it does
// there (EOPNOTSUPP). Each refusal appends a line to the file that
// NO_UNNAMED_FILES_LOG names, so that a test can tell the library was in
// the way (a static program, for one, never loads it).
#undef _FORTIFY_SOURCE  // open is defined here, not wrapped
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

using OpenFn = int (*)(const char*, int, ...);

bool Refused(int flags) {
  if ((flags & O_TMPFILE) != O_TMPFILE) return false;
  if (const char* log = getenv("NO_UNNAMED_FILES_LOG")) {
    static OpenFn real_open = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    const int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const char line[] = "refused\n";
      [[maybe_unused]] ssize_t written = write(fd, line, sizeof line - 1);
      close(fd);
    }
  }
  errno = EOPNOTSUPP;
  return true;
}

mode_t ModeOf(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeOf(flags, args);
  va_end(args);
  if (Refused(flags)) return -1;
  static OpenFn real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
  return real(path, flags, mode);
}

// The same function on 64-bit systems.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

}  // extern "C"
