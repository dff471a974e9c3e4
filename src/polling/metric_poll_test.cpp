/*
 * Runs the metric poll job and the operator's poll-now action end to end against a real SQLite
 * database, with scripted SNMP and SSH clients in place of the network. The fixture wires one
 * context from those parts and hands the job fake clocks, so a test moves time by setting fields.
 * A test adds a device with a one-profile set, sets the scripted answers, calls `poll`, then reads
 * back the stored rows, the queued jobs, the captured log and the chain state. The device must be
 * added before the first poll, because that step fills the profile set and the generation the job
 * payload carries. Schedule and prune memories last for the whole test, while the chains are
 * rebuilt before each run.
 */
#include "polling/metric_poll.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/secret_testing.hpp"
#include "db/blocking.hpp"
#include "db/registry.hpp"
#include "db/test_support.hpp"
#include "json/write.hpp"
#include "logging/capture.hpp"
#include "migration/migrator.hpp"
#include "polling/poll_now.hpp"
#include "polling/test_support.hpp"
#include "queue/sql_store.hpp"

namespace corvantis::polling {
namespace metric_poll_test {

using namespace std::chrono_literals;
// Runs the awaitable the callable makes until it is done; the chain's sleeping re-arm task is
// left pending rather than waited for.
template <class F>
auto run(boost::asio::io_context& io, F&& make) {
  // The closure stays bound to `make` until `testing::run` returns. A coroutine lambda reads its
  // captures through its closure, so the closure must outlive the awaitable it made.
  return testing::run(io, make());
}
using profiles::MetricSpec;
using profiles::MetricSpecDetailed;
using profiles::MetricSpecSshCommand;
using testing::MemoryQueue;

// Tests compare this text with the stored row's error as well, so the client's message must reach
// the database unchanged.
constexpr std::string_view kMissing = "noSuchObject: this OID is not present in the device's MIB view";

// Answers GETs from a table of OIDs (an absent OID answers kMissing) and walks from a list of
// varbinds; records every request.
class ScriptedSnmp final : public snmp::SnmpClient {
 public:
  // Read at each GET, so a test changes the device's answer between two polls by assigning here.
  std::map<std::string, snmp::SnmpValue> values;
  std::vector<std::pair<std::string, snmp::SnmpValue>> walkable;
  std::optional<std::string> walk_error;
  // One inner list per request: the outer size counts the GETs, which is how batching is checked,
  // while `polled` flattens them for tests that care only about which OIDs were asked.
  std::vector<std::vector<std::string>> get_many_calls;
  std::vector<SnmpTarget> targets;
  std::vector<std::string> walked;

  // Not a coroutine, so it throws at the call itself. A poll that asked for scalars one at a time
  // would show up as an error rather than pass unnoticed.
  awaitable<snmp::SnmpValue> get(SnmpTarget, std::string) override { throw Error("get is not used"); }
  awaitable<std::vector<std::pair<std::string, snmp::SnmpValue>>> walk(SnmpTarget target, std::string root) override {
    targets.push_back(target);
    walked.push_back(root);
    // The error carries two messages, outermost first. Only the first may end up in the stored
    // row, which is what FailuresKeepTheirOutermostMessage checks.
    if (walk_error) throw snmp::SnmpError(std::vector<std::string>{*walk_error, "socket detail"});
    std::vector<std::pair<std::string, snmp::SnmpValue>> out;
    // The added dot keeps the match on whole OID parts: root 1.3.6.1.2.1.2.2.1.2 takes
    // 1.3.6.1.2.1.2.2.1.2.1 but would not take 1.3.6.1.2.1.2.2.1.21.1.
    for (const auto& [oid, value] : walkable)
      if (oid.starts_with(root + ".")) out.emplace_back(oid, value);
    co_return out;
  }
  awaitable<std::vector<snmp::SnmpOutcome>> get_many(SnmpTarget target, std::vector<std::string> oids) override {
    targets.push_back(target);
    get_many_calls.push_back(oids);
    std::vector<snmp::SnmpOutcome> out;
    // One outcome per requested OID, in request order, since the caller pairs them back by
    // position. A missing OID takes its own slot as an error and leaves the others alone.
    for (const auto& oid : oids) {
      if (auto it = values.find(oid); it != values.end()) out.emplace_back(it->second);
      else out.emplace_back(std::unexpected(std::string(kMissing)));
    }
    co_return out;
  }
  // The OIDs of every GET, in order.
  std::vector<std::string> polled() const {
    std::vector<std::string> out;
    for (const auto& call : get_many_calls) out.insert(out.end(), call.begin(), call.end());
    return out;
  }
};

// Runs commands: learns a fixed host key when none is pinned; a command "fail" fails.
class ScriptedSsh final : public ssh::SshCommandExecutor {
 public:
  struct Call {
    ssh::SshTarget target;
    std::string command;
    std::chrono::nanoseconds timeout;
  };
  std::vector<Call> calls;
  awaitable<ssh::SshResult> run(ssh::SshTarget target, std::string command, std::chrono::nanoseconds timeout,
                                std::size_t) override {
    // Recorded before the failure check, so a command that fails still counts as a call and its
    // target can be inspected.
    calls.push_back({target, command, timeout});
    if (command == "fail") co_return std::unexpected(ssh::SshError{ssh::SshError::Kind::Failed, "connection refused"});
    ssh::SshCommandOutput out;
    out.stdout_text = "out of " + command;
    // A fingerprint is reported only when the caller came without a key. A later call that carries
    // "SHA256:learned" therefore shows that the run passed the learned key on.
    if (!target.known_host_key) out.observed_fingerprint = "SHA256:learned";
    co_return out;
  }
};

MetricSpec detailed(std::string oid) {
  MetricSpecDetailed d;
  d.oid = std::move(oid);
  return d;
}
// Works on its own copy and returns it. A metric given as a bare OID string has no schedule to set
// and comes back unchanged, so wrap the OID with `detailed` first.
MetricSpec with_schedule(MetricSpec spec, Schedule schedule) {
  std::visit(
      [&](auto& s) {
        // The test must be `if constexpr`: the lambda is instantiated for the string alternative
        // too, where `s.schedule` would not compile.
        if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::string>) s.schedule = schedule;
      },
      spec);
  return spec;
}
// A bare OID string cannot be disabled this way and comes back still enabled, for the same reason
// as in `with_schedule`.
MetricSpec disabled(MetricSpec spec) {
  std::visit(
      [](auto& s) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::string>) s.enabled = false;
      },
      spec);
  return spec;
}
MetricSpec ssh_command(std::string command) {
  MetricSpecSshCommand s;
  s.command = std::move(command);
  return s;
}
// The derived value is stored in a row of its own, named after the metric: `octets` with Rate
// gives `octets_rate`, `errors` with Delta gives `errors_delta`.
MetricSpec derived(std::string oid, profiles::DeriveKind kind) {
  MetricSpecDetailed d;
  d.oid = std::move(oid);
  d.derive = kind;
  return d;
}

