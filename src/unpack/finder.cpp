#include "unpack/finder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/cpu_features.h"
#include "unpack/mmcmp.h"
#include "unpack/powerpacker.h"
#include "unpack/spool.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define UNPACK_HAVE_AVX2_KERNEL 1
#endif

namespace vrk::unpack {
namespace {

// A stream is confirmed by decoding its first kConfirmInput bytes without
// an error, or kConfirmOutput bytes of output, or all of it with its check
// value right. Data that only looks like a stream fails within a few hundred
// bytes, often after giving kilobytes of output (matches copy freely).
constexpr uint64_t kConfirmInput = 4096;
// bzip2 and zstd give nothing before their first block is complete: up to
// 900 KB of bzip2, 128 KiB of zstd.
constexpr uint64_t kConfirmBzip2Input = 1 << 20;
constexpr uint64_t kConfirmZstdInput = 256 << 10;
constexpr size_t kConfirmOutput = 256 * 1024;
// A stream cut by the end of the input must have shown this much of itself.
constexpr uint64_t kLeastInput = 512;
// The output the zlib pre-trial decodes into.
constexpr size_t kTrialOutput = 1024;
// The header bytes looked at before decoding.
constexpr size_t kHeaderBytes = 16;
// How far behind its signature a PowerPacker file's trailer is looked for.
constexpr uint64_t kPowerPackerReach = 4ull << 20;
// Bytes searched at a time.
constexpr size_t kBlock = 1 << 20;

// The first two bytes of every stream kind, one bucket bit per kind. zlib:
// deflate with a 32 KiB window (0x78) and each of the four check bytes that
// go with it without a preset dictionary.
struct Pair {
  uint8_t first;
  uint8_t second;
  unsigned bucket;
  StreamKind kind;
};
constexpr std::array<Pair, 11> kPairs = {{
    {0x78, 0x01, 0, StreamKind::kZlib},
    {0x78, 0x5E, 0, StreamKind::kZlib},
    {0x78, 0x9C, 0, StreamKind::kZlib},
    {0x78, 0xDA, 0, StreamKind::kZlib},
    {0x1F, 0x8B, 1, StreamKind::kGzip},
    {0xFD, 0x37, 2, StreamKind::kXz},           // FD "7zXZ" 00
    {0x42, 0x5A, 3, StreamKind::kBzip2},        // "BZh"
    {0x28, 0xB5, 4, StreamKind::kZstd},         // 28 B5 2F FD
    {0x7A, 0x69, 5, StreamKind::kMmcmp},        // "ziRCONia"
    {0x50, 0x50, 6, StreamKind::kPowerPacker},  // "PP20"
    {0x5D, 0x00, 7, StreamKind::kLzma},         // 5D, dictionary size
}};

struct PairTables {
  std::array<uint8_t, 256> first{}, second{};
  std::array<uint8_t, 16> first_low{}, first_high{}, second_low{}, second_high{};
};

const PairTables& Tables() {
  static const PairTables tables = [] {
    PairTables t;
    for (const Pair& p : kPairs) {
      auto bit = static_cast<uint8_t>(1u << p.bucket);
      t.first[p.first] |= bit;
      t.second[p.second] |= bit;
      t.first_low[p.first & 15] |= bit;
      t.first_high[p.first >> 4] |= bit;
      t.second_low[p.second & 15] |= bit;
      t.second_high[p.second >> 4] |= bit;
    }
    return t;
  }();
  return tables;
}

void PortableCandidates(std::span<const uint8_t> bytes, size_t begin, size_t starts,
                        const std::function<void(size_t)>& candidate) {
  const PairTables& t = Tables();
  const uint8_t* p = bytes.data();
  for (size_t i = begin; i < starts; ++i) {
    if ((t.first[p[i]] & t.second[p[i + 1]]) != 0) candidate(i);
  }
}

#ifdef UNPACK_HAVE_AVX2_KERNEL

__attribute__((target("avx2"))) __m256i Broadcast(const std::array<uint8_t, 16>& v) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data())));
}

