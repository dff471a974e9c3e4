// The Cassandra alert store against the CQL protocol fixture: exact statements and values,
// statement counts, what a failing k-th statement leaves, the read-back fallbacks, the
// in-memory search, window, sort and paging of the list, and the two mended faults (repeat
// fields kept as columns; a suppression link never creates a row). The fixture answers
// SELECTs from rows each test states and applies no write.
#include "alerts/cassandra_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/string_generator.hpp>

#include "cql/test_fixture_server.hpp"
#include "cql/test_fixture_tables.hpp"

namespace corvantis::alerts {
namespace cassandra_store_test {

namespace asio = boost::asio;
using cql::DataType;
using cql::Timestamp;
using cql::TypeId;
using cql::Value;
using cql::testing::FixtureReply;
using cql::testing::FixtureTable;
using cql::testing::RecordedRequest;
using ::testing::ElementsAre;

DataType type(TypeId id) { return DataType{id, {}, {}}; }
// Cells of a stored row use this and the expected model values use at(), both counting
// milliseconds from the epoch, so a cell of ms(1000) must read back as at(1000).
Timestamp ms(std::int64_t n) { return Timestamp(std::chrono::milliseconds(n)); }
TimePoint at(std::int64_t n) { return TimePoint(std::chrono::milliseconds(n)); }
Uuid uuid(const char* text) { return boost::uuids::string_generator()(text); }
// Only the last byte varies, so ids sort in the order of n and a test can get n back from
// data[15]. Keep n within 0 to 255: the cast wraps, and nth(256) would equal nth(0).
Uuid nth(int n) {
  auto u = uuid("00000000-0000-4000-8000-000000000000");
  u.data[15] = static_cast<std::uint8_t>(n);
  return u;
}

const Uuid kDevice = uuid("d0000000-0000-4000-8000-00000000000d");
const Uuid kOtherDevice = uuid("e0000000-0000-4000-8000-00000000000e");

// Statements are compared as exact text, so this list has to follow the store's own column order.
// Cells::row() is positional and has to keep the same order too.
constexpr const char* kColumns =
    "id, device_id, device_ip, name, row_key, level, message, state, facts, first_seen, last_seen, cleared_at, "
    "closed_by, auto_clear_reason, flapping, suppression_reason, suppressed_by_alert_id, reopened_from_alert_id, "
    "repeat_count, escalation_level, repeated_at, escalation_reason";
const std::string kSelectAlerts = std::string("SELECT ") + kColumns + " FROM alerts";

// The cells of one stored alert row; defaults make an active info alert of kDevice.
struct Cells {
  // The id comes first so that Cells{nth(1)} sets it alone and leaves the other members at their
  // defaults.
  Uuid id{};
  Value device_id = Value(kDevice);
  Value device_ip = Value("10.0.0.1");
  Value name = Value("cpu");
  // A member without an initializer is a null cell. The default alert therefore has no row key, no
  // facts, no closing data and no repeat count, and a test sets just the cells it is about.
  Value row_key;
  Value level = Value("info");
  Value message = Value("load high");
  Value state = Value("active");
  Value facts;
  Value first_seen = ms(1000);
  Value last_seen = ms(2000);
  Value cleared_at;
  Value closed_by;
  Value auto_clear_reason;
  Value flapping;
  Value suppression_reason;
  Value suppressed_by;
  Value reopened_from;
  Value repeat_count;
  Value escalation_level;
  Value repeated_at;
  Value escalation_reason;

  // Cells are matched to columns by position alone. A new column needs a member, an entry here and
  // an entry in kColumns, all at the same place, or later cells land under the wrong column.
  std::vector<Value> row() const {
    return {Value(id),  device_id,  device_ip,         name,     row_key,           level,         message,
            state,      facts,      first_seen,        last_seen, cleared_at,       closed_by,     auto_clear_reason,
            flapping,   suppression_reason, suppressed_by, reopened_from, repeat_count, escalation_level,
            repeated_at, escalation_reason};
  }
};

FixtureTable alerts_table(const std::vector<Cells>& cells) {
  auto t = cql::testing::alerts_table();
  for (const auto& c : cells) t.rows.push_back(c.row());
  return t;
}

using cql::testing::alert_comment_attachments_table;
using cql::testing::alert_comments_table;
using cql::testing::alert_operator_states_table;

// Members are built in this order because each needs an earlier one: the server and the session
// run on the pool, the session dials the server's contact point, and the store holds the session.
// The pool threads serve both ends of the connection while the test thread waits in run().
class CassandraAlertStoreTest : public ::testing::Test {
 protected:
  asio::thread_pool pool{2};
  cql::testing::FixtureServer server{pool.get_executor()};
  std::shared_ptr<cql::Session> session =
      cql::Session::create(pool.get_executor(), cql::SessionOptions{server.contact_point(), std::nullopt});
  CassandraAlertStore store{session};

  // Rows are positional. A comment is alert id, creation time, id, author, text; an operator state
  // is alert id, acknowledged by and at, snoozed until and by; a file is comment id, own id, name,
  // content type, size, data.
  void tables(std::vector<Cells> alerts, std::vector<std::vector<Value>> comments = {},
              std::vector<std::vector<Value>> states = {}, std::vector<std::vector<Value>> files = {}) {
    server.answer_from_tables({alerts_table(alerts), alert_comments_table(std::move(comments)),
                               alert_operator_states_table(std::move(states)),
                               alert_comment_attachments_table(std::move(files))});
  }

