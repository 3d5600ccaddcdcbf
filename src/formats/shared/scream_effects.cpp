#include "formats/shared/scream_effects.h"

#include <algorithm>

#include "formats/shared/amiga_effects.h"
#include "vrk/effects.h"
#include "vrk/periods.h"

namespace vrk {

namespace {

EffectEntry Command(uint8_t code, uint8_t param) { return EffectEntry{code, param, true}; }

EffectEntry Extended(uint8_t sub_command, uint8_t value) {
  return Command(effect::kExtended, effect::ExtendedParam(sub_command, value));
}

// D: a slide nibble of 15 opposite a non-zero one makes it a fine slide.
EffectEntry VolumeSlide(uint8_t x) {
  const uint8_t hi = x >> 4;
  const uint8_t lo = x & 0x0F;
  if (hi == 0 || lo == 0) return Command(effect::kVolumeSlide, x);
  if (hi == 15 && lo < 15) return Extended(effect::kFineVolumeDown, lo);
  if (lo == 15) return Extended(effect::kFineVolumeUp, hi);
  // Both nibbles set: the slide down wins.
  return Command(effect::kVolumeSlide, lo);
}

// E and F: 0 repeats the channel's last portamento; Fx is fine, Ex extra fine.
EffectEntry Portamento(uint8_t x, uint8_t& memory, uint8_t code, uint8_t fine, uint8_t extra_fine) {
  if (x == 0) x = memory;
  memory = x;
  const uint8_t hi = x >> 4;
  const uint8_t lo = x & 0x0F;
  if (hi == 15) return Extended(fine, lo);
  if (hi == 14) return Extended(extra_fine, lo);
  return Command(code, x);
}

// S: the sub-command in the high nibble, its value in the low one.
std::optional<EffectEntry> Special(uint8_t x, uint8_t& note) {
  const uint8_t value = x & 0x0F;
  switch (x >> 4) {
    case 0x0: return Extended(effect::kFilter, value);
    case 0x1: return Extended(effect::kGlissando, value);
    case 0x2: return Extended(effect::kSetFinetune, value);
    case 0x3: return Extended(effect::kVibratoWaveform, value);
    case 0x4: return Extended(effect::kTremoloWaveform, value);
    case 0x8:
      return Command(effect::kSpecial, static_cast<uint8_t>(effect::kSpecialPanBase + value));
    case 0xB: return Extended(effect::kPatternLoop, value);
    case 0xC: return Extended(effect::kNoteCut, value);
    case 0xD:  // a delay holds back the event's note; without one it does nothing
      if (note == kNoNote) return std::nullopt;
      note = MarkNote(note);
      return Extended(effect::kNoteDelay, value);
    case 0xE: return Extended(effect::kPatternDelay, value);
    case 0xF: return Extended(effect::kExtended15, value);
    default: return std::nullopt;  // 5, 6, 7, 9, A have no VRK counterpart
  }
}

}  // namespace

std::optional<EffectEntry> ConvertScreamCommand(uint8_t command, uint8_t x, uint8_t& note,
                                                uint8_t& memory) {
  switch (command) {
    case 1:  // A: speed 0 is no speed
      if (x == 0) return std::nullopt;
      return Command(effect::kSetSpeed, x);
    case 2: return Command(effect::kPositionJump, x);   // B
    case 3: return Command(effect::kPatternBreak, x);   // C
    case 4: return VolumeSlide(x);                       // D
    case 5:                                              // E
      return Portamento(x, memory, effect::kPortamentoDown, effect::kFinePortaDown,
                        effect::kExtraFinePortaDown);
    case 6:                                              // F
      return Portamento(x, memory, effect::kPortamentoUp, effect::kFinePortaUp,
                        effect::kExtraFinePortaUp);
    case 7:                                              // G
      note = MarkNote(note);
      if (x != 0) memory = x;
      return Command(effect::kTonePortamento, x);
    case 8: return Command(effect::kVibrato, x);         // H
    case 9: return Command(effect::kTremor, x);          // I
    case 10: return Command(effect::kArpeggio, x);       // J
    case 11: return Command(effect::kVibratoVolumeSlide, x);  // K
    case 12:                                             // L
      note = MarkNote(note);
      return Command(effect::kTonePortaVolumeSlide, x);
    case 15: return Command(effect::kSampleOffset, x);   // O
    case 17: return Command(effect::kRetrigger, x);      // Q
    case 18: return Command(effect::kTremolo, x);        // R
    case 19: return Special(x, note);                    // S
    case 20:  // T: tempos below 32 are raised to the lowest one
      return Command(effect::kSetTempo, std::max<uint8_t>(x, 32));
    case 22: return Command(effect::kGlobalVolume, x);   // V
    case 24: {  // X: the same pan scale as the Amiga pan effect
      uint8_t unused = kNoNote;
      std::optional<EffectEntry> pan = ConvertAmigaEffect(0x8, x, unused);
      if (pan) pan->second_slot = true;
      return pan;
    }
    default: return std::nullopt;
  }
}

}  // namespace vrk
