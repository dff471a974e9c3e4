// The device and device-metric endpoints: read the request, call the device inventory, write
// the answer. Each handler holds only shared handles (DeviceApi is copied into it) and no
// state of its own; any number run at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config_store/maintenance_windows.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "devices/views.hpp"
#include "http/message.hpp"
#include "profiles/document.hpp"

namespace corvantis::lifecycle {
class DeviceLifecycle;
}

namespace corvantis::web {

// A stored profile as the device endpoints see it: its name, its version fingerprint and the
// `enabled` flag of each metric it polls (a metric without a flag counts as enabled).
struct StoredProfileSummary {
  std::string name;
  std::string version;
  std::map<std::string, bool> metric_flags;
};

// The summaries of stored profiles, in store order, for `list_profiles`.
std::vector<StoredProfileSummary> profile_summaries(const std::vector<profiles::ProfileFile>& stored);

// Everything the device endpoints draw on. The profile list and the active alert counts come
// from their own subsystems; each is a plain callable so the endpoints need neither module. An
// absent callable reads as "no profiles" and "no active alerts". Devices are registered and
// removed through the lifecycle service, which the creation and deletion need.
struct DeviceApi {
  devices::DeviceStoreHandle devices;
  devices::MetricStoreHandle metrics;
  std::function<boost::asio::awaitable<std::vector<StoredProfileSummary>>()> list_profiles;
  // The metric flags of the stored profiles, all a device view needs of them; absent: taken
  // from `list_profiles`.
  std::function<boost::asio::awaitable<devices::ProfileMetricFlags>()> profile_metric_flags;
  std::function<boost::asio::awaitable<std::map<devices::Uuid, std::int64_t>>(std::vector<devices::Uuid>)>
      active_alert_counts;
  config_store::MaintenanceWindowStoreHandle maintenance_windows;
  std::shared_ptr<lifecycle::DeviceLifecycle> lifecycle;
};

namespace device_api {
using Handler = boost::asio::awaitable<http::Response> (*)(DeviceApi, http::Request);

boost::asio::awaitable<http::Response> list_devices(DeviceApi api, http::Request request);
boost::asio::awaitable<http::Response> get_device(DeviceApi api, http::Request request);
boost::asio::awaitable<http::Response> create_device(DeviceApi api, http::Request request);
boost::asio::awaitable<http::Response> delete_device(DeviceApi api, http::Request request);
boost::asio::awaitable<http::Response> set_device_enabled(DeviceApi api, http::Request request);
boost::asio::awaitable<http::Response> set_devices_enabled(DeviceApi api, http::Request request);
boost::asio::awaitable<http::Response> set_device_ssh_credentials(DeviceApi api, http::Request request);
boost::asio::awaitable<http::Response> sync_device_profile(DeviceApi api, http::Request request);
// Removes the overrides of the named profile's metrics on every device that carries the
// profile, so they follow the profile's own settings again; {"devices_synced": N}.
boost::asio::awaitable<http::Response> sync_profile_devices(DeviceApi api, http::Request request);

boost::asio::awaitable<http::Response> get_metric_history(DeviceApi api, http::Request request);
boost::asio::awaitable<http::Response> set_metric_override(DeviceApi api, http::Request request);
boost::asio::awaitable<http::Response> clear_metric_override(DeviceApi api, http::Request request);

// The metric names a stored profile polls, sorted; none when no profile has that name.
std::vector<std::string> profile_metric_names(const std::vector<StoredProfileSummary>& profiles,
                                              std::string_view name);
}  // namespace device_api

}  // namespace corvantis::web
