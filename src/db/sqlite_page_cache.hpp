// SQLite's page cache with commits that do not sweep a large cache for nothing; internal to the
// SQL access layer.
#pragma once

#include <cstdint>

namespace corvantis::db::detail {

// Puts the page cache in place for every SQLite connection the process opens afterwards. Only
// possible before SQLite starts (its first connection); false when it had already started, and
// SQLite's own cache stays in use.
bool install_sqlite_page_cache() noexcept;

struct SqlitePageCacheCounts {
  // Times a cache was cut back to a page number because it may have held pages past it (a
  // rollback of a growing transaction). The cuts that could only have found nothing are not made
  // and not counted; nor is emptying a cache (after another connection wrote, or as a temporary
  // table closes), which is work on every page it holds anyway.
  std::uint64_t sweeps = 0;
  // Times a page was renamed past every page its cache held (what made SQLite's own cache walk
  // itself whole at the next commit).
  std::uint64_t renames_past_end = 0;
};
SqlitePageCacheCounts sqlite_page_cache_counts() noexcept;

}  // namespace corvantis::db::detail
