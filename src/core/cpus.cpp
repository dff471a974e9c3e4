/*
 * Counts the processors set in the calling thread's affinity mask.
 */
#include "core/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace corvantis {

unsigned usable_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // hardware_concurrency() may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace corvantis
