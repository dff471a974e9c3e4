// A disk that fails once, then a crash, for the agent's crash tests. Loaded with LD_PRELOAD, it
// fails the first pwrite to an SQLite log (a file whose name ends in "-wal") made once the file
// named by CORVANTIS_WAL_FAULT_TRIGGER exists, with the errno CORVANTIS_WAL_FAULT_ERRNO names
// ("ENOSPC" or "EIO"; ENOSPC by default). The failing call removes the trigger file, so exactly
// one write fails per trigger, and creates "<trigger>.fired" to tell the test it happened. With
// CORVANTIS_WAL_FAULT_CRASH_AFTER=N the process then ends by SIGKILL in place of the N-th log
// write after the failed one, 300 ms into that call: a crash at a chosen point after the
// failure, once the answers decided before it have gone out. Every other call, and a process
// without the variables, writes as before.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);

static int is_log(int fd) {
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path);
  return n > 4 && memcmp(path + n - 4, "-wal", 4) == 0;
}

// Log writes since the failed one; -1 before it.
static int since_fault = -1;

// Whether this call is the one to fail: the trigger exists and this call removed it.
static int fails_now(void) {
  const char* trigger = getenv("CORVANTIS_WAL_FAULT_TRIGGER");
  if (!trigger || !*trigger || access(trigger, F_OK) != 0) return 0;
  if (unlink(trigger) != 0) return 0;  // another thread's call took it
  char fired[4200];
  snprintf(fired, sizeof fired, "%s.fired", trigger);
  const int f = open(fired, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (f >= 0) close(f);
  __atomic_store_n(&since_fault, 0, __ATOMIC_SEQ_CST);
  return 1;
}

// Whether this log write is the one the crash replaces.
static int crashes_now(void) {
  const char* after = getenv("CORVANTIS_WAL_FAULT_CRASH_AFTER");
  if (!after || __atomic_load_n(&since_fault, __ATOMIC_SEQ_CST) < 0) return 0;
  return __atomic_add_fetch(&since_fault, 1, __ATOMIC_SEQ_CST) >= atoi(after);
}

static int fault_errno(void) {
  const char* name = getenv("CORVANTIS_WAL_FAULT_ERRNO");
  return name && strcmp(name, "EIO") == 0 ? EIO : ENOSPC;
}

static ssize_t faulty(pwrite_fn real, int fd, const void* buf, size_t count, off_t offset) {
  if (getenv("CORVANTIS_WAL_FAULT_TRIGGER") && is_log(fd)) {
    if (crashes_now()) {
      // Answers the process has already decided on go out meanwhile; this thread writes no more.
      usleep(300 * 1000);
      kill(getpid(), SIGKILL);
      for (;;) pause();
    }
    if (fails_now()) {
      errno = fault_errno();
      return -1;
    }
  }
  return real(fd, buf, count, offset);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  static pwrite_fn real;
  if (!real) real = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite");
  return faulty(real, fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  static pwrite_fn real;
  if (!real) real = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite64");
  return faulty(real, fd, buf, count, offset);
}
