// Server addresses of configured databases: the PostgreSQL/MySQL connection URL, the
// Cassandra contact point and the ClickHouse HTTP base address. Pure functions of one entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bootstrap/config.hpp"

namespace corvantis::bootstrap {

struct CassandraConfig {
  std::string contact_point;  // "host:port", no brackets around an IPv6 host
  std::string keyspace;
  friend bool operator==(const CassandraConfig&, const CassandraConfig&) = default;
};

// "postgres://user:password@host:port/database" built by WHATWG URL rules; throws
// corvantis::Error with the entry's message ("invalid host" carries the parser's reason as
// its cause).
std::string connection_url(const DatabaseConnConfig& db);

// The server of a PostgreSQL or MySQL entry as a driver connects to it: the parts of the URL
// connection_url builds (same checks, same errors), decoded, so a driver that takes its
// parameters one by one needs no URL.
struct SqlServerAddress {
  std::string host;  // an IPv6 address without its brackets
  std::optional<std::uint16_t> port;
  std::string username;
  std::optional<std::string> password;  // none when not given or empty
  std::string database;
  friend bool operator==(const SqlServerAddress&, const SqlServerAddress&) = default;
};
SqlServerAddress sql_server_address(const DatabaseConnConfig& db);
CassandraConfig cassandra_config(const DatabaseConnConfig& db);
// "http://host:port", default port 8123.
std::string clickhouse_http_url(const DatabaseConnConfig& db);

}  // namespace corvantis::bootstrap
