// Maintenance windows: periods during which alert evaluation skips the devices a window covers
// (by id, subnet or profile), kept one row per window in `maintenance_windows`. The store keeps
// no cache, so an edit applies at the next evaluation; the coverage and activity tests are pure
// functions over the listed windows and a given "now".
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "config_store/json_columns.hpp"
#include "db/sql.hpp"
#include "entities/maintenance_windows.hpp"
#include "entities/row_store.hpp"

namespace corvantis::config_store {

struct MaintenanceWindow {
  Uuid id{};
  std::string name;
  // A disabled window never applies.
  bool enabled = true;
  // Both bounds are instants of the window (inclusive).
  std::chrono::system_clock::time_point starts_at{};
  std::chrono::system_clock::time_point ends_at{};
  std::vector<SubnetTarget> subnets;
  std::vector<std::string> profiles;
  std::vector<Uuid> device_ids;

  // Whether the window names the device: listed by id, or (inside one of the subnets when
  // subnets are given, and of one of the profiles when profiles are given). A window listing
  // nothing covers no device. Subnets with bad texts are passed over and an address that is
  // not a dotted quad (IPv6 included) lies in no subnet; never fails. Enabled and time
  // bounds are not looked at here.
  bool covers(std::string_view device_ip, const std::optional<std::string>& profile_name,
              const Uuid& device_id) const;

  friend bool operator==(const MaintenanceWindow&, const MaintenanceWindow&) = default;
};

// True when an enabled window whose bounds hold `now` (both inclusive, full precision) covers
// the device; windows are tried in order and the first match ends the scan.
bool maintenance_active(std::span<const MaintenanceWindow> windows, std::string_view device_ip,
                        const std::optional<std::string>& profile_name, const Uuid& device_id,
                        std::chrono::system_clock::time_point now);

// The check the configuration API applies to each subnet of a window or notification rule
// before saving it: `ip` a dotted quad, `mask` a dotted quad of contiguous leading ones. The
// address need not be the network address. The error is the text answered to the operator:
// "invalid ip '…': …", "invalid subnet mask '…': …" or "invalid subnet mask '…': bits are not
// a contiguous run of 1s followed by 0s".
std::expected<void, std::string> validate_subnet_target(const SubnetTarget& subnet);

// A row as read by the row model, as a window; fails (corvantis::Error with the JSON reader's
// message) on the first list column that does not read, in the order subnets, profiles,
// device ids. `created_at` and `updated_at` are not part of the window.
MaintenanceWindow window_from_row(const entities::maintenance_windows::Record& row);

// Operations fail with corvantis::Error carrying the database's or the JSON reader's message
// unchanged; nothing is retried or logged here.
class MaintenanceWindowStore {
 public:
  virtual ~MaintenanceWindowStore() = default;
  // Every stored window in the database's order; one unreadable row fails the whole list.
  virtual db::awaitable<std::vector<MaintenanceWindow>> list() = 0;
  // The answer of `list`, shared and immutable: a caching store hands out its kept answer
  // without copying it.
  virtual db::awaitable<std::shared_ptr<const std::vector<MaintenanceWindow>>> list_shared();
  virtual db::awaitable<std::optional<MaintenanceWindow>> get(Uuid id) = 0;
  // Inserts the window or replaces every field of the stored one with the same id; the first
  // save's created_at is kept.
  virtual db::awaitable<void> save(MaintenanceWindow window) = 0;
  // Succeeds whether or not such a window exists.
  virtual db::awaitable<void> remove(Uuid id) = 0;
};

using MaintenanceWindowStoreHandle = std::shared_ptr<MaintenanceWindowStore>;

class SqlMaintenanceWindowStore final : public MaintenanceWindowStore {
 public:
  explicit SqlMaintenanceWindowStore(db::Database db) : rows_(std::move(db)) {}
  static std::shared_ptr<SqlMaintenanceWindowStore> create(db::Database db) {
    return std::make_shared<SqlMaintenanceWindowStore>(std::move(db));
  }

  db::awaitable<std::vector<MaintenanceWindow>> list() override;
  db::awaitable<std::optional<MaintenanceWindow>> get(Uuid id) override;
  db::awaitable<void> save(MaintenanceWindow window) override;
  db::awaitable<void> remove(Uuid id) override;

 private:
  entities::SqlRowStore<entities::maintenance_windows::Entity> rows_;
};

}  // namespace corvantis::config_store
