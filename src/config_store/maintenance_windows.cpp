/*
 * Decides whether a device is under maintenance at a given time, and loads and saves the windows
 * that decision needs. Rows become windows through window_from_row, which turns unreadable JSON
 * columns into exceptions; maintenance_active then filters the loaded windows by flag and time
 * before asking each one whether it covers the device. Saving goes the other way, through one
 * upsert that inserts or replaces a whole window.
 */
#include "config_store/maintenance_windows.hpp"

#include <algorithm>
#include <array>

#include "config_store/subnet.hpp"

namespace corvantis::config_store {

namespace ent = entities::maintenance_windows;

// ---- coverage ------------------------------------------------------------------------------------

bool MaintenanceWindow::covers(std::string_view device_ip, const std::optional<std::string>& profile_name,
                               const Uuid& device_id) const {
  // Tested before the address is parsed, so a device listed by id is covered even when its address
  // is IPv6 or malformed.
  if (std::find(device_ids.begin(), device_ids.end(), device_id) != device_ids.end()) return true;
  // Without this line both filters below would be skipped and a window listing nothing would cover
  // every device.
  if (subnets.empty() && profiles.empty()) return false;
  if (!subnets.empty()) {
    auto address = parse_ipv4_strict(device_ip);
    // With subnets given, an unreadable address settles the answer, even if the profile would
    // match.
    if (!address) return false;
    bool inside = false;
    for (const auto& subnet : subnets) {
      // A subnet with bad texts is an operator's typo in one entry: it must not void the others.
      auto contained = subnet_contains(*address, subnet.ip, subnet.mask);
      if (contained && *contained) {
        inside = true;
        break;
      }
    }
    if (!inside) return false;
  }
  if (!profiles.empty()) {
    // A device without a profile cannot meet a profile condition, though it passes when the window
    // lists no profiles.
    if (!profile_name) return false;
    if (std::find(profiles.begin(), profiles.end(), *profile_name) == profiles.end()) return false;
  }
  return true;
}

bool maintenance_active(std::span<const MaintenanceWindow> windows, std::string_view device_ip,
                        const std::optional<std::string>& profile_name, const Uuid& device_id,
                        std::chrono::system_clock::time_point now) {
  for (const auto& w : windows) {
    if (!w.enabled) continue;
    // Strict comparisons keep both end instants inside the window. If the bounds are reversed, any
    // time at or after starts_at is already past ends_at, so the window never applies.
    if (w.starts_at > now || w.ends_at < now) continue;
    if (w.covers(device_ip, profile_name, device_id)) return true;
  }
  return false;
}

std::expected<void, std::string> validate_subnet_target(const SubnetTarget& subnet) {
  // The address is checked first, so a subnet with two bad texts reports only the address.
  if (auto bad_ip = subnet_target_ip_error(subnet.ip)) return std::unexpected(std::move(*bad_ip));
  if (auto bad_mask = subnet_mask_error(subnet.mask)) return std::unexpected(std::move(*bad_mask));
  return {};
}

// ---- rows ----------------------------------------------------------------------------------------

namespace {

template <class T>
std::vector<T> read_column(const json::Value& stored) {
  auto list = read_list_column<T>(stored);
  // Turns the returned read error into a thrown Error, so a row with one bad column yields no
  // window at all.
  if (!list) throw Error(list.error().to_string());
  return std::move(*list);
}

}  // namespace

MaintenanceWindow window_from_row(const ent::Record& row) {
  MaintenanceWindow w;
  w.id = row.id;
  w.name = row.name;
  w.enabled = row.enabled;
  w.starts_at = row.starts_at;
  w.ends_at = row.ends_at;
  w.subnets = read_column<SubnetTarget>(row.subnets);
  w.profiles = read_column<std::string>(row.profiles);
  w.device_ids = read_column<Uuid>(row.device_ids);
  return w;
}

// ---- SQL -----------------------------------------------------------------------------------------

db::awaitable<std::vector<MaintenanceWindow>> SqlMaintenanceWindowStore::list() {
  auto records = co_await rows_.list();
  std::vector<MaintenanceWindow> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(window_from_row(r));
  co_return out;
}

db::awaitable<std::optional<MaintenanceWindow>> SqlMaintenanceWindowStore::get(Uuid id) {
  auto record = co_await rows_.get(id);
  std::optional<MaintenanceWindow> out;
  if (record) out = window_from_row(*record);
  co_return out;
}

namespace {
// created_at is left out of the update so the first save's time stays.
constexpr std::array<ent::Column, 8> kWindowColumnsUpdated{ent::Column::name,     ent::Column::enabled,    ent::Column::starts_at,
                                              ent::Column::ends_at,  ent::Column::subnets,    ent::Column::profiles,
                                              ent::Column::device_ids, ent::Column::updated_at};
}  // namespace

db::awaitable<void> SqlMaintenanceWindowStore::save(MaintenanceWindow window) {
  // Read once, so that a new row gets equal created_at and updated_at.
  const auto now = std::chrono::system_clock::now();
  ent::Record r;
  r.id = window.id;
  r.name = std::move(window.name);
  r.enabled = window.enabled;
  r.starts_at = window.starts_at;
  r.ends_at = window.ends_at;
  r.subnets = list_column_value(window.subnets);
  r.profiles = list_column_value(window.profiles);
  r.device_ids = list_column_value(window.device_ids);
  // Takes effect only on insert, because the update list above omits this column.
  r.created_at = now;
  r.updated_at = now;
  auto result = co_await rows_.upsert(ent::ActiveRecord(std::move(r)), kWindowColumnsUpdated);
  // An upsert that touched no row saved nothing, so it is reported instead of passing as success.
  if (result.rows_affected == 0) throw Error("None of the records are inserted");
}

db::awaitable<void> SqlMaintenanceWindowStore::remove(Uuid id) { co_await rows_.remove(id); }

}  // namespace corvantis::config_store
