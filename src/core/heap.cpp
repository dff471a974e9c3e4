/*
 * Sets glibc's thresholds for holding freed memory and runs the thread that periodically gives it
 * back.
 */
#include "core/heap.hpp"

#include <malloc.h>

namespace corvantis {

bool keep_freed_heap_memory() noexcept {
  // Setting either bound fixes both (glibc stops adjusting them itself), so both are set.
  constexpr int kTrimThreshold = 64 << 20;
  constexpr int kMmapThreshold = 4 << 20;
  // Both calls run before the results are combined, so a refused first setting does not skip the
  // second.
  const bool trim = mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
  const bool mmap = mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1;
  return trim && mmap;
}

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds period) {
  thread_ = std::thread([this, period] {
    std::unique_lock lock(mu_);
    // A timeout with `stop_` still false means trim; a true `stop_` ends the loop.
    while (!wake_.wait_for(lock, period, [this] { return stop_; })) {
      // Trimming happens unlocked so that `trims()` and the destructor need not wait for the lock
      // meanwhile.
      lock.unlock();
      malloc_trim(0);
      lock.lock();
      ++trims_;
    }
  });
}

HeapTrimmer::~HeapTrimmer() {
  {
    // Changing the flag under the lock keeps the wake-up from falling between the thread's check
    // and its wait.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

unsigned long HeapTrimmer::trims() const {
  std::lock_guard lock(mu_);
  return trims_;
}

}  // namespace corvantis
