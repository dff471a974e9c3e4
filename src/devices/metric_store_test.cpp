/*
 * Checks the metric store against each backend listed in kAllStores, with one parameterised test
 * per behaviour. Each test body makes its own io_context, asks for a database for the backend
 * under test, and hands a coroutine to run, which opens the environment and drives the store.
 * Polls go in through the store. Results are checked through its reads and, where stored rows or
 * statement counts matter, by plain SQL and captured statements. Runs that need chosen times are
 * inserted directly, since a poll takes its time from the clock. Successive polls must be
 * separated by pause wherever a test relies on their times differing.
 */
#include "devices/metric_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "devices/listing.hpp"
#include "devices/test_support.hpp"
#include "devices/views.hpp"

namespace corvantis::devices {
namespace metric_store_test {

using namespace testing;

// The parameter is the backend. The fixture holds no state, so whatever a test shares between its
// steps lives in that test's own locals.
class MetricStoreTest : public ::testing::TestWithParam<Store> {};

MetricPollOutcome ok(MetricValue v) { return v; }
// Integer literals land here, so ok(5) is an integer outcome. A bare ok(5.0) would also choose
// this overload, because a standard conversion beats a user-defined one, and would be cut to 5; a
// float has to be written ok(MetricValue{5.0}).
MetricPollOutcome ok(std::int64_t v) { return MetricValue{v}; }
MetricPollOutcome err(std::string text) { return PollFailure{std::move(text)}; }

// One history row as the database gives it back. The value stays JSON text instead of being
// parsed, and it is empty for a run of failures.
struct RawRun {
  std::optional<std::string> value;
  std::optional<std::string> error;
  db::Timestamp first, last;
};

// Returns the runs in the order they were inserted, so index 0 is the first run, the reverse of
// what history gives for runs made by successive polls. The database is taken by reference and
// must outlive the coroutine; the name is taken by value and lives in its frame.
db::awaitable<std::vector<RawRun>> raw_runs(db::Database& db, Uuid id, std::string name) {
  db::Statement s("SELECT value, error, first_observed_at, last_observed_at FROM device_metric_history "
                  "WHERE device_id = ? AND name = ? ORDER BY id");
  s.bind(id).bind(std::move(name));
  std::vector<RawRun> out;
  auto rows = co_await db.query(std::move(s));
  for (const auto& r : rows) {
    // The column is SQL NULL for a failure, so it is read as an optional and only the text of a
    // present value is kept.
    auto v = r.get<std::optional<db::Json>>("value");
    out.push_back(RawRun{v ? std::optional<std::string>(v->text) : std::nullopt, r.get<std::optional<std::string>>("error"),
                         r.get<db::Timestamp>("first_observed_at"), r.get<db::Timestamp>("last_observed_at")});
  }
  co_return out;
}

NamedValue named(Uuid id, std::string name, MetricValue v) { return NamedValue{id, std::move(name), std::move(v)}; }

// Puts a later clock reading between two polls. MySQL gets more than a full second because times
// there may differ only by whole seconds; 3 ms is enough for the others. The sleep blocks the
// thread, so other coroutines on it wait as well.
void pause(Store s) { std::this_thread::sleep_for(std::chrono::milliseconds(s == Store::MySql ? 1100 : 3)); }

// Polls a single metric step by step and counts its stored runs after each poll, then reads the
// same runs back both raw and through history.
TEST_P(MetricStoreTest, RunsFollowTypedEqualityThroughEachJsonColumn) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  // The number is the total of runs after the step, not how many the step adds.
  struct Step {
    MetricPollOutcome outcome;
    std::size_t runs;
  };
  // Three polls of 5 share run 1, 5.0 opens run 2, "timeout" run 3, and "Timeout" run 4, since
  // error texts are compared with their case. Going back to 5.0 opens run 5 because only the
  // newest run is compared, not the equal run 2. Then 1e16 opens run 6 and the string "5" run 7.
  const std::vector<Step> steps = {
      {ok(5), 1},          {ok(5), 1},          {ok(5), 1},        {ok(MetricValue{5.0}), 2},
      {ok(MetricValue{5.0}), 2}, {err("timeout"), 3}, {err("timeout"), 3}, {err("Timeout"), 4},
      {ok(MetricValue{5.0}), 5}, {ok(MetricValue{1e16}), 6}, {ok(MetricValue{1e16}), 6},
      {ok(MetricValue{std::string("5")}), 7},
  };
  // Field a holds an empty table, which the row inserted further down spells as the JSON text [].
  const MetricValue table{MetricValue::Table{
      MetricTableRow{"1", {{"a", MetricValue{MetricValue::Table{}}}, {"b", MetricValue{std::int64_t{1}}}}}}};
  const MetricValue float_table{MetricValue::Table{MetricTableRow{"1", {{"b", MetricValue{1.0}}}}}};
  // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame, and
  // these are references to locals of the test. The coroutine therefore has to finish before this
  // statement ends.
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    const Uuid id = (co_await env.devices->register_ip("10.0.0.1")).device_id;
    // Pauses before the poll, not after it, so that each poll's clock reading lies after whatever
    // was stored just before.
    auto poll = [&](std::string name, MetricPollOutcome o) -> db::awaitable<void> {
      pause(GetParam());
      OutcomeMap m;
      m.emplace(std::move(name), std::move(o));
      co_await env.metrics->record_poll(id, std::move(m));
    };
    // (outcome, runs after it): same values extend, 5 → 5.0 starts a run, failures form runs.
    for (const auto& s : steps) {
      co_await poll("m", s.outcome);
      auto runs = co_await raw_runs(env.db, id, "m");
      EXPECT_EQ(runs.size(), s.runs);
    }
    auto runs = co_await raw_runs(env.db, id, "m");
    // Guards the indexing below. The test framework's own ASSERT macros expand to a plain return,
    // which a coroutine may not contain, hence the separate macro.
    CORVANTIS_CO_ASSERT_EQ(runs.size(), 7u);
    // The first run went on for three polls; the stored texts keep 5 and 5.0 apart.
    EXPECT_GT(runs[0].last, runs[0].first);
    EXPECT_EQ(runs[1].first + std::chrono::seconds(0), runs[1].first);
    EXPECT_EQ(runs[2].value, std::nullopt);
    EXPECT_EQ(runs[2].error, std::optional<std::string>("timeout"));
    auto page = co_await env.metrics->history(id, "m", 100, 0, std::nullopt, std::nullopt);
    CORVANTIS_CO_ASSERT_EQ(page.runs.size(), 7u);
    // The page is newest first and the raw list oldest first, so page index 6 is raw run 0 (5),
    // index 5 is raw run 1 (5.0), index 1 is raw run 5 (1e16) and index 0 is raw run 6 ("5").
    EXPECT_EQ(page.runs[6].value, std::optional<MetricValue>(MetricValue{std::int64_t{5}}));
    EXPECT_EQ(page.runs[5].value, std::optional<MetricValue>(MetricValue{5.0}));
    EXPECT_EQ(page.runs[1].value, std::optional<MetricValue>(MetricValue{1e16}));
    EXPECT_EQ(page.runs[0].value, std::optional<MetricValue>(MetricValue{std::string("5")}));

