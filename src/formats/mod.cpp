// The MOD family: the Amiga module with 15 or 31 samples and 4 to 32
// channels, its PC variants ("6CHN", "8CHN", "16CH", ...), the 8-channel
// ".WOW" and the StarTrekker "FLT8", whose 8-channel patterns are stored as
// pairs of 4-channel patterns. The layout is in layout/mod_fields.h.
//
// A cell is b0 b1 b2 b3: period = (b0 & 15) * 256 + b1, sample =
// (b0 & 0xF0) + (b2 >> 4), effect = b2 & 15, parameter = b3.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "formats/formats.h"
#include "formats/shared/amiga_effects.h"
#include "layout/mod_fields.h"
#include "platform/fatal.h"
#include "vrk/pattern.h"
#include "vrk/periods.h"
#include "vrk/writer.h"

namespace vrk {

namespace {

using namespace layout::mod;

// A FLT8 pattern half: 64 rows of 4 channels.
constexpr size_t kFlt8HalfSize = PatternSize(kFlt8HalfChannels);

bool IsFlt8(ByteReader& in, int channels, int samples) {
  if (channels != 8 || samples != kSamples) return false;
  std::array<uint8_t, kSignatureSize> signature{};
  return in.PeekAt(kSignatureAt, signature) == kSignatureSize &&
         std::string_view(reinterpret_cast<const char*>(signature.data()), kSignatureSize) == kFlt8;
}

VrkSampleHeader ReadSampleRecord(ByteReader& in) {
  std::array<uint8_t, kSampleNameSize> name{};
  in.Read(name);
  const uint32_t length = uint32_t{in.U16BE()} * 2;
  const uint8_t finetune = in.U8();
  const uint8_t volume = in.U8();
  const uint32_t loop_start = uint32_t{in.U16BE()} * 2;
  const uint32_t loop_length = uint32_t{in.U16BE()} * 2;

  VrkSampleHeader h;
  SetText(h.Name, TitleText(name));
  h.Length = length;
  h.C4Rate = FinetuneRates[finetune & 0x0F];
  h.Volume = std::min<uint8_t>(volume, 64);
  h.LoopStart = loop_start;
  h.LoopEnd = loop_start + loop_length;
  h.Pan = 255;
  // Trackers store a loop of one word (or a few) for a sample that does not
  // loop; only a loop longer than 8 bytes counts.
  h.Flags = VrkSampleHeader::kHasVolume;
  if (loop_length > 8) h.Flags |= VrkSampleHeader::kLoops;
  // The loop end is cut to the sample, after the flag was decided; the loop
  // start is left as it is.
  h.LoopEnd = std::min(h.LoopEnd, h.Length);
  return h;
}

// One pattern in the C-channel layout, row by row, channel 0 first.
void ConvertPattern(std::span<const uint8_t> raw, int channels, PatternEncoder& encoder) {
  for (int row = 0; row < kRows; ++row) {
    for (int ch = 0; ch < channels; ++ch) {
      const size_t at = static_cast<size_t>(row * channels + ch) * kCellSize;
      const uint8_t b0 = raw[at], b1 = raw[at + 1], b2 = raw[at + 2], b3 = raw[at + 3];
      const int period = (b0 & 0x0F) << 8 | b1;
      const uint8_t instrument = static_cast<uint8_t>((b0 & 0xF0) | b2 >> 4);
      uint8_t note = period == 0 ? kNoNote : PeriodToNote(period);
      const std::optional<EffectEntry> effect = ConvertAmigaEffect(b2 & 0x0F, b3, note);

      PatternEvent event;
      event.channel = static_cast<uint8_t>(ch);
      if (note != kNoNote || instrument != 0) event.SetNote(note, instrument);
      if (effect) event.AddEffect(effect->code, effect->param);
      encoder.Add(event);
    }
    encoder.EndRow();
  }
}

}  // namespace

void ConvertMod(Conversion& conv, int channels, int samples) {
  ByteReader& in = conv.in;
  VrkHeader& header = conv.header;
  const bool flt8 = IsFlt8(in, channels, samples);

  std::array<uint8_t, kTitleSize> title{};
  {
    ReadScope scope(in, "Module header");
    in.Seek(kTitleAt);
    in.Read(title);
  }
  SetText(header.SongTitle, TitleText(title));
  header.SourceFormat = 1;
  header.Tempo = 6;
  header.Bpm = 125;
  header.MasterVolume = 64;

  // Left, right, right, left in every group of four channels.
  conv.ChannelPans.fill(255);
  for (int group = 0; group < channels && group < 32; group += 4) {
    conv.ChannelPans[group] = 0;
    conv.ChannelPans[group + 1] = 15;
    conv.ChannelPans[group + 2] = 15;
    conv.ChannelPans[group + 3] = 0;
  }

  {
    ReadScope scope(in, "Sample header");
    in.Seek(kSampleRecordsAt);
    for (int j = 0; j < samples; ++j) {
      conv.console.Progress("Converting Sample Header:", j);
      conv.SampleHeaders[j] = ReadSampleRecord(in);
    }
  }
  const int sample_max = conv.WriteSampleHeaders(static_cast<size_t>(samples));

  std::array<uint8_t, kOrderTableSize> orders{};
  int song_length = 0;
  {
    ReadScope scope(in, "Order list");
    song_length = in.U8();
    in.U8();  // restart position
    in.Read(orders);
  }
  if (song_length == 0) throw FatalError("Error: The song has no orders!");
  if (song_length > static_cast<int>(kOrderTableSize)) {
    conv.console.Warning("Warning: Song length above 128, only 128 orders kept!");
    song_length = static_cast<int>(kOrderTableSize);
  }
  // Every entry of the table, also behind the song length, names a pattern
  // that is stored. FLT8 entries name the first 4-channel half of a pair.
  const int pattern_divisor = flt8 ? 2 : 1;
  int pattern_max = 0;
  for (uint8_t entry : orders) pattern_max = std::max(pattern_max, entry / pattern_divisor);
  header.OrderMax = static_cast<uint8_t>(song_length - 1);
  header.PatternMax = static_cast<uint8_t>(pattern_max);
  header.OrderOffset = conv.out.Position();
  for (int k = 0; k < song_length; ++k) {
    conv.out.WriteByte(static_cast<uint8_t>(orders[k] / pattern_divisor));
  }

  const size_t pattern_size = PatternSize(channels);
  {
    ReadScope scope(in, "Pattern");
    in.Seek(PatternsAt(samples));
  }
  header.PatternOffset = conv.out.Position();
  conv.console.EndProgress();

  PatternEncoder encoder;
  std::vector<uint8_t> raw(pattern_size);
  std::vector<uint8_t> half(flt8 ? kFlt8HalfSize : 0);
  for (int p = 0; p <= pattern_max; ++p) {
    {
      ReadScope scope(in, "Pattern");
      if (!flt8) {
        in.Read(raw);
      } else {
        // Channels 0-3 from the first half, 4-7 from the second.
        for (int part = 0; part < 2; ++part) {
          in.Read(half);
          for (int row = 0; row < kRows; ++row) {
            std::copy_n(half.begin() + static_cast<ptrdiff_t>(row * kFlt8HalfChannels * kCellSize),
                        kFlt8HalfChannels * kCellSize,
                        raw.begin() + static_cast<ptrdiff_t>(
                                          (row * channels + part * kFlt8HalfChannels) * kCellSize));
          }
        }
      }
    }
    conv.console.Progress("Converting Pattern:", p);
    ConvertPattern(raw, channels, encoder);
    conv.out.Write(encoder.Finish());
  }

  header.PanMap = BuildPanMap(conv.ChannelPans, encoder.MaxChannelUsed());
  conv.console.EndProgress();
  conv.WriteSampleData("Converting Sample:", sample_max + 1, SampleCoding::kSigned8);
  conv.Finish();
}

}  // namespace vrk
