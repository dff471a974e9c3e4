// MySQL/MariaDB over libmariadb prepared statements with binary binding; every call runs on the
// blocking threads.
#include <fcntl.h>
#include <mysql.h>

#include <cstring>
#include <mutex>

#include "core/civil_time.hpp"
#include "core/percent.hpp"
#include "db/detail.hpp"

namespace corvantis::db::detail {

namespace {

constexpr unsigned kBinaryCharset = 63;

DatabaseError::Kind classify(unsigned err) noexcept {
  switch (err) {
    case 1062: return DatabaseError::Kind::UniqueViolation;         // ER_DUP_ENTRY
    case 1451:                                                      // ER_ROW_IS_REFERENCED_2
    case 1452: return DatabaseError::Kind::ForeignKeyViolation;     // ER_NO_REFERENCED_ROW_2
    case 1048:                                                      // ER_BAD_NULL_ERROR
    case 1364: return DatabaseError::Kind::NotNullViolation;        // ER_NO_DEFAULT_FOR_FIELD
    case 4025: return DatabaseError::Kind::CheckViolation;          // ER_CONSTRAINT_FAILED
    default: return DatabaseError::Kind::Other;
  }
}

bool connection_lost(unsigned err) noexcept {
  return err == 2006 || err == 2013 || err == 2055;  // gone away, lost, lost (while reading)
}

void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

class MyStmt {
 public:
  explicit MyStmt(MYSQL_STMT* s) : s_(s) {}
  ~MyStmt() { mysql_stmt_close(s_); }
  MyStmt(const MyStmt&) = delete;
  MyStmt& operator=(const MyStmt&) = delete;
  MYSQL_STMT* get() const { return s_; }

 private:
  MYSQL_STMT* s_;
};

MYSQL_TIME to_mysql_time(Timestamp t) {
  const auto c = civil::split_micros(t);
  MYSQL_TIME mt{};
  mt.year = static_cast<unsigned>(int(c.date.year()));
  mt.month = unsigned(c.date.month());
  mt.day = unsigned(c.date.day());
  mt.hour = static_cast<unsigned>(c.time.hours().count());
  mt.minute = static_cast<unsigned>(c.time.minutes().count());
  mt.second = static_cast<unsigned>(c.time.seconds().count());
  mt.second_part = static_cast<unsigned long>(c.time.subseconds().count());
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  return mt;
}

Timestamp from_mysql_time(const MYSQL_TIME& mt) {
  using namespace std::chrono;
  const auto date = year{static_cast<int>(mt.year)} / month{mt.month} / day{mt.day};
  return time_point_cast<Timestamp::duration>(
      civil::join(date, static_cast<int>(mt.hour), static_cast<int>(mt.minute), static_cast<int>(mt.second)) +
      microseconds{mt.second_part});
}

class MysqlConnection final : public Connection {
 public:
  explicit MysqlConnection(MYSQL* m) : m_(m) {}
  ~MysqlConnection() override { mysql_close(m_); }

