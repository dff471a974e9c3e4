// Start-up time: from exec of the agent to the first answered request, with the built-in
// defaults (an in-memory database, so every start is a first start that migrates, seeds and
// hashes its first administrator's password); and, as its two largest shares, the six schema
// migrations on an in-memory database and one password hash, each alone (with its work area
// already touched, and on a new thread as a first start computes it). Each figure is the
// median of 20 runs.
//
// The probe never blocks: a start that fails ends the measurement with the agent's own
// report, and an answer that does not come is given up on after a deadline. Beside the wall
// time, the agent's CPU time up to the answer and the time its threads waited for a CPU: on a
// loaded machine the second tells how much of the wall time was the machine's, not ours.
// When CORVANTIS_BENCH_SUMMARY names a file, the median start joins it as one line, over the
// goal of 200 ms and beside the load average (`make bench` prints the file as its closing note).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/password.hpp"
#include "db/registry.hpp"
#include "migration/migrator.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvantis;
using Clock = std::chrono::steady_clock;

constexpr auto kStartDeadline = std::chrono::seconds(20);
constexpr int kFirstStarts = 20;
constexpr double kStartGoalMs = 200;

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Waits at most `ms` for `fd` to be ready for `events`.
bool ready(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & events) != 0;
}

// Sends a minimal request and reports whether an HTTP answer came back. Every step has its
// own short deadline: a listener that accepted but does not answer yet counts as not ready.
bool answered(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = false;
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int error = 0;
  socklen_t len = sizeof error;
  if ((rc == 0 || (errno == EINPROGRESS && ready(fd, POLLOUT, 100))) &&
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
    const std::string request = "GET /api/auth/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()) &&
        ready(fd, POLLIN, 1000)) {
      char buf[16];
      ok = ::read(fd, buf, sizeof buf) >= 12 && std::string_view(buf, 5) == "HTTP/";
    }
  }
  ::close(fd);
  return ok;
}

// Nanoseconds the agent's threads have spent on a CPU and waiting for one, summed over its
// threads (/proc/<pid>/task/*/schedstat): on a shared machine the wall time mixes both.
std::pair<double, double> cpu_and_wait_ns(pid_t pid) {
  double on_cpu = 0, waiting = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double run = 0, wait = 0;
    if (in >> run >> wait) on_cpu += run, waiting += wait;
  }
  return {on_cpu, waiting};
}

// The agent's exit status once it has ended by itself, or none while it runs.
std::optional<int> ended(pid_t pid) {
  int raw = 0;
  if (::waitpid(pid, &raw, WNOHANG) != pid) return std::nullopt;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The starts measured so far (ms): once all have run, their median joins the closing note.
void note_start(double ms) {
  static std::vector<double> starts;
  starts.push_back(ms);
  const char* path = std::getenv("CORVANTIS_BENCH_SUMMARY");
  if (static_cast<int>(starts.size()) != kFirstStarts || !path || !*path) return;
  std::vector<double> sorted = starts;
  std::sort(sorted.begin(), sorted.end());
  const double median = (sorted[kFirstStarts / 2 - 1] + sorted[kFirstStarts / 2]) / 2;
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  char line[256];
  std::snprintf(line, sizeof line,
                "start-up: median %.0f ms from exec to the first answered request over %d first starts = %.2f "
                "(ms / %.0f ms); fastest %.0f ms; load %.2f/%.2f/%.2f",
                median, kFirstStarts, median / kStartGoalMs, kStartGoalMs, sorted.front(), load[0], load[1], load[2]);
  std::ofstream(path, std::ios::app) << line << "\n";
}

void BM_ExecToFirstAnswer(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("startup-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (auto _ : state) {
    const int port = free_port();
    std::ofstream(dir / "config.toml") << "[server]\naddr = \"127.0.0.1:" << port << "\"\n[logging]\nfile = \"\"\n";
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      const int devnull = ::open("/dev/null", O_WRONLY);
      const int err = ::open("err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(devnull, 1);
      ::dup2(err, 2);
      ::unsetenv("CONFIG_FILE");
      ::unsetenv("CORVANTIS_SECRET_KEY");
      // A fresh database needs its first administrator: without the password the start fails.
      ::setenv("CORVANTIS_BOOTSTRAP_ADMIN_PASSWORD", "startup-bench-password", 1);
      ::execl(CORVANTIS_AGENT_BINARY, CORVANTIS_AGENT_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    bool ok = false;
    std::optional<int> exit_status;
    while (!ok && Clock::now() - start < kStartDeadline) {
      ok = answered(port);
      if (ok) break;
      if ((exit_status = ended(pid))) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto [on_cpu, waiting] = cpu_and_wait_ns(pid);
    if (!exit_status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (!ok) {
      const std::string why = exit_status ? "the agent exited with " + std::to_string(*exit_status) + ": " +
                                                slurp(dir / "err").substr(0, 400)
                                          : "the agent did not answer within 20 s";
      state.SkipWithError(why.c_str());
      break;
    }
    state.SetIterationTime(elapsed);
    note_start(elapsed * 1e3);
    state.counters["cpu_ms"] = on_cpu / 1e6;
    state.counters["runqueue_wait_ms"] = waiting / 1e6;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ExecToFirstAnswer)->UseManualTime()->Iterations(1)->Repetitions(kFirstStarts)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// CPU time of the whole process (every thread) in milliseconds.
double process_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void BM_SixMigrationsInMemory(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    const double cpu = process_cpu_ms();
    asio::co_spawn(
        io,
        []() -> db::awaitable<void> {
          const std::string url = db::memory_database_url();
          co_await db::open_memory_keepalive(url);
          db::PoolOptions o;
          o.max_connections = 1;
          o.log_statements = false;
          auto database = co_await db::connect_sqlite(db::parse_sqlite_url(url), o);
          co_await migration::run_pending(database);
        },
        asio::detached);
    io.run();
    io.restart();
    state.counters["cpu_ms"] = process_cpu_ms() - cpu;
  }
}
BENCHMARK(BM_SixMigrationsInMemory)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// One hash on `hasher`'s thread, its CPU time (of every thread) as a counter.
void hash_once(benchmark::State& state, auth::PasswordHasher& hasher) {
  asio::io_context io;
  std::string hash;
  const double cpu = process_cpu_ms();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { hash = co_await hasher.hash("startup-bench-password"); }, asio::detached);
  io.run();
  state.counters["cpu_ms"] = process_cpu_ms() - cpu;
  benchmark::DoNotOptimize(hash);
}

// The first administrator's password hash, the one Argon2id computation of a first start,
// alone: on a hashing thread that has hashed before, so its work area is already in memory.
void BM_OnePasswordHash(benchmark::State& state) {
  static auth::PasswordHasher hasher(1);
  static bool warm = false;
  if (!warm) hash_once(state, hasher);  // before the timed loop
  warm = true;
  for (auto _ : state) hash_once(state, hasher);
}
BENCHMARK(BM_OnePasswordHash)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// The same hash as a first start computes it: on a new hashing thread, whose Argon2 work area
// (19 MiB) is touched for the first time, so the kernel maps and zeroes every page.
void BM_OnePasswordHashOnANewThread(benchmark::State& state) {
  for (auto _ : state) {
    auth::PasswordHasher hasher(1);
    hash_once(state, hasher);
  }
}
BENCHMARK(BM_OnePasswordHashOnANewThread)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
