// Pattern rows as text, the way a tracker shows them: one cell per channel,
// every cell of one width, so that the channels line up in columns.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "vrk/reader.h"

namespace vrk {

// A byte as two hexadecimal digits.
std::string HexByte(unsigned value);

// One cell, always kCellWidth characters: note (a * marks the target of a
// tone portamento or a delayed note), sample in hex, then the effect of each
// slot as its sign and parameter. Nothing is "..." in every field.
inline constexpr size_t kCellWidth = 14;
inline constexpr const char* kEmptyCell = "... .. ... ...";
std::string PatternCell(const PatternEvent& event);

// A row over `channels` channels: a cell for each (kEmptyCell where the row
// has no event), and for a channel that has a second event in the row, that
// event behind the row as " +CHANNEL:CELL". Events on channels at or beyond
// `channels` are left out.
struct RowText {
  std::vector<std::string> cells;
  std::string extra;
};
RowText RowCells(const VrkRow& row, size_t channels);

}  // namespace vrk
