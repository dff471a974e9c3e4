// A slower disk for the fleet run, on any machine: loaded with LD_PRELOAD, it adds a fixed delay
// (CORVANTIS_SIM_WRITE_DELAY_US microseconds) to every pwrite, fsync and fdatasync on an SQLite
// file of the process (a name ending in ".db", "-wal" or "-journal"); other files, and a process
// without the variable, write as before. The delay is a sleep, not a spin, so the process's CPU
// figures stay its own. Deterministic: every such call waits the same time, whatever else runs.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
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

static void slow_down(int fd) {
  const long d = delay();
  if (d == 0 || !is_database(fd)) return;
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
