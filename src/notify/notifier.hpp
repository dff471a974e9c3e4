// The notifier: sends one notification to one channel, by e-mail (SMTP with STARTTLS), through
// the Telegram Bot API or as a signed JSON POST to a webhook. Built once at start-up
// (`new_notifier`) and shared by every `notification_dispatch` worker; it is immutable after
// construction and safe to use from any number of coroutines at once. It makes no retries of
// its own: an error goes back to the job, and the queue retries the job.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "alerts/alert.hpp"
#include "config_store/notification_channels.hpp"
#include "config_store/settings_documents.hpp"
#include "notify/address_guard.hpp"

namespace corvantis::notify {

inline constexpr std::string_view kNotifierLogTarget = "corvantis_notify::real";

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Sends the alert's notification to the channel; throws corvantis::Error with what went
  // wrong. A disabled channel is skipped with a warning and is no error.
  virtual boost::asio::awaitable<void> deliver(config_store::NotificationChannel channel,
                                               config_store::NotificationProviderConfig provider, alerts::Alert alert,
                                               alerts::NotificationTrigger trigger) = 0;
};

using NotifierHandle = std::shared_ptr<Notifier>;

struct NotifierOptions {
  // The Telegram Bot API endpoint, without a trailing slash.
  std::string telegram_api_base = "https://api.telegram.org";
  // Tests only: connect to this address for the Bot API host (a stand-in on loopback).
  std::optional<IpAddress> telegram_pinned_address;
  // How webhook host names are resolved; the system resolver when empty.
  Resolver resolver;
  // Every HTTP request (webhook, Telegram) as a whole.
  std::chrono::milliseconds http_timeout{std::chrono::seconds(30)};
  // Each SMTP step (connection, every server answer), and the whole SMTP session.
  std::chrono::milliseconds smtp_operation_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds smtp_total_timeout{std::chrono::seconds(120)};
};

// Builds the shared HTTP client (no redirects, no proxy, the HTTP time limit) and the notifier;
// throws corvantis::Error when the client cannot be built.
NotifierHandle new_notifier(boost::asio::any_io_executor executor, NotifierOptions options = {});

// Lower-case hexadecimal HMAC-SHA256 of `body` keyed with `secret`: the X-Corvantis-Signature.
std::string webhook_signature(std::string_view secret, std::string_view body);

}  // namespace corvantis::notify
