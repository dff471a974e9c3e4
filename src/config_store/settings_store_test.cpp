/*
 * Runs the SQL settings store against a fresh, migrated database on Postgres, MySQL and SQLite,
 * and the reads with defaults against a store whose reads throw. The database tests write through
 * the typed setters, or put raw JSON under a key, then compare what the typed reads answer with
 * the stored text and the captured log lines. Several stores with different keys, or none, share
 * one database to show what happens to sealed secrets when the key changes. The last two tests
 * need no database: one moves a hand-driven clock to check how warnings are spaced, the other
 * calls the sealing functions directly.
 */
#include "config_store/settings_store.hpp"

#include <gtest/gtest.h>

#include "config_store/stored_secrets.hpp"
#include "core/secret_testing.hpp"
#include "db/test_support.hpp"
#include "logging/capture.hpp"
#include "migration/migrator.hpp"

namespace corvantis::config_store {
namespace settings_store_test {

using db::Backend;
using db::testing::run;

using secret::testing::key;

using db::testing::quiet;

// The parameter is the database backend, so a TEST_P body must hold for each of the three listed
// in the instantiation below.
class SettingsStoreTest : public ::testing::TestWithParam<Backend> {};

// Raw stored text of a key, to check what reached the table.
db::awaitable<std::string> raw_value(db::Database& db, std::string_view k) {
  // The dialect quotes the names because `key` is a reserved word in MySQL and the quote character
  // differs between backends.
  const auto d = db.dialect();
  db::Statement st("SELECT " + d.quote("value") + " FROM " + d.quote("settings") + " WHERE " + d.quote("key") + " = ?");
  st.bind(std::string(k));
  auto row = co_await db.query_one(std::move(st));
  co_return row.get<db::Json>(std::size_t{0}).text;
}

// Goes through put_document rather than a typed setter, so the value can have a shape that no
// document would produce. The text must still be valid JSON: a bad literal throws here instead of
// passing for a refused document later.
db::awaitable<void> put_raw(db::Database& db, std::string_view k, std::string text) {
  SqlSettingsStore store(db, nullptr);
  auto v = json::parse(text);
  if (!v) throw Error("bad fixture");
  co_await store.put_document(std::string(k), *v);
}

// Each of the nine reads with defaults answers the document's defaults.
db::awaitable<void> expect_every_read_with_defaults_gives_the_defaults(SettingsStore& s) {
  // Awaited into named variables: g++ 12 mishandles temporaries inside co_await expressions.
  const PollIntervalsConfig default_poll;
  const PingConfig default_ping;
  const ConfigBackupSettings default_backup;
  const NotificationProviderConfig default_notify;
  const AiAssistantProviderConfig default_ai;
  auto poll = co_await s.poll_intervals();
  EXPECT_EQ(poll, default_poll);
  auto ping = co_await s.ping_config();
  EXPECT_EQ(ping, default_ping);
  auto dead = co_await s.dead_device_retention();
  // This retention is a plain number whose default is 0, while the three below are optionals whose
  // default is none.
  EXPECT_EQ(dead, 0u);
  auto logs = co_await s.log_retention();
  auto alerts = co_await s.alert_retention();
  auto journal = co_await s.journal_retention();
  // The optionals are tested for presence, not for their number, so a read answering 0 would fail
  // here too.
  EXPECT_FALSE(logs || alerts || journal);
  auto backup = co_await s.config_backup();
  EXPECT_EQ(backup, default_backup);
  auto notify = co_await s.notification_provider();
  EXPECT_EQ(notify, default_notify);
  auto ai = co_await s.ai_assistant_provider();
  EXPECT_EQ(ai, default_ai);
}

TEST_P(SettingsStoreTest, NeverWrittenReadsNoneAndDefaults) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    auto store = SqlSettingsStore::create(db, key(1));
    SettingsStore& s = *store;
    // Only the direct reads can tell a key never written from one holding the defaults. The trap
    // engine state has no read with defaults, so none is all it can answer here.
    EXPECT_FALSE((co_await s.get_ping_config()).has_value());
    EXPECT_FALSE((co_await s.get_trap_engine_state()).has_value());
    co_await expect_every_read_with_defaults_gives_the_defaults(s);
  });
}

