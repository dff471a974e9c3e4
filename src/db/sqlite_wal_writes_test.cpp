#include "db/sqlite_wal_writes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/test_support.hpp"

namespace corvantis::db::detail {
namespace sqlite_wal_writes_test {

using Conn = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

// A connection through the layer, or (`vfs` null) through SQLite's own file system: a reader
// that sees only what truly reached the file.
Conn open(const std::string& uri, const char* vfs) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, vfs);
  Conn c(raw, sqlite3_close);
  EXPECT_EQ(rc, SQLITE_OK) << (raw ? sqlite3_errmsg(raw) : "no connection");
  return c;
}

int exec(sqlite3* c, const std::string& sql) { return sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr); }

std::string text(sqlite3* c, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return std::string("error: ") + sqlite3_errmsg(c);
  std::string out = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)
                        ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                        : std::string("no row: ") + sqlite3_errmsg(c);
  sqlite3_finalize(st);
  return out;
}

// Rows [from, from + n), each a page of its own (or, with larger values, a page and the pages
// its value overflows into).
std::string insert(int from, int n, int value_bytes = 3000) {
  return "INSERT INTO t (k, v) WITH RECURSIVE c(x) AS (SELECT " + std::to_string(from) +
         " UNION ALL SELECT x + 1 FROM c WHERE x + 1 < " + std::to_string(from + n) +
         ") SELECT x, randomblob(" + std::to_string(value_bytes) + ") FROM c";
}

// A log in WAL mode at NORMAL, with the table the tests fill; SQLite's code.
int create_table(sqlite3* c) {
  return exec(c, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                 "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
}

std::string rows_of(sqlite3* c) { return text(c, "SELECT count(*) || ' ' || coalesce(sum(k), 0) FROM t"); }
std::string rows_expected(int n) { return std::to_string(n) + " " + std::to_string(static_cast<long long>(n) * (n - 1) / 2); }

class SqliteWalWrites : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(install_sqlite_wal_writes()); }
  testing::TempDir dir;
  std::string file() const { return (dir.path / "w.db").string(); }
};

