#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/fatal.h"
#include "platform/signals.h"

namespace vrk {
namespace {

constexpr size_t kOutputBuffer = 256 * 1024;

// The file mode mask, read once as the program starts: reading it means
// setting it, and a moment's other mask would reach the files and folders
// that other threads make meanwhile.
const mode_t kStartMask = [] {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}();

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ErrnoText() { return std::strerror(errno); }

void WriteFullyAt(int fd, uint64_t offset, std::span<const uint8_t> data, const std::string& name) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FatalError("Error: Cannot write " + name + ": " + ErrnoText());
    }
    done += static_cast<size_t>(n);
  }
}

// The hidden name an output takes for a moment before it replaces an existing
// file. It is the same for every run on that output, so a run killed in that
// moment leaves at most this one name, and the next run takes it over.
std::string HiddenName(const std::string& path) {
  return DirectoryOf(path) + "/." + std::string(BaseName(path)) + ".tmp";
}

}  // namespace

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> FindFile(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (IsRegularFile(name)) return name;
  std::string_view base = BaseName(name);
  if (base.empty()) return std::nullopt;
  std::string prefix = name.substr(0, name.size() - base.size());
  DIR* dir = opendir(prefix.empty() ? "." : prefix.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> matches;
  while (dirent* entry = readdir(dir)) {
    if (EqualIgnoringCase(entry->d_name, base)) matches.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::sort(matches.begin(), matches.end());
  for (const std::string& match : matches) {
    std::string path = prefix + match;
    if (IsRegularFile(path)) return path;
  }
  return std::nullopt;
}

namespace {

std::string NonFileLine(const std::string& name, mode_t mode) {
  return "Error: Cannot read " + name + ": " + (S_ISDIR(mode) ? "Is a directory" : "Not a regular file");
}

}  // namespace

void RejectNonFile(const std::string& name) {
  struct stat st {};
  if (name.empty() || stat(name.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
  throw FatalError(NonFileLine(name, st.st_mode));
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  FileSource source(path);
  std::vector<uint8_t> bytes(static_cast<size_t>(source.Size()));
  bytes.resize(source.ReadAt(0, bytes));
  return bytes;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

size_t MemorySource::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  if (offset >= data_.size() || out.empty()) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), data_.size() - offset));
  std::memcpy(out.data(), data_.data() + offset, n);
  return n;
}

FileSource::FileSource(const std::string& path, Known known) {
  // A name that is no regular file (a directory, a pipe) is refused before it
  // is opened: opening a pipe would wait for a writer, and opening a device
  // may do something. Without blocking, a pipe that took the place of a file
  // a walk saw is refused too, once it is open.
  if (known == Known::kName) RejectNonFile(path);
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) throw FatalError("Error: Cannot read " + path + ": " + ErrnoText());
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    std::string why = ErrnoText();
    close(fd_);
    throw FatalError("Error: Cannot read " + path + ": " + why);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd_);
    throw FatalError(NonFileLine(path, st.st_mode));
  }
  size_ = static_cast<uint64_t>(st.st_size);
  const size_t head = static_cast<size_t>(std::min<uint64_t>(size_, kHeadBytes));
  if (size_ > head) posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (head > 0) {
    head_ = std::make_unique_for_overwrite<uint8_t[]>(head);
    try {
      head_size_ = ReadFromFile(0, std::span<uint8_t>(head_.get(), head));
    } catch (...) {
      close(fd_);
      throw;
    }
  }
}

FileSource::~FileSource() {
  if (fd_ >= 0) close(fd_);
}

size_t FileSource::ReadAt(uint64_t offset, std::span<uint8_t> out) {
  if (out.empty()) return 0;
  if (offset >= head_size_) return ReadFromFile(offset, out);
  const size_t have = std::min<size_t>(out.size(), static_cast<size_t>(head_size_ - offset));
  std::memcpy(out.data(), head_.get() + offset, have);
  // A head that is the whole file has nothing behind it to read.
  if (have == out.size() || head_size_ == size_) return have;
  return have + ReadFromFile(offset + have, out.subspan(have));
}

