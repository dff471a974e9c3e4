// Starting and re-arming the chains, with their retries.
#include <algorithm>

#include "discovery/jobs.hpp"
#include "logging/log.hpp"
#include "queue/payloads.hpp"
#include "queue/schedule.hpp"

namespace corvantis::discovery {

using logging::field;
using std::chrono::milliseconds;

milliseconds retry_delay(const ChainRuntime& chains, std::uint32_t attempt) noexcept {
  if (attempt == 0) return milliseconds(0);
  auto delay = std::max(chains.retry_first, milliseconds(1));
  for (std::uint32_t k = 1; k < attempt && delay < chains.retry_cap; ++k) delay *= 2;
  return std::min(delay, std::max(chains.retry_cap, milliseconds(1)));
}

json::Value identity_chain_payload(const std::string& ip) {
  // Built field by field: a braced temporary must not sit inside a coroutine's await.
  queue::SnmpPollPayload payload;
  payload.ip = ip;
  payload.recurring = true;
  return queue::write_payload(payload);
}

namespace {

enum class Offer : std::uint8_t { Landed, Absorbed, Failed };

struct SlotRelease {
  std::shared_ptr<IdentitySlots> slots;
  std::string ip;
  SlotRelease(std::shared_ptr<IdentitySlots> s, std::string address) : slots(std::move(s)), ip(std::move(address)) {}
  SlotRelease(SlotRelease&& o) noexcept : slots(std::exchange(o.slots, nullptr)), ip(std::move(o.ip)) {}
  SlotRelease& operator=(SlotRelease&&) = delete;
  ~SlotRelease() {
    if (slots) slots->erase(ip);
  }
};

}  // namespace

boost::asio::awaitable<void> offer_identity_poll(std::string ip, milliseconds first_wait,
                                                 std::shared_ptr<queue::QueueStore> queue,
                                                 std::shared_ptr<AddressSet> identity_scheduled_ips,
                                                 std::shared_ptr<IdentitySlots> identity_slots, ChainRuntime chains) {
  const SlotRelease release{identity_slots, ip};
  milliseconds wait = first_wait;
  std::uint32_t failures = 0;
  std::uint32_t absorbed = 0;
  for (;;) {
    if (!co_await chains.clock->sleep(wait, chains.stop)) co_return;
    Offer offer = Offer::Failed;
    std::optional<Error> failure;
    try {
      json::Value payload = identity_chain_payload(ip);
      const auto id = co_await queue->enqueue(QueueKind::SnmpPoll, std::move(payload), ip);
      offer = id ? Offer::Landed : Offer::Absorbed;
    } catch (...) {
      failure = current_exception_as_error();
    }
    if (offer == Offer::Landed) co_return;
    if (offer == Offer::Absorbed) {
      // A live job of the address holds the key: offer again once it has had time to finish.
      failures = 0;
      wait = retry_delay(chains, ++absorbed);
      continue;
    }
    ++failures;
    if (failures >= chains.tries) {
      CORVANTIS_LOG_WARN(kHandlersTarget, "identity chain stopped: its next poll could not be enqueued",
                         field("ip", ip), field("error", failure->message()));
      identity_scheduled_ips->erase(ip);
      co_return;
    }
    CORVANTIS_LOG_WARN(kHandlersTarget, "failed to enqueue the next identity poll \xE2\x80\x94 retrying",
                       field("ip", ip), field("error", failure->message()));
    wait = retry_delay(chains, failures);
  }
}

boost::asio::awaitable<milliseconds> identity_rearm_wait(config_store::SettingsStore& settings) {
  std::uint64_t secs = bootstrap::PollIntervalsConfig{}.identity_secs;
  try {
    const auto intervals = co_await settings.poll_intervals();
    secs = intervals.identity_secs;
  } catch (...) {
  }
  const auto interval = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(secs, 1ULL << 40)));
  co_return std::chrono::duration_cast<milliseconds>(queue::jittered_interval(interval));
}

boost::asio::awaitable<void> schedule_next_identity_poll(std::string ip, config_store::SettingsStoreHandle settings,
                                                         std::shared_ptr<queue::QueueStore> queue,
                                                         std::shared_ptr<AddressSet> identity_scheduled_ips,
                                                         std::shared_ptr<IdentitySlots> identity_slots,
                                                         ChainRuntime chains) {
  const milliseconds wait = co_await identity_rearm_wait(*settings);
  co_await offer_identity_poll(std::move(ip), wait, std::move(queue), std::move(identity_scheduled_ips),
                               std::move(identity_slots), std::move(chains));
}

void sleep_then_offer_identity_poll(std::string ip, milliseconds wait, std::shared_ptr<queue::QueueStore> queue,
                                    std::shared_ptr<AddressSet> identity_scheduled_ips,
                                    std::shared_ptr<IdentitySlots> identity_slots, ChainRuntime chains) {
  auto sleepers = chains.sleepers;
  // The slot is held while the chain sleeps; a sleep dropped by the stop gives it back.
  SlotRelease hold{identity_slots, ip};
  sleepers->schedule_after(wait, [hold = std::move(hold), ip = std::move(ip), queue = std::move(queue),
                                  scheduled = std::move(identity_scheduled_ips), chains = std::move(chains)]() mutable {
    // The offer takes the slot over.
    auto slots = std::exchange(hold.slots, nullptr);
    auto spawn = chains.spawn;
    spawn(offer_identity_poll(std::move(ip), milliseconds(0), std::move(queue), std::move(scheduled),
                              std::move(slots), std::move(chains)));
  });
}

ReachabilityStarter enqueue_reachability_start(std::shared_ptr<queue::QueueStore> queue,
                                               std::shared_ptr<DeviceIdSet> reachability_scheduled_devices) {
  return [queue = std::move(queue), marks = std::move(reachability_scheduled_devices)](
             Uuid device_id) -> boost::asio::awaitable<void> {
    if (!marks->insert(device_id)) co_return;
    std::optional<Error> failure;
    try {
      queue::ReachabilityPollPayload start;
      start.device_id = device_id;
      json::Value payload = queue::write_payload(start);
      (void)co_await queue->enqueue(QueueKind::ReachabilityPoll, std::move(payload), std::nullopt);
    } catch (...) {
      failure = current_exception_as_error();
    }
    if (failure) {
      // No chain was started: without the mark the job's retry starts it.
      marks->erase(device_id);
      throw *failure;
    }
  };
}

namespace {

template <class Payload>
ChainStarter enqueue_chain_start(std::shared_ptr<queue::QueueStore> queue, QueueKind kind) {
  return [queue = std::move(queue), kind](Uuid device_id, std::int64_t generation) -> boost::asio::awaitable<void> {
    Payload payload;
    payload.device_id = device_id;
    payload.generation = static_cast<std::uint64_t>(generation);
    (void)co_await queue->enqueue(kind, queue::write_payload(payload), std::nullopt);
  };
}

}  // namespace

ChainStarter enqueue_metric_chain_start(std::shared_ptr<queue::QueueStore> queue) {
  return enqueue_chain_start<queue::MetricPollPayload>(std::move(queue), QueueKind::MetricPoll);
}

ChainStarter enqueue_service_check_chain_start(std::shared_ptr<queue::QueueStore> queue) {
  return enqueue_chain_start<queue::ServiceCheckPollPayload>(std::move(queue), QueueKind::ServiceCheckPoll);
}

}  // namespace corvantis::discovery
