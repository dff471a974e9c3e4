// The notification fan-out: turns one alert change into one `notification_dispatch` job per
// enabled channel of every user the applicable rules name (directly, through a role, or through
// the escalation level the alert has reached). It never fails its caller: every problem is
// logged and ends or narrows the fan-out. It keeps no state; each call reads rules, users and
// channels afresh, so edits take effect at the next alert change. Safe to call concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "alerts/alert.hpp"
#include "auth/store.hpp"
#include "config_store/notification_channels.hpp"
#include "config_store/notification_rules.hpp"
#include "core/attempt.hpp"
#include "core/error.hpp"
#include "logging/log.hpp"
#include "queue/store.hpp"

namespace corvantis::notify {

inline constexpr std::string_view kFanOutLogTarget = "corvantis_agent::handlers";

struct FanOutInput {
  config_store::NotificationRuleStoreHandle rules;
  auth::AuthStoreHandle auth;
  config_store::NotificationChannelStoreHandle channels;
  std::shared_ptr<queue::QueueProducer> queue;
  alerts::Alert alert;
  alerts::NotificationTrigger trigger = alerts::NotificationTrigger::Activated;
  // The device's profile; none when it has none (and for the group-alert sweep).
  std::optional<std::string> profile;
  // The time of the change, for the rules' days and hours.
  std::chrono::system_clock::time_point now{};
};

// Enqueues the jobs; never throws.
boost::asio::awaitable<void> fan_out_notifications(FanOutInput input);

// The enabled rules that allow the trigger and match the alert, in list order.
std::vector<config_store::NotificationRule> select_notification_rules(
    const std::vector<config_store::NotificationRule>& rules, alerts::NotificationTrigger trigger,
    const alerts::Alert& alert, const std::optional<std::string>& profile,
    std::chrono::system_clock::time_point now);

namespace detail {
// The error's messages joined with ": ", outermost first.
std::string error_text(const Error& e);
void log_retry(std::string_view label, int attempt, long delay_ms, std::string_view error);
}

// Runs `read` up to three times, waiting 50 ms after the first failure and 100 ms after the
// second (each failure logged with its attempt); the last error is thrown wrapped in
// "{label} read failed after 3 attempts".
template <class Read>
auto read_with_retry(std::string_view label, Read read) -> decltype(read()) {
  constexpr int kAttempts = 3;
  long delay_ms = 50;
  for (int attempt = 1;; ++attempt) {
    auto result = co_await corvantis::attempt([&] { return read(); });
    if (result) co_return std::move(*result);
    if (attempt == kAttempts)
      throw std::move(result.error()).context(std::string(label) + " read failed after " + std::to_string(kAttempts) +
                                              " attempts");
    detail::log_retry(label, attempt, delay_ms, detail::error_text(result.error()));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(delay_ms));
    co_await timer.async_wait(boost::asio::use_awaitable);
    delay_ms *= 2;
  }
}

}  // namespace corvantis::notify
