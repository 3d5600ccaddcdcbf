// The tovrk front end: names, recognition, the console and whole runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "convert/frontend.h"
#include "convert/names.h"
#include "convert/recognize.h"
#include "formats/format_table.h"
#include "platform/byte_reader.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "test_util.h"

namespace vrk {
namespace {

using test::Bytes;
using test::TempDir;

// Returns the bare names of the entries directly inside dir, without descending into
// subdirectories. A directory that cannot be opened makes std::filesystem::directory_iterator
// throw std::filesystem::filesystem_error.
std::vector<std::string> DirectoryListing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator yields entries in no defined order. Sorting is what lets a listing be
  // compared with a fixed, sorted vector such as {"tune.mod", "tune.vrk"}.
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each file one byte by default, so the resolution tests depend only on names and on whether
// a path is a file or a directory.
void Touch(const std::string& path, std::string_view content = "x") {
  // Views the characters of content as unsigned bytes for WriteFileBytes. The span only lives for
  // this call.
  test::WriteFileBytes(path, std::span<const uint8_t>(
                                 reinterpret_cast<const uint8_t*>(content.data()), content.size()));
}

// Judging by the cases, the .vrk suffix is upper-case only where the last path component has no
// lower-case letter. For example, /abs/path/TUNE.669 gives TUNE.VRK, but Song.S3M gives Song.vrk.
// An Amiga TYPE.NAME keeps its whole name only when TYPE is a module type tovrk knows and NAME
// holds no point.
TEST(OutputName, Default) {
  // typed is the input name as the user gave it; output is the name DefaultOutputName must derive
  // from it.
  struct Case { const char* typed; const char* output; };
  for (const Case& c : std::vector<Case>{
           {"song", "song.vrk"},
           {"SONG", "SONG.VRK"},
           {"song.mod", "song.vrk"},
           {"SONG.MOD", "SONG.VRK"},
           {"song.xm", "song.vrk"},          // the whole extension goes, not four characters
           {"Song.S3M", "Song.vrk"},
           {"dir.x/song", "dir.x/song.vrk"},  // a point in a directory is no extension
           {"DIR.X/SONG", "DIR.X/SONG.VRK"},
           {"dir/my.song.mod", "dir/my.song.vrk"},
           {"a.b", "a.vrk"},
           {"/abs/path/TUNE.669", "/abs/path/TUNE.VRK"},
           // The Amiga form TYPE.NAME keeps its name, so that two modules of
           // one type do not both become mod.vrk.
           {"mod.commando", "mod.commando.vrk"},
           {"mod.tecnoballz", "mod.tecnoballz.vrk"},
           {"MOD.COMMANDO", "MOD.COMMANDO.VRK"},
           {"dir/s3m.tune", "dir/s3m.tune.vrk"},
           {"669.x", "669.x.vrk"},
           {"Med.Song", "Med.Song.vrk"},
           {"mod.my.song", "mod.my.vrk"},     // NAME holds a point: an ordinary extension
           {"xm.song", "xm.vrk"},             // XM is no type tovrk knows
           {"mod.", "mod.vrk"},               // no NAME
           {"dir.mod/song", "dir.mod/song.vrk"},
       }) {
    // Streaming the typed name labels which case failed, because the loop shares one test.
    EXPECT_EQ(DefaultOutputName(c.typed), c.output) << c.typed;
  }
}

// ExplicitOutputName handles an OUTPUT given on the command line. A .vrk suffix in either case is
// kept. Any other extension stays and gets .vrk added after it, upper-case for an upper-case name,
// as OUT.DAT becomes OUT.DAT.VRK.
TEST(OutputName, Explicit) {
  struct Case { const char* typed; const char* output; };
  for (const Case& c : std::vector<Case>{
           {"out", "out.vrk"},
           {"OUT", "OUT.VRK"},
           {"out.vrk", "out.vrk"},
           {"out.VRK", "out.VRK"},
           {"out.dat", "out.dat.vrk"},
           {"OUT.DAT", "OUT.DAT.VRK"},
           {"x.vrk/out", "x.vrk/out"},  // contains .vrk: left as typed
       }) {
    EXPECT_EQ(ExplicitOutputName(c.typed), c.output) << c.typed;
  }
}

// Each case fills a fresh directory and resolves the typed name in it. An empty found means
// ResolveInput must return no value. Taken together, the cases show case-insensitive matching, a
// preference for the exact name, and a search of extensions in the ModuleExtensions order when
// none was typed.
TEST(InputName, ResolutionInADirectory) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::string typed;
    // Compared against dir / found, so it names the file that should be chosen, in its on-disk
    // case.
    std::string found;  // empty: not found
  };
  // In the list-order case, tune.far is expected over tune.669 and tune.stm because FAR precedes
  // 669 and STM in ModuleExtensions, not because of the directory's order.
  for (const Case& c : std::vector<Case>{
           {"MOD comes before S3M", {"SONG.S3M", "SONG.MOD"}, "song", "SONG.MOD"},
           {"a file without extension is taken as it is", {"SONG", "SONG.MOD"}, "song", "SONG"},
           {"exact name wins over other case", {"song", "SONG"}, "song", "song"},
           {"typed extension, other case", {"SONG.MOD"}, "song.mod", "SONG.MOD"},
           {"a typed extension is never replaced", {"SONG.S3M"}, "song.mod", ""},
           {"extension list order", {"tune.669", "tune.far", "tune.stm"}, "tune", "tune.far"},
           {"last extension", {"x.s3m"}, "x", "x.s3m"},
           {"nothing there", {"other.mod"}, "song", ""},
           {"directories are not files", {"song.mod/"}, "song", ""},
       }) {
    SCOPED_TRACE(c.what);
    // A new TempDir per case, so files of one case never satisfy the lookup of another.
    TempDir dir;
    for (const std::string& f : c.files) {
      // A trailing slash in the case's file list marks an entry to be created as a directory
      // rather than a file.
      if (f.back() == '/') {
        // Drops the trailing slash before creating the directory.
        std::filesystem::create_directory(dir / f.substr(0, f.size() - 1));
      } else {
        Touch(dir / f);
      }
    }
    auto found = ResolveInput(dir / c.typed);
    if (c.found.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, which here means
      // found holds a value. So *found shows the unexpected match and is never read from an empty
      // optional.
      EXPECT_FALSE(found.has_value()) << *found;
    } else {
      // ASSERT leaves the whole test on failure, skipping the remaining cases, and keeps *found
      // below from being read when nothing was found.
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, dir / c.found);
    }
  }
}

