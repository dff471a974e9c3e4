/*
 * Runs the SQL alert store against a newly migrated database on each of three backends and checks
 * what its reads give back after its writes. Each test passes a coroutine to the fixture, which
 * connects, migrates, builds the store and runs the coroutine with the store and the database
 * handle. The handle lets a test plant values or count rows behind the store's back. Alerts get
 * ids built from small numbers, so expected results can be written as plain integers in order.
 * Tests share constants and helpers but no rows.
 */
#include "alerts/store.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "db/test_support.hpp"
#include "migration/migrator.hpp"

namespace corvantis::alerts {
namespace store_test {

using db::Backend;
using db::testing::quiet;
using db::testing::run;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// `string_generator` throws on malformed text. For the device constants below, that would happen
// during static initialisation, before any test starts.
Uuid uuid(std::string_view text) { return boost::uuids::string_generator()(std::string(text)); }
// Pads `n` to the last twelve digits, so ids sort as their numbers do. The digits are then read as
// hexadecimal: `id_n(9)` ends in byte 9, but `id_n(10)` ends in byte 0x10, which is 16.
Uuid id_n(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return uuid(buf);
}

// Whole seconds: MariaDB keeps no fraction in `timestamp` columns.
const TimePoint kT = Clock::time_point(seconds(1'800'000'000));
const Uuid kDevA = uuid("aaaaaaaa-0000-4000-8000-000000000001");
const Uuid kDevB = uuid("bbbbbbbb-0000-4000-8000-000000000002");

// Fields without a parameter keep the defaults of `Alert`. The tests rely on these being state
// Active, a repeat count of 0 and no row key.
Alert alert(int n, Uuid device, std::string ip, std::string name, AlertLevel level, std::string message,
            TimePoint first_seen, TimePoint last_seen) {
  Alert a;
  a.id = id_n(n);
  a.device_id = device;
  a.device_ip = std::move(ip);
  a.name = std::move(name);
  a.level = level;
  a.message = std::move(message);
  a.first_seen = first_seen;
  a.last_seen = last_seen;
  return a;
}

// Undoes `id_n` by taking the last byte of each id, which gives the number back only for 0 to 9;
// keep ids within that range in tests that compare through this. Item order is kept, so comparing
// the result also checks sorting.
std::vector<int> ids_of(const std::vector<Alert>& items) {
  std::vector<int> out;
  for (const auto& a : items) out.push_back(a.id.data[15]);
  return out;
}

// Copies the characters without a terminating zero: "hello" becomes 5 bytes, the size the
// attachment test expects.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// No brace-initialised temporaries inside co_await expressions (g++ 12 destroys them twice).
std::vector<NewAttachment> no_files() { return {}; }

class AlertStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  // `body` is a lambda whose captures live in the lambda object, not in the coroutine it starts,
  // so it has to outlive that coroutine. The store and the handle are locals of the outer
  // coroutine and stay alive while `body` is awaited.
  template <class F>
  void with_store(F&& body) {
    boost::asio::io_context io;
    // The macro also declares `url`, which the coroutine below captures by reference.
    CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
    run(io, [&]() -> db::awaitable<void> {
      auto database = co_await db::connect(url, quiet());
      // Migration has to come before the first store operation, which needs the tables to exist.
      co_await migration::run_pending(database);
      // The store receives a copy of the handle, while `body` gets the original. Both reach the
      // same database, so raw statements see the store's rows.
      auto store = SqlAlertStore::create(database);
      co_await body(*store, database);
    });
  }
};

// The second upsert differs from the first in nearly every field. Comparing the whole record then
// catches both a column that should have been rewritten and one that should have been kept.
TEST_P(AlertStoreTest, UpsertRewritesTheTwelveColumnsAndKeepsOriginAndOperatorState) {
  with_store([&](AlertStore& store, db::Database&) -> db::awaitable<void> {
    auto a = alert(1, kDevA, "10.0.0.1", "cpu", AlertLevel::Warning, "high", kT, kT);
    a.row_key = "eth0";
    a.facts = json::parse(R"({"v":3.0,"n":[1,"x"]})").value();
    // No alert 99 is stored here, nor an alert 7 for the suppression link below: both links are
    // expected to be kept as ids without a matching row.
    a.reopened_from_alert_id = id_n(99);
    a.acknowledged_by = "first";  // a new alert is stored whole, operator state included
    co_await store.upsert_alert(a);
    // The operator calls come after the insert because they change only an existing row.
    co_await store.acknowledge_alert(a.id, std::string("alice"), kT + seconds(5));
    co_await store.snooze_alert(a.id, kT + seconds(600), std::string("bob"));
    co_await store.set_suppressed_by(a.id, id_n(7));

    auto second = a;
    second.device_ip = "10.9.9.9";
    second.level = AlertLevel::Critical;
    second.facts = json::parse("[]").value();
    second.row_key = std::nullopt;
    second.first_seen = kT + seconds(1);
    second.reopened_from_alert_id = std::nullopt;
    // Absent on purpose: an upsert that wrote operator state would erase "alice", and one that
    // wrote the suppression link would erase alert 7.
    second.acknowledged_by = std::nullopt;
    second.suppressed_by_alert_id = std::nullopt;
    second.message = "higher";
    second.last_seen = kT + seconds(60);
    second.state = AlertState::Cleared;
    second.cleared_at = kT + seconds(60);
    second.closed_by = "carol";
    second.auto_clear_reason = AutoClearReason::RowMissing;
    second.flapping = true;
    second.suppression_reason = "why";
    second.repeat_count = 2;
    second.escalation_level = 5;
    second.repeated_at = kT + seconds(30);
    second.escalation_reason = "call";
    second.comment_count = 42;  // never stored
    co_await store.upsert_alert(second);

    auto got = co_await store.get_alert(a.id);
    CORVANTIS_CO_ASSERT_TRUE(got.has_value());
    // Starts from the second record, so the twelve rewritten columns are already right. The next
    // six lines restore identity and origin from the first record, and the five after them take
    // operator state and suppression link from the separate calls.
    auto expected = second;
    expected.device_ip = a.device_ip;
    expected.level = a.level;
    expected.facts = a.facts;
    expected.row_key = a.row_key;
    expected.first_seen = a.first_seen;
    expected.reopened_from_alert_id = a.reopened_from_alert_id;
    expected.acknowledged_by = "alice";
    expected.acknowledged_at = kT + seconds(5);
    expected.snoozed_until = kT + seconds(600);
    expected.snoozed_by = "bob";
    expected.suppressed_by_alert_id = id_n(7);
    // The count is worked out on reading. This alert has no comments, so the 42 passed in must
    // come back as 0.
    expected.comment_count = 0;
    EXPECT_EQ(*got, expected);

    // Undo routes pass two absent values; unknown ids change nothing and do not fail.
    co_await store.acknowledge_alert(a.id, std::nullopt, std::nullopt);
    co_await store.snooze_alert(a.id, std::nullopt, std::nullopt);
    co_await store.set_suppressed_by(a.id, std::nullopt);
    co_await store.acknowledge_alert(id_n(500), std::string("x"), kT);
    got = co_await store.get_alert(a.id);
    CORVANTIS_CO_ASSERT_TRUE(got.has_value());
    // A single field left set makes the whole expression true, so this covers all five at once.
    EXPECT_FALSE(got->acknowledged_by || got->acknowledged_at || got->snoozed_until || got->snoozed_by ||
                 got->suppressed_by_alert_id);
    // Acknowledging the unknown id above must not have created a row for it.
    auto missing = co_await store.get_alert(id_n(500));
    EXPECT_FALSE(missing.has_value());
  });
}

// Column values the store does not recognise must not make a read fail; each one falls back to a
// default.
TEST_P(AlertStoreTest, StoredTextsReadBackWithTheirFallbacks) {
  with_store([&](AlertStore& store, db::Database& database) -> db::awaitable<void> {
    co_await store.upsert_alert(alert(1, kDevA, "10.0.0.1", "a", AlertLevel::Info, "m", kT, kT));
    const auto d = database.dialect();
    // Written as raw SQL because the typed record cannot express such words. Without a WHERE it
    // hits every row, here just the one. Identifiers go through the dialect because backends quote
    // them differently.
    co_await database.execute(db::Statement("UPDATE " + d.quote("alerts") + " SET " + d.quote("repeat_count") +
                                            " = -5, " + d.quote("escalation_level") + " = -1, " + d.quote("level") +
                                            " = 'Critical', " + d.quote("state") + " = 'Cleared', " +
                                            d.quote("auto_clear_reason") + " = 'other'"));
    auto got = co_await store.get_alert(id_n(1));
    CORVANTIS_CO_ASSERT_TRUE(got.has_value());
    // Negative counts are raised to 0. A plain conversion to 32-bit unsigned would turn -5 into
    // 4294967291.
    EXPECT_EQ(got->repeat_count, 0u);
    EXPECT_EQ(got->escalation_level, 0u);
    // 'Critical' and 'Cleared' are not taken for the level and state they resemble, so both
    // columns show their fallback.
    EXPECT_EQ(got->level, AlertLevel::Info);
    EXPECT_EQ(got->state, AlertState::Active);
    EXPECT_FALSE(got->auto_clear_reason.has_value());
  });
}

TEST_P(AlertStoreTest, EvaluationWriteKeepsRepeatFieldsAndNeverReopensAClosedAlert) {
  with_store([&](AlertStore& store, db::Database&) -> db::awaitable<void> {
    auto a = alert(1, kDevA, "10.0.0.1", "cpu", AlertLevel::Warning, "high", kT, kT);
    const bool inserted = co_await store.write_evaluated_alert(a);
    EXPECT_TRUE(inserted);

    // A repeat stored meanwhile survives the next evaluation write of the same alert.
    auto repeated = a;
    repeated.repeat_count = 1;
    repeated.escalation_level = 2;
    repeated.repeated_at = kT + seconds(10);
    repeated.escalation_reason = "boss";
    // Expects 0 because the row was just inserted with the default count; the write then raises it
    // to 1.
    const bool won = co_await store.write_repeat(repeated, 0);
    EXPECT_TRUE(won);
    // Copied from `a`, not from `repeated`, so its repeat fields are still empty. An evaluation
    // write that stored them would reset the count from 1 to 0.
    auto evaluated = a;
    evaluated.message = "higher";
    evaluated.last_seen = kT + seconds(20);
    evaluated.flapping = true;
    evaluated.suppression_reason = "flap";
    const bool updated = co_await store.write_evaluated_alert(evaluated);
    EXPECT_TRUE(updated);
    auto got = co_await store.get_alert(a.id);
    CORVANTIS_CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->message, "higher");
    EXPECT_EQ(got->last_seen, kT + seconds(20));
    EXPECT_TRUE(got->flapping);
    EXPECT_EQ(got->suppression_reason, "flap");
    EXPECT_EQ(got->repeat_count, 1u);
    EXPECT_EQ(got->escalation_level, 2u);
    EXPECT_EQ(got->repeated_at, kT + seconds(10));
    EXPECT_EQ(got->escalation_reason, "boss");

    // An operator closes it; a late evaluation of the old record leaves the row closed.
    auto closed = *got;
    closed.state = AlertState::Cleared;
    closed.cleared_at = kT + seconds(30);
    closed.closed_by = "alice";
    // `upsert_alert` does rewrite the repeat fields, so the closing record is built from the row
    // just read, which already carries them.
    co_await store.upsert_alert(closed);
    // Still Active, with no `closed_by` or `cleared_at`: if this write got through, it would
    // reopen the alert.
    auto late = evaluated;
    late.message = "late";
    late.last_seen = kT + seconds(40);
    const bool written = co_await store.write_evaluated_alert(late);
    if (GetParam() != Backend::MySql) {
      EXPECT_FALSE(written);  // MySQL counts the found row
    }
    // The stored row is the proof that holds on every backend, whatever the write answered.
    got = co_await store.get_alert(a.id);
    CORVANTIS_CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->state, AlertState::Cleared);
    EXPECT_EQ(got->closed_by, "alice");
    EXPECT_EQ(got->message, "higher");
    EXPECT_EQ(got->cleared_at, kT + seconds(30));
  });
}

TEST_P(AlertStoreTest, RepeatWriteIsACompareAndSetThatNeverInserts) {
  with_store([&](AlertStore& store, db::Database&) -> db::awaitable<void> {
    auto a = alert(1, kDevA, "10.0.0.1", "cpu", AlertLevel::Warning, "m", kT, kT);
    co_await store.upsert_alert(a);
    auto first = a;
    first.repeat_count = 1;
    first.repeated_at = kT + seconds(1);
    auto rival = first;
    rival.escalation_reason = "rival";
    const bool w1 = co_await store.write_repeat(first, 0);
    // The first write moved the count from 0 to 1, so the condition "still 0" no longer matches a
    // row.
    const bool w2 = co_await store.write_repeat(rival, 0);  // read the same count: loses
    EXPECT_TRUE(w1);
    EXPECT_FALSE(w2);
    auto got = co_await store.get_alert(a.id);
    CORVANTIS_CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->repeat_count, 1u);
    // The reason is the one field in which the rival differs, so its absence shows that the loser
    // wrote nothing.
    EXPECT_FALSE(got->escalation_reason.has_value());

    // Expects 0, the count a new alert would have, so the missing row is the one reason left to
    // answer false.
    auto ghost = alert(2, kDevA, "10.0.0.1", "gone", AlertLevel::Info, "m", kT, kT);
    ghost.repeat_count = 1;
    const bool w3 = co_await store.write_repeat(ghost, 0);
    EXPECT_FALSE(w3);
    auto none = co_await store.get_alert(ghost.id);
    EXPECT_FALSE(none.has_value());
  });
}

