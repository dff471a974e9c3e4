// Turning discovery configurations into `discovery` jobs: the candidate scan of one
// configuration (shared by the schedule and the manual run) and the schedule loop that decides
// which configurations are due. The scan keeps nothing between calls and may run from any
// number of coroutines at once; the loop owns its schedule memory alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "config_store/discovery_config.hpp"
#include "config_store/settings_store.hpp"
#include "core/types.hpp"
#include "db/sql.hpp"
#include "journal/retention.hpp"
#include "json/value.hpp"
#include "queue/store.hpp"

namespace corvantis::discovery {

inline constexpr std::string_view kScanTarget = "corvantis_config_store::scan";
inline constexpr std::string_view kScheduleTarget = "corvantis_agent::discovery_scan";

// The warning of a subnet whose addresses include some no device can have, which the scan
// leaves out (fields config, subnet_ip, subnet_mask, count).
inline constexpr std::string_view kSkippedUnprobeable =
    "skipping subnet addresses no device can have (unspecified, link-local, multicast, reserved or broadcast)";

// Enqueues in flight at most during one scan, so a /16 never opens thousands of queue writes.
inline constexpr std::size_t kScanInFlight = 64;
// A scan offers a candidate only while fewer `discovery` jobs than this wait in the queue, so
// however many addresses a configuration holds, the queue, the file and the memory stay
// bounded: the scan goes at the pace of the discovery workers.
inline constexpr std::uint64_t kScanPendingBound = 1024;
// Candidates offered between two looks at the queue (and at the configuration).
inline constexpr std::uint64_t kScanBatch = 256;
// How long a scan waiting for room in the queue waits before it looks again.
inline constexpr std::chrono::milliseconds kScanWaitTick{250};

inline constexpr std::string_view kScanStopped =
    "discovery scan stopped: its configuration was deleted or disabled";

// Enqueues one `discovery` job {"ip"} keyed by the address. True when the queue holds a live job
// for the address afterwards (a job absorbed by an existing one counts); a failure is logged
// with the configuration's name and answers false.
db::awaitable<bool> enqueue_discovery_candidate(std::shared_ptr<queue::QueueStore> queue, std::string ip,
                                                std::string config, json::Value payload);

// What a scan may be told besides its configuration and queue.
struct ScanControl {
  // Looked at between batches: the scan ends early (INFO kScanStopped) once its configuration
  // is deleted, or disabled when it was enabled as the scan started. None: it never does.
  config_store::DiscoveryConfigStoreHandle configs;
  // Called once, when the scan first has to wait for room in the queue or has offered
  // kScanPendingBound candidates, with what its count will be if nothing fails or stops it:
  // the enqueues that succeeded, those in flight and the candidates still to offer. The scan
  // goes on. May be empty.
  std::function<void(std::uint64_t)> on_long;
};

// Expands every subnet in order (a subnet that does not expand is logged and skipped) and
// enqueues each host address but those no device can have (http::is_unprobeable_address,
// counted in one warning per subnet), at most kScanInFlight at a time and only while the queue
// holds fewer than kScanPendingBound discovery jobs. The configuration is copied into the
// operation, so the caller need not keep it. Answers how many enqueues succeeded; never fails
// as a whole.
db::awaitable<std::uint64_t> scan_discovery_config(config_store::DiscoveryConfig config,
                                                   std::shared_ptr<queue::QueueStore> queue);
db::awaitable<std::uint64_t> scan_discovery_config(config_store::DiscoveryConfig config,
                                                   std::shared_ptr<queue::QueueStore> queue, ScanControl control);

// How many candidates the scan offers for the subnet (0 when it does not expand), without
// listing them.
std::uint64_t subnet_candidate_count(const config_store::SubnetSpec& subnet);

// An operator's run of one configuration: starts its scan, stopped by a delete or a disable
// like any other, and answers its count once it has ended, or, for a run too long to wait for,
// at once with the count it will reach (ScanControl::on_long) while it goes on in the
// background. Call it on the runtime that is to carry the scan.
db::awaitable<std::uint64_t> run_discovery_config_now(config_store::DiscoveryConfig config,
                                                      std::shared_ptr<queue::QueueStore> queue,
                                                      config_store::DiscoveryConfigStoreHandle configs);

namespace discovery_scan {

// When each configuration last fired in this process, by name: periodic ones by a monotonic
// instant, calendar ones by the local date. Entries are never removed.
class ScheduleMemory {
 public:
  // Whether the enabled configuration is due now, recording the firing when it is. Disabled
  // configurations are never due and their memory is left alone.
  bool fire_if_due(const config_store::DiscoveryConfig& config, std::chrono::steady_clock::time_point now,
                   const LocalTime& local);

 private:
  std::map<std::string, std::chrono::steady_clock::time_point> last_periodic_fire_;
  std::map<std::string, std::chrono::year_month_day> last_calendar_fire_;
};

// One check: lists the configurations (a failure is logged and skips the check) and scans
// each due one in list order, each scan finished before the next configuration is looked at.
db::awaitable<void> check_once(ScheduleMemory& memory, config_store::DiscoveryConfigStore& configs,
                               std::shared_ptr<queue::QueueStore> queue, journal::LoopClock& clock);

// For ever: read `discovery_schedule_check_secs`, sleep that long (0 counts as one second, so
// the loop never spins), then check. Ends only when `stop` is requested.
db::awaitable<void> schedule_loop(config_store::DiscoveryConfigStoreHandle configs,
                                  std::shared_ptr<queue::QueueStore> queue,
                                  config_store::SettingsStoreHandle settings, std::shared_ptr<journal::LoopClock> clock,
                                  std::stop_token stop = {});

}  // namespace discovery_scan

}  // namespace corvantis::discovery
