#include "formats/xm/samples.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "formats/shared/ping_pong.h"
#include "vrk/writer.h"

namespace vrk::xm {
namespace {

using layout::xm::SamplePlace;

constexpr double kBaseRate = 8363.0;
constexpr uint16_t kCentre = 128;

bool IsBlank(std::span<const uint8_t> text) {
  return std::all_of(text.begin(), text.end(), [](uint8_t c) { return c == 0 || c == ' '; });
}

// The header of a sample's record: its sizes in bytes of VRK data (per
// channel for the loop points), its rate, volume and pan. A sample the input
// cuts short keeps the frames that are there; a stereo sample cut short
// keeps its left half, or what there is of it, as a mono sample.
SampleRecord RecordOf(const SamplePlace& s, uint64_t input_size, bool& ping_pong) {
  SampleRecord r;
  r.place = &s;
  r.relative_note = s.relative_note;
  r.finetune = s.finetune;
  r.pan = s.pan;
  const uint64_t present = s.data_at >= input_size ? 0 : std::min(s.stored, input_size - s.data_at);
  r.cut = present < s.stored;
  const uint32_t frame_bytes = s.sixteen_bit() ? 2 : 1;
  const uint32_t channels = s.stereo() ? 2 : 1;
  // Frames of one channel: as the header counts them, and as many as are kept.
  const uint64_t frames = s.adpcm() ? s.length : s.length / (frame_bytes * channels);
  uint64_t kept = frames;
  if (r.cut && s.adpcm()) {
    const uint64_t table = layout::xm::kAdpcmTableSize;
    kept = std::min(frames, present > table ? 2 * (present - table) : 0);
  } else if (r.cut) {
    kept = std::min(frames, present / frame_bytes);
  }
  r.stereo = s.stereo() && !s.adpcm() && !r.cut;
  r.frames = kept;

  VrkSampleHeader& h = r.header;
  SetText(h.Name, TitleText(s.name));
  h.Flags = VrkSampleHeader::kHasVolume;
  if (s.sixteen_bit() && !s.adpcm()) h.Flags |= VrkSampleHeader::kSixteenBit;
  if (r.stereo) h.Flags |= VrkSampleHeader::kStereo;
  const uint64_t channel_bytes = kept * frame_bytes;
  h.Length = static_cast<uint32_t>(channel_bytes * (r.stereo ? 2 : 1));
  // Loop points count bytes of the stored data, over both channels of a
  // stereo sample (frames of ADPCM data); VRK counts bytes of one channel.
  const uint64_t unit = s.adpcm() ? 1 : frame_bytes * channels;
  const uint64_t loop_start = s.loop_start / unit;
  const uint64_t loop_end = (uint64_t{s.loop_start} + s.loop_length) / unit;
  h.LoopStart = static_cast<uint32_t>(std::min(loop_start * frame_bytes, channel_bytes));
  h.LoopEnd = static_cast<uint32_t>(std::min(std::min(loop_end, frames) * frame_bytes, channel_bytes));
  if (s.loop() != 0 && loop_end > loop_start && loop_start < frames) {
    h.Flags |= VrkSampleHeader::kLoops;
    if (s.loop() != layout::xm::kForwardLoop) {
      // Played back and forth: carried unrolled over the frames kept, when
      // the unrolled sample is small enough.
      const uint64_t end = std::min(loop_end, kept);
      const std::optional<UnrolledLoop> u =
          UnrolledShape(loop_start, end, PingPongTurn::kPastLoopEnd, frame_bytes, r.stereo ? 2 : 1);
      if (u) {
        r.unrolled = true;
        r.ping_pong_start = loop_start;
        r.ping_pong_end = end;
        h.Length = static_cast<uint32_t>(u->frames * frame_bytes * (r.stereo ? 2 : 1));
        h.LoopStart = static_cast<uint32_t>(u->loop_start * frame_bytes);
        h.LoopEnd = static_cast<uint32_t>(u->loop_end * frame_bytes);
      } else {
        ping_pong = true;
      }
    }
  }
  h.Volume = std::min<uint8_t>(s.volume, 64);
  const C4Rate rate = RateOf(s.relative_note, s.finetune);
  h.C4Rate = rate.rate;
  r.octave_shift = rate.octave_shift;
  h.Pan = static_cast<uint8_t>(s.pan >> 4);
  return r;
}

SampleRecord EmptyRecord(std::span<const uint8_t> name) {
  SampleRecord r;
  SetText(r.header.Name, TitleText(name));
  r.header.Flags = VrkSampleHeader::kHasVolume;
  r.header.C4Rate = static_cast<uint16_t>(kBaseRate);
  r.header.Pan = kCentre >> 4;
  return r;
}

// Delta decoding of one run of 8- or 16-bit values, chunk by chunk.
class DeltaRun {
 public:
  explicit DeltaRun(bool sixteen_bit) : sixteen_bit_(sixteen_bit) {}
  // Decodes a chunk in place; a 16-bit chunk holds whole values.
  void Decode(std::span<uint8_t> chunk) {
    if (!sixteen_bit_) {
      for (uint8_t& b : chunk) {
        acc_ = static_cast<uint16_t>(acc_ + b);
        b = static_cast<uint8_t>((acc_ & 0xFF) ^ 0x80);
      }
      return;
    }
    for (size_t i = 0; i + 1 < chunk.size(); i += 2) {
      acc_ = static_cast<uint16_t>(acc_ + (chunk[i] | chunk[i + 1] << 8));
      const uint16_t v = acc_ ^ 0x8000;
      chunk[i] = static_cast<uint8_t>(v);
      chunk[i + 1] = static_cast<uint8_t>(v >> 8);
    }
  }

