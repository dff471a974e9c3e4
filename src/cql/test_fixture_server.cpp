// TEST FIXTURE ONLY — see test_fixture_server.hpp.
#include "cql/test_fixture_server.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace corvantis::cql::testing {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// ---- reply builders --------------------------------------------------------------------------

FixtureReply FixtureReply::void_result() {
  // A RESULT body begins with an int32 that tells the kind of result; this kind has nothing after
  // it.
  Writer w;
  w.int32(0x0001);
  return {Opcode::Result, w.take()};
}

FixtureReply FixtureReply::set_keyspace(std::string_view keyspace) {
  Writer w;
  w.int32(0x0003);
  w.string(keyspace);
  return {Opcode::Result, w.take()};
}

FixtureReply FixtureReply::schema_change(std::string_view change, std::string_view target,
                                         std::string_view keyspace, std::string_view name) {
  Writer w;
  w.int32(0x0005);
  w.string(change);
  w.string(target);
  w.string(keyspace);
  if (target != "KEYSPACE") w.string(name);
  return {Opcode::Result, w.take()};
}

FixtureReply FixtureReply::rows(const std::vector<std::pair<std::string, DataType>>& columns,
                                const std::vector<std::vector<Value>>& rows,
                                std::optional<std::string> paging_state) {
  Writer w;
  w.int32(0x0002);
  w.int32(0x0001 | (paging_state ? 0x0002 : 0));  // global table spec, more pages
  w.int32(static_cast<std::int32_t>(columns.size()));
  // The paging state stands between the column count and the table names; a reader takes the
  // fields by position, so moving it would garble what follows.
  if (paging_state) w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(paging_state->data()),
                                      paging_state->size()));
  w.string("ks");
  w.string("tbl");
  for (const auto& [name, type] : columns) {
    w.string(name);
    write_type(type, w);
  }
  w.int32(static_cast<std::int32_t>(rows.size()));
  for (const auto& row : rows) {
    // Cells follow one another with no mark between rows. The reader divides them by the column
    // count, so each row must have as many cells as there are columns.
    for (const auto& cell : row) w.value(cell);
  }
  return {Opcode::Result, w.take()};
}

FixtureReply FixtureReply::error(std::int32_t code, std::string_view message) {
  Writer w;
  w.int32(code);
  w.string(message);
  return {Opcode::Error, w.take()};
}

FixtureReply FixtureReply::hang_up() {
  FixtureReply r;
  // Opcode and body keep their defaults: respond() checks this flag before it would encode a
  // frame.
  r.close_connection = true;
  return r;
}

// ---- server ----------------------------------------------------------------------------------

namespace {

// One accepted connection, kept alive by the coroutines that serve it. Socket, outbox and writing
// flag are used on the strand, so several respond() coroutines can share them without a lock.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s, int n)
      : strand(asio::make_strand(s.get_executor())), socket(std::move(s)), number(n) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::socket socket;
  int number;
  std::deque<std::vector<std::uint8_t>> outbox;
  bool writing = false;
};

}  // namespace

// State shared by the FixtureServer object and its coroutines, which hold it by shared_ptr and may
// outlive that object. serve() reads frames, answer() records them and picks a reply, respond()
// writes it. The mutex guards the recorded requests, the settings and the prepared statements,
// which pool threads and the test thread both use; accepted is atomic and is read without it.
struct FixtureServer::State : std::enable_shared_from_this<FixtureServer::State> {
  explicit State(asio::any_io_executor ex) : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  tcp::acceptor acceptor;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::optional<std::pair<std::string, std::string>> credentials;
  Handler handler;
  std::map<std::string, std::string> prepared;  // id -> statement
  // Keeps counting across forget_prepared(), so an id handed out earlier is not given to another
  // statement.
  int prepared_counter = 0;
  // Weak, so that this list does not keep a finished connection and its socket alive.
  std::vector<std::weak_ptr<Conn>> conns;
  std::atomic<int> accepted{0};
  bool stopped = false;
  int statements_seen = 0;
  int fail_at = 0;  // 0: none
  std::string fail_message;

