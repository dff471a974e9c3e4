#include "bootstrap/address.hpp"

#include "bootstrap/url.hpp"
#include "core/error.hpp"
#include "core/percent.hpp"

namespace corvantis::bootstrap {

namespace {

std::string prefix(const DatabaseConnConfig& db) {
  return "storage.databases[\"" + db.name + "\"]: ";
}

// Present and non-empty.
const std::string* given(const std::optional<std::string>& v) noexcept {
  return v && !v->empty() ? &*v : nullptr;
}

NonSpecialUrl build_url(const DatabaseConnConfig& db) {
  std::string_view scheme;
  if (db.kind == DbKind::Postgres)
    scheme = "postgres";
  else if (db.kind == DbKind::MySql)
    scheme = "mysql";
  else
    throw Error(prefix(db) + "connection_url is only meaningful for postgres/mysql, not " +
                std::string(display_name(db.kind)));
  const auto required = [&](std::string_view key) {
    return Error(prefix(db) + "\"" + std::string(key) + "\" is required for kind = \"" +
                 std::string(display_name(db.kind)) + "\"");
  };
  const std::string* host = given(db.host);
  if (!host) throw required("host");
  const std::string* database = given(db.database);
  if (!database) throw required("database");
  const std::string* username = given(db.username);
  if (!username) throw required("username");

  auto url = NonSpecialUrl::parse(std::string(scheme) + "://" + *host);
  if (!url) throw Error(std::vector<std::string>{prefix(db) + "invalid host", url.error()});
  if (!url->set_username(*username)) throw Error(prefix(db) + "invalid username");
  if (const std::string* password = given(db.password))
    if (!url->set_password(*password)) throw Error(prefix(db) + "invalid password");
  if (db.port && !url->set_port(*db.port)) throw Error(prefix(db) + "invalid port");
  url->set_path("/" + *database);
  return *url;
}

}  // namespace

std::string connection_url(const DatabaseConnConfig& db) { return build_url(db).serialize(); }

SqlServerAddress sql_server_address(const DatabaseConnConfig& db) {
  const NonSpecialUrl url = build_url(db);
  SqlServerAddress a;
  std::string_view host = url.host();
  if (host.starts_with('[') && host.ends_with(']')) {
    a.host = std::string(host.substr(1, host.size() - 2));
  } else {
    a.host = text::percent_decode(host);
  }
  a.port = url.port();
  a.username = text::percent_decode(url.username());
  if (!url.password().empty()) a.password = text::percent_decode(url.password());
  a.database = text::percent_decode(std::string_view(url.pathname()).substr(1));
  return a;
}

CassandraConfig cassandra_config(const DatabaseConnConfig& db) {
  if (db.kind != DbKind::Cassandra)
    throw Error(prefix(db) + "cassandra_config is only meaningful for kind = \"cassandra\", not " +
                std::string(display_name(db.kind)));
  const std::string* host = given(db.host);
  if (!host) throw Error(prefix(db) + "\"host\" is required for kind = \"cassandra\"");
  const std::string* keyspace = given(db.database);
  if (!keyspace)
    throw Error(prefix(db) + "\"database\" (keyspace) is required for kind = \"cassandra\"");
  return {*host + ":" + std::to_string(db.port.value_or(9042)), *keyspace};
}

std::string clickhouse_http_url(const DatabaseConnConfig& db) {
  if (db.kind != DbKind::ClickHouse)
    throw Error(prefix(db) +
                "clickhouse_http_url is only meaningful for kind = \"clickhouse\", not " +
                std::string(display_name(db.kind)));
  const std::string* host = given(db.host);
  if (!host) throw Error(prefix(db) + "\"host\" is required for kind = \"clickhouse\"");
  return "http://" + *host + ":" + std::to_string(db.port.value_or(8123));
}

}  // namespace corvantis::bootstrap