// Bucket bits of 32 bytes, from the nibble tables (a superset of the byte
// tables: positions are checked again one by one).
__attribute__((target("avx2"))) inline __m256i Buckets(__m256i bytes, __m256i low, __m256i high) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  return _mm256_and_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(bytes, nibble)),
                          _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble)));
}

// Returns the first start position it did not look at.
__attribute__((target("avx2"))) size_t Avx2Candidates(std::span<const uint8_t> bytes, size_t starts,
                                                      const std::function<void(size_t)>& candidate) {
  const PairTables& pt = Tables();
  const __m256i first_low = Broadcast(pt.first_low), first_high = Broadcast(pt.first_high);
  const __m256i second_low = Broadcast(pt.second_low), second_high = Broadcast(pt.second_high);
  const uint8_t* p = bytes.data();
  size_t i = 0;
  // Each step reads the 33 bytes from i.
  while (i + 32 <= starts && i + 33 <= bytes.size()) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
    __m256i hit = _mm256_and_si256(Buckets(a, first_low, first_high), Buckets(b, second_low, second_high));
    if (!_mm256_testz_si256(hit, hit)) {
      auto mask = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hit, _mm256_setzero_si256())));
      while (mask != 0) {
        size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
        mask &= mask - 1;
        if ((pt.first[p[at]] & pt.second[p[at + 1]]) != 0) candidate(at);
      }
    }
    i += 32;
  }
  return i;
}

__attribute__((target("avx512bw"))) __m512i Broadcast512(const std::array<uint8_t, 16>& v) {
  std::array<uint8_t, 64> four{};
  for (size_t i = 0; i < four.size(); ++i) four[i] = v[i % 16];
  return _mm512_loadu_si512(four.data());
}

__attribute__((target("avx512bw"))) inline __m512i Buckets512(__m512i bytes, __m512i low, __m512i high) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  return _mm512_and_si512(_mm512_shuffle_epi8(low, _mm512_and_si512(bytes, nibble)),
                          _mm512_shuffle_epi8(high, _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble)));
}

// The positions of 64 bytes whose pair may begin a stream, as mask bits.
__attribute__((target("avx512bw"))) inline uint64_t Hits512(const uint8_t* at, __m512i first_low, __m512i first_high,
                                                           __m512i second_low, __m512i second_high) {
  __m512i a = _mm512_loadu_si512(at);
  __m512i b = _mm512_loadu_si512(at + 1);
  __m512i hit = _mm512_and_si512(Buckets512(a, first_low, first_high), Buckets512(b, second_low, second_high));
  return _mm512_test_epi8_mask(hit, hit);
}

// The same 64 positions at a time, where the processor has the wider
// vectors: half the instructions per byte.
__attribute__((target("avx512bw"))) size_t Avx512Candidates(std::span<const uint8_t> bytes, size_t starts,
                                                            const std::function<void(size_t)>& candidate) {
  const PairTables& pt = Tables();
  const __m512i first_low = Broadcast512(pt.first_low), first_high = Broadcast512(pt.first_high);
  const __m512i second_low = Broadcast512(pt.second_low), second_high = Broadcast512(pt.second_high);
  const uint8_t* p = bytes.data();
  auto report = [&](size_t base, uint64_t mask) {
    while (mask != 0) {
      size_t at = base + static_cast<size_t>(__builtin_ctzll(mask));
      mask &= mask - 1;
      if ((pt.first[p[at]] & pt.second[p[at + 1]]) != 0) candidate(at);
    }
  };
  // Two vectors a step: hits are rare, so both are tested before either
  // is looked at.
  size_t i = 0;
  while (i + 128 <= starts && i + 129 <= bytes.size()) {
    uint64_t low = Hits512(p + i, first_low, first_high, second_low, second_high);
    uint64_t high = Hits512(p + i + 64, first_low, first_high, second_low, second_high);
    if ((low | high) != 0) {
      report(i, low);
      report(i + 64, high);
    }
    i += 128;
  }
  return i;
}


