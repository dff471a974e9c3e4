// Connection pools, checked-out connections and transactions.
#include <algorithm>

#include "core/percent.hpp"
#include "db/detail.hpp"

namespace corvantis::db {

namespace asio = boost::asio;

namespace detail {

Pool::Pool(Backend backend, Opener opener, PoolOptions options)
    : backend_(backend), opener_(std::move(opener)), options_(options) {
  if (options_.max_connections == 0) options_.max_connections = 1;
}

Pool::~Pool() {
  for (auto& s : idle_) close_later(std::move(s.conn));
}

PoolStats Pool::stats() const {
  std::lock_guard lock(mu_);
  return PoolStats{size_, static_cast<std::uint32_t>(idle_.size()),
                   static_cast<std::uint32_t>(waiters_.size())};
}

bool Pool::expired(const Slot& s, std::chrono::steady_clock::time_point now) const {
  if (options_.max_lifetime && now - s.created >= *options_.max_lifetime) return true;
  if (options_.idle_timeout && now - s.idle_since >= *options_.idle_timeout) return true;
  return false;
}

void Pool::give_back(Grant grant) {
  if (grant) {
    release(std::move(*grant), false);
  } else {
    release(Slot{}, true);  // the counted right to open a connection
  }
}

void Pool::release(Slot slot, bool discard) {
  const auto now = std::chrono::steady_clock::now();
  if (!slot.conn || slot.conn->broken || slot.conn->in_flight || slot.conn->in_transaction() || expired(slot, now))
    discard = true;
  std::shared_ptr<Connection> to_close;
  {
    std::lock_guard lock(mu_);
    if (discard) {
      to_close = std::move(slot.conn);
      if (size_ > 0) --size_;
      if (!waiters_.empty() && size_ < options_.max_connections) {
        ++size_;
        waiters_.hand_front(Grant());
      }
    } else if (!waiters_.empty()) {
      waiters_.hand_front(std::move(slot));
    } else {
      slot.idle_since = now;
      idle_.push_back(std::move(slot));
    }
  }
  close_later(std::move(to_close));
}

awaitable<std::unique_ptr<Lease>> Pool::make_lease(Grant grant) {
  auto self = shared_from_this();
  if (grant) {
    // A busy pool lends connections that have just answered; pinging each again would add a
    // round trip to every lend.
    if (options_.test_before_acquire && !grant->conn->answered_lately()) {
      bool ok = false;
      try {
        ok = co_await grant->conn->ping();
      } catch (...) {
        ok = false;
      }
      if (!ok) {
        release(std::move(*grant), true);
        co_return nullptr;
      }
    }
    auto lease = std::make_unique<Lease>();
    lease->pool = self;
    lease->slot = std::move(*grant);
    co_return lease;
  }
  std::shared_ptr<Connection> conn;
  try {
    conn = co_await opener_();
  } catch (...) {
    // Give the counted place back so a waiting caller can try in our stead.
    release(Slot{}, true);
    throw;
  }
  auto lease = std::make_unique<Lease>();
  lease->pool = self;
  const auto now = std::chrono::steady_clock::now();
  lease->slot = Slot{std::move(conn), now, now};
  co_return lease;
}

awaitable<std::unique_ptr<Lease>> Pool::acquire() {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + options_.acquire_timeout;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    Grant grant;
    bool have = false;
    std::optional<WaitLine<Grant>::Ticket> ticket;
    std::vector<std::shared_ptr<Connection>> stale;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      // Callers already waiting go first: a newcomer never overtakes the line.
      if (waiters_.empty()) {
        while (!idle_.empty()) {
          Slot s = std::move(idle_.back());
          idle_.pop_back();
          if (expired(s, now)) {
            stale.push_back(std::move(s.conn));
            --size_;
            continue;
          }
          grant = std::move(s);
          have = true;
          break;
        }
        if (!have && size_ < options_.max_connections) {
          ++size_;
          have = true;
        }
      }
      if (!have) ticket.emplace(waiters_.join(executor));
    }
    for (auto& c : stale) close_later(std::move(c));

    if (!have) {
      // A cancelled wait leaves the line and gives back a grant that came meanwhile.
      auto handed = co_await WaitLine<Grant>::wait(std::move(*ticket), deadline);
      if (!handed) throw Error("pool timed out while waiting for an open connection");
      grant = std::move(*handed);
    }

    auto lease = co_await make_lease(std::move(grant));
    if (!lease) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw Error("pool timed out while waiting for an open connection");
      }
      continue;  // the tested connection was dead; it has been closed
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (elapsed > options_.slow_acquire_threshold) log_slow_acquire(elapsed);
    co_return lease;
  }
}

Lease::~Lease() {
  if (pool) pool->release(std::move(slot), discard);
}

}  // namespace detail

// ---- Executor -------------------------------------------------------------------------------

