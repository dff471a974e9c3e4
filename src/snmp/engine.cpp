#include "snmp/engine.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <vector>

namespace corvantis::snmp {

using Clock = std::chrono::steady_clock;

namespace {

std::int32_t random_id() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<std::int32_t>(rng() & 0x7FFFFFFF);
}

std::string agent_key(const asio::ip::udp::endpoint& ep) {
  return fmt::format("{}|{}", ep.address().to_string(), ep.port());
}

std::string report_text(const Pdu& pdu) {
  if (pdu.varbinds.empty()) return "SNMPv3 report without a varbind";
  const Oid& oid = pdu.varbinds.front().oid;
  if (oid == usm_stats::kUnsupportedSecLevels)
    return "SNMPv3 report: unsupported security level (usmStatsUnsupportedSecLevels)";
  if (oid == usm_stats::kNotInTimeWindows)
    return "SNMPv3 report: message not in the time window (usmStatsNotInTimeWindows)";
  if (oid == usm_stats::kUnknownUserNames)
    return "SNMPv3 report: unknown user name (usmStatsUnknownUserNames)";
  if (oid == usm_stats::kUnknownEngineIds)
    return "SNMPv3 report: unknown engine ID (usmStatsUnknownEngineIDs)";
  if (oid == usm_stats::kWrongDigests)
    return "SNMPv3 report: authentication failed, wrong digest (usmStatsWrongDigests)";
  if (oid == usm_stats::kDecryptionErrors)
    return "SNMPv3 report: decryption error (usmStatsDecryptionErrors)";
  return "SNMPv3 report: " + format_oid(oid);
}

}  // namespace

std::int32_t EngineState::time_now(Clock::time_point now) const noexcept {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - synced_at).count();
  const std::int64_t t = std::int64_t{time} + std::max<std::int64_t>(elapsed, 0);
  return static_cast<std::int32_t>(std::min<std::int64_t>(t, kMaxEngineBoots));
}

std::optional<EngineState> EngineCache::find(const std::string& agent) const {
  std::lock_guard lock(mutex_);
  if (auto it = engines_.find(agent); it != engines_.end()) return it->second;
  return std::nullopt;
}

void EngineCache::record_discovery(const std::string& agent, const EngineState& state) {
  std::lock_guard lock(mutex_);
  auto it = engines_.find(agent);
  if (it != engines_.end() && it->second.engine_id == state.engine_id) return;
  engines_[agent] = state;
}

bool EngineCache::record_authenticated(const std::string& agent, const std::string& engine_id,
                                       std::int32_t boots, std::int32_t time) {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  auto& e = engines_[agent];
  const bool fresh = e.engine_id != engine_id || !e.time_authenticated;
  if (!fresh) {
    const std::int32_t local = e.time_now(now);
    if (boots < e.boots || e.boots == kMaxEngineBoots) return false;
    if (boots == e.boots && time < local - kTimeWindowSeconds) return false;
    if (boots == e.boots && time <= local) return true;
  }
  e.engine_id = engine_id;
  e.boots = boots;
  e.time = time;
  e.synced_at = now;
  e.time_authenticated = true;
  return true;
}

ErrorStatusAnswer::ErrorStatusAnswer(std::int32_t status, std::int32_t index)
    : Error(fmt::format("agent answered error-status {} ({}) at index {}", error_status_name(status), status, index)),
      status_(status),
      index_(index) {}

bool ErrorStatusAnswer::blames_one_varbind() const noexcept {
  return status_ == kNoSuchName || (status_ == kGenErr && index_ > 0);
}

// How every request that got no answer after its last attempt fails.
constexpr std::string_view kTimeoutPrefix = "timeout: no response from ";

bool is_timeout(std::string_view failure) noexcept { return failure.starts_with(kTimeoutPrefix); }

std::string render_anomalies(const std::vector<std::string>& anomalies) {
  std::string out = "[";
  for (std::size_t i = 0; i < anomalies.size(); ++i) {
    if (i) out += ", ";
    out += anomalies[i];
  }
  out += "]";
  return out;
}

