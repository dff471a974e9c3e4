/*
 * Carries CQL requests from many concurrent callers over one socket and decodes the answers. A
 * statement goes through roundtrip, which obtains a live connection, sends a frame, strips the
 * response prefix and throws on an ERROR answer. Inside Connection the caller sleeps on a timer
 * while a write loop drains a queue of frames and a read loop matches answers by stream id, waking
 * the caller by cancelling that timer. None of this state is locked, so it must be touched on the
 * session's strand only. Nothing reconnects in the background: the next call finds the connection
 * dead and opens another.
 */
#include "cql/session.hpp"

#include <deque>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"

namespace corvantis::cql {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

constexpr std::string_view kLogTarget = "corvantis_cql::session";

// The ranges are compared directly, so the locale plays no part and a byte of a multi-byte UTF-8
// character is refused. 48 characters pass, 49 do not. Upper case passes too, though CQL folds
// unquoted names to lower case.
bool is_valid_keyspace_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 48) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

void validate_keyspace_name(std::string_view name) {
  if (!is_valid_keyspace_name(name)) {
    throw corvantis::Error(fmt::format(
        "invalid Cassandra keyspace name \"{}\": it must be 1 to 48 letters, digits or "
        "underscores",
        name));
  }
}

// ---- one connection --------------------------------------------------------------------------

struct Response {
  // A frame as read from the socket: the body still holds the optional prefix that the header's
  // flags announce, which the receiver has to skip before decoding.
  FrameHeader header;
  std::vector<std::uint8_t> body;
};

namespace {

// The state of one waiting request, shared between request() and the pending_ map. Either side may
// let go first: dispatch() erases the entry before the caller resumes, and a timeout ends the
// caller while the entry stays.
struct Pending {
  explicit Pending(const Strand& strand) : timer(strand) {}
  // Both the deadline and the wake-up signal. Whoever cancels it must set response or failure
  // first, because the woken caller looks only at those two.
  asio::steady_timer timer;
  std::optional<Response> response;
  std::optional<corvantis::Error> failure;
  // The caller gave up (timeout); the stream id stays reserved until the late answer comes,
  // so it can never be matched to a newer request.
  bool abandoned = false;
};

}  // namespace

