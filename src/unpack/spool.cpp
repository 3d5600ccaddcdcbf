/*
 * Keeps decoded bytes in a vector until a write or extension needs more than memory_bytes_, then
 * copies them once into an unnamed temporary file and frees the vector. After that, every read and
 * write goes through pread and pwrite at explicit offsets. Collector sits in front of a Spool.
 * Before appending, it checks each piece against the per-source limit and the run's byte
 * allowance. Once limited_ is set it refuses everything, and the bytes already appended stay.
 */
#include "unpack/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fatal.h"

namespace vrk::unpack {
namespace {

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// O_TMPFILE makes a file with no name at all. Where the flag or the call is unavailable, mkostemp
// makes a named file and the unlink below removes the name at once, while the open descriptor
// keeps the data.
int OpenUnnamedFile() {
  std::string dir = TempDirectory();
#ifdef O_TMPFILE
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string pattern = dir + "/.unpack.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd2 = mkostemp(name.data(), O_CLOEXEC);
  if (fd2 < 0) {
    throw FatalError("Error: Cannot create a temporary file in " + dir + ": " + std::strerror(errno));
  }
  unlink(name.data());
  return fd2;
}

// pwrite may write fewer bytes than asked, so the loop resumes at offset + done. EINTR retries the
// call; any other error is fatal.
void WriteFully(int fd, uint64_t offset, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FatalError(std::string("Error: Cannot write a temporary file: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

Spool::~Spool() {
  if (fd_ >= 0) close(fd_);
}

// Spills at most once, and only when the size needed passes memory_bytes_. For example, with a 1
// MiB threshold, a write ending at 1 MiB + 1 moves everything to the file.
void Spool::Spill(uint64_t needed) {
  if (fd_ >= 0 || needed <= memory_bytes_) return;
  fd_ = OpenUnnamedFile();
  WriteFully(fd_, 0, memory_);
  // Swapping with an empty vector releases the capacity, which clear() would keep.
  std::vector<uint8_t>().swap(memory_);
}

void Spool::Extend(uint64_t size) {
  if (size <= size_) return;
  Spill(size);
  if (fd_ >= 0) {
    // Growing the file by ftruncate leaves the new bytes as a hole that reads back as zeros.
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      throw FatalError(std::string("Error: Cannot write a temporary file: ") + std::strerror(errno));
    }
  } else {
    memory_.resize(static_cast<size_t>(size));
  }
  size_ = size;
}

void Spool::WriteAt(uint64_t offset, std::span<const uint8_t> data) {
  if (data.empty()) return;
  uint64_t end = offset + data.size();
  Spill(end);
  if (fd_ >= 0) {
    // Zeros appended to the file are left as a hole: a run of them (what a
    // decompression bomb is made of) costs no writing.
    bool zeros = offset >= size_ && data.front() == 0 &&
                 std::memcmp(data.data(), data.data() + 1, data.size() - 1) == 0;
    // The memcmp compares each byte with the one after it, so with a zero first byte it is equal
    // only when every byte is zero. size_ still grows below, so the skipped range reads back as
    // zeros.
    if (!zeros) WriteFully(fd_, offset, data);
  } else {
    if (memory_.size() < end) {
      if (memory_.capacity() < end) {
        // Capacity doubles but never past memory_bytes_. For example, capacity 4096 and end 5000
        // reserve 8192 when the threshold allows it.
        memory_.reserve(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(end, memory_.capacity() * 2), memory_bytes_)));
      }
      memory_.resize(static_cast<size_t>(end));
    }
    std::memcpy(memory_.data() + offset, data.data(), data.size());
  }
  size_ = std::max(size_, end);
}

size_t Spool::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  if (offset >= size_ || out.empty()) return 0;
  // Copies only the bytes that exist: size 100, offset 90 and a 32-byte buffer give n = 10.
  size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size_ - offset));
  if (fd_ < 0) {
    std::memcpy(out.data(), memory_.data() + offset, n);
    return n;
  }
  size_t done = 0;
  while (done < n) {
    ssize_t got = pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FatalError(std::string("Error: Cannot read a temporary file: ") + std::strerror(errno));
    }
    if (got == 0) {
      // A hole at the end of a file extended by ftruncate reads as zeros.
      std::memset(out.data() + done, 0, n - done);
      break;
    }
    done += static_cast<size_t>(got);
  }
  return n;
}

void Collector::SourceLimit() {
  limited_ = true;
  budget_.Warn("Warning: " + name_ + ": stopped after " + SizeText(budget_.limits().source_bytes) +
               ", the most one source may decode!");
}

bool Collector::Add(std::span<const uint8_t> data) {
  if (limited_) return false;
  // Example: limit 10, 8 bytes held, a 5-byte piece. 2 bytes are kept, the warning is given and
  // Add returns false.
  const uint64_t room = budget_.limits().source_bytes - spool_->Size();
  bool over = data.size() > room;
  if (over) data = data.first(static_cast<size_t>(room));
  // The run's allowance is exhausted here. limited_ stops further additions, but SourceLimit's
  // warning is not given for this case.
  if (!budget_.TakeBytes(data.size())) {
    limited_ = true;
    return false;
  }
  spool_->Append(data);
  if (over) SourceLimit();
  return !over;
}

bool Collector::Fits(uint64_t size) {
  if (limited_) return false;
  if (size > budget_.limits().source_bytes) {
    budget_.Warn("Warning: " + name_ + ": not unpacked: it would be " + SizeText(size) + ", more than the " +
                 SizeText(budget_.limits().source_bytes) + " one source may decode!");
    limited_ = true;
    return false;
  }
  return true;
}

// Takes the whole size from the budget up front, then extends the spool with zeros so a decoder
// can WriteAt any offset inside it.
bool Collector::Claim(uint64_t size) {
  if (!Fits(size)) return false;
  if (!budget_.TakeBytes(size)) {
    limited_ = true;
    return false;
  }
  spool_->Extend(size);
  return true;
}

}  // namespace vrk::unpack
