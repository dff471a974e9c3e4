// A file system layer for SQLite that hands each commit's log frames to the kernel in one write;
// internal to the SQL access layer.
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
