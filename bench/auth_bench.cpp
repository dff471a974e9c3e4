// Password checks: ours (PHC parsed by us, Argon2 through libargon2's context call) against
// libargon2's own encoded verify on the same hash. The goal is parity: the parsing and the
// constant-time compare must cost nothing next to the 19 MiB computation.
#include <argon2.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "auth/endpoints.hpp"
#include "auth/password.hpp"
#include "auth/session.hpp"
#include "auth/store.hpp"
#include "auth/throttle.hpp"
#include "core/heap.hpp"
#include "db/test_support.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "migration/migrator.hpp"

namespace auth_bench {

// The agent keeps freed heap memory and maps large blocks afresh; the figures are the agent's
// only with the same heap settings.
[[maybe_unused]] const bool kHeapAsInTheAgent = corvantis::keep_freed_heap_memory();

const std::string& stored() {
  static const std::string hash = corvantis::auth::hash_password("bench-password-1");
  return hash;
}

void BM_VerifyOurs(benchmark::State& state) {
  const std::string& h = stored();
  for (auto _ : state) benchmark::DoNotOptimize(corvantis::auth::verify_password("bench-password-1", h));
}
BENCHMARK(BM_VerifyOurs)->Unit(benchmark::kMillisecond);

void BM_VerifyLibargon2(benchmark::State& state) {
  const std::string& h = stored();
  const std::string password = "bench-password-1";
  for (auto _ : state) {
    benchmark::DoNotOptimize(argon2id_verify(h.c_str(), password.data(), password.size()) == ARGON2_OK);
  }
}
BENCHMARK(BM_VerifyLibargon2)->Unit(benchmark::kMillisecond);

void BM_Hash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(corvantis::auth::hash_password("bench-password-1"));
}
BENCHMARK(BM_Hash)->Unit(benchmark::kMillisecond);

}  // namespace auth_bench

// ---- The sign-in endpoints over a real SQLite file ----------------------------------------------
//
// GET /api/auth/me through the router, beside the statements it needs (the session by its token
// digest, then its user) driven directly on the same database: the goal is at least 80 %.
// Then the latency of a cheap GET served over TCP while 16 clients sign in at once, against the
// same GET alone: password checks run on their own threads, so the p99 may at most double.


namespace auth_bench {

using namespace corvantis;
namespace asio = boost::asio;

struct SignInFixture {
  asio::io_context io;
  db::testing::TempDir tmp;
  std::optional<db::Database> database;  // set once connected
  std::shared_ptr<auth::SqlAuthStore> store;
  http::Router router;
  std::string token;

