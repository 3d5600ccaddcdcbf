#include "formats/xm/envelope.h"

#include <algorithm>

namespace vrk::xm {

namespace xl = layout::xm;

std::optional<TickEnvelope> TickEnvelope::Of(const xl::Envelope& e, uint8_t flags) {
  const size_t count = std::min<size_t>(e.count, xl::kEnvelopePoints);
  if ((flags & xl::kEnvelopeOn) == 0 || count == 0) return std::nullopt;
  TickEnvelope out;
  uint16_t tick = 0;
  for (size_t k = 0; k < count; ++k) {
    tick = std::max(tick, e.points[k].tick);
    out.points_.push_back(xl::EnvelopePoint{tick, std::min<uint16_t>(e.points[k].value, 64)});
  }
  if ((flags & xl::kEnvelopeSustain) != 0 && e.sustain < count) out.sustain_ = out.points_[e.sustain].tick;
  if ((flags & xl::kEnvelopeLoop) != 0 && e.loop_start <= e.loop_end && e.loop_end < count) {
    out.loop_start_ = out.points_[e.loop_start].tick;
    out.loop_end_ = out.points_[e.loop_end].tick;
  }
  return out;
}

int TickEnvelope::ValueAt(int tick) const {
  if (tick <= points_.front().tick) return points_.front().value;
  for (size_t k = 1; k < points_.size(); ++k) {
    const xl::EnvelopePoint& a = points_[k - 1];
    const xl::EnvelopePoint& b = points_[k];
    if (tick < b.tick) {
      // a.tick <= tick < b.tick, so the span is at least 1.
      return a.value + (b.value - a.value) * (tick - a.tick) / (b.tick - a.tick);
    }
  }
  return points_.back().value;
}

int TickEnvelope::Next(int tick, bool released) const {
  if (!released && tick == sustain_) return tick;
  // Reaching the loop's end goes back to its start; the loop goes on after
  // a release unless it ends at the sustain point, which makes it a loop
  // that the release ends.
  if (loop_end_ >= 0 && tick + 1 >= loop_end_ && !(released && loop_end_ == sustain_)) return loop_start_;
  return std::min(tick + 1, static_cast<int>(points_.back().tick));
}

}  // namespace vrk::xm
