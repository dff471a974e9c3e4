// The Cassandra metric store against the CQL protocol fixture: the exact statements and values
// of every operation, what a failing k-th statement leaves written, the run and keep rules, and
// the in-memory filtering, sorting and paging of the reads. The fixture answers SELECTs from
// rows each test states and applies no write, so writes are checked as the statements sent.
#include "devices/cassandra_metric_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/string_generator.hpp>

#include <set>

#include "cql/test_fixture_server.hpp"
#include "cql/test_fixture_tables.hpp"

namespace corvantis::devices {
namespace cassandra_metric_store_test {

namespace asio = boost::asio;
using cql::DataType;
using cql::Timestamp;
using cql::TypeId;
using cql::Value;
using cql::testing::FixtureTable;
using cql::testing::RecordedRequest;

DataType type(TypeId id) { return DataType{id, {}, {}}; }
// ms and at turn the same count of milliseconds since the epoch into the CQL type and the store's
// own type. That lets a test pass at(20) as an argument and expect ms(20) among the bound values.
Timestamp ms(std::int64_t n) { return Timestamp(std::chrono::milliseconds(n)); }
TimePoint at(std::int64_t n) { return TimePoint(std::chrono::milliseconds(n)); }
Uuid uuid(const char* text) { return boost::uuids::string_generator()(text); }

// The three ids ascend byte by byte, so in a map keyed by Uuid kDevice comes before kOther and
// kThird. The current_many test relies on that order.
const Uuid kDevice = uuid("11111111-0000-4000-8000-000000000001");
const Uuid kOther = uuid("22222222-0000-4000-8000-000000000002");
const Uuid kThird = uuid("33333333-0000-4000-8000-000000000003");

// Rows are given as device_id, name, first_observed_at, last_observed_at, value, error, with
// Value{} for null. The starts of one metric must be listed newest first, since the LIMIT 1 read
// takes the first matching row.
FixtureTable history_table(std::vector<std::vector<Value>> rows) {
  return cql::testing::device_metric_history_table(std::move(rows));
}
// Rows are given as device_id, name, value, error, polled_at, last_attempt_at. This differs from
// the history order, where both times come before the value.
FixtureTable current_table(std::vector<std::vector<Value>> rows) {
  return cql::testing::device_metrics_table(std::move(rows));
}

// There is no ORDER BY: LIMIT 1 yields the newest run only because the table keeps starts in
// descending order within a metric. The start is selected too, because extending the run needs it
// as part of the row key.
constexpr const char* kNewest =
    "SELECT first_observed_at, value, error FROM device_metric_history WHERE device_id = ? AND name = ? LIMIT 1";
// Only the end of the run moves. The start is part of the key, so a wrong start would not fail: a
// CQL UPDATE creates the row it does not find.
constexpr const char* kExtend =
    "UPDATE device_metric_history SET last_observed_at = ? WHERE device_id = ? AND name = ? AND first_observed_at = ?";
constexpr const char* kStart =
    "INSERT INTO device_metric_history (device_id, name, first_observed_at, last_observed_at, value, error) VALUES "
    "(?, ?, ?, ?, ?, ?)";
// A success writes both columns of the outcome, binding null as the error so that an earlier
// failure text is cleared, and moves both times.
constexpr const char* kCurrentValue =
    "UPDATE device_metrics SET value = ?, error = ?, polled_at = ?, last_attempt_at = ? WHERE device_id = ? AND "
    "name = ?";
// A failure leaves value and polled_at out of the statement, so the last good value and its time
// stay readable beside the newer error.
constexpr const char* kCurrentFailure =
    "UPDATE device_metrics SET error = ?, last_attempt_at = ? WHERE device_id = ? AND name = ?";

// Runs the store against a fixture server inside the test process. Each member is built from the
// ones above it, so the declaration order matters: the pool drives the server and the session, the
// session connects to the server's contact point, and the store uses the session. Tests call the
// store through run or failure and then inspect what the server recorded.
class CassandraMetricStoreTest : public ::testing::Test {
 protected:
  asio::thread_pool pool{2};
  cql::testing::FixtureServer server{pool.get_executor()};
  std::shared_ptr<cql::Session> session =
      cql::Session::create(pool.get_executor(), cql::SessionOptions{server.contact_point(), std::nullopt});
  CassandraMetricStore store{session};