  // Blocks the calling thread until the coroutine ends. The future rethrows what the coroutine
  // threw, so a store error surfaces in the test body and can be caught there.
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(pool, std::move(a), asio::use_future).get();
  }
  // For awaitable<void> overload resolution prefers this non-template function, so failure() can
  // call run() for either kind of result.
  void run(asio::awaitable<void> a) { asio::co_spawn(pool, std::move(a), asio::use_future).get(); }

  // Turns an expected error into its message. A call that succeeds yields the text "no error",
  // which is why tests that accept whatever message comes compare with EXPECT_NE against it.
  template <class T>
  std::string failure(asio::awaitable<T> a) {
    // Just Error is caught; an exception of another type leaves the helper and fails the test
    // instead of passing as a store error.
    try {
      (void)run(std::move(a));
    } catch (const Error& e) {
      return e.message();
    }
    return "no error";
  }

  // The record accumulates over the whole test, so the indices and sizes used below count the
  // statements of earlier calls too. Tests with many steps remember the size before a call and
  // index from there.
  std::vector<RecordedRequest> sent() const { return server.statement_requests(); }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& r : sent()) out.push_back(r.statement);
    return out;
  }

  ~CassandraAlertStoreTest() override {
    server.drop_connections();
    pool.stop();
    pool.join();
  }
};

// Builds the single list value that is bound to the one marker of "IN ?"; the ids are not bound
// one by one.
cql::List ids(std::initializer_list<Uuid> list) {
  cql::List out;
  for (const auto& u : list) out.items.emplace_back(u);
  return out;
}

// Three rows cover the reader's cases: unknown words and a negative count that fall back, a row
// with nearly all columns set, and empty facts that must stay distinct from no facts.
TEST_F(CassandraAlertStoreTest, ListingAssemblesRowsCountsAndOperatorStateWithReadBackFallbacks) {
  Cells odd{nth(1)};
  odd.level = Value("Critical");  // not a stored word: Info
  odd.state = Value("closed");    // not a stored word: Active
  odd.facts = Value("null");      // a present JSON null
  // The stored word is "row_missing", so this spelling is unknown. Level and state have a default
  // to fall back to, whereas this field is optional and reads as absent.
  odd.auto_clear_reason = Value("RowMissing");
  // The model's count is unsigned. A negative cell has to become 0, not wrap round to a huge
  // number.
  odd.repeat_count = Value(std::int32_t{-3});
  Cells full{nth(2)};
  full.level = Value("critical");
  full.state = Value("cleared");
  // The spaces and the key order differ from the expected text below on purpose: facts are
  // compared as parsed JSON, not as stored characters.
  full.facts = Value(" {\"b\":[1,2.5],\"a\":\"x\"} ");
  full.cleared_at = ms(3000);
  full.closed_by = Value("ops");
  full.auto_clear_reason = Value("row_missing");
  full.flapping = Value(true);
  full.suppressed_by = Value(nth(9));
  full.repeat_count = Value(std::int32_t{4});
  full.escalation_level = Value(std::int32_t{2});
  full.repeated_at = ms(2500);
  full.escalation_reason = Value("night");
  Cells empty_facts{nth(3)};
  empty_facts.facts = Value("{}");
  // Comment 23 belongs to alert 7 and the "ghost" state to alert 8, neither of which is listed;
  // they must not reach the result, so alert 2 counts three comments and not four. Alert 1 has a
  // state row of nulls, which must read like having no operator state.
  tables({odd, full, empty_facts},
         {{Value(nth(2)), ms(1), Value(nth(20)), Value("a"), Value("t")},
          {Value(nth(2)), ms(2), Value(nth(21)), Value("a"), Value("t")},
          {Value(nth(2)), ms(3), Value(nth(22)), Value("a"), Value("t")},
          {Value(nth(7)), ms(3), Value(nth(23)), Value("a"), Value("t")}},
         {{Value(nth(1)), Value{}, Value{}, Value{}, Value{}},
          {Value(nth(2)), Value("ann"), ms(2600), ms(9000), Value("bob")},
          {Value(nth(8)), Value("ghost"), ms(1), Value{}, Value{}}});

  const auto listed = run(store.list_alerts_by_filter(std::nullopt, std::nullopt, std::nullopt));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].level, AlertLevel::Info);
  EXPECT_EQ(listed[0].state, AlertState::Active);
  EXPECT_EQ(listed[0].facts, std::optional(json::Value()));
  EXPECT_EQ(listed[0].auto_clear_reason, std::nullopt);
  EXPECT_FALSE(listed[0].flapping);
  EXPECT_EQ(listed[0].repeat_count, 0u);
  EXPECT_EQ(listed[0].comment_count, 0);
  EXPECT_EQ(listed[0].acknowledged_by, std::nullopt);

  // Joins the three sources: most fields come from the alert row, the acknowledgement and snooze
  // from the operator-state row, and comment_count from the three comment rows. row_key stays
  // unset because its cell is null.
  Alert expected;
  expected.id = nth(2);
  expected.device_id = kDevice;
  expected.device_ip = "10.0.0.1";
  expected.name = "cpu";
  expected.level = AlertLevel::Critical;
  expected.message = "load high";
  expected.state = AlertState::Cleared;
  expected.facts = json::parse("{\"a\":\"x\",\"b\":[1,2.5]}").value();
  expected.first_seen = at(1000);
  expected.last_seen = at(2000);
  expected.cleared_at = at(3000);
  expected.closed_by = "ops";
  expected.acknowledged_by = "ann";
  expected.acknowledged_at = at(2600);
  expected.snoozed_until = at(9000);
  expected.snoozed_by = "bob";
  expected.auto_clear_reason = AutoClearReason::RowMissing;
  expected.flapping = true;
  expected.comment_count = 3;
  expected.suppressed_by_alert_id = nth(9);
  expected.repeat_count = 4;
  expected.escalation_level = 2;
  expected.repeated_at = at(2500);
  expected.escalation_reason = "night";
  EXPECT_EQ(listed[1], expected);
  EXPECT_EQ(listed[2].facts, std::optional(json::Value(json::Object{})));

  EXPECT_THAT(texts(), ElementsAre(kSelectAlerts, "SELECT alert_id FROM alert_comments WHERE alert_id IN ?",
                                   "SELECT alert_id, acknowledged_by, acknowledged_at, snoozed_until, snoozed_by FROM "
                                   "alert_operator_states WHERE alert_id IN ?"));
  // Counts for all listed alerts are fetched by one statement whose ids follow the order of the
  // rows read, so listing costs three statements however many alerts match.
  EXPECT_EQ(sent()[1].values, cql::testing::encoded_all({Value(ids({nth(1), nth(2), nth(3)}))}));
}