Executor::Now Executor::run_now(const Statement&, detail::Answer&) { return Now::Run; }
awaitable<QueryResult> Executor::run_rest(Statement statement) { return run(std::move(statement)); }

std::optional<awaitable<QueryResult>> Executor::start(Statement& statement, detail::Answer& out) {
  switch (run_now(statement, out)) {
    case Now::Answered: return std::nullopt;
    case Now::Rest: return run_rest(std::move(statement));
    case Now::Run: break;
  }
  return run(std::move(statement));
}

awaitable<ExecResult> Executor::execute(Statement statement) {
  detail::Answer a(detail::Keep::None);
  if (auto pending = start(statement, a)) {
    auto later = co_await std::move(*pending);
    co_return later.exec;
  }
  co_return a.result.exec;
}

awaitable<std::vector<Row>> Executor::query(Statement statement) {
  detail::Answer a(detail::Keep::All);
  if (auto pending = start(statement, a)) {
    auto later = co_await std::move(*pending);
    co_return std::move(later.rows);
  }
  co_return std::move(a.result.rows);
}

namespace {
// The first row of an awaited result, in place of whatever an unfinished run_now left.
void keep_first(detail::Answer& a, QueryResult& later) {
  a.first.reset();
  if (!later.rows.empty()) a.first.emplace(std::move(later.rows.front()));
}
}  // namespace

awaitable<Row> Executor::query_one(Statement statement) {
  detail::Answer a(detail::Keep::First);
  if (auto pending = start(statement, a)) {
    auto later = co_await std::move(*pending);
    keep_first(a, later);
  }
  if (!a.first) throw Error("no rows returned by a query that expected to return at least one row");
  co_return std::move(*a.first);
}

awaitable<std::optional<Row>> Executor::query_optional(Statement statement) {
  detail::Answer a(detail::Keep::First);
  if (auto pending = start(statement, a)) {
    auto later = co_await std::move(*pending);
    keep_first(a, later);
  }
  co_return std::move(a.first);
}

awaitable<void> Executor::execute_script(std::string sql) { co_await run_script(std::move(sql)); }

// ---- PooledConnection -----------------------------------------------------------------------

PooledConnection::PooledConnection(std::unique_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}
PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;
PooledConnection& PooledConnection::operator=(PooledConnection&&) noexcept = default;
PooledConnection::~PooledConnection() = default;

Backend PooledConnection::backend() const noexcept { return lease_->pool->backend(); }

awaitable<QueryResult> PooledConnection::run(Statement statement) {
  if (!lease_) throw Error("connection already released");
  if (lease_->pool->options().log_statements) detail::log_statement(statement);
  auto& conn = *lease_->slot.conn;
  conn.in_flight = true;
  try {
    auto result = co_await conn.run(statement);
    conn.in_flight = false;
    co_return result;
  } catch (...) {
    conn.in_flight = false;
    throw;
  }
}

awaitable<void> PooledConnection::run_script(std::string sql) {
  if (!lease_) throw Error("connection already released");
  if (lease_->pool->options().log_statements) detail::log_statement(Statement(sql));
  auto& conn = *lease_->slot.conn;
  conn.in_flight = true;
  try {
    co_await conn.run_script(sql);
  } catch (...) {
    conn.in_flight = false;
    throw;
  }
  conn.in_flight = false;
}

// ---- Transaction ----------------------------------------------------------------------------

Transaction::~Transaction() {
  if (open_ && conn_.lease_) conn_.lease_->discard = true;
}

awaitable<QueryResult> Transaction::run(Statement statement) {
  if (!open_) throw Error("transaction already finished");
  co_return co_await conn_.run(std::move(statement));
}

awaitable<void> Transaction::run_script(std::string sql) {
  if (!open_) throw Error("transaction already finished");
  co_await conn_.run_script(std::move(sql));
}

awaitable<void> Transaction::commit() {
  if (!open_) throw Error("transaction already finished");
  co_await conn_.run_script("COMMIT");
  open_ = false;
}

awaitable<void> Transaction::rollback() {
  if (!open_) throw Error("transaction already finished");
  co_await conn_.run_script("ROLLBACK");
  open_ = false;
}

// ---- Database -------------------------------------------------------------------------------

Backend Database::backend() const noexcept { return pool_->backend(); }
const PoolOptions& Database::options() const noexcept { return pool_->options(); }
PoolStats Database::stats() const { return pool_->stats(); }

awaitable<PooledConnection> Database::acquire() {
  co_return PooledConnection(co_await pool_->acquire());
}

namespace {

awaitable<QueryResult> run_pooled(Database db, Statement statement) {
  auto conn = co_await db.acquire();
  co_return co_await conn.run(std::move(statement));
}

awaitable<void> run_script_pooled(Database db, std::string sql) {
  auto conn = co_await db.acquire();
  co_await conn.run_script(std::move(sql));
}

}  // namespace