  template <class T>
  T run(asio::awaitable<T> a) {
    // The coroutine runs on the pool while the test thread blocks in get(), which also rethrows
    // whatever the coroutine threw. Calling this from a pool thread would tie up one of the two
    // workers.
    return asio::co_spawn(pool, std::move(a), asio::use_future).get();
  }
  void run(asio::awaitable<void> a) { asio::co_spawn(pool, std::move(a), asio::use_future).get(); }

  // Returns the message of the Error thrown, or the marker "no error" when the call succeeds. Any
  // other exception type passes through and fails the test. It takes only awaitable<void>, so
  // reads that return a value are wrapped in a lambda that drops the result.
  std::string failure(asio::awaitable<void> a) {
    try {
      run(std::move(a));
    } catch (const Error& e) {
      return e.message();
    }
    return "no error";
  }

  // The record grows over the server's whole life and is not reset between calls. Tests therefore
  // either compare against an earlier size or start a new server for each case.
  std::vector<RecordedRequest> sent() const { return server.statement_requests(); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& r : sent()) out.push_back(r.statement);
    return out;
  }

  // Members are destroyed in reverse order, so the store, session and server would go while pool
  // threads could still be running their handlers. Joining the pool here means no worker is left
  // when that destruction begins.
  ~CassandraMetricStoreTest() override {
    server.drop_connections();
    pool.stop();
    pool.join();
  }
};

// Decodes the i-th bound value of a recorded request. The value must be a non-null timestamp,
// because it is dereferenced unchecked; an index past the end throws from at().
Timestamp timestamp_of(const RecordedRequest& r, std::size_t i) {
  return cql::deserialize_value(type(TypeId::Timestamp), *r.values.at(i)).as_timestamp();
}

TEST_F(CassandraMetricStoreTest, EmptyPollSendsNothing) {
  run(store.record_poll(kDevice, {}));
  EXPECT_TRUE(sent().empty());
}

TEST_F(CassandraMetricStoreTest, PollExtendsARunOnlyWhenTheStoredTextsAreEqual) {
  // One metric per case, named so that map order is case order; each states its newest run.
  struct Case {
    std::string name;
    Value stored_value;
    Value stored_error;
    MetricPollOutcome outcome;
    bool extends;
  };
  // The first six columns of thought are the stored run against the new outcome: value and error
  // must both match. In m2 the integer 1 and the float 1.0 are equal as numbers but have different
  // JSON texts, so a new run starts.
  const std::vector<Case> cases = {
      {"m1 same int", Value("1"), Value{}, MetricValue(std::int64_t{1}), true},
      {"m2 int then float", Value("1"), Value{}, MetricValue(1.0), false},
      {"m3 same failure", Value{}, Value("timeout"), PollFailure{"timeout"}, true},
      {"m4 other failure", Value{}, Value("timeout"), PollFailure{"refused"}, false},
      {"m5 value then failure", Value("1"), Value{}, PollFailure{"x"}, false},
      {"m6 failure then value", Value{}, Value("x"), MetricValue(std::int64_t{1}), false},
      {"m7 zero then negative zero", Value("0.0"), Value{}, MetricValue(-0.0), false},
      {"m8 never polled", Value{}, Value{}, MetricValue(std::string("up")), false},
  };
  std::vector<std::vector<Value>> rows;
  OutcomeMap outcomes;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    outcomes.emplace(c.name, c.outcome);
    // m8 gets no row of its own, so its read finds nothing and a run must start. The only run of
    // that name belongs to kOther and holds the very text being polled, so it would be extended if
    // the device were ignored.
    if (c.name.starts_with("m8")) continue;
    // An older run of the same metric below the newest one: LIMIT 1 must pick the first.
    rows.push_back({Value(kDevice), Value(c.name), ms(5000 + i), ms(6000), c.stored_value, c.stored_error});
    // The older run holds a text that no outcome matches. Reading it instead of the newest would
    // turn the expected extensions of m1 and m3 into new runs.
    rows.push_back({Value(kDevice), Value(c.name), ms(10 + i), ms(20), Value("older"), Value{}});
  }
  // Another device's run of the same name never counts.
  rows.push_back({Value(kOther), Value("m8 never polled"), ms(1), ms(1), Value("\"up\""), Value{}});
  server.answer_from_tables({history_table(rows)});