namespace {

// Receive buffers outlive their sessions. Every operation opens a session, and taking 64 KiB
// from the allocator each time made it merge all its small free blocks on every request, a
// large share of a poll's cost at fleet scale. Idle buffers wait here, a bounded number.
constexpr std::size_t kReceiveBufferSize = 65536;
constexpr std::size_t kIdleReceiveBuffers = 256;

struct ReceiveBufferPool {
  std::mutex mutex;
  std::vector<std::uint8_t*> idle;
};

// Never destroyed: a session ending during process exit still finds it.
ReceiveBufferPool& receive_buffer_pool() {
  static auto* pool = new ReceiveBufferPool;
  return *pool;
}

struct ReleaseReceiveBuffer {
  void operator()(std::uint8_t* buffer) const noexcept {
    auto& pool = receive_buffer_pool();
    {
      std::lock_guard lock(pool.mutex);
      if (pool.idle.size() < kIdleReceiveBuffers && pool.idle.capacity() > pool.idle.size()) {
        pool.idle.push_back(buffer);
        return;
      }
    }
    delete[] buffer;
  }
};
using ReceiveBuffer = std::unique_ptr<std::uint8_t[], ReleaseReceiveBuffer>;

// Not zero-filled: only the octets a datagram writes are ever read, and clearing 64 KiB per
// operation was a large share of a request's cost.
ReceiveBuffer receive_buffer() {
  auto& pool = receive_buffer_pool();
  {
    std::lock_guard lock(pool.mutex);
    if (pool.idle.capacity() == 0) pool.idle.reserve(kIdleReceiveBuffers);
    if (!pool.idle.empty()) {
      auto* buffer = pool.idle.back();
      pool.idle.pop_back();
      return ReceiveBuffer(buffer);
    }
  }
  return ReceiveBuffer(new std::uint8_t[kReceiveBufferSize]);
}

// An answer carrying an error status ends the operation with that status named.
void throw_on_error_status(const Pdu& resp) {
  if (resp.error_status == kNoError) return;
  throw ErrorStatusAnswer(resp.error_status, resp.error_index);
}

// A walk's request answered without a varbind, while `root` had not ended: the agent said
// nothing about where the subtree goes on, so the rows so far are not the whole subtree.
[[noreturn]] void throw_empty_walk_answer(PduType asked, const Oid& root) {
  throw Error(fmt::format("agent answered the walk's {} with no varbinds before the end of {}",
                          asked == PduType::GetBulk ? "GETBULK" : "GETNEXT", format_oid(root)));
}

// Ends a receive that outlasts its deadline. A session arms one timer per deadline, and the
// timer's handler may run on another thread than the coroutine waiting on the socket, so the two
// meet under this mutex: a receive starts only while its deadline has not expired, and the
// handler cancels the socket only while a receive is in progress (never a send). Shared with
// the handlers still queued when the session ends, which then find no socket.
struct ReceiveWatch {
  std::mutex mutex;
  asio::ip::udp::socket* socket = nullptr;
  std::uint64_t round = 0;  // the deadline the armed timer belongs to
  bool expired = false;
  bool receiving = false;
};

}  // namespace

// The waiting sockets of one I/O context, kept with the context: they close as it shuts down,
// while its reactor is still there to let go of them.
class IdleSockets final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit IdleSockets(asio::execution_context& context) : asio::execution_context::service(context) {}

  std::optional<asio::ip::udp::socket> take(bool v6) {
    std::lock_guard lock(mutex_);
    auto& idle = idle_[v6 ? 1 : 0];
    if (idle.empty()) return std::nullopt;
    std::optional<asio::ip::udp::socket> out(std::move(idle.back()));
    idle.pop_back();
    return out;
  }

  // False when the socket is not kept (too many wait, or the context is shutting down).
  bool keep(asio::ip::udp::socket& socket, bool v6) {
    std::lock_guard lock(mutex_);
    auto& idle = idle_[v6 ? 1 : 0];
    if (closed_ || idle.size() >= kMaxIdle) return false;
    idle.push_back(std::move(socket));
    return true;
  }

 private:
  static constexpr std::size_t kMaxIdle = 256;

  void shutdown() override {
    std::vector<asio::ip::udp::socket> closing[2];
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (int i = 0; i < 2; ++i) closing[i].swap(idle_[i]);
    }
  }

  std::mutex mutex_;
  bool closed_ = false;
  std::vector<asio::ip::udp::socket> idle_[2];
};

IdleSockets& idle_sockets(const asio::any_io_executor& executor) {
  return asio::use_service<IdleSockets>(asio::query(executor, asio::execution::context));
}

std::optional<asio::ip::udp::socket> SocketPool::take(const asio::any_io_executor& executor, bool v6) {
  return idle_sockets(executor).take(v6);
}

