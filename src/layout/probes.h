// The probes of every format, in the order in which they are tried: the
// order of recognition's tests, which also decides which of two finds at one
// offset the checked scan keeps.
//
// A new format is its fields header (layout/<format>_fields.h), its probe
// beside it (layout/<format>_probe.{h,cpp}) with a ModuleKind, a row in the
// table of probes.cpp, its converter (formats/<format>.cpp) and its rows in
// formats/format_table.cpp; the scanner, --json and --extract then know it.
#pragma once

#include <span>
#include <string_view>

#include "layout/probe.h"

namespace vrk::layout {

// Every probe, in the order in which they are tried.
std::span<const Probe* const> Probes();

// The probe of a kind.
const Probe& ProbeOf(ModuleKind kind);

// Which of two finds at one offset is kept: the lower rank. Finds by a mark
// rank in the order of the table; a find by content alone behind them all.
int Rank(ModuleKind kind, const Header& found);

// The extension an extracted module is written under.
std::string_view ExtensionOf(ModuleKind kind, const Header& found);

// How far before its first mark a module can begin: the furthest place of
// any mark.
uint64_t FurthestMark();

}  // namespace vrk::layout