  Backend backend() const noexcept override { return Backend::MySql; }
  bool in_transaction() const noexcept override {
    // The status the server sent with its last answer; no round trip.
    unsigned int status = 0;
    if (mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
    return (status & SERVER_STATUS_IN_TRANS) != 0;
  }

  awaitable<QueryResult> run(const Statement& statement) override {
    co_return co_await run_blocking([this, &statement] { return exec(statement); });
  }

  awaitable<void> run_script(const std::string& sql) override {
    co_await run_blocking([this, &sql] { script(sql); });
  }

  awaitable<bool> ping() override {
    co_return co_await run_blocking([this] { return mysql_ping(m_) == 0; });
  }

  void script(const std::string& sql) {
    if (mysql_real_query(m_, sql.data(), sql.size()) != 0) throw conn_error();
    for (;;) {
      if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
      const int next = mysql_next_result(m_);
      if (next == -1) break;
      if (next > 0) throw conn_error();
    }
  }

 private:
  DatabaseError conn_error() {
    const unsigned err = mysql_errno(m_);
    if (connection_lost(err)) broken = true;
    return DatabaseError(mysql_error(m_), std::to_string(err), classify(err));
  }

  DatabaseError stmt_error(MYSQL_STMT* s) {
    const unsigned err = mysql_stmt_errno(s);
    if (connection_lost(err)) broken = true;
    return DatabaseError(mysql_stmt_error(s), std::to_string(err), classify(err));
  }

  QueryResult exec(const Statement& statement) {
    MYSQL_STMT* raw = mysql_stmt_init(m_);
    if (!raw) throw conn_error();
    MyStmt st(raw);
    const std::string& sql = statement.sql();
    if (mysql_stmt_prepare(raw, sql.data(), sql.size()) != 0) throw stmt_error(raw);
    const auto& params = statement.params();
    if (mysql_stmt_param_count(raw) != params.size()) {
      throw Error("statement expects " + std::to_string(mysql_stmt_param_count(raw)) +
                  " parameters, " + std::to_string(params.size()) + " were bound");
    }
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<MYSQL_TIME> times(params.size());
    std::vector<signed char> tinies(params.size());
    std::vector<unsigned long> lengths(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Null>) {
              b.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<T, bool>) {
              tinies[i] = x ? 1 : 0;
              b.buffer_type = MYSQL_TYPE_TINY;
              b.buffer = &tinies[i];
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              b.buffer = const_cast<std::int64_t*>(&x);
            } else if constexpr (std::is_same_v<T, double>) {
              b.buffer_type = MYSQL_TYPE_DOUBLE;
              b.buffer = const_cast<double*>(&x);
            } else if constexpr (std::is_same_v<T, std::string>) {
              b.buffer_type = MYSQL_TYPE_STRING;
              b.buffer = const_cast<char*>(x.data());
              lengths[i] = x.size();
            } else if constexpr (std::is_same_v<T, Bytes>) {
              // A null buffer would send NULL; an empty blob must stay an empty blob.
              static std::uint8_t empty = 0;
              b.buffer_type = MYSQL_TYPE_BLOB;
              b.buffer = x.empty() ? &empty : const_cast<std::uint8_t*>(x.data());
              lengths[i] = x.size();
            } else if constexpr (std::is_same_v<T, Uuid>) {
              b.buffer_type = MYSQL_TYPE_BLOB;
              b.buffer = const_cast<std::uint8_t*>(x.data);
              lengths[i] = 16;
            } else if constexpr (std::is_same_v<T, Timestamp>) {
              times[i] = to_mysql_time(x);
              b.buffer_type = MYSQL_TYPE_DATETIME;
              b.buffer = &times[i];
            } else {
              b.buffer_type = MYSQL_TYPE_STRING;
              b.buffer = const_cast<char*>(x.text.data());
              lengths[i] = x.text.size();
            }
          },
          params[i]);
      b.buffer_length = lengths[i];
      b.length = &lengths[i];
    }
    if (!binds.empty() && mysql_stmt_bind_param(raw, binds.data())) throw stmt_error(raw);
    if (mysql_stmt_execute(raw) != 0) throw stmt_error(raw);

    QueryResult out;
    MYSQL_RES* meta = mysql_stmt_result_metadata(raw);
    if (!meta) {
      out.exec.rows_affected = mysql_stmt_affected_rows(raw);
      if (auto id = mysql_stmt_insert_id(raw); id != 0) out.exec.last_insert_id = static_cast<std::int64_t>(id);
      return out;
    }
    struct MetaGuard {
      MYSQL_RES* r;
      ~MetaGuard() { mysql_free_result(r); }
    } guard{meta};
    my_bool update_max = 1;
    mysql_stmt_attr_set(raw, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (mysql_stmt_store_result(raw) != 0) throw stmt_error(raw);

    const unsigned nf = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    auto names = std::make_shared<std::vector<std::string>>();
    enum class Out { Int, Float, Time, Text, Binary };
    std::vector<Out> kinds(nf);
    std::vector<MYSQL_BIND> rb(nf);
    std::vector<std::int64_t> ints(nf);
    std::vector<double> floats(nf);
    std::vector<MYSQL_TIME> rtimes(nf);
    std::vector<std::vector<char>> bufs(nf);
    std::vector<unsigned long> rlen(nf);
    std::vector<my_bool> nulls(nf), errs(nf);
    for (unsigned c = 0; c < nf; ++c) {
      const MYSQL_FIELD& f = fields[c];
      names->emplace_back(f.name, f.name_length);
      MYSQL_BIND& b = rb[c];
      std::memset(&b, 0, sizeof b);
      switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
          kinds[c] = Out::Int;
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[c];
          b.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
          break;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE:
          kinds[c] = Out::Float;
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &floats[c];
          break;
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_DATE:
          kinds[c] = Out::Time;
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &rtimes[c];
          break;
        default: {
          const bool binary = f.charsetnr == kBinaryCharset &&
                              f.type != MYSQL_TYPE_NEWDECIMAL && f.type != MYSQL_TYPE_DECIMAL;
          kinds[c] = binary ? Out::Binary : Out::Text;
          bufs[c].resize(f.max_length + 1);
          b.buffer_type = binary ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
          b.buffer = bufs[c].data();
          b.buffer_length = bufs[c].size();
          break;
        }
      }
      b.length = &rlen[c];
      b.is_null = &nulls[c];
      b.error = &errs[c];
    }
    if (nf && mysql_stmt_bind_result(raw, rb.data())) throw stmt_error(raw);
    for (;;) {
      const int rc = mysql_stmt_fetch(raw);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) throw stmt_error(raw);
      Row::Values values;
      values.reserve(nf);
      for (unsigned c = 0; c < nf; ++c) {
        if (nulls[c]) {
          values.emplace_back(Null{});
          continue;
        }
        switch (kinds[c]) {
          case Out::Int: values.emplace_back(ints[c]); break;
          case Out::Float: values.emplace_back(floats[c]); break;
          case Out::Time: values.emplace_back(from_mysql_time(rtimes[c])); break;
          case Out::Text: values.emplace_back(std::string(bufs[c].data(), rlen[c])); break;
          case Out::Binary: {
            auto p = reinterpret_cast<const std::uint8_t*>(bufs[c].data());
            values.emplace_back(Bytes(p, p + rlen[c]));
            break;
          }
        }
      }
      out.rows.emplace_back(names, std::move(values));
    }
    out.exec.rows_affected = out.rows.size();
    return out;
  }

  MYSQL* m_;
};

}  // namespace

