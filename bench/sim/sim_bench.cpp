// The many-device load run of the whole agent: the real binary, pinned to two cores, on an
// SQLite file with its default configuration, discovers a fleet of simulated SNMP agents over
// its own API and polls them; the run then measures a window of steady polling.
//
// Figures, each as a ratio against its goal:
//   on time       consecutive metric polls of a device between 15 s and 15 s x 1.1 + 1 s (the
//                 pool's idle sleep) + 0.5 s apart; closer than 15 s means a second chain;
//                 late gaps are shown by the ten seconds of the window they ended in
//   pending       metric_poll jobs pending (GET /api/queues, sampled) against the run's share of
//                 the devices: 0.2 % (large), 0.5 % (small), 1 % (the others); the peak's time
//   agent CPU     utime + stime over wall time, against one core (1.2 on slowed storage, the
//                 slow-writes layer's own sleeps left out)
//   RSS           peak, against 1 GiB; growth from before discovery per device, against 20 kB
//   responder     CPU share of the simulated agents' thread
//   job rate      jobs the fleet needs per second against the raw-SQL ceiling of the storage
//                 (one job per transaction), measured on the run's own file (through the
//                 agent's own file layer) or server
//   server        on PostgreSQL: the server's CPU share, on cores of its own
//   per job       on PostgreSQL: the statements (pg_stat_statements; BEGIN and COMMIT count),
//                 the transactions and the server's CPU time over the jobs enqueued in the
//                 window: what the agent's way of writing costs the server, whose CPU bounds
//                 the fleet there (compare two builds with CORVANTIS_SIM_AGENT_BINARY)
//
// Runs (CORVANTIS_SIM_RUNS, comma separated, default "large,large-slow,large-256"):
//   small      1,016 devices (4 /24 subnets), a two-minute window: a quick run for development
//   large      10,160 devices (40 /24 subnets), a five-minute window spanning a history clean-up,
//              the default configuration (eight metric-poll workers)
//   large-slow the large run on slower storage: its writes slowed by the delay that brings the
//              raw-SQL ceiling to half of the unslowed one on this machine, found before the
//              run on a scratch file (both ceilings and the delay are printed)
//   large-256  the same with 256 metric-poll workers
//   postgres   the large run on PostgreSQL, the server pinned to cores of its own
//   large-silent the large run in which a tenth of the devices stop answering halfway through
//              the window (their polls meet SNMP timeouts); the others are judged
// Placement: the agent on CORVANTIS_SIM_AGENT_CPUS (default "1,2"), this driver and the
// responder on CORVANTIS_SIM_DRIVER_CPUS (default "0"), the PostgreSQL server's processes on
// CORVANTIS_SIM_SERVER_CPUS (default "3,4"; pinning them needs the right to, e.g. root under
// scripts/test-services).
// Backend (CORVANTIS_SIM_BACKEND): "sqlite" (default, a file) or "postgres" (a database of its
// own on the server CORVANTIS_TEST_POSTGRES_URL names; scripts/test-services sets it) for every
// run; the postgres run needs no setting.
// Other settings: CORVANTIS_SIM_SILENT (share of silent devices, default 0),
// CORVANTIS_SIM_SILENT_MIDWAY (share of the devices that stop answering halfway through the
// window, as in large-silent, for any run),
// CORVANTIS_SIM_EXTRA_CONFIG (TOML appended to the agent's file, e.g. a raised [concurrency]),
// CORVANTIS_SIM_DATABASE_EXTRA (keys added to the database's own entry, e.g.
// pool_max_connections), CORVANTIS_SIM_WINDOW_SECS (the window's length instead of the run's
// own), CORVANTIS_SIM_KEEP (keep the run folder), CORVANTIS_SIM_LOG_LEVEL (the agent's log
// filter, e.g. "info,corvantis_sql=info" to see every statement in the kept folder's "out").
// CORVANTIS_SIM_WRITE_DELAY_US slows the storage down for every run ("calibrated": by the delay
// large-slow finds, which it takes without it): each pwrite, fsync and fdatasync the agent makes on its SQLite files waits
// that many microseconds more (bench/sim/slow_writes.c,
// loaded with LD_PRELOAD), and so does each of the ceiling's; the figures then show the ceiling
// slowed and unslowed, side by side. The agent's workers report how long their metric_poll
// jobs take from claim to end (the handed-over SNMP exchanges included), split into parts (claim, reads, SNMP, writer, completion, all of it): the
// figures show the p50 and p99 of each over the window (the mean of its ten-second reports).
// CORVANTIS_SIM_AGENT_BINARY runs another build's agent (an earlier version's, to compare).
// CORVANTIS_SIM_PG_STATEMENTS names a file that gets, after a PostgreSQL run, the run
// database's 25 costliest statements (calls, server time, rows, text), to see what to cut.
// CORVANTIS_BENCH_SUMMARY names a file that gets each run's figures as one line of ratios
// (`make bench` prints the file as its closing note).
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>
#include <sched.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "agent/running_agent.hpp"
#include "db/sqlite_wal_writes.hpp"
#include "sim/responder.hpp"

namespace {

using namespace std::chrono_literals;
using corvantis::agent::testing::AgentOptions;
using corvantis::agent::testing::RunningAgent;
using corvantis::sim::Clock;
namespace asio = boost::asio;

constexpr double kMetricSecs = 15;
constexpr double kIdleSleepSecs = 1;
constexpr double kLateSlackSecs = 0.5;

struct Plan {
  std::string name;
  int subnets = 4;
  std::chrono::seconds window{120};
  std::string config;     // TOML the run adds to the agent's file
  bool postgres = false;  // on PostgreSQL whatever the backend setting says
  long write_delay_us = 0;  // the run's own write delay, when CORVANTIS_SIM_WRITE_DELAY_US is not set
  double pending_goal = 0.01;  // mean metric polls pending, as a share of the devices
  double silent_midway = 0;    // share of the devices that stop answering halfway through the window
};

// The slowed run's write delay is found on the machine it runs on (calibrated_delay_us): the one
// that brings the raw-SQL ceiling to this share of the unslowed one. A fixed delay slowed a
// fast machine to half and another only by a fifth.
constexpr double kSlowedRunShare = 0.5;
constexpr long kCalibrate = -1;

// The runs by name.
const std::vector<Plan>& known_plans() {
  static const std::vector<Plan> plans{
      {"small", 4, std::chrono::seconds(120), "", false, 0, 0.005},
      {"large", 40, std::chrono::seconds(300), "", false, 0, 0.002},
      {"large-slow", 40, std::chrono::seconds(300), "", false, kCalibrate},
      {"large-256", 40, std::chrono::seconds(300), "[concurrency]\nmetric_poll = 256\n", false},
      {"postgres", 40, std::chrono::seconds(300), "", true},
      {"large-silent", 40, std::chrono::seconds(300), "", false, 0, 0.01, 0.1},
  };
  return plans;
}

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// A core list as taskset takes it ("1,2", "0-3").
cpu_set_t cpu_list(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream list(text);
  for (std::string part; std::getline(list, part, ',');) {
    const auto dash = part.find('-');
    const int a = std::stoi(part.substr(0, dash));
    const int b = dash == std::string::npos ? a : std::stoi(part.substr(dash + 1));
    for (int c = a; c <= b; ++c) CPU_SET(c, &set);
  }
  return set;
}

// Appends one line to the file CORVANTIS_BENCH_SUMMARY names, if any.
void append_summary(const std::string& line) {
  if (const char* path = std::getenv("CORVANTIS_BENCH_SUMMARY"); path && *path) std::ofstream(path, std::ios::app) << line << "\n";
}

// ---- the agent process ------------------------------------------------------------------

struct ProcStat {
  double cpu_secs = 0;  // utime + stime
  long rss_kb = 0;
  long peak_rss_kb = 0;
  long anon_kb = 0;     // of the RSS: heap and other anonymous memory
  long threads = 0;
};

// The fields of /proc/<pid>/stat from the state on (the state is [0], the parent [1], utime
// [11], stime [12], the reaped children's cutime [13] and cstime [14]); empty once it is gone.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  const auto close = all.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(all.substr(close + 2));
  return {std::istream_iterator<std::string>(rest), {}};
}

