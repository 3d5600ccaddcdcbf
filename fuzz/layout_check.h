// What the VRK reader does not ask but every converter gives: the sections
// are written forward from the end of the header, each once, so together
// with the header they fill the file exactly, without gaps or overlaps (a
// count that wrapped in its byte leaves sections behind, or bytes no section
// owns); and every channel above the highest one with an event is marked
// unused. Shared by the fuzz targets and the robustness tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "vrk/reader.h"

namespace vrk::fuzz {

// The first fault found in a file that ReadVrk accepted, or empty.
inline std::string LayoutFault(const VrkFile& file, size_t size) {
  const VrkHeader& h = file.header;
  struct Section {
    uint64_t at, length;
    const char* name;
  };
  uint64_t pattern_bytes = 0;
  for (const VrkPattern& p : file.patterns) pattern_bytes += p.length;
  uint64_t sample_bytes = 0;
  for (const VrkSampleHeader& s : file.samples) sample_bytes += s.Length;
  std::vector<Section> sections = {
      {h.SampleHeaderOffset, file.samples.size() * uint64_t{VrkSampleHeader::kSize}, "sample headers"},
      {h.OrderOffset, file.orders.size(), "order list"},
      {h.PatternOffset, pattern_bytes, "patterns"},
      {h.MessageOffset, h.MessageLength, "message"},
      {h.SampleDataOffset, sample_bytes, "sample data"},
  };
  std::erase_if(sections, [](const Section& s) { return s.length == 0; });
  std::sort(sections.begin(), sections.end(),
            [](const Section& a, const Section& b) { return a.at < b.at; });
  uint64_t end = VrkHeader::kSize;
  for (const Section& s : sections) {
    if (s.at != end) {
      return std::string(s.name) + " at " + std::to_string(s.at) + ", not at " +
             std::to_string(end) + " behind the section before";
    }
    end = s.at + s.length;
  }
  if (end != size) {
    return "sections end at " + std::to_string(end) + " but the file has " +
           std::to_string(size) + " bytes";
  }
  // FAR counts one channel more once a speed-only cell moved to the spare
  // channel past the used ones; later notes may raise the used channels past
  // it, and the extra one stays counted.
  constexpr uint16_t kFarRules = 5;
  int first_unused = file.max_channel_used;
  if (h.SourceFormat == kFarRules && first_unused < 32) ++first_unused;
  for (int ch = first_unused; ch < 32; ++ch) {
    if (h.PanMap[ch] != 255) {
      return "PanMap channel " + std::to_string(ch) + " lies above MaxChannelUsed " +
             std::to_string(file.max_channel_used) + " but is not marked unused";
    }
  }
  return {};
}

}  // namespace vrk::fuzz
