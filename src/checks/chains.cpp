#include "checks/chains.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "checks/service_checks.hpp"
#include "config_store/subnet.hpp"
#include "core/error.hpp"
#include "core/metric_keys.hpp"
#include "core/stop.hpp"
#include "core/types.hpp"
#include "devices/metric_value.hpp"
#include "logging/log.hpp"
#include "queue/payloads.hpp"
#include "queue/schedule.hpp"

namespace corvantis::checks {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "corvantis_agent::handlers";
constexpr std::string_view kUptimeOid = "1.3.6.1.2.1.1.3.0";
constexpr std::string_view kReachabilityWriteFailed = "failed to persist reachability this tick — will retry next tick";
constexpr std::string_view kMissingProfile = "device references a profile that no longer exists";
constexpr std::string_view kTargetRejected = "service check target rejected";
constexpr std::string_view kCheckFailed = "service check failed";
constexpr std::string_view kRearmRetry = "could not enqueue the next run of a device's chain; retrying";
constexpr std::string_view kChainStopped = "a device's chain stopped: its next run could not be enqueued";

// Whole seconds as a duration that cannot overflow: beyond the range it is the longest one.
std::chrono::nanoseconds seconds_saturated(std::uint64_t secs) {
  constexpr auto max_secs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  if (secs > max_secs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

bool last_attempt(const queue::Job& job) { return job.attempts >= job.max_attempts; }

json::Value reachability_payload(Uuid device_id) {
  queue::ReachabilityPollPayload p;
  p.device_id = device_id;
  return queue::write_payload(p);
}

json::Value service_check_payload(Uuid device_id, std::int64_t generation) {
  queue::ServiceCheckPollPayload p;
  p.device_id = device_id;
  p.generation = static_cast<std::uint64_t>(generation);
  return queue::write_payload(p);
}

json::Value alert_eval_payload(Uuid device_id) {
  queue::AlertEvalPayload p;
  p.device_id = device_id;
  return queue::write_payload(p);
}

// Enqueues a chain's next job, retrying a failure with a doubling pause (at most a minute and
// at most the chain's own interval, at least a second), each failure logged, so a chain whose
// database was away runs again within an interval of its return. True once enqueued (`id` then holds the job's id); false when every attempt failed or a stop
// was requested.
awaitable<bool> enqueue_next(queue::QueueStore& queue, QueueKind kind, json::Value payload, Uuid device_id,
                             RearmPolicy policy, std::chrono::nanoseconds interval, std::stop_token stop,
                             std::optional<std::int64_t>& id) {
  const auto longest = std::min<std::chrono::nanoseconds>(
      std::chrono::minutes(1), std::max<std::chrono::nanoseconds>(interval, std::chrono::seconds(1)));
  auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(policy.backoff);
  const int attempts = std::max(policy.attempts, 1);
  for (int attempt = 1;; ++attempt) {
    std::optional<Error> failure;
    try {
      json::Value copy = payload;
      std::optional<std::string> no_key;
      id = co_await queue.enqueue(kind, std::move(copy), std::move(no_key));
      co_return true;
    } catch (...) {
      failure = current_exception_as_error();
    }
    if (attempt >= attempts) {
      CORVANTIS_LOG_ERROR(kTarget, kChainStopped, field("kind", as_str(kind)), field("device_id", boost::uuids::to_string(device_id)),
                          field("error", failure->message()));
      co_return false;
    }
    CORVANTIS_LOG_WARN(kTarget, kRearmRetry, field("kind", as_str(kind)), field("device_id", boost::uuids::to_string(device_id)),
                       field("attempt", attempt), field("error", failure->message()));
    const bool slept = co_await sleep_unless_stopped(pause, stop);
    if (!slept) co_return false;
    pause = std::min(pause * 2, longest);
  }
}

// After the sleep: enqueue the chain's next run, unless another chain of the device has
// become the live one meanwhile. A reachability chain that cannot go on gives its mark back.
awaitable<void> enqueue_next_reachability_poll(std::shared_ptr<queue::QueueStore> queue,
                                               ReachabilityChainsHandle chains, Uuid device_id, RearmPolicy policy,
                                               std::chrono::nanoseconds interval, std::stop_token stop) {
  std::optional<std::int64_t> id;
  const bool enqueued = co_await enqueue_next(*queue, QueueKind::ReachabilityPoll, reachability_payload(device_id),
                                              device_id, policy, interval, stop, id);
  if (!enqueued) {
    if (chains->live.release(device_id, 0, 0)) chains->scheduled->erase(device_id);
  } else if (id) {
    chains->live.handed_over(device_id, 0, *id);
  }
}

awaitable<void> enqueue_next_service_check_poll(std::shared_ptr<queue::QueueStore> queue,
                                                ServiceCheckStateHandle state, Uuid device_id,
                                                std::int64_t generation, std::chrono::nanoseconds interval,
                                                RearmPolicy policy, std::stop_token stop) {
  std::optional<std::int64_t> id;
  const bool enqueued = co_await enqueue_next(*queue, QueueKind::ServiceCheckPoll,
                                              service_check_payload(device_id, generation), device_id, policy,
                                              interval, stop, id);
  if (!enqueued) {
    state->live.release(device_id, generation, 0);
  } else if (id) {
    state->live.handed_over(device_id, generation, *id);
  }
}

void spawn_detached(const asio::any_io_executor& executor, awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      CORVANTIS_LOG_ERROR(kTarget, "a chain's scheduling task failed", field("error", current_exception_as_error()));
    }
  });
}

}  // namespace

