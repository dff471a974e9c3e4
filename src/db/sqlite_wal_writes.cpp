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
// bytes. This layer holds a transaction's frames and writes them at once when its commit frame
// is complete, inside the write SQLite asks for that frame's page. So the commit still reaches
// the file before SQLite makes it visible to readers (which it does only once that write
// returned), a failure to write it fails the commit as before, and nothing is written that
// SQLite did not ask for, nor in another order where it matters.
//
// The log is written in a fixed pattern: an optional 32-byte file header at offset 0, then each
// frame's header and page at the end. A frame header's second word is the database's size after
// the commit for the frame that commits, and zero for every other frame. Frames are held from
// the first header of a frame that does not commit (the transaction's first frame, or one
// appended where the last write ended) until the page that follows a committing header: that
// write sends everything held. From then on every write goes straight through (SQLite rewrites
// earlier headers in place after a commit whose frames it wrote again, and pads the log after a
// commit that syncs) until the next transaction's first non-committing header. A transaction of
// one frame is written as before.
//
// What is held belongs to one write transaction, and only that transaction's connection may
// write where it lies, for as long as it holds the log's write lock. A transaction can end
// without a commit (a rollback, a failed statement, a full disk), and then another connection or
// process commits its own frames at those very offsets: written out later, the held frames would
// overwrite them and the file would stop opening. So what is held is forgotten when the write
// lock on the database's shared memory is let go (or taken anew), which the layer sees as it
// sits under the database file too; and on a write past the end of what is held, which no
// transaction makes to its own frames. A failed write-out keeps what is held: SQLite may go on
// with the transaction (only the failed statement is undone), and the next call writes it again;
// if the transaction ends instead, the lock's release forgets it.
constexpr int kFrameHeaderBytes = 24;
// Bytes held at most; a larger transaction's frames are written in pieces of this size.
constexpr std::int64_t kMaxHeld = std::int64_t{4} << 20;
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
  // The database file of the same connection, whose write lock bounds a transaction; null when
  // SQLite opened the log without one of ours.
  DatabaseFile* database = nullptr;
  unsigned char* held = nullptr;
  // What is held lies at [held_at, held_at + held_bytes); the transaction's frames before
  // held_at were written out already.
  std::int64_t held_at = 0;
  std::int64_t held_bytes = 0;
  std::int64_t held_capacity = 0;
  // Where the last write asked for ended; -1 when unknown.
  std::int64_t last_end = -1;
  // Writes go straight through; otherwise they are held.
  bool through = true;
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

int write_real(LogFile* p, const void* data, std::int64_t bytes, std::int64_t at) {
  const auto* from = static_cast<const unsigned char*>(data);
  while (bytes > 0) {
    const auto piece = std::min(bytes, kMaxWrite);
    made.fetch_add(1, std::memory_order_relaxed);
    if (const int rc = p->real->pMethods->xWrite(p->real, from, static_cast<int>(piece), at); rc != SQLITE_OK) return rc;
    from += piece;
    at += piece;
    bytes -= piece;
  }
  return SQLITE_OK;
}

// Forgets what is held: its transaction ended without a commit.
void drop(LogFile* p) {
  p->held_bytes = 0;
  p->through = true;
  p->commit_next = false;
}

// Writes what is held. On a failure it stays held, to be written by the next call.
int flush(LogFile* p) {
  if (p->held_bytes == 0) return SQLITE_OK;
  if (const int rc = write_real(p, p->held, p->held_bytes, p->held_at); rc != SQLITE_OK) return rc;
  p->held_at += p->held_bytes;
  p->held_bytes = 0;
  return SQLITE_OK;
}

