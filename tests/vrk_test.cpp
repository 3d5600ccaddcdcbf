// The VRK layer: record layouts, pattern encoding, sample data, note bytes,
// and the reader that checks a file.
#include <gtest/gtest.h>

#include <stdexcept>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/byte_reader.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "test_util.h"
#include "vrk/effects.h"
#include "vrk/pattern.h"
#include "vrk/periods.h"
#include "vrk/reader.h"
#include "vrk/records.h"
#include "vrk/writer.h"

namespace vrk {
namespace {

// Tests the VRK layer by comparing exact bytes. Header and sample-header records are serialized,
// read back at fixed offsets with a small little-endian 32-bit helper, and parsed again to the
// same bytes. Pattern-encoder tests build events, close rows and compare what Finish returns with
// byte lists that start with a two-byte little-endian total length. Sample-data tests run the
// writer over in-memory sources and sinks and work out the expected bytes for each coding.
// BuildValidVrk writes a small complete file through the writer. The reader tests parse that file,
// then damage single bytes and expect a VrkFormatError whose text names the damaged part.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

TEST(VrkRecords, HeaderFieldsAtTheirOffsets) {
  VrkHeader h;
  SetText(h.SongTitle, "Title");
  SetText(h.SongMusician, kUnknownMusician);
  for (int i = 0; i < 32; ++i) h.PanMap[i] = static_cast<uint8_t>(i);
  h.MasterVolume = 64;
  h.Tempo = 6;
  h.Bpm = 125;
  h.SourceFormat = 0x0203;
  h.OrderOffset = 0x11223344;
  h.OrderMax = 0xA1;
  h.PatternOffset = 0x55667788;
  h.PatternMax = 0xA2;
  h.SampleHeaderOffset = 0x01020304;
  h.SampleDataOffset = 0x05060708;
  h.SampleMax = 0xA3;
  h.MessageOffset = 0x090A0B0C;
  h.MessageLength = 0x0D0E0F10;
  auto b = h.Serialize();
  // 157 bytes is the fixed record size, and the later Parse takes a fixed-extent span of exactly
  // that size.
  ASSERT_EQ(b.size(), 157u);
  // Nothing set on h supplies these four bytes, so Serialize writes this signature itself.
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 4), (std::vector<uint8_t>{'V', 'R', 'K', 0xFE}));
  EXPECT_EQ(std::string(b.begin() + 4, b.begin() + 9), "Title");
  // SetText wrote five characters into a wider field, and the byte after them is zero, so the
  // field is padded with NULs rather than blanks.
  EXPECT_EQ(b[9], 0);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 43), "Unknown");
  EXPECT_EQ(b[43], 0);
  // A second fixed signature at bytes 68 to 74, also written by Serialize whatever fields are set.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 68, b.begin() + 75),
            (std::vector<uint8_t>{0x0D, 0x0A, 0x1A, 'Q', 'T', 'W', 'L'}));
  EXPECT_EQ(b[75], 1);   // format major
  EXPECT_EQ(b[76], 0);   // format minor
  EXPECT_EQ(b[77], 0);   // converter id
  EXPECT_EQ(b[78], 0);
  EXPECT_EQ(b[79], 0);   // converter 0.98
  EXPECT_EQ(b[80], 98);
  EXPECT_EQ(b[81], 0);
  // PanMap starts at byte 81, as the damage case that writes byte 81 + 1 also assumes, so byte 112
  // is PanMap[31], which holds 31.
  EXPECT_EQ(b[112], 31);
  EXPECT_EQ(b[113], 64);
  EXPECT_EQ(b[114], 6);
  EXPECT_EQ(b[115], 125);
  // SourceFormat 0x0203 is stored low byte first.
  EXPECT_EQ(b[116], 0x03);
  EXPECT_EQ(b[117], 0x02);
  // The 32-bit fields sit at unaligned offsets with no gaps between them, so the record is packed
  // byte by byte up to byte 145.
  EXPECT_EQ(Le32(&b[118]), 0x11223344u);
  EXPECT_EQ(b[122], 0xA1);
  EXPECT_EQ(Le32(&b[123]), 0x55667788u);
  EXPECT_EQ(b[127], 0xA2);
  EXPECT_EQ(Le32(&b[128]), 0x01020304u);
  EXPECT_EQ(Le32(&b[132]), 0x05060708u);
  EXPECT_EQ(b[136], 0xA3);
  EXPECT_EQ(Le32(&b[137]), 0x090A0B0Cu);
  EXPECT_EQ(Le32(&b[141]), 0x0D0E0F10u);
  EXPECT_TRUE(std::all_of(b.begin() + 145, b.end(), [](uint8_t c) { return c == 0; }));

  // Parse followed by Serialize gives back all 157 bytes, including both signatures and the zero
  // tail.
  VrkHeader back = VrkHeader::Parse(std::span<const uint8_t, 157>(b));
  EXPECT_EQ(back.Serialize(), b);
}

