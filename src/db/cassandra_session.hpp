// The Cassandra session a configured Cassandra database's connection holds. The CQL client
// (cql::Session) implements it; the connection registry only keeps it, and code that runs
// statements reaches the client's own interface. Header-only, so the CQL client implements it
// without linking the SQL drivers.
#pragma once

#include <string_view>

namespace corvantis::db {

// Shared by every user of the connection; implementations may be used from several threads
// and coroutines at once.
class CassandraSession {
 public:
  virtual ~CassandraSession() = default;
  // The "host:port" the session talks to.
  virtual std::string_view contact_point() const noexcept = 0;
};

}  // namespace corvantis::db