// The point in music.d must not count as a typed extension. Otherwise no extension would be
// searched, and SONG.MOD could not be found from music.d/song.
TEST(InputName, PointInADirectoryIsNotAnExtension) {
  TempDir dir;
  std::filesystem::create_directory(dir / "music.d");
  Touch(dir / "music.d/SONG.MOD");
  auto found = ResolveInput(dir / "music.d/song");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dir / "music.d/SONG.MOD");
}

// A file of the given size whose bytes at fixed places are set.
std::vector<uint8_t> Fixture(size_t size, std::vector<std::pair<size_t, std::string>> places) {
  // Builds a buffer of size bytes and writes each text at its offset through the Bytes helper.
  // Recognition tests pass places such as {1080, "M.K."} to put a signature where the detector
  // looks.
  Bytes b(size);
  for (auto& [offset, text] : places) b.At(offset).Text(text);
  return b.data();
}

// Checks that ModuleExtensions lists the extensions in the same order the resolution test relies
// on, and that every row of Formats() is consistent with the lookup functions.
TEST(FormatTable, ExtensionsInTheirSearchOrderAndOneRowPerCode) {
  std::vector<std::string> extensions(ModuleExtensions().begin(), ModuleExtensions().end());
  EXPECT_EQ(extensions, (std::vector<std::string>{"MOD", "NST", "WOW", "OCT", "FAR", "ULT", "MMD",
                                                  "MED", "MTM", "669", "STM", "S3M"}));
  std::vector<FormatCode> seen;
  for (const FormatEntry& row : Formats()) {
    SCOPED_TRACE(row.message());
    // FindFormat must return the address of the very row in the table, so the same code always
    // leads back to one entry.
    EXPECT_EQ(FindFormat(row.code), &row);
    // A code appearing twice would make FindFormat ambiguous, so each code may occur only once.
    EXPECT_EQ(std::find(seen.begin(), seen.end(), row.code), seen.end()) << "code twice";
    seen.push_back(row.code);
    // The announcement printed for a conversion is the format's name followed by ->VRK, for
    // example MOD->VRK.
    EXPECT_EQ(row.message(), std::string(row.name()) + "->VRK");
    // Only the formats recognised for their name's sake lack a converter.
    bool announced_only = row.name() == "DMF";
    // DMF is the only row without a converter. A null convert for any other row, or a converter
    // for DMF, fails here.
    EXPECT_EQ(row.convert == nullptr, announced_only);
  }
  // The unknown code has no row, so callers can tell an unrecognised file by the null result.
  EXPECT_EQ(FindFormat(kFormatUnknown), nullptr);
}

// Every channel count a MOD signature can stand for has a row of the MOD
// converter: the classic codes where there are some, 100 + channels for the
// others; no other code above 100 is taken.
TEST(FormatTable, EveryModChannelCountHasItsRow) {
  // Channel counts that have their own named code; every other count from 1 to 32 maps to 100 +
  // channels.
  const std::vector<std::pair<int, FormatCode>> classic = {
      {4, kFormatMod4}, {6, kFormatMod6}, {8, kFormatMod8}, {16, kFormatMod16}, {32, kFormatMod32}};
  // Covers every count a MOD signature can express in the recognition cases, from 1CHN up to 32CH.
  for (int channels = 1; channels <= 32; ++channels) {
    SCOPED_TRACE(channels);
    const FormatCode code = ModFormatCode(channels);
    const auto known = std::find_if(classic.begin(), classic.end(),
                                    [&](const auto& c) { return c.first == channels; });
    // For example, 6 channels must give kFormatMod6, while 10 channels must give code 110.
    EXPECT_EQ(code, known != classic.end() ? known->second
                                           : static_cast<FormatCode>(100 + channels));
    const FormatEntry* row = FindFormat(code);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->name(), "MOD");
    // Every channel count, classic or not, must reach the MOD converter, never a missing one.
    EXPECT_NE(row->convert, nullptr);
  }
  int above_100 = 0;
  // Counts the rows with codes strictly between kFormatModChannels and kFormatUnknown. Thirty-two
  // counts minus the five classic ones leaves 27, so any further code in that range makes the
  // count differ.
  for (const FormatEntry& row : Formats()) above_100 += row.code > kFormatModChannels && row.code < kFormatUnknown;
  EXPECT_EQ(above_100, 27);
  // Neither the base code itself nor base + 4 may have a row. Four channels are served by the
  // classic kFormatMod4 instead.
  EXPECT_EQ(FindFormat(static_cast<FormatCode>(kFormatModChannels)), nullptr);
  EXPECT_EQ(FindFormat(static_cast<FormatCode>(kFormatModChannels + 4)), nullptr);
}

// CodeForFormat takes a format name, in either case, and lets the bytes pick the variant within
// that format. For example, MOD bytes with no signature give the 15-sample code, and ULT picks its
// version from the header. DMF gives nullopt because it has no converter.
TEST(FormatTable, ForcedCodesFollowRecognitionWithinTheFormat) {
  struct Case {
    const char* format;
    std::vector<uint8_t> bytes;
    std::optional<FormatCode> code;
  };
  for (const Case& c : std::vector<Case>{
           {"mod", Fixture(2000, {{1080, "6CHN"}}), kFormatMod6},
           {"MOD", Fixture(2000, {}), kFormatMod15},
           {"mod", Fixture(2000, {{44, "SCRM"}}), kFormatMod15},  // an S3M forced through MOD
           {"ult", Fixture(100, {{0, "MAS_UTrack_V002"}}), kFormatUlt2},
           {"ult", Fixture(100, {}), kFormatUlt1},
           {"s3m", Fixture(10, {}), kFormatS3m},
           {"ult", Fixture(100, {{0, "MAS_UTrack_V004"}}), kFormatUlt4},
           {"mod", Fixture(2000, {{1080, "10CH"}}), static_cast<FormatCode>(110)},
           {"stx", Fixture(100, {}), kFormatStx},
           {"it", Fixture(100, {}), kFormatIt},
           {"psm", Fixture(100, {}), kFormatPsm},
           {"psm", Fixture(100, {{0, "PSM "}, {8, "FILE"}}), kFormatPsmChunked},
           {"dmf", Fixture(100, {}), std::nullopt},  // recognised, not converted
           {"xm", Fixture(100, {}), kFormatXm},
       }) {
    SCOPED_TRACE(c.format);
    // The reader reads c.bytes through the MemorySource, so the recognition functions never touch
    // a file.
    MemorySource source(c.bytes);
    ByteReader in(source);
    EXPECT_EQ(CodeForFormat(c.format, in), c.code);
  }
}

