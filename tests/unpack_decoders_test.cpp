// The decoders of the unpacking layer: MMCMP and PowerPacker against the
// packed corpus files and against damage, the compressed streams found at
// any offset of other data and decoded to the exact bytes, and the spool
// that keeps decoded bytes.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "support/xmp_reference.h"
#include "unpack/finder.h"
#include "unpack/mmcmp.h"
#include "unpack/powerpacker.h"
#include "unpack/spool.h"
#include "unpack/streams.h"

namespace vrk::unpack {
namespace {

using test::Bytes;
using Bytes8 = std::vector<uint8_t>;

Bytes8 ReadAll(InputSource& source) {
  Bytes8 bytes(static_cast<size_t>(source.Size()));
  bytes.resize(source.ReadAt(0, bytes));
  return bytes;
}

Bytes8 Noise(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes8 bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// Text and small numbers, the way program data looks: compressible.
Bytes8 Payload(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes8 bytes;
  const std::string words[] = {"pattern ", "sample ", "order ", "tempo ", "\x01\x02\x03\x04", "loop "};
  while (bytes.size() < size) {
    const std::string& w = words[rng() % 6];
    bytes.insert(bytes.end(), w.begin(), w.end());
    bytes.push_back(static_cast<uint8_t>(rng() % 64));
  }
  bytes.resize(size);
  return bytes;
}

struct Unpacked {
  Outcome outcome;
  Bytes8 bytes;
  std::vector<std::string> warnings;
};

Unpacked RunDecoder(std::span<const uint8_t> file, bool mmcmp, Limits limits = {}) {
  Unpacked result;
  Budget budget(limits, [&](const std::string& line) { result.warnings.push_back(line); });
  Collector out(budget, "x");
  MemorySource input(file);
  result.outcome = mmcmp ? UnpackMmcmp(input, out) : UnpackPowerPacker(input, out);
  auto spool = out.Take();
  result.bytes = ReadAll(*spool);
  return result;
}

// --- the packed corpus files ----------------------------------------------------------

struct PackedCase {
  const char* file;
  bool mmcmp;
  size_t unpacked;  // from the corpus MANIFEST
  const char* signature;
  size_t signature_at;
  int channels;
};

TEST(UnpackDecoders, CorpusPackedModulesUnpackToModulesLibxmpLoads) {
  const PackedCase cases[] = {
      {"packed/test.mmcmp", true, 24456, "Extended Module: ", 0, 10},
      {"packed/mod.loving_is_easy.pp", false, 49798, "M.K.", 1080, 4},
  };
  for (const PackedCase& c : cases) {
    SCOPED_TRACE(c.file);
    Bytes8 file = test::ReadFileBytes(test::CorpusPath(c.file));
    ASSERT_FALSE(file.empty());
    Unpacked u = RunDecoder(file, c.mmcmp);
    ASSERT_TRUE(u.outcome.ok()) << u.outcome.why;
    EXPECT_EQ(u.outcome.packed_size, file.size());
    ASSERT_EQ(u.bytes.size(), c.unpacked);
    std::string sig(c.signature);
    EXPECT_EQ(std::string(u.bytes.begin() + c.signature_at, u.bytes.begin() + c.signature_at + sig.size()), sig);
    test::TempDir dir;
    test::WriteFileBytes(dir / "module", u.bytes);
    test::XmpModule xmp = test::LoadWithXmp(dir / "module");
    ASSERT_TRUE(xmp.loaded) << xmp.error;
    EXPECT_EQ(xmp.channels, c.channels);
  }
}

// Every block of an MMCMP file carries a check value, and every part of the
// file is needed: damage anywhere is reported, never passed on as a module.
TEST(UnpackDecoders, DamagedAndCutPackedFilesAreRefused) {
  for (bool mmcmp : {true, false}) {
    SCOPED_TRACE(mmcmp ? "MMCMP" : "PowerPacker");
    Bytes8 file = test::ReadFileBytes(
        test::CorpusPath(mmcmp ? "packed/test.mmcmp" : "packed/mod.loving_is_easy.pp"));
    ASSERT_FALSE(file.empty());
    Bytes8 original = RunDecoder(file, mmcmp).bytes;
    // Cut at every length in steps, and the last bytes one by one.
    for (size_t cut = 0; cut < file.size(); cut += cut + 8 >= file.size() ? 1 : 97) {
      Bytes8 part(file.begin(), file.begin() + static_cast<ptrdiff_t>(cut));
      Unpacked u = RunDecoder(part, mmcmp);
      EXPECT_FALSE(u.outcome.ok() && u.bytes == original) << "cut at " << cut;
    }
    // One flipped bit in the packed data: MMCMP refuses it (or, for a bit no
    // code uses, gives the same bytes).
    int refused = 0, same = 0;
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
      Bytes8 damaged = file;
      size_t at = 200 + rng() % (file.size() - 210);
      damaged[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
      Unpacked u = RunDecoder(damaged, mmcmp);
      if (!u.outcome.ok()) {
        ++refused;
        EXPECT_EQ(u.outcome.status, Outcome::Status::kCorrupt);
      } else if (u.bytes == original) {
        ++same;
      } else if (mmcmp) {
        ADD_FAILURE() << "a flipped bit at " << at << " passed the block check";
      }
    }
    // PowerPacker has no check value: a flipped bit inside a literal changes
    // only that byte. A flipped flag or length bit throws the stream out of
    // step, which the exact end of a stream shows.
    EXPECT_GT(refused, 0);
    EXPECT_LT(same, 200);
  }
}

// An MMCMP file built here: two stored blocks whose sub-blocks scatter their
// bytes over the output, with the check value worked out independently.
Bytes MmcmpStored(const std::vector<std::vector<std::pair<uint32_t, Bytes8>>>& blocks, uint32_t total,
                  bool break_check = false) {
  Bytes b;
  b.At(0).Text("ziRCONia").U16LE(14).U16LE(0x1310).U16LE(static_cast<unsigned>(blocks.size()))
      .U32LE(total).U32LE(24).U16LE(0xFFFF);
  size_t at = 24 + 4 * blocks.size();
  for (size_t i = 0; i < blocks.size(); ++i) {
    b.At(24 + 4 * i).U32LE(static_cast<uint32_t>(at));
    uint32_t unpacked = 0, check = 0;
    for (const auto& [offset, bytes] : blocks[i]) {
      unpacked += static_cast<uint32_t>(bytes.size());
      for (uint8_t v : bytes) {
        check ^= v;
        check = (check << 1) | (check >> 31);
      }
    }
    if (break_check) check ^= 1;
    b.At(at).U32LE(unpacked).U32LE(unpacked).U32LE(check).U16LE(static_cast<unsigned>(blocks[i].size()))
        .U16LE(0).U16LE(0).U16LE(0);
    for (const auto& [offset, bytes] : blocks[i]) b.U32LE(offset).U32LE(static_cast<uint32_t>(bytes.size()));
    for (const auto& [offset, bytes] : blocks[i]) b.Raw(bytes);
    at = b.pos();
  }
  return b;
}

TEST(UnpackDecoders, MmcmpScattersSubBlocksAndChecksEachBlock) {
  Bytes8 a = Payload(300, 1), c = Payload(50, 2), d = Payload(70, 3);
  std::vector<std::vector<std::pair<uint32_t, Bytes8>>> blocks = {{{100, a}}, {{0, c}, {420, d}}};
  Unpacked u = RunDecoder(MmcmpStored(blocks, 500), true);
  ASSERT_TRUE(u.outcome.ok()) << u.outcome.why;
  ASSERT_EQ(u.bytes.size(), 500u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), u.bytes.begin() + 100));
  EXPECT_TRUE(std::equal(c.begin(), c.end(), u.bytes.begin()));
  EXPECT_TRUE(std::equal(d.begin(), d.end(), u.bytes.begin() + 420));
  // What no sub-block covers reads as zeros.
  EXPECT_TRUE(std::all_of(u.bytes.begin() + 50, u.bytes.begin() + 100, [](uint8_t v) { return v == 0; }));

