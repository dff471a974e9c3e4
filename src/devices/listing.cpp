/*
 * Joins devices with their metric rows and enable overrides in memory, and narrows the whole
 * inventory to the devices a filter keeps. Listing reads the inventory and hands it to the join,
 * which asks for metrics first and overrides second. Filtering starts with the checks that need
 * only the device, and reads metrics only when the search or the error condition needs them.
 */
#include "devices/listing.hpp"

#include <algorithm>

#include "devices/views.hpp"

namespace corvantis::devices {

awaitable<std::vector<DeviceWithMetrics>> attach_device_metrics(std::vector<Device> devices, DeviceStore& device_store,
                                                                MetricStore& metric_store) {
  std::vector<Uuid> ids;
  ids.reserve(devices.size());
  for (const auto& d : devices) ids.push_back(d.id);
  // The ids are copied here because the override read still needs them; that read is their last
  // use, so it takes them.
  auto metrics = co_await metric_store.current_many(ids);
  auto overrides = co_await device_store.metric_settings_many(std::move(ids));
  std::vector<DeviceWithMetrics> out;
  out.reserve(devices.size());
  for (auto& d : devices) {
    std::vector<MetricView> list;
    // A moved-from entry is erased at once, so a repeated device finds no entry rather than a
    // moved-from list.
    if (auto it = metrics.find(d.id); it != metrics.end()) list = std::move(it->second), metrics.erase(it);
    MetricSettings settings;
    if (auto it = overrides.find(d.id); it != overrides.end()) settings = std::move(it->second), overrides.erase(it);
    for (auto& m : list) {
      auto o = settings.find(m.name);
      if (o != settings.end()) m.enabled_override = o->second;
    }
    out.emplace_back(std::move(d), std::move(list));
  }
  co_return out;
}

awaitable<std::vector<DeviceWithMetrics>> list_devices_with_metrics(DeviceStore& device_store,
                                                                    MetricStore& metric_store) {
  auto devices = co_await device_store.list_all();
  co_return co_await attach_device_metrics(std::move(devices), device_store, metric_store);
}

// References are held across suspensions, so the stores must outlive the coroutine.
awaitable<std::vector<Device>> filter_inventory(DeviceStore& device_store, MetricStore& metric_store,
                                                const DeviceFilter& filter) {
  const PreparedFilter f(filter);
  auto devices = co_await device_store.list_all();
  std::erase_if(devices, [&](const Device& d) { return !f.device_passes(d); });

  if (f.searching()) {
    // Devices the address or profile does not decide, sorted for lookup; a device is kept when
    // one of its values matches.
    std::vector<bool> met(devices.size());
    std::vector<Uuid> open;
    for (std::size_t i = 0; i < devices.size(); ++i) {
      met[i] = f.search_met_by_device(devices[i]);
      if (!met[i]) open.push_back(devices[i].id);
    }
    if (!open.empty()) {
      std::sort(open.begin(), open.end());
      std::vector<Uuid> hits;
      auto values = co_await metric_store.current_values_of_all();
      // The id lookup comes first, so values are matched only for undecided devices.
      for (const auto& [id, value] : values)
        if (std::binary_search(open.begin(), open.end(), id) && f.value_matches(value)) hits.push_back(id);
      // A device with several matching values appears here several times; binary_search needs only
      // the order.
      std::sort(hits.begin(), hits.end());
      for (std::size_t i = 0; i < devices.size(); ++i)
        if (!met[i]) met[i] = std::binary_search(hits.begin(), hits.end(), devices[i].id);
    }
    std::vector<Device> kept;
    // The flags in met go by original position, so survivors move to a new list instead of being
    // erased in place.
    for (std::size_t i = 0; i < devices.size(); ++i)
      if (met[i]) kept.push_back(std::move(devices[i]));
    devices = std::move(kept);
  }

  if (f.wants_errors()) {
    std::vector<Uuid> ids;
    ids.reserve(devices.size());
    for (const auto& d : devices) ids.push_back(d.id);
    auto metrics = co_await metric_store.current_many(std::move(ids));
    std::erase_if(devices, [&](const Device& d) {
      auto it = metrics.find(d.id);
      // A device without metric rows has no error to show and is dropped too.
      return it == metrics.end() ||
             std::none_of(it->second.begin(), it->second.end(), [](const MetricView& m) { return m.error.has_value(); });
    });
  }
  co_return devices;
}

}  // namespace corvantis::devices
