// How much unpacking one run may do. Every decoder works against a budget:
// the most bytes one source may decode to, the most bytes and archive
// members a whole run may go through, and how deep containers may nest.
// Reaching a limit stops that piece of work with one warning line naming the
// source and the limit; nothing is ever decoded past it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vrk::unpack {

struct Limits {
  // The most bytes one source (a member, a decoded stream, an unpacked
  // module) may decode to. Real modules stay far below.
  uint64_t source_bytes = 256ull << 20;
  // The most bytes all sources of one run may decode to together.
  uint64_t run_bytes = 2ull << 30;
  // The most archive members one run looks at.
  uint64_t members = 100000;
  // Containers inside containers: the file itself is depth 0, the members of
  // an archive it is depth 1, and so on; a container at this depth is not
  // opened.
  int depth = 4;
  // Decoded bytes held in memory before a source moves to a temporary file.
  uint64_t memory_bytes = 4ull << 20;
  // The most memory one stream decoder may take for its window (xz, lzma,
  // zstd); a stream that needs more is refused.
  uint64_t decoder_memory = 24ull << 20;
};

// Where warning lines go.
using WarnFn = std::function<void(const std::string& line)>;

// The run's account of what was decoded. Shared by everything that unpacks
// during one run.
class Budget {
 public:
  explicit Budget(Limits limits = {}, WarnFn warn = {}) : limits_(limits), warn_(std::move(warn)) {}

  const Limits& limits() const { return limits_; }

  // Takes `count` decoded bytes from the run's allowance; false (with one
  // warning for the whole run) once it is spent.
  bool TakeBytes(uint64_t count);
  // Takes one archive member; false (with one warning for the whole run) once
  // the run has looked at as many as it may.
  bool TakeMember(const std::string& archive);

  bool run_spent() const { return run_spent_; }
  uint64_t decoded() const { return decoded_; }
  uint64_t members() const { return members_; }

  void Warn(const std::string& line) const {
    if (warn_) warn_(line);
  }

 private:
  Limits limits_;
  WarnFn warn_;
  uint64_t decoded_ = 0;
  uint64_t members_ = 0;
  bool run_spent_ = false;
  bool members_spent_ = false;
};

// "256 MiB", "1.5 GiB", "4000 bytes": a limit as the warning lines give it.
std::string SizeText(uint64_t bytes);

}  // namespace vrk::unpack
