#include "scan/mapped_file.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

namespace vrk::scan {
namespace {

// Where a bus error in this thread's guarded work goes.
thread_local sigjmp_buf* volatile t_guard = nullptr;

void OnBusError(int) {
  if (t_guard != nullptr) siglongjmp(*t_guard, 1);
  // A bus error outside a guarded read is a fault of its own.
  signal(SIGBUS, SIG_DFL);
  raise(SIGBUS);
}

// The handler is the process's: it is set while any thread runs guarded
// work, and the one before comes back when the last of them ends.
std::mutex g_handler_mutex;
int g_guarded = 0;
struct sigaction g_previous {};

void EnterGuard() {
  std::lock_guard lock(g_handler_mutex);
  if (g_guarded++ > 0) return;
  struct sigaction action {};
  action.sa_handler = OnBusError;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &g_previous);
}

void LeaveGuard() {
  std::lock_guard lock(g_handler_mutex);
  if (--g_guarded == 0) sigaction(SIGBUS, &g_previous, nullptr);
}

}  // namespace

MappedFile::MappedFile(const std::string& path) : source_(path) {
  // Without a descriptor to map, every view is empty and blocks are read.
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

MappedFile::~MappedFile() {
  Unmap();
  if (fd_ >= 0) close(fd_);
}

void MappedFile::Unmap() {
  if (map_ != nullptr) munmap(map_, map_length_);
  map_ = nullptr;
  map_length_ = 0;
}

std::span<const uint8_t> MappedFile::View(uint64_t offset, size_t length) {
  Unmap();
  const uint64_t size = source_.Size();
  if (fd_ < 0 || offset >= size) return {};
  if (length > size - offset) length = static_cast<size_t>(size - offset);
  static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t start = offset - offset % page;
  size_t lead = static_cast<size_t>(offset - start);
  void* map = mmap(nullptr, lead + length, PROT_READ, MAP_PRIVATE, fd_, static_cast<off_t>(start));
  if (map == MAP_FAILED) return {};
  map_ = map;
  map_length_ = lead + length;
  return {static_cast<const uint8_t*>(map) + lead, length};
}

bool MappedFile::Guarded(const std::function<void()>& work) {
  // Left also by an exception from `work`.
  struct Scope {
    sigjmp_buf* outer = t_guard;
    Scope() { EnterGuard(); }
    ~Scope() {
      t_guard = outer;
      LeaveGuard();
    }
  } scope;
  sigjmp_buf here;
  volatile bool completed = false;
  if (sigsetjmp(here, 1) == 0) {
    t_guard = &here;
    work();
    completed = true;
  }
  return completed;
}

}  // namespace vrk::scan