void SocketPool::give_back(asio::ip::udp::socket socket, bool v6) {
  if (!socket.is_open()) return;
  // What reached the socket after its session ended would only be refused by the next one.
  std::uint8_t sink[64];
  for (int i = 0; i < 64 && ::recv(socket.native_handle(), sink, sizeof sink, MSG_DONTWAIT) >= 0; ++i) {
  }
  idle_sockets(socket.get_executor()).keep(socket, v6);
  // Not kept: it closes here.
}

namespace {

// The session's socket: a waiting one from the pool, or a new one bound to an ephemeral port.
asio::ip::udp::socket session_socket(const asio::any_io_executor& executor, const SessionOptions& options) {
  const auto proto = options.agent.protocol();
  if (options.sockets) {
    if (auto pooled = options.sockets->take(executor, proto == asio::ip::udp::v6())) return std::move(*pooled);
  }
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(proto, ec);
  if (!ec) {
    socket.bind(asio::ip::udp::endpoint(
                    proto == asio::ip::udp::v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                  : asio::ip::address(asio::ip::address_v6::any()),
                    0),
                ec);
  }
  if (ec) throw Error(fmt::format("cannot open a UDP socket for SNMP: {}", ec.message()));
  return socket;
}

}  // namespace

struct Session::Impl {
  asio::ip::udp::socket socket;
  SessionOptions options;
  std::string key;
  // v3 only.
  const UsmUser* user = nullptr;
  std::optional<EngineState> engine;
  std::shared_ptr<const UserKeys> keys;
  static constexpr std::size_t kBufferSize = kReceiveBufferSize;
  ReceiveBuffer buffer = receive_buffer();
  // Waiting for a datagram with a deadline costs one timer wait per deadline and one socket
  // operation per datagram; racing the two as coroutines of their own cost several times that.
  asio::steady_timer timer;
  std::shared_ptr<ReceiveWatch> watch = std::make_shared<ReceiveWatch>();
  std::optional<Clock::time_point> armed_deadline;

  Impl(asio::any_io_executor ex, SessionOptions opts)
      : socket(session_socket(ex, opts)), options(std::move(opts)), timer(ex) {
    watch->socket = &socket;
    user = std::get_if<UsmUser>(&options.security);
    if (user && (!options.engines || !options.keys)) throw Error("SNMPv3 session without engine state");
    if (user) key = agent_key(options.agent);
  }

  std::string timeout_text(std::uint32_t attempts) const {
    return fmt::format("{}{}:{} after {} attempt{}", kTimeoutPrefix, options.agent.address().to_string(),
                       options.agent.port(), attempts, attempts == 1 ? "" : "s");
  }

  ~Impl() {
    {
      std::lock_guard lock(watch->mutex);
      watch->socket = nullptr;
    }
    if (options.sockets) options.sockets->give_back(std::move(socket), options.agent.protocol() == asio::ip::udp::v6());
  }

  void arm(Clock::time_point deadline) {
    std::uint64_t round = 0;
    {
      std::lock_guard lock(watch->mutex);
      round = ++watch->round;
      watch->expired = false;
    }
    armed_deadline = deadline;
    timer.expires_at(deadline);
    timer.async_wait([w = watch, round](const boost::system::error_code& ec) {
      if (ec) return;
      std::lock_guard lock(w->mutex);
      if (w->round != round || !w->socket) return;
      w->expired = true;
      boost::system::error_code ignored;
      if (w->receiving) w->socket->cancel(ignored);
    });
  }

