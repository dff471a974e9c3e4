// Start-up time: from exec of the agent to the first answered request, with the built-in
// defaults (an in-memory database, so every start is a first start that migrates and seeds);
// and, as its largest share, the six schema migrations on an in-memory database alone.
// Each figure is the median of 20 runs.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "db/registry.hpp"
#include "migration/migrator.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvantis;
using Clock = std::chrono::steady_clock;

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

// Sends a minimal request and reports whether an HTTP answer came back.
bool answered(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET /api/auth/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[16];
      ok = ::read(fd, buf, sizeof buf) > 0;
    }
  }
  ::close(fd);
  return ok;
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
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::unsetenv("CONFIG_FILE");
      ::execl(CORVANTIS_AGENT_BINARY, CORVANTIS_AGENT_BINARY, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    bool ok = false;
    while (!ok && Clock::now() - start < std::chrono::seconds(10)) {
      ok = answered(port);
      if (!ok) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!ok) {
      state.SkipWithError("the agent did not answer within 10 s");
      break;
    }
    state.SetIterationTime(elapsed);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ExecToFirstAnswer)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_SixMigrationsInMemory(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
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
  }
}
BENCHMARK(BM_SixMigrationsInMemory)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