TEST(VrkRecords, SampleHeaderFieldsAtTheirOffsets) {
  VrkSampleHeader s;
  SetText(s.Name, "Bass drum");
  SetText(s.FileName, "BD.SMP");
  s.Length = 0x01020304;
  s.LoopStart = 0x05060708;
  s.LoopEnd = 0x090A0B0C;
  s.Flags = 0x25;
  s.C4Rate = 8363;
  s.Volume = 64;
  s.Pan = 255;
  auto b = s.Serialize();
  ASSERT_EQ(b.size(), 62u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 9), "Bass drum");
  EXPECT_EQ(b[9], 0);
  EXPECT_EQ(std::string(b.begin() + 32, b.begin() + 38), "BD.SMP");
  // Length starts at byte 45, so the file-name field covers bytes 32 to 44, and its last byte is
  // checked to be zero.
  EXPECT_EQ(b[44], 0);
  EXPECT_EQ(Le32(&b[45]), 0x01020304u);
  EXPECT_EQ(Le32(&b[49]), 0x05060708u);
  EXPECT_EQ(Le32(&b[53]), 0x090A0B0Cu);
  EXPECT_EQ(b[57], 0x25);
  // C4Rate is stored as a 16-bit little-endian value.
  EXPECT_EQ(b[58] | b[59] << 8, 8363);
  EXPECT_EQ(b[60], 64);
  EXPECT_EQ(b[61], 255);
  EXPECT_EQ(VrkSampleHeader::Parse(std::span<const uint8_t, 62>(b)).Serialize(), b);
}

TEST(VrkRecords, TitleTextStopsAtNulOrDropsTrailingBlanks) {
  struct Case { std::string field; std::string text; };
  // A NUL ends the text even when bytes follow it. Without a NUL, trailing blanks are cut and
  // inner blanks stay. A leading NUL or an all-blank field gives empty text.
  for (const Case& c : std::vector<Case>{
           {std::string("ab c\0xy  ", 9), "ab c"},
           {"song  title  ", "song  title"},
           {std::string("\0abc", 4), ""},
           {"     ", ""},
       }) {
    // The std::string length constructor kept the embedded NULs, so the span covers the whole
    // field and not just the bytes before the first NUL.
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.field.data()), c.field.size());
    auto text = TitleText(bytes);
    EXPECT_EQ(std::string(text.begin(), text.end()), c.text) << c.field;
  }
}

