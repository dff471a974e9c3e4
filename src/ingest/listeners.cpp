/*
 * Receives SNMP notifications and syslog messages over UDP and feeds them to background workers.
 * Each of the two listeners is a long-running coroutine that waits on its socket, drops packets by
 * source allow-list and then by rate limiter, and sends the rest through a bounded channel to
 * worker coroutines that call the ingest functions. The trap listener wraps this in an outer loop
 * that builds its receiver from the SNMPv3 users of the stored devices and rebuilds it when that
 * set changes, while the syslog listener binds once. A stop token is turned into a channel message
 * so that it can be awaited beside the socket. On the way out a listener closes the work channel
 * first and then waits for its workers.
 */
#include "ingest/listeners.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>

#include "bootstrap/ip.hpp"
#include "core/attempt.hpp"
#include "core/error.hpp"
#include "ingest/ingest.hpp"
#include "ingest/log_gate.hpp"
#include "ingest/syslog.hpp"
#include "logging/log.hpp"
#include "snmp/receiver.hpp"

namespace corvantis::ingest {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using logging::field;
using asio::ip::udp;

namespace {

constexpr std::string_view kTrapListenerTarget = "corvantis_agent::trap_listener";
constexpr std::string_view kSyslogListenerTarget = "corvantis_agent::syslog_listener";
// Upper bound on packets queued between a listener and its workers. With 1024 items waiting, the
// next send suspends the listener until a worker takes one.
constexpr std::size_t kChannelCapacity = 1024;

using StopChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A stop request as something a coroutine can await next to its socket and timers.
struct StopSignal {
  // The one-slot buffer keeps a stop that arrives while nobody is receiving, so the next wait sees
  // it at once. If the token is already stopped, the callback runs inside this constructor, which
  // is why `channel` has to be declared, and so initialised, before `callback`. The request may
  // come from another thread; the concurrent channel allows that.
  explicit StopSignal(const asio::any_io_executor& ex, std::stop_token token)
      : channel(std::make_shared<StopChannel>(ex, 1)),
        callback(std::move(token), [ch = channel] { ch->try_send(boost::system::error_code{}); }) {}
  std::shared_ptr<StopChannel> channel;
  std::stop_callback<std::function<void()>> callback;
  // The stop message can be received only once, so a wait that takes it records the fact here for
  // the loops outside it.
  bool stopped = false;
};

// Waits `d`; false when stopped first.
asio::awaitable<bool> sleep_or_stop(StopSignal& stop, std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // With as_tuple an error is a value and not an exception, so whichever wait completes first, in
  // whatever way, decides the result and the other is cancelled. Index 0 is the timer, index 1 the
  // stop.
  auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                     stop.channel->async_receive(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) {
    stop.stopped = true;
    co_return false;
  }
  co_return true;
}

// The family is taken as the address reports it, so an IPv4-mapped IPv6 address goes through the
// v6 branch with its 16 bytes.
bootstrap::IpAddr to_ip_addr(const asio::ip::address& a) {
  if (a.is_v4()) return bootstrap::IpAddr::v4_of(a.to_v4().to_bytes());
  return bootstrap::IpAddr::v6_of(a.to_v6().to_bytes());
}

template <class Item>
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;

// Each worker reports its end here, so the listener returns only once its workers are gone.
using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Takes items until the channel is closed and passes each to `ingest`. The shared pointers keep
// channel, context and done channel alive for the detached coroutine. `failed` selects the log
// target and text: exactly "trap" gives the trap ones, any other value the syslog ones.
template <class Item, class Context, class Ingest>
asio::awaitable<void> ingest_worker(std::shared_ptr<Channel<Item>> channel, std::shared_ptr<Context> context,
                                    Ingest ingest, std::string_view failed, std::shared_ptr<DoneChannel> done) {
  // Reports from its destructor, so the end is counted whether the worker returns or leaves by an
  // exception. Without that, wait_workers would wait forever for the missing report.
  struct Report {
    explicit Report(std::shared_ptr<DoneChannel> d) : done(std::move(d)) {}
    // try_send does not wait, which a destructor could not do. The done channel has one slot per
    // worker, so each report fits even when nobody is receiving yet.
    ~Report() { done->try_send(boost::system::error_code{}); }
    std::shared_ptr<DoneChannel> done;
  };
  Report report(std::move(done));
  for (;;) {
    auto [ec, item] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    // A closed channel still hands out what was buffered and gives an error only once it is empty,
    // so items queued before shutdown are ingested first.
    if (ec) co_return;
    // A failure comes back as a value that is logged below, and the loop goes on; one bad packet
    // does not cost a worker.
    const auto ingested = co_await attempt([&] { return ingest(*context, std::move(item)); });
    if (!ingested) CORVANTIS_LOG_WARN(failed == "trap" ? kTrapListenerTarget : kSyslogListenerTarget,
                                      failed == "trap" ? "trap ingest failed for one packet"
                                                       : "syslog ingest failed for one packet",
                                      field("error", ingested.error()));
  }
}

// Keeps the count within 1 to 4096: 0 becomes 1, 10000 becomes 4096. With no worker at all, the
// channel would fill and the listener would hang in its send. The clamp is done in 64 bits, before
// the cast could cut the value.
std::size_t worker_count(std::uint64_t configured) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(configured, 1, 4096));
}

