// MED modules (MMD0 to MMD3) to VRK.
//
// A MED module is a web of structures joined by absolute big-endian file
// offsets: the module header points to the song structure, the block table,
// the sample table and an optional expansion structure (annotation text,
// sample fine-tunes, sample names). Every offset is followed with a seek of
// the ByteReader, so an offset outside the file stops the conversion with a
// line naming the structure it was meant to reach. No offset leads to
// another of its own kind, so there is no chain that could loop. The layout
// is in layout/med_fields.h.
//
// Every MED song is marked with the source format code 0, with or without
// an expansion structure: its playback rules are those of the MOD players
// but its level is its own.
//
// MMD2 and MMD3 store their blocks as MMD1 does. Their song structure has
// sections in place of the play sequence: the song plays each section's play
// sequence in turn.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "formats/shared/song_parts.h"
#include "layout/med_fields.h"
#include "platform/byte_order.h"
#include "platform/fatal.h"
#include "vrk/effects.h"
#include "vrk/pattern.h"
#include "vrk/periods.h"

namespace vrk {
namespace {

using namespace layout::med;

// Entries read from play sequences altogether before the song is judged
// broken: bounds the work of a song whose sections repeat long sequences.
constexpr uint32_t kMaxPlaySequenceEntries = 1u << 16;

constexpr int kMedChannels = 4;  // the songs this converter pans: 0, 15, 15, 0

uint16_t Be16(std::span<const uint8_t> bytes, size_t at) {
  return LoadU16BE(bytes.subspan(at, 2).data());
}

uint32_t Be32(std::span<const uint8_t> bytes, size_t at) {
  return LoadU32BE(bytes.subspan(at, 4).data());
}

constexpr uint8_t kHighestTempoCommand = 240;

// How the song counts its tempo (the default tempo and command F 1..240).
struct MedTiming {
  bool eight_channel = false;
  bool bpm_mode = false;
  unsigned lines_per_beat = 4;
  bool volume_hex = false;
};

MedTiming ReadTiming(std::span<const uint8_t> song) {
  MedTiming t;
  t.eight_channel = (song[kFlagsAt] & kFlagEightChannel) != 0;
  t.bpm_mode = (song[kFlags2At] & kFlag2Bpm) != 0;
  t.lines_per_beat = (song[kFlags2At] & kFlag2LinesPerBeat) + 1u;
  t.volume_hex = (song[kFlagsAt] & kFlagVolumeHex) != 0;
  return t;
}

constexpr unsigned kLowestBpm = 32;
constexpr unsigned kHighestBpm = 255;
constexpr unsigned kHighestSpeed = 255;

// A MED tempo as VRK timing: beats per minute, and the factor by which the
// ticks per line grow with them. In BPM mode a song's default tempo can ask
// for fewer than the 32 beats per minute VRK carries; the speed and the
// beats per minute then grow by the smallest factor that brings the beats
// to 32 or more, so that a line lasts as long as the song asks (speed x
// factor at most 255). A later tempo command brings the factor back to 1.
struct VrkTempo {
  uint8_t bpm = 125;
  unsigned scale = 1;
};

// Beats per minute of 4 lines (of the song's ticks per line), rounded half
// up, limited to 32..255:
// - 8-channel mode: tempo 1..10 (above 10 as 10) from a table;
// - BPM mode: tempo x lines per beat / 4, times the speed's factor;
// - tempos 1..10 are SoundTracker speeds, slower as they grow:
//   6 x 1773447 / 14500 / tempo = 10640682 / (14500 x tempo);
// - any other tempo is tempo / 0.264 = tempo x 125 / 33.
VrkTempo MedTempo(unsigned tempo, unsigned speed, const MedTiming& t) {
  static constexpr std::array<unsigned, 10> kEightChannelBpm = {179, 164, 152, 141, 131,
                                                                123, 116, 110, 104, 99};
  VrkTempo v;
  unsigned bpm = 0;
  if (t.eight_channel && tempo >= 1) {
    bpm = kEightChannelBpm[std::min(tempo, 10u) - 1];
  } else if (t.bpm_mode) {
    auto beats = [&](unsigned scale) { return (tempo * t.lines_per_beat * scale + 2) / 4; };
    while (speed > 0 && beats(v.scale) < kLowestBpm && speed * (v.scale + 1) <= kHighestSpeed) {
      ++v.scale;
    }
    bpm = beats(v.scale);
  } else if (tempo >= 1 && tempo <= 10) {
    bpm = (2u * 10640682u + 14500u * tempo) / (29000u * tempo);
  } else {
    bpm = (tempo * 250u + 33u) / 66u;
  }
  v.bpm = static_cast<uint8_t>(std::clamp(bpm, kLowestBpm, kHighestBpm));
  return v;
}

// The song's starting timing; a default tempo of 0 (no tempo) keeps 125.
VrkTempo MedSongTempo(std::span<const uint8_t> song, const MedTiming& t) {
  const unsigned tempo = Be16(song, kDefaultTempoAt);
  return tempo == 0 ? VrkTempo{} : MedTempo(tempo, song[kTicksPerLineAt], t);
}

// The ticks per line and their factor (see VrkTempo) as the blocks set them,
// followed through the blocks in the order they are stored.
struct MedSpeed {
  unsigned ticks = 0;
  unsigned scale = 1;
};

// Offsets and lengths count as given only when positive as signed values.
bool Present(uint32_t value) { return static_cast<int32_t>(value) > 0; }

// The block layout: MMD0, or MMD1 (also that of MMD2 and MMD3).
enum class MedVersion { kMmd0, kMmd1 };

struct Expansion {
  uint32_t extension_table = 0;  // X: fine-tunes at byte 3 of each record
  uint16_t extension_size = 0;   // XS
  uint32_t info_table = 0;       // I: the first 32 bytes of each record are a name
  uint16_t info_size = 0;        // IS
  uint32_t text_at = 0;          // annotation text, copied into the message
  uint32_t text_length = 0;      // 0 without one
};

// One source cell, whichever block layout it came from.
struct MedCell {
  uint8_t note = 0;        // source note number, 0 = none
  uint8_t instrument = 0;  // 0 = none
  uint8_t command = 0;
  uint8_t param = 0;
};

// MMD0 cells are 3 bytes: bits 0-5 of the first are the note, its bits 7 and
// 6 are bits 4 and 5 of the instrument, whose low bits are the high nibble of
// the second byte; the low nibble is the command and the third byte its
// parameter. MMD1 cells are 4 whole bytes: note, instrument, command,
// parameter.
MedCell DecodeCell(MedVersion version, std::span<const uint8_t> c) {
  MedCell cell;
  if (version == MedVersion::kMmd0) {
    cell.note = c[0] & 0x3F;
    cell.instrument = static_cast<uint8_t>((c[1] >> 4) | ((c[0] & 0x80) ? 16 : 0) |
                                           ((c[0] & 0x40) ? 32 : 0));
    cell.command = c[1] & 0x0F;
    cell.param = c[2];
  } else {
    cell.note = c[0];
    cell.instrument = c[1];
    cell.command = c[2];
    cell.param = c[3];
  }
  return cell;
}

// Source note m (1 = the lowest C) lands three octaves up in the note byte.
// An MMD0 song plays three octaves: a higher note sounds in the third, with
// its semitone kept, and the instrument's transpose moves the note after
// that, so it may reach beyond them; the song's transpose is not used.
// MMD1 and later notes reach much higher and are moved by the song's
// transpose and the instrument's. Whatever lies beyond the octaves the note
// byte holds is folded into the nearest of them.
constexpr int kMmd0Notes = 36;

uint8_t MedNote(MedVersion version, uint8_t m, int song_transpose, int instrument_transpose) {
  if (m == 0) return kNoNote;
  int moved = m;
  if (version == MedVersion::kMmd0) {
    if (moved > kMmd0Notes) moved = kMmd0Notes - 11 + (m - 1) % 12;
  } else {
    moved += song_transpose;
  }
  const int n = moved + instrument_transpose - 1 + 36;  // semitones above octave 0's C
  const int octave = n >= 0 ? n / 12 : -((11 - n) / 12);
  const int semitone = n - 12 * octave;
  return NoteByte(std::clamp(octave, 0, kHighestOctave), semitone);
}

// The transpose of `instrument` (1..63; 0 or any other number has none).
int InstrumentTranspose(std::span<const uint8_t> song, uint8_t instrument) {
  if (instrument < 1 || instrument > kSongSamples) return 0;
  return static_cast<int8_t>(song[(instrument - 1u) * kSampleEntrySize + kSampleTransposeAt]);
}

// The MED command of a cell as VRK effects; code 0 = none. Only a tempo
// command that changes the factor of the ticks per line has a second entry,
// the speed grown or set back.
struct MedEffects {
  MedEffects(EffectEntry one = {}, EffectEntry two = {}) : first(one), second(two) {}
  EffectEntry first;
  EffectEntry second;
};

MedEffects MedEffect(uint8_t command, uint8_t x, const MedTiming& timing, MedSpeed& speed) {
  switch (command) {
    case 0x0: return {x != 0 ? EffectEntry{effect::kArpeggio, x} : EffectEntry{}};
    case 0x1: return {{effect::kPortamentoUp, x}};
    case 0x2: return {{effect::kPortamentoDown, x}};
    case 0x3: return {{effect::kTonePortamento, x}};
    case 0x4: return {{effect::kVibrato, x}};
    case 0x9:
      if (x == 0) return {};
      speed.ticks = x;
      return {{effect::kSetSpeed, static_cast<uint8_t>(std::min(x * speed.scale, kHighestSpeed))}};
    case 0xA:
    case 0xD: return {x != 0 ? EffectEntry{effect::kVolumeSlide, x} : EffectEntry{}};
    case 0xB: return {{effect::kPositionJump, x}};
    case 0xC: {
      // Two decimal digits in the nibbles unless the song counts in hex.
      const unsigned volume = timing.volume_hex ? x : (x >> 4) * 10u + (x & 15u);
      return {{effect::kSetVolume, static_cast<uint8_t>(std::min(volume, 64u))}};
    }
    case 0xF: {
      // Command 15 is a group: 0 breaks the pattern, 1..240 set the tempo,
      // 0xFE stops the song (speed 0), 0xFF cuts the note (volume 0).
      if (x == 0x00) return {{effect::kPatternBreak, 0}};
      if (x == 0xFE) return {{effect::kSetSpeed, 0}};
      if (x == 0xFF) return {{effect::kSetVolume, 0}};
      if (x > kHighestTempoCommand) return {};
      const VrkTempo tempo = MedTempo(x, speed.ticks, timing);
      // A command that asks for fewer than 32 beats (BPM mode only) does
      // not slow the song down where it is played: it is passed over.
      if (tempo.scale > 1) return {};
      MedEffects fx{{effect::kSetTempo, tempo.bpm}};
      if (tempo.scale != speed.scale) {
        speed.scale = tempo.scale;
        const unsigned ticks = std::min(speed.ticks * speed.scale, kHighestSpeed);
        fx.second = {effect::kSetSpeed, static_cast<uint8_t>(ticks), true};
      }
      return fx;
    }
    default: return {};  // 5 to 8, 14 and every MMD1 command above 15
  }
}

// The line printed for an instrument beyond the kept samples: "Sample", the
// instrument, blanks up to column 14, the number of kept samples.
std::string SampleBeyondLine(int instrument, int kept) {
  std::string line = "Sample" + SignedDecimal(instrument) + " ";
  while (line.size() < 13) line += ' ';
  return line + SignedDecimal(kept) + " ";
}

Expansion ReadExpansion(Conversion& conv, uint32_t at) {
  ReadScope scope(conv.in, "Expansion structure");
  std::array<uint8_t, kInfoSizeAt + 2> bytes{};  // up to the last field read here
  conv.in.Seek(at);
  conv.in.Read(bytes);
  Expansion e;
  e.extension_table = Be32(bytes, kExtensionTableAt);
  e.extension_size = Be16(bytes, kExtensionSizeAt);
  uint32_t text_at = Be32(bytes, kAnnotationAt);
  uint32_t text_length = Be32(bytes, kAnnotationLengthAt);
  e.info_table = Be32(bytes, kInfoTableAt);
  e.info_size = Be16(bytes, kInfoSizeAt);

  // The title is the start of the annotation without its trailing blanks.
  // The text is checked to be all there now and copied into the message
  // later, a chunk at a time: it may be as long as the file.
  std::array<uint8_t, sizeof(conv.header.SongTitle)> title{};
  size_t title_length = 0;
  if (Present(text_at)) {
    ReadScope text_scope(conv.in, "Annotation text");
    conv.in.Seek(text_at);
    if (!conv.in.CanRead(text_length)) conv.in.Fail();
    title_length = std::min<size_t>(text_length, title.size());
    conv.in.Read(std::span(title).first(title_length));
    e.text_at = text_at;
    e.text_length = text_length;
  }
  SetText(conv.header.SongTitle, WithoutTrailingBlanks(std::span<const uint8_t>(title).first(title_length)));
  return e;
}

void CopyAnnotation(Conversion& conv, const Expansion& e) {
  ReadScope scope(conv.in, "Annotation text");
  std::array<uint8_t, 16000> chunk;
  conv.in.Seek(e.text_at);
  for (uint32_t left = e.text_length; left > 0;) {
    std::span<uint8_t> part = std::span(chunk).first(std::min<size_t>(left, chunk.size()));
    conv.in.Read(part);
    conv.out.Write(part);
    left -= static_cast<uint32_t>(part.size());
  }
}

// A synthetic sound's volume program: a byte below 128 sets the volume (64
// at most) and ends the step; 0xF0 x sets the steps' speed (ticks a step),
// 0xF1 x waits x steps, 0xF2 x and 0xF3 x change the volume by x down or up
// on every step that follows, 0xFE x jumps to byte x, 0xFF ends it. A step
// runs every `speed` ticks from the note's first.
struct VolumeProgram {
  std::array<uint8_t, kSynthTableSize> table{};
  uint8_t speed = 1;
  uint8_t volume = 64;  // the sample entry's
};

// One note's run of a volume program, a tick at a time.
class VolumeRun {
 public:
  explicit VolumeRun(const VolumeProgram& p) : program_(&p), speed_(std::max<int>(p.speed, 1)) {}