TEST_P(SettingsStoreTest, WritesReplaceTheOneRowAndReadBack) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    // No cipher is needed, as none of the documents written in this test holds a secret.
    SqlSettingsStore s(db, nullptr);
    PollIntervalsConfig p;
    p.metric_secs = 20;
    co_await s.set_poll_intervals(p);
    // The second write under the same key must update the row, not add one: after writing 20 and
    // then 25 the table holds one row and the read gives 25.
    p.metric_secs = 25;
    co_await s.set_poll_intervals(p);
    auto count = co_await db.query_one("SELECT COUNT(*) FROM settings");
    EXPECT_EQ(count.get<std::int64_t>(std::size_t{0}), 1);
    EXPECT_EQ(co_await s.get_poll_intervals(), p);
    EXPECT_EQ((co_await s.poll_intervals()).metric_secs, 25u);

    // Three retentions with distinct contents, 86400, none and 7200, so a setter that used another
    // document's key would show up in the reads below.
    const LogRetentionConfig day{86400};
    const AlertRetentionConfig forever;
    const DeadDeviceRetentionConfig two_hours{7200};
    co_await s.set_log_retention(day);
    co_await s.set_alert_retention(forever);
    co_await s.set_dead_device_retention(two_hours);
    EXPECT_EQ(co_await s.log_retention(), 86400u);
    EXPECT_EQ(co_await s.alert_retention(), std::nullopt);
    EXPECT_EQ(co_await s.dead_device_retention(), 7200u);
    // An absent optional is stored as null, never left out.
    const auto raw_alert = co_await raw_value(db, keys::alert_retention);
    // Both sides are parsed before comparing, since a backend may hand JSON back with other
    // spacing than was written.
    EXPECT_TRUE(json::parse(raw_alert).value() == json::parse(R"({"retention_secs": null})").value()) << raw_alert;

    TrapEngineState t{{0x80, 0, 0x1f, 0x88}, 3};
    co_await s.set_trap_engine_state(t);
    EXPECT_EQ(co_await s.get_trap_engine_state(), t);
    ConfigBackupSettings b;
    b.enabled = true;
    // The schedule is a variant inside an optional, so the comparison below also checks that the
    // periodic alternative and its interval survive storage.
    b.schedule = Schedule(PeriodicSchedule{86400});
    co_await s.set_config_backup(b);
    EXPECT_EQ(co_await s.config_backup(), b);
  });
}

TEST_P(SettingsStoreTest, UnreadableStoredValuesFailDirectReadsAndFallbacksWarn) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlSettingsStore s(db, nullptr);
    // Three stored values that differ in how they read: a string where an object is expected, an
    // object lacking a required field, and an object with an unknown member, which is ignored so
    // that metric_secs still reads as 9.
    co_await put_raw(db, keys::ping_config, R"("fast")");
    co_await put_raw(db, keys::trap_engine_state, R"({"engine_id": [1]})");
    co_await put_raw(db, keys::poll_intervals, R"({"metric_secs": 9, "unknown": {"x": 1}})");
    logging::Capture capture;
    std::string ping_error, trap_error;
    try {
      (void)co_await s.get_ping_config();
    } catch (const Error& e) {
      // The message is kept because the fallback's warning must later carry exactly the same text
      // in its `error` field.
      ping_error = e.message();
    }
    try {
      (void)co_await s.get_trap_engine_state();
    } catch (const Error& e) {
      trap_error = e.message();
    }
    EXPECT_EQ(ping_error, "invalid type: string \"fast\", expected struct PingConfig");
    EXPECT_EQ(trap_error, "missing field `engine_boots`");
    // Drops whatever the direct reads may have logged, so the count at the end covers only the two
    // reads with defaults.
    capture.clear();
    const PingConfig default_ping;
    auto ping = co_await s.ping_config();
    EXPECT_EQ(ping, default_ping);
    EXPECT_EQ((co_await s.poll_intervals()).metric_secs, 9u);
    // The fallback is told of, naming the document and why it did not read.
    const auto warnings = capture.find(kFallbackReadFailed);
    EXPECT_EQ(warnings.size(), 1u);
    // A gtest ASSERT would expand to a plain `return`, which a coroutine may not contain, so the
    // check is an EXPECT followed by co_return before the vector is indexed.
    if (warnings.size() != 1) co_return;
    EXPECT_EQ(warnings[0].level, logging::Level::Warn);
    EXPECT_EQ(warnings[0].field("document"), "ping_config");
    EXPECT_EQ(warnings[0].field("error"), ping_error);
    // One event in all: the ping_config fallback warned, and poll_intervals, which read despite
    // its unknown member, did not.
    EXPECT_EQ(capture.events().size(), 1u);
  });
}

