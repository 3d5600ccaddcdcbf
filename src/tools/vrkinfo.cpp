// vrkinfo: checks a VRK file and shows what it holds.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vrk/effects.h"
#include "vrk/reader.h"

namespace {

std::string Text(std::span<const uint8_t> field) {
  std::string s;
  for (uint8_t c : field) {
    if (c == 0) break;
    s += (c < 32 || c == 127) ? ' ' : static_cast<char>(c);
  }
  return s;
}

std::string Hex2(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X", v & 0xFF);
  return buf;
}

void PrintHeader(const vrk::VrkFile& f) {
  const vrk::VrkHeader& h = f.header;
  std::printf("Title:          %s\n", Text(h.SongTitle).c_str());
  std::printf("Musician:       %s\n", Text(h.SongMusician).c_str());
  std::printf("Source format:  %u\n", h.SourceFormat);
  std::printf("Master volume:  %u\n", h.MasterVolume);
  std::printf("Tempo:          %u\n", h.Tempo);
  std::printf("BPM:            %u\n", h.Bpm);
  std::printf("Orders:         %u at %u\n", h.OrderMax + 1u, h.OrderOffset);
  std::printf("Patterns:       %u at %u\n", h.PatternMax + 1u, h.PatternOffset);
  std::printf("Samples:        %u, headers at %u, data at %u\n", h.SampleMax + 1u,
              h.SampleHeaderOffset, h.SampleDataOffset);
  std::printf("Message:        %u bytes at %u\n", h.MessageLength, h.MessageOffset);
  std::printf("Pan map:       ");
  for (uint8_t p : h.PanMap) std::printf(" %s", p == 255 ? "--" : std::to_string(p).c_str());
  std::printf("\n\n");
}

void PrintSamples(const vrk::VrkFile& f) {
  std::printf(" No  Name                             File name     Length  LoopStart  LoopEnd Fl   C4Rate Vol Pan\n");
  for (size_t i = 0; i < f.samples.size(); ++i) {
    const vrk::VrkSampleHeader& s = f.samples[i];
    std::printf("%3zu  %-32s %-12s %8u %10u %8u %02X %8u %3u %3u\n", i + 1, Text(s.Name).c_str(),
                Text(s.FileName).c_str(), s.Length, s.LoopStart, s.LoopEnd, s.Flags, s.C4Rate,
                s.Volume, s.Pan);
  }
  std::printf("\nOrder list:");
  for (uint8_t o : f.orders) std::printf(" %u", o);
  std::printf("\n");
}

void PrintPatterns(const vrk::VrkFile& f) {
  int channels = f.max_channel_used;
  for (size_t p = 0; p < f.patterns.size(); ++p) {
    const vrk::VrkPattern& pattern = f.patterns[p];
    std::printf("\nPattern %zu (%zu rows, %u bytes)\n", p, pattern.rows.size(), pattern.length);
    for (size_t r = 0; r < pattern.rows.size(); ++r) {
      std::vector<std::string> cells(static_cast<size_t>(channels), "---- .. ....");
      std::string extra;
      for (const vrk::PatternEvent& e : pattern.rows[r].events) {
        std::string cell = e.has_note ? vrk::NoteName(e.note) : "---";
        if (cell.size() < 4) cell += ' ';
        cell += ' ';
        cell += e.has_note && e.instrument ? Hex2(e.instrument) : "..";
        for (int i = 0; i < 2; ++i) {
          if (i < e.effect_count) {
            cell += ' ' + Hex2(e.effects[i].code) + Hex2(e.effects[i].param);
            if (e.effects[i].second_slot) cell += "'";
          } else if (i == 0) {
            cell += " ....";
          }
        }
        if (cells[e.channel] == "---- .. ....") {
          cells[e.channel] = cell;
        } else {
          extra += " +" + std::to_string(e.channel) + ":" + cell;
        }
      }
      std::printf("%3zu", r);
      for (const std::string& c : cells) std::printf(" | %-17s", c.c_str());
      std::printf("%s\n", extra.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  bool patterns = false;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == "--patterns") {
      patterns = true;
    } else if (options && (arg == "-h" || arg == "--help")) {
      std::printf("Usage: vrkinfo [--patterns] FILE.vrk\nChecks a VRK file and shows its header, samples and orders;\n--patterns also shows every pattern.\n");
      return 0;
    } else if (name.empty() && !(options && arg.size() > 1 && arg[0] == '-')) {
      name = arg;
    } else {
      std::fprintf(stderr, "Usage: vrkinfo [--patterns] FILE.vrk\n");
      return 1;
    }
  }
  if (name.empty()) {
    std::fprintf(stderr, "Usage: vrkinfo [--patterns] FILE.vrk\n");
    return 1;
  }
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vrkinfo: cannot open %s\n", name.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    vrk::VrkFile file = vrk::ReadVrk(bytes);
    PrintHeader(file);
    PrintSamples(file);
    if (patterns) PrintPatterns(file);
  } catch (const vrk::VrkFormatError& e) {
    std::fprintf(stderr, "vrkinfo: %s: invalid VRK file: %s\n", name.c_str(), e.what());
    return 1;
  }
  return 0;
}