  struct Bad {
    const char* what;
    Bytes file;
  };
  Bytes outside = MmcmpStored({{{450, a}}}, 500);
  Bytes flags = MmcmpStored(blocks, 500);
  flags.At(24 + 8 + 14).U16LE(0x0400);
  Bytes count = MmcmpStored(blocks, 500);
  count.At(24 + 8 + 12).U16LE(0xFFFF);
  Bytes table = MmcmpStored(blocks, 500);
  table.At(18).U32LE(0xFFFFFF00);
  Bytes cut = MmcmpStored(blocks, 500);
  cut.data().resize(23);
  const Bad bad[] = {
      {"a wrong check value", MmcmpStored(blocks, 500, true)},
      {"a sub-block past the unpacked size", outside},
      {"reserved block flags", flags},
      {"more sub-blocks than the file holds", count},
      {"a block table past the end", table},
      {"a header cut short", cut},
  };
  for (const Bad& b : bad) {
    Unpacked r = RunDecoder(b.file.data(), true);
    EXPECT_EQ(r.outcome.status, Outcome::Status::kCorrupt) << b.what;
    EXPECT_LE(r.outcome.packed_size, b.file.size()) << b.what;
  }
}

TEST(UnpackDecoders, PackedSizesBeyondTheBudgetAreNotDecoded) {
  Bytes8 a = Payload(300, 1);
  Limits small;
  small.source_bytes = 400;
  Unpacked u = RunDecoder(MmcmpStored({{{0, a}}}, 100000000), true, small);
  EXPECT_EQ(u.outcome.status, Outcome::Status::kLimited);
  ASSERT_EQ(u.warnings.size(), 1u);
  EXPECT_NE(u.warnings[0].find("x: not unpacked"), std::string::npos) << u.warnings[0];

  Bytes8 pp = test::ReadFileBytes(test::CorpusPath("packed/mod.loving_is_easy.pp"));
  Unpacked p = RunDecoder(pp, false, small);
  EXPECT_EQ(p.outcome.status, Outcome::Status::kLimited);
  EXPECT_EQ(p.warnings.size(), 1u);
}

// Inputs the fuzz targets once found a fault with, kept under
// fuzz/regressions/<target>/: each ends in an outcome whose packed size lies
// inside the input, and a walk over it ends.
TEST(UnpackDecoders, SavedFuzzFindingsEndCleanly) {
  std::filesystem::path root = TOVRK_REGRESSIONS_DIR;
  int seen = 0;
  for (const char* target : {"mmcmp", "powerpacker", "streams", "walk"}) {
    std::filesystem::path dir = root / target;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      SCOPED_TRACE(entry.path().string());
      ++seen;
      Bytes8 bytes = test::ReadFileBytes(entry.path().string());
      for (bool mmcmp : {true, false}) {
        Unpacked u = RunDecoder(bytes, mmcmp);
        EXPECT_LE(u.outcome.packed_size, bytes.size());
      }
      MemorySource source(bytes);
      Budget budget;
      FindStreams(source, budget.limits(), [&](const StreamFind& find) {
        EXPECT_LT(find.offset, bytes.size());
        DecodeFound(source, find, budget, "x");
      });
    }
  }
  if (seen == 0) GTEST_SKIP() << "no saved findings in " << root;
}

