// Decoded bytes, kept where they cost least: in memory while they are few,
// in an unnamed temporary file once they grow past a threshold (the file has
// no name, so nothing is left behind however the run ends). Read back as an
// InputSource, like any file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"
#include "unpack/budget.h"

namespace vrk::unpack {

class Spool final : public InputSource {
 public:
  explicit Spool(uint64_t memory_bytes) : memory_bytes_(memory_bytes) {}
  ~Spool() override;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t offset, std::span<uint8_t> out) override;

  void Append(std::span<const uint8_t> data) { WriteAt(size_, data); }
  // Writes at any offset; a gap before it reads as zeros.
  void WriteAt(uint64_t offset, std::span<const uint8_t> data);
  // Makes the size at least `size`, the new bytes zero.
  void Extend(uint64_t size);
  // True once the bytes live in a temporary file.
  bool spilled() const { return fd_ >= 0; }

 private:
  void Spill(uint64_t needed);

  uint64_t memory_bytes_;
  uint64_t size_ = 0;
  std::vector<uint8_t> memory_;
  int fd_ = -1;
};

// Gathers the output of one decoder under the budget: the most one source
// may hold, and the run's allowance. Once a limit is reached it warns once,
// keeps what came before it and takes nothing more.
class Collector {
 public:
  Collector(Budget& budget, std::string name)
      : budget_(budget), name_(std::move(name)),
        spool_(std::make_shared<Spool>(budget.limits().memory_bytes)) {}

  // Adds decoded bytes; false once a limit is reached (the bytes up to it
  // are kept).
  bool Add(std::span<const uint8_t> data);
  // Whether a source of `size` bytes fits the limit for one source; false
  // with the warning when it does not. Takes nothing.
  bool Fits(uint64_t size);
  // Claims `size` bytes at once for a decoder that knows its output size and
  // writes it out of order; false (with the warning) when that is more than
  // the budget gives.
  bool Claim(uint64_t size);
  Spool& spool() { return *spool_; }
  uint64_t size() const { return spool_->Size(); }
  bool limited() const { return limited_; }
  const std::string& name() const { return name_; }
  Budget& budget() { return budget_; }
  std::shared_ptr<Spool> Take() { return std::move(spool_); }

 private:
  void SourceLimit();

  Budget& budget_;
  std::string name_;
  std::shared_ptr<Spool> spool_;
  bool limited_ = false;
};

}  // namespace vrk::unpack