// Both loops hold a shared_ptr to the connection, so dropping the last outside reference does not
// end it. Only close() does, by making the outstanding read fail.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Strand strand, tcp::socket socket, std::string peer)
      : strand_(std::move(strand)), socket_(std::move(socket)), peer_(std::move(peer)) {}

  // Kept out of the constructor because shared_from_this() needs an owning shared_ptr. It must run
  // before the first request, or no answer would ever be read.
  void start() { asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached); }

  bool alive() const noexcept { return alive_; }

  // Runs on the strand.
  awaitable<Response> request(Opcode opcode, std::vector<std::uint8_t> body,
                              std::chrono::milliseconds timeout) {
    if (!alive_) throw corvantis::Error(fmt::format("connection to {} is closed", peer_));
    // Encoded before a stream id is taken, so a refused (oversized) request holds none.
    auto frame = encode_frame(kRequestVersion, 0, 0, opcode, body);
    const std::int16_t stream = allocate_stream();
    // The frame was encoded with stream 0; the real id is patched into header bytes 2 and 3, high
    // byte first. Stream 300 is 0x012C, giving 0x01 and 0x2C.
    frame[2] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(stream) >> 8);
    frame[3] = static_cast<std::uint8_t>(stream);
    auto pending = std::make_shared<Pending>(strand_);
    // The clock starts before the frame is queued, so time spent behind other frames in the outbox
    // counts towards the timeout.
    pending->timer.expires_after(timeout);
    // Registered before the frame can be sent, so no answer can arrive without an entry. Nothing
    // suspends between the alive_ check and this point, so close() cannot slip in and miss it.
    pending_.emplace(stream, pending);
    outbox_.push_back(std::move(frame));
    // One write loop at a time: two overlapping async_write calls on a socket could mix the bytes
    // of their frames. A running loop picks up the new frame by itself.
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
    }

    boost::system::error_code ec;
    // Expiry and cancellation both end the wait, and ec is not consulted; the fields of pending
    // tell what happened.
    co_await pending->timer.async_wait(asio::redirect_error(use_awaitable, ec));
    // Checked first, so an answer that arrives just as the timer expires still counts. dispatch()
    // has already removed the entry, which makes the id free for reuse.
    if (pending->response) {
      free_streams_.push_back(stream);
      co_return std::move(*pending->response);
    }
    if (pending->failure) throw *pending->failure;
    // The entry stays in pending_. If stream 5 times out, id 5 is handed out again only after
    // dispatch() has seen its late answer.
    pending->abandoned = true;
    throw corvantis::Error(fmt::format("no answer from {} within {} ms", peer_, timeout.count()));
  }

  // Runs at most once: later calls return at once, so the first reason is the one the waiting
  // requests get. alive_ drops before the socket closes, which lets the read loop tell our own
  // close from a loss.
  void close(const corvantis::Error& reason) {
    if (!alive_) return;
    alive_ = false;
    if (lost_) {
      // The next request opens a new connection; say why this one went.
      CORVANTIS_LOG_WARN(kLogTarget, "Cassandra connection lost", field("peer", peer_),
                         field("error", reason), field("requests_failed", pending_.size()));
    }
    // Errors are discarded because the peer may already be gone, and the waiting requests must be
    // failed regardless.
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    for (auto& [stream, pending] : pending_) {
      // The failure goes in before the cancel that wakes the caller. cancel() only schedules the
      // resumption, so no caller runs while the map is being walked.
      pending->failure = reason;
      pending->timer.cancel();
    }
    pending_.clear();
    outbox_.clear();
  }

 private:
  // Prefers the id freed last and counts upwards only when none is free: after 0, 1 and 2, freeing
  // 1 makes 1 the next id. When it throws, nothing has been registered or queued yet.
  std::int16_t allocate_stream() {
    if (!free_streams_.empty()) {
      const auto id = free_streams_.back();
      free_streams_.pop_back();
      return id;
    }
    if (next_stream_ > kMaxStreamId) {
      throw corvantis::Error(
          fmt::format("all {} stream ids of the connection to {} are in use",
                      static_cast<int>(kMaxStreamId) + 1, peer_));
    }
    return static_cast<std::int16_t>(next_stream_++);
  }

  static awaitable<void> write_loop(std::shared_ptr<Connection> self) {
    while (self->alive_ && !self->outbox_.empty()) {
      // Moved into the coroutine before the write, because close() may clear the outbox while the
      // bytes are still being sent.
      auto frame = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      boost::system::error_code ec;
      co_await asio::async_write(self->socket_, asio::buffer(frame),
                                 asio::redirect_error(use_awaitable, ec));
      if (ec) {
        self->lost_ = true;
        self->close(corvantis::Error(
            fmt::format("connection to {} lost while sending: {}", self->peer_, ec.message())));
      }
    }
    // Nothing suspends between finding the outbox empty and this line, so a new request either is
    // seen by this loop or starts another.
    self->writing_ = false;
  }

  // The connection's only reader. It takes exactly one header and then exactly the announced body,
  // which keeps it aligned on frame boundaries; any exception ends it and closes the connection.
  static awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    try {
      for (;;) {
        std::array<std::uint8_t, kHeaderSize> head{};
        co_await asio::async_read(self->socket_, asio::buffer(head), use_awaitable);
        Response r;
        r.header = decode_header(head);
        r.body.resize(r.header.length);
        // Some answers, such as READY, have no body at all.
        if (r.header.length > 0) {
          co_await asio::async_read(self->socket_, asio::buffer(r.body), use_awaitable);
        }
        self->dispatch(std::move(r));
      }
    } catch (const boost::system::system_error& e) {
      const bool eof = e.code() == asio::error::eof;
      // Our own close() also aborts the pending read and leads here. alive_ is false by then, so
      // it is not reported as a lost connection.
      self->lost_ = self->alive_;
      self->close(corvantis::Error(fmt::format("connection to {} lost: {}", self->peer_,
                                               eof ? "closed by the server" : e.code().message())));
    } catch (...) {
      // After a frame that cannot be decoded the start of the next one is unknown, so the whole
      // connection is given up instead of skipping ahead.
      self->lost_ = self->alive_;
      self->close(current_exception_as_error().context(
          fmt::format("connection to {} dropped after a bad frame", self->peer_)));
    }
  }

  void dispatch(Response r) {
    // Negative streams carry server events, which this client never registers for.
    if (r.header.stream < 0) return;
    const auto it = pending_.find(r.header.stream);
    if (it == pending_.end()) return;
    auto pending = it->second;
    pending_.erase(it);
    if (pending->abandoned) {
      // The late answer to a request that timed out: its content is dropped and the id can now be
      // reused.
      free_streams_.push_back(r.header.stream);
      return;
    }
    pending->response = std::move(r);
    pending->timer.cancel();
  }

  Strand strand_;
  tcp::socket socket_;
  std::string peer_;
  bool alive_ = true;
  bool lost_ = false;  // closed by a failure rather than by us
  std::unordered_map<std::int16_t, std::shared_ptr<Pending>> pending_;
  std::vector<std::int16_t> free_streams_;
  // An int and not an int16_t, so it can step one past kMaxStreamId without overflowing.
  int next_stream_ = 0;
  std::deque<std::vector<std::uint8_t>> outbox_;
  bool writing_ = false;
};