    // A stored table whose objects list their keys in another order is the same value.
    db::Statement raw("INSERT INTO device_metric_history (device_id, name, value, error, first_observed_at, "
                      "last_observed_at) VALUES (?, 't', ?, NULL, ?, ?)");
    // An hour back puts the inserted run safely before the poll that follows, so that poll meets
    // it as the newest run of "t".
    const auto then = std::chrono::system_clock::now() - std::chrono::hours(1);
    raw.bind(id).bind(db::Json(R"([{"fields":{"b":1,"a":[]},"index":"1"}])")).bind(then).bind(then);
    co_await env.db.execute(std::move(raw));
    co_await poll("t", ok(table));
    // Still one run: the poll extended the inserted row. Comparing the stored texts instead of the
    // values would have left two.
    EXPECT_EQ((co_await raw_runs(env.db, id, "t")).size(), 1u);
    co_await poll("t", ok(float_table));
    EXPECT_EQ((co_await raw_runs(env.db, id, "t")).size(), 2u);
  });
}

// Takes one metric through success, failure and success again, and a second metric through a
// failure only, checking after each poll which columns of the current row moved and which stayed.
TEST_P(MetricStoreTest, CurrentRowsKeepTheLastValueThroughFailures) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    const Uuid id = (co_await env.devices->register_ip("10.0.0.1")).device_id;
    OutcomeMap first;
    first.emplace("up", ok(7));
    first.emplace("never", err("no such object"));
    co_await env.metrics->record_poll(id, first);
    auto views = co_await env.metrics->current(id);
    // The store returns current rows in the database's order, so they are sorted here before being
    // indexed: "never" becomes 0 and "up" becomes 1.
    std::sort(views.begin(), views.end(), [](auto& a, auto& b) { return a.name < b.name; });
    CORVANTIS_CO_ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0].name, "never");
    EXPECT_EQ(views[0].value, std::nullopt);
    EXPECT_EQ(views[0].polled_at, std::nullopt);
    // A success writes the same clock reading to both columns, so exact equality can be asked for,
    // not just closeness.
    EXPECT_EQ(views[1].polled_at, std::optional<TimePoint>(views[1].last_attempt_at));
    EXPECT_EQ(views[0].last_attempt_at, views[1].last_attempt_at);  // one clock reading
    // Copied out because views is overwritten by the next read, while this time is compared again
    // after the failure.
    const auto polled = *views[1].polled_at;

    pause(GetParam());
    OutcomeMap second;
    second.emplace("up", err("timeout"));
    co_await env.metrics->record_poll(id, second);
    views = co_await env.metrics->current(id);
    auto up = *std::find_if(views.begin(), views.end(), [](auto& v) { return v.name == "up"; });
    EXPECT_EQ(up.value, std::optional<MetricValue>(MetricValue{std::int64_t{7}}));
    EXPECT_EQ(up.error, std::optional<std::string>("timeout"));
    EXPECT_EQ(up.polled_at, std::optional<TimePoint>(polled));
    // Strictly later only because of the pause; on a whole-second clock both polls could otherwise
    // carry the same time.
    EXPECT_GT(up.last_attempt_at, polled);
    {
      // "up" still gives 7 although its latest attempt failed, and "never" is missing because it
      // has no value to give.
      auto got_ = co_await env.metrics->current_values(id);
      EXPECT_EQ(got_, (std::map<std::string, MetricValue>{{"up", MetricValue{std::int64_t{7}}}}));
    }

    pause(GetParam());
    OutcomeMap third;
    third.emplace("up", ok(8));
    co_await env.metrics->record_poll(id, third);
    views = co_await env.metrics->current(id);
    up = *std::find_if(views.begin(), views.end(), [](auto& v) { return v.name == "up"; });
    // A success clears the error the previous poll left in the row, and polled_at catches up with
    // last_attempt_at again.
    EXPECT_EQ(up.error, std::nullopt);
    EXPECT_EQ(up.polled_at, std::optional<TimePoint>(up.last_attempt_at));

    // Retention of current rows leaves the history alone.
    const std::vector<std::string> up_only{"up"};
    co_await env.metrics->retain_metrics(id, up_only);
    EXPECT_EQ((co_await env.metrics->current(id)).size(), 1u);
    EXPECT_EQ((co_await env.metrics->history(id, "never", 10, 0, std::nullopt, std::nullopt)).total, 1u);
    co_await env.metrics->retain_metrics(id, {});
    EXPECT_TRUE((co_await env.metrics->current(id)).empty());
  });
}

