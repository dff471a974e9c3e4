// What the recurring chains remember of a device's schedule, in this process only: per device
// and metric, when the metric was last selected as due (a monotonic instant, for periodic
// schedules) and on which local day (for calendar schedules); per device, the poll generation
// whose stale metrics were last pruned; and per device, when its service checks last ran. All
// start empty: a device without entries counts as never polled, so everything is due at its
// chain's next run.
//
// One object of each is owned by the process's chains::DeviceChains, which forgets a device in
// all of them when the device is deleted (and the two schedules when its profile changes), and
// is shared through std::shared_ptr with the metric poll and the service-check chain; tests
// build their own. Every member may be called from any thread at once; each call locks a map
// (a shard of it for the metric schedule) for a short, non-waiting moment.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvantis::chains {

using Uuid = boost::uuids::uuid;
using MonotonicTime = std::chrono::steady_clock::time_point;

// What the memory holds for one metric of one device.
struct MetricStamp {
  MonotonicTime last_polled{};
  std::chrono::year_month_day calendar_fired{};
  friend bool operator==(const MetricStamp&, const MetricStamp&) = default;
};

class MetricScheduleMemory {
 public:
  MetricScheduleMemory() = default;
  MetricScheduleMemory(const MetricScheduleMemory&) = delete;
  MetricScheduleMemory& operator=(const MetricScheduleMemory&) = delete;

  std::optional<MetricStamp> get(const Uuid& device, std::string_view metric) const;
  // Records that the metric was selected as due at `now`, on the local day `today`.
  void stamp(const Uuid& device, const std::string& metric, MonotonicTime now, std::chrono::year_month_day today);
  // Forgets every metric of the device (its profile changed, or it is gone).
  void forget_device(const Uuid& device);
  // The number of devices with at least one entry.
  std::size_t device_count() const;

 private:
  static constexpr std::size_t kShards = 32;
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<Uuid, std::unordered_map<std::string, MetricStamp>, boost::hash<Uuid>> devices;
  };
  Shard& shard_of(const Uuid& device) const;
  mutable std::array<Shard, kShards> shards_;
};

// For each device, the generation whose pruning last succeeded.
class PrunedGenerations {
 public:
  PrunedGenerations() = default;
  PrunedGenerations(const PrunedGenerations&) = delete;
  PrunedGenerations& operator=(const PrunedGenerations&) = delete;

  bool holds(const Uuid& device, std::int64_t generation) const;
  void record(const Uuid& device, std::int64_t generation);
  // The device is gone.
  void forget_device(const Uuid& device);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Uuid, std::int64_t, boost::hash<Uuid>> generations_;
};

// The service-check chains' per-device memory: when the checks last ran (a monotonic instant
// and the local calendar day), which decides whether they are due.
class ServiceCheckState {
 public:
  struct LastRun {
    std::chrono::steady_clock::time_point at;
    std::chrono::year_month_day day;
  };

  std::optional<LastRun> last_run(Uuid device_id) const;
  void record_run(Uuid device_id, LastRun run);
  // Forgets when the device's checks last ran (its profile changed, or it is gone), so they are
  // due at the next run of its chain.
  void forget_schedule(Uuid device_id);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Uuid, LastRun, boost::hash<Uuid>> runs_;
};

using ServiceCheckStateHandle = std::shared_ptr<ServiceCheckState>;

}  // namespace corvantis::chains
