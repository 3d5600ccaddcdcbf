#include "formats/format_table.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "formats/formats.h"
#include "layout/669_probe.h"
#include "layout/dmf_probe.h"
#include "layout/far_probe.h"
#include "layout/it_probe.h"
#include "layout/med_probe.h"
#include "layout/mod_probe.h"
#include "layout/mtm_probe.h"
#include "layout/psm_probe.h"
#include "layout/s3m_probe.h"
#include "layout/stm_probe.h"
#include "layout/ult_probe.h"
#include "layout/xm_probe.h"

namespace vrk {
namespace {

template <int kChannels, int kSamples>
void ConvertModWith(Conversion& conv) {
  ConvertMod(conv, kChannels, kSamples);
}

constexpr const layout::Probe* kMod = &layout::mod::kProbe;

constexpr FormatEntry kClassicRows[] = {
    {kFormatMod15, kMod, ConvertModWith<4, 15>}, {kFormatMod4, kMod, ConvertModWith<4, 31>},
    {kFormatMod6, kMod, ConvertModWith<6, 31>},  {kFormatMod8, kMod, ConvertModWith<8, 31>},
    {kFormatMod16, kMod, ConvertModWith<16, 31>}, {kFormatMod32, kMod, ConvertModWith<32, 31>},
};

// The channel counts that only the later signatures ("2CHN", "10CH", "TDZ3"
// and the like) give, each with a row of its own.
using ExtendedModChannels = std::integer_sequence<int, 1, 2, 3, 5, 7, 9, 10, 11, 12, 13, 14, 15,
                                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                                                  29, 30, 31>;

template <int... kChannels>
constexpr auto ExtendedModRows(std::integer_sequence<int, kChannels...>) {
  return std::array<FormatEntry, sizeof...(kChannels)>{{
      {static_cast<FormatCode>(kFormatModChannels + kChannels), kMod, ConvertModWith<kChannels, 31>}...,
  }};
}
constexpr auto kExtendedModRows = ExtendedModRows(ExtendedModChannels{});

constexpr FormatEntry kOtherRows[] = {
    {kFormatFar, &layout::far::kProbe, ConvertFar},
    {kFormatUlt1, &layout::ult::kProbe, [](Conversion& c) { ConvertUlt(c, 1); }},
    {kFormatUlt2, &layout::ult::kProbe, [](Conversion& c) { ConvertUlt(c, 2); }},
    {kFormatUlt3, &layout::ult::kProbe, [](Conversion& c) { ConvertUlt(c, 3); }},
    {kFormatUlt4, &layout::ult::kProbe, [](Conversion& c) { ConvertUlt(c, 4); }},
    {kFormatMed, &layout::med::kProbe, ConvertMed},
    {kFormatMtm, &layout::mtm::kProbe, ConvertMtm},
    {kFormat669, &layout::composer669::kProbe, Convert669},
    {kFormatStm, &layout::stm::kProbe, ConvertStm},
    {kFormatS3m, &layout::s3m::kProbe, ConvertS3m},
    {kFormatStx, &layout::stx::kProbe, ConvertStx},
    // PSM files come out of games under many names; like STX, their probe
    // gives the name search no extension of their own.
    {kFormatPsm, &layout::psm::kProbe, ConvertPsm},
    {kFormatPsmChunked, &layout::psm::kProbe, ConvertPsmChunked},
    {kFormatDmf, &layout::dmf::kProbe, nullptr},
    // The name search tries the twelve extensions it always has; an IT
    // module is found under the name it is given.
    {kFormatIt, &layout::it::kProbe, ConvertIt},
    {kFormatXm, &layout::xm::kProbe, ConvertXm},
};

constexpr auto kFormats = [] {
  std::array<FormatEntry, std::size(kClassicRows) + kExtendedModRows.size() + std::size(kOtherRows)>
      all{};
  size_t n = 0;
  for (const FormatEntry& row : kClassicRows) all[n++] = row;
  for (const FormatEntry& row : kExtendedModRows) all[n++] = row;
  for (const FormatEntry& row : kOtherRows) all[n++] = row;
  return all;
}();

}  // namespace

std::span<const FormatEntry> Formats() { return kFormats; }

FormatCode ModFormatCode(int channels) {
  switch (channels) {
    case 4: return kFormatMod4;
    case 6: return kFormatMod6;
    case 8: return kFormatMod8;
    case 16: return kFormatMod16;
    case 32: return kFormatMod32;
    default: return static_cast<FormatCode>(kFormatModChannels + channels);
  }
}

const FormatEntry* FindFormat(FormatCode code) {
  for (const FormatEntry& row : kFormats) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

std::span<const std::string_view> ModuleExtensions() {
  // The extensions of every row, each once, in the order of the rows.
  static const std::vector<std::string_view> extensions = [] {
    std::vector<std::string_view> all;
    for (const FormatEntry& row : kFormats) {
      for (std::string_view extension : row.extensions()) {
        if (std::find(all.begin(), all.end(), extension) == all.end()) all.push_back(extension);
      }
    }
    return all;
  }();
  return extensions;
}

}  // namespace vrk