TEST_P(AlertStoreTest, QueryFiltersSortsPagesAndCountsComments) {
  with_store([&](AlertStore& store, db::Database&) -> db::awaitable<void> {
    // ids ascend with n; 3 and 4 share last_seen.
    auto a1 = alert(1, kDevA, "10.0.0.1", "if.down", AlertLevel::Warning, "port axb down", kT, kT + seconds(40));
    // The texts serve the wildcard cases. As plain text "100%" would match only this alert; as a
    // pattern it also finds "disk 100 GB". Likewise "a_b" occurs nowhere literally but matches
    // "axb" in alert 1.
    auto a2 = alert(2, kDevA, "10.0.0.1", "cpu", AlertLevel::Critical, "cpu at 100%", kT + seconds(10), kT + seconds(10));
    auto a3 = alert(3, kDevB, "10.0.0.2", "disk", AlertLevel::Info, "disk 100 GB", kT + seconds(20), kT + seconds(30));
    auto a4 = alert(4, kDevB, "10.0.0.2", "mem", AlertLevel::Critical, "memory", kT + seconds(30), kT + seconds(30));
    a4.row_key = "slot_1";
    a3.state = AlertState::Cleared;
    a3.cleared_at = kT + seconds(35);
    // Stored in the order 3, 1, 4, 2, which none of the sort cases expects, so rows returned in
    // insertion order cannot pass them by chance.
    for (const auto* a : {&a3, &a1, &a4, &a2}) co_await store.upsert_alert(*a);
    co_await store.add_alert_comment(a2.id, "alice", "one", no_files());
    co_await store.add_alert_comment(a2.id, "bob", "two", no_files());
    co_await store.add_alert_comment(a4.id, "bob", "three", no_files());

    // The limit is set before `set` runs, so a case can override it. At 100 it cuts nothing from
    // four alerts, which leaves cutting to the window and limit cases.
    auto q = [](auto&& set) {
      AlertQuery out;
      out.limit = 100;
      set(out);
      return out;
    };
    // Levels sort as words: critical, info, warning gives 2, 4, 3, 1. By last seen descending the
    // times are 40 s for alert 1, 30 s for 3 and 4, and 10 s for 2. The tie stays in ascending id
    // order although the sort descends, giving 1, 3, 4, 2.
    const struct {
      const char* what;
      AlertQuery query;
      // The ids in the exact order expected, after limit and offset.
      std::vector<int> found;
      // Counts matches before the window is applied: offset 1 with limit 2 returns alerts 2 and 3,
      // yet the total stays 4.
      std::uint64_t total;
    } cases[] = {
        {"first seen ascending", q([](auto&) {}), {1, 2, 3, 4}, 4},
        {"level sorts the stored words", q([](auto& x) { x.sort_by = AlertSortField::Level; }), {2, 4, 3, 1}, 4},
        {"ties by id ascending when descending",
         q([](auto& x) { x.sort_by = AlertSortField::LastSeen; x.descending = true; }), {1, 3, 4, 2}, 4},
        {"name descending", q([](auto& x) { x.sort_by = AlertSortField::Name; x.descending = true; }), {4, 1, 3, 2}, 4},
        {"device ip", q([](auto& x) { x.sort_by = AlertSortField::DeviceIp; x.descending = true; }), {3, 4, 1, 2}, 4},
        {"underscore is a wildcard", q([](auto& x) { x.search = "a_b"; }), {1}, 1},
        {"percent is a wildcard", q([](auto& x) { x.search = "100%"; }), {2, 3}, 2},
        {"row key is searched", q([](auto& x) { x.search = "slot"; }), {4}, 1},
        {"search is bound, not spliced", q([](auto& x) { x.search = "' OR 1=1 --"; }), {}, 0},
        {"level", q([](auto& x) { x.level = AlertLevel::Critical; }), {2, 4}, 2},
        {"state", q([](auto& x) { x.state = AlertState::Active; }), {1, 2, 4}, 3},
        {"device", q([](auto& x) { x.device_id = kDevB; }), {3, 4}, 2},
        {"since and until are inclusive on first_seen",
         q([](auto& x) { x.since = kT + seconds(10); x.until = kT + seconds(20); }), {2, 3}, 2},
        {"since after until", q([](auto& x) { x.since = kT + seconds(11); x.until = kT + seconds(9); }), {}, 0},
        {"window", q([](auto& x) { x.limit = 2; x.offset = 1; }), {2, 3}, 4},
        {"limit 0 still counts", q([](auto& x) { x.limit = 0; }), {}, 4},
        {"negative limit is 0", q([](auto& x) { x.limit = -1; }), {}, 4},
        {"negative offset is 0", q([](auto& x) { x.limit = 1; x.offset = -3; }), {1}, 4},
        {"offset beyond the matches", q([](auto& x) { x.offset = 10; }), {}, 4},
    };
    for (const auto& c : cases) {
      auto page = co_await store.query_alerts(c.query);
      EXPECT_EQ(ids_of(page.items), c.found) << c.what;
      EXPECT_EQ(page.total, c.total) << c.what;
    }
    auto page = co_await store.query_alerts(q([](auto&) {}));
    std::vector<std::int64_t> counts;
    for (const auto& a : page.items) counts.push_back(a.comment_count);
    EXPECT_EQ(counts, (std::vector<std::int64_t>{0, 2, 0, 1}));
    // A single read has to fill in the comment count too, not just the list.
    auto one = co_await store.get_alert(a2.id);
    CORVANTIS_CO_ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->comment_count, 2);
  });
}

