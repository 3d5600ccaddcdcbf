// The state of one conversion, shared by the front end and the converter it
// calls: the input, the output, the console, and the tables a converter fills
// before the header is written.
#pragma once

#include <array>
#include <cstdint>
#include <string>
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

  // Writes the header and makes the output final, then prints the closing
  // lines of every conversion.
  void Finish() {
    out.Finish(header);
    console.EndProgress();
    console.PrintLine("Conversion complete!");
  }
};

}  // namespace vrk
