#include "db/sqlite_wal_writes.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "db/sqlite_page_cache.hpp"

namespace corvantis::db::detail {
// Named, not anonymous: the library compiles as unity units, and its other files have helpers
// of the same short names.
namespace wal_writes {

// Why: SQLite writes every log frame as two writes, its 24-byte header and then its page, so a
// commit of 38 pages was 76 system calls. At 10,000 devices that was some 50,000 writes a
// second, an eighth of the agent's time, most of it the cost of each call rather than of the
// bytes. This layer holds a transaction's frames and writes them at once inside the write SQLite
// asks for the commit frame's page. The rules it keeps, and why each holds, are in the header.
//
// The log is written in a fixed pattern: an optional 32-byte file header at offset 0, then each
// frame's header and page at the end. A frame header's second word is the database's size after
// the commit for the frame that commits, and zero for every other frame. Within a transaction
// SQLite writes a frame header only at the log's end; it writes a page again in place (a page
// the cache spilled and changed once more), and after the commit frame it may rewrite earlier
// headers in place and pad the log with copies of the commit frame.
//
// A run is held from a frame header that does not commit and is written where the last write
// ended (or is the first of a transaction begun under the shared-memory write lock) until the
// page that follows a committing header: that write sends everything held, and what follows
// goes straight through. A transaction of one frame is written as before.
constexpr int kFrameHeaderBytes = 24;
constexpr int kLogHeaderBytes = 32;
// Bytes held at most; a larger transaction's frames are written in pieces of about this size,
// each inside the write of a frame header of the same transaction.
constexpr std::int64_t kMaxHeld = std::int64_t{4} << 20;
// The largest page SQLite has: a frame header and its page always fit in what is left.
constexpr std::int64_t kMaxFrame = kFrameHeaderBytes + 65536;
// The most one write passes to SQLite's Unix layer, which takes no more than 128 KiB - 1 bytes a
// call (it cuts the length to 17 bits): 31 pages of 4 KiB.
constexpr std::int64_t kMaxWrite = 31 * 4096;
// The shared-memory lock slot of the log's writer.
constexpr int kWriteLockSlot = 0;

struct Layer {
  sqlite3_vfs vfs;
  sqlite3_vfs* base;
};

struct DatabaseFile;

struct LogFile {
  sqlite3_file file;  // first: SQLite sees this
  sqlite3_file* real = nullptr;
  // The database file of the same connection, whose locks bound a transaction; null when
  // SQLite opened the log without one of ours.
  DatabaseFile* database = nullptr;
  unsigned char* held = nullptr;
  // What is held lies at [held_at, held_at + held_bytes) and is never empty while held; it
  // always begins with a frame header.
  std::int64_t held_at = 0;
  std::int64_t held_bytes = 0;
  std::int64_t held_capacity = 0;
  // Where the last write asked for ended; -1 when unknown.
  std::int64_t last_end = -1;
  // The last write held was a committing frame's header: its page completes the commit.
  bool commit_next = false;
  // The write lock was taken and no frame header written since: the next one is the
  // transaction's first frame.
  bool fresh = false;
};

struct DatabaseFile {
  sqlite3_file file;  // first: SQLite sees this
  sqlite3_file* real = nullptr;
  LogFile* log = nullptr;  // the connection's log, while it is open
};

// Where the base file system's own file lies inside ours.
constexpr int kRealOffset = static_cast<int>((std::max(sizeof(LogFile), sizeof(DatabaseFile)) + 15) / 16 * 16);

std::atomic<std::uint64_t> asked{0};
std::atomic<std::uint64_t> made{0};

LogFile* of(sqlite3_file* f) { return reinterpret_cast<LogFile*>(f); }
DatabaseFile* database_of(sqlite3_file* f) { return reinterpret_cast<DatabaseFile*>(f); }
sqlite3_vfs* base_of(sqlite3_vfs* vfs) { return static_cast<Layer*>(vfs->pAppData)->base; }
sqlite3_file* real_of(sqlite3_file* f, std::size_t at) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + at);
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool holding(const LogFile* p) { return p->held_bytes > 0; }
std::int64_t held_end(const LogFile* p) { return p->held_at + p->held_bytes; }

// Forgets what is held.
void drop(LogFile* p) {
  p->held_bytes = 0;
  p->commit_next = false;
}

// Every write that reaches the file. A failure drops everything held: SQLite gives up the
// transaction of any log write that failed, and writes anew whatever it writes later.
int write_real(LogFile* p, const void* data, std::int64_t bytes, std::int64_t at) {
  const auto* from = static_cast<const unsigned char*>(data);
  while (bytes > 0) {
    const auto piece = std::min(bytes, kMaxWrite);
    made.fetch_add(1, std::memory_order_relaxed);
    if (const int rc = p->real->pMethods->xWrite(p->real, from, static_cast<int>(piece), at); rc != SQLITE_OK) {
      drop(p);
      return rc;
    }
    from += piece;
    at += piece;
    bytes -= piece;
  }
  return SQLITE_OK;
}

// Writes what is held and ends the run; on a failure it is dropped all the same.
int flush(LogFile* p) {
  if (!holding(p)) return SQLITE_OK;
  const std::int64_t bytes = p->held_bytes;
  p->held_bytes = 0;
  p->commit_next = false;
  return write_real(p, p->held, bytes, p->held_at);
}

// Appends a write at the end of the run. False when there is no memory for it.
bool append(LogFile* p, const void* data, int bytes) {
  const std::int64_t need = p->held_bytes + bytes;
  if (need > p->held_capacity) {
    const std::int64_t capacity = std::min(kMaxHeld, std::max(need, p->held_capacity * 2 + 65536));
    auto* grown = need > capacity ? nullptr : static_cast<unsigned char*>(std::realloc(p->held, static_cast<std::size_t>(capacity)));
    if (!grown) return false;
    p->held = grown;
    p->held_capacity = capacity;
  }
  std::memcpy(p->held + p->held_bytes, data, static_cast<std::size_t>(bytes));
  p->held_bytes = need;
  return true;
}

// A frame header that may begin a run: one that does not commit, written at the log's end.
int begin_run(LogFile* p, const void* data, int bytes, std::int64_t at) {
  p->held_at = at;
  p->held_bytes = 0;
  p->commit_next = false;
  if (append(p, data, bytes)) return SQLITE_OK;
  // No memory to hold it: it is written as SQLite asked.
  return write_real(p, data, bytes, at);
}

// A frame header where no run is held: one that does not commit begins a run, any other is
// written as asked.
int begin_run_or_write(LogFile* p, const void* data, int bytes, std::int64_t at, bool commits) {
  if (commits) return write_real(p, data, bytes, at);
  return begin_run(p, data, bytes, at);
}

int log_write(sqlite3_file* f, const void* data, int bytes, sqlite3_int64 at) {
  LogFile* p = of(f);
  asked.fetch_add(1, std::memory_order_relaxed);
  const auto* bytes_in = static_cast<const unsigned char*>(data);
  const bool header = bytes == kFrameHeaderBytes;
  const bool commits = header && be32(bytes_in + 4) != 0;
  const bool appended = at == p->last_end;
  const bool first = header && p->fresh;
  if (header) p->fresh = false;
  p->last_end = at + bytes;

  if (holding(p)) {
    if (header && at >= p->held_at && at < held_end(p)) {
      // A frame header inside the run: SQLite undid the frames from here on (a savepoint rolled
      // back; at the run's start, in exclusive locking mode, the whole transaction) and writes
      // anew from here. The frames before stay held; those from here on are forgotten.
      p->held_bytes = at - p->held_at;
      p->commit_next = false;
      if (!holding(p)) return begin_run_or_write(p, data, bytes, at, commits);
    }
    if (header && at == held_end(p)) {
      // The run's next frame.
      if (p->held_bytes + kMaxFrame > kMaxHeld) {
        // A transaction too large to hold whole goes out in pieces, each inside a write of one
        // of its own frames; the next piece begins with this header.
        if (const int rc = flush(p); rc != SQLITE_OK) return rc;
        return begin_run_or_write(p, data, bytes, at, commits);
      }
      if (!append(p, data, bytes)) {
        if (const int rc = flush(p); rc != SQLITE_OK) return rc;
        return write_real(p, data, bytes, at);
      }
      p->commit_next = commits;
      return SQLITE_OK;
    }
    if (!header && bytes != kLogHeaderBytes) {
      if (at == held_end(p)) {
        // The page of the run's last header.
        if (!append(p, data, bytes)) {
          if (const int rc = flush(p); rc != SQLITE_OK) return rc;
          return write_real(p, data, bytes, at);
        }
        if (p->commit_next) {
          // The commit frame is whole: the transaction goes to the file, inside this write.
          return flush(p);
        }
        return SQLITE_OK;
      }
      if (at >= p->held_at && at + bytes <= held_end(p)) {
        // A page of the run written again before its commit.
        std::memcpy(p->held + (at - p->held_at), data, static_cast<std::size_t>(bytes));
        return SQLITE_OK;
      }
      if (at + bytes <= p->held_at) {
        // A page of this transaction's that went out before the run began, written again.
        return write_real(p, data, bytes, at);
      }
    }
    // Anything else is not this run's transaction: a frame header before the run's start or
    // past its end (a later transaction of this connection begins at or before the run's
    // start, and a savepoint undone to before the run undid all of it), the log's header (a
    // log begun anew), or a write that overlaps the run's end. What is held is forgotten.
    drop(p);
  }
  if (header && !commits && (appended || first)) return begin_run(p, data, bytes, at);
  return write_real(p, data, bytes, at);
}

// A read is answered from the file and, where it falls in the run, from what is held: exactly
// what the file would hold had every write gone straight through. Nothing is written.
int log_read(sqlite3_file* f, void* data, int bytes, sqlite3_int64 at) {
  LogFile* p = of(f);
  if (!holding(p) || at + bytes <= p->held_at || at >= held_end(p)) {
    return p->real->pMethods->xRead(p->real, data, bytes, at);
  }
  auto* out = static_cast<unsigned char*>(data);
  const std::int64_t from = std::max<std::int64_t>(at, p->held_at);
  const std::int64_t to = std::min<std::int64_t>(at + bytes, held_end(p));
  if (at < from) {
    if (const int rc = p->real->pMethods->xRead(p->real, out, static_cast<int>(from - at), at); rc != SQLITE_OK) return rc;
  }
  int rc = SQLITE_OK;
  if (to < at + bytes) {
    // Past the run the file may end: the base layer then fills the rest with zeros and says
    // so, as it would have had the run been written.
    rc = p->real->pMethods->xRead(p->real, out + (to - at), static_cast<int>(at + bytes - to), to);
    if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  }
  std::memcpy(out + (from - at), p->held + (from - p->held_at), static_cast<std::size_t>(to - from));
  return rc;
}

// The size the file would have had every write gone straight through.
int log_file_size(sqlite3_file* f, sqlite3_int64* size) {
  LogFile* p = of(f);
  const int rc = p->real->pMethods->xFileSize(p->real, size);
  if (rc == SQLITE_OK && holding(p)) *size = std::max<sqlite3_int64>(*size, held_end(p));
  return rc;
}

// A log closes outside any write transaction of its connection: whatever is still held
// belonged to one that did not commit.
int log_close(sqlite3_file* f) {
  LogFile* p = of(f);
  drop(p);
  if (p->database) p->database->log = nullptr;
  p->database = nullptr;
  const int closed = p->real->pMethods ? p->real->pMethods->xClose(p->real) : SQLITE_OK;
  std::free(p->held);
  p->held = nullptr;
  p->held_capacity = 0;
  return closed;
}

// SQLite syncs a log after its header, after a commit, and in checkpoints, never between a
// transaction's first frame and its commit: what is still held then was of one that ended.
int log_sync(sqlite3_file* f, int flags) {
  LogFile* p = of(f);
  drop(p);
  return p->real->pMethods->xSync(p->real, flags);
}

// SQLite cuts the log back only outside a transaction's frames: nothing held survives it.
int log_truncate(sqlite3_file* f, sqlite3_int64 size) {
  LogFile* p = of(f);
  drop(p);
  p->last_end = -1;
  return p->real->pMethods->xTruncate(p->real, size);
}

// The base file's own method, untouched.
template <auto Method, class... Args>
auto log_passed(sqlite3_file* f, Args... args) {
  LogFile* p = of(f);
  return (p->real->pMethods->*Method)(p->real, args...);
}

// Version 1: the log is neither shared memory nor mapped; SQLite asks that only of the database.
const sqlite3_io_methods kLogMethods = {
    1,
    log_close,
    log_read,
    log_write,
    log_truncate,
    log_sync,
    log_file_size,
    log_passed<&sqlite3_io_methods::xLock, int>,
    log_passed<&sqlite3_io_methods::xUnlock, int>,
    log_passed<&sqlite3_io_methods::xCheckReservedLock, int*>,
    log_passed<&sqlite3_io_methods::xFileControl, int, void*>,
    log_passed<&sqlite3_io_methods::xSectorSize>,
    log_passed<&sqlite3_io_methods::xDeviceCharacteristics>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// ---- the database file: the base's own, watched for the locks that bound its log's transactions ----

template <auto Method, class... Args>
auto passed(sqlite3_file* f, Args... args) {
  DatabaseFile* d = database_of(f);
  return (d->real->pMethods->*Method)(d->real, args...);
}

int database_close(sqlite3_file* f) {
  DatabaseFile* d = database_of(f);
  if (d->log) d->log->database = nullptr;
  d->log = nullptr;
  return d->real->pMethods ? d->real->pMethods->xClose(d->real) : SQLITE_OK;
}

// Taking the log's write lock begins a write transaction, letting it go ends one: either way
// nothing held before is the new transaction's. Only in the default locking mode does SQLite
// take this lock; the database file's own locks below bound a transaction in every mode.
int database_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  DatabaseFile* d = database_of(f);
  const bool writer_slot = offset <= kWriteLockSlot && kWriteLockSlot < offset + n;
  if (writer_slot && d->log && (flags & SQLITE_SHM_UNLOCK)) {
    drop(d->log);
    d->log->fresh = false;
  }
  const int rc = d->real->pMethods->xShmLock(d->real, offset, n, flags);
  if (writer_slot && d->log && rc == SQLITE_OK && (flags & SQLITE_SHM_LOCK) && (flags & SQLITE_SHM_EXCLUSIVE)) {
    drop(d->log);
    d->log->fresh = true;
  }
  return rc;
}

// A connection changes its lock on the database file only outside a write transaction: it
// takes it before one begins (in exclusive locking mode, the exclusive lock that keeps every
// other connection out) and lowers it only after one ended, which is also the first moment
// another connection may write the log. Nothing held survives either.
int database_lock(sqlite3_file* f, int level) {
  DatabaseFile* d = database_of(f);
  if (d->log) drop(d->log);
  return d->real->pMethods->xLock(d->real, level);
}

int database_unlock(sqlite3_file* f, int level) {
  DatabaseFile* d = database_of(f);
  if (d->log) drop(d->log);
  return d->real->pMethods->xUnlock(d->real, level);
}

constexpr sqlite3_io_methods database_methods(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = database_close;
  m.xRead = passed<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>;
  m.xWrite = passed<&sqlite3_io_methods::xWrite, const void*, int, sqlite3_int64>;
  m.xTruncate = passed<&sqlite3_io_methods::xTruncate, sqlite3_int64>;
  m.xSync = passed<&sqlite3_io_methods::xSync, int>;
  m.xFileSize = passed<&sqlite3_io_methods::xFileSize, sqlite3_int64*>;
  m.xLock = database_lock;
  m.xUnlock = database_unlock;
  m.xCheckReservedLock = passed<&sqlite3_io_methods::xCheckReservedLock, int*>;
  m.xFileControl = passed<&sqlite3_io_methods::xFileControl, int, void*>;
  m.xSectorSize = passed<&sqlite3_io_methods::xSectorSize>;
  m.xDeviceCharacteristics = passed<&sqlite3_io_methods::xDeviceCharacteristics>;
  if (version >= 2) {
    m.xShmMap = passed<&sqlite3_io_methods::xShmMap, int, int, int, void volatile**>;
    m.xShmLock = database_shm_lock;
    m.xShmBarrier = passed<&sqlite3_io_methods::xShmBarrier>;
    m.xShmUnmap = passed<&sqlite3_io_methods::xShmUnmap, int>;
  }
  if (version >= 3) {
    m.xFetch = passed<&sqlite3_io_methods::xFetch, sqlite3_int64, int, void**>;
    m.xUnfetch = passed<&sqlite3_io_methods::xUnfetch, sqlite3_int64, void*>;
  }
  return m;
}

// By the base file's version: SQLite asks for shared memory and mapping only where it is offered.
const sqlite3_io_methods kDatabaseMethods[3] = {database_methods(1), database_methods(2), database_methods(3)};

bool ours(const sqlite3_file* f) {
  if (!f) return false;
  return f->pMethods == &kDatabaseMethods[0] || f->pMethods == &kDatabaseMethods[1] ||
         f->pMethods == &kDatabaseMethods[2];
}

int open_database(sqlite3_vfs* base, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* d = new (f) DatabaseFile{};
  d->file.pMethods = nullptr;
  d->real = real_of(f, kRealOffset);
  d->real->pMethods = nullptr;
  const int rc = base->xOpen(base, name, d->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite does not close a file whose opening failed; the base's part is closed here.
    if (d->real->pMethods) d->real->pMethods->xClose(d->real);
    return rc;
  }
  d->file.pMethods = &kDatabaseMethods[std::clamp(d->real->pMethods->iVersion, 1, 3) - 1];
  return SQLITE_OK;
}

int open_file(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_vfs* base = base_of(vfs);
  if (flags & SQLITE_OPEN_MAIN_DB) return open_database(base, name, f, flags, out_flags);
  // Every other file but a log is the base's own, untouched.
  if (!(flags & SQLITE_OPEN_WAL)) return base->xOpen(base, name, f, flags, out_flags);
  auto* p = new (f) LogFile{};
  p->file.pMethods = nullptr;
  p->real = real_of(f, kRealOffset);
  p->real->pMethods = nullptr;
  const int rc = base->xOpen(base, name, p->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite does not close a file whose opening failed; the base's part is closed here.
    if (p->real->pMethods) p->real->pMethods->xClose(p->real);
    return rc;
  }
  p->file.pMethods = &kLogMethods;
  sqlite3_file* database = sqlite3_database_file_object(name);
  if (ours(database)) {
    p->database = database_of(database);
    p->database->log = p;
  }
  return SQLITE_OK;
}

int delete_file(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  sqlite3_vfs* b = base_of(vfs);
  return b->xDelete(b, name, sync_dir);
}
int file_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  sqlite3_vfs* b = base_of(vfs);
  return b->xAccess(b, name, flags, out);
}
int full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  sqlite3_vfs* b = base_of(vfs);
  return b->xFullPathname(b, name, size, out);
}
void* dl_open(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* b = base_of(vfs);
  return b->xDlOpen ? b->xDlOpen(b, name) : nullptr;
}
void dl_error(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* b = base_of(vfs);
  if (b->xDlError) b->xDlError(b, size, out);
}
void (*dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  sqlite3_vfs* b = base_of(vfs);
  return b->xDlSym ? b->xDlSym(b, handle, symbol) : nullptr;
}
void dl_close(sqlite3_vfs* vfs, void* handle) {
  sqlite3_vfs* b = base_of(vfs);
  if (b->xDlClose) b->xDlClose(b, handle);
}
int randomness(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* b = base_of(vfs);
  return b->xRandomness(b, size, out);
}
int sleep_for(sqlite3_vfs* vfs, int micros) {
  sqlite3_vfs* b = base_of(vfs);
  return b->xSleep(b, micros);
}
int current_time(sqlite3_vfs* vfs, double* out) {
  sqlite3_vfs* b = base_of(vfs);
  return b->xCurrentTime(b, out);
}
int last_error(sqlite3_vfs* vfs, int size, char* out) {
  sqlite3_vfs* b = base_of(vfs);
  return b->xGetLastError ? b->xGetLastError(b, size, out) : 0;
}
int current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* b = base_of(vfs);
  if (b->iVersion >= 2 && b->xCurrentTimeInt64) return b->xCurrentTimeInt64(b, out);
  double days = 0;
  const int rc = b->xCurrentTime(b, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}
