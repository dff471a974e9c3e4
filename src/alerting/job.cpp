#include "alerting/job.hpp"

#include "core/attempt.hpp"
#include "logging/log.hpp"
#include "queue/payloads.hpp"

namespace corvantis::alerting {

awaitable<void> run_alert_eval_job(AlertEvalContext& c, queue::Job job) {
  auto payload = queue::read_payload<queue::AlertEvalPayload>(job.payload);
  if (!payload) throw Error(payload.error());
  auto reading = co_await c.read_device(payload->device_id);
  if (!reading) co_return;
  // The times this evaluation gives an alert are cut to what the alert store keeps, so the alert
  // held in memory (the incidents list) and the stored one (the alert list) carry the same time.
  if (c.transition.alerts) reading->evaluation.now = c.transition.alerts->kept_time(reading->evaluation.now);
  const DeviceEvaluation& evaluation = reading->evaluation;

  std::shared_ptr<const std::vector<config_store::MaintenanceWindow>> windows;
  if (c.maintenance_windows) {
    auto listed = co_await attempt(c.maintenance_windows->list_shared());
    if (listed) {
      windows = std::move(*listed);
    } else {
      CORVANTIS_LOG_WARN(kHandlersTarget,
                         "failed to load maintenance windows — proceeding without suppression this tick",
                         logging::field("error", listed.error()));
    }
  }
  if (windows && config_store::maintenance_active(*windows, evaluation.device.ip, evaluation.device.profile,
                                                  evaluation.device.id, evaluation.now)) {
    co_return;
  }

  co_await evaluate_device_alerts(c.transition, *c.state, evaluation);
  if (evaluation.has_profile && reading->evaluate_rules) {
    co_await reading->evaluate_rules(c.transition, *c.state, evaluation);
  }
}

}  // namespace corvantis::alerting
