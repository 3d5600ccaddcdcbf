// Epic MegaGames MASI modules, in both of their layouts: the older flat one
// ("PSM" 0xFE), whose header points at each part, and the newer one of
// chunks ("PSM "), which may hold several songs over one set of patterns and
// samples. The byte layouts are in layout/psm_fields.h.
//
// Both store their sample data as 8-bit signed differences. The newer
// layout's volumes run from 0 to 127 and are halved; its notes carry the
// octave in the high nibble, the older one's count semitones from C of
// octave 2 (as a VRK note byte counts octaves).

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/formats.h"
#include "formats/shared/song_parts.h"
#include "layout/psm_fields.h"
#include "platform/fatal.h"
#include "vrk/effects.h"
#include "vrk/pattern.h"
#include "vrk/periods.h"

namespace vrk {

namespace {

using namespace layout::psm;

constexpr int kVrkChannels = 32;
constexpr size_t kMaxOrders = 256;
constexpr size_t kMaxPatterns = 256;
// Instrument bytes count from 1 in one byte: record 255 can never be named.
constexpr size_t kMaxSamples = 255;
constexpr uint8_t kMaxVolume = 64;
constexpr uint8_t kDefaultSpeed = 6;
constexpr uint8_t kDefaultTempo = 125;
constexpr uint8_t kLowestTempo = 32;
constexpr uint16_t kCenterPan = 8;
// The older layout's note 0 is C of VRK octave 2.
constexpr int kOldFirstOctave = 2;

// What VRK cannot hold, each told once per file.
class Drops {
 public:
  explicit Drops(Console& console) : console_(console) {}
  void Effect() { Once(effect_, "Warning: Effects without a VRK counterpart are not converted!"); }
  void Channel() { Once(channel_, "Warning: Events on channels above 32 are not converted!"); }
  void Sample() { Once(sample_, "Warning: Samples beyond the 255th are not converted!"); }
  void Order() { Once(order_, "Warning: Orders beyond the 256th are not converted!"); }
  void ChannelVolume() { Once(channel_volume_, "Warning: Channel volumes are not converted!"); }
  void Song() { Once(song_, "Warning: The module holds several songs; only the first is converted!"); }
  void Row() { Once(row_, "Warning: Pattern rows that cannot be read are left empty!"); }