  static awaitable<void> accept_loop(std::shared_ptr<State> self) {
    for (;;) {
      boost::system::error_code ec;
      // Closing the acceptor ends this wait with an error code instead of an exception, and that
      // is how the loop stops.
      auto socket = co_await self->acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      auto conn = std::make_shared<Conn>(std::move(socket), ++self->accepted);
      {
        std::lock_guard lock(self->mutex);
        self->conns.push_back(conn);
      }
      asio::co_spawn(conn->strand, serve(self, conn), asio::detached);
    }
  }

  static awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<Conn> conn) {
    try {
      for (;;) {
        std::array<std::uint8_t, kHeaderSize> head{};
        co_await asio::async_read(conn->socket, asio::buffer(head), use_awaitable);
        const auto h = decode_header(head, kRequestVersion);
        std::vector<std::uint8_t> body(h.length);
        if (h.length) co_await asio::async_read(conn->socket, asio::buffer(body), use_awaitable);
        auto reply = self->answer(conn->number, h, body);
        // Spawned and not awaited: the loop goes on reading while a delayed reply waits, which
        // lets a quick answer overtake a slow one on the same connection.
        asio::co_spawn(conn->strand, respond(conn, h.stream, std::move(reply)), asio::detached);
      }
    } catch (...) {
      // Reached when the peer disconnects, when the socket is closed on this side, or when a frame
      // cannot be decoded. This connection ends; the accept loop is not affected.
      boost::system::error_code ignored;
      conn->socket.close(ignored);
    }
  }

  static awaitable<void> respond(std::shared_ptr<Conn> conn, std::int16_t stream,
                                 FixtureReply reply) {
    if (reply.delay.count() > 0) {
      asio::steady_timer t(conn->strand, reply.delay);
      co_await t.async_wait(use_awaitable);
    }
    if (reply.close_connection) {
      boost::system::error_code ignored;
      conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
      conn->socket.close(ignored);
      co_return;
    }
    conn->outbox.push_back(encode_frame(kResponseVersion, 0, stream, reply.opcode, reply.body));
    // One coroutine at a time drains the outbox, since overlapping async_write calls could
    // interleave the bytes of two frames. A drain already running picks up the frame just queued.
    if (conn->writing) co_return;
    conn->writing = true;
    while (!conn->outbox.empty()) {
      // Moved into a local because the bytes must stay alive until the write completes, while
      // other replies may be added to the deque.
      auto frame = std::move(conn->outbox.front());
      conn->outbox.pop_front();
      boost::system::error_code ec;
      co_await asio::async_write(conn->socket, asio::buffer(frame),
                                 asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
    conn->writing = false;
  }

  // Reads what follows the statement text or prepared id. The order is fixed and a field is read
  // only if its flag is set, so the values must be consumed before the page size can be found.
  static void read_parameters(Reader& in, RecordedRequest& r) {
    r.consistency = static_cast<Consistency>(in.uint16());
    r.query_flags = in.byte();
    if (r.query_flags & kQueryValues) {
      const auto n = in.uint16();
      for (std::uint16_t i = 0; i < n; ++i) {
        auto v = in.bytes();
        r.values.push_back(v ? std::optional(std::vector<std::uint8_t>(v->begin(), v->end()))
                             : std::nullopt);
      }
    }
    if (r.query_flags & kQueryPageSize) r.page_size = in.int32();
    if (r.query_flags & kQueryPagingState) {
      auto s = in.bytes();
      if (s) r.paging_state = std::string(s->begin(), s->end());
    }
  }

  // Decodes a request, records it and chooses the reply. Errors thrown while decoding go up to
  // serve(), which closes the connection. Statements that reach the handler are recorded before it
  // runs, other requests at the end.
  FixtureReply answer(int connection, const FrameHeader& h, const std::vector<std::uint8_t>& body) {
    RecordedRequest r;
    r.connection = connection;
    r.opcode = h.opcode;
    r.header_flags = h.flags;
    r.stream = h.stream;
    Reader in(body);
    std::unique_lock lock(mutex);
    std::optional<FixtureReply> reply;
    switch (h.opcode) {
      case Opcode::Startup:
        r.startup_options = in.string_map();
        if (credentials) {
          Writer w;
          w.string("org.apache.cassandra.auth.PasswordAuthenticator");
          reply = FixtureReply{Opcode::Authenticate, w.take()};
        } else {
          reply = FixtureReply{Opcode::Ready, {}};
        }
        break;
      case Opcode::AuthResponse: {
        auto token = in.bytes();
        r.auth_token = token ? std::string(token->begin(), token->end()) : std::string();
        // NUL, user name, NUL, password. The first NUL is built with a count because a string
        // literal starting with it would be taken as empty.
        const std::string expected =
            credentials ? std::string(1, '\0') + credentials->first + '\0' + credentials->second
                        : std::string();
        if (credentials && r.auth_token == expected) {
          Writer w;
          w.null_bytes();
          reply = FixtureReply{Opcode::AuthSuccess, w.take()};
        } else {
          reply = FixtureReply::error(kErrorBadCredentials,
                                      "Provided username and/or password are incorrect");
        }
        break;
      }
      case Opcode::Prepare: {
        r.statement = in.long_string();
        const auto id = "prepared-" + std::to_string(++prepared_counter);
        prepared[id] = r.statement;
        Writer w;
        w.int32(0x0004);
        w.short_bytes(id);
        w.int32(0x0001);  // prepared metadata: global table spec
        w.int32(0);       // no bind markers described
        w.int32(0);       // no partition key indexes
        w.string("ks");
        w.string("tbl");
        w.int32(0x0004);  // result metadata: no metadata
        w.int32(0);
        reply = FixtureReply{Opcode::Result, w.take()};
        break;
      }
      case Opcode::Query:
      case Opcode::Execute: {
        if (h.opcode == Opcode::Query) {
          r.statement = in.long_string();
        } else {
          r.prepared_id = in.short_bytes();
          const auto it = prepared.find(r.prepared_id);
          if (it == prepared.end()) {
            Writer w;
            w.int32(kErrorUnprepared);
            w.string("Prepared query with ID " + r.prepared_id + " not found");
            w.short_bytes(r.prepared_id);
            reply = FixtureReply{Opcode::Error, w.take()};
          } else {
            r.statement = it->second;
          }
        }
        // Parsed for an unprepared EXECUTE too, so its record holds the bound values. With reply
        // already set, such a request skips the handler and is not counted for fail_statement().
        read_parameters(in, r);
        if (!reply) {
          // Copied under the lock, since set_handler() may replace the original while the copy
          // runs.
          auto handler_copy = handler;
          requests.push_back(r);
          // The failing statement is already recorded at this point, and the handler does not see
          // it.
          if (++statements_seen == fail_at) return FixtureReply::error(0x0000, fail_message);
          // The handler runs unlocked: it may then call server methods that take this
          // non-recursive mutex, and handlers for several connections can run at once.
          lock.unlock();
          if (handler_copy) reply = handler_copy(r);
          lock.lock();
          // No handler, or nullopt from it, means the default: "USE corvantis" is answered with
          // the keyspace corvantis, other statements with a void result.
          if (!reply) {
            if (r.statement.starts_with("USE ")) {
              reply = FixtureReply::set_keyspace(r.statement.substr(4));
            } else {
              reply = FixtureReply::void_result();
            }
          }
          return *reply;
        }
        break;
      }
      default:
        reply = FixtureReply::error(0x000A, "unsupported opcode");
    }
    requests.push_back(std::move(r));
    return *reply;
  }
};

FixtureServer::FixtureServer(asio::any_io_executor executor)
    : state_(std::make_shared<State>(executor)) {
  asio::co_spawn(executor, State::accept_loop(state_), asio::detached);
}

FixtureServer::~FixtureServer() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  drop_connections();
}

