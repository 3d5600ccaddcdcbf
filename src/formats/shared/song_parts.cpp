/*
 * Turns source cells into pattern events, trims blank padding from text fields, and adds the empty
 * pattern that absent patterns share. Callers run RedirectMissingOrders before writing the orders.
 * They call WriteMissingPattern after the last converted pattern, so the added one lands at index
 * pattern_max + 1.
 */
#include "formats/shared/song_parts.h"

#include "vrk/pattern.h"

namespace vrk {

PatternEvent CellEvent(const CellFields& cell, int channel, VolumeSlot volume_slot) {
  PatternEvent event;
  event.channel = static_cast<uint8_t>(channel);
  if (cell.note != 0 || cell.instrument != 0) event.SetNote(cell.note, cell.instrument);
  bool volume_first = volume_slot == VolumeSlot::kFirst;
  if (volume_first && cell.volume_code != 0) event.AddEffect(cell.volume_code, cell.volume, false);
  // The effect takes whichever slot the volume leaves: the second when the volume goes first, the
  // first otherwise.
  if (cell.effect != 0) event.AddEffect(cell.effect, cell.param, volume_first);
  if (!volume_first && cell.volume_code != 0) event.AddEffect(cell.volume_code, cell.volume, true);
  return event;
}

std::span<const uint8_t> WithoutTrailingBlanks(std::span<const uint8_t> text) {
  size_t n = text.size();
  while (n > 0 && text[n - 1] == ' ') --n;
  return text.first(n);
}

bool RedirectMissingOrders(std::span<uint8_t> orders, int pattern_max) {
  bool redirected = false;
  for (uint8_t& order : orders) {
    // For example, with pattern_max 9, an order of 12 becomes 10, the added pattern.
    if (order > pattern_max) {
      order = static_cast<uint8_t>(pattern_max + 1);
      redirected = true;
    }
  }
  return redirected;
}

void WriteMissingPattern(Conversion& conv) {
  // The count shown is the number of patterns with the added one.
  conv.console.Progress("Converting Pattern:", conv.header.PatternMax + 2);
  conv.out.Write(PatternEncoder::EmptyPattern(64));
  // This comes after the progress line, which works from the old maximum.
  ++conv.header.PatternMax;
}

}  // namespace vrk
