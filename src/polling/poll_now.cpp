/*
 * Turns an operator's request for a device into one awaited run of the metric poll job, then
 * reports from the rows that run leaves behind. The generation and profile are looked up first, so
 * a device that cannot be polled fails before a poll starts. Each step that fails throws its own
 * reason code, and the caller gets a JSON result only when all of them pass.
 */
#include "polling/poll_now.hpp"

#include <boost/uuid/uuid_io.hpp>

#include "core/attempt.hpp"

namespace corvantis::polling {

namespace {

using operator_actions::ActionFailure;

bool polled_by_hand(const profiles::MetricSpec& spec) {
  return !std::holds_alternative<profiles::MetricSpecSshCommand>(spec) && profiles::metric_enabled(spec);
}

}  // namespace

awaitable<json::Value> poll_now(MetricPollContext& context, const queue::Job& action_job,
                                const operator_actions::ActionDevice& device) {
  // The result has two layers: the outer one is empty when the lookup itself failed, the inner one
  // when the device has no generation. Hence the double dereference in the payload.
  const auto generation = co_await attempt(context.devices->poll_generation(device.id));
  if (!generation) throw ActionFailure{"device_lookup_failed"};
  if (!*generation) throw ActionFailure{"poll_generation_missing"};

  profiles::ProfileHandle profile;
  if (device.profile && context.profiles) profile = context.profiles->get(*device.profile);
  if (!profile) throw ActionFailure{"profile_missing"};
  // This reference points into the profile, so `profile` must stay alive across the awaits below.
  const auto& poll = profile->metrics.poll;
  std::uint64_t count = 0;
  for (const auto& [name, spec] : poll) count += polled_by_hand(spec) ? 1 : 0;
  if (count == 0) throw ActionFailure{"no_poll_metrics"};

  queue::Job run = action_job;
  run.queue = QueueKind::MetricPoll;
  // The action reads the poll's rows back below: its write is awaited, not handed over.
  run.turn.reset();
  json::Object payload;
  payload.emplace("device_id", json::Value(boost::uuids::to_string(device.id)));
  payload.emplace("generation", json::Value(**generation));
  payload.emplace("manual", json::Value(true));
  run.payload = json::Value(std::move(payload));
  const auto polled = co_await attempt(run_metric_poll_job(context, std::move(run)));
  if (!polled) throw ActionFailure{"poll_failed"};

  // Read only after the poll has been awaited, otherwise these would be the rows of an earlier
  // poll.
  const auto rows = co_await attempt(context.metrics->current(device.id));
  if (!rows) throw ActionFailure{"poll_result_unavailable"};

  // Failed rows of metrics the profile still polls by hand; an older error still on a row counts.
  json::Array failed;
  for (const auto& row : *rows) {
    if (!row.error) continue;
    const auto spec = poll.find(row.name);
    if (spec == poll.end() || std::holds_alternative<profiles::MetricSpecSshCommand>(spec->second)) continue;
    failed.push_back(json::Value(row.name));
  }
  json::Object result;
  result.emplace("message", json::Value("poll_completed"));
  // Counted before the poll ran, so metrics that failed are included.
  result.emplace("metric_count", json::Value(count));
  result.emplace("failed_metrics", json::Value(std::move(failed)));
  co_return json::Value(std::move(result));
}

}  // namespace corvantis::polling