TEST(PatternEncoder, EncodesTheExampleEvent) {
  // Channel 2, period 428, sample 1, set volume 64.
  PatternEncoder encoder;
  PatternEvent event;
  event.channel = 2;
  // PeriodToNote(428) is 0x41, as the periods test checks, so the event carries note 0x41 with
  // sample 1.
  event.SetNote(PeriodToNote(428), 1);
  event.AddEffect(effect::kSetVolume, 64);
  encoder.Add(event);
  encoder.EndRow();
  auto bytes = encoder.Finish();
  // Traced: 8,0 is the total length, counting its own two bytes. 0x62 is channel 2 plus flag 0x20
  // (note and instrument present) and flag 0x40 (effect present). Then note 0x41, sample 1, effect
  // code 0x0C with parameter 0x40, and the final 0 ends the row.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
            (std::vector<uint8_t>{8, 0, 0x62, 0x41, 0x01, 0x0C, 0x40, 0x00}));
  // MaxChannelUsed is one more than the highest channel written, so channel 2 gives 3.
  EXPECT_EQ(encoder.MaxChannelUsed(), 3);
}

TEST(PatternEncoder, EventForms) {
  struct Case {
    const char* what;
    PatternEvent event;
    std::vector<uint8_t> bytes;  // the event's bytes, without the row end
  };
  PatternEvent instrument_only;
  instrument_only.channel = 1;
  // Note 0 with instrument 3 is still stored under the 0x20 flag, with a zero note byte.
  instrument_only.SetNote(0, 3);
  PatternEvent effect_only;
  effect_only.channel = 0;
  effect_only.AddEffect(effect::kTonePortamento, 0x10);
  PatternEvent two_slots;
  two_slots.channel = 31;
  // MarkNote sets the top bit, so 0x41 is written as 0xC1.
  two_slots.SetNote(MarkNote(0x41), 2);
  two_slots.AddEffect(effect::kSetVolume, 40);
  // With the third argument true, the entry goes to the second slot and is written as 0x40 plus
  // its code, here 0x43. The first entry gains the follow bit 0x20, so 0x0C becomes 0x2C.
  two_slots.AddEffect(effect::kTonePortamento, 5, true);
  // An event with no note and no effect writes no bytes, not even a channel byte.
  PatternEvent nothing;
  nothing.channel = 4;
  for (const Case& c : std::vector<Case>{
           {"instrument without note", instrument_only, {0x21, 0, 3}},
           {"effect without note", effect_only, {0x40, 3, 0x10}},
           {"two slots with follow bit", two_slots, {0x7F, 0xC1, 2, 0x2C, 40, 0x43, 5}},
           {"empty event stores nothing", nothing, {}},
       }) {
    SCOPED_TRACE(c.what);
    PatternEncoder encoder;
    encoder.Add(c.event);
    encoder.EndRow();
    auto bytes = encoder.Finish();
    // The 3 counts the two length bytes and the row-end zero. These patterns are short, so the
    // high length byte is 0.
    std::vector<uint8_t> expected = {static_cast<uint8_t>(c.bytes.size() + 3), 0};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    expected.push_back(0);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
  }
}

TEST(PatternEncoder, AThirdEffectEntryIsNeverStoredAndTheEventIsRefused) {
  PatternEvent event;
  event.AddEffect(effect::kSetVolume, 40);
  event.AddEffect(effect::kTonePortamento, 5, true);
  const PatternEvent two = event;
  // A third entry does not replace either stored entry, as the checks below show.
  event.AddEffect(effect::kVibrato, 1);
  EXPECT_EQ(event.effects[0].code, two.effects[0].code);
  EXPECT_EQ(event.effects[1].code, two.effects[1].code);
  EXPECT_EQ(event.effects[1].param, two.effects[1].param);
  PatternEncoder encoder;
  // The stored entries equal those of two, yet Add throws, so the refused third AddEffect leaves
  // state in the event beyond its first two entries.
  EXPECT_THROW(encoder.Add(event), std::logic_error);
}

