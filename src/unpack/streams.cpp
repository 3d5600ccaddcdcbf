/*
 * Puts the zlib, liblzma, libbz2 and libzstd decoders behind one shared loop. Feed reads the input
 * in 64 KiB pieces. Run hands the unconsumed part of a piece and a 64 KiB output buffer to a
 * per-library step, passes whatever the step produced to the sink, and turns the step's result
 * into an Outcome carrying the input consumed. DecodeStream picks the step by kind.
 */
#include "unpack/streams.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace vrk::unpack {
namespace {

constexpr size_t kPiece = 64 * 1024;

// Input fed to a decoder piece by piece.
class Feed {
 public:
  // The buffer is at most the input's size, so a small input does not allocate a full piece.
  explicit Feed(InputSource& input)
      : input_(input), buffer_(static_cast<size_t>(std::min<uint64_t>(kPiece, input.Size()))) {}
  // The next piece; empty at the end of the input.
  std::span<const uint8_t> Next() {
    size_t got = input_.ReadAt(position_, buffer_.span());
    position_ += got;
    return {buffer_.data(), got};
  }
  // Input taken so far, less `unused` bytes of the last piece.
  uint64_t Taken(size_t unused) const { return position_ - unused; }

 private:
  InputSource& input_;
  ScratchBuffer buffer_;
  uint64_t position_ = 0;
};

// The decoders differ only in how one step is taken; the loop around them
// (feeding input, handing output on, ending) is shared.
struct Step {
  enum Result { kGoOn, kEnd, kFault } result;
  const char* why = nullptr;
  bool cut = false;  // the fault is the end of the input
};

// Each step must shrink `in` to its unconsumed tail and set `produced`; its last argument tells it
// that no more input will come.
template <typename StepFn>
Outcome Run(InputSource& input, const SinkFn& sink, StepFn step) {
  Feed feed(input);
  ScratchBuffer out(kPiece);
  std::span<const uint8_t> in;
  bool input_done = false;
  for (;;) {
    // A new piece is read only after the step has consumed the whole previous one, so leftover
    // bytes are offered again.
    if (in.empty() && !input_done) {
      in = feed.Next();
      input_done = in.empty();
    }
    size_t in_before = in.size();
    size_t produced = 0;
    Step s = step(in, out.span(), produced, input_done);
    // Output is handed on before the result is checked, so the bytes of a final or faulty step
    // still reach the sink.
    if (produced > 0 && !sink(std::span<const uint8_t>(out.data(), produced))) {
      return Outcome::Limited(feed.Taken(in.size()));
    }
    // Taken subtracts the unconsumed tail: 131072 bytes read with 1000 left over gives 130072.
    if (s.result == Step::kEnd) return Outcome::Complete(feed.Taken(in.size()));
    if (s.result == Step::kFault) {
      return s.cut ? Outcome::Cut(feed.Taken(in.size())) : Outcome::Corrupt(s.why, feed.Taken(in.size()));
    }
    // A step that neither consumes nor produces is a stall. At the end of the input the stream is
    // cut short; with input left, the data is damaged. When `in` is merely empty, the loop reads
    // the next piece.
    if (produced == 0 && in.size() == in_before) {
      // A decoder that neither takes input nor gives output goes no further.
      if (input_done) return Outcome::Cut(feed.Taken(0));
      if (!in.empty()) return Outcome::Corrupt("damaged data", feed.Taken(in.size()));
    }
  }
}

// MAX_WBITS expects a zlib header; adding 16 makes zlib expect a gzip header instead.
Outcome Inflate(InputSource& input, int window_bits, const SinkFn& sink) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) return Outcome::Corrupt("no memory for zlib");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  return Run(input, sink, [&](std::span<const uint8_t>& in, std::span<uint8_t> out, size_t& produced, bool) {
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    in = in.last(z.avail_in);
    produced = out.size() - z.avail_out;
    if (rc == Z_STREAM_END) return Step{Step::kEnd};
    // Z_BUF_ERROR only means no progress was possible in this call; Run's stall check decides
    // whether that ends the stream.
    if (rc == Z_OK || rc == Z_BUF_ERROR) return Step{Step::kGoOn};
    return Step{Step::kFault, z.msg != nullptr ? z.msg : "damaged deflate data"};
  });
}