// DetectFormat weighs signatures at fixed offsets and the file name. The cases fix the order of
// these tests. SCRM at 44 comes first. Then come the STX, STM and FAR signatures, MTM and the
// first three MAS versions, and the classic MOD signatures at 1080. MAS version 4, 669 and MED
// follow, then other trackers' channel signatures, and then the .MOD name rule. IMPM, the newer
// PSM layout and Extended Module come after all of these. Signatures cut short by the end of the
// file count as absent.
TEST(Recognition, PrecedenceAndSignatures) {
  // Shared by the S3M, STX and STM cases, which place it at offset 20.
  const std::string scream = "!Scream!";
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* name;
    FormatCode code;
  };
  // Kept as strings so the FAR and PSM signatures, with their 0xFE byte, can be reused across
  // several cases.
  std::string far = "FAR\xFE";
  std::string psm = "PSM\xFE";
  // Several cases differ only in the file name, such as SONG.WOW giving eight channels for M.K.
  // and SONG.NST staying unknown without a signature. Some place two signatures at once, to show
  // which one wins.
  std::vector<Case> cases = {
      {"SCRM at 44 beats !Scream! at 20", Fixture(2000, {{44, "SCRM"}, {20, scream}}), "a.s3m", kFormatS3m},
      {"SCRM at 60 with !Scream! is STX", Fixture(2000, {{60, "SCRM"}, {20, scream}}), "a.s3m", kFormatStx},
      {"SCRM at 60 alone is nothing", Fixture(2000, {{60, "SCRM"}}), "a.s3m", kFormatUnknown},
      {"!Scream! is STM", Fixture(2000, {{20, scream}}), "a.stm", kFormatStm},
      {"BMOD2STM is STM", Fixture(2000, {{20, "BMOD2STM"}}), "a.stm", kFormatStm},
      {"S3M before FAR at 0", Fixture(2000, {{0, far}, {44, "SCRM"}}), "a", kFormatS3m},
      {"FAR", Fixture(2000, {{0, far}}), "a", kFormatFar},
      {"FAR without 0xFE", Fixture(2000, {{0, "FARX"}}), "a", kFormatUnknown},
      {"MOD title beginning with MTM is MTM", Fixture(2000, {{0, "MTM song"}, {1080, "M.K."}}), "a.mod", kFormatMtm},
      {"MAS 1", Fixture(2000, {{0, "MAS_UTrack_V001"}, {1080, "M.K."}}), "a", kFormatUlt1},
      {"MAS 2", Fixture(2000, {{0, "MAS_UTrack_V002"}}), "a", kFormatUlt2},
      {"MAS 3", Fixture(2000, {{0, "MAS_UTrack_V003"}}), "a", kFormatUlt3},
      // The whole version 4 ID is tested after every classic test: a classic
      // MOD signature still wins, and "MAS" with a 4 alone stays what it was.
      {"MAS 4 with M.K. is MOD", Fixture(2000, {{0, "MAS_UTrack_V004"}, {1080, "M.K."}}), "a", kFormatMod4},
      {"MAS 4 without signature", Fixture(2000, {{0, "MAS_UTrack_V004"}}), "a.ult", kFormatUlt4},
      {"MAS 4 named .MOD", Fixture(2000, {{0, "MAS_UTrack_V004"}}), "A.MOD", kFormatUlt4},
      {"MAS 4 before 10CH", Fixture(2000, {{0, "MAS_UTrack_V004"}, {1080, "10CH"}}), "a", kFormatUlt4},
      {"MAS and 4 without the ID", Fixture(2000, {{0, "MAS_UTrack_X004"}}), "a.ult", kFormatUnknown},
      {"MAS and 4 without the ID, 2CHN", Fixture(2000, {{0, "MAS_XXXXXX_V004"}, {1080, "2CHN"}}), "a", static_cast<FormatCode>(102)},
      {"ID of version 5", Fixture(2000, {{0, "MAS_UTrack_V005"}}), "a.ult", kFormatUnknown},
      {"PSM", Fixture(2000, {{0, psm}}), "a", kFormatPsm},
      // The newer PSM layout is tested last of all: every other signature wins.
      {"PSM FILE", Fixture(2000, {{0, "PSM "}, {8, "FILE"}}), "a", kFormatPsmChunked},
      {"PSM FILE, twelve bytes", Fixture(12, {{0, "PSM "}, {8, "FILE"}}), "a.psm", kFormatPsmChunked},
      {"PSM without FILE", Fixture(2000, {{0, "PSM "}, {8, "FILM"}}), "a", kFormatUnknown},
      {"PSM FILE cut by the end of the file", Fixture(11, {{0, "PSM "}, {8, "FIL"}}), "a", kFormatUnknown},
      {"PSM FILE with M.K. is MOD", Fixture(2000, {{0, "PSM "}, {8, "FILE"}, {1080, "M.K."}}), "a", kFormatMod4},
      {"PSM FILE named .MOD is MOD", Fixture(2000, {{0, "PSM "}, {8, "FILE"}}), "A.MOD", kFormatMod15},
      {"MMD0", Fixture(2000, {{0, "MMD0"}}), "a", kFormatMed},
      {"MMD3", Fixture(2000, {{0, "MMD3"}}), "a", kFormatMed},
      {"DDMF", Fixture(2000, {{0, "DDMF"}}), "a", kFormatDmf},
      {"M.K. in SONG.WOW", Fixture(2000, {{1080, "M.K."}}), "SONG.WOW", kFormatMod8},
      {"M.K. in song.wow", Fixture(2000, {{1080, "M.K."}}), "dir/song.wow", kFormatMod8},
      {"M.K. in SONG.MOD", Fixture(2000, {{1080, "M.K."}}), "SONG.MOD", kFormatMod4},
      {"M!K!", Fixture(2000, {{1080, "M!K!"}}), "a", kFormatMod4},
      {"FLT4", Fixture(2000, {{1080, "FLT4"}}), "a", kFormatMod4},
      {"4CHN", Fixture(2000, {{1080, "4CHN"}}), "a", kFormatMod4},
      {"6CHN", Fixture(2000, {{1080, "6CHN"}}), "a", kFormatMod6},
      {"8CHN", Fixture(2000, {{1080, "8CHN"}}), "a", kFormatMod8},
      {"FLT8", Fixture(2000, {{1080, "FLT8"}}), "a", kFormatMod8},
      {"OCTA", Fixture(2000, {{1080, "OCTA"}}), "a", kFormatMod8},
      {"16CH", Fixture(2000, {{1080, "16CH"}}), "a", kFormatMod16},
      {"32CH", Fixture(2000, {{1080, "32CH"}}), "a", kFormatMod32},
      {"M.K. before if", Fixture(2000, {{0, "if"}, {1080, "M.K."}}), "a", kFormatMod4},
      {"no signature, SONG.MOD", Fixture(2000, {}), "SONG.MOD", kFormatMod15},
      {"no signature, song.mod", Fixture(2000, {}), "song.mod", kFormatMod15},
      {"no signature, SONG.NST", Fixture(2000, {}), "SONG.NST", kFormatUnknown},
      // Later trackers' signatures, after 669 and before the name rule.
      {"2CHN named .MOD", Fixture(2000, {{1080, "2CHN"}}), "A.MOD", static_cast<FormatCode>(102)},
      {"10CH not named .MOD", Fixture(2000, {{1080, "10CH"}}), "A.DAT", static_cast<FormatCode>(110)},
      {"1CHN", Fixture(2000, {{1080, "1CHN"}}), "a", static_cast<FormatCode>(101)},
      {"9CHN", Fixture(2000, {{1080, "9CHN"}}), "a", static_cast<FormatCode>(109)},
      {"31CH", Fixture(2000, {{1080, "31CH"}}), "a", static_cast<FormatCode>(131)},
      {"CD81", Fixture(2000, {{1080, "CD81"}}), "a", kFormatMod8},
      {"OKTA", Fixture(2000, {{1080, "OKTA"}}), "a", kFormatMod8},
      {"TDZ1", Fixture(2000, {{1080, "TDZ1"}}), "a", static_cast<FormatCode>(101)},
      {"TDZ3", Fixture(2000, {{1080, "TDZ3"}}), "a", static_cast<FormatCode>(103)},
      {"0CHN is no signature", Fixture(2000, {{1080, "0CHN"}}), "a", kFormatUnknown},
      {"33CH is no signature", Fixture(2000, {{1080, "33CH"}}), "a", kFormatUnknown},
      {"09CH is no signature", Fixture(2000, {{1080, "09CH"}}), "a", kFormatUnknown},
      {"TDZ4 is no signature", Fixture(2000, {{1080, "TDZ4"}}), "a", kFormatUnknown},
      // IMPM is tested after every other test: a MOD signature or the
      // ".MOD" name rule still wins.
      {"IMPM", Fixture(2000, {{0, "IMPM"}}), "a", kFormatIt},
      {"IMPM named .it", Fixture(2000, {{0, "IMPM"}}), "song.it", kFormatIt},
      {"IMPM with M.K. is MOD", Fixture(2000, {{0, "IMPM"}, {1080, "M.K."}}), "a", kFormatMod4},
      {"IMPM named .MOD", Fixture(2000, {{0, "IMPM"}}), "a.mod", kFormatMod15},
      {"IMPM at 1 is nothing", Fixture(2000, {{1, "IMPM"}}), "a", kFormatUnknown},
      {"IMP alone is nothing", Fixture(3, {{0, "IMP"}}), "a", kFormatUnknown},
      {"10CH named .MOD", Fixture(2000, {{1080, "10CH"}}), "a.mod", static_cast<FormatCode>(110)},
      {"if before 2CHN", Fixture(2000, {{0, "if"}, {1080, "2CHN"}}), "a", kFormat669},
      {"MMD before 2CHN", Fixture(2000, {{0, "MMD0"}, {1080, "2CHN"}}), "a", kFormatMed},
      {"4CHN stays 4 channels", Fixture(2000, {{1080, "4CHN"}}), "a.mod", kFormatMod4},
      {"100 bytes of if", Fixture(100, {{0, "if"}}), "a", kFormat669},
      {"JN", Fixture(100, {{0, "JN"}}), "a", kFormat669},
      {"if named .MOD is 669", Fixture(100, {{0, "if"}}), "A.MOD", kFormat669},
      {"SCRM cut by the end of the file", Fixture(46, {{44, "SC"}}), "a", kFormatUnknown},
      {"M.K. cut by the end of the file", Fixture(1082, {{1080, "M."}}), "a", kFormatUnknown},
      {"empty file", {}, "a", kFormatUnknown},
      {"empty file named .MOD", {}, "a.mod", kFormatMod15},
      {"three bytes MTM", Fixture(3, {{0, "MTM"}}), "a", kFormatMtm},
      // The Extended Module ID in any case, after every other test.
      {"Extended Module", Fixture(2000, {{0, "Extended Module: "}}), "a.xm", kFormatXm},
      {"EXTENDED MODULE", Fixture(2000, {{0, "EXTENDED MODULE: "}}), "a", kFormatXm},
      {"Extended Module cut by the end of the file", Fixture(16, {{0, "Extended Module:"}}), "a", kFormatUnknown},
      {"Extended Module without its blank", Fixture(2000, {{0, "Extended Module:X"}}), "a", kFormatUnknown},
      {"Extended Module named .MOD", Fixture(2000, {{0, "Extended Module: "}}), "a.mod", kFormatMod15},
      {"M.K. before Extended Module", Fixture(2000, {{0, "Extended Module: "}, {1080, "M.K."}}), "a", kFormatMod4},
  };
  for (const Case& c : cases) {
    // Every case is labelled with its description, since one failing case would otherwise be hard
    // to find among so many.
    SCOPED_TRACE(c.what);
    MemorySource source(c.bytes);
    ByteReader in(source);
    // The name is passed separately from the bytes, so the name rules are tested without creating
    // files.
    EXPECT_EQ(DetectFormat(in, c.name), c.code);
  }
}