// A write of the transaction whose run is held, which begins within the run or at its end.
int hold(LogFile* p, const void* data, int bytes, std::int64_t at) {
  const std::int64_t end = p->held_at + p->held_bytes;
  if (at >= p->held_at && at + bytes <= end) {
    // A frame of this transaction written again before its commit.
    std::memcpy(p->held + (at - p->held_at), data, static_cast<std::size_t>(bytes));
    return SQLITE_OK;
  }
  if (at != end) {
    // A frame written out already, written again: it goes straight to the file, and what is
    // held goes first when the two meet.
    if (at + bytes > p->held_at) {
      if (const int rc = flush(p); rc != SQLITE_OK) return rc;
    }
    if (const int rc = write_real(p, data, bytes, at); rc != SQLITE_OK) return rc;
    p->held_at = std::max(p->held_at, at + bytes);
    return SQLITE_OK;
  }
  if (p->held_bytes + bytes > kMaxHeld) {
    if (const int rc = flush(p); rc != SQLITE_OK) return rc;
  }
  const std::int64_t need = p->held_bytes + bytes;
  if (need > p->held_capacity) {
    const std::int64_t capacity = std::min(kMaxHeld, std::max(need, p->held_capacity * 2 + 65536));
    auto* grown = need > kMaxHeld ? nullptr
                                  : static_cast<unsigned char*>(std::realloc(p->held, static_cast<std::size_t>(capacity)));
    if (!grown) {
      // Too large to hold, or no memory to hold it: what is held goes out, and this write with it.
      if (const int rc = flush(p); rc != SQLITE_OK) return rc;
      if (const int rc = write_real(p, data, bytes, at); rc != SQLITE_OK) return rc;
      p->held_at = at + bytes;
      return SQLITE_OK;
    }
    p->held = grown;
    p->held_capacity = capacity;
  }
  std::memcpy(p->held + p->held_bytes, data, static_cast<std::size_t>(bytes));
  p->held_bytes = need;
  return SQLITE_OK;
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
  if (!p->through && at > p->held_at + p->held_bytes) {
    // Past the end of the held run: a transaction's frames follow each other without a gap, so
    // this is no longer its transaction's; the log moved on without it.
    drop(p);
  }
  if (p->through) {
    if (!(header && !commits && (appended || first))) return write_real(p, data, bytes, at);
    p->through = false;
    p->held_at = at;
    p->held_bytes = 0;
  }
  if (const int rc = hold(p, data, bytes, at); rc != SQLITE_OK) return rc;
  if (p->commit_next) {
    p->commit_next = false;
    const int rc = flush(p);
    // Committed: what follows goes straight through. A commit that could not be written fails,
    // and its frames stay held until its transaction ends.
    if (rc == SQLITE_OK) p->through = true;
    return rc;
  }
  p->commit_next = commits;
  return SQLITE_OK;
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

// Everything else first writes what is held, so that nobody ever sees the file without it.
// The base file's own method, called once what is held is written.
template <auto Method, class... Args>
int flushed_then(sqlite3_file* f, Args... args) {
  LogFile* p = of(f);
  if (const int rc = flush(p); rc != SQLITE_OK) return rc;
  return (p->real->pMethods->*Method)(p->real, args...);
}

// SQLite cuts the log back only outside a transaction's frames: nothing held survives it.
int log_truncate(sqlite3_file* f, sqlite3_int64 size) {
  LogFile* p = of(f);
  drop(p);
  p->last_end = -1;
  return p->real->pMethods->xTruncate(p->real, size);
}

int log_check_reserved_lock(sqlite3_file* f, int* out) {
  LogFile* p = of(f);
  return p->real->pMethods->xCheckReservedLock(p->real, out);
}

int log_sector_size(sqlite3_file* f) {
  LogFile* p = of(f);
  return p->real->pMethods->xSectorSize(p->real);
}

int log_device_characteristics(sqlite3_file* f) {
  LogFile* p = of(f);
  return p->real->pMethods->xDeviceCharacteristics(p->real);
}

// Version 1: the log is neither shared memory nor mapped; SQLite asks that only of the database.
const sqlite3_io_methods kLogMethods = {
    1,
    log_close,
    flushed_then<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>,
    log_write,
    log_truncate,
    flushed_then<&sqlite3_io_methods::xSync, int>,
    flushed_then<&sqlite3_io_methods::xFileSize, sqlite3_int64*>,
    flushed_then<&sqlite3_io_methods::xLock, int>,
    flushed_then<&sqlite3_io_methods::xUnlock, int>,
    log_check_reserved_lock,
    flushed_then<&sqlite3_io_methods::xFileControl, int, void*>,
    log_sector_size,
    log_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// ---- the database file: the base's own, watched for its log's write lock ----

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
// nothing held before is the new transaction's.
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

constexpr sqlite3_io_methods database_methods(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = database_close;
  m.xRead = passed<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>;
  m.xWrite = passed<&sqlite3_io_methods::xWrite, const void*, int, sqlite3_int64>;
  m.xTruncate = passed<&sqlite3_io_methods::xTruncate, sqlite3_int64>;
  m.xSync = passed<&sqlite3_io_methods::xSync, int>;
  m.xFileSize = passed<&sqlite3_io_methods::xFileSize, sqlite3_int64*>;
  m.xLock = passed<&sqlite3_io_methods::xLock, int>;
  m.xUnlock = passed<&sqlite3_io_methods::xUnlock, int>;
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
