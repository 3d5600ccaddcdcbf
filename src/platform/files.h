// Files: finding a name on a case-sensitive file system, random-access input
// and the output that only appears once it is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vrk {

class HalfWrittenFile;

// The last component of a path (the text behind the last '/').
std::string_view BaseName(std::string_view path);

// Finds a regular file by name: the name itself when such a file exists,
// else a file in the same directory whose name matches the last component
// ignoring case (the first in byte order when there are several). Returns the
// path to open, or nothing.
std::optional<std::string> FindFile(const std::string& name);

// True when both names exist and are the same file.
bool SameFile(const std::string& a, const std::string& b);

// For a name that exists but is no regular file (a directory, a pipe, a
// device): throws the error line that says so, "Error: Cannot read NAME: Is a
// directory". Returns for a regular file and for a name that does not exist.
void RejectNonFile(const std::string& name);

// The whole of a regular file; throws FatalError naming the file and the
// reason when it cannot be read.
std::vector<uint8_t> ReadWholeFile(const std::string& path);

// Random-access input.
class InputSource {
 public:
  virtual ~InputSource() = default;
  virtual uint64_t Size() const = 0;
  // Reads up to out.size() bytes at offset; returns how many were read
  // (fewer only at the end of the input).
  virtual size_t ReadAt(uint64_t offset, std::span<uint8_t> out) = 0;
};

class MemorySource final : public InputSource {
 public:
  explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
  uint64_t Size() const override { return data_.size(); }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> out) override;

 private:
  std::span<const uint8_t> data_;
};

// A regular file. Its first bytes (all of a small file) are read once, when
// it is opened, and every later read of them is served from memory: a
// recognition and a conversion look at a module's header many times over.
class FileSource final : public InputSource {
 public:
  // How much of a name is known before it is opened.
  enum class Known {
    kName,         // only the name: a folder, a pipe or a device is refused
                   // before anything is opened (opening some has effects)
    kRegularFile,  // a walk saw a regular file there: opened straight away
  };
  // Throws FatalError when the file cannot be opened, or is no regular file.
  explicit FileSource(const std::string& path, Known known = Known::kName);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> out) override;

  static constexpr size_t kHeadBytes = 64 * 1024;

 private:
  size_t ReadFromFile(uint64_t offset, std::span<uint8_t> out);

  int fd_ = -1;
  uint64_t size_ = 0;
  std::unique_ptr<uint8_t[]> head_;
  size_t head_size_ = 0;  // bytes of head_ read
};

// Output written forward, with writes back into what was written before
// (the header goes to offset 0 last), and a commit that makes it final.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual uint64_t Position() const = 0;
  virtual void Seek(uint64_t offset) = 0;  // forward writing goes on from here
  virtual void Write(std::span<const uint8_t> data) = 0;
  virtual void WriteAt(uint64_t offset, std::span<const uint8_t> data) = 0;
  virtual void Commit() = 0;
  // False for an output whose bytes are gone once written (a pipe): it takes
  // writes behind what it sent, but none back into it.
  virtual bool CanWriteBack() const { return true; }
};