class MetricPollTest : public ::testing::Test {
 public:
  boost::asio::io_context io;
  // The threads of the blocking database calls, drained before the context goes. The run helper
  // returns once its task is done, and a blocking thread may hold work on the context a moment
  // longer (it lets go after posting its completion): a context destroyed under that hold is
  // written after it was freed, and the next test's context, built at the same address, loses a
  // unit of work to it, so that it stops with handlers still queued and its next run never ends.
  db::BlockingThreads blocking;
  // Members are destroyed in reverse order, so the stores and the database declared below go
  // before the directory that holds the database file.
  db::testing::TempDir tmp;
  std::optional<db::Database> database;
  // The default job queue, and the one the chains are given. Two tests put an SQL queue into
  // `context.queue` instead; their evaluations must then be read from the `jobs` table, not from
  // here.
  std::shared_ptr<MemoryQueue> queue = std::make_shared<MemoryQueue>();
  std::shared_ptr<devices::SqlMetricStore> metrics;
  std::shared_ptr<devices::SqlDeviceStore> device_store;
  std::shared_ptr<config_store::SqlDiscoveryConfigStore> discovery;
  std::shared_ptr<config_store::SqlTopologyRuleStore> topology;
  std::shared_ptr<ScriptedSnmp> snmp = std::make_shared<ScriptedSnmp>();
  std::shared_ptr<ScriptedSsh> ssh = std::make_shared<ScriptedSsh>();
  MetricPollContext context;
  Uuid device{};
  std::int64_t generation = 0;
  // Raised by one in each `poll`. ChainEndsWhereTheRunCannotGoOn also builds device addresses from
  // it.
  std::int64_t next_job = 1;
  // The fake clocks: monotonic seconds since the test began, and the local reading.
  std::chrono::steady_clock::time_point mono_zero = std::chrono::steady_clock::now();
  // Drives the periodic schedules. A metric already polled is not due again until this has moved
  // on by its interval, 15 seconds where the profile names none, so tests add to it before a
  // repeat poll.
  std::int64_t mono_secs = 0;
  std::chrono::system_clock::time_point utc = std::chrono::system_clock::now();
  // Drives the calendar schedules alone. It does not follow `mono_secs` or `utc`; a test that
  // needs a time of day sets it outright.
  LocalTime local{std::chrono::year{2026} / 12 / 14, 10, 0, 0};

  void SetUp() override {
    const auto url = "sqlite:" + (tmp.path / "poll.db").string();
    run(io, [&]() -> awaitable<void> {
      database = co_await db::connect(url, db::testing::quiet(2));
      co_await migration::run_pending(*database);
    });
    auto cipher = secret::testing::key(7);
    metrics = devices::SqlMetricStore::create(*database);
    // The third argument is a callback for which these tests have no use, so it does nothing.
    device_store = std::make_shared<devices::SqlDeviceStore>(
        devices::SqlDeviceStore(*database, metrics, [](Uuid) -> db::awaitable<void> { co_return; })
            .with_secret_key(cipher));
    discovery = config_store::SqlDiscoveryConfigStore::create(*database, cipher);
    topology = config_store::SqlTopologyRuleStore::create(*database);
    // `context.profiles` is left unset here and filled by `add_device`, so a test has to add a
    // device before it polls.
    context.queue = queue;
    context.snmp = snmp;
    context.ssh = ssh;
    context.devices = device_store;
    context.metrics = metrics;
    context.settings = config_store::SqlSettingsStore::create(*database, cipher);
    context.discovery_configs = discovery;
    context.topology_rules = topology;
    context.schedule = std::make_shared<MetricScheduleMemory>();
    context.pruned = std::make_shared<PrunedGenerations>();
    // The clocks capture `this` and read the fields at each call, so changing a field takes effect
    // at the next poll. `local` ignores the time it is handed.
    context.clocks.monotonic = [this] { return mono_zero + std::chrono::seconds(mono_secs); };
    context.clocks.utc = [this] { return utc; };
    context.clocks.local = [this](auto) { return local; };
    fresh_chains();
  }
  void TearDown() override {
    // Shutdown comes before join: a re-arm task may still be sleeping towards the next poll, and
    // it has to be told to stop before it is waited for. Both need `io`, so this happens here and
    // not in a destructor.
    context.chains->shutdown();
    run(io, [&] { return context.chains->join(); });
  }
  // Each run acts as the chain's own next job: the chain memory of the last run is dropped,
  // the devices' "poll scheduled" marks are kept.
  void fresh_chains() {
    std::vector<Uuid> marked;
    if (context.chains) {
      context.chains->shutdown();
      run(io, [&] { return context.chains->join(); });
      // Copied while the old chains object still exists, since `scheduled` reaches the set through
      // `context.chains`. On the first call, from `SetUp`, there are no chains yet and nothing to
      // carry over.
      marked = scheduled().snapshot();
    }
    // The chains get the memory queue even when a test has put an SQL queue into the context, so
    // they add nothing to the `jobs` table. `context.schedule` and `context.pruned` are separate
    // objects and keep their contents, so due times and the once-per-generation prune carry over
    // from run to run.
    context.chains = chains::DeviceChains::create(queue, io.get_executor());
    for (const auto& id : marked) scheduled().insert(id);
  }
  // Looked up afresh on each call, because `fresh_chains` replaces the chains object that hands
  // out this set.
  DeviceIdSet& scheduled() { return *context.chains->poll_scheduled_devices(); }

