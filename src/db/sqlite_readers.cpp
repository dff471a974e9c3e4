// Reads of an SQLite engine outside transactions: on a file in WAL mode they run on reader
// connections of their own, parked by the thread that used them last, and never wait behind
// the writer. A read runs on the calling I/O thread while it neither waits nor runs long, and
// otherwise starts again on a blocking thread.
#include "db/sqlite_engine.hpp"

namespace corvantis::db::detail::sqlite {

namespace {

constexpr std::size_t kMaxIdleReaders = 16;

// A small number naming the calling thread while it runs, taken back when it ends and then given
// to a later thread; -1 once kThreadSlots threads hold one. A thread's own number indexes things
// only that thread touches, so they need neither a lock nor an atomic operation.
constexpr int kUnasked = -2;
thread_local int t_slot = kUnasked;  // a plain value: reading it needs no guard

[[gnu::noinline]] int claim_thread_slot() noexcept {
  struct Slots {
    std::mutex mu;
    std::vector<int> free;
    int next = 0;
  };
  // Never destroyed: threads may still end (and give their number back) during exit.
  static Slots& slots = *new Slots;
  struct Mine {
    int index = -1;
    ~Mine() {
      t_slot = -1;  // whatever still runs on this thread parks nothing from here on
      if (index < 0) return;
      std::lock_guard lock(slots.mu);
      slots.free.push_back(index);
    }
  };
  thread_local Mine mine;  // built here, on the thread's first call, so that it is given back
  std::lock_guard lock(slots.mu);
  if (!slots.free.empty()) {
    mine.index = slots.free.back();
    slots.free.pop_back();
  } else if (slots.next < kThreadSlots) {
    mine.index = slots.next++;
  }
  return mine.index;
}

[[gnu::always_inline]] inline int thread_slot() noexcept {
  if (t_slot == kUnasked) [[unlikely]] t_slot = claim_thread_slot();
  return t_slot;
}

}  // namespace

awaitable<QueryResult> Engine::run(Statement statement) {
  // The common read answers without further coroutine frames.
  if (wal_ && kind_of(statement.sql()) == Kind::Read) {
    Reader reader = take_reader();
    Answer out(Keep::All);
    const Inline done = read_inline(*reader.handle, statement, out);
    if (done == Inline::Answered) co_return std::move(out.result);
    if (done == Inline::Elsewhere) co_return co_await read_blocking(std::move(reader), statement);
  }
  co_return co_await run_statement(statement);
}

// The common read without a coroutine frame of its own.
bool Engine::run_now(const Statement& statement, Answer& out, bool& started, bool log) {
  started = false;
  const std::string& sql = statement.sql();
  if (!wal_ || (!opens_with_select(sql) && kind_of(sql) != Kind::Read)) return false;
  started = true;
  if (log) log_statement(statement);
  // The reader this thread parked after its last read is used where it lies: nothing a read
  // runs here comes back into the engine on this thread, so nobody takes it meanwhile.
  const int slot = thread_slot();
  if (slot >= 0) {
    if (Handle* parked = parked_[slot]) [[likely]] return read_inline(*parked, statement, out) == Inline::Answered;
  }
  Reader reader = take_reader();
  return read_inline(*reader.handle, statement, out) == Inline::Answered;
}

// After run_now found it could not answer: a read that would wait or run long starts again
// from the beginning on a blocking thread; a statement that writes after all takes its turn
// on the writer.
awaitable<QueryResult> Engine::run_rest(Statement statement) {
  std::optional<Reader> reader(take_reader());
  // Known to write: straight to the writer, without a trip to a blocking thread.
  const Prepared* p = reader->handle->cached(statement.sql());
  if (p && !p->readonly) {
    reader.reset();
    co_return co_await submit(Item::Type::Write, &statement, nullptr);
  }
  co_return co_await read_blocking(std::move(*reader), statement);
}

awaitable<QueryResult> Engine::run_statement(const Statement& statement) {
  const Kind kind = kind_of(statement.sql());
  if (wal_ && kind == Kind::Read) {
    auto read = co_await try_read(statement);
    if (read) co_return std::move(*read);
  }
  const bool batchable = kind == Kind::Read || kind == Kind::Write;
  co_return co_await submit(batchable ? Item::Type::Write : Item::Type::Alone, &statement, nullptr);
}

// A reader goes back where the next read looks first: parked for this thread, then the spare.
Engine::Reader::~Reader() {
  if (!handle) return;
  const int slot = thread_slot();
  if (slot >= 0 && !engine->parked_[slot]) {
    engine->parked_[slot] = handle.release();
    return;
  }
  Handle* none = nullptr;
  if (engine->spare_reader_.compare_exchange_strong(none, handle.get(), std::memory_order_release,
                                                    std::memory_order_relaxed)) {
    handle.release();
    return;
  }
  std::lock_guard lock(engine->readers_mu_);
  if (engine->readers_.size() < kMaxIdleReaders) engine->readers_.push_back(std::move(handle));
}

Engine::Reader Engine::take_reader() {
  // The common case: the reader this thread parked after its last read.
  const int slot = thread_slot();
  if (slot >= 0) {
    if (Handle* parked = std::exchange(parked_[slot], nullptr)) return Reader{this, std::unique_ptr<Handle>(parked)};
  }
  // Reads moving between threads pass one connection back and forth without a lock.
  if (Handle* spare = spare_reader_.exchange(nullptr, std::memory_order_acquire)) {
    return Reader{this, std::unique_ptr<Handle>(spare)};
  }
  {
    std::lock_guard lock(readers_mu_);
    if (!readers_.empty()) {
      auto idle = std::move(readers_.back());
      readers_.pop_back();
      return Reader{this, std::move(idle)};
    }
  }
  auto h = open_handle(options_, false);
  h->set_busy_timeout(0);
  h->leave_log_on_close();
  h->script("PRAGMA query_only = ON");
  return Reader{this, std::move(h)};
}

// Runs a statement that reads on a reader connection, on this thread; Elsewhere when it would
// wait for a lock or run past the budget, Writes when it is no read after all.
Engine::Inline Engine::read_inline(Handle& h, const Statement& statement, Answer& out) {
  Prepared* found = h.prepare_unless_busy(statement.sql());
  if (!found) return Inline::Elsewhere;
  Prepared& p = *found;
  if (!p.readonly) return Inline::Writes;
  if (p.slow) return Inline::Elsewhere;
  h.set_budget(kInlineBudget);
  int rc = SQLITE_DONE;
  try {
    rc = h.exec(p, statement, out);
  } catch (...) {
    h.set_budget(Clock::duration::zero());
    throw;
  }
  h.set_budget(Clock::duration::zero());
  if (rc == SQLITE_DONE) return Inline::Answered;
  if (is_interrupt(rc)) p.slow = true;
  return Inline::Elsewhere;
}

// The read again from the start on a blocking thread, where it may wait and run long (for a
// lock its preparation met too). A statement found to write after all takes its turn on the
// writer.
awaitable<QueryResult> Engine::read_blocking(Reader reader, const Statement& statement) {
  Handle& h = *reader.handle;
  bool writes = false;
  auto again = [this, &h, &statement, &writes]() {
    h.set_busy_timeout(clamp_ms(busy_));
    QueryResult o;
    int rc = SQLITE_DONE;
    try {
      Prepared& p = h.prepare(statement.sql());
      if (!p.readonly) {
        writes = true;
      } else {
        const auto started = Clock::now();
        rc = h.exec(p, statement, o);
        // Quick this time (smaller arguments, a warmer cache): inline again next time.
        if (rc == SQLITE_DONE && Clock::now() - started < kInlineBudget) p.slow = false;
      }
    } catch (...) {
      h.set_busy_timeout(0);
      throw;
    }
    h.set_busy_timeout(0);
    if (rc != SQLITE_DONE) throw error_of(h.get());
    return o;
  };
  auto out = co_await run_blocking(std::move(again));
  if (!writes) co_return out;
  {
    const Reader done(std::move(reader));
  }
  co_return co_await submit(Item::Type::Write, &statement, nullptr);
}

// Runs a statement that reads on a reader connection; none when it would write.
awaitable<std::optional<QueryResult>> Engine::try_read(const Statement& statement) {
  Reader reader = take_reader();
  Answer out(Keep::All);
  const Inline done = read_inline(*reader.handle, statement, out);
  if (done == Inline::Writes) co_return std::nullopt;
  if (done == Inline::Answered) co_return std::move(out.result);
  co_return co_await read_blocking(std::move(reader), statement);
}

}  // namespace corvantis::db::detail::sqlite
