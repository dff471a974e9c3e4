// Starting the chains of devices that the discovery road did not reach in this process: devices
// added by hand, and every stored device when the process starts.
#include <boost/uuid/uuid_io.hpp>

#include "core/attempt.hpp"
#include "discovery/jobs.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"

namespace corvantis::discovery {

using logging::field;

namespace {

using Start = std::function<boost::asio::awaitable<void>()>;

// Tries `start` again, after the chains' waits, until it succeeds or the tries run out.
boost::asio::awaitable<void> keep_starting(Start start, std::string chain, Uuid device_id, StartRetry retry) {
  for (std::uint32_t attempt = 1; attempt < retry.tries; ++attempt) {
    const bool slept = co_await retry.clock->sleep(retry_delay(retry, attempt), retry.stop);
    if (!slept) co_return;
    const auto started = co_await corvantis::attempt([&] { return start(); });
    if (started) co_return;
    CORVANTIS_LOG_WARN(kHandlersTarget, "failed to start a chain of a known device \xE2\x80\x94 retrying",
                       field("device_id", json::format_uuid(device_id)), field("chain", chain),
                       field("error", started.error().message()));
  }
  CORVANTIS_LOG_WARN(kHandlersTarget, "chain of a known device not started: giving up until it is discovered again",
                     field("device_id", json::format_uuid(device_id)), field("chain", chain));
}

// Runs `start` once now; a failure is logged and retried in the background.
boost::asio::awaitable<void> start_or_retry(const KnownDeviceContext& c, Start start, std::string chain,
                                            Uuid device_id) {
  const auto started = co_await attempt([&] { return start(); });
  if (started) co_return;
  CORVANTIS_LOG_WARN(kHandlersTarget, "failed to start a chain of a known device \xE2\x80\x94 retrying",
                     field("device_id", json::format_uuid(device_id)), field("chain", chain),
                     field("error", started.error().message()));
  c.retry.spawn(keep_starting(std::move(start), std::move(chain), device_id, c.retry));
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
  // The identity chain of the address, as the discovery job starts it, without the ping: the
  // address is known to be a device. Chain starts never fail: the chains retry their enqueues.
  const auto identity = chains::ChainKey::identity(device.ip);
  (void)co_await c->chains->start(identity, 0);
  const auto reachability = chains::ChainKey::reachability(id);
  (void)co_await c->chains->start(reachability, 0);

  if (!c->polling || (!device.has_profile && !device.applied)) co_return;
  Start polling = [c, id, applied = device.applied]() { return start_polling_of(c, id, applied); };
  co_await start_or_retry(*c, std::move(polling), "metric poll", id);
}

boost::asio::awaitable<std::size_t> restart_known_device_chains(std::shared_ptr<KnownDeviceContext> c) {
  auto known = co_await attempt(c->devices->list_all());
  if (!known) {
    CORVANTIS_LOG_WARN(kHandlersTarget,
                       "failed to list devices \xE2\x80\x94 their chains start when discovery reaches them",
                       field("error", known.error().message()));
    co_return 0;
  }
  for (auto& d : *known) {
    KnownDevice device;
    device.id = d.id;
    device.ip = std::move(d.facts.ip);
    device.has_profile = d.profile.has_value();
    const auto started = co_await attempt(start_known_device_chains(c, std::move(device)));
    if (!started) {
      CORVANTIS_LOG_WARN(kHandlersTarget, "failed to start the chains of a known device",
                         field("device_id", json::format_uuid(d.id)), field("error", started.error().message()));
    }
  }
  CORVANTIS_LOG_INFO(kHandlersTarget, "chains of known devices started", field("count", known->size()));
  co_return known->size();
}

}  // namespace corvantis::discovery
