// An independent read of a source module through libxmp, a player library
// that shares no code with the converters. Tests compare what a conversion
// wrote against what libxmp reads from the same file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vrk::test {

struct XmpEvent {
  int note = 0;  // libxmp's note number: 0 none, 1.. a note (C-0 = 1), 129+ key off/cut/fade
  int ins = 0;   // instrument number from 1, 0 none
  int vol = 0;   // volume column + 1, 0 none
  int fxt = 0, fxp = 0, f2t = 0, f2p = 0;
};

struct XmpSample {
  std::string name;
  int length = 0;  // in sample frames
  int loop_start = 0, loop_end = 0;
  int flags = 0;   // XMP_SAMPLE_* bits
  std::vector<int16_t> data;  // the first `length` frames as libxmp decoded them, signed
};

struct XmpModule {
  bool loaded = false;
  std::string error;
  std::string title;
  std::string type;    // libxmp's format description
  int channels = 0;
  int speed = 0, bpm = 0;
  std::vector<int> orders;
  std::vector<XmpSample> samples;
  std::vector<int> pattern_rows;
  // events[pattern][row][channel]
  std::vector<std::vector<std::vector<XmpEvent>>> events;
  std::string comment;

  // Events with a note (1 to 127) in a pattern.
  int NoteCount(size_t pattern) const;
};

// Loads the module with libxmp. `loaded` is false (with the error) when
// libxmp cannot read it.
XmpModule LoadWithXmp(const std::string& path);

}  // namespace vrk::test
