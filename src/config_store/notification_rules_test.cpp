/*
 * Runs the rule store against a real database of each backend and checks both directions: what a
 * saved rule reads back as, and which text its columns hold. Each database test opens a fresh
 * database, applies the migrations before the store is used, and does its work in one coroutine
 * driven by `run`. Two helpers go round the store with hand-built SQL, one to look at raw columns
 * and one to plant values directly. Rules start from one sample, so a test states just the fields
 * it changes. The last test needs no database and covers the time and level conversions alone.
 */
#include "config_store/notification_rules.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include "db/test_support.hpp"
#include "migration/migrator.hpp"

namespace corvantis::config_store {
namespace notification_rules_test {

using db::Backend;
using db::testing::run;

Uuid uuid(const char* text) { return boost::uuids::string_generator()(text); }
// These constants are parsed during static initialisation, so a malformed literal would throw
// before the first test starts.
const Uuid kRuleId = uuid("0e0e0e0e-1111-4222-8333-444455556666");
const Uuid kOther = uuid("9a9a9a9a-1111-4222-8333-444455556666");
const Uuid kDevice = uuid("d0d0d0d0-0000-4000-8000-000000000001");
const Uuid kUser = uuid("6f1c0f6e-3b8e-4f4e-9a57-0d2d7f5b1c11");
const Uuid kRole = uuid("a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d");

using db::testing::quiet;

// Gives every field but `notify_on_clear` a value other than its default, so a column that is not
// written or not read makes the round-trip comparison fail.
NotificationRule sample_rule() {
  NotificationRule r;
  r.id = kRuleId;
  r.name = "core network";
  r.enabled = true;
  r.min_level = AlertLevel::Warning;
  r.subnets = {{"10.1.0.0", "255.255.0.0"}};
  r.profiles = {"core", "edge"};
  r.device_ids = {kDevice};
  // The window wraps past midnight, 22:00:00 to 06:30:15, and the odd 15 seconds show that seconds
  // survive storage.
  r.active_from = TimeOfDay{22, 0, 0, 0};
  r.active_to = TimeOfDay{6, 30, 15, 0};
  r.days_of_week = {"Mon", "Fri"};
  r.notify_on_activate = true;
  // Unlike `notify_on_activate`, so that mixing up the two columns is noticed.
  r.notify_on_clear = false;
  // One of each kind, because a user is stored as a bare id string and a role as an object with a
  // `role` key.
  r.recipients = {RecipientRef::user(kUser), RecipientRef::role(kRole)};
  r.repeat_after_seconds = 300;
  r.repeat_interval_seconds = 600;
  r.max_repeats = 3;
  // In order: the repeat count after which the level applies, its recipients and the reason,
  // stored as `after_repeats`, `recipients` and `reason`.
  r.escalation_levels = {{2, {RecipientRef::role(kRole)}, "on call"}};
  return r;
}


// The parameter is the database backend; each TEST_P body runs once for every backend in the
// instantiation below.
class NotificationRuleStoreTest : public ::testing::TestWithParam<Backend> {};

// The column's value as the database keeps it, for checks on the stored form.
db::awaitable<db::Row> raw_row(db::Database& db, const Uuid& id) {
  // Table and column names are quoted through the dialect because the backends do not share one
  // quoting character.
  const auto d = db.dialect();
  db::Statement st("SELECT " + d.quote("min_level") + ", " + d.quote("subnets") + ", " + d.quote("recipients") + ", " +
                   d.quote("escalation_levels") + ", " + d.quote("active_from") + ", " + d.quote("active_to") + ", " +
                   d.quote("device_ids") + ", " + d.quote("created_at") + ", " + d.quote("updated_at") + " FROM " +
                   d.quote("notification_rules") + " WHERE " + d.quote("id") + " = ?");
  st.bind(id);
  co_return co_await db.query_one(std::move(st));
}

// Overwrites one column of a stored row behind the store's back.
db::awaitable<void> set_column(db::Database& db, const Uuid& id, std::string_view column, db::Value value) {
  const auto d = db.dialect();
  db::Statement st("UPDATE " + d.quote("notification_rules") + " SET " + d.quote(column) + " = ? WHERE " +
                   d.quote("id") + " = ?");
  // Bound in the order of the placeholders: the new value for SET first, then the id for WHERE.
  st.bind(std::move(value));
  st.bind(id);
  co_await db.execute(std::move(st));
}

TEST_P(NotificationRuleStoreTest, SaveGetListAndRemove) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    auto handle = SqlNotificationRuleStore::create(db);
    // The calls go through the base class, so the test exercises the interface that other code
    // holds.
    NotificationRuleStore& store = *handle;

    auto empty = co_await store.list();
    EXPECT_TRUE(empty.empty());
    // An unknown id is an ordinary answer, an empty optional, and not an error.
    auto none = co_await store.get(kRuleId);
    EXPECT_FALSE(none.has_value());