// Every commit is in the file when it returns, whatever shape it has: one page, many pages, pages
// written again within the transaction after the cache spilled them (SQLite then rewrites
// earlier frame headers in place), a savepoint rolled back after its frames spilled (SQLite then
// writes over them), and commits that sync and pad the log to a sector. A second
// connection that reads the file through SQLite's own layer sees each commit at once, and the
// log's frames check out when the file is opened anew.
TEST_F(SqliteWalWrites, EveryCommitIsInTheFileWhenItReturns) {
  struct Case {
    const char* name;
    const char* uri_query;
    const char* setup;
  };
  const std::vector<Case> cases = {
      {"normal", "", "PRAGMA synchronous = NORMAL"},
      {"full", "", "PRAGMA synchronous = FULL"},
      {"full, padded to sectors", "?psow=0", "PRAGMA synchronous = FULL"},
      {"normal, small cache that spills", "", "PRAGMA synchronous = NORMAL; PRAGMA cache_size = 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path);
    std::filesystem::create_directories(dir.path);
    const std::string uri = "file:" + file() + c.uri_query;
    auto writer = open(uri, kSqliteWalWritesVfs);
    ASSERT_EQ(create_table(writer.get()), SQLITE_OK);
    ASSERT_EQ(exec(writer.get(), c.setup), SQLITE_OK);
    auto reader = open("file:" + file(), nullptr);
    int n = 0;
    for (const int batch : {1, 60, 1, 200, 3}) {
      ASSERT_EQ(exec(writer.get(), "BEGIN; " + insert(n, batch) + "; UPDATE t SET v = randomblob(3000) WHERE k % 7 = 0;" +
                                       " SAVEPOINT s; UPDATE t SET v = randomblob(3000) WHERE k % 3 = 0; " + insert(n + batch, 30) +
                                       "; ROLLBACK TO s; RELEASE s;" +
                                       " UPDATE t SET v = randomblob(3000) WHERE k % 5 = 0; COMMIT"),
                SQLITE_OK)
          << sqlite3_errmsg(writer.get());
      n += batch;
      EXPECT_EQ(rows_of(reader.get()), rows_expected(n)) << "after a commit of " << batch;
    }
    EXPECT_EQ(text(reader.get(), "PRAGMA integrity_check"), "ok");
    reader.reset();
    // Opened anew while the writer still holds the log open: recovery reads the frames as
    // written.
    auto fresh = open("file:" + file(), nullptr);
    EXPECT_EQ(rows_of(fresh.get()), rows_expected(n));
    EXPECT_EQ(text(fresh.get(), "PRAGMA integrity_check"), "ok");
  }
}

// A commit of many pages reaches the log in a few large writes, not two per page.
TEST_F(SqliteWalWrites, ACommitOfManyPagesIsAFewLargeWrites) {
  auto writer = open("file:" + file(), kSqliteWalWritesVfs);
  ASSERT_EQ(create_table(writer.get()), SQLITE_OK);
  ASSERT_EQ(exec(writer.get(), insert(0, 10)), SQLITE_OK);  // the log has begun
  const auto before = sqlite_wal_write_counts();
  ASSERT_EQ(exec(writer.get(), insert(10, 100)), SQLITE_OK);
  const auto after = sqlite_wal_write_counts();
  EXPECT_GE(after.asked - before.asked, 200u) << "SQLite asked for fewer writes than two per page";
  // 100 pages and their headers are 412,000 bytes; SQLite's Unix layer takes under 128 KiB a write.
  EXPECT_LE(after.made - before.made, 4u);
}

// A process killed right after a commit returned loses none of it: nothing is left held.
TEST_F(SqliteWalWrites, AProcessKilledAfterACommitLosesNothing) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto writer = open("file:" + file(), kSqliteWalWritesVfs);
    if (create_table(writer.get()) != SQLITE_OK ||
        exec(writer.get(), "BEGIN; " + insert(0, 80) + "; COMMIT") != SQLITE_OK) {
      ::_exit(3);
    }
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not commit: " << status;
  auto fresh = open("file:" + file(), nullptr);
  EXPECT_EQ(rows_of(fresh.get()), rows_expected(80));
  EXPECT_EQ(text(fresh.get(), "PRAGMA integrity_check"), "ok");
}

// A log that cannot be written fails the commit, as it did without the layer: nothing of the
// failed transaction is seen, what was committed before stays, and once the file can grow again
// the next commit lands whole.
TEST_F(SqliteWalWrites, ACommitThatCannotBeWrittenFailsAndLosesNothingElse) {
  auto writer = open("file:" + file(), kSqliteWalWritesVfs);
  ASSERT_EQ(create_table(writer.get()), SQLITE_OK);
  ASSERT_EQ(exec(writer.get(), "BEGIN; " + insert(0, 20) + "; COMMIT"), SQLITE_OK);
  auto reader = open("file:" + file(), nullptr);
  ASSERT_EQ(rows_of(reader.get()), rows_expected(20));

  // Files may grow by 64 kB at most: the next transaction's 100 pages do not fit.
  const auto largest = std::max(std::filesystem::file_size(file()), std::filesystem::file_size(file() + "-wal"));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(largest + 65536);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  const int rc = exec(writer.get(), "BEGIN; " + insert(20, 100) + "; COMMIT");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_NE(rc, SQLITE_OK) << "a commit that could not be written was reported done";
  exec(writer.get(), "ROLLBACK");

  EXPECT_EQ(rows_of(reader.get()), rows_expected(20));
  EXPECT_EQ(rows_of(writer.get()), rows_expected(20));
  ASSERT_EQ(exec(writer.get(), "BEGIN; " + insert(20, 100) + "; COMMIT"), SQLITE_OK) << sqlite3_errmsg(writer.get());
  EXPECT_EQ(rows_of(reader.get()), rows_expected(120));
  EXPECT_EQ(text(reader.get(), "PRAGMA integrity_check"), "ok");
  writer.reset();
  reader.reset();
  auto fresh = open("file:" + file(), nullptr);
  EXPECT_EQ(rows_of(fresh.get()), rows_expected(120));
  EXPECT_EQ(text(fresh.get(), "PRAGMA integrity_check"), "ok");
}

