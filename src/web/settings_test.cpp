// The settings document endpoints through the route table, on a real settings store of each
// database.
#include <gtest/gtest.h>

#include "config_store/settings_store.hpp"
#include "core/secret_testing.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"
#include "web/api_test_support.hpp"

namespace corvantis::web {
namespace settings_test {

using db::Backend;
using http::Status;
using http::Verb;
using testing::call;
using testing::details_text;

// Everything one test needs: a migrated database, a store over it and a router over that store.
// Members are destroyed in reverse order, so the router and the store go before the database they
// work on, and the io_context goes last; keep that order when adding a member.
struct SettingsApi {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  std::optional<db::Database> database;
  std::shared_ptr<config_store::SqlSettingsStore> store;
  http::Router router;

  // Connecting and migrating are coroutines, so they run inside the body and the database sits in
  // an optional until they finish. The default cipher lets the store seal secrets; a null handle
  // would give a store that refuses new ones.
  explicit SettingsApi(const std::string& url, secret::CipherHandle cipher = secret::testing::key(1)) {
    db::testing::run(io, [&]() -> db::awaitable<void> {
      // The connection stays a local until the migrations have run, so the member does not get a
      // database without its tables.
      auto db = co_await db::connect(url, db::testing::quiet());
      co_await migration::run_pending(db);
      database.emplace(std::move(db));
    });
    // Dereferencing the optional relies on the run above having completed and filled it, so this
    // cannot move ahead of it.
    store = config_store::SqlSettingsStore::create(*database, std::move(cipher));
    router = with_store(store);
  }

  // The same routes over another store of the same database (another secret-box key).
  http::Router with_store(config_store::SettingsStoreHandle other) {
    // The settings store is the one thing set in this state, so requests made through the router
    // should stay under /api/settings/.
    AppState state;
    state.settings = std::move(other);
    return api_router(state, testing::open_gates());
  }