// When output is not a terminal, Progress only remembers the count. EndProgress prints the label,
// the last count and a blank, once. A second EndProgress with nothing pending prints nothing.
// Nothing goes to err.
TEST(Console, ProgressNotOnATerminalPrintsTheLastCountOnce) {
  StringTextOut out, err;
  Console console(out, err, false);
  console.Progress("Converting Pattern:", 0);
  console.Progress("Converting Pattern:", 1);
  console.Progress("Converting Pattern:", 5);
  console.EndProgress();
  console.EndProgress();  // a block without a count prints nothing
  console.Progress("Converting Sample:", 12);
  console.EndProgress();
  EXPECT_EQ(out.text(), "Converting Pattern: 5 \nConverting Sample: 12 \n");
  EXPECT_EQ(err.text(), "");
}

TEST(Console, ProgressOnATerminalOverwrites) {
  StringTextOut out, err;
  // On a terminal, each count is printed at once and ends with a carriage return, so the next
  // count overwrites it. EndProgress then only adds the newline.
  Console console(out, err, true);
  console.Progress("Converting Pattern:", 0);
  console.Progress("Converting Pattern:", 1);
  console.EndProgress();
  EXPECT_EQ(out.text(), "Converting Pattern: 0 \rConverting Pattern: 1 \r\n");
}

