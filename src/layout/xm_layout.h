// Where the parts of an Extended Module lie: its header and orders, each
// pattern's packed data, each instrument with its sample headers, and each
// sample's stored data, in the old layout (version 0x0102 and 0x0103) and the
// current one (layout in xm_fields.h). The converter reads the module through
// these places and the scanner measures it by them, so both agree on every
// byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "layout/layout_error.h"
#include "layout/xm_fields.h"
#include "platform/byte_reader.h"

namespace vrk::layout::xm {

struct SongHeader {
  std::array<uint8_t, kTitleSize> title{};
  uint16_t version = 0;
  uint32_t header_size = 0;  // counted from offset 60
  uint16_t song_length = 0;
  uint16_t restart = 0;
  uint16_t channels = 0;
  uint16_t patterns = 0;
  uint16_t instruments = 0;
  uint16_t flags = 0;
  uint16_t speed = 0;
  uint16_t bpm = 0;
  // The order bytes the header stores: the song length of them, but never
  // more than the header holds (H - 20) or 256.
  std::vector<uint8_t> orders;

  bool linear() const { return (flags & kLinearFrequencies) != 0; }
  bool old_layout() const { return version < kFirstVersion; }
};

struct PatternPlace {
  uint64_t at = 0;       // the pattern header
  int rows = 0;          // 1 to 1024
  uint64_t data_at = 0;  // the packed cells
  uint32_t packed_size = 0;  // 0: every cell is empty
};

struct SamplePlace {
  uint64_t header_at = 0;
  // As the header stores them: bytes of stored data (both halves of a stereo
  // sample; frames of an ADPCM one).
  uint32_t length = 0;
  uint32_t loop_start = 0;
  uint32_t loop_length = 0;
  uint8_t volume = 0;
  int8_t finetune = 0;
  uint8_t type = 0;
  uint8_t pan = 0;
  int8_t relative_note = 0;
  uint8_t mark = 0;  // kAdpcmMark for ADPCM data
  std::array<uint8_t, kSampleNameSize> name{};
  uint64_t data_at = 0;  // where the stored data begins
  uint64_t stored = 0;   // how many bytes it takes in the file

  bool sixteen_bit() const { return (type & kSixteenBit) != 0; }
  bool stereo() const { return (type & kStereo) != 0; }
  // ADPCM is written for plain 8-bit samples only.
  bool adpcm() const { return mark == kAdpcmMark && (type & (kSixteenBit | kStereo)) == 0; }
  uint8_t loop() const { return type & kLoopBits; }
};

struct EnvelopePoint {
  uint16_t tick = 0;
  uint16_t value = 0;
};

struct Envelope {
  uint8_t count = 0;  // points used, as stored (above 12 in a damaged file)
  uint8_t sustain = 0, loop_start = 0, loop_end = 0;  // point numbers
  std::array<EnvelopePoint, kEnvelopePoints> points{};
};

struct InstrumentPlace {
  uint64_t at = 0;
  uint32_t size = 0;  // S: the sample headers begin at at + S
  std::array<uint8_t, kInstrumentNameSize> name{};
  // The fields below are 0 where the header ends before them.
  std::array<uint8_t, kKeyboardMapSize> keyboard{};  // sample index per note 1 to 96
  uint8_t volume_envelope_flags = 0;
  Envelope volume_envelope;
  Envelope pan_envelope;
  uint8_t pan_envelope_flags = 0;
  uint8_t vibrato_depth = 0;
  uint8_t vibrato_rate = 0;
  uint16_t fadeout = 0;
  std::vector<SamplePlace> samples;

  bool has_volume_envelope() const { return (volume_envelope_flags & kEnvelopeOn) != 0; }
  bool has_pan_envelope() const { return (pan_envelope_flags & kEnvelopeOn) != 0; }
};

struct Layout {
  SongHeader header;
  std::vector<PatternPlace> patterns;
  std::vector<InstrumentPlace> instruments;
  uint64_t data_end = 0;  // behind the last sample's data
  // The song message of a "text" chunk behind the data (size 0: none), as
  // long as the chunk says; the input may end inside it.
  uint64_t message_at = 0;
  uint32_t message_size = 0;
  uint64_t end = 0;  // behind the chunks that follow the data
};

// The check of a module's first bytes (at least the 80 of the fixed header):
// the signature, the end-of-file mark, a known version, and counts a tracker
// writes. Returns the channel count when the header holds up.
std::optional<int> CheckHeader(std::span<const uint8_t> head);

// Reads the header and walks every pattern and instrument header. Throws the
// reader's FatalError when a header reaches past the end of the input (the
// data of samples is not read, and may), and LayoutError when fields
// contradict each other (an unknown version, a pattern or instrument header
// shorter than its fields, counts beyond what the format holds).
Layout ReadLayout(ByteReader& in);

// The length of the module: behind the last sample's data and the chunks
// that follow it. Throws as ReadLayout.
uint64_t ModuleSize(ByteReader& in);

}  // namespace vrk::layout::xm