// Receives one report per worker. Call it only after the work channel is closed, since a worker
// otherwise stays in its receive and never reports.
asio::awaitable<void> wait_workers(DoneChannel& done, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) (void)co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
}

// A skipped user's reason, or none when the receiver can serve it.
std::optional<std::string> unusable_user(const SnmpV3Credentials& creds, std::optional<snmp::UsmUser>& out) {
  auto user = snmp::usm_user_from_credentials(creds);
  if (!user) return user.error();
  // A user without privacy passes; only a privacy protocol that is present is checked.
  if (user->priv && (user->priv->protocol == SnmpPrivProtocol::Des || user->priv->protocol == SnmpPrivProtocol::Des3))
    return std::string("DES/3DES privacy is not accepted for notification receiving");
  // `out` is written only here, so callers may use it only when no reason is returned.
  out = std::move(*user);
  return std::nullopt;
}

using TrapUsers = std::vector<std::pair<std::string, SnmpV3Credentials>>;

// The receiver for `users`; the engine identity is persisted (boots + 1) before the bind.
asio::awaitable<std::unique_ptr<snmp::NotificationReceiver>> build_receiver(
    const bootstrap::SnmpTrapConfig& config, config_store::SettingsStore& settings, const TrapUsers& users,
    const std::shared_ptr<snmp::UsmKeyCache>& keys) {
  // Stays null when there are no SNMPv3 users; the stored engine state is then neither read nor
  // changed.
  std::shared_ptr<const snmp::EngineIdentity> identity;
  if (!users.empty()) {
    const auto stored = co_await settings.get_trap_engine_state();
    std::string engine_id;
    // Used as it stands with a freshly made engine id. With stored state it is replaced by the
    // stored count plus one, so 7 becomes 8, and each rebuild with users raises it, not just a
    // process start. The 64-bit sum cannot overflow before it is capped at kMaxEngineBoots.
    std::int64_t boots = 1;
    if (stored) {
      engine_id.assign(stored->engine_id.begin(), stored->engine_id.end());
      // The throw ends this build; run_trap_listener logs it and tries again after its retry
      // delay.
      if (auto refusal = snmp::check_engine_identity(engine_id, stored->engine_boots)) throw Error(std::move(*refusal));
      boots = std::min<std::int64_t>(std::int64_t{stored->engine_boots} + 1, snmp::kMaxEngineBoots);
    } else {
      engine_id = snmp::fresh_engine_id();
    }
    config_store::SettingsStore* target = &settings;
    // The closure holds a plain pointer, valid because run_trap_listener keeps the settings handle
    // for its whole run. As the lambda is itself a coroutine and reads `target` from the closure,
    // the closure must outlive the awaitable it returns.
    snmp::EngineIdentity::Persist persist = [target](std::string id, std::int32_t b) -> asio::awaitable<void> {
      config_store::TrapEngineState doc;
      doc.engine_id.assign(id.begin(), id.end());
      doc.engine_boots = static_cast<std::uint32_t>(b);
      co_await target->set_trap_engine_state(std::move(doc));
    };
    identity = co_await snmp::EngineIdentity::establish(std::move(engine_id), boots, std::move(persist));
  }
  // May end up empty although `users` is not, when each user was skipped; the receiver is still
  // built.
  std::vector<snmp::UsmUser> usm;
  for (const auto& [name, creds] : users) {
    std::optional<snmp::UsmUser> user;
    if (auto reason = unusable_user(creds, user)) {
      // One unusable user must not keep every other sender out.
      CORVANTIS_LOG_WARN(kTrapListenerTarget, "trap listener: skipping an SNMPv3 trap user whose credentials cannot be used",
                         field("user", name), field("error", *reason));
      continue;
    }
    usm.push_back(std::move(*user));
  }
  co_return co_await snmp::NotificationReceiver::build(config.bind_addr, identity, std::move(usm), keys);
}

}  // namespace

