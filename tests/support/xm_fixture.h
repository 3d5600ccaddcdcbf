// Small Extended Modules built byte by byte: header, orders, packed patterns,
// instruments with their sample headers and data, in the current layout or
// the old one (instruments first, data behind the patterns), and the chunks
// some writers put behind the data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace vrk::test {

// Fields are written in this order as one 40-byte sample header by `Xm::AppendInstrument`. `data`
// is copied out unchanged, with no encoding applied here. Each setter returns `*this` so calls can
// be chained.
struct XmSample {
  std::string name;
  // When set, this value goes into the header in place of `data.size()`, so a header can claim
  // more or fewer bytes than are stored.
  std::optional<uint32_t> length;  // by default the size of `data`
  uint32_t loop_start = 0;
  uint32_t loop_length = 0;
  uint8_t volume = 64;
  int8_t finetune = 0;
  uint8_t type = 0;  // loop bits, 0x10 16-bit, 0x20 stereo
  uint8_t pan = 128;
  int8_t relative_note = 0;
  uint8_t mark = 0;  // 0xAD: ADPCM
  std::vector<uint8_t> data;  // the stored bytes

  XmSample& Name(std::string v) { name = std::move(v); return *this; }
  XmSample& Length(uint32_t v) { length = v; return *this; }
  XmSample& Loop(uint32_t start, uint32_t length_bytes, uint8_t kind = 1) {
    loop_start = start;
    loop_length = length_bytes;
    // Only the two low bits are replaced and the others kept. For example, `type` 0x10 with
    // `Loop(0, 8)` becomes 0x11, and with kind 2 it becomes 0x12.
    type = static_cast<uint8_t>((type & ~3) | kind);
    return *this;
  }
  XmSample& Volume(uint8_t v) { volume = v; return *this; }
  XmSample& Finetune(int8_t v) { finetune = v; return *this; }
  XmSample& Type(uint8_t v) { type = v; return *this; }
  XmSample& Pan(uint8_t v) { pan = v; return *this; }
  XmSample& Relative(int8_t v) { relative_note = v; return *this; }
  XmSample& Mark(uint8_t v) { mark = v; return *this; }
  XmSample& Data(std::vector<uint8_t> v) { data = std::move(v); return *this; }
};

struct XmInstrument {
  std::string name;
  std::vector<XmSample> samples;
  // Written as raw bytes after the sample header size. It starts zeroed, so every note maps to
  // sample 0 until `Map` changes it.
  std::array<uint8_t, 96> keyboard{};
  uint8_t volume_envelope = 0;  // flags: 1 on
  uint8_t pan_envelope = 0;
  uint8_t vibrato_depth = 0;
  uint8_t vibrato_rate = 0;
  uint16_t fadeout = 0;
  // Besides being stored as the header size, this is the number of fixed-part bytes written. With
  // 29, the bytes from offset 29 on are cut off, which leaves the size, name, the 0 byte and the
  // sample count.
  std::optional<uint32_t> size;  // S; by default 263 with samples, 29 without
  // Volume envelope points (tick, value) and point numbers.
  std::vector<std::pair<uint16_t, uint16_t>> volume_points;
  uint8_t volume_sustain = 0, volume_loop_start = 0, volume_loop_end = 0;
  std::vector<std::pair<uint16_t, uint16_t>> pan_points;  // no sustain or loop

  XmInstrument& Name(std::string v) { name = std::move(v); return *this; }
  XmInstrument& Sample(XmSample s) { samples.push_back(std::move(s)); return *this; }
  // Notes from..to (1-based, inclusive) play sample `index`.
  XmInstrument& Map(int from, int to, uint8_t index) {
    // `from` and `to` must lie in 1..96, since `std::array` indexing is not checked. For example,
    // `Map(1, 12, 2)` sets `keyboard[0..11]` to 2.
    for (int n = from; n <= to; ++n) keyboard[static_cast<size_t>(n - 1)] = index;
    return *this;
  }
  XmInstrument& Envelopes(uint8_t volume, uint8_t pan) {
    // Sets only the flag bytes; the point lists stay as they are.
    volume_envelope = volume;
    pan_envelope = pan;
    return *this;
  }
  // A volume envelope: flags 1 on, 2 sustain, 4 loop.
  XmInstrument& VolumeEnvelope(std::vector<std::pair<uint16_t, uint16_t>> points, uint8_t flags,
                               uint8_t sustain = 0, uint8_t loop_start = 0, uint8_t loop_end = 0) {
    // `AppendInstrument` stores at most the first 12 points, at offset 129 with 4 bytes each, and
    // writes `points.size()` to offset 225.
    volume_points = std::move(points);
    volume_envelope = flags;
    volume_sustain = sustain;
    volume_loop_start = loop_start;
    volume_loop_end = loop_end;
    return *this;
  }
  XmInstrument& Vibrato(uint8_t depth, uint8_t rate) {
    vibrato_depth = depth;
    vibrato_rate = rate;
    return *this;
  }
  XmInstrument& Fadeout(uint16_t v) { fadeout = v; return *this; }
  XmInstrument& Size(uint32_t v) { size = v; return *this; }
};

