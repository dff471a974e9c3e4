// SQLite files and shared-cache memory databases.
//
// One engine per database serves every pool, handle and session of it in this process:
//
// - Writes go through the engine's one writer connection. Statements outside a transaction are
//   queued and run in batches, one immediate transaction per batch, so many concurrent writers
//   share one commit. A statement's caller learns its outcome only after the batch commits.
//   A failing statement fails alone: SQLite undoes just that statement, and when a failure
//   undoes the whole transaction the batch runs again without it.
// - Units of work (Database::transact) queued together, and the statements queued among them,
//   run one after another on the writer in one immediate transaction, each inside a savepoint
//   of its own, and share its commit. A unit runs from start to end within the writer's turn,
//   with no hand-off between its statements.
// - A transaction (a session that began one) owns the writer until it ends; its statements run
//   at once on the caller's thread. Others wait for their turn in arrival order without holding
//   a thread. The busy timeout is for other processes' locks: callers of this process wait for
//   each other's turns whatever it says (a zero timeout included), up to a bound that only
//   turns a wait that could never end into an error.
// - On a file in WAL mode, reads outside a transaction run on reader connections of their own
//   and never wait behind the writer.
//
// Statements run on the calling I/O thread while they neither wait nor run long: busy waits
// are switched off there (a lock held by another process answers SQLITE_BUSY at once) and a
// progress budget stops long work. Either moves the work to the blocking threads, where the
// busy timeout applies: a read or a batch starts again there from the beginning (a batch is
// rolled back first, and nobody has been answered yet). A statement inside a transaction has
// no budget, since stopping it would end the whole transaction. WAL checkpoints, which sync the
// file, run on the blocking threads too, and so do commits that wait for the disk (a rollback
// journal, or a WAL at synchronous FULL): while one is on the disk the next batch gathers, so
// concurrent writers share each sync. Statements are prepared once per connection
// (SQLITE_PREPARE_PERSISTENT) and reused.
//
// The engine's parts are listed in db/sqlite_engine.hpp.
#include <filesystem>
#include <map>

#include "db/sqlite_engine.hpp"
#include "logging/log.hpp"

namespace corvantis::db::detail {

namespace sqlite {

namespace {

// The writer's page cache, in KiB (see where it is set).
constexpr int kWriterCacheKiB = 64 * 1024;

std::string pragma_word(const std::string& w) {
  // Pragma values cannot be bound; only plain words are accepted.
  for (char c : w) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      throw Error("invalid SQLite pragma value \"" + w + "\"");
    }
  }
  return w;
}

}  // namespace

Engine::Engine(SqliteOptions options, std::unique_ptr<Handle> writer, bool wal, bool commits_sync)
    : options_(std::move(options)),
      // The longest wait SQLite itself can be given: a longer one ("for ever") would overflow
      // the clock when added to it, giving a deadline in the past.
      busy_(clamp_ms(options_.busy_timeout)),
      own_wait_(std::max<std::chrono::milliseconds>(busy_, kOwnTurnWait)),
      writer_(std::move(writer)),
      wal_(wal),
      commits_sync_(commits_sync) {
  if (wal_) {
    sqlite3_wal_autocheckpoint(writer_->get(), 0);
    sqlite3_wal_hook(writer_->get(), &Engine::on_wal, this);
  }
  restart_wait_ = kRestartWait;
}

Engine::~Engine() {
  // Closing the last connection of a WAL file checkpoints it: done on a blocking thread.
  auto handles = std::make_shared<std::vector<std::unique_ptr<Handle>>>(std::move(readers_));
  if (Handle* spare = spare_reader_.exchange(nullptr)) handles->emplace_back(spare);
  // Nobody reads any more: the threads' parked readers are idle too.
  for (Handle*& parked : parked_) {
    if (parked) handles->emplace_back(std::exchange(parked, nullptr));
  }
  // The writer closes last: it alone copies the log back and removes it.
  if (checkpointer_) handles->push_back(std::move(checkpointer_));
  handles->push_back(std::move(writer_));
  post_blocking([handles]() mutable {
    for (auto& h : *handles) h.reset();
  });
}

