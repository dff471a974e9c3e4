#include "core/heap.hpp"

#include <malloc.h>

namespace corvantis {

bool keep_freed_heap_memory() noexcept {
  // Setting either bound fixes both (glibc stops adjusting them itself), so both are set.
  constexpr int kTrimThreshold = 64 << 20;
  constexpr int kMmapThreshold = 4 << 20;
  const bool trim = mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
  const bool mmap = mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1;
  return trim && mmap;
}

}  // namespace corvantis
