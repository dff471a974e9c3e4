// Internals of the SQL access layer shared by the drivers and the pool; not for other modules.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <mutex>

#include "core/wait_line.hpp"
#include "db/mysql.hpp"
#include "db/sql.hpp"

namespace corvantis::db::detail {

// One open connection of a driver. Used by one task at a time.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Backend backend() const noexcept = 0;
  virtual awaitable<QueryResult> run(const Statement& statement) = 0;
  virtual awaitable<void> run_script(const std::string& sql) = 0;
  // Cheap round trip; false when the connection is no longer usable.
  virtual awaitable<bool> ping() = 0;
  // True when a ping now would only repeat what the connection showed a moment ago: it answered
  // lately and nothing has arrived since. The pool then lends it without the round trip.
  virtual bool answered_lately() const noexcept { return false; }
  // False when closing is quick and must happen at once (a socket bound to an I/O context).
  virtual bool close_blocks() const noexcept { return true; }
  // True while a transaction is open on it. Given back in that state, it is closed (which rolls
  // the transaction back) rather than handed to a caller who would find itself inside it.
  virtual bool in_transaction() const noexcept { return false; }
  // Set when an I/O failure leaves the connection unusable; the pool then closes it.
  bool broken = false;
  // True while a statement is outstanding; a connection given back in that state (its task
  // was abandoned mid-statement) is closed, never handed to someone else.
  bool in_flight = false;
};

// Queues `job` on the threads that run blocking driver calls (SQLite waits, MariaDB), so I/O
// threads never block: the runtime's BlockingThreads, or the default ones (db/blocking.hpp).
void post_blocking(std::move_only_function<void()> job);

// Runs `f` on the blocking pool and resumes the awaiting coroutine on its own executor.
template <class F>
auto run_blocking(F f) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Holder = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
  auto executor = co_await boost::asio::this_coro::executor;
  // Named, not written inside the co_await: g++ 12 destroys a lambda temporary of a co_await
  // expression twice, which here released the executor copy it captures once too often. A
  // strand's executor is shared and reference-counted, so the strand of the awaiting task (an
  // HTTP connection's, say) was freed while its socket and timers still used it.
  //
  // The blocking thread holds work on the context until its post has returned: Asio signals a
  // sleeping I/O thread only after it has queued the completion and let go of its lock, and
  // without that work the completion could run, the context's last task end and the context be
  // destroyed while this thread is still signalling it.
  auto initiation = [executor](auto handler, F fn) mutable {
    auto work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    post_blocking([work = std::move(work), handler = std::move(handler), fn = std::move(fn)]() mutable {
      std::exception_ptr error;
      Holder out{};
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          out.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto held = std::move(work);
      boost::asio::post(held, [handler = std::move(handler), error, out = std::move(out)]() mutable {
        std::move(handler)(error, std::move(out));
      });
    });
  };
  Holder result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                       void(std::exception_ptr, Holder)>(
      std::move(initiation), boost::asio::use_awaitable, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Destroys a connection on the blocking pool: closing a MariaDB or SQLite handle may block.
void close_later(std::shared_ptr<Connection> conn);

using Opener = std::function<awaitable<std::shared_ptr<Connection>>()>;

awaitable<std::shared_ptr<Connection>> open_postgres(std::string url);
awaitable<std::shared_ptr<Connection>> open_mysql(MysqlOptions options);
// An SQLite connection: a session of the database's engine, which serves every pool and
// handle of that database in this process.
awaitable<std::shared_ptr<Connection>> open_sqlite(SqliteOptions options);
// What names one SQLite database, whatever its settings: a file's canonical path, or a URI's
// text. The process serves each with one engine.
std::string sqlite_database_identity(const SqliteOptions& options);

// Runs statements that need no connection of their own (SQLite: the database's engine serves
// statements outside transactions without a checked-out connection).
class DirectRunner {
 public:
  virtual ~DirectRunner() = default;
  virtual awaitable<QueryResult> run(Statement statement) = 0;
  virtual awaitable<void> run_script(std::string sql) = 0;
  // Answers a statement on the calling thread when it can do so without waiting: true with
  // `out` filled as `out.keep` asks. False when it must be awaited: `started` tells whether
  // run_rest (which carries on from what was found here) or run (nothing was done, nothing
  // logged) follows. Once started, the statement is logged first when `log` is set.
  virtual bool run_now(const Statement& statement, Answer& out, bool& started, bool log) = 0;
  virtual awaitable<QueryResult> run_rest(Statement statement) = 0;
  // Runs a unit of work as Database::transact describes; `work` lives until this ends. Each of
  // its statements is logged when `log_statements` is set.
  virtual awaitable<void> run_unit(Work& work, bool log_statements) = 0;
};

// A pooled connection with its bookkeeping.
struct Slot {
  std::shared_ptr<Connection> conn;
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point idle_since;
};

class Pool;

// A connection checked out of its pool. Going back to the pool happens in the destructor.
struct Lease {
  std::shared_ptr<Pool> pool;
  Slot slot;
  bool discard = false;  // close instead of returning (abandoned transaction)
  ~Lease();
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(Backend backend, Opener opener, PoolOptions options);
  ~Pool();

  Backend backend() const noexcept { return backend_; }
  const PoolOptions& options() const noexcept { return options_; }
  awaitable<std::unique_ptr<Lease>> acquire();
  void release(Slot slot, bool discard);
  PoolStats stats() const;

  // Set once, before the pool is shared: Database sends statements outside transactions there.
  void set_direct(std::shared_ptr<DirectRunner> direct) { direct_ = std::move(direct); }
  DirectRunner* direct() const noexcept { return direct_.get(); }

 private:
  // Either a live connection or, when empty, the right to open a new one (already counted).
  using Grant = std::optional<Slot>;
  awaitable<std::unique_ptr<Lease>> make_lease(Grant grant);
  bool expired(const Slot& s, std::chrono::steady_clock::time_point now) const;
  // Takes back what was handed to a waiter that went away (timed out or cancelled) meanwhile.
  void give_back(Grant grant);

  Backend backend_;
  Opener opener_;
  PoolOptions options_;
  mutable std::mutex mu_;
  std::deque<Slot> idle_;
  // Callers waiting for a connection, in arrival order; guarded by mu_.
  WaitLine<Grant> waiters_{mu_, [this](std::optional<Grant> grant) {
                             if (grant) give_back(std::move(*grant));
                           }};
  std::uint32_t size_ = 0;
  std::shared_ptr<DirectRunner> direct_;
};

// A pool of sessions of the SQLite database's engine, whose statements outside transactions go
// to the engine directly.
awaitable<std::shared_ptr<Pool>> open_sqlite_pool(SqliteOptions options, PoolOptions pool_options);

// Logs one statement at info under the access layer's target (when the pool asks for it).
void log_statement(const Statement& statement);
void log_slow_acquire(std::chrono::milliseconds elapsed);

// `?` markers outside quotes and comments become $1..$n (PostgreSQL's placeholders).
std::string rewrite_placeholders(std::string_view sql);
DatabaseError::Kind classify_sqlstate(std::string_view code) noexcept;

// Percent-decoding of URL parts.

}  // namespace corvantis::db::detail