// One cell in its packed form: only the fields that are not 0.
inline std::vector<uint8_t> XmCell(uint8_t note, uint8_t instrument = 0, uint8_t volume = 0,
                                   uint8_t effect = 0, uint8_t param = 0) {
  // Bit i of the lead byte marks field i as present. For example, `XmCell(49, 1)` gives {0x83, 49,
  // 1}, and all zeros gives {0x80} alone, the same empty cell that `XmPattern::Cells` fills in.
  const uint8_t fields[5] = {note, instrument, volume, effect, param};
  std::vector<uint8_t> out{0x80};
  for (int i = 0; i < 5; ++i) {
    if (fields[i] != 0) {
      out[0] = static_cast<uint8_t>(out[0] | 1 << i);
      out.push_back(fields[i]);
    }
  }
  return out;
}

// The same cell unpacked: the note byte and the four others.
inline std::vector<uint8_t> XmFullCell(uint8_t note, uint8_t instrument, uint8_t volume,
                                       uint8_t effect, uint8_t param) {
  // Five bytes with no flag byte in front of them.
  return {note, instrument, volume, effect, param};
}

struct XmPattern {
  int rows = 64;
  // Copied as is after the pattern header, and its size goes into the 16-bit packed size field.
  std::vector<uint8_t> packed;  // empty: packed size 0
  std::optional<uint32_t> header_length;

  // Cells given row by row, every channel of a row: rows[r][ch]. Rows not
  // given are empty.
  static XmPattern Cells(int channels, const std::vector<std::vector<std::vector<uint8_t>>>& cells,
                         int rows = 64) {
    XmPattern p;
    p.rows = rows;
    for (int r = 0; r < rows; ++r) {
      for (int ch = 0; ch < channels; ++ch) {
        // A missing row or a short row makes the missing cells empty. For example, 2 channels,
        // `cells = {{XmCell(49,1)}}` and `rows = 2` give 0x83 49 1, then 0x80 three times.
        const bool given = static_cast<size_t>(r) < cells.size() &&
                           static_cast<size_t>(ch) < cells[static_cast<size_t>(r)].size();
        const std::vector<uint8_t> cell =
            given ? cells[static_cast<size_t>(r)][static_cast<size_t>(ch)] : std::vector<uint8_t>{0x80};
        p.packed.insert(p.packed.end(), cell.begin(), cell.end());
      }
    }
    return p;
  }
};

struct Xm {
  std::string title = "Test song";
  std::string tracker = "FastTracker v2.00";
  std::string signature = "Extended Module: ";
  uint16_t version = 0x0104;
  // This value also sets the order table length, `h - 20` bytes. Orders past that length are
  // dropped, and `h` below 20 gives no table.
  std::optional<uint32_t> header_size;  // by default 276 (20 + 256 orders)
  std::optional<uint16_t> song_length;  // by default orders.size()
  uint16_t restart = 0;
  uint16_t channels = 4;
  uint16_t flags = 1;  // linear frequencies
  uint16_t speed = 6;
  uint16_t bpm = 125;
  std::vector<uint8_t> orders{0};
  std::vector<XmPattern> patterns{XmPattern{}};
  std::vector<XmInstrument> instruments;
  std::optional<uint16_t> pattern_count, instrument_count;  // header overrides
  std::vector<uint8_t> trailer;  // behind the sample data

