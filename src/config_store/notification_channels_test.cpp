/*
 * Checks the channel store against real databases, and the free functions for kinds, secrets and
 * masking without one. Each store test runs once per backend: it connects to a fresh database, in
 * all but one case runs the migrations, and then drives the store inside a coroutine. Two helpers
 * go around the store with plain SQL, one to see what a save really wrote and one to plant rows
 * the store would never write itself. Failures are compared by message or by error kind, which
 * pins that the store adds no context of its own.
 */
#include "config_store/notification_channels.hpp"

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/secret_testing.hpp"
#include "db/test_support.hpp"
#include "logging/capture.hpp"
#include "migration/migrator.hpp"

namespace corvantis::config_store {

void PrintTo(const NotificationChannel& c, std::ostream* os) {
  *os << "{" << channel_kind_word(c.kind) << " " << c.target << ", secret=" << c.secret.value_or("<none>")
      << ", enabled=" << c.enabled << "}";
}

namespace notification_channels_test {

using db::Backend;
using db::testing::run;
using Kind = NotificationChannelKind;

// `string_generator` throws on malformed text, so a mistyped constant below stops the program at
// start-up instead of giving a wrong id.
db::Uuid uuid(std::string_view text) { return boost::uuids::string_generator()(std::string(text)); }

const db::Uuid kAlice = uuid("11111111-1111-4111-8111-111111111111");
const db::Uuid kBob = uuid("22222222-2222-4222-8222-222222222222");
// Owns no channel in any test, and also serves as a channel id that doesn't exist.
const db::Uuid kNobody = uuid("33333333-3333-4333-8333-333333333333");
// The three channel ids differ only in their last digit and ascend in the order hook, mail, chat.
// Expected lists are written in that order to match sorted results.
const db::Uuid kHook = uuid("a0000000-0000-4000-8000-000000000001");
const db::Uuid kMail = uuid("a0000000-0000-4000-8000-000000000002");
const db::Uuid kChat = uuid("a0000000-0000-4000-8000-000000000003");

using secret::testing::key;

using db::testing::quiet;

// Builds a channel with a fixed creation time, so two channels made with the same arguments
// compare equal.
NotificationChannel channel(db::Uuid id, db::Uuid user, Kind kind, std::string target,
                            std::optional<std::string> secret = std::nullopt, bool enabled = true) {
  NotificationChannel c;
  c.id = id;
  c.user_id = user;
  c.kind = kind;
  c.target = std::move(target);
  c.secret = std::move(secret);
  c.enabled = enabled;
  // Finer than any backend keeps: the store cuts it.
  c.created_at = db::Timestamp(std::chrono::seconds(1'760'000'000)) + std::chrono::nanoseconds(123'456'789);
  return c;
}

// A channel as read back: the row holds its creation time as the backend keeps it.
NotificationChannel without_time(NotificationChannel c) {
  c.created_at = {};
  return c;
}

// Sorted because the store returns lists in the database's order, which the tests must not depend
// on.
std::vector<db::Uuid> ids_of(const std::vector<NotificationChannel>& channels) {
  std::vector<db::Uuid> out;
  for (const auto& c : channels) out.push_back(c.id);
  std::sort(out.begin(), out.end());
  return out;
}

// The stored columns as they are, with the secret still sealed, which no read of the store would
// show.
struct RawRow {
  std::optional<std::string> secret;
  db::Timestamp created_at;
  db::Timestamp updated_at;
};

db::awaitable<std::optional<RawRow>> raw_row(db::Database& db, db::Uuid id) {
  const auto d = db.dialect();
  // Identifiers are quoted through the dialect because the backends don't share one quote
  // character. The order of the columns is fixed by the positions 0, 1 and 2 read below.
  db::Statement st("SELECT " + d.quote("secret") + ", " + d.quote("created_at") + ", " + d.quote("updated_at") +
                   " FROM " + d.quote("notification_channels") + " WHERE " + d.quote("id") + " = ?");
  st.bind(id);
  auto row = co_await db.query_optional(std::move(st));
  std::optional<RawRow> out;
  if (row) {
    out = RawRow{row->get<std::optional<std::string>>(std::size_t{0}), row->get<db::Timestamp>(std::size_t{1}),
                 row->get<db::Timestamp>(std::size_t{2})};
  }
  co_return out;
}

// Writes a row as another process (or an older release, or a damaged database) left it.
db::awaitable<void> put_raw(db::Database& db, db::Uuid id, db::Uuid user, std::string kind,
                            std::optional<std::string> secret) {
  const auto d = db.dialect();
  db::Statement st("INSERT INTO " + d.quote("notification_channels") +
                   " (id, user_id, kind, target, secret, enabled, created_at, updated_at)"
                   " VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  const auto then = db::Timestamp(std::chrono::seconds(1'700'000'000));
  // The binds follow the column list by position: six here and the two times after them make the
  // eight placeholders. The kind and the secret go in unchecked and unsealed, which lets a test
  // plant an unknown kind or text that can't be opened.
  st.bind(id).bind(user).bind(std::move(kind)).bind("ops@example.net").bind(std::move(secret)).bind(true);
  st.bind(then).bind(then);
  co_await db.execute(std::move(st));
}

db::awaitable<std::int64_t> row_count(db::Database& db) {
  auto row = co_await db.query_one("SELECT COUNT(*) FROM notification_channels");
  co_return row.get<std::int64_t>(std::size_t{0});
}

// Runs `f` and answers the message of the Error it throws (empty when it throws none).
template <class F>
db::awaitable<std::string> failure_of(F f) {
  std::string message;
  try {
    // The call is awaited inside the try because an awaitable raises its exception only when it is
    // awaited. Exceptions that aren't an `Error` pass through and fail the test. `f` is held by
    // value, so it lives in this coroutine's frame until the call has finished.
    co_await f();
  } catch (const Error& e) {
    message = e.message();
  }
  co_return message;
}

// The parameter picks the backend; the suite is instantiated for all three near the end.
class ChannelStoreTest : public ::testing::TestWithParam<Backend> {};

// Follows one secret through save, raw row and read, then saves the channel again and checks the
// two forms of having no secret.
TEST_P(ChannelStoreTest, SecretsAreSealedAtRestAndOpenOnRead) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    // Kept in a variable so that the raw row can be opened below with the same key the store
    // sealed it with.
    const auto cipher = key(7);
    SqlNotificationChannelStore store(db, cipher);

    const auto hook = channel(kHook, kAlice, Kind::Webhook, "https://hooks.example.net/x", "s3cret-signing-key");
    const auto created = co_await store.save(hook);
    const auto first = co_await raw_row(db, kHook);
    // The save answers the creation time the row holds, the channel's own as the backend keeps it.
    EXPECT_EQ(created, first->created_at);
    // The channel's time ends in .123456789 s. MySQL is expected to keep the whole second
    // 1,760,000,000, the other two backends the same second with .123456.
    EXPECT_EQ(created, GetParam() == Backend::MySql ? std::chrono::floor<std::chrono::seconds>(hook.created_at)
                                                    : std::chrono::floor<std::chrono::microseconds>(hook.created_at));
    EXPECT_TRUE(first && first->secret);
    EXPECT_EQ(first->secret->find("s3cret"), std::string::npos) << "secret stored in clear";
    EXPECT_EQ(secret::decrypt(*cipher, *first->secret).value(), "s3cret-signing-key");

    // The same secret saved again gets a fresh nonce, and still opens to the same text.
    const auto again = co_await store.save(hook);
    EXPECT_EQ(again, created);
    const auto second = co_await raw_row(db, kHook);
    EXPECT_NE(first->secret, second->secret);
    auto got = co_await store.get(kHook);
    EXPECT_TRUE(got.has_value());
    // The times are left out because `hook` still holds the uncut nanoseconds. The rest is
    // compared field by field, the secret in its opened form.
    EXPECT_EQ(without_time(*got), without_time(hook));
    EXPECT_EQ(got->created_at, first->created_at);
    // Two saves under one id leave one row, so the second one updated it.
    EXPECT_EQ(co_await row_count(db), 1);

    // A channel without secret, and one whose secret is empty, are stored with NULL.
    co_await store.save(channel(kMail, kAlice, Kind::Email, "ops@example.net"));
    co_await store.save(channel(kChat, kBob, Kind::Telegram, "-100123", std::string()));
    EXPECT_EQ((co_await raw_row(db, kMail))->secret, std::nullopt);
    EXPECT_EQ((co_await raw_row(db, kChat))->secret, std::nullopt);
    auto chat = co_await store.get(kChat);
    EXPECT_EQ(chat->secret, std::nullopt);
    EXPECT_EQ(chat->kind, Kind::Telegram);
  });
}

// Saves the same id under another owner, then without a secret, to show that an update replaces
// these fields and doesn't merge them.
TEST_P(ChannelStoreTest, ASaveMovesTheChannelToItsNewOwnerAndMayDropItsSecret) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlNotificationChannelStore store(db, key(7));
    co_await store.save(channel(kHook, kAlice, Kind::Webhook, "https://h.example.net/", "k"));
    // Only the id stays the same: owner, kind, target, secret and enabled flag all differ from the
    // row saved before.
    auto moved = channel(kHook, kBob, Kind::Email, "noc@example.net", "pw", false);
    co_await store.save(moved);