// --- streams at any offset ------------------------------------------------------------

Bytes8 Compress(StreamKind kind, const Bytes8& data) {
  Bytes8 out(data.size() * 2 + 1024);
  switch (kind) {
    case StreamKind::kZlib: {
      uLongf size = out.size();
      EXPECT_EQ(compress2(out.data(), &size, data.data(), data.size(), 9), Z_OK);
      out.resize(size);
      break;
    }
    case StreamKind::kGzip: {
      z_stream z{};
      deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
      z.next_in = const_cast<Bytef*>(data.data());
      z.avail_in = static_cast<uInt>(data.size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
      out.resize(z.total_out);
      deflateEnd(&z);
      break;
    }
    case StreamKind::kXz:
    case StreamKind::kLzma: {
      lzma_stream z = LZMA_STREAM_INIT;
      if (kind == StreamKind::kXz) {
        EXPECT_EQ(lzma_easy_encoder(&z, 6, LZMA_CHECK_CRC64), LZMA_OK);
      } else {
        lzma_options_lzma options;
        lzma_lzma_preset(&options, 6);
        EXPECT_EQ(lzma_alone_encoder(&z, &options), LZMA_OK);
      }
      z.next_in = data.data();
      z.avail_in = data.size();
      z.next_out = out.data();
      z.avail_out = out.size();
      EXPECT_EQ(lzma_code(&z, LZMA_FINISH), LZMA_STREAM_END);
      out.resize(z.total_out);
      lzma_end(&z);
      break;
    }
    case StreamKind::kBzip2: {
      unsigned size = static_cast<unsigned>(out.size());
      EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                         reinterpret_cast<char*>(const_cast<uint8_t*>(data.data())),
                                         static_cast<unsigned>(data.size()), 9, 0, 0),
                BZ_OK);
      out.resize(size);
      break;
    }
    case StreamKind::kZstd:
      out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
      break;
    default:
      ADD_FAILURE() << "no encoder here";
  }
  return out;
}