TEST_P(SettingsStoreTest, ProviderSecretsAreSealedAtRestAndOpenedOnRead) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlSettingsStore s(db, key(1));
    NotificationProviderConfig n;
    n.smtp_host = "mail.example";
    n.smtp_password = "hunter2-smtp";
    n.telegram_bot_token = "";  // empty is never stored
    co_await s.set_notification_provider(n);
    const auto raw = co_await raw_value(db, keys::notification_provider);
    EXPECT_EQ(raw.find("hunter2-smtp"), std::string::npos) << raw;
    auto stored = json::parse(raw);
    EXPECT_TRUE(stored.has_value());
    auto stored_doc = document_from_value<NotificationProviderConfig>(*stored);
    // document_from_value parses without opening anything, so smtp_password here is the sealed
    // text. The token given as an empty string is absent.
    EXPECT_TRUE(stored_doc && stored_doc->smtp_password && !stored_doc->telegram_bot_token);
    auto back = co_await s.get_notification_provider();
    EXPECT_TRUE(back.has_value());
    EXPECT_EQ(back->smtp_password, "hunter2-smtp");
    EXPECT_EQ(back->telegram_bot_token, std::nullopt);
    EXPECT_EQ(back->smtp_host, "mail.example");

    AiAssistantProviderConfig ai;
    ai.provider = "openrouter";
    ai.client_secret = "gc-secret";
    ai.openrouter_api_key = "or-key";
    co_await s.set_ai_assistant_provider(ai);
    const auto raw_ai = co_await raw_value(db, keys::ai_assistant_provider);
    EXPECT_EQ(raw_ai.find("gc-secret"), std::string::npos);
    EXPECT_EQ(raw_ai.find("or-key"), std::string::npos);
    // The whole document compares equal because self_hosted_api_key was left unset and so comes
    // back unset, while the two sealed secrets are opened again.
    EXPECT_EQ(co_await s.ai_assistant_provider(), ai);

    // Another key: each stored secret reads as absent with one warning, the rest as stored.
    SqlSettingsStore other(db, key(2));
    logging::Capture capture;
    auto rotated = co_await other.get_ai_assistant_provider();
    EXPECT_TRUE(rotated.has_value());
    EXPECT_EQ(rotated->provider, "openrouter");
    EXPECT_FALSE(rotated->client_secret || rotated->openrouter_api_key || rotated->self_hosted_api_key);
    auto warnings = capture.find("failed to decrypt a notification secret \xE2\x80\x94 treating it as absent");
    // Two, not three: client_secret and openrouter_api_key were stored, and the self-hosted key
    // was not, so there was nothing to open or warn about.
    EXPECT_EQ(warnings.size(), 2u);
    for (const auto& w : warnings) {
      EXPECT_EQ(w.level, logging::Level::Warn);
      EXPECT_EQ(w.target, kSecretLogTarget);
      EXPECT_TRUE(w.field("error").has_value());
    }

    // No key at all: stored secrets read as absent with the other warning.
    SqlSettingsStore keyless(db, nullptr);
    capture.clear();
    auto bare = co_await keyless.get_notification_provider();
    EXPECT_TRUE(bare && !bare->smtp_password && bare->smtp_host == "mail.example");
    // One warning again, for smtp_password alone, because the empty Telegram token was never
    // stored.
    EXPECT_EQ(capture
                  .find("an encrypted notification secret is stored but no CORVANTIS_SECRET_KEY is configured "
                        "\xE2\x80\x94 treating it as absent")
                  .size(),
              1u);
  });
}

TEST_P(SettingsStoreTest, WithoutAKeyANonEmptySecretIsRefusedAndNothingStored) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlSettingsStore s(db, nullptr);
    NotificationProviderConfig plain;
    plain.smtp_host = "first";
    plain.smtp_password = "";
    // An empty password counts as no secret, so this write succeeds and leaves a row for the
    // refused write to be measured against.
    co_await s.set_notification_provider(plain);  // no secret: fine without a key

    NotificationProviderConfig secret_doc;
    secret_doc.smtp_host = "second";
    secret_doc.telegram_bot_token = "123:abc";
    std::string message;
    try {
      co_await s.set_notification_provider(secret_doc);
    } catch (const Error& e) {
      message = e.message();
    }
    EXPECT_EQ(message, "these credentials require CORVANTIS_SECRET_KEY to be configured");
    // The refused document carried the host "second", so still reading "first" shows that its
    // harmless fields were not written either.
    EXPECT_EQ((co_await s.notification_provider()).smtp_host, "first");

    AiAssistantProviderConfig ai;
    ai.self_hosted_api_key = "k";
    bool refused = false;
    try {
      co_await s.set_ai_assistant_provider(ai);
    } catch (const Error&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    // Here no earlier row exists, and the direct read proves that the refusal did not create one.
    // The read with defaults could not show the difference.
    EXPECT_FALSE((co_await s.get_ai_assistant_provider()).has_value());
  });
}

// The generator turns the backend's name into the test suffix, which gtest requires to be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Backends, SettingsStoreTest,
                         ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

// Every read fails, as while the database is away.
class UnreachableSettingsStore final : public SettingsStore {
 public:
  awaitable<std::optional<SettingsDocument>> read(DocumentIndex) override {
    // The co_return below makes this function a coroutine, so the error is thrown when the read is
    // awaited, as a database failure would be, and not at the call.
    if (failing) throw Error("connection refused");
    co_return std::nullopt;
  }
  awaitable<void> write(SettingsDocument, KeptSecrets) override { co_return; }
  // Once false, reads answer none, as for a key never written, which counts as a successful read.
  bool failing = true;
};