    // The channel moved to Bob; a save without secret removes the stored one.
    EXPECT_TRUE((co_await store.list_for_user(kAlice)).empty());
    const auto got1 = ids_of(co_await store.list_for_user(kBob));
    EXPECT_EQ(got1, std::vector<db::Uuid>{kHook});
    // Nothing but the secret changes for this third save, so the NULL found afterwards comes from
    // writing an absent secret over the stored `pw`.
    moved.secret.reset();
    co_await store.save(moved);
    EXPECT_EQ((co_await raw_row(db, kHook))->secret, std::nullopt);
    EXPECT_EQ((co_await store.get(kHook))->secret, std::nullopt);
  });
}

// Covers the plain reads and the removal with three channels, two owned by Alice and one by Bob.
TEST_P(ChannelStoreTest, ListsGetAndDelete) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlNotificationChannelStore store(db, key(7));
    EXPECT_TRUE((co_await store.list()).empty());
    co_await store.save(channel(kHook, kAlice, Kind::Webhook, "https://h.example.net/", "k"));
    co_await store.save(channel(kMail, kAlice, Kind::Email, "a@example.net", std::nullopt, false));
    co_await store.save(channel(kChat, kBob, Kind::Telegram, "42"));

    const auto got2 = ids_of(co_await store.list_for_user(kAlice));
    EXPECT_EQ(got2, (std::vector<db::Uuid>{kHook, kMail}));
    // `nobody` names a user without channels, so it matches no row; `none` names no user at all.
    // Both have to give an empty list, not an error.
    const std::vector<db::Uuid> both{kAlice, kBob}, nobody{kNobody}, none;
    const auto got3 = ids_of(co_await store.list_for_users(both));
    EXPECT_EQ(got3, (std::vector<db::Uuid>{kHook, kMail, kChat}));
    EXPECT_TRUE((co_await store.list_for_users(nobody)).empty());
    EXPECT_TRUE((co_await store.list_for_users(none)).empty());
    const auto got4 = ids_of(co_await store.list());
    EXPECT_EQ(got4, (std::vector<db::Uuid>{kHook, kMail, kChat}));
    auto mail = co_await store.get(kMail);
    // The flag was saved as false while the default is true, so this shows that it really comes
    // from the row.
    EXPECT_FALSE(mail->enabled);

    EXPECT_FALSE((co_await store.get(kNobody)).has_value());
    // Removing an id that isn't there must neither throw nor touch the others; the list at the end
    // still holds the hook and the chat.
    co_await store.remove(kNobody);
    co_await store.remove(kMail);
    EXPECT_FALSE((co_await store.get(kMail)).has_value());
    const auto got5 = ids_of(co_await store.list());
    EXPECT_EQ(got5, (std::vector<db::Uuid>{kHook, kChat}));
  });
}

