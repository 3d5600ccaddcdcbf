// vrkplay: renders the song of a VRK file to a WAV file.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "play/vrkplay_run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vrk::play::RunVrkplay(args, stdout, stderr, isatty(STDERR_FILENO) != 0);
}