// ---- session ---------------------------------------------------------------------------------

struct Session::Reply {
  Opcode opcode;
  std::vector<std::uint8_t> body;  // without the tracing/warning/payload prefix
};

namespace {

// Splits at the last colon, so "::1:9042" and "[::1]:9042" both give host "::1" and port "9042". A
// missing colon, an empty host and an empty port are refused. The port stays text, as the resolver
// takes it.
std::pair<std::string, std::string> split_contact_point(const std::string& contact_point) {
  const auto colon = contact_point.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == contact_point.size()) {
    throw corvantis::Error(
        fmt::format("contact point \"{}\" is not of the form host:port", contact_point));
  }
  auto host = contact_point.substr(0, colon);
  // A bracketed IPv6 literal is accepted as well as a bare one.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, contact_point.substr(colon + 1)};
}

// The reply of a request that must not be an ERROR frame.
void throw_if_error(Opcode opcode, const std::vector<std::uint8_t>& body) {
  if (opcode == Opcode::Error) throw decode_error(body);
}

[[noreturn]] void unexpected(Opcode opcode, std::string_view during) {
  throw corvantis::Error(fmt::format("unexpected CQL opcode 0x{:02x} in answer to {}",
                                     static_cast<unsigned>(opcode), during));
}

}  // namespace

// The constructor is private, which rules out make_shared. The session must be owned by a
// shared_ptr, since each public operation calls shared_from_this().
std::shared_ptr<Session> Session::create(asio::any_io_executor executor, SessionOptions options) {
  return std::shared_ptr<Session>(new Session(std::move(executor), std::move(options)));
}

// connect_done_ is set to the far end of time and never expires in practice; it serves as a
// signal, and cancelling it wakes everyone waiting for a connection attempt.
Session::Session(asio::any_io_executor executor, SessionOptions options)
    : strand_(asio::make_strand(executor)),
      options_(std::move(options)),
      connect_done_(strand_, asio::steady_timer::time_point::max()) {}

// Posted because close() must run on the strand, and needed because the read loop would otherwise
// keep the socket open. Running operations hold the session, so none is in progress here.
Session::~Session() {
  if (connection_) {
    asio::post(strand_, [c = std::move(connection_)] {
      c->close(corvantis::Error("session closed"));
    });
  }
}

