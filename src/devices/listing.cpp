#include "devices/listing.hpp"

namespace corvantis::devices {

awaitable<std::vector<DeviceWithMetrics>> attach_device_metrics(std::vector<Device> devices, DeviceStore& device_store,
                                                                MetricStore& metric_store) {
  std::vector<Uuid> ids;
  ids.reserve(devices.size());
  for (const auto& d : devices) ids.push_back(d.id);
  auto metrics = co_await metric_store.current_many(ids);
  auto overrides = co_await device_store.metric_settings_many(std::move(ids));
  std::vector<DeviceWithMetrics> out;
  out.reserve(devices.size());
  for (auto& d : devices) {
    std::vector<MetricView> list;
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

}  // namespace corvantis::devices