#endif

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

bool Holds(std::span<const uint8_t> h, size_t at, std::string_view text) {
  return h.size() >= at + text.size() && std::memcmp(h.data() + at, text.data(), text.size()) == 0;
}

}  // namespace

std::optional<StreamKind> HeaderKind(std::span<const uint8_t> h) {
  if (h.size() < 2) return std::nullopt;
  switch (h[0]) {
    case 0x78:
      // The check bytes make the header a multiple of 31; no preset dictionary.
      if (((h[0] << 8) | h[1]) % 31 == 0 && (h[1] & 0x20) == 0) return StreamKind::kZlib;
      break;
    case 0x1F:
      // Deflate, no reserved flag bits.
      if (h.size() >= 4 && h[1] == 0x8B && h[2] == 8 && (h[3] & 0xE0) == 0) return StreamKind::kGzip;
      break;
    case 0xFD:
      // Stream flags: a known check type, guarded by their own CRC32.
      if (h.size() >= 12 && Holds(h, 0, std::string_view("\xFD" "7zXZ\0", 6)) && h[6] == 0 &&
          (h[7] == 0 || h[7] == 1 || h[7] == 4 || h[7] == 10) &&
          crc32(0, h.data() + 6, 2) == Le32(h.data() + 8)) {
        return StreamKind::kXz;
      }
      break;
    case 0x42:
      // "BZh", a block size digit, then the magic of a first block or of the
      // end of an empty stream.
      if (h.size() >= 10 && Holds(h, 0, "BZh") && h[3] >= '1' && h[3] <= '9' &&
          (Holds(h, 4, "\x31\x41\x59\x26\x53\x59") || Holds(h, 4, "\x17\x72\x45\x38\x50\x90"))) {
        return StreamKind::kBzip2;
      }
      break;
    case 0x28:
      // Frame header descriptor: the reserved bit clear.
      if (h.size() >= 5 && Holds(h, 0, "\x28\xB5\x2F\xFD") && (h[4] & 0x08) == 0) return StreamKind::kZstd;
      break;
    case 0x7A:
      if (LooksLikeMmcmp(h)) return StreamKind::kMmcmp;
      break;
    case 0x50:
      if (LooksLikePowerPacker(h)) return StreamKind::kPowerPacker;
      break;
    case 0x5D: {
      // lzma-alone: the usual properties (lc 3, lp 0, pb 2); a dictionary of
      // 2^n or 2^n + 2^(n-1) bytes, at least 64 KiB; an unknown size or one
      // below 4 GiB; the range coder's first byte, which is always zero.
      if (h.size() < 14 || h[13] != 0) break;
      uint32_t dictionary = Le32(h.data() + 1);
      uint32_t low = dictionary & (0u - dictionary);
      bool shaped = dictionary >= (1u << 16) && (dictionary == low || dictionary == low * 3);
      bool unknown = std::all_of(h.begin() + 5, h.begin() + 13, [](uint8_t b) { return b == 0xFF; });
      bool small = std::all_of(h.begin() + 9, h.begin() + 13, [](uint8_t b) { return b == 0; });
      if (shaped && (unknown || small)) return StreamKind::kLzma;
      break;
    }
    default:
      break;
  }
  return std::nullopt;
}