// SQLite's own file system with a switch that breaks writes to logs: once armed, a number of
// writes to a log still go through and every one after them fails as on a full disk, until the
// switch is healed. The layer registered over it is what the tests below open.
class BreakingLogWrites {
 public:
  static BreakingLogWrites& get() {
    static BreakingLogWrites files;
    return files;
  }
  static constexpr const char* kLayer = "corvantis-wal-writes-over-breaking";
  // The breaking file system itself, without the layer: SQLite's own writes, broken alike.
  static constexpr const char* kPlain = "corvantis-breaking-log-writes";
  // The next `passing` log writes succeed; those after them fail.
  void arm(int passing) { left_ = passing; }
  void heal() {
    left_ = -1;
    commit_fault_ = SQLITE_OK;
  }
  // The next log write that completes a commit frame (of 4 KiB pages) fails once with `code`,
  // whoever makes it: SQLite its page's write, the layer the write of what it held.
  void fail_commit_once(int code) {
    commit_end_ = -1;
    commit_fault_ = code;
  }
  bool ready() const { return layer_ != nullptr; }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool log;
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  BreakingLogWrites() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = kPlain;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
      auto& self = get();
      auto* file = reinterpret_cast<File*>(f);
      file->real = reinterpret_cast<sqlite3_file*>(file + 1);
      file->log = (flags & SQLITE_OPEN_WAL) != 0;
      const int rc = self.base_->xOpen(self.base_, name, file->real, flags, out_flags);
      file->base.pMethods = file->real->pMethods ? &self.methods_ : nullptr;
      return rc;
    };
    methods_.iVersion = 3;
    methods_.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
    methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); };
    methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      auto& self = get();
      if (reinterpret_cast<File*>(f)->log && self.commit_fault_ != SQLITE_OK && self.completes_commit(b, n, o)) {
        const int code = self.commit_fault_;
        self.commit_fault_ = SQLITE_OK;
        return code;
      }
      if (reinterpret_cast<File*>(f)->log) {
        int left = self.left_.load();
        while (left >= 0) {
          if (left == 0) return SQLITE_FULL;
          if (self.left_.compare_exchange_weak(left, left - 1)) break;
        }
      }
      return real(f)->pMethods->xWrite(real(f), b, n, o);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); };
    methods_.xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); };
    methods_.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    methods_.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); };
    methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
    methods_.xShmMap = [](sqlite3_file* f, int i, int n, int e, void volatile** p) {
      return real(f)->pMethods->xShmMap(real(f), i, n, e, p);
    };
    methods_.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); };
    methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); };
    if (sqlite3_vfs_register(&vfs_, 0) == SQLITE_OK) layer_ = register_sqlite_wal_writes(&vfs_, kLayer);
  }

  // Whether a log write of `n` bytes at `o` ends a commit frame: one whose header, seen in this
  // write or an earlier one, has a non-zero database size.
  bool completes_commit(const void* b, int n, sqlite3_int64 o) {
    constexpr sqlite3_int64 kFrame = 24 + 4096;
    const auto* bytes = static_cast<const unsigned char*>(b);
    for (sqlite3_int64 at = o <= 32 ? 32 : 32 + (o - 32 + kFrame - 1) / kFrame * kFrame; at + 24 <= o + n; at += kFrame) {
      const unsigned char* h = bytes + (at - o);
      if (h[4] | h[5] | h[6] | h[7]) commit_end_ = at + kFrame;
    }
    return commit_end_ > o && commit_end_ <= o + n;
  }

  std::atomic<int> left_{-1};
  int commit_fault_ = SQLITE_OK;
  sqlite3_int64 commit_end_ = -1;
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  sqlite3_vfs* layer_ = nullptr;
};

// The log file SQLite holds open for a connection: what SQLite itself calls on.
sqlite3_file* log_of(sqlite3* c) {
  sqlite3_file* f = nullptr;
  sqlite3_file_control(c, "main", SQLITE_FCNTL_JOURNAL_POINTER, &f);
  return f;
}