TEST(PatternEncoder, EmptyPatternOf64RowsIs66Bytes) {
  PatternEncoder encoder;
  // A row with no events costs one zero byte, so 64 rows plus the two length bytes make 66.
  for (int r = 0; r < 64; ++r) encoder.EndRow();
  auto bytes = encoder.Finish();
  std::vector<uint8_t> expected(66, 0);
  expected[0] = 66;
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
  // EmptyPattern builds the same bytes without an encoder.
  EXPECT_EQ(PatternEncoder::EmptyPattern(64), expected);
  EXPECT_EQ(encoder.MaxChannelUsed(), 0);
}

TEST(PatternEncoder, LengthFieldLimit) {
  // 0xFFFD empty rows and the two length bytes fill the 16-bit length
  // exactly; one row more cannot be stored. The fatal error comes from
  // Finish, however many rows were added beyond the limit, and the encoder
  // then starts the next pattern afresh.
  PatternEncoder encoder;
  for (int r = 0; r < 0xFFFD; ++r) encoder.EndRow();
  auto fits = encoder.Finish();
  // 0xFFFD row ends plus the two length bytes give 0xFFFF, the largest value the 16-bit field
  // holds.
  ASSERT_EQ(fits.size(), 0xFFFFu);
  EXPECT_EQ(fits[0], 0xFF);
  EXPECT_EQ(fits[1], 0xFF);

  // The same encoder is reused after a successful Finish, and it stays in use after each failed
  // one.
  for (int extra : {1, 200000}) {
    SCOPED_TRACE(extra);
    // 200000 extra rows go well past what a 16-bit count can hold, and Finish still reports the
    // error.
    for (int r = 0; r < 0xFFFD + extra; ++r) encoder.EndRow();
    try {
      encoder.Finish();
      ADD_FAILURE() << "a pattern past the length field was finished";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "Error: Pattern too large for the VRK format!");
    }
    // After the failed Finish, one row gives the 3-byte one-row empty pattern, so the rejected
    // rows were dropped.
    encoder.EndRow();
    auto next = encoder.Finish();
    EXPECT_EQ(std::vector<uint8_t>(next.begin(), next.end()), PatternEncoder::EmptyPattern(1));
  }
}

TEST(PatternEncoder, RejectsWhatTheLayoutCannotHold) {
  PatternEncoder encoder;
  PatternEvent same_slot;
  same_slot.AddEffect(effect::kSetVolume, 1);
  same_slot.AddEffect(effect::kSetSpeed, 2);
  // Neither entry passed true, so both would go in the first slot.
  EXPECT_THROW(encoder.Add(same_slot), std::logic_error);
  PatternEvent bad_channel;
  bad_channel.channel = 32;
  bad_channel.SetNote(1, 1);
  // The channel byte keeps bits 0x20 and 0x40 for flags, and channel 31 already fills the low five
  // bits (0x7F in the event-forms test), so 32 cannot be stored.
  EXPECT_THROW(encoder.Add(bad_channel), std::logic_error);
  // Codes 0 and 17 are also refused when the reader finds them in a file.
  for (uint8_t code : std::vector<uint8_t>{0, 17, 20, 29, 32}) {
    PatternEvent bad_code;
    bad_code.AddEffect(code, 0);
    EXPECT_THROW(encoder.Add(bad_code), std::logic_error) << int(code);
  }
}

TEST(SampleData, FlipSignBits) {
  std::vector<uint8_t> data = {0x00, 0x7F, 0x80, 0xFF};
  FlipSignBits(data);
  // XOR with 0x80 maps signed bytes onto unsigned ones: 0x00 becomes 0x80 and 0xFF becomes 0x7F.
  EXPECT_EQ(data, (std::vector<uint8_t>{0x80, 0xFF, 0x00, 0x7F}));
  // Every length and alignment around the eight-byte steps.
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t length = 0; length < 40; ++length) {
      std::vector<uint8_t> bytes(48);
      // Multiplying by 37 gives varied bytes, so any write outside the subspan shows up as a
      // change.
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37);
      std::vector<uint8_t> before = bytes;
      FlipSignBits(std::span<uint8_t>(bytes).subspan(offset, length));
      for (size_t i = 0; i < bytes.size(); ++i) {
        bool inside = i >= offset && i < offset + length;
        ASSERT_EQ(bytes[i], inside ? before[i] ^ 0x80 : before[i]) << offset << " " << length;
      }
    }
  }
  std::vector<uint8_t> none;
  // An empty span is accepted and changes nothing.
  FlipSignBits(none);
  EXPECT_TRUE(none.empty());
}