// Returns a connection only once it is authenticated and in the right keyspace. Resolving and
// connecting each get the full connect_timeout, so with the default of 5000 ms they may take 10
// seconds together; each handshake request then has its own request_timeout.
awaitable<std::shared_ptr<Connection>> Session::open_connection() {
  // Each step races a timer; wait_for_one lets a refused connection fail at once instead of
  // waiting for the timer.
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  const auto [host, port] = split_contact_point(options_.contact_point);
  tcp::resolver resolver(strand_);
  asio::steady_timer timer(strand_);
  timer.expires_after(options_.connect_timeout);
  // The first operation to finish cancels the other, and the group completes when both are done,
  // so nothing still refers to these locals afterwards.
  auto resolved =
      co_await make_parallel_group(resolver.async_resolve(host, port, asio::deferred),
                                   timer.async_wait(asio::deferred))
          .async_wait(wait_for_one(), use_awaitable);
  const auto& [resolve_order, resolve_ec, endpoints, resolve_timer_ec] = resolved;
  // The order array lists operations as they finished: 0 is the resolver and 1 the timer, so a
  // leading 1 means the time ran out first.
  if (resolve_order[0] == 1) {
    throw corvantis::Error(fmt::format("resolving {} timed out", host));
  }
  if (resolve_ec) {
    throw corvantis::Error(fmt::format("resolving {}: {}", host, resolve_ec.message()));
  }

  tcp::socket socket(strand_);
  timer.expires_after(options_.connect_timeout);
  auto connected =
      co_await make_parallel_group(asio::async_connect(socket, endpoints, asio::deferred),
                                   timer.async_wait(asio::deferred))
          .async_wait(wait_for_one(), use_awaitable);
  const auto& [connect_order, connect_ec, endpoint, connect_timer_ec] = connected;
  if (connect_order[0] == 1) {
    throw corvantis::Error(
        fmt::format("connecting timed out after {} ms", options_.connect_timeout.count()));
  }
  if (connect_ec) throw corvantis::Error(connect_ec.message());
  // Requests are often small frames; without this the kernel may hold them back to merge them with
  // later data.
  socket.set_option(tcp::no_delay(true));

  auto conn = std::make_shared<Connection>(strand_, std::move(socket), options_.contact_point);
  conn->start();
  try {
    // The handshake calls request() directly. roundtrip() would enter ensure_connection(), see
    // connecting_ set and wait for the very attempt it is part of.
    auto r = co_await conn->request(Opcode::Startup, startup_body(), options_.request_timeout);
    Reader in(r.body);
    skip_response_prefix(r.header.flags, in);
    std::vector<std::uint8_t> body(in.rest().begin(), in.rest().end());
    throw_if_error(r.header.opcode, body);
    if (r.header.opcode == Opcode::Authenticate) {
      const auto authenticator = Reader(body).string();
      if (!options_.credentials) {
        throw corvantis::Error(fmt::format(
            "the server requires authentication ({}) but no username and password are "
            "configured",
            authenticator));
      }
      auto a = co_await conn->request(
          Opcode::AuthResponse,
          auth_response_body(options_.credentials->username, options_.credentials->password),
          options_.request_timeout);
      Reader ain(a.body);
      skip_response_prefix(a.header.flags, ain);
      std::vector<std::uint8_t> abody(ain.rest().begin(), ain.rest().end());
      throw_if_error(a.header.opcode, abody);
      // A single exchange is supported: a server that answers with a further challenge ends up
      // here as an unexpected opcode.
      if (a.header.opcode != Opcode::AuthSuccess) unexpected(a.header.opcode, "AUTH_RESPONSE");
    } else if (r.header.opcode != Opcode::Ready) {
      unexpected(r.header.opcode, "STARTUP");
    }
    // The server keeps the current keyspace per connection, so a replacement must select it before
    // any caller gets it. The name was validated in use_keyspace(), which is why it can be joined
    // in unquoted.
    if (keyspace_) {
      auto u = co_await conn->request(
          Opcode::Query, query_body("USE " + *keyspace_, {}, QueryOptions{}),
          options_.request_timeout);
      Reader uin(u.body);
      skip_response_prefix(u.header.flags, uin);
      std::vector<std::uint8_t> ubody(uin.rest().begin(), uin.rest().end());
      throw_if_error(u.header.opcode, ubody);
      if (u.header.opcode != Opcode::Result) unexpected(u.header.opcode, "USE");
    }
  } catch (const corvantis::Error& e) {
    // The read loop still owns the connection, so rethrowing alone would leave the socket open.
    conn->close(e);
    throw;
  }
  co_return conn;
}


