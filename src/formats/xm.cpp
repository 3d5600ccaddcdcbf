// Extended Modules (XM), written by FastTracker 2 and the trackers after it.
// The places of the parts are in layout/xm_layout.h, the cells and their
// effects in formats/xm/cells.h, the samples in formats/xm/samples.h.
//
// The VRK file holds the orders, the patterns, the sample records, the song
// message and the sample data, in this order: the records follow the
// patterns, which may name one more (a record that plays nothing).
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/formats.h"
#include "formats/shared/song_parts.h"
#include "formats/xm/cells.h"
#include "formats/xm/samples.h"
#include "layout/xm_layout.h"
#include "platform/fatal.h"
#include "vrk/effects.h"
#include "vrk/pattern.h"

namespace vrk {

namespace {

namespace xl = layout::xm;
using xm::Cell;
using xm::CellConverter;
using xm::CellReader;
using xm::SongState;

constexpr int kVrkChannels = 32;
constexpr uint16_t kCentrePan = 8;
constexpr int kMostPatterns = 256;
constexpr int kMiddleC = 49;  // C-4

// What every pattern's conversion shares.
struct Song {
  const xl::Layout& layout;
  std::vector<int> vrk_channel;  // per source channel; -1: carries nothing
  SongState initial;
  // Where a pattern the song never plays begins: as at the start, but with
  // a note taken to play on every channel, so that none of its notes is
  // taken for a target alone.
  SongState unplayed;
};

std::vector<uint8_t> ReadPacked(ByteReader& in, const xl::PatternPlace& p) {
  ReadScope scope(in, "Pattern");
  in.Seek(p.data_at);
  return in.ReadVector(p.packed_size);
}

// A pattern's packed cells and where each row begins in them, so that any
// row can be read again (loops and breaks go back) without holding every
// cell of a pattern of up to 1024 rows of 192 channels.
class PatternRows {
 public:
  PatternRows() = default;
  PatternRows(std::vector<uint8_t> packed, int rows) : packed_(std::move(packed)), rows_(rows) {}

  int rows() const { return rows_; }
  // The cells of row r, one per channel; false (every cell empty) for a row
  // the data does not reach. Where rows begin is found as far as asked.
  bool Read(int r, std::span<Cell> row) {
    while (static_cast<int>(starts_.size()) <= r && static_cast<int>(starts_.size()) < rows_ &&
           scanned_ < packed_.size()) {
      starts_.push_back(static_cast<uint32_t>(scanned_));
      CellReader reader(std::span<const uint8_t>(packed_).subspan(scanned_));
      reader.ReadRow(row);
      scanned_ += reader.position();
    }
    if (r < 0 || static_cast<size_t>(r) >= starts_.size()) {
      std::fill(row.begin(), row.end(), Cell{});
      return false;
    }
    CellReader reader(std::span<const uint8_t>(packed_).subspan(starts_[static_cast<size_t>(r)]));
    return reader.ReadRow(row);
  }

 private:
  std::vector<uint8_t> packed_;
  std::vector<uint32_t> starts_;  // of the rows found so far
  size_t scanned_ = 0;            // where the next row begins
  int rows_ = 0;
};

// A stored pattern's rows; a missing one is 64 empty rows.
PatternRows ReadRows(ByteReader& in, const xl::Layout& layout, int p) {
  if (p < 0 || p >= static_cast<int>(layout.patterns.size())) return PatternRows({}, 64);
  const xl::PatternPlace& place = layout.patterns[static_cast<size_t>(p)];
  return PatternRows(ReadPacked(in, place), place.rows);
}

// The last few patterns read, so that a song that plays the same patterns
// over and over reads each once, and memory holds a few patterns at most.
class PatternCache {
 public:
  PatternCache(ByteReader& in, const xl::Layout& layout) : in_(in), layout_(layout) {
    entries_.reserve(kEntries);
  }