  // The volume (0 to 64) through the next `ticks` ticks, on average.
  double Row(int ticks) {
    int sum = 0;
    for (int t = 0; t < ticks; ++t) {
      if (countdown_ == 0) {
        Step();
        countdown_ = speed_;
      }
      --countdown_;
      sum += volume_;
    }
    return static_cast<double>(sum) / std::max(ticks, 1);
  }

 private:
  void Step() {
    const auto& table = program_->table;
    if (wait_ > 0) {
      --wait_;
    } else {
      // Commands run until one ends the step; a jump back may loop, which
      // the count of bytes read bounds.
      for (size_t read = 0; !ended_ && read < 2 * table.size(); ++read) {
        const uint8_t b = pos_ < table.size() ? table[pos_] : 0xFF;
        const uint8_t x = pos_ + 1 < table.size() ? table[pos_ + 1] : 0;
        if (b < 0x80) {
          volume_ = std::min<int>(b, 64);
          ++pos_;
          break;
        }
        if (b == 0xF0 || b == 0xF2 || b == 0xF3) {
          if (b == 0xF0) speed_ = std::max<int>(x, 1);
          if (b == 0xF2) change_ = -x;
          if (b == 0xF3) change_ = x;
          pos_ += 2;
          continue;
        }
        if (b == 0xF1) {
          wait_ = x;
          pos_ += 2;
          break;
        }
        if (b == 0xFE) {
          pos_ = x;
          continue;
        }
        // The end, or a command this run does not know (those of waveform
        // programs), which ends what can be followed.
        ended_ = true;
      }
    }
    volume_ = std::clamp(volume_ + change_, 0, 64);
  }

