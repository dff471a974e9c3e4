// The configuration API through the running process: settings documents, the job queue on real
// jobs, and the storage section of the configuration file followed by a restart on the
// rewritten file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/running_agent.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"
#include "queue/sql_store.hpp"

namespace corvantis::agent {
namespace config_api_test {

using ::testing::HasSubstr;
using testing::AgentOptions;
using testing::RunningAgent;

// Stays the same for each sign-in, so admin_token can recognise a database whose first password it
// has already replaced.
constexpr const char* kNewPassword = "a-better-password";

// The unique suffix keeps runs apart, so one agent never starts in a directory that another run
// has left files in.
std::filesystem::path run_dir(const std::string& name) {
  return std::filesystem::temp_directory_path() / db::testing::unique_name("agent-config-" + name + "-");
}

// Signs in as the first administrator, making the password change a fresh database asks for.
std::string admin_token(const RunningAgent& agent) {
  // Gives back whatever token the answer carries; the caller reads an empty string as a refused
  // sign-in.
  const auto login = [&](const std::string& password) {
    return token_of(agent.request("POST", "/api/auth/login", "",
                                  R"({"username":"admin","password":")" + password + R"("})"));
  };
  // The new password is tried first, so calling this again on the same database works. On a fresh
  // one this attempt yields no token and the code falls through to the first-run password.
  if (auto token = login(kNewPassword); !token.empty()) return token;
  const auto first = login(testing::kTestAdminPassword);
  // The answer is not checked here. If the change were refused, the sign-in below would give no
  // token, and the callers' check for 64 characters would stop the test.
  agent.request("PUT", "/api/auth/password", first,
                std::string(R"({"current_password":")") + testing::kTestAdminPassword +
                    R"(","new_password":")" + kNewPassword + R"("})");
  return login(kNewPassword);
}

// Three pending de-duplication jobs in a paused queue, so no worker takes them.
std::vector<std::int64_t> seed_paused_jobs(boost::asio::io_context& io, const std::string& url) {
  // Runs before the agent is started and writes straight to its database, so the schema has to be
  // migrated here first.
  return db::testing::run(io, [&]() -> db::awaitable<std::vector<std::int64_t>> {
    auto db = co_await db::connect(url, db::testing::quiet());
    co_await migration::run_pending(db);
    queue::SqlQueueStore store(db);
    // The pause is set before the first job goes in and is kept in the database, so it already
    // holds when the agent starts its workers.
    co_await store.set_paused(QueueKind::Dedup, true);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) {
      json::Object payload;
      payload.emplace("ip", json::Value("10.0.0." + std::to_string(i)));
      auto id = co_await store.enqueue(QueueKind::Dedup, json::Value(std::move(payload)), std::nullopt);
      // Enqueue may return no id. The -1 keeps the vector at three entries, so ids[0] and ids[1]
      // stay valid to index, and a missing job shows up later as a failed request.
      ids.push_back(id.value_or(-1));
    }
    co_return ids;
  });
}

class ConfigApiBinary : public ::testing::TestWithParam<db::Backend> {};