TEST(SampleData, FlipSignBits16FlipsOnlyTheHighByte) {
  // -32768, 32767, -1, 0 as little-endian signed values.
  std::vector<uint8_t> data = {0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF, 0x00, 0x00};
  // Only the odd-index bytes, which are the high bytes of the little-endian pairs, get 0x80
  // flipped. For example, FF FF (-1) becomes FF 7F (32767).
  FlipSignBits16(data);
  // 0, 65535, 32767, 32768 unsigned.
  EXPECT_EQ(data, (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80}));
}

TEST(SampleData, MoveInChunksAndCutShortData) {
  struct Case {
    const char* what;
    size_t present;
    uint32_t length, loop_start, loop_end;
    SampleCoding coding;
    uint32_t want_length, want_loop_start, want_loop_end;
    bool warning;
  };
  // When fewer bytes are present than Length, Length is cut to the bytes read and loop points past
  // the end are clamped to it. For example, 20 asked with 10 present turns loop 5..18 into 5..10,
  // with a warning.
  for (const Case& c : std::vector<Case>{
           {"exact 16000", 16000, 16000, 0, 0, SampleCoding::kSigned8, 16000, 0, 0, false},
           {"16001 in two chunks", 16001, 16001, 10, 20, SampleCoding::kSigned8, 16001, 10, 20, false},
           {"ends early", 10, 20, 5, 18, SampleCoding::kCopy, 10, 5, 10, true},
           {"loop past the data", 40000, 50000, 45000, 49000, SampleCoding::kSigned16, 40000, 40000, 40000, true},
           // The running sum goes on across the chunk boundary at 16000.
           {"differences in three chunks", 40000, 40000, 0, 0, SampleCoding::kDelta8, 40000, 0, 0, false},
           {"differences that end early", 17000, 20000, 100, 19000, SampleCoding::kDelta8, 17000, 100, 17000, true},
       }) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> input(c.present);
    // Multiplying by 7 gives nonzero differences, so the running sum in the delta coding changes
    // on every byte.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7);
    MemorySource source(input);
    ByteReader in(source);
    MemorySink sink;
    VrkWriter writer(sink);
    StringTextOut out, err;
    Console console(out, err, false);
    // Two headers are written so that sample 1's record sits at 157 + 62, where the test can see
    // MoveSampleData rewrite it in the file.
    std::vector<VrkSampleHeader> headers(2);
    headers[1].Length = c.length;
    headers[1].LoopStart = c.loop_start;
    headers[1].LoopEnd = c.loop_end;
    writer.WriteSampleHeaders(headers);
    // The sample data goes directly after the records, at the position recorded here.
    uint32_t data_at = writer.Position();
    uint32_t moved = writer.MoveSampleData(in, console, 1, headers[1], c.coding);
    EXPECT_EQ(moved, c.want_length);
    EXPECT_EQ(headers[1].Length, c.want_length);
    EXPECT_EQ(headers[1].LoopStart, c.want_loop_start);
    EXPECT_EQ(headers[1].LoopEnd, c.want_loop_end);
    EXPECT_EQ(err.text(), c.warning ? "Warning: Sample data ends early!\n" : "");
    const auto& bytes = sink.bytes();
    // The file ends right after the moved bytes, so nothing past the cut length is written.
    ASSERT_EQ(bytes.size(), data_at + c.want_length);
    // The record in the file says what the header says now.
    auto record = std::span<const uint8_t>(bytes).subspan(157 + 62).first<62>();
    EXPECT_EQ(VrkSampleHeader::Parse(record).Length, c.want_length);
    uint8_t sum = 0;
    for (size_t i = 0; i < c.want_length; ++i) {
      // Expected bytes: Delta8 keeps a running byte sum and flips its sign bit, Signed8 flips
      // every byte, Signed16 flips only the odd bytes, and Copy leaves bytes unchanged.
      uint8_t expect = input[i];
      sum = static_cast<uint8_t>(sum + input[i]);
      if (c.coding == SampleCoding::kDelta8) expect = sum ^ 0x80;
      if (c.coding == SampleCoding::kSigned8) expect ^= 0x80;
      if (c.coding == SampleCoding::kSigned16 && i % 2 == 1) expect ^= 0x80;
      ASSERT_EQ(bytes[data_at + i], expect) << i;
    }
  }
}

