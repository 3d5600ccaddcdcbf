// A module whose own fields contradict each other: no module of its format
// can have them. The converters print it as any fatal line; the scanner takes
// it as "no module here" where a plain FatalError (a table that reaches past
// the end of the input) means "a module cut short".
#pragma once

#include "platform/fatal.h"

namespace vrk::layout {

class LayoutError : public FatalError {
 public:
  using FatalError::FatalError;
};

}  // namespace vrk::layout