// A write transaction that does not commit leaves nothing behind in the layer, however it ends,
// in either locking mode; what is held is read back without being written; and a failed write
// of what is held leaves nothing of its transaction to reach the file later. Connection A
// writes through the layer with a small cache, so its transaction spills frames into the log
// long before it ends; then connection B, on SQLite's own file system, commits rows of its own
// into the log where A's transaction had been; then A writes once more. A reader on SQLite's
// own file system then finds the file whole, with every row of B and of what A committed.
TEST_F(SqliteWalWrites, WhatATransactionLeftUncommittedNeverReachesTheFile) {
  auto& breaking = BreakingLogWrites::get();
  ASSERT_TRUE(breaking.ready());
  // How A's transaction of `rows` rows of `value_bytes` each goes on once they are in.
  enum class Then : std::uint8_t {
    Rollback,           // it rolls back
    ReadWhileBroken,    // a statement reads its frames back while no write could succeed: the
                        // reads write nothing, and the transaction commits
    SizeWhileBroken,    // the log's size is asked while no write could succeed: it answers
                        // without writing, and the transaction commits
    FailedCommitPiece,  // ten writes of its commit's write-out go out and the next fails: the
                        // commit fails
    FailedAppend,       // a write of the 4 MiB piece its growth sends out fails: SQLite rolls back
  };
  struct Case {
    const char* name;
    int rows;
    int value_bytes;
    Then then;
    bool exclusive;  // A's transaction runs in exclusive locking mode, which A then leaves
  };
  // 240 rows of 12 kB are some 960 frames of 4 kB: a piece of almost 4 MiB, held whole.
  const std::vector<Case> cases = {
      {"rolled back after a spill", 300, 3000, Then::Rollback, false},
      {"rolled back after a 4 MiB piece went out", 1500, 3000, Then::Rollback, false},
      {"rolled back after a spill in exclusive locking mode", 300, 3000, Then::Rollback, true},
      {"a statement reads what is held while writes fail, then it commits", 300, 3000, Then::ReadWhileBroken, false},
      {"the log's size is asked while writes fail, then it commits", 300, 3000, Then::SizeWhileBroken, false},
      {"a write in the middle of its commit's write-out fails", 240, 12000, Then::FailedCommitPiece, false},
      {"the same in exclusive locking mode", 240, 12000, Then::FailedCommitPiece, true},
      {"a write in the middle of a 4 MiB piece its growth sent fails", 1500, 3000, Then::FailedAppend, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path);
    std::filesystem::create_directories(dir.path);
    const std::string uri = "file:" + file();
    auto a = open(uri, BreakingLogWrites::kLayer);
    ASSERT_EQ(create_table(a.get()), SQLITE_OK);
    ASSERT_EQ(exec(a.get(), "PRAGMA cache_size = 8; " + insert(0, 50)), SQLITE_OK);
    ASSERT_EQ(exec(a.get(), "PRAGMA wal_checkpoint"), SQLITE_OK);
    if (c.exclusive) {
      ASSERT_EQ(exec(a.get(), "PRAGMA locking_mode = EXCLUSIVE"), SQLITE_OK);
    }

    if (c.then == Then::FailedAppend) breaking.arm(10);
    const int inserted = exec(a.get(), "BEGIN; " + insert(50, c.rows, c.value_bytes));
    breaking.heal();
    bool commits = false;
    switch (c.then) {
      case Then::Rollback:
        ASSERT_EQ(inserted, SQLITE_OK);
        ASSERT_EQ(exec(a.get(), "ROLLBACK"), SQLITE_OK);
        break;
      case Then::ReadWhileBroken: {
        ASSERT_EQ(inserted, SQLITE_OK);
        const auto before = sqlite_wal_write_counts();
        breaking.arm(0);
        const int rc = exec(a.get(), "UPDATE t SET v = zeroblob(3000) WHERE k >= 50 AND k < 300");
        breaking.heal();
        EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(a.get());
        EXPECT_EQ(sqlite_wal_write_counts().made, before.made) << "reading what is held wrote it";
        ASSERT_EQ(exec(a.get(), "COMMIT"), SQLITE_OK) << sqlite3_errmsg(a.get());
        commits = true;
        break;
      }
      case Then::SizeWhileBroken: {
        ASSERT_EQ(inserted, SQLITE_OK);
        sqlite3_file* log = log_of(a.get());
        ASSERT_NE(log, nullptr);
        breaking.arm(0);
        sqlite3_int64 size = 0;
        const int rc = log->pMethods->xFileSize(log, &size);
        breaking.heal();
        EXPECT_EQ(rc, SQLITE_OK);
        // The log as SQLite wrote it, held frames and all: longer than what lies in the file.
        EXPECT_GT(size, static_cast<sqlite3_int64>(std::filesystem::file_size(file() + "-wal")));
        ASSERT_EQ(exec(a.get(), "COMMIT"), SQLITE_OK) << sqlite3_errmsg(a.get());
        commits = true;
        break;
      }
      case Then::FailedCommitPiece: {
        ASSERT_EQ(inserted, SQLITE_OK);
        breaking.arm(10);
        const int rc = exec(a.get(), "COMMIT");
        breaking.heal();
        EXPECT_NE(rc, SQLITE_OK) << "a commit that could not be written was reported done";
        exec(a.get(), "ROLLBACK");
        break;
      }
      case Then::FailedAppend:
        EXPECT_NE(inserted, SQLITE_OK) << "a write that failed was reported done";
        exec(a.get(), "ROLLBACK");
        break;
    }
    ASSERT_TRUE(sqlite3_get_autocommit(a.get())) << "A's transaction is still open";
    if (c.exclusive) {
      // Back to the default mode: A lets go of the file once its next statement ends.
      ASSERT_EQ(exec(a.get(), "PRAGMA locking_mode = NORMAL"), SQLITE_OK);
      ASSERT_EQ(exec(a.get(), "SELECT count(*) FROM t"), SQLITE_OK);
    }

    auto b = open(uri, nullptr);
    ASSERT_EQ(exec(b.get(), insert(100000, 40)), SQLITE_OK) << sqlite3_errmsg(b.get());
    EXPECT_EQ(exec(a.get(), insert(200000, 1)), SQLITE_OK) << sqlite3_errmsg(a.get());

    const int kept = 50 + (commits ? c.rows : 0);
    const auto expected = std::to_string(kept + 41) + " " +
                          std::to_string(static_cast<long long>(kept) * (kept - 1) / 2 + 40LL * 100000 + 780 + 200000);
    auto reader = open(uri, nullptr);
    EXPECT_EQ(text(reader.get(), "PRAGMA integrity_check(1)"), "ok");
    EXPECT_EQ(rows_of(reader.get()), expected);
    EXPECT_EQ(text(reader.get(), "SELECT count(*) FROM t WHERE k >= 100000 AND k < 100040 AND length(v) = 3000"), "40");
    EXPECT_EQ(rows_of(a.get()), expected);
    a.reset();
    b.reset();
    reader.reset();
    // Opened anew once every connection closed: recovery reads the log as it lies in the file.
    auto fresh = open(uri, nullptr);
    EXPECT_EQ(text(fresh.get(), "PRAGMA integrity_check(1)"), "ok");
    EXPECT_EQ(rows_of(fresh.get()), expected);
  }
}