constexpr StreamKind kEncodable[] = {StreamKind::kZlib, StreamKind::kGzip,  StreamKind::kXz,
                                     StreamKind::kLzma, StreamKind::kBzip2, StreamKind::kZstd};

std::vector<StreamFind> Find(std::span<const uint8_t> bytes, FinderKernel kernel = FinderKernel::kBest) {
  MemorySource source(bytes);
  std::vector<StreamFind> finds;
  FindStreams(source, {}, [&](const StreamFind& f) { finds.push_back(f); }, kernel);
  return finds;
}

Bytes8 DecodeAt(std::span<const uint8_t> bytes, const StreamFind& find, Outcome* outcome = nullptr) {
  MemorySource source(bytes);
  Budget budget;
  Decoded decoded = DecodeFound(source, find, budget, "x");
  if (outcome) *outcome = decoded.outcome;
  return ReadAll(*decoded.bytes);
}

// Every kind, placed at odd offsets between random bytes, is found there and
// nowhere else, and decodes to the bytes that went in; the vector pass and
// the byte loop find the same.
TEST(UnpackFinder, EveryStreamKindIsFoundAtItsOffsetAndDecodesExactly) {
  Bytes8 pp = test::ReadFileBytes(test::CorpusPath("packed/mod.loving_is_easy.pp"));
  Bytes8 mmcmp = test::ReadFileBytes(test::CorpusPath("packed/test.mmcmp"));
  for (StreamKind kind : kEncodable) {
    SCOPED_TRACE(std::string(StreamKindName(kind)));
    for (size_t size : {size_t{10}, size_t{5000}, size_t{300000}}) {
      Bytes8 payload = Payload(size, static_cast<unsigned>(size));
      Bytes8 stream = Compress(kind, payload);
      Bytes8 file = Noise(1001, 1);
      size_t offset = file.size();
      file.insert(file.end(), stream.begin(), stream.end());
      Bytes8 tail = Noise(3333, 2);
      file.insert(file.end(), tail.begin(), tail.end());
      std::vector<StreamFind> finds = Find(file);
      ASSERT_EQ(finds.size(), 1u) << "payload " << size;
      EXPECT_EQ(finds[0].kind, kind);
      EXPECT_EQ(finds[0].offset, offset);
      Outcome outcome;
      EXPECT_EQ(DecodeAt(file, finds[0], &outcome), payload);
      EXPECT_TRUE(outcome.ok()) << outcome.why;
      EXPECT_EQ(outcome.packed_size, stream.size());
      std::vector<StreamFind> portable = Find(file, FinderKernel::kPortable);
      ASSERT_EQ(portable.size(), 1u);
      EXPECT_EQ(portable[0].offset, offset);
    }
  }
  // The packed corpus files the same way.
  for (const Bytes8* packed : {&pp, &mmcmp}) {
    ASSERT_FALSE(packed->empty());
    Bytes8 file = Noise(777, 3);
    file.insert(file.end(), packed->begin(), packed->end());
    Bytes8 tail = Noise(5000, 4);
    file.insert(file.end(), tail.begin(), tail.end());
    std::vector<StreamFind> finds = Find(file);
    ASSERT_EQ(finds.size(), 1u);
    EXPECT_EQ(finds[0].offset, 777u);
    Outcome outcome;
    Bytes8 inner = DecodeAt(file, finds[0], &outcome);
    EXPECT_TRUE(outcome.ok()) << outcome.why;
    EXPECT_EQ(inner, RunDecoder(*packed, packed == &mmcmp).bytes);
  }
}

