// What start-up builds between the stores and the background tasks and hands to them: the
// in-memory registries and locks shared by job handlers, loops and the HTTP layer, and the
// shared network clients. Everything here is a shared handle, safe for concurrent use.
#pragma once

#include <functional>
#include <memory>

#include "alerting/condition_state.hpp"
#include "alerting/group_correlation.hpp"
#include "alerting/transition.hpp"
#include "chains/device_chains.hpp"
#include "checks/chains.hpp"
#include "checks/service_checker.hpp"
#include "auth/throttle.hpp"
#include "core/concurrent_set.hpp"
#include "core/worker_status.hpp"
#include "core/async_lock.hpp"
#include "dsl/engines.hpp"
#include "ingest/context.hpp"
#include "notify/notifier.hpp"
#include "profiles/profile_set.hpp"
#include "ping/pinger.hpp"
#include "snmp/client.hpp"
#include "ssh/executor.hpp"

namespace corvantis::agent {

// The shared in-memory objects. The alert condition state, the profile set and the script
// engines, the chains (with the run-state maps of the metric and service-check polls), the
// ingest contexts, the group-alert correlator and the login limiter join them with their
// subsystems.
struct SharedRuntime {
  std::shared_ptr<WorkerStatusRegistry> workers = std::make_shared<WorkerStatusRegistry>();
  // Filled from the alert store before any worker runs.
  std::shared_ptr<alerting::AlertStateStore> alert_state = std::make_shared<alerting::AlertStateStore>();
  // Every recurring per-device chain (identity, reachability, metric poll, service checks) with
  // the "scheduled" marks the device views read and the schedule memories of the metric and
  // service-check chains; built on the I/O executor by start-up.
  chains::DeviceChainsHandle chains;
  // Built from the configuration's login_rate_limit section.
  std::shared_ptr<auth::LoginRateLimiter> login_limiter;
  // The active profile set, built from the profiles listed at start-up and kept equal to the
  // store by the profile reload.
  profiles::ProfileSetHandle profile_set;
  // The engines of alert-rule (with trap and syslog keys) and topology-rule expressions,
  // built once and shared by every job that evaluates them.
  dsl::EngineHandle alert_engine;
  dsl::EngineHandle topology_engine;
  // The latest write of each alert key, shared by every transition.
  std::shared_ptr<alerting::AlertWriteCache> alert_write_cache = std::make_shared<alerting::AlertWriteCache>();
  // Whether a new activation is caused upstream, by the group-alert rules over the topology
  // edges; shared with the group-alert sweep.
  std::shared_ptr<alerting::SnapshotCorrelator> group_correlator;
  // Where transitions hand their notifications: the notification fan-out, set by start-up.
  alerting::NotificationFanOut fan_out = alerting::no_fan_out();
  // The trap and syslog sides of reception: built whether or not their listeners are enabled,
  // since the TTL sweeps run either way.
  std::shared_ptr<ingest::TrapIngestContext> trap_ingest;
  std::shared_ptr<ingest::SyslogIngestContext> syslog_ingest;
};

// The shared clients, built once. The service checker and the notifier join them with their
// subsystems.
struct SharedClients {
  std::shared_ptr<snmp::SnmpClient> snmp;
  std::shared_ptr<ping::Pinger> pinger;
  // The service checks of the chains and of the operator actions.
  checks::ServiceCheckerHandle service_checker;
  // Shared by the metric poll's SSH-command metrics and the operator actions.
  std::shared_ptr<ssh::SshCommandExecutor> ssh;
  // Shared by every notification_dispatch worker.
  notify::NotifierHandle notifier;
};

}  // namespace corvantis::agent