 private:
  bool sixteen_bit_;
  uint16_t acc_ = 0;
};

// `bytes` bytes of one delta-coded run from `at`, decoded, handed to `emit`
// a chunk at a time.
template <typename Emit>
void DecodeDeltaRun(ByteReader& in, uint64_t at, uint64_t bytes, bool sixteen_bit, Emit emit) {
  std::array<uint8_t, kSampleChunk> chunk;
  DeltaRun run(sixteen_bit);
  in.Seek(std::min(at, in.Size()));
  while (bytes > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes));
    const size_t got = at <= in.Size() ? in.ReadSome(std::span(chunk.data(), want)) : 0;
    // What the input no longer holds is silence.
    std::fill(chunk.begin() + static_cast<ptrdiff_t>(got), chunk.begin() + static_cast<ptrdiff_t>(want), 0);
    run.Decode(std::span(chunk.data(), want));
    emit(std::span<const uint8_t>(chunk.data(), want));
    bytes -= want;
  }
}

// 4-bit ADPCM: a table of 16 signed deltas, then two indices a byte, low
// nibble first.
template <typename Emit>
void DecodeAdpcm(ByteReader& in, uint64_t at, uint64_t frames, Emit emit) {
  std::array<uint8_t, layout::xm::kAdpcmTableSize> table{};
  in.Seek(std::min(at, in.Size()));
  in.ReadSome(table);
  std::array<uint8_t, kSampleChunk / 2> packed;
  std::array<uint8_t, kSampleChunk> chunk;
  uint8_t acc = 0;
  while (frames > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), frames));
    const size_t bytes = (want + 1) / 2;
    const size_t got = in.ReadSome(std::span(packed.data(), bytes));
    std::fill(packed.begin() + static_cast<ptrdiff_t>(got), packed.begin() + static_cast<ptrdiff_t>(bytes), 0);
    for (size_t i = 0; i < want; ++i) {
      const uint8_t index = i % 2 == 0 ? packed[i / 2] & 0x0F : packed[i / 2] >> 4;
      acc = static_cast<uint8_t>(acc + table[index]);
      chunk[i] = acc ^ 0x80;
    }
    emit(std::span<const uint8_t>(chunk.data(), want));
    frames -= want;
  }
}

}  // namespace

C4Rate RateOf(int relative_note, int finetune) {
  double rate = kBaseRate * std::exp2((relative_note + finetune / 128.0) / 12.0);
  C4Rate result;
  while (rate >= 65535.5) {
    rate /= 2;
    ++result.octave_shift;
  }
  result.rate = static_cast<uint16_t>(std::max(1.0, std::round(rate)));
  return result;
}

SampleRecords::SampleRecords(const layout::xm::Layout& layout, uint64_t input_size) {
  bool ping_pong = false;
  for (const layout::xm::InstrumentPlace& ins : layout.instruments) {
    Instrument entry;
    entry.first = static_cast<int>(records_.size());
    entry.keyboard = ins.keyboard;
    entry.fades = ins.has_volume_envelope();
    entry.volume_envelope = TickEnvelope::Of(ins.volume_envelope, ins.volume_envelope_flags);
    entry.pan_envelope = TickEnvelope::Of(ins.pan_envelope, ins.pan_envelope_flags);
    entry.fadeout = ins.fadeout;
    const size_t wanted = std::max<size_t>(ins.samples.size(), 1);
    if (records_.size() + wanted > kMostRecords) {
      // No room for all of them: the instrument plays nothing.
      dropped_ = true;
      instruments_.push_back(entry);
      continue;
    }
    if (ins.samples.empty()) {
      records_.push_back(EmptyRecord(ins.name));
    }
    for (size_t j = 0; j < ins.samples.size(); ++j) {
      SampleRecord r = RecordOf(ins.samples[j], input_size, ping_pong);
      // The first record carries the instrument's name, which is what a
      // tracker shows; a blank one leaves the sample's own.
      if (j == 0 && !IsBlank(ins.name)) SetText(r.header.Name, TitleText(ins.name));
      records_.push_back(r);
    }
    entry.count = static_cast<int>(ins.samples.size());
    instruments_.push_back(entry);
  }
  ping_pong_ = ping_pong;
}

