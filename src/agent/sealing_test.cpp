// The start-up's sealing of communities stored in clear, and the SQLite file's busy timeout,
// through the running process on one SQLite file: a start seals them only with the key that
// opens the secrets already sealed, leaves no clear text behind in the file or its log, and
// goes on (saying why) when it does not seal; the process's own connections never fail each
// other at a busy timeout of zero, while another process's lock is still waited for only that
// long.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

#include "agent/running_agent.hpp"
#include "agent/stored_rows.hpp"
#include "core/secret.hpp"
#include "db/test_support.hpp"

namespace corvantis::agent {
namespace sealing_test {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::AgentOptions;
using testing::RunningAgent;

const std::string kKeyA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kKeyB = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";

// Each row of the query as its columns joined by "|" (NULL as "-").
std::vector<std::string> rows(const std::string& file, const std::string& sql) {
  return agent::testing::stored_rows("sqlite:" + file, sql);
}

void exec(const std::string& file, const std::string& sql) {
  boost::asio::io_context io;
  db::testing::run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect("sqlite:" + file, db::testing::quiet(1));
    co_await db.execute(sql);
  });
}

// Whether the bytes of the file (absent: none) hold `text`.
bool file_holds(const std::filesystem::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.find(text) != std::string::npos;
}

std::string sqlite_config(const std::string& file, int busy_timeout_secs) {
  return sqlite_storage(file) + "sqlite_busy_timeout_secs = " + std::to_string(busy_timeout_secs) + "\n";
}

std::unique_ptr<RunningAgent> start(const std::string& config, const std::string& key) {
  auto agent = std::make_unique<RunningAgent>(
      std::filesystem::temp_directory_path() / db::testing::unique_name("agent-sealing-"),
      AgentOptions{config, {{"CORVANTIS_SECRET_KEY", key}}});
  EXPECT_TRUE(agent->wait_serving()) << agent->err();
  return agent;
}

// The community of a stored community credential, as stored.
std::string stored_community(const std::string& stored) {
  const std::string mark = R"("community":")";
  const auto from = stored.find(mark) + mark.size();
  return stored.substr(from, stored.find('"', from) - from);
}

