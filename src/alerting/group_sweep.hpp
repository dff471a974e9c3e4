// The group-alert sweep: a periodic task that keeps the group suppression of every active
// alert up to date. An activation is correlated only once; afterwards causes clear, new ones
// appear, rules and edges change. Every tick lists the active alerts, rebuilds the
// correlator's snapshot, computes which alert (if any) suppresses each one now, and writes the
// differences. An alert released while still active gets the "activated" notification that
// was held when it was suppressed.
//
// One sweep runs per process. Its change writes run concurrently with each other, with the
// evaluation workers and with the dispatch; the next tick starts only after all of them ended.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "alerting/group_correlation.hpp"
#include "config_store/settings_store.hpp"
#include "devices/device_store.hpp"
#include "journal/retention.hpp"

namespace corvantis::alerting {

struct SweepContext {
  config_store::SettingsStoreHandle settings;  // group_alert_sweep_secs, re-read every tick
  std::shared_ptr<SnapshotCorrelator> correlator;
  alerts::AlertStoreHandle alerts;
  // A released alert is announced with its device's profile, so notification rules scoped
  // to profiles hear of it too.
  devices::DeviceStoreHandle devices;
  NotificationFanOut fan_out;
  std::shared_ptr<journal::LoopClock> clock;
};

// One tick after the wait: the number of suppression changes written successfully. Failures
// are logged; nothing is thrown.
awaitable<std::uint64_t> group_alert_sweep_tick(const SweepContext& context);

// Waits a period, ticks, and so on until `stop` is requested.
awaitable<void> run_group_alert_sweep(SweepContext context, std::stop_token stop);

}  // namespace corvantis::alerting
