// Farandole modules: 16 channels, patterns of their own length with a break
// byte, 4-byte cells with a 4-bit volume, a 64-bit map of the samples stored,
// each stored sample as a header followed by its signed data. The layout is
// in layout/far_fields.h.
//
// A cell is b0 b1 b2 b3: note (0 none, else 1 up), sample (b1 & 63), volume
// (0 none, else 1 + the 4-bit volume), command (high nibble of b3) and its
// value (low nibble).
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "formats/formats.h"
#include "formats/shared/song_parts.h"
#include "layout/far_fields.h"
#include "platform/byte_order.h"
#include "platform/fatal.h"
#include "vrk/effects.h"
#include "vrk/pattern.h"
#include "vrk/periods.h"

namespace vrk {
namespace {

using namespace layout::far;

CellFields ConvertCell(const uint8_t* b) {
  CellFields c;
  if (b[0] != 0) {
    // Note 1 is C three octaves above the source's lowest.
    int n = b[0] - 1;
    c.note = NoteByte(n / 12 + 3, n % 12);
    c.instrument = static_cast<uint8_t>((b[1] & 63) + 1);
  }
  if (b[2] != 0) {
    c.volume_code = effect::kSetVolume;
    c.volume = ScaleFourBitVolume(static_cast<unsigned>(b[2] - 1));
  }
  uint8_t value = b[3] & 0x0F;
  switch (b[3] >> 4) {
    case 1: c.effect = effect::kPortamentoUp; c.param = value; break;
    case 2: c.effect = effect::kPortamentoDown; c.param = value; break;
    case 3:
      c.effect = effect::kTonePortamento;
      c.param = value;
      c.note = MarkNote(c.note);
      break;
    case 4: c.effect = effect::kRetrigger; c.param = value; break;
    case 5: c.effect = effect::kVibrato; c.param = value; break;           // depth
    case 6: c.effect = effect::kVibrato; c.param = static_cast<uint8_t>(value << 4); break;  // speed
    case 7:
      c.effect = effect::kExtended;
      c.param = effect::ExtendedParam(effect::kFineVolumeUp, value);
      break;
    case 8:
      c.effect = effect::kExtended;
      c.param = effect::ExtendedParam(effect::kFineVolumeDown, value);
      break;
    case 11:
      c.effect = effect::kSpecial;
      c.param = static_cast<uint8_t>(effect::kSpecialPanBase + value);
      break;
    case 15: c.effect = effect::kSetSpeed; c.param = value; break;
    default: break;  // no counterpart
  }
  return c;
}

}  // namespace

void ConvertFar(Conversion& conv) {
  ByteReader& in = conv.in;
  VrkHeader& header = conv.header;

  std::array<uint8_t, sizeof(header.SongTitle)> title{};  // as much of the title as VRK keeps
  std::array<uint8_t, kChannels> pans{};
  uint64_t patterns_at = 0;
  std::vector<uint8_t> orders;
  std::array<uint32_t, kPatternSlots> pattern_lengths{};
  {
    ReadScope scope(in, "Module header");
    in.Seek(kTitleAt);
    in.Read(title);
    in.Seek(kHeaderLengthAt);
    patterns_at = in.U16LE();
    in.Seek(kVersionAt);
    if (in.U8() != kVersion) throw FatalError("Incorrect Format Version!");
    in.Seek(kTempoAt);
    header.Tempo = in.U8();
    in.Seek(kChannelPansAt);
    in.Read(pans);
    in.Seek(kMessageLengthAt);
    header.MessageLength = in.U16LE();
    conv.MessageText = in.ReadVector(header.MessageLength);
    const uint64_t orders_at = kMessageAt + header.MessageLength;  // M
    in.Seek(orders_at + kSongLengthAfterMessage);
    int song_length = in.U8();
    if (song_length == 0) throw FatalError("Error: The song has no orders!");
    in.Seek(orders_at);
    orders = in.ReadVector(static_cast<size_t>(song_length));
    in.Seek(orders_at + kPatternLengthsAfterMessage);
    for (uint32_t& length : pattern_lengths) length = in.U16LE();
  }
  SetText(header.SongTitle, WithoutTrailingBlanks(title));
  header.Bpm = 80;
  header.MasterVolume = 64;
  header.SourceFormat = 5;
  conv.ChannelPans.fill(255);
  std::copy(pans.begin(), pans.end(), conv.ChannelPans.begin());

  header.MessageOffset = conv.out.Position();
  conv.out.Write(conv.MessageText);

  int pattern_max = -1;
  for (int p = 0; p < kPatternSlots; ++p) {
    if (pattern_lengths[p] != 0) pattern_max = p;
  }
  if (pattern_max < 0) throw FatalError("Error: The song has no patterns!");
  header.PatternMax = static_cast<uint8_t>(pattern_max);
  bool missing_pattern = RedirectMissingOrders(orders, pattern_max);
  header.OrderOffset = conv.out.Position();
  header.OrderMax = static_cast<uint8_t>(orders.size() - 1);
  conv.out.Write(orders);

  {
    ReadScope scope(in, "Pattern");
    in.Seek(patterns_at);
  }
  header.PatternOffset = conv.out.Position();
  PatternEncoder encoder;
  int max_channel_used = 0;
  bool moved_speed = false;
  uint32_t channels_with_events = 0;
  std::vector<uint8_t> cells;
  for (int p = 0; p <= pattern_max; ++p) {
    conv.console.Progress("Converting Pattern:", p);
    uint32_t length = pattern_lengths[p];
    if (length == 0) {
      conv.out.Write(PatternEncoder::EmptyPattern(0));
      continue;
    }
    if (length < kPatternCellsAt) {
      throw FatalError("Error: Pattern is shorter than its break byte!");
    }
    int rows = 0;
    {
      ReadScope scope(in, "Pattern");
      rows = in.U8() + 2;
      in.Skip(kPatternCellsAt - 1);
      cells = in.ReadVector(length - kPatternCellsAt);
    }
    if (static_cast<size_t>(rows) * kRowSize > cells.size()) {
      throw FatalError("Error: Pattern break byte asks for more rows than the pattern holds!");
    }
    for (int r = 0; r < rows; ++r) {
      for (int ch = 0; ch < kChannels; ++ch) {
        CellFields c = ConvertCell(&cells[static_cast<size_t>(r) * kRowSize + ch * kCellSize]);
        PatternEvent event = CellEvent(c, ch, VolumeSlot::kSecond);
        if (event.empty()) continue;
        if (c.effect == effect::kSetSpeed && c.note == 0 && c.instrument == 0 &&
            ch + 1 > max_channel_used) {
          // A speed change alone on a channel that plays nothing so far would
          // count that silent channel as used; it goes to the first channel
          // past those in use, which PanMap counts once more.
          event.channel = static_cast<uint8_t>(max_channel_used);
          moved_speed = true;
        } else {
          max_channel_used = std::max(max_channel_used, ch + 1);
        }
        channels_with_events |= 1u << event.channel;
        encoder.Add(event);
      }
      encoder.EndRow();
    }
    conv.out.Write(encoder.Finish());
  }
  if (missing_pattern) WriteMissingPattern(conv);
  int channels_counted = max_channel_used + (moved_speed ? 1 : 0);
  // A channel that carries events cannot be marked unused by its pan byte.
  for (int ch = 0; ch < kChannels; ++ch) {
    if ((channels_with_events >> ch & 1) && conv.ChannelPans[ch] == 255) {
      conv.console.Warning("Warning: Channel pan out of range!");
      conv.ChannelPans[ch] = 15;
    }
  }
  header.PanMap = BuildPanMap(conv.ChannelPans, channels_counted);

  std::array<uint8_t, kSampleMapSize> sample_map{};
  {
    ReadScope scope(in, "Sample map");
    in.Read(sample_map);
  }
  int highest_stored = 0;
  for (int s = 0; s < kSampleSlots; ++s) {
    if (sample_map[s / 8] >> (s % 8) & 1) highest_stored = s;
  }
  conv.console.EndProgress();

  std::array<uint64_t, kSampleSlots> data_at{};
  for (int i = 0; i <= highest_stored; ++i) {
    conv.console.Progress("Converting Sample Header:", i);
    VrkSampleHeader& s = conv.SampleHeaders[i];
    if (!(sample_map[i / 8] >> (i % 8) & 1)) {
      s.Length = 0;
      continue;
    }
    std::array<uint8_t, kSampleHeaderSize> record{};
    {
      ReadScope scope(in, "Sample header");
      in.Read(record);
    }
    s.Length = LoadU32LE(&record[kSampleLengthAt]);
    const uint8_t finetune = record[kSampleFinetuneAt];
    const uint8_t volume = record[kSampleVolumeAt];
    s.LoopStart = LoadU32LE(&record[kSampleLoopStartAt]);
    s.LoopEnd = LoadU32LE(&record[kSampleLoopEndAt]);
    const uint8_t type = record[kSampleTypeAt];
    const uint8_t loop_mode = record[kSampleLoopModeAt];
    const auto name = std::span(record).first(kSampleNameSize);
    SetText(s.Name, std::span(name.begin(), std::find(name.begin(), name.end(), uint8_t{0})));
    SetText(s.FileName, std::span(s.Name).first(12));
    if (finetune < FinetuneRates.size()) {
      s.C4Rate = FinetuneRates[finetune];
    } else {
      s.C4Rate = 0;
      conv.console.Warning(SignedDecimal(finetune));
    }
    s.Volume = ScaleFourBitVolume(volume);
    s.Pan = 17;
    s.Flags = VrkSampleHeader::kHasVolume;
    if (type == kSixteenBitType) s.Flags |= VrkSampleHeader::kSixteenBit;
    if (loop_mode == kLoopedMode) s.Flags |= VrkSampleHeader::kLoops;
    // The data is read back later; the next stored sample's header follows it.
    data_at[i] = in.Tell();
    in.Seek(std::min<uint64_t>(in.Tell() + s.Length, in.Size()));
  }
  conv.WriteSampleHeaders(static_cast<size_t>(highest_stored) + 1);
  conv.console.EndProgress();

  // Every stored slot shows its progress line, also one trimmed away.
  conv.WriteSampleData("Converting Sample:", highest_stored + 1, SampleCoding::kSigned,
                       [&](int i, const VrkSampleHeader& s) {
                         if (s.Length == 0) return false;
                         in.Seek(data_at[static_cast<size_t>(i)]);
                         return true;
                       });
  conv.Finish();
}

}  // namespace vrk
