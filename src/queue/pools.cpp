/*
 * Turns the concurrency, poll interval and reclaim settings into plans of worker counts and
 * durations, then spawns the matching loops on the caller's task group. The plan functions start
 * nothing, so their results can be compared on their own. The start functions return without
 * waiting for the loops, which share the caller's queue and stop token.
 */
#include "queue/pools.hpp"

#include <limits>
#include <string>

#include "queue/worker.hpp"

namespace corvantis::queue {

namespace {

constexpr std::chrono::milliseconds kOperatorActionPoll{250};

// The count is compared while still unsigned, because a plain cast to the signed count would turn
// ~0 into -1 ms.
std::chrono::milliseconds millis_saturating(std::uint64_t ms) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return ms > max ? std::chrono::milliseconds::max()
                  : std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

}  // namespace

std::vector<PoolPlan> plan_worker_pools(const bootstrap::ConcurrencyConfig& concurrency,
                                        const bootstrap::WorkerPollIntervalConfig& poll) {
  std::vector<PoolPlan> plans;
  plans.reserve(kPoolStartOrder.size());
  for (auto kind : kPoolStartOrder) {
    PoolPlan p;
    p.kind = kind;
    if (kind == QueueKind::OperatorAction) {
      // Actions of one device must not run side by side, and an operator waits for the answer.
      p.workers = 1;
      p.poll_interval = kOperatorActionPoll;
    } else {
      // A configured count of 0 passes through, and the pool is still spawned with no workers.
      p.workers = concurrency.workers(kind);
      p.poll_interval = millis_saturating(poll.millis(kind));
    }
    plans.push_back(p);
  }
  return plans;
}

ReclaimPlan plan_reclaim(const bootstrap::ReclaimConfig& reclaim) {
  // Checked before the cast below. The limit times 1000 is 9223372036854775000, which still fits a
  // signed 64-bit millisecond count; one second more would not.
  if (reclaim.stale_after_secs > kMaxStaleAfterSecs) {
    throw Error("reclaim.stale_after_secs = " + std::to_string(reclaim.stale_after_secs) +
                " is out of range (at most " + std::to_string(kMaxStaleAfterSecs) + " seconds)");
  }
  ReclaimPlan p;
  p.stale_after = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(reclaim.stale_after_secs));
  // An oversized interval is clamped to the longest duration, not refused like the threshold.
  p.check_interval = bootstrap::saturating_seconds(reclaim.check_interval_secs);
  return p;
}

void start_reclaim(TaskGroup& tasks, std::shared_ptr<QueueConsumer> queue, const bootstrap::ReclaimConfig& reclaim,
                   std::stop_token stop) {
  const auto plan = plan_reclaim(reclaim);
  tasks.spawn(reclaim_loop(std::move(queue), plan.stale_after, plan.check_interval, std::move(stop)));
}

void start_worker_pools(TaskGroup& tasks, const bootstrap::Config& config, std::shared_ptr<QueueConsumer> queue,
                        std::shared_ptr<WorkerStatusRegistry> registry, const JobHandlers& handlers,
                        std::stop_token stop) {
  for (const auto& plan : plan_worker_pools(config.concurrency, config.worker_poll_interval)) {
    const JobHandler* handler = handlers.find(plan.kind);
    // No pool rather than one that fails every job it claims: the jobs wait in the queue.
    if (!handler) continue;
    // The queue, registry and stop token are copied, since moving them would leave later pools
    // with empty pointers.
    tasks.spawn(worker_pool_run(plan.kind, plan.workers, plan.poll_interval, queue, registry, *handler, stop));
  }
}

}  // namespace corvantis::queue
