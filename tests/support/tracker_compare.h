// Checks shared by the tests of the note-numbered tracker converters (STM,
// MTM): pattern bytes as written, truncation sweeps, and cell-by-cell
// comparison of a conversion with libxmp's read of the same module.
#pragma once

#include <gtest/gtest.h>
#include <xmp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "test_util.h"
#include "vrk/effects.h"
#include "vrk/reader.h"
#include "xmp_reference.h"

namespace vrk::test::tracker {

// The bytes of pattern p as written, length field included.
inline std::vector<uint8_t> PatternBytes(const Converted& r, size_t p) {
  const VrkPattern& pattern = r.file.patterns.at(p);
  return std::vector<uint8_t>(r.vrk.begin() + pattern.offset,
                              r.vrk.begin() + pattern.offset + pattern.length);
}

// A 64-row pattern whose row 0 holds `row0` (events without the row end)
// and whose other rows are empty.
inline std::vector<uint8_t> OneRowPattern(const std::vector<uint8_t>& row0) {
  const size_t size = 2 + row0.size() + 64;
  std::vector<uint8_t> bytes(size, 0);
  bytes[0] = static_cast<uint8_t>(size);
  bytes[1] = static_cast<uint8_t>(size >> 8);
  std::copy(row0.begin(), row0.end(), bytes.begin() + 2);
  return bytes;
}

// libxmp numbers notes from 1 (C of its octave 0); the VRK note byte of
// octave O and semitone s is its note 12 * (O + 1) + s + 1. The mark bit
// does not change the pitch.
inline int XmpNoteOf(uint8_t vrk_note) {
  const int v = (vrk_note - 1) & 0x7F;
  return 12 * ((v >> 4) + 1) + (v & 0x0F) + 1;
}

// A VRK file written out by hand, field by field at the offsets of the
// format, without the converter's records: the header, then the sections
// appended in the order the test gives.
struct HandWrittenVrk {
  std::string title;
  std::vector<uint8_t> pans;  // PanMap from channel 0; the rest 255
  unsigned master_volume = 64, tempo = 6, bpm = 125, source_format = 1;
  uint32_t order_at = 0, pattern_at = 0, sample_headers_at = 0, sample_data_at = 0;
  uint32_t message_at = 0, message_length = 0;
  unsigned order_max = 0, pattern_max = 0, sample_max = 0;
  Bytes body;  // everything behind the header

  struct Sample {
    std::string name, file_name;
    uint32_t length, loop_start, loop_end;
    unsigned flags, rate, volume, pan;
  };
  void AddSampleHeader(const Sample& s) {
    body.Text(s.name, 32).Text(s.file_name, 12).U8(0).U32LE(s.length).U32LE(s.loop_start);
    body.U32LE(s.loop_end).U8(s.flags).U16LE(s.rate).U8(s.volume).U8(s.pan);
  }

  std::vector<uint8_t> Build() const {
    Bytes b;
    b.At(0).Text("VRK").U8(0xFE).Text(title, 32).Text("Unknown", 32);
    b.U8(0x0D).U8(0x0A).U8(0x1A).Text("QTWL").U8(1).U8(0).U16LE(0).U8(0).U8(98);
    for (size_t ch = 0; ch < 32; ++ch) b.U8(ch < pans.size() ? pans[ch] : 255);
    b.U8(master_volume).U8(tempo).U8(bpm).U16LE(source_format);
    b.U32LE(order_at).U8(order_max).U32LE(pattern_at).U8(pattern_max);
    b.U32LE(sample_headers_at).U32LE(sample_data_at).U8(sample_max);
    b.U32LE(message_at).U32LE(message_length).Fill(12, 0);
    b.Raw(body.data());
    return b.data();
  }
};

// libxmp's read of a module built in memory (through a file of that name).
inline XmpModule LoadBytesWithXmp(std::span<const uint8_t> module, const std::string& name) {
  TempDir dir;
  WriteFileBytes(dir / name, module);
  return LoadWithXmp(dir / name);
}

// The orders that name one of the `stored` patterns of the source. libxmp
// leaves out an order naming a pattern the file does not hold; a conversion
// points it at the empty pattern added behind the stored ones.
inline std::vector<int> OrdersOfStoredPatterns(std::span<const uint8_t> orders, int stored) {
  std::vector<int> kept;
  for (uint8_t order : orders) {
    if (order < stored) kept.push_back(order);
  }
  return kept;
}

struct CellRules {
  // Compare the set-volume entry of the second slot with libxmp's volume
  // column.
  bool volumes = false;
  // The source drops the instrument of a cell without a note, which libxmp
  // keeps: compare instruments only where either side has one with a note.
  bool instrument_needs_note = false;
};

// Notes, instruments (and volumes) of the first `stored` patterns, cell by
// cell over `channels` channels, and the number of notes per pattern.
inline void ExpectCellsAgree(const VrkFile& file, const XmpModule& xmp, int stored,
                             size_t channels, CellRules rules) {
  ASSERT_LE(static_cast<size_t>(stored), file.patterns.size());
  ASSERT_LE(static_cast<size_t>(stored), xmp.events.size());
  for (size_t p = 0; p < static_cast<size_t>(stored); ++p) {
    SCOPED_TRACE(testing::Message() << "pattern " << p);
    const VrkPattern& pattern = file.patterns[p];
    ASSERT_EQ(pattern.rows.size(), 64u);
    int notes = 0;
    for (size_t row = 0; row < 64; ++row) {
      std::vector<const PatternEvent*> by_channel(32, nullptr);
      for (const PatternEvent& e : pattern.rows[row].events) {
        ASSERT_LT(e.channel, channels);
        by_channel[e.channel] = &e;
      }
      for (size_t ch = 0; ch < channels; ++ch) {
        SCOPED_TRACE(testing::Message() << "row " << row << " ch " << ch);
        const XmpEvent& x = xmp.events[p].at(row).at(ch);
        const PatternEvent* e = by_channel[ch];
        const int note = e && e->has_note ? e->note : 0;
        const int instrument = e && e->has_note ? e->instrument : 0;
        notes += note != 0;
        EXPECT_EQ(note == 0 ? 0 : XmpNoteOf(static_cast<uint8_t>(note)), x.note);
        if (!rules.instrument_needs_note || x.note != 0 || instrument != 0) {
          EXPECT_EQ(instrument, x.ins);
        }
        if (rules.volumes) {
          int volume = 0;  // libxmp: volume + 1, 0 for none
          for (int k = 0; e && k < e->effect_count; ++k) {
            const EffectEntry& entry = e->effects[k];
            if (entry.second_slot && entry.code == effect::kSetVolume) volume = entry.param + 1;
          }
          EXPECT_EQ(volume, x.vol);
        }
      }
    }
    EXPECT_EQ(notes, xmp.NoteCount(p));
  }
}

// Converts every prefix of `module` up to `dense_until` bytes, then every
// `step`-th: each must give a valid file (Convert checks it) or stop with
// one "Error: " line.
inline void ExpectTruncationsAreClean(const std::vector<uint8_t>& module,
                                      const std::function<void(Conversion&)>& converter,
                                      size_t dense_until, size_t step) {
  for (size_t size = 0; size < module.size(); size += size < dense_until ? 1 : step) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    Converted r = Convert(std::span<const uint8_t>(module.data(), size), converter);
    if (!r.ok) {
      EXPECT_EQ(r.fatal.rfind("Error: ", 0), 0u) << r.fatal;
    }
  }
}

