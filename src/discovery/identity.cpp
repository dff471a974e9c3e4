// The `snmp_poll` job: which credentials the address answers to, what its subnet asks to be
// gathered, and one `dedup` job with the findings.
#include <algorithm>

#include "config_store/subnet.hpp"
#include "core/attempt.hpp"
#include "core/durations.hpp"
#include "devices/metric_value.hpp"
#include "discovery/jobs.hpp"
#include "logging/log.hpp"
#include "queue/payloads.hpp"
#include "snmp/table.hpp"

namespace corvantis::discovery {

using logging::field;

namespace {

json::Value ok_outcome(MetricValue value) {
  return devices::metric_poll_outcome_to_json(devices::MetricPollOutcome(std::move(value)));
}
json::Value err_outcome(std::string text) {
  return devices::metric_poll_outcome_to_json(devices::MetricPollOutcome(devices::PollFailure{std::move(text)}));
}

// The subnet's enrichment against the settled target: scalars in one batched GET, then each
// table walked, then the labels over both.
boost::asio::awaitable<void> enrich(snmp::SnmpClient& client, const SnmpTarget& target,
                                    const config_store::SubnetSpec& subnet, std::map<std::string, json::Value>& extra) {
  std::vector<std::string> scalar_names;
  std::vector<std::string> scalar_oids;
  std::vector<std::pair<std::string, config_store::DiscoveryOidDetailed>> tables;
  for (const auto& [name, spec] : subnet.oids) {
    const auto* detailed = std::get_if<config_store::DiscoveryOidDetailed>(&spec);
    // A present column map, even an empty one (every column), makes a table entry.
    if (detailed && detailed->columns) {
      tables.emplace_back(name, *detailed);
    } else {
      scalar_names.push_back(name);
      scalar_oids.push_back(config_store::oid_of(spec));
    }
  }

  if (!scalar_oids.empty()) {
    const auto outcomes = co_await attempt(client.get_many(target, scalar_oids));
    for (std::size_t i = 0; i < scalar_names.size(); ++i) {
      const std::string& name = scalar_names[i];
      std::optional<std::string> error;
      if (!outcomes) error = outcomes.error().message();
      else if (i >= outcomes->size()) error = "no outcome for this OID";
      else if (!(*outcomes)[i]) error = (*outcomes)[i].error();
      if (error) {
        CORVANTIS_LOG_WARN(kHandlersTarget, "subnet enrichment OID fetch failed", field("ip", target.addr),
                           field("field", name), field("error", *error));
        extra[name] = err_outcome(std::move(*error));
      } else {
        extra[name] = ok_outcome(snmp::snmp_value_to_metric_value(*(*outcomes)[i]));
      }
    }
  }

  for (const auto& [name, table] : tables) {
    auto rows = co_await attempt(snmp::walk_snmp_table(client, target, table.oid, *table.columns));
    if (!rows) {
      CORVANTIS_LOG_WARN(kHandlersTarget, "subnet enrichment table OID fetch failed", field("ip", target.addr),
                         field("field", name), field("error", rows.error().message()));
      extra[name] = err_outcome(rows.error().message());
    } else {
      extra[name] = ok_outcome(MetricValue(std::move(*rows)));
    }
  }

  for (const auto& [name, text] : subnet.labels) extra[name] = ok_outcome(MetricValue(text));
}

// The identity poll proper; answers whether the run belongs to a recurring chain.
boost::asio::awaitable<bool> identify(SnmpPollContext& c, const json::Value& raw) {
  const bool manual = queue::is_manual(raw);
  auto payload = queue::read_payload<queue::SnmpPollPayload>(raw);
  if (!payload) throw Error(payload.error());
  const std::string ip = payload->ip;

  auto configs = co_await attempt(c.configs->list());
  if (!configs) {
    CORVANTIS_LOG_WARN(kHandlersTarget,
                       "failed to load discovery configs \xE2\x80\x94 proceeding without subnet-specific "
                       "credentials/enrichment OIDs",
                       field("error", configs.error().message()));
    configs.emplace();
  }
  const auto subnet = config_store::find_subnet_spec(*configs, ip);

  bool known = false;
  std::optional<SnmpCredentials> stored;
  if (const auto id = co_await c.devices->get_by_ip(ip)) {
    known = true;
    if (auto device = co_await c.devices->get(*id)) stored = device->snmp_credentials;
  }

  SnmpTarget target = snmp::device_target(ip, stored, subnet ? subnet->snmp_timeout_ms : std::nullopt,
                                          subnet ? subnet->snmp_retries : std::nullopt);

  std::optional<SnmpCredentials> found;
  if (!stored) {
    bool answered = false;
    if (subnet) {
      for (const auto& auth : subnet->credentials) {
        SnmpTarget probe = target;
        probe.auth = auth;
        probe.port = subnet->port;
        // Timeouts, reports and refused security levels all mean: try the next one.
        const auto probed = co_await attempt(c.snmp->get(probe, std::string(kSysObjectId)));
        if (!probed) continue;
        target = probe;
        SnmpCredentials credentials;
        credentials.auth = auth;
        credentials.port = subnet->port;
        found = std::move(credentials);
        answered = true;
        break;
      }
    }
    if (!answered) {
      target.auth = default_snmp_auth();
      target.port = 161;
    }
  }

  std::optional<std::map<std::string, json::Value>> extra;
  if (!known || manual) {
    extra.emplace();
    if (subnet) co_await enrich(*c.snmp, target, *subnet, *extra);
  }

  // The address's device was deleted while this run of its chain waited or ran: the chain is
  // over, and registering the address again is for the operator or a discovery run to decide.
  const bool chained = payload->recurring && !manual;
  if (chained && c.chains && c.chains->forgotten(chains::ChainKey::identity(ip))) co_return false;

  queue::DedupPayload dedup;
  dedup.ip = ip;
  dedup.facts.ip = ip;
  dedup.extra = std::move(extra);
  dedup.snmp_credentials = std::move(found);
  (void)co_await c.queue->enqueue(QueueKind::Dedup, queue::write_payload(dedup, c.cipher.get()), std::nullopt);
  // An operator's run is never part of a chain.
  co_return chained;
}

// The identity chain's interval: `identity_secs`, read now; the default when the settings
// cannot be read.
boost::asio::awaitable<std::chrono::nanoseconds> identity_interval(config_store::SettingsStore& settings) {
  std::uint64_t secs = bootstrap::PollIntervalsConfig{}.identity_secs;
  const auto intervals = co_await attempt(settings.poll_intervals());
  if (intervals) secs = intervals->identity_secs;
  co_return duration_within<std::chrono::seconds>(secs, 0, 1ULL << 40);
}

// A recurring run's end: the run carries the address's chain on unless another element of it
// is live (an offer of the chain's next poll on its way, or its sleep).
boost::asio::awaitable<void> rearm(SnmpPollContext& c, const std::string& ip, std::int64_t job_id) {
  const auto chain = chains::ChainKey::identity(ip);
  if (c.chains->claim(chain, 0, job_id) == chains::DeviceChains::Claim::Duplicate) co_return;
  const auto interval = co_await identity_interval(*c.settings);
  c.chains->rearm(chain, 0, job_id, interval);
}

}  // namespace

boost::asio::awaitable<void> run_snmp_poll_job(SnmpPollContext& c, json::Value payload) {
  const bool recurring = co_await identify(c, payload);
  if (recurring) co_await rearm(c, queue::read_payload<queue::SnmpPollPayload>(payload)->ip, 0);
}

boost::asio::awaitable<void> run_snmp_poll_job(SnmpPollContext& c, queue::Job job) {
  const auto recurring = co_await attempt(identify(c, job.payload));
  if (!recurring) {
    // The chain's job failed for good: the chain has stopped, so the address may start another.
    const bool last_attempt = job.attempts >= job.max_attempts;
    if (last_attempt)
      if (auto p = queue::read_payload<queue::SnmpPollPayload>(job.payload); p && p->recurring && !queue::is_manual(job.payload))
        c.chains->stop(chains::ChainKey::identity(p->ip), 0, job.id);
    throw recurring.error();
  }
  if (*recurring) co_await rearm(c, queue::read_payload<queue::SnmpPollPayload>(job.payload)->ip, job.id);
}

}  // namespace corvantis::discovery
