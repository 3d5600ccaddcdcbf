// The MOD family's layout: where the fields of an Amiga-style module stand,
// and the channel signatures at 1080. Shared by the converter, recognition
// and the scanner, which read the same bytes for different ends.
//
// S = 15 or 31 samples, C channels; 16-bit values are big-endian.
//   0          20      song title
//   20         30 * S  sample records
//   20 + 30S   1       song length (number of orders)
//   21 + 30S   1       restart position
//   22 + 30S   128     order table
//   150 + 30S  4       signature (31-sample modules only: 1080)
//   600 or 1084        patterns: 64 rows x C cells x 4 bytes each
//   then               sample data, signed 8-bit, sample after sample
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vrk::layout::mod {

inline constexpr uint64_t kTitleAt = 0;
inline constexpr size_t kTitleSize = 20;

inline constexpr uint64_t kSampleRecordsAt = 20;
inline constexpr size_t kSampleRecordSize = 30;
// Within a sample record.
inline constexpr size_t kSampleNameSize = 22;
inline constexpr size_t kSampleLengthAt = 22;      // 16-bit, in words
inline constexpr size_t kSampleFinetuneAt = 24;    // low nibble
inline constexpr size_t kSampleVolumeAt = 25;
inline constexpr size_t kSampleLoopStartAt = 26;   // 16-bit, in words
inline constexpr size_t kSampleLoopLengthAt = 28;  // 16-bit, in words

inline constexpr int kClassicSamples = 15;  // the signature-less original
inline constexpr int kSamples = 31;

constexpr uint64_t SongLengthAt(int samples) {
  return kSampleRecordsAt + kSampleRecordSize * static_cast<uint64_t>(samples);
}
constexpr uint64_t RestartAt(int samples) { return SongLengthAt(samples) + 1; }
constexpr uint64_t OrderTableAt(int samples) { return SongLengthAt(samples) + 2; }
inline constexpr size_t kOrderTableSize = 128;

inline constexpr uint64_t kSignatureAt = OrderTableAt(kSamples) + kOrderTableSize;  // 1080
inline constexpr size_t kSignatureSize = 4;

constexpr uint64_t PatternsAt(int samples) {
  return samples == kSamples ? kSignatureAt + kSignatureSize : OrderTableAt(samples) + kOrderTableSize;
}
static_assert(PatternsAt(kClassicSamples) == 600 && PatternsAt(kSamples) == 1084);

inline constexpr int kRows = 64;
inline constexpr size_t kCellSize = 4;
constexpr uint64_t PatternSize(int channels) {
  return uint64_t{kRows} * kCellSize * static_cast<uint64_t>(channels);
}

// "FLT8" stores each 8-channel pattern as two 4-channel patterns, and its
// order entries name the first of each pair.
inline constexpr std::string_view kFlt8 = "FLT8";
inline constexpr int kFlt8HalfChannels = 4;

// What an 8-channel module under "M.K." is called, so that it reads right.
inline constexpr std::string_view kWowExtension = "wow";

// The signatures the first MOD readers and scanners knew, in the order the
// scanners listed them, with the channels each stands for. "M.K." is also
// the 8-channel ".WOW" variant, told apart only by the file's name or size.
// All but "5CHN" and "7CHN" are classic: known to every MOD reader.
inline constexpr std::string_view kMk = "M.K.";
struct Signature {
  std::string_view text;
  int channels;
  bool classic = true;
};
inline constexpr std::array<Signature, 12> kEarlySignatures = {{
    {kMk, 4}, {"M!K!", 4}, {"FLT4", 4}, {"4CHN", 4}, {"5CHN", 5, false}, {"6CHN", 6},
    {"7CHN", 7, false}, {"8CHN", 8}, {"16CH", 16}, {"32CH", 32}, {kFlt8, 8}, {"OCTA", 8},
}};

// The channels of a classic signature; 0 for any other 4 bytes.
constexpr int ClassicSignatureChannels(std::string_view signature) {
  for (const Signature& s : kEarlySignatures) {
    if (s.classic && s.text == signature) return s.channels;
  }
  return 0;
}

// The signatures of later trackers: a digit and "CHN" (1 to 9 channels), two
// digits and "CH" (10 to 32), "CD81" and "OKTA" (8), "TDZ" and a digit (1 to
// 3).
inline constexpr std::string_view kChnSuffix = "CHN";
inline constexpr std::string_view kChSuffix = "CH";
inline constexpr std::string_view kCd81 = "CD81";
inline constexpr std::string_view kOkta = "OKTA";
inline constexpr std::string_view kTdzPrefix = "TDZ";

// The channels of a signature that later trackers wrote and the classic set
// lacks. 0 for a classic signature and for any other 4 bytes.
constexpr int ExtendedSignatureChannels(std::string_view signature) {
  if (signature.size() != kSignatureSize || ClassicSignatureChannels(signature) != 0) return 0;
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : -1; };
  if (signature.substr(1) == kChnSuffix && digit(signature[0]) >= 1) return digit(signature[0]);
  if (signature.substr(2) == kChSuffix && digit(signature[0]) >= 1 && digit(signature[1]) >= 0) {
    int channels = digit(signature[0]) * 10 + digit(signature[1]);
    return channels >= 10 && channels <= 32 ? channels : 0;
  }
  if (signature == kCd81 || signature == kOkta) return 8;
  if (signature.substr(0, 3) == kTdzPrefix && digit(signature[3]) >= 1 && digit(signature[3]) <= 3) {
    return digit(signature[3]);
  }
  return 0;
}

// Any signature a MOD may carry; 0 when the bytes are none.
constexpr int SignatureChannels(std::string_view signature) {
  int channels = ClassicSignatureChannels(signature);
  return channels != 0 ? channels : ExtendedSignatureChannels(signature);
}

static_assert(SignatureChannels("M.K.") == 4 && SignatureChannels("5CHN") == 5 &&
              ClassicSignatureChannels("7CHN") == 0 && SignatureChannels("FLT8") == 8 && SignatureChannels("2CHN") == 2 &&
              SignatureChannels("10CH") == 10 && SignatureChannels("33CH") == 0 &&
              SignatureChannels("CD81") == 8 && SignatureChannels("TDZ3") == 3 &&
              ExtendedSignatureChannels("8CHN") == 0 && SignatureChannels("0CHN") == 0);

}  // namespace vrk::layout::mod
