#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "bootstrap/address.hpp"
#include "core/error.hpp"

namespace corvantis::bootstrap {
namespace address_test {

DatabaseConnConfig entry(DbKind kind, std::optional<std::string> host,
                         std::optional<std::string> database = {},
                         std::optional<std::string> username = {},
                         std::optional<std::string> password = {},
                         std::optional<std::uint16_t> port = {}) {
  DatabaseConnConfig db;
  db.name = "main";
  db.kind = kind;
  db.host = std::move(host);
  db.database = std::move(database);
  db.username = std::move(username);
  db.password = std::move(password);
  db.port = port;
  return db;
}

template <class F>
std::string outcome(F&& f) {
  try {
    return f();
  } catch (const Error& e) {
    return "error: " + e.message();
  }
}

TEST(ConnectionUrl, Examples) {
  struct Case {
    DatabaseConnConfig db;
    std::string expected;
  };
  const Case cases[] = {
      {entry(DbKind::Postgres, "db1", "monitoring", "svc", {}, 5432),
       "postgres://svc@db1:5432/monitoring"},
      {entry(DbKind::MySql, "db1", "corv", "app", "p@:/x"), "mysql://app:p%40%3A%2Fx@db1/corv"},
      {entry(DbKind::MySql, "db1", "corv", "app", ""), "mysql://app@db1/corv"},
      {entry(DbKind::Postgres, "db1:6543", "d", "u"), "postgres://u@db1:6543/d"},
      {entry(DbKind::Postgres, "db1:6543", "d", "u", {}, 5432), "postgres://u@db1:5432/d"},
      {entry(DbKind::Postgres, "[::1]", "d", "u"), "postgres://u@[::1]/d"},
      {entry(DbKind::Postgres, "::1", "d", "u"), "error: storage.databases[\"main\"]: invalid host"},
      {entry(DbKind::Postgres, "?x", "d", "u"),
       "error: storage.databases[\"main\"]: invalid username"},
      {entry(DbKind::Postgres, "db1", "a b/../c?", "ü s", "p w"),
       "postgres://%C3%BC%20s:p%20w@db1/c%3F"},
      {entry(DbKind::Postgres, "db1", "..", "u"), "postgres://u@db1/"},
      {entry(DbKind::Postgres, "db1?sslmode=require", "d", "u"),
       "postgres://u@db1/d?sslmode=require"},
      {entry(DbKind::Postgres, "db1", {}, {}), "error: storage.databases[\"main\"]: \"database\" "
                                               "is required for kind = \"Postgres\""},
      {entry(DbKind::Postgres, "db1", "d", ""), "error: storage.databases[\"main\"]: \"username\" "
                                                "is required for kind = \"Postgres\""},
      {entry(DbKind::Postgres, "", "d", "u"), "error: storage.databases[\"main\"]: \"host\" is "
                                              "required for kind = \"Postgres\""},
      {entry(DbKind::Sqlite, "db1", "d", "u"),
       "error: storage.databases[\"main\"]: connection_url is only meaningful for "
       "postgres/mysql, not Sqlite"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome([&] { return connection_url(c.db); }), c.expected) << c.expected;
}

// The parts a driver connects with are the URL's, decoded: what the entry says, with the URL's
// own reading of host, port and path.
TEST(ConnectionUrl, SqlServerAddress) {
  auto parts = [](const DatabaseConnConfig& db) {
    return outcome([&] {
      auto a = sql_server_address(db);
      return a.host + " " + (a.port ? std::to_string(*a.port) : "-") + " " + a.username + " " +
             a.password.value_or("-") + " " + a.database;
    });
  };
  struct Case {
    DatabaseConnConfig db;
    std::string expected;
  };
  const Case cases[] = {
      {entry(DbKind::MySql, "db1", "corv", "app", "p@:/x"), "db1 - app p@:/x corv"},
      {entry(DbKind::MySql, "db1", "corv", "app", "", 3307), "db1 3307 app - corv"},
      {entry(DbKind::MySql, "db1:6543", "d", "u"), "db1 6543 u - d"},
      {entry(DbKind::MySql, "[::1]", "d", "u", {}, 3306), "::1 3306 u - d"},
      {entry(DbKind::MySql, "db1", "a b/../c?", "ü s", "p w"), "db1 - ü s p w c?"},
      // A '%' stays as it is in the URL's path, so the decoded name reads "%41" as "A", as
      // the driver always read it.
      {entry(DbKind::MySql, "db1?x=1", "d%41", "u"), "db1 - u - dA"},
      {entry(DbKind::MySql, "::1", "d", "u"), "error: storage.databases[\"main\"]: invalid host"},
      {entry(DbKind::MySql, "db1", "d", ""), "error: storage.databases[\"main\"]: \"username\" "
                                             "is required for kind = \"MySql\""},
  };
  for (const auto& c : cases) EXPECT_EQ(parts(c.db), c.expected) << c.expected;
}

TEST(ConnectionUrl, CassandraAndClickHouse) {
  auto cass = [](const DatabaseConnConfig& db) {
    return outcome([&] {
      auto c = cassandra_config(db);
      return c.contact_point + " " + c.keyspace;
    });
  };
  EXPECT_EQ(cass(entry(DbKind::Cassandra, "c1", "Ks")), "c1:9042 Ks");
  EXPECT_EQ(cass(entry(DbKind::Cassandra, "::1", "ks", {}, {}, 19042)), "::1:19042 ks");
  EXPECT_EQ(cass(entry(DbKind::Cassandra, {}, {})),
            "error: storage.databases[\"main\"]: \"host\" is required for kind = \"cassandra\"");
  EXPECT_EQ(cass(entry(DbKind::Cassandra, "c1", "")),
            "error: storage.databases[\"main\"]: \"database\" (keyspace) is required for kind = "
            "\"cassandra\"");
  EXPECT_EQ(cass(entry(DbKind::ClickHouse, "c1", "ks")),
            "error: storage.databases[\"main\"]: cassandra_config is only meaningful for kind = "
            "\"cassandra\", not ClickHouse");

  auto click = [](const DatabaseConnConfig& db) {
    return outcome([&] { return clickhouse_http_url(db); });
  };
  EXPECT_EQ(click(entry(DbKind::ClickHouse, "ch", "db", "u", "secret")), "http://ch:8123");
  EXPECT_EQ(click(entry(DbKind::ClickHouse, "ch", {}, {}, {}, 9000)), "http://ch:9000");
  EXPECT_EQ(click(entry(DbKind::ClickHouse, "")),
            "error: storage.databases[\"main\"]: \"host\" is required for kind = \"clickhouse\"");
  EXPECT_EQ(click(entry(DbKind::Postgres, "h")),
            "error: storage.databases[\"main\"]: clickhouse_http_url is only meaningful for kind "
            "= \"clickhouse\", not Postgres");
}

// ---- Differential test against Node's WHATWG URL implementation ------------------------------

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

constexpr const char* kNodeScript = R"JS(
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter(Boolean);
const out = [];
for (const line of lines) {
  const c = JSON.parse(line);
  let u;
  try { u = new URL(c.scheme + '://' + c.host); } catch (e) { out.push('ERR'); continue; }
  if (u.hostname === '') { out.push('NOCRED'); continue; }
  u.username = c.username;
  if (c.password !== '') u.password = c.password;
  if (c.port !== null) u.port = String(c.port);
  u.pathname = '/' + c.database;
  out.push('OK ' + u.href);
}
process.stdout.write(out.join('\n') + '\n');
)JS";

std::vector<std::string> run_node(const std::vector<DatabaseConnConfig>& cases) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto script = dir / ("bootstrap-url-" + std::to_string(::getpid()) + ".js");
  const auto input = dir / ("bootstrap-url-" + std::to_string(::getpid()) + ".jsonl");
  std::ofstream(script) << kNodeScript;
  {
    std::ofstream in(input, std::ios::binary);
    for (const auto& db : cases)
      in << "{\"scheme\":" << json_string(db.kind == DbKind::MySql ? "mysql" : "postgres")
         << ",\"host\":" << json_string(*db.host) << ",\"username\":" << json_string(*db.username)
         << ",\"password\":" << json_string(db.password.value_or(""))
         << ",\"database\":" << json_string(*db.database)
         << ",\"port\":" << (db.port ? std::to_string(*db.port) : "null") << "}\n";
  }
  const std::string cmd = "/usr/bin/node " + script.string() + " < " + input.string();
  std::vector<std::string> lines;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::string cur;
    for (int ch; (ch = std::fgetc(p)) != EOF;) {
      if (ch == '\n') {
        lines.push_back(cur);
        cur.clear();
      } else {
        cur += static_cast<char>(ch);
      }
    }
    ::pclose(p);
  }
  std::filesystem::remove(script);
  std::filesystem::remove(input);
  return lines;
}

