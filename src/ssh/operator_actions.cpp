/*
 * Carries out one queued operator action and records how it ended. run_operator_action_job reads
 * the payload and calls execute_operator_action, which looks up the device and then runs the
 * backup or the test here, or hands the job to a function of the context. The outcome travels back
 * as a JSON object or as a reason code in ActionFailure, and turns into an exception only at the
 * handler. The result is stored before the "done" audit entry is written, so that entry is not
 * made for a result that was lost.
 */
#include "ssh/operator_actions.hpp"

#include <boost/uuid/uuid_io.hpp>

#include <fmt/format.h>

#include "core/attempt.hpp"
#include "core/durations.hpp"
#include "core/random_uuid.hpp"
#include "logging/log.hpp"

namespace corvantis::operator_actions {

using logging::field;
using queue::OperatorAction;

// The switch has no default, so a compiler can warn when an action is added and not handled. The
// return after it covers a value outside the enumeration.
std::string_view title_word(OperatorAction action) noexcept {
  switch (action) {
    case OperatorAction::Test: return "Test";
    case OperatorAction::PollNow: return "PollNow";
    case OperatorAction::Rediscover: return "Rediscover";
    case OperatorAction::Backup: return "Backup";
  }
  return "Test";
}

std::string_view json_word(OperatorAction action) noexcept {
  switch (action) {
    case OperatorAction::Test: return "test";
    case OperatorAction::PollNow: return "poll_now";
    case OperatorAction::Rediscover: return "rediscover";
    case OperatorAction::Backup: return "backup";
  }
  return "test";
}

// Sorts pointers, so the profile is neither copied nor reordered, and the stable sort keeps
// metrics of equal name in their profile order. With "b" running "show configuration" and "a"
// running "show running-config", the answer is the command of "a", whatever their order in the
// profile.
std::optional<std::string> backup_command(const ActionProfile& profile) {
  std::vector<const ProfileMetric*> by_name;
  for (const auto& m : profile.metrics) by_name.push_back(&m);
  std::stable_sort(by_name.begin(), by_name.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
  for (const auto* m : by_name) {
    if (m->kind != ProfileMetric::Kind::SshCommand || !m->enabled) continue;
    // The comparison is exact: a trailing blank or a capital letter disqualifies the metric and
    // the search goes on.
    if (m->command == "show running-config" || m->command == "show configuration") return m->command;
  }
  return std::nullopt;
}

namespace {

std::unexpected<ActionFailure> failure(std::string_view code) { return std::unexpected(ActionFailure{std::string(code)}); }

// The checks run in a fixed order and the first one that fails gives the code, so a device lacking
// both credentials and profile reports "ssh_credentials_missing". The executor is not called until
// all of them have passed.
awaitable<std::expected<json::Value, ActionFailure>> run_backup(const Context& context, const ActionDevice& device) {
  const config_store::ConfigBackupSettings settings = co_await context.settings->config_backup();
  if (!context.cipher) co_return failure("backup_key_unavailable");
  if (!device.ssh_credentials) co_return failure("ssh_credentials_missing");
  // A backup never trusts a host key on first use: the metric poll pins it first.
  if (!device.ssh_credentials->known_host_key) co_return failure("ssh_host_key_not_pinned");
  if (!device.profile) co_return failure("profile_missing");
  auto profile = context.find_profile ? context.find_profile(*device.profile) : std::nullopt;
  if (!profile) co_return failure("profile_missing");
  auto command = backup_command(*profile);
  if (!command) co_return failure("backup_command_not_configured");

  ssh::SshTarget target;
  target.ip = device.ip;
  target.port = device.ssh_credentials->port;
  target.username = device.ssh_credentials->username;
  target.auth = device.ssh_credentials->auth;
  target.known_host_key = device.ssh_credentials->known_host_key;
  // The stored number is brought into the range of one second to one day, so a setting of 0 runs
  // with 1 second.
  const auto timeout = duration_within<std::chrono::seconds>(settings.timeout_secs, 1, 86400);
  // One byte beyond the limit is enough to know the configuration is too large.
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(settings.max_size_bytes, SIZE_MAX - 1));
  auto output = co_await context.executor->run(std::move(target), *command, timeout, limit);
  if (!output) {
    // The executor's message is dropped here. The caller learns only whether the output was too
    // large or the command failed in some other way.
    co_return failure(output.error().kind == ssh::SshError::Kind::OutputTooLarge ? "backup_too_large"
                                                                                  : "backup_connection_failed");
  }
  // Measures the decoded text, which can be longer than what the device sent: an invalid byte
  // becomes the three bytes of U+FFFD, so 12 bytes with one such byte come back as 14.
  if (output->stdout_text.size() > settings.max_size_bytes) co_return failure("backup_too_large");

  json::Object result;
  // The size of the plain text, not of the encrypted value stored beside it.
  result["bytes"] = json::Value(static_cast<std::uint64_t>(output->stdout_text.size()));
  result["configuration_encrypted"] = json::Value(secret::encrypt(*context.cipher, output->stdout_text));
  co_return json::Value(std::move(result));
}

awaitable<std::expected<json::Value, ActionFailure>> run_test(const Context& context, const ActionDevice& device) {
  const config_store::PingConfig ping = co_await context.settings->ping_config();
  ping::PingOutcome outcome;
  if (context.pinger) {
    outcome = co_await context.pinger->ping(device.ip, std::chrono::milliseconds(ping.timeout_ms), ping.retries);
  }
  // An unreachable device still gets its service checks.
  json::Array services;
  bool all_ok = true;
  std::optional<ActionProfile> profile;
  // Unlike in a backup, a missing profile is no failure here; the list of services just stays
  // empty.
  if (device.profile && context.find_profile) profile = context.find_profile(*device.profile);
  if (profile && context.service_check) {
    for (const auto& check : profile->service_checks) {
      if (!check.enabled) continue;
      // Ends the whole action and discards the entries gathered so far. Disabled checks were
      // skipped above, so their targets do not matter, and a check without a target goes to the
      // device's own address.
      if (check.target && *check.target != device.ip) co_return failure("service_target_not_allowed");
      const bool ok = co_await context.service_check(check, device.ip);
      // The check has already been awaited, so an earlier failure does not keep later checks from
      // running.
      all_ok = all_ok && ok;
      json::Object entry;
      entry["name"] = json::Value(check.name);
      entry["ok"] = json::Value(ok);
      entry["reason"] = ok ? json::Value(nullptr) : json::Value("service_check_failed");
      services.push_back(json::Value(std::move(entry)));
    }
  }
  json::Object result;
  result["ok"] = json::Value(outcome.reachable && all_ok);
  result["ping_loss_pct"] = json::Value(outcome.loss_pct);
  result["ping_ok"] = json::Value(outcome.reachable);
  // Speaks of the ping alone. A reachable device with a failed check has "ok" false and "reason"
  // null, and the cause is in that check's own entry.
  result["reason"] = outcome.reachable ? json::Value(nullptr) : json::Value("device_unreachable");
  result["services"] = json::Value(std::move(services));
  co_return json::Value(std::move(result));
}

}  // namespace

awaitable<std::expected<json::Value, ActionFailure>> execute_operator_action(const Context& context,
                                                                            const queue::Job& job,
                                                                            const queue::OperatorActionPayload& payload) {
  std::optional<ActionDevice> device;
  // Keeps a failed lookup apart from a device that does not exist, as the two have different
  // codes.
  bool lookup_failed = false;
  try {
    device = co_await context.get_device(payload.device_id);
  } catch (...) {
    lookup_failed = true;
  }
  if (lookup_failed) co_return failure("device_lookup_failed");
  if (!device) co_return failure("device_not_found");
  if (!device->enabled) co_return failure("device_disabled");

  if (payload.action == OperatorAction::Backup) co_return co_await run_backup(context, *device);
  if (payload.action == OperatorAction::Test) co_return co_await run_test(context, *device);

  // Binds to the function inside the context without copying it.
  const auto& run = payload.action == OperatorAction::PollNow ? context.poll_now : context.rediscover;
  if (!run) co_return failure("action_unavailable");
  std::optional<ActionFailure> failed;
  json::Value result;
  try {
    result = co_await run(job, *device);
  } catch (ActionFailure& f) {
    // Only ActionFailure becomes a reason code; other exceptions pass on to the caller.
    failed = std::move(f);
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return result;
}

awaitable<void> record_operator_action_audit(const Context& context, const queue::OperatorActionPayload& payload,
                                             std::int64_t job_id, std::string_view status,
                                             std::optional<std::string> reason) {
  journal::JournalEntry entry;
  entry.id = random_uuid();
  entry.ts = std::chrono::system_clock::now();
  entry.username = payload.username;
  entry.domain = "devices";
  entry.action = fmt::format("Действие оператора: {}: {}", title_word(payload.action), status);
  entry.method = "WORKER";
  // The path is the route pattern with its placeholders; the device itself is named in the object
  // field.
  entry.path = std::string(kAuditPath);
  entry.object = boost::uuids::to_string(payload.device_id);
  json::Object details;
  details["action"] = json::Value(json_word(payload.action));
  details["job_id"] = json::Value(job_id);
  details["reason"] = reason ? json::Value(std::move(*reason)) : json::Value(nullptr);
  details["status"] = json::Value(status);
  entry.details = json::Value(std::move(details));

  // The call is made inside the guard: a journal may refuse before it hands back its awaitable.
  const auto appended = co_await attempt([&] { return context.journal->append(entry); });
  if (!appended) {
    CORVANTIS_LOG_WARN(kTarget, kAuditFailed, field("job_id", job_id),
                       field("error", logging::error_text(appended.error())));
  }
}

awaitable<void> run_operator_action_job(Context& context, queue::Job job) {
  auto payload = queue::read_payload<queue::OperatorActionPayload>(job.payload);
  // Thrown without an audit entry, since there is no action, device or user to put in one.
  if (!payload) throw Error("invalid_action_payload");

  auto outcome = co_await execute_operator_action(context, job, *payload);
  if (!outcome) {
    // Has to come before the throw, which ends the coroutine.
    co_await record_operator_action_audit(context, *payload, job.id, "failed", outcome.error().code);
    throw Error(outcome.error().code);
  }

  // Read before the outcome is moved into the store below. A text in "reason" wins; a null one
  // falls through to "failed_metrics", where a non-empty list gives "metric_failures" and an empty
  // one no reason.
  std::optional<std::string> reason;
  if (const auto* r = outcome->find("reason"); r && r->is_string()) {
    reason = *r->as_string();
  } else if (const auto* f = outcome->find("failed_metrics"); f && f->is_array() && !f->as_array()->empty()) {
    reason = "metric_failures";
  }

  // co_await is not allowed inside a catch block, so the flag carries the failure out to where the
  // audit entry can be awaited.
  bool stored = true;
  try {
    co_await context.queue->set_job_result(job.id, std::move(*outcome));
  } catch (...) {
    stored = false;
  }
  if (!stored) {
    co_await record_operator_action_audit(context, *payload, job.id, "failed", "action_result_store_failed");
    throw Error("action_result_store_failed");
  }
  co_await record_operator_action_audit(context, *payload, job.id, "done", std::move(reason));
}

}  // namespace corvantis::operator_actions
