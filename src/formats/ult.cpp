// UltraTracker modules (versions 1 to 4). The layout is in
// layout/ult_fields.h.
//
// The versions differ in three places: from version 2 on the song text is
// the song message, version 3 adds a pan position per channel, and version 4
// adds a 16-bit C2 rate to every sample record (at 62, before the
// fine-tune, making the record 66 bytes instead of 64).
//
// ULT stores its pattern data channel by channel: each channel's track holds
// the rows of pattern 0, then pattern 1 and so on, with runs of equal cells
// packed into repeat groups. A counting pre-pass finds where each track
// begins; each pattern then takes the next 64 rows of every track. Every cell
// has two effect columns, both converted; the second is dropped when it would
// fight the first.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "formats/formats.h"
#include "layout/ult_fields.h"
#include "platform/byte_order.h"
#include "platform/fatal.h"
#include "vrk/effects.h"
#include "vrk/pattern.h"
#include "vrk/periods.h"

namespace vrk {
namespace {

using namespace layout::ult;

constexpr uint8_t kLeftPan = 0;
constexpr uint8_t kRightPan = 15;
constexpr uint8_t kUnusedPan = 255;

// A track cell: note (0 none, else 1 up), sample, the two effect nibbles
// (first in the high nibble), then the second effect's parameter before the
// first's.
struct UltCell {
  uint8_t note = 0;
  uint8_t sample = 0;
  uint8_t effects = 0;
  uint8_t param2 = 0;
  uint8_t param1 = 0;
};

// The rest of a cell whose first byte has been read.
UltCell ReadCellAfter(ByteReader& in, uint8_t note) {
  UltCell cell;
  cell.note = note;
  cell.sample = in.U8();
  cell.effects = in.U8();
  cell.param2 = in.U8();
  cell.param1 = in.U8();
  return cell;
}

// One unit of track data: a cell standing for `rows` consecutive rows (1 for
// a plain cell, the repeat count for a repeat group, which may be 0).
struct TrackRun {
  UltCell cell;
  int rows = 1;
};

TrackRun ReadRun(ByteReader& in) {
  uint8_t first = in.U8();
  if (first != kRepeatMarker) return TrackRun{ReadCellAfter(in, first), 1};
  int rows = in.U8();
  return TrackRun{ReadCellAfter(in, in.U8()), rows};
}

// A channel's track read as one stream of rows. A repeat group that reaches
// past the end of a pattern keeps its remaining rows for the next pattern,
// so that every pattern gets exactly 64 rows of every channel.
struct TrackCursor {
  uint64_t position = 0;
  TrackRun pending{UltCell{}, 0};