  PatternRows& Get(int p) {
    for (Entry& e : entries_) {
      if (e.pattern == p) {
        e.used = ++clock_;
        return e.rows;
      }
    }
    if (entries_.size() < kEntries) {
      entries_.push_back(Entry{p, ++clock_, ReadRows(in_, layout_, p)});
      return entries_.back().rows;
    }
    Entry& oldest = *std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry& a, const Entry& b) { return a.used < b.used; });
    oldest = Entry{p, ++clock_, ReadRows(in_, layout_, p)};
    return oldest.rows;
  }

 private:
  static constexpr size_t kEntries = 8;
  struct Entry {
    int pattern;
    uint64_t used;
    PatternRows rows;
  };
  ByteReader& in_;
  const xl::Layout& layout_;
  std::vector<Entry> entries_;
  uint64_t clock_ = 0;
};

// Which source channels carry anything; those become VRK channels 0, 1, ...
// in their order (all of them, unchanged, when there are no more than 32).
std::vector<int> MapChannels(ByteReader& in, const xl::Layout& layout) {
  const int channels = layout.header.channels;
  std::vector<int> map(static_cast<size_t>(channels), -1);
  if (channels <= kVrkChannels) {
    for (int ch = 0; ch < channels; ++ch) map[static_cast<size_t>(ch)] = ch;
    return map;
  }
  std::vector<bool> used(static_cast<size_t>(channels), false);
  std::vector<Cell> row(static_cast<size_t>(channels));
  for (int p = 0; p < static_cast<int>(layout.patterns.size()); ++p) {
    PatternRows pattern = ReadRows(in, layout, p);
    for (int r = 0; r < pattern.rows() && pattern.Read(r, row); ++r) {
      for (size_t ch = 0; ch < row.size(); ++ch) used[ch] = used[ch] || !row[ch].empty();
    }
  }
  int next = 0;
  for (int ch = 0; ch < channels; ++ch) {
    if (!used[static_cast<size_t>(ch)]) continue;
    if (next == kVrkChannels) throw FatalError("Error: More than 32 channels carry events!");
    map[static_cast<size_t>(ch)] = next++;
  }
  return map;
}

// One row of events into `events`: every cell through the converter, in
// channel order.
void ConvertRow(std::span<const Cell> row, bool any, const Song& song, CellConverter& converter,
                SongState& state, std::vector<PatternEvent>& events) {
  events.clear();
  if (!any) return;
  for (size_t ch = 0; ch < row.size(); ++ch) {
    const int to = song.vrk_channel[ch];
    if (to < 0) continue;
    PatternEvent e = converter.Convert(row[ch], state.channels[ch], state, static_cast<uint8_t>(to));
    if (!e.empty()) events.push_back(e);
  }
}

// The song played through once, as the tracker moves through it: orders,
// breaks, jumps and pattern loops, until the end of the orders or a row
// played before.
struct Playthrough {
  // Per order: the row at which the order begins because a pattern loop
  // ended the pattern before it (0: none). The tracker keeps the loop's
  // start row as the row the next pattern begins at.
  std::vector<int> loop_start_row;
  // The state in which each order, and each stored pattern, is first entered:
  // the notes, instruments and remembered parameters its cells go on with.
  std::vector<std::optional<SongState>> order_state;
  std::vector<std::optional<SongState>> pattern_state;
  // The global volumes and pans of the rows as first played. Slides of
  // either are carried as the value a row reaches, and that depends on the
  // rows played before it, which need not be the rows above it.
  std::map<uint32_t, uint8_t> reached;
};

// Where a carried value of a row is kept: the stored pattern, the row, the
// VRK channel and the code.
uint32_t ReachedKey(int pattern, int row, const EffectEntry& e, int channel) {
  return static_cast<uint32_t>(pattern) << 22 | static_cast<uint32_t>(row) << 11 |
         static_cast<uint32_t>(channel) << 5 | e.code;
}

bool IsReachedValue(const EffectEntry& e) {
  return e.code == effect::kGlobalVolume || e.code == effect::kSpecial;
}

