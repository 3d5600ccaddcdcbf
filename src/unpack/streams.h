// Compressed streams that may begin anywhere in a file: each decoded from
// its first byte, piece by piece, to a sink that may stop it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "platform/files.h"
#include "unpack/budget.h"
#include "unpack/outcome.h"

namespace vrk::unpack {

enum class StreamKind { kZlib, kGzip, kXz, kLzma, kBzip2, kZstd, kMmcmp, kPowerPacker };

// "zlib", "gzip", "xz", "lzma", "bzip2", "zstd", "MMCMP", "PowerPacker".
std::string_view StreamKindName(StreamKind kind);

// Takes decoded bytes; returns false to stop the decoder.
using SinkFn = std::function<bool(std::span<const uint8_t>)>;

// Decodes the zlib, gzip, xz, lzma, bzip2 or zstd stream that begins at the
// first byte of `input` (one gzip member, one zstd frame) and hands its
// output to `sink` in pieces. kComplete when the stream ended with its check
// value right; kCorrupt when the data is damaged, ends early (`cut`) or needs
// more window memory than `limits.decoder_memory`; a sink that says stop gives
// kLimited. packed_size is the input the stream took (all of it when it
// ended early).
Outcome DecodeStream(StreamKind kind, InputSource& input, const Limits& limits, const SinkFn& sink);

}  // namespace vrk::unpack
