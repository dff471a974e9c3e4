// Allocator settings of the server process.
//
// glibc gives memory back to the kernel whenever a free leaves more than 128 KiB unused at the
// top of a heap, and serves blocks from 128 KiB up with their own mappings. A server that builds
// and drops request bodies, answers and query results of that size all day then pays a system
// call, a TLB shoot-down on every core and fresh page faults for the same memory on every
// request: a language-model call with a long conversation spent most of its time there. Keeping
// freed memory for reuse trades a bounded amount of resident memory for that.
//
// Call once, early in `main`, before threads start; it changes the whole process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvantis {

// Keeps up to 64 MiB free at the top of each heap and serves blocks below 4 MiB from the heaps
// (larger ones keep their own mappings and go back at once). Answers whether the allocator took
// the settings (another allocator, e.g. a sanitizer's, may not).
bool keep_freed_heap_memory() noexcept;

// What the kept memory costs: glibc gives every thread that allocates under contention a heap
// (arena) of its own, and each keeps its freed blocks — with some thirty threads, hundreds of
// MiB the process no longer uses. Every `period` this hands the whole free pages of every heap
// back to the kernel (`malloc_trim`), on a thread of its own, so that resident memory follows
// what is in use over minutes while requests still reuse memory between trims.
class HeapTrimmer {
 public:
  explicit HeapTrimmer(std::chrono::milliseconds period);
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // Trims done so far.
  unsigned long trims() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  unsigned long trims_ = 0;
  std::thread thread_;
};

}  // namespace corvantis