// Cells a playthrough takes at the most: 256 orders of 128 rows of 32
// channels, beyond any song written; and values it keeps.
constexpr long kMostPlayedCells = 1L << 20;
constexpr size_t kMostReached = 1 << 16;

Playthrough Play(PatternCache& patterns, const Song& song, const std::vector<uint8_t>& orders,
                 CellConverter& converter) {
  const xl::Layout& layout = song.layout;
  const int channels = layout.header.channels;
  Playthrough out;
  out.loop_start_row.assign(orders.size(), 0);
  out.order_state.resize(orders.size());
  out.pattern_state.resize(layout.patterns.size());
  std::vector<std::vector<bool>> played(orders.size());
  std::vector<int> loop_start(static_cast<size_t>(channels), 0);
  std::vector<int> loop_count(static_cast<size_t>(channels), 0);
  SongState state = song.initial;
  PatternRows* pattern = nullptr;
  std::vector<Cell> cells(static_cast<size_t>(channels));
  std::vector<PatternEvent> events;
  size_t order = 0;
  int row = 0;
  int break_row = 0;      // where the next pattern begins
  bool after_loop = false;
  bool entering = true;
  for (long budget = kMostPlayedCells; budget > 0 && order < orders.size(); budget -= channels) {
    const int p = orders[order];
    if (entering) {
      entering = false;
      pattern = &patterns.Get(p);
      if (played[order].empty()) played[order].assign(static_cast<size_t>(pattern->rows()), false);
      if (row >= pattern->rows()) row = 0;
      if (!out.order_state[order]) {
        out.order_state[order] = state;
        if (after_loop) out.loop_start_row[order] = row;
      }
      if (p < static_cast<int>(out.pattern_state.size()) && !out.pattern_state[static_cast<size_t>(p)]) {
        out.pattern_state[static_cast<size_t>(p)] = state;
      }
      std::fill(loop_start.begin(), loop_start.end(), 0);
      std::fill(loop_count.begin(), loop_count.end(), 0);
    }
    const bool looping = std::any_of(loop_count.begin(), loop_count.end(), [](int n) { return n > 0; });
    if (played[order][static_cast<size_t>(row)] && !looping) break;
    played[order][static_cast<size_t>(row)] = true;

    const bool any = pattern->Read(row, cells);
    ConvertRow(cells, any, song, converter, state, events);
    for (const PatternEvent& e : events) {
      for (int i = 0; i < e.effect_count && i < 2 && out.reached.size() < kMostReached; ++i) {
        if (IsReachedValue(e.effects[i])) {
          out.reached.emplace(ReachedKey(p, row, e.effects[i], e.channel), e.effects[i].param);
        }
      }
    }
    int jump = -1;
    int break_to = -1;
    int loop_to = -1;
    for (size_t ch = 0; ch < cells.size(); ++ch) {
      const Cell& c = cells[ch];
      if (c.effect == 0xB) jump = c.param;
      if (c.effect == 0xD) break_to = (c.param >> 4) * 10 + (c.param & 0x0F);
      if (c.effect == 0xE && (c.param >> 4) == effect::kPatternLoop) {
        const int count = c.param & 0x0F;
        if (count == 0) {
          loop_start[ch] = row;
        } else if (loop_count[ch] == 0) {
          loop_count[ch] = count;
          loop_to = loop_start[ch];
        } else if (--loop_count[ch] > 0) {
          loop_to = loop_start[ch];
        }
      }
    }
    if (loop_to >= 0) break_row = loop_to;
    if (jump >= 0 || break_to >= 0) {
      order = jump >= 0 ? static_cast<size_t>(jump) : order + 1;
      row = std::max(break_to, 0);
      break_row = 0;
      after_loop = false;
      entering = true;
    } else if (loop_to >= 0) {
      row = loop_to;
    } else if (++row >= pattern->rows()) {
      ++order;
      row = break_row;
      after_loop = break_row > 0;
      break_row = 0;
      entering = true;
    }
  }
  return out;
}

