// The `dedup` job: find or register the device, store what the identity poll found, start the
// reachability chain once, and choose the device's profile.
#include "devices/metric_value.hpp"
#include "discovery/jobs.hpp"
#include "json/write.hpp"
#include "lifecycle/device_lifecycle.hpp"
#include "logging/log.hpp"
#include "queue/payloads.hpp"

namespace corvantis::discovery {

using logging::field;

void MatchFailureLog::failed(std::string_view profile, std::string_view ip, std::string_view error) {
  const auto admitted = gate_.admit(std::string(profile));
  if (!admitted) return;
  if (*admitted > 0)
    CORVANTIS_LOG_WARN(kHandlersTarget, kMatchFailedMessage, field("profile", profile), field("ip", ip),
                       field("error", error), field("suppressed", *admitted));
  else
    CORVANTIS_LOG_WARN(kHandlersTarget, kMatchFailedMessage, field("profile", profile), field("ip", ip),
                       field("error", error));
}

boost::asio::awaitable<void> run_dedup_job(DedupContext& c, queue::Job job) {
  auto payload = queue::read_payload<queue::DedupPayload>(job.payload, c.cipher.get());
  if (!payload) throw Error(payload.error());
  const std::string ip = payload->ip;
  // The address's device was deleted after this job was queued and nothing has started the
  // address since (the operator adding it again, a discovery run finding it): registering it
  // again is not this job's to decide.
  if (c.chains && c.chains->forgotten(chains::ChainKey::identity(ip))) co_return;
  CORVANTIS_LOG_INFO(kHandlersTarget, "identity/dedup cycle running", field("ip", ip));

  std::optional<devices::OutcomeMap> extra;
  if (payload->extra) {
    extra.emplace();
    for (const auto& [name, value] : *payload->extra) {
      auto outcome = devices::read_metric_poll_outcome(value);
      if (!outcome) throw Error(outcome.error());
      extra->emplace(name, std::move(*outcome));
    }
  }

  std::map<std::string, MetricValue> metrics;
  if (const auto existing = co_await c.devices->get_by_ip(ip)) metrics = co_await c.metrics->current_values(*existing);
  if (extra)
    for (const auto& [name, outcome] : *extra)
      if (const auto* value = std::get_if<MetricValue>(&outcome)) metrics.insert_or_assign(name, *value);

  // Only one creator of a device at a time, so two jobs of one new address make one device.
  const devices::Registration registration = co_await c.lifecycle->register_address(payload->facts.ip);
  const Uuid device_id = registration.device_id;
  if (registration.created)
    CORVANTIS_LOG_INFO(kHandlersTarget, "new device registered", field("ip", ip),
                       field("device_id", json::format_uuid(device_id)));

  if (extra) co_await c.metrics->record_poll(device_id, std::move(*extra));
  if (payload->snmp_credentials) co_await c.devices->set_snmp_credentials(device_id, *payload->snmp_credentials);
  const auto reachability = chains::ChainKey::reachability(device_id);
  (void)co_await c.chains->start(reachability, 0);

  std::optional<bool> ping_ok;
  std::optional<bool> snmp_ok;
  if (const auto device = co_await c.devices->get(device_id)) {
    ping_ok = device->ping_ok;
    snmp_ok = device->snmp_ok;
  }

  // One snapshot of the active set is walked whole; a reload meanwhile is seen by the next job.
  // A profile whose expression fails for this device does not match it: the job goes on with
  // the other profiles rather than failing (and being retried) for every device.
  const profiles::ProfileSet::MatchFailed skipped = [&](const profiles::ProfileFile& profile, std::string_view error) {
    c.match_failures->failed(profile.profile.name, ip, error);
  };
  const auto selected = c.profile_set->select(payload->facts.ip, ping_ok, snmp_ok, metrics, skipped);
  if (!selected) {
    CORVANTIS_LOG_WARN(kHandlersTarget,
                       "no matching profile found \xE2\x80\x94 device will not be (re)configured this cycle",
                       field("ip", ip));
    co_return;
  }
  queue::ProfileApplyPayload apply;
  apply.device_id = device_id;
  apply.profile_name = selected->profile.name;
  apply.profile_version = selected->profile_version;
  std::string key = queue::profile_apply_dedupe_key(apply);
  (void)co_await c.queue->enqueue(QueueKind::ProfileApply, queue::write_payload(apply), std::move(key));
}

}  // namespace corvantis::discovery