  run(store.record_poll(kDevice, outcomes));

  const auto requests = sent();
  // Each metric costs exactly three statements: read the newest run, write history, write the
  // current row. Metric i therefore owns requests 3i to 3i+2, and the assertion stops the test
  // before a short list is indexed.
  ASSERT_EQ(requests.size(), 3 * cases.size());
  // The poll time is taken by the store, so the test reads it back from polled_at, the third value
  // of m1's current row. This works only while the first case is a success, since the failure
  // statement has device_id in that place. Comparing every later write with it shows that one poll
  // uses a single time for all its metrics.
  const Timestamp now = timestamp_of(requests[2], 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& read = requests[3 * i];
    const auto& write = requests[3 * i + 1];
    const auto& current = requests[3 * i + 2];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read.statement, kNewest);
    EXPECT_EQ(read.values, cql::testing::encoded_all({Value(kDevice), Value(c.name)}));
    const auto* value = std::get_if<MetricValue>(&c.outcome);
    const Value value_text = value ? Value(metric_value_to_json_text(*value)) : Value{};
    const Value failure_text = value ? Value{} : Value(std::get<PollFailure>(c.outcome).text);
    if (c.extends) {
      EXPECT_EQ(write.statement, kExtend);
      // The key is the start of the stored run, distinct per case: 5000 for m1 and 5002 for m3.
      // The new time goes only into last_observed_at.
      EXPECT_EQ(write.values, cql::testing::encoded_all({Value(now), Value(kDevice), Value(c.name), ms(5000 + i)}));
    } else {
      EXPECT_EQ(write.statement, kStart);
      // A new run begins and ends at the poll time, and exactly one of value and error is
      // non-null.
      EXPECT_EQ(write.values, cql::testing::encoded_all({Value(kDevice), Value(c.name), Value(now), Value(now),
                                                     value_text, failure_text}));
    }
    if (value) {
      EXPECT_EQ(current.statement, kCurrentValue);
      EXPECT_EQ(current.values, cql::testing::encoded_all({value_text, Value{}, Value(now), Value(now), Value(kDevice),
                                                       Value(c.name)}));
    } else {
      EXPECT_EQ(current.statement, kCurrentFailure);
      EXPECT_EQ(current.values,
                cql::testing::encoded_all({failure_text, Value(now), Value(kDevice), Value(c.name)}));
    }
  }
}

