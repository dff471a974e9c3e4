// The `profile_apply` job: record the chosen profile, keep the poll generation, and start the
// device's metric and service-check chains when they are not running for this generation.
#include "discovery/jobs.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"
#include "queue/payloads.hpp"

namespace corvantis::discovery {

using logging::field;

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
  co_await c.chains->start_polling(device_id, outcome.generation, applied);
}

}  // namespace corvantis::discovery