TEST_P(ChannelStoreTest, ARowThatCannotBeConvertedFailsEveryReadThatMeetsIt) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    // Secrets sealed with this key can't be opened with `key(7)`, which the store uses in the
    // cases below.
    const auto other_key = key(9);
    struct Case {
      std::string kind;
      std::optional<std::string> secret;
      secret::CipherHandle cipher;
      std::string message;
    };
    // Both texts are taken from the secret box itself, so the comparison shows that the store
    // passes its message on with nothing added.
    const std::string decryption_failed = secret::SecretError::decryption_failed().message();
    const std::string key_required = secret::SecretError::key_required().message();
    // Kinds have to match exactly, so a capital letter or a leading space is as unknown as `sms`.
    // The two malformed secrets fail at different steps: one isn't base64, the other gets past
    // that but is too short to hold a nonce.
    const std::vector<Case> cases{
        {"Email", std::nullopt, key(7), "unknown notification channel kind 'Email'"},
        {"sms", std::nullopt, key(7), "unknown notification channel kind 'sms'"},
        {" email", std::nullopt, key(7), "unknown notification channel kind ' email'"},
        // The kind is judged before the secret.
        {"SMS", secret::encrypt(*other_key, "x"), nullptr, "unknown notification channel kind 'SMS'"},
        {"webhook", secret::encrypt(*other_key, "x"), key(7), decryption_failed},
        {"webhook", secret::encrypt(*other_key, "x"), nullptr, key_required},
        {"webhook", std::string("not base64!"), key(7), secret::decrypt(*other_key, "not base64!").error().message()},
        {"webhook", std::string("AAAA"), key(7), "ciphertext is too short to contain a nonce"},
    };
    // These two readable rows belong to Alice, like the broken one added per case, so each list of
    // hers meets both sorts and has to fail as a whole.
    co_await put_raw(db, kMail, kAlice, "email", std::nullopt);
    co_await put_raw(db, kChat, kAlice, "telegram", std::string());
    // Started after the migrations, so that what is captured belongs to the store calls below.
    logging::Capture capture;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.kind + " / " + c.message);
      co_await put_raw(db, kHook, kAlice, c.kind, c.secret);
      SqlNotificationChannelStore store(db, c.cipher);
      EXPECT_EQ(co_await failure_of([&] { return store.get(kHook); }), c.message);
      EXPECT_EQ(co_await failure_of([&] { return store.list(); }), c.message);
      EXPECT_EQ(co_await failure_of([&] { return store.list_for_user(kAlice); }), c.message);
      const std::vector<db::Uuid> alice{kAlice};
      EXPECT_EQ(co_await failure_of([&] { return store.list_for_users(alice); }), c.message);
      // The good rows still read on their own: NULL and "" both mean no secret.
      auto mail = co_await store.get(kMail);
      auto chat = co_await store.get(kChat);
      EXPECT_EQ(mail->secret, std::nullopt);
      EXPECT_EQ(chat->secret, std::nullopt);
      // Bob has no rows. His list still succeeds, because the filter runs in the database and the
      // broken row is never converted.
      EXPECT_TRUE((co_await store.list_for_user(kBob)).empty());
      // A removal goes by id and converts nothing, so it works even on a row that no read accepts.
      // It also frees the id for the insert of the next case.
      co_await store.remove(kHook);
    }
    // A broken row is the caller's to report; the store itself logs nothing.
    EXPECT_TRUE(capture.events().empty());
  });
}

