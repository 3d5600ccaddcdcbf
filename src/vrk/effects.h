// The effect codes of a VRK pattern event and the sub-commands of code 14.
#pragma once

#include <cstdint>

namespace vrk::effect {

inline constexpr uint8_t kPortamentoUp = 1;
inline constexpr uint8_t kPortamentoDown = 2;
inline constexpr uint8_t kTonePortamento = 3;       // the event's note is marked
inline constexpr uint8_t kVibrato = 4;
inline constexpr uint8_t kTonePortaVolumeSlide = 5;  // the event's note is marked
inline constexpr uint8_t kVibratoVolumeSlide = 6;
inline constexpr uint8_t kTremolo = 7;
inline constexpr uint8_t kTremor = 8;
inline constexpr uint8_t kSampleOffset = 9;
inline constexpr uint8_t kVolumeSlide = 10;
inline constexpr uint8_t kPositionJump = 11;
inline constexpr uint8_t kSetVolume = 12;
inline constexpr uint8_t kPatternBreak = 13;
inline constexpr uint8_t kExtended = 14;
inline constexpr uint8_t kSetSpeed = 15;
inline constexpr uint8_t kArpeggio = 16;
inline constexpr uint8_t kRetrigger = 18;
inline constexpr uint8_t kGlobalVolume = 19;
inline constexpr uint8_t kSpecial = 30;  // 0x80 + p: pan p (0..15); 1: the 0xA4 pan
inline constexpr uint8_t kSetTempo = 31;

// Parameters of kSpecial.
inline constexpr uint8_t kSpecialPanBase = 0x80;
inline constexpr uint8_t kSpecialSurround = 1;

// Sub-commands of kExtended (parameter = 16 * sub-command + value).
inline constexpr uint8_t kFilter = 0;
inline constexpr uint8_t kFinePortaUp = 1;
inline constexpr uint8_t kFinePortaDown = 2;
inline constexpr uint8_t kGlissando = 3;
inline constexpr uint8_t kVibratoWaveform = 4;
inline constexpr uint8_t kSetFinetune = 5;
inline constexpr uint8_t kPatternLoop = 6;
inline constexpr uint8_t kTremoloWaveform = 7;
inline constexpr uint8_t kExtraFinePortaUp = 8;
inline constexpr uint8_t kExtraFinePortaDown = 9;
inline constexpr uint8_t kFineVolumeUp = 10;
inline constexpr uint8_t kFineVolumeDown = 11;
inline constexpr uint8_t kNoteCut = 12;
inline constexpr uint8_t kNoteDelay = 13;  // the event's note is marked
inline constexpr uint8_t kPatternDelay = 14;
inline constexpr uint8_t kExtended15 = 15;

constexpr uint8_t ExtendedParam(uint8_t sub_command, uint8_t value) {
  return static_cast<uint8_t>(sub_command << 4 | (value & 0x0F));
}

// Codes that a VRK file may carry: 1 to 31 except 17 and 20 to 29.
constexpr bool IsWritableCode(uint8_t code) {
  return code >= 1 && code <= 31 && code != 17 && !(code >= 20 && code <= 29);
}

}  // namespace vrk::effect

namespace vrk::effect {

// How a tracker shows an effect: one character and the parameter in hex. The
// codes 1 to 16 are the classic tracker effects and keep their digit or
// letter (code 16, the arpeggio, is the classic 0); the others take the
// letter another tracker family gives them.
struct EffectSign {
  uint8_t code;
  char sign;
  const char* meaning;
};

inline constexpr EffectSign kEffectSigns[] = {
    {kArpeggio, '0', "arpeggio (x: two semitones added)"},
    {kPortamentoUp, '1', "portamento up"},
    {kPortamentoDown, '2', "portamento down"},
    {kTonePortamento, '3', "tone portamento (note marked *)"},
    {kVibrato, '4', "vibrato (x: speed, depth)"},
    {kTonePortaVolumeSlide, '5', "tone portamento on, with volume slide"},
    {kVibratoVolumeSlide, '6', "vibrato on, with volume slide"},
    {kTremolo, '7', "tremolo"},
    {kSampleOffset, '9', "sample offset"},
    {kVolumeSlide, 'A', "volume slide (x: up, down)"},
    {kPositionJump, 'B', "position jump"},
    {kSetVolume, 'C', "set volume"},
    {kPatternBreak, 'D', "pattern break"},
    {kExtended, 'E', "extended, by its first digit (below)"},
    {kSetSpeed, 'F', "set speed (ticks per row)"},
    {kTremor, 'I', "tremor"},
    {kRetrigger, 'Q', "retrigger note"},
    {kSetTempo, 'T', "set tempo (beats per minute)"},
    {kGlobalVolume, 'V', "global volume"},
    {kSpecial, 'X', "set pan: 80-8F pan 0 to 15, 01 surround"},
};

// What the first digit of an extended effect's parameter means.
inline constexpr const char* kExtendedMeanings[16] = {
    "filter",          "fine portamento up",   "fine portamento down",  "glissando",
    "vibrato wave",    "set finetune",         "pattern loop",          "tremolo wave",
    "extra-fine portamento up", "extra-fine portamento down", "fine volume up",
    "fine volume down", "note cut",            "note delay (note marked *)",
    "pattern delay",   "sub-command F, passed on",
};

// The sign of a code, '?' for one without a meaning.
constexpr char EffectSignOf(uint8_t code) {
  for (const EffectSign& e : kEffectSigns) {
    if (e.code == code) return e.sign;
  }
  return '?';
}

}  // namespace vrk::effect
