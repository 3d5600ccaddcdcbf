/*
 * Builds the player's screen as text and keeps it drawn on a terminal. ViewLines is a pure
 * function of the file, the state and the terminal size, so it can be checked without a terminal.
 * LiveView owns the session: its constructor takes the alternate screen and hides the cursor, and
 * its destructor undoes both. Between those, each Draw reads the terminal size, smooths the meters
 * through shown_peaks_, which carries over from one call to the next, and rewrites the screen from
 * the top.
 */
#include "play/live_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "vrk/cells.h"

namespace vrk::play {

namespace {

// A meter covers 40 dB below full scale.
constexpr double kMeterRange = 40.0;
// Each drawing lets a meter fall by this factor at most, so a short peak
// stays visible.
constexpr float kMeterFall = 0.8f;
// How many rows the view tries to show above the playing row.
constexpr int kRowsBefore = 3;

// Rounds to tenths and clamps negatives to zero. For example 75.36 s is 754 tenths, shown as
// "1:15.4".
std::string Clock(double seconds) {
  const long tenths = std::lround(std::max(seconds, 0.0) * 10);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%ld:%02ld.%ld", tenths / 600, tenths / 10 % 60, tenths % 10);
  return buf;
}

// Stops at the first zero byte and turns unprintable bytes into spaces. Trailing spaces are
// trimmed, and an all-space title becomes empty because npos + 1 wraps to 0.
std::string Title(const VrkFile& file) {
  std::string s;
  for (uint8_t c : file.header.SongTitle) {
    if (c == 0) break;
    s += (c < 32 || c >= 127) ? ' ' : static_cast<char>(c);
  }
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// A bar of `width` characters: '#' for the level, '.' for the rest.
std::string Meter(float peak, size_t width) {
  // For example a peak of 0.1 is -20 dB, giving part = 0.5, which fills 5 of 10 characters. A zero
  // peak maps to -1000 dB, which leaves the bar empty.
  const double db = peak > 0 ? 20.0 * std::log10(static_cast<double>(peak)) : -1000;
  const double part = std::clamp((db + kMeterRange) / kMeterRange, 0.0, 1.0);
  const size_t filled = static_cast<size_t>(std::lround(part * static_cast<double>(width)));
  std::string bar(filled, '#');
  bar.resize(width, '.');
  if (peak > 1.0f) bar.back() = '!';  // beyond full scale, before the limiter
  return bar;
}

// A negative width cuts the line to nothing.
void Cut(std::string& line, int width) {
  if (static_cast<int>(line.size()) > width) line.resize(static_cast<size_t>(std::max(width, 0)));
}

}  // namespace

std::vector<std::string> ViewLines(const VrkFile& file, const ViewState& state, int width,
                                   int height) {
  std::vector<std::string> lines;
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s  (%d of %d)", state.name.c_str(), state.file_number,
                state.file_count);
  lines.emplace_back(buf);
  lines.push_back("Title:    " + Title(file));
  std::snprintf(buf, sizeof buf, "Position: order %d of 0-%zu, pattern %d, row %d", state.order,
                file.orders.size() - 1, state.pattern, state.row);
  lines.emplace_back(buf);
  std::snprintf(buf, sizeof buf, "Time:     %s of %s   volume %+.0f dB%s", Clock(state.seconds).c_str(),
                state.total > 0 ? Clock(state.total).c_str() : "?", state.volume_db,
                state.paused ? "   PAUSED" : "");
  lines.emplace_back(buf);
  if (state.keys) {
    lines.emplace_back("Keys:     space pause, left/right order, +/- volume, n/p file, q quit");
  }
  lines.emplace_back();