bool has_double_dot_segment(std::string_view path) {
  std::string lowered;
  for (char c : path) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  std::size_t start = 0;
  while (start <= lowered.size()) {
    const auto end = std::min(lowered.find('/', start), lowered.size());
    const auto seg = std::string_view(lowered).substr(start, end - start);
    if (seg == ".." || seg == ".%2e" || seg == "%2e." || seg == "%2e%2e") return true;
    start = end + 1;
  }
  return false;
}

std::string ours(const DatabaseConnConfig& db) {
  try {
    return "OK " + connection_url(db);
  } catch (const Error& e) {
    if (e.message().ends_with("invalid host")) return "ERR";
    if (e.message().ends_with("invalid username")) return "NOCRED";
    return "unexpected: " + e.message();
  }
}

TEST(ConnectionUrl, AgreesWithNodeUrl) {
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/node"))
      << "node is needed as the reference URL implementation (scripts/setup installs it)";
  const std::vector<std::string> host_pieces = {
      "db1", "DB.Example", "10.0.0.1", "[::1]", "[1:2::3]", "[::ffff:1.2.3.4]", "[1.2.3.4]",
      "[0:0:0:0:0:0:0:1]", "[::1", "::1", ":5432", ":", "h:", "h:0", "h:65535", "h:65536",
      "h:00080", "h:12a", "u@", "u:p@", "@", "a@b@", "a b", "%", "%zz", "%41", "é", "日本",
      "/x", "?q", "#f", "\\", "^", "|", "[", "]", "\t", "\n", " ", "\x01", "\x7f", "<", "`",
      "{", "~", "!$&'()*+,;=", ".", "..", "-_"};
  const std::string chars =
      "abcXYZ019 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\t\x7f";
  const std::vector<std::string> multibyte = {"é", "ü", "日", "😀"};
  std::mt19937 rng(20240613);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto text = [&](std::size_t min_len, std::size_t max_len) {
    std::string s;
    const std::size_t len = min_len + pick(max_len - min_len + 1);
    for (std::size_t i = 0; i < len; ++i) {
      if (pick(8) == 0)
        s += multibyte[pick(multibyte.size())];
      else
        s += chars[pick(chars.size())];
    }
    return s;
  };
  const std::vector<std::string> db_names = {"d", ".", "..", "a/./b", "a/../b", "%2e", "%2E%2e",
                                             ".%2e/x", "a?b#c", "a/", "/a"};

  std::vector<DatabaseConnConfig> cases;
  for (int i = 0; i < 3000; ++i) {
    std::string host;
    for (std::size_t n = 1 + pick(3); n > 0; --n) host += host_pieces[pick(host_pieces.size())];
    auto db = entry(pick(2) ? DbKind::Postgres : DbKind::MySql, host,
                    pick(3) ? text(1, 8) : db_names[pick(db_names.size())], text(1, 8),
                    pick(2) ? std::optional(text(0, 8)) : std::nullopt);
    if (pick(2)) db.port = static_cast<std::uint16_t>(pick(3) ? pick(65536) : 0);
    cases.push_back(std::move(db));
  }
  const auto reference = run_node(cases);
  ASSERT_EQ(reference.size(), cases.size()) << "node did not answer every case";
  // The generated mix reaches every outcome: built, refused host, refused credentials.
  std::map<std::string, int> outcomes;
  for (const auto& r : reference) ++outcomes[r.substr(0, r.find(' '))];
  EXPECT_GT(outcomes["OK"], 500);
  EXPECT_GT(outcomes["ERR"], 100);
  EXPECT_GT(outcomes["NOCRED"], 20);
  int mismatches = 0;
  for (std::size_t i = 0; i < cases.size() && mismatches < 10; ++i) {
    const auto mine = ours(cases[i]);
    // Node's engine drops the final "/" when a ".." segment climbs above the root of an
    // empty path ("/.." serialises without a path); the Standard shortens the empty path and
    // then appends an empty segment, which gives "/". Keep the Standard's form there.
    const auto& theirs = reference[i];
    std::size_t first_diff = 0;
    while (first_diff < mine.size() && first_diff < theirs.size() &&
           mine[first_diff] == theirs[first_diff])
      ++first_diff;
    const bool climbs_above_root =
        has_double_dot_segment(*cases[i].database) && first_diff < mine.size() &&
        mine[first_diff] == '/' &&
        mine.substr(0, first_diff) + mine.substr(first_diff + 1) == theirs;
    if (mine != reference[i] && !climbs_above_root) {
      ++mismatches;
      ADD_FAILURE() << "host " << json_string(*cases[i].host) << " user "
                    << json_string(*cases[i].username) << " password "
                    << json_string(cases[i].password.value_or("")) << " database "
                    << json_string(*cases[i].database) << "\n  ours: " << mine
                    << "\n  node: " << reference[i];
    }
  }
}

}  // namespace address_test
}  // namespace corvantis::bootstrap
