// The contract every keyed configuration store keeps, checked once for all of them on
// PostgreSQL, MariaDB and SQLite: save, get, list and remove; a second save replaces every
// field but the creation time; database failures pass unchanged; one unreadable row fails get
// and the whole list. Each store's own behaviour is tested in its own file.

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "config_store/group_alert_rules.hpp"
#include "config_store/maintenance_windows.hpp"
#include "config_store/notification_channels.hpp"
#include "config_store/notification_rules.hpp"
#include "config_store/topology_rules.hpp"
#include "core/secret_testing.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"

namespace corvantis::config_store {

// Readable failure output (the other stores' beside their own tests).
void PrintTo(const GroupAlertRule& r, std::ostream* os) {
  *os << "{" << r.name << ", enabled=" << r.enabled << ", cause=" << r.cause_expression
      << ", effect=" << r.effect_expression << "}";
}
// Declared in the records' own namespace so that gtest finds them by argument-dependent lookup
// when a comparison here fails; their definitions have to be linked into the same test binary.
void PrintTo(const TopologyRule& r, std::ostream* os);
void PrintTo(const NotificationChannel& c, std::ostream* os);

namespace store_contract_test {

using db::Backend;
using db::testing::quiet;
using db::testing::run;

// Boost's generator throws on malformed text. The constants below call this during static
// initialization, so a mistyped id would end the whole test binary before a test runs.
db::Uuid uuid(std::string_view text) { return boost::uuids::string_generator()(std::string(text)); }

// The order of these two matters: kFirst is the smaller id, and the tests compare a list sorted by
// id with {first, second}.
const db::Uuid kFirst = uuid("c1000000-0000-4000-8000-000000000001");
const db::Uuid kSecond = uuid("c1000000-0000-4000-8000-000000000002");
// No test saves this id; it stands for a row that does not exist.
const db::Uuid kMissing = uuid("c1000000-0000-4000-8000-0000000000ff");
// The tests create no user or role row for these two ids. The records only have to give them back
// as saved.
const db::Uuid kUser = uuid("6f1c0f6e-3b8e-4f4e-9a57-0d2d7f5b1c11");
const db::Uuid kRole = uuid("a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d");
// Whole seconds: MariaDB's `timestamp` columns keep no fraction.
const db::Timestamp kLongAgo = db::Timestamp(std::chrono::seconds(1'700'000'000));

// A stored column value the store's reader refuses, and the message get and list fail with.
struct Unreadable {
  // A column of the traits' kTable, overwritten directly in the database because the store's own
  // save would only write values that its record type can hold.
  std::string column;
  db::Value value;
  // Compared with the failures of both get and list, in full unless prefix is set.
  std::string message;
  // Only the start of the message is fixed (it quotes a library's own words after it).
  bool prefix = false;
};

// ---- the stores -------------------------------------------------------------------------------
// Each traits struct: the store and its record, how to build the store over a database, a
// sample record for an id, the same record with every stored field changed, what a read answers
// for a saved record, and the raw column values its reader refuses.

struct GroupAlertRules {
  using Store = SqlGroupAlertRuleStore;
  using Value = GroupAlertRule;
  // Has to be the table the store itself writes: the tests age rows, read timestamps and plant
  // unreadable values in it with raw SQL.
  static constexpr std::string_view kTable = "group_alert_rules";
  // The store takes its own handle, while the test keeps the one it passed in for raw statements
  // against the same database.
  static std::shared_ptr<Store> make(db::Database db) { return Store::create(std::move(db)); }
  // The enabled flag is left at the record's default here, and changed() turns it off.
  static Value sample(db::Uuid id) {
    Value r;
    r.id = id;
    r.name = "upstream down";
    r.cause_expression = R"(name == "device_down")";
    r.effect_expression = R"(level == "critical")";
    return r;
  }
  // The name stays: names are not unique, and a disabled rule is still listed.
  static Value changed(Value r) {
    r.enabled = false;
    r.cause_expression = "true";
    r.effect_expression = "false";
    return r;
  }
  // The identity, as every field of this record has to come back exactly as saved.
  static Value as_read(Value r) { return r; }
  // With no cases to offer, this store is left out of StoresWithReaders, whose test refuses an
  // empty list.
  static std::vector<Unreadable> unreadable() { return {}; }
};

// Covers optional fields in both states: sample() fills the two optional expressions and the
// metric list, changed() empties them.
struct TopologyRules {
  using Store = SqlTopologyRuleStore;
  using Value = TopologyRule;
  static constexpr std::string_view kTable = "topology_rules";
  static std::shared_ptr<Store> make(db::Database db) { return Store::create(std::move(db)); }
  static Value sample(db::Uuid id) {
    Value r;
    r.id = id;
    // The name follows the id, so the samples for kFirst and kSecond can be stored side by side
    // without sharing a name.
    r.name = id == kFirst ? "lldp" : "cdp";
    r.my_key_expression = "facts.sys_name";
    r.claimed_neighbors_expression = "metrics.peers";
    r.rank_expression = "facts.rank";
    r.watched_metrics = std::vector<std::string>{"a"};
    return r;
  }
  // Absent optional fields clear the stored ones.
  static Value changed(Value r) {
    // Appending keeps the names distinct after a change too: the record for kSecond goes from
    // "cdp" to "cdp-renamed".
    r.name += "-renamed";
    r.my_key_expression = "facts.ip";
    r.enabled = false;
    r.claimed_neighbors_expression.reset();
    r.rank_expression.reset();
    r.watched_metrics.reset();
    return r;
  }
  static Value as_read(Value r) { return r; }
  // Each value is well-formed JSON of the wrong shape, so the refusal comes from the reader and
  // not from a JSON syntax error. A JSON null is refused as well, although the record may leave
  // the list absent.
  static std::vector<Unreadable> unreadable() {
    return {
        {"watched_metrics", db::Json(R"({"a": 1})"), "invalid type: map, expected a sequence"},
        {"watched_metrics", db::Json("null"), "invalid type: unit value, expected a sequence"},
        {"watched_metrics", db::Json("[1, 2]"), "invalid type: integer `1`, expected a string"},
        {"watched_metrics", db::Json(R"(["ok", null])"), "invalid type: unit value, expected a string"},
        {"watched_metrics", db::Json(R"("if_oper_status")"),
         "invalid type: string \"if_oper_status\", expected a sequence"},
    };
  }
};

// The one store here that is built with a cipher, and the one whose records need adjusting before
// they are compared.
struct NotificationChannels {
  using Store = SqlNotificationChannelStore;
  using Value = NotificationChannel;
  static constexpr std::string_view kTable = "notification_channels";
  // The test key number 7 seals and opens the secrets. The unreadable case sealed under key 9
  // depends on this store holding a different one.
  static std::shared_ptr<Store> make(db::Database db) { return Store::create(std::move(db), secret::testing::key(7)); }
  static Value sample(db::Uuid id) {
    Value c;
    c.id = id;
    c.user_id = kUser;
    c.kind = NotificationChannelKind::Webhook;
    c.target = "https://hooks.example.net/x";
    c.secret = "s3cret";
    // A new row takes it (whole seconds: every backend keeps it exactly).
    c.created_at = db::Timestamp(std::chrono::seconds(1'767'225'600));
    return c;
  }
  // A new secret is part of the change, so the second save has to seal and store it again rather
  // than keep the first one.
  static Value changed(Value c) {
    c.user_id = kRole;
    c.kind = NotificationChannelKind::Email;
    c.target = "noc@example.net";
    c.secret = "pw";
    c.enabled = false;
    // Never read by a save of an existing row.
    c.created_at = db::Timestamp(std::chrono::seconds(86400));
    return c;
  }
  // The creation time is the first save's, never a later one's.
  static Value as_read(Value c) {
    // Applied to the expected and the read record alike, which takes the creation time out of the
    // comparison. The column itself is checked through times_of.
    c.created_at = {};
    return c;
  }
  // The kind is matched with its case, so "Email" is refused like an unknown word. A secret that
  // cannot be opened fails the read of a channel, unlike channel_secret_decrypt, which answers
  // absent.
  static std::vector<Unreadable> unreadable() {
    return {
        {"kind", std::string("sms"), "unknown notification channel kind 'sms'"},
        {"kind", std::string("Email"), "unknown notification channel kind 'Email'"},
        {"secret", std::string("AAAA"), "ciphertext is too short to contain a nonce"},
        {"secret", secret::encrypt(*secret::testing::key(9), "x"), secret::SecretError::decryption_failed().message()},
    };
  }
};

struct MaintenanceWindows {
  using Store = SqlMaintenanceWindowStore;
  using Value = MaintenanceWindow;
  static constexpr std::string_view kTable = "maintenance_windows";
  static std::shared_ptr<Store> make(db::Database db) { return Store::create(std::move(db)); }
  static Value sample(db::Uuid id) {
    Value w;
    w.id = id;
    w.name = "Core upgrade";
    // The window lasts 7,200 seconds, two hours. changed() moves both ends by 3,600 seconds, so
    // its length stays the same while both stored times differ.
    w.starts_at = db::Timestamp(std::chrono::seconds(1'800'000'000));
    w.ends_at = db::Timestamp(std::chrono::seconds(1'800'007'200));
    // The second entry is no address at all: the store has to keep subnet texts as given, without
    // checking them.
    w.subnets = {{"10.0.0.0", "255.255.0.0"}, {"bad", "mask"}};
    w.profiles = {"cisco-ios", "Juniper"};
    w.device_ids = {kUser, kRole};
    return w;
  }
  static Value changed(Value w) {
    w.name = "Core upgrade, extended";
    w.enabled = false;
    w.starts_at = db::Timestamp(std::chrono::seconds(1'800'003'600));
    w.ends_at = db::Timestamp(std::chrono::seconds(1'800'010'800));
    // Emptied lists have to replace the stored ones; a save that skipped empty fields would leave
    // the old subnets and devices in the row.
    w.subnets.clear();
    w.profiles = {"only-this"};
    w.device_ids = {};
    return w;
  }
  static Value as_read(Value w) { return w; }
  static std::vector<Unreadable> unreadable() {
    // A single subnet object is not taken as a list of one; the reader insists on a sequence.
    return {
        {"subnets", db::Json(R"({"ip":"10.0.0.0","mask":"255.0.0.0"})"), "invalid type: map, expected a sequence"},
        {"device_ids", db::Json(R"(["not-a-uuid"])"), "UUID parsing failed: ", true},
    };
  }
};

struct NotificationRules {
  using Store = SqlNotificationRuleStore;
  using Value = NotificationRule;
  static constexpr std::string_view kTable = "notification_rules";
  static std::shared_ptr<Store> make(db::Database db) { return Store::create(std::move(db)); }
  static Value sample(db::Uuid id) {
    Value r;
    r.id = id;
    r.name = "core network";
    r.min_level = AlertLevel::Warning;
    r.subnets = {{"10.1.0.0", "255.255.0.0"}};
    r.profiles = {"core", "edge"};
    r.device_ids = {kUser};
    // The active time runs over midnight, from 22:00:00 to 06:30:15, so the store must accept a
    // start later than its end. The 15 seconds show that a time is not cut to minutes.
    r.active_from = TimeOfDay{22, 0, 0, 0};
    r.active_to = TimeOfDay{6, 30, 15, 0};
    r.days_of_week = {"Mon", "Fri"};
    r.notify_on_activate = true;
    r.notify_on_clear = false;
    r.recipients = {RecipientRef::user(kUser), RecipientRef::role(kRole)};
    r.repeat_after_seconds = 300;
    r.repeat_interval_seconds = 600;
    r.max_repeats = 3;
    r.escalation_levels = {{2, {RecipientRef::role(kRole)}, "on call"}};
    return r;
  }
  // An operator's edit of the repeat and escalation settings takes effect like any other.
  static Value changed(Value r) {
    r.name = "renamed";
    r.enabled = false;
    r.min_level = AlertLevel::Critical;
    r.subnets.clear();
    r.profiles = {"access"};
    r.device_ids.clear();
    r.active_from.reset();
    r.active_to.reset();
    r.days_of_week.clear();
    r.notify_on_activate = false;
    r.notify_on_clear = true;
    // The user's id is used as a role here, so the test fails if the kind of a recipient is lost
    // and only its id survives.
    r.recipients = {RecipientRef::role(kUser)};
    r.repeat_after_seconds = 60;
    r.repeat_interval_seconds = 120;
    r.max_repeats = 9;
    // Two levels in place of one, the first with no recipients and no text, so that empty and
    // absent parts inside a level are written and read as well.
    r.escalation_levels = {{1, {}, std::nullopt}, {4, {RecipientRef::user(kRole)}, "boss"}};
    return r;
  }
  static Value as_read(Value r) { return r; }
  // The cases go from single words and times to lists and nested objects. Times need all three
  // parts and nothing after them: "12:00" ends too early, "12:0:0:0" goes on too long and
  // "25:00:00" has an hour out of range.
  static std::vector<Unreadable> unreadable() {
    const std::string untagged = "data did not match any variant of untagged enum RecipientRef";
    return {
        {"min_level", std::string("Warning"), "unknown alert level 'Warning'"},
        {"min_level", std::string("error"), "unknown alert level 'error'"},
        {"active_from", std::string("25:00:00"), "invalid stored time '25:00:00': input is out of range"},
        {"active_to", std::string("12:00"), "invalid stored time '12:00': premature end of input"},
        {"active_to", std::string("12:0:0:0"), "invalid stored time '12:0:0:0': trailing input"},
        {"active_to", std::string("noon"), "invalid stored time 'noon': input contains invalid characters"},
        {"subnets", db::Json(R"({"ip": "10.0.0.0", "mask": "255.0.0.0"})"), "invalid type: map, expected a sequence"},
        {"subnets", db::Json(R"([{"ip": "10.0.0.0"}])"), "missing field `mask`"},
        {"subnets", db::Json(R"([{"ip": "10.0.0.0", "mask": "255.0.0.0", "mask": "255.255.0.0"}])"),
         "duplicate field `mask`"},
        {"profiles", db::Json("null"), "invalid type: unit value, expected a sequence"},
        {"profiles", db::Json("[1]"), "invalid type: integer `1`, expected a string"},
        {"device_ids", db::Json(R"(["not-a-uuid"])"), "UUID parsing failed: invalid character: found `n` at 1"},
        {"days_of_week", db::Json(R"("Mon")"), R"(invalid type: string "Mon", expected a sequence)"},
        {"recipients", db::Json("[5]"), untagged},
        {"recipients", db::Json(R"([{"name": "ops"}])"), untagged},
        {"escalation_levels", db::Json("null"), "invalid type: unit value, expected a sequence"},
        {"escalation_levels", db::Json(R"([{"recipients": []}])"), "missing field `after_repeats`"},
        {"escalation_levels", db::Json(R"([{"after_repeats": 1, "recipients": null}])"),
         "invalid type: unit value, expected a sequence"},
        {"escalation_levels", db::Json(R"([{"after_repeats": 1, "after_repeats": 2}])"),
         "duplicate field `after_repeats`"},
        {"escalation_levels", db::Json("[[]]"), "invalid length 0, expected struct EscalationLevel with 3 elements"},
    };
  }
};

// ---- the fixture ------------------------------------------------------------------------------

// One store on one backend.
template <class StoreTraits, Backend B>
struct On {
  using Traits = StoreTraits;
  // Part of the type, so one test body can be compiled for each pair of store and backend.
  static constexpr Backend kBackend = B;
};

// Expands the stores once per backend: five stores give 15 test types, and the four with
// unreadable rows give 12.
template <class... Ts>
using OnEveryBackend = ::testing::Types<On<Ts, Backend::Postgres>..., On<Ts, Backend::MySql>...,
                                        On<Ts, Backend::Sqlite>...>;

// Left without a general definition on purpose of the build: a traits type with no specialization
// below fails to link instead of running under a wrong name.
template <class T>
std::string_view store_name();
template <> std::string_view store_name<GroupAlertRules>() { return "GroupAlertRules"; }
template <> std::string_view store_name<TopologyRules>() { return "TopologyRules"; }
template <> std::string_view store_name<NotificationChannels>() { return "NotificationChannels"; }
template <> std::string_view store_name<MaintenanceWindows>() { return "MaintenanceWindows"; }
template <> std::string_view store_name<NotificationRules>() { return "NotificationRules"; }

// Replaces gtest's numeric type suffixes with the store and backend. The index gtest passes is
// ignored, because that pair is already unique within a suite.
struct CaseNames {
  template <class T>
  static std::string GetName(int) {
    std::string name(store_name<typename T::Traits>());
    name += '_';
    name += db::as_str(T::kBackend);
    return name;
  }
};

// Runs `body(db)` on a fresh database of `backend`, its schema migrated unless `migrate` is false;
// fails (CI, harness) or skips (bare developer run) without the server.
template <class F>
void with_db(Backend backend, bool migrate, F body) {
  boost::asio::io_context io;
  // Introduces `url`, which the coroutine below captures by reference together with `body`; both
  // live in this frame, so run has to finish the coroutine before it returns.
  CORVANTIS_FRESH_DATABASE_URL(io, backend, url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    // Left out for the failure test, which relies on the store's tables not existing.
    if (migrate) co_await migration::run_pending(db);
    co_await body(db);
  });
}
template <class F>
void with_migrated_db(Backend backend, F body) {
  with_db(backend, true, std::move(body));
}

// Overwrites one column of a stored row behind the store's back.
db::awaitable<void> set_column(db::Database& db, std::string_view table, db::Uuid id, std::string_view column,
                               db::Value value) {
  // Placeholders can stand only for values, so table and column names are quoted for the dialect
  // and joined into the text. The binds follow the order of the question marks: value, then id. An
  // update that matches no row is no error in SQL, so the row has to be saved first.
  const auto d = db.dialect();
  db::Statement st("UPDATE " + d.quote(table) + " SET " + d.quote(column) + " = ? WHERE " + d.quote("id") + " = ?");
  st.bind(std::move(value));
  st.bind(id);
  co_await db.execute(std::move(st));
}

// Reads the timestamps straight from the table, since most records do not carry them. The
// positions 0 and 1 follow the select list, giving creation time first and update time second.
db::awaitable<std::pair<db::Timestamp, db::Timestamp>> times_of(db::Database& db, std::string_view table, db::Uuid id) {
  const auto d = db.dialect();
  db::Statement st("SELECT " + d.quote("created_at") + ", " + d.quote("updated_at") + " FROM " + d.quote(table) +
                   " WHERE " + d.quote("id") + " = ?");
  st.bind(id);
  auto row = co_await db.query_one(std::move(st));
  co_return std::pair{row.get<db::Timestamp>(std::size_t{0}), row.get<db::Timestamp>(std::size_t{1})};
}

// The contract promises no order for list(), so results are sorted before they are compared as
// vectors.
template <class V>
std::vector<V> sorted_by_id(std::vector<V> values) {
  std::sort(values.begin(), values.end(), [](const V& a, const V& b) { return a.id < b.id; });
  return values;
}

// Takes the callable by value, so it lives in the coroutine frame for as long as the operation it
// started. Exceptions not derived from Error are not caught and end the test body.
template <class F>
db::awaitable<std::string> failure_of(F f) {
  // Stays in place when the operation succeeds. It equals none of the expected messages, so an
  // unexpected success shows up as a plain mismatch.
  std::string message = "<no error>";
  try {
    co_await f();
  } catch (const Error& e) {
    message = e.message();
  }
  co_return message;
}

// Holds no state: each test opens its own fresh database, so the tests do not depend on their
// order.
template <class T>
class StoreContract : public ::testing::Test {};
using EveryStore =
    OnEveryBackend<GroupAlertRules, TopologyRules, NotificationChannels, MaintenanceWindows, NotificationRules>;
TYPED_TEST_SUITE(StoreContract, EveryStore, CaseNames);

// Starts on empty tables, where list answers an empty result and get answers no value rather than
// an error, then follows two rows through saving, reading and removal.
TYPED_TEST(StoreContract, SaveGetListAndRemove) {
  using T = typename TypeParam::Traits;
  with_migrated_db(TypeParam::kBackend, [](db::Database& db) -> db::awaitable<void> {
    auto store = T::make(db);
    const auto empty = co_await store->list();
    EXPECT_TRUE(empty.empty());
    const auto none = co_await store->get(kFirst);
    EXPECT_FALSE(none.has_value());

    const auto first = T::sample(kFirst);
    // The second row goes in already in its changed form, so a first insert is tested both with
    // filled fields and with a disabled, partly emptied record.
    const auto second = T::changed(T::sample(kSecond));
    co_await store->save(first);
    co_await store->save(second);
    std::vector<typename T::Value> all;
    for (auto& v : co_await store->list()) all.push_back(T::as_read(std::move(v)));
    EXPECT_EQ(sorted_by_id(std::move(all)), (std::vector{T::as_read(first), T::as_read(second)}));
    auto got = co_await store->get(kSecond);
    EXPECT_TRUE(got.has_value());
    // A plain check guards the access because gtest's ASSERT macros contain a return statement,
    // which a coroutine does not allow, and EXPECT carries on after a failure.
    if (got) {
      EXPECT_EQ(T::as_read(*got), T::as_read(second));
    }

    // Removing succeeds whether or not the row exists, and takes only that row.
    const auto missing = co_await store->get(kMissing);
    EXPECT_FALSE(missing.has_value());
    co_await store->remove(kMissing);
    co_await store->remove(kFirst);
    co_await store->remove(kFirst);
    const auto gone = co_await store->get(kFirst);
    EXPECT_FALSE(gone.has_value());
    auto rest = co_await store->list();
    EXPECT_EQ(rest.size(), 1u);
    if (!rest.empty()) {
      EXPECT_EQ(rest[0].id, kSecond);
    }
  });
}

// Saves one id three times with a raw update of its timestamps after the first, so a changed
// creation time or an unmoved update time cannot hide behind the clock's resolution.
TYPED_TEST(StoreContract, SavingAgainReplacesEveryFieldAndKeepsTheCreationTime) {
  using T = typename TypeParam::Traits;
  with_migrated_db(TypeParam::kBackend, [](db::Database& db) -> db::awaitable<void> {
    auto store = T::make(db);
    co_await store->save(T::sample(kFirst));
    // The first save's times are set well into the past, so the second save's are seen to move
    // even where the database keeps whole seconds, without waiting for the clock.
    const auto d = db.dialect();
    db::Statement back("UPDATE " + d.quote(T::kTable) + " SET " + d.quote("created_at") + " = ?, " +
                       d.quote("updated_at") + " = ? WHERE " + d.quote("id") + " = ?");
    back.bind(kLongAgo).bind(kLongAgo).bind(kFirst);
    co_await db.execute(std::move(back));

    const auto edited = T::changed(T::sample(kFirst));
    // The second of slack allows for whole-second storage: a save at 5.9 seconds may be kept as 5,
    // which is below 5.9 but not below the bound of 4.9.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    co_await store->save(edited);
    co_await store->save(edited);  // a save that changes nothing is no error
    auto got = co_await store->get(kFirst);
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_EQ(T::as_read(*got), T::as_read(edited));
    }
    const auto listed = co_await store->list();
    // One row shows that saving an existing id updated it and added nothing.
    EXPECT_EQ(listed.size(), 1u);
    const auto times = co_await times_of(db, T::kTable, kFirst);
    // For channels this is the real check of the creation time: the edited record carries 86,400
    // seconds, and a save that wrote it would pass the comparison above, where as_read blanks the
    // field, but fail here.
    EXPECT_EQ(times.first, kLongAgo);
    EXPECT_GE(times.second, before);
  });
}

// Building the store must not need its tables, as it happens outside the checks; list, get, save
// and remove then each have to fail with a DatabaseError.
TYPED_TEST(StoreContract, DatabaseFailuresPassUnchanged) {
  using T = typename TypeParam::Traits;
  with_db(TypeParam::kBackend, false, [](db::Database& db) -> db::awaitable<void> {
    auto store = T::make(db);  // no schema: every statement fails
    // Each operation hands back the database's own error, with no context of the store's.
    std::vector<std::string> failures;
    // Throws the captured exception again to sort it by type. A null pointer means the operation
    // succeeded, which is a failure here. A chain of length 1 means that nothing wrapped the
    // database's error on its way out.
    auto check = [&](std::exception_ptr e, const char* op) {
      try {
        if (e) std::rethrow_exception(e);
        ADD_FAILURE() << op << " did not fail";
      } catch (const db::DatabaseError& error) {
        EXPECT_EQ(error.chain().size(), 1u) << op << ": " << error.report();
        failures.push_back(op);
      } catch (const std::exception& other) {
        ADD_FAILURE() << op << " failed with another error: " << other.what();
      }
    };
    // Shared by the four steps and emptied by each exchange below. Otherwise, if list failed and
    // get then succeeded, get would be judged by list's old error and pass.
    std::exception_ptr e;
    try {
      co_await store->list();
    } catch (...) {
      e = std::current_exception();
    }
    check(std::exchange(e, nullptr), "list");
    try {
      co_await store->get(kFirst);
    } catch (...) {
      e = std::current_exception();
    }
    check(std::exchange(e, nullptr), "get");
    const auto value = T::sample(kFirst);
    try {
      co_await store->save(value);
    } catch (...) {
      e = std::current_exception();
    }
    check(std::exchange(e, nullptr), "save");
    try {
      co_await store->remove(kFirst);
    } catch (...) {
      e = std::current_exception();
    }
    check(std::exchange(e, nullptr), "remove");
    // Only the DatabaseError branch adds to the list, so four entries mean that each operation
    // failed in the expected way.
    EXPECT_EQ(failures.size(), 4u);
  });
}

// Stores whose rows can hold what their reader refuses (every column of a group-alert rule
// reads as stored).
template <class T>
class UnreadableRowContract : public ::testing::Test {};
using StoresWithReaders = OnEveryBackend<TopologyRules, NotificationChannels, MaintenanceWindows, NotificationRules>;
TYPED_TEST_SUITE(UnreadableRowContract, StoresWithReaders, CaseNames);

// Keeps one readable row beside the damaged one, which shows that list reports the damage instead
// of skipping the row, and that get on the other id is not affected.
TYPED_TEST(UnreadableRowContract, OneUnreadableRowFailsGetAndTheWholeList) {
  using T = typename TypeParam::Traits;
  with_migrated_db(TypeParam::kBackend, [](db::Database& db) -> db::awaitable<void> {
    auto store = T::make(db);
    co_await store->save(T::sample(kSecond));
    const auto cases = T::unreadable();
    // Without this, a store with no cases would skip the loop and pass with nothing checked.
    EXPECT_FALSE(cases.empty());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.column + ": " + c.message);
      // Restores the column damaged in the previous round, so only one value is unreadable at a
      // time: after "25:00:00" in active_from, the sample's 22:00:00 is back before active_to is
      // damaged. It also means save must work over a row that cannot be read.
      co_await store->save(T::sample(kFirst));
      co_await set_column(db, T::kTable, kFirst, c.column, c.value);
      auto get_error = co_await failure_of([&] { return store->get(kFirst); });
      auto list_error = co_await failure_of([&] { return store->list(); });
      if (c.prefix) {
        // Cuts both messages to the fixed part, 21 characters for "UUID parsing failed: ". A
        // shorter message is left whole and simply fails to match.
        get_error = get_error.substr(0, c.message.size());
        list_error = list_error.substr(0, c.message.size());
      }
      EXPECT_EQ(get_error, c.message);
      EXPECT_EQ(list_error, c.message);
      // The readable row stays readable on its own.
      const auto good = co_await store->get(kSecond);
      EXPECT_TRUE(good.has_value());
    }
    // Writing the bad row again mends it.
    co_await store->save(T::sample(kFirst));
    // The last case left kFirst damaged, so a list that succeeds with two rows shows that the save
    // replaced the bad column.
    const auto mended = co_await store->list();
    EXPECT_EQ(mended.size(), 2u);
  });
}

}  // namespace store_contract_test
}  // namespace corvantis::config_store
