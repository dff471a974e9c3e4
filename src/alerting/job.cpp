#include "alerting/job.hpp"

#include "core/attempt.hpp"
#include "logging/log.hpp"
#include "queue/payloads.hpp"

namespace corvantis::alerting {

namespace {

// Whether a maintenance window covers the device now; a list that cannot be read suppresses
// nothing. Its own coroutine, so that the evaluation's frame holds no awaited value in an inner
// scope that one path skips (g++ 12 then leaves that value's lifetime flag unset, and the
// frame's destruction reads it).
awaitable<bool> under_maintenance(const AlertEvalContext& c, const DeviceEvaluation& evaluation) {
  if (!c.maintenance_windows) co_return false;
  auto listed = co_await attempt(c.maintenance_windows->list_shared());
  if (!listed) {
    CORVANTIS_LOG_WARN(kHandlersTarget,
                       "failed to load maintenance windows — proceeding without suppression this tick",
                       logging::field("error", listed.error()));
    co_return false;
  }
  co_return *listed && config_store::maintenance_active(**listed, evaluation.device.ip, evaluation.device.profile,
                                                        evaluation.device.id, evaluation.now);
}

}  // namespace

awaitable<void> run_alert_eval_job(AlertEvalContext& c, queue::Job job) {
  auto payload = queue::read_payload<queue::AlertEvalPayload>(job.payload);
  if (!payload) throw Error(payload.error());
  auto reading = co_await c.read_device(payload->device_id);
  if (!reading) co_return;
  // The times this evaluation gives an alert are cut to what the alert store keeps, so the alert
  // held in memory (the incidents list) and the stored one (the alert list) carry the same time.
  if (c.transition.alerts) reading->evaluation.now = c.transition.alerts->kept_time(reading->evaluation.now);
  const DeviceEvaluation& evaluation = reading->evaluation;

  const bool suppressed = co_await under_maintenance(c, evaluation);
  if (suppressed) co_return;

  co_await evaluate_device_alerts(c.transition, *c.state, evaluation);
  if (evaluation.has_profile && reading->evaluate_rules) {
    co_await reading->evaluate_rules(c.transition, *c.state, evaluation);
  }
}

}  // namespace corvantis::alerting
