// MultiTracker modules ("MTM"): up to 32 channels whose patterns are lists of
// shared tracks.
//
// The layout is in layout/mtm_fields.h: a header, N instrument records of 37 bytes
// (name[22], length, loop start, loop end in bytes, finetune, volume,
// attribute with bit 0 = 16-bit), 128 orders, T tracks of 64 cells, the
// sequencing table (32 track numbers per pattern, 0 = an empty track), the
// comment, then the sample data, unsigned.
//
// A cell is b0 b1 b2: note = b0 >> 2 (0 none), instrument = (b0 & 3) << 4 |
// b1 >> 4, effect = b1 & 15 (the Amiga effect column), parameter = b2.
//
// Tempo: a song starts at 125 beats per minute. Effect 15 sets the speed
// (1 to 31) or the tempo (32 and up); in MultiTracker a speed command also
// sets the tempo back to 125, so a speed command carries a second entry, set
// tempo 125, in the second slot. Songs written for players where a speed
// leaves the tempo alone hold a speed and a tempo command on one row; in a
// song with any such row, speed commands carry the speed alone.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "formats/formats.h"
#include "formats/shared/song_parts.h"
#include "formats/shared/amiga_effects.h"
#include "layout/mtm_fields.h"
#include "platform/fatal.h"
#include "vrk/effects.h"
#include "vrk/pattern.h"
#include "vrk/periods.h"
#include "vrk/writer.h"