// Fatal first finishes the pending progress line on out, in the form of that output kind. Only
// then does the message, with its newline, go to err, so the last count reached is never lost.
TEST(Console, FatalAfterACountShowsTheCountFirst) {
  for (bool terminal : {false, true}) {
    StringTextOut out, err;
    Console console(out, err, terminal);
    console.Progress("Converting Pattern:", 3);
    console.Fatal("Error: Pattern reaches past the end of the file!");
    EXPECT_EQ(out.text(), terminal ? "Converting Pattern: 3 \r\n" : "Converting Pattern: 3 \n");
    EXPECT_EQ(err.text(), "Error: Pattern reaches past the end of the file!\n");
  }
}

// On a terminal, a Warning passed true prints the current count once more without its carriage
// return, so that count stays on screen before the warning on err. The next count continues on the
// same line. When redirected, out only gets the final count and err gets the warning.
TEST(Console, WarningBehindTheProgressCount) {
  StringTextOut out, err;
  Console terminal(out, err, true);
  terminal.Progress("Converting Sample Header:", 3);
  terminal.Warning("Warning: packed", true);
  terminal.Progress("Converting Sample Header:", 4);
  terminal.EndProgress();
  EXPECT_EQ(out.text(),
            "Converting Sample Header: 3 \rConverting Sample Header: 3 "
            "Converting Sample Header: 4 \r\n");
  EXPECT_EQ(err.text(), "Warning: packed\n");

  StringTextOut log, log_err;
  Console redirected(log, log_err, false);
  redirected.Progress("Converting Sample Header:", 3);
  redirected.Warning("Warning: packed", true);
  redirected.Progress("Converting Sample Header:", 4);
  redirected.EndProgress();
  EXPECT_EQ(log.text(), "Converting Sample Header: 4 \n");
  EXPECT_EQ(log_err.text(), "Warning: packed\n");
}

// ToColumn(36) makes the message start at the 36th character. SONG.MOD is 8 characters, so 27
// blanks follow it. Names of 35 characters or more still get one blank. On a terminal, the column
// is reached with a carriage return and the ANSI cursor-forward sequence of 35 columns instead of
// blanks.
TEST(Console, ColumnThirtySix) {
  struct Case { std::string name; bool terminal; std::string out; };
  std::string long_name(40, 'n');
  for (const Case& c : std::vector<Case>{
           {"SONG.MOD", false, "SONG.MOD" + std::string(27, ' ') + "MOD->VRK\n"},
           {std::string(34, 'n'), false, std::string(34, 'n') + " MOD->VRK\n"},
           {std::string(35, 'n'), false, std::string(35, 'n') + " MOD->VRK\n"},
           {long_name, false, long_name + " MOD->VRK\n"},
           {"SONG.MOD", true, "SONG.MOD\r\x1b[35CMOD->VRK\n"},
       }) {
    StringTextOut out, err;
    Console console(out, err, c.terminal);
    console.Print(c.name);
    console.ToColumn(36);
    console.PrintLine("MOD->VRK");
    EXPECT_EQ(out.text(), c.out) << c.name;
  }
}

TEST(Console, SignedDecimal) {
  // Non-negative numbers get a leading blank where a negative number gets its minus sign.
  EXPECT_EQ(SignedDecimal(0), " 0");
  EXPECT_EQ(SignedDecimal(1080), " 1080");
  EXPECT_EQ(SignedDecimal(-5), "-5");
}

// A whole run in process, in a directory of its own.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Runs the whole command with a console that is not a terminal, so progress appears only as final
// counts. No process is started, and a fresh NoKeys object is handed over as the keyboard.
RunResult RunIn(const std::vector<std::string>& args) {
  StringTextOut out, err;
  Console console(out, err, false);
  NoKeys keys;
  int status = RunTovrk(args, console, keys);
  return RunResult{status, out.text(), err.text()};
}

// Two lines followed by an empty line, printed before any processing of the named files.
const std::string kBanner =
    "Module->VRK Format Converter.  Version 0.98\n"
    "Converts MOD, S3M, STX, STM, MTM, 669, FAR, ULT, MED, PSM, XM and IT modules to VRK.\n\n";

// Even a run whose input does not exist must print the banner first, and its first line is the
// name with the version.
TEST(Tovrk, BannerIsTheFirstThingPrinted) {
  RunResult run = RunIn({"/nonexistent/x.mod"});
  EXPECT_EQ(run.out.substr(0, kBanner.size()), kBanner);
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "Module->VRK Format Converter.  Version 0.98");
}

