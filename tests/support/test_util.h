// Helpers shared by the tests: fixtures built byte by byte, in-memory
// conversions checked by the VRK reader, corpus files.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/conversion.h"
#include "vrk/reader.h"

namespace vrk::test {

// Builds a binary fixture. Writes past the end grow the buffer with zeros.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(size_t size) : data_(size, 0) {}

  Bytes& At(size_t offset) { pos_ = offset; return *this; }
  size_t pos() const { return pos_; }
  Bytes& U8(unsigned v);
  Bytes& U16LE(unsigned v);
  Bytes& U16BE(unsigned v);
  Bytes& U32LE(uint32_t v);
  Bytes& U32BE(uint32_t v);
  Bytes& Text(std::string_view text);                 // the bytes of text
  Bytes& Text(std::string_view text, size_t width);   // padded with zeros to width
  Bytes& Raw(std::span<const uint8_t> bytes);
  Bytes& Fill(size_t count, uint8_t value);

  std::vector<uint8_t>& data() { return data_; }
  const std::vector<uint8_t>& data() const { return data_; }
  size_t size() const { return data_.size(); }
  operator std::span<const uint8_t>() const { return data_; }

 private:
  uint8_t* Reserve(size_t count);
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

struct Converted {
  bool ok = false;            // finished with a complete VRK file
  std::string fatal;          // the fatal line, when it stopped
  std::string out;            // standard output text
  std::string err;            // warnings and fatal lines
  std::vector<uint8_t> vrk;   // the file written (also when it stopped)
  VrkFile file;               // read back and checked when ok
};

// Runs one converter on bytes in memory with a non-terminal console. When
// the converter finishes, its output must pass ReadVrk (a failure is
// reported through GoogleTest).
Converted Convert(std::span<const uint8_t> module,
                  const std::function<void(Conversion&)>& converter, bool terminal = false);

// The bytes of pattern p of a converted file behind its length field.
std::vector<uint8_t> PatternRows(const Converted& converted, size_t p);

// Rows given without their end byte, joined as a pattern holds them.
std::vector<uint8_t> JoinRows(const std::vector<std::vector<uint8_t>>& rows);

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// The frequency of a tone from the upward zero crossings of `pcm` in
// [from, to) seconds, each crossing placed between its two frames; 0 with
// fewer than two crossings.
double Frequency(const std::vector<float>& pcm, double from, double to, int rate = 44100);

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes);

// Paths of the real-module corpus.
std::string CorpusDir();
std::string CorpusPath(std::string_view relative);
// Files of a corpus folder, sorted; empty when the corpus is missing.
std::vector<std::string> CorpusFiles(std::string_view folder);

// A fresh empty directory for a test; removed by the test's end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Runs a command; returns its exit status (128 + signal when killed) and
// what it printed. A nonzero address_space caps the command's address space
// (RLIMIT_AS) at that many bytes.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};
CommandResult RunCommand(const std::vector<std::string>& argv, const std::string& cwd = {},
                         uint64_t address_space = 0);

// The built programs.
std::string TovrkExe();
std::string VrkinfoExe();

}  // namespace vrk::test