  // Replaces the whole profile set with this one profile, and makes `device` and `generation`
  // refer to the newly added device. Later calls to `poll`, `current` and `rearmed` work on that
  // device.
  void add_device(profiles::ProfileFile profile, std::string ip = "127.0.0.1") {
    if (profile.profile.name.empty()) profile.profile.name = "router";
    context.profiles = profiles::build_profile_set({profile});
    run(io, [&]() -> awaitable<void> {
      device = (co_await device_store->register_ip(ip)).device_id;
      generation = (co_await device_store->apply_profile(device, profile.profile.name, "v1")).generation;
    });
    // Set by hand, as the device was not scheduled through its chain here. Without it, the check
    // that a run leaves the mark in place or clears it would have nothing to look at.
    scheduled().insert(device);
  }
  static profiles::ProfileFile profile_of(std::map<std::string, MetricSpec> metrics) {
    profiles::ProfileFile p;
    p.profile.name = "router";
    p.metrics.poll = std::move(metrics);
    return p;
  }

  // Rebuilds the chains, then runs the job directly instead of taking it from a queue. `gen`
  // replaces the generation in the payload only; the `generation` field keeps the device's current
  // one.
  void poll(bool manual = false, std::optional<std::int64_t> gen = std::nullopt) {
    fresh_chains();
    json::Object body;
    body["device_id"] = json::Value(boost::uuids::to_string(device));
    body["generation"] = json::Value(gen.value_or(generation));
    if (manual) body["manual"] = json::Value(true);
    queue::Job job;
    job.id = next_job++;
    job.queue = QueueKind::MetricPoll;
    job.payload = json::Value(std::move(body));
    job.attempts = 1;
    job.max_attempts = 3;
    testing::run(io, run_metric_poll_job(context, job));
  }
  // Keyed by metric name, so the rows come out in name order whatever order the store returns them
  // in.
  std::map<std::string, devices::MetricView> current() {
    std::map<std::string, devices::MetricView> out;
    auto rows = run(io, [&] { return metrics->current(device); });
    for (auto& r : rows) out[r.name] = r;
    return out;
  }
  // One line per row: `cpu=42` for a value, `gone=- err:...` for a row that holds an error and no
  // value. A row with both would show both.
  std::string current_text() {
    std::string out;
    for (const auto& [name, row] : current()) {
      out += name + "=";
      out += row.value ? json::write(devices::metric_value_to_json(*row.value)) : "-";
      if (row.error) out += " err:" + *row.error;
      out += "\n";
    }
    return out;
  }
  // Asks about the device's current generation, even after a poll with a stale one. `poll` starts
  // from new chains, so true means that the latest run armed the chain, not an earlier one.
  bool rearmed() const { return context.chains->live(chains::ChainKey::metric(device), generation); }
};

// The OID is the same for every metric, as the interval calculation does not depend on it.
profiles::MetricSpec periodic(std::uint64_t secs, bool enabled = true) {
  profiles::MetricSpecDetailed d;
  d.oid = "1.3.6.1.2.1.1.3.0";
  d.schedule = PeriodicSchedule{secs};
  d.enabled = enabled;
  return d;
}
// Fires at 02:30 on any day. It has no interval, so it counts as the default when the smallest
// interval is sought.
profiles::MetricSpec calendar() {
  profiles::MetricSpecSshCommand s;
  s.command = "show version";
  s.schedule = CalendarSchedule{{}, {}, TimeOfDay{2, 30, 0, 0}};
  return s;
}

TEST(MinMetricInterval, SmallestIntervalOverEveryMetric) {
  struct Case {
    const char* name;
    std::map<std::string, profiles::MetricSpec> metrics;
    std::chrono::nanoseconds expected;
  };
  // With a default of 15: 300 and 60 give 60, and 300 beside a calendar metric gives 15, because
  // the calendar one counts as 15. The default is no upper limit, though: a single metric of 600
  // gives 600.
  const std::vector<Case> cases{
      {"no schedules take the default", {{"a", std::string("1.3.6.1")}, {"b", profiles::MetricSpecDetailed{}}}, 15s},
      {"smallest periodic", {{"a", periodic(300)}, {"b", periodic(60)}}, 60s},
      {"calendar counts as the default", {{"a", periodic(300)}, {"b", calendar()}}, 15s},
      {"disabled metrics count", {{"a", periodic(300)}, {"b", periodic(10, false)}, {"c", periodic(300)}}, 10s},
      {"larger than the default", {{"a", periodic(600)}}, 600s},
      {"empty map", {}, 15s},
  };
  for (const auto& c : cases) EXPECT_EQ(min_metric_interval(c.metrics, 15), c.expected) << c.name;
}