TEST(SampleData, TrimSamplesKeepsInnerEmptiesAndNeverGoesBelowOne) {
  std::vector<VrkSampleHeader> headers(31);
  headers[3].Length = 100;
  SetText(headers[28].Name, "x");
  // The empty headers below index 28 do not lower the result, and a name alone is enough to keep
  // header 28.
  EXPECT_EQ(TrimSamples(headers), 28);
  std::vector<VrkSampleHeader> all_empty(31);
  // With no header in use the result is 30, and an empty span gives 0.
  EXPECT_EQ(TrimSamples(all_empty), 30);
  EXPECT_EQ(TrimSamples(std::span<const VrkSampleHeader>()), 0);
}

TEST(SampleData, PanMapMarksChannelsFromMaxUsed) {
  std::array<uint16_t, 32> pans{};
  for (int i = 0; i < 32; ++i) pans[i] = static_cast<uint16_t>(i % 16);
  // Every channel from the given count, 3, upward is set to 255. Below that, the map holds the pan
  // value, here i % 16.
  auto map = BuildPanMap(pans, 3);
  EXPECT_EQ(map[0], 0);
  EXPECT_EQ(map[2], 2);
  for (int i = 3; i < 32; ++i) EXPECT_EQ(map[i], 255) << i;
}

TEST(Periods, PeriodToNote) {
  struct Case { int period; uint8_t note; };
  // In a note byte the high nibble is the octave and the low nibble is the semitone plus one.
  // Periods beyond the table ends clamp to its first or last entry: 2000 gives 0x21 and 30 gives
  // 0x6C.
  for (const Case& c : std::vector<Case>{
           {428, 0x41}, {1712, 0x21}, {57, 0x6C}, {2000, 0x21}, {30, 0x6C},
           {832, 0x31},  // halfway between 856 and 808: the larger period wins
           {856, 0x31}, {808, 0x32}, {113, 0x5C}, {0x7FFF, 0x21},
       }) {
    EXPECT_EQ(PeriodToNote(c.period), c.note) << c.period;
  }
}

TEST(Periods, EveryPeriodMapsToTheFirstNearestEntry) {
  for (int period = 0; period <= 5000; ++period) {
    int best = 0;
    for (int i = 1; i < 60; ++i) {
      // The strict less-than keeps the earlier entry when two entries are equally near.
      if (std::abs(period - PeriodTable[i / 12][i % 12]) <
          std::abs(period - PeriodTable[best / 12][best % 12])) {
        best = i;
      }
    }
    // Entry i becomes octave i / 12 + 2 and semitone i % 12 + 1. For example, i = 24 gives 16 * 4
    // + 1 = 0x41, the note for 428.
    ASSERT_EQ(PeriodToNote(period), 16 * (best / 12 + 2) + best % 12 + 1) << period;
  }
}