TEST_P(AlertStoreTest, RecentManualCloseMatchesOnlyOperatorClosesOfTheSameKey) {
  with_store([&](AlertStore& store, db::Database&) -> db::awaitable<void> {
    auto closed = [&](int n, std::optional<std::string> row_key, std::optional<std::string> by, TimePoint at,
                      std::string name = "cpu") {
      auto a = alert(n, kDevA, "10.0.0.1", std::move(name), AlertLevel::Info, "m", kT, kT);
      a.row_key = std::move(row_key);
      a.state = AlertState::Cleared;
      a.cleared_at = at;
      a.closed_by = std::move(by);
      return a;
    };
    // Alert 2 is the expected winner at 200 s. Each row that breaks one condition was closed
    // later, from 300 s to 500 s, so a lookup that dropped that condition would return the wrong
    // row instead. Alert 1 matches fully but is older, which tests that the latest is taken.
    const Alert rows[] = {
        closed(1, std::nullopt, "alice", kT + seconds(100)),
        closed(2, std::nullopt, "bob", kT + seconds(200)),              // the latest: wins
        closed(3, std::nullopt, std::nullopt, kT + seconds(300)),       // cleared by evaluation
        closed(4, "eth0", "alice", kT + seconds(400)),                  // another row key
        closed(5, std::nullopt, "alice", kT + seconds(500), "memory"),  // another name
        closed(6, "", "alice", kT + seconds(450)),                      // empty row key is a key
    };
    for (const auto& a : rows) co_await store.upsert_alert(a);
    auto active = alert(7, kDevA, "10.0.0.1", "cpu", AlertLevel::Info, "m", kT, kT);
    active.closed_by = "odd";  // an active row never counts
    co_await store.upsert_alert(active);

    // For an absent row key only the closes at 100 s and 200 s qualify: `since` 200 still finds
    // alert 2, while 201 finds none. The empty string finds alert 6, so it must not be treated as
    // absent.
    const struct {
      std::optional<std::string> row_key;
      TimePoint since;
      std::optional<int> found;
    } cases[] = {
        {std::nullopt, kT, 2},
        {std::nullopt, kT + seconds(200), 2},  // at `since` counts
        {std::nullopt, kT + seconds(201), std::nullopt},
        {std::string("eth0"), kT, 4},
        {std::string(""), kT, 6},
        {std::string("eth1"), kT, std::nullopt},
    };
    for (const auto& c : cases) {
      auto got = co_await store.find_recent_manual_close(kDevA, "cpu", c.row_key, c.since);
      std::optional<int> n;
      if (got) n = got->id.data[15];
      EXPECT_EQ(n, c.found) << c.row_key.value_or("<none>");
    }
    auto other_device = co_await store.find_recent_manual_close(kDevB, "cpu", std::nullopt, kT);
    EXPECT_FALSE(other_device.has_value());
  });
}

