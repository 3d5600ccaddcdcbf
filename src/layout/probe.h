// What is asked of a module format before its module is read whole: the
// signatures that mark it, whether a header holds up, how long the module
// is, its title and its channels. Each format has one probe beside its
// fields (<format>_probe.cpp); layout/probes.h lists them in the order in
// which they are tried. Recognition, the checked scan and extraction all ask
// the same probe.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "platform/byte_reader.h"
#include "platform/files.h"

namespace vrk::layout {

// The formats that have a probe. The order here is only that of their names;
// the order in which they are tried is that of the table of probes.
enum class ModuleKind { kMod, kMtm, kS3m, kStx, kStm, k669, kFar, kUlt, kMed, kPsm, kDmf, kXm, kIt };

// The most of a module's first bytes a header check is given.
inline constexpr size_t kHeaderLook = 2560;

// A bounded view of a module's first bytes.
class HeaderView {
 public:
  explicit HeaderView(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::span<const uint8_t> bytes() const { return bytes_; }
  bool Has(uint64_t at, uint64_t count) const {
    return at <= bytes_.size() && count <= bytes_.size() - at;
  }
  // Values outside the view read as zero; checks ask Has first.
  uint8_t U8(uint64_t at) const { return at < bytes_.size() ? bytes_[at] : 0; }
  uint16_t U16(uint64_t at) const { return static_cast<uint16_t>(U8(at) | U8(at + 1) << 8); }
  uint32_t U32(uint64_t at) const { return uint32_t{U16(at)} | uint32_t{U16(at + 2)} << 16; }
  uint16_t U16Be(uint64_t at) const { return static_cast<uint16_t>(U8(at) << 8 | U8(at + 1)); }
  uint32_t U32Be(uint64_t at) const { return uint32_t{U16Be(at)} << 16 | U16Be(at + 2); }
  bool Is(uint64_t at, std::string_view text) const {
    return Has(at, text.size()) && std::memcmp(bytes_.data() + at, text.data(), text.size()) == 0;
  }
  // Up to `count` bytes from `at`; fewer (down to none) at the end.
  std::span<const uint8_t> Span(uint64_t at, uint64_t count) const {
    if (at >= bytes_.size()) return {};
    return bytes_.subspan(static_cast<size_t>(at),
                          static_cast<size_t>(std::min<uint64_t>(count, bytes_.size() - at)));
  }
  // The bytes from `at` as text (empty when they are not all there).
  std::string_view Text(uint64_t at, size_t count) const {
    if (!Has(at, count)) return {};
    return {reinterpret_cast<const char*>(bytes_.data() + at), count};
  }

 private:
  std::span<const uint8_t> bytes_;
};

// The input from a module's first byte on, so that its header offsets read
// as they are written.
class ModuleSource final : public InputSource {
 public:
  ModuleSource(InputSource& input, uint64_t offset) : input_(input), offset_(offset) {}
  uint64_t Size() const override;
  size_t ReadAt(uint64_t at, std::span<uint8_t> out) override;

 private:
  InputSource& input_;
  uint64_t offset_;
};

// Bytes that stand at a fixed place in every module of a format (one of a
// format's marks is enough). The search looks for their first two bytes.
struct Mark {
  std::string_view text;
  uint64_t at;
};

// What a header check learns besides yes or no.
struct Header {
  int channels = 0;          // where the format states them; else 0
  int samples = 0;           // MOD family: 15 or 31 sample records
  bool wow = false;          // MOD family: 8 channels under the 4-channel "M.K."
  bool by_content = false;   // found by its content alone, without a mark
};

// A text field of a module: where it stands and how long it is.
struct Field {
  uint64_t at = 0;
  size_t size = 0;
};

// Thrown by a size rule when the header contradicts itself: no module of
// the format. A rule that reads past the end of the input throws FatalError
// (from the reader) instead.
struct Impossible {};

// Bytes at fixed distances from a position that the search tests at every
// position in its own pass: those at `zeros` are zero, the one at `nonzero`
// is not, the one at `text` is printable (32 to 126). The pass costs the
// same whichever bytes these are. The default passes nowhere.
inline constexpr size_t kStartZeros = 6;
struct StartBytes {
  std::array<size_t, kStartZeros> zeros{};
  size_t nonzero = 0;
  size_t text = 0;

  // One past the furthest byte tested.
  constexpr size_t Reach() const {
    return std::max({*std::max_element(zeros.begin(), zeros.end()), nonzero, text}) + 1;
  }
};

// The test of a module found by its content: `start` in the search's pass,
// then `likely` over the bytes from the position (at least start.Reach() of
// them) before the header check. A format names the start bytes that rule
// out the most of ordinary data.
struct ContentTest {
  StartBytes start;
  bool (*likely)(std::span<const uint8_t> bytes);
};

struct Probe {
  ModuleKind kind;
  std::string_view name;       // what listings show: "MOD", "XM"
  std::string_view extension;  // what an extracted module is called: "mod", "xm"
  // The extensions tovrk tries, in this order, for a name typed without one.
  std::span<const std::string_view> file_extensions;
  std::span<const Mark> marks;
  // Whether `head` (the module's first bytes, up to kHeaderLook of them) is
  // a header of the format; `module` is the whole input from the module's
  // first byte on. `content` says whether the bytes were found by the
  // content test rather than by a mark.
  bool (*check)(const HeaderView& head, InputSource& module, bool content, Header& found);
  // The module's length from its header: `in` reads from the module's first
  // byte; `found` is what the check learnt (or a default Header).
  uint64_t (*size)(ByteReader& in, const Header& found);
  // Where the title stands in `module`; a size of 0 for none.
  Field (*title)(InputSource& module);
  const ContentTest* content = nullptr;  // nullptr: found by its marks only
  // The extension a module's header asks for instead of `extension`; empty
  // (or no function) when it asks for none.
  std::string_view (*extension_of)(const Header& found) = nullptr;
};

// Text fields hold no control bytes; a zero ends or pads them.
bool HasControlBytes(std::span<const uint8_t> text);

// A title begins with a printable character.
inline bool IsTitleStart(uint8_t c) { return c >= 32 && c <= 126; }

// Larger than any sample a tracker of these formats could hold.
inline constexpr uint32_t kLargestSample = 16u << 20;

// A big-endian 32-bit value at `at`; 0 when the input ends first.
uint32_t PeekU32Be(InputSource& input, uint64_t at);

// Reads at an absolute offset of the reader's input.
uint8_t U8At(ByteReader& in, uint64_t at);
uint16_t U16At(ByteReader& in, uint64_t at);
uint32_t U32At(ByteReader& in, uint64_t at);
uint32_t U32BeAt(ByteReader& in, uint64_t at);

}  // namespace vrk::layout