  SignInFixture() {
    db::testing::run(io, [&]() -> db::awaitable<void> {
      database = co_await db::connect("sqlite:" + (tmp.path / "auth.db").string(), db::testing::quiet(4));
      co_await migration::run_pending(*database);
      store = std::make_shared<auth::SqlAuthStore>(*database, std::make_shared<auth::PasswordHasher>());
      co_await store->create_user("admin", "admin-password", true, false, std::nullopt);
    });
    auth::AuthStoreHandle s = store;
    bootstrap::LoginRateLimitConfig unlimited;
    unlimited.burst_capacity = 1'000'000;
    unlimited.refill_per_sec = 1'000'000;
    auto limiter = std::make_shared<auth::LoginRateLimiter>(unlimited);
    router.route("/api/auth/login", http::MethodRouter().post([s, limiter](http::Request r) {
      return auth::login(s, limiter, std::move(r));
    }));
    router.route("/api/auth/me", http::MethodRouter().get([s](http::Request r) { return auth::me(s, std::move(r)); }));
    token = db::testing::run(io, [&]() -> db::awaitable<std::string> {
      auto u = co_await store->list_users();
      co_return co_await store->create_session(u.front().id, std::chrono::hours(24));
    });
  }
};

void BM_MeThroughRouter(benchmark::State& state) {
  SignInFixture f;
  std::size_t failures = 0;
  db::testing::run(f.io, [&]() -> db::awaitable<void> {
    for (auto _ : state) {
      http::Request r(http::Verb::get, "/api/auth/me");
      r.message.set("authorization", "Bearer " + f.token);
      auto answer = co_await f.router.handle(std::move(r));
      if (answer.status() != http::Status::ok) ++failures;
    }
  });
  if (failures) state.SkipWithError("GET /api/auth/me did not answer 200");
}
BENCHMARK(BM_MeThroughRouter)->Unit(benchmark::kMicrosecond);

void BM_MeRawStatements(benchmark::State& state) {
  SignInFixture f;
  std::size_t failures = 0;
  db::testing::run(f.io, [&]() -> db::awaitable<void> {
    for (auto _ : state) {
      db::Statement session("SELECT * FROM \"sessions\" WHERE \"token_hash\" = ? LIMIT 1");
      session.bind(auth::hash_session_token(f.token));
      auto row = co_await f.database->query_optional(std::move(session));
      if (!row) {
        ++failures;
        continue;
      }
      db::Statement user("SELECT * FROM \"users\" WHERE \"id\" = ? LIMIT 1");
      user.bind(row->get<db::Uuid>(std::string_view("user_id")));
      auto u = co_await f.database->query_optional(std::move(user));
      benchmark::DoNotOptimize(u);
    }
  });
  if (failures) state.SkipWithError("the session row was not found");
}
BENCHMARK(BM_MeRawStatements)->Unit(benchmark::kMicrosecond);

// One keep-alive HTTP/1.1 client on a blocking socket.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and reads its whole answer; returns the status code.
  int exchange(const std::string& request) {
    // MSG_NOSIGNAL: a connection the server closed must fail this exchange, not kill the process.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
    std::string in;
    char buf[4096];
    for (;;) {
      const auto head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const auto cl = in.find("content-length: ");
        const auto cl2 = cl == std::string::npos ? in.find("Content-Length: ") : cl;
        if (cl2 != std::string::npos && cl2 < head_end) length = std::stoul(in.substr(cl2 + 16));
        if (in.size() >= head_end + 4 + length) return std::stoi(in.substr(9, 3));
      }
      const auto n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return -1;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

double p99_micros(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() * 99 / 100];
}

void BM_CheapGetP99DuringLogins(benchmark::State& state) {
  SignInFixture f;
  asio::io_context server_io;
  auto acceptor = db::testing::run(server_io, []() -> asio::awaitable<asio::ip::tcp::acceptor> {
    co_return co_await http::bind_listener("127.0.0.1:0");
  });
  const auto port = acceptor.local_endpoint().port();
  http::Handler handler = [&f](http::Request r) { return f.router.handle(std::move(r)); };
  asio::co_spawn(server_io, http::serve(std::move(acceptor), handler), asio::detached);
  // Two runtime threads: the small machine the server must stay responsive on.
  std::vector<std::thread> runtime;
  auto guard = asio::make_work_guard(server_io);
  server_io.restart();  // the bind above ran this context to completion, which leaves it stopped
  for (int i = 0; i < 2; ++i) runtime.emplace_back([&] { server_io.run(); });
  // The store's database lives on the fixture's context: it must run too, or every sign-in waits forever.
  auto store_guard = asio::make_work_guard(f.io);
  f.io.restart();
  runtime.emplace_back([&] { f.io.run(); });

  const std::string cheap = "GET /api/auth/me HTTP/1.1\r\nHost: bench\r\n\r\n";  // no session: 401, no database
  const std::string body = R"({"username":"admin","password":"admin-password"})";
  const std::string login = "POST /api/auth/login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  constexpr int kSamples = 2000;
  auto measure = [&](Client& c) {
    std::vector<double> out;
    out.reserve(kSamples);
    for (int i = 0; i < kSamples; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (c.exchange(cheap) != 401) throw std::runtime_error("the cheap GET did not answer 401");
      out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    return out;
  };

  for (auto _ : state) {
    Client probe(port);
    const double alone = p99_micros(measure(probe));
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> logins{0}, login_failures{0};
    std::vector<std::thread> signers;
    for (int i = 0; i < 16; ++i) {
      signers.emplace_back([&] {
        Client c(port);
        while (!stop.load()) {
          if (c.exchange(login) == 200) ++logins;
          else ++login_failures;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double burst = p99_micros(measure(probe));
    stop = true;
    for (auto& t : signers) t.join();
    state.counters["p99_alone_us"] = alone;
    state.counters["p99_during_logins_us"] = burst;
    state.counters["ratio"] = burst / alone;
    state.counters["logins"] = static_cast<double>(logins.load());
    if (login_failures.load()) state.SkipWithError("a login failed");
  }
  guard.reset();
  store_guard.reset();
  server_io.stop();
  f.io.stop();
  for (auto& t : runtime) t.join();
}
BENCHMARK(BM_CheapGetP99DuringLogins)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace auth_bench