// The sealed lists read every channel whatever the state of its secret, so one channel whose
// secret this process cannot open hides neither the owner's other channels nor other users'.
TEST_P(ChannelStoreTest, SummariesListEveryChannelWithItsSecretSealed) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    co_await put_raw(db, kHook, kAlice, "webhook", secret::encrypt(*key(9), "x"));  // another key
    co_await put_raw(db, kMail, kAlice, "email", std::nullopt);
    co_await put_raw(db, kChat, kBob, "telegram", std::string());
    // One run has the wrong key and one has no key at all. The full read fails in both, for
    // different reasons, while the summaries must come out the same.
    for (const auto& cipher : {key(7), secret::CipherHandle()}) {
      SqlNotificationChannelStore store(db, cipher);
      const std::vector<db::Uuid> both{kAlice, kBob};
      EXPECT_NE(co_await failure_of([&] { return store.list_for_users(both); }), "");
      auto all = co_await store.list_summaries_for_users(both);
      // Puts the hook, mail and chat at positions 0, 1 and 2, whatever order the database
      // returned.
      std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
      // A plain ASSERT_EQ leaves by `return`, which a coroutine body may not use. The size has to
      // hold before going on, since the next lines index up to `all[2]`.
      CORVANTIS_CO_ASSERT_EQ(all.size(), 3u);
      EXPECT_EQ(all[0].id, kHook);
      EXPECT_TRUE(all[0].has_secret);
      EXPECT_EQ(all[0].masked().secret, std::optional<std::string>(""));
      EXPECT_EQ(all[1].id, kMail);
      EXPECT_FALSE(all[1].has_secret);
      EXPECT_EQ(all[1].masked().secret, std::nullopt);
      EXPECT_EQ(all[2].id, kChat);
      EXPECT_FALSE(all[2].has_secret);  // "" is no secret
      // Alice's two are the unreadable hook and the mail; Bob's chat is filtered out.
      EXPECT_EQ((co_await store.list_summaries_for_user(kAlice)).size(), 2u);
      EXPECT_TRUE((co_await store.list_summaries_for_users({})).empty());
      // Reading the one channel itself still reports its secret's error.
      EXPECT_NE(co_await failure_of([&] { return store.get(kHook); }), "");
    }
  });
}