double ticks_secs(const std::string& ticks) { return std::stod(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

ProcStat proc_stat(pid_t pid) {
  ProcStat out;
  if (const auto fields = stat_fields(pid); fields.size() > 12)
    out.cpu_secs = ticks_secs(fields[11]) + ticks_secs(fields[12]);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) out.rss_kb = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) out.peak_rss_kb = std::stol(line.substr(6));
    if (line.starts_with("RssAnon:")) out.anon_kb = std::stol(line.substr(8));
    if (line.starts_with("Threads:")) out.threads = std::stol(line.substr(8));
  }
  return out;
}

double thread_cpu_secs(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int status_of(const std::string& answer) { return answer.size() > 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0; }

// The pending count of one queue in the GET /api/queues answer; -1 when absent.
long pending_of(const std::string& body, const std::string& queue) {
  const std::string prefix = R"("queue":")" + queue + R"(","stats":{"pending":)";
  const auto at = body.find(prefix);
  if (at == std::string::npos) return -1;
  return std::atol(body.c_str() + at + prefix.size());
}

// ---- the database file ------------------------------------------------------------------

struct Sqlite {
  sqlite3* db = nullptr;
  // Through SQLite's own file system, or the one named.
  explicit Sqlite(const std::string& path, const char* vfs = nullptr) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs) != SQLITE_OK)
      throw std::runtime_error("cannot open " + path);
    sqlite3_busy_timeout(db, 5000);
  }
  ~Sqlite() { sqlite3_close(db); }
  // The first column of the first row, as an integer (0 when there is none); a failed read
  // throws rather than passing for a zero.
  std::int64_t scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::int64_t v = 0;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    const bool failed = rc != SQLITE_ROW && rc != SQLITE_DONE;
    const std::string text = failed ? sqlite3_errmsg(db) : "";
    sqlite3_finalize(st);
    if (failed) throw std::runtime_error(sql + ": " + text);
    return v;
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string text = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(sql + ": " + text);
    }
  }
};

// Enqueue, claim and complete as the queue writes them, one job and one transaction per
// statement, on the run's own file and settings, through the agent's own file layer (a commit's
// log frames in one write, as the agent's are): jobs per second.
double raw_sql_ceiling(const std::string& path, std::chrono::seconds span, const std::string& synchronous) {
  if (!corvantis::db::detail::install_sqlite_wal_writes()) throw std::runtime_error("the agent's file layer was refused");
  Sqlite db(path, corvantis::db::detail::kSqliteWalWritesVfs);
  db.exec("PRAGMA journal_mode = WAL");
  db.exec("PRAGMA synchronous = " + synchronous);
  sqlite3_stmt *ins = nullptr, *claim = nullptr, *del = nullptr;
  sqlite3_prepare_v2(db.db,
                     "INSERT INTO jobs (queue_type, payload, dedupe_key, state, attempts, max_attempts, locked_by, "
                     "locked_at, last_error, result, created_at, updated_at, paused) VALUES ('alert_eval', "
                     "'{\"device_id\":\"00000000-0000-0000-0000-000000000000\"}', NULL, 'pending', 0, 5, NULL, NULL, "
                     "NULL, NULL, '2026-12-15T00:00:00.000000Z', '2026-12-15T00:00:00.000000Z', 0)",
                     -1, &ins, nullptr);
  sqlite3_prepare_v2(db.db,
                     "UPDATE jobs SET state = 'in_progress', locked_by = 'ceiling', locked_at = '2026-12-15T00:00:00.000000Z', "
                     "attempts = attempts + 1, updated_at = '2026-12-15T00:00:00.000000Z' WHERE id IN (SELECT id FROM jobs "
                     "WHERE queue_type = 'alert_eval' AND state = 'pending' AND paused = 0 ORDER BY id LIMIT 1) RETURNING id",
                     -1, &claim, nullptr);
  sqlite3_prepare_v2(db.db, "DELETE FROM jobs WHERE id = ?", -1, &del, nullptr);
  if (!ins || !claim || !del) throw std::runtime_error(std::string("ceiling statements: ") + sqlite3_errmsg(db.db));
  std::size_t jobs = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < span) {
    sqlite3_step(ins);
    sqlite3_reset(ins);
    std::int64_t id = 0;
    if (sqlite3_step(claim) == SQLITE_ROW) id = sqlite3_column_int64(claim, 0);
    while (sqlite3_step(claim) == SQLITE_ROW) {
    }
    sqlite3_reset(claim);
    sqlite3_bind_int64(del, 1, id);
    sqlite3_step(del);
    sqlite3_reset(del);
    ++jobs;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(ins);
  sqlite3_finalize(claim);
  sqlite3_finalize(del);
  return static_cast<double>(jobs) / secs;
}

// The write delay the run puts under the agent, in microseconds (0: none).
// What the slow-writes layer counted in `file` (CPU nanoseconds of its sleeps), in seconds; 0
// without the file.
double layer_cpu_secs(const std::filesystem::path& file) {
  std::uint64_t ns = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(&ns), sizeof ns)) return 0;
  return static_cast<double>(ns) / 1e9;
}

