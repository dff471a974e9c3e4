/*
 * Clamps the interval, sizes a spread from it, draws and adds; the later arithmetic relies on the
 * clamp having made the interval non-negative.
 */
#include "queue/schedule.hpp"

#include <cstdint>
#include <limits>
#include <random>

namespace corvantis::queue {

std::chrono::nanoseconds jittered_interval(std::chrono::nanoseconds interval) {
  using std::chrono::nanoseconds;
  if (interval < nanoseconds::zero()) interval = nanoseconds::zero();
  // Whole milliseconds of a non-negative 64-bit nanosecond count cannot overflow.
  const auto millis = static_cast<std::uint64_t>(interval.count() / 1'000'000);
  std::uint64_t bound = millis / 10;
  // Under 10 ms the division gives 0, which would leave no spread; 25 ms gives 2, so 25 to 27 ms.
  if (bound == 0) bound = 1;

  // Seeded once per thread, on its first call; unshared state needs no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> draw(0, bound);
  const std::uint64_t spread_ms = draw(generator);

  // interval + spread, saturating at the largest duration.
  const auto max = std::numeric_limits<nanoseconds::rep>::max();
  // Rounded down, so a spread within it can be multiplied and added without overflow.
  const auto headroom_ms = static_cast<std::uint64_t>((max - interval.count()) / 1'000'000);
  if (spread_ms > headroom_ms) return nanoseconds::max();
  return interval + nanoseconds(static_cast<nanoseconds::rep>(spread_ms) * 1'000'000);
}

}  // namespace corvantis::queue