// Returns the live connection or makes one, with at most one attempt running at a time. The loop
// checks again after each wait and each success, since a connection can die before the caller
// resumes.
awaitable<std::shared_ptr<Connection>> Session::ensure_connection() {
  for (;;) {
    if (connection_ && connection_->alive()) co_return connection_;
    if (connecting_) {
      // Another request is connecting: share its outcome instead of opening a second socket.
      const auto attempt = connect_attempts_;
      boost::system::error_code ec;
      co_await connect_done_.async_wait(asio::redirect_error(use_awaitable, ec));
      // A changed counter means the awaited attempt has finished. If it began at 3 and failed, the
      // counter is 4 and each waiter throws that same error instead of retrying in turn; a later
      // call starts afresh.
      if (attempt != connect_attempts_ && !(connection_ && connection_->alive()) &&
          last_connect_error_) {
        throw *last_connect_error_;
      }
      continue;
    }
    // Set without suspending after the check above, so two callers cannot both start connecting.
    connecting_ = true;
    std::optional<corvantis::Error> failure;
    try {
      connection_ = co_await open_connection();
      last_connect_error_.reset();
    } catch (...) {
      failure = current_exception_as_error().context(
          fmt::format("connecting to Cassandra at {}", options_.contact_point));
      last_connect_error_ = failure;
    }
    // Done on success and failure alike, which is why the error is held back until here. Throwing
    // earlier would leave connecting_ set and the waiters asleep.
    connecting_ = false;
    ++connect_attempts_;
    connect_done_.cancel();
    if (failure) throw *failure;
  }
}

// Sends once and never repeats: after a timeout or a lost connection the server may already have
// run the statement, so that decision is left to the caller.
awaitable<Session::Reply> Session::roundtrip(Opcode opcode, std::vector<std::uint8_t> body) {
  auto conn = co_await ensure_connection();
  auto r = co_await conn->request(opcode, std::move(body), options_.request_timeout);
  Reader in(r.body);
  for (const auto& warning : skip_response_prefix(r.header.flags, in)) {
    CORVANTIS_LOG_WARN(kLogTarget, "Cassandra server warning", field("warning", warning),
                       field("peer", options_.contact_point));
  }
  Reply reply{r.header.opcode, std::vector<std::uint8_t>(in.rest().begin(), in.rest().end())};
  throw_if_error(reply.opcode, reply.body);
  co_return reply;
}

// The public operations are plain functions that hand a lambda to co_spawn (not coroutines
// themselves): their arguments move straight into the lambda, and everything runs on the
// session's strand.
awaitable<void> Session::connect() {
  return asio::co_spawn(
      strand_,
      [self = shared_from_this()]() -> awaitable<void> { co_await self->ensure_connection(); },
      use_awaitable);
}

awaitable<Result> Session::do_query(std::string statement, std::vector<Value> values,
                                    QueryOptions options) {
  auto reply = co_await roundtrip(Opcode::Query, query_body(statement, values, options));
  if (reply.opcode != Opcode::Result) unexpected(reply.opcode, "QUERY");
  co_return decode_result(reply.body);
}

awaitable<Result> Session::query(std::string statement, std::vector<Value> values,
                                 QueryOptions options) {
  return asio::co_spawn(
      strand_,
      [self = shared_from_this(), s = std::move(statement), v = std::move(values),
       o = std::move(options)]() mutable -> awaitable<Result> {
        co_return co_await self->do_query(std::move(s), std::move(v), std::move(o));
      },
      use_awaitable);
}

awaitable<std::shared_ptr<const Prepared>> Session::do_prepare(std::string statement) {
  auto reply = co_await roundtrip(Opcode::Prepare, prepare_body(statement));
  if (reply.opcode != Opcode::Result) unexpected(reply.opcode, "PREPARE");
  auto p = decode_prepared(reply.body);
  // Keyed by statement text, so older Prepared objects benefit too. The id is copied here before
  // it is moved into the result below.
  prepared_ids_[statement] = p.id;
  co_return std::make_shared<const Prepared>(Prepared{std::move(statement), std::move(p.id),
                                                      std::move(p.bind_columns),
                                                      std::move(p.result_columns)});
}

