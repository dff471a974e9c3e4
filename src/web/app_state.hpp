// The state every REST handler may draw on: shared handles to the stores and the process's
// in-memory registries, built once by start-up and never changed afterwards. Copying it copies
// handles only. Only the route table (web/routes.cpp) reads it: each handler is bound there
// with just the handles it needs, so no other module depends on this record.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

// The record holds handles only, so the stores' headers (and all they include) stay with the
// files that call them: a handle needs no more than the declaration of its class.
namespace corvantis {
class AsyncMutex;
class WorkerStatusRegistry;
}  // namespace corvantis
namespace corvantis::alerting {
class AlertStateStore;
}
namespace corvantis::alerts {
class AlertStore;
}
namespace corvantis::assistant {
class AssistantStore;
}
namespace corvantis::auth {
class AuthStore;
class LoginRateLimiter;
}  // namespace corvantis::auth
namespace corvantis::config_store {
class DiscoveryConfigStore;
class GroupAlertRuleStore;
class MaintenanceWindowStore;
class NotificationChannelStore;
class NotificationRuleStore;
class SettingsStore;
class TopologyRuleStore;
}  // namespace corvantis::config_store
namespace corvantis::devices {
class DeviceStore;
class MetricStore;
}  // namespace corvantis::devices
namespace corvantis::http {
class InProcessApp;
}
namespace corvantis::journal {
class JournalStore;
}
namespace corvantis::lifecycle {
class DeviceLifecycle;
}
namespace corvantis::logging {
class LogBuffer;
}
namespace corvantis::profiles {
class ProfileSet;
class ProfileStore;
}  // namespace corvantis::profiles
namespace corvantis::queue {
class QueueStore;
}
namespace corvantis::topology {
class TopologyStore;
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
  std::shared_ptr<alerts::AlertStore> alerts;
  std::shared_ptr<WorkerStatusRegistry> workers;
  std::shared_ptr<logging::LogBuffer> log_buffer;
  std::shared_ptr<profiles::ProfileStore> profiles;
  std::shared_ptr<profiles::ProfileSet> profile_set;
  std::shared_ptr<config_store::DiscoveryConfigStore> discovery_configs;
  // The addresses of the known devices (a profiles::DeviceAddressLister), which a profile reload
  // re-checks; stands in for the device store's listing until that store is held here.
  std::function<boost::asio::awaitable<std::vector<std::string>>()> device_addresses;
  std::shared_ptr<devices::DeviceStore> devices;
  std::shared_ptr<devices::MetricStore> metrics;
  std::shared_ptr<config_store::SettingsStore> settings;
  std::shared_ptr<auth::AuthStore> auth;
  std::shared_ptr<journal::JournalStore> journal;
  std::shared_ptr<config_store::MaintenanceWindowStore> maintenance_windows;
  std::shared_ptr<config_store::NotificationRuleStore> notification_rules;
  std::shared_ptr<config_store::NotificationChannelStore> notification_channels;
  std::shared_ptr<config_store::TopologyRuleStore> topology_rules;
  std::shared_ptr<topology::TopologyStore> topology;
  std::shared_ptr<config_store::GroupAlertRuleStore> group_alert_rules;
  std::shared_ptr<assistant::AssistantStore> assistant;
  // The application the assistant's tool calls go to, bound by build_app once the router that
  // holds the assistant's own handlers exists. Handlers keep only a weak reference: the
  // application owns the handle, and the handle owns the router.
  std::shared_ptr<http::InProcessApp> in_process;
  // Registers and removes devices: the device endpoints and service discovery go through it.
  std::shared_ptr<lifecycle::DeviceLifecycle> device_lifecycle;
  std::shared_ptr<auth::LoginRateLimiter> login_limiter;
  // Held by an operator-action request from its device checks until it has enqueued.
  std::shared_ptr<AsyncMutex> operator_action_lock;
};

}  // namespace corvantis::web