class MemorySink final : public OutputSink {
 public:
  uint64_t Position() const override { return position_; }
  void Seek(uint64_t offset) override;
  void Write(std::span<const uint8_t> data) override;
  void WriteAt(uint64_t offset, std::span<const uint8_t> data) override;
  void Commit() override { committed_ = true; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  bool committed() const { return committed_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t position_ = 0;
  bool committed_ = false;
};

// What a commit does when the name is taken by then.
enum class CommitRule {
  kReplace,    // the new file replaces the old one whole
  kNoReplace,  // the old one stays and the commit throws OutputExists
};

// A file that appears under its name only when committed. The bytes go to an
// unnamed temporary file in the target's directory; Commit gives it the name
// in one step: under kReplace replacing any file of that name whole, under
// kNoReplace only if the name is free at that moment, so that of two runs
// racing for one new name exactly one wins. Without a commit (a fatal error,
// a crash, a kill) the name keeps what it held before and no temporary file
// is left behind.
class AtomicOutputFile final : public OutputSink {
 public:
  // Throws FatalError when the directory cannot take the file.
  // `make_folder`, when given, is called when the directory is missing (it
  // may throw), and the file is tried once more: a folder made only when
  // needed costs nothing for every file that goes into it after the first.
  explicit AtomicOutputFile(std::string path, CommitRule rule = CommitRule::kReplace,
                            const std::function<void()>& make_folder = {});
  ~AtomicOutputFile() override;
  AtomicOutputFile(const AtomicOutputFile&) = delete;
  AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;

  uint64_t Position() const override { return position_; }
  void Seek(uint64_t offset) override;
  void Write(std::span<const uint8_t> data) override;
  void WriteAt(uint64_t offset, std::span<const uint8_t> data) override;
  void Commit() override;

 private:
  void FlushBuffer();
  void WriteFully(uint64_t offset, std::span<const uint8_t> data);
  void CommitNew();
  void Committed();
  int OpenTemporary(const std::string& dir);

  std::string path_;
  CommitRule rule_;
  std::string temp_path_;  // set only when the unnamed form is not available
  // A named temporary file, removed when a signal ends the program.
  std::unique_ptr<HalfWrittenFile> half_written_;
  int fd_ = -1;
  bool committed_ = false;
  uint64_t position_ = 0;
  uint64_t buffer_start_ = 0;  // file offset of buffer_[0]
  uint64_t buffered_end_ = 0;  // end of the bytes written into the buffer
  uint64_t file_end_ = 0;      // end of what went to the file so far
  std::vector<uint8_t> buffer_;
};

// An output that is not a regular file (a pipe, a terminal, a device,
// standard output), written straight through: no temporary file, no rename.
// Bytes written in order from the start go out at once; bytes written ahead
// of that (a header filled in last) wait in anonymous memory until the gap is
// filled or the output is committed. Without a commit nothing more is sent.
//
// A descriptor open on a regular file (standard output sent to a file) can
// be rewound: its bytes go to their places from where the descriptor stood,
// writes back included, and the commit leaves the descriptor behind the end.
class StreamOutput final : public OutputSink {
 public:
  // Takes over fd; `name` is used in error lines.
  StreamOutput(int fd, std::string name);
  ~StreamOutput() override;
  StreamOutput(const StreamOutput&) = delete;
  StreamOutput& operator=(const StreamOutput&) = delete;

  uint64_t Position() const override { return position_; }
  void Seek(uint64_t offset) override { position_ = offset; }
  void Write(std::span<const uint8_t> data) override;
  void WriteAt(uint64_t offset, std::span<const uint8_t> data) override;
  void Commit() override;
  bool CanWriteBack() const override { return rewindable_; }

 private:
  void Send(std::span<const uint8_t> data);
  void Hold(uint64_t offset, std::span<const uint8_t> data);

  int fd_;
  std::string name_;
  bool rewindable_ = false;  // a regular file, written in place from base_
  uint64_t base_ = 0;
  int held_fd_ = -1;      // anonymous memory file of the bytes held back
  uint64_t sent_ = 0;     // bytes sent so far
  uint64_t held_end_ = 0; // end of the bytes held back
  uint64_t position_ = 0;
};

// How an output name is written.
enum class OutputKind {
  kFile,            // a regular file, new or replaced atomically, at `path`
  kStream,          // not a regular file: written straight through
  kStandardOutput,  // "-", or a name for one of this process's descriptors
  kDirectory,       // an existing directory
};

struct OutputTarget {
  OutputKind kind = OutputKind::kFile;
  std::string path;     // what to write: for a symbolic link, the file it leads to
  bool exists = false;  // kFile: a file of that name is there and would be replaced
  int descriptor = 1;   // kStandardOutput: the descriptor written to
};

// Decides how the output `name` is written. A symbolic link is followed to
// the file it names, which is then replaced and the link kept. "-" stands for
// standard output when dash_is_standard_output is set.
OutputTarget ResolveOutput(const std::string& name, bool dash_is_standard_output);

// Opens a target that ResolveOutput gave (not a directory); throws
// FatalError naming `shown` when it cannot be opened. `rule` says what the
// commit of a regular file does when the name is taken by then;
// `make_folder` makes a regular file's missing folder (see AtomicOutputFile).
std::unique_ptr<OutputSink> OpenOutput(const OutputTarget& target, const std::string& shown,
                                       CommitRule rule = CommitRule::kReplace,
                                       const std::function<void()>& make_folder = {});

}  // namespace vrk
