/*
 * Pins down both conversions at the counts where a wrap or an off-by-one would show. Bounded
 * conversion runs through a table of counts below, on and above the bounds, up to the largest
 * 64-bit value. Saturating conversion is tried on both sides of the last count that fits, in units
 * coarser than the result and in the result's own unit.
 */
#include "core/durations.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace corvantis {
namespace durations_test {

using namespace std::chrono;
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(Durations, WithinHoldsTheCountBetweenItsBounds) {
  struct Case {
    std::uint64_t count, low, high;
    seconds expected;
  };
  const Case cases[] = {
      {0, 1, 86400, seconds(1)},
      {1, 1, 86400, seconds(1)},
      {300, 1, 86400, seconds(300)},
      {86400, 1, 86400, seconds(86400)},
      {86401, 1, 86400, seconds(86400)},
      // A count beyond the signed range must not wrap to a negative duration.
      {kU64Max, 0, std::uint64_t{1} << 40, seconds(std::int64_t{1} << 40)},
      {std::uint64_t{1} << 63, 0, std::uint64_t{1} << 40, seconds(std::int64_t{1} << 40)},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_within<seconds>(c.count, c.low, c.high), c.expected) << c.count;
  EXPECT_EQ(duration_within<milliseconds>(kU64Max, 0, 5000), milliseconds(5000));
}

TEST(Durations, SaturatingReachesTheLongestDurationExactlyWhereTheCountStopsFitting) {
  using steady = steady_clock::duration;
  // The division assumes a clock that counts nanoseconds: with a signed 64-bit count,
  // 9223372036854775807 / 1000000000 gives 9223372036 whole seconds.
  constexpr auto most_secs = static_cast<std::uint64_t>(steady::max().count() / 1'000'000'000);
  EXPECT_EQ((saturating_duration<steady, seconds>(0)), steady::zero());
  EXPECT_EQ((saturating_duration<steady, seconds>(90)), seconds(90));
  EXPECT_EQ((saturating_duration<steady, seconds>(most_secs)), seconds(most_secs));
  // One second more must give the clock's own maximum, which still includes the fraction of a
  // second that the division dropped.
  EXPECT_EQ((saturating_duration<steady, seconds>(most_secs + 1)), steady::max());
  EXPECT_EQ((saturating_duration<steady, seconds>(kU64Max)), steady::max());
  EXPECT_EQ((saturating_duration<steady, milliseconds>(1500)), milliseconds(1500));
  EXPECT_EQ((saturating_duration<steady, milliseconds>(kU64Max)), steady::max());
  // With no separate unit the factor is 1, so the limit is the largest signed count itself.
  EXPECT_EQ(saturating_duration<milliseconds>(kU64Max), milliseconds::max());
  EXPECT_EQ(saturating_duration<milliseconds>(250), milliseconds(250));
}

}  // namespace durations_test
}  // namespace corvantis