// Returns one entry per user name, sorted by name, so that two snapshots can be compared with ==.
// When devices share a name, the later one in list_all order wins: "ops", "admin", "ops" gives
// "admin" and then "ops" with the third device's credentials.
asio::awaitable<std::vector<std::pair<std::string, SnmpV3Credentials>>> collect_snmpv3_trap_users(
    devices::DeviceStore& devices) {
  const auto all = co_await devices.list_all();
  std::map<std::string, SnmpV3Credentials> by_name;
  for (const auto& d : all) {
    if (!d.snmp_credentials) continue;
    if (const auto* v3 = std::get_if<SnmpV3Credentials>(&d.snmp_credentials->auth))
      by_name.insert_or_assign(v3->user, *v3);
  }
  co_return std::vector<std::pair<std::string, SnmpV3Credentials>>(by_name.begin(), by_name.end());
}

// Runs until a stop or until the work channel refuses a packet. Failures to read users or build
// the receiver are retried, but an unreadable allow-list ends it. The arguments are taken by value
// so that they live in the coroutine frame across suspensions.
asio::awaitable<void> run_trap_listener(bootstrap::SnmpTrapConfig config, config_store::SettingsStoreHandle settings,
                                        std::shared_ptr<TrapIngestContext> context, std::stop_token stop_token,
                                        TrapListenerTimings timings) {
  if (!config.enabled) co_return;
  bootstrap::AllowList allow;
  try {
    allow = config.parse_allowed_sources();
  } catch (const Error& e) {
    CORVANTIS_LOG_WARN(kTrapListenerTarget, "trap listener: failed to parse allowed_sources — not retried, requires a restart",
                       field("error", e.message()));
    // No worker has been spawned yet, so a plain return leaves nothing to close or wait for.
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  StopSignal stop(ex, stop_token);
  auto channel = std::make_shared<Channel<snmp::ReceivedTrap>>(ex, kChannelCapacity);
  const auto workers = worker_count(config.ingest_concurrency);
  auto done = std::make_shared<DoneChannel>(ex, workers);
  for (std::size_t i = 0; i < workers; ++i) {
    asio::co_spawn(ex,
                   ingest_worker<snmp::ReceivedTrap>(
                       channel, context,
                       [](TrapIngestContext& c, snmp::ReceivedTrap t) { return ingest_trap(c, std::move(t)); }, "trap",
                       done),
                   asio::detached);
  }
  // Created once outside the loop and passed to each build, so its contents survive a rebuild. The
  // log gate below is kept outside for the same reason.
  const auto keys = std::make_shared<snmp::UsmKeyCache>();
  std::vector<snmp::Notification> batch;
  SenderLogGate conversion_log(timings.error_log_window);
  bool ended = false;
  while (!ended && !stop.stopped) {
    auto collected = co_await attempt(collect_snmpv3_trap_users(*context->stores.devices));
    if (!collected) {
      CORVANTIS_LOG_WARN(kTrapListenerTarget, "trap listener: failed to enumerate SNMPv3 trap users, retrying shortly",
                         field("error", collected.error().message()));
      if (!co_await sleep_or_stop(stop, timings.retry)) break;
      continue;
    }
    // Refers into `collected`, which lives for this whole pass; it is the snapshot that the
    // receiver was built from and that later re-checks are compared with.
    const TrapUsers& users = *collected;
    auto built = co_await attempt(build_receiver(config, *settings, users, keys));
    if (!built) {
      CORVANTIS_LOG_WARN(kTrapListenerTarget, "trap listener: failed to build/rebuild receiver, retrying shortly",
                         field("error", built.error().message()));
      if (!co_await sleep_or_stop(stop, timings.retry)) break;
      continue;
    }
    // Owned by `built` and destroyed at the end of this pass, before the next one binds the same
    // address again.
    const std::unique_ptr<snmp::NotificationReceiver>& receiver = *built;
    {
      boost::system::error_code ec;
      const auto local = receiver->socket().local_endpoint(ec);
      CORVANTIS_LOG_INFO(kTrapListenerTarget, "SNMP trap listener (re)built", field("bind_addr", logging::display(local)),
                         field("v3_users", static_cast<std::uint64_t>(users.size())));
    }
    // Receive until the user set changes, every worker is gone or a stop is requested.
    for (;;) {
      asio::steady_timer recheck(ex, timings.recheck);
      // Index 0 is the socket, 1 the re-check timer and 2 the stop; the tests below depend on this
      // order.
      auto woke = co_await (receiver->socket().async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                            recheck.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                            stop.channel->async_receive(asio::as_tuple(asio::use_awaitable)));
      if (woke.index() == 2) {
        stop.stopped = true;
        break;
      }
      if (woke.index() == 1) {
        const auto now = co_await attempt(collect_snmpv3_trap_users(*context->stores.devices));
        if (!now) {
          CORVANTIS_LOG_WARN(kTrapListenerTarget, "trap listener: failed to re-check SNMPv3 trap users this cycle",
                             field("error", now.error().message()));
          // A store failure keeps the current receiver and its users in service; the comparison is
          // tried again at a later re-check.
          continue;
        }
        // Names and credentials are both compared, so changed credentials under an unchanged name
        // also lead to a rebuild.
        if (*now == users) continue;
        CORVANTIS_LOG_INFO(kTrapListenerTarget, "trap listener: SNMPv3 trap user set changed — rebuilding receiver");
        break;
      }
      batch.clear();
      try {
        receiver->drain_ready(batch);
      } catch (const std::exception& e) {
        CORVANTIS_LOG_WARN(kTrapListenerTarget, "trap listener: receive error", field("error", std::string(e.what())));
        continue;
      }
      // The batch is worked through before the next wait, so a stop that arrives meanwhile stays
      // in its channel until then.
      for (auto& n : batch) {
        auto trap = snmp::convert_received_trap(n);
        if (!trap) {
          // Before the allow-list and the rate limit: any sender can repeat this at will.
          const auto admitted = conversion_log.admit(n.source.address(), SenderLogGate::Clock::now());
          if (!admitted) continue;
          // An admitted error may carry a count of earlier ones held back. With a count of 12, one
          // line reports the 12 and the next reports the current error; with 0 only the latter is
          // written.
          if (*admitted > 0)
            CORVANTIS_LOG_WARN(kTrapListenerTarget, "trap listener: receive errors of this source were not logged",
                               field("source", n.source.address().to_string()), field("suppressed", *admitted));
          CORVANTIS_LOG_WARN(kTrapListenerTarget, "trap listener: receive error", field("error", trap.error()));
          continue;
        }
        const auto address = trap->source.address();
        if (!bootstrap::is_source_allowed(allow, to_ip_addr(address))) {
          CORVANTIS_LOG_DEBUG(kTrapListenerTarget, "trap listener: dropping packet from a source not in allowed_sources",
                              field("source", address.to_string()));
          continue;
        }
        // Comes after the allow-list, so sources that are not allowed never touch the limiter.
        // Packets it refuses are dropped without a log line.
        if (!context->limiter.allow(address)) continue;
        // A full channel holds the listener back; the socket buffer absorbs what comes meanwhile.
        auto [ec] = co_await channel->async_send(boost::system::error_code{}, std::move(*trap),
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec) {
          CORVANTIS_LOG_WARN(kTrapListenerTarget, "trap ingest workers stopped — dropping a packet");
          // The break leaves only the batch loop; the flag carries the end through the receive
          // loop and the rebuild loop.
          ended = true;
          break;
        }
      }
      if (ended) break;
    }
  }
  // Closing comes first because it is what lets idle workers finish; waiting before it would never
  // return. Nothing is sent any more at this point, so the queue can only shrink.
  channel->close();
  co_await wait_workers(*done, workers);
}

// Binds a single time and has no outer rebuild loop. Unlike the trap listener, it gives up when
// the bind fails instead of retrying.
asio::awaitable<void> run_syslog_listener(bootstrap::SyslogConfig config, std::shared_ptr<SyslogIngestContext> context,
                                          std::stop_token stop_token) {
  if (!config.enabled) co_return;
  bootstrap::AllowList allow;
  try {
    allow = config.parse_allowed_sources();
  } catch (const Error& e) {
    CORVANTIS_LOG_WARN(kSyslogListenerTarget,
                       "syslog listener: failed to parse allowed_sources — not retried, requires a restart",
                       field("error", e.message()));
    co_return;
  }
  const auto ex = co_await asio::this_coro::executor;
  // Bound before the workers are spawned, so the failure path can return without shutting anything
  // down.
  auto socket = co_await attempt(snmp::bind_udp_socket(config.bind_addr));
  if (!socket) {
    CORVANTIS_LOG_WARN(kSyslogListenerTarget, "syslog listener: failed to bind — not retried, requires a restart",
                       field("error", socket.error().message()), field("bind_addr", config.bind_addr));
    co_return;
  }
  {
    boost::system::error_code ec;
    const auto local = socket->local_endpoint(ec);
    // The address serves only the log line, so failing to read it does not stop the listener.
    if (ec) {
      CORVANTIS_LOG_INFO(kSyslogListenerTarget, "syslog listener started");
    } else {
      CORVANTIS_LOG_INFO(kSyslogListenerTarget, "syslog listener started", field("bind_addr", logging::display(local)));
    }
  }
  StopSignal stop(ex, stop_token);
  auto channel = std::make_shared<Channel<SyslogMessage>>(ex, kChannelCapacity);
  const auto workers = worker_count(config.ingest_concurrency);
  auto done = std::make_shared<DoneChannel>(ex, workers);
  for (std::size_t i = 0; i < workers; ++i) {
    asio::co_spawn(ex,
                   ingest_worker<SyslogMessage>(
                       channel, context,
                       [](SyslogIngestContext& c, SyslogMessage m) { return ingest_syslog(c, std::move(m)); },
                       "syslog", done),
                   asio::detached);
  }
  // Datagrams longer than 8192 bytes are cut to their first 8192.
  snmp::DatagramBatchReader reader(64, 8192);
  bool ended = false;
  while (!ended) {
    auto woke = co_await (socket->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                          stop.channel->async_receive(asio::as_tuple(asio::use_awaitable)));
    // The stop is index 1 here, as there is no timer in between. Leaving the only loop directly
    // makes the `stopped` flag unnecessary.
    if (woke.index() == 1) break;
    // A span does not own what it shows; the datagrams are handled completely before read_ready is
    // called again.
    std::span<const snmp::ReceivedDatagram> datagrams;
    try {
      datagrams = reader.read_ready(*socket);
    } catch (const std::exception& e) {
      CORVANTIS_LOG_WARN(kSyslogListenerTarget, "syslog listener: receive error", field("error", std::string(e.what())));
      continue;
    }
    for (const auto& d : datagrams) {
      auto message = decode_syslog_datagram(
          std::string_view(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size()), d.source);
      const auto address = d.source.address();
      if (!bootstrap::is_source_allowed(allow, to_ip_addr(address))) {
        CORVANTIS_LOG_DEBUG(kSyslogListenerTarget, "syslog listener: dropping packet from a source not in allowed_sources",
                            field("source", address.to_string()));
        continue;
      }
      if (!context->limiter.allow(address)) continue;
      // Waits while the channel is full, which slows reading down to the pace of the workers.
      auto [ec] = co_await channel->async_send(boost::system::error_code{}, std::move(message),
                                               asio::as_tuple(asio::use_awaitable));
      if (ec) {
        CORVANTIS_LOG_WARN(kSyslogListenerTarget, "syslog ingest workers stopped — dropping a packet");
        ended = true;
        break;
      }
    }
  }
  // Same order as in the trap listener: close, let the workers empty the queue, then collect one
  // report from each.
  channel->close();
  co_await wait_workers(*done, workers);
}

}  // namespace corvantis::ingest