// The setting applies to every run; without it a run has its own (none but the slowed run's).
// The jobs table of the agent's schema as far as the ceiling's statements need it.
void create_ceiling_jobs(const std::string& path) {
  Sqlite db(path);
  db.exec("PRAGMA journal_mode = WAL");
  db.exec("CREATE TABLE IF NOT EXISTS jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, queue_type TEXT NOT NULL, "
          "payload TEXT NOT NULL, dedupe_key TEXT, state TEXT NOT NULL, attempts INTEGER NOT NULL, "
          "max_attempts INTEGER NOT NULL, locked_by TEXT, locked_at TEXT, last_error TEXT, result TEXT, "
          "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, paused INTEGER NOT NULL DEFAULT 0)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_jobs_claim ON jobs (queue_type, state, paused, id)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_jobs_dedupe ON jobs (queue_type, dedupe_key)");
  db.exec("CREATE INDEX IF NOT EXISTS idx_jobs_stale ON jobs (state, locked_at)");
}

double slowed_sql_ceiling(const std::string& path, const std::string& synchronous, long delay_us,
                          std::chrono::seconds span = std::chrono::seconds(5));

// The write delay that brings the raw-SQL ceiling on a scratch file in `dir` to kSlowedRunShare
// of the unslowed one. A job's time grows by the delay times the writes it makes: one probe
// gives that count, one more checks the delay found and corrects it once.
long calibrated_delay_us(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "calibration.db").string();
  create_ceiling_jobs(path);
  const auto span = std::chrono::seconds(3);
  const double unslowed = slowed_sql_ceiling(path, "NORMAL", 0, span);
  constexpr long kProbeUs = 20;
  const double probed = slowed_sql_ceiling(path, "NORMAL", kProbeUs, span);
  // Seconds per job = base + delay x writes.
  auto delay_for = [](double base_rate, double slowed_rate, long probe_us) {
    const double per_us = (1 / slowed_rate - 1 / base_rate) / static_cast<double>(probe_us);
    if (per_us <= 0) return probe_us;
    return std::max(1L, std::lround((1 / (base_rate * kSlowedRunShare) - 1 / base_rate) / per_us));
  };
  long delay = delay_for(unslowed, probed, kProbeUs);
  const double checked = slowed_sql_ceiling(path, "NORMAL", delay, span);
  const long corrected = delay_for(unslowed, checked, delay);
  std::cout << "write delay calibrated on " << path << ": unslowed " << std::lround(unslowed) << "/s, "
            << kProbeUs << " us " << std::lround(probed) << "/s, " << delay << " us " << std::lround(checked)
            << "/s (" << std::lround(100 * checked / unslowed) << " %); the run takes " << corrected << " us"
            << std::endl;
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
  return corrected;
}

long write_delay_us(const Plan& plan, const std::filesystem::path& dir) {
  const auto set = env_or("CORVANTIS_SIM_WRITE_DELAY_US", "");
  if (set == "calibrated" || (set.empty() && plan.write_delay_us == kCalibrate)) return calibrated_delay_us(dir);
  if (!set.empty()) return std::max(0L, std::atol(set.c_str()));
  return std::max(0L, plan.write_delay_us);
}

// raw_sql_ceiling in a child process of this program under the slow-writes layer, so that
// its writes wait as the agent's do.
double slowed_sql_ceiling(const std::string& path, const std::string& synchronous, long delay_us,
                          std::chrono::seconds span) {
  const std::string command = "LD_PRELOAD=" + std::string(CORVANTIS_SIM_SLOW_WRITES) +
                              " CORVANTIS_SIM_WRITE_DELAY_US=" + std::to_string(delay_us) +
                              " /proc/" + std::to_string(::getpid()) + "/exe --ceiling " + path + " " + synchronous +
                              " " + std::to_string(span.count());
  FILE* child = ::popen(command.c_str(), "r");
  if (!child) throw std::runtime_error("cannot start the slowed ceiling");
  char line[64] = {0};
  const bool read = std::fgets(line, sizeof line, child) != nullptr;
  const int status = ::pclose(child);
  if (!read || status != 0) throw std::runtime_error("the slowed ceiling failed: " + command);
  return std::atof(line);
}

// ---- the PostgreSQL database ------------------------------------------------------------

struct Postgres {
  PGconn* conn = nullptr;
  explicit Postgres(const std::string& url) : conn(PQconnectdb(url.c_str())) {
    if (PQstatus(conn) != CONNECTION_OK) throw std::runtime_error("cannot connect: " + std::string(PQerrorMessage(conn)));
  }
  ~Postgres() { PQfinish(conn); }
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;
  // The first column of the first row, as an integer (0 when there is none).
  std::int64_t scalar(const std::string& sql, const char* param = nullptr) {
    PGresult* r = PQexecParams(conn, sql.c_str(), param ? 1 : 0, nullptr, param ? &param : nullptr, nullptr, nullptr, 0);
    const auto status = PQresultStatus(r);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      std::string text = PQresultErrorMessage(r);
      PQclear(r);
      throw std::runtime_error(sql + ": " + text);
    }
    std::int64_t v = 0;
    if (status == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0)) v = std::atoll(PQgetvalue(r, 0, 0));
    PQclear(r);
    return v;
  }
};

// The server's address with another database name in place of the one the URL names.
std::string with_database(const std::string& url, const std::string& database) {
  const auto query = url.find('?');
  const auto slash = url.rfind('/', query == std::string::npos ? url.size() : query);
  return url.substr(0, slash + 1) + database + (query == std::string::npos ? "" : url.substr(query));
}

// The PostgreSQL server's processes: its postmaster (the parent of the backend serving `url`)
// and the postmaster's children.
pid_t postmaster_of(const std::string& url) {
  Postgres db(url);  // open while its backend is read
  const auto fields = stat_fields(static_cast<pid_t>(db.scalar("SELECT pg_backend_pid()")));
  return fields.size() > 1 ? static_cast<pid_t>(std::stol(fields[1])) : 0;
}

std::vector<pid_t> server_processes(pid_t postmaster) {
  std::vector<pid_t> out{postmaster};
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (const auto fields = stat_fields(pid); fields.size() > 1 && std::stol(fields[1]) == postmaster) out.push_back(pid);
  }
  return out;
}

// CPU seconds of the server so far: its live processes and the children it has reaped.
double server_cpu_secs(pid_t postmaster) {
  double secs = 0;
  for (const pid_t pid : server_processes(postmaster)) {
    const auto fields = stat_fields(pid);
    if (fields.size() <= 14) continue;
    secs += ticks_secs(fields[11]) + ticks_secs(fields[12]);
    if (pid == postmaster) secs += ticks_secs(fields[13]) + ticks_secs(fields[14]);
  }
  return secs;
}

