// PostgreSQL over libpq's non-blocking API: the socket is awaited on Asio, so a query in
// flight holds no thread.
#include <libpq-fe.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <list>
#include <unordered_map>

#include "db/detail.hpp"
#include "core/percent.hpp"

namespace corvantis::db::detail {

namespace asio = boost::asio;

namespace {

constexpr unsigned kOidBool = 16, kOidBytea = 17, kOidInt8 = 20, kOidInt2 = 21, kOidInt4 = 23,
                   kOidText = 25, kOidOid = 26, kOidJson = 114, kOidFloat4 = 700,
                   kOidFloat8 = 701, kOidTimestamp = 1114, kOidTimestampTz = 1184,
                   kOidNumeric = 1700, kOidUuid = 2950, kOidJsonb = 3802;

constexpr auto kConnectTimeout = std::chrono::seconds(30);
// Statements kept prepared on one connection; the least recently used one is dropped for a new
// one. Generated texts (lists of varying length) would otherwise pile up on the server.
constexpr std::size_t kPreparedPerConnection = 100;
// A connection that answered this recently, with nothing arrived since, is lent without a ping.
constexpr auto kRecentAnswer = std::chrono::seconds(1);
// The plan a statement was prepared with no longer fits: its result columns changed under it
// (feature-not-supported with exactly this message), or the statement is gone from the session.
// Feature-not-supported has other causes (an extension that is not installed, say): those are
// the statement's own failure and are never sent again.
constexpr std::string_view kFeatureNotSupported = "0A000", kNoSuchStatement = "26000";
constexpr std::string_view kStalePlanMessage = "cached plan must not change result type";

std::string trim_message(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string format_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

Value decode(unsigned oid, const char* text, int len) {
  std::string_view t(text, static_cast<std::size_t>(len));
  switch (oid) {
    case kOidBool: return t == "t";
    case kOidInt2:
    case kOidInt4:
    case kOidInt8:
    case kOidOid: {
      std::int64_t v = 0;
      std::from_chars(t.data(), t.data() + t.size(), v);
      return v;
    }
    case kOidFloat4:
    case kOidFloat8: {
      if (t == "NaN") return std::nan("");
      if (t == "Infinity") return HUGE_VAL;
      if (t == "-Infinity") return -HUGE_VAL;
      double v = 0;
      std::from_chars(t.data(), t.data() + t.size(), v);
      return v;
    }
    case kOidBytea: {
      Bytes out;
      if (t.starts_with("\\x")) {
        out.reserve((t.size() - 2) / 2);
        for (std::size_t i = 2; i + 1 < t.size(); i += 2) {
          out.push_back(static_cast<std::uint8_t>(text::hex_digit_value(t[i]) * 16 + text::hex_digit_value(t[i + 1])));
        }
      }
      return out;
    }
    case kOidUuid: {
      Row probe(std::make_shared<std::vector<std::string>>(1, "uuid"), {std::string(t)});
      return probe.get<Uuid>(std::size_t{0});
    }
    case kOidTimestamp:
    case kOidTimestampTz:
      if (auto ts = parse_timestamp(t)) return *ts;
      return std::string(t);  // 'infinity' and the like
    case kOidJson:
    case kOidJsonb: return Json{std::string(t)};
    default: return std::string(t);
  }
}

struct PgParams {
  std::vector<unsigned> types;
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

unsigned oid_for(ValueKind k) {
  switch (k) {
    case ValueKind::Bool: return kOidBool;
    case ValueKind::Int: return kOidInt8;
    case ValueKind::Float: return kOidFloat8;
    case ValueKind::Text: return kOidText;
    case ValueKind::Bytes: return kOidBytea;
    case ValueKind::Uuid: return kOidUuid;
    case ValueKind::Timestamp: return kOidTimestampTz;
    case ValueKind::Json: return kOidJson;
    case ValueKind::Null: return 0;
  }
  return 0;
}

PgParams make_params(const std::vector<Value>& params) {
  PgParams p;
  const auto n = params.size();
  p.types.resize(n);
  p.texts.resize(n);
  p.values.resize(n);
  p.lengths.resize(n);
  p.formats.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Value& v = params[i];
    p.types[i] = oid_for(kind_of(v));
    bool is_null = false, binary = false;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Null>) {
            p.types[i] = oid_for(x.kind);
            is_null = true;
          } else if constexpr (std::is_same_v<T, bool>) {
            p.texts[i] = x ? "t" : "f";
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            p.texts[i] = std::to_string(x);
          } else if constexpr (std::is_same_v<T, double>) {
            p.texts[i] = format_double(x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            p.texts[i] = x;
          } else if constexpr (std::is_same_v<T, Bytes>) {
            p.texts[i].assign(x.begin(), x.end());
            binary = true;
          } else if constexpr (std::is_same_v<T, Uuid>) {
            p.texts[i] = boost::uuids::to_string(x);
          } else if constexpr (std::is_same_v<T, Timestamp>) {
            p.texts[i] = format_timestamp(x);
          } else if constexpr (std::is_same_v<T, Json>) {
            p.texts[i] = x.text;
          }
        },
        v);
    if (is_null) {
      p.values[i] = nullptr;
    } else {
      p.values[i] = p.texts[i].data();
      p.lengths[i] = static_cast<int>(p.texts[i].size());
      p.formats[i] = binary ? 1 : 0;
    }
  }
  return p;
}

DatabaseError result_error(PGresult* res) {
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  std::string code = state ? state : "";
  std::string message = primary ? primary : trim_message(PQresultErrorMessage(res));
  return DatabaseError(std::move(message), code, classify_sqlstate(code));
}

// Our own descriptor of libpq's socket for the event loop to wait on (libpq keeps and closes
// its own). `dup` would drop close-on-exec: a child process started meanwhile must not
// inherit the database connection.
int duplicate_socket(PGconn* conn) {
  int fd = ::fcntl(PQsocket(conn), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw Error("cannot duplicate the PostgreSQL socket");
  return fd;
}

class PgConnection final : public Connection {
 public:
  PgConnection(PGconn* c, asio::any_io_executor ex) : conn_(c), sock_(ex) {}
  ~PgConnection() override {
    if (sock_.is_open()) {
      boost::system::error_code ec;
      sock_.close(ec);
    }
    PQfinish(conn_);
  }

  Backend backend() const noexcept override { return Backend::Postgres; }
  bool close_blocks() const noexcept override { return false; }
  bool in_transaction() const noexcept override {
    const auto status = PQtransactionStatus(conn_);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
  }

  void attach() {
    sock_.assign(duplicate_socket(conn_));
    fd_ = sock_.native_handle();
  }

  // Each distinct statement (its text and its parameters' types) is prepared once on this
  // connection and then only executed: the server parses and plans it once, not on every call.
  awaitable<QueryResult> run(const Statement& statement) override {
    auto params = make_params(statement.params());
    // A failed transaction refuses every statement until it ends: nothing is prepared or dropped
    // there (it would fail the same way), the statement goes as it is and draws the refusal.
    if (PQtransactionStatus(conn_) == PQTRANS_INERROR) co_return co_await run_unprepared(statement, params);
    co_await drop_forgotten();
    // Outside a transaction a stale plan is prepared afresh and the statement sent again, as
    // the server itself does for a statement it parses each time. Inside one the transaction
    // has failed with it, as it would on any error; the next call prepares anew.
    const bool retry = PQtransactionStatus(conn_) == PQTRANS_IDLE;
    std::string key = cache_key(statement.sql(), params.types);
    for (int attempt = 0;; ++attempt) {
      const std::string name = co_await prepared_name(key, statement, params);
      if (!PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.values.size()),
                               params.values.data(), params.lengths.data(), params.formats.data(), 0)) {
        fail_connection();
      }
      std::exception_ptr failure;
      std::string stale;
      try {
        co_return co_await collect(false);
      } catch (const DatabaseError& e) {
        const bool stale_plan = e.code() == kFeatureNotSupported && e.message() == kStalePlanMessage;
        if (stale_plan || e.code() == kNoSuchStatement) stale = e.code();
        failure = std::current_exception();
      }
      if (stale.empty()) std::rethrow_exception(failure);
      // A statement the session no longer has needs no drop (and would fail it).
      forget(key, stale == kFeatureNotSupported);
      if (!retry || attempt > 0) std::rethrow_exception(failure);
      co_await drop_forgotten();
    }
  }

