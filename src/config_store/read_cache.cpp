/*
 * Puts the in-memory cache between the store interfaces and the inner stores. Lists are read
 * through `ReadCache::get`, and writes go through `write_through`, which awaits the inner store
 * and then drops the kept answer. Lookups by id and the key check go straight to the inner store.
 * Settings are cached per document, and just for two of them. The callables hold their own copy of
 * the inner handle, but the cache is used by reference, so a caching store must outlive the
 * operations started on it.
 */
#include "config_store/read_cache.hpp"

namespace corvantis::config_store {

// ---- shared answers of the uncached stores ---------------------------------------------------

db::awaitable<std::shared_ptr<const std::vector<DiscoveryConfig>>> DiscoveryConfigStore::list_shared() {
  // Without a cache this reads on each call; the shared pointer merely gives callers the same type
  // as the caching store does. The vector is moved into it, so no element is copied.
  auto answer = co_await list();
  co_return std::make_shared<const std::vector<DiscoveryConfig>>(std::move(answer));
}

db::awaitable<std::shared_ptr<const std::vector<TopologyRule>>> TopologyRuleStore::list_shared() {
  auto answer = co_await list();
  co_return std::make_shared<const std::vector<TopologyRule>>(std::move(answer));
}

db::awaitable<std::shared_ptr<const std::vector<MaintenanceWindow>>> MaintenanceWindowStore::list_shared() {
  auto answer = co_await list();
  co_return std::make_shared<const std::vector<MaintenanceWindow>>(std::move(answer));
}

// ---- discovery configurations ------------------------------------------------------------------

db::awaitable<std::shared_ptr<const std::vector<DiscoveryConfig>>> CachingDiscoveryConfigStore::list_shared() {
  // Not a coroutine itself: the closure is passed by value and lives in the frame of `get` until
  // the read ends. It runs just when no current answer is kept.
  return cache_.get([inner = inner_] { return inner->list(); });
}

db::awaitable<std::vector<DiscoveryConfig>> CachingDiscoveryConfigStore::list() {
  auto shared = co_await list_shared();
  // Copies the list, since other callers may hold the same immutable one. `list_shared` avoids
  // this copy.
  co_return *shared;
}

db::awaitable<void> CachingDiscoveryConfigStore::save(DiscoveryConfig config) {
  // The closure is `mutable` because a captured value would otherwise be const and the move would
  // turn into a copy. It can run once, as the configuration is gone afterwards.
  return write_through(cache_, [inner = inner_, config = std::move(config)]() mutable {
    return inner->save(std::move(config));
  });
}

db::awaitable<void> CachingDiscoveryConfigStore::remove(std::string name) {
  // Removing one name drops the whole cached list; there is no per-entry update.
  return write_through(cache_, [inner = inner_, name = std::move(name)]() mutable { return inner->remove(std::move(name)); });
}

db::awaitable<std::uint64_t> CachingDiscoveryConfigStore::seal_clear_communities() {
  // `write_through` passes no result on, so the closure leaves the count in this local. The
  // reference stays valid because this frame is suspended until the write ends. If the write
  // fails, the error is rethrown below and no count is returned.
  std::uint64_t sealed = 0;
  // Named, not a temporary of the co_await expression: g++ 12 destroys such a closure twice.
  auto seal = [inner = inner_, &sealed]() -> db::awaitable<void> { sealed = co_await inner->seal_clear_communities(); };
  co_await write_through(cache_, std::move(seal));
  co_return sealed;
}

db::awaitable<secret::KeyCheck> CachingDiscoveryConfigStore::check_key() { return inner_->check_key(); }

// ---- topology rules ----------------------------------------------------------------------------

db::awaitable<std::shared_ptr<const std::vector<TopologyRule>>> CachingTopologyRuleStore::list_shared() {
  return cache_.get([inner = inner_] { return inner->list(); });
}

db::awaitable<std::vector<TopologyRule>> CachingTopologyRuleStore::list() {
  auto shared = co_await list_shared();
  co_return *shared;
}

// Read from the inner store each time, so it can already show a change made outside this process
// while the cached list still lacks it.
db::awaitable<std::optional<TopologyRule>> CachingTopologyRuleStore::get(db::Uuid id) { return inner_->get(id); }

db::awaitable<void> CachingTopologyRuleStore::save(TopologyRule rule) {
  return write_through(cache_, [inner = inner_, rule = std::move(rule)]() mutable { return inner->save(std::move(rule)); });
}

db::awaitable<void> CachingTopologyRuleStore::remove(db::Uuid id) {
  return write_through(cache_, [inner = inner_, id] { return inner->remove(id); });
}

// ---- maintenance windows -----------------------------------------------------------------------

db::awaitable<std::shared_ptr<const std::vector<MaintenanceWindow>>> CachingMaintenanceWindowStore::list_shared() {
  return cache_.get([inner = inner_] { return inner->list(); });
}

db::awaitable<std::vector<MaintenanceWindow>> CachingMaintenanceWindowStore::list() {
  auto shared = co_await list_shared();
  co_return *shared;
}

db::awaitable<std::optional<MaintenanceWindow>> CachingMaintenanceWindowStore::get(Uuid id) { return inner_->get(id); }

db::awaitable<void> CachingMaintenanceWindowStore::save(MaintenanceWindow window) {
  return write_through(cache_, [inner = inner_, window = std::move(window)]() mutable {
    return inner->save(std::move(window));
  });
}

db::awaitable<void> CachingMaintenanceWindowStore::remove(Uuid id) {
  return write_through(cache_, [inner = inner_, id] { return inner->remove(id); });
}

// ---- settings ----------------------------------------------------------------------------------

CachingSettingsStore::Cache* CachingSettingsStore::cache_of(DocumentIndex which) {
  // Each cached document has its own cache, so writing one leaves the answer kept for the other in
  // place.
  if (which == document_index<PollIntervalsConfig>) return &poll_intervals_;
  if (which == document_index<PingConfig>) return &ping_config_;
  return nullptr;
}

// The cache is asked outside the coroutine below: g++ 12 destroys a closure temporary inside a
// co_await expression twice.
awaitable<std::shared_ptr<const std::optional<SettingsDocument>>> CachingSettingsStore::cached_read(
    Cache& cache, DocumentIndex which) {
  return cache.get([inner = inner_, which] { return inner->read(which); });
}

awaitable<std::optional<SettingsDocument>> CachingSettingsStore::read(DocumentIndex which) {
  Cache* cache = cache_of(which);
  if (cache == nullptr) {
    // Nothing of this document is kept in memory after the call.
    auto doc = co_await inner_->read(which);
    co_return doc;
  }
  auto shared = co_await cached_read(*cache, which);
  // The cached value is itself an optional, so "no such document" is also an answer that is kept.
  // The pointer tells whether there is an answer, the optional whether there is a document.
  co_return *shared;
}

awaitable<void> CachingSettingsStore::write(SettingsDocument doc, KeptSecrets keep) {
  // The cache is chosen before `doc` is moved into the closure, while its index can still be read.
  Cache* cache = cache_of(doc.index());
  // A document without a cache has no kept answer to drop, so the inner write is returned as it
  // is.
  if (cache == nullptr) return inner_->write(std::move(doc), std::move(keep));
  return write_through(*cache, [inner = inner_, doc = std::move(doc), keep = std::move(keep)]() mutable {
    return inner->write(std::move(doc), std::move(keep));
  });
}

}  // namespace corvantis::config_store