std::uint16_t FixtureServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FixtureServer::contact_point() const { return "127.0.0.1:" + std::to_string(port()); }

void FixtureServer::require_password(std::string username, std::string password) {
  std::lock_guard lock(state_->mutex);
  state_->credentials.emplace(std::move(username), std::move(password));
}

void FixtureServer::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

void FixtureServer::forget_prepared() {
  std::lock_guard lock(state_->mutex);
  state_->prepared.clear();
}

void FixtureServer::drop_connections() {
  // Strong references are taken under the lock, and the closes are posted after it is released.
  // serve() and respond() use the socket on the strand, so the close has to run there as well;
  // this call does not wait for it.
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& w : state_->conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
    state_->conns.clear();
  }
  for (auto& c : live) {
    asio::post(c->strand, [c] {
      boost::system::error_code ignored;
      c->socket.shutdown(tcp::socket::shutdown_both, ignored);
      c->socket.close(ignored);
    });
  }
}

void FixtureServer::fail_statement(int k, std::string message) {
  std::lock_guard lock(state_->mutex);
  // k counts from the statements seen so far, with 1 for the next one: after 3 statements, k = 2
  // sets 5, and the fifth fails.
  state_->fail_at = state_->statements_seen + k;
  state_->fail_message = std::move(message);
}

