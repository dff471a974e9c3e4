// The queue and worker endpoints through the route table, on real jobs of each database.
#include <gtest/gtest.h>

#include "core/worker_status.hpp"
#include "db/test_support.hpp"
#include "migration/migrator.hpp"
#include "queue/sql_store.hpp"
#include "web/api_test_support.hpp"

namespace corvantis::web {
namespace queues_test {

using db::Backend;
using http::Status;
using http::Verb;
using testing::call;
using testing::details_text;
using testing::object_text;

// A route table over one real queue store, with helpers that reach past HTTP to prepare or inspect
// jobs. io is declared first and therefore destroyed last, after the store and the router that
// were set up with it.
struct QueueApi {
  boost::asio::io_context io;
  std::shared_ptr<queue::SqlQueueStore> store;
  // The same registry goes into the application state, so what a test marks on it shows up in the
  // worker endpoint without a running worker.
  std::shared_ptr<WorkerStatusRegistry> workers = std::make_shared<WorkerStatusRegistry>();
  http::Router router;

  explicit QueueApi(const std::string& url) {
    // Has to finish before the state is filled below: state.queue takes the pointer as it is at
    // that moment, and before this block it is null.
    db::testing::run(io, [&]() -> db::awaitable<void> {
      auto db = co_await db::connect(url, db::testing::quiet());
      co_await migration::run_pending(db);
      store = std::make_shared<queue::SqlQueueStore>(db);
    });
    AppState state;
    state.queue = store;
    state.workers = workers;
    router = api_router(state, testing::open_gates());
  }

