// The two PSM layouts. Little-endian.
// The older one ("PSM" 0xFE):
//   0    "PSM" 0xFE        4   title, 59 bytes    63  0x1A
//   65   version (0x10 or 0x01)                   74  patterns, samples (16-bit each)
//   78   channels played, channels processed (16-bit each)
//   82   offsets of the orders, pans, patterns, samples and comment (32-bit each)
//   102  size of all patterns (32-bit)            146 the header's end
//   sample records of 64 bytes: data offset at 37, length in bytes at 48
// The newer one: "PSM ", the module length less 12 (32-bit), "FILE", chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrk::layout::psm {

inline constexpr std::string_view kOldSignature = "PSM\xFE";
inline constexpr uint64_t kTitleAt = 4;
inline constexpr size_t kTitleSize = 59;
inline constexpr uint64_t kEofMarkAt = 63;
inline constexpr uint64_t kVersionAt = 65;
inline constexpr uint64_t kOrderCountAt = 72;
inline constexpr uint64_t kPatternCountAt = 74;
inline constexpr uint64_t kSampleCountAt = 76;
inline constexpr uint64_t kChannelsPlayedAt = 78;
inline constexpr uint64_t kChannelsAt = 80;
inline constexpr uint64_t kOrdersOffsetAt = 82;
inline constexpr uint64_t kPansOffsetAt = 86;
inline constexpr uint64_t kPatternsOffsetAt = 90;
inline constexpr uint64_t kSamplesOffsetAt = 94;
inline constexpr uint64_t kCommentOffsetAt = 98;
inline constexpr uint64_t kPatternBytesAt = 102;
inline constexpr uint64_t kHeaderSize = 146;
inline constexpr size_t kSampleRecordSize = 64;
inline constexpr size_t kSampleDataAt = 37;
inline constexpr size_t kSampleLengthAt = 48;
inline constexpr int kMaxChannels = 32;

inline constexpr std::string_view kNewSignature = "PSM ";
inline constexpr uint64_t kNewLengthAt = 4;
inline constexpr uint64_t kNewLengthBias = 12;
inline constexpr uint64_t kNewFileAt = 8;
inline constexpr std::string_view kNewFile = "FILE";

// The older layout, as its converter reads it.
//   64   song type: bit 0 set = no samples stored   66  pattern layout (0 = 32 channels)
//   67   speed, tempo, master volume (0..64)       70  orders played (16-bit)
//   Orders: one pattern number a byte. Pans: 0..15 a channel.
//   Pattern: size in bytes with this header (16-bit), rows, channels; then
//   per row events ended by 0: lead byte = channel (low 5 bits), 0x80 note
//   and instrument, 0x40 volume, 0x20 effect and parameter. Padded to 16
//   bytes with whatever was in memory.
//   Sample record: file name (13), name (24), data offset, memory offset,
//   number (16-bit), flags (0x80 loops), length, loop start, loop end
//   (32-bit, bytes), finetune, volume (0..64), C4 rate (16-bit). The data is
//   8-bit signed differences. The finetune's high nibble moves the pitch by
//   semitones (8 none), its low nibble by sixteenths of one (signed).
inline constexpr uint64_t kPatternLayoutAt = 66;
inline constexpr uint64_t kSpeedAt = 67;
inline constexpr uint64_t kTempoAt = 68;
inline constexpr uint64_t kMasterVolumeAt = 69;
inline constexpr uint64_t kSongLengthAt = 70;
inline constexpr size_t kPatternHeaderSize = 4;
inline constexpr size_t kSampleFileNameSize = 13;
inline constexpr size_t kSampleNameAt = 13;
inline constexpr size_t kSampleNameSize = 24;
inline constexpr size_t kSampleFlagsAt = 47;
inline constexpr size_t kSampleLoopStartAt = 52;
inline constexpr size_t kSampleFinetuneAt = 60;
inline constexpr size_t kSampleVolumeAt = 61;
inline constexpr size_t kSampleRateAt = 62;
inline constexpr uint8_t kSampleLoops = 0x80;

// The newer layout's chunks: an ID of 4 letters, the data's length (32-bit),
// the data.
//   TITL title   SONG one song (the first is the main one)   PBOD one pattern
//   DSMP one sample
inline constexpr uint64_t kNewChunksAt = 12;
inline constexpr size_t kChunkHeaderSize = 8;
inline constexpr std::string_view kTitleChunkId = "TITL";
inline constexpr std::string_view kSongChunkId = "SONG";
inline constexpr std::string_view kPatternChunkId = "PBOD";
inline constexpr std::string_view kSampleChunkId = "DSMP";
// PBOD: the chunk's length again (32-bit), the pattern's ID ("P0  ", or
// "PATT0   " in the 8-letter form), rows (16-bit); then each row: its size
// with these two bytes (16-bit), events. Event: flags, channel, then 0x80
// note (octave high nibble, semitone low), 0x40 instrument (from 0), 0x20
// volume (0..127), 0x10 effect and its parameter bytes.
inline constexpr size_t kPatternIdSize = 4;
inline constexpr size_t kLongPatternIdSize = 8;
inline constexpr std::string_view kLongPatternIdPrefix = "PATT";
// SONG: name (9), a byte, channels; then sub-chunks as above. OPLH holds
// the opcode count (16-bit) and the opcodes, ended by 0.
inline constexpr size_t kSongNameSize = 9;
inline constexpr size_t kSongHeaderSize = 11;
inline constexpr std::string_view kOpcodeChunkId = "OPLH";
// DSMP: a 96-byte header, then the data as 8-bit signed differences.
//   0 flags (0x80 loops)   1 file name (8)   9 ID (4)   13 name (33)
//   52 number (16-bit)  54 length  58 loop start  62 loop end (32-bit)
//   68 volume (0..127)   73 C4 rate (32-bit)
inline constexpr size_t kDsmpHeaderSize = 96;
inline constexpr size_t kDsmpFileNameAt = 1;
inline constexpr size_t kDsmpFileNameSize = 8;
inline constexpr size_t kDsmpNameAt = 13;
inline constexpr size_t kDsmpNameSize = 33;
inline constexpr size_t kDsmpLengthAt = 54;
inline constexpr size_t kDsmpVolumeAt = 68;
inline constexpr size_t kDsmpRateAt = 73;

}  // namespace vrk::layout::psm
