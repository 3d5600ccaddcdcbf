// The MED layout (MMD0 to MMD3): a header of big-endian 32-bit offsets into
// the module, each counted from its first byte. Every value is big-endian.
//   0    "MMD0" to "MMD3"     4   module length
//   8    song structure       16  block table      24  sample table (0: none)
//   32   expansion (0: none)  52  the header's end
// Song structure S (788 bytes):
//   0    63 sample entries of 8 bytes: repeat start and repeat length in
//        words (16-bit each) at 0 and 2, volume at 6, transpose at 7 (signed
//        semitones added to every note the sample plays)
//   504  blocks (16-bit)      506  song length (16-bit)   508  play sequence, 256 bytes
//   764  default tempo (16-bit)   766  song transpose (signed semitones)
//   767  flags   768  flags 2   769  ticks per line
//   786  master volume        787  samples
//   MMD2 and MMD3 keep every field in place but the play sequence: at 506 the
//   number of sections, at 508 the offset of a table of play sequence
//   offsets (32-bit), at 512 the offset of the section table (16-bit play
//   sequence numbers), at 522 the number of play sequences.
// Play sequence (MMD2, MMD3): name (32), 8 reserved, at 40 the length
// (16-bit), then 16-bit entries: block numbers below 0x8000, commands from
// 0x8000 on.
// Expansion: at 4 the extension table X (16-bit record size at 10; the
// fine-tune at byte 3 of each record), at 12 the annotation text's offset, at
// 16 its length, at 20 the info table I (16-bit record size at 26; the first
// 32 bytes of each record are a name), at 44 the song name's offset, at 48
// its length.
// Block table: a 32-bit offset per block. A block begins with its channel
// count and line count - 1, a byte each in MMD0; in MMD1 and later 16 bits
// each, then the 32-bit offset of a block info structure. Cells of 3 bytes
// (MMD0) or 4 (MMD1 and later) follow, line after line.
// Sample table: a 32-bit offset per sample, to its length (32-bit), its type
// (16-bit, 0 for a sampled sound) and its data, signed 8-bit. Types 1 to 6
// are sampled sounds of several octaves (IFF instruments): the sound once
// per octave, highest first, each copy twice as long as the one before; the
// length counts every copy, the repeat start and length the first. Types
// -1 and -2 are synthetic and hybrid sounds: from the sample's offset on, a
// header of programs (at 22 the volume table, whose first byte below 128
// is the sound's first volume) and at 20 the number of waveforms, at 278
// their offsets (32-bit, from the sample's offset). A synthetic waveform is
// its length in words (16-bit) and its data; a hybrid's first waveform is a
// sampled sound as above (length, type, data).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrk::layout::med {

inline constexpr std::string_view kIdPrefix = "MMD";
inline constexpr uint64_t kVersionAt = 3;  // '0' to '3'
inline constexpr uint64_t kLengthAt = 4;
inline constexpr uint64_t kSongAt = 8;
inline constexpr uint64_t kBlockTableAt = 16;
inline constexpr uint64_t kSampleTableAt = 24;
inline constexpr uint64_t kExpansionAt = 32;
inline constexpr uint64_t kHeaderSize = 52;

// Within the song structure.
inline constexpr size_t kSongSamples = 63;
inline constexpr size_t kSampleEntrySize = 8;
inline constexpr size_t kSampleRepeatAt = 0;  // within a sample entry
inline constexpr size_t kSampleRepeatLengthAt = 2;
inline constexpr size_t kSampleVolumeAt = 6;
inline constexpr size_t kSampleTransposeAt = 7;
// The number of copies a sample of each type holds (index: type 0 to 6).
inline constexpr std::array<uint8_t, 7> kOctaveCopies = {1, 5, 3, 2, 4, 6, 7};
inline constexpr int16_t kSynthType = -1;
inline constexpr int16_t kHybridType = -2;
inline constexpr size_t kSynthVolumeSpeedAt = 18;    // within a synthetic sound
inline constexpr size_t kSynthWaveformCountAt = 20;
inline constexpr size_t kSynthVolumeTableAt = 22;
inline constexpr size_t kSynthTableSize = 128;
inline constexpr size_t kSynthWaveformsAt = 278;
inline constexpr size_t kBlockCountAt = 504;
inline constexpr size_t kSongLengthAt = 506;
inline constexpr size_t kPlaySequenceAt = 508;
inline constexpr size_t kPlaySequenceSize = 256;
inline constexpr size_t kDefaultTempoAt = 764;
inline constexpr size_t kSongTransposeAt = 766;
inline constexpr size_t kFlagsAt = 767;
inline constexpr size_t kFlags2At = 768;
inline constexpr size_t kTicksPerLineAt = 769;
inline constexpr size_t kMasterVolumeAt = 786;
inline constexpr size_t kSampleCountAt = 787;
inline constexpr size_t kSongSize = 788;
static_assert(kBlockCountAt == kSongSamples * kSampleEntrySize);
// MMD2 and MMD3.
inline constexpr size_t kSectionCountAt = 506;
inline constexpr size_t kPlaySequenceTableAt = 508;
inline constexpr size_t kSectionTableAt = 512;
inline constexpr size_t kPlaySequenceCountAt = 522;

// Flags (S + 767) and flags 2 (S + 768).
inline constexpr uint8_t kFlagVolumeHex = 0x10;     // set-volume parameters are hex, else decimal
inline constexpr uint8_t kFlagEightChannel = 0x40;  // tempos 1..10 index the 8-channel table
inline constexpr uint8_t kFlag2Bpm = 0x20;          // tempos are beats of (bits 0-4) + 1 lines
inline constexpr uint8_t kFlag2LinesPerBeat = 0x1F;

// Within a play sequence.
inline constexpr uint64_t kPlaySequenceLengthAt = 40;
inline constexpr uint16_t kFirstPlaySequenceCommand = 0x8000;

// Within the expansion.
inline constexpr size_t kExtensionTableAt = 4;
inline constexpr size_t kExtensionSizeAt = 10;
inline constexpr size_t kAnnotationAt = 12;
inline constexpr size_t kAnnotationLengthAt = 16;
inline constexpr size_t kInfoTableAt = 20;
inline constexpr size_t kInfoSizeAt = 26;
inline constexpr uint64_t kSongNameAt = 44;
inline constexpr uint64_t kSongNameLengthAt = 48;
inline constexpr uint64_t kExpansionNameEnd = 52;
inline constexpr size_t kSongNameMost = 64;  // longer names are cut there
inline constexpr uint64_t kExtensionFinetuneAt = 3;  // within an extension record
inline constexpr size_t kInfoNameSize = 32;          // at the start of an info record

// Blocks.
inline constexpr size_t kMmd0CellSize = 3;
inline constexpr size_t kMmd1CellSize = 4;

}  // namespace vrk::layout::med
