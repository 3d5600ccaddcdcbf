// The embedded-module search: report lines, the chunk walk's edge cases, a
// plain chunk-by-chunk search compared with the one-pass search on random
// files, and files built from real modules.
#include <gtest/gtest.h>
#include <xmp.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <unistd.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fatal.h"
#include "platform/files.h"
#include "scan/scanner.h"
#include "support/test_util.h"

namespace vrk::scan {
namespace {

using test::Bytes;

// A find as the tests compare it.
struct Seen {
  // Only kind, offset and title are kept from a Find, so a search compares equal to the reference
  // walk without the Find's other fields being matched.
  ModuleKind kind;
  uint64_t offset;
  std::string title;
  // The defaulted comparison is field by field, and vectors of Seen compare in order, so every
  // test here checks the order of the report as well as its content.
  bool operator==(const Seen&) const = default;
};

// Lets gtest print a mismatching find as, for example, "MOD@1 [Inner song]" instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << KindName(s.kind) << '@' << s.offset << " [" << s.title << ']';
}

// Works for any source type the search takes, so the memory and mapped searches share one
// collector.
template <typename Source>
std::vector<Seen> ScanSource(Source& source, ScanOptions options) {
  std::vector<Seen> seen;
  // The third argument is left empty and no stop predicate is given, so the search is expected to
  // run to the end.
  ScanResult result = ScanModules(
      source, [&](const Find& f) { seen.push_back({f.kind, f.offset, f.title}); }, {}, options);
  // A result other than kComplete fails the test, but the finds gathered so far are still returned
  // and compared.
  EXPECT_EQ(result, ScanResult::kComplete);
  return seen;
}

std::vector<Seen> Scan(std::span<const uint8_t> bytes, ScanOptions options = {}) {
  MemorySource source(bytes);
  return ScanSource(source, options);
}

// The same search over the file mapped into memory.
std::vector<Seen> ScanMapped(std::span<const uint8_t> bytes, ScanOptions options = {}) {
  test::TempDir dir;
  test::WriteFileBytes(dir / "file", bytes);
  // The same bytes are read back through a mapping of the written file. The empty edge case also
  // comes through here, so a zero-length file must map.
  MappedFile file(dir / "file");
  return ScanSource(file, options);
}

// Reads the raw title bytes, zeros included, clipped at the end of the file. For example, a file
// of 20000 bytes with at 19994 and length 20 gives 6 bytes; at or past the end gives an empty
// string.
std::string TitleAt(const Bytes& file, size_t at, size_t length) {
  const auto& d = file.data();
  if (at >= d.size()) return {};
  length = std::min(length, d.size() - at);
  return std::string(reinterpret_cast<const char*>(d.data() + at), length);
}

// --- report lines ------------------------------------------------------------

TEST(ReportLine, ColumnsAndControlBytes) {
  struct Case {
    const char* what;
    ModuleKind kind;
    uint64_t offset;
    std::string title;
    std::string line;
  };
  // The title fills the line up to index 35, where the offset starts; the kind name starts at
  // index 44. Zeros and control bytes show as blanks, and bytes above 127 stay. A ten-digit offset
  // pushes the name past index 44 but keeps one blank before it.
  const Case cases[] = {
      {"MOD title of 20 bytes padded with zeros",
       ModuleKind::kMod, 1, std::string("Song\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20),
       //        1         2         3         4
       // 34567890123456789012345678901234567890123456
       "Song                               1        MOD"},
      {"S3M title of 28 bytes",
       ModuleKind::kS3m, 500, "ABCDEFGHIJKLMNOPQRSTUVWXYZab",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZab       500      S3M"},
      {"STX without title",
       ModuleKind::kStx, 484, "",
       "                                   484      STX"},
      {"control bytes and DEL become blanks, high bytes stay",
       ModuleKind::kMtm, 2, std::string("\x1b[2J\x07\x7f\xe9t\r\n", 10),
       " [2J  \xe9t                           2        MTM"},
      {"offset of eight digits ends before column 45",
       ModuleKind::kStm, 12345678, "",
       "                                   12345678 STM"},
      {"offset too long for its columns keeps a blank before the name",
       ModuleKind::kMod, 4000000000ULL, "x",
       "x                                  4000000000 MOD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The two zeros fill the Find fields between offset and title, so the expected lines rest only
    // on kind, offset and title.
    EXPECT_EQ(ReportLine(Find{c.kind, c.offset, 0, 0, c.title}), c.line);
  }
}

TEST(ReportLine, OffsetStartsInColumn36AndNameInColumn45) {
  Find find{ModuleKind::kS3m, 7, 0, 0, "t"};
  std::string line = ReportLine(find);
  // Index 34 is column 35, so the blank before the offset is checked; index 35 is column 36.
  EXPECT_EQ(line[34], ' ');
  EXPECT_EQ(line[35], '7');
  // substr(44) being exactly "S3M" also shows that nothing follows the name.
  EXPECT_EQ(line.substr(44), "S3M");
}

// --- chunk numbers -------------------------------------------------------------

TEST(FirstChunkHolding, ChunksOverlapByFiftyBytes) {
  struct Case {
    uint64_t at, length, chunk;
  };
  // Chunk k starts at k * 15950 and holds 16000 bytes. 15996 + 4 = 16000 still fits chunk 0, and
  // 15997 + 4 = 16001 does not. Chunk 1 spans 15950..31950, so 31946 + 4 ends inside it and 31947
  // + 4 needs chunk 2. A range in the shared bytes goes to the earlier chunk.
  const Case cases[] = {
      {0, 4, 0},         {15996, 4, 0},  // ends exactly at the end of chunk 0
      {15997, 4, 1},                     // one byte past it: only chunk 1 holds it
      {15950, 4, 0},                     // inside the shared bytes: chunk 0
      {31946, 4, 1},     {31947, 4, 2},  // chunk 1 ends at 15950 + 16000
      {31942, 8, 1},     {31943, 8, 2},  {15992, 8, 0},  {15993, 8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.at << "+" << c.length);
    EXPECT_EQ(FirstChunkHolding(c.at, c.length), c.chunk);
    // Besides the expected number, the chunk returned must really contain the whole range.
    uint64_t start = c.chunk * kChunkStep;
    EXPECT_LE(start, c.at);
    EXPECT_LE(c.at + c.length, start + kChunkSize);
  }
}

// --- edge cases of the chunk walk ------------------------------------------------

struct EdgeCase {
  const char* what;
  Bytes file;
  std::vector<Seen> expected;  // titles are filled from the file when marked
};

// A title that the test takes from the file: kind, offset, where, how long.
Seen WithTitle(const Bytes& file, ModuleKind kind, uint64_t offset, size_t at, size_t length) {
  return {kind, offset, TitleAt(file, at, length)};
}

std::vector<EdgeCase> EdgeCases() {
  std::vector<EdgeCase> cases;
  // The expected finds are built from the file before it is moved into the case; in the other
  // order, the titles would be read from a moved-from file.
  auto add = [&](const char* what, Bytes file, auto expect) {
    std::vector<Seen> expected = expect(file);
    cases.push_back({what, std::move(file), std::move(expected)});
  };
  using K = ModuleKind;
  // The offsets follow the signatures as in the plain walk below. A MOD starts 1080 bytes before
  // its mark. An S3M starts 44 bytes before SCRM. An STX starts 60 bytes before SCRM, with
  // !Scream! 40 bytes before that SCRM. An STM starts 20 bytes before !Scream!. An MTM starts at
  // its mark, with its title 4 bytes on. Offset 0 is the scanned file and is never reported.
  add("MOD signature at 1080: the scanned file itself", Bytes(3000).At(0).Text("Whole").At(1080).Text("M.K."),
      [](const Bytes&) { return std::vector<Seen>{}; });
  add("MOD signature at 1081: module at offset 1", Bytes(3000).At(1).Text("Inner song").At(1081).Text("M.K."),
      [](const Bytes& f) { return std::vector<Seen>{WithTitle(f, K::kMod, 1, 1, 20)}; });
  add("MTM at offset 0 is the file itself", Bytes(200).At(0).Text("MTM").At(4).Text("name"),
      [](const Bytes&) { return std::vector<Seen>{}; });
  add("MTM at offset 1 is reported", Bytes(200).At(1).Text("MTM").At(5).Text("one"),
      [](const Bytes& f) { return std::vector<Seen>{WithTitle(f, K::kMtm, 1, 5, 20)}; });
  add("MTM at offset 2 is reported", Bytes(200).At(2).Text("MTM").At(6).Text("two"),
      [](const Bytes& f) { return std::vector<Seen>{WithTitle(f, K::kMtm, 2, 6, 20)}; });
  // "MTMTM" at 100 holds marks at 100 and 102, with titles at 104 and 106.
  add("overlapping MTM signatures are each reported", Bytes(200).At(100).Text("MTMTM"),
      [](const Bytes& f) {
        return std::vector<Seen>{WithTitle(f, K::kMtm, 100, 104, 20),
                                 WithTitle(f, K::kMtm, 102, 106, 20)};
      });
  add("STX: SCRM at 544 with !Scream! at 504",
      Bytes(2000).At(504).Text("!Scream!").At(544).Text("SCRM"),
      [](const Bytes&) { return std::vector<Seen>{{K::kStx, 484, ""}}; });
  // The title is read as 28 raw bytes from 500, so the bytes after the 26 written characters are
  // part of it.
  add("S3M: SCRM at 544 alone, 28-byte title at 500",
      Bytes(2000).At(500).Text("A title of twenty-eight b.").At(544).Text("SCRM"),
      [](const Bytes& f) { return std::vector<Seen>{WithTitle(f, K::kS3m, 500, 500, 28)}; });
  // SCRM at 44 makes the outer file an S3M at offset 0, which is not reported. The !Scream! at
  // 3020 has no SCRM 40 bytes on, so it marks an STM at 3000. 5080 - 1080 puts the MOD at 4000.
  add("a file that is an S3M, with STX, STM and MOD later in its first chunk",
      Bytes(9000)
          .At(0).Text("Outer S3M")
          .At(44).Text("SCRM")
          .At(2040).Text("!Scream!").At(2080).Text("SCRM")  // STX at 2020
          .At(3020).Text("!Scream!")                        // STM at 3000
          .At(4000).Text("Inner MOD").At(5080).Text("8CHN"),
      [](const Bytes& f) {
        return std::vector<Seen>{{K::kStx, 2020, ""},
                                 {K::kStm, 3000, ""},
                                 WithTitle(f, K::kMod, 4000, 4000, 20)};
      });
  add("S3M then STM in one chunk: both",
      Bytes(3000).At(100).Text("first").At(144).Text("SCRM").At(1020).Text("!Scream!"),
      [](const Bytes& f) {
        return std::vector<Seen>{WithTitle(f, K::kS3m, 100, 100, 28), {K::kStm, 1000, ""}};
      });
  add("STM then S3M in one chunk: both, in position order",
      Bytes(3000).At(120).Text("!Scream!").At(1000).Text("later").At(1044).Text("SCRM"),
      [](const Bytes& f) {
        return std::vector<Seen>{{K::kStm, 100, ""}, WithTitle(f, K::kS3m, 1000, 1000, 28)};
      });
  // The second !Scream! has SCRM 40 bytes after it, so it marks the STX at 1020 and is not also
  // taken as an STM.
  add("an STM before an STX: the STX is matched by its own !Scream!",
      Bytes(3000).At(120).Text("!Scream!").At(1040).Text("!Scream!").At(1080).Text("SCRM"),
      [](const Bytes&) { return std::vector<Seen>{{K::kStm, 100, ""}, {K::kStx, 1020, ""}}; });
  // SCRM at 60 with !Scream! at 20 would be an STX at offset 0, so it gives neither STX nor S3M.
  // "M.K." at 1000 would need a start before the file. 6CHN at 2300 gives a MOD at 1220.
  add("an STX at the start of the file is not reported, not even as S3M",
      Bytes(3000).At(20).Text("!Scream!").At(60).Text("SCRM").At(1000).Text("M.K.+").At(2300).Text("6CHN"),
      [](const Bytes& f) { return std::vector<Seen>{WithTitle(f, K::kMod, 1220, 1220, 20)}; });
  add("STM at offset 0 is the file itself; one later is reported",
      Bytes(3000).At(20).Text("!Scream!").At(500).Text("!Scream!"),
      [](const Bytes&) { return std::vector<Seen>{{K::kStm, 480, ""}}; });
  // Within a chunk, MOD marks are searched mark by mark in table order, so the M.K. find comes
  // before the FLT4 find, whatever their positions.
  add("FLT4 before M.K.: both, M.K. first (table order)",
      Bytes(6000).At(1100).Text("flt").At(2180).Text("FLT4").At(3000).Text("mk").At(4080).Text("M.K."),
      [](const Bytes& f) {
        return std::vector<Seen>{WithTitle(f, K::kMod, 3000, 3000, 20),
                                 WithTitle(f, K::kMod, 1100, 1100, 20)};
      });
  // SCRM at 8000 gives an S3M at 7956 and M!K! at 1500 gives a MOD at 420. They are reported S3M,
  // MOD, MTM, by kind and not by offset.
  add("within a chunk: S3M/STM search, then MOD, then MTM, whatever the positions",
      Bytes(9000).At(50).Text("MTM").At(1500).Text("M!K!").At(8000).Text("SCRM"),
      [](const Bytes& f) {
        return std::vector<Seen>{WithTitle(f, K::kS3m, 7956, 7956, 28),
                                 WithTitle(f, K::kMod, 420, 420, 20),
                                 WithTitle(f, K::kMtm, 50, 54, 20)};
      });
  // The MTM ends exactly at byte 16000, and its title at 16001 lies past the end, so the title is
  // empty.
  add("16000-byte file: one chunk, a signature in its last bytes once",
      Bytes(16000).At(15997).Text("MTM"),
      [](const Bytes& f) { return std::vector<Seen>{WithTitle(f, K::kMtm, 15997, 16001, 20)}; });
  // The second chunk starts at 15950. The mark at 15960 ends by 16000, in the shared bytes, so
  // only chunk 0 reports it. The one at 15998 ends at 16001 and belongs to chunk 1 alone.
  add("16001-byte file: two chunks; a signature in the shared bytes once",
      Bytes(16001).At(15960).Text("MTM").At(15998).Text("MTM"),
      [](const Bytes& f) {
        return std::vector<Seen>{WithTitle(f, K::kMtm, 15960, 15964, 20),
                                 WithTitle(f, K::kMtm, 15998, 16002, 20)};
      });
  // Chunk 1's finds follow chunk 0's, and within chunk 1 the S3M comes before the MOD even though
  // its offset is larger.
  add("a signature straddling the end of chunk 0 belongs to chunk 1",
      Bytes(40000)
          .At(5000).Text("MTM")                          // chunk 0
          .At(14918).Text("strad").At(15998).Text("M.K.")  // ends at 16002: chunk 1
          .At(20000).Text("SCRM"),                       // chunk 1, S3M search first
      [](const Bytes& f) {
        return std::vector<Seen>{WithTitle(f, K::kMtm, 5000, 5004, 20),
                                 WithTitle(f, K::kS3m, 19956, 19956, 28),
                                 WithTitle(f, K::kMod, 14918, 14918, 20)};
      });
  // 8CHN at 31910..31914 lies in both chunk 1 (to 31950) and chunk 2 (from 31900), so it is chunk
  // 1's. The STM at 30980 leads chunk 1, and the MTM at 33000 comes in chunk 2.
  add("a signature in the shared bytes of chunks 1 and 2 is reported in chunk 1",
      Bytes(50000).At(31910).Text("8CHN").At(33000).Text("MTM").At(31000).Text("!Scream!"),
      [](const Bytes& f) {
        return std::vector<Seen>{{K::kStm, 30980, ""},
                                 WithTitle(f, K::kMod, 30830, 30830, 20),
                                 WithTitle(f, K::kMtm, 33000, 33004, 20)};
      });
  // Chunk 0 holds the !Scream! but not the SCRM. The SCRM test reads the whole file, not the
  // chunk, so the pair is still an STX at 15938, reported once from chunk 1.
  add("the !Scream! of an STX whose SCRM lies in the next chunk is no STM",
      Bytes(40000).At(15958).Text("!Scream!").At(15998).Text("SCRM"),
      [](const Bytes&) { return std::vector<Seen>{{K::kStx, 15938, ""}}; });
  add("a signature in the last 50 bytes of the file, title cut at the end",
      Bytes(20000).At(19990).Text("MTM").At(19994).Text("short"),
      [](const Bytes& f) { return std::vector<Seen>{WithTitle(f, K::kMtm, 19990, 19994, 6)}; });
  // FLT4 would need bytes up to 20001, so the three bytes written match no mark.
  add("a signature cut by the end of the file is not found",
      Bytes(20000).At(19997).Text("FLT"),
      [](const Bytes&) { return std::vector<Seen>{}; });
  add("an empty file", Bytes(), [](const Bytes&) { return std::vector<Seen>{}; });
  return cases;
}

TEST(ScanModules, EdgeCasesOfTheChunkWalk) {
  for (const EdgeCase& c : EdgeCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Scan(c.file), c.expected);
    // The block size and the search kernel never change the report.
    EXPECT_EQ(Scan(c.file, {1000, SearchKernel::kPortable}), c.expected);
    EXPECT_EQ(Scan(c.file, {4099, SearchKernel::kBest}), c.expected);
    EXPECT_EQ(ScanMapped(c.file), c.expected);
  }
}

// --- a plain chunk walk as the reference ----------------------------------------

// The chunk walk written out as it reads: each 16000-byte chunk, 50 bytes
// back from the end of the one before, searched signature by signature; a
// signature lying wholly in the bytes shared with the chunk before is that
// chunk's find.
std::vector<Seen> ChunkWalk(const std::vector<uint8_t>& file) {
  // The bounds test comes first, so a mark cut by the end of the file is never compared past the
  // data.
  auto has = [&](uint64_t at, std::string_view sig) {
    return at + sig.size() <= file.size() &&
           std::memcmp(file.data() + at, sig.data(), sig.size()) == 0;
  };
  auto title = [&](uint64_t at, size_t length) {
    if (at >= file.size()) return std::string();
    length = std::min<size_t>(length, file.size() - at);
    return std::string(reinterpret_cast<const char*>(file.data() + at), length);
  };
  std::vector<Seen> out;
  uint64_t start = 0;
  for (;;) {
    // An empty file still gets one pass of length 0; start never passes the file size, because it
    // only advances while start + 16000 is below it.
    uint64_t length = std::min<uint64_t>(16000, file.size() - start);
    bool last = start + 16000 >= file.size();
    auto positions = [&](std::string_view sig) {
      std::vector<uint64_t> found;
      for (uint64_t i = 0; i + sig.size() <= length; ++i) {
        // A mark lying wholly in the first 50 bytes of a later chunk was already searched in the
        // chunk before. For example, at start 15950 a 4-byte mark at i = 46 ends at 16000 and is
        // skipped.
        if (start > 0 && i + sig.size() <= 50) continue;
        if (has(start + i, sig)) found.push_back(start + i);
      }
      return found;
    };
    // S3M, STX and STM by position.
    std::map<uint64_t, Seen> scream;
    for (uint64_t at : positions("SCRM")) {
      // SCRM with !Scream! 40 bytes before it is an STX or nothing; at below 61 it would be the
      // file itself, and no S3M is tried.
      if (at >= 40 && has(at - 40, "!Scream!")) {
        if (at >= 61) scream[at] = {ModuleKind::kStx, at - 60, ""};
      } else if (at >= 45) {
        scream[at] = {ModuleKind::kS3m, at - 44, title(at - 44, 28)};
      }
    }
    for (uint64_t at : positions("!Scream!")) {
      // A !Scream! followed by SCRM 40 bytes on belongs to an STX, even when that SCRM lies beyond
      // this chunk.
      if (!has(at + 40, "SCRM") && at >= 21) scream[at] = {ModuleKind::kStm, at - 20, ""};
    }
    for (const auto& [at, seen] : scream) out.push_back(seen);
    for (std::string_view sig : kModSignatures) {
      for (uint64_t at : positions(sig)) {
        if (at >= 1081) out.push_back({ModuleKind::kMod, at - 1080, title(at - 1080, 20)});
      }
    }
    for (uint64_t at : positions("MTM")) {
      if (at >= 1) out.push_back({ModuleKind::kMtm, at, title(at + 4, 20)});
    }
    if (last) break;
    // The next chunk starts 50 bytes before this one ends: 16000 - 50.
    start += 15950;
  }
  return out;
}

// Random files with signatures planted where the walk has its edges: near the
// start, around chunk and block boundaries, at the end, STX pairs, near misses.
std::vector<uint8_t> RandomFile(std::mt19937& rng) {
  const size_t sizes[] = {0, 3, 50, 1084, 1200, 16000, 16001, 16050, 31900, 31950, 47900, 70000};
  std::uniform_int_distribution<int> pick(0, 99);
  // Sixty percent of files take a size near a chunk or layout edge plus up to 63 bytes. The rest
  // draw a size below 70000, or below 300000 when a second, separate draw falls under 10.
  size_t size = pick(rng) < 60 ? sizes[rng() % std::size(sizes)] + rng() % 64
                               : rng() % (pick(rng) < 10 ? 300000 : 70000);
  std::vector<uint8_t> file(size);
  // Mostly a few byte values, so that partial signatures and pairs abound.
  static constexpr char kAlphabet[] = "MTSCRK.!HN4L\0\xffmcea";
  const std::string_view alphabet(kAlphabet, sizeof kAlphabet - 1);
  for (auto& b : file) {
    b = pick(rng) < 70 ? static_cast<uint8_t>(alphabet[rng() % alphabet.size()])
                       : static_cast<uint8_t>(rng());
  }
  auto plant = [&](uint64_t at, std::string_view text) {
    // Writing stops at the end of the file, so marks planted near it may be cut short.
    for (size_t i = 0; i < text.size() && at + i < file.size(); ++i) {
      file[at + i] = static_cast<uint8_t>(text[i]);
    }
  };
  // "MTMTM" plants overlapping marks, and "M.K" is a near miss for the MOD search.
  const std::string_view signatures[] = {"M.K.", "M!K!", "FLT4", "4CHN", "5CHN", "6CHN",
                                         "7CHN", "8CHN", "16CH", "32CH", "FLT8", "OCTA",
                                         "MTM",  "SCRM", "!Scream!", "MTMTM", "M.K"};
  int plants = static_cast<int>(rng() % 40);
  for (int i = 0; i < plants && size > 0; ++i) {
    uint64_t at;
    switch (rng() % 5) {
      case 0: at = rng() % 1200; break;                                       // file start
      // Chunk k ends at k * 15950 + 16000, and plants fall from 60 bytes before that end to 19
      // bytes after it.
      case 1: at = (rng() % 20) * kChunkStep + kChunkSize - 60 + rng() % 80; break;  // chunk end
      case 2: at = (rng() % 3) * 128 * 1024 + rng() % 20 - 10; break;        // block edge
      case 3: at = size - std::min<uint64_t>(size, 1 + rng() % 60); break;   // file end
      default: at = rng() % size; break;
    }
    if (rng() % 4 == 0) {
      plant(at, "!Scream!");
      // A quarter of the plants write a full STX pair, with SCRM 40 bytes after !Scream!.
      plant(at + 40, "SCRM");
    } else {
      plant(at, signatures[rng() % std::size(signatures)]);
    }
  }
  return file;
}

TEST(ScanModules, MatchesThePlainChunkWalkOnRandomFiles) {
  std::mt19937 rng(20261212);
  // Each option pair is a block size and a kernel: the defaults, one block of 128 KiB with the
  // portable loop, and odd or chunk-sized blocks with the best kernel.
  const ScanOptions options[] = {
      {},
      {128 * 1024, SearchKernel::kPortable},
      {777, SearchKernel::kBest},
      {16000, SearchKernel::kBest},
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> file = RandomFile(rng);
    std::vector<Seen> expected = ChunkWalk(file);
    for (const ScanOptions& o : options) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", size " << file.size()
                                      << ", block " << o.block_size);
      ASSERT_EQ(Scan(file, o), expected);
    }
    // Every fourth round also searches a mapped copy, with the defaults and with 5001-byte blocks.
    if (round % 4 == 0) {
      SCOPED_TRACE(testing::Message() << "mapped, round " << round << ", size " << file.size());
      ASSERT_EQ(ScanMapped(file), expected);
      ASSERT_EQ(ScanMapped(file, {5001, SearchKernel::kBest}), expected);
    }
  }
}

// --- stopping -----------------------------------------------------------------

TEST(ScanModules, StopEndsTheSearchBeforeTheNextFind) {
  Bytes file(200000);
  for (size_t at = 100; at < 190000; at += 1000) file.At(at).Text("MTM");
  MemorySource source(file);
  std::vector<uint64_t> offsets;
  ScanResult result = ScanModules(
      source, [&](const Find& f) { offsets.push_back(f.offset); },
      [&] { return offsets.size() >= 3; });
  EXPECT_EQ(result, ScanResult::kStopped);
  EXPECT_EQ(offsets, (std::vector<uint64_t>{100, 1100, 2100}));
}

TEST(ScanModules, MappedFileThatShrinksUnderTheSearchIsAFatalError) {
  test::TempDir dir;
  Bytes bytes(3 * 1024 * 1024);
  bytes.At(100).Text("MTM");
  test::WriteFileBytes(dir / "file", bytes.data());
  MappedFile file(dir / "file");
  bool cut = false;
  auto shrink = [&](const Find&) {
    // The first block is searched; the rest of the file goes away.
    cut = truncate((dir / "file").c_str(), 4096) == 0;
  };
  EXPECT_THROW(ScanModules(file, shrink, {}, {64 * 1024, SearchKernel::kBest}), FatalError);
  // This confirms the file really shrank, so the throw comes from the shrink.
  EXPECT_TRUE(cut);
}

// Inputs scanned at once each have their own guard: every search whose file
// shrinks under it ends with the error, none takes another's bus error.
TEST(ScanModules, MappedFilesThatShrinkUnderSearchesAtOnceAreEachAnError) {
  constexpr int kSearches = 4;
  test::TempDir dir;
  Bytes bytes(3 * 1024 * 1024);
  bytes.At(100).Text("MTM");
  std::vector<std::string> paths;
  for (int i = 0; i < kSearches; ++i) {
    paths.push_back(dir / ("file" + std::to_string(i)));
    test::WriteFileBytes(paths.back(), bytes.data());
  }
  // Every thread waits until all four files are cut, so the searches read past their mappings at
  // the same time.
  std::barrier all_cut(kSearches);
  std::atomic<int> errors{0};
  std::vector<std::thread> searches;
  for (int i = 0; i < kSearches; ++i) {
    // i is captured by value; the loop variable changes while the threads run.
    searches.emplace_back([&, i] {
      MappedFile file(paths[i]);
      // After the first block each file loses its rest, and the searches go
      // on together into their next blocks.
      auto shrink = [&](const Find&) {
        EXPECT_EQ(truncate(paths[i].c_str(), 4096), 0);
        all_cut.arrive_and_wait();
      };
      try {
        ScanModules(file, shrink, {}, {64 * 1024, SearchKernel::kBest});
      } catch (const FatalError&) {
        // The count is atomic because the threads raise it at once; reaching four needs each
        // search to get its own error.
        ++errors;
      }
    });
  }
  for (std::thread& t : searches) t.join();
  EXPECT_EQ(errors.load(), kSearches);
}

// --- real modules ---------------------------------------------------------------

struct Planted {
  std::string path;
  ModuleKind kind;
  uint64_t offset;
};

// What libxmp calls the module, or nothing when it cannot read it.
std::optional<std::string> XmpTitle(const std::string& path) {
  xmp_test_info info{};
  // A nonzero result from libxmp means it cannot read the file; the path is cast because its
  // function takes a non-const pointer.
  if (xmp_test_module(const_cast<char*>(path.c_str()), &info) != 0) return std::nullopt;
  return std::string(info.name);
}

// Strips trailing blanks and zeros, so a padded title compares with libxmp's shorter one.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// The title columns of a find as the report shows them.
std::string ShownTitle(const Find& f) { return Trimmed(ReportLine(f).substr(0, 34)); }

TEST(ScanModules, FindsEachCorpusModuleOnceInAConcatenation) {
  std::vector<std::pair<std::string, ModuleKind>> sources;
  for (const std::string& p : test::CorpusFiles("mod")) {
    // Only files with one of the twelve signatures at 1080 are found.
    std::vector<uint8_t> bytes = test::ReadFileBytes(p);
    // A file shorter than 1084 bytes cannot hold a 4-byte mark at 1080.
    if (bytes.size() < 1084) continue;
    std::string_view sig(reinterpret_cast<const char*>(bytes.data()) + 1080, 4);
    if (std::find(kModSignatures.begin(), kModSignatures.end(), sig) != kModSignatures.end()) {
      sources.emplace_back(p, ModuleKind::kMod);
    }
  }
  for (const std::string& p : test::CorpusFiles("mtm")) sources.emplace_back(p, ModuleKind::kMtm);
  for (const std::string& p : test::CorpusFiles("stm")) sources.emplace_back(p, ModuleKind::kStm);
  for (const std::string& p : test::CorpusFiles("s3m")) {
    if (p.ends_with(".s3m")) sources.emplace_back(p, ModuleKind::kS3m);
  }
  sources.emplace_back(test::CorpusPath("other/futurebrain.stx"), ModuleKind::kStx);
  if (sources.size() < 10) GTEST_SKIP() << "corpus missing";

  // Filler of bytes above 127 holds no signature; its lengths vary so that
  // modules start at every kind of position relative to the chunks.
  std::mt19937 rng(7);
  std::vector<uint8_t> file;
  std::vector<Planted> planted;
  for (const auto& [path, kind] : sources) {
    // One to 40000 filler bytes, all 128 or above, go before each module.
    size_t filler = 1 + rng() % 40000;
    for (size_t i = 0; i < filler; ++i) file.push_back(static_cast<uint8_t>(128 + rng() % 128));
    // The size before the module's bytes are appended is where the module starts.
    planted.push_back({path, kind, file.size()});
    std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    file.insert(file.end(), bytes.begin(), bytes.end());
  }

  MemorySource source(file);
  std::vector<Find> finds;
  ASSERT_EQ(ScanModules(source, [&](const Find& f) { finds.push_back(f); }),
            ScanResult::kComplete);

  // Chance signatures inside sample data may be reported too, but never twice.
  std::map<std::pair<uint64_t, ModuleKind>, int> lines;
  for (const Find& f : finds) ++lines[{f.offset, f.kind}];
  for (const auto& [key, count] : lines) {
    SCOPED_TRACE(testing::Message() << KindName(key.second) << " at " << key.first);
    EXPECT_EQ(count, 1);
  }
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.path);
    auto it = std::find_if(finds.begin(), finds.end(),
                           [&](const Find& f) { return f.offset == p.offset; });
    // ASSERT, because the lines after it dereference the found entry.
    ASSERT_NE(it, finds.end());
    EXPECT_EQ(it->kind, p.kind);
    if (p.kind == ModuleKind::kStx || p.kind == ModuleKind::kStm) {
      EXPECT_TRUE(it->title.empty());
      continue;
    }
    std::optional<std::string> name = XmpTitle(p.path);
    ASSERT_TRUE(name.has_value()) << "libxmp cannot read it";
    // libxmp ends a name at its first zero byte and drops some bytes that
    // the report shows; what it keeps must open the title the report shows.
    EXPECT_TRUE(ShownTitle(*it).starts_with(Trimmed(*name)))
        << "report: [" << ShownTitle(*it) << "] libxmp: [" << *name << "]";
  }
  // The report comes in chunk order.
  EXPECT_TRUE(std::is_sorted(finds.begin(), finds.end(),
                             [](const Find& a, const Find& b) { return a.chunk < b.chunk; }));
}

