/*
 * Formats a one-line progress report and keeps it redrawn in place on standard error. The
 * constructor decides once whether anything is drawn: only when wanted and standard error is a
 * terminal. Update throttles by the time since the start and since the last drawing, builds the
 * text with the static Text, and Draw overwrites the line from its start. Clear erases the line,
 * and the destructor calls it, so the line never outlives the object.
 */
#include "platform/progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace vrk {
namespace {

constexpr auto kRedraw = std::chrono::milliseconds(250);

// Divides by 1000 until the value is under 1000 or the unit is TB. For example 1,234,567 gives
// "1.2 MB", while 999 stays whole as "999 B".
std::string Bytes(double bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  size_t u = 0;
  while (bytes >= 1000 && u + 1 < std::size(units)) {
    bytes /= 1000;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return text;
}

// Rounds to whole seconds and adds hours only from an hour up. For example 3725 gives "1:02:05"
// and 125 gives "2:05".
std::string Duration(double seconds) {
  const long long s = std::llround(seconds);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  }
  return text;
}

}  // namespace

ProgressLine::ProgressLine(bool wanted, Unit unit, uint64_t total,
                           std::chrono::milliseconds first_draw)
    : enabled_(wanted && isatty(STDERR_FILENO) == 1),
      unit_(unit),
      total_(total),
      start_(Clock::now()),
      first_draw_(first_draw) {}

ProgressLine::~ProgressLine() { Clear(); }

std::string ProgressLine::Text(Unit unit, uint64_t done, uint64_t total, double seconds) {
  // With no time gone the rate is 0 rather than a division by zero, and the time left is then left
  // out.
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::string text;
  char number[64];
  if (unit == Unit::kFiles) {
    std::snprintf(number, sizeof number, "%llu of %llu files, %.1f files/s",
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                  rate);
    text = number;
  } else {
    text = Bytes(static_cast<double>(done)) + " of " + Bytes(static_cast<double>(total)) + ", " +
           Bytes(rate) + "/s";
  }
  // For example 40 of 100 files after 20 s gives a rate of 2 files/s, so 60 / 2 = 30 s, shown as
  // "0:30 left".
  if (rate > 0 && done < total) {
    text += ", " + Duration(static_cast<double>(total - done) / rate) + " left";
  }
  return text;
}

void ProgressLine::Draw(const std::string& text) {
  // \r to the start, the text, then clear what a longer line left behind.
  std::string line = "\r" + text + "\x1b[K";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressLine::Update(uint64_t done) {
  if (!enabled_) return;
  const Clock::time_point now = Clock::now();
  // Nothing shows before first_draw_ has passed. Once a line is drawn, redraws come at most every
  // 250 ms.
  if (now - start_ < first_draw_ || (drawn_ && now - last_draw_ < kRedraw)) return;
  last_draw_ = now;
  Draw(Text(unit_, done, total_, std::chrono::duration<double>(now - start_).count()));
}

void ProgressLine::Clear() {
  if (!drawn_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
  // The next Update draws at once, so that the line is back right away.
  last_draw_ = Clock::time_point();
}

}  // namespace vrk