TEST_P(AlertStoreTest, CommentsAttachmentsAndCascadingDeletes) {
  with_store([&](AlertStore& store, db::Database& database) -> db::awaitable<void> {
    auto a = alert(1, kDevA, "10.0.0.1", "cpu", AlertLevel::Info, "m", kT, kT);
    co_await store.upsert_alert(a);

    // Stays absent if nothing is thrown, so the comparison below fails for a missing exception as
    // well as for a wrong message.
    std::optional<std::string> refused;
    try {
      co_await store.add_alert_comment(id_n(9), "alice", "text", no_files());
    } catch (const Error& e) {
      refused = e.what();
    }
    EXPECT_EQ(refused, "no such alert '00000000-0000-4000-8000-000000000009'");

    std::vector<NewAttachment> files;
    files.push_back({"b.txt", "text/plain", bytes("hello")});
    // Holds a zero byte and 255, so content cut at a terminator or handled as text would not read
    // back equal.
    files.push_back({"a.bin", "application/octet-stream", Bytes{0, 1, 2, 255}});
    // The margin allows for a creation time cut to whole seconds: 10.7 s kept as 10 s would
    // otherwise lie before the moment taken here.
    const auto before = Clock::now() - seconds(2);
    auto first = co_await store.add_alert_comment(a.id, "alice", "look", std::move(files));
    auto second = co_await store.add_alert_comment(a.id, "bob", "later", no_files());
    EXPECT_EQ(first.alert_id, a.id);
    EXPECT_EQ(first.author, "alice");
    EXPECT_EQ(first.text, "look");
    EXPECT_GE(first.created_at, before);
    CORVANTIS_CO_ASSERT_EQ(first.attachments.size(), 2u);
    // Attachments are returned in the order handed in; sorted by name, "a.bin" would come first.
    EXPECT_EQ(first.attachments[0].filename, "b.txt");
    EXPECT_EQ(first.attachments[0].size, 5);
    EXPECT_EQ(first.attachments[0].comment_id, first.id);
    EXPECT_EQ(first.attachments[1].content_type, "application/octet-stream");
    EXPECT_EQ(first.attachments[1].size, 4);
    // Taken now because the sorting by id further down may move this attachment to another index.
    const Uuid bin_id = first.attachments[1].id;

    auto listed = co_await store.list_alert_comments(a.id);
    CORVANTIS_CO_ASSERT_EQ(listed.size(), 2u);
    // Oldest first; equal times (MariaDB keeps whole seconds) and the attachments of a comment
    // come in the database's order.
    EXPECT_LE(listed[0].created_at, listed[1].created_at);
    auto by_id = [](auto& items) { std::ranges::sort(items, {}, [](const auto& x) { return x.id; }); };
    by_id(listed);
    // The attachments must be in id order before `first` and `second` are copied into `expected`.
    // `listed` is sorted already, so the pointers to its elements stay on the same comments.
    for (auto* c : {&listed[0], &listed[1], &first, &second}) by_id(c->attachments);
    std::vector<AlertComment> expected{first, second};
    by_id(expected);
    EXPECT_EQ(listed, expected);
    auto nothing = co_await store.list_alert_comments(id_n(9));
    EXPECT_TRUE(nothing.empty());

    // The listing carries metadata only; the content is read through this call.
    auto file = co_await store.get_comment_attachment(bin_id);
    CORVANTIS_CO_ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->data, (Bytes{0, 1, 2, 255}));
    EXPECT_EQ(file->filename, "a.bin");
    auto unknown = co_await store.get_comment_attachment(id_n(9));
    EXPECT_FALSE(unknown.has_value());

    co_await store.delete_alert(a.id);
    co_await store.delete_alert(a.id);  // unknown ids succeed
    const auto d = database.dialect();
    for (std::string_view t : {"alert_comments", "alert_comment_attachments"}) {
      // Counts whole tables, so rows left behind by the deleted alert would show even though their
      // alert is gone. The count has no alias and is read by position.
      auto n = co_await database.query_one(db::Statement("SELECT COUNT(*) FROM " + d.quote(t)));
      EXPECT_EQ(n.get<std::int64_t>(std::size_t{0}), 0) << t;
    }
  });
}