void FindStreamCandidates(std::span<const uint8_t> bytes, size_t starts, FinderKernel kernel,
                          const std::function<void(size_t position)>& candidate) {
  if (bytes.size() < 2) return;
  starts = std::min(starts, bytes.size() - 1);
  size_t begin = 0;
#ifdef UNPACK_HAVE_AVX2_KERNEL
  if (kernel == FinderKernel::kBest && HaveAvx512()) {
    begin = Avx512Candidates(bytes, starts, candidate);
  } else if (kernel == FinderKernel::kBest && HaveAvx2()) {
    begin = Avx2Candidates(bytes, starts, candidate);
  }
  if (kernel == FinderKernel::kBest && begin < starts && HaveAvx2()) {
    begin += Avx2Candidates(bytes.subspan(begin), starts - begin, [&](size_t at) { candidate(begin + at); });
  }
#else
  (void)kernel;
#endif
  PortableCandidates(bytes, begin, starts, candidate);
}

// Reads a deflate stream's bits, first the lowest bit of each byte; nothing
// is read past the end (Has tells).
class DeflateBits {
 public:
  DeflateBits(std::span<const uint8_t> in, size_t first_byte) : in_(in), at_(first_byte * 8) {}
  bool Has(size_t bits) const { return at_ + bits <= in_.size() * 8; }
  // `count` bits as a number, the first read the lowest.
  unsigned Number(unsigned count) {
    unsigned value = 0;
    for (unsigned i = 0; i < count; ++i) value |= Bit() << i;
    return value;
  }
  // `count` bits of a Huffman code, the first read the highest.
  unsigned Code(unsigned count) {
    unsigned value = 0;
    for (unsigned i = 0; i < count; ++i) value = value << 1 | Bit();
    return value;
  }

 private:
  unsigned Bit() {
    unsigned bit = in_[at_ / 8] >> (at_ % 8) & 1;
    ++at_;
    return bit;
  }
  std::span<const uint8_t> in_;
  size_t at_;
};

bool FirstBlockMayHold(std::span<const uint8_t> in) {
  DeflateBits bits(in, 2);
  if (!bits.Has(3)) return true;
  bits.Number(1);  // the last block or not
  switch (bits.Number(2)) {
    case 0: {
      // Stored: its length and the length's complement, 16 bits each, from
      // the next whole byte.
      if (in.size() < 7) return true;
      const unsigned length = in[3] | (unsigned{in[4]} << 8);
      const unsigned complement = in[5] | (unsigned{in[6]} << 8);
      return (length ^ complement) == 0xFFFF;
    }
    case 1: {
      // Fixed codes: nothing has been written yet, so the first symbol
      // cannot be a match (257 to 285, codes 0000001 to 0010111 and
      // 11000000 to 11000101) nor one of the two unused codes behind them.
      // Inflate tells only once it holds the whole match: a length code and
      // its extra bits, a distance code and its extra bits, 31 bits at most.
      if (!bits.Has(31)) return true;
      unsigned code = bits.Code(7);
      if (code >= 1 && code <= 0x17) return false;
      code = code << 1 | bits.Code(1);
      return code < 0xC0 || code > 0xC7;
    }
    case 2: {
      // Dynamic codes: at most 286 literal/length and 30 distance codes, and
      // the lengths of the code length code, three bits each in a fixed
      // order, make a complete prefix code (or none at all).
      if (!bits.Has(14)) return true;
      const unsigned literals = 257 + bits.Number(5);
      const unsigned distances = 1 + bits.Number(5);
      if (literals > 286 || distances > 30) return false;
      const unsigned lengths = 4 + bits.Number(4);
      if (!bits.Has(3 * lengths)) return true;
      std::array<unsigned, 8> count{};
      for (unsigned i = 0; i < lengths; ++i) ++count[bits.Number(3)];
      if (count[0] == lengths) return true;  // inflate fails later, if at all
      int left = 1;
      for (unsigned length = 1; length < count.size(); ++length) {
        left = left * 2 - static_cast<int>(count[length]);
        if (left < 0) return false;  // more codes than the lengths allow
      }
      return left == 0;  // or codes missing
    }
    default:
      return false;  // type 3 is no block
  }
}

