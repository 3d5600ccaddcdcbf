/*
 * Test helpers. Bytes writes little- and big-endian fields at a movable cursor into a buffer that
 * grows with zeros. Convert runs a converter against in-memory source, sink, console and keys,
 * gathers its output, and reads the VRK bytes back when the sink committed. The rest covers file
 * and corpus paths, a temporary directory that cleans up after itself, running a child process
 * with captured output, splitting lines, and measuring a tone's frequency.
 */
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/byte_reader.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "vrk/writer.h"

namespace vrk::test {

// Grows the buffer to pos_ + count if needed, then advances the cursor. Writing inside the buffer
// overwrites what is there. For example, At(10).U16LE on a 4-byte buffer grows it to 12, leaving
// bytes 4..9 zero. The returned pointer is only good until the next Reserve, since resize may
// reallocate.
uint8_t* Bytes::Reserve(size_t count) {
  if (data_.size() < pos_ + count) data_.resize(pos_ + count, 0);
  uint8_t* p = data_.data() + pos_;
  pos_ += count;
  return p;
}

Bytes& Bytes::U8(unsigned v) {
  Reserve(1)[0] = static_cast<uint8_t>(v);
  return *this;
}

Bytes& Bytes::U16LE(unsigned v) {
  uint8_t* p = Reserve(2);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  return *this;
}

Bytes& Bytes::U16BE(unsigned v) {
  uint8_t* p = Reserve(2);
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return *this;
}

Bytes& Bytes::U32LE(uint32_t v) {
  uint8_t* p = Reserve(4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return *this;
}

Bytes& Bytes::U32BE(uint32_t v) {
  uint8_t* p = Reserve(4);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  return *this;
}

Bytes& Bytes::Text(std::string_view text) {
  uint8_t* p = Reserve(text.size());
  std::copy(text.begin(), text.end(), p);
  return *this;
}

// The width wins. Longer text is cut, shorter text is padded with zeros, so "AB" at width 4 gives
// 41 42 00 00.
Bytes& Bytes::Text(std::string_view text, size_t width) {
  uint8_t* p = Reserve(width);
  std::fill(p, p + width, 0);
  std::copy_n(text.begin(), std::min(width, text.size()), p);
  return *this;
}

Bytes& Bytes::Raw(std::span<const uint8_t> bytes) {
  uint8_t* p = Reserve(bytes.size());
  std::copy(bytes.begin(), bytes.end(), p);
  return *this;
}

Bytes& Bytes::Fill(size_t count, uint8_t value) {
  uint8_t* p = Reserve(count);
  std::fill(p, p + count, value);
  return *this;
}

// ok is true only when the sink committed. A FatalError thrown by the converter is caught, its
// text is sent to the console and stored in fatal, and out, err and vrk are collected in either
// case.
Converted Convert(std::span<const uint8_t> module,
                  const std::function<void(Conversion&)>& converter, bool terminal) {
  Converted result;
  StringTextOut out, err;
  Console console(out, err, terminal);
  NoKeys keys;
  MemorySource source(module);
  ByteReader in(source);
  MemorySink sink;
  try {
    VrkWriter writer(sink);
    Conversion conv(in, writer, console, keys);
    converter(conv);
    result.ok = sink.committed();
  } catch (const FatalError& e) {
    // Sends the message through the console as well, so err also holds the fatal line.
    console.Fatal(e.what());
    result.fatal = e.what();
  }
  result.out = out.text();
  result.err = err.text();
  result.vrk = sink.bytes();
  if (result.ok) {
    try {
      result.file = ReadVrk(result.vrk);
    } catch (const VrkFormatError& e) {
      ADD_FAILURE() << "converter wrote an invalid VRK file: " << e.what();
      result.ok = false;
    }
  }
  return result;
}

// Skips the 2-byte length field at the start of the pattern.
std::vector<uint8_t> PatternRows(const Converted& converted, size_t p) {
  const VrkPattern& pattern = converted.file.patterns.at(p);
  return {converted.vrk.begin() + pattern.offset + 2,
          converted.vrk.begin() + pattern.offset + pattern.length};
}

// Appends a 0 end byte after each row, so {{1,2},{}} gives 1 2 0 0.
std::vector<uint8_t> JoinRows(const std::vector<std::vector<uint8_t>>& rows) {
  std::vector<uint8_t> out;
  for (const auto& row : rows) {
    out.insert(out.end(), row.begin(), row.end());
    out.push_back(0);
  }
  return out;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string CorpusDir() { return TOVRK_CORPUS_DIR; }

std::string CorpusPath(std::string_view relative) {
  return CorpusDir() + "/" + std::string(relative);
}

std::vector<std::string> CorpusFiles(std::string_view folder) {
  std::vector<std::string> files;
  std::string dir = CorpusPath(folder);
  std::error_code ec;
  // The error_code overload makes a missing folder give an empty list instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  // Sorted because directory order is unspecified.
  std::sort(files.begin(), files.end());
  return files;
}

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/vrktest.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // mkdtemp fills in the XXXXXX in place; the process aborts if no directory can be made.
  if (mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Reads until end of file or a read error.
std::string Drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

}  // namespace

// The child's output goes to files in a temporary directory instead of pipes, so the parent can
// wait for it to exit without the child blocking on a full pipe. Stdin is /dev/null.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& cwd,
                         uint64_t address_space) {
  CommandResult result;
  TempDir capture;
  std::string out_path = capture / "out", err_path = capture / "err";
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Exit code 127 marks a failed chdir, setrlimit or execv in the child.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    if (address_space != 0) {
      rlimit limit{address_space, address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a path to the program.
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A killed child reports 128 plus the signal number, so SIGSEGV (11) gives 139.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  int out = open(out_path.c_str(), O_RDONLY);
  int err = open(err_path.c_str(), O_RDONLY);
  result.out = Drain(out);
  result.err = Drain(err);
  close(out);
  close(err);
  return result;
}

// A trailing newline adds no empty last line, and "a\n\nb" gives "a", "", "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string TovrkExe() { return TOVRK_TOVRK_EXE; }
std::string VrkinfoExe() { return TOVRK_VRKINFO_EXE; }

double Frequency(const std::vector<float>& pcm, double from, double to, int rate) {
  const size_t begin = static_cast<size_t>(from * rate), end = std::min(pcm.size(), static_cast<size_t>(to * rate));
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = begin + 1; i < end; ++i) {
    if (pcm[i - 1] < 0 && pcm[i] >= 0) {
      // Linear interpolation between the two frames. With -0.25 then 0.75, the crossing falls at
      // i-1 + 0.25.
      const double t = static_cast<double>(i - 1) + pcm[i - 1] / (pcm[i - 1] - pcm[i]);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  // Counts whole periods between the first and last crossing. For example, 5 crossings spanning
  // 100 frames at 44100 Hz give 4 × 44100 / 100 = 1764 Hz.
  return (crossings - 1) * rate / (last - first);
}

}  // namespace vrk::test