// Pins the server's processes to `cores`; backends it starts later inherit the postmaster's
// cores. Returns the processes pinned and the first refusal.
std::pair<std::size_t, std::string> pin_server(pid_t postmaster, const cpu_set_t& cores) {
  std::size_t pinned = 0;
  std::string refusal;
  for (const pid_t pid : server_processes(postmaster)) {
    if (::sched_setaffinity(pid, sizeof cores, &cores) == 0) ++pinned;
    else if (refusal.empty()) refusal = std::strerror(errno);
  }
  return {pinned, refusal};
}

// The same enqueue, claim and complete as the SQLite ceiling, each statement its own
// transaction, over one connection.
double postgres_ceiling(const std::string& url, std::chrono::seconds span) {
  Postgres db(url);
  std::size_t jobs = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < span) {
    db.scalar("INSERT INTO jobs (queue_type, payload, dedupe_key, state, attempts, max_attempts, locked_by, "
              "locked_at, last_error, result, created_at, updated_at, paused) VALUES ('alert_eval', "
              "'{\"device_id\":\"00000000-0000-0000-0000-000000000000\"}', NULL, 'pending', 0, 5, NULL, NULL, "
              "NULL, NULL, '2026-12-15T00:00:00.000000Z', '2026-12-15T00:00:00.000000Z', false)");
    const auto id = db.scalar(
        "WITH picked AS MATERIALIZED (SELECT id FROM jobs WHERE queue_type = 'alert_eval' AND state = 'pending' "
        "AND paused = false ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED) UPDATE jobs SET state = 'in_progress', "
        "locked_by = 'ceiling', locked_at = '2026-12-15T00:00:00.000000Z', attempts = attempts + 1, "
        "updated_at = '2026-12-15T00:00:00.000000Z' FROM picked WHERE jobs.id = picked.id RETURNING jobs.id");
    const std::string text = std::to_string(id);
    db.scalar("DELETE FROM jobs WHERE id = $1::bigint", text.c_str());
    ++jobs;
  }
  return static_cast<double>(jobs) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The statements and transactions the server ran for the run's database so far: statements
// as pg_stat_statements counts them (BEGIN and COMMIT included), none when the server was not
// started with it (scripts/test-services starts it so).
struct ServerWork {
  std::optional<std::int64_t> statements;
  std::int64_t transactions = 0;
};

ServerWork server_work(const std::string& url) {
  Postgres db(url);
  ServerWork w;
  try {
    w.statements = db.scalar(
        "SELECT COALESCE(sum(calls), 0)::bigint FROM pg_stat_statements WHERE dbid = "
        "(SELECT oid FROM pg_database WHERE datname = current_database())");
  } catch (const std::exception&) {
  }
  // Statistics that the server's processes have not yet handed over are not counted: a fresh
  // snapshot, each time.
  db.scalar("SELECT pg_stat_clear_snapshot()");
  w.transactions =
      db.scalar("SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = current_database()");
  return w;
}

// With CORVANTIS_SIM_PG_STATEMENTS set to a file: the run database's statements by the server
// time they took (execution and planning where tracked), for finding what to cut.
void write_statement_breakdown(const std::string& url, const char* file) {
  Postgres db(url);
  PGresult* r = PQexec(db.conn,
                       "SELECT calls, round(total_exec_time)::bigint, round(total_plan_time)::bigint, rows, "
                       "left(regexp_replace(query, '\\s+', ' ', 'g'), 240) FROM pg_stat_statements "
                       "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                       "ORDER BY total_exec_time + total_plan_time DESC LIMIT 25");
  if (PQresultStatus(r) == PGRES_TUPLES_OK) {
    if (FILE* out = std::fopen(file, "w")) {
      std::fprintf(out, "calls\texec_ms\tplan_ms\trows\tquery\n");
      for (int i = 0; i < PQntuples(r); ++i)
        std::fprintf(out, "%s\t%s\t%s\t%s\t%s\n", PQgetvalue(r, i, 0), PQgetvalue(r, i, 1), PQgetvalue(r, i, 2),
                     PQgetvalue(r, i, 3), PQgetvalue(r, i, 4));
      std::fclose(out);
    }
  }
  PQclear(r);
}

// ---- the API payloads -------------------------------------------------------------------

std::string profile_json() {
  std::string poll;
  auto add = [&](const std::string& name, const std::string& spec) {
    if (!poll.empty()) poll += ",";
    poll += "\"" + name + "\":" + spec;
  };
  for (std::size_t k = 1; k <= corvantis::sim::kCounters + corvantis::sim::kGauges; ++k) {
    char name[8];
    std::snprintf(name, sizeof name, "%c%02zu", k <= corvantis::sim::kCounters ? 'c' : 'g', k);
    add(name, R"({"oid":")" + std::string(corvantis::sim::kScalarRoot) + "." + std::to_string(k) +
                  R"(.0","history_retention_secs":600})");
  }
  add("ifTable", R"({"oid":")" + std::string(corvantis::sim::kIfEntry) +
                     R"(","columns":{"descr":"2","oper":"8","in":"10","out":"16"},"history_retention_secs":600})");
  return R"({"profile":{"name":"sim-device","priority":10},"match":{"expression":"metrics.sysObjectID == \")" +
         std::string(corvantis::sim::kSysObjectId) + R"(\""},"metrics":{"poll":{)" + poll + "}}}";
}

std::string discovery_json(int subnets, std::uint16_t port) {
  std::string list;
  for (int s = 1; s <= subnets; ++s) {
    if (!list.empty()) list += ",";
    list += R"({"ip":"127.)" + std::to_string(s) + R"(.0.0","mask":"255.255.255.0","port":)" + std::to_string(port) +
            R"(,"create_dead_devices":true,"credentials":[{"kind":"community","version":"v2c","community":"sim-ro"}],)"
            R"("oids":{"sysObjectID":"1.3.6.1.2.1.1.2.0","sysDescr":"1.3.6.1.2.1.1.1.0"}})";
  }
  return R"({"name":"sim-fleet","enabled":false,"schedule":{"interval_secs":86400},"subnets":[)" + list + "]}";
}

// ---- one run ----------------------------------------------------------------------------

// ---- the split of the workers' time ------------------------------------------------------

// The parts a worker's time with a job is split into, as the agent's "job time split" lines
// name them.
const std::array<const char*, 6> kJobParts{"claim", "reads", "snmp", "writer", "completion", "held"};

