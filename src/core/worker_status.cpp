/*
 * Keeps the latest view of each worker in hash maps split over shards, each with its own mutex.
 * Both mark functions build a whole view and pass it to replace, while snapshot visits the shards
 * in turn and holds one lock at a time.
 */
#include "core/worker_status.hpp"

#include <functional>

namespace corvantis {

WorkerStatusRegistry::Shard& WorkerStatusRegistry::shard_for(const std::string& worker_id) {
  return shards_[std::hash<std::string>{}(worker_id) % kShards];
}

void WorkerStatusRegistry::replace(WorkerView view) {
  Shard& shard = shard_for(view.worker_id);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(view.worker_id);
  if (it == shard.entries.end()) {
    // The key needs a string of its own, since the view that holds the id is moved into the entry.
    std::string key = view.worker_id;
    shard.entries.emplace(std::move(key), std::move(view));
  } else {
    it->second = std::move(view);
  }
}

void WorkerStatusRegistry::mark_idle(const std::string& worker_id, QueueKind kind) {
  replace(WorkerView{worker_id, kind, std::nullopt, std::nullopt});
}

void WorkerStatusRegistry::mark_busy(const std::string& worker_id, QueueKind kind, std::string summary) {
  replace(WorkerView{worker_id, kind, std::move(summary), std::chrono::system_clock::now()});
}

std::vector<WorkerView> WorkerStatusRegistry::snapshot() const {
  std::vector<WorkerView> out;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [id, view] : shard.entries) out.push_back(view);
  }
  return out;
}

}  // namespace corvantis
