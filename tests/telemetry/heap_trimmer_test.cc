// When the heap is trimmed: only after the bytes held for clients have
// fallen far enough from their peak, once per fall.

#include "telemetry/heap_trimmer.h"

#include <gtest/gtest.h>

namespace qel::telemetry {
namespace {

TEST(HeapTrimmer, TrimsOnceAfterABurstHasEnded) {
  int trims = 0;
  HeapTrimmer trimmer(100, [&] { ++trims; });
  EXPECT_FALSE(trimmer.trim_if_due());  // nothing held yet

  trimmer.add(400);
  trimmer.add(-99);  // a fall of 99: too small
  EXPECT_FALSE(trimmer.trim_if_due());
  trimmer.add(-1);  // of 100, but 300 still held: more than a quarter of 400
  EXPECT_FALSE(trimmer.trim_if_due());
  trimmer.add(-200);  // 100 held: a quarter
  EXPECT_TRUE(trimmer.trim_if_due());
  EXPECT_EQ(trims, 1);
  // The peak starts again from what is held now.
  EXPECT_FALSE(trimmer.trim_if_due());

  // Traffic that rises and falls by less than the limit never trims.
  for (int i = 0; i < 10; ++i) {
    trimmer.add(60);
    trimmer.add(-60);
    EXPECT_FALSE(trimmer.trim_if_due());
  }
  trimmer.add(1000);
  trimmer.add(-1000);
  EXPECT_TRUE(trimmer.trim_if_due());
  EXPECT_EQ(trims, 2);
  EXPECT_EQ(trimmer.trims(), 2u);
  EXPECT_EQ(trimmer.held(), 100);
}

TEST(HeapTrimmer, DefaultTrimRuns) {
  HeapTrimmer trimmer(1);
  trimmer.add(10);
  trimmer.add(-10);
  EXPECT_TRUE(trimmer.trim_if_due());
}

}  // namespace
}  // namespace qel::telemetry
