// Locating, reading and validating the configuration file.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bootstrap/address.hpp"
#include "bootstrap/config.hpp"
#include "bootstrap/file_io.hpp"
#include "core/error.hpp"
#include "core/text.hpp"

namespace corvantis::bootstrap {

std::string config_path() {
  if (const char* env = std::getenv("CONFIG_FILE"); env && text::is_valid_utf8(env)) return env;
  return "config.toml";
}

Config Config::load() { return load_from_path(config_path()); }

Config Config::load_from_path(const std::string& path) {
  Config config;
  auto read = detail::read_text_file(path);
  if (!read) throw Error("reading " + path + ": " + read.error());
  if (*read) {
    try {
      config = parse_toml(**read);
    } catch (const Error& e) {
      throw Error(path + ": " + e.message());
    }
  }
  config.validate();
  return config;
}

namespace {

void validate_database(const DatabaseConnConfig& db) {
  switch (db.kind) {
    case DbKind::Sqlite:
      if (!db.file_path)
        throw Error("storage.databases[\"" + db.name +
                    "\"]: kind = \"sqlite\" requires \"file_path\" to be set");
      break;
    case DbKind::Postgres:
    case DbKind::MySql: (void)connection_url(db); break;
    case DbKind::Cassandra: (void)cassandra_config(db); break;
    case DbKind::ClickHouse: (void)clickhouse_http_url(db); break;
    case DbKind::Memory: break;
  }
}

void validate_allow_list(std::string_view section, const std::vector<std::string>& entries) {
  for (const auto& entry : entries)
    if (!parse_allowed_source(entry))
      throw Error(std::string(section) + ".allowed_sources: " +
                  invalid_allowed_source_message(entry));
}

}  // namespace

void Config::validate() const {
  const auto& dbs = storage.databases;
  for (std::size_t i = 0; i < dbs.size(); ++i) {
    const auto& db = dbs[i];
    if (db.name.empty())
      throw Error("storage.databases: every entry needs a non-empty \"name\"");
    for (std::size_t j = 0; j < i; ++j)
      if (dbs[j].name == db.name)
        throw Error("storage.databases: duplicate name \"" + db.name +
                    "\" — names must be unique");
    validate_database(db);
  }
  if (!dbs.empty() && !storage.default_database)
    throw Error(
        "storage.databases is non-empty but storage.default_database is not set — every "
        "domain needs somewhere to fall back to");
  if (storage.default_database && !storage.find(*storage.default_database))
    throw Error("storage.default_database = \"" + *storage.default_database +
                "\" does not match any entry in storage.databases");
  for (const auto domain : kAllDomains)
    if (const auto& routed = storage.routing[domain]; routed && !storage.find(*routed))
      throw Error("storage.routing references unknown database \"" + *routed +
                  "\" — not present in storage.databases");
  for (const auto domain : kAllDomains) {
    const auto name = storage.resolve(domain);
    if (!name) continue;
    const auto* db = storage.find(*name);
    if (!db) continue;
    const std::string head = "storage.routing." + std::string(as_str(domain)) + " resolves to \"" +
                             db->name + "\" ";
    if (db->kind == DbKind::Cassandra && domain != Domain::DeviceMetrics &&
        domain != Domain::Alerts)
      throw Error(head +
                  "(kind = \"cassandra\") — only the \"device_metrics\"/\"alerts\" domains may "
                  "use a Cassandra-backed database");
    if (db->kind == DbKind::ClickHouse && domain != Domain::Logs)
      throw Error(head +
                  "(kind = \"clickhouse\") — only the \"logs\" domain may use a "
                  "ClickHouse-backed database");
  }
  validate_allow_list("snmp_trap", snmp_trap.allowed_sources);
  validate_allow_list("syslog", syslog.allowed_sources);
}

AllowList parse_allowed_sources(const std::vector<std::string>& entries) {
  AllowList list;
  list.reserve(entries.size());
  for (const auto& entry : entries) {
    auto net = parse_allowed_source(entry);
    if (!net) throw Error(invalid_allowed_source_message(entry));
    list.push_back(*net);
  }
  return list;
}

AllowList SnmpTrapConfig::parse_allowed_sources() const {
  return bootstrap::parse_allowed_sources(allowed_sources);
}

AllowList SyslogConfig::parse_allowed_sources() const {
  return bootstrap::parse_allowed_sources(allowed_sources);
}

}  // namespace corvantis::bootstrap