  awaitable<void> run_script(const std::string& sql) override {
    if (!PQsendQuery(conn_, sql.c_str())) fail_connection();
    co_await collect(true);
  }

  awaitable<bool> ping() override {
    if (PQstatus(conn_) != CONNECTION_OK) co_return false;
    try {
      co_await run_script("SELECT 1");
    } catch (...) {
      co_return false;
    }
    co_return !broken;
  }

  bool answered_lately() const noexcept override {
    if (broken || PQstatus(conn_) != CONNECTION_OK) return false;
    if (std::chrono::steady_clock::now() - last_answer_ >= kRecentAnswer) return false;
    // A server that ends the session says so before it closes: its notice, or the end of the
    // stream, makes the socket readable. An idle connection of ours has nothing else to read.
    pollfd p{};
    p.fd = fd_;
    p.events = POLLIN;
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  struct Prepared {
    std::string key;
    std::string name;
  };

  static std::string cache_key(const std::string& sql, const std::vector<unsigned>& types) {
    std::string key;
    key.reserve(sql.size() + 1 + types.size() * sizeof(unsigned));
    key.append(sql);
    key.push_back('\0');
    key.append(reinterpret_cast<const char*>(types.data()), types.size() * sizeof(unsigned));
    return key;
  }

  awaitable<QueryResult> run_unprepared(const Statement& statement, const PgParams& params) {
    const std::string sql = rewrite_placeholders(statement.sql());
    if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.values.size()),
                           params.types.data(), params.values.data(), params.lengths.data(),
                           params.formats.data(), 0)) {
      fail_connection();
    }
    co_return co_await collect(false);
  }

  // The server-side name `key` is prepared under, preparing it first when needed. A statement
  // the server refuses to prepare is not kept: the error goes to the caller, the connection
  // and the other statements stay as they were.
  awaitable<std::string> prepared_name(const std::string& key, const Statement& statement,
                                       const PgParams& params) {
    if (auto it = prepared_.find(key); it != prepared_.end()) {
      recent_.splice(recent_.begin(), recent_, it->second);
      co_return it->second->name;
    }
    if (prepared_.size() >= kPreparedPerConnection) {
      forget(recent_.back().key, true);
      co_await drop_forgotten();
    }
    std::string name = "s" + std::to_string(++last_name_);
    const std::string sql = rewrite_placeholders(statement.sql());
    if (!PQsendPrepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(params.types.size()),
                       params.types.data())) {
      fail_connection();
    }
    co_await collect(true);
    recent_.push_front(Prepared{key, name});
    prepared_.emplace(key, recent_.begin());
    co_return name;
  }

  // Takes a statement out of the cache; when `drop`, the server lets go of it with the next
  // drop_forgotten.
  void forget(const std::string& key, bool drop) {
    auto it = prepared_.find(key);
    if (it == prepared_.end()) return;
    if (drop) forgotten_.push_back(std::move(it->second->name));
    recent_.erase(it->second);
    prepared_.erase(it);
  }

  // Deallocates the forgotten statements in one round trip, unless the transaction has failed
  // (they wait for a later call then). Names are never reused, so one that cannot be dropped
  // harms nothing; but a failure inside a transaction has failed the transaction, and the
  // caller must hear of it.
  awaitable<void> drop_forgotten() {
    if (forgotten_.empty() || PQtransactionStatus(conn_) == PQTRANS_INERROR) co_return;
    std::string sql;
    for (const auto& name : forgotten_) sql += "DEALLOCATE " + name + ";";
    forgotten_.clear();
    std::exception_ptr failure;
    try {
      co_await run_script(sql);
    } catch (const DatabaseError&) {
      failure = std::current_exception();
    }
    if (failure && PQtransactionStatus(conn_) == PQTRANS_INERROR) std::rethrow_exception(failure);
  }

  [[noreturn]] void fail_connection() {
    // A send that fails leaves the protocol state unknown: never reuse the connection.
    broken = true;
    throw Error(trim_message(PQerrorMessage(conn_)));
  }

  awaitable<void> wait(asio::posix::stream_descriptor::wait_type type) {
    auto [ec] = co_await sock_.async_wait(type, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      broken = true;
      throw Error("waiting on the PostgreSQL socket: " + ec.message());
    }
  }

  awaitable<QueryResult> collect(bool script) {
    for (;;) {
      int f = PQflush(conn_);
      if (f == 0) break;
      if (f < 0) fail_connection();
      co_await wait(asio::posix::stream_descriptor::wait_write);
    }
    QueryResult out;
    std::optional<DatabaseError> error;
    for (;;) {
      while (PQisBusy(conn_)) {
        co_await wait(asio::posix::stream_descriptor::wait_read);
        if (!PQconsumeInput(conn_)) fail_connection();
      }
      PGresult* res = PQgetResult(conn_);
      if (!res) break;
      const auto status = PQresultStatus(res);
      if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
          status == PGRES_NONFATAL_ERROR) {
        if (!error) error = result_error(res);
      } else if (!error && status == PGRES_TUPLES_OK && !script) {
        const int nf = PQnfields(res), nt = PQntuples(res);
        auto names = std::make_shared<std::vector<std::string>>();
        std::vector<unsigned> oids;
        for (int c = 0; c < nf; ++c) {
          names->emplace_back(PQfname(res, c));
          oids.push_back(PQftype(res, c));
        }
        out.rows.reserve(static_cast<std::size_t>(nt));
        for (int r = 0; r < nt; ++r) {
          Row::Values values;
          values.reserve(static_cast<std::size_t>(nf));
          for (int c = 0; c < nf; ++c) {
            if (PQgetisnull(res, r, c)) {
              values.emplace_back(Null{});
            } else {
              values.emplace_back(decode(oids[c], PQgetvalue(res, r, c), PQgetlength(res, r, c)));
            }
          }
          out.rows.emplace_back(names, std::move(values));
        }
        out.exec.rows_affected = static_cast<std::uint64_t>(nt);
        const char* ct = PQcmdTuples(res);
        if (ct && *ct) out.exec.rows_affected = std::strtoull(ct, nullptr, 10);
      } else if (!error && status == PGRES_COMMAND_OK) {
        const char* ct = PQcmdTuples(res);
        if (ct && *ct) out.exec.rows_affected = std::strtoull(ct, nullptr, 10);
      }
      PQclear(res);
    }
    if (PQstatus(conn_) != CONNECTION_OK) broken = true;
    if (!broken) last_answer_ = std::chrono::steady_clock::now();
    if (error) throw *error;
    co_return out;
  }

  PGconn* conn_;
  asio::posix::stream_descriptor sock_;
  int fd_ = -1;
  std::chrono::steady_clock::time_point last_answer_{};
  // Prepared statements, most recently used first, and by key.
  std::list<Prepared> recent_;
  std::unordered_map<std::string, std::list<Prepared>::iterator> prepared_;
  std::vector<std::string> forgotten_;
  std::uint64_t last_name_ = 0;
};