// The mean p50 and p99 of each part over the metric_poll lines of `log`, weighted by their jobs.
std::string job_time_split(const std::string& log) {
  std::array<std::array<double, 2>, kJobParts.size()> sums{};
  double jobs = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("job time split") == std::string::npos || line.find("queue=metric_poll") == std::string::npos) continue;
    auto number = [&](const std::string& key) {
      const auto at = line.find(" " + key + "=");
      return at == std::string::npos ? 0.0 : std::atof(line.c_str() + at + key.size() + 2);
    };
    const double n = number("jobs");
    if (n <= 0) continue;
    jobs += n;
    for (std::size_t p = 0; p < kJobParts.size(); ++p) {
      sums[p][0] += n * number(std::string(kJobParts[p]) + "_p50_us");
      sums[p][1] += n * number(std::string(kJobParts[p]) + "_p99_us");
    }
  }
  if (jobs == 0) return "no report";
  std::ostringstream out;
  out << std::fixed;
  out.precision(1);
  for (std::size_t p = 0; p < kJobParts.size(); ++p)
    out << (p ? ", " : "") << kJobParts[p] << " " << sums[p][0] / jobs / 1000 << "/" << sums[p][1] / jobs / 1000;
  out << " ms (p50/p99, " << static_cast<long>(jobs) << " jobs)";
  return out.str();
}

std::size_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::size_t>(size);
}

struct Gaps {
  std::size_t pairs = 0, on_time = 0, early = 0, late = 0, devices_unpolled = 0;
  // Late gaps by the ten seconds of the window their late poll (or the window's end) fell in:
  // a stall shows as one bucket, a slow drift as many.
  std::map<long, std::size_t> late_at;
};

Gaps judge(const std::unordered_map<std::uint32_t, std::vector<Clock::time_point>>& arrivals,
           const std::vector<std::uint32_t>& devices, Clock::time_point from, Clock::time_point to) {
  Gaps g;
  const auto lo = std::chrono::duration<double>(kMetricSecs);
  const auto hi = std::chrono::duration<double>(kMetricSecs * 1.1 + kIdleSleepSecs + kLateSlackSecs);
  const auto expected_pairs = static_cast<std::size_t>(std::chrono::duration<double>(to - from).count() / (hi.count()));
  const auto count_late = [&](Clock::time_point t) {
    ++g.late;
    ++g.late_at[std::chrono::duration_cast<std::chrono::seconds>(t - from).count() / 10 * 10];
  };
  for (auto device : devices) {
    std::vector<Clock::time_point> in;
    if (auto it = arrivals.find(device); it != arrivals.end())
      for (auto t : it->second)
        if (t >= from && t <= to) in.push_back(t);
    if (in.empty()) {
      ++g.devices_unpolled;
      g.pairs += expected_pairs;
      g.late += expected_pairs;
      continue;
    }
    for (std::size_t i = 1; i < in.size(); ++i) {
      const auto gap = in[i] - in[i - 1];
      ++g.pairs;
      if (gap < lo) {
        ++g.early;
      } else if (gap > hi) {
        count_late(in[i]);
      } else {
        ++g.on_time;
      }
    }
    // A device whose polls stopped before the end of the window: the missing gap is late.
    if (to - in.back() > hi) {
      ++g.pairs;
      count_late(to);
    }
  }
  return g;
}

// Where in the window the late gaps fell, when there were any.
std::string late_times(const Gaps& g) {
  if (g.late_at.empty()) return {};
  std::string out = "  late gaps at       ";
  const char* sep = "";
  for (const auto& [at, count] : g.late_at) {
    out += sep + std::to_string(at) + "-" + std::to_string(at + 10) + " s: " + std::to_string(count);
    sep = ", ";
  }
  return out + " (seconds into the window)\n";
}