TEST_F(CassandraAlertStoreTest, FiltersReachTheDatabaseInLevelStateDeviceOrder) {
  tables({});
  // The arguments come as state, level, device while the statement wants level, state, device. The
  // values have to follow the markers: a swap of "warning" and "cleared" would bind cleanly as
  // text and just match nothing.
  EXPECT_TRUE(run(store.list_alerts_by_filter(AlertState::Cleared, AlertLevel::Warning, kDevice)).empty());
  EXPECT_TRUE(run(store.list_alerts_by_filter(AlertState::Active, std::nullopt, std::nullopt)).empty());
  // An empty match costs one statement each.
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[0].statement, kSelectAlerts + " WHERE level = ? AND state = ? AND device_id = ?");
  EXPECT_EQ(sent()[0].values, cql::testing::encoded_all({Value("warning"), Value("cleared"), Value(kDevice)}));
  EXPECT_EQ(sent()[1].statement, kSelectAlerts + " WHERE state = ?");
}

TEST_F(CassandraAlertStoreTest, AnUnreadableRowFailsTheWholeRead) {
  Cells fine{nth(1)};
  Cells bad_facts{nth(2)};
  bad_facts.facts = Value("{\"a\":");
  Cells link_only{nth(3)};  // what an unconditional suppression update of an unknown id leaves
  link_only.device_id = Value{};
  link_only.device_ip = Value{};
  link_only.suppressed_by = Value(nth(1));
  // Each broken row is paired with a good one and gets its own server and session, which shows
  // that the read throws instead of returning the good row alone.
  for (const auto& broken : {bad_facts, link_only}) {
    cql::testing::FixtureServer fresh{pool.get_executor()};
    auto s = cql::Session::create(pool.get_executor(), cql::SessionOptions{fresh.contact_point(), std::nullopt});
    CassandraAlertStore st{s};
    // No attachment table is needed, since listing alerts counts comments but does not read their
    // files.
    fresh.answer_from_tables({alerts_table({fine, broken}), alert_comments_table({}), alert_operator_states_table({})});
    EXPECT_NE(failure(st.query_alerts(AlertQuery{})), "no error");
    fresh.drop_connections();
  }
  tables({fine, link_only});
  // The row number counts within the selection, starting at 1: link_only is second in the table,
  // yet it is the single row that matches the id.
  EXPECT_EQ(failure(store.get_alert(nth(3))), "cannot decode AlertRow row 1: column \"device_id\" is null");
}

