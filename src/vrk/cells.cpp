/*
 * Formats pattern events as fixed-width tracker text: PatternCell builds one cell from the note,
 * the instrument and the effect slots, and RowCells places a row's events by channel.
 */
#include "vrk/cells.h"

#include <cstdio>

#include "vrk/effects.h"

namespace vrk {

std::string HexByte(unsigned value) {
  char buf[8];
  // Masking keeps the output to two digits, so a value of 0x1A3 gives "A3".
  std::snprintf(buf, sizeof buf, "%02X", value & 0xFF);
  return buf;
}

std::string PatternCell(const PatternEvent& e) {
  std::string note = e.has_note && e.note != 0 ? NoteName(e.note) : "...";
  // Pads the three-character name to four, so a marked note such as C-3* and an unmarked one take
  // the same width.
  note.resize(4, ' ');
  std::string cell = note + (e.has_note && e.instrument ? HexByte(e.instrument) : "..");
  std::string slots[2] = {"...", "..."};
  for (int i = 0; i < e.effect_count && i < 2; ++i) {
    const EffectEntry& entry = e.effects[i];
    std::string& slot = slots[entry.second_slot ? 1 : 0];
    slot.assign(1, effect::EffectSignOf(entry.code));
    slot += HexByte(entry.param);
  }
  return cell + " " + slots[0] + " " + slots[1];
}

RowText RowCells(const VrkRow& row, size_t channels) {
  RowText text;
  text.cells.assign(channels, kEmptyCell);
  std::vector<bool> taken(channels, false);
  for (const PatternEvent& e : row.events) {
    if (e.channel >= channels) continue;
    if (!taken[e.channel]) {
      text.cells[e.channel] = PatternCell(e);
      taken[e.channel] = true;
    } else {
      // Later events of a channel go behind the row, numbered from 1: a second event on channel 2
      // adds " +3:" and its cell.
      text.extra += " +" + std::to_string(e.channel + 1) + ":" + PatternCell(e);
    }
  }
  return text;
}

}  // namespace vrk