TEST_F(CassandraMetricStoreTest, AFailingStatementLeavesTheEarlierMetricsWrittenAndNothingAfter) {
  OutcomeMap outcomes;
  outcomes.emplace("a", MetricValue(std::int64_t{1}));
  outcomes.emplace("b", PollFailure{"down"});
  // k: the failing statement; what was sent is exactly the first k statements:
  // 1 read of a (nothing of a written), 2 history of a (no current row), 3 current row of a
  // (its history written), 4 read of b (a complete, b untouched), 6 current row of b.
  for (const int k : {1, 2, 3, 4, 6}) {
    // A new server per k starts the request count at zero, so the size checked below is the
    // position of the failing statement itself.
    cql::testing::FixtureServer fresh{pool.get_executor()};
    auto s = cql::Session::create(pool.get_executor(), cql::SessionOptions{fresh.contact_point(), std::nullopt});
    CassandraMetricStore st{s};
    // With no stored history each newest-run read comes back empty, so the second and fifth
    // statements would both be inserts.
    fresh.answer_from_tables({history_table({})});
    fresh.fail_statement(k, "Operation timed out");
    EXPECT_THAT(failure(st.record_poll(kDevice, outcomes)), ::testing::HasSubstr("Operation timed out")) << k;
    // The count includes the failed statement, so equality shows both that it was not retried and
    // that nothing followed it.
    EXPECT_EQ(fresh.statement_requests().size(), static_cast<std::size_t>(k)) << k;
    fresh.drop_connections();
  }
}

TEST_F(CassandraMetricStoreTest, RetainDeletesOnlyStaleNamesAndNeverHistory) {
  struct Case {
    std::vector<std::string> current;
    std::vector<std::string> keep;
    std::vector<std::string> deleted;  // empty: only the read is sent
  };
  // In the first case "zz" is kept but has no row, which changes nothing. An empty keep list
  // deletes every current metric of the device, and names are compared with case, so keeping "cpu"
  // does not protect "CPU".
  const std::vector<Case> cases = {
      {{"a", "b", "c"}, {"b", "zz"}, {"a", "c"}},
      {{"a", "b"}, {"b", "a"}, {}},
      {{"a", "b"}, {}, {"a", "b"}},
      {{}, {"a"}, {}},
      {{"cpu", "CPU"}, {"cpu"}, {"CPU"}},
  };
  for (const auto& c : cases) {
    cql::testing::FixtureServer fresh{pool.get_executor()};
    auto s = cql::Session::create(pool.get_executor(), cql::SessionOptions{fresh.contact_point(), std::nullopt});
    CassandraMetricStore st{s};
    std::vector<std::vector<Value>> rows;
    for (const auto& n : c.current) rows.push_back({Value(kDevice), Value(n), Value("1"), Value{}, ms(1), ms(1)});
    // This row of another device is present in every case. In the fourth it is the only row, so a
    // read that ignored the device would find a stale name and send a delete.
    rows.push_back({Value(kOther), Value("other"), Value("1"), Value{}, ms(1), ms(1)});
    fresh.answer_from_tables({current_table(rows)});
    run(st.retain_metrics(kDevice, c.keep));
    const auto requests = fresh.statement_requests();
    // One read and at most one delete, with no statement left over that could touch history. With
    // nothing stale the delete is skipped rather than sent with an empty list.
    ASSERT_EQ(requests.size(), c.deleted.empty() ? 1u : 2u);
    EXPECT_EQ(requests[0].statement, "SELECT name FROM device_metrics WHERE device_id = ?");
    if (!c.deleted.empty()) {
      EXPECT_EQ(requests[1].statement, "DELETE FROM device_metrics WHERE device_id = ? AND name IN ?");
      cql::List names;
      for (const auto& n : c.deleted) names.items.emplace_back(n);
      // All stale names travel as one list value for the single marker after IN. The encoded lists
      // are compared, so the order of the names counts too.
      EXPECT_EQ(requests[1].values, cql::testing::encoded_all({Value(kDevice), Value(names)}));
    }
    fresh.drop_connections();
  }
}

