#include "convert/recognize.h"

#include <array>
#include <cstring>
#include <string>

#include "layout/669_fields.h"
#include "layout/dmf_fields.h"
#include "layout/far_fields.h"
#include "layout/it_fields.h"
#include "layout/med_fields.h"
#include "layout/mod_fields.h"
#include "layout/mod_probe.h"
#include "layout/mtm_fields.h"
#include "layout/psm_fields.h"
#include "layout/s3m_fields.h"
#include "layout/stm_fields.h"
#include "layout/ult_fields.h"
#include "layout/xm_fields.h"

namespace vrk {
namespace {

// The header of a 15-sample MOD and its first 4-channel pattern.
constexpr size_t kClassicModProbeSize =
    layout::mod::PatternsAt(layout::mod::kClassicSamples) + layout::mod::PatternSize(4);

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

bool EndsWithIgnoringCase(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() &&
         EqualIgnoringCase(name.substr(name.size() - suffix.size()), suffix);
}

// The bytes at a fixed place; present only when the file holds all of them.
class BytesAt {
 public:
  BytesAt(ByteReader& in, uint64_t offset, size_t length) {
    present_ = in.PeekAt(offset, std::span<uint8_t>(bytes_.data(), length)) == length;
    length_ = length;
  }
  bool Is(std::string_view text) const {
    return present_ && text.size() <= length_ && std::memcmp(bytes_.data(), text.data(), text.size()) == 0;
  }
  std::string_view text() const {
    return present_ ? std::string_view(reinterpret_cast<const char*>(bytes_.data()), length_)
                    : std::string_view();
  }

 private:
  std::array<uint8_t, 16> bytes_{};
  size_t length_ = 0;
  bool present_ = false;
};

}  // namespace

FormatCode DetectFormat(ByteReader& in, std::string_view name) {
  // The Scream Tracker signatures at 20, 44 and 60 come before everything at
  // offset 0: an S3M's title may begin with any of those.
  BytesAt a(in, layout::s3m::kSignatureAt, 4), b(in, layout::stx::kScreamAt, 8),
      c(in, layout::stx::kSignatureAt, 4);
  if (c.Is(layout::s3m::kSignature) && b.Is(layout::stx::kScream)) return kFormatStx;
  if (a.Is(layout::s3m::kSignature)) return kFormatS3m;
  if (b.Is(layout::stm::kScream)) return kFormatStm;
  if (b.Is(layout::stm::kBmod2stm)) return kFormatStm;

  BytesAt d(in, 0, 4);
  BytesAt d3(in, 0, 3);  // the three-letter signatures need only their own bytes
  if (d.Is(layout::far::kSignature)) return kFormatFar;
  if (d3.Is(layout::mtm::kSignature)) return kFormatMtm;
  // "MAS" alone, and the version digit of the ULT ID.
  BytesAt version(in, layout::ult::kVersionAt, 1);
  auto ult_version = [&](int v) { return version.text().size() == 1 && version.text()[0] == '0' + v; };
  if (d3.Is(layout::ult::kIdPrefix.substr(0, 3))) {
    if (ult_version(1)) return kFormatUlt1;
    if (ult_version(2)) return kFormatUlt2;
    if (ult_version(3)) return kFormatUlt3;
  }
  if (d.Is(layout::psm::kOldSignature)) return kFormatPsm;
  if (d3.Is(layout::med::kIdPrefix)) return kFormatMed;
  if (d.Is(layout::dmf::kSignature)) return kFormatDmf;

  // The MOD family's signature, after every test at offset 0: a MOD title may
  // begin with "MTM" or "MAS".
  // "M.K." stands for 8 channels in a ".WOW" file.
  BytesAt e(in, layout::mod::kSignatureAt, layout::mod::kSignatureSize);
  if (e.Is(layout::mod::kMk) && EndsWithIgnoringCase(name, ".WOW")) return kFormatMod8;
  if (int channels = layout::mod::ClassicSignatureChannels(e.text())) return ModFormatCode(channels);

  BytesAt f(in, 0, 2);
  if (f.Is(layout::composer669::kSignature) || f.Is(layout::composer669::kExtendedSignature)) {
    return kFormat669;
  }

  // Tests added after all of the above, so that no file recognised by them
  // changes its code: the fourth ULT version (its whole ID, since "MAS" alone
  // may begin a MOD title), the channel signatures of later trackers, and
  // the 15-sample MOD, by its name and then by its contents.
  BytesAt ult(in, 0, layout::ult::kIdPrefix.size());
  if (ult.Is(layout::ult::kIdPrefix) && ult_version(4)) return kFormatUlt4;
  if (int channels = layout::mod::ExtendedSignatureChannels(e.text())) return ModFormatCode(channels);
  if (EndsWithIgnoringCase(name, ".MOD")) return kFormatMod15;
  std::array<uint8_t, kClassicModProbeSize> head{};
  const size_t got = in.PeekAt(0, head);
  if (layout::mod::LooksLikeClassicMod(std::span<const uint8_t>(head.data(), got))) return kFormatMod15;
  // The newer PSM layout: "PSM " and "FILE" behind the length.
  BytesAt psm_file(in, layout::psm::kNewFileAt, layout::psm::kNewFile.size());
  if (d.Is(layout::psm::kNewSignature) && psm_file.Is(layout::psm::kNewFile)) return kFormatPsmChunked;
  if (d.Is(layout::it::kSignature)) return kFormatIt;
  // Extended Modules, by their ID in any case: some writers spell it
  // differently from FastTracker 2.
  std::array<uint8_t, layout::xm::kSignature.size()> xm_id{};
  if (in.PeekAt(0, xm_id) == xm_id.size() &&
      EqualIgnoringCase(std::string_view(reinterpret_cast<const char*>(xm_id.data()), xm_id.size()),
                        layout::xm::kSignature)) {
    return kFormatXm;
  }
  return kFormatUnknown;
}

std::optional<FormatCode> CodeForFormat(std::string_view format_name, ByteReader& in) {
  const FormatEntry* first = nullptr;
  for (const FormatEntry& row : Formats()) {
    if (row.convert != nullptr && EqualIgnoringCase(row.name(), format_name)) {
      first = &row;
      break;
    }
  }
  if (first == nullptr) return std::nullopt;
  // Named as the format's files are, so that the name rules of its
  // recognition (".MOD") apply.
  std::string name = "x.";
  if (!first->extensions().empty()) name += first->extensions().front();
  const FormatEntry* detected = FindFormat(DetectFormat(in, name));
  if (detected != nullptr && detected->name() == first->name() && detected->convert != nullptr) {
    return detected->code;
  }
  return first->code;
}

}  // namespace vrk
