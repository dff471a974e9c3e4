// The state every REST handler may draw on: shared handles to the stores and the process's
// in-memory registries, built once by start-up and never changed afterwards. Copying it copies
// handles only. Only the route table (web/routes.cpp) reads it: each handler is bound there
// with just the handles it needs, so no other module depends on this record.
#pragma once

#include <functional>
#include <memory>

#include "alerting/condition_state.hpp"
#include "alerts/store.hpp"
#include "assistant/store.hpp"
#include "auth/store.hpp"
#include "auth/throttle.hpp"
#include "config_store/discovery_config.hpp"
#include "config_store/group_alert_rules.hpp"
#include "config_store/maintenance_windows.hpp"
#include "config_store/notification_channels.hpp"
#include "config_store/notification_rules.hpp"
#include "config_store/settings_store.hpp"
#include "config_store/topology_rules.hpp"
#include "topology/store.hpp"
#include "core/worker_status.hpp"
#include "core/async_lock.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "http/in_process.hpp"
#include "journal/store.hpp"
#include "logging/entry.hpp"
#include "profiles/profile_set.hpp"
#include "profiles/reload.hpp"
#include "profiles/store.hpp"
#include "queue/store.hpp"

namespace corvantis::lifecycle {
class DeviceLifecycle;
}

namespace corvantis::web {

// Fields in their fixed order; one that does not exist yet is added at its place by the
// subsystem that brings it:
//   queue, alert_state, alerts, workers, log_buffer, profiles, profile_set,
//   discovery_configs, devices, metrics, settings, auth, journal, maintenance_windows,
//   notification_rules, notification_channels, topology_rules, topology, group_alert_rules,
//   assistant, in_process, device_lifecycle, login_limiter, operator_action_lock
struct AppState {
  std::shared_ptr<queue::QueueStore> queue;
  // The alert engine's in-memory condition state (incidents; close and delete forget keys).
  std::shared_ptr<alerting::AlertStateStore> alert_state;
  // Null while the alerts domain is routed to a backend whose store is not built yet.
  alerts::AlertStoreHandle alerts;
  std::shared_ptr<WorkerStatusRegistry> workers;
  std::shared_ptr<logging::LogBuffer> log_buffer;
  profiles::ProfileStoreHandle profiles;
  profiles::ProfileSetHandle profile_set;
  config_store::DiscoveryConfigStoreHandle discovery_configs;
  // The addresses of the known devices, which a profile reload re-checks; stands in for the
  // device store's listing until that store is held here.
  profiles::DeviceAddressLister device_addresses;
  devices::DeviceStoreHandle devices;
  devices::MetricStoreHandle metrics;
  config_store::SettingsStoreHandle settings;
  auth::AuthStoreHandle auth;
  journal::JournalStoreHandle journal;
  config_store::MaintenanceWindowStoreHandle maintenance_windows;
  config_store::NotificationRuleStoreHandle notification_rules;
  config_store::NotificationChannelStoreHandle notification_channels;
  config_store::TopologyRuleStoreHandle topology_rules;
  topology::TopologyStoreHandle topology;
  config_store::GroupAlertRuleStoreHandle group_alert_rules;
  assistant::AssistantStoreHandle assistant;
  // The application the assistant's tool calls go to, bound by build_app once the router that
  // holds the assistant's own handlers exists. Handlers keep only a weak reference: the
  // application owns the handle, and the handle owns the router.
  http::InProcessAppHandle in_process;
  // Registers and removes devices: the device endpoints and service discovery go through it.
  std::shared_ptr<lifecycle::DeviceLifecycle> device_lifecycle;
  std::shared_ptr<auth::LoginRateLimiter> login_limiter;
  // Held by an operator-action request from its device checks until it has enqueued.
  std::shared_ptr<AsyncMutex> operator_action_lock;
};

}  // namespace corvantis::web
