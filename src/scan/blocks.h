// Where a search gets its blocks of the input from: reads into a buffer, or
// views of a mapped file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/fatal.h"
#include "platform/files.h"
#include "scan/mapped_file.h"

namespace vrk::scan {

// Where the search gets its blocks from.
class Blocks {
 public:
  virtual ~Blocks() = default;
  // The bytes [offset, offset + length), cut at the end of the input; valid
  // until the next call.
  virtual std::span<const uint8_t> At(uint64_t offset, size_t length) = 0;
  // Runs the search of one block.
  virtual void Search(const std::function<void()>& work) { work(); }
};

class ReadBlocks final : public Blocks {
 public:
  // The buffer is only taken when the first block is read.
  explicit ReadBlocks(InputSource& input) : input_(input) {}
  std::span<const uint8_t> At(uint64_t offset, size_t length) override {
    if (buffer_.size() < length) buffer_.resize(length);
    size_t got = input_.ReadAt(offset, std::span(buffer_.data(), length));
    return {buffer_.data(), got};
  }

 private:
  InputSource& input_;
  std::vector<uint8_t> buffer_;
};

class MappedBlocks final : public Blocks {
 public:
  explicit MappedBlocks(MappedFile& file) : file_(file), fallback_(file) {}
  std::span<const uint8_t> At(uint64_t offset, size_t length) override {
    std::span<const uint8_t> view = file_.View(offset, length);
    if (view.empty() && offset < file_.Size()) return fallback_.At(offset, length);
    return view;
  }
  void Search(const std::function<void()>& work) override {
    if (!MappedFile::Guarded(work)) throw FatalError("Error: The file changed during the scan!");
  }

 private:
  MappedFile& file_;
  ReadBlocks fallback_;
};

}  // namespace vrk::scan
