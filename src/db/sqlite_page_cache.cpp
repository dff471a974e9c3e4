#include "db/sqlite_page_cache.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <new>

namespace corvantis::db::detail {
namespace {

// SQLite's own page cache, which does the work; ours only decides when cutting a cache back to a
// page number can find anything to drop.
//
// Why: SQLite cuts the writer's cache back to the file's size at every commit. Its cache keeps
// the highest page number it was ever given since the last cut, and when that lies further past
// the end than the cache has slots it walks every page it holds. A B-tree split that puts new
// pages in order parks one of them under a page number far past the end of any smaller database
// for a moment (the page of the file's lock bytes, 1 GiB in), so under steady inserts nearly
// every commit walked the whole cache: with a 64 MiB cache at 10,000 devices, an eighth of the
// agent's time, for nothing, since that page is renamed back at once.
sqlite3_pcache_methods2 stock{};
std::atomic<std::uint64_t> sweeps{0};
std::atomic<std::uint64_t> renames_past_end{0};

struct Cache {
  sqlite3_pcache* inner = nullptr;
  // Every page this cache may hold has a number of at most `high`, or one of `moved`: numbers
  // above `high` that a page was renamed to and not yet renamed away from.
  unsigned high = 0;
  std::array<unsigned, 8> moved{};
  std::uint8_t moved_count = 0;

  bool holds_from(unsigned limit) const noexcept {
    if (limit <= high) return true;
    return std::any_of(moved.begin(), moved.begin() + moved_count, [limit](unsigned k) { return k >= limit; });
  }
  void forget_moved(unsigned key) noexcept {
    for (std::uint8_t i = 0; i < moved_count; ++i) {
      if (moved[i] == key) {
        moved[i] = moved[--moved_count];
        return;
      }
    }
  }
  // After the cache dropped every page numbered `limit` or above.
  void cut(unsigned limit) noexcept {
    high = limit == 0 ? 0 : std::min(high, limit - 1);
    for (std::uint8_t i = 0; i < moved_count;) {
      if (moved[i] >= limit) {
        moved[i] = moved[--moved_count];
      } else {
        ++i;
      }
    }
  }
  void note_moved(unsigned key) noexcept {
    if (moved_count == moved.size()) {
      // More renamed pages than slots: fold them into the bound, which stays true, only looser.
      for (unsigned k : moved) high = std::max(high, k);
      moved_count = 0;
    }
    moved[moved_count++] = key;
  }
};

Cache* of(sqlite3_pcache* p) noexcept { return reinterpret_cast<Cache*>(p); }

int init(void*) { return stock.xInit ? stock.xInit(stock.pArg) : SQLITE_OK; }
void shutdown(void*) {
  if (stock.xShutdown) stock.xShutdown(stock.pArg);
}

sqlite3_pcache* create(int page_size, int extra_size, int purgeable) {
  auto* cache = new (std::nothrow) Cache;
  if (!cache) return nullptr;
  cache->inner = stock.xCreate(page_size, extra_size, purgeable);
  if (!cache->inner) {
    delete cache;
    return nullptr;
  }
  return reinterpret_cast<sqlite3_pcache*>(cache);
}

void cache_size(sqlite3_pcache* p, int pages) { stock.xCachesize(of(p)->inner, pages); }
int page_count(sqlite3_pcache* p) { return stock.xPagecount(of(p)->inner); }

sqlite3_pcache_page* fetch(sqlite3_pcache* p, unsigned key, int create_flag) {
  Cache* cache = of(p);
  sqlite3_pcache_page* page = stock.xFetch(cache->inner, key, create_flag);
  if (page && key > cache->high) cache->high = key;
  return page;
}

void unpin(sqlite3_pcache* p, sqlite3_pcache_page* page, int discard) { stock.xUnpin(of(p)->inner, page, discard); }

void rekey(sqlite3_pcache* p, sqlite3_pcache_page* page, unsigned old_key, unsigned new_key) {
  Cache* cache = of(p);
  stock.xRekey(cache->inner, page, old_key, new_key);
  cache->forget_moved(old_key);
  if (new_key > cache->high) {
    cache->note_moved(new_key);
    renames_past_end.fetch_add(1, std::memory_order_relaxed);
  }
}

void truncate(sqlite3_pcache* p, unsigned limit) {
  Cache* cache = of(p);
  if (!cache->holds_from(limit)) return;
  stock.xTruncate(cache->inner, limit);
  if (limit > 1) sweeps.fetch_add(1, std::memory_order_relaxed);
  cache->cut(limit);
}

void destroy(sqlite3_pcache* p) {
  Cache* cache = of(p);
  stock.xDestroy(cache->inner);
  delete cache;
}

void shrink(sqlite3_pcache* p) {
  if (stock.xShrink) stock.xShrink(of(p)->inner);
}

}  // namespace

bool install_sqlite_page_cache() noexcept {
  static const bool installed = [] {
    // Both fail once SQLite has started; its own cache then stays.
    if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &stock) != SQLITE_OK || !stock.xCreate) return false;
    sqlite3_pcache_methods2 ours{};
    ours.iVersion = stock.iVersion;
    ours.xInit = init;
    ours.xShutdown = shutdown;
    ours.xCreate = create;
    ours.xCachesize = cache_size;
    ours.xPagecount = page_count;
    ours.xFetch = fetch;
    ours.xUnpin = unpin;
    ours.xRekey = rekey;
    ours.xTruncate = truncate;
    ours.xDestroy = destroy;
    ours.xShrink = shrink;
    return sqlite3_config(SQLITE_CONFIG_PCACHE2, &ours) == SQLITE_OK;
  }();
  return installed;
}

SqlitePageCacheCounts sqlite_page_cache_counts() noexcept {
  return {sweeps.load(std::memory_order_relaxed), renames_past_end.load(std::memory_order_relaxed)};
}

namespace {
// In place before anything of the process can start SQLite (registering a file system layer or
// opening a connection does), so that every connection has it.
[[maybe_unused]] const bool installed_at_start = [] {
  // SQLite counts every allocation it makes under one process-wide mutex, for statistics
  // nothing here reads; at 10,000 devices its statements allocate tens of thousands of times a
  // second on both I/O threads.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return install_sqlite_page_cache();
}();
}  // namespace

}  // namespace corvantis::db::detail
