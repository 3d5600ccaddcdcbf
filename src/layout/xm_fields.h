// The Extended Module layout (XM). Little-endian.
//   0   "Extended Module: "    17  title, 20 bytes    37  0x1A
//   38  tracker name, 20       58  version (16-bit)   60  header size H (32-bit,
//                                                          counted from 60)
//   64  song length   66 restart   68 channels   70 patterns   72 instruments
//   74  flags (bit 0: linear frequencies)   76 speed   78 BPM
//   80  orders, H - 20 bytes (256 at most)
//
// Version 0x0104 stores, from 60 + H, the patterns and then the instruments,
// each instrument followed by its sample headers and then their data.
// Versions 0x0102 and 0x0103 store the instruments with their sample headers
// first, then the patterns, then the data of every sample in instrument order.
//
// Pattern: header length (32-bit), packing type, rows (16-bit; version
// 0x0102: one byte holding rows - 1), packed size (16-bit; 0: no data, every
// cell empty), then the packed cells, row by row, channel by channel.
//
// Instrument: size S (32-bit, counted from the instrument's start), name, type,
// samples (16-bit at 27); with samples also the sample header size (32-bit at
// 29, taken as 40 whatever it says), the keyboard map (a sample for each of
// the 96 notes), envelopes, auto-vibrato and fade-out. The sample headers
// begin at S.
//
// Sample header, 40 bytes: length, loop start, loop length (32-bit, in bytes
// of stored data), volume, finetune (signed, 1/128 semitone), type (bits 0-1
// loop: 1 forward, 2 and 3 ping-pong; 0x10 16-bit; 0x20 stereo), pan,
// relative note (signed), a byte that marks 4-bit ADPCM data with 0xAD, name.
//
// Sample data is delta coded: each stored value is added to the one before,
// from 0. A stereo sample stores its left half and then its right half, each
// coded on its own, and its header counts both. ADPCM data is a table of 16
// signed deltas and then two 4-bit table indices a byte, low nibble first,
// (length + 1) / 2 bytes.
//
// Behind the last sample's data some writers add chunks: "text" with a 32-bit
// length (the song message); "XTPM" (instrument properties) and "STPM" (song
// properties), lists of a 4-byte code and a 16-bit size, each instrument
// property holding its size once for every instrument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrk::layout::xm {

inline constexpr std::string_view kSignature = "Extended Module: ";
inline constexpr uint64_t kTitleAt = 17;
inline constexpr size_t kTitleSize = 20;
inline constexpr uint64_t kEofMarkAt = 37;
inline constexpr uint8_t kEofMark = 0x1A;
inline constexpr uint64_t kVersionAt = 58;
// The first version whose patterns come before the instruments.
inline constexpr uint16_t kFirstVersion = 0x0104;
inline constexpr uint16_t kOldestVersion = 0x0102;  // rows - 1 in one byte
inline constexpr uint16_t kLastVersion = 0x01FF;
inline constexpr uint64_t kHeaderSizeAt = 60;
inline constexpr uint64_t kSongLengthAt = 64;
inline constexpr uint64_t kRestartAt = 66;
inline constexpr uint64_t kChannelsAt = 68;
inline constexpr uint64_t kPatternsAt = 70;
inline constexpr uint64_t kInstrumentsAt = 72;
inline constexpr uint64_t kFlagsAt = 74;
inline constexpr uint16_t kLinearFrequencies = 0x01;
inline constexpr uint64_t kSpeedAt = 76;
inline constexpr uint64_t kBpmAt = 78;
inline constexpr uint64_t kOrdersAt = 80;
inline constexpr uint64_t kFixedHeaderSize = 80;
inline constexpr size_t kOrderTableSize = 256;

inline constexpr size_t kPatternRowsAt = 5;
inline constexpr size_t kPatternPackedSizeAt = 7;
inline constexpr size_t kPatternHeaderSize = 9;
inline constexpr size_t kOldPatternPackedSizeAt = 6;  // version 0x0102
inline constexpr size_t kOldPatternHeaderSize = 8;

inline constexpr size_t kInstrumentNameAt = 4;
inline constexpr size_t kInstrumentNameSize = 22;
inline constexpr size_t kInstrumentSamplesAt = 27;
inline constexpr size_t kSampleHeaderSizeAt = 29;
inline constexpr size_t kKeyboardMapAt = 33;
inline constexpr size_t kKeyboardMapSize = 96;
inline constexpr size_t kVolumeEnvelopeAt = 129;  // points of a 16-bit tick and value 0 to 64
inline constexpr size_t kEnvelopePoints = 12;
inline constexpr size_t kVolumePointCountAt = 225;
inline constexpr size_t kVolumeSustainAt = 227;  // point numbers: sustain, loop start, loop end
inline constexpr size_t kPanEnvelopeAt = 177;     // as the volume envelope, 32 the middle
inline constexpr size_t kPanPointCountAt = 226;
inline constexpr size_t kPanSustainAt = 230;
inline constexpr size_t kVolumeEnvelopeFlagsAt = 233;
inline constexpr size_t kPanEnvelopeFlagsAt = 234;
inline constexpr uint8_t kEnvelopeOn = 0x01;
inline constexpr uint8_t kEnvelopeSustain = 0x02;
inline constexpr uint8_t kEnvelopeLoop = 0x04;
inline constexpr size_t kVibratoDepthAt = 237;
inline constexpr size_t kVibratoRateAt = 238;
inline constexpr size_t kFadeoutAt = 239;
inline constexpr size_t kInstrumentFieldsSize = 241;  // what a reader uses of S

inline constexpr size_t kSampleHeaderSize = 40;
inline constexpr size_t kSampleLoopStartAt = 4;
inline constexpr size_t kSampleVolumeAt = 12;
inline constexpr size_t kSampleNameAt = 18;
inline constexpr size_t kSampleNameSize = 22;
inline constexpr uint8_t kLoopBits = 0x03;
inline constexpr uint8_t kForwardLoop = 0x01;
inline constexpr uint8_t kSixteenBit = 0x10;
inline constexpr uint8_t kStereo = 0x20;
inline constexpr uint8_t kAdpcmMark = 0xAD;
inline constexpr size_t kAdpcmTableSize = 16;

// Cells: a note byte of 1 to 96 is C-0 to B-7, 97 is key-off. A first byte
// with bit 7 set says which of the five fields follow (bit 0 note .. bit 4
// parameter); otherwise it is the note and all four others follow.
inline constexpr uint8_t kLastNote = 96;
inline constexpr uint8_t kKeyOff = 97;
inline constexpr uint8_t kPackedCell = 0x80;

inline constexpr std::string_view kTextChunk = "text";
inline constexpr std::string_view kInstrumentProperties = "XTPM";
inline constexpr std::string_view kSongProperties = "STPM";

inline constexpr int kMaxChannels = 192;
inline constexpr int kMaxPatterns = 256;
inline constexpr int kMaxInstruments = 128;
inline constexpr int kMaxSongLength = 256;
inline constexpr int kMaxSamplesPerInstrument = 255;

}  // namespace vrk::layout::xm
