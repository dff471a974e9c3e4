// JSON forms of the storage section for the configuration API: database entries (all ten
// keys, unset as null), the domain routing (twelve keys in domain order), the databases view
// with passwords masked, the bodies of the two storage updates and the restart notice.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bootstrap/config.hpp"
#include "json/typed.hpp"

namespace corvantis::bootstrap {

// GET answer: entries in file order with every set password shown as "" (unset stays null).
struct DatabasesView {
  std::vector<DatabaseConnConfig> databases;
  std::optional<std::string> default_database;
};
DatabasesView databases_view(const StorageConfig& storage);

// PUT body for the databases.
struct StorageDatabasesUpdate {
  std::vector<DatabaseConnConfig> databases;
  std::optional<std::string> default_database;
};

struct NeedsRestart {
  bool needs_restart = true;
};

// The storage section a databases update asks for: the body's entries and default database
// with the routing of `current`. An entry whose password is unset or empty keeps the stored
// password of the entry of the same name, but only while that entry still points at the same
// server (same kind, host and port): a stored password is never sent to a new destination.
StorageConfig storage_from_update(const StorageDatabasesUpdate& update,
                                  const StorageConfig& current);
// The storage section a routing update asks for: `current` with the new routing.
StorageConfig storage_from_routing(const DomainRouting& routing, const StorageConfig& current);

}  // namespace corvantis::bootstrap

namespace corvantis::json {

template <>
struct Words<bootstrap::DbKind> {
  static constexpr std::array<std::string_view, 6> words = {
      "postgres", "mysql", "sqlite", "memory", "clickhouse", "cassandra"};
};

template <>
struct Binding<bootstrap::DatabaseConnConfig> {
  using D = bootstrap::DatabaseConnConfig;
  static constexpr std::string_view name = "DatabaseConnConfig";
  static constexpr auto fields = std::tuple{
      required("name", &D::name),
      required("kind", &D::kind),
      defaulted("host", &D::host),
      defaulted("port", &D::port),
      defaulted("database", &D::database),
      defaulted("username", &D::username),
      defaulted("password", &D::password),
      defaulted("file_path", &D::file_path),
      defaulted("pool_max_connections", &D::pool_max_connections),
      defaulted("sqlite_busy_timeout_secs", &D::sqlite_busy_timeout_secs,
                [] { return std::uint64_t{5}; }),
  };
};

// The routing's keys are the domain words; the record keeps one slot per domain.
struct DomainRoutingFields {
  std::optional<std::string> settings, alerts, devices, discovery_configs, device_metrics,
      profiles, logs, jobs, maintenance_windows, notifications, topology, group_alerts;
};

template <>
struct Binding<DomainRoutingFields> {
  using R = DomainRoutingFields;
  static constexpr std::string_view name = "DomainRouting";
  static constexpr auto fields = std::tuple{
      defaulted("settings", &R::settings),
      defaulted("alerts", &R::alerts),
      defaulted("devices", &R::devices),
      defaulted("discovery_configs", &R::discovery_configs),
      defaulted("device_metrics", &R::device_metrics),
      defaulted("profiles", &R::profiles),
      defaulted("logs", &R::logs),
      defaulted("jobs", &R::jobs),
      defaulted("maintenance_windows", &R::maintenance_windows),
      defaulted("notifications", &R::notifications),
      defaulted("topology", &R::topology),
      defaulted("group_alerts", &R::group_alerts),
  };
};

DomainRoutingFields routing_fields(const bootstrap::DomainRouting& r);
bootstrap::DomainRouting routing_from_fields(const DomainRoutingFields& f);

template <>
struct Binding<bootstrap::DomainRouting> {
  static constexpr bool custom = true;
  template <class In>
  static bootstrap::DomainRouting read(In& in) {
    return routing_from_fields(read_value<DomainRoutingFields>(in));
  }
  static void write(std::string& out, const bootstrap::DomainRouting& r) {
    write_text(out, routing_fields(r));
  }
  static Value to_value(const bootstrap::DomainRouting& r) {
    return json::to_value(routing_fields(r));
  }
};

template <>
struct Binding<bootstrap::DatabasesView> {
  using V = bootstrap::DatabasesView;
  static constexpr std::string_view name = "DatabasesView";
  static constexpr auto fields = std::tuple{
      required("databases", &V::databases),
      defaulted("default_database", &V::default_database),
  };
};

template <>
struct Binding<bootstrap::StorageDatabasesUpdate> {
  using U = bootstrap::StorageDatabasesUpdate;
  static constexpr std::string_view name = "StorageDatabasesUpdate";
  static constexpr auto fields = std::tuple{
      required("databases", &U::databases),
      // May be left out of an object, but its element is needed in the array form.
      optional("default_database", &U::default_database),
  };
};

template <>
struct Binding<bootstrap::NeedsRestart> {
  using N = bootstrap::NeedsRestart;
  static constexpr std::string_view name = "NeedsRestart";
  static constexpr auto fields = std::tuple{required("needs_restart", &N::needs_restart)};
};

}  // namespace corvantis::json