TEST_P(AlertStoreTest, PurgeActiveCountsAndDeviceDeletion) {
  with_store([&](AlertStore& store, db::Database&) -> db::awaitable<void> {
    auto cleared = [&](int n, Uuid dev, TimePoint at) {
      auto a = alert(n, dev, "ip", "x", AlertLevel::Info, "m", kT, kT);
      a.state = AlertState::Cleared;
      a.cleared_at = at;
      return a;
    };
    auto old_active = alert(1, kDevA, "ip", "x", AlertLevel::Info, "m", kT, kT);
    old_active.cleared_at = kT;  // active with a stale cleared_at: never purged
    co_await store.upsert_alert(old_active);
    co_await store.upsert_alert(alert(2, kDevA, "ip", "y", AlertLevel::Info, "m", kT, kT));
    co_await store.upsert_alert(cleared(3, kDevA, kT + seconds(10)));
    co_await store.upsert_alert(cleared(4, kDevB, kT + seconds(20)));
    co_await store.upsert_alert(cleared(5, kDevB, kT + seconds(30)));
    // Gives alert 4 a comment, so its purge has to take a comment along and still answer 1: alerts
    // are counted, not the rows removed with them.
    co_await store.add_alert_comment(id_n(4), "a", "t", no_files());

    // An empty list must give an empty answer, not a database error; PostgreSQL, for one, rejects
    // `IN ()`.
    auto empty = co_await store.devices_with_active_alerts(std::vector<Uuid>());
    EXPECT_TRUE(empty.empty());
    const std::vector<Uuid> devices{kDevA, kDevB, id_n(77)};
    auto counts = co_await store.devices_with_active_alerts(devices);
    // Alerts 1 and 2 are active on the first device, while 3 is cleared and not counted. The
    // second device has only cleared alerts and id 77 has none, so both are absent instead of
    // showing 0.
    EXPECT_EQ(counts, (ActiveAlertCounts{{kDevA, 2}}));

    // Alert 3, cleared at 10 s, goes. Alert 4, cleared at exactly 20 s, stays until the next call
    // moves the limit to 21 s.
    auto purged = co_await store.purge_cleared_alerts(kT + seconds(20));  // strictly before
    EXPECT_EQ(purged, 1u);
    purged = co_await store.purge_cleared_alerts(kT + seconds(21));
    EXPECT_EQ(purged, 1u);
    auto deleted = co_await store.delete_device_alerts(kDevA);
    // Alert 3 was purged already, so alerts 1 and 2 remain; deleting a device takes active alerts
    // too.
    EXPECT_EQ(deleted, 2u);
    AlertQuery all;
    auto left = co_await store.query_alerts(all);
    EXPECT_EQ(ids_of(left.items), std::vector<int>{5});
  });
}

// Runs each test once per backend. The lambda supplies the suffix of the test name, which
// GoogleTest requires to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, AlertStoreTest, ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace store_test
}  // namespace corvantis::alerts
