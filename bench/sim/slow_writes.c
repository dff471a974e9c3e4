// A slower disk for the fleet run, on any machine: loaded with LD_PRELOAD, it adds a fixed delay
// (CORVANTIS_SIM_WRITE_DELAY_US microseconds) to every pwrite, fsync and fdatasync on an SQLite
// file of the process (a name ending in ".db", "-wal" or "-journal"); other files, and a process
// without the variable, write as before. Deterministic: every such call waits the same time,
// whatever else runs.
//
// The delay is a sleep, not a spin, yet a short sleep still costs the sleeping thread CPU time
// (on a virtual machine much of a microsecond-scale sleep is the kernel's own timer work), and
// so does finding out which file a descriptor names. A disk that is really slow costs nothing
// of the kind: a thread waiting on it is idle. So that the process's CPU figures can be read
// without this layer's share, the CPU time its threads spend in it is added up, in nanoseconds,
// in the 8-byte file CORVANTIS_SIM_WRITE_DELAY_CPU_FILE names (created and read by the caller).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static long delay_us = -1;

static long delay(void) {
  long d = __atomic_load_n(&delay_us, __ATOMIC_RELAXED);
  if (d < 0) {
    const char* text = getenv("CORVANTIS_SIM_WRITE_DELAY_US");
    d = text ? atol(text) : 0;
    if (d < 0) d = 0;
    __atomic_store_n(&delay_us, d, __ATOMIC_RELAXED);
  }
  return d;
}

static int ends_with(const char* s, size_t n, const char* tail) {
  const size_t t = strlen(tail);
  return n >= t && memcmp(s + n - t, tail, t) == 0;
}

// The descriptor's file is one of SQLite's: read from /proc on every call, since descriptors
// are reused for other files.
static int is_database(int fd) {
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path);
  if (n <= 0) return 0;
  return ends_with(path, (size_t)n, ".db") || ends_with(path, (size_t)n, "-wal") ||
         ends_with(path, (size_t)n, "-journal");
}

static __thread int slack_set;

// The shared counter of this layer's CPU time; null when none was named or it cannot be mapped.
static uint64_t* cpu_counter(void) {
  static uint64_t* counter;
  static int looked;
  if (__atomic_load_n(&looked, __ATOMIC_ACQUIRE)) return __atomic_load_n(&counter, __ATOMIC_RELAXED);
  uint64_t* found = NULL;
  const char* path = getenv("CORVANTIS_SIM_WRITE_DELAY_CPU_FILE");
  if (path && *path) {
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      void* p = mmap(NULL, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      close(fd);
      if (p != MAP_FAILED) found = (uint64_t*)p;
    }
  }
  // Two threads may both map it on the first call; one mapping more is harmless.
  __atomic_store_n(&counter, found, __ATOMIC_RELAXED);
  __atomic_store_n(&looked, 1, __ATOMIC_RELEASE);
  return counter;
}

static uint64_t thread_cpu_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void sleep_for(long d) {
  // The default timer slack (50 us) would lengthen each short sleep; only the writing thread's
  // own slack is changed.
  if (!slack_set) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    slack_set = 1;
  }
  struct timespec ts = {d / 1000000, (d % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

static void slow_down(int fd) {
  const long d = delay();
  if (d == 0) return;
  uint64_t* counter = cpu_counter();
  const uint64_t start = counter ? thread_cpu_ns() : 0;
  if (is_database(fd)) sleep_for(d);
  if (counter) __atomic_fetch_add(counter, thread_cpu_ns() - start, __ATOMIC_RELAXED);
}

#define NEXT(name) static __typeof__(&name) real_##name; if (!real_##name) real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  NEXT(pwrite);
  slow_down(fd);
  return real_pwrite(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  NEXT(pwrite64);
  slow_down(fd);
  return real_pwrite64(fd, buf, count, offset);
}

int fsync(int fd) {
  NEXT(fsync);
  slow_down(fd);
  return real_fsync(fd);
}

int fdatasync(int fd) {
  NEXT(fdatasync);
  slow_down(fd);
  return real_fdatasync(fd);
}
