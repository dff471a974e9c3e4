/*
 * Runs one queued delivery: the payload is parsed, the channel and the stored alert are looked up,
 * and only then are the provider settings read and the notifier called. Each early return ends the
 * job as a success with nothing sent.
 */
#include "notify/dispatch.hpp"

#include "core/error.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"
#include "queue/payloads.hpp"

namespace corvantis::notify {

boost::asio::awaitable<void> run_notification_dispatch_job(DispatchContext& context, queue::Job job) {
  auto payload = queue::read_payload<queue::NotificationDispatchPayload>(job.payload);
  if (!payload) throw Error(payload.error());

  auto channel = co_await context.channels->get(payload->channel_id);
  if (!channel) co_return;  // deleted since the fan-out

  auto stored = co_await context.alerts->get_alert(payload->alert_id);
  if (!stored) co_return;  // deleted since the fan-out
  if (stored->is_snoozed(std::chrono::system_clock::now())) {
    CORVANTIS_LOG_INFO(kDispatchLogTarget, "notification skipped because alert is snoozed",
                       logging::field("alert_id", json::format_uuid(payload->alert_id)));
    co_return;
  }

  auto provider = co_await context.settings->notification_provider();
  // The stored alert served only the checks above; what is sent is the payload's own copy.
  co_await context.notifier->deliver(std::move(*channel), std::move(provider), std::move(payload->alert),
                                     payload->trigger);
}

}  // namespace corvantis::notify
