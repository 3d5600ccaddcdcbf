// A progress line on standard error for work that takes a while: done and
// total, the rate, the time left. Drawn only when standard error is a
// terminal, first after a second of work (short work shows nothing),
// redrawn at most a few times a second, and taken away before any other
// text is printed and at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vrk {

class ProgressLine {
 public:
  enum class Unit { kFiles, kBytes };

  // With `wanted` unset (one small input, or a run asked to be quiet) the
  // line is never drawn. `first_draw` is how long the work must have gone
  // on before the line shows.
  ProgressLine(bool wanted, Unit unit, uint64_t total,
               std::chrono::milliseconds first_draw = std::chrono::seconds(1));
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void Update(uint64_t done);
  // Takes the line away; the next Update draws it again.
  void Clear();

  // The text of the line, for `done` of `total` after `seconds`.
  static std::string Text(Unit unit, uint64_t done, uint64_t total, double seconds);

 private:
  using Clock = std::chrono::steady_clock;
  void Draw(const std::string& text);

  bool enabled_;
  Unit unit_;
  uint64_t total_;
  Clock::time_point start_;
  std::chrono::milliseconds first_draw_;
  Clock::time_point last_draw_;
  bool drawn_ = false;
};

}  // namespace vrk