// Records 40 metrics at a time and counts the statements sent. The count must depend on which
// kinds of write a poll needs (extend, insert, look up kept values), not on how many metrics it
// carries.
TEST_P(MetricStoreTest, RecordingCostsAFixedNumberOfStatements) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    const Uuid id = (co_await env.devices->register_ip("10.0.0.1")).device_id;
    {
      // Each capture sits in its own block and is made just before the call, so statements of the
      // setup and of earlier polls are not counted.
      logging::Capture capture;
      co_await env.metrics->record_poll(id, {});
      EXPECT_TRUE(statements(capture).empty());
    }
    // On SQLite the poll is a unit of work: its group's BEGIN and COMMIT are shared, not its own.
    const std::size_t own_begin_commit =
        GetParam() == Store::SqliteFile || GetParam() == Store::SqliteMemory ? 0u : 2u;
    OutcomeMap poll;
    for (int i = 0; i < 40; ++i) poll.emplace("m" + std::to_string(i), ok(i));
    {
      logging::Capture capture;
      co_await env.metrics->record_poll(id, poll);
      // newest runs (none yet), insert runs, upsert; no failure, so no current row is read
      EXPECT_EQ(statements(capture).size(), own_begin_commit + 3u);
    }
    poll.at("m3") = ok(1000);
    pause(GetParam());
    {
      logging::Capture capture;
      co_await env.metrics->record_poll(id, poll);
      auto sent = statements(capture);
      // newest runs, extend 39, insert 1, upsert
      EXPECT_EQ(sent.size(), own_begin_commit + 4u);
    }
    // m3 still holds 1000 from the poll before, so it extends its second run this time. Only the
    // two failures start runs, which leaves 40 - 2 = 38 extensions.
    poll.at("m5") = err("timeout");
    poll.at("m6") = err("timeout");
    pause(GetParam());
    {
      logging::Capture capture;
      co_await env.metrics->record_poll(id, poll);
      // newest runs, current rows of the two failures, extend 38, insert 2, upsert
      EXPECT_EQ(statements(capture).size(), own_begin_commit + 5u);
    }
    // m3 went 3, 1000, 1000, which makes two runs; m4 held 4 through all three polls, which makes
    // one.
    EXPECT_EQ((co_await env.metrics->history(id, "m3", 10, 0, std::nullopt, std::nullopt)).total, 2u);
    EXPECT_EQ((co_await env.metrics->history(id, "m4", 10, 0, std::nullopt, std::nullopt)).total, 1u);
  });
}

// A write recorded with a poll on the store's own database commits with the poll's rows, or
// neither does; on another database the poll is recorded alone and the write is left to the
// caller.
TEST_P(MetricStoreTest, AWriteRecordedWithAPollCommitsWithItOrNotAtAll) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    const Uuid id = (co_await env.devices->register_ip("10.0.0.1")).device_id;
    // Puts the user name and the metric values into one string such as "a m=1", so a single
    // comparison shows whether both writes took effect or neither. The SELECT needs no WHERE
    // because this test registers one device.
    auto state = [&]() -> db::awaitable<std::string> {
      const auto current = co_await env.metrics->current_values(id);
      auto user = co_await env.db.query_one(db::Statement("SELECT ssh_username FROM devices"));
      std::string out = user.get<std::string>(std::size_t{0});
      for (const auto& [name, value] : current) out += " " + name + "=" + metric_value_to_json_text(value);
      co_return out;
    };
    OutcomeMap poll;
    poll.emplace("m", ok(1));
    const bool together = co_await env.metrics->record_poll_with(id, poll, env.db, mark_devices("a", false));
    EXPECT_TRUE(together);
    EXPECT_EQ(co_await state(), "a m=1");

    poll.at("m") = ok(2);
    // The outcome goes into a flag because co_await is not allowed inside a catch handler, and the
    // check of the stored state has to await.
    bool refused = false;
    try {
      // The accompanying write is expected to fail here. The state afterwards must show neither
      // the user "b" nor the value 2, even though the poll's own writes come first in the unit.
      co_await env.metrics->record_poll_with(id, poll, env.db, mark_devices("b", true));
    } catch (const Error&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(co_await state(), "a m=1");

    // A second pool on the same url. It is not the store's own database handle, so the store is
    // expected to record the poll and answer false.
    auto other = co_await db::connect(url, db::testing::quiet(1));
    poll.at("m") = ok(3);
    const bool alone = co_await env.metrics->record_poll_with(id, poll, other, mark_devices("c", false));
    EXPECT_FALSE(alone);
    // The value moved to 3 while the user stayed "a": the poll was stored and the write meant for
    // "c" was not run.
    EXPECT_EQ(co_await state(), "a m=3");
  });
}