// A zlib stream whose first deflate block is of each kind: stored (a
// multiple of them when the payload is larger than one holds, the first
// not final), fixed or dynamic Huffman codes, and streams of a byte or
// two; each is found at an odd offset, whatever the first block's header
// bits are.
TEST(UnpackFinder, ZlibStreamsOfEveryFirstBlockKindAreFound) {
  struct Case {
    const char* what;
    int level;
    int strategy;
    size_t size;
  };
  const Case cases[] = {
      {"stored, one block", 0, Z_DEFAULT_STRATEGY, 3000},
      {"stored, several blocks", 0, Z_DEFAULT_STRATEGY, 150000},
      {"stored, one byte", 0, Z_DEFAULT_STRATEGY, 1},
      {"fixed codes", 6, Z_FIXED, 5000},
      {"fixed codes, two bytes", 6, Z_FIXED, 2},
      {"dynamic codes", 9, Z_DEFAULT_STRATEGY, 40000},
      {"dynamic codes, nothing but literals", 9, Z_HUFFMAN_ONLY, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes8 payload = Payload(c.size, 21);
    Bytes8 stream(compressBound(static_cast<uLong>(payload.size())) + 64);
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, c.level, Z_DEFLATED, 15, 8, c.strategy), Z_OK);
    z.next_in = payload.data();
    z.avail_in = static_cast<uInt>(payload.size());
    z.next_out = stream.data();
    z.avail_out = static_cast<uInt>(stream.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    stream.resize(z.total_out);
    deflateEnd(&z);
    ASSERT_GE(stream.size(), 7u);
    const unsigned type = (stream[2] >> 1) & 3;
    EXPECT_EQ(type, c.level == 0 ? 0u : c.strategy == Z_FIXED ? 1u : 2u);
    Bytes8 file = Noise(4097, 22);
    file.insert(file.end(), stream.begin(), stream.end());
    Bytes8 tail = Noise(600, 23);
    file.insert(file.end(), tail.begin(), tail.end());
    std::vector<StreamFind> finds = Find(file);
    ASSERT_EQ(finds.size(), 1u);
    EXPECT_EQ(finds[0].kind, StreamKind::kZlib);
    EXPECT_EQ(finds[0].offset, 4097u);
    EXPECT_EQ(DecodeAt(file, finds[0]), payload);
    // The sieve keeps each, whole and cut anywhere behind its header.
    StreamSieve sieve;
    for (size_t cut = 2; cut <= std::min<size_t>(stream.size(), StreamSieve::kBytes); ++cut) {
      ASSERT_TRUE(sieve.MayBeStream(std::span(stream).first(cut))) << "cut to " << cut;
    }
  }
}

// The sieve refuses a zlib candidate exactly when inflate fails on the
// bytes it was given: its look at the first block before the trial decode
// refuses nothing inflate would take. Every first byte of a block behind
// the four usual zlib headers, with random bytes behind it (stored blocks
// whose length fields disagree, fixed codes whose first symbol is a match
// or a literal, dynamic code length codes complete or not) and stored
// blocks whose lengths agree, cut at every length up to 16 bytes.
TEST(UnpackFinder, TheZlibSieveRefusesWhatInflateRefuses) {
  auto inflates = [](std::span<const uint8_t> in) {
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    std::array<uint8_t, 1024> out{};
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    inflateEnd(&z);
    return rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR;
  };
  StreamSieve sieve;
  std::mt19937 rng(31);
  std::vector<size_t> sizes = {StreamSieve::kBytes};
  for (size_t size = 3; size <= 16; ++size) sizes.push_back(size);
  size_t refused = 0, kept = 0;
  for (uint8_t check : std::array<uint8_t, 4>{0x01, 0x5E, 0x9C, 0xDA}) {
    for (unsigned header = 0; header < 256; ++header) {
      for (int variant = 0; variant < 8; ++variant) {
        Bytes8 bytes = Noise(StreamSieve::kBytes, static_cast<unsigned>(rng()));
        bytes[0] = 0x78;
        bytes[1] = check;
        bytes[2] = static_cast<uint8_t>(header);
        if (variant >= 6) {
          // Length fields that agree, a short and a long block.
          unsigned length = variant == 6 ? 5 : 40000;
          bytes[3] = static_cast<uint8_t>(length & 0xFF), bytes[4] = static_cast<uint8_t>(length >> 8);
          bytes[5] = static_cast<uint8_t>(~length & 0xFF), bytes[6] = static_cast<uint8_t>((~length >> 8) & 0xFF);
        }
        for (size_t size : sizes) {
          std::span<const uint8_t> in = std::span(bytes).first(size);
          bool expected = inflates(in);
          ASSERT_EQ(sieve.MayBeStream(in), expected)
              << std::hex << "78 " << unsigned{check} << " " << header << ", variant " << variant << std::dec
              << ", " << size << " bytes";
          (expected ? kept : refused) += 1;
        }
      }
    }
  }
  // Both verdicts came up, many times.
  EXPECT_GT(refused, 1000u);
  EXPECT_GT(kept, 1000u);
}

