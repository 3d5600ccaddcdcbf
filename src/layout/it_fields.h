// The Impulse Tracker layout (IT). Little-endian; offsets are 32-bit and
// counted from the module's first byte.
//   0   "IMPM"   4  title, 26 bytes
//   32  orders O, instruments I, samples S, patterns P (16-bit each)
//   48  global volume, mix volume (0 to 128), speed
//   54  message length (16-bit), 56 message offset (32-bit)
//   192 O orders, then I instrument, S sample and P pattern offsets
// Sample header ("IMPS"): flags at 18 (2 = 16-bit, 4 = stereo, 8 = compressed),
// length in frames at 48, data offset at 72. Instrument: 554 bytes. Pattern:
// packed length (16-bit) and 6 more header bytes, then the packed data.
// Compressed sample data is blocks of a 16-bit length and that many bytes,
// each block holding 0x8000 frames (0x4000 of 16-bit data) of one channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrk::layout::it {

inline constexpr std::string_view kSignature = "IMPM";
// The blocks of tracker settings some files carry behind the module, as
// little-endian 32-bit values: "XTPM" (per instrument) and "STPM" (the song).
inline constexpr uint32_t kInstrumentSettings = 0x4D505458;
inline constexpr uint32_t kSongSettings = 0x4D505453;
inline constexpr uint64_t kTitleAt = 4;
inline constexpr size_t kTitleSize = 26;
inline constexpr uint64_t kOrderCountAt = 32;
inline constexpr uint64_t kInstrumentCountAt = 34;
inline constexpr uint64_t kSampleCountAt = 36;
inline constexpr uint64_t kPatternCountAt = 38;
inline constexpr uint64_t kGlobalVolumeAt = 48;
inline constexpr uint64_t kMixVolumeAt = 49;
inline constexpr uint64_t kSpeedAt = 50;
inline constexpr uint64_t kMessageLengthAt = 54;
inline constexpr uint64_t kMessageOffsetAt = 56;
inline constexpr uint64_t kOrdersAt = 192;
inline constexpr size_t kInstrumentSize = 554;
inline constexpr size_t kSampleHeaderSize = 80;
inline constexpr std::string_view kSampleSignature = "IMPS";
inline constexpr size_t kSampleFlagsAt = 18;
inline constexpr size_t kSampleLengthAt = 48;
inline constexpr size_t kSampleDataAt = 72;
inline constexpr uint8_t kSampleSixteenBit = 2;
inline constexpr uint8_t kSampleStereo = 4;
inline constexpr uint8_t kSampleCompressed = 8;
inline constexpr uint64_t kCompressedBlockFrames = 0x8000;
inline constexpr uint64_t kCompressedBlockFrames16 = 0x4000;
inline constexpr size_t kPatternHeaderSize = 8;
inline constexpr int kMaxOrders = 256;
inline constexpr int kMaxInstruments = 255;
inline constexpr int kMaxSamples = 3999;
inline constexpr int kMaxPatterns = 256;

