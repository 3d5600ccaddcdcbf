// Scream Tracker Music Interface Kit modules (STX): a Scream Tracker 3 song
// behind a header of its own, which points at its tables instead of holding
// them.
//
// Header (little-endian):
//   0  title, 20 bytes          20 "!Scream!"
//   28 size of pattern 0        32 parapointer of the pattern table
//   34 parapointer of the instrument table   36 parapointer of the channel table
//   42 global volume            43 speed in the high nibble
//   48 patterns   50 instruments   52 orders (16-bit each)   60 "SCRM"
// Parapointers count units of 16 bytes. The pattern and instrument tables
// hold one parapointer each; the channel table holds 32 channel settings,
// then the orders, 5 bytes each with the pattern in the first.
//
// Patterns, instrument records and sample data are those of an S3M module
// (formats/shared/scream_song.h), with three differences: the sample data is
// signed; a packed pattern begins with its length word only in files whose
// pattern 0 begins with the size the header gives at 28, in the others the
// events start at the parapointer; and command A holds its speed in the high
// nibble, as the header's speed byte does (A60 is speed 6).
#include <algorithm>
#include <array>
#include <vector>

#include "formats/formats.h"
#include "formats/shared/scream_song.h"
#include "layout/s3m_fields.h"
#include "platform/fatal.h"

namespace vrk {

namespace {

using namespace layout::stx;
using layout::s3m::kParagraph;

constexpr size_t kOrderEntrySize = 5;

constexpr uint8_t kMaxVolume = 64;
constexpr uint8_t kMonoPan = 8;

}  // namespace

void ConvertStx(Conversion& conv) {
  ByteReader& in = conv.in;
  VrkHeader& h = conv.header;

  uint16_t pattern0_size = 0;
  uint64_t pattern_table = 0, instrument_table = 0, channel_table = 0;
  int pattern_count = 0, instrument_count = 0, order_count = 0;
  {
    ReadScope scope(in, "Module header");
    std::array<uint8_t, kTitleSize> title;
    in.Seek(kTitleAt);
    in.Read(title);
    SetText(h.SongTitle, TitleText(title));
    in.Seek(kPatternSizeAt);
    pattern0_size = in.U16LE();
    in.Seek(kPatternTableAt);
    pattern_table = uint64_t{in.U16LE()} * kParagraph;
    instrument_table = uint64_t{in.U16LE()} * kParagraph;
    channel_table = uint64_t{in.U16LE()} * kParagraph;
    in.Seek(kGlobalVolumeAt);
    h.MasterVolume = std::min(in.U8(), kMaxVolume);
    h.Tempo = static_cast<uint8_t>(in.U8() >> 4);
    in.Seek(kPatternCountAt);
    // Counts above 255 cannot be written; only the low bytes count, as in S3M.
    pattern_count = in.U16LE() & 0xFF;
    instrument_count = in.U16LE() & 0xFF;
    order_count = in.U16LE() & 0xFF;
  }
  h.Bpm = 125;
  h.SourceFormat = 3;
  if (order_count == 0) throw FatalError("Error: The song has no orders!");
  if (pattern_count == 0) throw FatalError("Error: The song has no patterns!");

  // The channel settings say which channels play; the header has no stereo
  // switch, so every channel that plays is in the middle.
  ScreamSong song;
  {
    ReadScope scope(in, "Channel table");
    in.Seek(channel_table);
    in.Read(song.settings);
  }
  for (size_t i = 0; i < song.settings.size(); ++i) {
    conv.ChannelPans[i] = song.settings[i] <= 15 ? kMonoPan : 255;
  }

  // Orders: the markers go.
  {
    ReadScope scope(in, "Order list");
    in.Seek(channel_table + kChannelTableSize);
    for (int k = 0; k < order_count; ++k) {
      const uint8_t order = in.U8();
      if (k + 1 < order_count) in.Skip(kOrderEntrySize - 1);
      song.stored_orders.push_back(order);
      if (order != 254 && order != 255) song.orders.push_back(order);
    }
  }
  if (song.orders.empty()) throw FatalError("Error: The song has no orders!");

  song.pattern_at.resize(static_cast<size_t>(pattern_count));
  song.instrument_at.resize(static_cast<size_t>(instrument_count));
  {
    ReadScope scope(in, "Parapointer table");
    in.Seek(pattern_table);
    for (uint64_t& at : song.pattern_at) at = uint64_t{in.U16LE()} * kParagraph;
    in.Seek(instrument_table);
    for (uint64_t& at : song.instrument_at) at = uint64_t{in.U16LE()} * kParagraph;
  }

  // Whether the patterns begin with their length words.
  std::array<uint8_t, 2> first{};
  song.length_first = song.pattern_at[0] != 0 && in.PeekAt(song.pattern_at[0], first) == 2 &&
                      (first[0] | first[1] << 8) == pattern0_size;
  song.speed_in_high_nibble = true;
  song.coding = SampleCoding::kSigned;
  song.sample_label = "Converting Sample:";
  ConvertScreamSong(conv, song);
}

}  // namespace vrk
