/*
 * Turns a database entry of the configuration into a connected Cassandra session paired with its
 * keyspace name. The address is worked out before the session is created, so an error there comes
 * before a connection is tried.
 */
#include "cql/database.hpp"

#include <fmt/format.h>

#include "core/attempt.hpp"
#include "core/error.hpp"

namespace corvantis::cql {

namespace {
bool present(const std::optional<std::string>& v) { return v && !v->empty(); }
}  // namespace

std::optional<Credentials> cassandra_credentials(const bootstrap::DatabaseConnConfig& entry) {
  if (!present(entry.username) || !present(entry.password)) return std::nullopt;
  return Credentials{*entry.username, *entry.password};
}

boost::asio::awaitable<CassandraConnection> connect_cassandra(
    boost::asio::any_io_executor executor, bootstrap::DatabaseConnConfig entry) {
  auto address = bootstrap::cassandra_config(entry);
  auto session = Session::create(
      executor, SessionOptions{address.contact_point, cassandra_credentials(entry)});
  // attempt hands a failure back as a value, so the entry's name can be added before it is thrown
  // on.
  auto connected = co_await corvantis::attempt(session->connect());
  if (!connected) {
    throw std::move(connected.error())
        .context(fmt::format("storage.databases[\"{}\"]: connecting to Cassandra", entry.name));
  }
  co_return CassandraConnection{std::move(session), std::move(address.keyspace)};
}

}  // namespace corvantis::cql
