// The `discovery` job: is the candidate worth an identity chain, and if so start it.
#include <algorithm>

#include "config_store/subnet.hpp"
#include "core/durations.hpp"
#include "discovery/jobs.hpp"
#include "logging/log.hpp"
#include "queue/payloads.hpp"

namespace corvantis::discovery {

using logging::field;

boost::asio::awaitable<void> run_discovery_job(DiscoveryContext& c, queue::Job job) {
  auto payload = queue::read_payload<queue::DiscoveryPayload>(job.payload);
  if (!payload) throw Error(payload.error());
  const std::string ip = payload->ip;
  if (c.identity_scheduled_ips->contains(ip)) co_return;

  std::vector<config_store::DiscoveryConfig> configs;
  try {
    configs = co_await c.configs->list();
  } catch (...) {
    // Unreadable configurations: no subnet is found, so the candidate is not pinged.
  }
  const auto subnet = config_store::find_subnet_spec(configs, ip);
  if (subnet && !subnet->create_dead_devices) {
    config_store::PingConfig ping;
    try {
      ping = co_await c.settings->ping_config();
    } catch (...) {
    }
    const auto timeout = duration_within<std::chrono::milliseconds>(ping.timeout_ms, 0, std::uint64_t{1} << 40);
    const auto outcome = co_await c.pinger->ping(ip, timeout, ping.retries);
    if (!outcome.reachable) {
      CORVANTIS_LOG_INFO(kHandlersTarget,
                         "discovery: candidate did not answer ping \xE2\x80\x94 skipping, not creating a device "
                         "(create_dead_devices=false)",
                         field("ip", ip));
      co_return;
    }
  }

  // The insertion decides: of two jobs of one address only the one that inserts starts a chain.
  if (!c.identity_scheduled_ips->insert(ip)) co_return;
  // An enqueue of this address already on its way (a chain left by an earlier process life
  // re-arming) is the chain.
  if (!c.identity_slots->insert(ip)) co_return;

  std::optional<std::int64_t> landed;
  std::optional<Error> failure;
  try {
    json::Value start = identity_chain_payload(ip);
    landed = co_await c.queue->enqueue(QueueKind::SnmpPoll, std::move(start), ip);
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (failure) {
    // No chain was started: free the address so the job's retry starts it.
    c.identity_slots->erase(ip);
    c.identity_scheduled_ips->erase(ip);
    throw *failure;
  }
  if (landed) {
    c.identity_slots->erase(ip);
    co_return;
  }
  // A live job of the address absorbed the start (a one-shot re-check, or a job left in the
  // queue by an earlier process life): offer the chain's job again once that one is done.
  c.chains.spawn(offer_identity_poll(ip, retry_delay(c.chains, 1), c.queue, c.identity_scheduled_ips,
                                     c.identity_slots, c.chains));
}

}  // namespace corvantis::discovery
