#include "scan/extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/byte_reader.h"
#include "platform/fatal.h"

namespace vrk::scan {
namespace {

// The input from a module's first byte on, so that its header offsets read
// as they are written.
class ModuleSource final : public InputSource {
 public:
  ModuleSource(InputSource& input, uint64_t offset) : input_(input), offset_(offset) {}
  uint64_t Size() const override {
    uint64_t size = input_.Size();
    return size > offset_ ? size - offset_ : 0;
  }
  size_t ReadAt(uint64_t at, std::span<uint8_t> out) override {
    uint64_t size = Size();
    if (at >= size) return 0;
    size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), size - at));
    return input_.ReadAt(offset_ + at, out.first(n));
  }

 private:
  InputSource& input_;
  uint64_t offset_;
};

uint8_t U8At(ByteReader& in, uint64_t at) {
  in.Seek(at);
  return in.U8();
}

uint16_t U16At(ByteReader& in, uint64_t at) {
  in.Seek(at);
  return in.U16LE();
}

uint32_t U32At(ByteReader& in, uint64_t at) {
  in.Seek(at);
  return in.U32LE();
}

// --- MOD: 31 sample records, 128 orders, the signature, patterns, samples.

int ModChannels(std::string_view signature) {
  if (signature == "16CH") return 16;
  if (signature == "32CH") return 32;
  if (signature == "FLT8" || signature == "OCTA") return 8;
  if (signature[1] == 'C' && signature[0] >= '4' && signature[0] <= '8') return signature[0] - '0';
  return 4;  // M.K., M!K!, FLT4
}

uint64_t ModSize(ByteReader& in) {
  constexpr uint64_t kSampleRecords = 20, kRecordSize = 30, kOrders = 952, kPatterns = 1084;
  std::array<uint8_t, 4> signature{};
  in.Seek(1080);
  in.Read(signature);
  std::string_view text(reinterpret_cast<const char*>(signature.data()), signature.size());
  uint64_t samples = 0;
  for (uint64_t j = 0; j < 31; ++j) {
    in.Seek(kSampleRecords + kRecordSize * j + 22);
    samples += 2 * uint64_t{in.U16BE()};  // length in 16-bit words
  }
  in.Seek(kOrders);
  unsigned highest = 0;
  for (int i = 0; i < 128; ++i) highest = std::max<unsigned>(highest, in.U8());
  // An FLT8 pattern is a pair of 4-channel patterns; orders name the first.
  uint64_t patterns = text == "FLT8" ? highest / 2 + 1 : highest + 1;
  return kPatterns + patterns * 256 * static_cast<uint64_t>(ModChannels(text)) + samples;
}

// --- MTM: header, instruments, orders, tracks, sequencing, comment, samples.

uint64_t MtmSize(ByteReader& in) {
  uint64_t tracks = U16At(in, 24);
  uint64_t last_pattern = U8At(in, 26);
  uint64_t comment = U16At(in, 28);
  uint64_t instruments = U8At(in, 30);
  uint64_t samples = 0;
  for (uint64_t i = 0; i < instruments; ++i) samples += U32At(in, 66 + 37 * i + 22);
  return 194 + 37 * instruments + 192 * tracks + 64 * (last_pattern + 1) + comment + samples;
}

// --- S3M and STX: parapointed instruments and packed patterns.

// The end of a packed pattern from `from`: 64 rows, each closed by a zero
// byte; an event is its channel byte and 2, 1 and 2 bytes as its bits 5, 6
// and 7 say. Decoding stops at `limit`.
uint64_t PackedPatternEnd(ByteReader& in, uint64_t from, uint64_t limit) {
  in.Seek(from);
  uint64_t at = from;
  for (int rows = 0; rows < 64 && at < limit;) {
    uint8_t what = in.U8();
    ++at;
    if (what == 0) {
      ++rows;
      continue;
    }
    uint64_t skip = (what & 0x20 ? 2 : 0) + (what & 0x40 ? 1 : 0) + (what & 0x80 ? 2 : 0);
    in.Skip(skip);
    at += skip;
  }
  return at;
}

