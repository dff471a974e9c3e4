#include "checks/chains.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <utility>

#include "checks/service_checks.hpp"
#include "config_store/subnet.hpp"
#include "core/attempt.hpp"
#include "core/durations.hpp"
#include "core/error.hpp"
#include "core/metric_keys.hpp"
#include "core/stop.hpp"
#include "core/types.hpp"
#include "devices/metric_value.hpp"
#include "logging/log.hpp"
#include "queue/job_turn.hpp"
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

bool last_attempt(const queue::Job& job) { return job.attempts >= job.max_attempts; }

json::Value alert_eval_payload(Uuid device_id) {
  queue::AlertEvalPayload p;
  p.device_id = device_id;
  return queue::write_payload(p);
}

}  // namespace

// ---- reachability_poll ----------------------------------------------------------------------

namespace {

// Whether the device answers a GET of its uptime, with the SNMP timeout and retries of the first
// discovery subnet holding its address (the defaults when none does or the configurations cannot
// be read).
awaitable<bool> uptime_answers(ReachabilityContext& c, const devices::Device& device) {
  const auto configs = co_await attempt(c.discovery_configs->list_shared());
  std::optional<config_store::SubnetSpec> subnet;
  if (configs && *configs) subnet = config_store::find_subnet_spec(**configs, device.facts.ip);
  auto target = snmp::device_target(device.facts.ip, device.snmp_credentials,
                                    subnet ? subnet->snmp_timeout_ms : std::nullopt,
                                    subnet ? subnet->snmp_retries : std::nullopt);
  const auto answered = co_await attempt(c.snmp->get(std::move(target), std::string(kUptimeOid)));
  co_return answered.has_value();
}

awaitable<void> reachability_run(ReachabilityContext& c, Uuid device_id, const queue::Job& job) {
  const std::int64_t job_id = job.id;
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
  std::optional<queue::ClosingWrite> write;
  if (device->enabled) {
    const auto ping_config = co_await c.settings->ping_config();
    const auto timeout = saturating_duration<std::chrono::milliseconds>(ping_config.timeout_ms);
    const ping::PingOutcome ping = co_await c.pinger->ping(device->facts.ip, timeout, ping_config.retries);
    bool snmp_ok = false;
    if (device->snmp_credentials) snmp_ok = co_await uptime_answers(c, *device);

    // The device's state and its alert evaluation: one closing write, which the queue makes one
    // unit of work where the jobs and the devices share a database (one wait for the writer).
    write.emplace();
    write->together = [devices = c.devices, device_id, reachable = ping.reachable, snmp_ok, loss = ping.loss_pct](
                         const db::Database& also_on, db::Work also) {
      return devices->record_reachability_with(device_id, reachable, snmp_ok, loss, also_on, std::move(also));
    };
    write->joined = [devices = c.devices, device_id, reachable = ping.reachable, snmp_ok, loss = ping.loss_pct](
                        const db::Database& also_on, std::vector<db::Statement> also) {
      return devices->record_reachability_joined(device_id, reachable, snmp_ok, loss, also_on, std::move(also));
    };
    write->alone = [devices = c.devices, device_id, reachable = ping.reachable, snmp_ok, loss = ping.loss_pct]() {
      return devices->record_reachability(device_id, reachable, snmp_ok, loss);
    };
    write->failed = [device_id](const Error& error) {
      CORVANTIS_LOG_WARN(kTarget, kReachabilityWriteFailed, field("device_id", boost::uuids::to_string(device_id)),
                         field("error", error.message()));
    };
    queue::FollowUpJob evaluation;
    evaluation.kind = QueueKind::AlertEval;
    evaluation.payload = alert_eval_payload(device_id);
    // One evaluation still waiting reads this state too when it runs.
    evaluation.waiting_key = queue::device_dedupe_key(device_id);
    // Only once the state is written; a failed enqueue is not retried: the next run asks again.
    evaluation.despite_failed_write = false;
    write->follow_ups.push_back(std::move(evaluation));
  }
  // Read before the chain goes to sleep, so an edit reaches every chain from its next run on; a
  // failed read fails the job while it still holds the chain, so the queue's retry carries it on.
  // Read before the write, too: once the write is handed over, nothing can fail the job.
  const auto intervals = co_await c.settings->poll_intervals();
  if (write) co_await queue::close_job(c.queue, job, std::move(*write));
  c.chains->rearm(chain, 0, job_id, saturating_duration<std::chrono::nanoseconds, std::chrono::seconds>(intervals.reachability_secs));
}

}  // namespace

awaitable<void> run_reachability_poll_job(ReachabilityContext& c, queue::Job job) {
  auto payload = queue::read_payload<queue::ReachabilityPollPayload>(job.payload);
  if (!payload) throw Error(std::move(payload.error()));
  const auto ran = co_await attempt(reachability_run(c, payload->device_id, job));
  if (!ran) {
    // No retry follows the last attempt, so no run is left to carry the chain on; before it,
    // the queue's retry of the job carries it.
    const auto chain = chains::ChainKey::reachability(payload->device_id);
    if (last_attempt(job)) c.chains->stop(chain, 0, job.id);
    else c.chains->release(chain, 0, job.id);
    throw ran.error();
  }
}

// ---- service_check_poll ---------------------------------------------------------------------

namespace {

// The interval of a device's chain: the section's periodic schedule, else service_check_secs.
std::chrono::nanoseconds chain_interval(const profiles::ServiceChecksSection& section, std::uint64_t default_secs) {
  if (section.schedule)
    if (const auto* periodic = std::get_if<PeriodicSchedule>(&*section.schedule))
      return saturating_duration<std::chrono::nanoseconds, std::chrono::seconds>(periodic->interval_secs);
  return saturating_duration<std::chrono::nanoseconds, std::chrono::seconds>(default_secs);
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
    // One evaluation still waiting reads these results too when it runs.
    (void)co_await c.queue->enqueue_unless_waiting(QueueKind::AlertEval, std::move(eval), queue::device_dedupe_key(id));
  }
  co_return interval;
}

}  // namespace

awaitable<void> run_service_check_poll_job(ServiceCheckContext& c, queue::Job job) {
  auto payload = queue::read_payload<queue::ServiceCheckPollPayload>(job.payload);
  if (!payload) throw Error(std::move(payload.error()));
  const auto generation = static_cast<std::int64_t>(payload->generation);
  const auto next = co_await attempt(service_check_run(c, *payload, job.id));
  const auto chain = chains::ChainKey::service_check(payload->device_id);
  if (!next) {
    if (last_attempt(job)) c.chains->stop(chain, generation, job.id);
    else c.chains->release(chain, generation, job.id);
    throw next.error();
  }
  if (*next) c.chains->rearm(chain, generation, job.id, **next);
}

}  // namespace corvantis::checks