// What a device's stored rows say, the clock readings put as how they relate: each history run
// (value, error, whether later polls extended it) and each current row (value, error, and
// polled_at: none, this poll's, or kept from an earlier one).
db::awaitable<std::string> stored_shape(db::Database& db, Uuid id) {
  std::string out;
  // Ordering by name and then id makes the text repeatable, so two devices given the same polls
  // yield equal strings. The id is not printed, since it would differ between them.
  db::Statement runs("SELECT name, value, error, first_observed_at, last_observed_at FROM device_metric_history "
                     "WHERE device_id = ? ORDER BY name, id");
  runs.bind(id);
  for (const auto& r : co_await db.query(std::move(runs))) {
    const auto v = r.get<std::optional<db::Json>>("value");
    // A metric polled twice with the value 1 gives "run m1 1 - extended"; the dash stands for no
    // error. A run seen in one poll has equal first and last times and lacks the last word.
    out += "run " + r.get<std::string>("name") + " " + (v ? v->text : "null") + " " +
           r.get<std::optional<std::string>>("error").value_or("-") +
           (r.get<db::Timestamp>("first_observed_at") < r.get<db::Timestamp>("last_observed_at") ? " extended" : "") + "\n";
  }
  db::Statement current("SELECT name, value, error, polled_at, last_attempt_at FROM device_metrics WHERE device_id = ? "
                        "ORDER BY name");
  current.bind(id);
  for (const auto& r : co_await db.query(std::move(current))) {
    const auto v = r.get<std::optional<db::Json>>("value");
    const auto polled = r.get<std::optional<db::Timestamp>>("polled_at");
    const auto attempt = r.get<db::Timestamp>("last_attempt_at");
    // A metric that held 1 and then failed reads "current m1 1 timeout kept". The word "later?"
    // would mean a polled_at after the last attempt, so that such a row shows up as a mismatch.
    out += "current " + r.get<std::string>("name") + " " + (v ? v->text : "null") + " " +
           r.get<std::optional<std::string>>("error").value_or("-") + " " +
           (!polled ? "never" : *polled == attempt ? "now" : *polled < attempt ? "kept" : "later?") + "\n";
  }
  co_return out;
}

// A poll sent as one statement with the caller's writes stores what the poll's unit of work
// stores, on PostgreSQL in two statements (the newest runs, then the writes); elsewhere it is
// not sent and writes nothing.
TEST_P(MetricStoreTest, APollJoinedWithOtherWritesStoresWhatItsUnitStores) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  const MetricValue table{MetricValue::Table{MetricTableRow{"1", {{"b", MetricValue{std::int64_t{1}}}}}}};
  // Each poll's outcomes: extensions, new runs, failures with and without a stored value, a
  // value typed anew.
  const std::vector<std::vector<std::pair<std::string, MetricPollOutcome>>> polls{
      {{"m1", ok(1)}, {"m2", ok(2)}, {"t", ok(table)}, {"f", err("timeout")}},
      {{"m1", ok(1)}, {"m2", ok(3)}, {"t", ok(table)}, {"f", err("timeout")}},
      {{"m1", err("timeout")}, {"m2", ok(3)}, {"f", ok(5)}},
      {{"m1", err("timeout")}, {"f", err("gone")}},
      {{"m1", ok(MetricValue{1.0})}, {"f", err("gone")}},
  };
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    // Both devices receive the same polls, one through the unit of work and one through the joined
    // statement, so the first serves as the expected result for the second.
    const Uuid unit_id = (co_await env.devices->register_ip("10.0.0.1")).device_id;
    const Uuid joined_id = (co_await env.devices->register_ip("10.0.0.2")).device_id;
    // One UPDATE that touches the joined device alone, which is why the expected list of affected
    // rows is a single 1.
    auto mark = [&](const std::string& user) {
      db::Statement s("UPDATE devices SET ssh_username = ? WHERE device_id = ?");
      s.bind(user).bind(joined_id);
      std::vector<db::Statement> also;
      also.push_back(std::move(s));
      return also;
    };
    const bool joins = GetParam() == Store::Postgres;
    // Over the five polls m1 goes 1, 1, timeout, timeout, 1.0 and ends with three runs. f goes
    // timeout, timeout, 5, gone, gone: also three runs, with 5 kept in its current row beside the
    // error. m2 and t drop out of later polls, and their rows must stay as they were.
    for (std::size_t i = 0; i < polls.size(); ++i) {
      pause(GetParam());
      OutcomeMap poll(polls[i].begin(), polls[i].end());
      // Runs before the capture is made, so the statements counted below belong to the joined call
      // alone.
      co_await env.metrics->record_poll_with(unit_id, poll, env.db, mark_devices("unit", false));
      logging::Capture capture;
      const auto counts = co_await env.metrics->record_poll_joined(joined_id, poll, env.db, mark("p" + std::to_string(i)));
      // Where writes are not joined, the device must stay without rows through all five polls, so
      // its shape is the empty string each time.
      if (!joins) {
        EXPECT_FALSE(counts.has_value());
        EXPECT_TRUE(statements(capture).empty());
        EXPECT_EQ(co_await stored_shape(env.db, joined_id), "");
        continue;
      }
      EXPECT_EQ(counts, std::optional<std::vector<std::uint64_t>>(std::vector<std::uint64_t>{1})) << "poll " << i;
      // Counted before stored_shape is called, because its two SELECTs would otherwise be captured
      // too.
      EXPECT_EQ(statements(capture).size(), 2u) << "poll " << i;
      EXPECT_EQ(co_await stored_shape(env.db, joined_id), co_await stored_shape(env.db, unit_id)) << "poll " << i;
    }
    if (joins) {
      auto user = co_await env.db.query_one(db::Statement("SELECT ssh_username FROM devices WHERE ip = '10.0.0.2'"));
      // The last of the five polls has index 4, so its write is the one that remains.
      EXPECT_EQ(user.get<std::string>(std::size_t{0}), "p4");
      // A refused write takes the poll's rows with it.
      pause(GetParam());
      OutcomeMap poll;
      poll.emplace("m1", ok(99));
      std::vector<db::Statement> broken;
      broken.emplace_back("DELETE FROM no_such_table");
      // The value 99 differs from m1's newest run, so any row of this poll that survived the
      // failure would change the text taken here.
      const std::string before = co_await stored_shape(env.db, joined_id);
      bool refused = false;
      try {
        co_await env.metrics->record_poll_joined(joined_id, poll, env.db, std::move(broken));
      } catch (const Error&) {
        refused = true;
      }
      EXPECT_TRUE(refused);
      EXPECT_EQ(co_await stored_shape(env.db, joined_id), before);
    }
  });
}