// The end of an instrument record at `record` and of its sample data.
uint64_t InstrumentEnd(ByteReader& in, uint64_t record) {
  constexpr uint64_t kRecord = 80;
  uint64_t end = record + kRecord;
  uint8_t type = U8At(in, record);
  uint64_t paragraph = (uint64_t{U8At(in, record + 13)} << 16) | U16At(in, record + 14);
  uint64_t frames = U32At(in, record + 16);
  uint8_t flags = U8At(in, record + 31);
  if (type == 1 && paragraph != 0) {
    uint64_t bytes = frames * (flags & 4 ? 2 : 1) * (flags & 2 ? 2 : 1);  // 16-bit, stereo
    end = std::max(end, paragraph * 16 + bytes);
  }
  return end;
}

uint64_t S3mSize(ByteReader& in) {
  uint64_t orders = U16At(in, 32);
  uint64_t instruments = U16At(in, 34);
  uint64_t patterns = U16At(in, 36);
  uint64_t pointers = 96 + orders;
  uint64_t end = pointers + 2 * instruments + 2 * patterns;
  if (U8At(in, 53) == 252) end += 32;  // channel pans follow the pointers
  for (uint64_t i = 0; i < instruments; ++i) {
    uint64_t at = U16At(in, pointers + 2 * i);
    if (at != 0) end = std::max(end, InstrumentEnd(in, at * 16));
  }
  for (uint64_t i = 0; i < patterns; ++i) {
    uint64_t at = uint64_t{U16At(in, pointers + 2 * instruments + 2 * i)} * 16;
    if (at == 0) continue;
    uint64_t length = U16At(in, at);
    // Some writers count the length word in the length, some do not: the
    // rows themselves tell where the pattern ends.
    end = std::max(end, PackedPatternEnd(in, at + 2, at + 2 + length));
  }
  return end;
}

uint64_t StxSize(ByteReader& in) {
  // The largest a packed pattern can be: 64 rows of 32 six-byte events.
  constexpr uint64_t kLargestPattern = 64 * (32 * 6 + 1);
  uint64_t pattern_table = uint64_t{U16At(in, 32)} * 16;
  uint64_t instrument_table = uint64_t{U16At(in, 34)} * 16;
  uint64_t channel_table = uint64_t{U16At(in, 36)} * 16;
  uint64_t patterns = U16At(in, 48);
  uint64_t instruments = U16At(in, 50);
  uint64_t end = std::max({uint64_t{64}, pattern_table + 2 * patterns,
                           instrument_table + 2 * instruments, channel_table + 32});
  for (uint64_t i = 0; i < instruments; ++i) {
    uint64_t at = U16At(in, instrument_table + 2 * i);
    if (at != 0) end = std::max(end, InstrumentEnd(in, at * 16));
  }
  for (uint64_t i = 0; i < patterns; ++i) {
    uint64_t at = uint64_t{U16At(in, pattern_table + 2 * i)} * 16;
    if (at != 0) end = std::max(end, PackedPatternEnd(in, at, at + kLargestPattern));
  }
  return end;
}

// --- STM: header, 31 instruments, orders, 1024-byte patterns, samples.

uint64_t StmSize(ByteReader& in) {
  constexpr uint64_t kInstruments = 48, kRecord = 32, kPatterns = 1168;
  uint64_t data = kPatterns + 1024 * uint64_t{U8At(in, 33)};
  uint64_t end = data;
  std::array<uint64_t, 31> position{}, length{};
  bool positioned = false;
  for (uint64_t j = 0; j < 31; ++j) {
    position[j] = U16At(in, kInstruments + kRecord * j + 14);
    length[j] = U16At(in, kInstruments + kRecord * j + 16);
    positioned |= position[j] != 0 && length[j] != 0;
  }
  // Samples stand where their records say (16-byte units) or, when no
  // record says, back to back behind the patterns, each padded to 16 bytes.
  uint64_t cursor = data;
  for (uint64_t j = 0; j < 31; ++j) {
    if (length[j] == 0) continue;
    if (positioned) {
      if (position[j] != 0) end = std::max(end, position[j] * 16 + length[j]);
    } else {
      end = std::max(end, cursor + length[j]);
      cursor += (length[j] + 15) / 16 * 16;
    }
  }
  return end;
}

