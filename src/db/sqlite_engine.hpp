// The engine of one SQLite database, which serves every pool, session and handle of it in this
// process (see db/sqlite.cpp for how it works); internal to the SQL access layer. Its parts:
//   sqlite.cpp              opening the database, sessions, one engine per database
//   sqlite_readers.cpp      reads on parked reader connections
//   sqlite_writer.cpp       the line for the writer and its turns, a session's transaction
//   sqlite_batches.cpp      what a turn runs: a batch of statements, a group of units of work
//   sqlite_checkpoints.cpp  keeping the WAL bounded
// An engine may be used from any number of threads at once; its writer and each of its reader
// connections are used by one thread at a time.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include "db/sqlite_handle.hpp"

namespace corvantis::db::detail::sqlite {

namespace asio = boost::asio;

// Inline work longer than this moves to a blocking thread.
constexpr auto kInlineBudget = std::chrono::microseconds(500);
// WAL pages after which a passive checkpoint is started.
constexpr int kCheckpointPages = 1000;
// WAL pages after which the writer checkpoints the whole log itself so that it starts over, and
// the size the log file is cut back to once it has. Passive checkpoints alone never get there
// while readers overlap: some reader always holds a snapshot older than the log's end.
constexpr int kRestartPages = 4 * kCheckpointPages;
// The longest that checkpoint waits for readers of older snapshots, whatever the busy timeout:
// with none, the engine's own readers would keep the log from ever starting over. Writers
// queued behind it wait for their turn (kOwnTurnWait) meanwhile.
constexpr auto kRestartWait = std::chrono::milliseconds(250);
// How long a caller waits for its turn on the writer while another of this engine's callers
// (a transaction, a group of units) holds it, when the busy timeout is shorter. The busy
// timeout is for locks of other processes: the engine's own callers wait for each other
// whatever it says, even at zero. The bound only ends a wait that cannot end by itself (a
// unit's code waiting for a statement it queued outside its unit) in an error, not a hang.
constexpr auto kOwnTurnWait = std::chrono::seconds(30);
// Threads that keep a reader connection of each database parked for themselves.
constexpr int kThreadSlots = 64;

// A caller's place in the line for the writer.
struct Item {
  enum class Type : std::uint8_t { Write, Alone, Begin, Unit };
  Item(asio::any_io_executor ex, Type t, Clock::time_point d) : type(t), deadline(d), signal(std::move(ex), 1) {}
  Type type;
  // Its arrival plus the busy timeout: how long the statement may wait for another process's lock.
  Clock::time_point deadline;
  const Statement* statement = nullptr;  // Write, Alone (lives in the waiting caller's frame)
  const std::string* script = nullptr;    // Alone
  Work* work = nullptr;                   // Unit (lives in the waiting caller's frame)
  bool log_statements = false;            // Unit
  // A Write that ran past the inline budget in a group: it runs on a blocking thread from then on.
  bool slow = false;
  // Guarded by the engine's mutex until `taken`, then by whoever took it.
  bool taken = false;
  bool settled = false;
  QueryResult result;
  std::exception_ptr error;
  // Set (after the outcome, before the signal) once the item is served: the writer granted to
  // a Begin, the outcome of a Write or Alone. The waiter reads it instead of trusting which of
  // its waits finished first.
  std::atomic<bool> served{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;

  void serve() {
    served.store(true, std::memory_order_release);
    signal.try_send(boost::system::error_code{});
  }
};

class Engine final : public DirectRunner, public std::enable_shared_from_this<Engine> {
 public:
  Engine(SqliteOptions options, std::unique_ptr<Handle> writer, bool wal, bool commits_sync);
  ~Engine() override;

  static std::shared_ptr<Engine> open(const SqliteOptions& options);

  // ---- outside a transaction ----

  awaitable<QueryResult> run(Statement statement) override;
  awaitable<void> run_script(std::string sql) override;
  bool run_now(const Statement& statement, Answer& out, bool& started, bool log) override;
  awaitable<QueryResult> run_rest(Statement statement) override;
  awaitable<QueryResult> run_statement(const Statement& statement);
  awaitable<void> script(const std::string& sql);
  awaitable<void> run_unit(Work& work, bool log_statements) override;

  // ---- a session's transaction ----

  awaitable<void> begin(const std::string& sql);
  awaitable<QueryResult> owner_statement(const Statement& statement);
  awaitable<void> owner_script(const std::string& sql);
  bool in_transaction() const noexcept { return writer_->in_transaction(); }
  void release_owner(const asio::any_io_executor& ex);
  void abandon(const asio::any_io_executor& ex);

 private:
  // ---- reads on their own connections ----

  // A reader connection taken from the idle ones; it goes back when this is destroyed.
  struct Reader {
    Reader(Engine* e, std::unique_ptr<Handle> h) : engine(e), handle(std::move(h)) {}
    Reader(Reader&&) noexcept = default;
    Engine* engine;
    std::unique_ptr<Handle> handle;
    ~Reader();
  };