// Each outcome is compared with its metric's newest run: in a poll of more metrics than one
// lookup statement takes, and where two runs end at the same time (whole-second clocks), where
// the run inserted last is the newest.
TEST_P(MetricStoreTest, EachOutcomeMeetsItsMetricsNewestRun) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    const Uuid id = (co_await env.devices->register_ip("10.0.0.1")).device_id;
    const Uuid other = (co_await env.devices->register_ip("10.0.0.2")).device_id;
    // Counts the runs of the first device only; those of the second must not show up in it.
    auto count_runs = [&]() -> db::awaitable<std::int64_t> {
      db::Statement s("SELECT COUNT(*) FROM device_metric_history WHERE device_id = ?");
      s.bind(id);
      auto row = co_await env.db.query_one(std::move(s));
      co_return row.get<std::int64_t>(std::size_t{0});
    };
    OutcomeMap poll;
    for (int i = 0; i < 450; ++i) poll.emplace("m" + std::to_string(i), ok(i));
    co_await env.metrics->record_poll(id, poll);
    // The second device has the same names and values, so a lookup that left out the device id
    // would find runs that are not this device's.
    co_await env.metrics->record_poll(other, poll);
    EXPECT_EQ(co_await count_runs(), 450);
    poll.at("m7") = ok(-7);
    poll.at("m333") = err("timeout");
    // Three outcomes now differ from their newest runs: a number, a failure and a string. That
    // makes 450 + 3 = 453 runs, and repeating the same poll must leave it at 453.
    poll.at("m449") = ok(MetricValue{std::string("x")});
    pause(GetParam());
    co_await env.metrics->record_poll(id, poll);
    EXPECT_EQ(co_await count_runs(), 453);
    pause(GetParam());
    co_await env.metrics->record_poll(id, poll);
    EXPECT_EQ(co_await count_runs(), 453);
    poll.at("m7") = ok(7);  // back to the older run's value: a run of its own
    pause(GetParam());
    co_await env.metrics->record_poll(id, poll);
    EXPECT_EQ(co_await count_runs(), 454);

    // Two runs of "t" end at the same moment; the one inserted last holds 2.
    const auto then = std::chrono::system_clock::now() - std::chrono::hours(1);
    // The insertion order matters: the times are equal, so only the later id marks the run holding
    // 2 as the newest.
    for (const std::string value : {"1", "2"}) {
      db::Statement raw("INSERT INTO device_metric_history (device_id, name, value, error, first_observed_at, "
                        "last_observed_at) VALUES (?, 't', ?, NULL, ?, ?)");
      raw.bind(id).bind(db::Json(value)).bind(then).bind(then);
      co_await env.db.execute(std::move(raw));
    }
    OutcomeMap t;
    t.emplace("t", ok(2));
    co_await env.metrics->record_poll(id, t);
    // 454 runs plus the two inserted ones. Had the poll been compared with the run holding 1, it
    // would have started another and the count would be 457.
    EXPECT_EQ(co_await count_runs(), 456);
    auto page = co_await env.metrics->history(id, "t", 10, 0, std::nullopt, std::nullopt);
    CORVANTIS_CO_ASSERT_EQ(page.runs.size(), 2u);
    EXPECT_EQ(page.runs[0].value, std::optional<MetricValue>(MetricValue{std::int64_t{2}}));
    // The poll moved the end of the run holding 2 forward, so the two runs no longer end together.
    EXPECT_GT(page.runs[0].last_observed_at, then);
  });
}