// Random bytes, text and zero runs hold stream signatures by chance (and
// headers made to look right); none of them is reported.
// The byte behind a stream's first two bytes, by which a search rules out
// most pairs before it looks at them, rules out none that the sieve would
// keep: real headers of every kind (zlib's four cut behind the first byte
// of a block, so that the sieve keeps every block type it can, lzma with
// every dictionary size it takes), each with every third byte the sieve
// still keeps in its place.
TEST(UnpackFinder, TheThirdByteRulesOutNoHeaderTheSieveKeeps) {
  std::vector<Bytes8> headers;
  for (StreamKind kind : kEncodable) headers.push_back(Compress(kind, Payload(3000, 17)));
  headers.push_back(test::ReadFileBytes(test::CorpusPath("packed/mod.loving_is_easy.pp")));
  headers.push_back(test::ReadFileBytes(test::CorpusPath("packed/test.mmcmp")));
  for (const uint8_t check : std::initializer_list<uint8_t>{0x01, 0x5E, 0x9C, 0xDA}) {
    for (unsigned first = 0; first < 256; ++first) {
      headers.push_back({0x78, check, static_cast<uint8_t>(first)});
    }
  }
  for (unsigned shift = 8; shift < 32; ++shift) {
    for (uint32_t dictionary : {uint32_t{1} << shift, uint32_t{3} << (shift - 1)}) {
      Bytes8 lzma = {0x5D, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x42, 0x17};
      for (size_t i = 0; i < 4; ++i) lzma[1 + i] = static_cast<uint8_t>(dictionary >> (8 * i));
      headers.push_back(lzma);
    }
  }
  const std::array<uint8_t, 256>& thirds = StreamThirdBytes();
  StreamSieve sieve;
  size_t taken = 0;
  for (const Bytes8& header : headers) {
    ASSERT_GE(header.size(), 3u);
    auto pair = std::find_if(StreamPairs().begin(), StreamPairs().end(), [&](const StreamPair& p) {
      return p.first == header[0] && p.second == header[1];
    });
    if (pair == StreamPairs().end()) continue;  // lzma with another dictionary's first byte
    const unsigned bit = 1u << pair->group;
    Bytes8 h(header.begin(), header.begin() + static_cast<ptrdiff_t>(std::min(header.size(), StreamSieve::kBytes)));
    for (unsigned third = 0; third < 256; ++third) {
      h[2] = static_cast<uint8_t>(third);
      if (!sieve.MayBeStream(h)) continue;
      ++taken;
      EXPECT_NE(thirds[third] & bit, 0u) << std::hex << unsigned{h[0]} << " " << unsigned{h[1]} << " " << third;
    }
  }
  EXPECT_GT(taken, 4u * 192);  // zlib's headers keep three block types of four
  // Behind the pairs of the kinds with a magic or a narrow header, nearly
  // every byte is ruled out.
  for (const StreamPair& pair : StreamPairs()) {
    if (pair.kind == StreamKind::kZlib) continue;
    unsigned admitted = 0;
    for (uint8_t t : thirds) admitted += (t >> pair.group) & 1;
    EXPECT_LE(admitted, 2u) << std::hex << unsigned{pair.first};
  }
}

