// The spread of recurring intervals.

#include <gtest/gtest.h>

#include <set>

#include "queue/schedule.hpp"

namespace corvantis::queue {
namespace schedule_test {

using namespace std::chrono_literals;

// Each interval with the lowest and highest delay it may give; for short spreads every value in
// between must come up within the draws, both ends included.
TEST(JitteredInterval, AddsUpToATenthInWholeMilliseconds) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds low, high;
    bool every_value;
  };
  const Case cases[] = {
      {0ms, 0ms, 1ms, true},
      {-5s, 0ms, 1ms, true},  // a negative interval counts as zero
      {9ms, 9ms, 10ms, true},
      {10ms, 10ms, 11ms, true},
      {20ms, 20ms, 22ms, true},
      {1s, 1000ms, 1100ms, true},
      {1500us, 1500us, 2500us, true},  // the fraction of a millisecond is kept, the spread is whole
      {5s, 5000ms, 5500ms, false},
      {300s, 300s, 330s, false},
  };
  for (const auto& c : cases) {
    std::set<std::chrono::nanoseconds::rep> seen;
    for (int i = 0; i < 20000; ++i) {
      const auto d = jittered_interval(c.interval);
      ASSERT_GE(d, c.low) << c.interval.count();
      ASSERT_LE(d, c.high) << c.interval.count();
      ASSERT_EQ((d - c.low) % 1ms, 0ns) << "spread not whole milliseconds for " << c.interval.count();
      seen.insert(d.count());
    }
    if (c.every_value) {
      EXPECT_EQ(seen.size(), static_cast<std::size_t>((c.high - c.low) / 1ms + 1)) << c.interval.count();
    }
  }
}

TEST(JitteredInterval, SaturatesInsteadOfOverflowing) {
  const auto max = std::chrono::nanoseconds::max();
  EXPECT_EQ(jittered_interval(max), max);
  for (int i = 0; i < 1000; ++i) {
    const auto d = jittered_interval(max - 1ms);
    EXPECT_GE(d, max - 1ms);
  }
}

}  // namespace schedule_test
}  // namespace corvantis::queue
