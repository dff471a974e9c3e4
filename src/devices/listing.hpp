// Devices with their current metrics, each metric carrying the device's enable override: the
// device views of the API are built from these. A fixed number of store calls whatever the
// number of devices (one current_many, one metric_settings_many; one list_all for the whole
// inventory). Stateless; callable from any task.
#pragma once

#include <utility>
#include <vector>

#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"

namespace corvantis::devices {

using DeviceWithMetrics = std::pair<Device, std::vector<MetricView>>;
struct DeviceFilter;  // views.hpp

// One pair per device, in the input order; overrides of metrics without a current row are
// dropped. Both store calls are made, also for an empty list; a device given twice gets its
// metrics at its first position only.
awaitable<std::vector<DeviceWithMetrics>> attach_device_metrics(std::vector<Device> devices, DeviceStore& device_store,
                                                                MetricStore& metric_store);
// Every device of the inventory with its metrics.
awaitable<std::vector<DeviceWithMetrics>> list_devices_with_metrics(DeviceStore& device_store,
                                                                    MetricStore& metric_store);

// The devices of the whole inventory that the filter keeps, in the store's order, without
// metrics: the same devices `matches` keeps of the views. Reads the inventory once; metric
// values only for a search some devices do not meet by address or profile (one read of every
// value), metric rows only of the devices still in when errors are asked for.
awaitable<std::vector<Device>> filter_inventory(DeviceStore& device_store, MetricStore& metric_store,
                                                const DeviceFilter& filter);

}  // namespace corvantis::devices
