/*
 * Tests how Config::parse_toml turns TOML text into a Config and how it words a refusal. The tests
 * for accepted text compare fields or whole objects with expected values, so a key that is absent,
 * unknown or differently cased shows up as an unchanged default. The refusal tests go through
 * read_error, which catches the thrown Error, and often through reason, which keeps just the last
 * line of that message. Rules that relate settings to each other, such as a route naming a known
 * database, are not applied by parse_toml and belong to Config::validate.
 */
#include <gtest/gtest.h>

#include "bootstrap/config.hpp"
#include "core/error.hpp"

namespace corvantis::bootstrap {
namespace config_read_test {

// The reader's message for a text, or "" when it reads.
std::string read_error(std::string_view text) {
  try {
    (void)Config::parse_toml(text);
    return "";
  } catch (const Error& e) {
    return e.message();
  }
}

// The last line of a rendered error: the reason.
std::string reason(std::string_view text) {
  const std::string msg = read_error(text);
  // When the message holds no newline, rfind returns npos and npos + 1 wraps to 0, so the whole
  // message comes back. A text that reads therefore gives "".
  return msg.substr(msg.rfind('\n') + 1);
}

TEST(ConfigRead, EmptyCommentsAndUnknownTablesGiveDefaults) {
  // Key names are matched with their case, so "Addr" does not set addr. Values under unknown keys
  // are not type-checked either: adr = 5 and the mixed array y raise no error.
  for (const char* text : {"", "# only a comment\n\n", "[unknown]\nx = 1\n[server.extra]\ny = [1, \"a\"]\n",
                           "[server]\nAddr = \"1.2.3.4:1\"\nadr = 5\n"}) {
    EXPECT_EQ(Config::parse_toml(text), Config::defaults()) << text;
  }
}

TEST(ConfigRead, DefaultsOfEverySection) {
  const Config c = Config::defaults();
  EXPECT_TRUE(c.storage.databases.empty());
  EXPECT_FALSE(c.storage.default_database);
  EXPECT_EQ(c.server.addr, "127.0.0.1:8088");
  EXPECT_TRUE(c.server.enable_rest && c.server.enable_webui);
  EXPECT_EQ(c.logging.file, "logs/corvantis.log");
  EXPECT_EQ(c.logging.buffer_size, 1000u);
  // The total with no [concurrency] table; ValuesTakenAsWritten changes two of the settings and
  // expects 60.
  EXPECT_EQ(c.concurrency.total(), 64u);
  EXPECT_EQ(c.worker_poll_interval.millis(QueueKind::MetricPoll), 1000u);
  EXPECT_EQ(c.worker_poll_interval.millis(QueueKind::OperatorAction), 250u);
  EXPECT_EQ(c.poll_intervals.identity_secs, 300u);
  EXPECT_EQ(c.poll_intervals.service_check_secs, 60u);
  EXPECT_EQ(c.reclaim.stale_after_secs, 300u);
  EXPECT_EQ(c.snmp_trap.bind_addr, "0.0.0.0:1162");
  EXPECT_EQ(c.syslog.bind_addr, "0.0.0.0:1514");
  // One sixtieth, which refills one unit per minute. The comparison is exact, so the default must
  // be the same double as this literal.
  EXPECT_EQ(c.login_rate_limit.refill_per_sec, 0.016666666666666666);
  EXPECT_EQ(c.login_rate_limit.sweep_interval_secs, 900u);
}

TEST(ConfigRead, StorageInEveryForm) {
  // The first two texts describe the same storage and must give equal objects. Between them they
  // cover kind as a string and as a one-key table, and a database entry as a table and as the
  // array ["a", "memory"]. The ten-element entry in the third text fills the fields by position,
  // from name and kind to the busy timeout.
  const char* forms[] = {
      // tables and array of tables
      "[storage]\ndefault_database = \"b\"\n"
      "[[storage.databases]]\nname = \"b\"\nkind = \"sqlite\"\nfile_path = \"/x.db\"\n"
      "[[storage.databases]]\nname = \"a\"\nkind = { memory = {} }\n"
      "[storage.routing]\nlogs = \"a\"\nLogs = \"ignored\"\nmetrics = \"ignored\"\n",
      // inline
      "storage = { default_database = \"b\", databases = [ { name = \"b\", kind = \"sqlite\", "
      "file_path = \"/x.db\" }, [\"a\", \"memory\"] ], routing = { logs = \"a\" } }\n",
      // dotted keys and a positional routing
      "storage.default_database = \"b\"\n"
      "storage.databases = [[\"b\", \"sqlite\", \"h\", 1, \"d\", \"u\", \"p\", \"/x.db\", 9, 7]]\n"
      "storage.routing = [\"a\"]\n",
  };
  const Config c0 = Config::parse_toml(forms[0]);
  ASSERT_EQ(c0.storage.databases.size(), 2u);
  EXPECT_EQ(c0.storage.databases[0].name, "b");
  EXPECT_EQ(c0.storage.databases[1].name, "a");
  // Entry "a" got its kind from { memory = {} }, where the single key names the variant.
  EXPECT_EQ(c0.storage.databases[1].kind, DbKind::Memory);
  EXPECT_EQ(c0.storage.databases[1].sqlite_busy_timeout_secs, 5u);
  // The text gives no pool size for this entry, so 64 is the value supplied for an unset one.
  EXPECT_EQ(c0.storage.databases[1].effective_pool_max_connections(), 64u);
  EXPECT_EQ(c0.storage.routing[Domain::Logs], "a");
  EXPECT_FALSE(c0.storage.routing[Domain::Settings]);
  // Whole-object equality also proves that "Logs" and "metrics" in the first text left no trace,
  // since the inline text has neither.
  EXPECT_EQ(Config::parse_toml(forms[1]), c0);

  const Config c2 = Config::parse_toml(forms[2]);
  const auto& db = c2.storage.databases.at(0);
  EXPECT_EQ(db.host, "h");
  EXPECT_EQ(db.port, 1);
  EXPECT_EQ(db.password, "p");
  EXPECT_EQ(db.file_path, "/x.db");
  // Elements nine and ten, 9 and 7, land in the pool size and the SQLite timeout; their differing
  // values would expose a swap of the two positions.
  EXPECT_EQ(db.pool_max_connections, 9u);
  EXPECT_EQ(db.sqlite_busy_timeout_secs, 7u);
  // The one routing element goes to the first domain, Settings, whereas logs = "a" went to Logs by
  // key. This text has no database called "a" and still reads, because the reader does not resolve
  // references.
  EXPECT_EQ(c2.storage.routing[Domain::Settings], "a");
}

TEST(ConfigRead, PositionalSections) {
  // A short array sets the leading fields and leaves the rest at their defaults: [10, 0.5] gives
  // burst_capacity 10 and refill_per_sec 0.5, and sweep_interval_secs stays 900.
  const Config c = Config::parse_toml(
      "login_rate_limit = [10, 0.5]\nserver = [\"0.0.0.0:1\", false]\n"
      "reclaim = [1, 2, 3, \"extra elements are ignored\"]\n");
  EXPECT_EQ(c.login_rate_limit.burst_capacity, 10u);
  EXPECT_EQ(c.login_rate_limit.refill_per_sec, 0.5);
  EXPECT_EQ(c.login_rate_limit.sweep_interval_secs, 900u);
  EXPECT_EQ(c.server.addr, "0.0.0.0:1");
  EXPECT_FALSE(c.server.enable_rest);
  EXPECT_TRUE(c.server.enable_webui);
  EXPECT_EQ(c.reclaim.check_interval_secs, 1u);
  EXPECT_EQ(c.reclaim.stale_after_secs, 2u);
}

TEST(ConfigRead, ValuesTakenAsWritten) {
  // The postgres entry has no host and a port of 0, yet it reads: the reader converts types and
  // checks number ranges, and the settings a kind requires are left to validate.
  const Config c = Config::parse_toml(
      "[login_rate_limit]\nrefill_per_sec = 1\nburst_capacity = 4294967295\n"
      "trusted_proxy_ips = [\"10.0.0.1\", \"::1\"]\n"
      "[snmp_trap]\nenabled = true\nallowed_sources = [\" bad\", \"10.0.0.0/24\"]\n"
      "[[storage.databases]]\nname = \"x\"\nkind = \"postgres\"\npassword = \"  p \"\nport = 0\n"
      "[concurrency]\noperator_action = 99\ndiscovery = 0\n");
  // An integer is accepted for a floating-point field. The reverse is refused, as the 1.0 row of
  // RefusalReasons shows.
  EXPECT_EQ(c.login_rate_limit.refill_per_sec, 1.0);
  // The largest u32; RefusalReasons has the row for one more.
  EXPECT_EQ(c.login_rate_limit.burst_capacity, 4294967295u);
  ASSERT_EQ(c.login_rate_limit.trusted_proxy_ips.size(), 2u);
  EXPECT_EQ(to_string(c.login_rate_limit.trusted_proxy_ips[1]), "::1");
  EXPECT_TRUE(c.snmp_trap.enabled);
  EXPECT_EQ(c.snmp_trap.allowed_sources[0], " bad");  // refused by validation, not the reader
  // Blanks around a password belong to it, so trimming would change the credential.
  EXPECT_EQ(c.storage.databases[0].password, "  p ");
  EXPECT_EQ(c.storage.databases[0].port, 0);
  EXPECT_EQ(c.concurrency.discovery, 0u);
  // operator_action = 99 cannot be part of this sum, as 60 is below 99.
  EXPECT_EQ(c.concurrency.total(), 60u);
}

// The parser asks of non-ASCII characters whether they are whitespace: after a line-ending
// backslash in a multi-line string (valid), and where only ASCII may stand (refused). Both
// must be answered soundly, which sanitizer builds check.
TEST(ConfigRead, NonAsciiCharactersWhereTheParserLooksForWhitespace) {
  // The backslash at the line end makes the parser skip the newline and the blanks after it. The
  // space before the backslash stays, so the first name keeps one space between its two words.
  const Config c = Config::parse_toml(
      "[[storage.databases]]\nname = \"\"\"main \\\n   \u0431\u0430\u0437\u0430\"\"\"\nkind = \"memory\"\n"
      "[[storage.databases]]\nname = \"\"\"a\\\n\u3000\u00a0b\"\"\"\nkind = \"memory\"\n");
  ASSERT_EQ(c.storage.databases.size(), 2u);
  EXPECT_EQ(c.storage.databases[0].name, "main \u0431\u0430\u0437\u0430");
  EXPECT_EQ(c.storage.databases[1].name, "ab");  // Unicode blanks are skipped there as well

  struct Case {
    const char* text;
    const char* position;
  };
  // In the fourth text "name = " takes seven columns, the three quotes three more and the
  // backslash column 11, so the position names the character after the backslash, not the start of
  // the string.
  const Case refused[] = {
      {"\u03cf", "line 1, column 1"},
      {"server = 1\u03cf", "line 1, column 11"},
      {"[server]\naddr\u0436 = \"x\"", "line 2, column 5"},
      {"name = \"\"\"\\\u03cf\"\"\"", "line 1, column 12"},
      {"a = 1\u3000 # wide space", "line 1, column 6"},
  };
  for (const auto& r : refused) {
    // The newline ends the comparison: without it "column 1" would also match "column 11" or
    // "column 12".
    EXPECT_TRUE(read_error(r.text).starts_with(std::string("TOML parse error at ") + r.position + "\n"))
        << r.text << "\n" << read_error(r.text);
  }
}

TEST(ConfigRead, RefusalReasons) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // A value of the wrong type reports "invalid type", a number outside the field's range "invalid
  // value": 70000 exceeds the u16 limit of 65535, and 4294967296 is 2^32, one past u32. Several
  // rows also lack name or kind and still report the bad value, so keys that are present are read
  // before missing ones are reported.
  const Case cases[] = {
      {"server = 5", "invalid type: integer `5`, expected struct ServerConfig"},
      {"storage = \"x\"", "invalid type: string \"x\", expected struct StorageConfig"},
      {"snmp_trap = true", "invalid type: boolean `true`, expected struct SnmpTrapConfig"},
      {"login_rate_limit = 1.5",
       "invalid type: floating point `1.5`, expected struct LoginRateLimitConfig"},
      {"[storage]\nrouting = 3", "invalid type: integer `3`, expected struct DomainRouting"},
      {"[storage]\ndatabases = [3]",
       "invalid type: integer `3`, expected struct DatabaseConnConfig"},
      {"[storage.databases]\nname = \"a\"", "invalid type: map, expected a sequence"},
      {"[[storage.databases]]\nkind = \"memory\"", "missing field `name`"},
      {"[[storage.databases]]\nname = \"a\"", "missing field `kind`"},
      {"[[storage.databases]]\nkind = \"memory\"\nport = -1", "invalid value: integer `-1`, expected u16"},
      {"storage.databases = [[\"a\"]]",
       "invalid length 1, expected struct DatabaseConnConfig with 10 elements"},
      {"storage.databases = [[]]",
       "invalid length 0, expected struct DatabaseConnConfig with 10 elements"},
      {"[[storage.databases]]\nname = \"a\"\nkind = \"Postgres\"",
       "unknown variant `Postgres`, expected one of `postgres`, `mysql`, `sqlite`, `memory`, "
       "`clickhouse`, `cassandra`"},
      {"[[storage.databases]]\nname = \"a\"\nkind = \"postgresql\"",
       "unknown variant `postgresql`, expected one of `postgres`, `mysql`, `sqlite`, `memory`, "
       "`clickhouse`, `cassandra`"},
      {"[[storage.databases]]\nname = \"a\"\nkind = {}", "wanted exactly 1 element, found 0 elements"},
      {"[[storage.databases]]\nname = \"a\"\nkind = { memory = {}, sqlite = {} }",
       "wanted exactly 1 element, more than 1 element"},
      {"[[storage.databases]]\nname = \"a\"\nkind = 1", "wanted string or table"},
      {"[[storage.databases]]\nname = 1", "invalid type: integer `1`, expected a string"},
      {"[[storage.databases]]\nfile_path = 1", "invalid type: integer `1`, expected path string"},
      {"[[storage.databases]]\nport = 70000", "invalid value: integer `70000`, expected u16"},
      {"[[storage.databases]]\nport = \"5432\"", "invalid type: string \"5432\", expected u16"},
      {"[[storage.databases]]\npool_max_connections = 4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {"[[storage.databases]]\nsqlite_busy_timeout_secs = 1.0",
       "invalid type: floating point `1.0`, expected u64"},
      {"[login_rate_limit]\nburst_capacity = 4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {"[snmp_trap]\ningest_concurrency = -1", "invalid value: integer `-1`, expected u64"},
      {"[syslog]\nrate_limit_per_source_per_sec = 4294967296",
       "invalid value: integer `4294967296`, expected u32"},
      {"[server]\nenable_rest = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {"[logging]\nbuffer_size = -5", "invalid value: integer `-5`, expected u64"},
      {"[login_rate_limit]\nrefill_per_sec = \"1\"", "invalid type: string \"1\", expected f64"},
      {"[login_rate_limit]\ntrusted_proxy_ips = [\"10.0.0.0/8\"]", "invalid IP address syntax"},
      {"[login_rate_limit]\ntrusted_proxy_ips = [\"10.0.0.1:80\"]", "invalid IP address syntax"},
      {"[login_rate_limit]\ntrusted_proxy_ips = [5]", "invalid type: integer `5`, expected IP address"},
      {"[snmp_trap]\nallowed_sources = \"10.0.0.1\"",
       "invalid type: string \"10.0.0.1\", expected a sequence"},
      {"[snmp_trap]\nallowed_sources = [1]", "invalid type: integer `1`, expected a string"},
      {"[poll_intervals]\nmetric_secs = 1979-05-27", "invalid type: datetime, expected u64"},
  };
  // A row whose text unexpectedly reads gives "" and fails here. The text is printed because
  // several rows share a reason.
  for (const auto& c : cases) EXPECT_EQ(reason(c.text), c.reason) << c.text;
}

TEST(ConfigRead, FirstFailureInFileOrderWins) {
  // Later keys sort before earlier ones by name; the file order decides.
  EXPECT_EQ(reason("[[storage.databases]]\nport = -1\nname = 5\nkind = \"x\""),
            "invalid value: integer `-1`, expected u16");
  // That an entry lacks a name is known only once the entry ends, and it is still reported ahead
  // of the wrong type in the later [server] table.
  EXPECT_EQ(reason("[[storage.databases]]\nname = \"a\"\nkind = \"memory\"\n"
                   "[[storage.databases]]\nkind = \"memory\"\n[server]\naddr = 1"),
            "missing field `name`");
  // name is reported before kind.
  EXPECT_EQ(reason("[[storage.databases]]\nhost = \"h\""), "missing field `name`");
}

TEST(ConfigRead, RenderedPositionLineAndMarker) {
  EXPECT_EQ(read_error("# c\nserver = 5\n"),
            "TOML parse error at line 2, column 10\n"
            "  |\n"
            "2 | server = 5\n"
            "  |          ^\n"
            "invalid type: integer `5`, expected struct ServerConfig");
  // Columns count characters, and the marker spans the offending value.
  EXPECT_EQ(read_error("[[storage.databases]]\nname = \"é\"\nkind = \"Sqlite\"\n"),
            "TOML parse error at line 3, column 8\n"
            "  |\n"
            "3 | kind = \"Sqlite\"\n"
            "  |        ^^^^^^^^\n"
            "unknown variant `Sqlite`, expected one of `postgres`, `mysql`, `sqlite`, `memory`, "
            "`clickhouse`, `cassandra`");
  const std::string syntax = read_error("a = 1\n\n\n\n\n\n\n\n\nb = \"é\" 5\n");
  EXPECT_TRUE(syntax.starts_with("TOML parse error at line 10, column 9\n"
                                 "   |\n"
                                 "10 | b = \"é\" 5\n"
                                 "   |         ^\n"))
      << syntax;
  // A password never shows in a report, and the marker stays under the offending character.
  EXPECT_EQ(read_error("storage.databases = [{ name = \"a\", kind = \"mysql\", password = 123456 }]"),
            "TOML parse error at line 1, column 63\n"
            "  |\n"
            "1 | storage.databases = [{ name = \"a\", kind = \"mysql\", password = ****** **\n"
            "  |                                                               ^^^^^^\n"
            "invalid type: integer, expected a string");
  // With no closing quote the mask covers the opening quote and six letters, seven stars in all.
  // The search is for "cret", the part after the two-byte é, where a mix-up of bytes and
  // characters would show.
  const std::string unterminated = read_error("[[storage.databases]]\npassword = \"sécret\n");
  EXPECT_EQ(unterminated.find("cret"), std::string::npos) << unterminated;
  EXPECT_NE(unterminated.find("2 | password = *******\n"), std::string::npos) << unterminated;
  // The three texts repeat a top-level key, a table header and a key inside a nested table; just
  // the header of the report is fixed here.
  for (const char* dup : {"a = 1\na = 2", "[storage]\n[storage]", "[storage.routing]\nlogs = \"a\"\nlogs = \"b\""})
    EXPECT_TRUE(read_error(dup).starts_with("TOML parse error at line ")) << dup;
}

}  // namespace config_read_test
}  // namespace corvantis::bootstrap