  Reader take_reader();

  enum class Inline : std::uint8_t { Answered, Elsewhere, Writes };
  Inline read_inline(Handle& h, const Statement& statement, Answer& out);
  awaitable<QueryResult> read_blocking(Reader reader, const Statement& statement);
  awaitable<std::optional<QueryResult>> try_read(const Statement& statement);

  // ---- the line for the writer ----

  awaitable<QueryResult> submit(Item::Type type, const Statement* statement, const std::string* sql,
                                Work* work = nullptr, bool log_statements = false);
  awaitable<void> await_item(std::shared_ptr<Item> item, std::optional<Clock::time_point> until);
  static awaitable<void> drain(std::shared_ptr<Engine> self);
  bool few_queued();
  awaitable<void> gather(Clock::time_point last_ended);
  awaitable<void> drain_loop();
  awaitable<bool> serve_batch(std::vector<std::shared_ptr<Item>>& batch);

  // ---- units of work ----

  // What a unit's statements run on: the writer, inside the group's transaction. A statement
  // runs at once on this thread; one that would wait for another process's lock (or a commit
  // that waits for the disk) moves to a blocking thread, as a transaction's statements do.
  class UnitExecutor final : public Executor {
   public:
    explicit UnitExecutor(Engine& engine) : engine_(engine) {}
    Backend backend() const noexcept override { return Backend::Sqlite; }
    awaitable<QueryResult> run(Statement statement) override {
      refuse_control(statement.sql());
      if (log_) log_statement(statement);
      co_return co_await engine_.owner_statement(statement);
    }
    awaitable<void> run_script(std::string sql) override {
      refuse_control(sql);
      if (log_) log_statement(Statement(sql));
      co_await engine_.owner_script(sql);
    }
    // Set for each unit before it runs: whether its pool logs statements.
    bool log_ = false;

   private:
    static void refuse_control(std::string_view sql) {
      if (kind_of(sql) == Kind::Control) {
        throw Error("a unit of work runs inside its transaction and cannot begin, end or mark one");
      }
    }
    Engine& engine_;
  };

  awaitable<bool> begin_group(std::vector<Item*>& live);
  bool deferred_violations() const noexcept;
  awaitable<void> run_units(std::vector<std::shared_ptr<Item>>& batch);
  awaitable<bool> group_statement(Item& item);

  // ---- batches of single statements ----

  static bool reads_only(const std::vector<std::shared_ptr<Item>>& batch) noexcept;
  bool alone_inline(Item& item) noexcept;
  void run_alone(Item& item) noexcept;
  void refuse_open_transaction(Item& item) noexcept;
  bool write_batch(std::vector<std::shared_ptr<Item>>& batch, bool blocking);

  // ---- checkpoints ----

  static int on_wal(void* self, sqlite3*, const char*, int pages);
  // Whether a statement is a checkpoint asked for by its caller (PRAGMA wal_checkpoint).
  static bool asks_checkpoint(std::string_view sql) noexcept;
  // Takes the turn to checkpoint from a passive checkpoint still copying (SQLite never waits
  // for the checkpoint lock: the second would simply fail); checkpointing_ is then ours.
  void take_checkpoint_turn() noexcept;
  awaitable<void> restart_log();
  void maybe_checkpoint(int pages);
  void checkpoint(int pages) noexcept;

  SqliteOptions options_;
  std::chrono::milliseconds busy_;
  std::chrono::milliseconds own_wait_;  // the longest wait for a turn behind the engine's own callers
  std::unique_ptr<Handle> writer_;
  bool wal_;
  bool commits_sync_;

  std::mutex mu_;
  bool busy_writer_ = false;  // a drain or a transaction has the writer
  bool owned_ = false;        // ... a transaction
  int begins_waiting_ = 0;
  bool running_units_ = false;  // ... a group of units, whose own code is running
  std::deque<std::shared_ptr<Item>> queue_;

  std::mutex readers_mu_;
  std::vector<std::unique_ptr<Handle>> readers_;
  std::atomic<Handle*> spare_reader_{nullptr};  // one more idle reader, outside the mutex
  // The reader each thread parked, by thread_slot(): touched by that thread only, and by the
  // destructor once nobody reads.
  std::array<Handle*, kThreadSlots> parked_{};

  std::atomic<bool> checkpointing_{false};
  int checkpoint_from_ = 0;  // the log's length when the last checkpoint started (writer's commits only)
  std::unique_ptr<Handle> checkpointer_;  // used by the one running checkpoint only

  std::chrono::milliseconds restart_wait_{0};
  std::atomic<int> restart_at_{kRestartPages};  // log pages at which the log is made to start over
  std::atomic<bool> restart_due_{false};
};

}  // namespace corvantis::db::detail::sqlite
