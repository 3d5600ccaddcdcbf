/*
 * Recognizes Farandole modules by the signature, the end-of-file marks and a header length H large
 * enough for the message and tables. Size starts at H, adds every pattern length and the 8-byte
 * sample map, and then adds each mapped sample's 48-byte header and its data.
 */
#include "layout/far_probe.h"

#include <array>

#include "layout/far_fields.h"

namespace vrk::layout::far {
namespace {

bool Check(const HeaderView& h, InputSource&, bool, Header& found) {
  if (!h.Has(0, kMessageAt) || !h.Is(0, kSignature) || !h.Is(kEofMarksAt, kEofMarks)) return false;
  // The header holds the message and the order and pattern tables.
  uint64_t tables_end = kMessageAt + h.U16(kMessageLengthAt) + kHeaderEndAfterMessage;
  if (h.U16(kHeaderLengthAt) < tables_end) return false;
  found.channels = kChannels;
  return true;
}

// Header, patterns of their own length, sample map, samples.
uint64_t Size(ByteReader& in, const Header&) {
  uint64_t patterns_at = U16At(in, kHeaderLengthAt);
  uint64_t message = U16At(in, kMessageLengthAt);
  uint64_t lengths_at = kMessageAt + message + kPatternLengthsAfterMessage;
  // A header length that overlaps the tables contradicts the file's own fields.
  if (patterns_at < kMessageAt + message + kHeaderEndAfterMessage) throw Impossible{};
  uint64_t at = patterns_at;
  in.Seek(lengths_at);
  // All 256 length slots are summed, and slots of length 0 add nothing.
  for (int p = 0; p < kPatternSlots; ++p) at += in.U16LE();
  std::array<uint8_t, kSampleMapSize> map{};
  in.Seek(at);
  in.Read(map);
  at += map.size();
  for (size_t s = 0; s < 8 * map.size(); ++s) {
    // Sample s is bit s % 8 of byte s / 8, lowest bit first, so sample 9 is bit 1 of byte 1.
    if ((map[s / 8] >> (s % 8) & 1) == 0) continue;
    uint64_t length = U32At(in, at + kSampleLengthAt);
    at += kSampleHeaderSize + length;
  }
  return at;
}

constexpr Mark kMarks[] = {{kSignature, 0}};
constexpr std::array<std::string_view, 1> kFileExtensions = {"FAR"};

}  // namespace

const Probe kProbe = {
    ModuleKind::kFar, "FAR", "far", kFileExtensions, kMarks, Check, Size,
    [](InputSource&) { return Field{kTitleAt, kTitleSize}; },
};

}  // namespace vrk::layout::far