TEST_F(CassandraMetricStoreTest, PruneExpiresByRunStartAndKeepsByNewestStarts) {
  // Per device, newest start first. Cutoff 20: everything but kOther's run at 30 has expired.
  //   kDevice: 10 value, 5 error, 1 value   newest 10, newest success 10
  //   kOther:  30 error, 15 error, 8 value  newest 30 (not expired), newest success 8
  //   kThird:  12 error (extended past the cutoff), 3 value
  const std::vector<std::vector<Value>> rows = {
      {Value(kDevice), Value("m"), ms(10), ms(11), Value("1"), Value{}},
      {Value(kDevice), Value("m"), ms(5), ms(6), Value{}, Value("e")},
      {Value(kDevice), Value("m"), ms(1), ms(2), Value("1"), Value{}},
      {Value(kDevice), Value("n"), ms(1), ms(2), Value("1"), Value{}},
      {Value(kOther), Value("m"), ms(30), ms(31), Value{}, Value("e")},
      {Value(kOther), Value("m"), ms(15), ms(16), Value{}, Value("f")},
      {Value(kOther), Value("m"), ms(8), ms(9), Value("2"), Value{}},
      {Value(kThird), Value("m"), ms(12), ms(99), Value{}, Value("e")},
      {Value(kThird), Value("m"), ms(3), ms(4), Value("3"), Value{}},
  };
  struct Case {
    bool keep_last_attempt;
    bool keep_last_success;
    std::set<std::pair<Uuid, std::int64_t>> deleted;
  };
  // Keeping the last attempt spares 10 for kDevice and 12 for kThird, but nothing expired for
  // kOther, whose newest run is 30. Keeping the last success spares 10, 8 and 3. With both flags
  // the spared runs add up, leaving only 5, 1 and 15 to delete.
  const std::vector<Case> cases = {
      {false, false, {{kDevice, 10}, {kDevice, 5}, {kDevice, 1}, {kOther, 15}, {kOther, 8}, {kThird, 12}, {kThird, 3}}},
      {true, false, {{kDevice, 5}, {kDevice, 1}, {kOther, 15}, {kOther, 8}, {kThird, 3}}},
      {false, true, {{kDevice, 5}, {kDevice, 1}, {kOther, 15}, {kThird, 12}}},
      {true, true, {{kDevice, 5}, {kDevice, 1}, {kOther, 15}}},
  };
  for (const auto& c : cases) {
    cql::testing::FixtureServer fresh{pool.get_executor()};
    auto s = cql::Session::create(pool.get_executor(), cql::SessionOptions{fresh.contact_point(), std::nullopt});
    CassandraMetricStore st{s};
    fresh.answer_from_tables({history_table(rows)});
    const auto count = run(st.prune_history("m", at(20), c.keep_last_attempt, c.keep_last_success));
    EXPECT_EQ(count, c.deleted.size());
    const auto requests = fresh.statement_requests();
    // Two reads come before the deletes, even when both flags are false. Together with the set
    // comparison below, this count also rules out deleting a run twice.
    ASSERT_EQ(requests.size(), 2 + c.deleted.size());
    EXPECT_EQ(requests[0].statement,
              "SELECT device_id, first_observed_at, value FROM device_metric_history WHERE name = ? AND "
              "first_observed_at < ? ALLOW FILTERING");
    EXPECT_EQ(requests[0].values, cql::testing::encoded_all({Value("m"), ms(20)}));
    // The second read has no cutoff because the newest run may not have expired. Judged from the
    // expired rows alone, kOther's newest would be 15 instead of 30, and 15 would wrongly be kept.
    EXPECT_EQ(requests[1].statement,
              "SELECT device_id, first_observed_at, value FROM device_metric_history WHERE name = ? ALLOW FILTERING");
    // A set is used so that the order of the deletes does not matter, only which runs they name.
    std::set<std::pair<Uuid, std::int64_t>> deleted;
    for (std::size_t i = 2; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].statement,
                "DELETE FROM device_metric_history WHERE device_id = ? AND name = ? AND first_observed_at = ?");
      const auto device = cql::deserialize_value(type(TypeId::Uuid), *requests[i].values.at(0)).as_uuid();
      EXPECT_EQ(requests[i].values.at(1), cql::testing::encoded(Value("m")));
      deleted.emplace(device, timestamp_of(requests[i], 2).time_since_epoch().count());
    }
    EXPECT_EQ(deleted, c.deleted);
    fresh.drop_connections();
  }

  // Nothing expired: one statement, 0.
  server.answer_from_tables({history_table(rows)});
  // The cutoff is exclusive: the oldest runs start at 1, so a cutoff of 1 expires none of them,
  // and the second read is not needed.
  EXPECT_EQ(run(store.prune_history("m", at(1), true, true)), 0u);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(CassandraMetricStoreTest, DeleteDeviceRemovesBothPartitionsInOrder) {
  run(store.delete_device(kDevice));
  EXPECT_THAT(texts(), ::testing::ElementsAre("DELETE FROM device_metrics WHERE device_id = ?",
                                              "DELETE FROM device_metric_history WHERE device_id = ?"));
  EXPECT_EQ(sent()[1].values, cql::testing::encoded_all({Value(kDevice)}));

  // The second statement is not sent when the first fails.
  server.fail_statement(1);
  // The failure applies to the next statement sent, although two were recorded before it. The
  // total of three is those two plus the failed delete on device_metrics.
  EXPECT_NE(failure(store.delete_device(kDevice)), "no error");
  EXPECT_EQ(sent().size(), 3u);
}

