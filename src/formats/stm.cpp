// Scream Tracker 2 modules ("!Scream!"): 4 channels, 31 instruments, 64-row
// patterns of 4-byte cells.
//
// The layout is in layout/stm_fields.h. The patterns are read cell by cell:
// a cell is b0 b1 b2 b3, or the single byte 251, 252 or 253 for an empty
// cell.
//
// A 4-byte cell: b0 = note (octave high nibble, semitone low; 254 and 255 are
// no note; semitones 12 to 15 run on into the next octave), instrument =
// b1 >> 3, volume = (b1 & 7) + 8 * (b2 >> 4) (0..64, above 64 none), command
// = b2 & 15, parameter = b3.
//
// Timing: the song's tempo byte and command A hold the ticks per row in the
// high nibble and a tempo factor in the low nibble, which slows the tick
// rate (see StmTempo).

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "formats/formats.h"
#include "formats/shared/song_parts.h"
#include "layout/stm_fields.h"
#include "platform/byte_order.h"
#include "platform/fatal.h"
#include "vrk/effects.h"
#include "vrk/pattern.h"
#include "vrk/periods.h"
#include "vrk/writer.h"

namespace vrk {

namespace {

using namespace layout::stm;

constexpr uint8_t kHighestVolume = 64;
constexpr uint8_t kSetSpeedCommand = 1;  // A

// Scream Tracker 2 ticks at 50 Hz, less floor(step x factor / 16) Hz, the
// step falling with the speed: the same factor slows a slow song by fewer
// ticks a second than a fast one. A rate of 0 or below (speed 0 with a
// factor of 6 or more) cannot tick; such a factor is ignored.
constexpr std::array<unsigned, 16> kTempoFactorStep = {140, 50, 25, 15, 10, 7, 6, 4,
                                                       3,   3,  2,  2,  2,  2, 1, 1};
constexpr unsigned kTickRate = 50;
constexpr unsigned kLowestBpm = 32;
constexpr unsigned kHighestSpeed = 255;

struct StmTiming {
  uint8_t speed = 0;  // ticks per row
  uint8_t bpm = 125;
};

// A tempo byte as VRK timing: a tick of 2.5 / bpm seconds is a tick of
// 1 / rate, so bpm = 2.5 x rate, rounded half up. Below 32 beats per minute
// (speed 1 with a factor of 13 or more, speed 0 with 5) the speed and the
// beats grow by the smallest whole factor that reaches 32, so that a row
// lasts as long as the tracker plays it (speed at most 255; a speed of 0
// cannot grow and the beats stop at 32).
StmTiming StmTempo(uint8_t byte) {
  const unsigned speed = byte >> 4, factor = byte & 0x0F;
  const unsigned slower = kTempoFactorStep[speed] * factor / 16;
  const unsigned rate = slower < kTickRate ? kTickRate - slower : kTickRate;
  auto bpm = [&](unsigned scale) { return (5 * rate * scale + 1) / 2; };
  unsigned scale = 1;
  while (speed > 0 && bpm(scale) < kLowestBpm && speed * (scale + 1) <= kHighestSpeed) ++scale;
  return {static_cast<uint8_t>(speed * scale), static_cast<uint8_t>(std::max(bpm(scale), kLowestBpm))};
}

// Whether any command A of the song (patterns from the reader's position
// on) has a tempo factor. Cells the file does not hold end the search; the
// conversion reports them where it always did.
bool SongUsesTempoFactor(ByteReader& in, int pattern_count) {
  const uint64_t start = in.Tell();
  bool found = false;
  for (int cell = 0; cell < pattern_count * kRows * kChannels && !found; ++cell) {
    if (!in.CanRead(1)) break;
    const uint8_t b0 = in.U8();
    if (b0 >= 251 && b0 <= 253) continue;
    if (!in.CanRead(3)) break;
    in.Skip(1);
    const uint8_t command = in.U8() & 0x0F;
    const uint8_t x = in.U8();
    found = command == kSetSpeedCommand && (x & 0x0F) != 0;
  }
  in.Seek(start);
  return found;
}

// Puts an entry into the free slot of an event with at most one entry, the
// first slot's entry first.
void AddToFreeSlot(PatternEvent& event, EffectEntry entry) {
  entry.second_slot = event.effect_count == 1 && !event.effects[0].second_slot;
  if (event.effect_count == 1 && !entry.second_slot) {
    const EffectEntry other = event.effects[0];
    event.effect_count = 0;
    event.AddEffect(entry.code, entry.param, false);
    event.AddEffect(other.code, other.param, true);
    return;
  }
  event.AddEffect(entry.code, entry.param, entry.second_slot);
}

struct Instrument {
  VrkSampleHeader header;
  uint16_t position = 0;  // of its data, in 16-byte units; 0 = none stored
};

Instrument ReadInstrument(ByteReader& in) {
  std::array<uint8_t, kInstrumentSize> record{};
  in.Read(record);
  auto u16 = [&](size_t at) { return LoadU16LE(&record[at]); };
  Instrument ins;
  ins.position = u16(kInstrumentParagraphAt);
  VrkSampleHeader& h = ins.header;
  h.Length = u16(kInstrumentLengthAt);
  h.LoopStart = u16(kInstrumentLoopStartAt);
  h.LoopEnd = u16(kInstrumentLoopEndAt);
  h.Volume = record[kInstrumentVolumeAt];
  h.C4Rate = u16(kInstrumentRateAt);

  SetText(h.Name, TitleText(std::span(record).first(kInstrumentFileNameSize)));
  // A sample that does not loop stores 65535 as its loop end.
  if (h.LoopEnd > h.Length) h.LoopEnd = 0;
  h.Flags = VrkSampleHeader::kHasVolume;
  if (static_cast<int32_t>(h.LoopEnd) - static_cast<int32_t>(h.LoopStart) > 8) {
    h.Flags |= VrkSampleHeader::kLoops;
  }
  h.Pan = 17;
  return ins;
}

// Commands A to L of the command nibble. G and L slide towards the cell's
// note, which is marked. A sets the speed of its high nibble, grown with a
// slow tempo (see StmTempo).
std::optional<EffectEntry> ConvertCommand(uint8_t command, uint8_t x, uint8_t& note) {
  auto entry = [](uint8_t code, uint8_t param) { return EffectEntry{code, param, false}; };
  switch (command) {
    case kSetSpeedCommand:
      if (x == 0) return std::nullopt;
      return entry(effect::kSetSpeed, StmTempo(x).speed);
    case 2:
      return entry(effect::kPositionJump, x);
    case 3:
      return entry(effect::kPatternBreak, x);
    case 4:
      if (x == 0) return std::nullopt;
      return entry(effect::kVolumeSlide, x);
    case 5:
      return entry(effect::kPortamentoDown, x);
    case 6:
      return entry(effect::kPortamentoUp, x);
    case 7:
      note = MarkNote(note);
      return entry(effect::kTonePortamento, x);
    case 8:
      return entry(effect::kVibrato, x);
    case 9:
      return entry(effect::kTremor, x);
    case 10:
      return entry(effect::kArpeggio, x);
    case 11:  // without a slide, a vibrato going on
      if (x == 0) return entry(effect::kVibrato, 0);
      return entry(effect::kVibratoVolumeSlide, x);
    case 12:  // without a slide, a tone portamento going on
      note = MarkNote(note);
      if (x == 0) return entry(effect::kTonePortamento, 0);
      return entry(effect::kTonePortaVolumeSlide, x);
    default:
      return std::nullopt;
  }
}

// One cell as an event of channel ch (possibly empty), and the tempo entry
// of a command A when the song uses tempo factors: in the cell's second slot
// when it has no volume, else left to the caller.
struct StmCell {
  PatternEvent event;
  std::optional<EffectEntry> tempo;
};

StmCell ReadCell(ByteReader& in, int ch, bool tempo_factors) {
  StmCell cell;
  PatternEvent& event = cell.event;
  event.channel = static_cast<uint8_t>(ch);
  const uint8_t b0 = in.U8();
  // 251, 252 and 253 stand alone for an empty cell.
  if (b0 >= 251 && b0 <= 253) return cell;
  const uint8_t b1 = in.U8();
  const uint8_t b2 = in.U8();
  const uint8_t b3 = in.U8();

  uint8_t note = kNoNote;
  uint8_t instrument = 0;
  if (b0 < 254) {
    instrument = static_cast<uint8_t>(b1 >> 3);
    // Players pitch the byte as 12 * octave + semitone, so a semitone nibble
    // of 12 to 15 is C to D# of the next octave.
    const int octave = (b0 >> 4) + (b0 & 0x0F) / 12;
    note = NoteByte(octave + 2, (b0 & 0x0F) % 12);
  }
  const int volume = (b1 & 0x07) + 8 * (b2 >> 4);
  const std::optional<EffectEntry> command = ConvertCommand(b2 & 0x0F, b3, note);

  if (note != kNoNote || instrument != 0) event.SetNote(note, instrument);
  if (command) event.AddEffect(command->code, command->param);
  if (command && command->code == effect::kSetSpeed && tempo_factors) {
    cell.tempo = EffectEntry{effect::kSetTempo, StmTempo(b3).bpm, true};
  }
  if (volume <= kHighestVolume) {
    event.AddEffect(effect::kSetVolume, static_cast<uint8_t>(volume), true);
  } else if (cell.tempo) {
    event.AddEffect(cell.tempo->code, cell.tempo->param, true);
    cell.tempo.reset();
  }
  return cell;
}

// A row's four cells. The tempo entry of a command A whose cell has no slot
// left goes to the first other channel of the row, from channel 0 up, whose
// cell has fewer than two entries; the tempo is global. A row of full cells
// keeps the speed alone.
void ReadRow(ByteReader& in, bool tempo_factors, PatternEncoder& encoder) {
  std::array<StmCell, kChannels> cells;
  for (int ch = 0; ch < kChannels; ++ch) cells[ch] = ReadCell(in, ch, tempo_factors);
  for (int ch = 0; ch < kChannels; ++ch) {
    if (!cells[ch].tempo) continue;
    for (StmCell& other : cells) {
      if (&other == &cells[ch] || other.event.effect_count >= 2) continue;
      AddToFreeSlot(other.event, *cells[ch].tempo);
      break;
    }
  }
  for (const StmCell& cell : cells) encoder.Add(cell.event);
  encoder.EndRow();
}

}  // namespace

void ConvertStm(Conversion& conv) {
  ByteReader& in = conv.in;
  VrkHeader& header = conv.header;

  std::array<uint8_t, kTitleSize> title{};
  int pattern_count = 0;
  uint8_t tempo_byte = 0;
  {
    ReadScope scope(in, "Module header");
    in.Seek(kTitleAt);
    in.Read(title);
    in.Seek(kFileTypeAt);
    if (in.U8() != kModuleType) throw FatalError("Error: Not a module!");
    in.Seek(kTempoAt);
    tempo_byte = in.U8();
    in.Seek(kPatternCountAt);
    pattern_count = in.U8();
    in.Seek(kGlobalVolumeAt);
    header.MasterVolume = in.U8();
    in.Seek(kInstrumentsAt);
  }
  if (pattern_count == 0) throw FatalError("Error: The song has no patterns!");
  SetText(header.SongTitle, TitleText(title));
  header.SourceFormat = 1;
  const StmTiming timing = StmTempo(tempo_byte);
  header.Tempo = timing.speed;
  header.Bpm = timing.bpm;
  header.PatternMax = static_cast<uint8_t>(pattern_count - 1);

  conv.ChannelPans.fill(255);
  conv.ChannelPans[0] = 0;
  conv.ChannelPans[1] = 15;
  conv.ChannelPans[2] = 15;
  conv.ChannelPans[3] = 0;

  std::array<uint16_t, kInstruments> positions{};
  {
    ReadScope scope(in, "Sample header");
    for (size_t j = 0; j < kInstruments; ++j) {
      conv.console.Progress("Converting Sample Header:", static_cast<long long>(j));
      Instrument ins = ReadInstrument(in);
      conv.SampleHeaders[j] = ins.header;
      positions[j] = ins.position;
    }
  }
  // Each record says where its data lies. Old files leave every position 0
  // and store the data back to back; where positions are used, a sample
  // without one has no data (empty records may keep stale positions, so only
  // records with a length decide).
  bool positioned = false;
  for (size_t j = 0; j < kInstruments; ++j) {
    positioned = positioned || (conv.SampleHeaders[j].Length != 0 && positions[j] != 0);
  }
  if (positioned) {
    for (size_t j = 0; j < kInstruments; ++j) {
      if (positions[j] != 0) continue;
      VrkSampleHeader& h = conv.SampleHeaders[j];
      h.Length = 0;
      h.LoopStart = 0;
      h.LoopEnd = 0;
    }
  }
  const int sample_max = conv.WriteSampleHeaders(kInstruments);

  std::array<uint8_t, kOrderTableSize> orders{};
  {
    ReadScope scope(in, "Order list");
    in.Read(orders);
  }
  const int order_count = static_cast<int>(
      std::find(orders.begin(), orders.end(), kOrderEnd) - orders.begin());
  if (order_count == 0) throw FatalError("Error: The song has no orders!");
  // An order naming a pattern that is not stored plays one empty pattern
  // added behind the others.
  const std::span<uint8_t> song(orders.data(), static_cast<size_t>(order_count));
  const bool missing_pattern = RedirectMissingOrders(song, header.PatternMax);
  header.OrderOffset = conv.out.Position();
  header.OrderMax = static_cast<uint8_t>(order_count - 1);
  conv.out.Write(song);
  conv.console.EndProgress();

  header.PatternOffset = conv.out.Position();
  // Tempo factors in the song: every command A carries its tempo as well,
  // so that one without a factor sets the tracker's own rate again.
  const bool tempo_factors = (tempo_byte & 0x0F) != 0 || SongUsesTempoFactor(in, pattern_count);
  PatternEncoder encoder;
  for (int p = 0; p < pattern_count; ++p) {
    {
      ReadScope scope(in, "Pattern");
      for (int row = 0; row < kRows; ++row) ReadRow(in, tempo_factors, encoder);
    }
    conv.console.Progress("Converting Pattern:", p);
    conv.out.Write(encoder.Finish());
  }
  if (missing_pattern) WriteMissingPattern(conv);

  header.PanMap = BuildPanMap(conv.ChannelPans, encoder.MaxChannelUsed());
  conv.console.EndProgress();

  // Data placed behind the end of a cut file is data that ends early. Back
  // to back, each sample starts on a 16-byte boundary of its own start; the
  // file may end without the last padding.
  uint64_t next = in.Tell();
  conv.WriteSampleData("Converting Sample:", sample_max + 1, SampleCoding::kSigned8,
                       [&](int i, const VrkSampleHeader& h) {
                         if (positioned) {
                           if (h.Length == 0) return false;
                           in.Seek(std::min<uint64_t>(positions[static_cast<size_t>(i)] * kParagraph,
                                                      in.Size()));
                           return true;
                         }
                         in.Seek(std::min<uint64_t>(next, in.Size()));
                         next = in.Tell() + (h.Length + kParagraph - 1) / kParagraph * kParagraph;
                         return true;
                       });
  conv.Finish();
}

}  // namespace vrk
