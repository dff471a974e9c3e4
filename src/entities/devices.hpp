// Row model of the `devices` table. One row per known device: identity, applied profile, credentials and reachability.
#pragma once

#include "entities/entity.hpp"

// clang-format off
#define CORVANTIS_ENTITY_COLUMNS_DEVICES(X) \
  X(device_id, Uuid) \
  X(ip, std::string) \
  X(profile, std::optional<std::string>) \
  X(profile_version, std::optional<std::string>) \
  X(poll_generation, std::int64_t) \
  X(snmp_auth, std::optional<json::Value>) \
  X(snmp_port, std::int32_t) \
  X(ssh_auth, std::optional<json::Value>) \
  X(ssh_username, std::string) \
  X(ssh_port, std::int32_t) \
  X(ssh_host_key_fingerprint, std::optional<std::string>) \
  X(discovered_at, Timestamp) \
  X(updated_at, Timestamp) \
  X(ping_ok, std::optional<bool>) \
  X(ping_checked_at, std::optional<Timestamp>) \
  X(ping_loss_pct, std::optional<double>) \
  X(snmp_ok, std::optional<bool>) \
  X(snmp_checked_at, std::optional<Timestamp>) \
  X(enabled, bool) \
  X(ping_failing_since, std::optional<Timestamp>) \
  X(ip_sort_key, std::int64_t)
// clang-format on

namespace corvantis::entities::devices {
// The false says that the database does not generate device_id: an insert has to carry it and
// answers nullopt instead of a key. The list order fixes the Column values (device_id is 0, ip is
// 1, ip_sort_key is 20) and the order of columns in inserts and select lists. Reading goes by
// name, so a reordered list still reads older result sets correctly.
CORVANTIS_ENTITY(devices, CORVANTIS_ENTITY_COLUMNS_DEVICES, false, device_id)
CORVANTIS_ENTITY_READER_DECL(devices)
inline void primary_key_name(std::string& out) { key_column_name(0, out); }
}  // namespace corvantis::entities::devices