int set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
  sqlite3_vfs* b = base_of(vfs);
  return b->iVersion >= 3 && b->xSetSystemCall ? b->xSetSystemCall(b, name, call) : SQLITE_NOTFOUND;
}
sqlite3_syscall_ptr get_system_call(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* b = base_of(vfs);
  return b->iVersion >= 3 && b->xGetSystemCall ? b->xGetSystemCall(b, name) : nullptr;
}
const char* next_system_call(sqlite3_vfs* vfs, const char* name) {
  sqlite3_vfs* b = base_of(vfs);
  return b->iVersion >= 3 && b->xNextSystemCall ? b->xNextSystemCall(b, name) : nullptr;
}

}  // namespace wal_writes

sqlite3_vfs* register_sqlite_wal_writes(sqlite3_vfs* base, const char* name) noexcept {
  using namespace wal_writes;
  if (!base) return nullptr;
  // Registering starts SQLite: the page cache must be in place before.
  install_sqlite_page_cache();
  auto* layer = new (std::nothrow) Layer{};
  if (!layer) return nullptr;
  layer->base = base;
  sqlite3_vfs& v = layer->vfs;
  v.iVersion = 3;
  v.szOsFile = kRealOffset + base->szOsFile;
  v.mxPathname = base->mxPathname;
  v.zName = name;
  v.pAppData = layer;
  v.xOpen = open_file;
  v.xDelete = delete_file;
  v.xAccess = file_access;
  v.xFullPathname = full_pathname;
  v.xDlOpen = dl_open;
  v.xDlError = dl_error;
  v.xDlSym = dl_sym;
  v.xDlClose = dl_close;
  v.xRandomness = randomness;
  v.xSleep = sleep_for;
  v.xCurrentTime = current_time;
  v.xGetLastError = last_error;
  v.xCurrentTimeInt64 = current_time_int64;
  v.xSetSystemCall = set_system_call;
  v.xGetSystemCall = get_system_call;
  v.xNextSystemCall = next_system_call;
  if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) {
    delete layer;
    return nullptr;
  }
  return &v;
}

bool install_sqlite_wal_writes() noexcept {
  static const bool installed = [] {
    install_sqlite_page_cache();
    return register_sqlite_wal_writes(sqlite3_vfs_find(nullptr), kSqliteWalWritesVfs) != nullptr;
  }();
  return installed;
}

SqliteWalWriteCounts sqlite_wal_write_counts() noexcept {
  return {wal_writes::asked.load(std::memory_order_relaxed), wal_writes::made.load(std::memory_order_relaxed)};
}

}  // namespace corvantis::db::detail
