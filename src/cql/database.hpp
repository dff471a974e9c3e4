// A configured Cassandra database: its address and the session the connection registry holds
// for it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bootstrap/address.hpp"
#include "bootstrap/config.hpp"
#include "cql/session.hpp"

namespace corvantis::cql {

// The credentials of an entry: both username and password set and non-empty, else none.
std::optional<Credentials> cassandra_credentials(const bootstrap::DatabaseConnConfig& entry);

// What the connection registry holds for a Cassandra database: the shared session and the
// keyspace name. The keyspace is neither created nor selected here.
struct CassandraConnection {
  std::shared_ptr<Session> session;
  std::string keyspace;
};

// Builds the session of an entry at its address (bootstrap::cassandra_config) and connects
// it. Address errors pass up unchanged; a failed
// connection is reported under "storage.databases["{name}"]: connecting to Cassandra".
boost::asio::awaitable<CassandraConnection> connect_cassandra(
    boost::asio::any_io_executor executor, bootstrap::DatabaseConnConfig entry);

}  // namespace corvantis::cql