TEST(Periods, NoteBytes) {
  // The mark is bit 0x80, but an empty note 0 stays 0.
  EXPECT_EQ(MarkNote(0x41), 0xC1);
  EXPECT_EQ(MarkNote(0), 0);
  EXPECT_TRUE(IsMarked(0xC1));
  EXPECT_FALSE(IsMarked(0x41));
  // NoteByte(octave, semitone) is octave * 16 + semitone + 1.
  EXPECT_EQ(NoteByte(4, 0), 0x41);
  EXPECT_EQ(NoteByte(7, 11), 0x7C);
  EXPECT_EQ(NoteByte(8, 3), 0x74);   // folded into octave 7, semitone kept
  // Octave 15 also folds into octave 7.
  EXPECT_EQ(NoteByte(15, 11), 0x7C);
  EXPECT_EQ(FinetuneRates[0], 8363);
  EXPECT_EQ(FinetuneRates[15], 8303);
  EXPECT_EQ(FinetuneRates[8], 7894);
}

// A small valid file built through the writer: two samples, three orders,
// two patterns, a message.
std::vector<uint8_t> BuildValidVrk() {
  MemorySink sink;
  VrkWriter writer(sink);
  VrkHeader h;
  SetText(h.SongTitle, "test");
  h.Tempo = 6;
  h.Bpm = 125;
  std::vector<VrkSampleHeader> samples(2);
  samples[0].Length = 4;
  samples[1].Length = 3;
  // Each offset is read from Position just before its part is written, so the header points to
  // where the data actually lands.
  h.SampleHeaderOffset = writer.Position();
  writer.WriteSampleHeaders(samples);
  // The Max fields hold the highest index, not the count: 2 samples give 1, 3 orders give 2, and 2
  // patterns give 1.
  h.SampleMax = 1;
  h.OrderOffset = writer.Position();
  writer.Write(std::vector<uint8_t>{0, 1, 0});
  h.OrderMax = 2;
  h.PatternOffset = writer.Position();
  PatternEncoder encoder;
  PatternEvent e;
  e.channel = 1;
  e.SetNote(0x41, 1);
  e.AddEffect(effect::kSetSpeed, 3);
  encoder.Add(e);
  encoder.EndRow();
  // The second EndRow adds an empty row, so this pattern has two rows.
  encoder.EndRow();
  writer.Write(encoder.Finish());
  writer.Write(PatternEncoder::EmptyPattern(64));
  h.PatternMax = 1;
  std::array<uint16_t, 32> pans{};
  // Channel 1 is the highest used, so channels 2 to 31 become 255. The reader rejects a used
  // channel that is marked 255.
  h.PanMap = BuildPanMap(pans, encoder.MaxChannelUsed());
  h.MessageOffset = writer.Position();
  writer.Write(std::vector<uint8_t>{'h', 'i'});
  h.MessageLength = 2;
  h.SampleDataOffset = writer.Position();
  // The 7 bytes match the sample lengths 4 + 3.
  writer.Write(std::vector<uint8_t>(7, 0x80));
  // The header is handed over only after every offset in it is known.
  writer.Finish(h);
  return sink.bytes();
}

TEST(VrkReader, ReadsAFileBuiltByTheWriter) {
  auto bytes = BuildValidVrk();
  VrkFile f = ReadVrk(bytes);
  EXPECT_EQ(f.samples.size(), 2u);
  EXPECT_EQ(f.orders, (std::vector<uint8_t>{0, 1, 0}));
  ASSERT_EQ(f.patterns.size(), 2u);
  EXPECT_EQ(f.patterns[0].rows.size(), 2u);
  EXPECT_EQ(f.patterns[1].rows.size(), 64u);
  ASSERT_EQ(f.patterns[0].rows[0].events.size(), 1u);
  EXPECT_EQ(f.patterns[0].rows[0].events[0].note, 0x41);
  EXPECT_EQ(f.max_channel_used, 2);
  EXPECT_EQ(f.message, (std::vector<uint8_t>{'h', 'i'}));
  // Sample 1's data starts right after sample 0's four bytes.
  EXPECT_EQ(f.sample_data_at[1], f.sample_data_at[0] + 4);
}

