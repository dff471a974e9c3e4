// The worker side as start-up runs it: the reclaim task and one pool per job kind, with their
// sizes and poll intervals taken from the configuration, all tracked so a shutdown can ask them
// to stop and wait until none is left running.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "bootstrap/config.hpp"
#include "core/task_group.hpp"
#include "core/worker_status.hpp"
#include "queue/handlers.hpp"
#include "queue/store.hpp"

namespace corvantis::queue {

// The order in which start-up starts the pools.
inline constexpr std::array<QueueKind, kQueueKindCount> kPoolStartOrder = {
    QueueKind::Discovery,        QueueKind::SnmpPoll,         QueueKind::Dedup,
    QueueKind::ProfileApply,     QueueKind::MetricPoll,       QueueKind::OperatorAction,
    QueueKind::ReachabilityPoll, QueueKind::ServiceCheckPoll, QueueKind::AlertEval,
    QueueKind::NotificationDispatch, QueueKind::TopologyRecompute,
};

// The largest stale threshold the reclaim task accepts, in seconds (a span of milliseconds in a
// signed 64-bit count).
inline constexpr std::uint64_t kMaxStaleAfterSecs = 9223372036854775ULL;

struct PoolPlan {
  QueueKind kind = QueueKind::Discovery;
  std::uint64_t workers = 0;
  std::chrono::milliseconds poll_interval{0};
  friend bool operator==(const PoolPlan&, const PoolPlan&) = default;
};

// Every kind's pool in start order: the kind's `concurrency` and `worker_poll_interval` keys;
// operator actions always get one worker polling every 250 ms.
std::vector<PoolPlan> plan_worker_pools(const bootstrap::ConcurrencyConfig& concurrency,
                                        const bootstrap::WorkerPollIntervalConfig& poll);

struct ReclaimPlan {
  std::chrono::seconds stale_after{0};
  std::chrono::steady_clock::duration check_interval{0};
};

// The reclaim section as durations; a stale threshold above kMaxStaleAfterSecs is refused with
// "reclaim.stale_after_secs = {n} is out of range (at most 9223372036854775 seconds)".
ReclaimPlan plan_reclaim(const bootstrap::ReclaimConfig& reclaim);

// The background tasks of start-up: counted until they end, joined by signal.
using TaskGroup = corvantis::TaskGroup;

// Starts the reclaim loop of the `reclaim` section on `tasks` (start-up calls this before its
// periodic tasks). Throws before starting anything when the section is refused (plan_reclaim).
void start_reclaim(TaskGroup& tasks, std::shared_ptr<QueueConsumer> queue, const bootstrap::ReclaimConfig& reclaim,
                   std::stop_token stop);

// Starts the pools in start order on `tasks`, each with its kind's entry point from `handlers`.
// A kind without an entry point gets no pool: its jobs stay pending instead of failing.
void start_worker_pools(TaskGroup& tasks, const bootstrap::Config& config, std::shared_ptr<QueueConsumer> queue,
                        std::shared_ptr<WorkerStatusRegistry> registry, const JobHandlers& handlers,
                        std::stop_token stop);

}  // namespace corvantis::queue