// Gives two of three devices metrics, then reads across devices by prefix and by id list, and
// finally deletes one device and checks that the other keeps its rows.
TEST_P(MetricStoreTest, ManyDevicesByPrefixAndDeletion) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    const Uuid a = (co_await env.devices->register_ip("10.0.0.1")).device_id;
    const Uuid b = (co_await env.devices->register_ip("10.0.0.2")).device_id;
    const Uuid c = (co_await env.devices->register_ip("10.0.0.3")).device_id;
    OutcomeMap pa;
    pa.emplace("trap_link", ok(1));
    pa.emplace("trapX", ok(2));           // "_" of the pattern must not match "X"
    pa.emplace("TRAP_upper", ok(3));      // nor may the case fold
    pa.emplace("trap_failed", err("x"));  // no value
    co_await env.metrics->record_poll(a, pa);
    OutcomeMap pb;
    pb.emplace("syslog_auth", ok(MetricValue{std::string("fail")}));
    pb.emplace("trap_b", ok(MetricValue{true}));
    co_await env.metrics->record_poll(b, pb);

    auto traps = co_await env.metrics->current_values_by_name("trap_");
    // Sorted by name for a stable comparison: "trap_b" of device b comes before "trap_link" of
    // device a.
    std::sort(traps.begin(), traps.end(), [](auto& x, auto& y) { return x.name < y.name; });
    std::vector<NamedValue> expected;
    expected.push_back(named(b, "trap_b", MetricValue{true}));
    expected.push_back(named(a, "trap_link", MetricValue{std::int64_t{1}}));
    EXPECT_EQ(traps, expected);
    EXPECT_EQ((co_await env.metrics->current_values_by_name("syslog_")).size(), 1u);

    {
      logging::Capture capture;
      {
        auto got_ = (co_await env.metrics->current_many({})).empty();
        EXPECT_TRUE(got_);
      }
      EXPECT_TRUE(statements(capture).empty());
    }
    // c has no metrics and b is listed twice. c must be absent from the result, and b must keep
    // two rows, not four.
    const std::vector<Uuid> asked{c, b, a, b};
    auto many = co_await env.metrics->current_many(asked);
    // Checked before the lookups below, since operator[] on a map would add an entry for a missing
    // device. The four rows of a include trap_failed, which has no value.
    EXPECT_EQ(many.size(), 2u);
    EXPECT_EQ(many[a].size(), 4u);
    EXPECT_EQ(many[b].size(), 2u);
    EXPECT_LT(many.begin()->first, std::next(many.begin())->first);

    co_await env.metrics->delete_device(a);
    // Deleting a device that has no rows must pass without an error.
    co_await env.metrics->delete_device(random_id());
    EXPECT_TRUE((co_await env.metrics->current(a)).empty());
    EXPECT_EQ((co_await env.metrics->history(a, "trap_link", 10, 0, std::nullopt, std::nullopt)).total, 0u);
    EXPECT_EQ((co_await env.metrics->current(b)).size(), 2u);
  });
}

// Inserts one history run directly.
db::awaitable<void> put_run(db::Database& db, Uuid id, std::string name, std::optional<std::string> value,
                            db::Timestamp first, db::Timestamp last) {
  // Goes around the store so that a test can choose both times of a run.
  db::Statement s("INSERT INTO device_metric_history (device_id, name, value, error, first_observed_at, "
                  "last_observed_at) VALUES (?, ?, ?, ?, ?, ?)");
  s.bind(id).bind(std::move(name));
  // Either the value or the error is set and the other bound as a typed null. Both branches bind
  // the value first, as the placeholders expect; a run without a value gets the error "down".
  if (value)
    s.bind(db::Json(*value)).bind(db::Null{db::ValueKind::Text});
  else
    s.bind(db::Null{db::ValueKind::Json}).bind(std::string("down"));
  s.bind(first).bind(last);
  co_await db.execute(std::move(s));
}

TEST_P(MetricStoreTest, HistoryPagesWithinInclusiveBounds) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    const Uuid id = (co_await env.devices->register_ip("10.0.0.1")).device_id;
    // Cut to whole seconds so that a stored time compares equal to the one bound, even where the
    // backend drops fractions. Ten hours back keeps every run of this test in the past.
    const auto t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) -
                    std::chrono::hours(10);
    auto at = [&](int h) { return t0 + std::chrono::hours(h); };
    // Run h holds the value h and ends at at(h), so the values on a page directly name the end
    // times that were selected.
    for (int h = 1; h <= 5; ++h) co_await put_run(env.db, id, "m", std::to_string(h), at(h - 1), at(h));
    // A run of another metric inside the same span; it must appear neither on a page nor in a
    // total.
    co_await put_run(env.db, id, "other", "9", at(0), at(3));
    auto page = [&](std::int64_t limit, std::int64_t offset, std::optional<TimePoint> since,
                    std::optional<TimePoint> until) -> db::awaitable<std::pair<std::vector<std::int64_t>, std::uint64_t>> {
      auto p = co_await env.metrics->history(id, "m", limit, offset, since, until);
      std::vector<std::int64_t> v;
      for (auto& r : p.runs) v.push_back(std::get<std::int64_t>(r.value->value));
      co_return std::pair{v, p.total};
    };
    using V = std::vector<std::int64_t>;
    {
      auto got_ = co_await page(10, 0, std::nullopt, std::nullopt);
      EXPECT_EQ(got_, std::pair(V{5, 4, 3, 2, 1}, 5ul));
    }
    {
      // The offset skips 5 and the limit takes 4 and 3. The total stays 5, since it counts the
      // runs within the bounds and not those on the page.
      auto got_ = co_await page(2, 1, std::nullopt, std::nullopt);
      EXPECT_EQ(got_, std::pair(V{4, 3}, 5ul));
    }
    {
      auto got_ = co_await page(2, -4, std::nullopt, std::nullopt);
      EXPECT_EQ(got_, std::pair(V{5, 4}, 5ul));
    }
    {
      auto got_ = co_await page(0, 0, std::nullopt, std::nullopt);
      EXPECT_EQ(got_, std::pair(V{}, 5ul));
    }
    {
      auto got_ = co_await page(-1, 0, std::nullopt, std::nullopt);
      EXPECT_EQ(got_, std::pair(V{}, 5ul));
    }
    {
      // The offset equals the number of runs: the page is empty but the total is still reported.
      auto got_ = co_await page(10, 5, std::nullopt, std::nullopt);
      EXPECT_EQ(got_, std::pair(V{}, 5ul));
    }
    // Bounds apply to the end of a run, inclusively: run 2 began before at(2) but ends on it.
    {
      auto got_ = co_await page(10, 0, at(2), at(4));
      EXPECT_EQ(got_, std::pair(V{4, 3, 2}, 3ul));
    }
    {
      // With since after until no run can fit, so the total is 0 too, and the call does not fail.
      auto got_ = co_await page(10, 0, at(4), at(2));
      EXPECT_EQ(got_, std::pair(V{}, 0ul));
    }
    auto nothing = co_await env.metrics->history(random_id(), "m", 10, 0, std::nullopt, std::nullopt);
    EXPECT_EQ(nothing.total, 0u);
  });
}