// Not coroutines themselves: the statement moves straight into the coroutine that runs it, one
// frame fewer on the hottest path.
awaitable<QueryResult> Database::run(Statement statement) {
  if (auto* direct = pool_->direct()) {
    if (pool_->options().log_statements) detail::log_statement(statement);
    return direct->run(std::move(statement));
  }
  return run_pooled(*this, std::move(statement));
}

Executor::Now Database::run_now(const Statement& statement, detail::Answer& out) {
  auto* direct = pool_->direct();
  if (!direct) return Now::Run;
  bool started = false;
  if (direct->run_now(statement, out, started, pool_->options().log_statements)) return Now::Answered;
  return started ? Now::Rest : Now::Run;
}

awaitable<QueryResult> Database::run_rest(Statement statement) {
  return pool_->direct()->run_rest(std::move(statement));
}

awaitable<void> Database::run_script(std::string sql) {
  if (auto* direct = pool_->direct()) {
    if (pool_->options().log_statements) detail::log_statement(Statement(sql));
    return direct->run_script(std::move(sql));
  }
  return run_script_pooled(*this, std::move(sql));
}

awaitable<Transaction> Database::begin() {
  auto conn = co_await acquire();
  co_await conn.run_script(std::string(dialect().begin_write()));
  co_return Transaction(std::move(conn));
}

awaitable<void> Database::transact(Work work) {
  if (auto* direct = pool_->direct()) {
    co_await direct->run_unit(work, pool_->options().log_statements);
    co_return;
  }
  auto tx = co_await begin();
  std::exception_ptr failure;
  try {
    co_await work(tx);
    co_await tx.commit();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A rollback that cannot be sent leaves the transaction object to close its connection.
    try {
      co_await tx.rollback();
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
}

// ---- StandaloneConnection -------------------------------------------------------------------

StandaloneConnection::StandaloneConnection(std::shared_ptr<detail::Connection> c) : conn_(std::move(c)) {}
StandaloneConnection::StandaloneConnection(StandaloneConnection&&) noexcept = default;
StandaloneConnection::~StandaloneConnection() { detail::close_later(std::move(conn_)); }
Backend StandaloneConnection::backend() const noexcept { return conn_->backend(); }
awaitable<QueryResult> StandaloneConnection::run(Statement statement) {
  co_return co_await conn_->run(statement);
}
awaitable<void> StandaloneConnection::run_script(std::string sql) { co_await conn_->run_script(sql); }

awaitable<StandaloneConnection> open_sqlite_connection(SqliteOptions sqlite) {
  co_return StandaloneConnection(co_await detail::open_sqlite(sqlite));
}

// ---- connect --------------------------------------------------------------------------------

SqliteOptions parse_sqlite_url(std::string_view url) {
  constexpr std::string_view scheme = "sqlite:";
  if (!url.starts_with(scheme)) throw Error("URL does not start with \"sqlite:\"");
  std::string_view rest = url.substr(scheme.size());
  if (rest.starts_with("//")) rest.remove_prefix(2);
  SqliteOptions o;
  if (rest.starts_with("file:")) {
    o.uri = true;
    o.filename = std::string(rest);
  } else {
    auto q = rest.find('?');
    o.filename = text::percent_decode(rest.substr(0, q));
  }
  if (o.filename.empty() || o.filename == "file:") throw Error("the URL names no database");
  return o;
}

awaitable<Database> connect_sqlite(SqliteOptions sqlite, PoolOptions options) {
  auto pool = co_await detail::open_sqlite_pool(sqlite, options);
  Database db(pool);
  { auto first = co_await db.acquire(); }
  co_return db;
}

awaitable<Database> connect_mysql(MysqlOptions mysql, PoolOptions options) {
  auto pool = std::make_shared<detail::Pool>(
      Backend::MySql, [mysql = std::move(mysql)]() { return detail::open_mysql(mysql); }, options);
  Database db(pool);
  { auto first = co_await db.acquire(); }
  co_return db;
}

awaitable<Database> connect(std::string url, PoolOptions options) {
  std::shared_ptr<detail::Pool> pool;
  if (url.starts_with("postgres://") || url.starts_with("postgresql://")) {
    pool = std::make_shared<detail::Pool>(
        Backend::Postgres, [u = url]() { return detail::open_postgres(u); }, options);
  } else if (url.starts_with("mysql://") || url.starts_with("mariadb://")) {
    MysqlOptions mysql = parse_mysql_url(url);
    co_return co_await connect_mysql(std::move(mysql), options);
  } else if (url.starts_with("sqlite:")) {
    co_return co_await connect_sqlite(parse_sqlite_url(url), options);
  } else {
    // The URL may carry a password: never echo it.
    throw Error("unsupported database URL scheme (expected postgres://, mysql:// or sqlite:)");
  }
  Database db(pool);
  { auto first = co_await db.acquire(); }
  co_return db;
}

}  // namespace corvantis::db
