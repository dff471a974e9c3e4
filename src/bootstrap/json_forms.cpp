/*
 * Converts the storage configuration between the form the process holds and the forms the API
 * exchanges. The view and the two storage_from functions work on copies, leave their inputs
 * unchanged and validate nothing. The two routing functions are inverses, which the DomainRouting
 * binding runs before writing and after reading.
 */
#include "bootstrap/json_forms.hpp"

namespace corvantis::bootstrap {

DatabasesView databases_view(const StorageConfig& storage) {
  DatabasesView view{storage.databases, storage.default_database};
  for (auto& db : view.databases)
    if (db.password) db.password = std::string();
  return view;
}

StorageConfig storage_from_update(const StorageDatabasesUpdate& update,
                                  const StorageConfig& current) {
  StorageConfig next;
  next.databases = update.databases;
  next.default_database = update.default_database;
  next.routing = current.routing;
  for (auto& db : next.databases) {
    if (db.password && !db.password->empty()) continue;
    const DatabaseConnConfig* stored = current.find(db.name);
    // With b stored at db1:5432, an entry b for another host or port fails this test and gets no
    // password.
    const bool same_server = stored && stored->kind == db.kind && stored->host == db.host &&
                             stored->port == db.port;
    // Also turns an empty password into an unset one when nothing may be carried over.
    db.password = same_server ? stored->password : std::nullopt;
  }
  return next;
}

StorageConfig storage_from_routing(const DomainRouting& routing, const StorageConfig& current) {
  StorageConfig next = current;
  next.routing = routing;
  return next;
}

}  // namespace corvantis::bootstrap

namespace corvantis::json {

DomainRoutingFields routing_fields(const bootstrap::DomainRouting& r) {
  using D = Domain;
  // Filled by position: the order must follow the member declarations, and as all share one type,
  // a swap would still compile.
  return {r[D::Settings],      r[D::Alerts],  r[D::Devices],
          r[D::DiscoveryConfigs], r[D::DeviceMetrics], r[D::Profiles],
          r[D::Logs],          r[D::Jobs],    r[D::MaintenanceWindows],
          r[D::Notifications], r[D::Topology], r[D::GroupAlerts]};
}

bootstrap::DomainRouting routing_from_fields(const DomainRoutingFields& f) {
  using D = Domain;
  bootstrap::DomainRouting r;
  r[D::Settings] = f.settings;
  r[D::Alerts] = f.alerts;
  r[D::Devices] = f.devices;
  r[D::DiscoveryConfigs] = f.discovery_configs;
  r[D::DeviceMetrics] = f.device_metrics;
  r[D::Profiles] = f.profiles;
  r[D::Logs] = f.logs;
  r[D::Jobs] = f.jobs;
  r[D::MaintenanceWindows] = f.maintenance_windows;
  r[D::Notifications] = f.notifications;
  r[D::Topology] = f.topology;
  r[D::GroupAlerts] = f.group_alerts;
  return r;
}

}  // namespace corvantis::json