TEST_F(MetricPollTest, RunPollsBatchesAndWalksAndRecordsEveryOutcome) {
  profiles::ProfileFile p = profile_of({
      {"cpu", detailed("1.3.6.1.4.1.9.2.1.58.0")},
      {"descr", std::string("1.3.6.1.2.1.1.1.0")},
      {"gone", std::string("1.3.6.1.2.1.99.0")},
      {"ifTable", [] {
         MetricSpecDetailed d;
         d.oid = "1.3.6.1.2.1.2.2.1";
         d.columns = std::map<std::string, std::string>{{"descr", "2"}, {"speed", "5"}};
         return MetricSpec(d);
       }()},
      {"version", ssh_command("show version")},
  });
  add_device(p);
  snmp->values["1.3.6.1.4.1.9.2.1.58.0"] = snmp::SnmpValue::Integer{42};
  snmp->values["1.3.6.1.2.1.1.1.0"] = snmp::SnmpValue::Text{"edge router"};
  // The walk under 1.3.6.1.2.1.2.2.1 has a column part and then a row index: `.2.1` is column 2
  // (`descr`) of row 1 and `.5.1` is column 5 (`speed`) of the same row. Both end up in one stored
  // entry with index "1", although the varbinds arrive column by column.
  snmp->walkable = {{"1.3.6.1.2.1.2.2.1.2.1", snmp::SnmpValue::Text{"eth0"}},
                    {"1.3.6.1.2.1.2.2.1.2.2", snmp::SnmpValue::Text{"eth1"}},
                    {"1.3.6.1.2.1.2.2.1.5.1", snmp::SnmpValue::Gauge{1000}},
                    {"1.3.6.1.2.1.2.2.1.5.2", snmp::SnmpValue::Gauge{100}}};
  logging::Capture capture;
  poll();

  // One batched GET, scalars in name order, paired back by position.
  ASSERT_EQ(snmp->get_many_calls.size(), 1u);
  EXPECT_EQ(snmp->get_many_calls[0],
            (std::vector<std::string>{"1.3.6.1.4.1.9.2.1.58.0", "1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.99.0"}));
  EXPECT_EQ(current_text(),
            "cpu=42\n"
            "descr=\"edge router\"\n"
            "gone=- err:" + std::string(kMissing) + "\n"
            "ifTable=[{\"fields\":{\"descr\":\"eth0\",\"speed\":1000},\"index\":\"1\"},"
            "{\"fields\":{\"descr\":\"eth1\",\"speed\":100},\"index\":\"2\"}]\n"
            "version=- err:no SSH credentials configured for this device\n");
  // Without credentials the run never reaches the executor; the metric gets an error row instead
  // and a log message of its own. That is why "metric poll failed" is found once, for `gone`, and
  // not twice.
  EXPECT_TRUE(ssh->calls.empty());
  const auto warned = capture.find("metric poll failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("metric"), "gone");
  EXPECT_EQ(warned[0].field("ip"), "127.0.0.1");
  EXPECT_EQ(capture.find("SSH command metric is due but this device has no SSH credentials configured").size(), 1u);

  const auto evals = queue->jobs_of(QueueKind::AlertEval);
  ASSERT_EQ(evals.size(), 1u);
  EXPECT_EQ(json::write(evals[0].payload), R"({"device_id":")" + boost::uuids::to_string(device) + R"("})");
  EXPECT_TRUE(queue->jobs_of(QueueKind::TopologyRecompute).empty());
  EXPECT_TRUE(rearmed());
}

// With the jobs in the metrics' database, the poll's rows and its alert evaluation are written
// in one unit of work. Should that unit fail, each is written on its own as before: the rows
// still land, and only the part that fails is warned about.
TEST_F(MetricPollTest, RowsAndTheirEvaluationShareOneUnitOrFallBackToTwo) {
  // On the same database as the metric store, which is what lets rows and evaluation share one
  // transaction. `queued` lists the whole `jobs` table, so any stray job would show up too.
  auto jobs = std::make_shared<queue::SqlQueueStore>(*database);
  context.queue = jobs;
  add_device(profile_of({{"cpu", detailed("1.3.6.1.4.1.9.2.1.58.0")}}));
  auto queued = [&] {
    return run(io, [&]() -> awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      auto rows = co_await database->query(db::Statement("SELECT queue_type, payload FROM jobs ORDER BY id"));
      for (const auto& r : rows)
        out.push_back(r.get<std::string>(std::size_t{0}) + " " + r.get<std::string>(std::size_t{1}));
      co_return out;
    });
  };
  const std::string evaluation = R"(alert_eval {"device_id":")" + boost::uuids::to_string(device) + R"("})";

  snmp->values["1.3.6.1.4.1.9.2.1.58.0"] = snmp::SnmpValue::Integer{42};
  logging::Capture capture;
  poll();
  EXPECT_EQ(current_text(), "cpu=42\n");
  EXPECT_EQ(queued(), std::vector<std::string>{evaluation});
  EXPECT_TRUE(capture.find("failed to persist metric poll — will retry on the next tick").empty());

  // The evaluation's insert now fails: the unit fails whole, the rows are written alone. (The
  // first evaluation is running by then, so the poll asks for another.)
  run(io, [&] {
    return database->execute_script(
        "UPDATE jobs SET state = 'in_progress'; "
        "CREATE TRIGGER refuse_jobs BEFORE INSERT ON jobs BEGIN SELECT RAISE(ABORT, 'jobs refused'); END");
  });
  snmp->values["1.3.6.1.4.1.9.2.1.58.0"] = snmp::SnmpValue::Integer{43};
  // An hour is far beyond the 15-second default, so `cpu` is due again.
  mono_secs += 3600;
  poll();
  EXPECT_EQ(current_text(), "cpu=43\n");
  // Still one row: the first evaluation, now in progress. The second one was refused by the
  // trigger, yet the value 43 was stored.
  EXPECT_EQ(queued(), std::vector<std::string>{evaluation});
  EXPECT_TRUE(capture.find("failed to persist metric poll — will retry on the next tick").empty());
  const auto warned = capture.find("failed to enqueue alert evaluation after metric poll — will retry on the next tick");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].field("error").value_or("").find("jobs refused"), std::string::npos)
      << warned[0].field("error").value_or("");
  EXPECT_TRUE(rearmed());
}

