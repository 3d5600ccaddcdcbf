// Where the sections of a converted file stand. Each converter writes its
// sections forward from offset 157 in an order of its own, each directly
// behind the one before and the sample data last; a reader that follows the
// offsets cannot tell, so the tests check the places themselves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "test_util.h"
#include "vrk/records.h"

namespace vrk::test {

enum class Section { kMessage, kOrders, kSampleHeaders, kPatterns, kSampleData };

inline const char* SectionName(Section s) {
  switch (s) {
    case Section::kMessage: return "message";
    case Section::kOrders: return "order list";
    case Section::kSampleHeaders: return "sample headers";
    case Section::kPatterns: return "patterns";
    case Section::kSampleData: return "sample data";
  }
  return "?";
}

// Expects the sections in `order` back to back from offset 157 to the end of
// the file, the reserved header bytes zero, and no message fields when the
// order holds no message.
inline void ExpectSectionsInOrder(const Converted& r, std::initializer_list<Section> order) {
  ASSERT_TRUE(r.ok) << r.fatal;
  const VrkHeader& h = r.file.header;
  uint64_t at = VrkHeader::kSize;
  bool message = false;
  for (Section s : order) {
    SCOPED_TRACE(SectionName(s));
    switch (s) {
      case Section::kMessage:
        message = true;
        EXPECT_EQ(h.MessageOffset, at);
        at += h.MessageLength;
        break;
      case Section::kOrders:
        EXPECT_EQ(h.OrderOffset, at);
        at += h.OrderMax + 1u;
        break;
      case Section::kSampleHeaders:
        EXPECT_EQ(h.SampleHeaderOffset, at);
        at += (h.SampleMax + 1u) * uint64_t{VrkSampleHeader::kSize};
        break;
      case Section::kPatterns:
        EXPECT_EQ(h.PatternOffset, at);
        for (const VrkPattern& p : r.file.patterns) {
          EXPECT_EQ(p.offset, at);
          at += p.length;
        }
        break;
      case Section::kSampleData:
        EXPECT_EQ(h.SampleDataOffset, at);
        for (size_t i = 0; i < r.file.samples.size(); ++i) {
          EXPECT_EQ(r.file.sample_data_at.at(i), at) << "sample " << i;
          at += r.file.samples[i].Length;
        }
        break;
    }
  }
  EXPECT_EQ(r.vrk.size(), at) << "bytes behind the last section";
  if (!message) {
    EXPECT_EQ(h.MessageOffset, 0u);
    EXPECT_EQ(h.MessageLength, 0u);
  }
  for (size_t i = 145; i < VrkHeader::kSize && i < r.vrk.size(); ++i) {
    EXPECT_EQ(r.vrk[i], 0) << "reserved header byte " << i;
  }
}

}  // namespace vrk::test
