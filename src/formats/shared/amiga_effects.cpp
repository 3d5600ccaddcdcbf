#include "formats/shared/amiga_effects.h"

#include <algorithm>

#include "vrk/effects.h"
#include "vrk/periods.h"

namespace vrk {

namespace {

EffectEntry Entry(uint8_t code, uint8_t param) { return EffectEntry{code, param, false}; }

// E x y: the sub-command x takes the place of the effect.
std::optional<EffectEntry> ConvertExtended(uint8_t param, uint8_t& note) {
  const uint8_t sub = param >> 4;
  const uint8_t value = param & 0x0F;
  switch (sub) {
    case 0x8:  // set pan 0..15
      return Entry(effect::kSpecial, static_cast<uint8_t>(effect::kSpecialPanBase + value));
    case 0x9:  // retrigger every y ticks; 0 would retrigger nothing
      if (value == 0) return std::nullopt;
      return Entry(effect::kRetrigger, value);
    case effect::kNoteDelay:  // delays a note; without one there is nothing to delay
      if (note == kNoNote) return std::nullopt;
      note = MarkNote(note);
      return Entry(effect::kExtended, param);
    default:
      return Entry(effect::kExtended, param);
  }
}

}  // namespace

std::optional<EffectEntry> ConvertAmigaEffect(uint8_t effect, uint8_t param, uint8_t& note) {
  switch (effect) {
    case 0x0:  // arpeggio; 0 is the empty effect column
      if (param == 0) return std::nullopt;
      return Entry(effect::kArpeggio, param);
    case 0x1:
      return Entry(effect::kPortamentoUp, param);
    case 0x2:
      return Entry(effect::kPortamentoDown, param);
    case 0x3:
      note = MarkNote(note);
      return Entry(effect::kTonePortamento, param);
    case 0x4:
      return Entry(effect::kVibrato, param);
    case 0x5:  // without a slide it is a plain tone portamento going on
      note = MarkNote(note);
      if (param == 0) return Entry(effect::kTonePortamento, 0);
      return Entry(effect::kTonePortaVolumeSlide, param);
    case 0x6:  // likewise a vibrato going on
      if (param == 0) return Entry(effect::kVibrato, 0);
      return Entry(effect::kVibratoVolumeSlide, param);
    case 0x7:
      return Entry(effect::kTremolo, param);
    case 0x8:  // pan: 0..127 spread over the sixteen positions; 0xA4 is surround
      if (param == 0xA4) return Entry(effect::kSpecial, effect::kSpecialSurround);
      if (param > 127) return std::nullopt;
      return Entry(effect::kSpecial, static_cast<uint8_t>(effect::kSpecialPanBase + param / 8));
    case 0x9:
      return Entry(effect::kSampleOffset, param);
    case 0xA:
      if (param == 0) return std::nullopt;
      return Entry(effect::kVolumeSlide, param);
    case 0xB:
      return Entry(effect::kPositionJump, param);
    case 0xC:
      return Entry(effect::kSetVolume, std::min<uint8_t>(param, 64));
    case 0xD:
      return Entry(effect::kPatternBreak, param);
    case 0xE:
      return ConvertExtended(param, note);
    case 0xF:  // one parameter for two settings: speeds up to 31, tempos from 32
      if (param <= 31) return Entry(effect::kSetSpeed, param);
      return Entry(effect::kSetTempo, param);
    default:
      return std::nullopt;
  }
}

}  // namespace vrk
