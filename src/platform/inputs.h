// The inputs of a run: the names on the command line, with folders walked
// under -r, and "-" for standard input.
//
// An input is a named source of bytes: `shown` is what every line about it
// says. One name on the command line may stand for several inputs (a
// folder; later the members of an archive).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vrk {

struct InputName {
  std::string shown;     // as the lines name it
  std::string path;      // what to open; kStandardInput for standard input
  std::string relative;  // found in a walk: its path below the folder named,
                         // else empty
  bool walked = false;   // found in a walk, not named on the command line
  std::string error;     // a folder of a walk that could not be read: the
                         // error line, for the input that stands in its place
};

inline constexpr const char* kStandardInput = "-";
inline constexpr const char* kStandardInputShown = "standard input";

struct WalkOptions {
  bool recursive = false;  // walk the folders named
  bool follow = false;     // walk symbolic links to folders too
};

// The inputs the words stand for, in order. A word is an input as it is,
// except under -r a folder (or a symbolic link to one, named on the command
// line), which stands for the regular files below it (and for a failing
// input in the place of a folder below it that cannot be read): the names of each
// folder in byte order, a folder's files where its name sorts. A walk takes
// symbolic links to files, and passes over pipes, devices and sockets, and
// symbolic links to folders unless `follow` is set (a link back to a folder
// of the walk is never taken, so that a walk ends).
std::vector<InputName> ExpandInputs(std::span<const std::string> words, const WalkOptions& options);

// A path that reads what standard input holds, from its start: standard
// input itself when it is a regular file, else a temporary file without a
// name that standard input was copied into (on its first call). Throws
// FatalError when it cannot be read or copied.
std::string StandardInputPath();

}  // namespace vrk
