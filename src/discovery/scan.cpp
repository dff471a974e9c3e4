#include "discovery/scan.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config_store/subnet.hpp"
#include "core/attempt.hpp"
#include "http/address_class.hpp"
#include "logging/log.hpp"
#include "queue/payloads.hpp"

namespace corvantis::discovery {

namespace asio = boost::asio;
using logging::field;

db::awaitable<bool> enqueue_discovery_candidate(std::shared_ptr<queue::QueueStore> queue, std::string ip,
                                                std::string config, json::Value payload) {
  const auto enqueued = co_await attempt(queue->enqueue(QueueKind::Discovery, std::move(payload), ip));
  if (enqueued) co_return true;
  CORVANTIS_LOG_WARN(kScanTarget, "failed to enqueue candidate IP", field("config", config),
                     field("error", enqueued.error().message()), field("ip", ip));
  co_return false;
}

db::awaitable<std::uint64_t> scan_discovery_config(config_store::DiscoveryConfig config,
                                                   std::shared_ptr<queue::QueueStore> queue) {
  // Each candidate task reports into this channel; it has room for every task in flight, so a
  // report never waits, and the tasks share it so it outlives an abandoned scan.
  using Results = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  const auto executor = co_await asio::this_coro::executor;
  auto results = std::make_shared<Results>(executor, kScanInFlight);
  std::size_t in_flight = 0;
  std::uint64_t count = 0;

  auto collect_one = [&]() -> db::awaitable<void> {
    const bool ok = co_await results->async_receive(asio::use_awaitable);
    --in_flight;
    if (ok) ++count;
  };

  for (const auto& subnet : config.subnets) {
    auto addresses = config_store::expand_subnet(subnet.ip, subnet.mask);
    if (!addresses) {
      CORVANTIS_LOG_WARN(kScanTarget, "skipping invalid or oversized subnet", field("config", config.name),
                         field("subnet_ip", subnet.ip), field("error", addresses.error()));
      continue;
    }
    // An address no device can have (this network, link-local, multicast, reserved, broadcast)
    // is neither probed nor registered: a subnet written over such a range would otherwise
    // make devices that no check may reach.
    std::uint64_t unprobeable = 0;
    for (const auto address : *addresses) {
      if (http::is_unprobeable_address(asio::ip::address_v4(address))) {
        ++unprobeable;
        continue;
      }
      std::string ip = config_store::format_ipv4(address);
      queue::DiscoveryPayload candidate;
      candidate.ip = ip;
      json::Value payload = queue::write_payload(candidate);
      if (in_flight >= kScanInFlight) co_await collect_one();
      ++in_flight;
      asio::co_spawn(executor, enqueue_discovery_candidate(queue, std::move(ip), config.name, std::move(payload)),
                     [results](std::exception_ptr error, bool ok) {
                       // A task that ended abnormally counts as not enqueued and is not logged.
                       results->try_send(boost::system::error_code{}, !error && ok);
                     });
    }
    if (unprobeable > 0)
      CORVANTIS_LOG_WARN(kScanTarget, kSkippedUnprobeable, field("config", config.name), field("subnet_ip", subnet.ip),
                         field("subnet_mask", subnet.mask), field("count", unprobeable));
  }
  while (in_flight > 0) co_await collect_one();
  co_return count;
}

namespace discovery_scan {

bool ScheduleMemory::fire_if_due(const config_store::DiscoveryConfig& config,
                                 std::chrono::steady_clock::time_point now, const LocalTime& local) {
  if (!config.enabled) return false;
  if (const auto* periodic = std::get_if<PeriodicSchedule>(&config.schedule)) {
    const auto last = last_periodic_fire_.find(config.name);
    if (last != last_periodic_fire_.end()) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last->second).count();
      if (elapsed < 0 || static_cast<std::uint64_t>(elapsed) < periodic->interval_secs) return false;
    }
    last_periodic_fire_[config.name] = now;
    return true;
  }
  const auto last = last_calendar_fire_.find(config.name);
  if (last != last_calendar_fire_.end() && last->second == local.date) return false;
  if (!matches_calendar(config.schedule, local.date, local.hour, local.minute)) return false;
  last_calendar_fire_[config.name] = local.date;
  return true;
}

db::awaitable<void> check_once(ScheduleMemory& memory, config_store::DiscoveryConfigStore& configs,
                               std::shared_ptr<queue::QueueStore> queue, journal::LoopClock& clock) {
  const auto listed = co_await attempt(configs.list());
  if (!listed) {
    CORVANTIS_LOG_WARN(kScheduleTarget, "failed to load discovery configs \xE2\x80\x94 skipping this check",
                       field("error", listed.error().message()));
    co_return;
  }
  for (const auto& config : *listed) {
    // Both readings are taken per configuration: a long scan of an earlier one moves them on.
    const auto now = std::chrono::steady_clock::now();
    const LocalTime local = to_local_time(clock.now());
    if (!memory.fire_if_due(config, now, local)) continue;
    CORVANTIS_LOG_INFO(kScheduleTarget, "discovery schedule fired", field("config", config.name));
    (void)co_await scan_discovery_config(config, queue);
  }
}

db::awaitable<void> schedule_loop(config_store::DiscoveryConfigStoreHandle configs,
                                  std::shared_ptr<queue::QueueStore> queue,
                                  config_store::SettingsStoreHandle settings, std::shared_ptr<journal::LoopClock> clock,
                                  std::stop_token stop) {
  ScheduleMemory memory;
  while (!stop.stop_requested()) {
    std::uint64_t secs = bootstrap::PollIntervalsConfig{}.discovery_schedule_check_secs;
    const auto intervals = co_await attempt(settings->poll_intervals());
    if (intervals) secs = intervals->discovery_schedule_check_secs;
    const bool slept = co_await clock->sleep(journal::loop_period(secs), stop);
    if (!slept) break;
    // check_once logs what it meets; nothing may end the loop.
    (void)co_await attempt(check_once(memory, *configs, queue, *clock));
  }
}

}  // namespace discovery_scan

}  // namespace corvantis::discovery