awaitable<std::shared_ptr<const Prepared>> Session::prepare(std::string statement) {
  return asio::co_spawn(
      strand_,
      [self = shared_from_this(),
       s = std::move(statement)]() mutable -> awaitable<std::shared_ptr<const Prepared>> {
        co_return co_await self->do_prepare(std::move(s));
      },
      use_awaitable);
}

awaitable<Result> Session::do_execute(std::shared_ptr<const Prepared> prepared,
                                      std::vector<Value> values, QueryOptions options) {
  if (!prepared) throw corvantis::Error("executing a null prepared statement");
  // At most two sends: an unprepared error on attempt 0 leads to a new prepare and attempt 1,
  // whose error is passed on whatever it is.
  for (int attempt = 0;; ++attempt) {
    const auto known = prepared_ids_.find(prepared->statement);
    // The map wins over the caller's object: if a re-prepare changed id A to B, a Prepared still
    // holding A executes as B. Its own id serves when this session has not prepared the text.
    const std::string& id = known != prepared_ids_.end() ? known->second : prepared->id;
    try {
      // values and options are not moved, because a second pass has to send them again.
      auto reply = co_await roundtrip(Opcode::Execute, execute_body(id, values, options));
      if (reply.opcode != Opcode::Result) unexpected(reply.opcode, "EXECUTE");
      co_return decode_result(reply.body);
    } catch (const ServerError& e) {
      // A restarted server forgets its prepared statements: prepare again and retry once.
      if (e.code() != kErrorUnprepared || attempt > 0) throw;
    }
    // Placed after the handler because co_await is not allowed inside a catch block. The returned
    // object is dropped; the new id reaches the next pass through prepared_ids_.
    co_await do_prepare(prepared->statement);
  }
}

awaitable<Result> Session::execute(std::shared_ptr<const Prepared> prepared,
                                   std::vector<Value> values, QueryOptions options) {
  return asio::co_spawn(
      strand_,
      [self = shared_from_this(), p = std::move(prepared), v = std::move(values),
       o = std::move(options)]() mutable -> awaitable<Result> {
        co_return co_await self->do_execute(std::move(p), std::move(v), std::move(o));
      },
      use_awaitable);
}

awaitable<void> Session::use_keyspace(std::string keyspace) {
  return asio::co_spawn(
      strand_,
      [self = shared_from_this(), ks = std::move(keyspace)]() -> awaitable<void> {
        validate_keyspace_name(ks);
        auto result = co_await self->do_query("USE " + ks, {}, QueryOptions{});
        if (!std::holds_alternative<SetKeyspace>(result)) {
          throw corvantis::Error(fmt::format("USE {} did not set the keyspace", ks));
        }
        // Remembered only after the server has confirmed it. Storing a refused name earlier would
        // make each later reconnect fail on its USE.
        self->keyspace_ = ks;
      },
      use_awaitable);
}

// Collects the whole result in memory, asking for one page after another. With pages of 1000, a
// result of 2500 rows arrives as 1000, 1000 and 500. A failure on a later page discards the rows
// gathered so far.
awaitable<Rows> Session::query_all(std::string statement, std::vector<Value> values,
                                   QueryOptions options) {
  return asio::co_spawn(
      strand_,
      [self = shared_from_this(), statement = std::move(statement), values = std::move(values),
       options = std::move(options)]() mutable -> awaitable<Rows> {
        Rows all;
        bool first = true;
        for (;;) {
          auto result = co_await self->do_query(statement, values, options);
          auto* rows = std::get_if<Rows>(&result);
          if (!rows) throw corvantis::Error("statement returned no rows");
          // The columns are taken from the first page only; later pages add just their rows.
          if (first) {
            all.columns = std::move(rows->columns);
            first = false;
          }
          for (auto& row : rows->rows) all.rows.push_back(std::move(row));
          // A page without a paging state is the last one. An empty page that has one does not end
          // the loop.
          if (!rows->paging_state) break;
          options.paging_state = std::move(rows->paging_state);
        }
        co_return all;
      },
      use_awaitable);
}

}  // namespace corvantis::cql