// Each case gives the arguments, the exit status, a text that must occur in out, and the exact
// err. An empty out_has is found in any output, so those cases check only status and err.
TEST(Tovrk, CommandLineErrorsAndOptions) {
  const std::string kUsage =
      "Usage: tovrk [-t DIR] [-r] [--follow] [-j N] [--force] [--json] [-q] [-v] INPUT [OUTPUT] | "
      "INPUT...\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;
    std::string err;
  };
  // Among the cases, -- ends the options, so --help after it is a file name. Several names switch
  // to a batch mode that prefixes each error with its file and prints a summary of the counts and
  // failures.
  for (const Case& c : std::vector<Case>{
           {{}, 1, kBanner, "No filename specified\n"},
           {{"/nonexistent/song.mod"}, 1, kBanner, "File not found!\n"},
           {{"--", "--help"}, 1, kBanner, "File not found!\n"},
           // Three names are three inputs, each converted beside itself.
           {{"a", "b", "c"}, 1, "Files converted: 0, failed: 3\nFailed: a\nFailed: b\nFailed: c\n",
            "a: File not found!\nb: File not found!\nc: File not found!\n"},
           {{"-j", "0", "a"}, 1, "", "Error: Option -j takes a count from 1 to 256, not 0; try tovrk --help\n"},
           {{"-q", "-v", "a"}, 1, "", "Error: Options -q and -v exclude each other; try tovrk --help\n"},
           {{"-x"}, 1, "", "Error: Unknown option -x; try tovrk --help\n"},
           {{"-t"}, 1, "", "Error: Option -t needs a value (DIR); try tovrk --help\n"},
           {{"--target-directory"}, 1, "",
            "Error: Option --target-directory needs a value (DIR); try tovrk --help\n"},
           {{"--help=1"}, 1, "", "Error: Option --help takes no value; try tovrk --help\n"},
           {{"--help"}, 0, kUsage, ""},
           {{"-h"}, 0, kUsage, ""},
           {{"-t", "/nonexistent/dir", "a"}, 1, kBanner,
            "Error: Cannot write into /nonexistent/dir: No such directory\n"},
           {{"--version"}, 0, "Module->VRK Format Converter.  Version 0.98\n", ""},
       }) {
    RunResult run = RunIn(c.args);
    std::string joined;
    // Joins the arguments with blanks for the trace, so a failure shows which command line it came
    // from.
    for (auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
    EXPECT_EQ(run.err, c.err);
  }
}

// The exact out shows that, after the banner, only the file name and a newline are printed: no
// padding toward column 36. The listing shows that no output file was left behind.
TEST(Tovrk, UnrecognisedFilePrintsItsNameAndLeavesNoOutput) {
  TempDir dir;
  std::vector<uint8_t> junk(3000, 0x11);
  test::WriteFileBytes(dir / "junk.bin", junk);
  RunResult run = RunIn({dir / "junk.bin"});
  EXPECT_EQ(run.status, 1);
  std::string name = dir / "junk.bin";
  // The name line ends with the name: no blanks towards the column where a
  // conversion message would have stood.
  std::string line = name + "\n";
  EXPECT_EQ(run.out, kBanner + line);
  EXPECT_EQ(run.err, "Unrecognized file format!\n");
  EXPECT_EQ(DirectoryListing(dir.path()), std::vector<std::string>{"junk.bin"});
}

// DMF bytes are recognised and announced by their message line, then refused with an error. The
// .dat name keeps the name rules from choosing the format, and no .vrk file may appear.
TEST(Tovrk, FormatsWithoutConverterAreAnnouncedAndNotWritten) {
  struct Case { std::vector<uint8_t> bytes; const char* message; };
  for (const Case& c : std::vector<Case>{
           {Fixture(2000, {{0, "DDMF"}}), "DMF->VRK"},
       }) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    test::WriteFileBytes(dir / "tune.dat", c.bytes);
    RunResult run = RunIn({dir / "tune.dat"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find(std::string(c.message) + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "Error: This format cannot be converted!\n");
    EXPECT_EQ(DirectoryListing(dir.path()), std::vector<std::string>{"tune.dat"});
  }
}

// Typing song with both SONG.S3M and SONG.MOD present must resolve to SONG.MOD, and the first line
// after the banner starts with that resolved path, not the typed one.
TEST(Tovrk, TheConsoleLineNamesTheFileFound) {
  TempDir dir;
  test::WriteFileBytes(dir / "SONG.S3M", std::vector<uint8_t>(10, 1));
  test::WriteFileBytes(dir / "SONG.MOD", std::vector<uint8_t>(10, 1));
  RunResult run = RunIn({dir / "song"});
  std::string after_banner = run.out.substr(kBanner.size());
  EXPECT_EQ(after_banner.substr(0, (dir / "SONG.MOD").size()), dir / "SONG.MOD") << run.out;
}

// Both forms must be refused: the default name, which turns tune.vrk into tune.vrk again, and an
// explicit output spelt differently with ./ but naming the same file. The input is rewritten
// before each run and must still hold the module afterwards.
TEST(Tovrk, OutputThatIsTheInputIsRefused) {
  TempDir dir;
  std::vector<uint8_t> module = Fixture(3000, {{1080, "M.K."}});
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {dir / "tune.vrk"},                      // default name: tune.vrk again
           {dir / "tune.vrk", dir.path() + "/./tune.vrk"},
       }) {
    // Rewritten on every pass, so the second case does not depend on what the first left behind.
    test::WriteFileBytes(dir / "tune.vrk", module);
    RunResult run = RunIn(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("is the input file"), std::string::npos) << run.err;
    EXPECT_EQ(test::ReadFileBytes(dir / "tune.vrk"), module);
  }
}