std::shared_ptr<Engine> Engine::open(const SqliteOptions& options) {
  auto writer = open_handle(options, true);
  writer->set_busy_timeout(clamp_ms(options.busy_timeout));
  std::string setup;
  if (options.journal_mode) setup += "PRAGMA journal_mode = " + pragma_word(*options.journal_mode) + ";";
  if (options.synchronous) setup += "PRAGMA synchronous = " + pragma_word(*options.synchronous) + ";";
  if (options.foreign_keys) setup += "PRAGMA foreign_keys = ON;";
  if (!setup.empty()) writer->script(setup);
  // What undoes a statement or a savepoint of the writer's transactions (the pages it changed,
  // as they were) is kept in memory. SQLite would otherwise move it to a temporary file once
  // it passes 64 kB: at 10,000 devices that was a file created, written and unlinked for every
  // few units, some 8 % of the process's time in writes. It holds no more than the pages one
  // statement or unit changes, which the log receives anyway.
  writer->script("PRAGMA temp_store = MEMORY");
  // Deleted content is still overwritten with zeros on the pages a change writes anyway, but a
  // page that falls free is no longer written out just to zero it: the queue's jobs come and
  // go thousands of times a minute, and with the secure delete Debian's SQLite turns on by
  // default every page they freed went through the log and the file once more.
  writer->script("PRAGMA secure_delete = FAST");
  // The writer keeps up to 64 MiB of the file's pages in memory (SQLite's own default is
  // 2 MB). Every poll's writes seek through the same history indexes and tables; at 10,000
  // devices those outgrow 2 MB many times over, and the writer read most of their pages back
  // from the file within its statements, over and over. Only the writer's cache pays off: in
  // WAL mode a connection's cache lasts from one transaction to the next only while nobody
  // else wrote, which holds for the one writer and never for the readers, so theirs keep the
  // default. The cache grows only as pages are read; 64 MiB is a sixteenth of the 1 GiB the
  // whole agent is meant to stay under at 10,000 devices, and room for the hot part of the
  // history at that size.
  writer->script("PRAGMA cache_size = " + std::to_string(-kWriterCacheKiB));
  QueryResult mode;
  writer->exec(writer->prepare("PRAGMA journal_mode"), no_parameters(), mode);
  const bool wal = !mode.rows.empty() && mode.rows.front().get<std::string>(std::size_t{0}) == "wal";
  if (wal) {
    // A log that grew past this (one large transaction, or readers holding on) is cut back to
    // it once it starts over, instead of keeping its largest size on disk.
    QueryResult page;
    writer->exec(writer->prepare("PRAGMA page_size"), no_parameters(), page);
    const auto page_size = page.rows.empty() ? 4096 : page.rows.front().get<std::int64_t>(std::size_t{0});
    writer->script("PRAGMA journal_size_limit = " + std::to_string(page_size * kRestartPages));
  }
  QueryResult sync;
  writer->exec(writer->prepare("PRAGMA synchronous"), no_parameters(), sync);
  const auto level = sync.rows.empty() ? 2 : sync.rows.front().get<std::int64_t>(std::size_t{0});
  // Whether a commit waits for the disk (fsync): a rollback journal syncs unless sync is off,
  // a WAL from FULL on (NORMAL syncs at checkpoints only); a memory database never does.
  const char* file = sqlite3_db_filename(writer->get(), "main");
  const bool on_disk = file && *file;
  const bool commits_sync = on_disk && (wal ? level >= 2 : level >= 1);
  return std::make_shared<Engine>(options, std::move(writer), wal, commits_sync);
}