int run(const Plan& plan) {
  const std::string cpus = env_or("CORVANTIS_SIM_AGENT_CPUS", "1,2");
  const double silent = std::stod(env_or("CORVANTIS_SIM_SILENT", "0"));
  const std::string backend = plan.postgres ? "postgres" : env_or("CORVANTIS_SIM_BACKEND", "sqlite");
  std::cout << "== simulated fleet: " << plan.name << ", " << plan.subnets * 254 << " devices on " << backend
            << ", window " << plan.window.count() << " s, agent on cores " << cpus << ", silent share " << silent
            << std::endl;

  // The responder and this driver run on cores of their own, off the agent's. Cores this run
  // was not given (e.g. by `taskset`) are never taken; without a usable driver core, the driver
  // keeps what it was given less the agent's cores.
  cpu_set_t given;
  CPU_ZERO(&given);
  const long ncpu = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (::sched_getaffinity(0, sizeof given, &given) != 0)
    for (long c = 0; c < ncpu; ++c) CPU_SET(c, &given);
  const cpu_set_t agent_cores = cpu_list(cpus);
  const std::string driver_cpus = env_or("CORVANTIS_SIM_DRIVER_CPUS", "0");
  cpu_set_t mine = cpu_list(driver_cpus);
  CPU_AND(&mine, &mine, &given);
  for (long c = 0; c < ncpu; ++c)
    if (CPU_ISSET(c, &agent_cores)) CPU_CLR(c, &mine);
  if (CPU_COUNT(&mine) == 0) {
    mine = given;
    for (long c = 0; c < ncpu; ++c)
      if (CPU_ISSET(c, &agent_cores)) CPU_CLR(c, &mine);
  }
  if (CPU_COUNT(&mine) > 0) ::sched_setaffinity(0, sizeof mine, &mine);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  corvantis::sim::ResponderOptions ropts;
  ropts.community = "sim-ro";
  ropts.silent_share = silent;
  corvantis::sim::Responder responder(io, ropts);
  std::thread responder_thread([&] { io.run(); });
  clockid_t responder_clock{};
  pthread_getcpuclockid(responder_thread.native_handle(), &responder_clock);
  auto stop_responder = [&] {
    asio::post(io, [&] { responder.stop(); });
    work.reset();
    io.stop();
    responder_thread.join();
  };

  std::vector<std::uint32_t> devices;
  for (int s = 1; s <= plan.subnets; ++s)
    for (int h = 1; h <= 254; ++h) {
      const std::uint32_t d = (127u << 24) | (static_cast<std::uint32_t>(s) << 16) | static_cast<std::uint32_t>(h);
      if (!responder.is_silent(asio::ip::address_v4(d))) devices.push_back(d);
    }

  // A folder of its own, never one an earlier or a parallel run left (runs under
  // scripts/test-services have their own process-id space, so a pid is no name).
  std::string dir_name =
      (std::filesystem::temp_directory_path() / ("corvantis-sim-" + plan.name + "-XXXXXX")).string();
  if (!::mkdtemp(dir_name.data())) throw std::runtime_error("cannot make the run's folder: " + std::string(std::strerror(errno)));
  const std::filesystem::path dir = dir_name;
  const std::string db_file = (dir / "main.db").string();
  std::string pg_url;
  pid_t postmaster = 0;
  std::string server_cpus;
  std::string server_pinning;
  std::string storage;
  if (backend == "postgres") {
    const char* server = std::getenv("CORVANTIS_TEST_POSTGRES_URL");
    if (!server) {
      std::cout << "FAILED: CORVANTIS_SIM_BACKEND=postgres needs CORVANTIS_TEST_POSTGRES_URL (run under scripts/test-services)"
                << std::endl;
      stop_responder();
      return 1;
    }
    // A database of its own, so the run starts empty and leaves nothing behind.
    std::string name = "sim_" + std::to_string(::getpid()) + "_" + plan.name;
    std::replace(name.begin(), name.end(), '-', '_');
    Postgres(server).scalar("CREATE DATABASE " + name);
    pg_url = with_database(server, name);
    // The server on cores of its own, so its share and the agent's are told apart.
    server_cpus = env_or("CORVANTIS_SIM_SERVER_CPUS", "3,4");
    postmaster = postmaster_of(pg_url);
    if (postmaster > 1) {
      const auto [pinned, refusal] = pin_server(postmaster, cpu_list(server_cpus));
      server_pinning = std::to_string(pinned) + " server processes pinned to cores " + server_cpus +
                       (refusal.empty() ? "" : " (some refused: " + refusal + ")");
    } else {
      postmaster = 0;
      server_pinning = "the server's processes were not found: not pinned, no server share";
    }
    std::cout << server_pinning << std::endl;
    try {
      Postgres(pg_url).scalar("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
    } catch (const std::exception& e) {
      std::cout << "note: statements are not counted: " << e.what() << std::endl;
    }
    storage = corvantis::agent::testing::postgres_storage(pg_url);
  } else if (backend == "sqlite") {
    storage = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\nkind = \"sqlite\"\n"
              "file_path = \"" + db_file + "\"\n";
  } else {
    std::cout << "FAILED: unknown backend '" << backend << "' (sqlite, postgres)" << std::endl;
    stop_responder();
    return 1;
  }
  // Keys for the database entry itself, e.g. a larger pool_max_connections for raised concurrency.
  if (const auto more = env_or("CORVANTIS_SIM_DATABASE_EXTRA", ""); !more.empty()) storage += more + "\n";
  // The highest job id handed out so far, from the id counter rather than the rows: completed
  // jobs are deleted, and a queue that has just run dry would read as none at all.
  auto max_job_id = [&] {
    if (!pg_url.empty())
      return Postgres(pg_url).scalar("SELECT COALESCE(pg_sequence_last_value(pg_get_serial_sequence('jobs', 'id')), 0)");
    return Sqlite(db_file).scalar("SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'jobs'");
  };
  // Keys of [logging] go first: the agent's file opens that table just before this text.
  std::string log_level;
  const auto level = env_or("CORVANTIS_SIM_LOG_LEVEL", "");
  if (!level.empty()) log_level = "level = \"" + level + "\"\n";
  // The console also takes the workers' time split (a line per pool every ten seconds).
  log_level += "level_console = \"" + (level.empty() ? std::string("info,corvantis_sql=warn") : level) +
               ",corvantis_queue::times=debug\"\n";
  const std::string config = log_level + storage + "[poll_intervals]\nmetric_history_cleanup_secs = 300\n" +
                             plan.config + env_or("CORVANTIS_SIM_EXTRA_CONFIG", "");
  AgentOptions options{config, {{"CORVANTIS_SECRET_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}},
                       {"taskset", "-c", cpus}};
  options.binary = env_or("CORVANTIS_SIM_AGENT_BINARY", "");
  const long delay_us = write_delay_us(plan, dir);
  // Where the slow-writes layer adds up the CPU time of its own sleeps (see slow_writes.c).
  const auto layer_cpu_file = dir / "slow-writes-cpu";
  if (delay_us > 0) {
    if (!pg_url.empty()) std::cout << "note: the write delay slows only SQLite files; the PostgreSQL server is not slowed" << std::endl;
    options.env["LD_PRELOAD"] = CORVANTIS_SIM_SLOW_WRITES;
    options.env["CORVANTIS_SIM_WRITE_DELAY_US"] = std::to_string(delay_us);
    std::filesystem::create_directories(dir);
    std::ofstream(layer_cpu_file, std::ios::binary).write("\0\0\0\0\0\0\0\0", 8);
    options.env["CORVANTIS_SIM_WRITE_DELAY_CPU_FILE"] = layer_cpu_file.string();
  }
  int status = 0;
  {
    RunningAgent agent(dir, options);
    auto fail = [&](const std::string& why) {
      std::cout << "FAILED: " << why << "\n" << agent.err().substr(0, 4000) << std::endl;
      return 1;
    };
    if (!agent.wait_serving()) {
      stop_responder();
      return fail("the agent did not start");
    }
    const std::string token = corvantis::agent::admin_token(agent);
    if (const auto r = agent.request("POST", "/api/profiles", token, profile_json()); status_of(r) != 204) {
      stop_responder();
      return fail("profile refused: " + r);
    }
    std::this_thread::sleep_for(7s);  // the profile set reloads every 5 s
    const auto before = proc_stat(agent.pid());
    if (const auto r = agent.request("POST", "/api/discovery-configs", token, discovery_json(plan.subnets, responder.port()));
        status_of(r) != 204) {
      stop_responder();
      return fail("discovery configuration refused: " + r);
    }
    const auto discovery_started = Clock::now();
    const auto ran = corvantis::agent::body_of(agent.request("POST", "/api/discovery-configs/sim-fleet/run", token, ""));
    std::cout << "discovery run: " << ran << std::endl;

    // Ramp: every healthy device polled at least once.
    const auto ramp_limit = std::chrono::seconds(120 + plan.subnets * 254 / 20);
    std::size_t polled = 0;
    while (Clock::now() - discovery_started < ramp_limit) {
      const auto all = responder.all_poll_arrivals();
      polled = 0;
      for (auto d : devices) polled += all.contains(d);
      if (polled == devices.size()) break;
      std::this_thread::sleep_for(2s);
    }
    const double ramp_secs = std::chrono::duration<double>(Clock::now() - discovery_started).count();
    std::cout << "ramp: " << polled << "/" << devices.size() << " devices polled after " << ramp_secs << " s"
              << std::endl;
    if (polled < devices.size()) status = 1;

    // Let the first burst of chains spread out before measuring.
    std::this_thread::sleep_for(20s);
    const std::int64_t jobs_before = max_job_id();
    const std::size_t log_from = file_size_or_zero(dir / "out");
    const auto t0 = Clock::now();
    const auto cpu0 = proc_stat(agent.pid());
    const double layer0 = layer_cpu_secs(layer_cpu_file);
    const double responder0 = thread_cpu_secs(responder_clock);
    const double server0 = postmaster ? server_cpu_secs(postmaster) : 0;
    const ServerWork work0 = pg_url.empty() ? ServerWork{} : server_work(pg_url);
    std::vector<long> pending;
    std::vector<long> pending_at;  // seconds into the window of each sample
    long most_rss = 0;
    std::uintmax_t most_wal = 0;
    const std::string wal_file = db_file + "-wal";
    bool silenced = false;
    const double silent_midway =
        plan.silent_midway > 0 ? plan.silent_midway : std::stod(env_or("CORVANTIS_SIM_SILENT_MIDWAY", "0"));
    while (Clock::now() - t0 < plan.window) {
      if (silent_midway > 0 && !silenced && Clock::now() - t0 >= plan.window / 2) {
        // Their polls meet SNMP timeouts from now on; the others are judged as before.
        responder.set_silent_share(std::max(silent, silent_midway));
        silenced = true;
        std::size_t gone = 0;
        for (auto d : devices) gone += responder.is_silent(asio::ip::address_v4(d));
        std::cout << gone << " devices went silent at "
                  << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count()
                  << " s into the window" << std::endl;
      }
      std::error_code wal_error;
      if (const auto size = std::filesystem::file_size(wal_file, wal_error); !wal_error) most_wal = std::max(most_wal, size);
      const auto body = corvantis::agent::body_of(agent.request("GET", "/api/queues", token, ""));
      if (const auto p = pending_of(body, "metric_poll"); p >= 0) {
        pending.push_back(p);
        pending_at.push_back(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count());
      }
      most_rss = std::max(most_rss, proc_stat(agent.pid()).rss_kb);
      std::this_thread::sleep_for(5s);
    }
    const auto t1 = Clock::now();
    const auto cpu1 = proc_stat(agent.pid());
    const double layer1 = layer_cpu_secs(layer_cpu_file);
    const std::size_t log_to = file_size_or_zero(dir / "out");
    std::error_code wal_error;
    const std::uintmax_t end_wal = std::filesystem::file_size(wal_file, wal_error);
    const double responder1 = thread_cpu_secs(responder_clock);
    const double server1 = postmaster ? server_cpu_secs(postmaster) : 0;
    const ServerWork work1 = pg_url.empty() ? ServerWork{} : server_work(pg_url);
    if (const char* file = std::getenv("CORVANTIS_SIM_PG_STATEMENTS"); file && !pg_url.empty())
      write_statement_breakdown(pg_url, file);
    const std::int64_t jobs_after = max_job_id();
    const double wall = std::chrono::duration<double>(t1 - t0).count();
    // The devices that answered to the end.
    std::vector<std::uint32_t> answering;
    for (auto d : devices)
      if (!responder.is_silent(asio::ip::address_v4(d))) answering.push_back(d);
    const auto gaps = judge(responder.all_poll_arrivals(), answering, t0, t1);
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    agent.stop();
    stop_responder();
    const std::string split = job_time_split(agent.out().substr(std::min(log_from, log_to), log_to - std::min(log_from, log_to)));

    const double n = static_cast<double>(devices.size());
    const double all_devices = plan.subnets * 254.0;
    // Per device and second at the defaults: a metric poll and its alert evaluation every
    // 15 s, a reachability poll and its alert evaluation every 60 s, an identity poll, its
    // dedup and the profile apply the dedup enqueues every 300 s.
    const double needed = all_devices * (2.0 / 15 + 2.0 / 60 + 3.0 / 300);
    const double observed = static_cast<double>(jobs_after - jobs_before) / wall;
    const bool slowed = delay_us > 0 && pg_url.empty();
    double ceiling = 0, ceiling_full = 0, ceiling_unslowed = 0;
    if (!pg_url.empty()) {
      ceiling = postgres_ceiling(pg_url, 5s);
    } else if (slowed) {
      ceiling = slowed_sql_ceiling(db_file, "NORMAL", delay_us);
      ceiling_full = slowed_sql_ceiling(db_file, "FULL", delay_us);
      ceiling_unslowed = raw_sql_ceiling(db_file, 5s, "NORMAL");
    } else {
      ceiling = raw_sql_ceiling(db_file, 5s, "NORMAL");
      // The same at FULL, where every commit waits for the disk: what surviving a power loss
      // with the last commits would cost.
      ceiling_full = raw_sql_ceiling(db_file, 5s, "FULL");
    }
    const auto peak = std::max_element(pending.begin(), pending.end());
    const double pending_max = pending.empty() ? 0 : static_cast<double>(*peak);
    const double pending_mean =
        pending.empty() ? 0 : std::accumulate(pending.begin(), pending.end(), 0.0) / static_cast<double>(pending.size());
    // The slowed run has a looser goal (1.2 cores), and its CPU figure leaves out what the
    // slow-writes layer's own sleeps cost: a thread waiting on a really slow disk is idle.
    const double layer_cpu = (layer1 - layer0) / wall;
    const double agent_cpu = (cpu1.cpu_secs - cpu0.cpu_secs) / wall - layer_cpu;
    const double cpu_goal = slowed ? 1.2 : 1.0;
    const double per_device_kb = static_cast<double>(cpu1.rss_kb - before.rss_kb) / all_devices;
    auto pct = [](double v) {
      char b[32];
      std::snprintf(b, sizeof b, "%.2f %%", v * 100);
      return std::string(b);
    };
    auto num = [](double v, int digits = 2) {
      char b[32];
      std::snprintf(b, sizeof b, "%.*f", digits, v);
      return std::string(b);
    };
    // What a job costs the server, over the jobs enqueued in the window (each is run in it, or
    // one like it that was enqueued before).
    const double window_jobs = std::max<double>(1, static_cast<double>(jobs_after - jobs_before));
    std::string per_job;
    if (!pg_url.empty()) {
      per_job = (work0.statements && work1.statements
                     ? num(static_cast<double>(*work1.statements - *work0.statements) / window_jobs, 2) + " statements"
                     : std::string("statements not counted")) +
                ", " + num(static_cast<double>(work1.transactions - work0.transactions) / window_jobs, 2) +
                " transactions" +
                (postmaster ? ", " + num((server1 - server0) * 1000 / window_jobs, 3) + " ms of server CPU" : "");
    }
    const std::string database_extra = env_or("CORVANTIS_SIM_DATABASE_EXTRA", "");
    const std::string extra = database_extra + (database_extra.empty() ? "" : " ") + plan.config +
                              env_or("CORVANTIS_SIM_EXTRA_CONFIG", "");
    std::string setup = extra.empty() ? "default configuration" : "configuration plus: " + extra;
    if (slowed) setup += ", writes slowed by " + std::to_string(delay_us) + " us";
    std::replace(setup.begin(), setup.end(), '\n', ' ');
    while (setup.ends_with(' ')) setup.pop_back();
    std::cout << "figures (" << plan.name << ", " << (pg_url.empty() ? "sqlite file" : "postgres") << ", " << setup << ", agent on cores " << cpus
              << ", load average " << num(load[0]) << "/" << num(load[1]) << "/" << num(load[2]) << " on " << ncpu
              << " cores):\n"
              << "  on time            " << pct(static_cast<double>(gaps.on_time) / std::max<double>(1, gaps.pairs))
              << " of " << gaps.pairs << " gaps (goal 100 %); early " << gaps.early << ", late " << gaps.late
              << ", healthy devices unpolled in the window " << gaps.devices_unpolled << "\n"
              << late_times(gaps)
              << "  metric_poll pending max " << pending_max << " = " << pct(pending_max / n) << " of devices"
              << (pending.empty() ? std::string()
                                  : " at " + std::to_string(pending_at[static_cast<std::size_t>(peak - pending.begin())]) + " s")
              << ", mean "
              << num(pending_mean, 1) << " = " << pct(pending_mean / n) << " (goal < " << pct(plan.pending_goal) << ")\n"
              << "  agent CPU          " << num(agent_cpu) << " cores (goal < " << num(cpu_goal, 1) << ")"
              << (slowed ? "; the slow-writes layer's sleeps " + num(layer_cpu) + " more" : std::string()) << "\n"
              << "  peak RSS           " << num(static_cast<double>(cpu1.peak_rss_kb) / 1024, 1) << " MiB = "
              << pct(static_cast<double>(cpu1.peak_rss_kb) / (1024.0 * 1024)) << " of 1 GiB; sampled max "
              << num(static_cast<double>(most_rss) / 1024, 1) << " MiB\n"
              << "  RSS per device     " << num(per_device_kb, 1) << " kB (goal 20 kB; "
              << num(static_cast<double>(before.rss_kb) / 1024, 1) << " MiB before discovery)\n"
              << "  anonymous memory   " << num(static_cast<double>(cpu1.anon_kb) / 1024, 1) << " MiB of the RSS at the end, "
              << cpu1.threads << " threads\n"
              << (pg_url.empty() ? "  WAL file           largest " + num(static_cast<double>(most_wal) / 1048576, 1) +
                                       " MiB in the window, " +
                                       num(static_cast<double>(wal_error ? 0 : end_wal) / 1048576, 1) + " MiB at its end\n"
                                 : std::string())
              << "  responder CPU      " << num((responder1 - responder0) / wall) << " cores\n"
              << (postmaster ? "  server CPU         " + num((server1 - server0) / wall) + " cores (" + server_pinning + ")\n"
                             : std::string())
              << (pg_url.empty() ? std::string() : "  per job            " + per_job + "\n")
              << "  jobs needed        " << num(needed, 0) << "/s, enqueued " << num(observed, 0)
              << "/s (job ids " << jobs_before << " to " << jobs_after << ")"
              << "; raw-SQL ceiling (one job per transaction) " << num(ceiling, 0) << "/s: needed/ceiling "
              << num(needed / ceiling)
              << (pg_url.empty() ? "; at synchronous FULL " + num(ceiling_full, 0) + "/s" : std::string())
              << (slowed ? "; unslowed " + num(ceiling_unslowed, 0) + "/s (slowed/unslowed " +
                               num(ceiling / ceiling_unslowed) + ")"
                         : std::string())
              << "\n"
              << "  metric_poll held   " << split << "\n"
              << "  ramp               " << num(ramp_secs, 1) << " s from the discovery run to every device polled"
              << std::endl;
    // The closing note's line: each figure over its goal (at most 1.00 meets it; on time is a
    // share that meets it at 1.00), the storage ceiling beside it.
    const double on_time = static_cast<double>(gaps.on_time) / std::max<double>(1, gaps.pairs);
    std::ostringstream note;
    note << "fleet " << plan.name << " (" << plan.subnets * 254 << " devices, " << num(wall, 0) << " s, "
         << (pg_url.empty() ? "SQLite file" : "PostgreSQL") << ", " << setup << ", agent on cores " << cpus
         << ", load " << num(load[0]) << "/" << num(load[1]) << "/" << num(load[2]) << "): on time " << num(on_time, 4)
         << " (" << pct(on_time) << ", goal 1.00), pending mean " << num(pending_mean / n / plan.pending_goal) << " ("
         << pct(pending_mean / n) << " / " << pct(plan.pending_goal) << "; peak " << pct(pending_max / n) << "), CPU " << num(agent_cpu / cpu_goal)
         << " (" << num(agent_cpu) << " cores / " << num(cpu_goal, 1)
         << (slowed ? "; the slow-writes layer's sleeps " + num(layer_cpu) + " more" : std::string()) << "), RSS " << num(static_cast<double>(cpu1.peak_rss_kb) / (1024.0 * 1024)) << " ("
         << num(static_cast<double>(cpu1.peak_rss_kb) / 1024, 0) << " MiB / 1 GiB), " << num(per_device_kb, 1)
         << " kB per device; storage ceiling " << num(ceiling, 0) << " one-job transactions/s, the fleet needs "
         << num(needed / ceiling) << " of it";
    if (slowed) note << " (unslowed " << num(ceiling_unslowed, 0) << "/s)";
    if (postmaster) note << "; server " << num((server1 - server0) / wall) << " cores on " << server_cpus;
    if (!pg_url.empty()) note << "; per job " << per_job;
    append_summary(note.str());
    if (!env_or("CORVANTIS_SIM_KEEP", "").empty()) {
      std::cout << "kept " << dir << std::endl;
      std::filesystem::copy(dir, dir.string() + "-kept", std::filesystem::copy_options::recursive);
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // The ceiling alone, as the slowed run measures it in a child process: "--ceiling <file>
  // <synchronous> [seconds]" prints the jobs per second.
  if ((argc == 4 || argc == 5) && std::string_view(argv[1]) == "--ceiling") {
    const auto span = std::chrono::seconds(argc == 5 ? std::atol(argv[4]) : 5);
    std::cout << raw_sql_ceiling(argv[2], span, argv[3]) << std::endl;
    return 0;
  }
  // Extra arguments (the benchmarks' common BENCH_ARGS) are not ours and are ignored.
  std::vector<Plan> plans;
  std::stringstream runs(env_or("CORVANTIS_SIM_RUNS", "large,large-slow,large-256"));
  for (std::string name; std::getline(runs, name, ',');) {
    const auto& known = known_plans();
    const auto plan = std::find_if(known.begin(), known.end(), [&](const Plan& p) { return p.name == name; });
    if (plan == known.end()) {
      std::cerr << "unknown run '" << name << "' (small, large, large-slow, large-256, postgres, large-silent)\n";
      return 2;
    }
    plans.push_back(*plan);
  }
  // A longer or shorter window than the run's own (seconds), e.g. ten minutes under sanitizers.
  if (const auto window = env_or("CORVANTIS_SIM_WINDOW_SECS", ""); !window.empty())
    for (auto& plan : plans) plan.window = std::chrono::seconds(std::stol(window));
  int status = 0;
  for (const auto& plan : plans) status |= run(plan);
  return status;
}