TEST(Tovrk, AFailedConversionLeavesAnExistingOutputUntouched) {
  TempDir dir;
  // A MOD whose pattern data is missing: the conversion cannot finish.
  std::vector<uint8_t> module = Fixture(1084, {{1080, "M.K."}});
  module[950] = 1;  // song length 1
  test::WriteFileBytes(dir / "tune.mod", module);
  std::vector<uint8_t> old(5000, 0xAB);
  test::WriteFileBytes(dir / "tune.vrk", old);
  RunResult run = RunIn({dir / "tune.mod"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Error: "), std::string::npos);
  // The old output's bytes and the unchanged listing show that a failed conversion writes neither
  // into tune.vrk nor a leftover file beside it.
  EXPECT_EQ(test::ReadFileBytes(dir / "tune.vrk"), old);
  EXPECT_EQ(DirectoryListing(dir.path()), (std::vector<std::string>{"tune.mod", "tune.vrk"}));
}

// AtomicOutputFile writes elsewhere until Commit. The first block is destroyed without committing,
// so the old 100000 bytes and a listing with one name must remain. The second block commits 167
// bytes that must replace the longer file whole.
TEST(AtomicOutput, CommitReplacesWholeAndAbandonLeavesNothing) {
  TempDir dir;
  std::string target = dir / "out.vrk";
  test::WriteFileBytes(target, std::vector<uint8_t>(100000, 0xEE));
  {
    AtomicOutputFile out(target);
    std::vector<uint8_t> data(300000, 1);
    // Seeking past the end leaves a gap of 157 bytes, which WriteAt(0) fills afterwards.
    out.Seek(157);
    out.Write(data);
    out.WriteAt(0, std::vector<uint8_t>(157, 2));
    out.WriteAt(200, std::vector<uint8_t>{9});
    // Not committed: the old file stays.
  }
  EXPECT_EQ(test::ReadFileBytes(target), std::vector<uint8_t>(100000, 0xEE));
  EXPECT_EQ(DirectoryListing(dir.path()), std::vector<std::string>{"out.vrk"});
  {
    AtomicOutputFile out(target);
    out.Seek(157);
    out.Write(std::vector<uint8_t>(10, 1));
    out.WriteAt(0, std::vector<uint8_t>(157, 2));
    out.Commit();
  }
  // 157 bytes of 2 from WriteAt(0), then the 10 bytes of 1 written at offset 157.
  std::vector<uint8_t> expected(167, 1);
  std::fill_n(expected.begin(), 157, uint8_t{2});
  EXPECT_EQ(test::ReadFileBytes(target), expected);  // no stale bytes of the longer file
  EXPECT_EQ(DirectoryListing(dir.path()), std::vector<std::string>{"out.vrk"});
  // The committed file must carry at least one read permission bit, not the mode a private
  // temporary file might have.
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0444, 0u);
}

// Random writers against the memory output, which holds exactly the bytes
// written: seeks forward past the end (with and without a write behind),
// seeks back, writes small and larger than the buffer, writes back into
// what the buffer holds and into what went to the file already.
TEST(AtomicOutput, AnyWritesGiveTheBytesAMemoryOutputHolds) {
  TempDir dir;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Gives a value from 0 to n - 1, and 0 when n is 0, so below(end + 1) can also pick the end
    // itself.
    auto below = [&](uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    // Seventy percent of lengths are 1 to 3000 bytes, twenty percent 3000 to 102999, and ten
    // percent 200000 to 299999, so writes land both below and above the writer's buffer size.
    auto length = [&]() -> size_t {
      const uint64_t kind = below(10);
      if (kind < 7) return 1 + below(3000);
      if (kind < 9) return 3000 + below(100000);
      return 200000 + below(100000);
    };
    MemorySink memory;
    const std::string path = dir / ("out" + std::to_string(seed));
    {
      AtomicOutputFile file(path);
      uint8_t fill = 0;
      const uint64_t steps = 1 + below(30);
      for (uint64_t step = 0; step < steps; ++step) {
        // The memory's size before this step; the seek and WriteAt choices are measured from it.
        const uint64_t end = memory.bytes().size();
        // Cases 0 to 3: a seek a quarter of the time, an ordinary write half the time, and a
        // WriteAt otherwise.
        switch (below(4)) {
          case 0: {
            // Forward a little (the room of a header), far, or back.
            const uint64_t kind = below(3);
            const uint64_t to = kind == 0   ? memory.Position() + below(600)
                                : kind == 1 ? end + below(400000)
                                            : below(end + 1);
            memory.Seek(to);
            file.Seek(to);
            break;
          }
          case 1:
          case 2: {
            // Each write gets the next fill value, so any byte in the wrong place shows which
            // write put it there. At most 30 steps keep the value from wrapping.
            const std::vector<uint8_t> data(length(), ++fill);
            memory.Write(data);
            file.Write(data);
            break;
          }
          default: {
            const std::vector<uint8_t> data(length(), ++fill);
            // May start up to 1999 bytes past the current end, which grows the file with a gap.
            const uint64_t at = below(end + 2000);
            memory.WriteAt(at, data);
            file.WriteAt(at, data);
            break;
          }
        }
        ASSERT_EQ(file.Position(), memory.Position());
      }
      file.Commit();
    }
    ASSERT_EQ(test::ReadFileBytes(path), memory.bytes());
  }
  // The writer's way: room for the header, the body, the header last; and a
  // step forward with nothing written behind it, which adds nothing.
  const std::string path = dir / "header";
  {
    AtomicOutputFile file(path);
    file.Seek(157);
    file.Write(std::vector<uint8_t>(5000, 1));
    file.WriteAt(0, std::vector<uint8_t>(157, 2));
    // A seek to 9000 after the body, with no write behind it: the expected file keeps its 5157
    // bytes.
    file.Seek(9000);
    file.Commit();
  }
  std::vector<uint8_t> expected(5157, 1);
  std::fill_n(expected.begin(), 157, uint8_t{2});
  EXPECT_EQ(test::ReadFileBytes(path), expected);
}

// The folder maker passed to AtomicOutputFile is called when the target's folder is missing. It is
// called once for the first file and not for the second, which finds the folder there.
TEST(AtomicOutput, AMissingFolderIsMadeWhenNeededAndOnlyThen) {
  TempDir dir;
  int calls = 0;
  auto make = [&] {
    ++calls;
    std::filesystem::create_directories(dir / "a/b");
  };
  for (const char* name : {"a/b/x.vrk", "a/b/y.vrk"}) {
    AtomicOutputFile out(dir / name, CommitRule::kNoReplace, make);
    out.Write(std::vector<uint8_t>{1, 2, 3});
    out.Commit();
    EXPECT_EQ(test::ReadFileBytes(dir / name), (std::vector<uint8_t>{1, 2, 3}));
  }
  EXPECT_EQ(calls, 1);  // the second file found the folder there
  // A folder that cannot be made: the maker's error is the file's.
  test::WriteFileBytes(dir / "f", std::vector<uint8_t>{0});
  try {
    // The file f blocks f/g, and the maker throws. Its FatalError must leave the constructor
    // unchanged.
    AtomicOutputFile out(dir / "f/g/z.vrk", CommitRule::kReplace,
                         [] { throw FatalError("Error: Cannot create the folder f/g"); });
    ADD_FAILURE() << "opened";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), "Error: Cannot create the folder f/g");
  }
  // A maker that makes nothing: the file's own error.
  try {
    // Here f is a file, so a maker that does nothing leaves the constructor to fail with its own
    // message ending in Not a directory. The maker's call raises calls to 2.
    AtomicOutputFile out(dir / "f/z.vrk", CommitRule::kReplace, [&] { ++calls; });
    ADD_FAILURE() << "opened";
  } catch (const FatalError& e) {
    EXPECT_EQ(std::string(e.what()), "Error: Cannot create " + (dir / "f/z.vrk") + ": Not a directory");
  }
  EXPECT_EQ(calls, 2);
}

