/*
 * Tests that rewriting the storage section of a TOML config file replaces that section and keeps
 * the rest. The fixture gives each of its tests an empty directory and a config path. Tests put a
 * starting text there, call update_storage_config directly or through failure(), then compare
 * text, mode and directory entries. UnsetKeysLeftOutAndEmptyForms and the random-document test
 * stay in memory: storage_table_text builds the table, and the latter has splice_storage_table
 * place it and compares the parsed values before and after.
 */
#include "bootstrap/storage_rewrite.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include "bootstrap/toml.hpp"
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <thread>

#include "core/error.hpp"
#include "testkit/unprivileged.hpp"

namespace corvantis::bootstrap {
namespace storage_rewrite_test {

namespace fs = std::filesystem;

// A missing or empty file both give "", so a comparison with expected text is what tells them
// apart from a written one.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mode is set explicitly, so neither the umask nor the mode of an overwritten file matters.
// The 0644 default differs from the 0600 a rewrite leaves, which lets tests tell from the mode
// whether the file was replaced.
void put(const fs::path& p, std::string_view text, fs::perms mode = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

// Follows symlinks and drops the file type bits, leaving the permission, setuid, setgid and sticky
// bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The section every golden case writes.
StorageConfig new_storage() {
  StorageConfig s;
  DatabaseConnConfig main;
  main.name = "main";
  main.kind = DbKind::Postgres;
  main.host = "db1";
  main.port = 5432;
  main.database = "corv";
  main.username = "svc";
  // A quote, a backslash, a space and a two-byte character: the first two must be escaped, the
  // others must pass unchanged.
  main.password = "p\"w\\ é";
  DatabaseConnConfig logs;
  logs.name = "logs";
  logs.kind = DbKind::Sqlite;
  logs.file_path = "/var/lib/corvantis/logs.db";
  logs.pool_max_connections = 4;
  // An explicit zero has to be written out, because a key left out would read back as the default
  // of 5.
  logs.sqlite_busy_timeout_secs = 0;
  s.databases = {main, logs};
  s.default_database = "main";
  s.routing[Domain::Logs] = "logs";
  s.routing[Domain::Jobs] = "main";
  return s;
}

class StorageRewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test processes running at the same time apart. The config
    // file itself is not created here, so a test that skips put() starts with a missing file.
    dir_ = fs::temp_directory_path() /
           ("bootstrap-rewrite-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "config.toml").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Only the config file (and what the test put there) remains: no temporary files.
  void expect_no_leftovers(std::size_t files = 1) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    EXPECT_EQ(n, files);
  }

  // Returns the error chain, outermost message first, joined with " <- ", or "" on success. On
  // success the file at path_ has been rewritten.
  std::string failure(const StorageConfig& s) {
    try {
      update_storage_config(path_, s);
      return "";
    } catch (const Error& e) {
      std::string all;
      for (const auto& m : e.chain()) all += (all.empty() ? "" : " <- ") + m;
      return all;
    }
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(StorageRewrite, GoldenFiles) {
  const fs::path data = fs::path(BOOTSTRAP_TESTDATA) / "rewrite";
  // With the variable set, each expected file is overwritten with the current output before it is
  // compared, so the text comparison then passes and the new files must be checked by eye.
  const bool update = std::getenv("BOOTSTRAP_UPDATE_GOLDEN") != nullptr;
  std::size_t cases = 0;
  for (const auto& e : fs::directory_iterator(data)) {
    const auto name = e.path().filename().string();
    if (!name.ends_with(".in.toml")) continue;
    ++cases;
    // ".in.toml" has 8 characters, so "a.in.toml" gives the stem "a" and is compared with
    // "a.out.toml".
    const auto stem = name.substr(0, name.size() - 8);
    const fs::path expected = data / (stem + ".out.toml");
    const std::string input = slurp(e.path());
    put(path_, input);
    ASSERT_NO_THROW(update_storage_config(path_, new_storage())) << stem;
    const std::string got = slurp(path_);
    if (update) std::ofstream(expected, std::ios::binary) << got;
    EXPECT_EQ(got, slurp(expected)) << stem;
    EXPECT_EQ(mode_of(path_), 0600u) << stem;
    // Everything but the storage entry reads exactly as before.
    auto before = toml::parse(input);
    auto after = toml::parse(got);
    before.erase("storage");
    after.erase("storage");
    EXPECT_EQ(before, after) << stem;
    EXPECT_EQ(Config::load_from_path(path_).storage, new_storage()) << stem;
    // A second rewrite replaces the table it wrote, in place.
    update_storage_config(path_, new_storage());
    // The first pass left a [storage] header, so this one takes the table-slot path of the splice.
    // Blank lines after the table must be carried over once, not doubled.
    EXPECT_EQ(slurp(path_), got) << stem;
    expect_no_leftovers();
  }
  // Without a minimum, an empty or wrong data directory would let the loop pass with nothing
  // checked.
  EXPECT_GE(cases, 7u);
}

TEST_F(StorageRewrite, MissingAndBlankFilesHoldOnlyTheTable) {
  const std::string table =
      "[storage]\n"
      "databases = [{ name = \"main\", kind = \"postgres\", host = \"db1\", port = 5432, "
      "database = \"corv\", username = \"svc\", password = \"p\\\"w\\\\ é\", "
      "sqlite_busy_timeout_secs = 5 }, { name = \"logs\", kind = \"sqlite\", file_path = "
      "\"/var/lib/corvantis/logs.db\", pool_max_connections = 4, sqlite_busy_timeout_secs = 0 "
      "}]\n"
      "default_database = \"main\"\n"
      "routing = { logs = \"logs\", jobs = \"main\" }\n";
  // No put() has run yet, so this covers the missing file.
  update_storage_config(path_, new_storage());
  EXPECT_EQ(slurp(path_), table);
  EXPECT_EQ(mode_of(path_), 0600u);
  // splice_storage_table alone would keep the second text's blank lines ahead of the table, so
  // equality also shows that blank content is dropped before that.
  for (const char* blank : {"", " \n\t\n"}) {
    put(path_, blank);
    update_storage_config(path_, new_storage());
    EXPECT_EQ(slurp(path_), table);
  }
}

TEST_F(StorageRewrite, UnsetKeysLeftOutAndEmptyForms) {
  StorageConfig s;
  DatabaseConnConfig db;
  db.name = "m";
  db.kind = DbKind::MySql;
  db.host = "h";
  db.database = "d";
  db.username = "u";
  s.databases = {db};
  s.default_database = "m";
  // The unset port, password, file_path and pool size leave no trace, while the busy timeout
  // appears with its default of 5.
  EXPECT_EQ(storage_table_text(s),
            "[storage]\ndatabases = [{ name = \"m\", kind = \"mysql\", host = \"h\", database = "
            "\"d\", username = \"u\", sqlite_busy_timeout_secs = 5 }]\n"
            "default_database = \"m\"\nrouting = {}\n");
  EXPECT_EQ(storage_table_text(StorageConfig{}), "[storage]\ndatabases = []\nrouting = {}\n");
  DatabaseConnConfig odd;
  odd.name = "tab\there\x01\x7f";
  odd.kind = DbKind::Memory;
  s.databases = {odd};
  EXPECT_TRUE(storage_table_text(s).starts_with(
      "[storage]\ndatabases = [{ name = \"tab\\there\\u0001\\u007F\", kind"));
}

TEST_F(StorageRewrite, RefusalsLeaveTheFileUntouched) {
  const std::string original = "# keep me\n[server]\naddr = \"x:1\"\n";
  auto no_default = new_storage();
  no_default.default_database.reset();
  auto huge = new_storage();
  // This is 2^63, one more than the largest signed 64-bit integer.
  huge.databases[1].sqlite_busy_timeout_secs = 9223372036854775808ull;
  struct Case {
    std::string file;
    StorageConfig storage;
    std::string error;
  };
  const Case cases[] = {
      {original, no_default,
       "the resulting config would be invalid <- storage.databases is non-empty but "
       "storage.default_database is not set — every domain needs somewhere to fall back to"},
      {"[server\naddr = 1\n", new_storage(),
       "parsing existing " + path_ +
           " to merge the update in <- TOML parse error at line 1, column 8"},
      {original, huge,
       "serializing the updated storage config <- integer 9223372036854775808 is out of range "
       "for a TOML integer (at most 9223372036854775807)"},
      // A file the process could not start with is not rewritten, even when the storage
      // part of it would be fine.
      {"[snmp_trap]\nallowed_sources = [\"10.0.0.0/33\"]\n", new_storage(),
       "the resulting config would be invalid <- snmp_trap.allowed_sources: '10.0.0.0/33' is not "
       "a valid IP address or CIDR network (e.g. \"10.0.0.5\" or \"10.0.0.0/24\")"},
      {"server = 5\n", new_storage(),
       "the resulting config would be invalid <- " + path_ +
           ": TOML parse error at line 1, column 10"},
      {"a = \"\xFF\"\n", new_storage(),
       "reading " + path_ + " <- stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    put(path_, c.file);
    // Only the start is compared, since a TOML parse error goes on with the offending line and a
    // marker. The streamed failure() call runs only when the check fails.
    EXPECT_TRUE(failure(c.storage).starts_with(c.error)) << failure(c.storage);
    EXPECT_EQ(slurp(path_), c.file);
    EXPECT_EQ(mode_of(path_), 0644u);
    expect_no_leftovers();
  }
}

TEST_F(StorageRewrite, WriteFailureIsReported) {
  // A directory nobody may create files in: /proc refuses even root. A read-only directory
  // refuses an ordinary user, and shows that the old file is kept.
  const std::string proc_path = "/proc/self/config.toml";
  std::string got;
  try {
    update_storage_config(proc_path, new_storage());
  } catch (const Error& e) {
    got = e.message();
  }
  // If nothing was thrown, got is still empty and this fails. message() gives the outermost text
  // alone, without the cause.
  EXPECT_EQ(got, "writing " + proc_path);
  const std::string original = "[server]\naddr = \"x:1\"\n";
  put(path_, original);
  testkit::hand_to_unprivileged_user(dir_);
  // The owner may still list and enter the directory, so reading the old config works, but
  // creating an entry in it does not. Root would bypass these bits, hence the unprivileged run.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  const std::string unprivileged = testkit::run_unprivileged([&] { return failure(new_storage()); });
  EXPECT_TRUE(unprivileged.starts_with("writing " + path_ + " <- Permission denied")) << unprivileged;
  // Write permission has to come back before TearDown, which deletes the directory's contents.
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(slurp(path_), original);
}

TEST_F(StorageRewrite, SymlinkedFileIsReplacedBehindTheLink) {
  const auto real = dir_ / "real.toml";
  put(real, "[server]\naddr = \"x:1\"\n");
  // The target is relative to the link's own directory, not to the working directory.
  fs::create_symlink("real.toml", path_);
  update_storage_config(path_, new_storage());
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_TRUE(slurp(real).starts_with("[server]\naddr = \"x:1\"\n\n[storage]\n")) << slurp(real);
  EXPECT_EQ(mode_of(real), 0600u);
  // The link and its target are two directory entries.
  expect_no_leftovers(2);
}

TEST_F(StorageRewrite, ConcurrentRewritesDoNotInterleave) {
  put(path_, "[server]\naddr = \"x:1\"\n");
  // Each thread captures its number by value, as the loop variable changes. An exception leaving a
  // thread would terminate the process, so all 40 rewrites must succeed.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto s = new_storage();
        // Name, default and route change together; otherwise the latter two would refer to "main",
        // which this section no longer defines.
        s.databases[0].name = "db" + std::to_string(t);
        s.default_database = s.databases[0].name;
        s.routing[Domain::Jobs] = s.databases[0].name;
        update_storage_config(path_, s);
      }
    });
  for (auto& th : threads) th.join();
  const Config c = Config::load_from_path(path_);
  EXPECT_EQ(c.server.addr, "x:1");
  // Which thread writes last is not fixed, so only facts common to all of them are checked. Two
  // databases means sections were replaced, not accumulated.
  EXPECT_EQ(c.storage.databases.size(), 2u);
  expect_no_leftovers();
}

}  // namespace storage_rewrite_test
}  // namespace corvantis::bootstrap