TEST_F(CassandraAlertStoreTest, QuerySearchesWindowsSortsAndPagesInMemory) {
  std::vector<Cells> rows;
  auto add = [&](int n, const char* ip, const char* name, const char* message, Value row_key, const char* level,
                 std::int64_t first_seen) {
    Cells c{nth(n)};
    c.device_ip = Value(ip);
    c.name = Value(name);
    c.message = Value(message);
    c.row_key = std::move(row_key);
    c.level = Value(level);
    c.first_seen = ms(first_seen);
    // Each row carries "error" in closed_by and in facts as bait. If the search looked at either
    // column, "ERR" would return all five rows instead of row 5 alone.
    c.closed_by = Value("error-closer");
    c.facts = Value("\"error in facts\"");
    rows.push_back(c);
  };
  // Rows are added out of id order, so ties cannot come out right by accident: 3 is stored before
  // 1 and both are critical, yet sorting by level has to put 1 ahead of 3.
  add(5, "10.0.0.9", "Disk", "An ERROR occurred", Value{}, "warning", 100);
  add(3, "10.0.0.10", "cpu", "ok", Value("eth0.5"), "critical", 200);
  add(4, "10.0.0.5", "cpu", "ok", Value{}, "info", 200);
  add(1, "10.0.0.2", "Ошибка", "Перегрев КРИТИЧНО", Value{}, "critical", 300);
  add(2, "10.0.0.3", "mem", "ok", Value{}, "info", 400);
  tables(rows);

  struct Case {
    std::string what;
    AlertQuery query;
    std::vector<int> items;  // by nth()
    // Counts the matches after search and time window but before paging, so a page of two out of
    // five still reports 5.
    std::uint64_t total;
  };
  auto q = [](auto&& f) {
    AlertQuery query;
    f(query);
    return query;
  };
  const std::vector<Case> cases = {
      {"first_seen ascending, id ties", q([](AlertQuery&) {}), {5, 3, 4, 1, 2}, 5},
      {"descending reverses ties too", q([](AlertQuery& x) { x.descending = true; }), {2, 1, 4, 3, 5}, 5},
      {"level by severity", q([](AlertQuery& x) { x.sort_by = AlertSortField::Level; }), {2, 4, 5, 1, 3}, 5},
      {"level descending",
       q([](AlertQuery& x) {
         // The result is the exact mirror of the ascending case, 2, 4, 5, 1, 3 read backwards, so
         // the ids within one level descend as well.
         x.sort_by = AlertSortField::Level;
         x.descending = true;
       }),
       {3, 1, 5, 4, 2},
       5},
      {"address by bytes", q([](AlertQuery& x) { x.sort_by = AlertSortField::DeviceIp; }), {3, 1, 2, 4, 5}, 5},
      {"name by bytes", q([](AlertQuery& x) { x.sort_by = AlertSortField::Name; }), {5, 3, 4, 2, 1}, 5},
      {"search any case", q([](AlertQuery& x) { x.search = "ERR"; }), {5}, 1},
      {"search address and row key", q([](AlertQuery& x) { x.search = ".5"; }), {3, 4}, 2},
      {"search Unicode lower-cased", q([](AlertQuery& x) { x.search = "критично"; }), {1}, 1},
      {"search never facts or closed_by", q([](AlertQuery& x) { x.search = "closer"; }), {}, 0},
      {"empty search keeps all", q([](AlertQuery& x) { x.search = ""; }), {5, 3, 4, 1, 2}, 5},
      {"window inclusive",
       q([](AlertQuery& x) {
         // The window tests first_seen and includes both ends: 200, 200 and 300 qualify. It cannot
         // be last_seen, which is 2000 in every row and would match nothing here.
         x.since = at(200);
         x.until = at(300);
       }),
       {3, 4, 1},
       3},
      {"window a millisecond later", q([](AlertQuery& x) { x.since = at(201); }), {1, 2}, 2},
      {"since after until",
       q([](AlertQuery& x) {
         // A reversed window is no error; no time can satisfy both bounds, so the page is empty
         // and the total is 0.
         x.since = at(300);
         x.until = at(200);
       }),
       {},
       0},
      {"page",
       q([](AlertQuery& x) {
         // Paging cuts the sorted list 5, 3, 4, 1, 2: skipping one and taking two leaves 3 and 4.
         // In the cases that follow, a negative limit acts like 0 and a negative offset like no
         // offset.
         x.limit = 2;
         x.offset = 1;
       }),
       {3, 4},
       5},
      {"limit 0", q([](AlertQuery& x) { x.limit = 0; }), {}, 5},
      {"negative limit", q([](AlertQuery& x) { x.limit = -4; }), {}, 5},
      {"negative offset", q([](AlertQuery& x) { x.offset = -2; }), {5, 3, 4, 1, 2}, 5},
      {"offset past the end", q([](AlertQuery& x) { x.offset = 5; }), {}, 5},
  };
  for (const auto& c : cases) {
    const auto page = run(store.query_alerts(c.query));
    std::vector<int> got;
    // Recovers the number that nth() put into the last byte, so that a mismatch prints small
    // integers.
    for (const auto& a : page.items) got.push_back(a.id.data[15]);
    EXPECT_EQ(got, c.items) << c.what;
    EXPECT_EQ(page.total, c.total) << c.what;
  }
}

TEST_F(CassandraAlertStoreTest, GetAlertCostsOneStatementWhenUnknownAndThreeWhenKnown) {
  tables({Cells{nth(1)}});
  EXPECT_EQ(run(store.get_alert(nth(2))), std::nullopt);
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].statement, kSelectAlerts + " WHERE id = ?");
  const auto found = run(store.get_alert(nth(1)));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, nth(1));
  // The unknown id stopped after the alert row, which is one statement. The known one added three:
  // the row, its comments and its operator state.
  EXPECT_EQ(sent().size(), 4u);
}

