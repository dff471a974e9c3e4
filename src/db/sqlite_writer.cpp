// The line for an SQLite engine's one writer connection, and the turns it grants: batches of
// statements and units of work gather while the writer is busy and share one commit; a
// session's transaction owns the writer until it ends, and those waiting for it wait without
// holding a thread (the busy timeout bounds waits for other processes' locks, not these).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>

#include "core/signal_wait.hpp"
#include "db/sqlite_engine.hpp"

namespace corvantis::db::detail::sqlite {

namespace {

// Statements of one batch at most.
constexpr std::size_t kMaxBatch = 256;
// While writes keep arriving, a batch of fewer items than this waits until this long after the
// last batch ended before it starts, so that the writes arriving meanwhile share its commit.
// Much of a commit's cost is the same for one statement as for dozens (opening and ending the
// transaction, and the pages every write touches: a table's newest leaf, its indexes' upper
// pages, the id counter, the file's header), and under load each writer waits that long for
// its turn anyway. A write on an idle line never waits for it. The wait is a trade: a commit
// rewrites every page its writes touched, in the log and again in the checkpoint, so fewer,
// larger commits save much of the writer's work (at 10,000 polled devices, 2 ms makes a commit
// of some 20 writes instead of 5, and a tenth of the process's CPU time goes; 4 ms saved
// another fourteenth, and 8 ms with up to 32 writes another seventh: 0.97 to 0.84 cores, 0.89
// to 0.78 on storage with slower writes). A poll hands its closing write over without waiting
// for it, so what the wait still delays is the workers' claims: at 8 ms the polls waiting for
// a worker stayed at 0.03 % of the devices. 16 ms (64 writes) saved 0.07 core more but
// doubled them and the claims' p99, and on storage with slower writes the polls waiting went
// past 1 % of the devices (peaks of 6 %): a margin a slower machine needs more than the CPU.
constexpr std::size_t kGatherEnough = 32;
constexpr auto kGatherWait = std::chrono::microseconds(8000);

}  // namespace

awaitable<void> Engine::run_script(std::string sql) { co_await script(sql); }

awaitable<void> Engine::script(const std::string& sql) {
  co_await submit(Item::Type::Alone, nullptr, &sql);
}

awaitable<void> Engine::run_unit(Work& work, bool log_statements) {
  bool alone = false;
  {
    std::lock_guard lock(mu_);
    if (!busy_writer_) {
      busy_writer_ = true;
      owned_ = true;
      alone = true;
    }
  }
  if (!alone) {
    co_await submit(Item::Type::Unit, nullptr, nullptr, &work, log_statements);
    co_return;
  }
  // The writer is idle: the unit runs at once on this thread as a transaction of its own, with
  // no hand-off at all. Should its caller be cancelled while the unit's own code waits, the
  // unit is rolled back and its caller told so.
  auto ex = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  try {
    const Statement opening("BEGIN IMMEDIATE");
    co_await owner_statement(opening);
    UnitExecutor tx(*this);
    tx.log_ = log_statements;
    co_await work(tx);
    if (!writer_->in_transaction()) throw Error("a unit of work ended its transaction");
    // A deferred foreign key still unresolved fails here, with SQLite's own message.
    const Statement commit("COMMIT");
    co_await owner_statement(commit);
  } catch (...) {
    failure = std::current_exception();
  }
  writer_->rollback_if_open();
  release_owner(ex);
  if (failure) std::rethrow_exception(failure);
}

// ---- a session's transaction ----

// Waits for the writer (behind this engine's own callers, whatever the busy timeout), then runs
// the statement that opens the transaction, which waits for other processes' locks at most the
// busy timeout. The caller owns the writer until in_transaction() turns false and it calls
// release_owner().
awaitable<void> Engine::begin(const std::string& sql) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Item> item;
  {
    std::lock_guard lock(mu_);
    if (!busy_writer_) {
      busy_writer_ = true;
      owned_ = true;
    } else {
      item = std::make_shared<Item>(ex, Item::Type::Begin, Clock::now() + busy_);
      queue_.push_back(item);
      ++begins_waiting_;
    }
  }
  if (item) co_await await_item(item, Clock::now() + own_wait_);
  std::exception_ptr failure;
  try {
    const Statement opening(sql);
    co_await owner_statement(opening);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure || !writer_->in_transaction()) {
    // An opening that failed half-way must not leave its transaction to the next in line.
    if (failure) writer_->rollback_if_open();
    release_owner(ex);
    if (failure) std::rethrow_exception(failure);
  }
}