 private:
  void Once(bool& told, std::string_view line) {
    if (told) return;
    told = true;
    console_.Warning(line, /*behind_progress=*/true);
  }
  Console& console_;
  bool effect_ = false, channel_ = false, sample_ = false, order_ = false,
       channel_volume_ = false, song_ = false, row_ = false;
};

EffectEntry Command(uint8_t code, uint8_t param) { return EffectEntry{code, param, true}; }

EffectEntry Extended(uint8_t sub_command, uint8_t value) {
  return Command(effect::kExtended, effect::ExtendedParam(sub_command, value));
}

// A 0..127 volume on VRK's 0..64 scale.
uint8_t HalfVolume(uint8_t v) { return static_cast<uint8_t>(std::min((v + 1) / 2, 64)); }

// A volume slide step on the 0..127 scale as a VRK nibble: halved, and as
// players take it, what does not fit the nibble is dropped.
uint8_t SlideStep(uint8_t x) { return static_cast<uint8_t>((x >> 1) & 0x0F); }
uint8_t SlideUp(uint8_t x) { return static_cast<uint8_t>(SlideStep(x) << 4); }

// Pitch slides count quarters of the period steps VRK's slides take.
uint8_t PitchStep(uint8_t x) { return static_cast<uint8_t>(x / 4); }
uint8_t FinePitchStep(uint8_t x) { return static_cast<uint8_t>(std::min(x / 4, 15)); }

// The row of a pattern break as VRK holds it: decimal digits in the
// nibbles, as trackers show it.
uint8_t DecimalRow(uint8_t row) {
  return row >= 100 ? 0 : static_cast<uint8_t>((row / 10) << 4 | row % 10);
}

// The parameter bytes an effect code takes.
size_t EffectParamSize(uint8_t code) { return code == 0x29 ? 3 : 1; }

// One effect of the newer layout with its parameter bytes (one, or three
// for the sample offset). The event's note is marked where the effect
// needs it. Volume steps count on the 0..127 scale, pitch steps in
// quarters.
std::optional<EffectEntry> ConvertEffect(uint8_t code, std::span<const uint8_t> p, uint8_t& note) {
  const uint8_t x = p[0];
  const uint8_t lo = x & 0x0F;
  switch (code) {
    case 0x01: return Extended(effect::kFineVolumeUp, SlideStep(x));
    case 0x02: return Command(effect::kVolumeSlide, SlideUp(x));
    case 0x03: return Extended(effect::kFineVolumeDown, SlideStep(x));
    case 0x04: return Command(effect::kVolumeSlide, SlideStep(x));
    case 0x0B: return Extended(effect::kFinePortaUp, FinePitchStep(x));
    case 0x0C: return Command(effect::kPortamentoUp, PitchStep(x));
    case 0x0D: return Extended(effect::kFinePortaDown, FinePitchStep(x));
    case 0x0E: return Command(effect::kPortamentoDown, PitchStep(x));
    case 0x0F:
      note = MarkNote(note);
      return Command(effect::kTonePortamento, PitchStep(x));
    case 0x10:  // the slide's step is the high nibble
      note = MarkNote(note);
      return Command(effect::kTonePortaVolumeSlide, static_cast<uint8_t>(x & 0xF0));
    case 0x11: return Extended(effect::kGlissando, lo);
    case 0x12:
      note = MarkNote(note);
      return Command(effect::kTonePortaVolumeSlide, static_cast<uint8_t>(x >> 4));
    case 0x15: return Command(effect::kVibrato, x);
    case 0x16: return Extended(effect::kVibratoWaveform, lo);
    // Played as a fine and a plain volume slide down by the low nibble; the
    // vibrato these codes may go on with has no room beside the volume.
    case 0x17: return Extended(effect::kFineVolumeDown, lo);
    case 0x18: return Command(effect::kVolumeSlide, lo);
    case 0x1F: return Command(effect::kTremolo, x);
    case 0x20: return Extended(effect::kTremoloWaveform, lo);
    case 0x29: return Command(effect::kSampleOffset, p[1]);  // the middle byte: 256s
    case 0x2A: return Command(effect::kRetrigger, x);  // with its volume change
    case 0x2B: return Extended(effect::kNoteCut, lo);
    case 0x2C:  // a delay holds back the event's note; without one it does nothing
      if (note == kNoNote) return std::nullopt;
      note = MarkNote(note);
      return Extended(effect::kNoteDelay, lo);
    // Both go on with the next order from its first row, as players play
    // them: what the jump's byte counts is not known.
    case 0x33:
    case 0x34: return Command(effect::kPatternBreak, 0);
    case 0x35: return Extended(effect::kPatternLoop, lo);
    case 0x36: return Extended(effect::kPatternDelay, lo);
    case 0x3D:
      if (x == 0) return std::nullopt;
      return Command(effect::kSetSpeed, x);
    case 0x3E: return Command(effect::kSetTempo, std::max(x, kLowestTempo));
    case 0x47: return Command(effect::kArpeggio, x);
    case 0x48: return Extended(effect::kSetFinetune, lo);
    case 0x49:
      return Command(effect::kSpecial, static_cast<uint8_t>(effect::kSpecialPanBase + lo));
    default: return std::nullopt;
  }
}

// One effect of the older layout. Its codes mostly run one below the newer
// layout's; volume and fine steps are the parameter's low nibble, on the
// 0..64 scale.
std::optional<EffectEntry> ConvertOldEffect(uint8_t code, uint8_t x, uint8_t& note) {
  const uint8_t lo = x & 0x0F;
  switch (code) {
    case 0x01: return Extended(effect::kFineVolumeUp, lo);
    case 0x02: return Command(effect::kVolumeSlide, static_cast<uint8_t>(lo << 4));
    case 0x03: return Extended(effect::kFineVolumeDown, lo);
    case 0x04: return Command(effect::kVolumeSlide, lo);
    case 0x0A: return Extended(effect::kFinePortaUp, lo);
    case 0x0B: return Command(effect::kPortamentoUp, x);
    case 0x0C: return Extended(effect::kFinePortaDown, lo);
    case 0x0D: return Command(effect::kPortamentoDown, x);
    case 0x0E:
      note = MarkNote(note);
      return Command(effect::kTonePortamento, x);
    case 0x0F: return Extended(effect::kGlissando, lo);
    case 0x10:
      note = MarkNote(note);
      return Command(effect::kTonePortaVolumeSlide, static_cast<uint8_t>(lo << 4));
    case 0x11:
      note = MarkNote(note);
      return Command(effect::kTonePortaVolumeSlide, lo);
    case 0x14: return Command(effect::kVibrato, x);
    case 0x15: return Extended(effect::kVibratoWaveform, lo);
    case 0x16: return Command(effect::kVibratoVolumeSlide, static_cast<uint8_t>(lo << 4));
    case 0x17: return Command(effect::kVibratoVolumeSlide, lo);
    case 0x1E: return Command(effect::kTremolo, x);
    case 0x28: return Command(effect::kSampleOffset, x);
    case 0x29: return Command(effect::kRetrigger, lo);
    case 0x32: return Command(effect::kPatternBreak, 0);  // as 0x33 of the newer layout
    case 0x33: return Command(effect::kPatternBreak, DecimalRow(x));
    case 0x34: return Extended(effect::kPatternLoop, lo);
    case 0x35: return Extended(effect::kPatternDelay, lo);
    case 0x3C:
      if (x == 0) return std::nullopt;
      return Command(effect::kSetSpeed, x);
    case 0x3D: return Command(effect::kSetTempo, std::max(x, kLowestTempo));
    case 0x46: return Command(effect::kArpeggio, x);
    default: return std::nullopt;
  }
}

// One cell of a row, gathered before the row is written so that channels
// come in ascending order, one event each.
struct Cell {
  bool used = false;
  uint8_t note = kNoNote;
  uint8_t instrument = 0;
  std::optional<uint8_t> volume;
  std::optional<EffectEntry> effect;
};

using Row = std::array<Cell, kVrkChannels>;

void WriteRow(Row& row, PatternEncoder& encoder) {
  for (int ch = 0; ch < kVrkChannels; ++ch) {
    Cell& c = row[static_cast<size_t>(ch)];
    if (!c.used) continue;
    PatternEvent event;
    event.channel = static_cast<uint8_t>(ch);
    if (c.note != kNoNote || c.instrument != 0) event.SetNote(c.note, c.instrument);
    if (c.volume) event.AddEffect(effect::kSetVolume, *c.volume, false);
    if (c.effect) event.AddEffect(c.effect->code, c.effect->param, true);
    encoder.Add(event);
    c = Cell{};
  }
  encoder.EndRow();
}

// The note byte of a pitch in semitones from C of VRK octave 0, moved up by
// the octaves its sample's rate was halved.
uint8_t PitchNote(int pitch, int octave_shift) {
  pitch += 12 * octave_shift;
  return NoteByte(pitch / 12, pitch % 12);
}

// A C4 rate that does not fit 16 bits is halved until it does; the notes of
// its sample rise by as many octaves.
uint16_t FitRate(uint64_t rate, int& octave_shift) {
  octave_shift = 0;
  while (rate > 0xFFFF) {
    rate /= 2;
    ++octave_shift;
  }
  return static_cast<uint16_t>(rate);
}

// The older layout's C4 rate with its finetune byte: the high nibble moves
// the pitch by semitones (8: not at all; most modules hold 7, a semitone
// down), the low nibble by sixteenths of a semitone (8 to 15 below).
uint64_t TunedRate(uint16_t rate, uint8_t finetune) {
  const int sixteenths = ((finetune >> 4) - 8) * 16 + ((finetune & 0x0F) ^ 8) - 8;
  return static_cast<uint64_t>(std::lround(rate * std::exp2(sixteenths / (16.0 * 12.0))));
}

// The sample records and where their data is.
struct Samples {
  std::vector<uint64_t> data_at;
  std::vector<int> octave_shift;  // per record