size_t FileSource::ReadFromFile(uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = pread(fd_, out.data() + done, out.size() - done,
                      static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FatalError("Error: Cannot read the input file: " + ErrnoText());
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

void MemorySink::Seek(uint64_t offset) { position_ = offset; }

void MemorySink::Write(std::span<const uint8_t> data) {
  WriteAt(position_, data);
  position_ += data.size();
}

void MemorySink::WriteAt(uint64_t offset, std::span<const uint8_t> data) {
  if (bytes_.size() < offset + data.size()) bytes_.resize(offset + data.size());
  std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<ptrdiff_t>(offset));
}

AtomicOutputFile::AtomicOutputFile(std::string path, CommitRule rule,
                                   const std::function<void()>& make_folder)
    : path_(std::move(path)), rule_(rule) {
  const std::string dir = DirectoryOf(path_);
  fd_ = OpenTemporary(dir);
  if (fd_ < 0 && (errno == ENOENT || errno == ENOTDIR) && make_folder) {
    make_folder();
    fd_ = OpenTemporary(dir);
  }
  if (fd_ < 0) throw FatalError("Error: Cannot create " + path_ + ": " + ErrnoText());
  if (!temp_path_.empty()) {
    half_written_ = std::make_unique<HalfWrittenFile>(temp_path_);
    // mkostemp makes it private; it gets the mode of any new file.
    fchmod(fd_, 0666 & ~kStartMask);
  }
  buffer_.reserve(kOutputBuffer);
}

// An unnamed file in `dir`, or, on a file system without them, a hidden name
// beside the target (temp_path_), removed again unless committed. -1 with
// errno set when neither can be made, or when `dir` is missing.
int AtomicOutputFile::OpenTemporary(const std::string& dir) {
  int fd = -1;
#ifdef O_TMPFILE
  fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  // A missing folder is not a file system without unnamed files (and one
  // that another thread makes meanwhile must not lead to a named file).
  if (fd >= 0 || errno == ENOENT || errno == ENOTDIR) return fd;
#endif
  std::string pattern = dir + "/." + std::string(BaseName(path_)) + ".XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  fd = mkostemp(buf.data(), O_CLOEXEC);
  if (fd >= 0) temp_path_ = buf.data();
  return fd;
}

AtomicOutputFile::~AtomicOutputFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_ && !temp_path_.empty()) unlink(temp_path_.c_str());
}

void AtomicOutputFile::WriteFully(uint64_t offset, std::span<const uint8_t> data) {
  WriteFullyAt(fd_, offset, data, path_);
  file_end_ = std::max(file_end_, offset + data.size());
}

void AtomicOutputFile::FlushBuffer() {
  // Zeros the buffer took at its end for a step forward, with nothing
  // written behind them, are no part of the file.
  const size_t written = static_cast<size_t>(buffered_end_ - buffer_start_);
  if (written > 0) WriteFully(buffer_start_, std::span<const uint8_t>(buffer_).first(written));
  buffer_.clear();
  buffer_start_ = position_;
  buffered_end_ = position_;
}

void AtomicOutputFile::Seek(uint64_t offset) {
  // A step forward over bytes never written (the room a header is written
  // into last) reads as zeros: the buffer takes them, so that the header and
  // what follows it go to the file in one write.
  if (offset > position_ && position_ >= file_end_ &&
      offset - buffer_start_ <= kOutputBuffer) {
    buffer_.resize(static_cast<size_t>(offset - buffer_start_), 0);
    position_ = offset;
    return;
  }
  FlushBuffer();
  position_ = offset;
  buffer_start_ = offset;
  buffered_end_ = offset;
}

void AtomicOutputFile::Write(std::span<const uint8_t> data) {
  if (data.empty()) return;
  if (buffer_.size() + data.size() > kOutputBuffer) {
    FlushBuffer();
    if (data.size() >= kOutputBuffer) {
      WriteFully(position_, data);
      position_ += data.size();
      buffer_start_ = position_;
      buffered_end_ = position_;
      return;
    }
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  position_ += data.size();
  buffered_end_ = position_;
}

void AtomicOutputFile::WriteAt(uint64_t offset, std::span<const uint8_t> data) {
  if (data.empty()) return;
  uint64_t end = offset + data.size();
  if (offset >= buffer_start_ && end <= buffer_start_ + buffer_.size()) {
    std::copy(data.begin(), data.end(),
              buffer_.begin() + static_cast<ptrdiff_t>(offset - buffer_start_));
    buffered_end_ = std::max(buffered_end_, end);
    return;
  }
  FlushBuffer();
  WriteFully(offset, data);
}

void AtomicOutputFile::Committed() {
  committed_ = true;
  half_written_.reset();
  close(fd_);
  fd_ = -1;
}

// Gives the file its name only if the name is free: a link to an existing
// name fails, whoever made it, and so does a rename that must not replace.
void AtomicOutputFile::CommitNew() {
  int result = 0;
  if (temp_path_.empty()) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    result = linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    result = renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system that cannot rename without replacing: a hard link
      // fails on a taken name just the same.
      result = link(temp_path_.c_str(), path_.c_str());
      if (result == 0) unlink(temp_path_.c_str());
    }
  }
  if (result == 0) return Committed();
  if (errno == EEXIST) throw OutputExists("Error: Cannot create " + path_ + ": File exists");
  throw FatalError("Error: Cannot create " + path_ + ": " + ErrnoText());
}

