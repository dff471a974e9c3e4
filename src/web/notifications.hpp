// The notification configuration endpoints: each user's own channels and an administrator's
// view of anyone's, the notification rules with the users and roles they can name, and the
// maintenance windows. Secrets are never answered: a channel's secret reads "" when set and
// null when absent, in lists and save answers alike.
//
// Each handler takes the shared handles it uses by value and keeps no state; any number may run
// at once. The ownership check of a channel write and the write itself are separate store calls,
// so of two concurrent writes of one channel the later one wins.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "auth/store.hpp"
#include "config_store/maintenance_windows.hpp"
#include "config_store/notification_channels.hpp"
#include "config_store/notification_rules.hpp"
#include "http/message.hpp"

namespace corvantis::web::notifications_api {

struct NotificationApi {
  auth::AuthStoreHandle auth;
  config_store::NotificationChannelStoreHandle channels;
  config_store::NotificationRuleStoreHandle rules;
  config_store::MaintenanceWindowStoreHandle windows;
};

using Handler = boost::asio::awaitable<http::Response> (*)(NotificationApi, http::Request);

boost::asio::awaitable<http::Response> list_my_notification_channels(NotificationApi api, http::Request request);
boost::asio::awaitable<http::Response> save_my_notification_channel(NotificationApi api, http::Request request);
boost::asio::awaitable<http::Response> delete_my_notification_channel(NotificationApi api, http::Request request);
boost::asio::awaitable<http::Response> list_user_notification_channels(NotificationApi api, http::Request request);
boost::asio::awaitable<http::Response> save_user_notification_channel(NotificationApi api, http::Request request);
boost::asio::awaitable<http::Response> delete_user_notification_channel(NotificationApi api, http::Request request);

boost::asio::awaitable<http::Response> list_notification_rules(NotificationApi api, http::Request request);
boost::asio::awaitable<http::Response> get_notification_rule(NotificationApi api, http::Request request);
boost::asio::awaitable<http::Response> upsert_notification_rule(NotificationApi api, http::Request request);
boost::asio::awaitable<http::Response> delete_notification_rule(NotificationApi api, http::Request request);
boost::asio::awaitable<http::Response> list_notification_recipients(NotificationApi api, http::Request request);
boost::asio::awaitable<http::Response> list_recipient_roles(NotificationApi api, http::Request request);

boost::asio::awaitable<http::Response> list_maintenance_windows(NotificationApi api, http::Request request);
boost::asio::awaitable<http::Response> get_maintenance_window(NotificationApi api, http::Request request);
boost::asio::awaitable<http::Response> create_maintenance_window(NotificationApi api, http::Request request);
boost::asio::awaitable<http::Response> delete_maintenance_window(NotificationApi api, http::Request request);

}  // namespace corvantis::web::notifications_api