TEST_F(CassandraAlertStoreTest, RecentManualCloseMatchesKeyOperatorAndTime) {
  auto cleared = [](int n, const char* name, Value row_key, Value closed_by, std::int64_t cleared_at) {
    Cells c{nth(n)};
    c.state = Value("cleared");
    c.name = Value(name);
    c.row_key = std::move(row_key);
    c.closed_by = std::move(closed_by);
    c.cleared_at = ms(cleared_at);
    return c;
  };
  // Carries an operator's name but is still active, so the state filter has to keep it out.
  Cells active{nth(9)};
  active.closed_by = Value("ops");
  // Cleared at 900, later than every other candidate, so it would win if the device filter were
  // dropped.
  Cells other_device = cleared(8, "cpu", Value{}, Value("ops"), 900);
  other_device.device_id = Value(kOtherDevice);
  tables({cleared(1, "cpu", Value{}, Value("ops"), 500),
          cleared(2, "cpu", Value{}, Value{}, 800),           // evaluation cleared it
          cleared(3, "cpu", Value("eth0"), Value("ops"), 800),  // other row key
          cleared(4, "disk", Value{}, Value("ops"), 800),
          cleared(5, "cpu", Value{}, Value("ops"), 99),        // before since
          cleared(6, "cpu", Value{}, Value("ann"), 500),       // same time, later in order
          active, other_device});
  const auto found = run(store.find_recent_manual_close(kDevice, "cpu", std::nullopt, at(100)));
  ASSERT_TRUE(found);
  // Rows 1 and 6 both match and were both cleared at 500; the one later in order is returned. The
  // statement filters on state and device alone, so name, row key, closer and time are checked on
  // the rows it returns.
  EXPECT_EQ(found->id, nth(6));
  EXPECT_EQ(sent()[0].statement, kSelectAlerts + " WHERE state = ? AND device_id = ?");
  // The lower bound is inclusive: row 3 was cleared at exactly 800. A missing row key is a key of
  // its own, which is why the search without one did not return this row.
  EXPECT_EQ(run(store.find_recent_manual_close(kDevice, "cpu", std::string("eth0"), at(800)))->id, nth(3));
  EXPECT_EQ(run(store.find_recent_manual_close(kDevice, "cpu", std::string("eth1"), at(0))), std::nullopt);
  EXPECT_EQ(run(store.find_recent_manual_close(kDevice, "cpu", std::nullopt, at(501))), std::nullopt);
}

TEST_F(CassandraAlertStoreTest, ActiveCountsPerDevice) {
  Cells a{nth(1)}, b{nth(2)}, c{nth(3)}, d{nth(4)};
  c.state = Value("cleared");
  d.device_id = Value(kOtherDevice);
  d.state = Value("cleared");
  tables({a, b, c, d});
  // With no devices there is nothing to ask, and the call returns before sending a statement.
  EXPECT_TRUE(run(store.devices_with_active_alerts({})).empty());
  EXPECT_TRUE(sent().empty());
  // Alerts 1 and 2 are active and 3 is cleared, which gives 2. A device without active alerts is
  // left out of the map, so callers must read a missing key as zero.
  EXPECT_EQ(run(store.devices_with_active_alerts({kDevice, kOtherDevice})), (ActiveAlertCounts{{kDevice, 2}}));
  EXPECT_EQ(sent()[0].statement, "SELECT device_id FROM alerts WHERE device_id IN ? AND state = ?");
  EXPECT_EQ(sent()[0].values, cql::testing::encoded_all({Value(ids({kDevice, kOtherDevice})), Value("active")}));
}

Alert sample_alert() {
  Alert a;
  a.id = nth(1);
  a.device_id = kDevice;
  a.device_ip = "10.0.0.1";
  a.name = "cpu";
  a.row_key = "eth0";
  a.level = AlertLevel::Warning;
  a.message = "m";
  a.state = AlertState::Cleared;
  a.facts = json::parse("{\"z\":1,\"a\":[true]}").value();
  // The extra 999 microseconds are cut off, not rounded up: the upsert must send 1000 ms, not
  // 1001.
  a.first_seen = at(1000) + std::chrono::microseconds(999);  // kept to the millisecond
  a.last_seen = at(2000);
  a.cleared_at = at(3000);
  a.closed_by = "ops";
  a.acknowledged_by = "not written here";
  a.auto_clear_reason = AutoClearReason::RowMissing;
  a.flapping = true;
  a.suppression_reason = "group";
  // CQL leaves columns that an INSERT does not name as they are, so writing an alert again keeps a
  // link made by set_suppressed_by().
  a.suppressed_by_alert_id = nth(7);  // not written by the insert
  a.reopened_from_alert_id = nth(8);
  a.repeat_count = 3;
  a.escalation_level = 1;
  a.repeated_at = at(2500);
  a.escalation_reason = "late";
  return a;
}