Outcome Unxz(InputSource& input, bool alone, const Limits& limits, const SinkFn& sink) {
  lzma_stream z = LZMA_STREAM_INIT;
  lzma_ret init = alone ? lzma_alone_decoder(&z, limits.decoder_memory)
                        : lzma_stream_decoder(&z, limits.decoder_memory, 0);
  if (init != LZMA_OK) return Outcome::Corrupt("no memory for liblzma");
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&z, lzma_end);
  return Run(input, sink, [&](std::span<const uint8_t>& in, std::span<uint8_t> out, size_t& produced, bool done) {
    z.next_in = in.data();
    z.avail_in = in.size();
    z.next_out = out.data();
    z.avail_out = out.size();
    // LZMA_FINISH once the input is exhausted makes liblzma report a truncated stream as
    // LZMA_BUF_ERROR, which the case below marks as cut.
    lzma_ret rc = lzma_code(&z, done ? LZMA_FINISH : LZMA_RUN);
    in = in.last(z.avail_in);
    produced = out.size() - z.avail_out;
    switch (rc) {
      case LZMA_STREAM_END: return Step{Step::kEnd};
      case LZMA_OK: return Step{Step::kGoOn};
      case LZMA_BUF_ERROR: return Step{done ? Step::kFault : Step::kGoOn, "the stream ends early", done};
      case LZMA_MEMLIMIT_ERROR: return Step{Step::kFault, "its window needs more memory than allowed"};
      case LZMA_FORMAT_ERROR: return Step{Step::kFault, "no such stream"};
      case LZMA_OPTIONS_ERROR: return Step{Step::kFault, "unsupported options"};
      default: return Step{Step::kFault, "damaged data"};
    }
  });
}

Outcome Bunzip(InputSource& input, const SinkFn& sink) {
  bz_stream z{};
  if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return Outcome::Corrupt("no memory for libbz2");
  std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&z, BZ2_bzDecompressEnd);
  return Run(input, sink, [&](std::span<const uint8_t>& in, std::span<uint8_t> out, size_t& produced, bool) {
    z.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in.data()));
    z.avail_in = static_cast<unsigned>(in.size());
    z.next_out = reinterpret_cast<char*>(out.data());
    z.avail_out = static_cast<unsigned>(out.size());
    int rc = BZ2_bzDecompress(&z);
    in = in.last(z.avail_in);
    produced = out.size() - z.avail_out;
    if (rc == BZ_STREAM_END) return Step{Step::kEnd};
    // BZ_OK with the input exhausted and no end seen stops making progress, and Run reports it as
    // cut.
    if (rc == BZ_OK) return Step{Step::kGoOn};
    return Step{Step::kFault, "damaged bzip2 data"};
  });
}

Outcome Unzstd(InputSource& input, const Limits& limits, const SinkFn& sink) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> z(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!z) return Outcome::Corrupt("no memory for libzstd");
  // Picks the largest window log whose window fits decoder_memory, from 10 to 31. For example, 64
  // MiB (2^26) stops the loop at 26, and anything below 2 KiB stays at 10.
  int window_log = 10;
  while (window_log < 31 && (uint64_t{1} << (window_log + 1)) <= limits.decoder_memory) ++window_log;
  // A frame that needs a larger window then fails with an error, which the step reports as a
  // fault.
  ZSTD_DCtx_setParameter(z.get(), ZSTD_d_windowLogMax, window_log);
  return Run(input, sink, [&](std::span<const uint8_t>& in, std::span<uint8_t> out, size_t& produced, bool) {
    ZSTD_inBuffer zin{in.data(), in.size(), 0};
    ZSTD_outBuffer zout{out.data(), out.size(), 0};
    size_t rc = ZSTD_decompressStream(z.get(), &zout, &zin);
    in = in.subspan(zin.pos);
    produced = zout.pos;
    if (ZSTD_isError(rc)) return Step{Step::kFault, ZSTD_getErrorName(rc)};
    // 0: a frame is complete and its output flushed.
    if (rc == 0) return Step{Step::kEnd};
    return Step{Step::kGoOn};
  });
}

}  // namespace

// The empty string is returned only for a value outside the enum.
std::string_view StreamKindName(StreamKind kind) {
  switch (kind) {
    case StreamKind::kZlib: return "zlib";
    case StreamKind::kGzip: return "gzip";
    case StreamKind::kXz: return "xz";
    case StreamKind::kLzma: return "lzma";
    case StreamKind::kBzip2: return "bzip2";
    case StreamKind::kZstd: return "zstd";
    case StreamKind::kMmcmp: return "MMCMP";
    case StreamKind::kPowerPacker: return "PowerPacker";
  }
  return "";
}

Outcome DecodeStream(StreamKind kind, InputSource& input, const Limits& limits, const SinkFn& sink) {
  switch (kind) {
    case StreamKind::kZlib: return Inflate(input, MAX_WBITS, sink);
    case StreamKind::kGzip: return Inflate(input, MAX_WBITS + 16, sink);
    case StreamKind::kXz: return Unxz(input, false, limits, sink);
    case StreamKind::kLzma: return Unxz(input, true, limits, sink);
    case StreamKind::kBzip2: return Bunzip(input, sink);
    case StreamKind::kZstd: return Unzstd(input, limits, sink);
    // These kinds are not decoded here and fall through to the Corrupt outcome.
    case StreamKind::kMmcmp:
    case StreamKind::kPowerPacker: break;
  }
  return Outcome::Corrupt("not a stream of this kind");
}

}  // namespace vrk::unpack
