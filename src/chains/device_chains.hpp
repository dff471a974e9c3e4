// The recurring per-device chains of jobs that keep a device watched, in one registry: the
// metric poll (`metric_poll`, per device and poll generation), the reachability poll
// (`reachability_poll`, per device), the service checks (`service_check_poll`, per device and
// poll generation) and the identity poll (`snmp_poll` with "recurring", per address: the chain
// starts before any device exists, its jobs carry only the address, and the queue's dedupe key
// of its jobs is the address). The queue has no delayed jobs, so each chain is kept in rhythm
// inside this process: a run of a chain ends by re-arming it, the chain sleeps for its
// interval plus jitter (an entry of the object's one timer queue, not a suspended task per
// chain) and then a task of the object's one task group enqueues the chain's next job. The
// chains that wake within a few milliseconds of each other are enqueued together, one insert
// per kind (identity chains, whose jobs carry a key, each alone).
//
// The object keeps one entry per chain naming its live element: the job id that is pending or
// running, or the start or re-arm task that is enqueueing or sleeping (Enqueuing, Pending,
// Running, Sleeping). That is how there is never more than one live chain per device and kind
// (and, where the kind has generations, per generation), also when jobs of an earlier life of
// the process are still queued (the first such job to run carries the chain on), when the
// queue hands one job to two workers, or when a chain is started that already runs. A failed
// enqueue (start or re-arm) is logged with the kind's own text and retried until it succeeds,
// another element of the chain takes over, or the object shuts down; the waits double from a
// second and never exceed the chain's own interval nor a minute (`chain_retry_wait`). An
// identity enqueue that a live job of the address absorbs is offered again the same way.
//
// A device that is deleted is forgotten whole (`forget_device`): its chains, their marks and
// sleeps, its schedule memories, and the identity chain of its address, so that a device
// registered at the address again starts afresh at once. Jobs of the forgotten identity chain
// that are still queued or running find it forgotten and end without carrying it on.
//
// The "scheduled" marks that the device views read live here too: the addresses with an
// identity chain, the devices with a reachability chain (both set whenever such a chain starts
// or a run of it claims it) and the devices whose polling was started (set by the profile
// apply, which decides with it whether to start the metric and service-check chains). A mark
// is cleared when its chain really stops, so the next start call starts it again; a chain of
// an old generation ending leaves the mark alone.
//
// So do the schedule memories of the metric and service-check chains (`schedule_memory.hpp`).
//
// One object is built at start-up and shared through std::shared_ptr by the job handlers of the
// four kinds, the profile apply and the device lifecycle. Every member may be called from any
// thread or coroutine at once. The object runs its sleepers and tasks itself, on the executor
// it was built with; `shutdown` ends them and `join` waits until none is left (tests do both
// before their executor goes; the running process never stops them).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chains/schedule_memory.hpp"
#include "core/concurrent_set.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"
#include "core/timer_queue.hpp"
#include "queue/store.hpp"

namespace corvantis::chains {

using Uuid = boost::uuids::uuid;
template <class T>
using awaitable = boost::asio::awaitable<T>;

// The log target of the chains and their job handlers.
inline constexpr std::string_view kHandlersTarget = "corvantis_agent::handlers";

enum class ChainKind : std::uint8_t { Metric, Reachability, ServiceCheck, Identity };

// Which chain: a kind and its device, or for the identity chain its address.
class ChainKey {
 public:
  static ChainKey metric(const Uuid& device) { return ChainKey(ChainKind::Metric, device, {}); }
  static ChainKey reachability(const Uuid& device) { return ChainKey(ChainKind::Reachability, device, {}); }
  static ChainKey service_check(const Uuid& device) { return ChainKey(ChainKind::ServiceCheck, device, {}); }
  static ChainKey identity(std::string address) { return ChainKey(ChainKind::Identity, {}, std::move(address)); }

  ChainKind kind() const noexcept { return kind_; }
  const Uuid& device() const noexcept { return device_; }
  const std::string& address() const noexcept { return address_; }
  friend bool operator==(const ChainKey&, const ChainKey&) = default;