// An evaluation reads the device's latest metrics when it runs, so while one waits, later polls
// of the device queue no other: however slow the evaluations, one per device waits. One that
// is running already does not count; the next poll queues one to wait beside it.
TEST_F(MetricPollTest, AWaitingEvaluationCoversTheNextPolls) {
  auto jobs = std::make_shared<queue::SqlQueueStore>(*database);
  context.queue = jobs;
  add_device(profile_of({{"cpu", detailed("1.3.6.1.4.1.9.2.1.58.0")}}));
  auto states = [&] {
    return run(io, [&]() -> awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      // The dedupe key is shown beside the state because it is what holds back a second waiting
      // evaluation; a row without one would read "-".
      auto rows = co_await database->query(
          db::Statement("SELECT state, COALESCE(dedupe_key, '-') FROM jobs WHERE queue_type = 'alert_eval' ORDER BY id"));
      for (const auto& r : rows)
        out.push_back(r.get<std::string>(std::size_t{0}) + " " + r.get<std::string>(std::size_t{1}));
      co_return out;
    });
  };
  const std::string key = boost::uuids::to_string(device);
  // Three polls store 40, 41 and 42. The value moves on each time, while the job count stays at
  // one pending row.
  for (int k = 0; k < 3; ++k) {
    snmp->values["1.3.6.1.4.1.9.2.1.58.0"] = snmp::SnmpValue::Integer{40 + k};
    mono_secs += 3600;
    poll();
  }
  EXPECT_EQ(current_text(), "cpu=42\n");
  EXPECT_EQ(states(), std::vector<std::string>{"pending " + key});

  run(io, [&] { return database->execute_script("UPDATE jobs SET state = 'in_progress'"); });
  // The first of these polls queues a new evaluation beside the running one; the second finds that
  // one waiting and adds nothing. Both rows carry the same key, so a key is held to one job only
  // while that job is pending.
  for (int k = 0; k < 2; ++k) {
    mono_secs += 3600;
    poll();
  }
  EXPECT_EQ(states(), (std::vector<std::string>{"in_progress " + key, "pending " + key}));
}

TEST_F(MetricPollTest, FailuresKeepTheirOutermostMessage) {
  profiles::ProfileFile p = profile_of({{"ifTable", [] {
                                          MetricSpecDetailed d;
                                          d.oid = "1.3.6.1.2.1.2.2.1";
                                          // A column map that is present but empty still makes the
                                          // metric a walked table: the error expected below comes
                                          // from `walk`, not from a GET.
                                          d.columns = std::map<std::string, std::string>{};
                                          return MetricSpec(d);
                                        }()}});
  add_device(p);
  snmp->walk_error = "request timed out";
  poll();
  EXPECT_EQ(current_text(), "ifTable=- err:request timed out\n");
  EXPECT_TRUE(rearmed()) << "a failing device keeps its chain";
}

TEST_F(MetricPollTest, TargetTakesDeviceCredentialsAndSubnetLimits) {
  add_device(profile_of({{"up", std::string("1.3.6.1.2.1.1.3.0")}}), "10.20.0.5");
  poll();
  ASSERT_EQ(snmp->targets.size(), 1u);
  SnmpTarget expected;
  expected.addr = "10.20.0.5";
  EXPECT_EQ(snmp->targets[0], expected) << "defaults: public v2c on 161, 2000 ms, 1 retry";

  config_store::DiscoveryConfig config;
  config.name = "lab";
  config.enabled = false;  // disabled configurations still give their subnet
  config_store::SubnetSpec subnet;
  subnet.ip = "10.20.0.0";
  subnet.mask = "255.255.255.0";
  subnet.snmp_timeout_ms = 500;
  subnet.snmp_retries = 3;
  subnet.credentials = {SnmpCommunity{SnmpVersion::V2c, "subnet-secret"}};
  config.subnets = {subnet};
  SnmpCredentials creds{SnmpCommunity{SnmpVersion::V1, "device-secret"}, 1161};
  run(io, [&]() -> awaitable<void> {
    co_await discovery->save(config);
    co_await device_store->set_snmp_credentials(device, creds);
  });
  mono_secs += 15;
  poll();
  ASSERT_EQ(snmp->targets.size(), 2u);
  // Authentication and port come from the device's own credentials, timeout and retries from the
  // subnet. The two sources are merged field by field; neither replaces the other whole.
  expected.auth = creds.auth;
  expected.port = 1161;
  expected.timeout_ms = 500;
  expected.retries = 3;
  EXPECT_EQ(snmp->targets[1], expected) << "the subnet's own credentials are not used";
}

TEST_F(MetricPollTest, DueSelectionFollowsSchedulesAndOverrides) {
  // Metrics are polled in name order, not OID order: `cal` (1.1.3), `forced` (1.1.5), `p60`
  // (1.1.1), `plain` (1.1.2). The step lists below read that way; `off` (1.1.4) and `vetoed`
  // (1.1.6) must not appear in them.
  add_device(profile_of({
      {"p60", with_schedule(detailed("1.1.1"), PeriodicSchedule{60})},
      {"plain", std::string("1.1.2")},
      {"cal", with_schedule(detailed("1.1.3"), CalendarSchedule{{}, {}, TimeOfDay{2, 30, 0, 0}})},
      {"off", disabled(detailed("1.1.4"))},
      {"forced", disabled(detailed("1.1.5"))},
      {"vetoed", std::string("1.1.6")},
  }));
  // The device's override beats the profile in both directions: `forced` is disabled in the
  // profile but polled, `vetoed` is enabled there but left out.
  run(io, [&]() -> awaitable<void> {
    co_await device_store->set_metric_enabled(device, "forced", true);
    co_await device_store->set_metric_enabled(device, "vetoed", false);
  });
  struct Step {
    std::int64_t secs;
    unsigned day, hour, minute;
    bool manual;
    std::vector<std::string> polled;  // OIDs in metric name order
  };
  // Due times count from the last poll of each metric. At 59, `plain` was last polled at 15 and is
  // due, while `p60` was polled at 0 and is one second short. The manual run at 70 stamps all
  // four, so `p60` waits until 130 rather than 120.
  const std::vector<Step> steps{
      {0, 14, 2, 29, false, {"1.1.5", "1.1.1", "1.1.2"}},  // never polled: due at once; cal not in its minute
      {14, 14, 2, 30, false, {"1.1.3"}},                   // cal in its minute; 14 s < 15 s
      {15, 14, 2, 30, false, {"1.1.5", "1.1.2"}},          // cal fired today; the rest after 15 whole seconds
      {59, 14, 2, 31, false, {"1.1.5", "1.1.2"}},
      {60, 14, 2, 31, false, {"1.1.1"}},                   // second 60: the 60 s metric again
      {70, 14, 2, 32, true, {"1.1.3", "1.1.5", "1.1.1", "1.1.2"}},  // manual: every enabled metric
      {129, 14, 2, 33, false, {"1.1.5", "1.1.2"}},         // manual restarted p60 at 70
      {130, 14, 2, 33, false, {"1.1.1"}},
      {200, 15, 2, 29, false, {"1.1.5", "1.1.1", "1.1.2"}},
      {201, 15, 2, 30, false, {"1.1.3"}},                  // a new local day
  };
  for (const auto& step : steps) {
    mono_secs = step.secs;
    local = LocalTime{std::chrono::year{2026} / 12 / step.day, step.hour, step.minute, 0};
    // Emptied at each step, so `polled` returns this step's OIDs alone.
    snmp->get_many_calls.clear();
    poll(step.manual);
    EXPECT_EQ(snmp->polled(), step.polled) << "at second " << step.secs;
    EXPECT_EQ(rearmed(), !step.manual) << "at second " << step.secs;
  }
}