awaitable<QueryResult> Engine::owner_statement(const Statement& statement) {
  QueryResult out;
  // A commit that waits for the disk never holds an I/O thread.
  int rc = SQLITE_BUSY;
  if (!commits_sync_ || !ends_transaction(statement.sql())) {
    writer_->set_busy_timeout(0);
    rc = writer_->exec(writer_->prepare(statement.sql()), statement, out);
  }
  if (rc == SQLITE_DONE) co_return out;
  // Another process holds the lock this transaction still has to take: wait on a blocking
  // thread. The statement changed nothing, so it simply runs again there.
  auto again = [this, &statement]() {
    writer_->set_busy_timeout(clamp_ms(busy_));
    QueryResult o;
    int rc2 = SQLITE_DONE;
    try {
      rc2 = writer_->exec(writer_->prepare(statement.sql()), statement, o);
    } catch (...) {
      writer_->set_busy_timeout(0);
      throw;
    }
    writer_->set_busy_timeout(0);
    if (rc2 != SQLITE_DONE) throw error_of(writer_->get());
    return o;
  };
  co_return co_await run_blocking(std::move(again));
}

awaitable<void> Engine::owner_script(const std::string& sql) {
  if (single_statement(sql)) {
    const Statement only(sql);
    co_await owner_statement(only);
    co_return;
  }
  auto whole = [this, &sql]() {
    writer_->set_busy_timeout(clamp_ms(busy_));
    std::exception_ptr failure;
    try {
      writer_->script(sql);
    } catch (...) {
      failure = std::current_exception();
    }
    writer_->set_busy_timeout(0);
    if (failure) std::rethrow_exception(failure);
  };
  co_await run_blocking(std::move(whole));
}

// Ends the owner's turn: the next in line gets the writer.
void Engine::release_owner(const asio::any_io_executor& ex) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    owned_ = false;
    if (queue_.empty() && !restart_due_.load(std::memory_order_acquire)) {
      busy_writer_ = false;
    } else {
      start = true;
    }
  }
  if (start) asio::co_spawn(ex, drain(shared_from_this()), asio::detached);
}

// The owner went away inside its transaction: roll it back and pass the turn on.
void Engine::abandon(const asio::any_io_executor& ex) {
  writer_->rollback_if_open();
  release_owner(ex);
}

// ---- the line for the writer ----

awaitable<QueryResult> Engine::submit(Item::Type type, const Statement* statement, const std::string* sql,
                                      Work* work, bool log_statements) {
  auto ex = co_await asio::this_coro::executor;
  auto item = std::make_shared<Item>(ex, type, Clock::now() + busy_);
  item->statement = statement;
  item->script = sql;
  item->work = work;
  item->log_statements = log_statements;
  bool start = false;
  bool behind_transaction = false;
  {
    std::lock_guard lock(mu_);
    // Units hold the writer while their own code runs, as a transaction does: a statement
    // queued meanwhile (perhaps by a unit that ran one outside its executor) waits a bounded
    // time for its turn.
    behind_transaction = owned_ || begins_waiting_ > 0 || running_units_;
    queue_.push_back(item);
    if (!busy_writer_) {
      busy_writer_ = true;
      start = true;
    }
  }
  if (start) asio::co_spawn(ex, drain(shared_from_this()), asio::detached);
  std::optional<Clock::time_point> until;
  if (behind_transaction) until = Clock::now() + own_wait_;
  co_await await_item(item, until);
  if (item->error) std::rethrow_exception(item->error);
  co_return std::move(item->result);
}

// Waits until the item has been served, at most `until` when given (behind a transaction). A
// caller that gives up (the timeout, or its own cancellation) leaves the line,
// unless its item is already running: then its outcome is awaited, as it cannot be undone.
// An item served just as the wait gave up counts as served: `served` decides, not which
// message arrived first. The drain serves items from whichever I/O thread it runs on.
awaitable<void> Engine::await_item(std::shared_ptr<Item> item, std::optional<Clock::time_point> until) {
  boost::system::error_code ec;
  try {
    ec = co_await receive_until(item, item->signal, until);
  } catch (const boost::system::system_error& e) {
    // The caller was cancelled before the wait began.
    if (e.code() != asio::error::operation_aborted) throw;
    ec = e.code();
  }
  const bool timed_out = ec == asio::error::timed_out;
  if (!timed_out && !ec) co_return;
  if (item->served.load(std::memory_order_acquire)) co_return;
  {
    std::lock_guard lock(mu_);
    if (!item->taken) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), item));
      if (item->type == Item::Type::Begin) --begins_waiting_;
      if (timed_out) throw locked_error();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  // Taken but not served when looked at: its signal is still to be sent, so it is still there
  // to receive.
  co_await asio::this_coro::reset_cancellation_state();
  co_await item->signal.async_receive(asio::as_tuple(asio::use_awaitable));
}