TEST(ScanModules, FindsTheModulesOfTheEmbeddedCorpusFiles) {
  struct Case {
    const char* file;
    std::vector<std::pair<uint64_t, ModuleKind>> modules;
  };
  // Offsets as listed with the corpus.
  const Case cases[] = {
      {"embedded/jumpbump.dat",
       {{364, ModuleKind::kMod}, {109650, ModuleKind::kMod}, {280714, ModuleKind::kMod}}},
      {"embedded/reality.fc", {{16, ModuleKind::kS3m}, {391328, ModuleKind::kS3m}}},
      {"embedded/fokker.dks",
       {{3681295, ModuleKind::kMod}, {3767923, ModuleKind::kMod}, {3810815, ModuleKind::kMod},
        {3919137, ModuleKind::kMod}, {4080387, ModuleKind::kMod}, {4215041, ModuleKind::kMod}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = test::CorpusPath(c.file);
    std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    // GTEST_SKIP ends the whole test, so the cases after a missing file are not run either.
    if (bytes.empty()) GTEST_SKIP() << "corpus missing";
    FileSource source(path);
    std::vector<std::pair<uint64_t, ModuleKind>> found;
    // The result is not checked here; the finds must equal the listed offsets and kinds in this
    // order.
    ScanModules(source, [&](const Find& f) { found.emplace_back(f.offset, f.kind); });
    EXPECT_EQ(found, c.modules);
  }
}

}  // namespace
}  // namespace vrk::scan