// ---- ChainRegistry --------------------------------------------------------------------------

bool ChainRegistry::begin_start(Uuid device_id, std::int64_t generation) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(device_id, Entry{generation, 0});
  if (inserted) return true;
  if (it->second.generation == generation) return false;
  it->second = Entry{generation, 0};
  return true;
}

void ChainRegistry::force_start(Uuid device_id, std::int64_t generation) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(device_id, Entry{generation, 0});
}

void ChainRegistry::handed_over(Uuid device_id, std::int64_t generation, std::int64_t job_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  // The job may already have run and been admitted; then the entry names it (or its sleep).
  if (it != entries_.end() && it->second == Entry{generation, 0}) it->second.token = job_id;
}

bool ChainRegistry::admit(Uuid device_id, std::int64_t generation, std::int64_t job_id) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(device_id, Entry{generation, job_id});
  if (inserted) return true;
  Entry& e = it->second;
  if (e.generation != generation) return false;
  // 0: the job being handed over may run before its hand-over is recorded.
  if (e.token == 0) e.token = job_id;
  return e.token == job_id;
}

bool ChainRegistry::sleep(Uuid device_id, std::int64_t generation, std::int64_t job_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  if (it == entries_.end() || it->second != Entry{generation, job_id}) return false;
  it->second.token = -job_id;
  return true;
}

bool ChainRegistry::wake(Uuid device_id, std::int64_t generation, std::int64_t job_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  if (it == entries_.end() || it->second != Entry{generation, -job_id}) return false;
  it->second.token = 0;
  return true;
}

bool ChainRegistry::release(Uuid device_id, std::int64_t generation, std::int64_t token) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  if (it == entries_.end() || it->second != Entry{generation, token}) return false;
  entries_.erase(it);
  return true;
}

void ChainRegistry::forget(Uuid device_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(device_id);
}

std::optional<ChainRegistry::Entry> ChainRegistry::find(Uuid device_id) const {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(device_id); it != entries_.end()) return it->second;
  return std::nullopt;
}

// ---- ServiceCheckState ----------------------------------------------------------------------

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
  runs_.erase(device_id);
}

void ServiceCheckState::forget_device(Uuid device_id) {
  {
    std::lock_guard lock(mutex_);
    runs_.erase(device_id);
  }
  live.forget(device_id);
}

// ---- chain starts ---------------------------------------------------------------------------

