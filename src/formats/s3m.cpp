// ScreamTracker 3 modules.
//
// Song header (little-endian):
//   0  title, 28 bytes           29  file type, 16
//   32 orders (low byte)         34  instruments (low byte)   36  patterns (low byte)
//   38 flags                     42  format version: 1 signed, 2 unsigned samples
//   48 global volume  49 speed   50  tempo   51 master volume, bit 7 = stereo
//   64 channel settings, 32 bytes: 0-7 left, 8-15 right, 16-31 AdLib, bit 7 off
//   96 orders, then the instrument and the pattern parapointers (16-bit, in
//      units of 16 bytes)
//
// Instrument record (at its parapointer):
//   0 type   1 DOS file name, 12 bytes   14 data parapointer (16-bit)
//   16 length   20 loop start   24 loop end (32-bit, in sample frames)
//   28 volume   30 packing   31 flags: 1 loop, 2 stereo, 4 16-bit
//   32 C2 rate (32-bit)   48 name, 28 bytes
//
// Packed pattern (at its parapointer): a 16-bit length, then events. A lead
// byte 0 ends a row; otherwise its low five bits are the channel and
// 0x20 = note and instrument follow, 0x40 = volume, 0x80 = command and info.
#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "formats/formats.h"
#include "formats/shared/amiga_effects.h"
#include "formats/shared/song_parts.h"
#include "platform/fatal.h"
#include "vrk/effects.h"
#include "vrk/pattern.h"
#include "vrk/periods.h"