  int ShiftOf(uint8_t instrument) const {
    const size_t i = instrument - 1u;
    return instrument != 0 && i < octave_shift.size() ? octave_shift[i] : 0;
  }
};

void AddSample(Conversion& conv, Samples& samples, VrkSampleHeader h, uint64_t rate,
               uint64_t data_at) {
  int shift = 0;
  h.C4Rate = FitRate(rate, shift);
  h.Flags |= VrkSampleHeader::kHasVolume;
  h.LoopEnd = std::min(h.LoopEnd, h.Length);
  if (h.LoopStart >= h.LoopEnd) h.Flags &= static_cast<uint8_t>(~VrkSampleHeader::kLoops);
  conv.SampleHeaders[samples.data_at.size()] = h;
  samples.data_at.push_back(data_at);
  samples.octave_shift.push_back(shift);
}

// The data of the records kept, behind the patterns.
void WriteSampleData(Conversion& conv, const Samples& samples, int sample_max) {
  conv.WriteSampleData("Converting Sample:", sample_max + 1, SampleCoding::kDelta8,
                       [&](int i, const VrkSampleHeader&) {
                         const size_t index = static_cast<size_t>(i);
                         if (index >= samples.data_at.size()) return false;
                         conv.in.Seek(std::min(samples.data_at[index], conv.in.Size()));
                         return true;
                       });
}

void WriteOrders(Conversion& conv, std::vector<uint8_t>& orders, int pattern_max, bool& missing) {
  if (orders.empty()) throw FatalError("Error: The song has no orders!");
  missing = RedirectMissingOrders(orders, pattern_max);
  conv.header.OrderOffset = conv.out.Position();
  conv.header.OrderMax = static_cast<uint8_t>(orders.size() - 1);
  conv.out.Write(orders);
}

void FinishPatterns(Conversion& conv, int pattern_max, bool missing, const PatternEncoder& encoder) {
  conv.header.PatternMax = static_cast<uint8_t>(pattern_max);
  if (missing) WriteMissingPattern(conv);
  conv.header.PanMap = BuildPanMap(conv.ChannelPans, encoder.MaxChannelUsed());
  conv.console.EndProgress();
}

// Both layouts count their pans from the right: the older one 0..15, the
// newer one 0..255, where a pan type other than 0 (2 surround, 4 center)
// plays in the middle.
uint16_t OldPan(uint8_t pan) { return static_cast<uint16_t>(15 - std::min<uint8_t>(pan, 15)); }
uint16_t ChunkedPan(uint8_t pan, uint8_t type) {
  return type != 0 ? kCenterPan : static_cast<uint16_t>(15 - (pan + 8) / 17);
}

// A little-endian 32-bit value inside a record read whole.
uint32_t U32At(std::span<const uint8_t> record, size_t at) {
  return uint32_t{record[at]} | uint32_t{record[at + 1]} << 8 | uint32_t{record[at + 2]} << 16 |
         uint32_t{record[at + 3]} << 24;
}

std::string_view Text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---------------------------------------------------------------------------
// The older layout.

// One pattern of the older layout: `rows` rows of events after the 4-byte
// header. Data that ends inside a row ends the pattern there; the pattern
// keeps the rows its header states.
void DecodeOldPattern(std::span<const uint8_t> data, const Samples& samples, Drops& drops,
                      PatternEncoder& encoder) {
  const int rows = data.size() > 2 ? data[2] : 0;
  size_t i = kPatternHeaderSize;
  Row row{};
  for (int r = 0; r < rows; ++r) {
    while (i < data.size() && data[i] != 0) {
      const uint8_t lead = data[i++];
      const size_t fields =
          ((lead & 0x80) ? 2u : 0u) + ((lead & 0x40) ? 1u : 0u) + ((lead & 0x20) ? 2u : 0u);
      if (data.size() - i < fields) {
        i = data.size();
        drops.Row();
        break;
      }
      const std::span<const uint8_t> f = data.subspan(i, fields);
      i += fields;
      Cell& c = row[lead & 0x1F];
      c.used = true;
      size_t k = 0;
      if (lead & 0x80) {
        const uint8_t n = f[k++];
        c.instrument = f[k++];
        c.note = PitchNote(kOldFirstOctave * 12 + n, samples.ShiftOf(c.instrument));
      }
      if (lead & 0x40) c.volume = std::min(f[k++], kMaxVolume);
      if (lead & 0x20) {
        c.effect = ConvertOldEffect(f[k], f[k + 1], c.note);
        if (!c.effect) drops.Effect();
      }
    }
    if (i < data.size()) ++i;  // the row's end
    WriteRow(row, encoder);
  }
}

}  // namespace

void ConvertPsm(Conversion& conv) {
  ByteReader& in = conv.in;
  VrkHeader& h = conv.header;
  Drops drops(conv.console);

  std::array<uint8_t, kTitleSize> title{};
  in.Seek(kTitleAt);
  in.Read(title);
  SetText(h.SongTitle, TitleText(title));
  in.Seek(kPatternLayoutAt);
  if (in.U8() != 0) throw FatalError("Error: Patterns of more than 32 channels are not supported!");
  h.Tempo = in.U8();
  h.Bpm = std::max(in.U8(), kLowestTempo);
  h.MasterVolume = std::min(in.U8(), kMaxVolume);
  const size_t song_length = in.U16LE();
  in.Seek(kPatternCountAt);
  const size_t pattern_count = in.U16LE();
  const size_t sample_count = in.U16LE();
  in.Seek(kChannelsAt);
  const size_t channels = in.U16LE();
  const uint64_t orders_at = in.U32LE();
  const uint64_t pans_at = in.U32LE();
  const uint64_t patterns_at = in.U32LE();
  const uint64_t samples_at = in.U32LE();
  h.SourceFormat = 3;
  if (h.Tempo == 0) h.Tempo = kDefaultSpeed;
  if (channels > static_cast<size_t>(kVrkChannels)) {
    throw FatalError("Error: The module has more than 32 channels!");
  }
  if (pattern_count == 0) throw FatalError("Error: The song has no patterns!");
  if (pattern_count > kMaxPatterns) throw FatalError("Error: The module has more than 256 patterns!");

  std::vector<uint8_t> orders;
  {
    ReadScope scope(in, "Order list");
    in.Seek(orders_at);
    orders = in.ReadVector(std::min(song_length, kMaxOrders));
    if (song_length > kMaxOrders) drops.Order();
  }
  {
    ReadScope scope(in, "Channel pans");
    in.Seek(pans_at);
    conv.ChannelPans.fill(kCenterPan);
    for (size_t ch = 0; ch < channels; ++ch) {
      conv.ChannelPans[ch] = OldPan(in.U8());
    }
  }

  // Sample records.
  Samples samples;
  {
    ReadScope scope(in, "Sample header");
    if (sample_count > kMaxSamples) drops.Sample();
    for (size_t i = 0; i < std::min(sample_count, kMaxSamples); ++i) {
      conv.console.Progress("Converting Sample Header:", static_cast<long long>(i));
      in.Seek(samples_at + i * kSampleRecordSize);
      std::array<uint8_t, kSampleRecordSize> record;
      in.Read(record);
      auto u32 = [&](size_t at) { return U32At(record, at); };
      VrkSampleHeader s;
      SetText(s.FileName, TitleText(std::span(record).first(kSampleFileNameSize)));
      SetText(s.Name, TitleText(std::span(record).subspan(kSampleNameAt, kSampleNameSize)));
      s.Length = u32(kSampleLengthAt);
      s.LoopStart = u32(kSampleLoopStartAt);
      s.LoopEnd = u32(kSampleLoopStartAt + 4);
      if (record[kSampleFlagsAt] & kSampleLoops) s.Flags = VrkSampleHeader::kLoops;
      s.Volume = std::min(record[kSampleVolumeAt], kMaxVolume);
      const uint16_t rate = static_cast<uint16_t>(record[kSampleRateAt] | record[kSampleRateAt + 1] << 8);
      AddSample(conv, samples, s, TunedRate(rate, record[kSampleFinetuneAt]), u32(kSampleDataAt));
    }
  }
  conv.console.EndProgress();

  // Order list, sample records, patterns, sample data.
  const int pattern_max = static_cast<int>(pattern_count) - 1;
  bool missing = false;
  WriteOrders(conv, orders, pattern_max, missing);
  const int sample_max = conv.WriteSampleHeaders(samples.data_at.size());
  h.PatternOffset = conv.out.Position();
  PatternEncoder encoder;
  uint64_t at = patterns_at;
  for (int p = 0; p <= pattern_max; ++p) {
    std::vector<uint8_t> data;
    {
      ReadScope scope(in, "Pattern");
      in.Seek(at);
      const uint16_t size = in.U16LE();
      if (size < kPatternHeaderSize) throw FatalError("Error: Pattern size out of range!");
      in.Seek(at);
      data = in.ReadVector(static_cast<size_t>(std::min<uint64_t>(size, in.Remaining())));
      at += size;
    }
    DecodeOldPattern(data, samples, drops, encoder);
    conv.console.Progress("Converting Pattern:", p);
    conv.out.Write(encoder.Finish());
  }
  FinishPatterns(conv, pattern_max, missing, encoder);
  WriteSampleData(conv, samples, sample_max);
  conv.Finish();
}

// ---------------------------------------------------------------------------
// The newer layout.

namespace {

struct Chunk {
  std::array<uint8_t, 4> id{};
  uint64_t at = 0;      // of the data
  uint64_t length = 0;  // as much as the file holds

