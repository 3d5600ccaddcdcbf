// The song of a Scream Tracker 3 module behind its header: orders,
// instrument records, packed patterns and sample data. S3M and STX modules
// store these alike and differ in their headers, which each converter reads
// itself.
//
// Instrument record (at its parapointer):
//   0 type: 1 sample, 2 and above AdLib   1 DOS file name, 12 bytes
//   13 data parapointer, high byte, then its low 16 bits at 14 (24 bits in
//   units of 16 bytes)   16 length   20 loop start   24 loop end
//   (32-bit, in sample frames)   28 volume   30 packing
//   31 flags: 1 loop, 2 stereo, 4 16-bit   32 C2 rate (32-bit)   48 name, 28 bytes
//
// Packed pattern: events. A lead byte 0 ends a row; otherwise its low five
// bits are the channel and 0x20 = note and instrument follow, 0x40 = volume,
// 0x80 = command and info.
#include "formats/shared/scream_song.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "formats/shared/scream_effects.h"
#include "formats/shared/song_parts.h"
#include "platform/fatal.h"
#include "vrk/effects.h"
#include "vrk/pattern.h"
#include "vrk/periods.h"

namespace vrk {

namespace {

constexpr int kRowsPerPattern = 64;
constexpr uint8_t kNoteOff = 254;
constexpr uint8_t kNoNoteByte = 255;
constexpr uint8_t kMaxVolume = 64;
constexpr uint8_t kFirstAdlibType = 2;
// The most a packed pattern's length word can count.
constexpr size_t kMaxPackedPattern = 0xFFFF;

// Lead byte bits of a packed event.
constexpr uint8_t kHasNote = 0x20;
constexpr uint8_t kHasVolume = 0x40;
constexpr uint8_t kHasCommand = 0x80;

// A portamento parameter per channel: E, F and a non-zero G share it, and it
// carries over from one pattern to the next.
using SlideMemory = std::array<uint8_t, 32>;

// A source note byte: octave in the high nibble, semitone in the low one.
// A semitone nibble above 11 carries into the next octave, the pitch players
// give it; octaves above 7 fold into 7.
uint8_t SourceNote(uint8_t n) {
  const int pitch = 12 * (n >> 4) + (n & 0x0F);
  return NoteByte(pitch / 12, pitch % 12);
}

constexpr uint8_t kSetSpeedCommand = 1;  // A

// Decodes one packed pattern into the encoder: at most 64 rows, events in
// the order they come. An event whose fields run past the data ends the
// pattern, and a row left open by the end of the data is closed.
void DecodePattern(std::span<const uint8_t> data, const ScreamSong& song, SlideMemory& memory,
                   PatternEncoder& encoder) {
  const std::array<uint8_t, 32>& settings = song.settings;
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
      uint8_t info = f[k++];
      if (cmd == kSetSpeedCommand && song.speed_in_high_nibble) info >>= 4;
      command = ConvertScreamCommand(cmd, info, note, memory[ch]);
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
// of its sample data (0 = none). Sets `adlib` for an AdLib instrument.
uint64_t ReadInstrument(Conversion& conv, uint64_t at, VrkSampleHeader& s, bool& adlib) {
  ByteReader& in = conv.in;
  ReadScope scope(in, "Instrument");
  in.Seek(at);
  const uint8_t type = in.U8();  // 0 empty, 1 sample, 2 and above AdLib
  std::array<uint8_t, 12> file_name;
  in.Read(file_name);
  SetText(s.FileName, FileNameText(file_name));
  // The data position has 24 bits: sample data beyond the first MiB of a
  // module needs the high byte, and without it would be read from wherever
  // the low 16 bits point.
  const uint64_t high = in.U8();
  const uint64_t data_at = (high << 16 | in.U16LE()) * 16;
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

  // An AdLib instrument holds synthesizer registers where a sample holds its
  // sizes, and no sample has its data at position 0: neither has data, and a
  // length without data would shift every later sample's data.
  adlib = type >= kFirstAdlibType;
  if (adlib || data_at == 0) {
    s.Length = s.LoopStart = s.LoopEnd = 0;
    return 0;
  }
  // The header counts frames; VRK counts bytes. A stereo sample stores its
  // left block and then its right one, so its loop points stay per channel.
  const uint64_t frame_bytes = (flags & 0x04) ? 2 : 1;
  const uint64_t channels = (flags & 0x02) ? 2 : 1;
  s.Length = ClampToU32(frames * frame_bytes * channels);
  s.LoopStart = ClampToU32(loop_start * frame_bytes);
  s.LoopEnd = ClampToU32(loop_end * frame_bytes);
  return data_at;
}

// The packed bytes of the pattern at `at`: behind its length word, up to as
// many bytes as that counts (some writers store a length that leaves out the
// word itself; the 64th row end stops decoding); without length words, as
// many as a length word could count. Nothing for an empty pattern.
std::optional<std::vector<uint8_t>> ReadPackedPattern(ByteReader& in, uint64_t at,
                                                     bool length_first) {
  if (at == 0) return std::nullopt;
  ReadScope scope(in, "Pattern");
  in.Seek(at);
  size_t length = kMaxPackedPattern;
  if (length_first) {
    const uint16_t stored = in.U16LE();
    if (stored < 2) return std::nullopt;
    if (!in.CanRead(stored - 2u)) in.Fail();
    length = stored;
  }
  return in.ReadVector(static_cast<size_t>(std::min<uint64_t>(length, in.Remaining())));
}

constexpr uint8_t kSkipOrder = 254;
constexpr uint8_t kEndOrder = 255;
constexpr uint8_t kJumpCommand = 2;  // B

// Whether a packed pattern holds a jump (command B) to a stored order at or
// behind `first`.
bool JumpsTo(std::span<const uint8_t> packed, size_t first) {
  int rows = 0;
  size_t i = 0;
  while (i < packed.size() && rows < kRowsPerPattern) {
    const uint8_t lead = packed[i++];
    if (lead == 0) {
      ++rows;
      continue;
    }
    if (lead & kHasNote) i += 2;
    if (lead & kHasVolume) i += 1;
    if (lead & kHasCommand) {
      if (i + 1 >= packed.size()) break;
      if (packed[i] == kJumpCommand && packed[i + 1] >= first) return true;
      i += 2;
    }
  }
  return false;
}

// Scream Tracker 3 ends a song at its first order 255: the orders behind it
// never play, unless a jump names one of them. Such a song keeps the orders
// before the end marker only; one that jumps behind it, or has no order
// before it, keeps every order but the markers.
void DropOrdersBehindTheEnd(ByteReader& in, ScreamSong& song) {
  const auto end = std::find(song.stored_orders.begin(), song.stored_orders.end(), kEndOrder);
  if (end == song.stored_orders.end()) return;
  std::vector<uint8_t> played;
  std::copy_if(song.stored_orders.begin(), end, std::back_inserter(played),
               [](uint8_t order) { return order != kSkipOrder; });
  if (played.empty() || played.size() == song.orders.size()) return;
  const size_t first_hidden = static_cast<size_t>(end - song.stored_orders.begin());
  for (uint64_t at : song.pattern_at) {
    std::optional<std::vector<uint8_t>> packed;
    try {
      packed = ReadPackedPattern(in, at, song.length_first);
    } catch (const FatalError&) {
      continue;  // a damaged pattern: its conversion reports it, in its turn
    }
    if (packed && JumpsTo(*packed, first_hidden)) return;
  }
  song.orders = std::move(played);
}

}  // namespace

void ConvertScreamSong(Conversion& conv, ScreamSong& song) {
  ByteReader& in = conv.in;
  VrkHeader& h = conv.header;
  const int pattern_max = static_cast<int>(song.pattern_at.size()) - 1;

  DropOrdersBehindTheEnd(in, song);

  // Orders naming a missing pattern go to one added empty pattern behind
  // the others.
  const bool missing_pattern = RedirectMissingOrders(song.orders, pattern_max);
  h.OrderOffset = conv.out.Position();
  h.OrderMax = static_cast<uint8_t>(song.orders.size() - 1);
  conv.out.Write(song.orders);

  // Sample headers. The instrument positions become the data positions.
  std::vector<uint64_t>& data_at = song.instrument_at;
  bool adlib_reported = false;
  for (size_t j = 0; j < data_at.size(); ++j) {
    conv.console.Progress("Converting Sample Header:", static_cast<long long>(j));
    bool adlib = false;
    data_at[j] = ReadInstrument(conv, data_at[j], conv.SampleHeaders[j], adlib);
    if (adlib && !adlib_reported) {
      conv.console.Warning("Warning: AdLib instruments are not converted!");
      adlib_reported = true;
    }
  }
  const int sample_max = conv.WriteSampleHeaders(data_at.size());
  conv.console.EndProgress();

  // Patterns.
  h.PatternOffset = conv.out.Position();
  PatternEncoder encoder;
  SlideMemory memory{};
  for (int p = 0; p <= pattern_max; ++p) {
    const auto packed = ReadPackedPattern(in, song.pattern_at[static_cast<size_t>(p)],
                                          song.length_first);
    if (!packed) {
      for (int r = 0; r < kRowsPerPattern; ++r) encoder.EndRow();
    } else {
      DecodePattern(*packed, song, memory, encoder);
    }
    conv.console.Progress("Converting Pattern:", p);
    conv.out.Write(encoder.Finish());
  }
  h.PatternMax = static_cast<uint8_t>(pattern_max);
  if (missing_pattern) WriteMissingPattern(conv);

  h.PanMap = BuildPanMap(conv.ChannelPans, encoder.MaxChannelUsed());
  conv.console.EndProgress();

  // Sample data. A sample without a data position has nothing stored; data
  // placed beyond the end of a cut file is data that ends early. With no
  // instrument records at all, one empty record stands alone.
  conv.WriteSampleData(song.sample_label, sample_max + 1, song.coding,
                       [&](int i, const VrkSampleHeader&) {
                         const size_t index = static_cast<size_t>(i);
                         const uint64_t at = index < data_at.size() ? data_at[index] : 0;
                         if (at == 0) return false;
                         in.Seek(std::min<uint64_t>(at, in.Size()));
                         return true;
                       });
  conv.Finish();
}

}  // namespace vrk
