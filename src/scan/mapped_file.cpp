#include "scan/mapped_file.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fatal.h"

namespace vrk::scan {
namespace {

sigjmp_buf* volatile g_guard = nullptr;

void OnBusError(int) {
  if (g_guard != nullptr) siglongjmp(*g_guard, 1);
  // A bus error outside a guarded read is a fault of its own.
  signal(SIGBUS, SIG_DFL);
  raise(SIGBUS);
}

}  // namespace

MappedFile::MappedFile(const std::string& path) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw FatalError("Error: Cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    std::string why = std::strerror(errno);
    close(fd_);
    throw FatalError("Error: Cannot read " + path + ": " + why);
  }
  size_ = static_cast<uint64_t>(st.st_size);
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

size_t MappedFile::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = pread(fd_, out.data() + done, out.size() - done,
                      static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FatalError(std::string("Error: Cannot read the input file: ") + std::strerror(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

std::span<const uint8_t> MappedFile::View(uint64_t offset, size_t length) {
  Unmap();
  if (offset >= size_) return {};
  if (length > size_ - offset) length = static_cast<size_t>(size_ - offset);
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
  struct sigaction action {}, previous {};
  action.sa_handler = OnBusError;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &previous);
  sigjmp_buf here;
  volatile bool completed = false;
  if (sigsetjmp(here, 1) == 0) {
    g_guard = &here;
    work();
    completed = true;
  }
  g_guard = nullptr;
  sigaction(SIGBUS, &previous, nullptr);
  return completed;
}

}  // namespace vrk::scan
