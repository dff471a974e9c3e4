#include "discovery/scan.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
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

namespace {

bool unprobeable(config_store::Ipv4 address) {
  return http::is_unprobeable_address(asio::ip::address_v4(address));
}

// Whether a scan of `config` should go on: its configuration is still stored, and still
// enabled if it was when the scan started (an operator may run a disabled one). A list that
// cannot be read says nothing: the next look decides.
db::awaitable<bool> still_wanted(config_store::DiscoveryConfigStore& configs, const config_store::DiscoveryConfig& config) {
  const auto listed = co_await attempt(configs.list_shared());
  if (!listed || !*listed) co_return true;
  for (const auto& stored : **listed)
    if (stored.name == config.name) co_return stored.enabled || !config.enabled;
  co_return false;
}

}  // namespace

std::uint64_t subnet_candidate_count(const config_store::SubnetSpec& subnet) {
  const auto hosts = config_store::subnet_hosts(subnet.ip, subnet.mask);
  if (!hosts || hosts->count == 0) return 0;
  const config_store::Ipv4 first = hosts->first;
  const config_store::Ipv4 last = static_cast<config_store::Ipv4>(first + hosts->count - 1);
  // The ranges no device can have are whole /16 blocks or larger, and no subnet that expands
  // is larger than a /16: a subnet lies wholly inside or wholly outside them, so its ends
  // decide. Should they ever disagree, the addresses are counted one by one.
  if ((first >> 16) == (last >> 16) && unprobeable(first) == unprobeable(last))
    return unprobeable(first) ? 0 : hosts->count;
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < hosts->count; ++i)
    if (!unprobeable(static_cast<config_store::Ipv4>(first + i))) ++n;
  return n;
}

db::awaitable<std::uint64_t> scan_discovery_config(config_store::DiscoveryConfig config,
                                                   std::shared_ptr<queue::QueueStore> queue) {
  ScanControl none;
  const std::uint64_t count = co_await scan_discovery_config(std::move(config), std::move(queue), std::move(none));
  co_return count;
}

db::awaitable<std::uint64_t> scan_discovery_config(config_store::DiscoveryConfig config,
                                                   std::shared_ptr<queue::QueueStore> queue, ScanControl control) {
  // Each candidate task reports into this channel; it has room for every task in flight, so a
  // report never waits, and the tasks share it so it outlives an abandoned scan.
  using Results = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  const auto executor = co_await asio::this_coro::executor;
  auto results = std::make_shared<Results>(executor, kScanInFlight);
  std::size_t in_flight = 0;
  std::uint64_t count = 0;
  std::uint64_t offered = 0;
  std::uint64_t room = 0;  // candidates that may be offered before the next look
  bool looked = false;
  bool told = false;
  bool stopped = false;

  auto collect_one = [&]() -> db::awaitable<void> {
    const bool ok = co_await results->async_receive(asio::use_awaitable);
    --in_flight;
    if (ok) ++count;
  };
  // What the count will be if every candidate still to offer, from the `at`-th address of the
  // `subnet`-th subnet on, is enqueued.
  const auto promised = [&](std::size_t subnet, const std::vector<config_store::Ipv4>& addresses, std::size_t at) {
    std::uint64_t n = count + in_flight;
    for (std::size_t k = at; k < addresses.size(); ++k)
      if (!unprobeable(addresses[k])) ++n;
    for (std::size_t k = subnet + 1; k < config.subnets.size(); ++k) n += subnet_candidate_count(config.subnets[k]);
    return n;
  };

  for (std::size_t s = 0; s < config.subnets.size() && !stopped; ++s) {
    const auto& subnet = config.subnets[s];
    auto addresses = config_store::expand_subnet(subnet.ip, subnet.mask);
    if (!addresses) {
      CORVANTIS_LOG_WARN(kScanTarget, "skipping invalid or oversized subnet", field("config", config.name),
                         field("subnet_ip", subnet.ip), field("error", addresses.error()));
      continue;
    }
    // An address no device can have (this network, link-local, multicast, reserved, broadcast)
    // is neither probed nor registered: a subnet written over such a range would otherwise
    // make devices that no check may reach.
    std::uint64_t skipped = 0;
    for (std::size_t a = 0; a < addresses->size(); ++a) {
      const auto address = (*addresses)[a];
      if (unprobeable(address)) {
        ++skipped;
        continue;
      }
      // Room in the queue: looked for every batch, waited for while the discovery workers are
      // behind. Between batches the configuration is looked at too, so a delete or a disable
      // ends the scan.
      while (room == 0 && !stopped) {
        if (!told && control.on_long && offered >= kScanPendingBound) {
          told = true;
          control.on_long(promised(s, *addresses, a));
        }
        if (looked && control.configs) {
          const bool wanted = co_await still_wanted(*control.configs, config);
          if (!wanted) {
            stopped = true;
            break;
          }
        }
        looked = true;
        // The batch before has landed, so the queue's count holds all of this scan's jobs.
        while (in_flight > 0) co_await collect_one();
        const auto stats = co_await attempt(queue->queue_stats(QueueKind::Discovery));
        // Unreadable counts let the scan go on: its enqueues then fail or succeed on their own.
        const std::uint64_t taken = stats ? stats->pending : 0;
        if (taken < kScanPendingBound) {
          room = std::min(kScanPendingBound - taken, kScanBatch);
          break;
        }
        if (!told && control.on_long) {
          told = true;
          control.on_long(promised(s, *addresses, a));
        }
        asio::steady_timer timer(executor, kScanWaitTick);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (stopped) break;
      --room;
      ++offered;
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
    if (skipped > 0)
      CORVANTIS_LOG_WARN(kScanTarget, kSkippedUnprobeable, field("config", config.name), field("subnet_ip", subnet.ip),
                         field("subnet_mask", subnet.mask), field("count", skipped));
  }
  while (in_flight > 0) co_await collect_one();
  if (stopped) CORVANTIS_LOG_INFO(kScanTarget, kScanStopped, field("config", config.name), field("enqueued", count));
  co_return count;
}

db::awaitable<std::uint64_t> run_discovery_config_now(config_store::DiscoveryConfig config,
                                                      std::shared_ptr<queue::QueueStore> queue,
                                                      config_store::DiscoveryConfigStoreHandle configs) {
  // Whichever comes first answers: the scan's end, or its word that it will be long.
  using Answer = asio::experimental::concurrent_channel<void(boost::system::error_code, std::uint64_t)>;
  const auto executor = co_await asio::this_coro::executor;
  auto answer = std::make_shared<Answer>(executor, 2);
  ScanControl control;
  control.configs = std::move(configs);
  control.on_long = [answer](std::uint64_t promised) { answer->try_send(boost::system::error_code{}, promised); };
  auto scan = scan_discovery_config(std::move(config), std::move(queue), std::move(control));
  asio::co_spawn(executor, std::move(scan), [answer](std::exception_ptr error, std::uint64_t count) {
    answer->try_send(boost::system::error_code{}, error ? 0 : count);
  });
  const std::uint64_t n = co_await answer->async_receive(asio::use_awaitable);
  co_return n;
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
    // The scan ends early when the configuration is deleted or disabled meanwhile. The store
    // outlives the loop, so the scan may hold it without owning it.
    ScanControl control;
    control.configs = config_store::DiscoveryConfigStoreHandle(config_store::DiscoveryConfigStoreHandle{}, &configs);
    (void)co_await scan_discovery_config(config, queue, std::move(control));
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
