/*
 * Keeps three in-memory tables keyed by device: stamps per metric, one generation, and one last
 * run. A write replaces the earlier entry, and reads return values rather than references, so
 * callers hold nothing that needs the lock. Forgetting erases the entry, and later reads find
 * nothing until the next write.
 */
#include "chains/schedule_memory.hpp"

namespace corvantis::chains {

MetricScheduleMemory::Shard& MetricScheduleMemory::shard_of(const Uuid& device) const {
  // A device always hashes to the same shard, so one mutex covers all its metrics.
  return shards_[boost::hash<Uuid>{}(device) % kShards];
}

std::optional<MetricStamp> MetricScheduleMemory::get(const Uuid& device, std::string_view metric) const {
  auto& shard = shard_of(device);
  std::lock_guard lock(shard.mutex);
  auto d = shard.devices.find(device);
  if (d == shard.devices.end()) return std::nullopt;
  // The map's default string hash accepts no string_view, hence the temporary string.
  auto m = d->second.find(std::string(metric));
  if (m == d->second.end()) return std::nullopt;
  return m->second;
}

void MetricScheduleMemory::stamp(const Uuid& device, const std::string& metric, MonotonicTime now,
                                 std::chrono::year_month_day today) {
  auto& shard = shard_of(device);
  std::lock_guard lock(shard.mutex);
  shard.devices[device][metric] = MetricStamp{now, today};
}

void MetricScheduleMemory::forget_device(const Uuid& device) {
  auto& shard = shard_of(device);
  std::lock_guard lock(shard.mutex);
  shard.devices.erase(device);
}

std::size_t MetricScheduleMemory::device_count() const {
  std::size_t n = 0;
  // Shards are locked one after another, so concurrent writes can make the total a mix of moments.
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    n += shard.devices.size();
  }
  return n;
}

bool PrunedGenerations::holds(const Uuid& device, std::int64_t generation) const {
  std::lock_guard lock(mutex_);
  auto it = generations_.find(device);
  // Only an exact match counts: after recording 2, generation 1 is no longer held.
  return it != generations_.end() && it->second == generation;
}

void PrunedGenerations::record(const Uuid& device, std::int64_t generation) {
  std::lock_guard lock(mutex_);
  generations_[device] = generation;
}

void PrunedGenerations::forget_device(const Uuid& device) {
  std::lock_guard lock(mutex_);
  generations_.erase(device);
}

std::optional<ServiceCheckState::LastRun> ServiceCheckState::last_run(Uuid device_id) const {
  std::lock_guard lock(mutex_);
  if (auto it = runs_.find(device_id); it != runs_.end()) return it->second;
  return std::nullopt;
}

void ServiceCheckState::record_run(Uuid device_id, LastRun run) {
  std::lock_guard lock(mutex_);
  runs_.insert_or_assign(device_id, run);
}

void ServiceCheckState::forget_schedule(Uuid device_id) {
  std::lock_guard lock(mutex_);
  // Erasing an absent device does nothing.
  runs_.erase(device_id);
}

}  // namespace corvantis::chains