  // Waits until `deadline` for one datagram from the agent; an empty span on timeout.
  asio::awaitable<std::optional<ByteView>> receive(Clock::time_point deadline) {
    if (armed_deadline != deadline) arm(deadline);
    while (true) {
      if (Clock::now() >= deadline) co_return std::nullopt;
      asio::ip::udp::endpoint from;
      auto token = asio::as_tuple(asio::use_awaitable);
      auto [ec, n] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
          [this, &from](auto handler) {
            std::lock_guard lock(watch->mutex);
            if (watch->expired) {
              asio::post(socket.get_executor(), [h = std::move(handler)]() mutable {
                std::move(h)(boost::system::error_code(asio::error::timed_out), std::size_t{0});
              });
              return;
            }
            watch->receiving = true;
            socket.async_receive_from(asio::buffer(buffer.get(), kBufferSize), from, std::move(handler));
          },
          token);
      {
        std::lock_guard lock(watch->mutex);
        watch->receiving = false;
      }
      if (ec == asio::error::operation_aborted || ec == asio::error::timed_out) co_return std::nullopt;
      if (ec) {
        if (ec == asio::error::connection_refused || ec == asio::error::message_size) continue;
        throw Error(fmt::format("receiving from {}:{} failed: {}", options.agent.address().to_string(),
                                options.agent.port(), ec.message()));
      }
      // Only the agent's own address and port are answers; anything else is ignored.
      if (from != options.agent) continue;
      co_return ByteView(buffer.get(), n);
    }
  }

  asio::awaitable<void> send(const Bytes& bytes) {
    auto [ec, n] = co_await socket.async_send_to(asio::buffer(bytes), options.agent,
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) {
      throw Error(fmt::format("sending to {}:{} failed: {}", options.agent.address().to_string(),
                              options.agent.port(), ec.message()));
    }
  }

  // ---- v1 / v2c ----

  asio::awaitable<Pdu> community_request(const SnmpCommunity& c, Pdu pdu) {
    pdu.request_id = random_id();
    const MessageVersion version = c.version == SnmpVersion::V1 ? MessageVersion::V1 : MessageVersion::V2c;
    const Bytes bytes = encode_community_message(version, c.community, pdu);
    const std::uint32_t attempts = options.retries + 1;
    for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
      co_await send(bytes);
      const auto deadline = Clock::now() + options.timeout;
      while (auto datagram = co_await receive(deadline)) {
        try {
          CommunityMessage m = decode_community_message(*datagram);
          if (m.version != version || m.pdu.type != PduType::Response || m.pdu.request_id != pdu.request_id) {
            continue;
          }
          co_return std::move(m.pdu);
        } catch (const BerError&) {
          continue;  // not an answer we can read; keep waiting for the real one
        }
      }
    }
    throw Error(timeout_text(attempts));
  }

  // ---- v3 ----

  KeyLookup lookup() {
    return [this](std::string_view name, std::string_view engine_id) -> std::shared_ptr<const UserKeys> {
      if (!engine || name != user->name || engine_id != engine->engine_id || !keys || !keys->auth) {
        return nullptr;
      }
      return keys;
    };
  }

  asio::awaitable<void> discover() {
    ScopedPdu probe;
    probe.pdu.type = PduType::Get;
    probe.pdu.request_id = random_id();
    const std::int32_t msg_id = random_id();
    const Bytes bytes = encode_v3_message(msg_id, 65507, true, UsmSecurityParameters{}, probe, nullptr, 0);
    options.engines->count_discovery();
    const std::uint32_t attempts = options.retries + 1;
    for (std::uint32_t attempt = 0; attempt < attempts; ++attempt) {
      co_await send(bytes);
      const auto deadline = Clock::now() + options.timeout;
      while (auto datagram = co_await receive(deadline)) {
        auto in = decode_v3_message(*datagram, nullptr);
        if (!in || in->frame.msg_id != msg_id || in->scoped.pdu.type != PduType::Report ||
            in->frame.usm.engine_id.empty()) {
          continue;
        }
        EngineState s;
        s.engine_id = in->frame.usm.engine_id;
        s.boots = in->frame.usm.engine_boots;
        s.time = in->frame.usm.engine_time;
        s.synced_at = Clock::now();
        options.engines->record_discovery(key, s);
        engine = options.engines->find(key);
        co_return;
      }
    }
    throw Error(timeout_text(attempts) + " (SNMPv3 engine discovery)");
  }

  void refresh_engine() {
    engine = options.engines->find(key);
    if (engine) keys = options.keys->keys(*user, engine->engine_id);
  }

  asio::awaitable<Pdu> usm_request(Pdu pdu) {
    refresh_engine();
    if (!engine) {
      co_await discover();
      refresh_engine();
    }
    pdu.request_id = random_id();
    const std::int32_t request_id = pdu.request_id;
    const std::int32_t msg_id = random_id();
    const std::uint32_t attempts = options.retries + 1;
    ScopedPdu scoped{{}, options.context_name, std::move(pdu)};
    // Reports that ask for a resend (time window, changed engine ID) are honoured a few
    // times per request so a confused agent cannot keep us looping.
    int resends_left = 3;
    std::uint32_t attempt = 0;
    while (attempt < attempts) {
      const auto now = Clock::now();
      UsmSecurityParameters usm;
      usm.engine_id = engine->engine_id;
      usm.engine_boots = engine->boots;
      usm.engine_time = engine->time_now(now);
      usm.user_name = user->name;
      scoped.context_engine_id = engine->engine_id;
      const bool authenticated_level = keys && keys->auth;
      const Bytes bytes = encode_v3_message(msg_id, 65507, true, usm, scoped, keys.get(),
                                            options.keys->next_salt());
      co_await send(bytes);
      ++attempt;
      const auto deadline = Clock::now() + options.timeout;
      bool resend = false;
      while (auto datagram = co_await receive(deadline)) {
        auto in = decode_v3_message(*datagram, lookup());
        if (!in || in->frame.msg_id != msg_id) continue;
        const auto& f = in->frame;
        Pdu& answer = in->scoped.pdu;
        if (in->authenticated) {
          if (!options.engines->record_authenticated(key, f.usm.engine_id, f.usm.engine_boots,
                                                     f.usm.engine_time)) {
            continue;  // outside the time window: a replay or a stale message
          }
          refresh_engine();
        }
        if (answer.type == PduType::Report) {
          const Oid* oid = answer.varbinds.empty() ? nullptr : &answer.varbinds.front().oid;
          if (oid && *oid == usm_stats::kNotInTimeWindows && in->authenticated && resends_left > 0) {
            --resends_left;
            resend = true;
            break;
          }
          if (oid && *oid == usm_stats::kUnknownEngineIds && !f.usm.engine_id.empty() &&
              f.usm.engine_id != engine->engine_id && resends_left > 0) {
            // The agent restarted with another engine ID: learn it and ask again.
            --resends_left;
            EngineState s;
            s.engine_id = f.usm.engine_id;
            s.boots = f.usm.engine_boots;
            s.time = f.usm.engine_time;
            s.synced_at = Clock::now();
            options.engines->record_discovery(key, s);
            refresh_engine();
            resend = true;
            break;
          }
          throw Error(report_text(answer));
        }
        if (answer.type != PduType::Response || answer.request_id != request_id) continue;
        // A response must come at the level it was asked at, from the engine and for the user
        // we addressed.
        if (authenticated_level && !in->authenticated) continue;
        if (f.usm.engine_id != engine->engine_id || f.usm.user_name != user->name) continue;
        co_return std::move(answer);
      }
      if (resend) --attempt;  // a resend asked for by a report uses no retry
    }
    throw Error(timeout_text(attempts));
  }

  asio::awaitable<Pdu> request(Pdu pdu) {
    if (user) co_return co_await usm_request(std::move(pdu));
    co_return co_await community_request(std::get<SnmpCommunity>(options.security), std::move(pdu));
  }

  asio::awaitable<void> get_chunk(std::span<const Oid> oids, GetResult& out) {
    Pdu pdu;
    pdu.type = PduType::Get;
    pdu.varbinds.reserve(oids.size());
    for (const auto& o : oids) pdu.varbinds.push_back({o, Value::null()});
    Pdu resp = co_await request(std::move(pdu));
    if (resp.error_status == kTooBig && oids.size() > 1) {
      const std::size_t half = oids.size() / 2;
      co_await get_chunk(oids.subspan(0, half), out);
      co_await get_chunk(oids.subspan(half), out);
      co_return;
    }
    throw_on_error_status(resp);
    if (resp.varbinds.size() != oids.size()) {
      out.anomalies.push_back(
          fmt::format("expected {} varbinds, got {}", oids.size(), resp.varbinds.size()));
    }
    for (std::size_t i = 0; i < resp.varbinds.size() && i < oids.size(); ++i) {
      if (resp.varbinds[i].oid != oids[i]) {
        out.anomalies.push_back(fmt::format("varbind {}: requested {}, got {}", out.varbinds.size() + i,
                                            format_oid(oids[i]), format_oid(resp.varbinds[i].oid)));
      }
    }
    for (auto& vb : resp.varbinds) out.varbinds.push_back(std::move(vb));
  }
};