namespace corvantis::bootstrap {
namespace storage_rewrite_test {

// Documents assembled from pieces that hide the storage entry in every form TOML allows,
// next to text that only looks like it. Whatever the mix, the splice must keep every other
// value and read back the new section.
TEST(StorageSplice, RandomDocumentsKeepEverythingElse) {
  // These pieces go before any header, because a key written after a header would belong to that
  // table.
  const std::vector<std::string> root_pieces = {
      "title = \"x\"  # [storage]\n",
      "storage.default_database = \"a\"\n",
      "# the databases\nstorage.databases = [\n  { name = \"a\", kind = \"memory\" }, # c\n  "
      "[\"b\", \"sqlite\"],\n]\n",
      "owner.note = \"\"\"multi\n[storage]\nline\"\"\"\n",
      "storage.routing.logs = \"a\" # routed\n",
      "\"quoted.key\" = 'lit # not a comment'\n",
      "when = 1979-05-27 07:32:00Z\n",
      "\n",
      "# a comment\n",
  };
  // [a.storage] and [storagex] are lookalikes that must survive, whereas the quoted, spaced
  // "storage" header is a real one and must go.
  const std::vector<std::string> table_pieces = {
      "[server]\naddr = \"x:1\" # [storage]\n",
      "[storage]\ndefault_database = 'a'\n",
      "# first\n[[storage.databases]]\nname = \"a\"\nkind = { memory = {} }\n\n",
      "[[storage.databases]]\nname = \"b\"\nkind = \"sqlite\"\nfile_path = \"\"\"/b\n.db\"\"\"\n",
      "[storage.routing]\nlogs = \"a\"\n",
      "[ \"storage\" . routing . extra ]\nx = 1\n",
      "[logging]\nlevel = '''\n[[storage.databases]]\n'''\n",
      "[a.storage]\nx = [\n  1, # ]\n  2,\n]\n",
      "[storagex]\ny = { z = [\"[storage]\"] }\n",
      "[reclaim]\nstale_after_secs = 1 # x\n\n\n",
      "[[things]]\nname = \"t\"\n",
      "# trailing comment\n",
      "\n",
  };
  StorageConfig target;
  DatabaseConnConfig db;
  db.name = "n";
  db.kind = DbKind::Memory;
  target.databases = {db};
  target.default_database = "n";

  // The fixed seed repeats the same documents on each run with the same standard library.
  std::mt19937 rng(7);
  // The distribution includes both ends, hence n - 1; n must not be 0, or the subtraction wraps.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::size_t checked = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string doc;
    for (std::size_t n = pick(4); n > 0; --n) doc += root_pieces[pick(root_pieces.size())];
    for (std::size_t n = pick(6); n > 0; --n) doc += table_pieces[pick(table_pieces.size())];
    const bool crlf = pick(4) == 0;
    if (crlf) {
      std::string converted;
      // Line endings inside multi-line strings change too, so this must happen before the document
      // is parsed into before.
      for (char c : doc) converted += c == '\n' ? std::string("\r\n") : std::string(1, c);
      doc = converted;
    }
    if (pick(5) == 0 && !doc.empty() && doc.back() == '\n') doc.pop_back();
    toml::table before;
    try {
      before = toml::parse(doc);
      (void)Config::parse_toml(doc);
    } catch (...) {
      continue;  // the mix redefined something: not a document a rewrite would see
    }
    ++checked;
    const std::string table = storage_table_text(target, crlf ? "\r\n" : "\n");
    std::string out;
    try {
      out = splice_storage_table(doc, table);
    } catch (const Error& e) {
      ADD_FAILURE() << e.message() << " in:\n" << doc;
      break;
    }
    toml::table after;
    try {
      after = toml::parse(out);
    } catch (const toml::parse_error& e) {
      ADD_FAILURE() << e.description() << "\nin:\n" << doc << "\nout:\n" << out;
      break;
    }
    // Equality with target also shows that no old database or route survived in another form.
    EXPECT_EQ(Config::parse_toml(out).storage, target) << doc << "\nout:\n" << out;
    before.erase("storage");
    after.erase("storage");
    if (before != after) {
      ADD_FAILURE() << "other values changed in:\n" << doc << "\nout:\n" << out;
      break;
    }
  }
  // Skipped mixes do not count, so this guards against nearly all 3000 rounds being thrown away.
  EXPECT_GT(checked, 1000u);
}

}  // namespace storage_rewrite_test
}  // namespace corvantis::bootstrap