void AtomicOutputFile::Commit() {
  // No fsync: the rename already guarantees that a killed or crashed run
  // leaves the old file or the new one, and syncing every file would make
  // converting a collection of small modules many times slower.
  FlushBuffer();
  if (rule_ == CommitRule::kNoReplace) return CommitNew();
  if (temp_path_.empty()) {
    std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    // A new name: the unnamed file takes it in one step, and nothing can be
    // left behind.
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return Committed();
    }
    // An existing file: give the unnamed file the hidden name beside it, then
    // move that over it in one step. A hidden name left by a killed run is
    // replaced.
    temp_path_ = HiddenName(path_);
    for (int attempt = 0;; ++attempt) {
      if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp_path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        half_written_ = std::make_unique<HalfWrittenFile>(temp_path_);
        break;
      }
      if (errno != EEXIST || attempt == 3 || unlink(temp_path_.c_str()) != 0) {
        std::string why = ErrnoText();
        temp_path_.clear();
        throw FatalError("Error: Cannot create " + path_ + ": " + why);
      }
    }
  }
  if (rename(temp_path_.c_str(), path_.c_str()) != 0) {
    std::string why = ErrnoText();
    unlink(temp_path_.c_str());
    temp_path_.clear();
    throw FatalError("Error: Cannot create " + path_ + ": " + why);
  }
  Committed();
}

namespace {

void WriteAll(int fd, std::span<const uint8_t> data, const std::string& name) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FatalError("Error: Cannot write " + name + ": " + ErrnoText());
    }
    done += static_cast<size_t>(n);
  }
}

// The descriptor a name stands for when it lies in this process's own
// descriptor folder (/dev/stdout, /dev/fd/1, /proc/self/fd/1 all lead there):
// such a name is a view of an open descriptor, not a file to replace.
std::optional<int> OwnDescriptor(const std::string& path) {
  std::string_view base = BaseName(path);
  if (base.empty() || base.size() > 6 ||
      !std::all_of(base.begin(), base.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  char resolved[PATH_MAX];
  if (realpath(DirectoryOf(path).c_str(), resolved) == nullptr) return std::nullopt;
  std::string dir = resolved;
  if (dir != "/proc/self/fd" && dir != "/proc/" + std::to_string(getpid()) + "/fd") {
    return std::nullopt;
  }
  return std::stoi(std::string(base));
}

}  // namespace

StreamOutput::StreamOutput(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  struct stat st {};
  const int flags = fcntl(fd_, F_GETFL);
  const off_t at = lseek(fd_, 0, SEEK_CUR);
  if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && (flags & O_APPEND) == 0 &&
      at >= 0) {
    rewindable_ = true;
    base_ = static_cast<uint64_t>(at);
  }
}

StreamOutput::~StreamOutput() {
  if (held_fd_ >= 0) close(held_fd_);
  if (fd_ >= 0) close(fd_);
}

void StreamOutput::Send(std::span<const uint8_t> data) {
  WriteAll(fd_, data, name_);
  sent_ += data.size();
}

void StreamOutput::Hold(uint64_t offset, std::span<const uint8_t> data) {
  if (offset < sent_) {
    throw FatalError("Error: Cannot write " + name_ + ": it takes no writes back");
  }
  if (held_fd_ < 0) {
    held_fd_ = memfd_create("held output", MFD_CLOEXEC);
    if (held_fd_ < 0) throw FatalError("Error: Cannot write " + name_ + ": " + ErrnoText());
  }
  WriteFullyAt(held_fd_, offset - sent_, data, name_);
  held_end_ = std::max(held_end_, offset + data.size());
}

