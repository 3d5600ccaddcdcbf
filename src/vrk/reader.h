// Reading and checking a VRK file: every offset, length and event is checked
// against the layout, so that a file that passes can be played safely.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "vrk/pattern.h"
#include "vrk/records.h"

namespace vrk {

class VrkFormatError : public std::runtime_error {
 public:
  explicit VrkFormatError(const std::string& what) : std::runtime_error(what) {}
};

struct VrkRow {
  std::vector<PatternEvent> events;
};

struct VrkFile;

struct VrkPattern {
  uint32_t offset = 0;  // of the length field
  uint16_t length = 0;  // L, including the length field
  std::vector<VrkRow> rows;
};

struct VrkFile {
  VrkHeader header;
  std::vector<VrkSampleHeader> samples;  // SampleMax + 1 records
  std::vector<uint32_t> sample_data_at;  // file offset of each sample's data
  std::vector<uint8_t> orders;           // OrderMax + 1 entries
  std::vector<VrkPattern> patterns;      // PatternMax + 1
  std::vector<uint8_t> message;
  int max_channel_used = 0;              // one more than the highest event channel
  uint32_t channels_used = 0;            // bit c: channel c carries an event
};

// Parses and checks a whole file; throws VrkFormatError naming the first
// fault found.
VrkFile ReadVrk(std::span<const uint8_t> bytes);

// What the reader does not ask but every file tovrk writes satisfies: the
// sections are written forward from the end of the header, each once, so
// together with the header they fill the file exactly, without gaps or
// overlaps (a count that wrapped in its byte leaves sections behind, or
// bytes no section owns); and every channel above the highest one with an
// event is marked unused. Returns the first fault of a file that ReadVrk
// accepted, or an empty text.
std::string LayoutFault(const VrkFile& file, size_t size);

// "C-4", "C#4", and "C-4*" for a marked note; "---" for no note.
std::string NoteName(uint8_t note);

}  // namespace vrk