TEST_F(CassandraMetricStoreTest, CurrentReadsKeepOrDropRowsWithoutValue) {
  server.answer_from_tables({current_table({
      {Value(kDevice), Value("a"), Value("1"), Value{}, ms(5), ms(6)},
      {Value(kDevice), Value("b"), Value{}, Value("down"), Value{}, ms(7)},
      {Value(kDevice), Value("c"), Value("\"x\""), Value("late"), ms(3), ms(8)},
      {Value(kOther), Value("a"), Value("2.5"), Value{}, ms(1), ms(1)},
  })});

  // Metric b has never succeeded and has no value, so it is left out. Metric c stays although its
  // last attempt failed, because its earlier value is still stored.
  const auto values = run(store.current_values(kDevice));
  EXPECT_EQ(values, (std::map<std::string, MetricValue>{{"a", MetricValue(std::int64_t{1})},
                                                         {"c", MetricValue(std::string("x"))}}));

  const auto views = run(store.current(kDevice));
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[1], (MetricView{"b", std::nullopt, "down", std::nullopt, at(7), std::nullopt}));
  EXPECT_EQ(views[2], (MetricView{"c", MetricValue(std::string("x")), "late", at(3), at(8), std::nullopt}));

  // An empty id list returns at once without a statement; the list of texts at the end of the test
  // would otherwise hold a fourth entry.
  EXPECT_TRUE(run(store.current_many({})).empty());
  const auto before = sent().size();
  const Uuid unknown = uuid("44444444-0000-4000-8000-000000000004");
  const auto many = run(store.current_many({kOther, unknown, kDevice}));
  EXPECT_EQ(sent().size(), before + 1);
  cql::List ids;
  ids.items = {Value(kOther), Value(unknown), Value(kDevice)};
  EXPECT_EQ(sent().back().values, cql::testing::encoded_all({Value(ids)}));
  // An id without rows gets no entry at all, not an empty list, so callers must not assume that
  // each requested id is a key.
  ASSERT_EQ(many.size(), 2u);
  // The result is ordered by id, not by request: kDevice was asked for last but comes first.
  EXPECT_EQ(many.begin()->first, kDevice);
  EXPECT_EQ(many.at(kDevice).size(), 3u);
  EXPECT_EQ(many.at(kOther).at(0).value, MetricValue(2.5));

  EXPECT_THAT(texts(), ::testing::ElementsAre(
                           "SELECT name, value FROM device_metrics WHERE device_id = ?",
                           "SELECT name, value, error, polled_at, last_attempt_at FROM device_metrics WHERE device_id = ?",
                           "SELECT device_id, name, value, error, polled_at, last_attempt_at FROM device_metrics WHERE "
                           "device_id IN ?"));
}

