// A file system layer for SQLite that hands each commit's log frames to the kernel in one write;
// internal to the SQL access layer.
//
// What the layer holds is bytes SQLite asked to be written to a log and was told were written:
// frames of one write transaction that has not committed yet, from a frame header on, without a
// gap (the run). Its invariant, and why each part holds:
//
// 1. Held frames reach the file only inside a write SQLite makes of a frame of the transaction
//    that made them: the write of its commit frame's page; for a transaction too large to hold
//    whole (or when memory runs out), the write of its next frame. They are written in the
//    order SQLite asked and before that write returns, so a commit is in the file before SQLite
//    makes it visible, and a crash before then loses only frames no commit frame vouches for.
//    The run is that transaction's because before its commit SQLite writes a frame header only
//    at the log's end (the run's end) or where a savepoint it rolls back began (inside the run:
//    the run is cut back there, and what lay past it is never written); any other write that
//    is not a page of the run written again ends the run (rule 4); and no other connection can
//    write the log while the transaction lasts.
// 2. Nothing else writes held frames. A read is answered from the file and, where it falls in
//    the run, from the held bytes: exactly what the file would hold had every write gone
//    straight through. The log's size is answered likewise. Sync, truncation, locks and file
//    controls write nothing held.
// 3. After a failed write to the log nothing held is ever written: it is dropped at once.
//    SQLite gives up the transaction of a log write that failed (its pager enters the error
//    state, or the commit rolls back), so whatever of it SQLite writes later, it writes anew.
// 4. Held state never outlives its transaction, in any locking mode. It is dropped on each thing
//    SQLite does only outside a transaction's frames, and on each that shows another
//    transaction: a frame header before the run, past its end or at its start (the next
//    transaction of this connection begins at or before the run's start; a log begun anew
//    restarts at its first frame); the log's header (written only when the log begins anew); a
//    write overlapping the run's end; a sync or a truncation of the log (SQLite does neither
//    between a transaction's first frame and its commit); closing the log; the shared-memory
//    write lock taken or let go (the default locking mode); and any lock taken or let go on the
//    database file (exclusive locking mode takes its lock before the transaction and lowers it
//    only after it). No other connection can write the log before one of those locks is let
//    go, so no other writer's frames ever lie under what is held.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace corvantis::db::detail {

// The name of the layer every connection of the process opens its files through.
inline constexpr const char* kSqliteWalWritesVfs = "corvantis-wal-writes";

// Registers the layer over SQLite's default file system (once; later calls only answer). False
// when SQLite refused it; connections then open through the default and write as it does.
bool install_sqlite_wal_writes() noexcept;

// Registers another instance of the layer, named `name`, over `base` (for tests that watch or
// break what reaches the file system). `name` must outlive the registration. Null when SQLite
// refused it. Never unregistered.
sqlite3_vfs* register_sqlite_wal_writes(sqlite3_vfs* base, const char* name) noexcept;

struct SqliteWalWriteCounts {
  // Writes SQLite asked of a log file through the layer, and writes the layer made to it.
  std::uint64_t asked = 0;
  std::uint64_t made = 0;
};
SqliteWalWriteCounts sqlite_wal_write_counts() noexcept;

}  // namespace corvantis::db::detail