namespace vrk {

namespace {

// Song header fields, in file order.
constexpr uint64_t kTitleAt = 0;
constexpr size_t kTitleSize = 28;
constexpr uint64_t kFileTypeAt = 29;
constexpr uint64_t kOrderCountAt = 32;  // 16-bit each; only the low bytes count
constexpr uint64_t kFlagsAt = 38;
constexpr uint64_t kVersionAt = 42;
constexpr uint64_t kGlobalVolumeAt = 48;
constexpr uint64_t kChannelSettingsAt = 64;
constexpr uint64_t kOrdersAt = 96;

constexpr uint8_t kS3mFileType = 16;
constexpr int kRowsPerPattern = 64;
constexpr uint8_t kNoteOff = 254;
constexpr uint8_t kNoNoteByte = 255;
constexpr uint8_t kMaxVolume = 64;

// Lead byte bits of a packed event.
constexpr uint8_t kHasNote = 0x20;
constexpr uint8_t kHasVolume = 0x40;
constexpr uint8_t kHasCommand = 0x80;

// A portamento parameter per channel: E, F and a non-zero G share it, and it
// carries over from one pattern to the next.
using SlideMemory = std::array<uint8_t, 32>;

EffectEntry Command(uint8_t code, uint8_t param) { return EffectEntry{code, param, true}; }

EffectEntry Extended(uint8_t sub_command, uint8_t value) {
  return Command(effect::kExtended, effect::ExtendedParam(sub_command, value));
}

// A source note byte: octave in the high nibble, semitone in the low one.
// A semitone nibble above 11 carries into the next octave, the pitch players
// give it; octaves above 7 fold into 7.
uint8_t SourceNote(uint8_t n) {
  const int pitch = 12 * (n >> 4) + (n & 0x0F);
  return NoteByte(pitch / 12, pitch % 12);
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

// One command (1 = A .. 26 = Z) with its info byte, in the second slot.
std::optional<EffectEntry> ConvertCommand(uint8_t command, uint8_t x, uint8_t& note,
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

// Decodes one packed pattern into the encoder: at most 64 rows, events in
// the order they come. An event whose fields run past the data ends the
// pattern, and a row left open by the end of the data is closed.
void DecodePattern(std::span<const uint8_t> data, const std::array<uint8_t, 32>& settings,
                   SlideMemory& memory, PatternEncoder& encoder) {
  size_t i = 0;
  int rows = 0;
  bool row_open = false;
  while (rows < kRowsPerPattern && i < data.size()) {
    const uint8_t lead = data[i++];
    if (lead == 0) {
      encoder.EndRow();
      ++rows;
      row_open = false;
      continue;
    }
    row_open = true;
    const size_t fields = ((lead & kHasNote) ? 2u : 0u) + ((lead & kHasVolume) ? 1u : 0u) +
                          ((lead & kHasCommand) ? 2u : 0u);
    if (data.size() - i < fields) break;
    const std::span<const uint8_t> f = data.subspan(i, fields);
    i += fields;

    const uint8_t ch = lead & 0x1F;
    // Only digital channels that are switched on play; AdLib and disabled
    // channels are skipped with their fields.
    if (settings[ch] > 15) continue;

    size_t k = 0;
    uint8_t note = kNoNote;
    uint8_t instrument = 0;
    std::optional<uint8_t> volume;
    std::optional<EffectEntry> command;
    if (lead & kHasNote) {
      const uint8_t n = f[k++];
      instrument = f[k++];
      if (n == kNoteOff) {
        volume = 0;
      } else if (n != kNoNoteByte) {
        note = SourceNote(n);
      }
    }
    if (lead & kHasVolume) volume = std::min(f[k++], kMaxVolume);
    if (lead & kHasCommand) {
      const uint8_t cmd = f[k++];
      const uint8_t info = f[k++];
      command = ConvertCommand(cmd, info, note, memory[ch]);
    }

    PatternEvent event;
    event.channel = ch;
    if (note != kNoNote || instrument != 0) event.SetNote(note, instrument);
    if (volume) event.AddEffect(effect::kSetVolume, *volume, false);
    if (command) event.AddEffect(command->code, command->param, true);
    encoder.Add(event);
  }
  if (row_open) encoder.EndRow();
}

// The DOS file name: the bytes before the first zero when there is one after
// the first byte, else all twelve; trailing blanks go.
std::span<const uint8_t> FileNameText(std::span<const uint8_t, 12> field) {
  size_t end = field.size();
  if (field[0] != 0) {
    end = static_cast<size_t>(std::find(field.begin(), field.end(), 0) - field.begin());
  }
  return WithoutTrailingBlanks(std::span<const uint8_t>(field).first(end));
}

uint32_t ClampToU32(uint64_t value) {
  return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFFu));
}

// Reads one instrument record into a sample header; returns the file offset
// of its sample data (0 = none).
uint64_t ReadInstrument(Conversion& conv, uint64_t at, VrkSampleHeader& s) {
  ByteReader& in = conv.in;
  ReadScope scope(in, "Instrument");
  in.Seek(at);
  in.U8();  // type: every record is taken as a sample
  std::array<uint8_t, 12> file_name;
  in.Read(file_name);
  SetText(s.FileName, FileNameText(file_name));
  in.U8();  // high byte of the data parapointer
  const uint64_t data_at = uint64_t{in.U16LE()} * 16;
  const uint32_t frames = in.U32LE();
  const uint32_t loop_start = in.U32LE();
  const uint32_t loop_end = in.U32LE();
  s.Volume = std::min(in.U8(), kMaxVolume);
  in.U8();
  const uint8_t packing = in.U8();
  const uint8_t flags = in.U8();
  if (packing != 0) {
    conv.console.Warning("Warning: VRK format does not support packed instruments",
                         /*behind_progress=*/true);
  }
  s.Flags = VrkSampleHeader::kHasVolume;
  if (flags & 0x01) s.Flags |= VrkSampleHeader::kLoops;
  if (flags & 0x04) s.Flags |= VrkSampleHeader::kSixteenBit;
  if (flags & 0x02) s.Flags |= VrkSampleHeader::kStereo;
  s.C4Rate = static_cast<uint16_t>(in.U32LE());
  in.Skip(12);
  std::array<uint8_t, 28> name;
  in.Read(name);
  SetText(s.Name, TitleText(name));

  // The header counts frames; VRK counts bytes. A stereo sample stores its
  // left block and then its right one, so its loop points stay per channel.
  const uint64_t frame_bytes = (flags & 0x04) ? 2 : 1;
  const uint64_t channels = (flags & 0x02) ? 2 : 1;
  s.Length = ClampToU32(frames * frame_bytes * channels);
  s.LoopStart = ClampToU32(loop_start * frame_bytes);
  s.LoopEnd = ClampToU32(loop_end * frame_bytes);
  // Without data the length would shift every later sample's data.
  if (data_at == 0) s.Length = 0;
  return data_at;
}

}  // namespace

void ConvertS3m(Conversion& conv) {
  ByteReader& in = conv.in;
  VrkHeader& h = conv.header;

  // The header is read in file order; the file type and the version are
  // checked as soon as they are read.
  std::array<uint8_t, kTitleSize> title;
  in.Seek(kTitleAt);
  in.Read(title);
  in.Seek(kFileTypeAt);
  if (in.U8() != kS3mFileType) throw FatalError("Not a ST3 module");
  SetText(h.SongTitle, TitleText(title));
  in.Seek(kOrderCountAt);
  const int order_count = in.U16LE() & 0xFF;
  const int instrument_count = in.U16LE() & 0xFF;
  const int pattern_count = in.U16LE() & 0xFF;
  in.Seek(kFlagsAt);
  const uint16_t flags = in.U16LE();
  in.Seek(kVersionAt);
  const int version = static_cast<int16_t>(in.U16LE());
  if (version > 2) throw FatalError("Incorrect format version");
  in.Seek(kGlobalVolumeAt);
  h.MasterVolume = in.U8();
  h.Tempo = in.U8();
  h.Bpm = in.U8();
  const bool stereo = (in.U8() & 0x80) != 0;
  h.SourceFormat = 3;
  if ((version == 1 && (flags & 0x04)) || (version != 1 && (flags & 0x10))) h.SourceFormat = 1;

  if (order_count == 0) throw FatalError("Error: The song has no orders!");
  if (pattern_count == 0) throw FatalError("Error: The song has no patterns!");
  const int pattern_max = pattern_count - 1;

  // Channel settings: default pans, and which channels play at all.
  std::array<uint8_t, 32> settings;
  in.Seek(kChannelSettingsAt);
  in.Read(settings);
  const uint16_t left = stereo ? 0 : 8;
  const uint16_t right = stereo ? 15 : 8;
  for (size_t i = 0; i < settings.size(); ++i) {
    const uint8_t s = settings[i];
    conv.ChannelPans[i] = s <= 7 ? left : s <= 15 ? right : 255;
  }

  // Orders: markers go, orders naming a missing pattern go to one added
  // empty pattern behind the others.
  std::vector<uint8_t> orders;
  {
    ReadScope scope(in, "Order list");
    in.Seek(kOrdersAt);
    for (int k = 0; k < order_count; ++k) {
      const uint8_t order = in.U8();
      if (order != 254 && order != 255) orders.push_back(order);
    }
  }
  if (orders.empty()) throw FatalError("Error: The song has no orders!");
  const bool missing_pattern = RedirectMissingOrders(orders, pattern_max);
  h.OrderOffset = conv.out.Position();
  h.OrderMax = static_cast<uint8_t>(orders.size() - 1);
  conv.out.Write(orders);

  std::vector<uint64_t> instrument_at(static_cast<size_t>(instrument_count));
  std::vector<uint64_t> pattern_at(static_cast<size_t>(pattern_count));
  {
    ReadScope scope(in, "Parapointer table");
    for (uint64_t& at : instrument_at) at = uint64_t{in.U16LE()} * 16;
    for (uint64_t& at : pattern_at) at = uint64_t{in.U16LE()} * 16;
  }

  // Sample headers. instrument_at becomes the table of data positions.
  for (int j = 0; j < instrument_count; ++j) {
    conv.console.Progress("Converting Sample Header:", j);
    const size_t index = static_cast<size_t>(j);
    instrument_at[index] = ReadInstrument(conv, instrument_at[index], conv.SampleHeaders[index]);
  }
  const int sample_max = conv.WriteSampleHeaders(static_cast<size_t>(instrument_count));
  conv.console.EndProgress();

  // Patterns.
  h.PatternOffset = conv.out.Position();
  PatternEncoder encoder;
  SlideMemory memory{};
  for (int p = 0; p < pattern_count; ++p) {
    const uint64_t at = pattern_at[static_cast<size_t>(p)];
    std::vector<uint8_t> packed;
    bool empty = at == 0;
    if (!empty) {
      ReadScope scope(in, "Pattern");
      in.Seek(at);
      const uint16_t length = in.U16LE();
      empty = length < 2;
      if (!empty) {
        // Some writers store a length that leaves out the length word itself,
        // so up to `length` bytes are taken; the 64th row end stops decoding.
        if (!in.CanRead(length - 2u)) in.Fail();
        packed = in.ReadVector(static_cast<size_t>(std::min<uint64_t>(length, in.Remaining())));
      }
    }
    if (empty) {
      for (int r = 0; r < kRowsPerPattern; ++r) encoder.EndRow();
    } else {
      DecodePattern(packed, settings, memory, encoder);
    }
    conv.console.Progress("Converting Pattern:", p);
    conv.out.Write(encoder.Finish());
  }
  h.PatternMax = static_cast<uint8_t>(pattern_max);
  if (missing_pattern) WriteMissingPattern(conv);

  h.PanMap = BuildPanMap(conv.ChannelPans, encoder.MaxChannelUsed());
  conv.console.EndProgress();

  // Sample data: version 1 stores it signed, version 2 unsigned. A sample
  // without a data position has nothing stored; data placed beyond the end
  // of a cut file is data that ends early. With no instrument records at
  // all, one empty record stands alone.
  conv.WriteSampleData(version == 2 ? "Copying Sample:" : "Converting Sample:", sample_max + 1,
                       version == 1 ? SampleCoding::kSigned : SampleCoding::kCopy,
                       [&](int i, const VrkSampleHeader&) {
                         const size_t index = static_cast<size_t>(i);
                         const uint64_t data_at = index < instrument_at.size() ? instrument_at[index] : 0;
                         if (data_at == 0) return false;
                         in.Seek(std::min<uint64_t>(data_at, in.Size()));
                         return true;
                       });
  conv.Finish();
}

}  // namespace vrk
