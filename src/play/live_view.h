// The player's view on a terminal: the song's title, where it stands (order,
// pattern, row), the time heard and the song's length, a peak meter per
// channel, and the rows around the one playing, drawn as vrkinfo --patterns
// draws them. The view takes the terminal's alternate screen while it is
// open, so that the screen is as it was afterwards.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "vrk/reader.h"

namespace vrk::play {

// What the view shows of the moment being heard.
struct ViewState {
  std::string name;      // the file
  int file_number = 1;   // 1-based, of file_count
  int file_count = 1;
  int order = 0;
  int pattern = 0;
  int row = 0;
  double seconds = 0;    // heard of this file
  double total = 0;      // the song's length; 0 unknown
  double volume_db = 0;  // the listener's change of level
  bool paused = false;
  bool keys = true;  // keys are read: the view names them
  std::array<float, 32> peaks{};  // per channel, 0..1 and beyond
};

// The text of the view for a terminal `width` columns wide and `height`
// lines high: lines without line ends, none longer than `width` (escape
// sequences for the row playing aside). Channels that do not fit the width
// are left out and counted.
std::vector<std::string> ViewLines(const VrkFile& file, const ViewState& state, int width,
                                   int height);

class LiveView {
 public:
  // Draws on `out`, a terminal.
  explicit LiveView(std::FILE* out);
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  void Draw(const VrkFile& file, const ViewState& state);

 private:
  std::FILE* out_;
  std::array<float, 32> shown_peaks_{};  // the meters, falling back slowly
};

}  // namespace vrk::play