awaitable<void> Engine::drain(std::shared_ptr<Engine> self) {
  // After the rest of this turn of the loop: what else is queued in it joins the first batch.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await self->drain_loop();
}

// Whether the line holds a batch worth gathering for: single statements or units at its head,
// fewer of them than make a batch worth its commit.
bool Engine::few_queued() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& i : queue_) {
    if (i->type != Item::Type::Write && i->type != Item::Type::Unit) break;
    if (++n >= kGatherEnough) return false;
  }
  return n > 0;
}

// Writes were queued while the last batch ran, so more are arriving: the next batch waits for
// the writes of this turn of the loop (among them the answered writers' next ones), and then,
// still small, until kGatherWait after the last batch ended. Whether writes were queued while
// it ran is decided before its waiters are answered: one that comes back with its next write
// at once, from another I/O thread, has been waiting on this batch, not writing beside it, and
// a lone writer's statements one after another must not wait kGatherWait each.
awaitable<void> Engine::gather(Clock::time_point last_ended) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  if (!few_queued()) co_return;
  const auto until = last_ended + kGatherWait;
  if (until <= Clock::now()) co_return;
  asio::steady_timer timer(ex, until);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

awaitable<void> Engine::drain_loop() {
  std::optional<Clock::time_point> last_ended;
  bool arrived_meanwhile = false;
  for (;;) {
    // Between batches the writer is nobody's: the log can start over here.
    if (restart_due_.exchange(false, std::memory_order_acq_rel)) co_await restart_log();
    if (last_ended && arrived_meanwhile && few_queued()) co_await gather(*last_ended);
    std::vector<std::shared_ptr<Item>> batch;
    std::shared_ptr<Item> granted;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        busy_writer_ = false;
        co_return;
      }
      auto head = queue_.front();
      if (head->type == Item::Type::Begin) {
        queue_.pop_front();
        --begins_waiting_;
        head->taken = true;
        owned_ = true;
        granted = std::move(head);
      } else if (head->type == Item::Type::Alone) {
        queue_.pop_front();
        head->taken = true;
        batch.push_back(std::move(head));
      } else {
        // Units and single statements queued together share one transaction and its commit;
        // a batch with a unit in it runs as a group.
        bool units = false;
        while (!queue_.empty() && batch.size() < kMaxBatch &&
               (queue_.front()->type == Item::Type::Unit || queue_.front()->type == Item::Type::Write)) {
          units = units || queue_.front()->type == Item::Type::Unit;
          queue_.front()->taken = true;
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        if (units) running_units_ = true;
      }
    }
    if (granted) {
      granted->serve();
      co_return;  // the writer is the transaction's until it ends
    }
    arrived_meanwhile = co_await serve_batch(batch);
    last_ended = Clock::now();
  }
}

// Runs a batch taken from the line and tells each of its waiters the outcome; whether writes
// were queued while it ran.
awaitable<bool> Engine::serve_batch(std::vector<std::shared_ptr<Item>>& batch) {
  {
    const bool group = std::any_of(batch.begin(), batch.end(), [](const auto& i) { return i->type == Item::Type::Unit; });
    std::exception_ptr failure;
    try {
      if (batch.front()->type == Item::Type::Alone) {
        if (!alone_inline(*batch.front())) {
          auto alone = [this, &batch]() { run_alone(*batch.front()); };
          co_await run_blocking(std::move(alone));
        }
      } else if (group) {
        co_await run_units(batch);
      } else if (commits_sync_ && !reads_only(batch)) {
        // Its commit waits for the disk: on a blocking thread, while the next batch gathers.
        auto synced = [this, &batch]() { write_batch(batch, true); };
        co_await run_blocking(std::move(synced));
      } else if (!write_batch(batch, false)) {
        auto again = [this, &batch]() { write_batch(batch, true); };
        co_await run_blocking(std::move(again));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Nothing of a group that failed this way has been reported committed.
    if (group && failure) writer_->rollback_if_open();
    bool arrived = false;
    {
      std::lock_guard lock(mu_);
      if (group) running_units_ = false;
      arrived = !queue_.empty();
    }
    for (auto& i : batch) {
      if (failure && !i->settled) i->error = failure;
      i->serve();
    }
    co_return arrived;
  }
}

}  // namespace corvantis::db::detail::sqlite