TEST_F(MetricPollTest, ManualRunSkipsSshAndDisabledDevicesPollNothing) {
  profiles::ProfileFile p = profile_of({{"up", std::string("1.3.6.1.2.1.1.3.0")}, {"cfg", ssh_command("show run")}});
  add_device(p);
  poll(true);
  EXPECT_EQ(snmp->polled(), std::vector<std::string>{"1.3.6.1.2.1.1.3.0"});
  EXPECT_TRUE(ssh->calls.empty());
  EXPECT_EQ(current().count("cfg"), 0u) << "a skipped SSH metric records nothing";
  EXPECT_TRUE(queue->jobs_of(QueueKind::MetricPoll).empty());

  run(io, [&] { return device_store->set_enabled(device, false); });
  snmp->get_many_calls.clear();
  // By time the metric is due again, so the missing GETs can only come from the device being
  // disabled. The manual run goes first: `rearmed` judges the last run, which has to be the
  // scheduled one.
  mono_secs = 100;
  poll(true);
  poll(false);
  EXPECT_TRUE(snmp->get_many_calls.empty());
  EXPECT_EQ(queue->jobs_of(QueueKind::AlertEval).size(), 1u) << "only the first run enqueued an evaluation";
  EXPECT_TRUE(rearmed()) << "a disabled device keeps its chain";
}

TEST_F(MetricPollTest, DerivedRateAndDeltaAgainstTheStoredSample) {
  add_device(profile_of({{"octets", derived("1.1.1", profiles::DeriveKind::Rate)},
                         {"errors", derived("1.1.2", profiles::DeriveKind::Delta)}}));
  snmp->values["1.1.1"] = snmp::SnmpValue::Counter{1000};
  snmp->values["1.1.2"] = snmp::SnmpValue::Counter{1000};
  poll();
  EXPECT_EQ(current().count("octets_rate"), 0u) << "no previous sample";
  const auto stored_at = *current()["octets"].polled_at;

  // Counted from the stored row's own time, so the gap to the previous sample is exactly 60
  // seconds at whatever precision the store keeps times.
  utc = stored_at + 60s;
  mono_secs = 15;
  snmp->values["1.1.1"] = snmp::SnmpValue::Counter{1600};
  snmp->values["1.1.2"] = snmp::SnmpValue::Counter{1600};
  poll();
  auto rows = current();
  ASSERT_TRUE(rows["octets_rate"].value);
  // The counter rose from 1000 to 1600 in 60 seconds: 600 / 60 gives a rate of 10.0 as a floating
  // value, while the delta stays the whole number 600.
  EXPECT_EQ(*rows["octets_rate"].value, MetricValue(10.0));
  EXPECT_EQ(*rows["errors_delta"].value, MetricValue(std::int64_t{600}));

  // A counter that went down derives nothing; the stored derived values stay.
  utc += 60s;
  mono_secs = 30;
  snmp->values["1.1.1"] = snmp::SnmpValue::Counter{10};
  snmp->values["1.1.2"] = snmp::SnmpValue::Counter{10};
  poll();
  rows = current();
  // The raw counter is recorded even when nothing can be derived from it, so the next poll
  // compares with 10 and not with 1600.
  EXPECT_EQ(*rows["octets"].value, MetricValue(std::int64_t{10}));
  EXPECT_EQ(*rows["octets_rate"].value, MetricValue(10.0));
  EXPECT_EQ(*rows["errors_delta"].value, MetricValue(std::int64_t{600}));
}

TEST_F(MetricPollTest, SshMetricsPinTheFirstKeyOfTheRun) {
  // The commands run in name order: `a` learns the key, `b` fails, `c` follows. This shows that
  // the key is handed on within the run and that a failed command neither loses it nor stops the
  // rest.
  add_device(profile_of({{"a", ssh_command("show version")},
                         {"b", ssh_command("fail")},
                         {"c", ssh_command("show clock")}}));
  devices::SshCredentials creds;
  creds.username = "ops";
  creds.auth = SshPassword{"pw"};
  creds.port = 2222;
  run(io, [&] { return device_store->set_ssh_credentials(device, creds); });
  logging::Capture capture;
  poll();
  ASSERT_EQ(ssh->calls.size(), 3u);
  EXPECT_EQ(ssh->calls[0].target.known_host_key, std::nullopt);
  EXPECT_EQ(ssh->calls[0].target.port, 2222);
  EXPECT_EQ(ssh->calls[0].target.username, "ops");
  EXPECT_EQ(ssh->calls[0].timeout, std::chrono::nanoseconds(15s));
  EXPECT_EQ(ssh->calls[1].target.known_host_key, "SHA256:learned");
  EXPECT_EQ(ssh->calls[2].target.known_host_key, "SHA256:learned");
  EXPECT_EQ(current_text(),
            "a=\"out of show version\"\n"
            "b=- err:connection refused\n"
            "c=\"out of show clock\"\n");
  EXPECT_EQ(capture.find("SSH command metric poll failed").size(), 1u);
  auto stored = run(io, [&] { return device_store->get(device); });
  EXPECT_EQ(stored->ssh_credentials->known_host_key, "SHA256:learned");
}

