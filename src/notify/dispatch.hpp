// The `notification_dispatch` job: delivers one alert change to one channel. It re-reads what
// may have changed since the fan-out (the channel, the alert's snooze, the provider settings)
// and hands the delivery to the notifier; a failed delivery fails the job and the queue
// retries it. One context is shared by every worker of the pool; its handles are safe for
// concurrent use.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "alerts/store.hpp"
#include "config_store/notification_channels.hpp"
#include "config_store/settings_store.hpp"
#include "notify/notifier.hpp"
#include "queue/store.hpp"

namespace corvantis::notify {

inline constexpr std::string_view kDispatchLogTarget = "corvantis_agent::notification_dispatch";

struct DispatchContext {
  config_store::NotificationChannelStoreHandle channels;
  alerts::AlertStoreHandle alerts;
  config_store::SettingsStoreHandle settings;
  NotifierHandle notifier;
};

// Delivers the payload's alert (as it was at the fan-out) unless the channel or the alert has
// been deleted, or the stored alert is snoozed now. Throws corvantis::Error to fail the job: an
// unreadable payload, a store failure (a channel secret that cannot be opened included) or a
// failed delivery.
boost::asio::awaitable<void> run_notification_dispatch_job(DispatchContext& context, queue::Job job);

}  // namespace corvantis::notify
