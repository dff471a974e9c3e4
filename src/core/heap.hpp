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

namespace corvantis {

// Keeps up to 64 MiB free at the top of each heap and serves blocks below 4 MiB from the heaps
// (larger ones keep their own mappings and go back at once). Answers whether the allocator took
// the settings (another allocator, e.g. a sanitizer's, may not).
bool keep_freed_heap_memory() noexcept;

}  // namespace corvantis
