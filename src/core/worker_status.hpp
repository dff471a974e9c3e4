// What every worker of the job queue's pools is doing now, for the worker list of the API.
#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/types.hpp"

namespace corvantis {

struct WorkerView {
  std::string worker_id;
  QueueKind queue = QueueKind::Discovery;
  std::optional<std::string> current_job_summary;
  std::optional<std::chrono::system_clock::time_point> started_at;
  friend bool operator==(const WorkerView&, const WorkerView&) = default;
};

// A sharded concurrent map from worker id to its view. Entries are replaced, never removed;
// each write locks one shard only.
class WorkerStatusRegistry {
 public:
  WorkerStatusRegistry() = default;
  WorkerStatusRegistry(const WorkerStatusRegistry&) = delete;
  WorkerStatusRegistry& operator=(const WorkerStatusRegistry&) = delete;

  void mark_idle(const std::string& worker_id, QueueKind kind);
  void mark_busy(const std::string& worker_id, QueueKind kind, std::string summary);
  // A copy of every entry, shard by shard (consistent per entry, not across entries).
  std::vector<WorkerView> snapshot() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, WorkerView> entries;
  };
  Shard& shard_for(const std::string& worker_id);
  void replace(WorkerView view);

  std::array<Shard, kShards> shards_;
};

}  // namespace corvantis
