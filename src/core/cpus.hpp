// How many processors this process may run on.
#pragma once

namespace corvantis {

// The processors of the process's affinity mask (what `taskset` or a cgroup's cpuset leaves it),
// at least 1. `std::thread::hardware_concurrency()` counts every online processor instead: a
// server pinned to two of eight cores would start eight I/O threads that only take turns.
unsigned usable_cpus() noexcept;

}  // namespace corvantis
