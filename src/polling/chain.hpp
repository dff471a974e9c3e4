// The metric chains: one recurring `metric_poll` job per device and poll generation, kept in
// rhythm inside this process (the queue has no delayed jobs). A run of the chain ends by
// re-arming it: the chain sleeps for its delay plus jitter (an entry of the object's timer
// queue, not a suspended task per device) and then a task enqueues the next job of the same
// device and generation.
//
// The object keeps one entry per device naming the chain's live element: the job id that is
// pending or running, or the re-arm or start task that is sleeping or enqueueing. That is how
// there is never more than one live chain per device and generation, also when jobs of an
// earlier life of the process are still queued, when the queue hands one job to two workers,
// or when the profile apply job starts a chain that already runs. A failed enqueue (start or
// re-arm) is logged and retried until it succeeds, another chain of the device takes over,
// or the process stops. The "poll scheduled" mark of a device is cleared only when its
// current chain really stops, so the next profile apply starts it again; a chain of an old
// generation ending leaves the mark alone.
//
// One object is built at start-up and shared through std::shared_ptr by the profile apply and
// metric poll handlers. Every member may be called from any thread or coroutine at once. The
// object runs its sleepers and tasks itself, on the executor it was built with; `shutdown` ends
// them and `join` waits until none is left (tests do both before their executor
// goes; the running process never stops them).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "core/concurrent_set.hpp"
#include "core/task_group.hpp"
#include "core/timer_queue.hpp"
#include "profiles/document.hpp"
#include "queue/store.hpp"

namespace corvantis::polling {

using Uuid = boost::uuids::uuid;
template <class T>
using awaitable = boost::asio::awaitable<T>;

// The log target of the metric poll and its chains.
inline constexpr std::string_view kHandlersTarget = "corvantis_agent::handlers";

// The chain's delay: the smallest interval over every metric of the profile (disabled ones
// and the device's overrides included): a periodic schedule's `interval_secs`, else the
// default metric interval. An empty map gives the default.
std::chrono::nanoseconds min_metric_interval(const std::map<std::string, profiles::MetricSpec>& metrics,
                                             std::uint64_t default_interval_secs);

// The wait before the next try of a failed enqueue after `failures` failed waits so far: 1 s,
// doubling, at most a minute and never longer than the chain's own interval (but at least a
// second), so a chain whose database was away is back in rhythm within one interval of its
// return (a start, whose interval the chain does not know yet, passes a minute).
std::chrono::nanoseconds chain_retry_wait(unsigned failures, std::chrono::nanoseconds interval);

// The body of a `metric_poll` job of a chain: {"device_id", "generation"}, never "manual".
json::Value metric_poll_payload(const Uuid& device_id, std::int64_t generation);

class MetricChains : public std::enable_shared_from_this<MetricChains> {
 public:
  // How a run of a chain's job stands towards the device's live chain.
  enum class Claim : std::uint8_t {
    Owner,      // this run is the live chain's element: it polls and re-arms
    Duplicate,  // another element of this generation is live, or a newer one started
  };

  static std::shared_ptr<MetricChains> create(std::shared_ptr<queue::QueueStore> queue,
                                              std::shared_ptr<DeviceIdSet> poll_scheduled_devices,
                                              boost::asio::any_io_executor executor);

  // Starts the device's chain of `generation` unless one is live: enqueues its first job. A
  // failed enqueue is logged and retried in the background, the chain counting as live
  // meanwhile, so this never fails. True when this call started the chain.
  awaitable<bool> start(Uuid device_id, std::int64_t generation);

  // A non-manual run of job `job_id` whose generation the device store confirmed.
  Claim claim(const Uuid& device_id, std::int64_t generation, std::int64_t job_id);
  // The owner run reached its end: starts the re-arm task (nothing when the run is no longer
  // the owner, e.g. a newer generation started meanwhile).
  void rearm(const Uuid& device_id, std::int64_t generation, std::int64_t job_id, std::chrono::nanoseconds delay);
  // The owner run failed and the queue will run the same job again.
  void release(const Uuid& device_id, std::int64_t generation, std::int64_t job_id);
  // The device's current chain ended for good (device or profile gone, no metrics, last
  // attempt failed): forgets it and clears the device's "poll scheduled" mark.
  void stop(const Uuid& device_id, std::int64_t generation, std::int64_t job_id);
  // The device is gone: forgets its chain and its mark.
  void forget(const Uuid& device_id);
  // A run found its generation stale: forgets a chain entry of that generation only.
  void retire(const Uuid& device_id, std::int64_t generation);

  // Whether the device has a live chain of that generation (tests and diagnostics).
  bool live(const Uuid& device_id, std::int64_t generation) const;

  // Ends every sleeping or retrying task soon; chains stop re-arming.
  void shutdown();
  // Completes once no task of this object runs.
  awaitable<void> join() const;

  MetricChains(std::shared_ptr<queue::QueueStore> queue, std::shared_ptr<DeviceIdSet> poll_scheduled_devices,
               boost::asio::any_io_executor executor);

 private:
  enum class State : std::uint8_t { Enqueuing, Pending, Running, Sleeping };
  struct Entry {
    std::int64_t generation = 0;
    State state = State::Enqueuing;
    std::int64_t job_id = 0;   // Pending, Running
    std::uint64_t token = 0;   // Enqueuing, Sleeping: the task that holds the chain
  };

  // Enqueues the chain's next job on behalf of task `token`, retrying (after `failures`
  // failed tries so far, waits capped by the chain's `interval`) until it succeeds or the task
  // no longer holds the chain; true when it enqueued.
  awaitable<bool> enqueue_next(Uuid device_id, std::int64_t generation, std::uint64_t token,
                               std::string_view retry_message, unsigned failures,
                               std::chrono::nanoseconds interval);
  // The end of a re-arm's sleep: the chain enqueues its next job unless someone took it over.
  void wake(const Uuid& device_id, std::int64_t generation, std::uint64_t token, std::chrono::nanoseconds interval);
  bool holds(const Uuid& device_id, std::int64_t generation, State state, std::uint64_t token) const;
  // Moves the chain held by task `token` to Pending(job_id) unless someone took it over.
  void enqueued(const Uuid& device_id, std::int64_t generation, std::uint64_t token, std::int64_t job_id);

  std::shared_ptr<queue::QueueStore> queue_;
  std::shared_ptr<DeviceIdSet> scheduled_;
  TaskGroup tasks_;
  std::stop_source stop_;
  // The sleeping re-arms; its loop runs in tasks_, so join waits for the sleepers too.
  TimerQueueHandle sleepers_;
  mutable std::mutex mutex_;
  std::unordered_map<Uuid, Entry, boost::hash<Uuid>> entries_;
  std::uint64_t next_token_ = 1;
};

using MetricChainsHandle = std::shared_ptr<MetricChains>;

}  // namespace corvantis::polling
