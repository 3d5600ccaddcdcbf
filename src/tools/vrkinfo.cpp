// vrkinfo: checks a VRK file and shows what it holds.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "vrk/cells.h"
#include "vrk/effects.h"
#include "vrk/reader.h"
#include "vrk/records.h"

namespace {

constexpr vrk::OptionInfo kOptions[] = {
    {"patterns", 0, "", "also show every pattern, as a tracker shows it"},
};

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
  constexpr const char* kNames[] = {"MED", "MOD", "MTM", "S3M", "669", "FAR", "ULT"};
  std::string name = code < std::size(kNames) ? kNames[code] : "unknown";
  return name + " (" + std::to_string(code) + ")";
}

void PrintHeader(const vrk::VrkFile& f) {
  const vrk::VrkHeader& h = f.header;
  std::printf("Title:          %s\n", Text(h.SongTitle).c_str());
  std::printf("Musician:       %s\n", Text(h.SongMusician).c_str());
  std::printf("Source format:  %s\n", SourceFormatName(h.SourceFormat).c_str());
  std::printf("Master volume:  %u\n", h.MasterVolume);
  std::printf("Tempo:          %u\n", h.Tempo);
  std::printf("BPM:            %u\n", h.Bpm);
  std::printf("Orders:         %u at %u\n", h.OrderMax + 1u, h.OrderOffset);
  std::printf("Patterns:       %u at %u\n", h.PatternMax + 1u, h.PatternOffset);
  std::printf("Samples:        %u, headers at %u, data at %u\n", h.SampleMax + 1u,
              h.SampleHeaderOffset, h.SampleDataOffset);
  std::printf("Message:        %u bytes at %u\n", h.MessageLength, h.MessageOffset);
  std::printf("Pan map:       ");
  for (uint8_t p : h.PanMap) std::printf(" %2s", Pan(p).c_str());
  std::printf("\n\n");
}

void PrintSamples(const vrk::VrkFile& f) {
  // Sample numbers in hex, as the pattern cells name them.
  std::printf(" No  Name                             File name     Length  LoopStart  LoopEnd Fl   C4Rate Vol Pan\n");
  for (size_t i = 0; i < f.samples.size(); ++i) {
    const vrk::VrkSampleHeader& s = f.samples[i];
    std::printf(" %s  %-32s %-12s %8u %10u %8u %02X %8u %3u %3s\n", vrk::HexByte(static_cast<unsigned>(i + 1)).c_str(),
                Text(s.Name).c_str(), Text(s.FileName).c_str(), s.Length, s.LoopStart,
                s.LoopEnd, s.Flags, s.C4Rate, s.Volume, Pan(s.Pan).c_str());
  }
  std::printf("\nOrder list:");
  for (uint8_t o : f.orders) std::printf(" %u", o);
  std::printf("\n");
}

void PrintPatterns(const vrk::VrkFile& f) {
  const size_t channels = static_cast<size_t>(f.max_channel_used);
  std::string heading = "Row";
  for (size_t c = 0; c < channels; ++c) {
    std::string title = "Channel " + std::to_string(c + 1);
    title.resize(vrk::kCellWidth, ' ');
    heading += " | " + title;
  }
  heading.erase(heading.find_last_not_of(' ') + 1);
  for (size_t p = 0; p < f.patterns.size(); ++p) {
    const vrk::VrkPattern& pattern = f.patterns[p];
    std::printf("\nPattern %zu (%zu rows, %u bytes)\n%s\n", p, pattern.rows.size(),
                pattern.length, heading.c_str());
    for (size_t r = 0; r < pattern.rows.size(); ++r) {
      const vrk::RowText text = vrk::RowCells(pattern.rows[r], channels);
      std::printf("%3zu", r);
      for (const std::string& c : text.cells) std::printf(" | %s", c.c_str());
      std::printf("%s\n", text.extra.c_str());
    }
  }
}

std::string Legend() {
  std::string text =
      "\nA pattern cell reads NOTE SAMPLE EFFECT1 EFFECT2, each effect as a sign and\n"
      "its parameter in hex (\"...\" is nothing); the signs:\n";
  for (const vrk::effect::EffectSign& e : vrk::effect::kEffectSigns) {
    text += "  " + std::string(1, e.sign) + "xx  " + e.meaning + "\n";
  }
  text += "Extended effects, Eyx by their first digit y:\n";
  for (unsigned y = 0; y < 16; ++y) {
    char line[64];
    std::snprintf(line, sizeof line, "  E%Xx  %s\n", y, vrk::effect::kExtendedMeanings[y]);
    text += line;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const vrk::CommandSyntax syntax("vrkinfo", "FILE.vrk", 1, kOptions);
  const std::vector<std::string> args(argv + 1, argv + argc);
  vrk::CommandLine line = syntax.Parse(args);
  if (line.version) {
    std::printf("vrkinfo %u.%u\n", vrk::VrkHeader::kConverterMajor, vrk::VrkHeader::kConverterMinor);
    return 0;
  }
  if (line.help) {
    std::fputs(syntax.HelpText("Checks a VRK file (every offset, length and event) and shows its\n"
                             "header, samples and order list.\n")
                   .c_str(),
               stdout);
    std::fputs(Legend().c_str(), stdout);
    return 0;
  }
  if (line.error.empty() && line.words.empty()) line.error = syntax.UsageLine();
  if (!line.error.empty()) {
    std::fprintf(stderr, "%s\n", line.error.c_str());
    return 1;
  }
  const std::string& name = line.words[0];
  try {
    const std::vector<uint8_t> bytes = vrk::ReadWholeFile(name);
    vrk::VrkFile file;
    try {
      file = vrk::ReadVrk(bytes);
    } catch (const vrk::VrkFormatError& e) {
      throw vrk::FatalError("Error: " + name + " is not a valid VRK file: " + e.what());
    }
    PrintHeader(file);
    PrintSamples(file);
    if (line.Has("patterns")) PrintPatterns(file);
  } catch (const vrk::FatalError& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