// The steps build on each other: the counts follow from the three seeded jobs and the earlier
// requests, and the journal is read last because it must already hold the writes made before it.
TEST_P(ConfigApiBinary, SettingsAndQueuesAnswerAndAreJournalled) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  // For SQLite the scheme is cut off, since the storage section takes a plain path:
  // "sqlite:/tmp/a.db" becomes "/tmp/a.db".
  const std::string storage = GetParam() == db::Backend::Sqlite
                                  ? sqlite_storage(url.substr(std::string("sqlite:").size()))
                                  : testing::postgres_storage(url);
  const auto ids = seed_paused_jobs(io, url);
  // A secret-box key, so provider secrets can be stored.
  const AgentOptions options{storage, {{"CORVANTIS_SECRET_KEY", "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE="}}};
  RunningAgent agent(run_dir("settings"), options);
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  // Stops here when sign-in failed, because each request below would otherwise fail for the same
  // reason and hide the cause.
  ASSERT_EQ(token.size(), 64u) << agent.err();
  const auto ask = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
    return agent.request(method, path, token, body);
  };

  // Fresh documents, byte for byte.
  EXPECT_EQ(body_of(ask("GET", "/api/settings/ping")), R"({"timeout_ms":2000,"retries":1})");
  EXPECT_EQ(body_of(ask("GET", "/api/settings/notifications")),
            R"({"smtp_host":null,"smtp_port":587,"smtp_username":null,"smtp_password":null,"smtp_from_address":null,)"
            R"("telegram_bot_token":null})");
  EXPECT_EQ(body_of(ask("GET", "/api/settings/config-backup")),
            R"({"enabled":false,"schedule":null,"timeout_secs":30,"max_size_bytes":1048576,"retention_secs":2592000})");

  // The loop periods were seeded from the file at start, so even the first write has details.
  EXPECT_EQ(status_of(ask("PUT", "/api/settings/poll-intervals", R"({"reachability_secs":2})")), "HTTP/1.1 204 No Content");
  // The write named one period only; its neighbours keep 3600, which shows that a partial body is
  // merged into the stored document rather than replacing it.
  EXPECT_THAT(body_of(ask("GET", "/api/settings/poll-intervals")),
              HasSubstr(R"("metric_history_cleanup_secs":3600,"reachability_secs":2,"alert_cleanup_secs":3600,)"));
  // Zero is refused rather than read as "keep for ever"; null is the value for no limit. This
  // refused write is also the one the journal must not contain at the end.
  EXPECT_EQ(body_of(ask("PUT", "/api/settings/log-retention", R"({"retention_secs":0})")),
            "retention_secs must be greater than zero or null");
  EXPECT_EQ(status_of(ask("PUT", "/api/settings/config-backup", R"({"schedule":{"interval_secs":59}})")),
            "HTTP/1.1 400 Bad Request");

  // Secrets: masked, kept when left blank for the same server, dropped for another.
  EXPECT_EQ(status_of(ask("PUT", "/api/settings/notifications",
                          R"({"smtp_host":"mail.example","smtp_password":"pw","telegram_bot_token":"tok"})")),
            "HTTP/1.1 204 No Content");
  // A stored secret reads back as an empty string and an unset one as null, so a client can tell
  // them apart without seeing the value. The username was never set and stays null.
  const std::string masked = body_of(ask("GET", "/api/settings/notifications"));
  EXPECT_EQ(masked, R"({"smtp_host":"mail.example","smtp_port":587,"smtp_username":null,"smtp_password":"",)"
                    R"("smtp_from_address":null,"telegram_bot_token":""})");
  // Sends the masked document back unchanged, as a settings form would. If blank secrets overwrote
  // the stored ones, the next read would differ from this one.
  ask("PUT", "/api/settings/notifications", masked);
  EXPECT_EQ(body_of(ask("GET", "/api/settings/notifications")), masked);
  // The host is the same but the port goes from 587 to 465, which already counts as another
  // server, so the password becomes null. The bot token is left out of the body too, yet it
  // survives because it is not tied to the mail server.
  ask("PUT", "/api/settings/notifications", R"({"smtp_host":"mail.example","smtp_port":465})");
  EXPECT_EQ(body_of(ask("GET", "/api/settings/notifications")),
            R"({"smtp_host":"mail.example","smtp_port":465,"smtp_username":null,"smtp_password":null,)"
            R"("smtp_from_address":null,"telegram_bot_token":""})");

  // The queue: paused, with its three pending jobs.
  EXPECT_THAT(body_of(ask("GET", "/api/queues")),
              HasSubstr(R"({"queue":"dedup","stats":{"pending":3,"in_progress":0,"failed":0,"paused":0,"queue_paused":true}})"));
  EXPECT_THAT(body_of(ask("GET", "/api/queues/dedup/jobs?sort_by=id&sort_dir=asc")), HasSubstr(R"("total":3})"));
  const std::string first = std::to_string(ids[0]), second = std::to_string(ids[1]);
  // Pausing one job is separate from pausing the queue. The job is still counted as pending, so
  // the numbers become pending 3 and paused 1, not 2 and 1.
  EXPECT_EQ(status_of(ask("POST", "/api/queues/dedup/jobs/" + first + "/pause")), "HTTP/1.1 204 No Content");
  EXPECT_THAT(body_of(ask("GET", "/api/queues")), HasSubstr(R"("dedup","stats":{"pending":3,"in_progress":0,"failed":0,"paused":1,)"));
  // The path names snmp_poll although the job was queued under dedup. The job is found by its id
  // all the same, and the journal entry checked below takes the kind from the path.
  EXPECT_EQ(status_of(ask("POST", "/api/queues/snmp_poll/jobs/" + first + "/resume")), "HTTP/1.1 204 No Content");
  EXPECT_EQ(status_of(ask("DELETE", "/api/queues/dedup/jobs/" + second)), "HTTP/1.1 204 No Content");
  // Repeating the delete shows that the first one really removed the row.
  EXPECT_EQ(body_of(ask("DELETE", "/api/queues/dedup/jobs/" + second)), "no such job");
  EXPECT_EQ(body_of(ask("DELETE", "/api/queues/operator_action/jobs")), "use device action endpoints for operator jobs");
  // Three jobs were seeded and one was deleted above, so two are left. The resumed job is among
  // them.
  EXPECT_EQ(body_of(ask("DELETE", "/api/queues/dedup/jobs?state=pending")), R"({"deleted":2})");
  // The queue is released only after it has been emptied, so no worker can pick up a seeded job
  // and disturb the counts.
  EXPECT_EQ(status_of(ask("PUT", "/api/queues/dedup/paused", R"({"paused":false})")), "HTTP/1.1 204 No Content");
  const auto workers = ask("GET", "/api/workers");
  EXPECT_EQ(status_of(workers), "HTTP/1.1 200 OK");
  // Checks just that the body opens as an array; which workers are listed is left open.
  EXPECT_EQ(body_of(workers).rfind('[', 0), 0u) << workers;

  // The larger page keeps the earliest writes of this test on the same page as the latest.
  const std::string journal = body_of(ask("GET", "/api/journal?page_size=100"));
  // Queue entries carry the route pattern as their path, and the actual kind and id go into the
  // object, such as "dedup #7". Settings entries list only changed fields with new and old values:
  // the last one shows the port but says nothing of the dropped password.
  for (const std::string& expected : {
           std::string(R"("action":"Изменены каденсы фоновых циклов","method":"PUT","path":"/api/settings/poll-intervals",)"
                       R"("object":null,"details":{"reachability_secs":{"new":2,"old":60}})"),
           std::string(R"("action":"Приостановлена задача","method":"POST","path":"/api/queues/:kind/jobs/:id/pause",)"
                       R"("object":"dedup #)") + first + R"(","details":null)",
           std::string(R"("action":"Возобновлена задача","method":"POST","path":"/api/queues/:kind/jobs/:id/resume",)"
                       R"("object":"snmp_poll #)") + first + R"(","details":null)",
           std::string(R"("action":"Удалена задача очереди","method":"DELETE","path":"/api/queues/:kind/jobs/:id",)"
                       R"("object":"dedup #)") + second + R"(","details":null)",
           std::string(R"("action":"Очищена очередь","method":"DELETE","path":"/api/queues/:kind/jobs","object":"dedup",)"
                       R"("details":{"deleted":2,"state":"pending"})"),
           std::string(R"("action":"Изменена пауза очереди","method":"PUT","path":"/api/queues/:kind/paused",)"
                       R"("object":"dedup","details":{"paused":false})"),
           std::string(R"("action":"Изменена конфигурация провайдера нотификаций","method":"PUT",)"
                       R"("path":"/api/settings/notifications","object":null,"details":{"smtp_port":{"new":465,"old":587}})"),
       })
    EXPECT_THAT(journal, HasSubstr(expected));
  // Refused writes and reads are not journalled.
  EXPECT_THAT(journal, ::testing::Not(HasSubstr("/api/settings/log-retention")));
  // Many reads were made above with the same token, so a journalled GET would appear here.
  EXPECT_THAT(journal, ::testing::Not(HasSubstr("\"method\":\"GET\"")));
}

INSTANTIATE_TEST_SUITE_P(Backends, ConfigApiBinary, ::testing::Values(db::Backend::Postgres, db::Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky: a
// regular file with st_mode 0100600 gives 0600.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ConfigApiBinaryStorage, AStoragePutTakesEffectAtTheNextStart) {
  db::testing::TempDir dir;
  const auto file = dir.path / "corvantis.toml";
  // Chosen up front because the address is written into the test's own configuration file, and
  // both runs must listen on the same port.
  const int port = testing::free_port();
  // The comments, spacing and sections around the storage part are there to be compared byte for
  // byte after the agent rewrites the file.
  const std::string head = "# operator's notes stay\n[server]\naddr = \"127.0.0.1:" + std::to_string(port) +
                           "\"   # loopback\n\n[logging]\nfile = \"\"\n\n";
  const std::string tail = "\n[reclaim]\n# how stale a lease may get\nstale_after_secs = 300\n";
  // The temporary stream is closed at the end of this statement, so the whole text is on disk
  // before the agent reads it.
  std::ofstream(file) << head << sqlite_storage(dir.path / "first.db") << tail;
  // Both runs share these options, so the second one starts from whatever the first left in the
  // file.
  const AgentOptions options{"", {{"CONFIG_FILE", file.string()}}, {}, port};

  {
    // The block ends this agent's lifetime before the second one needs the same port and file.
    RunningAgent agent(run_dir("storage-first"), options);
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    const std::string token = admin_token(agent);
    ASSERT_EQ(token.size(), 64u) << agent.err();
    // A marker in the first database: 5 instead of the default 1 tells later which database the
    // process is reading.
    ASSERT_EQ(status_of(agent.request("PUT", "/api/settings/ping", token, R"({"retries":5})")), "HTTP/1.1 204 No Content");

    // The list is sent whole, so the database in use is repeated next to the new one and stays the
    // default.
    const auto added = agent.request(
        "PUT", "/api/settings/databases", token,
        R"({"databases":[{"name":"main","kind":"sqlite","file_path":")" + (dir.path / "first.db").string() +
            R"("},{"name":"second","kind":"sqlite","file_path":")" + (dir.path / "second.db").string() +
            R"("}],"default_database":"main"})");
    EXPECT_EQ(body_of(added), R"({"needs_restart":true})") << added;
    EXPECT_EQ(mode_of(file), 0600u);
    // Kept for two purposes: to check that the text around the storage section survived, and to
    // compare with the file after the refused write below.
    const std::string with_two = testing::slurp(file);
    EXPECT_EQ(with_two.rfind(head, 0), 0u) << with_two;
    EXPECT_TRUE(with_two.ends_with(tail)) << with_two;

    // No database has this name. The result is validated before anything is written, so the file
    // must stay exactly as it was.
    const auto refused = agent.request("PUT", "/api/settings/routing", token, R"({"settings":"nowhere"})");
    EXPECT_EQ(status_of(refused), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body_of(refused), "the resulting config would be invalid");
    EXPECT_EQ(testing::slurp(file), with_two);

    EXPECT_EQ(body_of(agent.request("PUT", "/api/settings/routing", token, R"({"settings":"second"})")),
              R"({"needs_restart":true})");
    // Routing is answered with the new value at once, while the ping settings below still come
    // from the first database, where retries is 5.
    EXPECT_THAT(body_of(agent.request("GET", "/api/settings/routing", token, "")), HasSubstr(R"({"settings":"second",)"));
    // The running process keeps its databases until it starts again.
    EXPECT_EQ(body_of(agent.request("GET", "/api/settings/ping", token, "")), R"({"timeout_ms":2000,"retries":5})");
    const std::string journal = body_of(agent.request("GET", "/api/journal", token, ""));
    EXPECT_THAT(journal, HasSubstr(R"("action":"Изменена маршрутизация доменов по БД","method":"PUT",)"
                                   R"("path":"/api/settings/routing","object":null,"details":{"settings":{"new":"second","old":null}})"));
    // Unlike the routing entry, this one carries no details: the list of connections is not copied
    // into the journal.
    EXPECT_THAT(journal, HasSubstr(R"("action":"Изменён список подключений к БД","method":"PUT",)"
                                   R"("path":"/api/settings/databases","object":null,"details":null)"));

    const auto restart = agent.request("POST", "/api/system/restart", token, "");
    EXPECT_EQ(status_of(restart), "HTTP/1.1 202 Accepted");
    // The request is accepted first and the process then ends with code 0. Nothing brings it back
    // here; the test starts the next one itself.
    EXPECT_EQ(agent.wait_exit(), 0);
  }
  {
    RunningAgent agent(run_dir("storage-second"), options);
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    // The settings now live in the second database: a fresh administrator and fresh documents.
    EXPECT_THAT(agent.out(), HasSubstr("created the provisioned first-run administrator"));
    const std::string token = admin_token(agent);
    ASSERT_EQ(token.size(), 64u) << agent.err();
    // Retries is back at 1 because the 5 was written to the first database, which settings are no
    // longer routed to.
    EXPECT_EQ(body_of(agent.request("GET", "/api/settings/ping", token, "")), R"({"timeout_ms":2000,"retries":1})");
    EXPECT_THAT(body_of(agent.request("GET", "/api/settings/databases", token, "")), HasSubstr(R"("name":"second")"));
    EXPECT_TRUE(std::filesystem::exists(dir.path / "second.db"));
  }
}

}  // namespace config_api_test
}  // namespace corvantis::agent