TEST_F(CassandraAlertStoreTest, UpsertWritesTheInsertColumnsAndTheRepeatFields) {
  run(store.upsert_alert(sample_alert()));
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].statement,
            "INSERT INTO alerts (id, device_id, device_ip, name, row_key, level, message, state, facts, first_seen, "
            "last_seen, cleared_at, closed_by, auto_clear_reason, flapping, suppression_reason, reopened_from_alert_id, "
            "repeat_count, escalation_level, repeated_at, escalation_reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // Facts are sent with sorted keys: the sample was parsed with "z" before "a", yet the text has
  // "a" first.
  EXPECT_EQ(sent()[0].values,
            cql::testing::encoded_all({Value(nth(1)), Value(kDevice), Value("10.0.0.1"), Value("cpu"), Value("eth0"),
                                       Value("warning"), Value("m"), Value("cleared"), Value("{\"a\":[true],\"z\":1}"),
                                       ms(1000), ms(2000), ms(3000), Value("ops"), Value("row_missing"), Value(true),
                                       Value("group"), Value(nth(8)), Value(std::int32_t{3}), Value(std::int32_t{1}),
                                       ms(2500), Value("late")}));

  Alert bare = sample_alert();
  bare.row_key.reset();
  bare.facts.reset();
  bare.cleared_at.reset();
  bare.closed_by.reset();
  bare.auto_clear_reason.reset();
  bare.suppression_reason.reset();
  bare.reopened_from_alert_id.reset();
  bare.repeated_at.reset();
  bare.escalation_reason.reset();
  run(store.upsert_alert(bare));
  const auto values = sent()[1].values;
  // These positions are the columns that were reset, for example 4 for row_key and 19 for
  // repeated_at. They must be sent as nulls: in CQL a bound null removes the stored cell, so
  // rewriting an alert also clears its old values.
  for (const std::size_t i : {4u, 8u, 11u, 12u, 13u, 15u, 16u, 19u, 20u}) EXPECT_EQ(values.at(i), std::nullopt) << i;
}

TEST_F(CassandraAlertStoreTest, EvaluationWritesAreConditionalAndReportNotApplied) {
  bool applied = true;
  // Answers in the shape of a lightweight transaction: an [applied] flag and, on refusal, the
  // value that broke the condition. The handler reads the local flag by reference, and run()
  // returns before the test changes it for the next call.
  server.set_handler([&](const RecordedRequest&) -> std::optional<FixtureReply> {
    return FixtureReply::rows({{"[applied]", type(TypeId::Boolean)}, {"closed_by", type(TypeId::Varchar)}},
                              {{Value(applied), applied ? Value{} : Value("ops")}});
  });
  EXPECT_TRUE(run(store.write_evaluated_alert(sample_alert())));
  applied = false;
  EXPECT_FALSE(run(store.write_evaluated_alert(sample_alert())));
  EXPECT_EQ(sent()[0].statement,
            "UPDATE alerts SET device_id = ?, device_ip = ?, name = ?, row_key = ?, level = ?, message = ?, state = ?, "
            "facts = ?, first_seen = ?, last_seen = ?, cleared_at = ?, closed_by = ?, auto_clear_reason = ?, "
            "flapping = ?, suppression_reason = ?, reopened_from_alert_id = ? WHERE id = ? IF closed_by = null");
  // Sixteen assignments plus the id; the condition compares with a literal null and binds nothing.
  // The repeat and escalation columns are not assigned, so an evaluation write cannot reset the
  // count.
  EXPECT_EQ(sent()[0].values.size(), 17u);
  EXPECT_EQ(sent()[0].values.back(), cql::testing::encoded(Value(nth(1))));

  // The repeat write: compare-and-set on the count; the first repeat also meets a count never
  // written, but never creates a row.
  applied = true;
  // The sample carries the new count, 3, and the second argument is the count it was derived from,
  // 2. The row changes only while it still holds 2, so a second writer that also started from 2 is
  // refused.
  EXPECT_TRUE(run(store.write_repeat(sample_alert(), 2)));
  applied = false;
  EXPECT_FALSE(run(store.write_repeat(sample_alert(), 0)));
  const std::string set =
      "UPDATE alerts SET message = ?, state = ?, last_seen = ?, cleared_at = ?, closed_by = ?, auto_clear_reason = ?, "
      "flapping = ?, suppression_reason = ?, repeat_count = ?, escalation_level = ?, repeated_at = ?, "
      "escalation_reason = ? WHERE id = ?";
  EXPECT_EQ(sent()[2].statement, set + " IF repeat_count = ? AND closed_by = null");
  // Twelve assignments, the id and the expected count make 14 values; repeat_count is the ninth
  // assignment, hence position 8.
  EXPECT_EQ(sent()[2].values.size(), 14u);
  EXPECT_EQ(sent()[2].values.at(8), cql::testing::encoded(Value(std::int32_t{3})));
  EXPECT_EQ(sent()[2].values.back(), cql::testing::encoded(Value(std::int32_t{2})));
  // In a missing row every column compares as null, so the first two conditions would hold and the
  // UPDATE would create a partial row. Requiring a device_id rules that out. The zero is written
  // as a literal, which leaves 13 values.
  EXPECT_EQ(sent()[3].statement, set + " IF repeat_count IN (null, 0) AND closed_by = null AND device_id != null");
  EXPECT_EQ(sent()[3].values.size(), 13u);

  // An answer that does not say whether it applied is an error, not a guess.
  server.set_handler([](const RecordedRequest&) -> std::optional<FixtureReply> { return FixtureReply::void_result(); });
  EXPECT_NE(failure(store.write_evaluated_alert(sample_alert())), "no error");
}