// Callers can tell the failures apart by type and kind, without comparing message text.
TEST_P(ChannelStoreTest, SecretErrorsCarryTheirKind) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    co_await put_raw(db, kHook, kAlice, "webhook", secret::encrypt(*key(9), "x"));
    SqlNotificationChannelStore store(db, key(7));
    // Stays empty if nothing is thrown, so the comparison at the end also fails when the read
    // wrongly succeeds.
    std::optional<secret::SecretError::Kind> kind;
    try {
      co_await store.get(kHook);
    } catch (const ChannelSecretError& e) {
      kind = e.secret_error().kind();
    }
    EXPECT_EQ(kind, secret::SecretError::Kind::DecryptionFailed);
  });
}

TEST_P(ChannelStoreTest, WithoutAKeyASecretCannotBeSavedAndNothingIsWritten) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    // This constructor leaves the cipher null, the state of a system without a configured key.
    SqlNotificationChannelStore keyless(db);
    const auto with_secret = channel(kHook, kAlice, Kind::Webhook, "https://h.example.net/", "k");
    std::optional<secret::SecretError::Kind> kind;
    try {
      co_await keyless.save(with_secret);
    } catch (const ChannelSecretError& e) {
      kind = e.secret_error().kind();
      EXPECT_EQ(e.message(), "these credentials require CORVANTIS_SECRET_KEY to be configured");
    }
    EXPECT_EQ(kind, secret::SecretError::Kind::KeyRequired);
    // Zero rows show that the secret is sealed before the upsert is sent.
    EXPECT_EQ(co_await row_count(db), 0);

    // A failed save leaves an existing row as it was.
    co_await keyless.save(channel(kHook, kAlice, Kind::Email, "a@example.net"));
    // Has the id of the row just saved but another owner, kind and target, so a partial write
    // would show in the fields checked below.
    auto refused = channel(kHook, kBob, Kind::Webhook, "https://h.example.net/", "k");
    EXPECT_NE(co_await failure_of([&] { return keyless.save(refused); }), "");
    auto kept = co_await keyless.get(kHook);
    EXPECT_EQ(kept->user_id, kAlice);
    EXPECT_EQ(kept->kind, Kind::Email);

    // Channels without secret work without a key; installing one later opens sealed rows.
    co_await keyless.save(channel(kMail, kAlice, Kind::Email, "b@example.net", std::string()));
    const auto got6 = ids_of(co_await keyless.list());
    EXPECT_EQ(got6, (std::vector<db::Uuid>{kHook, kMail}));
    // The same store object goes on with the new key. The save after it, refused at the start of
    // the test, now replaces the e-mail row under that id.
    keyless.with_secret_key(key(7));
    co_await keyless.save(with_secret);
    EXPECT_EQ((co_await keyless.get(kHook))->secret, "k");
  });
}