  std::int64_t enqueue(QueueKind kind, const std::string& payload) {
    return db::testing::run(io, [&]() -> db::awaitable<std::int64_t> {
      auto value = json::parse(payload);
      auto id = co_await store->enqueue(kind, *value, std::nullopt);
      // Gives -1 when the store returns no id, so the later lookups of that job fail instead of
      // the helper.
      co_return id.value_or(-1);
    });
  }
  // Marks a job failed with an error, as a worker's last attempt leaves it.
  void fail(std::int64_t id, const std::string& error) {
    // Goes straight to the table, since no route sets this state. The bind order follows the
    // placeholders: the error first, then the id. Other columns, such as the attempts, stay as
    // they were.
    db::testing::run(io, [&]() -> db::awaitable<void> {
      db::Statement s("UPDATE jobs SET state = 'failed', last_error = ? WHERE id = ?");
      s.bind(error).bind(id);
      co_await store->database().execute(std::move(s));
    });
  }
  template <class F>
  auto with_store(F f) {
    // f receives the store by reference and returns an awaitable; running it to its end here lets
    // a test read the stored rows in plain synchronous code.
    return db::testing::run(io, [&]() { return f(*store); });
  }
  http::Response send(Verb method, const std::string& target, const std::string& body = {}) {
    return call(io, router, method, target, body);
  }
};

class QueueEndpoints : public ::testing::TestWithParam<Backend> {};

// A macro and not a function, because the declarations must land in the test's own scope: api is
// declared last and so is destroyed before the context and URL it was made from. It can stand once
// in a scope, and only in a TEST_P body, where GetParam() has a value.
#define QUEUE_API(api)                                      \
  boost::asio::io_context url_io_;                          \
  CORVANTIS_FRESH_DATABASE_URL(url_io_, GetParam(), url_); \
  QueueApi api(url_)

// The expected counters of one queue as exact JSON. The in_progress and failed counts are fixed at
// 0, so it does not fit a queue with running or failed jobs.
std::string stats(int pending, int paused, bool queue_paused) {
  return R"({"pending":)" + std::to_string(pending) + R"(,"in_progress":0,"failed":0,"paused":)" +
         std::to_string(paused) + R"(,"queue_paused":)" + (queue_paused ? "true" : "false") + "}";
}

// Compares the whole body as text, so it fixes the order of the queues and of the keys, and shows
// that queues without jobs are listed too.
TEST_P(QueueEndpoints, TheQueueListCountsEveryKindInKindOrder) {
  QUEUE_API(api);
  // Two jobs are queued and the first is then paused. A paused job still counts as pending, hence
  // pending 2 and paused 1 below.
  const auto first = api.enqueue(QueueKind::MetricPoll, R"({"device_id":"a"})");
  api.enqueue(QueueKind::MetricPoll, R"({"device_id":"b"})");
  ASSERT_EQ(api.send(Verb::post, "/api/queues/metric_poll/jobs/" + std::to_string(first) + "/pause").status(),
            Status::no_content);
  // Pauses the queue and no job in it, which is why dedup later shows queue_paused true with a
  // paused count of 0.
  const auto paused = api.send(Verb::put, "/api/queues/dedup/paused", R"({"paused":true})");
  EXPECT_EQ(paused.status(), Status::no_content);
  EXPECT_EQ(object_text(paused), "dedup");
  EXPECT_EQ(details_text(paused), R"({"paused":true})");

  const auto answer = api.send(Verb::get, "/api/queues");
  ASSERT_EQ(answer.status(), Status::ok);
  const std::string zero = stats(0, 0, false);
  EXPECT_EQ(answer.body(), R"([{"queue":"discovery","stats":)" + zero + R"(},{"queue":"snmp_poll","stats":)" + zero +
                               R"(},{"queue":"dedup","stats":)" + stats(0, 0, true) +
                               R"(},{"queue":"profile_apply","stats":)" + zero +
                               R"(},{"queue":"metric_poll","stats":)" + stats(2, 1, false) +
                               R"(},{"queue":"alert_eval","stats":)" + zero + R"(},{"queue":"reachability_poll","stats":)" +
                               zero + R"(},{"queue":"service_check_poll","stats":)" + zero +
                               R"(},{"queue":"notification_dispatch","stats":)" + zero +
                               R"(},{"queue":"topology_recompute","stats":)" + zero +
                               R"(},{"queue":"operator_action","stats":)" + zero + "}]");
  // Pausing an operator queue is allowed here, and setting the same state again is a write too.
  for (int i = 0; i < 2; ++i) {
    // A queue starts unpaused, so both rounds leave the state as it was; the answer is still 204
    // and the details name the requested value.
    const auto again = api.send(Verb::put, "/api/queues/operator_action/paused", R"({"paused":false})");
    EXPECT_EQ(again.status(), Status::no_content);
    EXPECT_EQ(details_text(again), R"({"paused":false})");
  }
}

// Sends refused requests one after another against the same two jobs, then reads the store to show
// that none of them changed anything. Several cases have two faults at once, and the expected
// answer tells which check comes first.
TEST_P(QueueEndpoints, RefusalsComeInTheirOrderAndChangeNothing) {
  QUEUE_API(api);
  const auto poll = api.enqueue(QueueKind::MetricPoll, R"({"device_id":"a"})");
  // An operator job is needed as a real row, because the single-job refusals depend on the kind
  // stored with the job. Its id goes into the paths below.
  const auto action = api.enqueue(QueueKind::OperatorAction, R"({"device_id":"a","action":"test"})");
  const std::string a = std::to_string(action);
  struct Case {
    Verb method;
    std::string target, body;
    Status status;
    std::string answer;  // "" when only the status is checked
  };
  // Examples of the order: an unknown queue wins over a bad state (404), the operator refusal wins
  // over a bad state (403), but a body without its required field wins over an unknown queue
  // (422). Queue and state names match by exact case, and a trailing space in a state is not
  // trimmed.
  const std::vector<Case> cases = {
      {Verb::delete_, "/api/queues/bogus/jobs?state=nope", "", Status::not_found, "unknown queue 'bogus'"},
      {Verb::delete_, "/api/queues/Metric_Poll/jobs", "", Status::not_found, "unknown queue 'Metric_Poll'"},
      {Verb::delete_, "/api/queues/operator_action/jobs?state=nope", "", Status::forbidden,
       "use device action endpoints for operator jobs"},
      {Verb::delete_, "/api/queues/metric_poll/jobs?state=Pending", "", Status::bad_request, "unknown job state 'Pending'"},
      {Verb::delete_, "/api/queues/metric_poll/jobs?state=", "", Status::bad_request, "unknown job state ''"},
      {Verb::get, "/api/queues/SNMP_POLL/jobs?state=nope", "", Status::not_found, "unknown queue 'SNMP_POLL'"},
      {Verb::get, "/api/queues/metric_poll/jobs?state=pending%20", "", Status::bad_request,
       "unknown job state 'pending '"},
      {Verb::get, "/api/queues/metric_poll/jobs?page=x", "", Status::bad_request, ""},
      {Verb::put, "/api/queues/bogus/paused", R"({"paused":true})", Status::not_found, "unknown queue 'bogus'"},
      {Verb::put, "/api/queues/bogus/paused", R"({})", Status::unprocessable_entity, ""},
      {Verb::delete_, "/api/queues/bogus/jobs/" + a, "", Status::not_found, "unknown queue 'bogus'"},
      {Verb::delete_, "/api/queues/dedup/jobs/x", "", Status::bad_request, ""},
      // Operator jobs are judged by their own kind, whatever kind the path names.
      {Verb::delete_, "/api/queues/dedup/jobs/" + a, "", Status::forbidden, "use device action endpoints for operator jobs"},
      {Verb::delete_, "/api/queues/operator_action/jobs/" + a, "", Status::forbidden,
       "use device action endpoints for operator jobs"},
      {Verb::post, "/api/queues/metric_poll/jobs/" + a + "/pause", "", Status::forbidden,
       "use device action endpoints for operator jobs"},
      {Verb::post, "/api/queues/metric_poll/jobs/" + a + "/resume", "", Status::forbidden,
       "use device action endpoints for operator jobs"},
      {Verb::post, "/api/queues/metric_poll/jobs/999999/pause", "", Status::not_found, "no such job"},
      {Verb::post, "/api/queues/metric_poll/jobs/999999/resume", "", Status::not_found, "no such job"},
      {Verb::delete_, "/api/queues/metric_poll/jobs/999999", "", Status::not_found, "no such job"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::verb_text(c.method)) + " " + c.target);
    const auto answer = api.send(c.method, c.target, c.body);
    EXPECT_EQ(answer.status(), c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body(), c.answer);
    }
    // A refused request must carry no journal entry, even for a route that records its successful
    // writes.
    EXPECT_FALSE(answer.journal().has_value());
  }
  // Runs after all cases, so a single change by one of them would show. The three values say that
  // the poll job exists unpaused, that the operator job exists unpaused, and that dedup is paused,
  // which must be false.
  const auto left = api.with_store([&](queue::QueueStore& s) -> db::awaitable<std::vector<bool>> {
    auto one = co_await s.get_job(poll);
    auto two = co_await s.get_job(action);
    auto stopped = co_await s.is_paused(QueueKind::Dedup);
    co_return std::vector<bool>{one.has_value() && !one->paused, two.has_value() && !two->paused, stopped};
  });
  EXPECT_EQ(left, (std::vector<bool>{true, true, false}));
}

