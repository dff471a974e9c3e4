// The `discovery` job: is the candidate worth an identity chain, and if so start it.
#include <algorithm>

#include "config_store/subnet.hpp"
#include "core/attempt.hpp"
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
  if (c.chains->identity_scheduled_ips()->contains(ip)) co_return;

  // Unreadable configurations: no subnet is found, so the candidate is not pinged.
  const auto configs = co_await attempt(c.configs->list());
  const auto subnet = configs ? config_store::find_subnet_spec(*configs, ip) : std::nullopt;
  if (subnet && !subnet->create_dead_devices) {
    const auto read = co_await attempt(c.settings->ping_config());
    const auto ping = read.value_or(config_store::PingConfig{});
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

  // Of two jobs of one address only one starts the chain; an enqueue of this address already on
  // its way (a chain left by an earlier process life re-arming) is the chain. A failed or absorbed
  // enqueue is offered again by the chains.
  const auto chain = chains::ChainKey::identity(ip);
  (void)co_await c.chains->start(chain, 0);
}

}  // namespace corvantis::discovery