 private:
  ChainKey(ChainKind kind, Uuid device, std::string address)
      : kind_(kind), device_(device), address_(std::move(address)) {}
  ChainKind kind_;
  Uuid device_;
  std::string address_;
};

struct ChainKeyHash {
  std::size_t operator()(const ChainKey& key) const noexcept;
};

// The wait before the next try of a failed enqueue after `failures` failed waits so far: 1 s,
// doubling, at most a minute and never longer than the chain's own interval (but at least a
// second), so a chain whose database was away is back in rhythm within one interval of its
// return (a start, whose interval the chain does not know yet, passes a minute).
std::chrono::nanoseconds chain_retry_wait(unsigned failures, std::chrono::nanoseconds interval);

// The body of a chain's job: {"device_id", "generation"} for the metric and service-check
// chains, {"device_id"} for reachability, {"ip", "recurring": true} for identity; never "manual".
json::Value chain_payload(const ChainKey& key, std::int64_t generation);

class DeviceChains : public std::enable_shared_from_this<DeviceChains> {
 public:
  // How a run of a chain's job stands towards the chain.
  enum class Claim : std::uint8_t {
    Owner,      // this run is the chain's live element: it runs and re-arms
    Duplicate,  // another element of this generation is live, or a newer one started
  };

  // How a retry waits: true when the whole wait passed, false when the chain should give up
  // waiting (a stop). Tests replace it; the default sleeps until the object shuts down.
  using RetrySleep = std::function<awaitable<bool>(std::chrono::nanoseconds wait, std::stop_token stop)>;

  static std::shared_ptr<DeviceChains> create(std::shared_ptr<queue::QueueStore> queue,
                                              boost::asio::any_io_executor executor, RetrySleep retry_sleep = {});

  // Starts the chain of `generation` unless one of that or a newer generation is live:
  // enqueues its first job. A failed enqueue is logged and retried in the background, the
  // chain counting as live meanwhile, so this never fails. True when this call started it.
  awaitable<bool> start(ChainKey key, std::int64_t generation);

  // A run of job `job_id` of the chain (for generations: one the device store confirmed).
  Claim claim(const ChainKey& key, std::int64_t generation, std::int64_t job_id);
  // The owner run reached its end: the chain sleeps `delay` plus jitter, then enqueues its
  // next job (nothing when the run is no longer the owner, e.g. a newer generation started).
  void rearm(const ChainKey& key, std::int64_t generation, std::int64_t job_id, std::chrono::nanoseconds delay);
  // The owner run failed and the queue will run the same job again.
  void release(const ChainKey& key, std::int64_t generation, std::int64_t job_id);
  // The chain ended for good (device or profile gone, nothing to do, last attempt failed):
  // forgets it and clears its mark, unless another element of it is live by now.
  void stop(const ChainKey& key, std::int64_t generation, std::int64_t job_id);
  // The chain's device is gone: forgets the chain and its mark, whatever is live.
  void forget(const ChainKey& key);
  // A run found its generation stale: forgets a chain of that generation only.
  void retire(const ChainKey& key, std::int64_t generation);
  // The device was deleted: forgets its metric, reachability and service-check chains (a
  // sleeping one does not wake to enqueue), their marks, its schedule memories, and with
  // `address` the identity chain of the address and its mark. A job of that identity chain
  // still queued or running then finds it forgotten (`forgotten`, `claim`) until the address
  // is started again, so it neither carries the chain on nor keeps a new start waiting.
  void forget_device(const Uuid& device, std::optional<std::string> address = std::nullopt);
  // Whether the chain was forgotten with its device and not started since.
  bool forgotten(const ChainKey& key) const;

  // The device's metric and service-check chains of `generation`: started when `changed` (a
  // profile just stored replaces the running chains with the new generation; the device's
  // schedule memories are forgotten first, so everything of the new profile is due) or when
  // none runs in this process (the device carries no `poll_scheduled_devices` mark). Never
  // fails: the chains retry their own enqueues.
  awaitable<void> start_polling(Uuid device, std::int64_t generation, bool changed);

  // A step that must succeed before a chain can start (reading what the start needs): runs it
  // now and, while it answers false (a failure it has logged), again in the background after
  // the waits of chain_retry_wait(failures so far, one minute), until it answers true or the
  // object shuts down. The step is told how many tries failed before it.
  using StartStep = std::function<awaitable<bool>(unsigned failures)>;
  awaitable<void> keep_trying(StartStep step);

  // Whether the chain has a live element of that generation (tests and diagnostics).
  bool live(const ChainKey& key, std::int64_t generation) const;
  // When a sleeping chain wakes to enqueue its next job; none unless it sleeps (tests and
  // diagnostics).
  std::optional<std::chrono::steady_clock::time_point> sleeping_until(const ChainKey& key) const;

  // The marks read by the device views (and, for the polling mark, set by the profile apply).
  const std::shared_ptr<AddressSet>& identity_scheduled_ips() const noexcept { return identity_marks_; }
  const std::shared_ptr<DeviceIdSet>& reachability_scheduled_devices() const noexcept { return reachability_marks_; }
  const std::shared_ptr<DeviceIdSet>& poll_scheduled_devices() const noexcept { return poll_marks_; }