  bool Is(std::string_view name) const { return Text(id) == name; }
};

// The chunks from `from` to `end`; a chunk that runs past the end is cut
// there.
std::vector<Chunk> ReadChunks(ByteReader& in, uint64_t from, uint64_t end) {
  std::vector<Chunk> chunks;
  uint64_t at = from;
  while (end - std::min(at, end) >= kChunkHeaderSize) {
    in.Seek(at);
    Chunk c;
    in.Read(c.id);
    const uint64_t stated = in.U32LE();
    c.at = at + kChunkHeaderSize;
    c.length = std::min(stated, end - c.at);
    chunks.push_back(c);
    at = c.at + stated;
  }
  return chunks;
}

struct Song {
  std::vector<std::vector<uint8_t>> order_ids;  // pattern IDs
  uint8_t speed = kDefaultSpeed;
  uint8_t tempo = kDefaultTempo;
};

// The opcodes of an OPLH chunk that make the song: orders, speed, tempo and
// channel pans. An opcode of unknown size ends the list.
void ReadOpcodes(std::span<const uint8_t> d, size_t id_size, Song& song,
                 std::array<uint16_t, 32>& pans, Drops& drops) {
  size_t i = 2;  // behind the opcode count
  while (i < d.size() && d[i] != 0) {
    const uint8_t op = d[i++];
    size_t size = 0;
    switch (op) {
      case 0x01: size = id_size; break;     // order: a pattern ID
      case 0x02: size = 4; break;           // play range
      case 0x04: size = 2; break;           // the order the song loops to
      case 0x05: size = 2; break;           // channel flip
      case 0x06: size = 1; break;           // transpose
      case 0x07: size = 1; break;           // speed
      case 0x08: size = 1; break;           // tempo
      case 0x0C: size = 6; break;           // sample map
      case 0x0D: size = 3; break;           // channel, pan, pan type
      case 0x0E: size = 2; break;           // channel, volume
      default: return;
    }
    if (d.size() - i < size) return;
    const std::span<const uint8_t> p = d.subspan(i, size);
    i += size;
    switch (op) {
      case 0x01: song.order_ids.emplace_back(p.begin(), p.end()); break;
      case 0x07: if (p[0] != 0) song.speed = p[0]; break;
      case 0x08: song.tempo = std::max(p[0], kLowestTempo); break;
      case 0x0D:
        if (p[0] < pans.size()) pans[p[0]] = ChunkedPan(p[1], p[2]);
        break;
      case 0x0E: drops.ChannelVolume(); break;
      default: break;
    }
  }
}

// The ID of a PBOD pattern: 4 letters, or 8 when they begin "PATT".
std::span<const uint8_t> PatternId(std::span<const uint8_t> body) {
  if (body.size() < 4 + kPatternIdSize) return {};
  const auto id = body.subspan(4, kPatternIdSize);
  if (Text(id) == kLongPatternIdPrefix && body.size() >= 4 + kLongPatternIdSize) {
    return body.subspan(4, kLongPatternIdSize);
  }
  return id;
}

// One PBOD pattern. Each row states its size, so an event that cannot be
// read costs the rest of its row only.
void DecodeChunkedPattern(std::span<const uint8_t> body, const Samples& samples, Drops& drops,
                          PatternEncoder& encoder) {
  const size_t id_size = PatternId(body).size();
  size_t i = 4 + id_size;
  if (id_size == 0 || body.size() - i < 2) {
    drops.Row();
    encoder.EndRow();
    return;
  }
  const int rows = body[i] | body[i + 1] << 8;
  i += 2;
  Row row{};
  for (int r = 0; r < rows; ++r) {
    if (body.size() - i < 2) {
      // The pattern ends with its data: the rows it holds, at least one.
      drops.Row();
      if (r == 0) encoder.EndRow();
      return;
    }
    const size_t size = body[i] | body[i + 1] << 8;
    const size_t end = std::min(body.size(), i + std::max<size_t>(size, 2));
    i += 2;
    while (i < end) {
      if (end - i < 2) {
        drops.Row();
        break;
      }
      const uint8_t flags = body[i];
      const uint8_t ch = body[i + 1];
      // The fields the flags announce; an effect's parameter size hangs on
      // its code.
      const size_t simple = ((flags & 0x80) ? 1u : 0u) + ((flags & 0x40) ? 1u : 0u) +
                            ((flags & 0x20) ? 1u : 0u);
      size_t fields = simple;
      if ((flags & 0x10) && end - i - 2 > simple) {
        fields += 1 + EffectParamSize(body[i + 2 + simple]);
      } else if (flags & 0x10) {
        fields = end;  // cannot fit
      }
      if ((flags & 0x0F) || end - i - 2 < fields) {
        // Fields this layout does not know, or fields past the row's end.
        drops.Row();
        break;
      }
      const std::span<const uint8_t> f = body.subspan(i + 2, fields);
      i += 2 + fields;
      size_t k = 0;
      std::optional<uint8_t> note, instrument, volume;
      if (flags & 0x80) note = f[k++];
      if (flags & 0x40) instrument = f[k++];
      if (flags & 0x20) volume = f[k++];
      if (ch >= kVrkChannels) {
        drops.Channel();
        continue;
      }
      Cell& c = row[ch];
      c.used = true;
      if (instrument) c.instrument = *instrument < 0xFF ? static_cast<uint8_t>(*instrument + 1) : 0;
      if (note) {
        const int pitch = 12 * (*note >> 4) + (*note & 0x0F);
        c.note = PitchNote(pitch, samples.ShiftOf(c.instrument));
      }
      if (volume) c.volume = HalfVolume(*volume);
      if (flags & 0x10) {
        c.effect = ConvertEffect(f[k], f.subspan(k + 1), c.note);
        if (!c.effect) drops.Effect();
      }
    }
    i = end;
    WriteRow(row, encoder);
  }
}

}  // namespace

void ConvertPsmChunked(Conversion& conv) {
  ByteReader& in = conv.in;
  VrkHeader& h = conv.header;
  Drops drops(conv.console);
  h.SourceFormat = 3;
  h.MasterVolume = kMaxVolume;

  in.Seek(kNewLengthAt);
  const uint64_t end = std::min<uint64_t>(uint64_t{in.U32LE()} + kNewLengthBias, in.Size());
  const std::vector<Chunk> chunks = ReadChunks(in, kNewChunksAt, end);

  // Patterns and samples are shared by every song; the first song plays.
  std::vector<const Chunk*> patterns;
  std::vector<const Chunk*> sample_chunks;
  const Chunk* song_chunk = nullptr;
  for (const Chunk& c : chunks) {
    if (c.Is(kTitleChunkId)) {
      in.Seek(c.at);
      // Zero bytes inside the title (some have one in front) show as blanks.
      std::vector<uint8_t> title = in.ReadVector(static_cast<size_t>(std::min<uint64_t>(c.length, 32)));
      std::replace(title.begin(), title.end(), uint8_t{0}, uint8_t{' '});
      SetText(h.SongTitle, WithoutTrailingBlanks(title));
    } else if (c.Is(kPatternChunkId)) {
      patterns.push_back(&c);
    } else if (c.Is(kSampleChunkId)) {
      sample_chunks.push_back(&c);
    } else if (c.Is(kSongChunkId)) {
      if (song_chunk == nullptr) {
        song_chunk = &c;
      } else {
        drops.Song();
      }
    }
  }
  if (song_chunk == nullptr) throw FatalError("Error: The module holds no song!");
  if (patterns.empty()) throw FatalError("Error: The song has no patterns!");
  if (patterns.size() > kMaxPatterns) throw FatalError("Error: The module has more than 256 patterns!");

  // The pattern IDs name the patterns in the orders.
  std::vector<std::vector<uint8_t>> pattern_ids;
  std::vector<std::vector<uint8_t>> bodies;
  for (const Chunk* c : patterns) {
    ReadScope scope(in, "Pattern");
    in.Seek(c->at);
    bodies.push_back(in.ReadVector(static_cast<size_t>(c->length)));
    const auto id = PatternId(bodies.back());
    pattern_ids.emplace_back(id.begin(), id.end());
  }
  const size_t id_size = pattern_ids.front().size() == kLongPatternIdSize ? kLongPatternIdSize
                                                                             : kPatternIdSize;

  Song song;
  conv.ChannelPans.fill(kCenterPan);
  {
    ReadScope scope(in, "Song");
    const std::vector<Chunk> parts =
        ReadChunks(in, song_chunk->at + kSongHeaderSize, song_chunk->at + song_chunk->length);
    for (const Chunk& part : parts) {
      if (!part.Is(kOpcodeChunkId)) continue;
      in.Seek(part.at);
      const std::vector<uint8_t> opcodes = in.ReadVector(static_cast<size_t>(part.length));
      ReadOpcodes(opcodes, id_size, song, conv.ChannelPans, drops);
      break;
    }
  }
  h.Tempo = song.speed;
  h.Bpm = song.tempo;

  std::vector<uint8_t> orders;
  for (const std::vector<uint8_t>& id : song.order_ids) {
    if (orders.size() == kMaxOrders) {
      drops.Order();
      break;
    }
    // An ID no pattern has goes to the empty pattern added behind the
    // others, which must fit too.
    const size_t found =
        static_cast<size_t>(std::find(pattern_ids.begin(), pattern_ids.end(), id) - pattern_ids.begin());
    if (found == kMaxPatterns) throw FatalError("Error: The module has more than 256 patterns!");
    orders.push_back(static_cast<uint8_t>(found));
  }

  // Sample records.
  Samples samples;
  if (sample_chunks.size() > kMaxSamples) drops.Sample();
  for (size_t j = 0; j < std::min(sample_chunks.size(), kMaxSamples); ++j) {
    conv.console.Progress("Converting Sample Header:", static_cast<long long>(j));
    const Chunk& c = *sample_chunks[j];
    std::array<uint8_t, kDsmpHeaderSize> head{};
    {
      ReadScope scope(in, "Sample header");
      in.Seek(c.at);
      in.Read(head);
    }
    auto u32 = [&](size_t at) { return U32At(head, at); };
    VrkSampleHeader s;
    SetText(s.FileName, WithoutTrailingBlanks(std::span(head).subspan(kDsmpFileNameAt, kDsmpFileNameSize)));
    SetText(s.Name, TitleText(std::span(head).subspan(kDsmpNameAt, kDsmpNameSize)));
    // The data ends with its chunk, whatever the header's length says.
    const uint64_t stored = c.length - std::min<uint64_t>(c.length, kDsmpHeaderSize);
    s.Length = u32(kDsmpLengthAt);
    if (s.Length > stored) {
      conv.console.Warning("Warning: Sample data ends early!", /*behind_progress=*/true);
      s.Length = static_cast<uint32_t>(stored);
    }
    s.LoopStart = u32(kDsmpLengthAt + 4);
    s.LoopEnd = u32(kDsmpLengthAt + 8);
    if (head[0] & kSampleLoops) s.Flags = VrkSampleHeader::kLoops;
    s.Volume = HalfVolume(head[kDsmpVolumeAt]);
    AddSample(conv, samples, s, u32(kDsmpRateAt), c.at + kDsmpHeaderSize);
  }
  conv.console.EndProgress();

  const int pattern_max = static_cast<int>(patterns.size()) - 1;
  bool missing = false;
  WriteOrders(conv, orders, pattern_max, missing);
  const int sample_max = conv.WriteSampleHeaders(samples.data_at.size());
  h.PatternOffset = conv.out.Position();
  PatternEncoder encoder;
  for (int p = 0; p <= pattern_max; ++p) {
    DecodeChunkedPattern(bodies[static_cast<size_t>(p)], samples, drops, encoder);
    conv.console.Progress("Converting Pattern:", p);
    conv.out.Write(encoder.Finish());
  }
  FinishPatterns(conv, pattern_max, missing, encoder);
  WriteSampleData(conv, samples, sample_max);
  conv.Finish();
}

}  // namespace vrk