  std::vector<uint8_t> Build() const {
    Bytes b;
    b.At(0).Text(signature).Text(title, 20).U8(0x1A).Text(tracker, 20).U16LE(version);
    const uint32_t h = header_size.value_or(276);
    b.U32LE(h);
    b.U16LE(song_length.value_or(static_cast<uint16_t>(orders.size()))).U16LE(restart);
    b.U16LE(channels);
    b.U16LE(pattern_count.value_or(static_cast<uint16_t>(patterns.size())));
    b.U16LE(instrument_count.value_or(static_cast<uint16_t>(instruments.size())));
    b.U16LE(flags).U16LE(speed).U16LE(bpm);
    // The default of 276 gives 256 bytes, zero-filled after the orders.
    std::vector<uint8_t> table(h >= 20 ? h - 20 : 0, 0);
    for (size_t k = 0; k < orders.size() && k < table.size(); ++k) table[k] = orders[k];
    b.Raw(table);
    // Below 0x0104, all instrument headers are written first without data, then the patterns, then
    // all sample data in instrument order. Otherwise the patterns come first and each instrument
    // is followed by its own data.
    const bool old = version < 0x0104;
    if (old) {
      for (const XmInstrument& ins : instruments) AppendInstrument(b, ins, false);
      for (const XmPattern& p : patterns) AppendPattern(b, p);
      for (const XmInstrument& ins : instruments) {
        for (const XmSample& s : ins.samples) b.Raw(s.data);
      }
    } else {
      for (const XmPattern& p : patterns) AppendPattern(b, p);
      for (const XmInstrument& ins : instruments) AppendInstrument(b, ins, true);
    }
    // Written after everything else, so readers see it past the last sample.
    b.Raw(trailer);
    return b.data();
  }

 private:
  void AppendPattern(Bytes& b, const XmPattern& p) const {
    // Only version 0x0102 stores the row count as `rows - 1` in one byte, with a default header
    // length of 8 instead of 9.
    const bool one_byte_rows = version == 0x0102;
    const size_t at = b.size();
    const uint32_t length = p.header_length.value_or(one_byte_rows ? 8 : 9);
    b.At(at).U32LE(length).U8(0);
    if (one_byte_rows) {
      b.U8(static_cast<unsigned>(p.rows - 1));
    } else {
      b.U16LE(static_cast<unsigned>(p.rows));
    }
    b.U16LE(static_cast<unsigned>(p.packed.size()));
    // The packed data is placed at `at + length` whatever fields came before it, so
    // `header_length` moves it relative to those fields.
    b.At(at + length).Raw(p.packed);
  }

  static void AppendInstrument(Bytes& b, const XmInstrument& ins, bool with_data) {
    const size_t at = b.size();
    const uint32_t size = ins.size.value_or(ins.samples.empty() ? 29 : 263);
    // All 263 bytes are laid out at their fixed offsets first, and any offset not set stays 0.
    Bytes fields(263);
    fields.At(0).U32LE(size).Text(ins.name, 22).U8(0).U16LE(static_cast<unsigned>(ins.samples.size()));
    // 40 is the sample header length, matching the 4+4+4+1+1+1+1+1+1+22 bytes the loop at the end
    // writes for each sample.
    fields.U32LE(40).Raw(ins.keyboard);
    for (size_t k = 0; k < ins.volume_points.size() && k < 12; ++k) {
      fields.At(129 + 4 * k).U16LE(ins.volume_points[k].first).U16LE(ins.volume_points[k].second);
    }
    for (size_t k = 0; k < ins.pan_points.size() && k < 12; ++k) {
      fields.At(177 + 4 * k).U16LE(ins.pan_points[k].first).U16LE(ins.pan_points[k].second);
    }
    fields.At(225).U8(static_cast<unsigned>(ins.volume_points.size()));
    fields.U8(static_cast<unsigned>(ins.pan_points.size()));
    fields.At(227).U8(ins.volume_sustain).U8(ins.volume_loop_start).U8(ins.volume_loop_end);
    fields.At(233).U8(ins.volume_envelope).U8(ins.pan_envelope);
    fields.At(237).U8(ins.vibrato_depth).U8(ins.vibrato_rate).U16LE(ins.fadeout);
    // Trims or zero-pads the fixed part to `size`, so a `size` above 263 adds zeros and a smaller
    // one drops the later fields.
    fields.data().resize(size, 0);
    b.At(at).Raw(fields.data());
    for (const XmSample& s : ins.samples) {
      b.U32LE(s.length.value_or(static_cast<uint32_t>(s.data.size())));
      b.U32LE(s.loop_start).U32LE(s.loop_length).U8(s.volume);
      b.U8(static_cast<uint8_t>(s.finetune)).U8(s.type).U8(s.pan);
      b.U8(static_cast<uint8_t>(s.relative_note)).U8(s.mark).Text(s.name, 22);
    }
    if (with_data) {
      // False only on the old layout path, where `Build` writes all the data after the patterns.
      for (const XmSample& s : ins.samples) b.Raw(s.data);
    }
  }
};

}  // namespace vrk::test