TEST_F(MetricPollTest, ChainEndsWhereTheRunCannotGoOn) {
  struct Case {
    const char* name;
    std::function<void(MetricPollTest&)> arrange;
    std::int64_t generation_offset;
    bool mark_cleared;
  };
  // The stale run leaves the "poll scheduled" mark in place, whereas the three cases in which the
  // device can no longer be polled clear it. None of the four polls, queues a job or re-arms.
  const std::vector<Case> cases{
      {"stale generation", [](MetricPollTest&) {}, -1, false},
      {"device gone", [](MetricPollTest& t) { run(t.io, [&] { return t.device_store->remove(t.device); }); }, 0, true},
      {"profile no longer in the set",
       [](MetricPollTest& t) { t.context.profiles = profiles::build_profile_set({}); }, 0, true},
      {"profile without metrics",
       [](MetricPollTest& t) { t.context.profiles = profiles::build_profile_set({profile_of({})}); }, 0, true},
  };
  for (const auto& c : cases) {
    // `next_job` has grown by one since the last case, so each case registers a new address and
    // gets a device of its own; the second case removes its device.
    add_device(profile_of({{"up", std::string("1.3.6.1.2.1.1.3.0")}}), "10.0.0." + std::to_string(next_job));
    c.arrange(*this);
    const auto jobs_before = queue->jobs().size();
    snmp->get_many_calls.clear();
    logging::Capture capture;
    poll(false, generation + c.generation_offset);
    EXPECT_TRUE(snmp->get_many_calls.empty()) << c.name;
    EXPECT_EQ(queue->jobs().size(), jobs_before) << c.name;
    EXPECT_FALSE(rearmed()) << c.name;
    EXPECT_EQ(scheduled().contains(device), !c.mark_cleared) << c.name;
    EXPECT_EQ(capture.find("device references a profile that no longer exists").size(),
              std::string_view(c.name) == "profile no longer in the set" ? 1u : 0u)
        << c.name;
  }
}

TEST_F(MetricPollTest, TopologyRecomputeOnlyForWatchedMetrics) {
  struct Case {
    const char* name;
    bool enabled;
    std::optional<std::vector<std::string>> watched;
    std::string my_key;
    std::size_t recomputes;
  };
  // When a watched list is given it decides alone: the third rule watches `sysname` though its
  // expression is just "1", and the fourth watches nothing though its expression reads `sysname`.
  // The OID has no scripted value, so every poll of it fails, and a failed poll still asks for the
  // recompute.
  const std::vector<Case> cases{
      {"expression reads a failed metric", true, std::nullopt, "metrics.sysname", 1},
      {"disabled rule", false, std::nullopt, "metrics.sysname", 0},
      {"watched list names it", true, std::vector<std::string>{"x", "sysname"}, "1", 1},
      {"empty watched list watches nothing", true, std::vector<std::string>{}, "metrics.sysname", 0},
      {"other metric", true, std::nullopt, "metrics.other", 0},
  };
  add_device(profile_of({{"sysname", std::string("1.3.6.1.2.1.1.5.0")}}));
  for (const auto& c : cases) {
    config_store::TopologyRule rule;
    rule.id = boost::uuids::random_generator()();
    rule.name = "r";
    rule.enabled = c.enabled;
    rule.my_key_expression = c.my_key;
    rule.watched_metrics = c.watched;
    run(io, [&]() -> awaitable<void> {
      // The old rules go first, so that just the case's own rule is in force. All cases share one
      // `context.watched`, so its cached set also has to follow each change of the rules.
      for (const auto& old : co_await topology->list()) co_await topology->remove(old.id);
      co_await topology->save(rule);
    });
    const auto before = queue->jobs_of(QueueKind::TopologyRecompute).size();
    mono_secs += 15;
    poll();
    // The queue keeps the jobs of earlier cases, so only the increase counts.
    EXPECT_EQ(queue->jobs_of(QueueKind::TopologyRecompute).size() - before, c.recomputes) << c.name;
  }
}

TEST_F(MetricPollTest, PruningKeepsWhatTheDeviceStillProducesOncePerGeneration) {
  profiles::ProfileFile p = profile_of({{"up", derived("1.1.1", profiles::DeriveKind::Rate)}});
  p.traps.bindings["linkDown"] = profiles::TrapSpec{};
  add_device(p, "10.30.0.9");
  config_store::DiscoveryConfig config;
  config.name = "site";
  config_store::SubnetSpec subnet;
  subnet.ip = "10.30.0.0";
  subnet.mask = "255.255.0.0";
  subnet.labels = {{"site", "north"}};
  subnet.oids = {{"serial", std::string("1.3.6.1.4.1.1.1")}};
  config.subnets = {subnet};
  auto seed = [&](std::vector<std::string> names) {
    devices::OutcomeMap outcomes;
    for (auto& n : names) outcomes[n] = MetricValue(std::int64_t{1});
    run(io, [&] { return metrics->record_poll(device, outcomes); });
  };
  run(io, [&] { return discovery->save(config); });
  // One row for each origin: `site` comes from a subnet label, `serial` from a subnet OID and
  // `trap_linkDown` from a trap binding. The other names have no such source.
  seed({"up_rate", "old", "service_checks", "trap_linkDown", "syslog_x", "site", "serial"});
  poll();
  std::vector<std::string> names;
  for (const auto& [name, row] : current()) names.push_back(name);
  // Of the seeded rows, `old`, `service_checks`, `syslog_x` and also `up_rate` are gone. `up` was
  // not seeded; it is the row this poll itself recorded.
  EXPECT_EQ(names, (std::vector<std::string>{"serial", "site", "trap_linkDown", "up"}));

  // Once per generation: a stale row written later survives the next runs of it.
  seed({"old"});
  mono_secs += 15;
  poll();
  EXPECT_EQ(current().count("old"), 1u);
}

