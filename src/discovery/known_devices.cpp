// Starting the chains of devices that the discovery road did not reach in this process: devices
// added by hand, and every stored device when the process starts.
#include <boost/uuid/uuid_io.hpp>

#include "discovery/jobs.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"

namespace corvantis::discovery {

using logging::field;

namespace {

using Start = std::function<boost::asio::awaitable<void>()>;

// Tries `start` again, after the chains' waits, until it succeeds or the tries run out.
boost::asio::awaitable<void> keep_starting(Start start, std::string chain, Uuid device_id, ChainRuntime chains) {
  for (std::uint32_t attempt = 1; attempt < chains.tries; ++attempt) {
    const bool slept = co_await chains.clock->sleep(retry_delay(chains, attempt), chains.stop);
    if (!slept) co_return;
    std::optional<Error> failure;
    try {
      co_await start();
    } catch (...) {
      failure = current_exception_as_error();
    }
    if (!failure) co_return;
    CORVANTIS_LOG_WARN(kHandlersTarget, "failed to start a chain of a known device \xE2\x80\x94 retrying",
                       field("device_id", json::format_uuid(device_id)), field("chain", chain),
                       field("error", failure->message()));
  }
  CORVANTIS_LOG_WARN(kHandlersTarget, "chain of a known device not started: giving up until it is discovered again",
                     field("device_id", json::format_uuid(device_id)), field("chain", chain));
}

// Runs `start` once now; a failure is logged and retried in the background.
boost::asio::awaitable<void> start_or_retry(const KnownDeviceContext& c, Start start, std::string chain,
                                            Uuid device_id) {
  std::optional<Error> failure;
  try {
    co_await start();
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (!failure) co_return;
  CORVANTIS_LOG_WARN(kHandlersTarget, "failed to start a chain of a known device \xE2\x80\x94 retrying",
                     field("device_id", json::format_uuid(device_id)), field("chain", chain),
                     field("error", failure->message()));
  c.chains.spawn(keep_starting(std::move(start), std::move(chain), device_id, c.chains));
}

// The identity chain of the address, as the discovery job starts it, without the ping: the
// address is known to be a device.
boost::asio::awaitable<void> start_identity_chain(const KnownDeviceContext& c, std::string ip) {
  if (!c.identity_scheduled_ips->insert(ip)) co_return;
  // An enqueue of this address already on its way is the chain.
  if (!c.identity_slots->insert(ip)) co_return;
  bool landed = false;
  std::optional<Error> failure;
  try {
    json::Value start = identity_chain_payload(ip);
    std::optional<std::string> key = ip;
    const auto id = co_await c.queue->enqueue(QueueKind::SnmpPoll, std::move(start), std::move(key));
    landed = id.has_value();
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (landed) {
    c.identity_slots->erase(ip);
    co_return;
  }
  if (failure)
    CORVANTIS_LOG_WARN(kHandlersTarget, "failed to enqueue the next identity poll \xE2\x80\x94 retrying",
                       field("ip", ip), field("error", failure->message()));
  // A failed enqueue, or one absorbed by a job of the address left in the queue by an earlier
  // life of the process: offered again (holding the slot) until it lands.
  c.chains.spawn(offer_identity_poll(ip, retry_delay(c.chains, 1), c.queue, c.identity_scheduled_ips,
                                     c.identity_slots, c.chains));
}

// The metric and service-check chains: of the generation just applied, or of the stored one.
boost::asio::awaitable<void> start_polling_of(std::shared_ptr<KnownDeviceContext> c, Uuid id,
                                              std::optional<devices::ApplyProfileOutcome> applied) {
  std::optional<std::int64_t> generation;
  bool changed = false;
  if (applied) {
    using Kind = devices::ApplyProfileOutcome::Kind;
    if (applied->kind == Kind::NotFound) co_return;
    generation = applied->generation;
    changed = applied->kind == Kind::Changed;
  } else {
    generation = co_await c->devices->poll_generation(id);
  }
  // The device is gone.
  if (!generation) co_return;
  co_await start_polling_chains(*c->polling, id, *generation, changed);
}

}  // namespace

boost::asio::awaitable<void> start_known_device_chains(std::shared_ptr<KnownDeviceContext> c, KnownDevice device) {
  const Uuid id = device.id;
  co_await start_identity_chain(*c, device.ip);

  if (c->start_reachability) {
    Start reachability = [c, id]() { return c->start_reachability(id); };
    co_await start_or_retry(*c, std::move(reachability), "reachability", id);
  }

  if (!c->polling || (!device.has_profile && !device.applied)) co_return;
  Start polling = [c, id, applied = device.applied]() { return start_polling_of(c, id, applied); };
  co_await start_or_retry(*c, std::move(polling), "metric poll", id);
}

boost::asio::awaitable<std::size_t> restart_known_device_chains(std::shared_ptr<KnownDeviceContext> c) {
  std::vector<devices::Device> known;
  std::optional<Error> failure;
  try {
    known = co_await c->devices->list_all();
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (failure) {
    CORVANTIS_LOG_WARN(kHandlersTarget,
                       "failed to list devices \xE2\x80\x94 their chains start when discovery reaches them",
                       field("error", failure->message()));
    co_return 0;
  }
  for (auto& d : known) {
    KnownDevice device;
    device.id = d.id;
    device.ip = std::move(d.facts.ip);
    device.has_profile = d.profile.has_value();
    try {
      co_await start_known_device_chains(c, std::move(device));
    } catch (...) {
      failure = current_exception_as_error();
    }
    if (failure) {
      CORVANTIS_LOG_WARN(kHandlersTarget, "failed to start the chains of a known device",
                         field("device_id", json::format_uuid(d.id)), field("error", failure->message()));
      failure.reset();
    }
  }
  CORVANTIS_LOG_INFO(kHandlersTarget, "chains of known devices started", field("count", known.size()));
  co_return known.size();
}

}  // namespace corvantis::discovery