namespace {

// Hands a chain's first job to the queue; a failure gives the mark back and is thrown.
awaitable<void> hand_over_first(queue::QueueStore& queue, ChainRegistry& live, QueueKind kind, json::Value payload,
                                Uuid device_id, std::int64_t generation) {
  std::optional<Error> failure;
  std::optional<std::int64_t> id;
  try {
    std::optional<std::string> no_key;
    id = co_await queue.enqueue(kind, std::move(payload), std::move(no_key));
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (failure) {
    live.release(device_id, generation, 0);
    throw *failure;
  }
  if (id) live.handed_over(device_id, generation, *id);
}

}  // namespace

awaitable<bool> start_reachability_chain(queue::QueueStore& queue, ReachabilityChains& chains, Uuid device_id) {
  if (!chains.scheduled->insert(device_id)) co_return false;
  chains.live.force_start(device_id, 0);
  std::optional<Error> failure;
  try {
    co_await hand_over_first(queue, chains.live, QueueKind::ReachabilityPoll, reachability_payload(device_id),
                             device_id, 0);
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (failure) {
    chains.scheduled->erase(device_id);
    throw *failure;
  }
  co_return true;
}

awaitable<bool> start_service_check_chain(queue::QueueStore& queue, ServiceCheckState& state, Uuid device_id,
                                          std::int64_t generation) {
  if (!state.live.begin_start(device_id, generation)) co_return false;
  co_await hand_over_first(queue, state.live, QueueKind::ServiceCheckPoll, service_check_payload(device_id, generation),
                           device_id, generation);
  co_return true;
}

// ---- reachability_poll ----------------------------------------------------------------------

namespace {

// The SNMP timeout and retries of the first discovery subnet holding the address; 2000 ms and
// one retry when none does or the configurations cannot be read.
awaitable<std::pair<std::uint64_t, std::uint32_t>> snmp_limits_for(config_store::DiscoveryConfigStore& store,
                                                                    const std::string& ip) {
  std::shared_ptr<const std::vector<config_store::DiscoveryConfig>> configs;
  try {
    configs = co_await store.list_shared();
  } catch (...) {
    configs.reset();
  }
  std::uint64_t timeout_ms = 2000;
  std::uint32_t retries = 1;
  if (!configs) co_return std::pair{timeout_ms, retries};
  if (auto subnet = config_store::find_subnet_spec(*configs, ip)) {
    timeout_ms = subnet->snmp_timeout_ms.value_or(2000);
    retries = subnet->snmp_retries.value_or(1);
  }
  co_return std::pair{timeout_ms, retries};
}

awaitable<bool> uptime_answers(ReachabilityContext& c, const devices::Device& device) {
  const auto limits = co_await snmp_limits_for(*c.discovery_configs, device.facts.ip);
  SnmpTarget target;
  target.addr = device.facts.ip;
  target.auth = device.snmp_credentials->auth;
  target.port = device.snmp_credentials->port;
  target.timeout_ms = limits.first;
  target.retries = limits.second;
  try {
    (void)co_await c.snmp->get(std::move(target), std::string(kUptimeOid));
    co_return true;
  } catch (...) {
    co_return false;
  }
}

awaitable<void> reachability_run(ReachabilityContext& c, Uuid device_id, std::int64_t job_id) {
  auto& chains = *c.chains;
  // A duplicate of the device's chain ends here; a job that outlived a restart becomes the
  // chain and marks the device, so the identity job does not start a second one.
  if (!chains.live.admit(device_id, 0, job_id)) co_return;
  chains.scheduled->insert(device_id);

  auto device = co_await c.devices->get(device_id);
  if (!device) {
    // The device is gone: its chain ends here.
    if (chains.live.release(device_id, 0, job_id)) chains.scheduled->erase(device_id);
    co_return;
  }
  if (device->enabled) {
    const auto ping_config = co_await c.settings->ping_config();
    const auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(ping_config.timeout_ms, std::numeric_limits<std::int64_t>::max())));
    const ping::PingOutcome ping = co_await c.pinger->ping(device->facts.ip, timeout, ping_config.retries);
    bool snmp_ok = false;
    if (device->snmp_credentials) snmp_ok = co_await uptime_answers(c, *device);

    std::optional<Error> write_failure;
    try {
      co_await c.devices->record_reachability(device_id, ping.reachable, snmp_ok, ping.loss_pct);
    } catch (...) {
      write_failure = current_exception_as_error();
    }
    if (write_failure) {
      CORVANTIS_LOG_WARN(kTarget, kReachabilityWriteFailed, field("device_id", boost::uuids::to_string(device_id)),
                         field("error", write_failure->message()));
    } else {
      try {
        json::Value payload = alert_eval_payload(device_id);
        std::optional<std::string> no_key;
        (void)co_await c.queue->enqueue(QueueKind::AlertEval, std::move(payload), std::move(no_key));
      } catch (...) {
        // The next run asks again.
      }
    }
  }
  // Read before the chain goes to sleep, so an edit reaches every chain from its next run on; a
  // failed read fails the job while it still holds the chain, so the queue's retry carries it on.
  const auto intervals = co_await c.settings->poll_intervals();
  const auto interval = seconds_saturated(intervals.reachability_secs);
  if (!chains.live.sleep(device_id, 0, job_id)) co_return;
  c.sleepers->schedule_after(
      queue::jittered_interval(interval),
      [queue = c.queue, chains = c.chains, device_id, job_id, policy = c.rearm, interval, stop = c.stop,
       executor = c.sleepers->executor()] {
        if (stop.stop_requested() || !chains->live.wake(device_id, 0, job_id)) return;
        spawn_detached(executor, enqueue_next_reachability_poll(queue, chains, device_id, policy, interval, stop));
      });
}

}  // namespace

