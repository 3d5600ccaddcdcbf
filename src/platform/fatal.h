// The one error type of the programs: a fatal condition with the line to print.
#pragma once

#include <stdexcept>
#include <string>

namespace vrk {

// Thrown wherever a run must stop; caught in one place, which prints what()
// as the fatal line and chooses the exit status.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& line) : std::runtime_error(line) {}
};

// An output that was to be new found its name taken when it was committed
// (another run got there first); what() names the file.
class OutputExists : public FatalError {
 public:
  using FatalError::FatalError;
};

}  // namespace vrk