TEST_P(ChannelStoreTest, OwnersListsFailUnchangedAndAnEmptyOneSendsNoStatement) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());  // no schema: every statement fails
    SqlNotificationChannelStore store(db, key(7));
    // Filled only when a `DatabaseError` is caught: size 0 would mean that no error came, and more
    // than 1 that a layer had wrapped it.
    std::vector<std::string> chain;
    try {
      co_await store.list_for_user(kAlice);
    } catch (const db::DatabaseError& e) {
      chain = e.chain();
    }
    EXPECT_EQ(chain.size(), 1u) << "no context is added";
    // An empty recipient list sends no statement, so it cannot fail here.
    const std::vector<db::Uuid> none;
    EXPECT_TRUE((co_await store.list_for_users(none)).empty());
  });
}

// The last argument names each run after its backend. googletest accepts only unique names made of
// letters, digits and underscores here.
INSTANTIATE_TEST_SUITE_P(Backends, ChannelStoreTest,
                         ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

// Each kind must survive the way to its word and back, which ties the order of the word table to
// the enumerators. The rejected words show that case, a trailing space and empty text all count.
TEST(ChannelKind, WordsAreExact) {
  for (auto kind : {Kind::Email, Kind::Telegram, Kind::Webhook}) {
    EXPECT_EQ(channel_kind_from_word(channel_kind_word(kind)), kind);
  }
  EXPECT_EQ(channel_kind_word(Kind::Webhook), "webhook");
  for (std::string_view bad : {"Email", "EMAIL", "email ", "", "sms"}) {
    EXPECT_EQ(channel_kind_from_word(bad), std::nullopt) << bad;
  }
}

TEST(ChannelSecretForSave, KeepsTheStoredSecretOnlyForTheSameDestination) {
  // The cases hold pointers to this channel, so it has to outlive them.
  auto existing = channel(kHook, kAlice, Kind::Webhook, "https://h.example.net/a", "stored");
  const auto* none = static_cast<const NotificationChannel*>(nullptr);
  struct Case {
    std::optional<std::string> given;
    const NotificationChannel* existing;
    Kind kind;
    std::string target;
    std::optional<std::string> want;
  };
  // A given secret wins if something is left after trimming; otherwise kind and target decide. The
  // escaped bytes are Unicode white space in UTF-8, so trimming ASCII blanks alone would fail the
  // second and fifth cases.
  const std::vector<Case> cases{
      {"new", &existing, Kind::Webhook, "https://h.example.net/a", "new"},
      {"  new\xC2\xA0", &existing, Kind::Webhook, "https://h.example.net/a", "new"},
      {std::nullopt, &existing, Kind::Webhook, "https://h.example.net/a", "stored"},
      {"", &existing, Kind::Webhook, "https://h.example.net/a", "stored"},
      {" \t\xE2\x80\x83", &existing, Kind::Webhook, "https://h.example.net/a", "stored"},
      // Another URL or another kind: the old secret must not follow the channel there.
      {std::nullopt, &existing, Kind::Webhook, "https://evil.example.org/a", std::nullopt},
      {"", &existing, Kind::Email, "https://h.example.net/a", std::nullopt},
      {"fresh", &existing, Kind::Webhook, "https://evil.example.org/a", "fresh"},
      {std::nullopt, none, Kind::Webhook, "https://h.example.net/a", std::nullopt},
      {"  ", none, Kind::Webhook, "https://h.example.net/a", std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // The index in the message tells which case failed, counted from 0.
    EXPECT_EQ(secret_for_save(c.given, c.existing, c.kind, c.target), c.want) << "case " << i;
  }
}

// Masking goes by presence, not content: an empty secret in a channel still shows as set. Rows
// differ, since empty text read from the database already counts as no secret.
TEST(ChannelSecretMasking, SetIsEmptyTextAbsentIsNone) {
  EXPECT_EQ(masked_secret(std::string("k")), std::string());
  EXPECT_EQ(masked_secret(std::string()), std::string());
  EXPECT_EQ(masked_secret(std::nullopt), std::nullopt);
  const auto shown = masked(channel(kHook, kAlice, Kind::Webhook, "https://h.example.net/", "k"));
  EXPECT_EQ(shown.secret, std::string());
  EXPECT_EQ(shown.target, "https://h.example.net/");
}

}  // namespace notification_channels_test
}  // namespace corvantis::config_store
