#include "polling/metric_poll.hpp"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "config_store/subnet.hpp"
#include "core/attempt.hpp"
#include "core/durations.hpp"
#include "core/error.hpp"
#include "core/metric_keys.hpp"
#include "dsl/evaluators.hpp"
#include "logging/log.hpp"
#include "profiles/validation.hpp"
#include "queue/job_turn.hpp"
#include "queue/payloads.hpp"
#include "snmp/engine.hpp"
#include "snmp/table.hpp"

namespace corvantis::polling {

using logging::field;

namespace {

constexpr std::string_view kNoSshCredentials = "no SSH credentials configured for this device";

// How a run that got past the chain check ended.
struct RunEnd {
  // Set when the chain goes on after this delay; none: the chain ends here.
  std::optional<std::chrono::nanoseconds> rearm_after;
};

bool is_ssh_command(const profiles::MetricSpec& spec) {
  return std::holds_alternative<profiles::MetricSpecSshCommand>(spec);
}
bool is_table(const profiles::MetricSpec& spec) {
  const auto* d = std::get_if<profiles::MetricSpecDetailed>(&spec);
  return d != nullptr && d->columns.has_value();
}

struct DueContext {
  bool manual = false;
  std::uint64_t default_interval_secs = 15;
  const devices::MetricSettings* overrides = nullptr;
  const MetricScheduleMemory* memory = nullptr;
  Uuid device{};
  std::chrono::steady_clock::time_point monotonic_now{};
  LocalTime local{};
};

bool metric_is_due(const DueContext& c, const std::string& name, const profiles::MetricSpec& spec) {
  if (auto o = c.overrides->find(name); o != c.overrides->end()) {
    if (!o->second) return false;
  } else if (!profiles::metric_enabled(spec)) {
    return false;
  }
  if (c.manual) return !is_ssh_command(spec);

  const auto& schedule = *profiles::metric_schedule(spec);
  const auto stamp = c.memory->get(c.device, name);
  if (schedule) {
    if (std::holds_alternative<CalendarSchedule>(*schedule)) {
      if (stamp && stamp->calendar_fired == c.local.date) return false;
      return matches_calendar(*schedule, c.local.date, c.local.hour, c.local.minute);
    }
  }
  std::uint64_t interval = c.default_interval_secs;
  if (schedule) interval = std::get<PeriodicSchedule>(*schedule).interval_secs;
  if (!stamp) return true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(c.monotonic_now - stamp->last_polled).count();
  return elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= interval;
}

std::vector<std::string> keep_list(const profiles::ProfileFile& profile,
                                   const std::optional<config_store::SubnetSpec>& subnet) {
  std::vector<std::string> keep;
  for (const auto& [name, spec] : profile.metrics.poll) keep.push_back(name);
  if (subnet) {
    for (const auto& [name, spec] : subnet->oids) keep.push_back(name);
    for (const auto& [name, value] : subnet->labels) keep.push_back(name);
  }
  for (const auto& [name, spec] : profile.traps.bindings) keep.push_back("trap_" + name);
  for (const auto& [name, spec] : profile.syslog.bindings) keep.push_back("syslog_" + name);
  if (!profile.service_checks.checks.empty()) keep.emplace_back(service_checks_key());
  return keep;
}

std::set<std::string> watched_metric_names(const std::vector<config_store::TopologyRule>& rules) {
  std::set<std::string> watched;
  for (const auto& rule : rules) {
    if (!rule.enabled) continue;
    if (rule.watched_metrics) {
      watched.insert(rule.watched_metrics->begin(), rule.watched_metrics->end());
      continue;
    }
    std::vector<std::string_view> texts{rule.my_key_expression};
    if (rule.claimed_neighbors_expression) texts.emplace_back(*rule.claimed_neighbors_expression);
    if (rule.rank_expression) texts.emplace_back(*rule.rank_expression);
    auto names = dsl::collect_metric_references(texts);
    watched.insert(names.begin(), names.end());
  }
  return watched;
}

awaitable<void> prune_once(MetricPollContext& c, const Uuid& id, std::int64_t generation,
                           const profiles::ProfileFile& profile, const std::optional<config_store::SubnetSpec>& subnet) {
  if (c.pruned->holds(id, generation)) co_return;
  const auto keep = keep_list(profile, subnet);
  const auto device_id = boost::uuids::to_string(id);
  const auto retained = co_await attempt(c.metrics->retain_metrics(id, keep));
  if (!retained) {
    CORVANTIS_LOG_WARN(kHandlersTarget, "failed to prune stale metrics — will retry on the next tick",
                       field("device_id", device_id), field("error", retained.error().message()));
    co_return;
  }
  const auto pruned = co_await attempt(c.devices->prune_metric_settings(id, keep));
  if (!pruned) {
    CORVANTIS_LOG_WARN(kHandlersTarget, "failed to prune metric overrides — will retry on the next tick",
                       field("device_id", device_id), field("error", pruned.error().message()));
    co_return;
  }
  c.pruned->record(id, generation);
}

awaitable<std::optional<config_store::SubnetSpec>> device_subnet(MetricPollContext& c, const std::string& ip) {
  // Unreadable configurations count as none: the defaults of the target apply.
  const auto configs = co_await attempt(c.discovery_configs->list_shared());
  if (!configs || !*configs) co_return std::nullopt;
  co_return config_store::find_subnet_spec(**configs, ip);
}

awaitable<void> poll_ssh_metrics(MetricPollContext& c, const devices::Device& device,
                                 const std::vector<const std::pair<const std::string, profiles::MetricSpec>*>& due,
                                 devices::OutcomeMap& outcomes) {
  const auto& ip = device.facts.ip;
  if (!device.ssh_credentials) {
    for (const auto* m : due) {
      CORVANTIS_LOG_WARN(kHandlersTarget, "SSH command metric is due but this device has no SSH credentials configured",
                         field("ip", ip), field("metric", m->first));
      outcomes[m->first] = devices::PollFailure{std::string(kNoSshCredentials)};
    }
    co_return;
  }
  const auto& creds = *device.ssh_credentials;
  ssh::SshTarget target;
  target.ip = ip;
  target.port = creds.port;
  target.username = creds.username;
  target.auth = creds.auth;
  target.known_host_key = creds.known_host_key;
  for (const auto* m : due) {
    const auto& spec = std::get<profiles::MetricSpecSshCommand>(m->second);
    auto ran = co_await attempt(c.ssh->run(target, spec.command, kSshMetricTimeout));
    std::optional<std::string> failure;
    if (!ran) failure = ran.error().message();
    else if (!*ran) failure = ran->error().message;
    if (failure) {
      CORVANTIS_LOG_WARN(kHandlersTarget, "SSH command metric poll failed", field("ip", ip), field("metric", m->first),
                         field("error", *failure));
      outcomes[m->first] = devices::PollFailure{std::move(*failure)};
      continue;
    }
    ssh::SshCommandOutput& result = **ran;
    outcomes[m->first] = MetricValue(std::move(result.stdout_text));
    if (result.observed_fingerprint) {
      const auto pinned = co_await attempt(c.devices->pin_ssh_host_key(device.id, *result.observed_fingerprint));
      if (!pinned) {
        CORVANTIS_LOG_WARN(kHandlersTarget, "failed to persist newly-learned SSH host key fingerprint", field("ip", ip),
                           field("error", pinned.error().message()));
      }
      // Only the first connection of a run trusts a key it has not seen before.
      target.known_host_key = *result.observed_fingerprint;
    }
  }
}

// The payload of the jobs a poll calls for: the device's id.
json::Value follow_up_payload(const Uuid& id) {
  json::Object body;
  body["device_id"] = json::Value(boost::uuids::to_string(id));
  return json::Value(std::move(body));
}

using MetricEntry = std::pair<const std::string, profiles::MetricSpec>;

// The metrics due this run, by how they are polled.
struct DueMetrics {
  std::vector<const MetricEntry*> all, scalars, tables, ssh;
  // A due metric derives a rate or a delta from the stored sample before this one.
  bool needs_previous = false;
};

// The due metrics of the profile, by the device's overrides and the schedule memory, at the
// moments `due_context` holds.
DueMetrics due_metrics(const std::map<std::string, profiles::MetricSpec>& metrics, const DueContext& due_context) {
  DueMetrics due;
  for (const auto& entry : metrics) {
    if (!metric_is_due(due_context, entry.first, entry.second)) continue;
    due.all.push_back(&entry);
    if (is_ssh_command(entry.second)) {
      due.ssh.push_back(&entry);
      continue;
    }
    (is_table(entry.second) ? due.tables : due.scalars).push_back(&entry);
    if (const auto* d = std::get_if<profiles::MetricSpecDetailed>(&entry.second); d && d->derive) due.needs_previous = true;
  }
  return due;
}

// The device's stored samples by name, for the derived values; unreadable samples count as
// none (nothing is derived this run).
awaitable<std::map<std::string, devices::MetricView>> previous_samples(MetricPollContext& c, const Uuid& id) {
  std::map<std::string, devices::MetricView> previous;
  auto rows = co_await attempt(c.metrics->current(id));
  if (rows) {
    for (auto& row : *rows) {
      auto name = row.name;
      previous.emplace(std::move(name), std::move(row));
    }
  }
  co_return previous;
}

// The scalars in one batched GET, with the rates and deltas they derive; then each table, walked.
// Once a request has gone unanswered after all its attempts, the device is not asked again in
// this run: every metric left gets that same timeout, as its own request would have (it is
// addressed to the same agent with the same limits), without waiting through its attempts too.
awaitable<void> poll_snmp(MetricPollContext& c, const std::string& ip, const SnmpTarget& target, const DueMetrics& due,
                          const std::map<std::string, devices::MetricView>& previous, devices::OutcomeMap& outcomes) {
  const auto sampled_at = c.clocks.utc();
  std::optional<std::string> unanswered;
  if (!due.scalars.empty()) {
    std::vector<std::string> oids;
    oids.reserve(due.scalars.size());
    for (const auto* m : due.scalars) {
      if (const auto* text = std::get_if<std::string>(&m->second)) oids.push_back(*text);
      else oids.push_back(std::get<profiles::MetricSpecDetailed>(m->second).oid);
    }
    auto answers = co_await c.snmp->get_many(target, std::move(oids));
    for (std::size_t i = 0; i < due.scalars.size(); ++i) {
      const auto& name = due.scalars[i]->first;
      if (i >= answers.size()) {
        outcomes[name] = devices::PollFailure{"no answer for this OID"};
        continue;
      }
      auto& answer = answers[i];
      if (!answer) {
        if (!unanswered && snmp::is_timeout(answer.error())) unanswered = answer.error();
        CORVANTIS_LOG_WARN(kHandlersTarget, "metric poll failed", field("ip", ip), field("metric", name),
                           field("error", answer.error()));
        outcomes[name] = devices::PollFailure{std::move(answer.error())};
        continue;
      }
      auto value = snmp::snmp_value_to_metric_value(*answer);
      const auto* detailed = std::get_if<profiles::MetricSpecDetailed>(&due.scalars[i]->second);
      if (detailed && detailed->derive) {
        if (auto p = previous.find(name); p != previous.end()) {
          auto derived =
              profiles::derived_metric_value(*detailed->derive, p->second.value, p->second.polled_at, value, sampled_at);
          if (derived) outcomes[profiles::derived_metric_name(name, *detailed->derive)] = std::move(*derived);
        }
      }
      outcomes[name] = std::move(value);
    }
  }

  for (const auto* m : due.tables) {
    const auto& spec = std::get<profiles::MetricSpecDetailed>(m->second);
    std::expected<std::vector<MetricTableRow>, Error> rows;
    if (unanswered) rows = std::unexpected(Error(*unanswered));
    else rows = co_await attempt(snmp::walk_snmp_table(*c.snmp, target, spec.oid, *spec.columns));
    if (!rows) {
      if (!unanswered && snmp::is_timeout(rows.error().message())) unanswered = rows.error().message();
      CORVANTIS_LOG_WARN(kHandlersTarget, "table metric poll failed", field("ip", ip), field("metric", m->first),
                         field("error", rows.error().message()));
      outcomes[m->first] = devices::PollFailure{rows.error().message()};
    } else {
      outcomes[m->first] = MetricValue(std::move(*rows));
    }
  }
}

// Whether the poll touched a metric an enabled topology rule watches (then a recompute is due).
awaitable<bool> touches_topology(MetricPollContext& c, const devices::OutcomeMap& outcomes) {
  if (!c.topology_rules) co_return false;
  auto rules = co_await attempt(c.topology_rules->list_shared());
  if (!rules) {
    CORVANTIS_LOG_WARN(kHandlersTarget, "failed to load topology rules — skipping topology recompute trigger this tick",
                       field("error", rules.error().message()));
    co_return false;
  }
  if ((*rules)->empty()) co_return false;
  const auto watched = c.watched->of(std::move(*rules));
  for (const auto& [name, outcome] : outcomes)
    if (watched->contains(name)) co_return true;
  co_return false;
}

// A follow-up job of the poll whose failed enqueue is logged with `warning`.
queue::FollowUpJob poll_follow_up(QueueKind kind, const Uuid& id, std::string_view warning) {
  queue::FollowUpJob job;
  job.kind = kind;
  job.payload = follow_up_payload(id);
  // An evaluation reads the device's latest metrics when it runs, so one still waiting covers
  // this poll too: however slow the evaluations, at most one per device waits.
  if (kind == QueueKind::AlertEval) job.waiting_key = queue::device_dedupe_key(id);
  job.failed = [warning, device_id = boost::uuids::to_string(id)](const Error& error) {
    CORVANTIS_LOG_WARN(kHandlersTarget, warning, field("device_id", device_id), field("error", error.message()));
  };
  return job;
}

// The poll's rows, its alert evaluation and, when it touched a watched metric, a topology
// recompute: one closing write, which the queue makes one unit of work where the jobs and the
// metrics share a database (one wait for the writer). A failed part is logged and the run goes
// on; the next tick tries again.
awaitable<void> record_and_follow_up(MetricPollContext& c, const queue::Job& job, const Uuid& id,
                                     devices::OutcomeMap outcomes) {
  queue::JobTurn* turn = job.turn.get();
  queue::JobTurn::Timing reading(turn, queue::JobPart::Reads);
  const bool topology = co_await touches_topology(c, outcomes);
  reading.end();

  // Shared by the write's two forms; the store reads the outcomes where the jobs go with them
  // and takes them (a table's rows are not copied) where they are written alone.
  auto shared = std::make_shared<devices::OutcomeMap>(std::move(outcomes));
  queue::ClosingWrite write;
  write.together = [metrics = c.metrics, id, shared](const db::Database& also_on, db::Work also) {
    return metrics->record_poll_with(id, *shared, also_on, std::move(also));
  };
  write.joined = [metrics = c.metrics, id, shared](const db::Database& also_on, std::vector<db::Statement> also) {
    return metrics->record_poll_joined(id, *shared, also_on, std::move(also));
  };
  write.alone = [metrics = c.metrics, id, shared]() { return metrics->record_poll(id, std::move(*shared)); };
  write.failed = [device_id = boost::uuids::to_string(id)](const Error& error) {
    CORVANTIS_LOG_WARN(kHandlersTarget, "failed to persist metric poll — will retry on the next tick",
                       field("device_id", device_id), field("error", error.message()));
  };
  write.follow_ups.push_back(poll_follow_up(
      QueueKind::AlertEval, id, "failed to enqueue alert evaluation after metric poll — will retry on the next tick"));
  if (topology)
    write.follow_ups.push_back(poll_follow_up(
        QueueKind::TopologyRecompute, id,
        "failed to enqueue topology recompute after metric poll — will retry on the next tick"));

  // A worker's job is free for its next poll once the write is handed over (and the job's
  // completion with it); a run outside a worker waits for it.
  queue::JobTurn::Timing writing(turn, queue::JobPart::Writer);
  co_await queue::close_job(c.queue, job, std::move(write));
}

// What a run asks the device, once its reads are done.
struct Asking {
  profiles::ProfileHandle profile;  // holds the metrics `due` points into
  DueMetrics due;
  SnmpTarget target;
  std::map<std::string, devices::MetricView> previous;
};

// What the reads after the chain check found: how the chain goes on (no re-arm delay: it ends
// here), and what to ask the device, if anything is due.
struct Prepared {
  RunEnd end;
  std::optional<Asking> asking;
};

awaitable<Prepared> prepare_poll(MetricPollContext& c, const Uuid& id, std::int64_t generation, bool manual,
                                 const devices::Device* device, const devices::MetricSettings* overrides,
                                 const queue::Job& job) {
  queue::JobTurn* turn = job.turn.get();
  Prepared out;
  if (!device->profile) co_return out;
  auto profile = c.profiles->get(*device->profile);
  if (!profile) {
    CORVANTIS_LOG_WARN(kHandlersTarget, "device references a profile that no longer exists",
                       field("profile", *device->profile));
    co_return out;
  }
  const auto& metrics = profile->metrics.poll;
  if (metrics.empty()) co_return out;
  const auto& ip = device->facts.ip;

  queue::JobTurn::Timing reading(turn, queue::JobPart::Reads);
  const auto subnet = co_await device_subnet(c, ip);
  co_await prune_once(c, id, generation, *profile, subnet);
  const auto intervals = co_await c.settings->poll_intervals();
  reading.end();

  DueContext due_context;
  due_context.manual = manual;
  due_context.default_interval_secs = intervals.metric_secs;
  due_context.overrides = overrides;
  due_context.memory = c.schedule.get();
  due_context.device = id;
  due_context.monotonic_now = c.clocks.monotonic();
  due_context.local = c.clocks.local(c.clocks.utc());
  DueMetrics due = due_metrics(metrics, due_context);

  out.end = RunEnd{min_metric_interval(metrics, intervals.metric_secs)};
  if (!device->enabled || due.all.empty()) co_return out;

  // Stamped before polling: a metric that fails still counts as polled for its schedule.
  for (const auto* m : due.all) c.schedule->stamp(id, m->first, due_context.monotonic_now, due_context.local.date);

  Asking asking;
  if (due.needs_previous) {
    queue::JobTurn::Timing reading_previous(turn, queue::JobPart::Reads);
    asking.previous = co_await previous_samples(c, id);
  }
  asking.target = snmp::device_target(ip, device->snmp_credentials, subnet ? subnet->snmp_timeout_ms : std::nullopt,
                                      subnet ? subnet->snmp_retries : std::nullopt);
  asking.due = std::move(due);
  asking.profile = std::move(profile);
  out.asking = std::move(asking);
  co_return out;
}

// Where the chain goes after a run that got past its check: on after the delay, or over; after
// a failure, run again while the queue has attempts left, else over.
void chain_after_run(MetricPollContext& c, const queue::Job& job, const chains::ChainKey& chain,
                     std::int64_t generation, bool manual, const std::expected<RunEnd, Error>& end) {
  if (manual) return;
  if (!end) {
    if (job.attempts >= job.max_attempts) c.chains->stop(chain, generation, job.id);
    else c.chains->release(chain, generation, job.id);
    return;
  }
  if (end->rearm_after) c.chains->rearm(chain, generation, job.id, *end->rearm_after);
  else c.chains->stop(chain, generation, job.id);
}

// The device's answers, their write and the chain's next step: the part of a run that waits on
// the network, which a worker hands over (a device that stops answering keeps it waiting for
// its timeouts). `device` is the row read at the chain check.
awaitable<void> ask_and_record(MetricPollContext& c, queue::Job job, Uuid id, std::int64_t generation, bool manual,
                               devices::Device device, RunEnd end, Asking asking) {
  const auto chain = chains::ChainKey::metric(id);
  auto asked = co_await attempt([&]() -> awaitable<RunEnd> {
    queue::JobTurn::Timing polling(job.turn.get(), queue::JobPart::Snmp);
    devices::OutcomeMap outcomes;
    co_await poll_snmp(c, device.facts.ip, asking.target, asking.due, asking.previous, outcomes);
    if (!asking.due.ssh.empty()) co_await poll_ssh_metrics(c, device, asking.due.ssh, outcomes);
    polling.end();
    co_await record_and_follow_up(c, job, id, std::move(outcomes));
    co_return end;
  });
  chain_after_run(c, job, chain, generation, manual, asked);
  if (!asked) throw asked.error();
}

}  // namespace

std::shared_ptr<const std::set<std::string>> WatchedMetrics::of(
    std::shared_ptr<const std::vector<config_store::TopologyRule>> rules) {
  {
    std::lock_guard lock(mutex_);
    if (rules == rules_) return watched_;
  }
  // Worked out outside the lock: the expressions are parsed, which takes a while.
  auto watched = std::make_shared<const std::set<std::string>>(watched_metric_names(*rules));
  std::lock_guard lock(mutex_);
  rules_ = std::move(rules);
  watched_ = watched;
  return watched;
}

std::chrono::nanoseconds min_metric_interval(const std::map<std::string, profiles::MetricSpec>& metrics,
                                             std::uint64_t default_interval_secs) {
  std::optional<std::uint64_t> smallest;
  for (const auto& [name, spec] : metrics) {
    std::uint64_t secs = default_interval_secs;
    if (const auto& schedule = *profiles::metric_schedule(spec); schedule) {
      if (const auto* periodic = std::get_if<PeriodicSchedule>(&*schedule)) secs = periodic->interval_secs;
    }
    if (!smallest || secs < *smallest) smallest = secs;
  }
  // Far beyond any real interval; keeps the jitter's sum within the duration's range.
  constexpr std::uint64_t kMaxSecs = std::uint64_t{1} << 32;
  return duration_within<std::chrono::seconds>(smallest.value_or(default_interval_secs), 0, kMaxSecs);
}

awaitable<void> run_metric_poll_job(MetricPollContext& c, queue::Job job) {
  const bool manual = queue::is_manual(job.payload);
  auto payload = queue::read_payload<queue::MetricPollPayload>(job.payload);
  if (!payload) throw Error(std::move(payload.error()));
  const Uuid id = payload->device_id;
  const auto generation = static_cast<std::int64_t>(payload->generation);
  const auto chain = chains::ChainKey::metric(id);

  // The device is read with its generation and its overrides: the chain check and the poll see
  // one row.
  queue::JobTurn::Timing reading(job.turn.get(), queue::JobPart::Reads);
  auto read = co_await attempt(c.devices->get_for_poll(id));
  reading.end();
  if (!read) {
    // After the last attempt the queue gives the job up, and with it the chain.
    if (!manual && job.attempts >= job.max_attempts) c.chains->stop(chain, generation, job.id);
    throw read.error();
  }
  std::optional<devices::DeviceForPoll>& stored = *read;
  if (!stored) {
    if (!manual) c.chains->forget(chain);
    co_return;
  }
  if (stored->poll_generation != generation) {
    // A chain of an earlier generation ends here; the device's current chain is not touched.
    if (!manual) c.chains->retire(chain, generation);
    co_return;
  }
  if (!manual && c.chains->claim(chain, generation, job.id) == chains::DeviceChains::Claim::Duplicate) co_return;

  auto prepared =
      co_await attempt(prepare_poll(c, id, generation, manual, &stored->device, &stored->metric_settings, job));
  if (!prepared) {
    chain_after_run(c, job, chain, generation, manual, std::unexpected(prepared.error()));
    throw prepared.error();
  }
  if (!prepared->asking) {
    chain_after_run(c, job, chain, generation, manual, prepared->end);
    co_return;
  }
  // The rest waits on the device: a worker goes on to its next job meanwhile.
  auto rest = ask_and_record(c, job, id, generation, manual, std::move(stored->device), prepared->end,
                             std::move(*prepared->asking));
  co_await queue::hand_over(c.queue, job, std::move(rest));
}

}  // namespace corvantis::polling
