#include "core/cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "core/heap.hpp"

namespace corvantis {
namespace cpus_test {

// Answers what usable_cpus() says on a thread confined to the first `count` processors the
// test itself may use.
unsigned usable_on_first(int count) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  EXPECT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  cpu_set_t some;
  CPU_ZERO(&some);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &some);
      ++taken;
    }
  }
  unsigned answer = 0;
  std::thread t([&] {
    EXPECT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    answer = usable_cpus();
  });
  t.join();
  return answer;
}

TEST(UsableCpus, CountsTheAffinityMaskNotEveryOnlineProcessor) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_EQ(usable_cpus(), static_cast<unsigned>(CPU_COUNT(&mine)));
  EXPECT_EQ(usable_on_first(1), 1u);
  if (CPU_COUNT(&mine) >= 2) {
    EXPECT_EQ(usable_on_first(2), 2u);
  }
}

TEST(HeapTrimmer, TrimsRepeatedlyAndStopsAtOnceWhenDestroyed) {
  std::vector<std::thread> threads;
  {
    HeapTrimmer trimmer(std::chrono::milliseconds(5));
    // Freed memory on other threads' heaps is what it exists for.
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([] {
        std::vector<std::vector<char>> blocks;
        for (int j = 0; j < 256; ++j) blocks.emplace_back(64 * 1024, 'x');
      });
    for (auto& t : threads) t.join();
    while (trimmer.trims() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A trimmer with a long period must not hold its owner's destruction for that period.
  HeapTrimmer idle(std::chrono::hours(1));
  EXPECT_EQ(idle.trims(), 0u);
}

}  // namespace cpus_test
}  // namespace corvantis