awaitable<std::shared_ptr<Connection>> open_mysql(MysqlOptions options) {
  // A named callable: g++ 12 destroys a temporary passed into a co_await expression twice.
  auto open = [u = std::move(options)]() -> std::shared_ptr<Connection> {
    library_init();
    MYSQL* m = mysql_init(nullptr);
    if (!m) throw Error("out of memory while connecting to MySQL");
    auto conn = std::make_shared<MysqlConnection>(m);
    unsigned timeout = 30;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Found rows, not changed rows: an UPDATE or upsert that rewrites a row with the values it
    // already holds still counts it, as PostgreSQL and SQLite do.
    const unsigned long flags = CLIENT_FOUND_ROWS | CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS;
    if (!mysql_real_connect(m, u.host.c_str(), u.user.c_str(),
                            u.password.empty() ? nullptr : u.password.c_str(),
                            u.database.empty() ? nullptr : u.database.c_str(), u.port, nullptr, flags)) {
      throw DatabaseError(mysql_error(m), std::to_string(mysql_errno(m)), DatabaseError::Kind::Other);
    }
    // libmariadb opens its socket without close-on-exec and has no option for it: set it at
    // once, so a child process (a shell command, a helper) does not inherit the connection.
    if (const int fd = static_cast<int>(mysql_get_socket(m)); fd >= 0) {
      const int fd_flags = ::fcntl(fd, F_GETFD);
      if (fd_flags >= 0) ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC);
    }
    // `timestamp` values are converted through the session zone: keep it UTC.
    // Explicit timestamp defaults: a NOT NULL `timestamp` column must never silently get
    // DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP.
    conn->script("SET time_zone = '+00:00', explicit_defaults_for_timestamp = ON");
    return conn;
  };
  co_return co_await run_blocking(std::move(open));
}

}  // namespace corvantis::db::detail

namespace corvantis::db {

MysqlOptions parse_mysql_url(std::string_view url) {
  MysqlOptions u;
  auto p = url.find("://");
  std::string_view rest = url.substr(p + 3);
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  std::string_view tail = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    u.user = text::percent_decode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) u.password = text::percent_decode(userinfo.substr(colon + 1));
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw Error("invalid MySQL URL: unterminated IPv6 host");
    u.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
  } else {
    auto colon = authority.rfind(':');
    u.host = text::percent_decode(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (!port.empty()) {
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || v > 65535) throw Error("invalid MySQL URL: invalid port");
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) throw Error("invalid MySQL URL: invalid port");
    u.port = v;
  }
  if (tail.starts_with('/')) {
    auto q = tail.find('?');
    u.database = text::percent_decode(tail.substr(1, q == std::string_view::npos ? q : q - 1));
  }
  if (u.host.empty()) u.host = "localhost";
  return u;
}

}  // namespace corvantis::db