awaitable<void> run_reachability_poll_job(ReachabilityContext& c, queue::Job job) {
  auto payload = queue::read_payload<queue::ReachabilityPollPayload>(job.payload);
  if (!payload) throw Error(std::move(payload.error()));
  std::exception_ptr failure;
  try {
    co_await reachability_run(c, payload->device_id, job.id);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // No retry follows the last attempt, so no run is left to carry the chain on.
    if (last_attempt(job) && c.chains->live.release(payload->device_id, 0, job.id))
      c.chains->scheduled->erase(payload->device_id);
    std::rethrow_exception(failure);
  }
}

// ---- service_check_poll ---------------------------------------------------------------------

namespace {

// The interval of a device's chain: the section's periodic schedule, else service_check_secs.
std::chrono::nanoseconds chain_interval(const profiles::ServiceChecksSection& section, std::uint64_t default_secs) {
  if (section.schedule)
    if (const auto* periodic = std::get_if<PeriodicSchedule>(&*section.schedule))
      return seconds_saturated(periodic->interval_secs);
  return seconds_saturated(default_secs);
}

bool checks_due(const profiles::ServiceChecksSection& section, const std::optional<ServiceCheckState::LastRun>& last,
                std::chrono::steady_clock::time_point now, const LocalTime& local, std::chrono::nanoseconds interval) {
  const bool calendar = section.schedule && std::holds_alternative<CalendarSchedule>(*section.schedule);
  if (!calendar) return !last || now - last->at >= interval;
  if (last && last->day == local.date) return false;
  return matches_calendar(*section.schedule, local.date, local.hour, local.minute);
}

awaitable<devices::MetricValue::Table> run_checks(ServiceCheckContext& c, const profiles::ServiceChecksSection& section,
                                                  const std::string& ip) {
  devices::MetricValue::Table rows;
  for (const auto& spec : section.checks) {
    if (!spec.enabled) continue;
    auto accepted = check_service_target(spec.target, ip);
    if (!accepted) {
      CORVANTIS_LOG_WARN(kTarget, kTargetRejected, field("ip", ip), field("check", spec.name),
                         field("error", accepted.error()));
      ServiceCheckOutcome refused;
      refused.error = accepted.error();
      // The refused address: the check's own target, else the device's (an address no device
      // can have).
      rows.push_back(service_check_result_row(spec, spec.target.value_or(ip), refused));
      continue;
    }
    const ServiceCheckRequest request = build_service_check_request(spec, *accepted);
    ServiceCheckOutcome outcome = co_await c.checker->check(request);
    if (!outcome.ok)
      CORVANTIS_LOG_WARN(kTarget, kCheckFailed, field("ip", ip), field("check", spec.name),
                         field("error", outcome.error.value_or(std::string())));
    rows.push_back(service_check_result_row(spec, *accepted, outcome));
  }
  co_return rows;
}

// One run; answers the interval of the next one, or none when the chain ends here.
awaitable<std::optional<std::chrono::nanoseconds>> service_check_run(ServiceCheckContext& c,
                                                                   const queue::ServiceCheckPollPayload& payload,
                                                                   std::int64_t job_id) {
  const Uuid id = payload.device_id;
  const auto generation = static_cast<std::int64_t>(payload.generation);
  // The generation and the device as one read saw them.
  const auto stored = co_await c.devices->get_with_generation(id);
  if (!stored || stored->poll_generation != generation) {
    c.state->live.release(id, generation, job_id);
    co_return std::nullopt;
  }
  // A duplicate of the device's chain, or one a newer start retired, ends here.
  if (!c.state->live.admit(id, generation, job_id)) co_return std::nullopt;
  const devices::Device* device = &stored->device;
  if (!device->profile) {
    c.state->live.release(id, generation, job_id);
    co_return std::nullopt;
  }
  const auto profile = c.profile_set->get(*device->profile);
  if (!profile) {
    CORVANTIS_LOG_WARN(kTarget, kMissingProfile, field("profile", *device->profile));
    c.state->live.release(id, generation, job_id);
    co_return std::nullopt;
  }
  const auto& section = profile->service_checks;
  if (section.checks.empty()) {
    c.state->live.release(id, generation, job_id);
    co_return std::nullopt;
  }

  const auto intervals = co_await c.settings->poll_intervals();
  const auto interval = chain_interval(section, intervals.service_check_secs);
  const auto now = c.clocks.monotonic();
  const LocalTime local = c.clocks.local();

  if (checks_due(section, c.state->last_run(id), now, local, interval) && device->enabled) {
    c.state->record_run(id, ServiceCheckState::LastRun{now, local.date});
    devices::MetricValue::Table rows = co_await run_checks(c, section, device->facts.ip);
    devices::OutcomeMap outcomes;
    outcomes.emplace(std::string(service_checks_key()), devices::MetricValue(std::move(rows)));
    co_await c.metrics->record_poll(id, std::move(outcomes));
    json::Value eval = alert_eval_payload(id);
    std::optional<std::string> no_key;
    (void)co_await c.queue->enqueue(QueueKind::AlertEval, std::move(eval), std::move(no_key));
  }
  if (!c.state->live.sleep(id, generation, job_id)) co_return std::nullopt;
  co_return interval;
}

}  // namespace

awaitable<void> run_service_check_poll_job(ServiceCheckContext& c, queue::Job job) {
  auto payload = queue::read_payload<queue::ServiceCheckPollPayload>(job.payload);
  if (!payload) throw Error(std::move(payload.error()));
  const auto generation = static_cast<std::int64_t>(payload->generation);
  std::exception_ptr failure;
  std::optional<std::chrono::nanoseconds> next;
  try {
    next = co_await service_check_run(c, *payload, job.id);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (last_attempt(job)) c.state->live.release(payload->device_id, generation, job.id);
    std::rethrow_exception(failure);
  }
  if (!next) co_return;
  c.sleepers->schedule_after(
      queue::jittered_interval(*next),
      [queue = c.queue, state = c.state, device_id = payload->device_id, generation, job_id = job.id,
       interval = *next, policy = c.rearm, stop = c.stop, executor = c.sleepers->executor()] {
        if (stop.stop_requested() || !state->live.wake(device_id, generation, job_id)) return;
        spawn_detached(executor,
                       enqueue_next_service_check_poll(queue, state, device_id, generation, interval, policy, stop));
      });
}

}  // namespace corvantis::checks