// The places the converter reads besides those above.
inline constexpr uint64_t kCompatibleVersionAt = 42;  // below 0x200: old instrument records
inline constexpr uint64_t kSongFlagsAt = 44;
inline constexpr uint64_t kSpecialAt = 46;
inline constexpr uint64_t kTempoAt = 51;
inline constexpr uint64_t kChannelPansAt = 64;
inline constexpr uint64_t kChannelVolumesAt = 128;
inline constexpr int kChannels = 64;
inline constexpr uint16_t kNewInstrumentVersion = 0x200;
// Song flags and special bits.
inline constexpr uint16_t kSongStereo = 0x01;
inline constexpr uint16_t kSongInstruments = 0x04;
inline constexpr uint16_t kSongLinearSlides = 0x08;
inline constexpr uint16_t kSpecialMessage = 0x01;
// Channel pans: 0 to 64, 100 surround; 128 added = channel switched off.
inline constexpr uint8_t kPanSurround = 100;
inline constexpr uint8_t kChannelOff = 0x80;
// Orders.
inline constexpr uint8_t kOrderSkip = 254;
inline constexpr uint8_t kOrderEnd = 255;
// Instrument record ("IMPI"): the keyboard, 120 pairs of note and sample.
inline constexpr std::string_view kInstrumentSignature = "IMPI";
inline constexpr size_t kKeyboardAt = 64;
inline constexpr int kKeyboardNotes = 120;
// Old records: envelope flags, fadeout, new-note action.
inline constexpr size_t kOldEnvelopeFlagsAt = 17;
inline constexpr size_t kOldFadeoutAt = 24;
inline constexpr size_t kOldNewNoteActionAt = 26;
// New records.
inline constexpr size_t kNewNoteActionAt = 17;
inline constexpr size_t kDuplicateCheckAt = 18;
inline constexpr size_t kFadeoutAt = 20;
inline constexpr size_t kInstrumentVolumeAt = 24;  // 0 to 128
inline constexpr size_t kInstrumentPanAt = 25;     // bit 7 set: no pan
inline constexpr size_t kRandomVolumeAt = 26;
inline constexpr size_t kRandomPanAt = 27;
inline constexpr size_t kFilterCutoffAt = 58;      // bit 7 set: the filter is on
inline constexpr size_t kFilterResonanceAt = 59;
inline constexpr size_t kEnvelopesAt = 304;        // volume, pan, pitch: 82 bytes each
inline constexpr size_t kEnvelopeSize = 82;
inline constexpr uint8_t kEnvelopeOn = 0x01;
inline constexpr uint8_t kEnvelopeLoop = 0x02;
inline constexpr uint8_t kEnvelopeSustainLoop = 0x04;
// Within an envelope: flags, node count, loop start and end, sustain loop
// start and end (node indexes), then 25 nodes of a value (0 to 64) and a
// 16-bit tick.
inline constexpr size_t kEnvelopeNodeCountAt = 1;
inline constexpr size_t kEnvelopeSustainEndAt = 5;
inline constexpr size_t kEnvelopeNodesAt = 6;
inline constexpr size_t kEnvelopeNodeSize = 3;
inline constexpr size_t kEnvelopeMaxNodes = 25;
inline constexpr uint8_t kPitchEnvelopeFilters = 0x80;
// Sample header.
inline constexpr size_t kSampleFileNameAt = 4;
inline constexpr size_t kSampleGlobalVolumeAt = 17;
inline constexpr size_t kSampleVolumeAt = 19;
inline constexpr size_t kSampleNameAt = 20;
inline constexpr size_t kSampleConvertAt = 46;
inline constexpr size_t kSamplePanAt = 47;         // bit 7 set: the pan is used
inline constexpr size_t kSampleLoopAt = 52;        // start, end (exclusive)
inline constexpr size_t kSampleRateAt = 60;        // of C-5, in Hz
inline constexpr size_t kSampleSustainAt = 64;     // start, end (exclusive)
inline constexpr size_t kSampleVibratoAt = 76;     // speed, depth, rate, waveform
inline constexpr uint8_t kSampleHasData = 0x01;
inline constexpr uint8_t kSampleLoops = 0x10;
inline constexpr uint8_t kSampleSustainLoops = 0x20;
inline constexpr uint8_t kSamplePingPong = 0x40;
inline constexpr uint8_t kSampleSustainPingPong = 0x80;
inline constexpr uint8_t kConvertSigned = 0x01;
inline constexpr uint8_t kConvertBigEndian = 0x02;
inline constexpr uint8_t kConvertDelta = 0x04;  // compressed data: the 2.15 form
// Packed pattern events: the channel byte (0 ends a row; bit 7: a new mask
// follows) and the mask bits.
inline constexpr uint8_t kNewMask = 0x80;
inline constexpr uint8_t kMaskNote = 0x01, kMaskInstrument = 0x02, kMaskVolume = 0x04,
                         kMaskCommand = 0x08, kMaskLastNote = 0x10, kMaskLastInstrument = 0x20,
                         kMaskLastVolume = 0x40, kMaskLastCommand = 0x80;
inline constexpr int kEmptyPatternRows = 64;

}  // namespace vrk::layout::it
