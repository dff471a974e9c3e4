// Cached configuration reads. Every job of the hot paths (metric poll, alert evaluation,
// reachability) reads the same few configuration lists and settings documents, which operators
// change a few times a day: thousands of identical reads a minute for one change an hour. The
// caching stores below sit in front of the SQL stores and answer those reads from memory.
//
// What a cached read answers: exactly what a read from the database would have answered had it
// started at the same moment, for every write made through this process's store object (every
// API write, the assistant's, start-up seeding): each write drops the cached answer when it
// ends, whether it succeeded or not, and an answer read while a write was running is used by
// its caller but never kept. Writes that bypass this process (an operator's SQL console, a
// restored database file) are seen within `kConfigReadMaxAge`, the age after which an answer
// is read again regardless. A failed read is thrown to its caller and never kept.
//
// Every object here has internal synchronization and may be used by any number of threads and
// coroutines at once; no lock is held while a read is awaited. Answers are shared, immutable
// values: a caller that needs its own copy makes one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "config_store/discovery_config.hpp"
#include "config_store/maintenance_windows.hpp"
#include "config_store/settings_store.hpp"
#include "config_store/topology_rules.hpp"

namespace corvantis::config_store {

inline constexpr std::chrono::steady_clock::duration kConfigReadMaxAge = std::chrono::seconds(1);

// One cached answer of one read, dropped by `invalidate`.
template <class T>
class ReadCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReadCache(Clock::duration max_age = kConfigReadMaxAge) : max_age_(max_age) {}

  // The kept answer while it is current, else the answer of `read()` (a callable returning
  // awaitable<T>), kept for later callers unless `invalidate` ran while it was read.
  template <class Read>
  db::awaitable<std::shared_ptr<const T>> get(Read read) {
    const Lookup found = lookup();
    if (found.hit) co_return found.hit;
    T answer = co_await read();
    auto fresh = std::make_shared<const T>(std::move(answer));
    keep(fresh, found);
    co_return fresh;
  }

  // Drops the kept answer; a read running now is not kept either.
  void invalidate() {
    std::lock_guard lock(mutex_);
    ++generation_;
    value_.reset();
  }

 private:
  struct Lookup {
    std::shared_ptr<const T> hit;
    std::uint64_t generation = 0;
    Clock::time_point started{};
  };

  Lookup lookup() {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (value_ && now - read_at_ < max_age_) return Lookup{value_, generation_, now};
    return Lookup{nullptr, generation_, now};
  }

  void keep(const std::shared_ptr<const T>& fresh, const Lookup& at) {
    std::lock_guard lock(mutex_);
    // A write that ended after this read began may be missing from its answer.
    if (generation_ != at.generation) return;
    // Of two reads that overlapped, the one that began later is kept.
    if (value_ && read_at_ > at.started) return;
    value_ = fresh;
    read_at_ = at.started;
  }

  const Clock::duration max_age_;
  std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<const T> value_;
  Clock::time_point read_at_{};
};

// Runs a write through `inner`, then drops `cache` whether the write succeeded or not (a
// failed write may still have changed rows, e.g. a lost answer to a committed statement).
template <class T, class Write>
db::awaitable<void> write_through(ReadCache<T>& cache, Write write) {
  std::exception_ptr failure;
  try {
    co_await write();
  } catch (...) {
    failure = std::current_exception();
  }
  cache.invalidate();
  if (failure) std::rethrow_exception(failure);
}

// ---- caching stores ---------------------------------------------------------------------------

class CachingDiscoveryConfigStore final : public DiscoveryConfigStore {
 public:
  explicit CachingDiscoveryConfigStore(DiscoveryConfigStoreHandle inner) : inner_(std::move(inner)) {}
  db::awaitable<std::vector<DiscoveryConfig>> list() override;
  db::awaitable<std::shared_ptr<const std::vector<DiscoveryConfig>>> list_shared() override;
  db::awaitable<void> save(DiscoveryConfig config) override;
  db::awaitable<void> remove(std::string name) override;
  db::awaitable<std::uint64_t> seal_clear_communities() override;
  db::awaitable<secret::KeyCheck> check_key() override;

 private:
  DiscoveryConfigStoreHandle inner_;
  ReadCache<std::vector<DiscoveryConfig>> cache_;
};

class CachingTopologyRuleStore final : public TopologyRuleStore {
 public:
  explicit CachingTopologyRuleStore(TopologyRuleStoreHandle inner) : inner_(std::move(inner)) {}
  db::awaitable<std::vector<TopologyRule>> list() override;
  db::awaitable<std::shared_ptr<const std::vector<TopologyRule>>> list_shared() override;
  db::awaitable<std::optional<TopologyRule>> get(db::Uuid id) override;
  db::awaitable<void> save(TopologyRule rule) override;
  db::awaitable<void> remove(db::Uuid id) override;

 private:
  TopologyRuleStoreHandle inner_;
  ReadCache<std::vector<TopologyRule>> cache_;
};

class CachingMaintenanceWindowStore final : public MaintenanceWindowStore {
 public:
  explicit CachingMaintenanceWindowStore(MaintenanceWindowStoreHandle inner) : inner_(std::move(inner)) {}
  db::awaitable<std::vector<MaintenanceWindow>> list() override;
  db::awaitable<std::shared_ptr<const std::vector<MaintenanceWindow>>> list_shared() override;
  db::awaitable<std::optional<MaintenanceWindow>> get(Uuid id) override;
  db::awaitable<void> save(MaintenanceWindow window) override;
  db::awaitable<void> remove(Uuid id) override;

 private:
  MaintenanceWindowStoreHandle inner_;
  ReadCache<std::vector<MaintenanceWindow>> cache_;
};

// Caches the two documents every poll and reachability job reads (`poll_intervals`,
// `ping_config`); every other document, the secret-carrying ones among them, is read from the
// inner store each time.
class CachingSettingsStore final : public SettingsStore {
 public:
  explicit CachingSettingsStore(SettingsStoreHandle inner) : inner_(std::move(inner)) {}

  awaitable<std::optional<SettingsDocument>> read(DocumentIndex which) override;
  awaitable<void> write(SettingsDocument doc, KeptSecrets keep) override;

 private:
  using Cache = ReadCache<std::optional<SettingsDocument>>;
  // The cache of the document, or null for one read from the inner store each time.
  Cache* cache_of(DocumentIndex which);
  awaitable<std::shared_ptr<const std::optional<SettingsDocument>>> cached_read(Cache& cache, DocumentIndex which);

  SettingsStoreHandle inner_;
  Cache poll_intervals_;
  Cache ping_config_;
};

}  // namespace corvantis::config_store