std::vector<RecordedRequest> FixtureServer::statement_requests() const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : state_->requests) {
    if (r.opcode == Opcode::Query || r.opcode == Opcode::Execute) out.push_back(r);
  }
  return out;
}

// ---- answers from stated tables ----------------------------------------------------------------

namespace {

// Text without the separator, even empty text, gives one element; "a, " split at ", " gives a and
// an empty string. The separator must not be empty: it would be found at 0 each time and the loop
// would not end.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> out;
  for (;;) {
    const auto at = text.find(separator);
    out.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + separator.size());
  }
}

bool strip_suffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// Orders the values a "<" condition compares: times, integers and text.
bool less(const Value& a, const Value& b) {
  if (a.data.index() != b.data.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Timestamp> || std::is_same_v<T, std::int64_t> ||
                      std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::string>) {
          return x < std::get<T>(b.data);
        } else {
          return false;
        }
      },
      a.data);
}

FixtureReply invalid(std::string message) { return FixtureReply::error(0x2200, message); }

// Takes off the column list, then cuts the rest from the back: ALLOW FILTERING, LIMIT, WHERE. What
// remains must be a table name. The caller has to check the SELECT prefix first. Conditions
// outside the supported form give an error reply, so that a test does not go on with a misread
// statement.
FixtureReply select_from(const std::vector<FixtureTable>& tables, const RecordedRequest& r) {
  std::string_view text = r.statement;
  text.remove_prefix(std::string_view("SELECT ").size());
  const auto from = text.find(" FROM ");
  if (from == std::string_view::npos) return invalid("no FROM");
  const auto columns = split(text.substr(0, from), ", ");
  text.remove_prefix(from + 6);
  // Has to go before the conditions are split: "id = ? ALLOW FILTERING" would give five words and
  // be refused.
  strip_suffix(text, " ALLOW FILTERING");
  std::optional<std::size_t> limit;
  if (const auto at = text.rfind(" LIMIT "); at != std::string_view::npos) {
    // A limit that is not a number makes stoul throw, which answer_from_tables() turns into an
    // error reply.
    limit = std::stoul(std::string(text.substr(at + 7)));
    text = text.substr(0, at);
  }
  std::string_view where;
  if (const auto at = text.find(" WHERE "); at != std::string_view::npos) {
    where = text.substr(at + 7);
    text = text.substr(0, at);
  }
  const auto table = std::find_if(tables.begin(), tables.end(), [&](const FixtureTable& t) { return t.name == text; });
  if (table == tables.end()) return invalid("unconfigured table " + std::string(text));
  auto column_of = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < table->columns.size(); ++i) {
      if (table->columns[i].first == name) return i;
    }
    return std::nullopt;
  };

  struct Condition {
    std::size_t column;
    std::string op;
    Value value;
  };
  std::vector<Condition> conditions;
  std::size_t marker = 0;
  if (!where.empty()) {
    for (const auto& part : split(where, " AND ")) {
      const auto words = split(part, " ");
      // Three words with a marker as the last: literals in the text are refused, and each
      // condition uses up one bound value, in the order of the text.
      if (words.size() != 3 || words[2] != "?") return invalid("unsupported condition " + part);
      const auto c = column_of(words[0]);
      if (!c) return invalid("undefined column " + words[0]);
      if (marker >= r.values.size()) return invalid("too few bound values");
      const auto& bytes = r.values[marker++];
      DataType type = table->columns[*c].second;
      // IN ? binds one list, so the bytes are decoded as a list of the column's type.
      if (words[1] == "IN") type = DataType{TypeId::List, {type}, {}};
      Value v = bytes ? deserialize_value(type, *bytes) : Value{};
      if (words[1] != "=" && words[1] != "IN" && words[1] != "<") return invalid("unsupported operator " + words[1]);
      conditions.push_back(Condition{*c, words[1], std::move(v)});
    }
  }
  if (marker != r.values.size()) return invalid("too many bound values");

  std::vector<std::pair<std::string, DataType>> out_columns;
  std::vector<std::size_t> picked;
  for (const auto& name : columns) {
    const auto c = column_of(name);
    if (!c) return invalid("undefined column " + name);
    picked.push_back(*c);
    out_columns.push_back(table->columns[*c]);
  }
  std::vector<std::vector<Value>> out_rows;
  for (const auto& row : table->rows) {
    // Counts rows kept, not rows read: LIMIT 0 gives none, and filtered-out rows do not use up the
    // limit.
    if (limit && out_rows.size() >= *limit) break;
    bool keep = true;
    for (const auto& cond : conditions) {
      const Value& cell = row.at(cond.column);
      if (cond.op == "=") {
        keep = cell == cond.value;
      } else if (cond.op == "<") {
        keep = less(cell, cond.value);
      } else {
        const auto& items = cond.value.as_list().items;
        keep = std::find(items.begin(), items.end(), cell) != items.end();
      }
      // The next condition would overwrite keep, so the first failure must leave the loop.
      if (!keep) break;
    }
    if (!keep) continue;
    std::vector<Value> projected;
    for (const auto c : picked) projected.push_back(row.at(c));
    out_rows.push_back(std::move(projected));
  }
  return FixtureReply::rows(out_columns, out_rows);
}

}  // namespace