TEST_F(CassandraAlertStoreTest, SuppressionLinkIsConditionalAndOperatorStateTouchesItsTwoColumns) {
  // Refuses just the conditional statement; for others it returns no reply of its own and the
  // fixture's default answer applies.
  server.set_handler([](const RecordedRequest& r) -> std::optional<FixtureReply> {
    if (r.statement.ends_with("IF EXISTS")) {
      return FixtureReply::rows({{"[applied]", type(TypeId::Boolean)}}, {{Value(false)}});
    }
    return std::nullopt;
  });
  run(store.set_suppressed_by(nth(1), nth(2)));  // not applied: no alert, no error
  // A missing value is bound as null, which removes an existing link; the same holds for
  // withdrawing an acknowledgement below.
  run(store.set_suppressed_by(nth(1), std::nullopt));
  // Acknowledgement and snooze share one row per alert but are written by separate statements, so
  // that changing one leaves the other in place.
  run(store.acknowledge_alert(nth(1), std::string("ann"), at(5)));
  run(store.acknowledge_alert(nth(1), std::nullopt, std::nullopt));
  run(store.snooze_alert(nth(1), at(9), std::string("bob")));
  const auto r = sent();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].statement, "UPDATE alerts SET suppressed_by_alert_id = ? WHERE id = ? IF EXISTS");
  EXPECT_EQ(r[0].values, cql::testing::encoded_all({Value(nth(2)), Value(nth(1))}));
  EXPECT_EQ(r[1].values, cql::testing::encoded_all({Value{}, Value(nth(1))}));
  EXPECT_EQ(r[2].statement, "UPDATE alert_operator_states SET acknowledged_by = ?, acknowledged_at = ? WHERE alert_id = ?");
  EXPECT_EQ(r[2].values, cql::testing::encoded_all({Value("ann"), ms(5), Value(nth(1))}));
  EXPECT_EQ(r[3].values, cql::testing::encoded_all({Value{}, Value{}, Value(nth(1))}));
  EXPECT_EQ(r[4].statement, "UPDATE alert_operator_states SET snoozed_until = ?, snoozed_by = ? WHERE alert_id = ?");
  EXPECT_EQ(r[4].values, cql::testing::encoded_all({ms(9), Value("bob"), Value(nth(1))}));
}

// The comment ids are read first because attachments are deleted by comment id; once the comment
// rows are gone, nothing else in the cascade could name them.
const std::vector<std::string> kCascadeOfNoComments = {
    "SELECT id FROM alert_comments WHERE alert_id = ?", "DELETE FROM alerts WHERE id = ?",
    "DELETE FROM alert_comments WHERE alert_id = ?", "DELETE FROM alert_operator_states WHERE alert_id = ?"};

TEST_F(CassandraAlertStoreTest, DeletionCascadeStepsAndCounts) {
  Cells old_cleared{nth(1)};
  old_cleared.state = Value("cleared");
  old_cleared.cleared_at = ms(999);
  // The cutoff is exclusive: cleared at 1000 is not before 1000, so this alert survives the purge.
  Cells at_cutoff{nth(2)};
  at_cutoff.state = Value("cleared");
  at_cutoff.cleared_at = ms(1000);
  // Has an early cleared_at but is active, so time alone must not be enough to purge it.
  Cells active{nth(3)};
  active.cleared_at = ms(1);
  tables({old_cleared, at_cutoff, active},
         {{Value(nth(1)), ms(1), Value(nth(11)), Value("a"), Value("x")},
          {Value(nth(1)), ms(2), Value(nth(12)), Value("a"), Value("y")}});

  // An unknown id: four statements, no attachment deletes.
  run(store.delete_alert(nth(5)));
  EXPECT_EQ(texts(), kCascadeOfNoComments);
  EXPECT_EQ(sent()[1].values, cql::testing::encoded_all({Value(nth(5))}));

  const auto before = sent().size();
  EXPECT_EQ(run(store.purge_cleared_alerts(at(1000))), 1u);
  auto r = sent();
  // One selection plus a cascade of six for alert 1: comment ids, alert, comments, the attachments
  // of comments 11 and 12, and operator state. That puts the attachment deletes at offsets 4 and
  // 5.
  ASSERT_EQ(r.size(), before + 7);
  EXPECT_EQ(r[before].statement, "SELECT id FROM alerts WHERE state = ? AND cleared_at < ?");
  EXPECT_EQ(r[before].values, cql::testing::encoded_all({Value("cleared"), ms(1000)}));
  EXPECT_EQ(r[before + 4].statement, "DELETE FROM alert_comment_attachments WHERE comment_id = ?");
  EXPECT_EQ(r[before + 4].values, cql::testing::encoded_all({Value(nth(11))}));
  EXPECT_EQ(r[before + 5].values, cql::testing::encoded_all({Value(nth(12))}));
  EXPECT_EQ(r[before + 6].statement, "DELETE FROM alert_operator_states WHERE alert_id = ?");

  const auto mark = sent().size();
  // Still 3 after the purge, because the fixture keeps its rows whatever is deleted.
  EXPECT_EQ(run(store.delete_device_alerts(kDevice)), 3u);
  EXPECT_EQ(sent()[mark].statement, "SELECT id FROM alerts WHERE device_id = ?");
  // One selection, six statements for alert 1 with its two comments, and four each for alerts 2
  // and 3. The other device then adds a single selection, which gives the 16 below.
  EXPECT_EQ(sent().size(), mark + 1 + 6 + 4 + 4);
  EXPECT_EQ(run(store.delete_device_alerts(kOtherDevice)), 0u);
  EXPECT_EQ(sent().size(), mark + 16);
}