    NotificationRule rule = sample_rule();
    // The window bounds are kept to the second.
    rule.active_from->nanosecond = 500'000'000;
    co_await store.save(rule);
    NotificationRule other = sample_rule();
    other.id = kOther;
    other.name = "other";
    // This rule covers the empty forms: no escalation levels, and a window with just its upper
    // end. The lone `active_to` must come back as it was and not be dropped with its missing
    // partner.
    other.escalation_levels.clear();
    other.active_from.reset();
    co_await store.save(other);

    auto got = co_await store.get(kRuleId);
    // Built anew and so without the half second: 22:00:00.5 was saved and 22:00:00 is expected
    // back.
    NotificationRule want = sample_rule();
    // The plain gtest ASSERT macros leave through `return`, which a coroutine may not use, hence
    // the coroutine variants here.
    CORVANTIS_CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
    auto listed = co_await store.list();
    CORVANTIS_CO_ASSERT_EQ(listed.size(), 2u);
    // The order of the list is up to the database, so the row that is not `kRuleId` is picked
    // before comparing.
    EXPECT_EQ(listed[0].id == kRuleId ? listed[1] : listed[0], other);

    // The stored forms: level word, sorted keys, [] for no escalation, bare times, NULL bound.
    auto raw = co_await raw_row(db, kRuleId);
    EXPECT_EQ(raw.get<std::string>("min_level"), "warning");
    // Compared as text, so another key order or an added space fails here even though the JSON
    // would mean the same.
    EXPECT_EQ(raw.get<db::Json>("subnets").text, R"([{"ip":"10.1.0.0","mask":"255.255.0.0"}])");
    EXPECT_EQ(raw.get<db::Json>("recipients").text,
              R"(["6f1c0f6e-3b8e-4f4e-9a57-0d2d7f5b1c11",{"role":"a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d"}])");
    EXPECT_EQ(raw.get<db::Json>("escalation_levels").text,
              R"([{"after_repeats":2,"reason":"on call","recipients":[{"role":"a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d"}]}])");
    EXPECT_EQ(raw.get<std::string>("active_from"), "22:00:00");
    EXPECT_EQ(raw.get<std::string>("active_to"), "06:30:15");
    EXPECT_EQ(raw.get<db::Json>("device_ids").text, R"(["d0d0d0d0-0000-4000-8000-000000000001"])");
    auto raw_other = co_await raw_row(db, kOther);
    EXPECT_EQ(raw_other.get<db::Json>("escalation_levels").text, "[]");
    EXPECT_FALSE(raw_other.get<std::optional<std::string>>("active_from").has_value());

    co_await store.remove(kRuleId);
    auto gone = co_await store.get(kRuleId);
    EXPECT_FALSE(gone.has_value());
    co_await store.remove(kRuleId);  // nothing left to remove: still fine
    // The other rule is still there, so the removals touched just the row with the given id.
    auto rest = co_await store.list();
    CORVANTIS_CO_ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].id, kOther);
  });
}

TEST_P(NotificationRuleStoreTest, AFailedSaveWritesNothing) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlNotificationRuleStore store(db);
    const NotificationRule stored = sample_rule();
    co_await store.save(stored);

    // Numbers the signed columns cannot hold are refused, never wrapped into "repeats off".
    struct Case {
      // A plain function pointer is enough because the lambdas below capture nothing.
      void (*change)(NotificationRule&);
      std::string message;
    };
    // The first case is the largest unsigned 64-bit value. The other two sit exactly one above the
    // signed limits, 9223372036854775807 and 2147483647, so a check that is off by one would let
    // them through.
    const Case cases[] = {
        {[](NotificationRule& r) { r.repeat_after_seconds = 18446744073709551615u; },
         "unsigned value 18446744073709551615 does not fit a signed 64-bit column"},
        {[](NotificationRule& r) { r.repeat_interval_seconds = 9223372036854775808u; },
         "unsigned value 9223372036854775808 does not fit a signed 64-bit column"},
        {[](NotificationRule& r) { r.max_repeats = 2147483648u; },
         "unsigned value 2147483648 does not fit a signed 32-bit column"},
    };
    for (const auto& c : cases) {
      NotificationRule bad = sample_rule();
      // The new name and the emptied escalation list are storable in themselves; they are here to
      // show up in the stored row if part of the save got through.
      bad.name = "half-written";
      bad.escalation_levels.clear();
      c.change(bad);
      // Stays empty when the save does not throw, which then fails the comparison with the
      // expected message.
      std::string message;
      try {
        co_await store.save(bad);
      } catch (const Error& e) {
        message = e.what();
      }
      EXPECT_EQ(message, c.message);
      // Comparing the whole optional catches a changed field as well as a row that was deleted on
      // the way to being replaced.
      auto after = co_await store.get(kRuleId);
      EXPECT_EQ(after, std::optional<NotificationRule>(stored));
    }
    // A new rule that fails is not inserted either.
    NotificationRule fresh = sample_rule();
    fresh.id = kOther;
    // Fits the unsigned field but not a signed 32-bit column, where it would wrap to -294967296,
    // and a negative count reads back as 0.
    fresh.max_repeats = 4000000000u;
    bool failed = false;
    try {
      co_await store.save(fresh);
    } catch (const Error&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    auto listed = co_await store.list();
    EXPECT_EQ(listed.size(), 1u);
  });
}