// Takes one metric_poll job through pause, resume and delete under the names of other queues. The
// job is found by its id, while the journal text repeats the queue named in the path.
TEST_P(QueueEndpoints, SingleJobWritesActOnTheJobWhicheverQueueThePathNames) {
  QUEUE_API(api);
  const auto poll = api.enqueue(QueueKind::MetricPoll, R"({"device_id":"a"})");
  const std::string p = std::to_string(poll);
  const auto paused = api.send(Verb::post, "/api/queues/dedup/jobs/" + p + "/pause");
  EXPECT_EQ(paused.status(), Status::no_content);
  EXPECT_EQ(object_text(paused), "dedup #" + p);
  // These writes attach an object but no details, which the helper shows as "-".
  EXPECT_EQ(details_text(paused), "-");
  // Pausing a paused job is still a success: the 204 depends on the job being found, not on its
  // state having changed.
  EXPECT_EQ(api.send(Verb::post, "/api/queues/dedup/jobs/" + p + "/pause").status(), Status::no_content);
  // Read from the store, because the 204 alone would not prove that the flag was set.
  auto job = api.with_store([&](queue::QueueStore& s) { return s.get_job(poll); });
  EXPECT_TRUE(job && job->paused);

  const auto resumed = api.send(Verb::post, "/api/queues/snmp_poll/jobs/" + p + "/resume");
  EXPECT_EQ(resumed.status(), Status::no_content);
  EXPECT_EQ(object_text(resumed), "snmp_poll #" + p);
  // The same holds for resuming a job that is not paused.
  EXPECT_EQ(api.send(Verb::post, "/api/queues/snmp_poll/jobs/" + p + "/resume").status(), Status::no_content);
  job = api.with_store([&](queue::QueueStore& s) { return s.get_job(poll); });
  EXPECT_TRUE(job && !job->paused);

  const auto deleted = api.send(Verb::delete_, "/api/queues/dedup/jobs/" + p);
  EXPECT_EQ(deleted.status(), Status::no_content);
  EXPECT_EQ(object_text(deleted), "dedup #" + p);
  // Unlike pause and resume, a delete cannot be repeated with success: the row is gone, so the
  // second one is answered 404.
  const auto again = api.send(Verb::delete_, "/api/queues/dedup/jobs/" + p);
  EXPECT_EQ(again.status(), Status::not_found);
  EXPECT_EQ(again.body(), "no such job");
}

