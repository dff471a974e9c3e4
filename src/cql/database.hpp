// A configured Cassandra database: its address and the session the connection registry holds
// for it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bootstrap/config.hpp"
#include "cql/session.hpp"

namespace corvantis::cql {

struct CassandraConfig {
  std::string contact_point;  // "{host}:{port}", port 9042 unless configured
  std::string keyspace;       // the entry's `database`, unchanged
  friend bool operator==(const CassandraConfig&, const CassandraConfig&) = default;
};

// The address of a `cassandra` entry. Reads nothing but the entry; throws corvantis::Error
// with the configuration message for a wrong kind, a missing host or a missing keyspace.
CassandraConfig cassandra_config(const bootstrap::DatabaseConnConfig& entry);

// The credentials of an entry: both username and password set and non-empty, else none.
std::optional<Credentials> cassandra_credentials(const bootstrap::DatabaseConnConfig& entry);

// What the connection registry holds for a Cassandra database: the shared session and the
// keyspace name. The keyspace is neither created nor selected here.
struct CassandraConnection {
  std::shared_ptr<Session> session;
  std::string keyspace;
};

// Builds the session of an entry and connects it. Address errors pass up unchanged; a failed
// connection is reported under "storage.databases["{name}"]: connecting to Cassandra".
boost::asio::awaitable<CassandraConnection> connect_cassandra(
    boost::asio::any_io_executor executor, const bootstrap::DatabaseConnConfig& entry);

}  // namespace corvantis::cql