  const VolumeProgram* program_;
  size_t pos_ = 0;
  int speed_;
  int countdown_ = 0;
  int volume_ = 64;
  int change_ = 0;
  int wait_ = 0;
  bool ended_ = false;
};

// A channel's run of a synthetic sound's volume program, begun by a note of
// such a sound in the block (how far a note of another block has got is not
// known there) and ended by a cell that cuts or slides the volume; the
// note's volume it scales; the volume the VRK channel was last given (-1:
// not known).
struct ProgramChannel {
  std::optional<VolumeRun> run;
  int base = 0;
  int vrk_volume = -1;
};

// Gives a row of a note of a synthetic sound the volume its volume program
// reaches over the row's ticks, on average: in the row's own set-volume
// entry or a free slot when the channel's volume is to change.
void FollowVolumeProgram(PatternEvent& event, const MedCell& cell, bool has_note,
                         const std::array<std::optional<VolumeProgram>, kSongSamples>& programs,
                         uint8_t instrument, unsigned ticks, ProgramChannel& channel,
                         const std::array<VrkSampleHeader, 256>& headers) {
  std::optional<VolumeRun>& run = channel.run;
  int& base = channel.base;
  int& vrk_volume = channel.vrk_volume;
  const bool known = instrument >= 1 && instrument <= kSongSamples;
  if (has_note) {
    run.reset();
    if (known && programs[instrument - 1u]) {
      run.emplace(*programs[instrument - 1u]);
      base = programs[instrument - 1u]->volume;
    }
  }
  // A named instrument gives the VRK channel its sample's volume.
  if (cell.instrument != 0) vrk_volume = known ? headers[instrument - 1u].Volume : -1;
  EffectEntry* set = nullptr;
  for (int i = 0; i < event.effect_count; ++i) {
    EffectEntry& e = event.effects[i];
    if (e.code == effect::kVolumeSlide || (e.code == effect::kSetVolume && cell.command != 0xC)) {
      run.reset();  // slid, or cut by command F FF
      vrk_volume = -1;
    }
    if (e.code == effect::kSetVolume && cell.command == 0xC) {
      set = &e;
      base = e.param;
      vrk_volume = e.param;
    }
  }
  if (!run) return;
  const double level = run->Row(static_cast<int>(std::clamp(ticks, 1u, 32u)));
  const auto target = static_cast<int>(std::lround(base * level / 64));
  if (set != nullptr) {
    set->param = static_cast<uint8_t>(target);
  } else if (target != vrk_volume && event.effect_count < 2) {
    event.AddEffect(effect::kSetVolume, static_cast<uint8_t>(target), event.effect_count == 1);
  } else {
    return;
  }
  vrk_volume = target;
}

// A synthetic or hybrid sound at `at` plays its programs over its waveforms,
// which VRK cannot: the sample becomes its first waveform. A hybrid's is a
// sampled sound, looped as the song's entry says; a synthetic one is a few
// words of a wave, looped whole, at the volume its volume program begins
// with and a quarter of the rate, and its volume program is kept in
// `program` for the rows of its notes. Returns where the data starts; a
// header the file does not hold leaves the sample as it stands (`data_at`,
// its bytes taken as sound).
uint64_t FirstWaveform(Conversion& conv, VrkSampleHeader& h, uint32_t at, bool hybrid, uint64_t data_at,
                       std::optional<VolumeProgram>& program) {
  ByteReader& in = conv.in;
  auto holds = [&](uint64_t from, uint64_t count) {
    return from <= in.Size() && count <= in.Size() - from;
  };
  if (!holds(at, kSynthWaveformsAt + 4)) return data_at;
  in.Seek(uint64_t{at} + kSynthWaveformCountAt);
  const uint16_t waveforms = in.U16BE();
  static_assert(kSynthVolumeTableAt == kSynthWaveformCountAt + 2);
  const uint8_t first_volume = in.U8();
  in.Seek(uint64_t{at} + kSynthWaveformsAt);
  const uint64_t wave_at = uint64_t{at} + in.U32BE();
  if (waveforms == 0 || !holds(wave_at, hybrid ? 6 : 2)) {
    h.Length = 0;
    return data_at;
  }
  in.Seek(wave_at);
  if (hybrid) {
    h.Length = in.U32BE();
    in.U16BE();  // the sampled sound's type
    return in.Tell();
  }
  h.Length = 2u * in.U16BE();
  h.LoopStart = 0;
  h.LoopEnd = h.Length;
  // A synthetic sound's notes sound two octaves below a sample's.
  h.C4Rate = static_cast<uint16_t>((h.C4Rate + 2) / 4);
  h.Flags = VrkSampleHeader::kHasVolume | (h.Length > 0 ? VrkSampleHeader::kLoops : 0);
  const uint64_t wave_data_at = in.Tell();
  VolumeProgram p;
  p.volume = h.Volume;
  in.Seek(uint64_t{at} + kSynthVolumeSpeedAt);
  p.speed = in.U8();
  in.Seek(uint64_t{at} + kSynthVolumeTableAt);
  in.Read(p.table);
  program = p;
  if (first_volume <= 64) h.Volume = static_cast<uint8_t>(h.Volume * first_volume / 64);
  return wave_data_at;
}

// Fills SampleHeaders[i] from its song entry, name, fine-tune and sample
// table entry; returns where its data starts (only read when it has a length).
uint64_t ReadSampleHeader(Conversion& conv, std::span<const uint8_t> song, const Expansion& e,
                          uint32_t sample_table, size_t i, std::optional<VolumeProgram>& program) {
  VrkSampleHeader& h = conv.SampleHeaders[i];
  std::span<const uint8_t> entry = song.subspan(i * kSampleEntrySize, kSampleEntrySize);
  // Repeat start and length count 16-bit words.
  h.LoopStart = 2u * Be16(entry, kSampleRepeatAt);
  h.LoopEnd = h.LoopStart + 2u * Be16(entry, kSampleRepeatLengthAt);
  h.Flags = VrkSampleHeader::kHasVolume;
  if (h.LoopEnd - h.LoopStart > 8) h.Flags |= VrkSampleHeader::kLoops;
  h.Volume = entry[kSampleVolumeAt];
  h.Pan = 255;

  if (e.info_table != 0) {
    ReadScope scope(conv.in, "Sample information");
    std::array<uint8_t, kInfoNameSize> name{};
    conv.in.Seek(uint64_t{e.info_table} + uint64_t{e.info_size} * i);
    conv.in.Read(name);
    SetText(h.Name, TitleText(name));
    SetText(h.FileName, std::span<const uint8_t>(h.Name));
  }

  // A record too short to reach the fine-tune byte has none: what lies
  // there belongs to the next record.
  h.C4Rate = FinetuneRates[0];
  if (Present(e.extension_table) && e.extension_size > kExtensionFinetuneAt) {
    ReadScope scope(conv.in, "Sample extension");
    conv.in.Seek(uint64_t{e.extension_table} + uint64_t{e.extension_size} * i +
                 kExtensionFinetuneAt);
    uint8_t finetune = conv.in.U8();
    h.C4Rate = finetune < FinetuneRates.size() ? FinetuneRates[finetune] : 0;
  }

  uint32_t sample_at = 0;
  {
    ReadScope scope(conv.in, "Sample table");
    conv.in.Seek(uint64_t{sample_table} + 4u * i);
    sample_at = conv.in.U32BE();
  }
  if (!Present(sample_at)) return 0;
  ReadScope scope(conv.in, "Sample");
  conv.in.Seek(sample_at);
  h.Length = conv.in.U32BE();
  const auto type = static_cast<int16_t>(conv.in.U16BE());
  uint64_t data_at = conv.in.Tell();
  if (type > 0 && static_cast<size_t>(type) < kOctaveCopies.size()) {
    // A sound of several octaves plays every note as its longest copy does
    // at the note's own rate, or from five octaves on as the copy before the
    // longest: that copy becomes the sample, its repeat the first one's
    // scaled up (the loop flag above stays the first copy's).
    const unsigned copies = kOctaveCopies[static_cast<size_t>(type)];
    const unsigned kept = copies <= 4 ? copies - 1 : copies - 2;
    const uint32_t first = h.Length / ((1u << copies) - 1);
    data_at += uint64_t{first} * ((1u << kept) - 1);
    h.Length = first << kept;
    h.LoopStart <<= kept;
    h.LoopEnd <<= kept;
  } else if (type != 0) {
    conv.console.Warning("Warning: Non-digital Sample!");
    if (type == kSynthType || type == kHybridType) {
      data_at = FirstWaveform(conv, h, sample_at, type == kHybridType, data_at, program);
    }
  }
  return data_at;
}

// The order list of an MMD2 or MMD3 song: the block numbers of the play
// sequences its sections name, one after another; commands are not orders.
// A block number the song does not have stays above the last block, so that
// it is sent to the added empty pattern.
std::vector<uint8_t> ReadSections(Conversion& conv, std::span<const uint8_t> song,
                                  size_t block_count) {
  ByteReader& in = conv.in;
  const size_t sections = Be16(song, kSectionCountAt);
  const uint32_t sequence_table = Be32(song, kPlaySequenceTableAt);
  const uint32_t section_table = Be32(song, kSectionTableAt);
  const size_t sequence_count = Be16(song, kPlaySequenceCountAt);
  std::vector<uint8_t> orders;
  uint32_t entries_read = 0;
  for (size_t i = 0; i < sections; ++i) {
    size_t sequence = 0;
    {
      ReadScope scope(in, "Section table");
      in.Seek(uint64_t{section_table} + 2 * i);
      sequence = in.U16BE();
    }
    if (sequence >= sequence_count) throw FatalError("Error: Section names a missing play sequence!");
    uint32_t sequence_at = 0;
    {
      ReadScope scope(in, "Play sequence table");
      in.Seek(uint64_t{sequence_table} + 4 * uint64_t{sequence});
      sequence_at = in.U32BE();
    }
    ReadScope scope(in, "Play sequence");
    in.Seek(uint64_t{sequence_at} + kPlaySequenceLengthAt);
    const uint16_t length = in.U16BE();
    if (!in.CanRead(2u * length)) in.Fail();
    entries_read += length;
    if (entries_read > kMaxPlaySequenceEntries) {
      throw FatalError("Error: Play sequences hold more than 65536 entries!");
    }
    for (uint16_t k = 0; k < length; ++k) {
      const uint16_t entry = in.U16BE();
      if (entry >= kFirstPlaySequenceCommand) continue;
      if (orders.size() == kPlaySequenceSize) {
        throw FatalError("Error: Song structure has more than 256 orders!");
      }
      if (entry >= block_count && block_count > 0xFF) {
        throw FatalError("Error: Play sequence names a missing block!");
      }
      orders.push_back(static_cast<uint8_t>(std::min<size_t>(entry, 0xFF)));
    }
  }
  if (orders.empty()) throw FatalError("Error: Song structure has no orders!");
  return orders;
}

}  // namespace

void ConvertMed(Conversion& conv) {
  ByteReader& in = conv.in;

  std::array<uint8_t, kVersionAt + 1> id{};
  in.PeekAt(0, id);
  MedVersion version = MedVersion::kMmd1;
  bool sections = false;  // MMD2 and MMD3: the song plays sections
  const bool med_id = std::equal(kIdPrefix.begin(), kIdPrefix.end(), id.begin());
  switch (med_id ? id[kVersionAt] : 0) {
    case '0': version = MedVersion::kMmd0; break;
    case '1': break;
    case '2':
    case '3': sections = true; break;
    default: throw FatalError("Error: Unknown MED module type!");
  }

  // Module header: song, block table, sample table and expansion offsets.
  uint32_t song_at, block_table, sample_table, expansion_at;
  {
    ReadScope scope(in, "Module header");
    std::array<uint8_t, kExpansionAt + 4> bytes{};  // up to the last offset read here
    in.Seek(0);
    in.Read(bytes);
    song_at = Be32(bytes, kSongAt);
    block_table = Be32(bytes, kBlockTableAt);
    sample_table = Be32(bytes, kSampleTableAt);
    expansion_at = Be32(bytes, kExpansionAt);
  }

  Expansion expansion;
  if (Present(expansion_at)) {
    expansion = ReadExpansion(conv, expansion_at);
  } else {
    // Without an expansion structure the song has no musician either.
    conv.header.SongMusician.fill(0);
  }

  std::array<uint8_t, kSongSize> song{};
  {
    ReadScope scope(in, "Song structure");
    in.Seek(song_at);
    in.Read(song);
  }
  size_t sample_count = song[kSampleCountAt];
  size_t block_count = Be16(song, kBlockCountAt);
  if (sample_count > kSongSamples) {
    throw FatalError("Error: Song structure names more than 63 samples!");
  }
  if (block_count == 0) throw FatalError("Error: Song structure has no blocks!");
  if (block_count > 256) throw FatalError("Error: Song structure has more than 256 blocks!");
  std::vector<uint8_t> orders;
  if (sections) {
    orders = ReadSections(conv, song, block_count);
  } else {
    const size_t song_length = Be16(song, kSongLengthAt);
    if (song_length == 0) throw FatalError("Error: Song structure has no orders!");
    if (song_length > kPlaySequenceSize) {
      throw FatalError("Error: Song structure has more than 256 orders!");
    }
    const auto sequence = std::span(song).subspan(kPlaySequenceAt, song_length);
    orders.assign(sequence.begin(), sequence.end());
  }

  conv.ChannelPans.fill(255);
  constexpr std::array<uint16_t, kMedChannels> kPans = {0, 15, 15, 0};
  std::copy(kPans.begin(), kPans.end(), conv.ChannelPans.begin());

  conv.header.PatternMax = static_cast<uint8_t>(block_count - 1);
  conv.header.OrderMax = static_cast<uint8_t>(orders.size() - 1);

  conv.header.MessageLength = expansion.text_length;
  conv.header.MessageOffset = conv.out.Position();
  CopyAnnotation(conv, expansion);

  std::array<uint64_t, kSongSamples> data_at{};
  std::array<std::optional<VolumeProgram>, kSongSamples> programs;
  for (size_t i = 0; i < sample_count; ++i) {
    conv.console.Progress("Converting Sample Header:", static_cast<long long>(i));
    data_at[i] = ReadSampleHeader(conv, song, expansion, sample_table, i, programs[i]);
  }
  const int kept_samples = conv.WriteSampleHeaders(sample_count) + 1;

  // An order naming a block the song does not have plays one empty pattern
  // added behind the others.
  conv.header.OrderOffset = conv.out.Position();
  const bool block_missing = RedirectMissingOrders(orders, conv.header.PatternMax);
  conv.out.Write(orders);

  conv.header.MasterVolume = song[kMasterVolumeAt];
  const MedTiming timing = ReadTiming(song);
  const VrkTempo start = MedSongTempo(song, timing);
  MedSpeed speed{song[kTicksPerLineAt], start.scale};
  conv.header.Tempo = static_cast<uint8_t>(speed.ticks * speed.scale);
  conv.header.Bpm = start.bpm;

  std::vector<uint32_t> block_at(block_count);
  {
    ReadScope scope(in, "Block table");
    in.Seek(block_table);
    for (uint32_t& at : block_at) at = in.U32BE();
  }

  conv.header.PatternOffset = conv.out.Position();
  conv.console.EndProgress();
  PatternEncoder encoder;
  // The instrument each channel played last, for notes without one; carried
  // from block to block in the order they are stored.
  std::array<uint8_t, 32> last_instrument{};
  const int song_transpose = static_cast<int8_t>(song[kSongTransposeAt]);
  const size_t cell_size = version == MedVersion::kMmd0 ? kMmd0CellSize : kMmd1CellSize;
  for (size_t b = 0; b < block_count; ++b) {
    size_t channels, lines;
    {
      // MMD0: channel count and line count - 1 in a byte each. MMD1: both in
      // 16 bits, then the offset of a block info structure not used here.
      ReadScope scope(in, "Block");
      in.Seek(block_at[b]);
      if (version == MedVersion::kMmd0) {
        channels = in.U8();
        lines = in.U8() + 1u;
      } else {
        channels = in.U16BE();
        lines = in.U16BE() + 1u;
        in.Skip(4);
      }
      if (channels > 32) throw FatalError("Error: Block has more than 32 channels!");
      if (channels != kMedChannels) {
        conv.console.Warning("Warning: Channel number mismatch!" +
                             SignedDecimal(static_cast<long long>(channels)) + " ");
      }
      // The whole block must be there; it is then read a line at a time (a
      // block may have 65536 lines).
      if (!in.CanRead(lines * channels * cell_size)) in.Fail();
    }

    std::array<ProgramChannel, 32> program_channels;

    ReadScope scope(in, "Block");
    std::array<uint8_t, 32 * kMmd1CellSize> line_bytes;
    for (size_t row = 0; row < lines; ++row) {
      std::span<uint8_t> line = std::span(line_bytes).first(channels * cell_size);
      in.Read(line);
      std::span<const uint8_t> next(line);
      for (size_t ch = 0; ch < channels; ++ch) {
        MedCell cell = DecodeCell(version, next.first(cell_size));
        next = next.subspan(cell_size);
        if (cell.instrument > kept_samples) {
          conv.console.Warning(SampleBeyondLine(cell.instrument, kept_samples));
          conv.keys.WaitKey();
        }
        if (cell.instrument != 0) last_instrument[ch] = cell.instrument;
        uint8_t note = MedNote(version, cell.note, song_transpose,
                               InstrumentTranspose(song, last_instrument[ch]));
        const MedEffects fx = MedEffect(cell.command, cell.param, timing, speed);
        if (fx.first.code == effect::kTonePortamento) note = MarkNote(note);
        PatternEvent event;
        event.channel = static_cast<uint8_t>(ch);
        if (note != kNoNote || cell.instrument != 0) event.SetNote(note, cell.instrument);
        for (const EffectEntry& e : {fx.first, fx.second}) {
          if (e.code != 0) event.AddEffect(e.code, e.param, e.second_slot);
        }
        FollowVolumeProgram(event, cell, note != kNoNote, programs, last_instrument[ch], speed.ticks,
                            program_channels[ch], conv.SampleHeaders);
        encoder.Add(event);
      }
      encoder.EndRow();
    }
    conv.console.Progress("Converting Pattern:", static_cast<long long>(b));
    conv.out.Write(encoder.Finish());
  }
  if (block_missing) WriteMissingPattern(conv);

  // Channels beyond the four panned ones continue the left, right, right,
  // left pattern: every channel up to the last one used, also one that
  // carries nothing itself, so that a reader counting channels up to the
  // first unused one counts them all.
  const size_t channels_used = static_cast<size_t>(encoder.MaxChannelUsed());
  for (size_t ch = kMedChannels; ch < channels_used; ++ch) {
    conv.ChannelPans[ch] = kPans[ch % kMedChannels];
  }
  conv.header.PanMap = BuildPanMap(conv.ChannelPans, encoder.MaxChannelUsed());

  conv.console.EndProgress();
  conv.WriteSampleData("Converting Sample:", kept_samples, SampleCoding::kSigned8,
                       [&](int i, const VrkSampleHeader& h) {
                         if (h.Length == 0) return false;
                         ReadScope scope(in, "Sample");
                         in.Seek(data_at[static_cast<size_t>(i)]);
                         return true;
                       });
  conv.Finish();
}

}  // namespace vrk
