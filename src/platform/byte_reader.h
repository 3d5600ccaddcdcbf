// The one way converters read their input: a cursor over an InputSource that
// cannot read past the end. Every read that would pass the end throws a
// FatalError naming what was being read ("Error: Pattern reaches past the
// end of the file!"); the name comes from the innermost ReadScope.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"

namespace vrk {

class ByteReader {
 public:
  explicit ByteReader(InputSource& source);
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  uint64_t Size() const { return size_; }
  uint64_t Tell() const { return position_; }
  uint64_t Remaining() const { return size_ - position_; }
  bool CanRead(uint64_t count) const { return count <= size_ - position_; }

  // Moves to an absolute offset; an offset past the end is a fatal error
  // (the end itself is allowed).
  void Seek(uint64_t offset);
  void Skip(uint64_t count);

  uint8_t U8();
  uint16_t U16LE();
  uint16_t U16BE();
  uint32_t U32LE();
  uint32_t U32BE();

  // Fills out completely, or throws.
  void Read(std::span<uint8_t> out);
  std::vector<uint8_t> ReadVector(size_t count);
  // Reads what is there, up to out.size() bytes; for sample data, which may
  // end early without stopping the conversion.
  size_t ReadSome(std::span<uint8_t> out);

  // Bytes at an absolute offset without moving the cursor; fewer (down to
  // none) near the end.
  size_t PeekAt(uint64_t offset, std::span<uint8_t> out);

  // Throws the fatal error of the current scope.
  [[noreturn]] void Fail() const;
  const char* what() const { return what_; }

 private:
  friend class ReadScope;
  void Require(uint64_t count) const {
    if (count > size_ - position_) Fail();
  }
  const uint8_t* Fetch(size_t count);  // count <= kWindow, bounds checked

  static constexpr size_t kWindow = 64 * 1024;

  InputSource& source_;
  uint64_t size_;
  uint64_t position_ = 0;
  std::vector<uint8_t> window_;
  uint64_t window_start_ = 0;
  size_t window_size_ = 0;
  const char* what_ = "Module header";
};

// Names what is being read for as long as it lives.
class ReadScope {
 public:
  ReadScope(ByteReader& reader, const char* what) : reader_(reader), saved_(reader.what_) {
    reader.what_ = what;
  }
  ~ReadScope() { reader_.what_ = saved_; }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  ByteReader& reader_;
  const char* saved_;
};

}  // namespace vrk