TEST_P(NotificationRuleStoreTest, StoredRowsThatStillRead) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlNotificationRuleStore store(db);
    // Starts from a valid row and then changes one column at a time, so that the columns left
    // alone still convert.
    co_await store.save(sample_rule());
    // A row from before the escalation column existed, negative counters, a lone bound, and
    // recipients in other UUID forms.
    // Values built before the awaits: g++ 12 mishandles temporaries inside co_await expressions.
    const db::Value sql_null_json = db::Null{db::ValueKind::Json};
    const db::Value sql_null_text = db::Null{db::ValueKind::Text};
    const db::Value minus_three = std::int64_t{-3};
    const db::Value minus_one = std::int64_t{-1};
    // The hour has one digit, unlike the padded form that `format_stored_time` writes.
    const db::Value short_hour = std::string("7:05:09");
    // The user id is in upper case with braces, the role id has no hyphens, and the role object
    // carries an extra key that the reader has to ignore.
    const db::Value other_forms =
        db::Json(R"(["{6F1C0F6E-3B8E-4F4E-9A57-0D2D7F5B1C11}", {"role": "a0b1c2d3e4f54a6b8c7d9e0f1a2b3c4d", "x": 1}])");
    const db::Value odd_days = db::Json(R"(["Mon", "mon", ""])");
    co_await set_column(db, kRuleId, "escalation_levels", sql_null_json);
    co_await set_column(db, kRuleId, "max_repeats", minus_three);
    co_await set_column(db, kRuleId, "repeat_after_seconds", minus_one);
    co_await set_column(db, kRuleId, "active_to", sql_null_text);
    co_await set_column(db, kRuleId, "active_from", short_hour);
    co_await set_column(db, kRuleId, "recipients", other_forms);
    co_await set_column(db, kRuleId, "days_of_week", odd_days);
    auto got = co_await store.get(kRuleId);
    CORVANTIS_CO_ASSERT_TRUE(got.has_value());
    // NULL reads the same as a stored `[]`.
    EXPECT_TRUE(got->escalation_levels.empty());
    // Negative counters become 0, which means no repeats. A plain conversion would turn -3 into
    // 4294967293 repeats.
    EXPECT_EQ(got->max_repeats, 0u);
    EXPECT_EQ(got->repeat_after_seconds, 0u);
    EXPECT_EQ(got->repeat_interval_seconds, 600u);
    EXPECT_EQ(got->active_from, (TimeOfDay{7, 5, 9, 0}));
    EXPECT_FALSE(got->active_to.has_value());
    EXPECT_EQ(got->recipients, (std::vector<RecipientRef>{RecipientRef::user(kUser), RecipientRef::role(kRole)}));
    // Day words are passed on unchecked and unchanged, including the lower-case one and the empty
    // one.
    EXPECT_EQ(got->days_of_week, (std::vector<std::string>{"Mon", "mon", ""}));
  });
}

// The last argument names each instance after its backend. gtest wants these names unique and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, NotificationRuleStoreTest,
                         ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

TEST(NotificationRuleColumns, StoredTimesAndLevels) {
  // The fraction is cut off and not rounded: 07:05:09.999999999 stays at second 09.
  EXPECT_EQ(format_stored_time(TimeOfDay{7, 5, 9, 999'999'999}), "07:05:09");
  EXPECT_EQ(format_stored_time(TimeOfDay{23, 59, 59, 0}), "23:59:59");
  EXPECT_EQ(parse_stored_time("23:59:59"), (TimeOfDay{23, 59, 59, 0}));
  EXPECT_EQ(parse_stored_time("00:60:00").error(), "invalid stored time '00:60:00': input is out of range");
  EXPECT_EQ(parse_stored_time("").error(), "invalid stored time '': premature end of input");
  // The whole text must be used up, so even one space after a valid time is refused.
  EXPECT_EQ(parse_stored_time("12:00:00 ").error(), "invalid stored time '12:00:00 ': trailing input");
  EXPECT_EQ(parse_stored_time("12-00-00").error(), "invalid stored time '12-00-00': input contains invalid characters");
  // Writing a level and reading the word back must give the same level, which ties the two
  // conversion functions together.
  for (auto level : {AlertLevel::Info, AlertLevel::Warning, AlertLevel::Critical})
    EXPECT_EQ(level_from_stored_word(stored_level_word(level)), level);
  EXPECT_EQ(level_from_stored_word("CRITICAL").error(), "unknown alert level 'CRITICAL'");
}

}  // namespace notification_rules_test
}  // namespace corvantis::config_store