TEST_F(CassandraAlertStoreTest, AFailingCascadeStepLeavesTheLaterStepsUndone) {
  // The alert has two comments, so its cascade is 6 statements; the k-th fails and the
  // statements sent are exactly the first k.
  for (const int k : {1, 2, 3, 4, 5, 6}) {
    cql::testing::FixtureServer fresh{pool.get_executor()};
    auto s = cql::Session::create(pool.get_executor(), cql::SessionOptions{fresh.contact_point(), std::nullopt});
    CassandraAlertStore st{s};
    // The comment ids are the only thing the cascade reads, so this is the only table it needs.
    fresh.answer_from_tables({alert_comments_table({{Value(nth(1)), ms(1), Value(nth(11)), Value("a"), Value("x")},
                                                    {Value(nth(1)), ms(2), Value(nth(12)), Value("a"), Value("y")}})});
    fresh.fail_statement(k);
    EXPECT_NE(failure(st.delete_alert(nth(1))), "no error") << k;
    EXPECT_EQ(fresh.statement_requests().size(), static_cast<std::size_t>(k));
    fresh.drop_connections();
  }
}

TEST_F(CassandraAlertStoreTest, CommentsWithAttachments) {
  tables({Cells{nth(1)}}, {{Value(nth(1)), ms(5), Value(nth(30)), Value("ann"), Value("first")},
                           {Value(nth(1)), ms(6), Value(nth(31)), Value("bob"), Value("second")}},
         {}, {{Value(nth(31)), Value(nth(40)), Value("a.txt"), Value("text/plain"), Value(std::int64_t{2}),
               Value(cql::Blob{{'h', 'i'}})}});

  // An unknown alert is refused before anything is written.
  EXPECT_EQ(failure(store.add_alert_comment(nth(2), "ann", "x", {})),
            "no such alert '00000000-0000-4000-8000-000000000002'");
  // The one statement is the check that the alert exists, made before the comment or any file is
  // inserted.
  EXPECT_EQ(sent().size(), 1u);

  std::vector<NewAttachment> files(2);
  files[0] = {"a.bin", "application/octet-stream", {1, 2, 3}};
  files[1] = {"empty", "text/plain", {}};
  const auto comment = run(store.add_alert_comment(nth(1), "ann", "look", std::move(files)));
  auto r = sent();
  // One statement from the refused call, then the existence check, the comment and its two files.
  // The comment goes in ahead of the files that refer to it.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[1].statement, "SELECT id FROM alerts WHERE id = ?");
  EXPECT_EQ(r[2].statement, "INSERT INTO alert_comments (alert_id, created_at, id, author, text) VALUES (?, ?, ?, ?, ?)");
  // The store chooses the id and the creation time, so the expected values are taken from the
  // comment it returned.
  EXPECT_EQ(r[2].values, cql::testing::encoded_all({Value(nth(1)), Value(cql::to_timestamp(comment.created_at)),
                                                     Value(comment.id), Value("ann"), Value("look")}));
  EXPECT_EQ(r[3].statement,
            "INSERT INTO alert_comment_attachments (comment_id, id, filename, content_type, size, data) VALUES (?, ?, "
            "?, ?, ?, ?)");
  ASSERT_EQ(comment.attachments.size(), 2u);
  EXPECT_EQ(r[3].values, cql::testing::encoded_all({Value(comment.id), Value(comment.attachments[0].id),
                                                     Value("a.bin"), Value("application/octet-stream"),
                                                     Value(std::int64_t{3}), Value(cql::Blob{{1, 2, 3}})}));
  // The size comes from the length of the data, and an empty file is stored like any other.
  EXPECT_EQ(comment.attachments[1].size, 0);
  EXPECT_NE(comment.attachments[0].id, comment.attachments[1].id);

  // Shows the two stated rows and not the comment just added, since the fixture applies no write.
  const auto listed = run(store.list_alert_comments(nth(1)));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].text, "first");
  EXPECT_TRUE(listed[0].attachments.empty());
  EXPECT_EQ(listed[1].attachments,
            (std::vector<AlertAttachment>{{nth(40), nth(31), "a.txt", "text/plain", 2}}));
  // One statement for the comments and two more for the files of the two comments, so the cost
  // grows with the number of comments. The listed attachments carry name, type and size but not
  // the data.
  EXPECT_EQ(sent().size(), 5u + 3u);

  // The content is fetched separately and by attachment id alone. No comment id narrows the
  // search, so Cassandra has to filter rows and accepts that only with ALLOW FILTERING.
  const auto file = run(store.get_comment_attachment(nth(40)));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->data, (Bytes{'h', 'i'}));
  EXPECT_EQ(sent().back().statement,
            "SELECT id, comment_id, filename, content_type, size, data FROM alert_comment_attachments WHERE id = ? "
            "ALLOW FILTERING");
  EXPECT_EQ(run(store.get_comment_attachment(nth(41))), std::nullopt);
}

}  // namespace cassandra_store_test
}  // namespace corvantis::alerts
