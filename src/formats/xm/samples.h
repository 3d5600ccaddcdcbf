// The samples of an Extended Module as VRK sample records: every sample of
// every instrument in instrument order, an instrument without samples as one
// empty record that keeps its name, and the record each note of an
// instrument plays by its keyboard map. Also the C4 rate of a sample and
// the decoding of its stored data (delta coded 8- and 16-bit data, stereo
// halves, 4-bit ADPCM) into the unsigned data of a VRK file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "formats/xm/envelope.h"
#include "layout/xm_layout.h"
#include "platform/byte_reader.h"
#include "platform/console.h"
#include "vrk/records.h"
#include "vrk/writer.h"

namespace vrk::xm {

// The most records an instrument byte can name.
inline constexpr int kMostRecords = 255;

struct SampleRecord {
  VrkSampleHeader header;
  // The sample whose data the record holds; none for an empty instrument's
  // record and for the silent record.
  const layout::xm::SamplePlace* place = nullptr;
  bool cut = false;     // the input ends inside the sample's data
  bool stereo = false;  // the record holds both halves (it was not cut)
  // A ping-pong loop over these frames is unrolled into the record's data
  // (its header tells the unrolled length and forward loop).
  bool unrolled = false;
  uint64_t frames = 0;  // of one channel, kept from the input
  uint64_t ping_pong_start = 0;
  uint64_t ping_pong_end = 0;
  // The rate exceeded 16 bits: the record holds it this many octaves lower
  // and every note that plays the record is this many octaves higher.
  int octave_shift = 0;
  int8_t relative_note = 0;
  int8_t finetune = 0;  // 1/128 semitone
  uint8_t pan = 128;    // 0 to 255
};

// The rate at which a sample plays C-4: 8363 Hz moved by its relative note
// and finetune, and how many octaves it had to be lowered to fit 16 bits.
struct C4Rate {
  uint16_t rate = 8363;
  int octave_shift = 0;
};
C4Rate RateOf(int relative_note, int finetune);

class SampleRecords {
 public:
  // Builds the records of every instrument of the layout; `input_size` tells
  // which sample data the input holds.
  SampleRecords(const layout::xm::Layout& layout, uint64_t input_size);

  // The record that `note` (1 to 96) of `instrument` (1-based) plays: none
  // (-1) when the instrument is missing or its keyboard map names a sample
  // it does not have.
  int Lookup(int instrument, int note) const;

  // Whether a key-off releases `instrument` (1-based) into its volume
  // envelope and fade-out rather than silencing it at once.
  bool FadesOut(int instrument) const;
  // The volume and panning envelopes of `instrument` (1-based); none when
  // it has none that can be followed.
  const TickEnvelope* VolumeEnvelope(int instrument) const;
  const TickEnvelope* PanEnvelope(int instrument) const;
  // How fast its note fades after a key-off (a volume envelope's).
  uint16_t Fadeout(int instrument) const;

  // A record that plays nothing, added when first asked for (an empty
  // record where one exists, else a new one while there is room; -1 when
  // there is none).
  int Silent();

  std::vector<SampleRecord>& records() { return records_; }
  const std::vector<SampleRecord>& records() const { return records_; }
  bool dropped() const { return dropped_; }  // more samples than records
  bool ping_pong() const { return ping_pong_; }  // a ping-pong loop left forward
  bool silent_added() const { return silent_added_; }

 private:
  struct Instrument {
    int first = 0;  // its first record
    int count = 0;  // records it has (0: its samples were dropped)
    std::array<uint8_t, layout::xm::kKeyboardMapSize> keyboard{};
    bool fades = false;  // a volume envelope, which a key-off releases
    std::optional<TickEnvelope> volume_envelope, pan_envelope;
    uint16_t fadeout = 0;
  };
  std::vector<SampleRecord> records_;
  const Instrument* Find(int instrument) const;  // 1-based; none if missing
  std::vector<Instrument> instruments_;
  bool dropped_ = false;
  bool ping_pong_ = false;
  int silent_ = -1;
  bool silent_added_ = false;
};

// Writes the data of one record (header.Length bytes) from its place:
// decoded, unsigned 8-bit or 16-bit with bit 15 flipped, a stereo sample as
// its left half followed by its right half, each half unrolled alike where
// the record unrolls a ping-pong loop. Bytes the input no longer holds are
// written as silence.
void WriteSampleData(ByteReader& in, VrkWriter& out, const SampleRecord& record);

}  // namespace vrk::xm
