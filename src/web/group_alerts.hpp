// The group-alert rule endpoints: list, read, create or replace (both expressions compiled
// before anything is stored) and delete. The correlation picks changed rules up at its next
// snapshot refresh. The handlers keep no state; each is bound in the route table with the
// store it uses.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config_store/group_alert_rules.hpp"
#include "http/message.hpp"

namespace corvantis::web::group_alerts_api {

using config_store::GroupAlertRuleStoreHandle;

boost::asio::awaitable<http::Response> list_group_alert_rules(GroupAlertRuleStoreHandle rules, http::Request request);
boost::asio::awaitable<http::Response> get_group_alert_rule(GroupAlertRuleStoreHandle rules, http::Request request);
boost::asio::awaitable<http::Response> upsert_group_alert_rule(GroupAlertRuleStoreHandle rules, http::Request request);
boost::asio::awaitable<http::Response> delete_group_alert_rule(GroupAlertRuleStoreHandle rules, http::Request request);

}  // namespace corvantis::web::group_alerts_api