// A pattern of the VRK file: a stored pattern (or 64 empty rows), from a
// row on, perhaps jumping to the restart order from its last row.
struct OutputPattern {
  int source = -1;
  int first_row = 0;
  bool restart_jump = false;
  std::optional<SongState> state;  // where its cells begin; the song's start when none
};

// Puts a position jump to the restart order on the event of the first
// channel with room in it (a new event on that channel when it has none).
// Returns false when every event of the row is full.
bool AddRestartJump(std::vector<PatternEvent>& events, uint8_t restart) {
  for (const PatternEvent& e : events) {
    for (int i = 0; i < e.effect_count && i < 2; ++i) {
      if (e.effects[i].code == effect::kPositionJump) return true;  // the row jumps already
    }
  }
  for (uint8_t ch = 0; ch < kVrkChannels; ++ch) {
    auto it = std::find_if(events.begin(), events.end(),
                           [&](const PatternEvent& e) { return e.channel == ch; });
    if (it == events.end()) {
      PatternEvent jump;
      jump.channel = ch;
      jump.AddEffect(effect::kPositionJump, restart);
      events.insert(std::find_if(events.begin(), events.end(),
                                 [&](const PatternEvent& e) { return e.channel > ch; }),
                    jump);
      return true;
    }
    if (it->effect_count == 0) {
      it->AddEffect(effect::kPositionJump, restart);
      return true;
    }
    if (it->effect_count == 1) {
      // The free slot; entries stand in slot order.
      const bool first_taken = !it->effects[0].second_slot;
      it->AddEffect(effect::kPositionJump, restart, first_taken);
      if (!first_taken) std::swap(it->effects[0], it->effects[1]);
      return true;
    }
  }
  return false;
}

void ConvertPattern(PatternCache& patterns, const Song& song, const OutputPattern& out,
                    uint8_t restart, const Playthrough& play, CellConverter& converter,
                    PatternEncoder& encoder, bool& restart_lost) {
  PatternRows& pattern = patterns.Get(out.source);
  std::vector<Cell> cells(static_cast<size_t>(song.layout.header.channels));
  std::vector<PatternEvent> events;
  SongState state = out.state ? *out.state : song.unplayed;
  for (int r = std::min(out.first_row, pattern.rows() - 1); r < pattern.rows(); ++r) {
    const bool any = pattern.Read(r, cells);
    ConvertRow(cells, any, song, converter, state, events);
    for (PatternEvent& e : events) {
      for (int i = 0; i < e.effect_count && i < 2; ++i) {
        if (!IsReachedValue(e.effects[i])) continue;
        auto it = play.reached.find(ReachedKey(out.source, r, e.effects[i], e.channel));
        if (it != play.reached.end()) e.effects[i].param = it->second;
      }
    }
    if (out.restart_jump && r == pattern.rows() - 1 && !AddRestartJump(events, restart)) {
      restart_lost = true;
    }
    for (const PatternEvent& e : events) encoder.Add(e);
    encoder.EndRow();
  }
}

SongState InitialState(const xl::SongHeader& header) {
  SongState s;
  s.channels.resize(header.channels);
  s.speed = header.speed != 0 ? header.speed : 6;
  return s;
}

void WarnAboutInstruments(Conversion& conv, const xl::Layout& layout,
                          const xm::SampleRecords& records) {
  bool envelopes = false;
  bool vibrato = false;
  for (const xl::InstrumentPlace& ins : layout.instruments) {
    if (ins.samples.empty()) continue;
    // An envelope is followed unless it has no points.
    const bool lost_volume =
        ins.has_volume_envelope() && !xm::TickEnvelope::Of(ins.volume_envelope, ins.volume_envelope_flags);
    const bool lost_pan =
        ins.has_pan_envelope() && !xm::TickEnvelope::Of(ins.pan_envelope, ins.pan_envelope_flags);
    envelopes = envelopes || lost_volume || lost_pan;
    vibrato = vibrato || (ins.vibrato_depth != 0 && ins.vibrato_rate != 0);
  }
  if (envelopes) conv.console.Warning("Warning: Envelopes are not converted!");
  if (vibrato) conv.console.Warning("Warning: Instrument vibrato is not converted!");
  if (records.ping_pong()) {
    conv.console.Warning("Warning: Ping-pong loops are converted as forward loops!");
  }
  if (records.dropped()) {
    conv.console.Warning("Warning: More than 255 samples, the rest are not converted!");
  }
}