// A file written under key A by the running process: a device whose community is sealed, one
// whose community an earlier version kept in clear, and a discovery subnet with an SNMPv3 pass
// phrase. Each case starts from a copy of it, takes some of the sealed secrets away and starts
// with a key: the clear community is sealed only when that key opens every secret sealed
// beside it, in the devices and in the discovery subnets alike; otherwise nothing is changed
// and an error says so, and the start goes on.
TEST(SealingBinary, ClearCommunitiesAreSealedOnlyWithTheKeyThatOpensWhatIsSealed) {
  db::testing::TempDir dir;
  const std::string base = (dir.path / "base.db").string();
  {
    auto agent = start(sqlite_config(base, 5), kKeyA);
    const std::string token = admin_token(*agent);
    ASSERT_EQ(token.size(), 64u);
    for (const auto& [ip, community] : {std::pair{"127.0.0.20", "Kept-C0mm-5s"}, std::pair{"127.0.0.21", "Other-C0mm"}}) {
      const auto created = agent->request("POST", "/api/devices", token,
                                          std::string(R"({"ip":")") + ip +
                                              R"(","snmp_auth":{"kind":"community","version":"v2c","community":")" +
                                              community + R"("}})");
      ASSERT_EQ(status_code(created), 200) << created;
    }
    const auto saved = agent->request(
        "POST", "/api/discovery-configs", token,
        R"({"name":"lab","enabled":false,"schedule":{"interval_secs":3600},"subnets":[{"ip":"10.9.0.0","mask":"255.255.255.0",)"
        R"("credentials":[{"kind":"usm_v3","user":"ops","auth":{"protocol":"sha1","passphrase":"authpass-7q1"}}]}]})");
    ASSERT_EQ(status_code(saved), 204) << saved;
  }

  const std::string clear = "Clear-C0mm-9x";
  const std::string clear_json = R"({"community":")" + clear + R"(","kind":"community","version":"v2c"})";
  const std::string make_clear = "UPDATE devices SET snmp_auth = '" + clear_json + "' WHERE ip = '127.0.0.21'";
  const std::string no_sealed_device = "DELETE FROM devices WHERE ip = '127.0.0.20'";
  const std::string no_subnets = "DELETE FROM discovery_configs";
  const std::string refusal = "the configured CORVANTIS_SECRET_KEY does not open the secrets already stored sealed";
  struct Case {
    const char* name;
    std::vector<std::string> changes;
    std::string key;
    bool seals;
  };
  const std::vector<Case> cases = {
      {"the key that sealed them", {make_clear}, kKeyA, true},
      {"another key, a device's community sealed", {make_clear, no_subnets}, kKeyB, false},
      {"another key, only a discovery subnet's pass phrase sealed", {make_clear, no_sealed_device}, kKeyB, false},
      {"another key, nothing sealed yet", {make_clear, no_sealed_device, no_subnets}, kKeyB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = dir.path / (db::testing::unique_name("case-") + ".db");
    std::filesystem::copy_file(base, file);
    if (std::filesystem::exists(base + "-wal")) std::filesystem::copy_file(base + "-wal", file.string() + "-wal");
    for (const auto& sql : c.changes) exec(file.string(), sql);
    const auto devices_before = rows(file.string(), "SELECT ip, snmp_auth FROM devices ORDER BY ip");
    const auto subnets_before = rows(file.string(), "SELECT credentials FROM discovery_subnets");
    // The change is in the file, or still in its log when the last connection's checkpoint has
    // not run by now.
    ASSERT_TRUE(file_holds(file, clear) || file_holds(file.string() + "-wal", clear))
        << "the fixture holds no clear community";

    auto agent = start(sqlite_config(file.string(), 5), c.key);
    const auto stored = rows(file.string(), "SELECT snmp_auth FROM devices WHERE ip = '127.0.0.21'");
    ASSERT_EQ(stored.size(), 1u);
    if (c.seals) {
      EXPECT_THAT(stored[0], HasSubstr(R"("sealed":true)"));
      const auto opened = secret::decrypt(**secret::parse_key(c.key), stored_community(stored[0]));
      EXPECT_EQ(opened.value_or("<not opened>"), clear);
      // Nothing of the clear text is left in the file's freed space or in its log.
      EXPECT_FALSE(file_holds(file, clear));
      EXPECT_FALSE(file_holds(file.string() + "-wal", clear));
      EXPECT_THAT(agent->out(), Not(HasSubstr(refusal)));
    } else {
      EXPECT_EQ(stored[0], clear_json);
      EXPECT_EQ(rows(file.string(), "SELECT ip, snmp_auth FROM devices ORDER BY ip"), devices_before);
      EXPECT_EQ(rows(file.string(), "SELECT credentials FROM discovery_subnets"), subnets_before);
      EXPECT_THAT(agent->out(), HasSubstr("ERROR"));
      EXPECT_THAT(agent->out(), HasSubstr(refusal));
    }
  }
}

// The process's own connections (the log's writes, the start-up's transactions, readers,
// checkpoints) never fail each other: every start on a fresh file with a busy timeout of zero
// serves. Before, some 1 in 10 of them ended "FATAL: sealing SNMP communities stored in clear"
// or "loading profiles" with "database is locked".
TEST(SqliteBinary, StartsWithAZeroBusyTimeoutAreNotStoppedByTheirOwnConnections) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    db::testing::TempDir dir;
    RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-busy0-"),
                       AgentOptions{sqlite_config((dir.path / "main.db").string(), 0), {{"CORVANTIS_SECRET_KEY", kKeyA}}});
    ASSERT_TRUE(agent.wait_serving()) << "start " << attempt << ":\n" << agent.err();
  }
}

// A lock held by another process is waited for the busy timeout, no longer: a device's
// creation under it fails as the server's fault, and nothing of it is stored.
TEST(SqliteBinary, AnotherProcesssLockFailsAWriteAfterTheBusyTimeout) {
  db::testing::TempDir dir;
  const std::string file = (dir.path / "main.db").string();
  auto agent = start(sqlite_config(file, 1), kKeyA);
  const std::string token = admin_token(*agent);
  ASSERT_EQ(token.size(), 64u);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto asked = std::chrono::steady_clock::now();
  const auto refused = agent->request("POST", "/api/devices", token, R"({"ip":"127.0.0.30"})");
  const auto waited = std::chrono::steady_clock::now() - asked;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  EXPECT_EQ(status_code(refused), 500) << refused;
  EXPECT_THAT(body_of(refused), HasSubstr("internal server error (correlation id: "));
  EXPECT_GE(waited, std::chrono::milliseconds(900)) << "it did not wait for the lock";
  EXPECT_TRUE(rows(file, "SELECT ip FROM devices WHERE ip = '127.0.0.30'").empty());
  // Released: the same creation goes through.
  const auto created = agent->request("POST", "/api/devices", token, R"({"ip":"127.0.0.30"})");
  EXPECT_EQ(status_code(created), 200) << created;
}

}  // namespace sealing_test
}  // namespace corvantis::agent