// Reads of any range give the file's bytes, whether they lie in the part
// read once at the open, behind it, or across the border; fewer only at the
// end.
TEST(FileSourceReads, AnyRangeGivesTheFilesBytes) {
  TempDir dir;
  constexpr size_t kHead = FileSource::kHeadBytes;
  for (size_t size : {size_t{0}, size_t{1}, size_t{7228}, kHead - 1, kHead, kHead + 1, 3 * kHead + 5}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes(size);
    // A pattern that changes with the position and every 256 bytes, so bytes read from a wrong
    // offset differ from the expected ones.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    const std::string path = dir / ("f" + std::to_string(size));
    test::WriteFileBytes(path, bytes);
    for (FileSource::Known known : {FileSource::Known::kName, FileSource::Known::kRegularFile}) {
      FileSource source(path, known);
      ASSERT_EQ(source.Size(), size);
      for (size_t offset : {size_t{0}, size_t{1}, size / 2, kHead - 1, kHead, kHead + 1, size - 1, size, size + 10}) {
        for (size_t want : {size_t{0}, size_t{1}, size_t{4}, kHead - 1, kHead, kHead + 2, 2 * kHead + 3}) {
          // For an empty file, size - 1 wraps around to the largest size_t, and that offset is
          // skipped.
          if (offset > size + 10) continue;  // size - 1 of an empty file
          // Filled with 0xAA so the test can tell bytes that were read from bytes left untouched,
          // though only the first got bytes are compared.
          std::vector<uint8_t> out(want, 0xAA);
          const size_t got = source.ReadAt(offset, out);
          const size_t expected = offset >= size ? 0 : std::min(want, size - offset);
          ASSERT_EQ(got, expected) << offset << " " << want;
          // min(offset, size) keeps the start iterator inside bytes when the offset is past the
          // end, where got is 0.
          ASSERT_TRUE(std::equal(out.begin(), out.begin() + static_cast<ptrdiff_t>(got),
                                 bytes.begin() + static_cast<ptrdiff_t>(std::min(offset, size))))
              << offset << " " << want;
        }
      }
    }
  }
}

// What is no regular file is refused with its line, also when a walk saw a
// file under that name before (a pipe is not waited on for a writer).
TEST(FileSourceReads, WhatIsNoRegularFileIsRefused) {
  TempDir dir;
  const std::string pipe = dir / "pipe";
  // A named pipe, which a plain open for reading could wait on for a writer; FileSource must
  // refuse it instead.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  for (FileSource::Known known : {FileSource::Known::kName, FileSource::Known::kRegularFile}) {
    for (const auto& [name, why] : {std::pair{pipe, std::string("Not a regular file")},
                                    std::pair{dir.path(), std::string("Is a directory")},
                                    std::pair{dir / "missing", std::string("No such file or directory")}}) {
      try {
        FileSource source(name, known);
        ADD_FAILURE() << name << " opened";
      } catch (const FatalError& e) {
        // Each refusal names the path and gives the reason, whether the source came from a typed
        // name or from a walk that saw a regular file.
        EXPECT_EQ(std::string(e.what()), "Error: Cannot read " + name + ": " + why);
      }
    }
  }
}

TEST(AtomicOutput, MissingDirectoryIsAFatalError) {
  // The constructor itself throws for a missing folder; no write or Commit is needed to see the
  // error.
  EXPECT_THROW(AtomicOutputFile("/nonexistent/dir/out.vrk"), FatalError);
}

}  // namespace
}  // namespace vrk

namespace vrk {
namespace {

// Runs the real tovrk and vrkinfo programs. A corpus module is converted, and vrkinfo must show
// its title, its order list and its first 64-row pattern. A copy one byte short must then be
// refused with status 1 and with nothing on out.
TEST(Vrkinfo, ShowsAConvertedFileAndRejectsADamagedOne) {
  TempDir dir;
  const std::string module = test::CorpusPath("mod/mk_hiscreen.mod");
  test::CommandResult convert = test::RunCommand({test::TovrkExe(), module, dir / "x.vrk"});
  // The rest of the test reads x.vrk, so a failed conversion stops it here with tovrk's error.
  ASSERT_EQ(convert.status, 0) << convert.err;

  test::CommandResult shown = test::RunCommand({test::VrkinfoExe(), "--patterns", dir / "x.vrk"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("Title:          best-in"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Order list: 0\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Pattern 0 (64 rows"), std::string::npos) << shown.out;

  std::vector<uint8_t> bytes = test::ReadFileBytes(dir / "x.vrk");
  bytes.resize(bytes.size() - 1);  // the last sample loses a byte
  test::WriteFileBytes(dir / "cut.vrk", bytes);
  test::CommandResult rejected = test::RunCommand({test::VrkinfoExe(), dir / "cut.vrk"});
  EXPECT_EQ(rejected.status, 1);
  // The error must name the sample data as the part found invalid, and vrkinfo must print nothing
  // of the file.
  EXPECT_NE(rejected.err.find("is not a valid VRK file: sample data"), std::string::npos) << rejected.err;
  EXPECT_EQ(rejected.out, "");
}

}  // namespace
}  // namespace vrk