  void Gather(ByteReader& in, std::span<UltCell, kRows> rows) {
    in.Seek(position);
    int row = 0;
    while (row < kRows) {
      if (pending.rows == 0) pending = ReadRun(in);
      int take = std::min(pending.rows, kRows - row);
      std::fill_n(rows.begin() + row, take, pending.cell);
      row += take;
      pending.rows -= take;
    }
    position = in.Tell();
  }
};

// Which first effects make a second effect pointless.
enum class DropRule { kNone, kPitch, kVolume, kVibrato };

struct UltEffect {
  uint8_t code = 0;  // 0: none
  uint8_t param = 0;
  DropRule drop = DropRule::kNone;
};

bool Matches(DropRule rule, const UltEffect& first) {
  uint8_t sub = static_cast<uint8_t>(first.param >> 4);
  switch (rule) {
    case DropRule::kNone:
      return false;
    case DropRule::kPitch:
      return first.code == effect::kPortamentoUp || first.code == effect::kPortamentoDown ||
             first.code == effect::kTonePortamento ||
             (first.code == effect::kExtended &&
              (sub == effect::kFinePortaUp || sub == effect::kFinePortaDown));
    case DropRule::kVolume:
      return first.code == effect::kVolumeSlide ||
             (first.code == effect::kExtended &&
              (sub == effect::kFineVolumeUp || sub == effect::kFineVolumeDown));
    case DropRule::kVibrato:
      return first.code == effect::kVibrato;
  }
  return false;
}

// The per-channel state that effects carry from cell to cell.
struct ChannelState {
  int16_t porta_memory = 0;  // parameter of the last kept tone portamento
};

// The extended effect (nibble 14) with sub-command s and value v.
UltEffect ConvertExtended(uint8_t x, bool has_note, bool& mark) {
  uint8_t s = static_cast<uint8_t>(x >> 4);
  uint8_t v = static_cast<uint8_t>(x & 0x0F);
  switch (s) {
    case 0:
      return {effect::kVibrato, v, DropRule::kNone};
    case effect::kFinePortaUp:
    case effect::kFinePortaDown:
      return {effect::kExtended, effect::ExtendedParam(s, v), DropRule::kPitch};
    case 9:
      if (v == 0) return {};
      return {effect::kRetrigger, v, DropRule::kNone};
    case effect::kFineVolumeUp:
    case effect::kFineVolumeDown:
      return {effect::kExtended, effect::ExtendedParam(s, v), DropRule::kVolume};
    case effect::kNoteCut:
      return {effect::kExtended, effect::ExtendedParam(s, v), DropRule::kNone};
    case effect::kNoteDelay:
      if (!has_note) return {};
      mark = true;
      return {effect::kExtended, effect::ExtendedParam(s, v), DropRule::kNone};
    default:
      return {};
  }
}

// One effect column: nibble e with parameter x. `first` is the result of the
// first column when this is the second one (its drop rule is applied), null
// otherwise. Sets `mark` when the cell's note becomes the target of a tone
// portamento or a delayed note.
UltEffect ConvertEffect(uint8_t e, uint8_t x, bool has_note, ChannelState& channel,
                        const UltEffect* first, bool& mark) {
  UltEffect result;
  switch (e) {
    case 0:
    case 6:
    case 7:
    case 8:
    case 9:
      // No effect of its own: a tone portamento still under way goes on.
      if (channel.porta_memory != 0) result = {effect::kTonePortamento, 0, DropRule::kPitch};
      break;
    case 1:
      result = {effect::kPortamentoUp, x, DropRule::kPitch};
      break;
    case 2:
      result = {effect::kPortamentoDown, x, DropRule::kPitch};
      break;
    case 3:
      mark = true;  // also when the slide itself is dropped
      result = {effect::kTonePortamento, x, DropRule::kPitch};
      break;
    case 4:
      result = {effect::kVibrato, x, DropRule::kVibrato};
      break;
    case 5:
      break;
    case 10:
      if (x != 0) result = {effect::kVolumeSlide, x, DropRule::kVolume};
      break;
    case 11:
      result = {effect::kSpecial, static_cast<uint8_t>(effect::kSpecialPanBase + (x & 0x0F)),
                DropRule::kNone};
      break;
    case 12:
      result = {effect::kSetVolume, static_cast<uint8_t>(x / 4), DropRule::kNone};
      break;
    case 13:
      result = {effect::kPatternBreak, x, DropRule::kNone};
      break;
    case 14:
      result = ConvertExtended(x, has_note, mark);
      break;
    case 15:
      result = {x <= 31 ? effect::kSetSpeed : effect::kSetTempo, x, DropRule::kNone};
      break;
    default:
      break;
  }
  if (result.code == 0) return {};
  if (first != nullptr && Matches(result.drop, *first)) return {};
  if (result.code == effect::kTonePortamento && e == 3) channel.porta_memory = x;
  return result;
}

// The event of one cell; an empty event when the cell says nothing.
PatternEvent ConvertCell(const UltCell& cell, int ch, ChannelState& channel) {
  bool has_note = cell.note != 0;
  uint8_t note = kNoNote;
  if (has_note) {
    int n = cell.note - 1;
    note = NoteByte(n / 12 + 2, n % 12);
    channel.porta_memory = 0;
  }
  bool mark = false;
  UltEffect first = ConvertEffect(static_cast<uint8_t>(cell.effects >> 4), cell.param1, has_note,
                                  channel, nullptr, mark);
  UltEffect second = ConvertEffect(static_cast<uint8_t>(cell.effects & 0x0F), cell.param2,
                                   has_note, channel, &first, mark);
  if (mark) note = MarkNote(note);

  PatternEvent event;
  event.channel = static_cast<uint8_t>(ch);
  if (note != kNoNote || cell.sample != 0) event.SetNote(note, cell.sample);
  if (first.code != 0) event.AddEffect(first.code, first.param);
  if (second.code != 0) event.AddEffect(second.code, second.param, true);
  return event;
}

bool IsUltId(ByteReader& in) {
  std::array<uint8_t, kIdSize> id{};
  if (in.PeekAt(0, id) != kIdSize) return false;
  std::string_view text(reinterpret_cast<const char*>(id.data()), id.size());
  const int version = id[kVersionAt] - '0';
  return text.starts_with(kIdPrefix) && version >= kFirstVersion && version <= kLastVersion;
}

// A sample record (64 bytes, 66 in version 4) as a VRK sample header.
VrkSampleHeader ReadSampleRecord(ByteReader& in, int version) {
  std::array<uint8_t, kSampleRecordSizeV4> record{};
  in.Read(std::span(record).first(version >= kLongRecordsFromVersion ? kSampleRecordSizeV4
                                                                     : kSampleRecordSize));
  VrkSampleHeader h;
  // Everything behind the first NUL of the name reads 0; a full name stays
  // as it is, blanks and all.
  auto name_end = std::find(record.begin(), record.begin() + kSampleNameSize, uint8_t{0});
  std::copy(record.begin(), name_end, h.Name.begin());
  // The DOS name with a full stop forced between its 8 + 3 characters.
  std::copy_n(record.begin() + kFileNameAt, kFileNameSize, h.FileName.begin());
  h.FileName[8] = '.';
  auto u32 = [&](size_t at) { return LoadU32LE(&record[at]); };
  h.LoopStart = u32(kLoopStartAt);
  h.LoopEnd = u32(kLoopEndAt);
  h.Length = u32(kSizeEndAt) - u32(kSizeStartAt);
  uint8_t flags = record[kFlagsAt];
  h.Flags = VrkSampleHeader::kHasVolume;
  if (flags & kLooped) h.Flags |= VrkSampleHeader::kLoops;
  if (flags & kSixteenBit) h.Flags |= VrkSampleHeader::kSixteenBit;
  // Before version 4 every sample plays middle C at the standard rate. The
  // version 4 rate is the same quantity (players pitch the sample by its
  // ratio to the standard rate); 0 would silence the sample and stands for
  // the standard rate.
  h.C4Rate = FinetuneRates[0];
  if (version >= kLongRecordsFromVersion) {
    const uint16_t rate = LoadU16LE(&record[kRateAt]);
    if (rate != 0) h.C4Rate = rate;
  }
  h.Volume = static_cast<uint8_t>(record[kVolumeAt] / 4);
  return h;
}

}  // namespace

void ConvertUlt(Conversion& conv, int version) {
  ByteReader& in = conv.in;
  VrkHeader& header = conv.header;

  if (!IsUltId(in)) throw FatalError("Error: Invalid ID");

  // Song text: L lines of 32 bytes behind the title, the song message from
  // version 2 on.
  uint8_t text_lines = 0;
  {
    ReadScope scope(in, "Module header");
    std::array<uint8_t, kTitleSize> title{};
    in.Seek(kTitleAt);
    in.Read(title);
    SetText(header.SongTitle, TitleText(title));
    in.Seek(kTextLinesAt);
    text_lines = in.U8();
  }
  header.MasterVolume = 64;
  header.SourceFormat = 6;

  size_t text_size = kTextLineSize * text_lines;
  {
    ReadScope scope(in, "Song text");
    if (version >= 2) {
      conv.MessageText = in.ReadVector(text_size);
      header.MessageLength = static_cast<uint32_t>(text_size);
      header.MessageOffset = conv.out.Position();
      conv.out.Write(conv.MessageText);
    } else {
      in.Skip(text_size);
    }
  }

  int sample_count = 0;
  {
    ReadScope scope(in, "Module header");
    sample_count = in.U8();
  }
  header.Bpm = 125;
  header.Tempo = 6;

  {
    ReadScope scope(in, "Sample header");
    for (int i = 0; i < sample_count; ++i) {
      conv.console.Progress("Converting Sample Header:", i);
      conv.SampleHeaders[static_cast<size_t>(i)] = ReadSampleRecord(in, version);
    }
  }
  // Every record stays; a module without samples still gets one (empty)
  // record.
  conv.WriteSampleHeaders(static_cast<size_t>(sample_count), Conversion::Trim::kNone);

  std::array<uint8_t, kOrderTableSize> order_table{};
  {
    ReadScope scope(in, "Order list");
    in.Read(order_table);
  }
  size_t order_count = static_cast<size_t>(
      std::find(order_table.begin(), order_table.end(), kOrderEnd) - order_table.begin());
  if (order_count == 0) throw FatalError("Error: The order list is empty!");

  // The channel and pattern counts follow the order list; the orders are
  // written once it is known which patterns exist.
  int channels = 0;
  int source_patterns = 0;
  {
    ReadScope scope(in, "Module header");
    channels = in.U8() + 1;
    source_patterns = in.U8() + 1;
  }
  if (channels > kMaxChannels) throw FatalError("Error: The module has more than 32 channels!");
  header.PatternMax = static_cast<uint8_t>(source_patterns - 1);

  // An order naming a pattern the module does not hold plays one empty
  // pattern added behind the others.
  bool add_empty_pattern = false;
  for (size_t i = 0; i < order_count; ++i) {
    if (order_table[i] >= source_patterns) {
      order_table[i] = static_cast<uint8_t>(source_patterns);
      add_empty_pattern = true;
    }
  }
  header.OrderOffset = conv.out.Position();
  header.OrderMax = static_cast<uint8_t>(order_count - 1);
  conv.out.Write(std::span<const uint8_t>(order_table.data(), order_count));

  {
    ReadScope scope(in, "Module header");
    for (int ch = 0; ch < channels; ++ch) {
      size_t index = static_cast<size_t>(ch);
      if (version >= kPansFromVersion) {
        uint8_t pan = in.U8();
        // 255 in PanMap would mark the channel unused and silence it.
        if (pan == kUnusedPan) {
          conv.console.Warning("Warning: Channel pan out of range!");
          pan = kRightPan;
        }
        conv.ChannelPans[index] = pan;
      } else {
        conv.ChannelPans[index] = ch % 2 == 0 ? kLeftPan : kRightPan;
      }
    }
  }

  // Pre-pass: each track is 64 rows per pattern long.
  std::array<TrackCursor, kMaxChannels> tracks{};
  uint64_t samples_at = 0;
  {
    ReadScope scope(in, "Pattern");
    const long track_rows = static_cast<long>(kRows) * source_patterns;
    for (int ch = 0; ch < channels; ++ch) {
      tracks[static_cast<size_t>(ch)].position = in.Tell();
      for (long counted = 0; counted < track_rows;) counted += ReadRun(in).rows;
    }
    samples_at = in.Tell();
  }

  header.PatternOffset = conv.out.Position();
  conv.console.EndProgress();
  PatternEncoder encoder;
  std::array<ChannelState, kMaxChannels> channel_states{};
  std::array<std::array<UltCell, kRows>, kMaxChannels> cells{};
  {
    ReadScope scope(in, "Pattern");
    for (int p = 0; p < source_patterns; ++p) {
      for (int ch = 0; ch < channels; ++ch) {
        size_t index = static_cast<size_t>(ch);
        tracks[index].Gather(in, cells[index]);
      }
      for (int row = 0; row < kRows; ++row) {
        for (int ch = 0; ch < channels; ++ch) {
          size_t index = static_cast<size_t>(ch);
          encoder.Add(ConvertCell(cells[index][static_cast<size_t>(row)], ch, channel_states[index]));
        }
        encoder.EndRow();
      }
      conv.console.Progress("Converting Pattern:", p);
      conv.out.Write(encoder.Finish());
    }
  }
  if (add_empty_pattern) {
    conv.console.Progress("Converting Pattern:", source_patterns + 1);
    header.PatternMax = static_cast<uint8_t>(source_patterns);
    conv.out.Write(PatternEncoder::EmptyPattern(kRows));
  }

  header.PanMap = BuildPanMap(conv.ChannelPans, encoder.MaxChannelUsed());

  conv.console.EndProgress();
  in.Seek(samples_at);
  conv.WriteSampleData("Converting Sample:", sample_count, SampleCoding::kSigned);
  conv.Finish();
}

}  // namespace vrk