  // The schedule memories of the metric and service-check chains.
  const std::shared_ptr<MetricScheduleMemory>& metric_schedule() const noexcept { return metric_schedule_; }
  const std::shared_ptr<PrunedGenerations>& pruned_generations() const noexcept { return pruned_; }
  const ServiceCheckStateHandle& service_check_schedule() const noexcept { return service_checks_; }

  // Ends every sleeping or retrying task soon; chains stop re-arming.
  void shutdown();
  // Completes once no task of this object runs.
  awaitable<void> join() const;

  DeviceChains(std::shared_ptr<queue::QueueStore> queue, boost::asio::any_io_executor executor, RetrySleep retry_sleep);

 private:
  // Forgotten: the chain's device was deleted; kept (for identity chains) until the next start,
  // so that its jobs still in the queue do not take the chain over.
  enum class State : std::uint8_t { Enqueuing, Pending, Running, Sleeping, Forgotten };
  struct Entry {
    std::int64_t generation = 0;
    State state = State::Enqueuing;
    std::int64_t job_id = 0;  // Pending, Running
    std::uint64_t token = 0;  // Enqueuing, Sleeping: the task that holds the chain
    std::chrono::steady_clock::time_point wakes{};  // Sleeping
  };
  enum class Offer : std::uint8_t { Landed, Absorbed, Failed };

  // One enqueue of the chain's next job on behalf of task `token`; a failure is kept in `error`.
  awaitable<Offer> offer(const ChainKey& key, std::int64_t generation, std::uint64_t token,
                         std::optional<Error>& error);
  // The retries of keep_trying.
  awaitable<void> keep_retrying(StartStep step, unsigned failures);
  // Offers again (after `failures` failed and `absorbed` absorbed tries so far, waits capped by
  // the chain's `interval`) until an offer lands or the task no longer holds the chain.
  awaitable<void> keep_offering(ChainKey key, std::int64_t generation, std::uint64_t token, bool starting,
                                unsigned failures, unsigned absorbed, std::chrono::nanoseconds interval);
  // The end of a re-arm's sleep: the chain enqueues its next job unless someone took it over.
  void wake(const ChainKey& key, std::int64_t generation, std::uint64_t token, std::chrono::nanoseconds interval);
  // A woken chain waiting for its next job's enqueue.
  struct WokenChain {
    ChainKey key;
    std::int64_t generation = 0;
    std::uint64_t token = 0;
    std::chrono::nanoseconds interval{};
  };
  // Enqueues the next jobs of the chains woken over a short while together, one statement per
  // kind rather than one transaction per chain, until no woken chain is left. A failed batch
  // leaves each of its chains to retry on its own, as a failed single offer does.
  awaitable<void> offer_woken();
  bool holds(const ChainKey& key, std::int64_t generation, State state, std::uint64_t token) const;
  // Moves the chain held by task `token` to Pending(job_id) unless someone took it over.
  void enqueued(const ChainKey& key, std::int64_t generation, std::uint64_t token, std::int64_t job_id);
  void mark(const ChainKey& key);
  void unmark(const ChainKey& key);
  static void log_retry(const ChainKey& key, bool starting, unsigned failures, const Error& error);

  std::shared_ptr<queue::QueueStore> queue_;
  RetrySleep retry_sleep_;
  std::shared_ptr<AddressSet> identity_marks_ = std::make_shared<AddressSet>();
  std::shared_ptr<DeviceIdSet> reachability_marks_ = std::make_shared<DeviceIdSet>();
  std::shared_ptr<DeviceIdSet> poll_marks_ = std::make_shared<DeviceIdSet>();
  std::shared_ptr<MetricScheduleMemory> metric_schedule_ = std::make_shared<MetricScheduleMemory>();
  std::shared_ptr<PrunedGenerations> pruned_ = std::make_shared<PrunedGenerations>();
  ServiceCheckStateHandle service_checks_ = std::make_shared<ServiceCheckState>();
  TaskGroup tasks_;
  std::stop_source stop_;
  // The sleeping re-arms; its loop runs in tasks_, so join waits for the sleepers too.
  TimerQueueHandle sleepers_;
  mutable std::mutex mutex_;
  std::unordered_map<ChainKey, Entry, ChainKeyHash> entries_;
  std::uint64_t next_token_ = 1;
  // Under mutex_: the woken chains not yet offered, and whether a task is offering them.
  std::vector<WokenChain> woken_;
  bool offering_woken_ = false;
};

using DeviceChainsHandle = std::shared_ptr<DeviceChains>;

}  // namespace corvantis::chains