// Checks the exact shape of one page first, then runs a table of queries over the same five jobs.
// The expected ids are given by position in ids, which is the order in which the jobs were queued.
TEST_P(QueueEndpoints, JobPagesFilterSortAndPage) {
  QUEUE_API(api);
  std::vector<std::int64_t> ids;
  // The payload keys are written as z, ip, a and expected back as a, ip, z, also inside the nested
  // object: the answer has them sorted.
  for (int i = 0; i < 5; ++i)
    ids.push_back(api.enqueue(QueueKind::Dedup, R"({"z":1,"ip":"10.0.0.)" + std::to_string(i) + R"(","a":{"y":2,"b":[3]}})"));
  // A job of another queue, which must appear in none of the pages or totals below.
  api.enqueue(QueueKind::MetricPoll, R"({"device_id":"other"})");
  // Makes the last of the five the one failed job, leaving four pending; its error text also gives
  // the search something to find outside the payload.
  api.fail(ids[4], "boom");

  // Pages count from 1, so with two jobs to a page the second one holds ids[2] and ids[3].
  const auto page = api.send(Verb::get, "/api/queues/dedup/jobs?sort_by=id&sort_dir=asc&page_size=2&page=2");
  ASSERT_EQ(page.status(), Status::ok);
  const std::string body(page.body());
  // rfind with position 0 tests for a prefix. The expected text stops at created_at, because the
  // time that follows differs from run to run.
  EXPECT_EQ(body.rfind(R"({"jobs":[{"id":)" + std::to_string(ids[2]) +
                           R"(,"queue":"Dedup","payload":{"a":{"b":[3],"y":2},"ip":"10.0.0.2","z":1},"dedupe_key":null,)"
                           R"("state":"Pending","attempts":0,"max_attempts":5,"locked_by":null,"locked_at":null,)"
                           R"("last_error":null,"result":null,"created_at":")",
                       0),
            0u)
      << body;
  // Skips over the first job's times and checks that its object ends right where the one of ids[3]
  // begins.
  EXPECT_NE(body.find(R"(,"paused":false},{"id":)" + std::to_string(ids[3]) + ","), std::string::npos) << body;
  // The total counts the jobs that match the filter, 5 here, and not the two on the page.
  EXPECT_TRUE(body.ends_with(R"(,"paused":false}],"total":5})")) << body;

  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
    std::uint64_t total;
  };
  // The table also fixes what unusual values do. Without sort_dir the order is descending, and
  // "ASC" counts as no direction at all. A page_size of 0 acts as 1 and page 0 as page 1, while a
  // page past the end is empty but keeps its total. Search text is trimmed and looks in both the
  // payload and the last error; blanks alone mean no search.
  const std::vector<Case> cases = {
      {"sort_by=id&sort_dir=asc", ids, 5},
      {"sort_by=id", {ids[4], ids[3], ids[2], ids[1], ids[0]}, 5},
      {"sort_by=id&sort_dir=ASC", {ids[4], ids[3], ids[2], ids[1], ids[0]}, 5},
      {"sort_by=id&sort_dir=asc&page_size=0", {ids[0]}, 5},
      {"sort_by=id&sort_dir=asc&page_size=2&page=0", {ids[0], ids[1]}, 5},
      {"sort_by=id&sort_dir=asc&page_size=2&page=3", {ids[4]}, 5},
      {"sort_by=id&sort_dir=asc&page_size=2&page=9", {}, 5},
      {"state=failed", {ids[4]}, 1},
      {"sort_by=id&sort_dir=asc&state=pending&page_size=1000", {ids[0], ids[1], ids[2], ids[3]}, 4},
      {"search=%20%2010.0.0.3%20", {ids[3]}, 1},
      {"search=boom", {ids[4]}, 1},
      {"search=%20%20&sort_by=id&sort_dir=asc", ids, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto answer = api.send(Verb::get, "/api/queues/dedup/jobs?" + c.query);
    ASSERT_EQ(answer.status(), Status::ok);
    const std::string text(answer.body());
    std::vector<std::int64_t> seen;
    // Collects the ids in the order they appear. The searched text is 6 characters long, so the
    // number starts at at + 6, and stoll stops at the comma after it. This works because no
    // payload here has an object that starts with an "id" key.
    for (std::size_t at = text.find("{\"id\":"); at != std::string::npos; at = text.find("{\"id\":", at + 1))
      seen.push_back(std::stoll(text.substr(at + 6)));
    EXPECT_EQ(seen, c.ids);
    EXPECT_TRUE(text.ends_with(R"("total":)" + std::to_string(c.total) + "}")) << text;
  }
}