void silent_notices(void*, const char*) {}

}  // namespace

awaitable<std::shared_ptr<Connection>> open_postgres(std::string url) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // Times travel as UTC text in ISO form whatever the server's own settings are.
  const char* keys[] = {"dbname", "options", "client_encoding", "application_name", nullptr};
  const char* vals[] = {url.c_str(), "-c TimeZone=UTC -c DateStyle=ISO,YMD -c IntervalStyle=iso_8601",
                        "UTF8", "corvantis-agent", nullptr};
  PGconn* raw = PQconnectStartParams(keys, vals, 1);
  if (!raw) throw Error("out of memory while connecting to PostgreSQL");
  auto conn = std::make_shared<PgConnection>(raw, executor);
  if (PQstatus(raw) == CONNECTION_BAD) throw Error(trim_message(PQerrorMessage(raw)));
  PQsetNoticeProcessor(raw, silent_notices, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  auto poll = PGRES_POLLING_WRITING;
  while (poll != PGRES_POLLING_OK) {
    if (poll == PGRES_POLLING_FAILED) throw Error(trim_message(PQerrorMessage(raw)));
    // libpq may switch sockets while connecting (several addresses), so wait on each anew.
    asio::posix::stream_descriptor sd(executor, duplicate_socket(raw));
    asio::steady_timer timer(executor, deadline);
    auto type = poll == PGRES_POLLING_READING ? asio::posix::stream_descriptor::wait_read
                                              : asio::posix::stream_descriptor::wait_write;
    auto r = co_await (sd.async_wait(type, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) throw Error("timed out connecting to PostgreSQL");
    poll = PQconnectPoll(raw);
  }
  if (PQsetnonblocking(raw, 1) != 0) throw Error(trim_message(PQerrorMessage(raw)));
  conn->attach();
  co_return conn;
}

}  // namespace corvantis::db::detail