// ---- poll now ---------------------------------------------------------------------------------

class PollNowTest : public MetricPollTest {
 public:
  // The default name matches the profile `add_device` applies. The action takes its profile name
  // from here, so a test can name another without touching the stored device.
  operator_actions::ActionDevice action_device(std::optional<std::string> profile = "router") const {
    operator_actions::ActionDevice d;
    d.id = device;
    d.ip = "127.0.0.1";
    d.profile = std::move(profile);
    return d;
  }
  // The action's result text, or its reason code.
  std::string poll_now(const operator_actions::ActionDevice& d) {
    // Turns either ending into one string, so a test compares a single value. Only ActionFailure
    // becomes a code; another exception would leave the coroutine.
    queue::Job action;
    action.id = 77;
    action.queue = QueueKind::OperatorAction;
    action.attempts = 1;
    action.max_attempts = 1;
    return testing::run(io, [&]() -> awaitable<std::string> {
      std::optional<std::string> code;
      json::Value result;
      try {
        result = co_await polling::poll_now(context, action, d);
      } catch (const operator_actions::ActionFailure& f) {
        code = f.code;
      }
      co_return code ? *code : json::write(result);
    }());
  }
  void sql(std::string statement) {
    run(io, [&]() -> awaitable<void> {
      db::Statement s(std::move(statement));
      co_await database->execute(std::move(s));
    });
  }
};

TEST_F(PollNowTest, PollsEveryEnabledSnmpMetricAndNamesTheFailedOnes) {
  add_device(profile_of({{"up", std::string("1.3.6.1.2.1.1.3.0")},
                         {"absent", detailed("1.3.6.1.2.1.1.99.0")},
                         {"off", disabled(detailed("1.3.6.1.2.1.1.5.0"))},
                         {"cfg", ssh_command("show run")}}));
  snmp->values["1.3.6.1.2.1.1.3.0"] = snmp::SnmpValue(snmp::SnmpValue::TimeTicks{42});
  // A failed row of a metric the profile no longer has is not the profile's failure.
  devices::OutcomeMap old;
  old["retired"] = devices::PollFailure{"timeout"};
  run(io, [&] { return metrics->record_poll(device, old); });

  EXPECT_EQ(poll_now(action_device()), R"({"failed_metrics":["absent"],"message":"poll_completed","metric_count":2})");
  // Name order again: `absent` before `up`. The disabled metric and the SSH command are neither
  // polled nor counted, hence a metric count of 2.
  EXPECT_EQ(snmp->polled(), (std::vector<std::string>{"1.3.6.1.2.1.1.99.0", "1.3.6.1.2.1.1.3.0"}));
  EXPECT_TRUE(ssh->calls.empty());
  EXPECT_TRUE(queue->jobs_of(QueueKind::MetricPoll).empty()) << "a manual poll schedules no next one";
  // Once it answers, its row carries no error and the list is empty.
  snmp->values["1.3.6.1.2.1.1.99.0"] = snmp::SnmpValue(snmp::SnmpValue::Integer{1});
  // The clocks have not moved since the last action; a manual poll ignores the schedule, so both
  // metrics are asked for again.
  EXPECT_EQ(poll_now(action_device()), R"({"failed_metrics":[],"message":"poll_completed","metric_count":2})");
}

TEST_F(PollNowTest, EachReasonCode) {
  add_device(profile_of({{"up", std::string("1.3.6.1.2.1.1.3.0")}}));
  snmp->values["1.3.6.1.2.1.1.3.0"] = snmp::SnmpValue(snmp::SnmpValue::TimeTicks{42});
  // A random id that no stored device has, so there is no generation to build the poll job from.
  auto unknown = action_device();
  unknown.id = boost::uuids::random_generator()();
  EXPECT_EQ(poll_now(unknown), "poll_generation_missing");
  EXPECT_EQ(poll_now(action_device(std::nullopt)), "profile_missing");
  EXPECT_EQ(poll_now(action_device("not-in-the-set")), "profile_missing");

  // Only SSH-command metrics and disabled ones: nothing a manual poll would poll.
  const auto only_ssh = [&] {
    profiles::ProfileFile p = profile_of({{"cfg", ssh_command("show run")}, {"off", disabled(detailed("1.1.1"))}});
    p.profile.name = "ssh-only";
    return p;
  }();
  context.profiles = profiles::build_profile_set({profile_of({{"up", std::string("1.3.6.1.2.1.1.3.0")}}), only_ssh});
  // The stored device still has the `router` profile; the refusal follows from the name in the
  // action alone and comes before any SNMP request.
  EXPECT_EQ(poll_now(action_device("ssh-only")), "no_poll_metrics");
  EXPECT_TRUE(snmp->get_many_calls.empty());

  // Store failures, each at its step: the generation read, the job body's device read, the
  // read of the current rows.
  sql("ALTER TABLE devices RENAME TO devices_away");
  EXPECT_EQ(poll_now(action_device()), "device_lookup_failed");
  sql("ALTER TABLE devices_away RENAME TO devices");
  // The poll itself gets through, since a failed store write is only logged. The action fails
  // afterwards, when it reads the rows to list the failed metrics.
  sql("ALTER TABLE device_metrics RENAME TO device_metrics_away");
  EXPECT_EQ(poll_now(action_device()), "poll_result_unavailable");
  sql("ALTER TABLE device_metrics_away RENAME TO device_metrics");
  // With both tables back the action succeeds again, so the failure below is due to the next
  // change and not to what the renames left behind.
  EXPECT_EQ(poll_now(action_device()), R"({"failed_metrics":[],"message":"poll_completed","metric_count":1})");
  // A row the device read cannot convert fails the job body, after the generation was read.
  sql("UPDATE devices SET discovered_at = 'not a time'");
  EXPECT_EQ(poll_now(action_device()), "poll_failed");
}

}  // namespace metric_poll_test
}  // namespace corvantis::polling