// The clears build on each other: four dedup jobs, one of them failed, are removed in two steps,
// and the counts 1, 3 and 0 depend on this order.
TEST_P(QueueEndpoints, ClearingDeletesTheKindsJobsAndReportsTheCount) {
  QUEUE_API(api);
  for (int i = 0; i < 3; ++i) api.enqueue(QueueKind::Dedup, R"({"ip":"10.0.0.)" + std::to_string(i) + R"("})");
  // Stands in another queue and must outlive the clears; it is looked up at the end.
  const auto other = api.enqueue(QueueKind::MetricPoll, R"({"device_id":"a"})");
  const auto failed = api.enqueue(QueueKind::Dedup, R"({"ip":"10.0.0.9"})");
  api.fail(failed, "boom");

  const auto by_state = api.send(Verb::delete_, "/api/queues/dedup/jobs?state=failed");
  EXPECT_EQ(by_state.status(), Status::ok);
  EXPECT_EQ(by_state.body(), R"({"deleted":1})");
  EXPECT_EQ(object_text(by_state), "dedup");
  // The details repeat the state from the query next to the count, whereas the body gives the
  // count alone.
  EXPECT_EQ(details_text(by_state), R"({"deleted":1,"state":"failed"})");
  const auto all = api.send(Verb::delete_, "/api/queues/dedup/jobs");
  // The three pending jobs are what the first clear left; a clear without a state takes them all.
  EXPECT_EQ(all.body(), R"({"deleted":3})");
  EXPECT_EQ(details_text(all), R"({"deleted":3})");
  // A known state that matches no job is no error: the answer reports a count of 0.
  const auto none = api.send(Verb::delete_, "/api/queues/dedup/jobs?state=done");
  EXPECT_EQ(none.body(), R"({"deleted":0})");
  auto job = api.with_store([&](queue::QueueStore& s) { return s.get_job(other); });
  EXPECT_TRUE(job.has_value());
}

// Drives the registry directly and reads it back over HTTP, first with an idle worker and then
// with the same one busy.
TEST_P(QueueEndpoints, WorkersAreListedInTheRegistrysOrderWithNullsWhenIdle) {
  QUEUE_API(api);
  api.workers->mark_idle("metric_poll-0", QueueKind::MetricPoll);
  const auto idle = api.send(Verb::get, "/api/workers");
  // With both the summary and the time null, the idle answer has no changing part and can be
  // compared whole.
  EXPECT_EQ(idle.body(),
            R"([{"worker_id":"metric_poll-0","queue":"MetricPoll","current_job_summary":null,"started_at":null}])");
  // Uses the same worker id again, so the existing entry is expected to turn busy, with the
  // summary filled in.
  api.workers->mark_busy("metric_poll-0", QueueKind::MetricPoll, "job#42");
  const std::string busy(api.send(Verb::get, "/api/workers").body());
  // The start time varies, so the test checks the text before it here and the closing part after
  // it below, where the Z shows a time written in UTC.
  EXPECT_EQ(busy.rfind(R"([{"worker_id":"metric_poll-0","queue":"MetricPoll","current_job_summary":"job#42","started_at":")", 0),
            0u)
      << busy;
  EXPECT_TRUE(busy.ends_with("Z\"}]")) << busy;
}

// Runs each test above once for every listed database. The lambda puts the database's name into
// the test name, so a failure shows which one it belongs to.
INSTANTIATE_TEST_SUITE_P(Backends, QueueEndpoints, ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace queues_test
}  // namespace corvantis::web
