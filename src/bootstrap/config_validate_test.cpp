/*
 * Tests Config::validate on parsed texts, the loading of a Config from a path, and the accessors
 * that derive values from stored settings. The validation tests parse first and then compare the
 * thrown message with the expected one, so they also fix which of several faults is reported. The
 * loading tests share a fixture that makes a directory for the running test, writes files into it
 * and removes it afterwards. One of them changes CONFIG_FILE, which is process-wide state, and
 * puts it back at the end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bootstrap/config.hpp"
#include "core/error.hpp"
#include "testkit/unprivileged.hpp"

namespace corvantis::bootstrap {
namespace config_validate_test {

// The validation message of a file's text, or "" when it passes.
std::string validation_error(std::string_view text) {
  // Parsing stands outside the try, so a text that does not read ends the test with an exception
  // instead of passing for a validation message.
  const Config c = Config::parse_toml(text);
  try {
    c.validate();
    return "";
  } catch (const Error& e) {
    return e.message();
  }
}

// Named "sql" but of kind memory, which needs no host, database or file_path. The snippets end in
// a newline so that cat can join them with further tables.
constexpr const char* kSql = "[[storage.databases]]\nname = \"sql\"\nkind = \"memory\"\n";
// Cassandra entries need both host and database, so they are set here and the rows using this
// snippet can fail on routing alone.
constexpr const char* kCass =
    "[[storage.databases]]\nname = \"cass\"\nkind = \"cassandra\"\nhost = \"c1\"\ndatabase = \"ks\"\n";
// ClickHouse needs a host but, unlike Cassandra, no database.
constexpr const char* kClick =
    "[[storage.databases]]\nname = \"ch\"\nkind = \"clickhouse\"\nhost = \"ch1\"\n";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

// Where a text has several faults, its row fixes which one is reported. A bare postgres entry
// complains about host first, then database, then username. Domains are checked in a fixed order:
// with "cass" as the default and settings sent to "sql", alerts may use Cassandra, so devices is
// the first to fail.
TEST(ConfigValidate, Rows) {
  struct Case {
    // An owned string, because cat returns a temporary that a stored pointer or view would
    // outlive.
    std::string text;
    // The outermost message, or "" when the text must pass.
    std::string message;
  };
  // Blank and empty differ: a name of one space passes, an empty one does not. An empty file_path
  // counts as set, while an empty host or username counts as missing. An empty route is looked up
  // like a name and refused as unknown. The syslog list is checked even with enabled = false.
  const Case cases[] = {
      {"", ""},
      {cat({kSql, "[storage]\ndefault_database = \"sql\"\n"}), ""},
      {"[[storage.databases]]\nname = \"\"\nkind = \"memory\"\n"
       "[[storage.databases]]\nname = \"\"\nkind = \"memory\"\n",
       "storage.databases: every entry needs a non-empty \"name\""},
      {"[[storage.databases]]\nname = \" \"\nkind = \"memory\"\n[storage]\ndefault_database = \" \"",
       ""},
      {cat({kSql, kSql}), "storage.databases: duplicate name \"sql\" — names must be unique"},
      // An earlier entry's own fault wins over the duplicate of a later one.
      {"[[storage.databases]]\nname = \"a\"\nkind = \"sqlite\"\n"
       "[[storage.databases]]\nname = \"a\"\nkind = \"sqlite\"\n",
       "storage.databases[\"a\"]: kind = \"sqlite\" requires \"file_path\" to be set"},
      {"[[storage.databases]]\nname = \"a\"\nkind = \"sqlite\"\nfile_path = \"\"\n"
       "[storage]\ndefault_database = \"a\"",
       ""},
      {"[[storage.databases]]\nname = \"p\"\nkind = \"postgres\"\n",
       "storage.databases[\"p\"]: \"host\" is required for kind = \"Postgres\""},
      {"[[storage.databases]]\nname = \"m\"\nkind = \"mysql\"\nhost = \"h\"\n",
       "storage.databases[\"m\"]: \"database\" is required for kind = \"MySql\""},
      {"[[storage.databases]]\nname = \"m\"\nkind = \"mysql\"\nhost = \"h\"\ndatabase = \"d\"\n"
       "username = \"\"",
       "storage.databases[\"m\"]: \"username\" is required for kind = \"MySql\""},
      {"[[storage.databases]]\nname = \"p\"\nkind = \"postgres\"\nhost = \"::1\"\ndatabase = \"d\"\n"
       "username = \"u\"",
       "storage.databases[\"p\"]: invalid host"},
      {"[[storage.databases]]\nname = \"p\"\nkind = \"postgres\"\nhost = \"/x\"\ndatabase = \"d\"\n"
       "username = \"u\"",
       "storage.databases[\"p\"]: invalid username"},
      {"[[storage.databases]]\nname = \"c\"\nkind = \"cassandra\"\n",
       "storage.databases[\"c\"]: \"host\" is required for kind = \"cassandra\""},
      {"[[storage.databases]]\nname = \"c\"\nkind = \"cassandra\"\nhost = \"h\"\n",
       "storage.databases[\"c\"]: \"database\" (keyspace) is required for kind = \"cassandra\""},
      {"[[storage.databases]]\nname = \"k\"\nkind = \"clickhouse\"\nhost = \"\"\n",
       "storage.databases[\"k\"]: \"host\" is required for kind = \"clickhouse\""},
      // Every domain routed does not replace the default.
      {cat({kSql, "[storage.routing]\nsettings = \"sql\"\nalerts = \"sql\"\ndevices = \"sql\"\n"
                  "discovery_configs = \"sql\"\ndevice_metrics = \"sql\"\nprofiles = \"sql\"\n"
                  "logs = \"sql\"\njobs = \"sql\"\nmaintenance_windows = \"sql\"\n"
                  "notifications = \"sql\"\ntopology = \"sql\"\ngroup_alerts = \"sql\"\n"}),
       "storage.databases is non-empty but storage.default_database is not set — every domain "
       "needs somewhere to fall back to"},
      {"[storage]\ndefault_database = \"x\"",
       "storage.default_database = \"x\" does not match any entry in storage.databases"},
      {"[storage.routing]\nlogs = \"\"",
       "storage.routing references unknown database \"\" — not present in storage.databases"},
      {cat({kSql, "[storage]\ndefault_database = \"sql\"\n[storage.routing]\njobs = \"nope\"\n"}),
       "storage.routing references unknown database \"nope\" — not present in storage.databases"},
      // Kind rules per domain, in domain order.
      {cat({kClick, "[storage]\ndefault_database = \"ch\""}),
       "storage.routing.settings resolves to \"ch\" (kind = \"clickhouse\") — only the \"logs\" "
       "domain may use a ClickHouse-backed database"},
      {cat({kSql, kClick,
            "[storage]\ndefault_database = \"sql\"\n[storage.routing]\nlogs = \"ch\"\n"}),
       ""},
      {cat({kSql, kCass,
            "[storage]\ndefault_database = \"sql\"\n[storage.routing]\nalerts = \"cass\"\n"
            "device_metrics = \"cass\"\n"}),
       ""},
      {cat({kSql, kCass,
            "[storage]\ndefault_database = \"sql\"\n[storage.routing]\nalerts = \"cass\"\n"
            "logs = \"cass\"\n"}),
       "storage.routing.logs resolves to \"cass\" (kind = \"cassandra\") — only the "
       "\"device_metrics\"/\"alerts\" domains may use a Cassandra-backed database"},
      {cat({kSql, kCass, "[storage]\ndefault_database = \"cass\"\n[storage.routing]\n"
                         "settings = \"sql\"\n"}),
       "storage.routing.devices resolves to \"cass\" (kind = \"cassandra\") — only the "
       "\"device_metrics\"/\"alerts\" domains may use a Cassandra-backed database"},
      // Allow-lists: the trap list first, entries exactly as written.
      {"[snmp_trap]\nallowed_sources = [\"10.0.0.5\", \"10.0.0.0/24\", \"10.0.0.5/24\", \"::1\", "
       "\"fe80::/10\"]",
       ""},
      {"[snmp_trap]\nallowed_sources = [\"10.0.0.0/33\", \"x\"]\n[syslog]\nallowed_sources = [\"y\"]",
       "snmp_trap.allowed_sources: '10.0.0.0/33' is not a valid IP address or CIDR network (e.g. "
       "\"10.0.0.5\" or \"10.0.0.0/24\")"},
      {"[syslog]\nenabled = false\nallowed_sources = [\" 10.0.0.5\"]",
       "syslog.allowed_sources: ' 10.0.0.5' is not a valid IP address or CIDR network (e.g. "
       "\"10.0.0.5\" or \"10.0.0.0/24\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(validation_error(c.text), c.message) << c.text;
}

// The host holds a space, which is refused as a domain character. The outer message and its cause
// are separate chain elements, and message() gives just the outer one, as the "::1" row above
// shows.
TEST(ConfigValidate, InvalidHostCarriesTheParserReason) {
  const Config c = Config::parse_toml(
      "[[storage.databases]]\nname = \"p\"\nkind = \"postgres\"\nhost = \"db 1\"\n"
      "database = \"d\"\nusername = \"u\"\n");
  try {
    c.validate();
    // FAIL returns from the test without throwing, so the catch below does not see it. Without
    // this line a validation that passes would go unnoticed.
    FAIL() << "validation passed";
  } catch (const Error& e) {
    // Fatal on a mismatch, so the indexing below cannot run past a shorter chain.
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[0], "storage.databases[\"p\"]: invalid host");
    EXPECT_EQ(e.chain()[1], "invalid domain character");
  }
}

// ---- Loading from a path ---------------------------------------------------------------------

class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs, and the tests of this fixture, out of
    // each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("bootstrap-load-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // remove_all needs write and search rights on the directory, so they are restored first. A
    // file without permissions, like locked.toml, can still be removed, as that depends on its
    // directory.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& name, std::string_view text) {
    const auto p = (dir_ / name).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed to a loader. Binary mode keeps the bytes as given.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Unlike validation_error, this has reading and parsing inside the try, so their messages are
  // returned as well.
  static std::string load_error(const std::string& path) {
    try {
      (void)Config::load_from_path(path);
      return "";
    } catch (const Error& e) {
      return e.message();
    }
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigLoad, MissingOrEmptyFileGivesDefaults) {
  EXPECT_EQ(Config::load_from_path((dir_ / "absent.toml").string()), Config::defaults());
  // open fails with ENOENT for an empty path just as for an absent file, and read_text_file
  // reports both as no file.
  EXPECT_EQ(Config::load_from_path(""), Config::defaults());
  EXPECT_EQ(Config::load_from_path(write("empty.toml", "")), Config::defaults());
}

TEST_F(ConfigLoad, ReadsAndValidates) {
  const auto path = write("c.toml", "[server]\naddr = \"0.0.0.0:9\"\n");
  EXPECT_EQ(Config::load_from_path(path).server.addr, "0.0.0.0:9");
  // A refusal by validation arrives without the path, whereas the parse error in the Failures test
  // starts with the path and a colon.
  const auto bad = write("bad.toml", "[storage]\ndefault_database = \"x\"\n");
  EXPECT_EQ(load_error(bad),
            "storage.default_database = \"x\" does not match any entry in storage.databases");
}

TEST_F(ConfigLoad, Failures) {
  const auto toml = write("t.toml", "server = 5\n");
  EXPECT_EQ(load_error(toml), toml + ": TOML parse error at line 1, column 10\n  |\n1 | server = 5\n"
                                     "  |          ^\ninvalid type: integer `5`, expected struct "
                                     "ServerConfig");
  // 0xE9 is é in Latin-1. In UTF-8 it opens a three-byte sequence, which the quote after it cannot
  // continue.
  const auto latin1 = write("l.toml", "a = \"\xE9\"\n");
  EXPECT_EQ(load_error(latin1), "reading " + latin1 + ": stream did not contain valid UTF-8");
  // A directory can be opened read-only; it is the read that fails, with this text.
  EXPECT_EQ(load_error(dir_.string()), "reading " + dir_.string() + ": Is a directory");
  const auto locked = write("locked.toml", "");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  // Root is not bound by permission bits, so the load goes through run_unprivileged to be refused.
  EXPECT_EQ(testkit::run_unprivileged([&] { return load_error(locked); }),
            "reading " + locked + ": Permission denied");
}

TEST_F(ConfigLoad, PathFromEnvironment) {
  const char* saved = std::getenv("CONFIG_FILE");
  // The pointer from getenv may go stale once the environment changes, so the value is copied.
  // Later, saved serves just as a null test.
  const std::string keep = saved ? saved : "";
  ::unsetenv("CONFIG_FILE");
  EXPECT_EQ(config_path(), "config.toml");
  ::setenv("CONFIG_FILE", "", 1);
  // Set but empty is kept as an empty path and does not fall back to config.toml; loading it then
  // gives the defaults.
  EXPECT_EQ(config_path(), "");
  EXPECT_EQ(Config::load(), Config::defaults());
  ::setenv("CONFIG_FILE", " /etc/x.toml ", 1);
  EXPECT_EQ(config_path(), " /etc/x.toml ");
  ::setenv("CONFIG_FILE", "/etc/\xFF.toml", 1);
  // The byte 0xFF cannot occur in UTF-8, and such a value is treated as if the variable were
  // unset.
  EXPECT_EQ(config_path(), "config.toml");
  const auto path = write("env.toml", "[reclaim]\nstale_after_secs = 7\n");
  ::setenv("CONFIG_FILE", path.c_str(), 1);
  EXPECT_EQ(Config::load().reclaim.stale_after_secs, 7u);
  // The EXPECT macros let the test run on after a mismatch, so this restore is still reached. A
  // variable that was unset must be unset again, because empty means something else to
  // config_path.
  if (saved)
    ::setenv("CONFIG_FILE", keep.c_str(), 1);
  else
    ::unsetenv("CONFIG_FILE");
}

TEST(ConfigAccessors, LevelsRotationAndFile) {
  LoggingConfig l;
  l.level = "debug";
  l.level_console = "warn";
  // A single space counts as a level: dashboard_level returns it, whereas file_level, with nothing
  // of its own set, falls back to level.
  l.level_dashboard = " ";
  EXPECT_EQ(l.console_level(), "warn");
  EXPECT_EQ(l.file_level(), "debug");
  EXPECT_EQ(l.dashboard_level(), " ");
  // The exact lower-case words select Hourly and Never; "Hourly" and the unknown "weekly" end up
  // as Daily.
  for (auto [word, rotation] : {std::pair{"hourly", FileRotation::Hourly},
                                {"never", FileRotation::Never}, {"Hourly", FileRotation::Daily},
                                {"weekly", FileRotation::Daily}, {"daily", FileRotation::Daily}}) {
    l.file_rotation = word;
    EXPECT_EQ(l.rotation(), rotation) << word;
  }
  // U+3000 counts as blank too. A name with other characters in it keeps its leading space, as "
  // a.log" shows below.
  for (const char* blank : {"", "  ", "\t\u3000"}) {
    l.file = blank;
    EXPECT_FALSE(l.file_path()) << blank;
  }
  l.file = " a.log";
  EXPECT_EQ(l.file_path(), " a.log");
}

TEST(ConfigAccessors, DurationsSaturate) {
  EXPECT_EQ(saturating_seconds(5), std::chrono::seconds(5));
  EXPECT_EQ(saturating_millis(250), std::chrono::milliseconds(250));
  EXPECT_EQ(saturating_seconds(~0ull), std::chrono::steady_clock::duration::max());
  EXPECT_EQ(saturating_millis(~0ull), std::chrono::steady_clock::duration::max());
  // With a 64-bit nanosecond clock the longest duration is about 9223372036.85 seconds. So
  // 9223372036 still fits and stays positive, while 9223372037 is clamped to the maximum instead
  // of overflowing.
  EXPECT_GT(saturating_seconds(9223372036ull), std::chrono::seconds(0));
  EXPECT_EQ(saturating_seconds(9223372037ull), std::chrono::steady_clock::duration::max());
}

}  // namespace config_validate_test
}  // namespace corvantis::bootstrap
