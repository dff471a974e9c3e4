// The `profile_apply` job: record the chosen profile, keep the poll generation, and start the
// device's metric and service-check chains when they are not running for this generation.
#include "discovery/jobs.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"
#include "queue/payloads.hpp"

namespace corvantis::discovery {

using logging::field;

namespace {

// Keeps offering the service-check chain's start after the metric chain has started, so the
// device does not stay without checks until its next profile change.
boost::asio::awaitable<void> retry_service_check_start(ChainStarter start, Uuid device_id, std::int64_t generation,
                                                       ChainRuntime chains) {
  for (std::uint32_t attempt = 1; attempt < chains.tries; ++attempt) {
    if (!co_await chains.clock->sleep(retry_delay(chains, attempt), chains.stop)) co_return;
    std::optional<Error> failure;
    try {
      co_await start(device_id, generation);
    } catch (...) {
      failure = current_exception_as_error();
    }
    if (!failure) co_return;
    CORVANTIS_LOG_WARN(kHandlersTarget, "failed to start the service-check chain \xE2\x80\x94 retrying",
                       field("device_id", json::format_uuid(device_id)), field("error", failure->message()));
  }
  CORVANTIS_LOG_WARN(kHandlersTarget, "service-check chain not started: giving up until the next profile change",
                     field("device_id", json::format_uuid(device_id)));
}

}  // namespace

boost::asio::awaitable<void> start_polling_chains(ProfileApplyContext& c, Uuid device_id, std::int64_t generation,
                                                  bool applied) {
  if (applied) {
    // The new profile's metrics and checks are all due at once.
    if (c.forget_metric_schedule) c.forget_metric_schedule(device_id);
    if (c.forget_service_check_schedule) c.forget_service_check_schedule(device_id);
  }

  const bool inserted = c.poll_scheduled_devices->insert(device_id);
  // Unchanged and already marked: this generation's chains run in this process.
  if (!applied && !inserted) co_return;

  std::optional<Error> failure;
  try {
    co_await c.start_metric_chain(device_id, generation);
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (failure) {
    // No chain of this generation runs (an older one ends at its generation check): without
    // the mark a retry starts both.
    c.poll_scheduled_devices->erase(device_id);
    throw *failure;
  }

  try {
    co_await c.start_service_check_chain(device_id, generation);
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (failure) {
    // The metric chain runs, so the mark stays; a retry of the caller would start a second one.
    CORVANTIS_LOG_WARN(kHandlersTarget, "failed to start the service-check chain \xE2\x80\x94 retrying",
                       field("device_id", json::format_uuid(device_id)), field("error", failure->message()));
    c.chains.spawn(retry_service_check_start(c.start_service_check_chain, device_id, generation, c.chains));
  }
}

boost::asio::awaitable<void> run_profile_apply_job(ProfileApplyContext& c, queue::Job job) {
  auto payload = queue::read_payload<queue::ProfileApplyPayload>(job.payload);
  if (!payload) throw Error(payload.error());
  const Uuid device_id = payload->device_id;

  const auto outcome = co_await c.devices->apply_profile(device_id, payload->profile_name, payload->profile_version);
  using Kind = devices::ApplyProfileOutcome::Kind;
  if (outcome.kind == Kind::NotFound) co_return;
  const bool applied = outcome.kind == Kind::Changed;
  if (applied)
    CORVANTIS_LOG_INFO(kHandlersTarget, "profile (re)applied", field("device_id", json::format_uuid(device_id)),
                       field("profile", payload->profile_name), field("generation", outcome.generation));
  co_await start_polling_chains(c, device_id, outcome.generation, applied);
}

}  // namespace corvantis::discovery