TEST(VrkReader, RejectsDamagedFiles) {
  const auto valid = BuildValidVrk();
  VrkFile f = ReadVrk(valid);
  // From this offset: two length bytes, then the channel byte, note, instrument, effect code and
  // parameter of the single event.
  uint32_t pattern0 = f.patterns[0].offset;
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* message;  // a part of the error text
  };
  // The damage: byte 3 is in the first signature, byte 71 is in the second, pop_back cuts sample
  // 1's data, order value 2 exceeds PatternMax 1, length 1 is shorter than the length field
  // itself, note byte 13 has semitone 12, byte 82 is PanMap[1], and byte 126 and byte 144 are the
  // high bytes of PatternOffset and MessageLength.
  std::vector<Case> cases = {
      {"short file", [](auto& b) { b.resize(100); }, "shorter than"},
      {"first signature", [](auto& b) { b[3] = 0; }, "signature"},
      {"second signature", [](auto& b) { b[71] = 'X'; }, "QTWL"},
      {"sample data cut", [](auto& b) { b.pop_back(); }, "sample data 1"},
      {"order beyond PatternMax", [&](auto& b) { b[f.header.OrderOffset + 1] = 2; }, "order 1"},
      {"pattern length 1", [&](auto& b) { b[pattern0] = 1; b[pattern0 + 1] = 0; }, "length 1"},
      {"effect code 17", [&](auto& b) { b[pattern0 + 5] = 17; }, "effect code 17"},
      {"effect code 0", [&](auto& b) { b[pattern0 + 5] = 0; }, "effect code 0"},
      {"follow bit into the row end", [&](auto& b) { b[pattern0 + 5] |= 0x20; }, "pattern 0"},
      {"channel byte bit 7", [&](auto& b) { b[pattern0 + 2] |= 0x80; }, "bit 7"},
      {"semitone 12", [&](auto& b) { b[pattern0 + 3] = 13; }, "note byte"},
      {"used channel marked unused", [](auto& b) { b[81 + 1] = 255; }, "PanMap marks channel 1"},
      {"pattern offset outside", [](auto& b) { b[123 + 3] = 0x7F; }, "pattern 0"},
      {"message outside", [](auto& b) { b[141 + 3] = 0x10; }, "message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = valid;
    c.damage(bytes);
    try {
      ReadVrk(bytes);
      ADD_FAILURE() << "accepted";
    } catch (const VrkFormatError& e) {
      // Only a part of the error text is checked.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(VrkReader, TwoEntriesInOneSlotAreRejected) {
  // One row: channel 0, two effect entries, both in the first slot.
  const std::vector<uint8_t> pattern = {9, 0, 0x40, 0x2C, 1, 0x0F, 2, 0};
  std::vector<uint8_t> bytes = BuildValidVrk();
  VrkFile f = ReadVrk(bytes);
  // Put the pattern over pattern 1 (the 66-byte one) and point PatternMax at it.
  uint32_t at = f.patterns[1].offset;
  std::copy(pattern.begin(), pattern.end(), bytes.begin() + at);
  // 0x2C has the follow bit, and neither it nor 0x0F has the slot bit 0x40, so both entries claim
  // the first slot.
  EXPECT_THROW(ReadVrk(bytes), VrkFormatError);
}

TEST(VrkReader, NoteNames) {
  EXPECT_EQ(NoteName(0), "---");
  // The octave is the high nibble and the semitone is the low nibble minus one. A marked note gets
  // a trailing asterisk, and 0 is shown as dashes.
  EXPECT_EQ(NoteName(0x41), "C-4");
  EXPECT_EQ(NoteName(0x42), "C#4");
  EXPECT_EQ(NoteName(0xC1), "C-4*");
  EXPECT_EQ(NoteName(0x7C), "B-7");
}

}  // namespace
}  // namespace vrk
