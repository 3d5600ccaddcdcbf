/*
 * Writes the parts of the output that every converter shares: the sample records, then each
 * sample's data, noting in the header where each part starts.
 */
#include "formats/conversion.h"

#include <algorithm>
#include <span>

namespace vrk {

int Conversion::WriteSampleHeaders(size_t count, Trim trim) {
  std::span<const VrkSampleHeader> records = std::span(SampleHeaders).first(count);
  // Without trimming, a count of 0 still gives SampleMax 0 (max(0, 1) - 1), so one record is
  // written.
  const int sample_max = trim == Trim::kEmptyAtEnd ? TrimSamples(records)
                                                   : std::max(static_cast<int>(count), 1) - 1;
  header.SampleMax = static_cast<uint8_t>(sample_max);
  header.SampleHeaderOffset = out.Position();
  out.WriteSampleHeaders(std::span(SampleHeaders).first(static_cast<size_t>(sample_max) + 1));
  return sample_max;
}

void Conversion::WriteSampleData(std::string_view label, int count, SampleCoding coding,
                                 const SampleLocator& locate) {
  header.SampleDataOffset = out.Position();
  for (int i = 0; i < count; ++i) {
    console.Progress(label, i);
    VrkSampleHeader& sample = SampleHeaders[static_cast<size_t>(i)];
    // When the locator reports no stored data, the sample is skipped, but its progress line has
    // already been shown.
    if (locate && !locate(i, sample)) continue;
    out.MoveSampleData(in, console, i, sample, coding);
  }
}

}  // namespace vrk
