// The handlers of the settings documents under "/api/settings/": a GET answers the stored
// document or its defaults (provider secrets shown as "" when set), a PUT replaces the whole
// document and attaches the masked before/after difference for the journal. Each handler
// holds the settings store handle only.
#pragma once

#include "config_store/settings_store.hpp"
#include "http/router.hpp"

namespace corvantis::web::settings_api {

using Store = config_store::SettingsStoreHandle;

http::Handler get_ping_settings(Store store);
http::Handler put_ping_settings(Store store);
http::Handler get_poll_intervals(Store store);
http::Handler put_poll_intervals(Store store);
http::Handler get_log_retention(Store store);
http::Handler put_log_retention(Store store);
http::Handler get_alert_retention(Store store);
http::Handler put_alert_retention(Store store);
http::Handler get_journal_retention(Store store);
http::Handler put_journal_retention(Store store);
http::Handler get_dead_device_retention(Store store);
http::Handler put_dead_device_retention(Store store);
http::Handler get_config_backup_settings(Store store);
http::Handler put_config_backup_settings(Store store);
http::Handler get_ai_assistant_settings(Store store);
http::Handler put_ai_assistant_settings(Store store);
http::Handler get_notification_settings(Store store);
http::Handler put_notification_settings(Store store);

}  // namespace corvantis::web::settings_api