TEST_P(MetricStoreTest, PruningSparesEachDevicesNewestRunsAsAsked) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  struct Case {
    bool keep_attempt, keep_success;
    std::vector<std::string> left;  // "device:run"
  };
  // With both flags off only runs ending at or after the cutoff stay. keep_attempt saves 1:B, but
  // nothing on device 2, whose newest run C is not expired anyway. keep_success saves 1:A and 2:A,
  // but not 3:A, because device 3 has a newer success in C.
  const std::vector<Case> cases = {
      {false, false, {"2:C", "3:C", "4:edge"}},
      {true, false, {"1:B", "2:C", "3:C", "4:edge"}},
      {false, true, {"1:A", "2:A", "2:C", "3:C", "4:edge"}},
      {true, true, {"1:A", "1:B", "2:A", "2:C", "3:C", "4:edge"}},
  };
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    const auto t0 = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) -
                    std::chrono::hours(100);
    auto at = [&](int h) { return t0 + std::chrono::hours(h); };
    const auto cutoff = at(10);
    // Device 1: success A, failure B, both expired, nothing newer. Device 2: the same, then a
    // later failure C. Device 3: A, B expired, then a later success C. Device 4: one run
    // ending exactly at the cutoff, which is not expired.
    for (const auto& c : cases) {
      std::map<Uuid, std::string> device_names;
      // Slot 0 gets no runs, so an index is the same as the device number used in the labels.
      std::array<Uuid, 5> d{};
      d[4] = random_id();
      device_names[d[4]] = "4";
      for (int i = 1; i <= 3; ++i) {
        d[i] = random_id();
        device_names[d[i]] = std::to_string(i);
        co_await put_run(env.db, d[i], "m", "1", at(1), at(2));          // A
        co_await put_run(env.db, d[i], "m", std::nullopt, at(3), at(4));  // B
      }
      co_await put_run(env.db, d[4], "m", "2", at(5), cutoff);            // edge: ends at the cutoff
      co_await put_run(env.db, d[2], "m", std::nullopt, at(11), at(12));  // C failure
      co_await put_run(env.db, d[3], "m", "3", at(11), at(12));           // C success
      // Old enough to be pruned but under another name. Its survival shows in the count of deleted
      // runs, which would be one too high otherwise.
      co_await put_run(env.db, d[1], "other", "1", at(1), at(2));         // another metric stays
      auto deleted = co_await env.metrics->prune_history("m", cutoff, c.keep_attempt, c.keep_success);
      std::vector<std::string> left;
      db::Statement s("SELECT device_id, value, first_observed_at, last_observed_at FROM device_metric_history "
                      "WHERE name = 'm'");
      auto rows = co_await env.db.query(std::move(s));
      for (const auto& r : rows) {
        auto dev = device_names.find(r.get<Uuid>("device_id"));
        if (dev == device_names.end()) continue;
        const auto first = r.get<db::Timestamp>("first_observed_at");
        // A run is recognised by its start time, which works because the times are whole seconds
        // and come back unchanged. Whatever starts at none of the three known hours is C, which
        // starts at hour 11.
        std::string run = first == at(1) ? "A" : first == at(3) ? "B" : first == at(5) ? "edge" : "C";
        left.push_back(dev->second + ":" + run);
      }
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, c.left) << c.keep_attempt << c.keep_success;
      // Each case stores nine runs of "m": A and B for three devices, two C runs and the edge. The
      // first case leaves three, so six must be reported as deleted.
      EXPECT_EQ(deleted, 9u - c.left.size()) << c.keep_attempt << c.keep_success;
      // Empties the table so that the next case starts from nothing.
      co_await env.db.execute("DELETE FROM device_metric_history");
    }
    logging::Capture capture;
    // The table is empty by now: pruning with both flags set must still cost a single statement
    // and report 0.
    EXPECT_EQ(co_await env.metrics->prune_history("m", cutoff, true, true), 0u);
    EXPECT_EQ(statements(capture).size(), 1u);
  });
}

// A whole inventory is read by id lists longer than any backend takes as parameters of one
// statement (SQLite 32766, PostgreSQL and MariaDB 65535): every device asked is still found,
// wherever it stands in the list, with its metrics and its overrides.
TEST_P(MetricStoreTest, IdListsBeyondOneStatementsParametersAreReadWhole) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    std::vector<Uuid> known;
    for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
      const Uuid id = (co_await env.devices->register_ip(ip)).device_id;
      OutcomeMap poll;
      poll.emplace("sysName", ok(MetricValue{std::string(ip)}));
      poll.emplace("ifNumber", ok(2));
      co_await env.metrics->record_poll(id, std::move(poll));
      co_await env.devices->set_metric_enabled(id, "ifNumber", false);
      known.push_back(id);
    }
    boost::uuids::random_generator fresh;
    std::vector<Uuid> asked;
    // Split into lists of 4096, 70,000 ids make 17 full lists and a last one of 368. The known
    // devices are placed in the first list, at the start of the second and at the end of the last.
    for (int i = 0; i < 70'000; ++i) asked.push_back(fresh());
    asked.front() = known[0];
    asked[kInListChunk] = known[1];  // the first id of the second statement
    asked.back() = known[2];
    const auto metrics = co_await env.metrics->current_many(asked);
    // The other 69,997 ids belong to no device and must leave no entry. The list was passed by
    // copy here because the settings are read with it next, where it can be moved.
    CORVANTIS_CO_ASSERT_EQ(metrics.size(), 3u);
    for (const auto& id : known) EXPECT_EQ(metrics.at(id).size(), 2u);
    const auto overrides = co_await env.devices->metric_settings_many(std::move(asked));
    CORVANTIS_CO_ASSERT_EQ(overrides.size(), 3u);
    for (const auto& id : known) EXPECT_EQ(overrides.at(id).at("ifNumber"), false);
  });
}

