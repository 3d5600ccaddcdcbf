// Whether bytes without a signature hold a 15-sample MOD: the original
// Amiga module carries no mark of its own, so recognition and the scanner
// judge its header and first pattern by what a real one can hold.
#pragma once

#include <cstdint>
#include <span>

namespace vrk::layout::mod {

// `bytes` start at the module's first byte: the 600-byte header and as much
// of the first pattern as is there (the rest of the file may follow). True
// when the header is plausible: mostly printable title and sample names,
// finetune 0, volumes of at most 64, sample lengths the Amiga could hold, at
// least one sample with a length and a volume, a song length of 1 to 128
// whose order table names at most 64 patterns; and when the periods of the
// first pattern's cells that are there stand in the Amiga period table
// (within one step of an entry) with few exceptions.
bool LooksLikeClassicMod(std::span<const uint8_t> bytes);

}  // namespace vrk::layout::mod
