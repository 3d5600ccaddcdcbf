// Keys as a terminal sends them: single bytes, and the escape sequences of
// the arrow keys, taken one key at a time off what was read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/keyboard.h"

namespace vrk {
namespace {

std::vector<int> Keys(std::string bytes) {
  std::vector<int> keys;
  while (std::optional<int> key = TakeKey(bytes)) keys.push_back(*key);
  EXPECT_TRUE(bytes.empty());
  return keys;
}

TEST(Keyboard, BytesAndEscapeSequencesBecomeKeys) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<int> keys;
  };
  const Case cases[] = {
      {"nothing", "", {}},
      {"plain keys", " q+-", {' ', 'q', '+', '-'}},
      {"arrows", "\x1b[D\x1b[C\x1b[A\x1b[B", {kKeyLeft, kKeyRight, kKeyUp, kKeyDown}},
      {"arrows in application mode", "\x1bOD\x1bOC", {kKeyLeft, kKeyRight}},
      {"a key after an arrow", "\x1b[Cq", {kKeyRight, 'q'}},
      {"arrow with a modifier", "\x1b[1;5C", {kKeyRight}},
      {"unknown sequence taken whole", "\x1b[5~n", {kKeyEscape, 'n'}},
      {"escape alone", "\x1b", {kKeyEscape}},
      {"escape then a letter", "\x1bq", {kKeyEscape, 'q'}},
      {"sequence cut short", "\x1b[1;", {kKeyEscape}},
      {"a byte above 127", "\xe9", {0xE9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Keys(c.bytes), c.keys);
  }
}

}  // namespace
}  // namespace vrk
