// The vrkplay program as a function: renders a VRK file to a WAV file.
#pragma once

#include <cstdio>
#include <span>
#include <string>

namespace vrk::play {

// args without the program name. Messages go to out (summary, help) and err
// (fatal lines, progress bar when `terminal`). Returns the exit status.
int RunVrkplay(std::span<const std::string> args, std::FILE* out, std::FILE* err, bool terminal);

}  // namespace vrk::play
