// The task table. Each row's start spawns its loop, e.g.
//   {"log clean-up", [](const BackgroundContext& c) { c.tasks.spawn(log_cleanup::run(c.stores.logs,
//                                                                    c.stores.settings, c.stop)); }},
// creating right there whatever the loop alone needs.
#include "agent/tasks.hpp"

#include "alerting/cleanup.hpp"
#include "alerting/group_sweep.hpp"
#include "auth/loops.hpp"
#include "discovery/scan.hpp"
#include "ingest/binding.hpp"
#include "ingest/listeners.hpp"
#include "journal/retention.hpp"
#include "lifecycle/dead_device_cleanup.hpp"
#include "polling/history_cleanup.hpp"
#include "profiles/reload.hpp"
#include "ssh/backup_schedule.hpp"
#include "ssh/device_port.hpp"

namespace corvantis::agent {

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. The starts capture nothing, which lets them convert to plain function pointers; whatever
// a loop needs must come from the context. A new row also needs kTaskCount raised, or the table
// does not compile.
const std::array<TaskRow, kTaskCount>& task_table() {
  static const std::array<TaskRow, kTaskCount> table{{
      {"profile reload",
       [](const BackgroundContext& c) {
         // Takes the address lister and the queue besides the profile stores, so init_stores must
         // have filled both before the table is started.
         c.tasks.spawn(profiles::profile_reload::run(c.stores.settings, c.stores.profiles, c.runtime.profile_set,
                                                     c.stores.device_addresses, c.stores.queue,
                                                     journal::system_loop_clock(), c.stop));
       }},
      {"discovery schedule",
       [](const BackgroundContext& c) {
         c.tasks.spawn(discovery::discovery_scan::schedule_loop(c.stores.discovery_configs, c.stores.queue,
                                                               c.stores.settings, journal::system_loop_clock(), c.stop));
       }},
      {"configuration backup schedule",
       [](const BackgroundContext& c) {
         // The braces build the loop's dependencies in place: the queue, the settings, and the
         // backup candidates drawn from the device store.
         c.tasks.spawn(config_backup_schedule::run(
             {c.stores.queue, c.stores.settings, operator_actions::backup_candidates(c.stores.devices)},
             journal::system_loop_clock(), c.stop));
       }},
      {"metric history clean-up",
       [](const BackgroundContext& c) {
         c.tasks.spawn(polling::run_metric_history_cleanup(c.stores.settings, c.stores.profiles, c.stores.metrics,
                                                           journal::system_loop_clock(), c.stop));
       }},
      {"trap listener",
       [](const BackgroundContext& c) {
         // Works on the same trap_ingest object as the TTL sweep in the next row, so the two loops
         // share its state.
         c.tasks.spawn(ingest::run_trap_listener(c.config.snmp_trap, c.stores.settings, c.runtime.trap_ingest, c.stop));
       }},
      {"trap TTL sweep",
       [](const BackgroundContext& c) {
         c.tasks.spawn(ingest::run_trap_ttl_sweep(c.runtime.trap_ingest, c.stores.settings,
                                                  journal::system_loop_clock(), c.stop));
       }},
      {"syslog listener",
       [](const BackgroundContext& c) {
         // Shares syslog_ingest with the sweep that follows. Unlike the trap listener it is given
         // no settings store.
         c.tasks.spawn(ingest::run_syslog_listener(c.config.syslog, c.runtime.syslog_ingest, c.stop));
       }},
      {"syslog TTL sweep",
       [](const BackgroundContext& c) {
         c.tasks.spawn(ingest::run_syslog_ttl_sweep(c.runtime.syslog_ingest, c.stores.settings,
                                                    journal::system_loop_clock(), c.stop));
       }},
      {"alert history clean-up",
       [](const BackgroundContext& c) {
         // The inner call describes what to clean, from the settings and the alert store, and
         // run_retention_loop drives it with the clock and the stop token. The log, journal and
         // dead-device rows have the same shape.
         c.tasks.spawn(journal::run_retention_loop(
             alerting::alert_history_cleanup_loop(c.stores.settings, c.stores.alerts), c.stores.settings,
             journal::system_loop_clock(), c.stop));
       }},
      {"log clean-up",
       [](const BackgroundContext& c) {
         c.tasks.spawn(journal::run_retention_loop(journal::log_cleanup_loop(c.stores.settings, c.stores.logs),
                                                   c.stores.settings, journal::system_loop_clock(), c.stop));
       }},
      {"journal clean-up",
       [](const BackgroundContext& c) {
         c.tasks.spawn(journal::run_retention_loop(journal::journal_cleanup_loop(c.stores.settings, c.stores.journal),
                                                   c.stores.settings, journal::system_loop_clock(), c.stop));
       }},
      {"session clean-up",
       [](const BackgroundContext& c) {
         c.tasks.spawn(auth::run_session_cleanup(c.stores.auth, journal::system_loop_clock(), c.stop));
       }},
      {"dead device clean-up",
       [](const BackgroundContext& c) {
         // Removes devices through the lifecycle handle and not through the device store, so
         // `lifecycle` must be set in the context before start_tasks is called.
         c.tasks.spawn(journal::run_retention_loop(lifecycle::dead_device_cleanup_loop(c.stores.settings, c.lifecycle),
                                                   c.stores.settings, journal::system_loop_clock(), c.stop));
       }},
      {"group-alert sweep",
       [](const BackgroundContext& c) {
         alerting::SweepContext sweep;
         sweep.settings = c.stores.settings;
         sweep.correlator = c.runtime.group_correlator;
         sweep.alerts = c.stores.alerts;
         sweep.devices = c.stores.devices;
         // Read from the shared runtime at this moment, so the fan-out has to be in place there
         // before the tasks start.
         sweep.fan_out = c.runtime.fan_out;
         sweep.clock = journal::system_loop_clock();
         // `sweep` ends when this start function returns while the loop runs on, so the context is
         // moved into the call.
         c.tasks.spawn(alerting::run_group_alert_sweep(std::move(sweep), c.stop));
       }},
      {"login-throttle sweep",
       [](const BackgroundContext& c) {
         c.tasks.spawn(auth::run_login_sweep(c.runtime.login_limiter, journal::system_loop_clock(), c.stop));
       }},
  }};
  return table;
}

// Runs the starts one after another on the calling thread. If one throws, the rows after it are
// not started, while the loops already spawned stay in the task group. Each loop receives the same
// stop token, so a single stop request reaches them all.
void start_tasks(const BackgroundContext& context) {
  for (const auto& row : task_table()) row.start(context);
}

}  // namespace corvantis::agent