TEST_F(CassandraMetricStoreTest, ValuesByNamePrefixCompareBytesAndDecodeOnlyMatches) {
  // The rows probe the edges of the match. The underscore is an ordinary character, so "trapx"
  // does not match and its bad text is never decoded; "Trap_up" differs in case; "trap_null"
  // matches but has no value and is dropped; "trap_" equals the prefix and counts.
  server.answer_from_tables({current_table({
      {Value(kDevice), Value("trap_link"), Value("3"), Value{}, ms(1), ms(1)},
      {Value(kDevice), Value("trapx"), Value("not json"), Value{}, ms(1), ms(1)},
      {Value(kOther), Value("Trap_up"), Value("1"), Value{}, ms(1), ms(1)},
      {Value(kOther), Value("trap_null"), Value{}, Value("e"), Value{}, ms(1)},
      {Value(kOther), Value("trap_"), Value("true"), Value{}, ms(1), ms(1)},
  })});
  const auto found = run(store.current_values_by_name("trap_"));
  EXPECT_EQ(found, (std::vector<NamedValue>{{kDevice, "trap_link", MetricValue(std::int64_t{3})},
                                            {kOther, "trap_", MetricValue(true)}}));
  // The statement has no WHERE clause, so the whole table is read whatever the prefix, and the
  // matching happens in the store.
  EXPECT_EQ(sent().back().statement, "SELECT device_id, name, value FROM device_metrics");
  // The empty prefix reaches the bad text and fails as a whole.
  EXPECT_NE(failure([&]() -> asio::awaitable<void> { co_await store.current_values_by_name(""); }()), "no error");
}

TEST_F(CassandraMetricStoreTest, HistoryFiltersSortsAndPagesInMemory) {
  // Stored newest start first; last_observed_at decides the order, stably.
  server.answer_from_tables({history_table({
      {Value(kDevice), Value("m"), ms(40), ms(45), Value("4"), Value{}},
      {Value(kDevice), Value("m"), ms(30), ms(50), Value{}, Value("e")},  // extended past the next
      {Value(kDevice), Value("m"), ms(20), ms(25), Value("2"), Value{}},
      {Value(kDevice), Value("m"), ms(10), ms(25), Value("broken"), Value{}},  // tie with 20
      {Value(kDevice), Value("other"), ms(10), ms(99), Value("9"), Value{}},
  })});
  struct Case {
    std::int64_t limit, offset;
    std::optional<std::int64_t> since, until;
    std::vector<std::int64_t> starts;  // first_observed_at of the page
    std::uint64_t total;
  };
  // By last_observed_at, newest first, the starts are 30, 40, 20, 10. In the second case the
  // bounds 45 to 50 admit runs 30 and 40, so the total is 2, and offset 1 leaves only 40. No case
  // puts the run at 10 on its page, as its text cannot be decoded.
  const std::vector<Case> cases = {
      {3, 0, {}, {}, {30, 40, 20}, 4},
      {10, 1, 45, 50, {40}, 2},          // bounds inclusive, on last_observed_at
      {10, -5, 26, {}, {30, 40}, 2},     // a negative offset skips none
      {0, 0, {}, {}, {}, 4},             // no runs, full total
      {-1, 0, {}, {}, {}, 4},
      {10, 4, {}, {}, {}, 4},
      {10, 0, 50, 45, {}, 0},            // since after until
      {10, 0, 26, 44, {}, 0},
  };
  for (const auto& c : cases) {
    auto since = c.since ? std::optional(at(*c.since)) : std::nullopt;
    auto until = c.until ? std::optional(at(*c.until)) : std::nullopt;
    const auto page = run(store.history(kDevice, "m", c.limit, c.offset, since, until));
    std::vector<std::int64_t> starts;
    for (const auto& r : page.runs) {
      starts.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(r.first_observed_at.time_since_epoch()).count());
    }
    EXPECT_EQ(starts, c.starts) << c.limit << " " << c.offset;
    // The total counts the runs within the bounds before limit and offset apply, so it stays 4
    // even for an empty page.
    EXPECT_EQ(page.total, c.total);
  }
  const auto first = run(store.history(kDevice, "m", 1, 0, std::nullopt, std::nullopt));
  EXPECT_EQ(first.runs.at(0), (MetricHistoryRun{std::nullopt, "e", at(30), at(50)}));
  EXPECT_EQ(sent().back().statement,
            "SELECT value, error, first_observed_at, last_observed_at FROM device_metric_history WHERE device_id = ? "
            "AND name = ?");
  // The undecodable run fails the read only when it is on the page.
  EXPECT_NE(failure([&]() -> asio::awaitable<void> {
              // Offset 3 lands on the run at 10 with the text "broken". The lambda lives until the
              // end of the full expression and failure blocks until the coroutine finishes, so the
              // captured references stay valid throughout.
              co_await store.history(kDevice, "m", 1, 3, std::nullopt, std::nullopt);
            }()),
            "no error");
  // Offset 2 returns the run at 20 although the broken run also matches, so decoding happens after
  // paging.
  EXPECT_EQ(run(store.history(kDevice, "m", 1, 2, std::nullopt, std::nullopt)).runs.size(), 1u);
}

