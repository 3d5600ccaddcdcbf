#include "formats/format_table.h"

#include <array>
#include <utility>

#include "formats/formats.h"

namespace vrk {
namespace {

template <int kChannels, int kSamples>
void ConvertModWith(Conversion& conv) {
  ConvertMod(conv, kChannels, kSamples);
}

constexpr std::array<std::string_view, 4> kModExtensions = {"MOD", "NST", "WOW", "OCT"};
constexpr std::array<std::string_view, 1> kFarExtensions = {"FAR"};
constexpr std::array<std::string_view, 1> kUltExtensions = {"ULT"};
constexpr std::array<std::string_view, 2> kMedExtensions = {"MMD", "MED"};
constexpr std::array<std::string_view, 1> kMtmExtensions = {"MTM"};
constexpr std::array<std::string_view, 1> k669Extensions = {"669"};
constexpr std::array<std::string_view, 1> kStmExtensions = {"STM"};
constexpr std::array<std::string_view, 1> kS3mExtensions = {"S3M"};

constexpr FormatEntry kClassicRows[] = {
    {kFormatMod15, "MOD", "MOD->VRK", ConvertModWith<4, 15>, kModExtensions},
    {kFormatMod4, "MOD", "MOD->VRK", ConvertModWith<4, 31>, kModExtensions},
    {kFormatMod6, "MOD", "MOD->VRK", ConvertModWith<6, 31>, kModExtensions},
    {kFormatMod8, "MOD", "MOD->VRK", ConvertModWith<8, 31>, kModExtensions},
    {kFormatMod16, "MOD", "MOD->VRK", ConvertModWith<16, 31>, kModExtensions},
    {kFormatMod32, "MOD", "MOD->VRK", ConvertModWith<32, 31>, kModExtensions},
};

// The channel counts that only the later signatures ("2CHN", "10CH", "TDZ3"
// and the like) give, each with a row of its own.
using ExtendedModChannels = std::integer_sequence<int, 1, 2, 3, 5, 7, 9, 10, 11, 12, 13, 14, 15,
                                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                                                  29, 30, 31>;

template <int... kChannels>
constexpr auto ExtendedModRows(std::integer_sequence<int, kChannels...>) {
  return std::array<FormatEntry, sizeof...(kChannels)>{{
      {static_cast<FormatCode>(kFormatModChannels + kChannels), "MOD", "MOD->VRK",
       ConvertModWith<kChannels, 31>, kModExtensions}...,
  }};
}
constexpr auto kExtendedModRows = ExtendedModRows(ExtendedModChannels{});

constexpr FormatEntry kOtherRows[] = {
    {kFormatFar, "FAR", "FAR->VRK", ConvertFar, kFarExtensions},
    {kFormatUlt1, "ULT", "ULT->VRK", [](Conversion& c) { ConvertUlt(c, 1); }, kUltExtensions},
    {kFormatUlt2, "ULT", "ULT->VRK", [](Conversion& c) { ConvertUlt(c, 2); }, kUltExtensions},
    {kFormatUlt3, "ULT", "ULT->VRK", [](Conversion& c) { ConvertUlt(c, 3); }, kUltExtensions},
    {kFormatUlt4, "ULT", "ULT->VRK", [](Conversion& c) { ConvertUlt(c, 4); }, kUltExtensions},
    {kFormatMed, "MED", "MED->VRK", ConvertMed, kMedExtensions},
    {kFormatMtm, "MTM", "MTM->VRK", ConvertMtm, kMtmExtensions},
    {kFormat669, "669", "669->VRK", Convert669, k669Extensions},
    {kFormatStm, "STM", "STM->VRK", ConvertStm, kStmExtensions},
    {kFormatS3m, "S3M", "S3M->VRK", ConvertS3m, kS3mExtensions},
    // STX files go by other names in the wild; the name search does not
    // try an extension of their own.
    {kFormatStx, "STX", "STX->VRK", ConvertStx, {}},
    {kFormatPsm, "PSM", "PSM->VRK", nullptr, {}},
    {kFormatDmf, "DMF", "DMF->VRK", nullptr, {}},
    // The name search tries the twelve extensions it always has; an IT
    // module is found under the name it is given.
    {kFormatIt, "IT", "IT->VRK", ConvertIt, {}},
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

// The extensions of every row, each once, in the order of the rows.
constexpr auto kModuleExtensions = [] {
  std::array<std::string_view, 12> all{};
  size_t n = 0;
  for (const FormatEntry& row : kFormats) {
    for (std::string_view extension : row.extensions) {
      bool seen = false;
      for (size_t i = 0; i < n; ++i) seen = seen || all[i] == extension;
      if (!seen) all[n++] = extension;
    }
  }
  return all;
}();
static_assert(kModuleExtensions.back() == "S3M");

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

std::span<const std::string_view> ModuleExtensions() { return kModuleExtensions; }

}  // namespace vrk