void StreamOutput::Write(std::span<const uint8_t> data) {
  if (rewindable_) {
    WriteAt(position_, data);
  } else if (held_end_ == 0 && position_ == sent_) {
    Send(data);
  } else {
    Hold(position_, data);
  }
  position_ += data.size();
}

void StreamOutput::WriteAt(uint64_t offset, std::span<const uint8_t> data) {
  if (rewindable_) {
    WriteFullyAt(fd_, base_ + offset, data, name_);
    sent_ = std::max(sent_, offset + data.size());
  } else if (held_end_ == 0 && offset == sent_) {
    Send(data);
  } else {
    Hold(offset, data);
  }
}

void StreamOutput::Commit() {
  if (rewindable_ && lseek(fd_, static_cast<off_t>(base_ + sent_), SEEK_SET) < 0) {
    throw FatalError("Error: Cannot write " + name_ + ": " + ErrnoText());
  }
  // What was held back goes out in order; a gap never written is zeros.
  std::vector<uint8_t> chunk(64 * 1024);
  uint64_t from = 0;
  const uint64_t held = held_end_ > sent_ ? held_end_ - sent_ : 0;
  while (from < held) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), held - from));
    ssize_t n = pread(held_fd_, chunk.data(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw FatalError("Error: Cannot write " + name_ + ": " + ErrnoText());
    WriteAll(fd_, std::span<const uint8_t>(chunk.data(), static_cast<size_t>(n)), name_);
    from += static_cast<uint64_t>(n);
  }
  sent_ += held;
  held_end_ = 0;
  if (close(fd_) != 0 && errno != EINTR) {
    fd_ = -1;
    throw FatalError("Error: Cannot write " + name_ + ": " + ErrnoText());
  }
  fd_ = -1;
}

OutputTarget ResolveOutput(const std::string& name, bool dash_is_standard_output) {
  OutputTarget target;
  if (name == "-" && dash_is_standard_output) {
    target.kind = OutputKind::kStandardOutput;
    target.path = name;
    return target;
  }
  std::string path = name;
  // Follows symbolic links one by one, so that the file replaced is the one
  // the last link names, in the folder where it lies.
  for (int hop = 0;; ++hop) {
    if (hop == 40) throw FatalError("Error: Cannot write " + name + ": Too many symbolic links");
    if (std::optional<int> fd = OwnDescriptor(path)) {
      target.kind = OutputKind::kStandardOutput;
      target.path = name;
      target.descriptor = *fd;
      return target;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) break;  // new, or an error the open will name
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> link(PATH_MAX + 1);
      ssize_t n = readlink(path.c_str(), link.data(), link.size() - 1);
      if (n <= 0) break;
      std::string to(link.data(), static_cast<size_t>(n));
      path = to[0] == '/' || path.find('/') == std::string::npos ? to : DirectoryOf(path) + "/" + to;
      continue;
    }
    target.path = path;
    if (S_ISDIR(st.st_mode)) {
      target.kind = OutputKind::kDirectory;
    } else if (S_ISREG(st.st_mode)) {
      target.exists = true;
    } else {
      target.kind = OutputKind::kStream;
    }
    return target;
  }
  target.path = path;
  if (!path.empty() && path.back() == '/') {
    // A name that asks for a directory that is not there.
    throw FatalError("Error: Cannot write into " + name + ": No such directory");
  }
  return target;
}

std::unique_ptr<OutputSink> OpenOutput(const OutputTarget& target, const std::string& shown,
                                       CommitRule rule, const std::function<void()>& make_folder) {
  switch (target.kind) {
    case OutputKind::kFile:
      return std::make_unique<AtomicOutputFile>(target.path, rule, make_folder);
    case OutputKind::kStream: {
      int fd = open(target.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) throw FatalError("Error: Cannot write " + shown + ": " + ErrnoText());
      return std::make_unique<StreamOutput>(fd, shown);
    }
    case OutputKind::kStandardOutput: {
      int fd = fcntl(target.descriptor, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) throw FatalError("Error: Cannot write " + shown + ": " + ErrnoText());
      return std::make_unique<StreamOutput>(fd, shown == "-" ? "standard output" : shown);
    }
    case OutputKind::kDirectory:
      break;
  }
  throw FatalError("Error: Cannot write " + shown + ": Is a directory");
}

}  // namespace vrk