  // Columns as vrkinfo draws them: "Row" then " | CELL" per channel.
  const size_t channels = static_cast<size_t>(std::clamp(file.max_channel_used, 0, 32));
  const size_t column = 3 + kCellWidth;
  // For example, with a width of 80 and a column of 15 characters, (80 - 3) / 15 = 5 channels fit.
  const size_t fit = width > 3 ? (static_cast<size_t>(width) - 3) / column : 0;
  const size_t shown = std::min(channels, fit);
  std::string heading = "Row";
  std::string meters = "   ";
  for (size_t c = 0; c < shown; ++c) {
    std::string title = "Channel " + std::to_string(c + 1);
    title.resize(kCellWidth, ' ');
    heading += " | " + title;
    meters += " | " + Meter(state.peaks[c], kCellWidth);
  }
  // The heading ends with a count of the channels left out, such as "+3".
  if (shown < channels) heading += " +" + std::to_string(channels - shown);
  lines.push_back(heading);
  lines.push_back(meters);

  const VrkPattern* pattern =
      state.pattern >= 0 && static_cast<size_t>(state.pattern) < file.patterns.size()
          ? &file.patterns[static_cast<size_t>(state.pattern)]
          : nullptr;
  // The lines left for rows, never fewer than one.
  const int room = std::max(height - static_cast<int>(lines.size()), 1);
  // The playing row keeps kRowsBefore rows above it, or half the room when the room is small. For
  // example a room of 4 gives min(3, 2) = 2, so rows row-2 to row+1 are shown. Rows before 0 or
  // past the end become blank lines, which keeps the playing row in place.
  const int first = state.row - std::min(kRowsBefore, room / 2);
  for (int r = first; r < first + room && pattern != nullptr; ++r) {
    if (r < 0 || r >= static_cast<int>(pattern->rows.size())) {
      lines.emplace_back();
      continue;
    }
    const RowText text = RowCells(pattern->rows[static_cast<size_t>(r)], shown);
    std::snprintf(buf, sizeof buf, "%3d", r);
    std::string line = buf;
    for (const std::string& cell : text.cells) line += " | " + cell;
    line += text.extra;
    // The line is cut before the reverse-video codes are added, so the width counts only visible
    // characters.
    Cut(line, width);
    // The row playing in reverse video.
    if (r == state.row) line = "\x1b[7m" + line + "\x1b[0m";
    lines.push_back(line);
  }
  for (std::string& line : lines) {
    // Lines starting with the reverse-video code were already cut; cutting them again would drop
    // the reset code.
    if (line.rfind("\x1b[7m", 0) != 0) Cut(line, width);
  }
  return lines;
}

LiveView::LiveView(std::FILE* out) : out_(out) {
  // The alternate screen, without a cursor.
  std::fputs("\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J", out_);
  std::fflush(out_);
}

LiveView::~LiveView() {
  std::fputs("\x1b[?25h\x1b[?1049l", out_);
  std::fflush(out_);
}

void LiveView::Draw(const VrkFile& file, const ViewState& state) {
  winsize size{};
  // 80 by 24 is used when the size query fails or reports zero.
  int width = 80, height = 24;
  if (ioctl(fileno(out_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    width = size.ws_col;
    height = size.ws_row;
  }
  ViewState shown = state;
  // Each meter falls by at most 20% per drawing. For example a shown 0.5 with a new peak of 0.1
  // shows max(0.1, 0.4) = 0.4. The copy leaves the caller's state unchanged.
  for (size_t c = 0; c < shown_peaks_.size(); ++c) {
    shown_peaks_[c] = std::max(state.peaks[c], shown_peaks_[c] * kMeterFall);
    shown.peaks[c] = shown_peaks_[c];
  }
  // Drawing starts at the top left and overwrites in place. Each line clears its own rest, and the
  // final clear removes lines left over from a longer screen.
  std::string screen = "\x1b[H";
  for (const std::string& line : ViewLines(file, shown, width, height)) {
    screen += line + "\x1b[K\r\n";
  }
  // The last line break would scroll a full screen.
  if (screen.size() >= 2) screen.resize(screen.size() - 2);
  screen += "\x1b[J";
  std::fputs(screen.c_str(), out_);
  std::fflush(out_);
}

}  // namespace vrk::play