TEST(UnpackFinder, ChanceHeadersAreNotReported) {
  Bytes8 file = Noise(4 << 20, 9);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "PP20 ziRCONia BZh91AY&SY x\x9c x\xda \x1f\x8b\x08 size optimization ";
  file.insert(file.end(), text.begin(), text.end());
  file.resize(file.size() + 100000, 0);
  // Headers that pass every header check, with garbage behind them.
  Bytes8 lzma_head = {0x5D, 0, 0, 0x80, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  for (int i = 0; i < 100; ++i) {
    file.insert(file.end(), lzma_head.begin(), lzma_head.end());
    Bytes8 junk = Noise(300, static_cast<unsigned>(i));
    file.insert(file.end(), junk.begin(), junk.end());
    file.push_back(0x78);
    file.push_back(0x9C);
    file.insert(file.end(), junk.begin(), junk.end());
  }
  EXPECT_TRUE(Find(file).empty());

  // The start of a real stream run on into other bytes gives kilobytes of
  // output before the error shows: no stream either.
  Bytes8 start = Compress(StreamKind::kZlib, Payload(100000, 8));
  start.resize(1500);
  Bytes8 rest = Noise(20000, 12);
  start.insert(start.end(), rest.begin(), rest.end());
  Bytes8 lead = Noise(99, 13);
  lead.insert(lead.end(), start.begin(), start.end());
  MemorySource source(lead);
  size_t produced = 0;
  DecodeStream(StreamKind::kZlib, *std::make_unique<SliceSource>(source, 99), {}, [&](std::span<const uint8_t> piece) {
    produced += piece.size();
    return true;
  });
  EXPECT_GT(produced, 1024u);  // what a kilobyte of output would have taken for a stream
  EXPECT_TRUE(Find(lead).empty());

  // A gzip header with a name, an extra field and a comment takes kilobytes
  // of other bytes without an error, and gives nothing.
  Bytes8 named = {0x1F, 0x8B, 0x08, 0x1C, 1, 2, 3, 4, 0, 3, 0xFF, 0xFF};
  Bytes8 tail = Noise(70000, 14);
  for (uint8_t& b : tail) b |= 1;  // no zero byte ends the name
  named.insert(named.end(), tail.begin(), tail.end());
  EXPECT_TRUE(Find(named).empty());
}

// A stream that ends early gives what it held and says it is damaged; one
// with a damaged middle is refused where the damage shows.
TEST(UnpackFinder, CutAndDamagedStreamsSayWhy) {
  Bytes8 payload = Payload(200000, 5);
  for (StreamKind kind : kEncodable) {
    SCOPED_TRACE(std::string(StreamKindName(kind)));
    Bytes8 stream = Compress(kind, payload);
    Bytes8 cut(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(stream.size() / 2));
    Outcome outcome;
    Bytes8 got = DecodeAt(cut, {kind, 0}, &outcome);
    EXPECT_EQ(outcome.status, Outcome::Status::kCorrupt);
    EXPECT_LT(got.size(), payload.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), payload.begin()));

    Bytes8 damaged = stream;
    for (size_t i = stream.size() / 3; i < stream.size() / 3 + 64; ++i) damaged[i] ^= 0x5A;
    got = DecodeAt(damaged, {kind, 0}, &outcome);
    EXPECT_EQ(outcome.status, Outcome::Status::kCorrupt);
    EXPECT_NE(got, payload);
  }
}

TEST(UnpackFinder, WindowsLargerThanTheMemoryLimitAreRefused) {
  Bytes8 payload = Payload(1000, 5);
  lzma_stream z = LZMA_STREAM_INIT;
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 9);
  options.dict_size = 256u << 20;
  ASSERT_EQ(lzma_alone_encoder(&z, &options), LZMA_OK);
  Bytes8 out(4096);
  z.next_in = payload.data();
  z.avail_in = payload.size();
  z.next_out = out.data();
  z.avail_out = out.size();
  ASSERT_EQ(lzma_code(&z, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(z.total_out);
  lzma_end(&z);
  MemorySource source(out);
  Limits limits;
  Outcome outcome = DecodeStream(StreamKind::kLzma, source, limits, [](std::span<const uint8_t>) { return true; });
  EXPECT_EQ(outcome.status, Outcome::Status::kCorrupt);
  EXPECT_NE(outcome.why.find("memory"), std::string::npos) << outcome.why;
}

// --- the spool ----------------------------------------------------------------------------

TEST(UnpackSpool, MovesToATemporaryFileAndReadsBackWhatWasWritten) {
  Spool spool(1000);
  Bytes8 a = Noise(700, 1), b = Noise(700, 2), zeros(5000, 0), c = Noise(10, 3);
  spool.Append(a);
  EXPECT_FALSE(spool.spilled());
  spool.Append(b);
  EXPECT_TRUE(spool.spilled());
  spool.Append(zeros);  // left as a hole
  spool.Append(c);
  spool.WriteAt(100, c);  // back into what was written
  Bytes8 expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), zeros.begin(), zeros.end());
  expected.insert(expected.end(), c.begin(), c.end());
  std::copy(c.begin(), c.end(), expected.begin() + 100);
  EXPECT_EQ(ReadAll(spool), expected);
  spool.Extend(expected.size() + 3000);
  Bytes8 tail(3000, 1);
  EXPECT_EQ(spool.ReadAt(expected.size(), tail), 3000u);
  EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](uint8_t v) { return v == 0; }));
}

}  // namespace
}  // namespace vrk::unpack
