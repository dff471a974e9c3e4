// The shared contexts of the trap side and the syslog side of reception: the store handles,
// the profile set and the script engine the ingest workers use, and the in-memory state of
// each side (its rate limiter, its per-device write locks, and on the syslog side the compiled
// patterns). Start-up builds one context per side, empty, and shares it by reference count
// with the listener, its ingest workers and its TTL sweep. Every member is safe for concurrent
// use. The two sides share nothing in memory, so a trap write and a syslog write for one device
// never wait for each other (they write different metrics).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <vector>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/async_lock.hpp"
#include "core/error.hpp"
#include "core/metric_value.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "dsl/engines.hpp"
#include "ingest/rate_limiter.hpp"
#include "profiles/profile_set.hpp"
#include "queue/store.hpp"

namespace re2 {
class RE2;
}

namespace corvantis::ingest {

struct IngestStores {
  devices::DeviceStoreHandle devices;
  devices::MetricStoreHandle metrics;
  std::shared_ptr<queue::QueueProducer> queue;
  profiles::ProfileSetHandle profile_set;
  // The alert-rule engine, which also evaluates trap and syslog key expressions.
  dsl::EngineHandle engine;
};

// One binding write waiting for its device's lock: the metric, how it changes the rows, and
// where its outcome goes once written (possibly by another packet's write that took it along).
struct PendingWrite {
  std::string metric;
  std::function<void(std::vector<MetricTableRow>&, std::chrono::system_clock::time_point)> merge;
  bool done = false;
  std::optional<Error> failure;
};

// The per-device state of one side: the lock every read-merge-write of the device's binding
// metrics holds, and the writes queued behind it, in arrival order.
struct DeviceSlot {
  AsyncMutex lock;
  std::mutex queue_mutex;
  std::vector<std::shared_ptr<PendingWrite>> queue;
};

// One slot per device, created on first use and kept for the process's life.
class DeviceLocks {
 public:
  std::shared_ptr<DeviceSlot> slot(const devices::Uuid& device_id);
  std::shared_ptr<AsyncMutex> get(const devices::Uuid& device_id) {
    auto s = slot(device_id);
    return std::shared_ptr<AsyncMutex>(s, &s->lock);
  }

 private:
  std::mutex mutex_;
  std::map<devices::Uuid, std::shared_ptr<DeviceSlot>> slots_;
};

// Compiled syslog patterns by their text; an entry is added the first time a text compiles
// and never removed, so each pattern compiles once per process.
class PatternCache {
 public:
  std::shared_ptr<const re2::RE2> find(const std::string& pattern) const;
  void insert(const std::string& pattern, std::shared_ptr<const re2::RE2> compiled);

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> patterns_;
};

struct TrapIngestContext {
  TrapIngestContext(IngestStores stores, std::uint32_t rate) : stores(std::move(stores)), limiter(rate) {}
  IngestStores stores;
  SourceRateLimiter limiter;
  DeviceLocks device_locks;
};

struct SyslogIngestContext {
  SyslogIngestContext(IngestStores stores, std::uint32_t rate) : stores(std::move(stores)), limiter(rate) {}
  IngestStores stores;
  SourceRateLimiter limiter;
  PatternCache pattern_cache;
  DeviceLocks device_locks;
};

}  // namespace corvantis::ingest