// The sample data as libxmp holds it after loading: signed 8-bit bytes, cut
// at the loop end of a looping sample (libxmp rewrites the bytes behind a
// loop for its interpolation). No entry for a sample whose data libxmp does
// not keep, or a 16-bit one; nothing when libxmp cannot load the file.
inline std::vector<std::optional<std::vector<uint8_t>>> XmpSampleData(const std::string& path) {
  std::vector<std::optional<std::vector<uint8_t>>> samples;
  xmp_context ctx = xmp_create_context();
  if (xmp_load_module(ctx, const_cast<char*>(path.c_str())) == 0) {
    xmp_module_info info{};
    xmp_get_module_info(ctx, &info);
    for (int i = 0; i < info.mod->smp; ++i) {
      const xmp_sample& s = info.mod->xxs[i];
      if (s.data == nullptr || (s.flg & XMP_SAMPLE_16BIT)) {
        samples.emplace_back();
        continue;
      }
      const int end = (s.flg & XMP_SAMPLE_LOOP) ? std::min(s.lpe, s.len) : s.len;
      samples.emplace_back(std::vector<uint8_t>(s.data, s.data + std::max(end, 0)));
    }
    xmp_release_module(ctx);
  }
  xmp_free_context(ctx);
  return samples;
}

// The data of every sample of a conversion, turned back into signed form,
// against libxmp's, as far as libxmp keeps it. Samples whose `skip` entry is
// set are left out. At least one sample must have been compared.
inline void ExpectSampleDataAgrees(const Converted& r, const std::string& path,
                                   const std::vector<bool>& skip = {}) {
  const auto xmp = XmpSampleData(path);
  ASSERT_GE(xmp.size(), r.file.samples.size());
  int compared = 0;
  for (size_t i = 0; i < r.file.samples.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "sample " << i);
    if (!xmp[i] || (i < skip.size() && skip[i])) continue;
    const std::vector<uint8_t>& want = *xmp[i];
    const uint32_t at = r.file.sample_data_at[i];
    ASSERT_LE(want.size(), r.file.samples[i].Length);
    std::vector<uint8_t> data(r.vrk.begin() + at, r.vrk.begin() + at + want.size());
    for (uint8_t& b : data) b ^= 0x80;
    const auto diff = std::mismatch(data.begin(), data.end(), want.begin());
    EXPECT_TRUE(data == want) << "sample data differs at byte " << (diff.first - data.begin());
    compared += !want.empty();
  }
  EXPECT_GT(compared, 0);
}

// Runs the tovrk program on a module file: it must exit 0, say so, and
// write the same file as the conversion in memory.
inline void ExpectProgramWrites(const std::string& module_path, const std::vector<uint8_t>& vrk) {
  TempDir dir;
  const std::string output = dir / "out.vrk";
  const CommandResult run = RunCommand({TovrkExe(), module_path, output});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Conversion complete!"), std::string::npos) << run.out;
  EXPECT_EQ(ReadFileBytes(output), vrk);
}

}  // namespace vrk::test::tracker