Session::Session(asio::any_io_executor executor, SessionOptions options)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(options))) {}

Session::~Session() = default;

bool Session::is_v1() const noexcept {
  const auto* c = std::get_if<SnmpCommunity>(&impl_->options.security);
  return c && c->version == SnmpVersion::V1;
}

asio::awaitable<Pdu> Session::request(Pdu pdu) { return impl_->request(std::move(pdu)); }

asio::awaitable<GetResult> Session::get(std::vector<Oid> owned) {
  const std::span<const Oid> oids(owned);
  GetResult out;
  out.varbinds.reserve(oids.size());
  for (std::size_t i = 0; i < oids.size(); i += kMaxOidsPerGet) {
    co_await impl_->get_chunk(oids.subspan(i, std::min(kMaxOidsPerGet, oids.size() - i)), out);
  }
  co_return out;
}

asio::awaitable<std::vector<std::vector<VarBind>>> Session::walk_columns(std::vector<Oid> roots) {
  std::vector<std::vector<VarBind>> out(roots.size());
  if (is_v1()) {
    // A v1 agent ends a multi-varbind GETNEXT for all of them at the first end of MIB.
    for (std::size_t i = 0; i < roots.size(); ++i) out[i] = co_await walk(roots[i]);
    co_return out;
  }
  std::vector<Oid> last = roots;
  std::vector<std::size_t> active(roots.size());
  for (std::size_t i = 0; i < active.size(); ++i) active[i] = i;
  std::int32_t max_repetitions = kBulkMaxRepetitions;
  while (!active.empty()) {
    Pdu pdu;
    pdu.type = PduType::GetBulk;
    pdu.error_status = 0;  // non-repeaters
    pdu.error_index = max_repetitions;
    for (const auto i : active) pdu.varbinds.push_back({last[i], Value::null()});
    Pdu resp = co_await impl_->request(std::move(pdu));
    if (resp.error_status == kTooBig && max_repetitions > 1) {
      max_repetitions = std::max(1, max_repetitions / 2);
      continue;
    }
    throw_on_error_status(resp);
    if (resp.varbinds.empty()) throw_empty_walk_answer(PduType::GetBulk, roots[active.front()]);
    // The answer holds repetition after repetition of one varbind per requested subtree; an
    // agent may cut it short, and the subtrees not finished go on from where they stand.
    std::vector<bool> done(active.size(), false);
    for (const auto i : active) out[i].reserve(out[i].size() + resp.varbinds.size() / active.size() + 1);
    for (std::size_t k = 0; k < resp.varbinds.size(); ++k) {
      const std::size_t j = k % active.size();
      if (done[j]) continue;
      auto& vb = resp.varbinds[k];
      const std::size_t i = active[j];
      if (vb.value.tag == tag::kEndOfMibView || !oid_is_under(vb.oid, roots[i])) {
        done[j] = true;
        continue;
      }
      if (!(vb.oid > last[i])) {
        throw Error(fmt::format("OID not increasing: {} returned after {}", format_oid(vb.oid),
                                format_oid(last[i])));
      }
      last[i] = vb.oid;
      out[i].push_back(std::move(vb));
    }
    std::vector<std::size_t> still;
    for (std::size_t j = 0; j < active.size(); ++j)
      if (!done[j]) still.push_back(active[j]);
    active = std::move(still);
  }
  co_return out;
}

