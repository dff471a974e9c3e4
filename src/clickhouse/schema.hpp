// The ClickHouse schema of the logs domain, created at every start when logs are routed there.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "clickhouse/client.hpp"

namespace corvantis::clickhouse {

const std::string& logs_table_statement();

// Sends the `logs` table statement and reads the whole answer; a failure is thrown under
// "ensuring ClickHouse schema for the logs domain".
boost::asio::awaitable<void> ensure_log_schema(Client& client);

}  // namespace corvantis::clickhouse
