// What a turn of an SQLite engine's writer runs: a batch of single statements in one
// immediate transaction, a group of units of work each in a savepoint of its own, or one
// statement or script alone. A failure that undoes the whole transaction fails its own item,
// and the others run again without it.
#include <algorithm>

#include "db/sqlite_engine.hpp"

namespace corvantis::db::detail::sqlite {

namespace {

// The items of a batch not yet settled, each with its error of an earlier attempt cleared:
// what a (re)started transaction of the batch runs.
std::vector<Item*> unsettled(std::vector<std::shared_ptr<Item>>& batch) {
  std::vector<Item*> live;
  for (auto& i : batch) {
    if (i->settled) continue;
    i->error = nullptr;
    live.push_back(i.get());
  }
  return live;
}

}  // namespace

// ---- units of work ----

// Opens the group's immediate transaction. At once when nobody else holds the lock; otherwise
// on a blocking thread, waiting until the earliest deadline of the units still waiting: those
// whose wait is over fail with "database is locked", the rest wait on. False when none is left.
awaitable<bool> Engine::begin_group(std::vector<Item*>& live) {
  for (;;) {
    if (live.empty()) co_return false;
    writer_->set_busy_timeout(0);
    int rc = writer_->control("BEGIN IMMEDIATE");
    if (is_busy(rc)) {
      auto earliest = Clock::time_point::max();
      for (auto* i : live) earliest = std::min(earliest, i->deadline);
      const int wait_ms =
          clamp_ms(std::chrono::ceil<std::chrono::milliseconds>(std::max(earliest - Clock::now(), Clock::duration{})));
      auto wait = [this, wait_ms]() {
        writer_->set_busy_timeout(wait_ms);
        const int r = writer_->control("BEGIN IMMEDIATE");
        writer_->set_busy_timeout(0);
        return r;
      };
      rc = co_await run_blocking(std::move(wait));
    }
    if (rc == SQLITE_DONE) co_return true;
    const bool busy = is_busy(rc);
    auto e = std::make_exception_ptr(busy ? locked_error() : error_of(writer_->get()));
    const auto now = Clock::now();
    std::erase_if(live, [&](Item* i) {
      if (busy && i->deadline > now + std::chrono::milliseconds(1)) return false;
      i->error = e;
      i->settled = true;
      return true;
    });
  }
}

// Deferred foreign-key violations not yet resolved in the writer's transaction (undone with
// the savepoint that made them).
bool Engine::deferred_violations() const noexcept {
  int current = 0;
  int highest = 0;
  sqlite3_db_status(writer_->get(), SQLITE_DBSTATUS_DEFERRED_FKS, &current, &highest, 0);
  return current > 0;
}

// Runs a group of units, and the single statements queued among them, in one immediate
// transaction, in arrival order, each inside a savepoint of its own: one that fails (a
// deferred foreign key it leaves unresolved included) is rolled back to its savepoint and
// fails alone. A failure that undoes the whole transaction (RAISE(ROLLBACK), a full disk)
// fails its own item, and the others run again from the start without it; so does a
// statement that ran past the inline budget (SQLite ends the transaction of an interrupted
// write), which then runs on a blocking thread. A unit whose savepoint cannot be opened does not
// run and fails; one whose failure cannot be undone to its savepoint undoes the whole
// transaction, and the others run again. The group commits once; a failed commit fails every
// item of the group, as nothing of it was kept.
awaitable<void> Engine::run_units(std::vector<std::shared_ptr<Item>>& batch) {
  UnitExecutor tx(*this);
  for (;;) {
    std::vector<Item*> live = unsettled(batch);
    const bool open = co_await begin_group(live);
    if (!open) co_return;
    bool again = false;
    for (auto* i : live) {
      if (writer_->control("SAVEPOINT corvantis_unit") != SQLITE_DONE) {
        // Without its savepoint the unit could not fail alone: it does not run.
        i->error = std::make_exception_ptr(error_of(writer_->get()));
        i->settled = true;
        if (writer_->in_transaction()) continue;
        again = true;
        break;
      }
      std::exception_ptr failure;
      bool interrupted = false;
      tx.log_ = i->log_statements;
      try {
        if (i->work) co_await (*i->work)(tx);
        else interrupted = !co_await group_statement(*i);
      } catch (...) {
        failure = std::current_exception();
      }
      if (interrupted) {
        again = true;
        break;
      }
      if (!failure && writer_->in_transaction() && deferred_violations()) {
        // Its own transaction would fail at its commit; the shared one must not.
        failure = std::make_exception_ptr(DatabaseError("FOREIGN KEY constraint failed",
                                                        std::to_string(SQLITE_CONSTRAINT_FOREIGNKEY),
                                                        DatabaseError::Kind::ForeignKeyViolation));
      }
      if (!writer_->in_transaction()) {
        // The whole transaction is gone, this unit's work and its group's with it.
        i->error = failure ? failure
                           : std::make_exception_ptr(Error("a unit of work ended its transaction"));
        i->settled = true;
        again = true;
        break;
      }
      if (failure) {
        i->error = failure;
        i->settled = true;
        if (writer_->control("ROLLBACK TO corvantis_unit") != SQLITE_DONE) {
          // Its work is still in the transaction, which must not commit with it: the whole
          // transaction goes, and the others run again without it.
          writer_->rollback_if_open();
          again = true;
          break;
        }
      }
      if (writer_->control("RELEASE corvantis_unit") != SQLITE_DONE && !writer_->in_transaction()) {
        // The transaction went with it, this unit's work and its group's: the unit fails with
        // the reason, the others run again.
        if (!i->error) i->error = std::make_exception_ptr(error_of(writer_->get()));
        i->settled = true;
        again = true;
        break;
      }
      // A savepoint that could not be released inside the transaction stays open in it: what it
      // holds commits with the group, and the next unit's savepoint of the same name nests
      // inside it, so that undoing that unit undoes only its own work.
    }
    if (again) continue;
    std::exception_ptr commit_failure;
    try {
      const Statement commit("COMMIT");
      co_await owner_statement(commit);
    } catch (...) {
      commit_failure = std::current_exception();
    }
    if (commit_failure) {
      writer_->rollback_if_open();
      for (auto* i : live) {
        if (!i->error) i->error = commit_failure;
        i->settled = true;
      }
      co_return;
    }
    for (auto* i : live) i->settled = true;
    co_return;
  }
}

// A single statement of a group: on this thread within the inline budget, otherwise on a
// blocking thread, where it may wait and run long. False when running past the budget ended
// the group's transaction: the statement is marked to start on a blocking thread next time.
awaitable<bool> Engine::group_statement(Item& item) {
  Handle& w = *writer_;
  if (!item.slow) {
    w.set_busy_timeout(0);
    w.set_budget(kInlineBudget);
    int rc = SQLITE_DONE;
    try {
      rc = w.exec(w.prepare(item.statement->sql()), *item.statement, item.result);
    } catch (...) {
      w.set_budget(Clock::duration::zero());
      throw;
    }
    w.set_budget(Clock::duration::zero());
    if (rc == SQLITE_DONE) co_return true;
    if (is_interrupt(rc)) item.slow = true;
    if (!w.in_transaction()) co_return false;
  }
  // Only what the statement did itself was undone: it runs again there.
  auto blocking = [this, &item]() {
    Handle& h = *writer_;
    h.set_busy_timeout(clamp_ms(busy_));
    int rc = SQLITE_DONE;
    try {
      rc = h.exec(h.prepare(item.statement->sql()), *item.statement, item.result);
    } catch (...) {
      h.set_busy_timeout(0);
      throw;
    }
    h.set_busy_timeout(0);
    if (rc != SQLITE_DONE) throw error_of(h.get());
  };
  co_await run_blocking(std::move(blocking));
  co_return true;
}

// ---- batches of single statements ----

bool Engine::reads_only(const std::vector<std::shared_ptr<Item>>& batch) noexcept {
  return std::all_of(batch.begin(), batch.end(),
                     [](const auto& i) { return kind_of(i->statement->sql()) == Kind::Read; });
}

// A statement that runs by itself, first on this thread: false, with nothing changed, when it
// would wait for another process's lock or runs past the inline budget (outside a transaction
// SQLite undoes the statement), and it runs again on a blocking thread. A schema built
// statement by statement thus costs no thread hand-over per statement.
bool Engine::alone_inline(Item& item) noexcept {
  // A commit that waits for the disk never holds an I/O thread; a pragma answers with the
  // connection's settings, among them the busy timeout, which is zero here.
  if (item.statement == nullptr || commits_sync_ ||
      starts_with_word(from_first_word(item.statement->sql()), "PRAGMA"))
    return false;
  Handle& w = *writer_;
  w.set_busy_timeout(0);
  int rc = SQLITE_DONE;
  try {
    Prepared* prepared = w.prepare_unless_busy(item.statement->sql());
    if (prepared == nullptr) return false;
    w.set_budget(kInlineBudget);
    rc = w.exec(*prepared, *item.statement, item.result);
    if (rc != SQLITE_DONE && !is_busy(rc) && !is_interrupt(rc)) throw error_of(w.get());
  } catch (...) {
    item.error = std::current_exception();
  }
  w.set_budget(Clock::duration::zero());
  if (rc != SQLITE_DONE && !item.error && !w.in_transaction()) {
    item.result = QueryResult{};
    return false;
  }
  refuse_open_transaction(item);
  return true;
}

// Transactions belong to sessions (Database::begin): one that a statement run by itself left
// open would hold the writer for ever.
void Engine::refuse_open_transaction(Item& item) noexcept {
  Handle& w = *writer_;
  if (!w.in_transaction()) return;
  w.rollback_if_open();
  if (!item.error) item.error = std::make_exception_ptr(Error("a transaction must be opened with begin()"));
}

// A script or a statement that runs by itself, outside any batch.
void Engine::run_alone(Item& item) noexcept {
  Handle& w = *writer_;
  // A checkpoint its caller asked for (one that empties the log) must not fail for the
  // engine's own passive checkpoint running meanwhile.
  const bool checkpoint = wal_ && item.statement && asks_checkpoint(item.statement->sql());
  if (checkpoint) take_checkpoint_turn();
  // It waits for readers of older snapshots as the log's own restarts do, whatever the busy
  // timeout, so that the engine's own readers do not keep it from finishing.
  w.set_busy_timeout(clamp_ms(checkpoint ? std::max<std::chrono::milliseconds>(busy_, kRestartWait) : busy_));
  try {
    if (item.statement) {
      const int rc = w.exec(w.prepare(item.statement->sql()), *item.statement, item.result);
      if (rc != SQLITE_DONE) throw error_of(w.get());
    } else {
      w.script(*item.script);
    }
  } catch (...) {
    item.error = std::current_exception();
  }
  if (checkpoint) checkpointing_.store(false, std::memory_order_release);
  refuse_open_transaction(item);
  w.set_busy_timeout(0);
}

// Runs the batch in one immediate transaction. Inline (on an I/O thread) it gives up with
// false, leaving nothing changed, as soon as it would wait or runs past the budget; on a
// blocking thread it waits, each item at most until its own deadline.
bool Engine::write_batch(std::vector<std::shared_ptr<Item>>& batch, bool blocking) {
  Handle& w = *writer_;
  for (;;) {
    std::vector<Item*> live = unsettled(batch);
    if (live.empty()) return true;
    if (blocking) {
      auto earliest = Clock::time_point::max();
      for (auto* i : live) earliest = std::min(earliest, i->deadline);
      w.set_busy_timeout(
          clamp_ms(std::chrono::ceil<std::chrono::milliseconds>(std::max(earliest - Clock::now(), Clock::duration{}))));
      w.set_budget(Clock::duration::zero());
    } else {
      w.set_busy_timeout(0);
      w.set_budget(kInlineBudget);
    }
    struct Unbudget {
      Handle& h;
      ~Unbudget() {
        h.set_budget(Clock::duration::zero());
        h.set_busy_timeout(0);
      }
    } unbudget{w};

    int rc = w.control("BEGIN IMMEDIATE");
    if (rc != SQLITE_DONE) {
      if (!blocking && (is_busy(rc) || is_interrupt(rc))) return false;
      auto e = std::make_exception_ptr(is_busy(rc) ? locked_error() : error_of(w.get()));
      if (is_busy(rc)) {
        // The other process kept its lock: the items whose wait is over fail, the rest wait on.
        const auto now = Clock::now();
        for (auto* i : live) {
          if (i->deadline <= now + std::chrono::milliseconds(1)) {
            i->error = e;
            i->settled = true;
          }
        }
        continue;
      }
      for (auto* i : live) {
        i->error = e;
        i->settled = true;
      }
      return true;
    }
    bool again = false;
    for (auto* i : live) {
      try {
        rc = w.exec(w.prepare(i->statement->sql()), *i->statement, i->result);
        if (rc != SQLITE_DONE) {
          if (!blocking) {
            w.rollback_if_open();
            return false;
          }
          throw error_of(w.get());
        }
      } catch (...) {
        i->error = std::current_exception();
        if (!w.in_transaction()) {
          // This failure undid the whole transaction: the others run again without it.
          i->settled = true;
          again = true;
          break;
        }
      }
    }
    if (again) continue;
    // SQLite calls the progress handler once more after a statement's last step, when a
    // COMMIT has already committed: stopped there, the batch would look undone and run a
    // second time. The commit itself is short; only waiting moves it elsewhere.
    w.set_budget(Clock::duration::zero());
    rc = w.control("COMMIT");
    if (rc != SQLITE_DONE) {
      if (!blocking && (is_busy(rc) || is_interrupt(rc))) {
        w.rollback_if_open();
        return false;
      }
      auto e = std::make_exception_ptr(error_of(w.get()));
      w.rollback_if_open();
      for (auto* i : live) {
        if (!i->error) i->error = e;
        i->settled = true;
      }
      return true;
    }
    for (auto* i : live) i->settled = true;
    return true;
  }
}

}  // namespace corvantis::db::detail::sqlite