namespace {

// A connection handed out by a pool: a view of the engine that can own its writer for a
// transaction.
class Session final : public Connection {
 public:
  explicit Session(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  ~Session() override {
    if (owning_) engine_->abandon(executor_);
  }

  Backend backend() const noexcept override { return Backend::Sqlite; }
  bool close_blocks() const noexcept override { return false; }
  bool in_transaction() const noexcept override { return owning_; }

  awaitable<QueryResult> run(const Statement& statement) override {
    if (owning_) {
      std::exception_ptr failure;
      QueryResult out;
      try {
        out = co_await engine_->owner_statement(statement);
      } catch (...) {
        failure = std::current_exception();
      }
      settle();
      if (failure) std::rethrow_exception(failure);
      co_return out;
    }
    if (kind_of(statement.sql()) == Kind::Control) {
      co_await start(statement.sql());
      co_return QueryResult{};
    }
    co_return co_await engine_->run_statement(statement);
  }

  awaitable<void> run_script(const std::string& sql) override {
    if (owning_) {
      std::exception_ptr failure;
      try {
        co_await engine_->owner_script(sql);
      } catch (...) {
        failure = std::current_exception();
      }
      settle();
      if (failure) std::rethrow_exception(failure);
      co_return;
    }
    if (kind_of(sql) == Kind::Control) {
      co_await start(sql);
      co_return;
    }
    co_await engine_->script(sql);
  }

  awaitable<bool> ping() override { co_return true; }

 private:
  awaitable<void> start(const std::string& sql) {
    executor_ = co_await asio::this_coro::executor;
    co_await engine_->begin(sql);
    owning_ = engine_->in_transaction();
  }

  // The transaction ended (commit, rollback, or a failure that undid it): the turn passes on.
  void settle() {
    if (owning_ && !engine_->in_transaction()) {
      owning_ = false;
      engine_->release_owner(executor_);
    }
  }

  std::shared_ptr<Engine> engine_;
  asio::any_io_executor executor_;
  bool owning_ = false;
};

// Whether opening with `asked` would have set up the engine otherwise than `first` did.
bool other_settings(const SqliteOptions& first, const SqliteOptions& asked) {
  return first.create_if_missing != asked.create_if_missing || first.foreign_keys != asked.foreign_keys ||
         first.journal_mode != asked.journal_mode || first.synchronous != asked.synchronous ||
         first.busy_timeout != asked.busy_timeout;
}

// One engine per database, found by its canonical path (or its URI), alive while a pool,
// session or handle of it is. Two engines of one file would be two writers taking SQLite's
// lock from each other, neither one's line knowing of the other's: the engine opened first
// serves every later opening, with its own settings.
std::shared_ptr<Engine> engine_for(const SqliteOptions& options) {
  if (options.filename.empty()) {
    // SQLite would open a private temporary database per connection: every connection would
    // see a different, empty database.
    throw Error("the SQLite database path is empty");
  }
  struct Open {
    std::weak_ptr<Engine> engine;
    SqliteOptions options;
  };
  static std::mutex mu;
  static std::map<std::string, Open> engines;
  const std::string key = sqlite_database_identity(options);
  std::lock_guard lock(mu);
  for (auto it = engines.begin(); it != engines.end();) {
    it = it->second.engine.expired() ? engines.erase(it) : std::next(it);
  }
  auto& slot = engines[key];
  auto engine = slot.engine.lock();
  if (!engine) {
    engine = Engine::open(options);
    slot = {engine, options};
  } else if (other_settings(slot.options, options)) {
    CORVANTIS_LOG_WARN("corvantis_db",
                       "an SQLite database opened again with other settings keeps its one writer and the settings "
                       "it was first opened with",
                       field("database", key), field("busy_timeout_ms", slot.options.busy_timeout.count()),
                       field("asked_busy_timeout_ms", options.busy_timeout.count()));
  }
  return engine;
}

awaitable<std::shared_ptr<Engine>> open_engine(SqliteOptions options) {
  // A named callable: g++ 12 destroys a temporary passed into a co_await expression twice.
  auto open = [options]() { return engine_for(options); };
  co_return co_await run_blocking(std::move(open));
}

awaitable<std::shared_ptr<Connection>> new_session(std::shared_ptr<Engine> engine) {
  co_return std::make_shared<Session>(std::move(engine));
}

}  // namespace

}  // namespace sqlite

std::string sqlite_database_identity(const SqliteOptions& options) {
  if (options.uri) return options.filename;
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(options.filename, ec);
  return ec ? options.filename : canonical.string();
}

awaitable<std::shared_ptr<Connection>> open_sqlite(SqliteOptions options) {
  auto engine = co_await sqlite::open_engine(std::move(options));
  co_return std::make_shared<sqlite::Session>(std::move(engine));
}

awaitable<std::shared_ptr<Pool>> open_sqlite_pool(SqliteOptions options, PoolOptions pool_options) {
  auto engine = co_await sqlite::open_engine(std::move(options));
  auto pool = std::make_shared<Pool>(
      Backend::Sqlite, [engine]() { return sqlite::new_session(engine); }, pool_options);
  pool->set_direct(engine);
  co_return pool;
}

}  // namespace corvantis::db::detail
