// A file searched through views of the page cache: no copy into a buffer,
// which halves the cost of reading a large file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/files.h"

namespace vrk::scan {

class MappedFile final : public InputSource {
 public:
  // Throws FatalError when the file cannot be opened.
  explicit MappedFile(const std::string& path);
  ~MappedFile() override;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  uint64_t Size() const override { return source_.Size(); }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    return source_.ReadAt(offset, out);
  }

  // The bytes [offset, offset + length), cut at the end of the file, valid
  // until the next call. Empty when the file cannot be mapped (then ReadAt
  // still works).
  std::span<const uint8_t> View(uint64_t offset, size_t length);

  // Runs `work`, which reads views. A file that shrinks while it is mapped
  // takes the pages behind its new end away; reading them raises a bus
  // error, which here ends `work` early and makes Guarded return false.
  // Threads may run guarded work at the same time, each its own.
  static bool Guarded(const std::function<void()>& work);

 private:
  void Unmap();

  FileSource source_;  // reads outside the views
  int fd_ = -1;        // the file again, for mapping
  void* map_ = nullptr;
  size_t map_length_ = 0;
};

}  // namespace vrk::scan
