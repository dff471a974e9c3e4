#include "db/sqlite_wal_writes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Rows [from, from + n), each a page of its own.
std::string insert(int from, int n) {
  return "INSERT INTO t (k, v) WITH RECURSIVE c(x) AS (SELECT " + std::to_string(from) +
         " UNION ALL SELECT x + 1 FROM c WHERE x + 1 < " + std::to_string(from + n) +
         ") SELECT x, randomblob(3000) FROM c";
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
// earlier frame headers in place), and commits that sync and pad the log to a sector. A second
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

}  // namespace sqlite_wal_writes_test
}  // namespace corvantis::db::detail
