// The MOD family's probe, and whether bytes look like a MOD of the kind that
// carries no signature: the 15-sample original. Recognition takes such a
// file only when LooksLikeClassicMod says yes; the scanner finds such
// modules by their content alone.
#pragma once

#include <cstdint>
#include <span>

#include "layout/probe.h"

namespace vrk::layout::mod {

// A period of the Amiga table (1712 down to 57), give or take 1.
bool IsAmigaPeriod(unsigned period);

struct CellCount {
  int cells = 0;
  int notes = 0;   // cells with a period of the table
  int faults = 0;  // cells with a period outside it, or a sample number above `samples`
};

// Counts the 4-byte pattern cells in `cells` (a partial cell at the end is
// not counted).
CellCount CountCells(std::span<const uint8_t> cells, int samples);

// The plausibility check of a 15-sample MOD. `bytes` runs from the module's
// first byte: the 600-byte header and as much of the first pattern as is
// there. Yes when the title and sample names are mostly printable, every
// finetune byte is 0, volumes are at most 64, sample lengths and the song
// length are in range, some sample has a length and a volume, every order is
// a pattern below 64, and the first pattern's periods are Amiga periods.
bool LooksLikeClassicMod(std::span<const uint8_t> bytes);

// 31 sample records and a signature at 1080; or, found by content, 15
// records and no signature.
extern const Probe kProbe;

}  // namespace vrk::layout::mod
