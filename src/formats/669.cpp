// Composer 669 modules: 8 channels, 64 stored rows per pattern played up to
// a per-pattern break row, the speed kept in a table beside the patterns,
// effects that keep acting until the next note, and 4-bit volumes. The
// layout is in layout/669_fields.h.
//
// A cell is b0 b1 b2: b0 < 0xFE holds the note (b0 >> 2) and the high bits of
// the sample (b0 & 3), b1 the low bits of the sample (b1 >> 4) and the volume
// (b1 & 15); 0xFE in b0 is a volume without a note, 0xFF neither. b2 is the
// command (high nibble) and its value, 0xFF none.
#include <array>
#include <algorithm>
#include <cstdint>
#include <optional>

#include "formats/formats.h"
#include "formats/shared/song_parts.h"
#include "layout/669_fields.h"
#include "platform/byte_order.h"
#include "platform/fatal.h"
#include "vrk/effects.h"
#include "vrk/pattern.h"
#include "vrk/periods.h"

namespace vrk {
namespace {

using namespace layout::composer669;

// The counts, and the three tables behind the orders, are read in sequence.
static_assert(kPatternCountAt == kSampleCountAt + 1 && kTemposAt == kOrdersAt + kTableSize &&
              kBreaksAt == kTemposAt + kTableSize && kSampleRecordsAt == kBreaksAt + kTableSize);

constexpr uint8_t kVolumeOnly = 0xFE;  // b0: no note, but a volume
constexpr uint8_t kEmpty = 0xFF;       // b0: neither; b2: no effect

// A portamento or vibrato keeps acting on its channel's following rows until
// a new note; the VRK file states it again on each of them.
struct Latch {
  uint8_t code = 0;
  uint8_t param = 0;
};

// With `speed` set (row 0 until a channel takes it), the cell carries the
// pattern's speed unless it has an effect of its own.
CellFields ConvertCell(const uint8_t* b, std::optional<uint8_t> speed, Latch& latch) {
  CellFields c;
  if (speed) {
    c.effect = effect::kSetSpeed;
    c.param = *speed;
  }
  if (b[0] < kVolumeOnly) {
    int note = b[0] >> 2;
    c.note = NoteByte(note / 12 + 2, note % 12);
    c.instrument = static_cast<uint8_t>((b[0] & 3) * 16 + (b[1] >> 4) + 1);
    latch.param = 0;
  }
  if (b[0] < kEmpty) {
    c.volume_code = effect::kSetVolume;
    c.volume = ScaleFourBitVolume(b[1]);
  }
  if (b[2] != kEmpty) {
    uint8_t command = b[2] >> 4;
    uint8_t value = b[2] & 0x0F;
    // Commands 0, 1, 2 and 4 latch; with value 0 they stop the latched
    // effect and store nothing (a tone portamento still marks its note).
    auto latched = [&](uint8_t code) {
      latch = Latch{code, value};
      c.effect = value != 0 ? code : 0;
      c.param = value;
    };
    switch (command) {
      case 0: latched(effect::kPortamentoUp); break;
      case 1: latched(effect::kPortamentoDown); break;
      case 2:
        latched(effect::kTonePortamento);
        c.note = MarkNote(c.note);
        break;
      case 3:
        c.effect = effect::kExtended;
        c.param = effect::ExtendedParam(effect::kSetFinetune, value);
        break;
      case 4: latched(effect::kVibrato); break;
      case 5:
        c.effect = effect::kSetSpeed;
        c.param = value;
        break;
      case 7:
        c.effect = effect::kRetrigger;
        c.param = value;
        break;
      default: break;  // no counterpart: the cell keeps what it had
    }
  } else if (latch.code >= effect::kPortamentoUp && latch.code <= effect::kVibrato &&
             latch.param != 0) {
    c.effect = latch.code;
    c.param = latch.param;
  }
  if (c.effect == 0) c.param = 0;
  return c;
}

}  // namespace

void Convert669(Conversion& conv) {
  ByteReader& in = conv.in;
  VrkHeader& header = conv.header;

  std::array<uint8_t, kMessageLines * kMessageLineSize> message{};
  std::array<uint8_t, kTableSize> orders{};
  std::array<uint8_t, kTableSize> speeds{};
  std::array<uint8_t, kTableSize> breaks{};
  int sample_count = 0;
  int pattern_count = 0;
  {
    ReadScope scope(in, "Module header");
    in.Seek(kMessageAt);
    in.Read(message);
    in.Seek(kSampleCountAt);
    sample_count = in.U8();
    pattern_count = in.U8();
    in.Seek(kOrdersAt);
    in.Read(orders);
    in.Read(speeds);
    in.Read(breaks);
  }
  if (pattern_count == 0) throw FatalError("Error: The song has no patterns!");
  // Speeds and break rows exist for 128 patterns only.
  if (pattern_count > static_cast<int>(kTableSize)) {
    throw FatalError("Error: Pattern count is above 128!");
  }

  header.SourceFormat = 4;
  header.Bpm = 78;
  header.MasterVolume = 64;
  header.Tempo = speeds[0];
  header.PatternMax = static_cast<uint8_t>(pattern_count - 1);
  SetText(header.SongTitle, WithoutTrailingBlanks(std::span(message).first(32)));
  conv.ChannelPans.fill(255);
  for (int ch = 0; ch < kChannels; ++ch) conv.ChannelPans[ch] = ch % 2 == 0 ? 0 : 15;

  // The message: the three lines without their trailing blanks, joined by
  // CR LF and ended by an end-of-file byte.
  conv.MessageText.clear();
  for (size_t line = 0; line < kMessageLines; ++line) {
    auto text = WithoutTrailingBlanks(
        std::span(message).subspan(line * kMessageLineSize, kMessageLineSize));
    conv.MessageText.insert(conv.MessageText.end(), text.begin(), text.end());
    if (line + 1 < kMessageLines) {
      conv.MessageText.push_back(13);
      conv.MessageText.push_back(10);
    }
  }
  conv.MessageText.push_back(26);
  header.MessageOffset = conv.out.Position();
  header.MessageLength = static_cast<uint32_t>(conv.MessageText.size());
  conv.out.Write(conv.MessageText);

  size_t order_count = 0;
  while (order_count < kTableSize && orders[order_count] != kOrderEnd) ++order_count;
  if (order_count == 0) throw FatalError("Error: The song has no orders!");
  auto song = std::span(orders).first(order_count);
  bool missing_pattern = RedirectMissingOrders(song, header.PatternMax);
  header.OrderOffset = conv.out.Position();
  header.OrderMax = static_cast<uint8_t>(order_count - 1);
  conv.out.Write(song);

  {
    ReadScope scope(in, "Sample header");
    in.Seek(kSampleRecordsAt);
    for (int j = 0; j < sample_count; ++j) {
      conv.console.Progress("Converting Sample Header:", j);
      std::array<uint8_t, kSampleRecordSize> record{};
      in.Read(record);
      auto u32 = [&](size_t at) { return LoadU32LE(&record[at]); };
      VrkSampleHeader& s = conv.SampleHeaders[j];
      SetText(s.FileName, std::span(record).first(12));
      SetText(s.Name, std::span(record).first(12));
      s.Length = u32(kSampleLengthAt);
      s.LoopStart = u32(kSampleLoopStartAt);
      uint32_t loop_end = u32(kSampleLoopEndAt);
      s.LoopEnd = loop_end == kNoLoop ? 0 : loop_end;
      s.Flags = loop_end == kNoLoop ? 0 : VrkSampleHeader::kLoops;
      s.C4Rate = 8363;
      s.Volume = 255;  // 669 samples have no volume of their own
      s.Pan = 255;
    }
  }
  const int sample_max = conv.WriteSampleHeaders(static_cast<size_t>(sample_count));
  conv.console.EndProgress();

  // Positions count every sample record of the source, kept or not.
  const uint64_t patterns_at = PatternsAt(static_cast<uint64_t>(sample_count));
  header.PatternOffset = conv.out.Position();
  PatternEncoder encoder;
  std::array<Latch, kChannels> latches{};  // carried from pattern to pattern in file order
  std::array<uint8_t, kPatternSize> cells{};
  for (int p = 0; p < pattern_count; ++p) {
    conv.console.Progress("Converting Pattern:", p);
    {
      ReadScope scope(in, "Pattern");
      in.Seek(patterns_at + kPatternSize * static_cast<uint64_t>(p));
      in.Read(cells);
    }
    int break_row = breaks[p];
    if (break_row >= kRows) throw FatalError("Error: Pattern break row is above 63!");
    bool speed_placed = false;
    // Rows after the break row are never played; the pattern simply ends there.
    for (int r = 0; r <= break_row; ++r) {
      for (int ch = 0; ch < kChannels; ++ch) {
        const uint8_t* b = &cells[(static_cast<size_t>(r) * kChannels + ch) * kCellSize];
        std::optional<uint8_t> speed;
        if (r == 0 && !speed_placed) speed = speeds[p];
        CellFields c = ConvertCell(b, speed, latches[ch]);
        if (r == 0 && c.effect == effect::kSetSpeed) speed_placed = true;
        encoder.Add(CellEvent(c, ch, VolumeSlot::kFirst));
      }
      encoder.EndRow();
    }
    conv.out.Write(encoder.Finish());
  }
  if (missing_pattern) WriteMissingPattern(conv);
  header.PanMap = BuildPanMap(conv.ChannelPans, encoder.MaxChannelUsed());
  conv.console.EndProgress();

  // Each sample's data starts where the one before would end if it were
  // whole; data that starts past the end of the file ends early like any
  // other.
  uint64_t data_at = patterns_at + kPatternSize * static_cast<uint64_t>(pattern_count);
  conv.WriteSampleData("Copying Sample:", sample_max + 1, SampleCoding::kCopy,
                       [&](int, const VrkSampleHeader& s) {
                         in.Seek(std::min(data_at, in.Size()));
                         data_at += s.Length;
                         return true;
                       });
  conv.Finish();
}

}  // namespace vrk