// What a crash leaves of the file while `c` still has it open: the database and its log copied
// as they lie, opened by SQLite's own file system (which recovers the log). Its rows, and
// whether it checks out.
std::string crash_image(const std::string& file, const std::filesystem::path& image) {
  std::filesystem::remove_all(image);
  std::filesystem::create_directories(image);
  std::filesystem::copy_file(file, image / "w.db");
  if (std::filesystem::exists(file + "-wal")) std::filesystem::copy_file(file + "-wal", image / "w.db-wal");
  auto opened = open("file:" + (image / "w.db").string(), nullptr);
  return rows_of(opened.get()) + ", " + text(opened.get(), "PRAGMA integrity_check(1)");
}

// A commit whose write fails once (a full disk, an I/O error) was reported failed, and a crash
// then must not bring it back: whatever the commit's shape and the connection's mode, the file
// a crash leaves holds exactly what SQLite's own layer leaves after the same sequence with the
// same fault, both right after the failure (the connection has rolled back and read on) and
// after its next commit.
TEST_F(SqliteWalWrites, ACommitReportedFailedIsNotInTheFileAfterACrash) {
  auto& breaking = BreakingLogWrites::get();
  ASSERT_TRUE(breaking.ready());
  struct Case {
    const char* name;
    int fault;             // what the commit's write fails with, once
    const char* settings;  // the connection's
    bool page_one_in_log;  // page 1 of the database lies in the log when the commit fails
    bool savepoint;        // the failing transaction rolled a savepoint back first
  };
  const std::vector<Case> cases = {
      {"full disk, page 1 in the log", SQLITE_FULL, "PRAGMA synchronous = NORMAL", true, false},
      {"I/O error, page 1 in the log", SQLITE_IOERR_WRITE, "PRAGMA synchronous = NORMAL", true, false},
      {"full disk, page 1 not in the log", SQLITE_FULL, "PRAGMA synchronous = NORMAL", false, false},
      {"full disk, synchronous FULL", SQLITE_FULL, "PRAGMA synchronous = FULL", true, false},
      {"I/O error, synchronous FULL, page 1 not in the log", SQLITE_IOERR_WRITE, "PRAGMA synchronous = FULL", false, false},
      {"full disk after a savepoint rolled back", SQLITE_FULL, "PRAGMA synchronous = NORMAL", true, true},
      {"I/O error, exclusive locking mode", SQLITE_IOERR_WRITE, "PRAGMA synchronous = NORMAL; PRAGMA locking_mode = EXCLUSIVE", true, false},
      {"full disk, exclusive locking mode, savepoint", SQLITE_FULL, "PRAGMA synchronous = FULL; PRAGMA locking_mode = EXCLUSIVE", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> outcome[2];
    for (const int layered : {0, 1}) {
      SCOPED_TRACE(layered ? "through the layer" : "SQLite's own layer");
      std::filesystem::remove_all(dir.path);
      std::filesystem::create_directories(dir.path);
      auto w = open("file:" + file(), layered ? BreakingLogWrites::kLayer : BreakingLogWrites::kPlain);
      ASSERT_EQ(create_table(w.get()), SQLITE_OK);
      ASSERT_EQ(exec(w.get(), c.settings), SQLITE_OK);
      ASSERT_EQ(exec(w.get(), insert(0, 10)), SQLITE_OK);
      if (!c.page_one_in_log) {
        // The log emptied, then a commit that changes only rows already there.
        ASSERT_EQ(exec(w.get(), "PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
        ASSERT_EQ(exec(w.get(), "UPDATE t SET v = randomblob(3000) WHERE k < 3"), SQLITE_OK);
      }
      std::string failing = "BEGIN; " + insert(10, 20);
      if (c.savepoint) {
        // With a small cache the rows spill into the log before the savepoint and within it.
        failing = "PRAGMA cache_size = 8; " + failing + "; SAVEPOINT s; " + insert(30, 100) +
                  "; ROLLBACK TO s; RELEASE s; " + insert(130, 5);
      }
      ASSERT_EQ(exec(w.get(), failing), SQLITE_OK) << sqlite3_errmsg(w.get());
      breaking.fail_commit_once(c.fault);
      const int rc = exec(w.get(), "COMMIT");
      breaking.heal();
      EXPECT_NE(rc, SQLITE_OK) << "the commit's write did not fail";
      exec(w.get(), "ROLLBACK");
      EXPECT_EQ(rows_of(w.get()), rows_expected(10)) << "the failed commit is seen";
      outcome[layered].push_back(crash_image(file(), dir.path / "crashed"));
      ASSERT_EQ(exec(w.get(), "UPDATE t SET v = randomblob(3000) WHERE k = 1; " + insert(1000, 1)), SQLITE_OK)
          << sqlite3_errmsg(w.get());
      outcome[layered].push_back(crash_image(file(), dir.path / "crashed"));
    }
    EXPECT_EQ(outcome[0], (std::vector<std::string>{rows_expected(10) + ", ok", "11 1045, ok"})) << "SQLite's own outcome";
    EXPECT_EQ(outcome[1], outcome[0]);
  }
}

}  // namespace sqlite_wal_writes_test
}  // namespace corvantis::db::detail
