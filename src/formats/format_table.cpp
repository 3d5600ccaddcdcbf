#include "formats/format_table.h"

#include <array>

#include "formats/formats.h"

namespace vrk {
namespace {

constexpr std::array<std::string_view, 4> kModExtensions = {"MOD", "NST", "WOW", "OCT"};
constexpr std::array<std::string_view, 1> kFarExtensions = {"FAR"};
constexpr std::array<std::string_view, 1> kUltExtensions = {"ULT"};
constexpr std::array<std::string_view, 2> kMedExtensions = {"MMD", "MED"};
constexpr std::array<std::string_view, 1> kMtmExtensions = {"MTM"};
constexpr std::array<std::string_view, 1> k669Extensions = {"669"};
constexpr std::array<std::string_view, 1> kStmExtensions = {"STM"};
constexpr std::array<std::string_view, 1> kS3mExtensions = {"S3M"};

constexpr FormatEntry kFormats[] = {
    {kFormatMod15, "MOD", "MOD->VRK", [](Conversion& c) { ConvertMod(c, 4, 15); }, kModExtensions},
    {kFormatMod4, "MOD", "MOD->VRK", [](Conversion& c) { ConvertMod(c, 4, 31); }, kModExtensions},
    {kFormatMod6, "MOD", "MOD->VRK", [](Conversion& c) { ConvertMod(c, 6, 31); }, kModExtensions},
    {kFormatMod8, "MOD", "MOD->VRK", [](Conversion& c) { ConvertMod(c, 8, 31); }, kModExtensions},
    {kFormatMod16, "MOD", "MOD->VRK", [](Conversion& c) { ConvertMod(c, 16, 31); }, kModExtensions},
    {kFormatMod32, "MOD", "MOD->VRK", [](Conversion& c) { ConvertMod(c, 32, 31); }, kModExtensions},
    {kFormatFar, "FAR", "FAR->VRK", ConvertFar, kFarExtensions},
    {kFormatUlt1, "ULT", "ULT->VRK", [](Conversion& c) { ConvertUlt(c, 1); }, kUltExtensions},
    {kFormatUlt2, "ULT", "ULT->VRK", [](Conversion& c) { ConvertUlt(c, 2); }, kUltExtensions},
    {kFormatUlt3, "ULT", "ULT->VRK", [](Conversion& c) { ConvertUlt(c, 3); }, kUltExtensions},
    {kFormatMed, "MED", "MED->VRK", ConvertMed, kMedExtensions},
    {kFormatMtm, "MTM", "MTM->VRK", ConvertMtm, kMtmExtensions},
    {kFormat669, "669", "669->VRK", Convert669, k669Extensions},
    {kFormatStm, "STM", "STM->VRK", ConvertStm, kStmExtensions},
    {kFormatS3m, "S3M", "S3M->VRK", ConvertS3m, kS3mExtensions},
    {kFormatStx, "STX", "STX->VRK", nullptr, {}},
    {kFormatPsm, "PSM", "PSM->VRK", nullptr, {}},
    {kFormatDmf, "DMF", "DMF->VRK", nullptr, {}},
};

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

const FormatEntry* FindFormat(FormatCode code) {
  for (const FormatEntry& row : kFormats) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

std::span<const std::string_view> ModuleExtensions() { return kModuleExtensions; }

}  // namespace vrk