int SampleRecords::Lookup(int instrument, int note) const {
  if (instrument < 1 || instrument > static_cast<int>(instruments_.size())) return -1;
  if (note < 1 || note > static_cast<int>(layout::xm::kKeyboardMapSize)) return -1;
  const Instrument& ins = instruments_[static_cast<size_t>(instrument - 1)];
  const int sample = ins.keyboard[static_cast<size_t>(note - 1)];
  if (sample >= ins.count) return -1;
  return ins.first + sample;
}

bool SampleRecords::FadesOut(int instrument) const {
  return instrument >= 1 && instrument <= static_cast<int>(instruments_.size()) &&
         instruments_[static_cast<size_t>(instrument - 1)].fades;
}

const SampleRecords::Instrument* SampleRecords::Find(int instrument) const {
  if (instrument < 1 || instrument > static_cast<int>(instruments_.size())) return nullptr;
  return &instruments_[static_cast<size_t>(instrument - 1)];
}

const TickEnvelope* SampleRecords::VolumeEnvelope(int instrument) const {
  const Instrument* i = Find(instrument);
  return i && i->volume_envelope ? &*i->volume_envelope : nullptr;
}

const TickEnvelope* SampleRecords::PanEnvelope(int instrument) const {
  const Instrument* i = Find(instrument);
  return i && i->pan_envelope ? &*i->pan_envelope : nullptr;
}

uint16_t SampleRecords::Fadeout(int instrument) const {
  const Instrument* i = Find(instrument);
  return i ? i->fadeout : 0;
}

int SampleRecords::Silent() {
  if (silent_ >= 0) return silent_;
  for (size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].header.Length == 0) return silent_ = static_cast<int>(i);
  }
  if (records_.size() >= kMostRecords) return -1;
  records_.push_back(EmptyRecord({}));
  silent_added_ = true;
  return silent_ = static_cast<int>(records_.size() - 1);
}

void WriteSampleData(ByteReader& in, VrkWriter& out, const SampleRecord& record) {
  const SamplePlace* s = record.place;
  const uint32_t length = record.header.Length;
  if (s == nullptr || length == 0) return;
  const bool sixteen_bit = s->sixteen_bit();
  // Each half of a stereo sample is coded on its own; the right one begins
  // halfway through the stored data.
  const uint64_t right_at = s->data_at + s->length / 2;
  if (record.unrolled) {
    // Each channel up to the frame at the loop end, decoded, then unrolled.
    const uint64_t frame_bytes = sixteen_bit && !s->adpcm() ? 2 : 1;
    const uint64_t frames = std::min(record.ping_pong_end + 1, record.frames);
    std::vector<uint8_t> channel;
    const auto keep = [&channel](std::span<const uint8_t> bytes) {
      channel.insert(channel.end(), bytes.begin(), bytes.end());
    };
    const int channels = record.stereo ? 2 : 1;
    for (int side = 0; side < channels; ++side) {
      const uint64_t at = side == 0 ? s->data_at : right_at;
      channel.clear();
      if (s->adpcm()) {
        DecodeAdpcm(in, at, frames, keep);
      } else {
        DecodeDeltaRun(in, at, frames * frame_bytes, sixteen_bit, keep);
      }
      UnrollChannel(channel, frame_bytes, record.ping_pong_start, record.ping_pong_end,
                    PingPongTurn::kPastLoopEnd);
      // The header's length holds whatever happened.
      channel.resize(record.stereo ? length / 2 : length);
      out.Write(channel);
    }
    return;
  }
  const auto write = [&out](std::span<const uint8_t> bytes) { out.Write(bytes); };
  if (s->adpcm()) {
    DecodeAdpcm(in, s->data_at, length, write);
    return;
  }
  if (!record.stereo) {
    DecodeDeltaRun(in, s->data_at, length, sixteen_bit, write);
    return;
  }
  DecodeDeltaRun(in, s->data_at, length / 2, sixteen_bit, write);
  DecodeDeltaRun(in, right_at, length / 2, sixteen_bit, write);
}

}  // namespace vrk::xm
