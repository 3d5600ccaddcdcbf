// The MOD family converter on real modules: each file of the corpus goes
// through recognition and conversion as the program does it, and what was
// written is compared with an independent read of the same file by libxmp.
// Truncated copies of real modules must end cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "convert/frontend.h"
#include "platform/console.h"
#include "test_util.h"
#include "tracker_compare.h"
#include "vrk/reader.h"
#include "xmp_reference.h"

namespace vrk {
namespace {

std::string BaseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// FormatCode of each corpus file as the manifest records it (read from the
// bytes and the name by the people who collected the corpus).
std::map<std::string, int> ManifestCodes() {
  std::map<std::string, int> codes;
  std::ifstream in(test::CorpusPath("MANIFEST.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string path, format, detail;
    std::getline(fields, path, '\t');
    std::getline(fields, format, '\t');
    std::getline(fields, detail, '\t');
    if (detail.rfind("code=", 0) == 0) codes[path] = std::stoi(detail.substr(5));
  }
  return codes;
}

struct Outcome {
  MemoryConversion result;
  std::string out, err;
};

Outcome ConvertBytes(std::span<const uint8_t> bytes, const std::string& name) {
  StringTextOut out, err;
  Console console(out, err, false);
  Outcome run;
  run.result = ConvertInMemory(bytes, name, console);
  run.out = out.text();
  run.err = err.text();
  return run;
}

int NotesIn(const VrkPattern& pattern) {
  int count = 0;
  for (const VrkRow& row : pattern.rows) {
    for (const PatternEvent& e : row.events) count += e.has_note && e.note != 0;
  }
  return count;
}

// Files whose channel signature came later than the table of codes the
// manifest records: the manifest gives the code of the name rule they fell
// to (8), recognition now gives the 31-sample code of their channel count.
std::map<std::string, int> LaterSignatureCodes() {
  return {{"x10ch_delta.mod", 110}, {"x2chn_brainless.mod", 102}};
}

// libxmp guards its reading of signature-less modules with plausibility tests;
// this one fails them (an empty record holds a loop), so it has no reference.
bool LibxmpRejects(const std::string& name) { return name == "st15_fin_nv1.mod"; }

TEST(ModCorpus, EveryFileConvertsAndAgreesWithLibxmp) {
  const std::vector<std::string> files = test::CorpusFiles("mod");
  if (files.empty()) GTEST_SKIP() << "corpus not found";
  const std::map<std::string, int> codes = ManifestCodes();
  for (const std::string& path : files) {
    const std::string name = BaseName(path);
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = test::ReadFileBytes(path);
    Outcome run = ConvertBytes(bytes, name);
    ASSERT_TRUE(codes.count("mod/" + name)) << "not in the manifest";
    const auto later = LaterSignatureCodes();
    EXPECT_EQ(run.result.format, later.count(name) ? later.at(name) : codes.at("mod/" + name));

    ASSERT_TRUE(run.result.converted) << run.result.fatal_line;
    EXPECT_EQ(run.err, "");
    VrkFile file;
    ASSERT_NO_THROW(file = ReadVrk(run.result.vrk));

    if (LibxmpRejects(name)) continue;
    const test::XmpModule xmp = test::LoadWithXmp(path);
    ASSERT_TRUE(xmp.loaded) << xmp.error;

    // Orders.
    EXPECT_EQ(std::vector<int>(file.orders.begin(), file.orders.end()), xmp.orders);

    // Sample lengths; the records trimmed from the end are empty ones.
    ASSERT_LE(file.samples.size(), xmp.samples.size());
    for (size_t i = 0; i < xmp.samples.size(); ++i) {
      SCOPED_TRACE("sample " + std::to_string(i + 1));
      const int length = i < file.samples.size() ? static_cast<int>(file.samples[i].Length) : 0;
      // In a 15-sample module libxmp keeps only the part of a looped sample
      // from its loop start on, as the old players sound it; the file stores
      // (and the conversion moves) the whole sample.
      if (run.result.format == kFormatMod15 && i < file.samples.size() &&
          file.samples[i].LoopStart != 0) {
        continue;
      }
      EXPECT_EQ(length, xmp.samples[i].length);
    }

    // Sample data, turned back into signed bytes, against libxmp's (the
    // looped 15-sample records left out, for the reason above).
    test::Converted converted;
    converted.vrk = run.result.vrk;
    converted.file = file;
    std::vector<bool> skip(file.samples.size());
    for (size_t i = 0; i < file.samples.size(); ++i) {
      skip[i] = run.result.format == kFormatMod15 && file.samples[i].LoopStart != 0;
    }
    if (std::find(skip.begin(), skip.end(), false) != skip.end() &&
        std::any_of(file.samples.begin(), file.samples.end(),
                    [](const VrkSampleHeader& h) { return h.Length != 0; })) {
      test::tracker::ExpectSampleDataAgrees(converted, path, skip);
    }

    // Records are dropped from the end while they have neither a name nor
    // data (libxmp does not report the names of empty samples, so they are
    // read from the file here); when that would drop them all, every record
    // stays. flt4_zob.mod has names but no data at all.
    const int records = run.result.format == kFormatMod15 ? 15 : 31;
    size_t kept = 0;
    for (int j = 0; j < records; ++j) {
      const auto record = bytes.begin() + 20 + 30 * j;
      const bool blank = std::all_of(record, record + 22, [](uint8_t b) { return b == ' '; });
      const bool named = record[0] != 0 && !blank;
      const bool has_data = (record[22] | record[23]) != 0;
      if (named || has_data) kept = static_cast<size_t>(j) + 1;
    }
    EXPECT_EQ(file.samples.size(), kept == 0 ? static_cast<size_t>(records) : kept);

    // Notes in every pattern that libxmp holds (it may drop stored patterns
    // that no order entry names; this converter keeps them).
    ASSERT_GE(file.patterns.size(), xmp.events.size());
    for (size_t p = 0; p < xmp.events.size(); ++p) {
      SCOPED_TRACE("pattern " + std::to_string(p));
      EXPECT_EQ(NotesIn(file.patterns[p]), xmp.NoteCount(p));
      EXPECT_EQ(file.patterns[p].rows.size(), 64u);
      // Each note stands at the pitch libxmp reads from its period.
      int other_pitch = 0;
      std::string first;
      for (size_t row = 0; row < 64 && row < xmp.events[p].size(); ++row) {
        for (const PatternEvent& e : file.patterns[p].rows[row].events) {
          if (!e.has_note || e.note == 0) continue;
          const int theirs = xmp.events[p][row].at(e.channel).note;
          if (test::tracker::XmpNoteOf(e.note) == theirs) continue;
          if (other_pitch++ == 0) {
            first = "row " + std::to_string(row) + " channel " + std::to_string(e.channel) +
                    ": note byte " + std::to_string(e.note) + ", libxmp " + std::to_string(theirs);
          }
        }
      }
      EXPECT_EQ(other_pitch, 0) << "first at " << first;
    }
  }
}

// Where the pattern block of a MOD ends and how many sample bytes it claims,
// read from the header here rather than by the converter.
struct ModLayout {
  size_t patterns_end = 0;
  std::vector<size_t> sample_lengths;

  // Samples whose data a file of `size` bytes does not hold in full.
  int ShortSamples(size_t size) const {
    int count = 0;
    size_t at = patterns_end;
    for (size_t length : sample_lengths) {
      if (length == 0) continue;
      count += at + length > size;
      at += length;
    }
    return count;
  }
  size_t End() const {
    size_t end = patterns_end;
    for (size_t length : sample_lengths) end += length;
    return end;
  }
};

ModLayout LayoutOf(const std::vector<uint8_t>& bytes, int samples, size_t pattern_size,
                   int pattern_divisor) {
  ModLayout layout;
  for (int j = 0; j < samples; ++j) {
    const size_t at = 20 + 30 * static_cast<size_t>(j) + 22;
    layout.sample_lengths.push_back(2 * static_cast<size_t>(bytes[at] << 8 | bytes[at + 1]));
  }
  const size_t table = 20 + 30 * static_cast<size_t>(samples) + 2;
  const int highest = *std::max_element(bytes.begin() + static_cast<long>(table),
                                        bytes.begin() + static_cast<long>(table + 128));
  const size_t first = samples == 15 ? 600 : 1084;
  layout.patterns_end = first + static_cast<size_t>(highest / pattern_divisor + 1) * pattern_size;
  return layout;
}

TEST(ModCorpus, TruncatedFilesEndCleanly) {
  struct Case {
    const char* file;
    int samples;
    size_t pattern_size;
    int pattern_divisor;
  };
  const Case cases[] = {
      {"mod/mk_commando.mod", 31, 1024, 1},
      {"mod/st15_gbusters.mod", 15, 1024, 1},
      {"mod/flt8_gidion.mod", 31, 2048, 2},
      {"mod/6chn_desecret.mod", 31, 1536, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> whole = test::ReadFileBytes(test::CorpusPath(c.file));
    if (whole.empty()) GTEST_SKIP() << "corpus not found";
    const ModLayout layout = LayoutOf(whole, c.samples, c.pattern_size, c.pattern_divisor);
    ASSERT_LE(layout.End(), whole.size());

    // Every structure's edges, and a spread of lengths in between.
    std::vector<size_t> lengths = {0, 1, 19, 20, 21, 600, 1083, 1084, 1085,
                                   layout.patterns_end - 1, layout.patterns_end,
                                   layout.patterns_end + 1, whole.size() - 1};
    for (size_t n = 0; n < whole.size(); n += 313) lengths.push_back(n);
    for (size_t n : lengths) {
      if (n >= whole.size()) continue;
      SCOPED_TRACE("cut to " + std::to_string(n));
      const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(n));
      Outcome run = ConvertBytes(cut, BaseName(c.file));
      if (c.samples == 31 && n < 1084) {
        // Without its signature the file is taken for a 15-sample module by
        // its name, and read as one; it must still end cleanly.
        if (run.result.converted) {
          EXPECT_NO_THROW(ReadVrk(run.result.vrk));
        } else {
          EXPECT_EQ(run.result.fatal_line.rfind("Error: ", 0), 0u) << run.result.fatal_line;
          EXPECT_TRUE(run.result.vrk.empty());
        }
      } else if (n < layout.patterns_end) {
        EXPECT_FALSE(run.result.converted);
        EXPECT_TRUE(run.result.vrk.empty());
        const std::string& line = run.result.fatal_line;
        EXPECT_EQ(line.rfind("Error: ", 0), 0u) << line;
        EXPECT_NE(line.find(" reaches past the end of the file!"), std::string::npos) << line;
        EXPECT_EQ(run.err, line + "\n");
      } else {
        ASSERT_TRUE(run.result.converted) << run.result.fatal_line;
        EXPECT_NO_THROW(ReadVrk(run.result.vrk));
        std::string warnings;
        for (int i = layout.ShortSamples(n); i > 0; --i) warnings += "Warning: Sample data ends early!\n";
        EXPECT_EQ(run.err, warnings);
      }
    }
  }
}

// The program itself leaves no file behind a module cut inside its patterns,
// and a complete file behind one cut inside its sample data.
TEST(ModCorpus, ProgramOnTruncatedFiles) {
  const std::vector<uint8_t> whole = test::ReadFileBytes(test::CorpusPath("mod/mk_commando.mod"));
  if (whole.empty()) GTEST_SKIP() << "corpus not found";
  test::TempDir dir;
  const std::string input = dir / "cut.mod", output = dir / "cut.vrk";

  test::WriteFileBytes(input, std::span<const uint8_t>(whole.data(), 1084 + 1024));
  test::CommandResult r = test::RunCommand({test::TovrkExe(), input});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: Pattern reaches past the end of the file!"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(output));

  test::WriteFileBytes(input, std::span<const uint8_t>(whole.data(), whole.size() - 100));
  r = test::RunCommand({test::TovrkExe(), input});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Warning: Sample data ends early!"), std::string::npos) << r.err;
  EXPECT_NO_THROW(ReadVrk(test::ReadFileBytes(output)));
}

std::string ExamplesDir() {
  return (std::filesystem::path(TOVRK_SOURCE_DIR) / "examples").string();
}

// The bundled example converts, agrees with libxmp, and is what its script
// writes today.
TEST(ModExample, TuneConvertsAndMatchesItsScript) {
  const std::string tune = ExamplesDir() + "/tune.mod";
  const std::vector<uint8_t> bytes = test::ReadFileBytes(tune);
  ASSERT_FALSE(bytes.empty()) << tune;
  EXPECT_LT(bytes.size(), 30u * 1024);

  Outcome run = ConvertBytes(bytes, "tune.mod");
  EXPECT_EQ(run.result.format, kFormatMod4);
  ASSERT_TRUE(run.result.converted) << run.result.fatal_line;
  EXPECT_EQ(run.err, "");
  const VrkFile file = ReadVrk(run.result.vrk);
  const test::XmpModule xmp = test::LoadWithXmp(tune);
  ASSERT_TRUE(xmp.loaded) << xmp.error;
  EXPECT_EQ(std::vector<int>(file.orders.begin(), file.orders.end()), xmp.orders);
  ASSERT_EQ(file.patterns.size(), xmp.events.size());
  for (size_t p = 0; p < file.patterns.size(); ++p) {
    EXPECT_GT(NotesIn(file.patterns[p]), 0);
    EXPECT_EQ(NotesIn(file.patterns[p]), xmp.NoteCount(p));
  }
  for (size_t i = 0; i < file.samples.size(); ++i) {
    EXPECT_EQ(static_cast<int>(file.samples[i].Length), xmp.samples.at(i).length);
  }

  const std::string python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "no python3";
  test::TempDir dir;
  test::CommandResult r =
      test::RunCommand({python, ExamplesDir() + "/make_example.py", dir / "tune.mod"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::ReadFileBytes(dir / "tune.mod"), bytes);
}

}  // namespace
}  // namespace vrk
