#include "convert/recognize.h"

#include <array>
#include <cstring>

namespace vrk {
namespace {

bool EndsWithIgnoringCase(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  name = name.substr(name.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != suffix[i]) return false;
  }
  return true;
}

// The bytes at a fixed place; present only when the file holds all of them.
class Probe {
 public:
  Probe(ByteReader& in, uint64_t offset, size_t length) {
    present_ = in.PeekAt(offset, std::span<uint8_t>(bytes_.data(), length)) == length;
    length_ = length;
  }
  bool Is(std::string_view text) const {
    return present_ && text.size() <= length_ && std::memcmp(bytes_.data(), text.data(), text.size()) == 0;
  }
  bool Is(std::string_view text, uint8_t last) const {
    return Is(text) && bytes_[text.size()] == last;
  }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  bool present() const { return present_; }

 private:
  std::array<uint8_t, 8> bytes_{};
  size_t length_ = 0;
  bool present_ = false;
};

}  // namespace

FormatCode DetectFormat(ByteReader& in, std::string_view name) {
  // The Scream Tracker signatures at 20, 44 and 60 come before everything at
  // offset 0: an S3M's title may begin with any of those.
  Probe a(in, 44, 4), b(in, 20, 8), c(in, 60, 4);
  if (c.Is("SCRM") && b.Is("!Scream!")) return kFormatStx;
  if (a.Is("SCRM")) return kFormatS3m;
  if (b.Is("!Scream!")) return kFormatStm;
  if (b.Is("BMOD2STM")) return kFormatStm;

  Probe d(in, 0, 4);
  Probe d3(in, 0, 3);  // the three-letter signatures need only their own bytes
  if (d.Is("FAR", 0xFE)) return kFormatFar;
  if (d3.Is("MTM")) return kFormatMtm;
  if (d3.Is("MAS")) {
    Probe version(in, 14, 1);
    if (version.Is("1")) return kFormatUlt1;
    if (version.Is("2")) return kFormatUlt2;
    if (version.Is("3")) return kFormatUlt3;
  }
  if (d.Is("PSM", 0xFE)) return kFormatPsm;
  if (d3.Is("MMD")) return kFormatMed;
  if (d.Is("DDMF")) return kFormatDmf;

  // The MOD family's signature, after every test at offset 0: a MOD title may
  // begin with "MTM" or "MAS".
  Probe e(in, 1080, 4);
  if (e.Is("M.K.")) return EndsWithIgnoringCase(name, ".WOW") ? kFormatMod8 : kFormatMod4;
  if (e.Is("M!K!") || e.Is("FLT4") || e.Is("4CHN")) return kFormatMod4;
  if (e.Is("6CHN")) return kFormatMod6;
  if (e.Is("8CHN") || e.Is("FLT8") || e.Is("OCTA")) return kFormatMod8;
  if (e.Is("16CH")) return kFormatMod16;
  if (e.Is("32CH")) return kFormatMod32;

  Probe f(in, 0, 2);
  if (f.Is("if") || f.Is("JN")) return kFormat669;
  if (EndsWithIgnoringCase(name, ".MOD")) return kFormatMod15;
  return kFormatUnknown;
}

}  // namespace vrk