// The whole-inventory filter reads device rows first and metric values or rows only where
// they decide; it must keep exactly the devices the composed views keep, values read back
// through each backend's JSON column (3.0 searches as "3", never "3.0").
TEST_P(MetricStoreTest, WholeInventoryFilterKeepsWhatTheViewsKeep) {
  // Stores five devices, then runs each filter along two routes, over the composed views and
  // through filter_inventory, and compares both with the expected addresses.
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  const MetricValue table{MetricValue::Table{MetricTableRow{"7", {{"descr", MetricValue{std::string("GigabitEthernet")}}}}}};
  using V = std::vector<std::string>;
  struct Case {
    DeviceFilter filter;
    V kept;  // in byte order
  };
  const std::vector<Case> cases = {
      {{}, {"10.0.0.10", "10.0.0.9", "10.0.1.1", "9.0.0.1", "host-b"}},
      {{std::string("3"), {}, {}, false}, {"10.0.0.10"}},
      {{std::string("3.0"), {}, {}, false}, {}},
      {{std::string(" TRUE "), {}, {}, false}, {"10.0.0.10", "10.0.0.9"}},
      {{std::string("gigabit"), {}, {}, false}, {"10.0.1.1"}},
      {{std::string("7"), {}, {}, false}, {}},  // a row's key is no value
      {{std::string("CORE"), {}, {}, false}, {"10.0.0.10"}},
      {{std::string("10.0.0"), {}, {}, false}, {"10.0.0.10", "10.0.0.9"}},
      {{std::string("4"), std::string("edge"), {}, false}, {"10.0.0.9"}},
      {{std::string("true"), {}, std::string(" 10.0.0.0/24 "), false}, {"10.0.0.10", "10.0.0.9"}},
      {{{}, {}, std::string("0.0.0.0/0"), false}, {"10.0.0.10", "10.0.0.9", "10.0.1.1", "9.0.0.1"}},
      {{{}, {}, {}, true}, {"10.0.1.1"}},
      {{std::string("gigabit"), {}, {}, true}, {"10.0.1.1"}},
      {{std::string("up"), {}, {}, true}, {}},
  };
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    // Registers a device and adds a profile and a poll only when given, so the last two devices
    // have no metric rows at all and must still pass the empty filter.
    auto add = [&](std::string ip, std::optional<std::string> profile, OutcomeMap poll) -> db::awaitable<void> {
      const Uuid id = (co_await env.devices->register_ip(ip)).device_id;
      if (profile) co_await env.devices->apply_profile(id, *profile, "v1");
      if (!poll.empty()) co_await env.metrics->record_poll(id, std::move(poll));
    };
    OutcomeMap core, edge, access;
    core.emplace("temp", ok(MetricValue{3.0}));
    core.emplace("status", ok(MetricValue{std::string("Up TRUE")}));
    edge.emplace("flag", ok(MetricValue{true}));
    edge.emplace("count", ok(42));
    access.emplace("ifs", ok(table));
    access.emplace("cpu", err("timeout"));
    co_await add("10.0.0.10", std::string("core"), std::move(core));
    co_await add("10.0.0.9", std::string("edge"), std::move(edge));
    co_await add("10.0.1.1", std::nullopt, std::move(access));
    OutcomeMap none_a, none_b;
    co_await add("9.0.0.1", std::nullopt, std::move(none_a));
    co_await add("host-b", std::nullopt, std::move(none_b));

    // Read once and used for all cases, while filter_inventory goes to the stores again for each.
    auto views = co_await list_devices_with_metrics(*env.devices, *env.metrics);
    for (const auto& c : cases) {
      const auto label = c.filter.search.value_or("") + "|" + c.filter.cidr.value_or("");
      V by_views;
      for (auto& row : views) {
        auto v = compose_view(row, ProfileMetricFlags{});
        if (matches(v, c.filter)) by_views.push_back(v.device.facts.ip);
      }
      V by_store;
      auto kept = co_await filter_inventory(*env.devices, *env.metrics, c.filter);
      for (const auto& d : kept) by_store.push_back(d.facts.ip);
      std::sort(by_views.begin(), by_views.end());
      std::sort(by_store.begin(), by_store.end());
      // Both routes are held against the written list and not merely against each other, so a
      // mistake they share would still show.
      EXPECT_EQ(by_store, c.kept) << label;
      EXPECT_EQ(by_views, c.kept) << label;
    }
  });
}

// Runs every test above once per backend; store_name supplies the backend's part of the test name.
INSTANTIATE_TEST_SUITE_P(Backends, MetricStoreTest, kAllStores, store_name);

}  // namespace metric_store_test
}  // namespace corvantis::devices
