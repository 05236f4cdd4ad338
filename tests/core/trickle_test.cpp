#include "core/trickle.h"

#include <gtest/gtest.h>

namespace pelmoradin {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TrickleWatch Started() {
  TrickleWatch watch;  // 1024 bytes per 60 s
  TrickleStart(watch, seconds(1000));
  return watch;
}

TEST(Trickle, AFastTransferNeverTrips) {
  TrickleWatch watch = Started();
  for (int i = 1; i <= 100000; ++i) {
    ASSERT_TRUE(TrickleAdd(watch, seconds(1000) + milliseconds(i * 10), 32 * 1024)) << i;
  }
  // One sample per 1/64 of the window at most.
  EXPECT_LE(watch.samples.size(), 66u);
}

TEST(Trickle, DrippingBytesTripOnceAWindowHasPassed) {
  TrickleWatch watch = Started();
  // A byte every 10 s: fine within the first window, not after it.
  int tripped = -1;
  for (int i = 1; i <= 20 && tripped < 0; ++i) {
    if (!TrickleAdd(watch, seconds(1000 + 10 * i), 1)) tripped = i;
  }
  EXPECT_EQ(tripped, 6);  // at 60 s, with 6 bytes
}

TEST(Trickle, EnoughPerWindowKeepsGoingHoweverLong) {
  TrickleWatch watch = Started();
  // 200 bytes every 10 s: 1200 bytes in any 60 s.
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(TrickleAdd(watch, seconds(1000 + 10 * i), 200)) << i;
}

TEST(Trickle, ABurstThenADripTripsAWindowAfterTheBurst) {
  TrickleWatch watch = Started();
  ASSERT_TRUE(TrickleAdd(watch, seconds(1001), 1 << 20));
  int tripped = -1;
  for (int i = 1; i <= 30 && tripped < 0; ++i) {
    if (!TrickleAdd(watch, seconds(1001 + 5 * i), 1)) tripped = 5 * i;
  }
  // The burst counts for the window that holds it, and no longer.
  EXPECT_GE(tripped, 60);
  EXPECT_LE(tripped, 65);
}

TEST(Trickle, LongSilencesBetweenReadsStillCount) {
  TrickleWatch watch = Started();
  EXPECT_TRUE(TrickleAdd(watch, seconds(1059), 1));
  EXPECT_FALSE(TrickleAdd(watch, seconds(1118), 1));
}

}  // namespace
}  // namespace pelmoradin