asio::awaitable<std::vector<VarBind>> Session::walk(Oid root) {
  std::vector<VarBind> out;
  Oid last = root;
  const bool v1 = is_v1();
  std::int32_t max_repetitions = kBulkMaxRepetitions;
  while (true) {
    Pdu pdu;
    pdu.type = v1 ? PduType::GetNext : PduType::GetBulk;
    if (!v1) {
      pdu.error_status = 0;  // non-repeaters
      pdu.error_index = max_repetitions;
    }
    pdu.varbinds.push_back({last, Value::null()});
    Pdu resp = co_await impl_->request(std::move(pdu));
    if (v1 && resp.error_status == kNoSuchName) break;  // v1's way of saying end of MIB
    if (!v1 && resp.error_status == kTooBig && max_repetitions > 1) {
      max_repetitions = std::max(1, max_repetitions / 2);
      continue;
    }
    throw_on_error_status(resp);
    if (resp.varbinds.empty()) throw_empty_walk_answer(v1 ? PduType::GetNext : PduType::GetBulk, root);
    bool done = false;
    for (auto& vb : resp.varbinds) {
      if (vb.value.tag == tag::kEndOfMibView || !oid_is_under(vb.oid, root)) {
        done = true;
        break;
      }
      if (!(vb.oid > last)) {
        throw Error(fmt::format("OID not increasing: {} returned after {}", format_oid(vb.oid),
                                format_oid(last)));
      }
      last = vb.oid;
      out.push_back(std::move(vb));
      if (v1) break;  // a GETNEXT answers one varbind
    }
    if (done) break;
  }
  co_return out;
}

}  // namespace corvantis::snmp
