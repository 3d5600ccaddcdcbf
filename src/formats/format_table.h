// The formats tovrk knows: one row per FormatCode, with the probe of its
// format (which names it and the extensions its modules are stored under)
// and the converter (none for formats that are recognised but not
// converted). Recognition names a code; the front end, the fuzz targets and
// the tests take everything else from here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "formats/conversion.h"
#include "layout/probe.h"

namespace vrk {

// The code recognition gives a file.
enum FormatCode : uint16_t {
  kFormatMtm = 0,
  kFormat669 = 1,
  kFormatS3m = 2,
  kFormatStm = 3,
  kFormatStx = 4,
  kFormatFar = 5,
  kFormatPsm = 6,
  kFormatMed = 7,
  kFormatMod15 = 8,  // 4 channels, 15 samples, no signature
  kFormatMod4 = 9,
  kFormatMod6 = 10,
  kFormatMod8 = 11,
  kFormatMod16 = 12,
  kFormatMod32 = 13,
  kFormatUlt1 = 14,
  kFormatUlt2 = 15,
  kFormatUlt3 = 16,
  kFormatUlt4 = 17,
  kFormatXm = 18,
  kFormatIt = 19,
  kFormatDmf = 20,
  kFormatPsmChunked = 21,  // the newer PSM layout; kFormatPsm is the older one
  // A 31-sample MOD whose signature stands for a channel count without a
  // code of its own above: 100 + channels (101 to 131).
  kFormatModChannels = 100,
  kFormatUnknown = 255,
};

// The code of a 31-sample MOD with that many channels (1 to 32): the classic
// codes for 4, 6, 8, 16 and 32, else kFormatModChannels + channels.
FormatCode ModFormatCode(int channels);

using Converter = void (*)(Conversion&);

struct FormatEntry {
  FormatCode code;
  const layout::Probe* probe;  // of the format the code belongs to
  Converter convert;           // nullptr: recognised, but not converted

  // "MOD", "S3M": the format's name.
  std::string_view name() const { return probe->name; }
  // The line printed when the conversion starts: "MOD->VRK".
  std::string message() const { return std::string(name()) + "->VRK"; }
  // The extensions the format's modules are stored under.
  std::span<const std::string_view> extensions() const { return probe->file_extensions; }
};

// Every row. Rows stand in the order in which the extensions of their
// formats are tried for a name typed without one.
std::span<const FormatEntry> Formats();

// The row of a code; nothing for kFormatUnknown.
const FormatEntry* FindFormat(FormatCode code);

// The extensions tried, in this order, for an input name without one.
std::span<const std::string_view> ModuleExtensions();

}  // namespace vrk