TEST_F(CassandraMetricStoreTest, UndecodableRowsFailTheRead) {
  struct Case {
    std::string what;
    std::vector<Value> row;
    std::string message;
  };
  // Row numbers in messages start at 1. The second row also has a null polled_at, which is
  // allowed, so its truncated JSON is the only cause of failure; its empty message means that only
  // the failure itself is checked.
  const std::vector<Case> cases = {
      {"null last attempt", {Value(kDevice), Value("a"), Value("1"), Value{}, Value{}, Value{}},
       "cannot decode MetricView row 1: column \"last_attempt_at\" is null"},
      {"bad value text", {Value(kDevice), Value("a"), Value("[1,"), Value{}, Value{}, ms(1)}, ""},
  };
  for (const auto& c : cases) {
    cql::testing::FixtureServer fresh{pool.get_executor()};
    auto s = cql::Session::create(pool.get_executor(), cql::SessionOptions{fresh.contact_point(), std::nullopt});
    CassandraMetricStore st{s};
    fresh.answer_from_tables({current_table({c.row})});
    const auto message = failure([&]() -> asio::awaitable<void> { co_await st.current(kDevice); }());
    EXPECT_NE(message, "no error") << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    fresh.drop_connections();
  }

  // A result of other column kinds is refused before any row.
  server.set_handler([](const RecordedRequest&) -> std::optional<cql::testing::FixtureReply> {
    // The reply declares value as an integer column. The row agrees with that declaration, so the
    // error comes from comparing column types, and its wording names no row.
    return cql::testing::FixtureReply::rows({{"name", type(TypeId::Varchar)}, {"value", type(TypeId::Int)}},
                                            {{Value("a"), Value(std::int32_t{1})}});
  });
  EXPECT_EQ(failure([&]() -> asio::awaitable<void> { co_await store.current_values(kDevice); }()),
            "cannot read MetricCurrentValue rows: column \"value\" is int, expected text");
  // A write answered with a page of more rows, or a read answered without rows, fails too.
  server.set_handler([](const RecordedRequest&) -> std::optional<cql::testing::FixtureReply> {
    // A reply without rows is what a write normally gets. For a read it must raise an error, since
    // treating it as an empty result would make a device look as if it had no metrics.
    return cql::testing::FixtureReply::void_result();
  });
  EXPECT_THAT(failure([&]() -> asio::awaitable<void> { co_await store.current_values(kDevice); }()),
              ::testing::HasSubstr("carries no rows"));
}

}  // namespace cassandra_metric_store_test
}  // namespace corvantis::devices