// Gives a value the form in which read_parameters() records it, null as nullopt, so the two can be
// compared.
std::optional<std::vector<std::uint8_t>> encoded(const Value& v) {
  if (v.is_null()) return std::nullopt;
  Writer w;
  serialize_value(v, w);
  return w.take();
}

std::vector<std::optional<std::vector<std::uint8_t>>> encoded_all(const std::vector<Value>& values) {
  std::vector<std::optional<std::vector<std::uint8_t>>> out;
  for (const auto& v : values) out.push_back(encoded(v));
  return out;
}

void FixtureServer::answer_from_tables(std::vector<FixtureTable> tables) {
  // answer() copies the handler for each statement, so the tables sit behind a shared_ptr and are
  // not copied along. They are const, as calls may overlap on several threads.
  set_handler([tables = std::make_shared<const std::vector<FixtureTable>>(std::move(tables))](
                  const RecordedRequest& r) -> std::optional<FixtureReply> {
    if (r.statement.starts_with("SELECT ")) {
      // An exception leaving the handler would reach serve() and close the connection; caught
      // here, it becomes an error reply with its text.
      try {
        return select_from(*tables, r);
      } catch (const std::exception& e) {
        return invalid(e.what());
      }
    }
    // Conditional writes are reported as applied whether or not a row matches; the tables are
    // neither consulted nor changed.
    if (r.statement.find(" IF ") != std::string::npos) {
      return FixtureReply::rows({{"[applied]", DataType{TypeId::Boolean, {}, {}}}}, {{Value(true)}});
    }
    return std::nullopt;
  });
}

std::vector<RecordedRequest> FixtureServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<std::string> FixtureServer::statements() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& r : state_->requests) {
    // PREPARE counts as well, so a statement prepared and executed once shows up twice, and an
    // EXECUTE with an unknown id appears as an empty string.
    if (r.opcode == Opcode::Query || r.opcode == Opcode::Prepare || r.opcode == Opcode::Execute) {
      out.push_back(r.statement);
    }
  }
  return out;
}

int FixtureServer::connections_accepted() const { return state_->accepted.load(); }

}  // namespace corvantis::cql::testing