// Program code is full of zlib's two header bytes (0x78 is a jump), so a
// zlib candidate is first tried on its next few hundred bytes with one
// inflate state kept for the whole search: nearly all of them fail there,
// most already at the first block's header.
class ZlibTrial {
 public:
  ZlibTrial() { ready_ = inflateInit(&z_) == Z_OK; }
  ~ZlibTrial() {
    if (ready_) inflateEnd(&z_);
  }
  ZlibTrial(const ZlibTrial&) = delete;
  ZlibTrial& operator=(const ZlibTrial&) = delete;

  // False when the stream fails within its first bytes; true when it may
  // be real (the full confirmation decides).
  bool MayBeReal(InputSource& input, uint64_t offset) {
    size_t got = input.ReadAt(offset, in_);
    return MayBeReal(std::span<const uint8_t>(in_.data(), got));
  }
  bool MayBeReal(std::span<const uint8_t> in) {
    if (!FirstBlockMayHold(in)) return false;
    if (!ready_ || inflateReset(&z_) != Z_OK) return true;
    in = in.first(std::min(in.size(), in_.size()));
    // zlib takes its input as not const; it only reads it.
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = out_.data();
    z_.avail_out = static_cast<uInt>(out_.size());
    int rc = inflate(&z_, Z_NO_FLUSH);
    return rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
  std::array<uint8_t, StreamSieve::kBytes> in_{};
  std::array<uint8_t, kTrialOutput> out_{};
};

StreamSieve::StreamSieve() : zlib_(std::make_unique<ZlibTrial>()) {}
StreamSieve::~StreamSieve() = default;

bool StreamSieve::MayBeStream(std::span<const uint8_t> bytes) {
  std::optional<StreamKind> kind = HeaderKind(bytes.first(std::min(bytes.size(), kHeaderBytes)));
  return kind && (*kind != StreamKind::kZlib || zlib_->MayBeReal(bytes));
}

StreamProbe::StreamProbe(const Limits& limits) : limits_(limits), zlib_(std::make_unique<ZlibTrial>()) {}
StreamProbe::~StreamProbe() = default;

std::optional<StreamKind> StreamProbe::Confirm(InputSource& input, uint64_t offset) {
  const Limits& limits = limits_;
  std::array<uint8_t, kHeaderBytes> head{};
  size_t got = input.ReadAt(offset, head);
  std::optional<StreamKind> kind = HeaderKind(std::span(head.data(), got));
  if (!kind) return std::nullopt;
  if (*kind == StreamKind::kZlib && !zlib_->MayBeReal(input, offset)) return std::nullopt;
  SliceSource stream(input, offset);
  if (*kind == StreamKind::kPowerPacker) {
    if (FindPowerPackerEnd(stream, kPowerPackerReach, limits.source_bytes) == 0) return std::nullopt;
    return kind;
  }
  if (*kind == StreamKind::kMmcmp) {
    // Confirmed by unpacking it: the block check values tell.
    Budget trial(limits);
    Collector out(trial, {});
    if (!UnpackMmcmp(stream, out).ok()) return std::nullopt;
    return kind;
  }
  size_t produced = 0;
  uint64_t reach = *kind == StreamKind::kBzip2  ? kConfirmBzip2Input
                  : *kind == StreamKind::kZstd ? kConfirmZstdInput
                                               : kConfirmInput;
  SliceSource window(input, offset, reach);
  Outcome outcome = DecodeStream(*kind, window, limits, [&](std::span<const uint8_t> piece) {
    produced += piece.size();
    return produced < kConfirmOutput;
  });
  // A gzip header with a name or an extra field takes random bytes for
  // kilobytes without an error: a stream counts only once it gives output.
  if (outcome.status == Outcome::Status::kLimited || (outcome.ok() && produced > 0) ||
      (outcome.cut && produced > 0 && outcome.packed_size >= kLeastInput)) {
    return kind;
  }
  return std::nullopt;
}

void FindStreams(InputSource& input, const Limits& limits, const std::function<void(const StreamFind&)>& found,
                 FinderKernel kernel) {
  const uint64_t size = input.Size();
  ScratchBuffer buffer(static_cast<size_t>(std::min<uint64_t>(kBlock + 1, size)));
  StreamProbe probe(limits);
  for (uint64_t position = 0; position < size; position += kBlock) {
    size_t got = input.ReadAt(position, buffer.span());
    // The pair of a block's last position ends in the byte read behind it.
    size_t starts = std::min<size_t>(got, kBlock);
    std::vector<uint64_t> candidates;
    FindStreamCandidates(std::span(buffer.data(), got), starts, kernel,
                         [&](size_t at) { candidates.push_back(position + at); });
    for (uint64_t at : candidates) {
      if (std::optional<StreamKind> kind = probe.Confirm(input, at)) found({*kind, at});
    }
  }
}

std::span<const StreamPair> StreamPairs() {
  static const std::array<StreamPair, kPairs.size()> pairs = [] {
    std::array<StreamPair, kPairs.size()> out{};
    for (size_t i = 0; i < kPairs.size(); ++i) {
      out[i] = {kPairs[i].first, kPairs[i].second, kPairs[i].bucket, kPairs[i].kind};
    }
    return out;
  }();
  return pairs;
}

const std::array<uint8_t, 256>& StreamThirdBytes() {
  static const std::array<uint8_t, 256> thirds = [] {
    struct Third {
      StreamKind kind;
      uint8_t third;
    };
    constexpr Third kFixed[] = {{StreamKind::kGzip, 0x08},        {StreamKind::kXz, 'z'},
                                {StreamKind::kBzip2, 'h'},        {StreamKind::kZstd, 0x2F},
                                {StreamKind::kMmcmp, 'R'},        {StreamKind::kPowerPacker, '2'},
                                {StreamKind::kLzma, 0x00},        {StreamKind::kLzma, 0x80}};
    std::array<uint8_t, 256> out{};
    for (const Pair& pair : kPairs) {
      auto bit = static_cast<uint8_t>(1u << pair.bucket);
      if (pair.kind == StreamKind::kZlib) {
        // The block type is in bits 1 and 2 of the first byte behind the
        // header; type 3 is no block.
        for (unsigned byte = 0; byte < 256; ++byte) {
          if ((byte & 6) != 6) out[byte] |= bit;
        }
      }
      for (const Third& t : kFixed) {
        if (t.kind == pair.kind) out[t.third] |= bit;
      }
    }
    return out;
  }();
  return thirds;
}

void ConfirmStreams(InputSource& input, const Limits& limits, std::span<const uint64_t> candidates,
                    const std::function<void(const StreamFind&)>& found) {
  StreamProbe probe(limits);
  for (uint64_t at : candidates) {
    if (std::optional<StreamKind> kind = probe.Confirm(input, at)) found({*kind, at});
  }
}

Decoded DecodeFound(InputSource& input, const StreamFind& find, Budget& budget, const std::string& name) {
  Collector out(budget, name);
  SliceSource stream(input, find.offset);
  Outcome outcome;
  if (find.kind == StreamKind::kMmcmp) {
    outcome = UnpackMmcmp(stream, out);
  } else if (find.kind == StreamKind::kPowerPacker) {
    uint64_t end = FindPowerPackerEnd(stream, kPowerPackerReach, budget.limits().source_bytes);
    if (end == 0) {
      outcome = Outcome::Corrupt("no complete PowerPacker file");
    } else {
      SliceSource file(stream, 0, end);
      outcome = UnpackPowerPacker(file, out);
    }
  } else {
    outcome = DecodeStream(find.kind, stream, budget.limits(), [&](std::span<const uint8_t> piece) {
      return out.Add(piece);
    });
  }
  return {outcome, out.Take()};
}

}  // namespace vrk::unpack