std::string_view Extension(ModuleKind kind) {
  switch (kind) {
    case ModuleKind::kMod: return "mod";
    case ModuleKind::kMtm: return "mtm";
    case ModuleKind::kS3m: return "s3m";
    case ModuleKind::kStx: return "stx";
    case ModuleKind::kStm: return "stm";
  }
  return "bin";
}

}  // namespace

std::optional<uint64_t> ModuleSize(InputSource& input, ModuleKind kind, uint64_t offset) {
  ModuleSource module(input, offset);
  ByteReader in(module);
  try {
    switch (kind) {
      case ModuleKind::kMod: return ModSize(in);
      case ModuleKind::kMtm: return MtmSize(in);
      case ModuleKind::kS3m: return S3mSize(in);
      case ModuleKind::kStx: return StxSize(in);
      case ModuleKind::kStm: return StmSize(in);
    }
  } catch (const FatalError&) {
    // A table or pattern that reaches past the end of the input.
  }
  return std::nullopt;
}

std::string ExtractName(InputSource& input, const Find& find) {
  size_t title_at = find.kind == ModuleKind::kMtm ? 4 : 0;
  size_t title_length = find.kind == ModuleKind::kS3m ? 28 : 20;
  std::array<uint8_t, 28> bytes{};
  ModuleSource module(input, find.offset);
  size_t got = module.ReadAt(title_at, std::span(bytes.data(), title_length));
  std::string title;
  for (size_t i = 0; i < got && bytes[i] != 0; ++i) {
    char c = static_cast<char>(bytes[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-';
    title += plain ? c : '_';
  }
  while (!title.empty() && title.back() == '_') title.pop_back();
  std::string name = std::to_string(find.offset);
  if (!title.empty()) name += "-" + title;
  return name + "." + std::string(Extension(find.kind));
}

Extractor::Extractor(const std::string& directory) : directory_(directory) {
  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);  // an error shows in open
  fd_ = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    throw FatalError("Error: Cannot open the directory " + directory + ": " +
                     std::strerror(errno));
  }
}

Extractor::~Extractor() {
  if (fd_ >= 0) close(fd_);
}

void Extractor::Write(InputSource& input, const Find& find, Console& console) {
  std::string name = ExtractName(input, find);
  std::string path = directory_ + "/" + name;
  std::optional<uint64_t> size = ModuleSize(input, find.kind, find.offset);
  uint64_t available = input.Size() > find.offset ? input.Size() - find.offset : 0;
  uint64_t length = size ? std::min(*size, available) : available;

  // O_EXCL never replaces a file, O_NOFOLLOW never writes through a link.
  int out = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    if (errno == EEXIST) {
      console.Warning("Warning: " + path + " exists already; not written");
      return;
    }
    throw FatalError("Error: Cannot create " + path + ": " + std::strerror(errno));
  }
  std::vector<uint8_t> buffer(std::min<uint64_t>(length, 256 * 1024));
  uint64_t done = 0;
  std::string failure;
  while (done < length && failure.empty()) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    size_t got = input.ReadAt(find.offset + done, std::span(buffer.data(), want));
    if (got == 0) break;  // the input shrank
    for (size_t put = 0; put < got;) {
      ssize_t n = ::write(out, buffer.data() + put, got - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = std::strerror(errno);
        break;
      }
      put += static_cast<size_t>(n);
    }
    done += got;
  }
  if (close(out) != 0 && failure.empty()) failure = std::strerror(errno);
  if (!failure.empty()) {
    unlinkat(fd_, name.c_str(), 0);
    throw FatalError("Error: Cannot write " + path + ": " + failure);
  }
  ++written_;
  if (!size) {
    console.Warning("Warning: " + path + " is truncated: its header reaches past the end of the file");
  } else if (done < *size) {
    console.Warning("Warning: " + path + " is truncated: " + std::to_string(done) + " of " +
                    std::to_string(*size) + " bytes");
  }
}

}  // namespace vrk::scan
