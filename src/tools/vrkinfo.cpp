// vrkinfo: checks a VRK file and shows what it holds.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/inputs.h"
#include "platform/progress.h"
#include "platform/signals.h"

#include "platform/command_line.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "vrk/cells.h"
#include "vrk/effects.h"
#include "vrk/reader.h"
#include "vrk/records.h"

namespace {

// --patterns is the only option of vrkinfo's own; the walk, follow and verbosity options are the
// shared ones, read back in Run and main.
constexpr vrk::OptionInfo kOptions[] = {
    {"patterns", 0, "", "also show every pattern, as a tracker shows it"},
    vrk::kRecursiveOption,
    vrk::kFollowOption,
    vrk::kQuietOption,
    vrk::kVerboseOption,
};

// printf into the text of a report.
[[gnu::format(printf, 2, 3)]] void Appendf(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The first vsnprintf call below consumes args while measuring, so a copy is taken first for the
  // second call that actually writes.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A negative n (an encoding error) or zero appends nothing, and out keeps its size.
  if (n > 0) {
    const size_t at = out.size();
    // vsnprintf always writes a terminating NUL, so one byte more is made room for and then cut
    // off again; appending "%u" with 42 grows out by 3, then shrinks it by 1.
    out.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, again);
    out.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

// Reads a fixed-size text field up to its first NUL, turning control bytes and 127 into spaces and
// keeping every other byte as it is; {'A', 0x07, 'B', 0, 'C'} gives "A B".
std::string Text(std::span<const uint8_t> field) {
  std::string s;
  for (uint8_t c : field) {
    if (c == 0) break;
    s += (c < 32 || c == 127) ? ' ' : static_cast<char>(c);
  }
  return s;
}

// A pan as both tables show it: 0 (left) to 15 (right), "--" for unused.
std::string Pan(uint8_t pan) { return pan == 255 ? "--" : std::to_string(pan); }

// The playback rules a file asks for, by the tracker they come from.
std::string SourceFormatName(uint16_t code) {
  // Codes index this table directly: 3 gives "S3M (3)", while 9, past the end, gives "unknown
  // (9)".
  constexpr const char* kNames[] = {"MED", "MOD", "MTM", "S3M", "669", "FAR", "ULT"};
  std::string name = code < std::size(kNames) ? kNames[code] : "unknown";
  return name + " (" + std::to_string(code) + ")";
}

void PrintHeader(const vrk::VrkFile& f, std::string& out) {
  const vrk::VrkHeader& h = f.header;
  Appendf(out, "Title:          %s\n", Text(h.SongTitle).c_str());
  Appendf(out, "Musician:       %s\n", Text(h.SongMusician).c_str());
  Appendf(out, "Source format:  %s\n", SourceFormatName(h.SourceFormat).c_str());
  Appendf(out, "Master volume:  %u\n", h.MasterVolume);
  Appendf(out, "Tempo:          %u\n", h.Tempo);
  Appendf(out, "BPM:            %u\n", h.Bpm);
  // The header stores the highest index rather than a count, hence the + 1 on this line and the
  // next two: an OrderMax of 0 means one order.
  Appendf(out, "Orders:         %u at %u\n", h.OrderMax + 1u, h.OrderOffset);
  Appendf(out, "Patterns:       %u at %u\n", h.PatternMax + 1u, h.PatternOffset);
  Appendf(out, "Samples:        %u, headers at %u, data at %u\n", h.SampleMax + 1u,
              h.SampleHeaderOffset, h.SampleDataOffset);
  Appendf(out, "Message:        %u bytes at %u\n", h.MessageLength, h.MessageOffset);
  // The label is one column short of the others because each entry below begins with a space; %2s
  // right-aligns so "--" and "15" take the same width.
  Appendf(out, "Pan map:       ");
  for (uint8_t p : h.PanMap) Appendf(out, " %2s", Pan(p).c_str());
  Appendf(out, "\n\n");
}

void PrintSamples(const vrk::VrkFile& f, std::string& out) {
  // Sample numbers in hex, as the pattern cells name them.
  Appendf(out, " No  Name                             File name     Length  LoopStart  LoopEnd Fl   C4Rate Vol Pan\n");
  for (size_t i = 0; i < f.samples.size(); ++i) {
    const vrk::VrkSampleHeader& s = f.samples[i];
    // Samples are numbered from 1 here, in hex.
    Appendf(out, " %s  %-32s %-12s %8u %10u %8u %02X %8u %3u %3s\n", vrk::HexByte(static_cast<unsigned>(i + 1)).c_str(),
                Text(s.Name).c_str(), Text(s.FileName).c_str(), s.Length, s.LoopStart,
                s.LoopEnd, s.Flags, s.C4Rate, s.Volume, Pan(s.Pan).c_str());
  }
  Appendf(out, "\nOrder list:");
  for (uint8_t o : f.orders) Appendf(out, " %u", o);
  Appendf(out, "\n");
}

void PrintPatterns(const vrk::VrkFile& f, std::string& out) {
  // Only channels up to max_channel_used get a column, both in the heading and in every row passed
  // to RowCells.
  const size_t channels = static_cast<size_t>(f.max_channel_used);
  std::string heading = "Row";
  for (size_t c = 0; c < channels; ++c) {
    std::string title = "Channel " + std::to_string(c + 1);
    // Each title is padded to the width of a cell so the bars of the heading line up with those of
    // the rows; the padding of the last title is trimmed just after.
    title.resize(vrk::kCellWidth, ' ');
    heading += " | " + title;
  }
  // Never npos, since the heading starts with "Row"; with no channels it stays just "Row".
  heading.erase(heading.find_last_not_of(' ') + 1);
  for (size_t p = 0; p < f.patterns.size(); ++p) {
    const vrk::VrkPattern& pattern = f.patterns[p];
    Appendf(out, "\nPattern %zu (%zu rows, %u bytes)\n%s\n", p, pattern.rows.size(),
                pattern.length, heading.c_str());
    for (size_t r = 0; r < pattern.rows.size(); ++r) {
      const vrk::RowText text = vrk::RowCells(pattern.rows[r], channels);
      Appendf(out, "%3zu", r);
      for (const std::string& c : text.cells) Appendf(out, " | %s", c.c_str());
      // Whatever RowCells puts in extra follows the last cell directly, with no separator.
      Appendf(out, "%s\n", text.extra.c_str());
    }
  }
}

// Printed after the help text, so the signs of the pattern dump are explained without a file at
// hand.
std::string Legend() {
  std::string text =
      "\nA pattern cell reads NOTE SAMPLE EFFECT1 EFFECT2, each effect as a sign and\n"
      "its parameter in hex (\"...\" is nothing); the signs:\n";
  for (const vrk::effect::EffectSign& e : vrk::effect::kEffectSigns) {
    text += "  " + std::string(1, e.sign) + "xx  " + e.meaning + "\n";
  }
  text += "Extended effects, Eyx by their first digit y:\n";
  // kExtendedMeanings is indexed by the effect's first parameter digit, one entry for each of the
  // 16 hex values.
  for (unsigned y = 0; y < 16; ++y) {
    char line[64];
    std::snprintf(line, sizeof line, "  E%Xx  %s\n", y, vrk::effect::kExtendedMeanings[y]);
    text += line;
  }
  return text;
}


// The lines of one input: its report, or the error line that stops it.
// False when it failed. A file of a walk that is no VRK file is passed over.
enum class Checked { kShown, kFailed, kPassedOver };

// Only files found by a walk are checked for the signature first; a named file always goes to
// ReadVrk, so its format error is reported rather than passed over.
Checked ShowOne(const vrk::InputName& input, bool patterns, vrk::Verbosity verbosity,
                vrk::Console& console) {
  try {
    if (!input.error.empty()) throw vrk::FatalError(input.error);
    const std::string path =
        input.path == vrk::kStandardInput ? vrk::StandardInputPath() : input.path;
    const std::vector<uint8_t> bytes = vrk::ReadWholeFile(path);
    // Fewer than four bytes, or first bytes other than the VRK signature, mean this is not a VRK
    // file.
    if (input.walked && (bytes.size() < 4 || bytes[0] != 'V' || bytes[1] != 'R' ||
                         bytes[2] != 'K' || bytes[3] != 0xFE)) {
      if (verbosity == vrk::Verbosity::kVerbose) console.PrintLine("No VRK file; passed over");
      return Checked::kPassedOver;
    }
    vrk::VrkFile file;
    try {
      file = vrk::ReadVrk(bytes);
    } catch (const vrk::VrkFormatError& e) {
      throw vrk::FatalError("Error: " + input.shown + " is not a valid VRK file: " + e.what());
    }
    // The whole report is built before anything is printed, then split at each newline so every
    // line goes through PrintLine and gets the console's file prefix; the empty line from "\n\n"
    // is kept, and the final newline adds no empty line.
    std::string out;
    PrintHeader(file, out);
    PrintSamples(file, out);
    if (patterns) PrintPatterns(file, out);
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      console.PrintLine(std::string_view(out).substr(at, end - at));
      at = end + 1;
    }
    return Checked::kShown;
  } catch (const vrk::FatalError& e) {
    console.Fatal(e.what());
    return Checked::kFailed;
  }
}

// Inputs are shown one after another. Under -q the report goes to a null output while error lines
// still reach standard error.
int Run(const vrk::CommandLine& line, vrk::Console& console) {
  const vrk::Verbosity verbosity = line.verbosity();
  const bool walk = line.Has(vrk::kRecursiveOption.name);
  const std::vector<vrk::InputName> inputs =
      vrk::ExpandInputs(line.words, {walk, line.Has(vrk::kFollowOption.name)});
  const bool named = inputs.size() > 1;
  vrk::NullTextOut null;
  // A progress line only counts files when there are several of them.
  vrk::ProgressLine progress(named && verbosity != vrk::Verbosity::kQuiet,
                             vrk::ProgressLine::Unit::kFiles, inputs.size());
  size_t shown = 0;
  std::vector<std::string> failed;
  for (size_t i = 0; i < inputs.size(); ++i) {
    vrk::TextOut& out =
        verbosity == vrk::Verbosity::kQuiet ? null : console.output_stream();
    vrk::Console input_console =
        named ? vrk::Console(out, console.error_stream(), vrk::LinePrefix{inputs[i].shown + ": "})
              : vrk::Console(out, console.error_stream(), false);
    // The progress line is cleared before each file so its output starts on a clean line.
    progress.Clear();
    switch (ShowOne(inputs[i], line.Has("patterns"), verbosity, input_console)) {
      case Checked::kShown: ++shown; break;
      case Checked::kFailed: failed.push_back(inputs[i].shown); break;
      case Checked::kPassedOver: break;
    }
    progress.Update(i + 1);
  }
  progress.Clear();
  // The count is printed under -r even when the walk found a single file.
  if ((named || walk) && verbosity != vrk::Verbosity::kQuiet) {
    console.PrintLine("Files checked: " + std::to_string(shown + failed.size()) +
                      ", failed: " + std::to_string(failed.size()));
    for (const std::string& name : failed) console.PrintLine("Failed: " + name);
  }
  return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  vrk::EndOnSignals();
  vrk::ReportBrokenPipes();
  const vrk::CommandSyntax syntax("vrkinfo", "FILE.vrk...", SIZE_MAX, kOptions);
  // The program name is left out, as Parse expects only the words that follow it.
  const std::vector<std::string> args(argv + 1, argv + argc);
  vrk::CommandLine line = syntax.Parse(args);
  syntax.CheckVerbosity(line);
  vrk::Console& console = vrk::Console::Standard();
  int status = 1;
  try {
    if (line.version) {
      console.PrintLine("vrkinfo " + std::to_string(vrk::VrkHeader::kConverterMajor) + "." +
                        std::to_string(vrk::VrkHeader::kConverterMinor));
      status = 0;
    } else if (line.help) {
      console.Print(syntax.HelpText(
          "Checks each VRK file (every offset, length and event) and shows its\n"
          "header, samples and order list; - is standard input. With several files,\n"
          "every line begins with the name of its file, and a last line counts the\n"
          "files and names those that failed. Under -r, the files of a folder that\n"
          "are no VRK files are passed over (named with -v).\n"));
      console.Print(Legend());
      status = 0;
    } else {
      // Without files and without -r there is nothing to check, so the usage line becomes the
      // error.
      if (line.error.empty() && line.words.empty() && !line.Has(vrk::kRecursiveOption.name)) {
        line.error = syntax.UsageLine();
      }
      if (!line.error.empty()) {
        console.Fatal(line.error);
      } else {
        status = Run(line, console);
      }
    }
    // Flushing here, inside the try, lets a failed write be caught below and turned into exit
    // status 1.
    console.Flush();
  } catch (const vrk::FatalError& e) {
    console.Fatal(e.what());  // a write to standard output that failed
    status = 1;
  }
  return vrk::CloseStandardOutput(status);
}