TEST(SettingsFallbacks, AFailedReadGivesTheDefaultsAndOneWarningPerDocumentAMinute) {
  boost::asio::io_context io;
  auto store = std::make_shared<UnreachableSettingsStore>();
  auto now = SettingsStore::Clock::time_point(std::chrono::hours(1));
  // The lambda reads `now` by reference, so time stands still until the test adds to it.
  store->set_warning_clock([&now] { return now; });
  logging::Capture capture;
  // Picks out the fallback warnings of one document by its `document` field, since the nine
  // documents log under the same message.
  auto warnings_of = [&](std::string_view document) {
    std::vector<logging::CapturedEvent> out;
    for (auto& e : capture.find(kFallbackReadFailed))
      if (e.field("document") == document) out.push_back(std::move(e));
    return out;
  };
  run(io, [&]() -> db::awaitable<void> {
    SettingsStore& s = *store;
    co_await expect_every_read_with_defaults_gives_the_defaults(s);
    for (const auto document : {"poll_intervals", "ping_config", "config_backup", "notification_provider",
                                "ai_assistant_provider", "dead_device_retention", "alert_retention", "log_retention",
                                "journal_retention"}) {
      const auto once = warnings_of(document);
      EXPECT_EQ(once.size(), 1u) << document;
      if (once.size() != 1) continue;
      EXPECT_EQ(once[0].level, logging::Level::Warn);
      EXPECT_EQ(once[0].target, kSettingsLogTarget);
      EXPECT_EQ(once[0].field("error"), "connection refused") << document;
      // The first failure of a document has nothing held back before it, so the field is left out
      // rather than logged as 0.
      EXPECT_FALSE(once[0].field("suppressed").has_value()) << document;
    }

    // Every loop keeps reading: within the minute nothing more is logged, then one line
    // counts what it held back; a document read fine in between warns of nothing.
    capture.clear();
    (void)co_await s.poll_intervals();
    // Two reads have now failed quietly, at 0 and 59 seconds after the logged one.
    now += std::chrono::seconds(59);
    (void)co_await s.poll_intervals();
    EXPECT_TRUE(capture.events().empty());
    // Exactly 60 seconds after the logged line the next failure is logged again, with `suppressed`
    // 2 for the failures at 0 and 59 seconds.
    now += std::chrono::seconds(1);
    (void)co_await s.poll_intervals();
    const auto again = warnings_of("poll_intervals");
    EXPECT_EQ(again.size(), 1u);
    if (again.size() != 1) co_return;
    EXPECT_EQ(again[0].field("suppressed"), "2");
    EXPECT_EQ(capture.events().size(), 1u);

    capture.clear();
    store->failing = false;
    // Five minutes is well past the spacing, so a warning would be logged if the read failed: the
    // silence comes from the read succeeding.
    now += std::chrono::minutes(5);
    (void)co_await s.poll_intervals();
    EXPECT_TRUE(capture.events().empty());
  });
}

TEST(StoredSecrets, EncryptAndDecryptRules) {
  // Absent and empty both seal to absent and so need no key. Only a non-empty secret without one
  // is an error.
  EXPECT_EQ(channel_secret_encrypt(std::nullopt, nullptr).value(), std::nullopt);
  EXPECT_EQ(channel_secret_encrypt(std::string(), nullptr).value(), std::nullopt);
  EXPECT_EQ(channel_secret_encrypt(std::string("x"), nullptr).error().kind(), secret::SecretError::Kind::KeyRequired);
  auto k = key(7);
  auto a = channel_secret_encrypt(std::string("webhook-secret"), k.get()).value();
  auto b = channel_secret_encrypt(std::string("webhook-secret"), k.get()).value();
  ASSERT_TRUE(a && b);
  // Sealing the same text twice gives different results, so stored values cannot be compared to
  // see whether two secrets match. Both still open to the same text.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(channel_secret_decrypt(a, k.get()), "webhook-secret");
  EXPECT_EQ(channel_secret_decrypt(b, k.get()), "webhook-secret");

  logging::Capture capture;
  // An absent secret is no failure and logs nothing, unlike the empty stored text below, which
  // logs one event.
  EXPECT_EQ(channel_secret_decrypt(std::nullopt, k.get()), std::nullopt);
  EXPECT_TRUE(capture.events().empty());
  // An empty stored text is a stored value that cannot be opened.
  EXPECT_EQ(channel_secret_decrypt(std::string(), k.get()), std::nullopt);
  EXPECT_EQ(capture.events().size(), 1u);
}

}  // namespace settings_store_test
}  // namespace corvantis::config_store