  // Callers pass the last part of the path, so get("ping") requests /api/settings/ping.
  http::Response get(const std::string& path) { return call(io, router, Verb::get, "/api/settings/" + path); }
  http::Response put(const std::string& path, const std::string& body) {
    return call(io, router, Verb::put, "/api/settings/" + path, body);
  }
  // Reads through the store instead of the route, so a test sees the opened secret where a GET
  // answers "". A missing document comes back as a default-constructed config, so it looks the
  // same as a stored one without secrets.
  config_store::NotificationProviderConfig stored_notifications() {
    return db::testing::run(io, [&]() -> db::awaitable<config_store::NotificationProviderConfig> {
      auto doc = co_await store->get_notification_provider();
      co_return doc.value_or(config_store::NotificationProviderConfig{});
    });
  }
  // Works like stored_notifications: it shows the opened keys that the endpoint masks, and a
  // missing document reads as the default config.
  AiAssistantProviderConfig stored_assistant() {
    return db::testing::run(io, [&]() -> db::awaitable<AiAssistantProviderConfig> {
      auto doc = co_await store->get_ai_assistant_provider();
      co_return doc.value_or(AiAssistantProviderConfig{});
    });
  }
};

// The parameter picks the database, so a TEST_P body here runs once per backend and its expected
// text must hold on all three.
class SettingsEndpoints : public ::testing::TestWithParam<Backend> {};

// A macro and not a function, because the URL macro declares `url_` in the test's own scope and
// GetParam() belongs to the running test. `url_io_` comes before `api` and therefore outlives it.
// The fixed names allow one use per scope.
#define SETTINGS_API(api)                                   \
  boost::asio::io_context url_io_;                          \
  CORVANTIS_FRESH_DATABASE_URL(url_io_, GetParam(), url_); \
  SettingsApi api(url_)

// Bodies are compared as whole text, so the order of the keys is checked along with the values:
// adding, renaming or reordering a field of a settings document breaks its row here. In the
// retention rows null is the default, while dead-device-retention defaults to 0.
TEST_P(SettingsEndpoints, AFreshDatabaseAnswersEveryDocumentsDefaults) {
  SETTINGS_API(api);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ping", R"({"timeout_ms":2000,"retries":1})"},
      {"poll-intervals",
       R"({"identity_secs":300,"metric_secs":15,"profiles_reload_secs":5,"discovery_schedule_check_secs":30,)"
       R"("metric_history_cleanup_secs":3600,"reachability_secs":60,"alert_cleanup_secs":3600,)"
       R"("dead_device_cleanup_secs":3600,"group_alert_sweep_secs":30,"logs_cleanup_secs":3600,)"
       R"("journal_cleanup_secs":3600,"trap_ttl_sweep_secs":60,"syslog_ttl_sweep_secs":60,"service_check_secs":60})"},
      {"log-retention", R"({"retention_secs":null})"},
      {"alert-retention", R"({"retention_secs":null})"},
      {"journal-retention", R"({"retention_secs":null})"},
      {"dead-device-retention", R"({"unreachable_for_secs":0})"},
      {"config-backup",
       R"({"enabled":false,"schedule":null,"timeout_secs":30,"max_size_bytes":1048576,"retention_secs":2592000})"},
      {"ai-assistant",
       R"({"enabled":false,"provider":"gigachat","client_id":"","client_secret":null,"client_scope":"GIGACHAT_API_PERS",)"
       R"("openrouter_api_key":null,"openrouter_model":"","self_hosted_base_url":"","self_hosted_api_key":null,)"
       R"("self_hosted_model":""})"},
      {"notifications",
       R"({"smtp_host":null,"smtp_port":587,"smtp_username":null,"smtp_password":null,"smtp_from_address":null,)"
       R"("telegram_bot_token":null})"},
  };
  // The path is added to the failure messages because the nine documents share these three checks.
  for (const auto& [path, body] : cases) {
    const auto answer = api.get(path);
    EXPECT_EQ(answer.status(), Status::ok) << path;
    EXPECT_EQ(answer.header("content-type"), "application/json") << path;
    EXPECT_EQ(answer.body(), body) << path;
  }
}

// One write after another on the same database: the answer, the journal details and what a
// GET reads afterwards ("" when not checked).
struct WriteCase {
  std::string path;
  std::string body;
  Status status;
  std::string answer;   // the whole body of the answer
  // An empty string skips the check, unlike "-", which demands that there are no details. The last
  // two config-backup rows use the empty form.
  std::string details;  // "-" for none
  std::string after;    // GET of the path afterwards; "" to skip
};

// The rows share one database and run in order, so each depends on the writes above it. For ping,
// {"retries":3} stores 2000 and 3, the next write of 0 and 0 reports both changes, and repeating
// it reports "-". For poll-intervals, the second body leaves out reachability_secs, which
// therefore goes from 2 back to 60 and appears in the details beside metric_secs.
TEST_P(SettingsEndpoints, WritesReplaceWholeDocumentsAfterTheirChecks) {
  SETTINGS_API(api);
  // Used twice: after the first refused backup write, to show that nothing was stored, and after
  // the final "{}", to show that an empty body resets the document.
  const std::string backup_defaults =
      R"({"enabled":false,"schedule":null,"timeout_secs":30,"max_size_bytes":1048576,"retention_secs":2592000})";
  // The backup rows sit on both sides of the limits: a timeout of 600 passes and 601 fails, a size
  // of 16777216 passes and 16777217 fails, retention passes at 60 and 31536000 and fails at 59 and
  // 31536001, and an interval passes at 60 and fails at 59. The first backup row breaks two rules
  // at once, and its message shows that the limits are checked before the interval.
  const std::vector<WriteCase> cases = {
      // A missing key takes the document's default, whatever was stored; the first write of a
      // document has nothing to compare against.
      {"ping", R"({"retries":3})", Status::no_content, "", "-", R"({"timeout_ms":2000,"retries":3})"},
      {"ping", R"({"timeout_ms":0,"retries":0})", Status::no_content, "",
       R"({"retries":{"new":0,"old":3},"timeout_ms":{"new":0,"old":2000}})", R"({"timeout_ms":0,"retries":0})"},
      {"ping", R"({"timeout_ms":0,"retries":0})", Status::no_content, "", "-", ""},
      {"poll-intervals", R"({"reachability_secs":2})", Status::no_content, "", "-", ""},
      {"poll-intervals", R"({"metric_secs":20})", Status::no_content, "",
       R"({"metric_secs":{"new":20,"old":15},"reachability_secs":{"new":60,"old":2}})", ""},
      {"log-retention", R"({"retention_secs":0})", Status::bad_request,
       "retention_secs must be greater than zero or null", "-", R"({"retention_secs":null})"},
      {"log-retention", R"({"retention_secs":86400})", Status::no_content, "", "-", R"({"retention_secs":86400})"},
      {"log-retention", "{}", Status::no_content, "", R"({"retention_secs":{"new":null,"old":86400}})",
       R"({"retention_secs":null})"},
      {"alert-retention", R"({"retention_secs":0})", Status::bad_request,
       "retention_secs must be greater than zero or null", "-", R"({"retention_secs":null})"},
      {"alert-retention", R"({"retention_secs":null})", Status::no_content, "", "-", R"({"retention_secs":null})"},
      {"journal-retention", R"({"retention_secs":0})", Status::bad_request,
       "retention_secs must be greater than zero or null", "-", ""},
      {"journal-retention", R"({"retention_secs":7})", Status::no_content, "", "-", R"({"retention_secs":7})"},
      {"dead-device-retention", R"({"unreachable_for_secs":0})", Status::no_content, "", "-",
       R"({"unreachable_for_secs":0})"},
      // Backup limits, then the interval rule.
      {"config-backup", R"({"timeout_secs":0,"schedule":{"interval_secs":10}})", Status::bad_request,
       "invalid backup limits", "-", backup_defaults},
      {"config-backup", R"({"timeout_secs":601})", Status::bad_request, "invalid backup limits", "-", ""},
      {"config-backup", R"({"max_size_bytes":0})", Status::bad_request, "invalid backup limits", "-", ""},
      {"config-backup", R"({"max_size_bytes":16777217})", Status::bad_request, "invalid backup limits", "-", ""},
      {"config-backup", R"({"retention_secs":59})", Status::bad_request, "invalid backup limits", "-", ""},
      {"config-backup", R"({"retention_secs":31536001})", Status::bad_request, "invalid backup limits", "-", ""},
      {"config-backup", R"({"schedule":{"interval_secs":59}})", Status::bad_request,
       "periodic backup interval must be at least 60 seconds", "-", ""},
      {"config-backup",
       R"({"enabled":true,"timeout_secs":600,"max_size_bytes":16777216,"retention_secs":60,"schedule":{"interval_secs":60}})",
       Status::no_content, "", "-",
       R"({"enabled":true,"schedule":{"interval_secs":60},"timeout_secs":600,"max_size_bytes":16777216,"retention_secs":60})"},
      {"config-backup", R"({"retention_secs":31536000,"schedule":{"months":[],"days_of_month":[],"time":"02:00"}})",
       Status::no_content, "", "",
       R"({"enabled":false,"schedule":{"months":[],"days_of_month":[],"time":"02:00:00"},"timeout_secs":30,)"
       R"("max_size_bytes":1048576,"retention_secs":31536000})"},
      {"config-backup", "{}", Status::no_content, "", "", backup_defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const auto answer = api.put(c.path, c.body);
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_EQ(answer.body(), c.answer);
    // Details list their fields alphabetically, whatever the order in the document, so ping
    // reports retries before timeout_ms although a GET answers them the other way round.
    if (!c.details.empty()) {
      EXPECT_EQ(details_text(answer), c.details);
    }
    // A journal entry may be present, as it carries the details, but it must not name an object.
    // The first operand keeps an answer without an entry from being dereferenced.
    EXPECT_FALSE(answer.journal() && answer.journal()->object);
    if (!c.after.empty()) {
      EXPECT_EQ(api.get(c.path).body(), c.after);
    }
  }
}

// Separates the stages of reading a body: a wrong content type gives 415, text that is not JSON
// gives 400, and JSON that does not fit the document gives 422. The last group holds a port of
// 70000, above the 65535 a port can reach, a negative and a fractional number of seconds, and a
// repeated key.
TEST_P(SettingsEndpoints, BodiesAreRefusedByTheReaderBeforeAnyCheck) {
  SETTINGS_API(api);
  struct Case {
    std::string path, body, content_type;
    Status status;
    // An empty string accepts whatever text the answer has, which leaves the status and the
    // missing journal entry as the checks of that row.
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {"ping", "{}", "text/plain", Status::unsupported_media_type, "Expected request with `Content-Type: application/json`"},
      {"ping", "{", "application/json", Status::bad_request, ""},
      {"notifications", R"({"smtp_port":70000})", "application/json", Status::unprocessable_entity, ""},
      {"journal-retention", R"({"retention_secs":-5})", "application/json", Status::unprocessable_entity, ""},
      {"journal-retention", R"({"retention_secs":1.5})", "application/json", Status::unprocessable_entity, ""},
      {"ping", R"({"retries":1,"retries":2})", "application/json", Status::unprocessable_entity, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const auto answer = call(api.io, api.router, Verb::put, "/api/settings/" + c.path, c.body, c.content_type);
    EXPECT_EQ(answer.status(), c.status);
    // rfind with position 0 can match at the very start and nowhere else, so it gives 0 for a
    // matching prefix and npos otherwise.
    EXPECT_EQ(std::string(answer.body()).rfind(c.starts_with, 0), 0u) << answer.body();
    EXPECT_FALSE(answer.journal().has_value());
  }
  // The JSON itself is valid and trailing spaces are allowed, so size is the sole reason to refuse
  // it: 13 bytes of object plus kBodyLimit spaces is 13 bytes over the limit.
  const auto big = api.put("ping", R"({"retries":1})" + std::string(http::kBodyLimit, ' '));
  EXPECT_EQ(big.status(), Status::payload_too_large);
  // Nothing was stored by any of them.
  EXPECT_EQ(api.get("ping").body(), R"({"timeout_ms":2000,"retries":1})");
}

// A stored value that no longer reads (an older or hand-edited form) reads as the defaults and
// is replaced whole by the next write, which the journal shows against the value it replaced;
// a provider document's blank secrets then have nothing to keep.
TEST_P(SettingsEndpoints, AStoredDocumentThatNoLongerReadsGivesDefaultsAndIsReplacedByAWrite) {
  SETTINGS_API(api);
  // Writes straight to the store under the document's key, past the reader and the checks of the
  // PUT handler, which would refuse these shapes. The text must still parse as JSON, since the
  // result is dereferenced.
  auto store_raw = [&](const char* key, const char* text) {
    db::testing::run(api.io, [&]() -> db::awaitable<void> {
      auto value = json::parse(text);
      co_await api.store->put_document(key, *value);
    });
  };
  // Returns the document as it is stored, without defaults or masking, or "-" when there is none.
  // A GET could not show this difference, because it answers defaults for a document it cannot
  // read.
  auto stored_raw = [&](const char* key) {
    const auto stored = db::testing::run(api.io, [&]() -> db::awaitable<std::optional<json::Value>> {
      co_return co_await api.store->get_document(key);
    });
    return stored ? json::write(*stored) : std::string("-");
  };

  store_raw("ping_config", R"({"timeout_ms":"soon","retries":1})");
  EXPECT_EQ(api.get("ping").body(), R"({"timeout_ms":2000,"retries":1})");
  const auto ping = api.put("ping", R"({"retries":2})");
  EXPECT_EQ(ping.status(), Status::no_content);
  // The old side comes from the raw stored value, not from the defaults a GET shows: timeout_ms is
  // reported as "soon" to 2000, although the GET before the write already answered 2000.
  EXPECT_EQ(details_text(ping), R"({"retries":{"new":2,"old":1},"timeout_ms":{"new":2000,"old":"soon"}})");
  EXPECT_EQ(stored_raw("ping_config"), R"({"retries":2,"timeout_ms":2000})");
  EXPECT_EQ(api.get("ping").body(), R"({"timeout_ms":2000,"retries":2})");

  // The port is text, so the document as a whole does not read, and its two secrets are out of
  // reach with it. Blank secrets in the next write then end up absent instead of kept.
  store_raw("notification_provider", R"({"smtp_host":"mail.example","smtp_port":"submission",)"
                                     R"("smtp_password":"sealed-elsewhere","telegram_bot_token":"sealed-too"})");
  const auto provider = api.put("notifications", R"({"smtp_host":"mail.example","smtp_port":25,)"
                                                 R"("smtp_password":"","telegram_bot_token":null})");
  EXPECT_EQ(provider.status(), Status::no_content);
  // The host is equal on both sides and drops out of the diff. The two lost secrets are not
  // mentioned either, so the port is the one change shown.
  EXPECT_EQ(details_text(provider), R"({"smtp_port":{"new":25,"old":"submission"}})");
  EXPECT_EQ(api.stored_notifications().smtp_password, std::nullopt);
  EXPECT_EQ(api.stored_notifications().telegram_bot_token, std::nullopt);
  EXPECT_EQ(api.get("notifications").body(),
            R"({"smtp_host":"mail.example","smtp_port":25,"smtp_username":null,"smtp_password":null,)"
            R"("smtp_from_address":null,"telegram_bot_token":null})");
}

// Stored text that is not JSON at all (only SQLite's text column can hold it) reads as the
// defaults and is replaced by the next write like a document of the wrong shape.
TEST(SettingsEndpointsOnSqlite, StoredTextThatIsNotJsonIsReplacedByAWrite) {
  // Declared before `api`, so the folder is removed after the connection to the file in it has
  // been closed.
  db::testing::TempDir dir;
  SettingsApi api("sqlite:" + (dir.path / "settings.db").string());
  struct Case {
    std::string key, path, defaults, body, answered;
  };
  const std::vector<Case> cases = {
      {"ping_config", "ping", R"({"timeout_ms":2000,"retries":1})", R"({"retries":2})",
       R"({"timeout_ms":2000,"retries":2})"},
      {"notification_provider", "notifications",
       R"({"smtp_host":null,"smtp_port":587,"smtp_username":null,"smtp_password":null,"smtp_from_address":null,)"
       R"("telegram_bot_token":null})",
       R"({"smtp_host":"mail.example","smtp_port":25,"smtp_password":"pw"})",
       R"({"smtp_host":"mail.example","smtp_port":25,"smtp_username":null,"smtp_password":"",)"
       R"("smtp_from_address":null,"telegram_bot_token":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    db::testing::run(api.io, [&]() -> db::awaitable<void> {
      // This creates the row that the UPDATE below changes; without it the statement would match
      // nothing and the test would see a document that was never stored.
      json::Value empty = json::Value(json::Object());
      co_await api.store->put_document(c.key, std::move(empty));
      // The unclosed array cannot be expressed as a json::Value, so it has to go in by SQL and not
      // through put_document. The column name is quoted because KEY is an SQL keyword.
      db::Statement not_json("UPDATE settings SET value = '[1,2' WHERE \"key\" = '" + c.key + "'");
      co_await api.database->execute(std::move(not_json));
    });
    // Reading comes before writing: once the PUT has replaced the broken text, the fallback to the
    // defaults can no longer be observed.
    EXPECT_EQ(api.get(c.path).body(), c.defaults);
    const auto written = api.put(c.path, c.body);
    EXPECT_EQ(written.status(), Status::no_content) << written.body();
    EXPECT_EQ(api.get(c.path).body(), c.answered);
  }
  // The GET answered "" for the password, which proves that one is set but not which. This reads
  // the value itself, still there from the last case.
  EXPECT_EQ(api.stored_notifications().smtp_password, "pw");
}

TEST_P(SettingsEndpoints, NotificationSecretsAreMaskedTrimmedAndKeptOnlyForTheSameServer) {
  SETTINGS_API(api);
  // The padded values show trimming: " pw " is stored as "pw", and the host and username lose
  // their spaces as well. As the first write of the document, it has nothing to compare against
  // and gives no details.
  const auto first = api.put("notifications", R"({"smtp_host":" mail.example ","smtp_port":25,"smtp_username":" ops ",)"
                                              R"("smtp_password":" pw ","telegram_bot_token":"tok"})");
  EXPECT_EQ(first.status(), Status::no_content);
  EXPECT_EQ(details_text(first), "-");
  // In an answer, "" stands for a secret that is set and null for one that is not. The same text
  // serves as the next request, where "" means keep.
  const std::string shown = R"({"smtp_host":"mail.example","smtp_port":25,"smtp_username":"ops","smtp_password":"",)"
                            R"("smtp_from_address":null,"telegram_bot_token":""})";
  EXPECT_EQ(api.get("notifications").body(), shown);
  EXPECT_EQ(api.stored_notifications().smtp_password, "pw");

  // The answer sent back unchanged keeps both secrets and changes nothing.
  const auto echo = api.put("notifications", shown);
  EXPECT_EQ(echo.status(), Status::no_content);
  EXPECT_EQ(details_text(echo), "-");
  EXPECT_EQ(api.stored_notifications().smtp_password, "pw");
  EXPECT_EQ(api.stored_notifications().telegram_bot_token, "tok");

  // Blanks keep them too; the secrets never show in the details.
  const auto blank = api.put("notifications", R"({"smtp_host":"mail.example","smtp_port":25,"smtp_password":"   ",)"
                                              R"("smtp_from_address":"noc@example"})");
  // The body leaves out both the bot token and the username. The token is a secret and is kept,
  // while the username is an ordinary field and falls back to null, which the details report.
  EXPECT_EQ(details_text(blank),
            R"({"smtp_from_address":{"new":"noc@example","old":null},"smtp_username":{"new":null,"old":"ops"}})");
  EXPECT_EQ(api.stored_notifications().smtp_password, "pw");

  // Another port is another destination: the password is not sent there; the bot token
  // always goes to the same service and stays.
  const auto moved = api.put("notifications", R"({"smtp_host":"mail.example","smtp_port":465})");
  EXPECT_EQ(moved.status(), Status::no_content);
  // The dropped password is not listed here; the changed port is the visible sign of it.
  EXPECT_EQ(details_text(moved),
            R"({"smtp_from_address":{"new":null,"old":"noc@example"},"smtp_port":{"new":465,"old":25}})");
  EXPECT_EQ(api.stored_notifications().smtp_password, std::nullopt);
  EXPECT_EQ(api.stored_notifications().telegram_bot_token, "tok");

  // First a password is stored for the new port, so that there is one to lose. Then the host alone
  // changes with no password in the body, which shows that the host is part of the destination as
  // much as the port.
  const auto given = api.put("notifications", R"({"smtp_host":"mail.example","smtp_port":465,"smtp_password":"new"})");
  EXPECT_EQ(given.status(), Status::no_content);
  EXPECT_EQ(api.stored_notifications().smtp_password, "new");
  const auto rehosted = api.put("notifications", R"({"smtp_host":"other.example","smtp_port":465})");
  EXPECT_EQ(rehosted.status(), Status::no_content);
  EXPECT_EQ(api.stored_notifications().smtp_password, std::nullopt);
}

TEST_P(SettingsEndpoints, AssistantSecretsFollowTheirServices) {
  SETTINGS_API(api);
  ASSERT_EQ(api.put("ai-assistant", R"({"enabled":true,"provider":" openrouter ","openrouter_model":" m1 ",)"
                                    R"("openrouter_api_key":" k1 ","client_secret":"c1",)"
                                    R"("self_hosted_base_url":"http://llm.a","self_hosted_api_key":"s1"})")
                .status(),
            Status::no_content);
  // The provider keeps its surrounding spaces while the model and the keys are trimmed, so "
  // openrouter " comes back as it was sent but " m1 " comes back as "m1".
  EXPECT_EQ(api.get("ai-assistant").body(),
            R"({"enabled":true,"provider":" openrouter ","client_id":"","client_secret":"","client_scope":"GIGACHAT_API_PERS",)"
            R"("openrouter_api_key":"","openrouter_model":"m1","self_hosted_base_url":"http://llm.a",)"
            R"("self_hosted_api_key":"","self_hosted_model":""})");
  auto stored = api.stored_assistant();
  EXPECT_EQ(stored.openrouter_api_key, "k1");

  // A new self-hosted address drops the self-hosted key; the fixed services' keys stay.
  const auto moved = api.put("ai-assistant", R"({"self_hosted_base_url":"http://llm.b","client_secret":null})");
  EXPECT_EQ(moved.status(), Status::no_content);
  // The body names two fields, so the rest return to their defaults: enabled to false, the
  // provider to gigachat, the model to "". Secrets are the exception, with null or a missing key
  // meaning keep. The self-hosted key is dropped without appearing here.
  EXPECT_EQ(details_text(moved),
            R"({"enabled":{"new":false,"old":true},"openrouter_model":{"new":"","old":"m1"},)"
            R"("provider":{"new":"gigachat","old":" openrouter "},"self_hosted_base_url":{"new":"http://llm.b","old":"http://llm.a"}})");
  stored = api.stored_assistant();
  EXPECT_EQ(stored.client_secret, "c1");
  EXPECT_EQ(stored.openrouter_api_key, "k1");
  EXPECT_EQ(stored.self_hosted_api_key, std::nullopt);
  // Text that only looks masked is a new secret like any other.
  ASSERT_EQ(api.put("ai-assistant", R"({"client_secret":"<скрыто>"})").status(), Status::no_content);
  EXPECT_EQ(api.stored_assistant().client_secret, "<скрыто>");
}

// Two routers work on one database, one whose store has the key and one whose store has none.
// Writes go through the keyless one, and `stored_notifications` checks them with the key.
TEST_P(SettingsEndpoints, ASecretThisProcessCannotOpenSurvivesAWriteOfTheOtherFields) {
  SETTINGS_API(api);
  ASSERT_EQ(api.put("notifications", R"({"smtp_host":"mail.example","smtp_password":"pw","telegram_bot_token":"tok"})")
                .status(),
            Status::no_content);
  // The same database read without the key: the secrets read as absent.
  const auto keyless = api.with_store(config_store::SqlSettingsStore::create(*api.database, nullptr));
  EXPECT_EQ(call(api.io, keyless, Verb::get, "/api/settings/notifications").body(),
            R"({"smtp_host":"mail.example","smtp_port":587,"smtp_username":null,"smtp_password":null,)"
            R"("smtp_from_address":null,"telegram_bot_token":null})");
  // A write of another field keeps what is stored, sealed as it is.
  const auto edit = call(api.io, keyless, Verb::put, "/api/settings/notifications",
                         R"({"smtp_host":"mail.example","smtp_from_address":"noc@example"})");
  EXPECT_EQ(edit.status(), Status::no_content);
  // Opening the secrets with the key proves that the keyless write carried over the sealed values
  // themselves; had it stored what it could read, both would now be absent.
  auto stored = api.stored_notifications();
  EXPECT_EQ(stored.smtp_password, "pw");
  EXPECT_EQ(stored.telegram_bot_token, "tok");
  EXPECT_EQ(stored.smtp_from_address, "noc@example");
  // A new secret cannot be sealed without the key: the operator is told so, as for every
  // other credential, and nothing is written.
  const auto refused = call(api.io, keyless, Verb::put, "/api/settings/notifications",
                            R"({"smtp_host":"mail.example","smtp_password":"other"})");
  EXPECT_EQ(refused.status(), Status::bad_request);
  EXPECT_EQ(refused.body(), "these credentials require CORVANTIS_SECRET_KEY to be configured");
  // The refusal covers the request as a whole, so the old password still stands.
  EXPECT_EQ(api.stored_notifications().smtp_password, "pw");
  // A new destination still drops the password it cannot carry there.
  ASSERT_EQ(call(api.io, keyless, Verb::put, "/api/settings/notifications", R"({"smtp_host":"relay.example"})").status(),
            Status::no_content);
  // Dropping a password needs no key, unlike sealing one, so the move to another host succeeds and
  // the bot token stays.
  stored = api.stored_notifications();
  EXPECT_EQ(stored.smtp_password, std::nullopt);
  EXPECT_EQ(stored.telegram_bot_token, "tok");
}

// The lambda names each instance after its backend, so a failure says which database it came from.
// GoogleTest accepts letters, digits and underscores in such names.
INSTANTIATE_TEST_SUITE_P(Backends, SettingsEndpoints,
                         ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace settings_test
}  // namespace corvantis::web
