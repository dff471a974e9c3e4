// The Cassandra schema of the two domains that may live there: device metrics and alerts.
// Start-up runs these at every start for each domain routed to Cassandra; every statement is
// idempotent, so an existing schema is left as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cql/session.hpp"

namespace corvantis::cql {

// "CREATE KEYSPACE IF NOT EXISTS {keyspace} WITH replication = {...}"; the name is validated
// first, since it comes from the configuration file and is placed into the statement.
std::string keyspace_statement(std::string_view keyspace);

// The statements after the keyspace selection, in the order they are sent.
const std::vector<std::string>& metric_schema_statements();
const std::vector<std::string>& alert_schema_statements();

// Keyspace statement, keyspace selection, then the statements above, each awaited before the
// next, each unprepared, without values and without paging. The first failure stops the
// schema and is thrown under "ensuring Cassandra schema for the device_metrics domain" or
// "... for the alerts domain".
boost::asio::awaitable<void> ensure_metric_schema(Session& session, std::string keyspace);
boost::asio::awaitable<void> ensure_alert_schema(Session& session, std::string keyspace);

}  // namespace corvantis::cql
