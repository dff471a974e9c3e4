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

// Whole seconds as a duration that cannot overflow: beyond the range it is the longest one.
std::chrono::nanoseconds seconds_saturated(std::uint64_t secs) {
  constexpr auto max_secs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  if (secs > max_secs) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

bool last_attempt(const queue::Job& job) { return job.attempts >= job.max_attempts; }

json::Value alert_eval_payload(Uuid device_id) {
  queue::AlertEvalPayload p;
  p.device_id = device_id;
  return queue::write_payload(p);
}

}  // namespace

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
  const auto chain = chains::ChainKey::reachability(device_id);
  // A duplicate of the device's chain ends here; a job that outlived a restart becomes the
  // chain and marks the device, so the identity job does not start a second one.
  if (c.chains->claim(chain, 0, job_id) == chains::DeviceChains::Claim::Duplicate) co_return;

  auto device = co_await c.devices->get(device_id);
  if (!device) {
    // The device is gone: its chain ends here.
    c.chains->stop(chain, 0, job_id);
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
  c.chains->rearm(chain, 0, job_id, seconds_saturated(intervals.reachability_secs));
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
    // No retry follows the last attempt, so no run is left to carry the chain on; before it,
    // the queue's retry of the job carries it.
    const auto chain = chains::ChainKey::reachability(payload->device_id);
    if (last_attempt(job)) c.chains->stop(chain, 0, job.id);
    else c.chains->release(chain, 0, job.id);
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
  const auto chain = chains::ChainKey::service_check(id);
  // The generation and the device as one read saw them.
  const auto stored = co_await c.devices->get_with_generation(id);
  if (!stored) {
    c.chains->forget(chain);
    co_return std::nullopt;
  }
  if (stored->poll_generation != generation) {
    // A chain of an earlier generation ends here; the device's current chain is not touched.
    c.chains->retire(chain, generation);
    co_return std::nullopt;
  }
  // A duplicate of the device's chain, or one a newer start retired, ends here.
  if (c.chains->claim(chain, generation, job_id) == chains::DeviceChains::Claim::Duplicate) co_return std::nullopt;
  const devices::Device* device = &stored->device;
  if (!device->profile) {
    c.chains->stop(chain, generation, job_id);
    co_return std::nullopt;
  }
  const auto profile = c.profile_set->get(*device->profile);
  if (!profile) {
    CORVANTIS_LOG_WARN(kTarget, kMissingProfile, field("profile", *device->profile));
    c.chains->stop(chain, generation, job_id);
    co_return std::nullopt;
  }
  const auto& section = profile->service_checks;
  if (section.checks.empty()) {
    c.chains->stop(chain, generation, job_id);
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
  const auto chain = chains::ChainKey::service_check(payload->device_id);
  if (failure) {
    if (last_attempt(job)) c.chains->stop(chain, generation, job.id);
    else c.chains->release(chain, generation, job.id);
    std::rethrow_exception(failure);
  }
  if (next) c.chains->rearm(chain, generation, job.id, *next);
}

}  // namespace corvantis::checks