void WarnAboutCells(Conversion& conv, const xm::Drops& drops, bool restart_lost,
                    bool late_starts_lost) {
  if (!drops.effects.empty()) {
    std::string letters;
    for (const std::string& e : drops.effects) {
      if (!letters.empty()) letters += ", ";
      letters += e;
    }
    conv.console.Warning("Warning: Effects without a VRK counterpart are not converted: " +
                         letters + "!");
  }
  if (drops.crowded) conv.console.Warning("Warning: Effects beyond two per event are dropped!");
  if (drops.unplayable) {
    conv.console.Warning("Warning: Notes of missing samples play the sample before!");
  }
  if (drops.faded_key_off) {
    conv.console.Warning("Warning: Key-offs are converted as note cuts, without fade-out!");
  }
  if (drops.followed_envelope) {
    conv.console.Warning("Warning: Envelopes are converted as row volumes and pans!");
  }
  if (restart_lost) conv.console.Warning("Warning: The restart position is not converted!");
  if (late_starts_lost) {
    conv.console.Warning("Warning: Patterns a loop makes begin late begin at their first row!");
  }
}

}  // namespace

void ConvertXm(Conversion& conv) {
  ByteReader& in = conv.in;
  VrkHeader& h = conv.header;
  const xl::Layout layout = xl::ReadLayout(in);
  const xl::SongHeader& header = layout.header;

  SetText(h.SongTitle, TitleText(header.title));
  h.SourceFormat = 1;
  h.Tempo = static_cast<uint8_t>(header.speed == 0 ? 6 : std::min<int>(header.speed, 255));
  h.Bpm = static_cast<uint8_t>(header.bpm == 0 ? 125 : std::clamp<int>(header.bpm, 32, 255));
  h.MasterVolume = 64;
  conv.ChannelPans.fill(kCentrePan);

  std::vector<uint8_t> orders = header.orders;
  if (orders.empty()) throw FatalError("Error: The song has no orders!");
  if (orders.size() < header.song_length) {
    const std::string kept = std::to_string(orders.size());
    conv.console.Warning("Warning: Song length above the " + kept + " orders stored, only " +
                         kept + " orders kept!");
  }

  xm::SampleRecords records(layout, in.Size());
  CellConverter converter(records, header.linear());
  Song song{layout, MapChannels(in, layout), InitialState(header), InitialState(header)};
  for (xm::ChannelState& c : song.unplayed.channels) c.note = kMiddleC;
  PatternCache cache(in, layout);
  const Playthrough play = Play(cache, song, orders, converter);

  // The VRK patterns: the stored ones; one of 64 empty rows for the orders
  // that name a pattern the module does not store; and copies that begin
  // where a pattern loop before them makes the order begin.
  const int stored = static_cast<int>(layout.patterns.size());
  std::vector<OutputPattern> patterns(static_cast<size_t>(stored));
  for (int p = 0; p < stored; ++p) {
    patterns[static_cast<size_t>(p)] = OutputPattern{p, 0, false, play.pattern_state[static_cast<size_t>(p)]};
  }
  const bool missing = RedirectMissingOrders(orders, stored - 1);
  if (missing) patterns.push_back(OutputPattern{});
  bool late_starts_lost = false;
  for (size_t k = 0; k < orders.size(); ++k) {
    const int row = play.loop_start_row[k];
    if (row == 0 || orders[k] >= stored) continue;
    auto same = std::find_if(patterns.begin() + stored, patterns.end(), [&](const OutputPattern& o) {
      return o.source == orders[k] && o.first_row == row;
    });
    if (same == patterns.end() && patterns.size() == static_cast<size_t>(kMostPatterns)) {
      late_starts_lost = true;
      continue;
    }
    if (same == patterns.end()) {
      patterns.push_back(OutputPattern{orders[k], row, false, play.order_state[k]});
      same = patterns.end() - 1;
    }
    orders[k] = static_cast<uint8_t>(same - patterns.begin());
  }
  // The song goes on at the restart order after the last one: the last
  // order's pattern jumps there from its last row, in a copy of its own when
  // other orders play it too.
  bool restart_lost = false;
  const uint8_t restart = static_cast<uint8_t>(header.restart);
  if (header.restart > 0 && header.restart < orders.size()) {
    const uint8_t last = orders.back();
    if (std::count(orders.begin(), orders.end(), last) == 1) {
      patterns[last].restart_jump = true;
    } else if (patterns.size() < static_cast<size_t>(kMostPatterns)) {
      OutputPattern copy = patterns[last];
      copy.restart_jump = true;
      copy.state = play.order_state.back();
      patterns.push_back(copy);
      orders.back() = static_cast<uint8_t>(patterns.size() - 1);
    } else {
      restart_lost = true;
    }
  }

  h.OrderOffset = conv.out.Position();
  h.OrderMax = static_cast<uint8_t>(orders.size() - 1);
  conv.out.Write(orders);

  h.PatternOffset = conv.out.Position();
  PatternEncoder encoder;
  for (size_t p = 0; p < patterns.size(); ++p) {
    ConvertPattern(cache, song, patterns[p], restart, play, converter, encoder, restart_lost);
    // The empty pattern for missing ones counts as one behind the others.
    const bool empty = missing && p == static_cast<size_t>(stored);
    conv.console.Progress("Converting Pattern:", empty ? stored + 1 : static_cast<long long>(p));
    conv.out.Write(encoder.Finish());
  }
  h.PatternMax = static_cast<uint8_t>(patterns.size() - 1);
  h.PanMap = BuildPanMap(conv.ChannelPans, encoder.MaxChannelUsed());
  conv.console.EndProgress();
  WarnAboutCells(conv, converter.drops(), restart_lost, late_starts_lost);

  // Sample records, now that the patterns have named every one they need.
  for (size_t j = 0; j < records.records().size(); ++j) {
    conv.console.Progress("Converting Sample Header:", static_cast<long long>(j));
    conv.SampleHeaders[j] = records.records()[j].header;
  }
  WarnAboutInstruments(conv, layout, records);
  const int sample_max = conv.WriteSampleHeaders(
      records.records().size(),
      records.silent_added() ? Conversion::Trim::kNone : Conversion::Trim::kEmptyAtEnd);
  conv.console.EndProgress();

  if (layout.message_size != 0) {
    const uint64_t available = in.Size() - std::min(in.Size(), layout.message_at);
    in.Seek(std::min(layout.message_at, in.Size()));
    conv.MessageText = in.ReadVector(static_cast<size_t>(std::min<uint64_t>(layout.message_size, available)));
    h.MessageOffset = conv.out.Position();
    h.MessageLength = static_cast<uint32_t>(conv.MessageText.size());
    conv.out.Write(conv.MessageText);
  }

  h.SampleDataOffset = conv.out.Position();
  for (int i = 0; i <= sample_max && i < static_cast<int>(records.records().size()); ++i) {
    conv.console.Progress("Converting Sample:", i);
    const xm::SampleRecord& record = records.records()[static_cast<size_t>(i)];
    if (record.cut) conv.console.Warning("Warning: Sample data ends early!");
    xm::WriteSampleData(in, conv.out, record);
  }
  conv.Finish();
}

}  // namespace vrk