namespace vrk {

namespace {

using namespace layout::mtm;

constexpr uint8_t kVersion = 0x10;
constexpr int kMaxChannels = 32;
constexpr uint16_t kUnusedPan = 255;
constexpr uint16_t kRightPan = 15;
constexpr uint8_t kStartTempo = 125;
constexpr uint8_t kSpeedTempoEffect = 15;
constexpr uint8_t kHighestSpeed = 31;

VrkSampleHeader ReadInstrument(ByteReader& in) {
  std::array<uint8_t, kInstrumentNameSize> name{};
  in.Read(name);
  VrkSampleHeader h;
  h.Length = in.U32LE();
  h.LoopStart = in.U32LE();
  h.LoopEnd = in.U32LE();
  const uint8_t finetune = in.U8();
  h.Volume = in.U8();
  const uint8_t attribute = in.U8();

  SetText(h.Name, TitleText(name));
  // The file name is the start of the name: its first 13 bytes without
  // trailing blanks, cut to the 12 bytes of the field.
  SetText(h.FileName, WithoutTrailingBlanks(std::span<const uint8_t>(name).first(13)));

  h.Flags = VrkSampleHeader::kHasVolume;
  if (static_cast<int32_t>(h.LoopEnd - h.LoopStart) > 8) h.Flags |= VrkSampleHeader::kLoops;
  if (attribute & 0x01) h.Flags |= VrkSampleHeader::kSixteenBit;
  h.C4Rate = finetune < FinetuneRates.size() ? FinetuneRates[finetune] : 0;
  h.Pan = 255;
  return h;
}

bool IsSpeedCommand(std::span<const uint8_t> cell) {
  return (cell[1] & 0x0F) == kSpeedTempoEffect && cell[2] >= 1 && cell[2] <= kHighestSpeed;
}

bool IsTempoCommand(std::span<const uint8_t> cell) {
  return (cell[1] & 0x0F) == kSpeedTempoEffect && cell[2] > kHighestSpeed;
}

// One cell of a track as a pattern event of channel ch (possibly empty).
PatternEvent ConvertCell(std::span<const uint8_t> cell, int ch, bool speed_resets_tempo) {
  const int source_note = cell[0] >> 2;
  const uint8_t instrument = static_cast<uint8_t>((cell[0] & 0x03) << 4 | cell[1] >> 4);
  uint8_t note = source_note == 0 ? kNoNote : NoteByte(source_note / 12 + 2, source_note % 12);
  const std::optional<EffectEntry> effect = ConvertAmigaEffect(cell[1] & 0x0F, cell[2], note);

  PatternEvent event;
  event.channel = static_cast<uint8_t>(ch);
  if (note != kNoNote || instrument != 0) event.SetNote(note, instrument);
  if (effect) event.AddEffect(effect->code, effect->param);
  if (speed_resets_tempo && IsSpeedCommand(cell)) {
    event.AddEffect(effect::kSetTempo, kStartTempo, true);
  }
  return event;
}

// The tracks of pattern p's channels into `tracks`, 192 bytes per channel.
void ReadPatternTracks(ByteReader& in, std::span<const uint16_t> sequence, int p, int channels,
                       uint64_t tracks_at, std::span<uint8_t> tracks) {
  ReadScope scope(in, "Track");
  for (int ch = 0; ch < channels; ++ch) {
    std::span<uint8_t> track = tracks.subspan(kTrackSize * static_cast<size_t>(ch), kTrackSize);
    const uint16_t number =
        sequence[static_cast<size_t>(p) * kSequenceEntries + static_cast<size_t>(ch)];
    if (number == 0) {
      std::fill(track.begin(), track.end(), uint8_t{0});
    } else {
      in.Seek(tracks_at + kTrackSize * (number - 1u));
      in.Read(track);
    }
  }
}

// Whether some row of the song holds both a speed and a tempo command. Only
// the patterns whose tracks are all in the file are looked at, so that a cut
// file stops where the conversion reaches the cut, as it always did.
bool SomeRowSetsSpeedAndTempo(ByteReader& in, std::span<const uint16_t> sequence,
                              int pattern_count, int channels, uint64_t tracks_at,
                              std::span<uint8_t> tracks) {
  for (int p = 0; p < pattern_count; ++p) {
    for (int ch = 0; ch < channels; ++ch) {
      const uint16_t number =
          sequence[static_cast<size_t>(p) * kSequenceEntries + static_cast<size_t>(ch)];
      if (tracks_at + kTrackSize * number > in.Size()) return false;
    }
    ReadPatternTracks(in, sequence, p, channels, tracks_at, tracks);
    for (int row = 0; row < kRows; ++row) {
      bool speed = false, tempo = false;
      for (int ch = 0; ch < channels; ++ch) {
        const size_t at = kTrackSize * static_cast<size_t>(ch) + static_cast<size_t>(row * kCellSize);
        const std::span<const uint8_t> cell(tracks.data() + at, kCellSize);
        speed = speed || IsSpeedCommand(cell);
        tempo = tempo || IsTempoCommand(cell);
      }
      if (speed && tempo) return true;
    }
  }
  return false;
}

}  // namespace

void ConvertMtm(Conversion& conv) {
  ByteReader& in = conv.in;
  VrkHeader& header = conv.header;

  std::array<uint8_t, kTitleSize> title{};
  int track_count = 0;
  int pattern_count = 0;
  int order_count = 0;
  int instrument_count = 0;
  int channels = 0;
  {
    ReadScope scope(in, "Module header");
    in.Seek(kVersionAt);
    if (in.U8() != kVersion) throw FatalError("Wrong format version");
    in.Read(title);
    // A signed 16-bit count: one above 32767 cannot be right.
    track_count = static_cast<int16_t>(in.U16LE());
    pattern_count = in.U8() + 1;
    order_count = in.U8() + 1;
    header.MessageLength = in.U16LE();
    instrument_count = in.U8();
    in.Skip(2);
    channels = in.U8();
    if (channels > kMaxChannels) throw FatalError("Error: The module has more than 32 channels!");
    conv.ChannelPans.fill(255);
    for (int ch = 0; ch < channels; ++ch) conv.ChannelPans[ch] = in.U8();
  }
  if (track_count < 0) throw FatalError("Error: Track count out of range!");

  // Without a NUL the name fills 20 bytes, followed by blanks.
  if (std::find(title.begin(), title.end(), uint8_t{0}) != title.end()) {
    SetText(header.SongTitle, TitleText(title));
  } else {
    header.SongTitle.fill(' ');
    std::copy(title.begin(), title.end(), header.SongTitle.begin());
  }
  header.MasterVolume = 64;
  header.SourceFormat = 2;
  header.Bpm = kStartTempo;
  header.Tempo = 6;
  header.PatternMax = static_cast<uint8_t>(pattern_count - 1);

  {
    ReadScope scope(in, "Sample header");
    in.Seek(kInstrumentsAt);
    for (int j = 0; j < instrument_count; ++j) {
      conv.console.Progress("Converting Sample Header:", j);
      conv.SampleHeaders[j] = ReadInstrument(in);
    }
  }
  const int sample_max = conv.WriteSampleHeaders(static_cast<size_t>(instrument_count));

  const uint64_t instruments = static_cast<uint64_t>(instrument_count);
  const uint64_t stored_tracks = static_cast<uint64_t>(track_count);
  const uint64_t orders_at = OrdersAt(instruments);
  const uint64_t tracks_at = TracksAt(instruments);
  const uint64_t sequence_at = SequenceAt(instruments, stored_tracks);

  std::vector<uint8_t> orders;
  {
    ReadScope scope(in, "Order list");
    in.Seek(orders_at);
    orders = in.ReadVector(static_cast<size_t>(order_count));
  }
  // An order naming a pattern that is not stored plays one empty pattern
  // added behind the others.
  const bool missing_pattern = RedirectMissingOrders(orders, header.PatternMax);
  header.OrderOffset = conv.out.Position();
  header.OrderMax = static_cast<uint8_t>(order_count - 1);
  conv.out.Write(orders);

  std::vector<uint16_t> sequence(static_cast<size_t>(pattern_count) * kSequenceEntries);
  {
    ReadScope scope(in, "Sequencing table");
    in.Seek(sequence_at);
    for (uint16_t& track : sequence) track = in.U16LE();
  }
  for (int p = 0; p < pattern_count; ++p) {
    for (int ch = 0; ch < channels; ++ch) {
      if (sequence[static_cast<size_t>(p) * kSequenceEntries + static_cast<size_t>(ch)] > track_count) {
        throw FatalError("Error: Sequencing table names a track that is not stored!");
      }
    }
  }
  conv.console.EndProgress();

  std::vector<uint8_t> tracks(kTrackSize * static_cast<size_t>(channels));
  const bool speed_resets_tempo =
      !SomeRowSetsSpeedAndTempo(in, sequence, pattern_count, channels, tracks_at, tracks);

  header.PatternOffset = conv.out.Position();
  PatternEncoder encoder;
  uint32_t channels_with_events = 0;
  for (int p = 0; p < pattern_count; ++p) {
    ReadPatternTracks(in, sequence, p, channels, tracks_at, tracks);
    for (int row = 0; row < kRows; ++row) {
      for (int ch = 0; ch < channels; ++ch) {
        const size_t at = kTrackSize * ch + static_cast<size_t>(row * kCellSize);
        const PatternEvent event = ConvertCell(
            std::span<const uint8_t>(tracks.data() + at, kCellSize), ch, speed_resets_tempo);
        if (!event.empty()) channels_with_events |= 1u << ch;
        encoder.Add(event);
      }
      encoder.EndRow();
    }
    conv.console.Progress("Converting Pattern:", p);
    conv.out.Write(encoder.Finish());
  }
  if (missing_pattern) WriteMissingPattern(conv);
  // A pan byte of 255 would mark a channel that plays as unused.
  for (int ch = 0; ch < channels; ++ch) {
    if ((channels_with_events >> ch & 1) && conv.ChannelPans[ch] == kUnusedPan) {
      conv.console.Warning("Warning: Channel pan out of range!");
      conv.ChannelPans[ch] = kRightPan;
    }
  }
  header.PanMap = BuildPanMap(conv.ChannelPans, encoder.MaxChannelUsed());

  {
    ReadScope scope(in, "Comment");
    in.Seek(CommentAt(instruments, stored_tracks, static_cast<uint64_t>(pattern_count)));
    conv.MessageText = in.ReadVector(header.MessageLength);
  }
  header.MessageOffset = conv.out.Position();
  conv.out.Write(conv.MessageText);
  conv.console.EndProgress();
  conv.WriteSampleData("Copying Sample:", sample_max + 1, SampleCoding::kCopy);
  conv.Finish();
}

}  // namespace vrk
