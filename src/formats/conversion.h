// The state of one conversion, shared by the front end and the converter it
// calls: the input, the output, the console, and the tables a converter fills
// before the header is written; and the steps every converter takes alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/byte_reader.h"
#include "platform/console.h"
#include "platform/keyboard.h"
#include "vrk/records.h"
#include "vrk/writer.h"

namespace vrk {

struct Conversion {
  Conversion(ByteReader& input, VrkWriter& output, Console& con, KeyInput& key_input)
      : in(input), out(output), console(con), keys(key_input) {
    SetText(header.SongMusician, kUnknownMusician);
  }

  ByteReader& in;
  VrkWriter& out;
  Console& console;
  KeyInput& keys;

  VrkHeader header;  // SongMusician is "Unknown"; the converter fills the rest
  std::array<VrkSampleHeader, 256> SampleHeaders{};
  std::array<uint16_t, 32> ChannelPans{};
  std::vector<uint8_t> MessageText;

  // Empty records (no name, length 0) at the end of the first `count` are
  // dropped, unless every one is empty; no record at all gives one empty
  // record. Sets SampleMax and SampleHeaderOffset and writes the records
  // kept; returns SampleMax.
  enum class Trim { kEmptyAtEnd, kNone };
  int WriteSampleHeaders(size_t count, Trim trim = Trim::kEmptyAtEnd);

  // Puts the input at the data of sample i and says whether any is stored.
  using SampleLocator = std::function<bool(int index, const VrkSampleHeader& header)>;

  // Sets SampleDataOffset and moves the data of samples 0 to count - 1, each
  // behind its progress line. Without a locator each sample's data follows
  // on from where the input stands.
  void WriteSampleData(std::string_view label, int count, SampleCoding coding,
                       const SampleLocator& locate = {});

  // Writes the header and makes the output final, then prints the closing
  // lines of every conversion.
  void Finish() {
    out.Finish(header);
    console.EndProgress();
    console.PrintLine("Conversion complete!");
  }
};

}  // namespace vrk
