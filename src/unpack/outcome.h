// What a decoder made of its input, and the views decoders read through.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/files.h"

namespace vrk::unpack {

struct Outcome {
  enum class Status {
    kComplete,  // the whole stream decoded and checked
    kCorrupt,   // the data is damaged or no such stream; `why` says how
    kLimited,   // a limit of the budget stopped it (already warned about)
  };
  Status status = Status::kComplete;
  std::string why;
  // Bytes of the input the stream took, from its start (as far as known).
  uint64_t packed_size = 0;
  // kCorrupt because the input ended before the stream did, with no error
  // in what was there.
  bool cut = false;

  bool ok() const { return status == Status::kComplete; }
  static Outcome Complete(uint64_t packed) { return {Status::kComplete, {}, packed, false}; }
  static Outcome Corrupt(std::string why, uint64_t packed = 0) {
    return {Status::kCorrupt, std::move(why), packed, false};
  }
  static Outcome Limited(uint64_t packed = 0) { return {Status::kLimited, {}, packed, false}; }
  static Outcome Cut(uint64_t packed) { return {Status::kCorrupt, "the stream ends early", packed, true}; }
};

// Working memory of a decoder that is written before it is read, so it is
// not cleared first (clearing a 64 KiB buffer for every small input was most
// of the work).
class ScratchBuffer {
 public:
  explicit ScratchBuffer(size_t size) : data_(new uint8_t[size == 0 ? 1 : size]), size_(size) {}
  uint8_t* data() { return data_.get(); }
  size_t size() const { return size_; }
  std::span<uint8_t> span() { return {data_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_;
};

// The bytes [start, start + size) of another source, read as a source of
// their own.
class SliceSource final : public InputSource {
 public:
  SliceSource(InputSource& base, uint64_t start, uint64_t size)
      : base_(base), start_(std::min(start, base.Size())),
        size_(std::min(size, base.Size() - start_)) {}
  SliceSource(InputSource& base, uint64_t start) : SliceSource(base, start, UINT64_MAX) {}
  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> out) override {
    if (offset >= size_) return 0;
    if (out.size() > size_ - offset) out = out.first(static_cast<size_t>(size_ - offset));
    return base_.ReadAt(start_ + offset, out);
  }

 private:
  InputSource& base_;
  uint64_t start_;
  uint64_t size_;
};

// A source that owns what it reads from: a slice kept alive with its base.
class OwningSlice final : public InputSource {
 public:
  OwningSlice(std::shared_ptr<InputSource> base, uint64_t start, uint64_t size)
      : base_(std::move(base)), slice_(*base_, start, size) {}
  uint64_t Size() const override { return slice_.Size(); }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> out) override { return slice_.ReadAt(offset, out); }

 private:
  std::shared_ptr<InputSource> base_;
  SliceSource slice_;
};

}  // namespace vrk::unpack
