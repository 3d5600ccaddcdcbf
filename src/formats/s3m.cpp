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
// Each packed pattern begins with its 16-bit length. The instrument records,
// patterns and sample data are read as STX modules store them too
// (formats/shared/scream_song.h).
#include <array>
#include <vector>

#include "formats/formats.h"
#include "formats/shared/scream_song.h"
#include "layout/s3m_fields.h"
#include "platform/fatal.h"

namespace vrk {

namespace {

using namespace layout::s3m;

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
  if (in.U8() != kFileType) throw FatalError("Not a ST3 module");
  SetText(h.SongTitle, TitleText(title));
  // The counts are 16-bit; only their low bytes count.
  in.Seek(kOrderCountAt);
  const int order_count = in.U16LE() & 0xFF;
  const int instrument_count = in.U16LE() & 0xFF;
  const int pattern_count = in.U16LE() & 0xFF;
  in.Seek(kSongFlagsAt);
  const uint16_t flags = in.U16LE();
  in.Seek(kFormatVersionAt);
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

  // Channel settings: default pans, and which channels play at all.
  ScreamSong song;
  in.Seek(kChannelSettingsAt);
  in.Read(song.settings);
  const uint16_t left = stereo ? 0 : 8;
  const uint16_t right = stereo ? 15 : 8;
  for (size_t i = 0; i < song.settings.size(); ++i) {
    const uint8_t s = song.settings[i];
    conv.ChannelPans[i] = s <= 7 ? left : s <= 15 ? right : 255;
  }

  // Orders: the markers go.
  {
    ReadScope scope(in, "Order list");
    in.Seek(kOrdersAt);
    for (int k = 0; k < order_count; ++k) {
      const uint8_t order = in.U8();
      song.stored_orders.push_back(order);
      if (order != 254 && order != 255) song.orders.push_back(order);
    }
  }
  if (song.orders.empty()) throw FatalError("Error: The song has no orders!");

  song.instrument_at.resize(static_cast<size_t>(instrument_count));
  song.pattern_at.resize(static_cast<size_t>(pattern_count));
  {
    ReadScope scope(in, "Parapointer table");
    for (uint64_t& at : song.instrument_at) at = uint64_t{in.U16LE()} * kParagraph;
    for (uint64_t& at : song.pattern_at) at = uint64_t{in.U16LE()} * kParagraph;
  }

  // Sample data: version 1 stores it signed, version 2 unsigned.
  song.length_first = true;
  song.coding = version == 1 ? SampleCoding::kSigned : SampleCoding::kCopy;
  song.sample_label = version == 2 ? "Copying Sample:" : "Converting Sample:";
  ConvertScreamSong(conv, song);
}

}  // namespace vrk
