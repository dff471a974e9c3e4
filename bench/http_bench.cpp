// HTTP server benchmarks: in-process routing through the whole-application layers, and
// requests per second with p99 latency under wrk over loopback for a small JSON route and
// the embedded index page, beside nginx serving the same file in the same run.
#include "http/answers.hpp"
#include "http/embedded.hpp"
#include "http/pipeline.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace corvantis::http {
// Measures request handling at two levels: one coroutine calling the application's handler
// directly, and the external tool wrk loading a real listener over loopback. For the loopback runs
// a server object starts in its constructor and stops in its destructor, so it lives exactly as
// long as the benchmark function that holds it. That function runs wrk against the server's
// address, parses the printed text into a rate and a latency, and publishes both as counters. If a
// needed tool is missing or the wrk run fails, the benchmark is marked as skipped with an error.
std::span<const EmbeddedAsset> bench_ui_assets();
}

namespace http_bench {

namespace asio = boost::asio;
using namespace corvantis::http;

asio::awaitable<Response> json_ok(Request) { co_return json_with_details(std::string("{\"status\":\"ok\",\"count\":3}")); }

// A route table shaped like the REST API: static paths, parameters, and static segments
// beside parameters.
Router api_like_router() {
  // Twelve resources with three patterns each, plus three single routes, give 39 patterns. PUT
  // /api/devices/enabled fits both its own static route and /api/devices/:id, so the router has to
  // choose between a static segment and a parameter. Every route answers through json_ok, so
  // differences in time come from routing, not from handlers.
  Router r;
  const char* resources[] = {"alerts", "devices", "profiles", "users", "roles", "journal", "logs", "queues",
                             "workers", "maintenance-windows", "discovery-configs", "notifications"};
  for (const char* res : resources) {
    std::string base = std::string("/api/") + res;
    r.route(base, MethodRouter().get(json_ok).post(json_ok));
    r.route(base + "/:id", MethodRouter().get(json_ok).put(json_ok).del(json_ok));
    r.route(base + "/:id/history", MethodRouter().get(json_ok));
  }
  r.route("/api/devices/enabled", MethodRouter().put(json_ok));
  r.route("/api/devices/:id/actions/:action", MethodRouter().post(json_ok));
  r.route("/api/ping", MethodRouter().get(json_ok));
  return r;
}

void BM_InProcessRequest(benchmark::State& state) {
  Router app = assemble_app(api_like_router(), false);
  Handler h = app.handler();
  asio::io_context ioc;
  // The whole timing loop sits inside one coroutine, so the io_context is started once and not per
  // request. ioc.run() returns when the loop has ended. The request is built inside the loop
  // because the handler consumes it, and its construction is part of the measured time.
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      Request req(Verb::get, "/api/devices/1b4e28ba-2fa1-11d2-883f-0016d3cca427/history?page=2");
      Response r = co_await h(std::move(req));
      benchmark::DoNotOptimize(r);
    }
  }, asio::detached);
  ioc.run();
}
BENCHMARK(BM_InProcessRequest);

// ---- wrk over loopback -------------------------------------------------------------------

constexpr int kServerThreads = 2;
constexpr const char* kWrkArgs = "-t2 -c32 -d3s --latency";

struct WrkResult {
  double requests_per_second = 0;
  double p99_ms = 0;
};

// Brings wrk's units to milliseconds: 850 with "us" gives 0.85, 1.2 with "s" gives 1200, and "ms"
// passes through unchanged.
double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000.0;
  if (unit == "s") return value * 1000.0;
  return value;
}

// Gives nothing if the pipe cannot be opened, wrk exits with an error, or no request rate is
// printed. A missing 99% line is tolerated and leaves p99_ms at 0.
std::optional<WrkResult> run_wrk(const std::string& url) {
  std::string cmd = std::string("wrk ") + kWrkArgs + " " + url + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  std::smatch m;
  WrkResult r;
  if (!std::regex_search(out, m, std::regex("Requests/sec:\\s*([0-9.]+)"))) return std::nullopt;
  r.requests_per_second = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex("\\n\\s*99%\\s+([0-9.]+)(us|ms|s)"))) r.p99_ms = to_ms(std::stod(m[1]), m[2]);
  // A run with error answers is thrown away, since fast failures would otherwise count as
  // throughput.
  if (std::regex_search(out, m, std::regex("Non-2xx or 3xx responses"))) return std::nullopt;
  return r;
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Our server on a free loopback port, with the JSON route and the embedded page as fallback.
class OurServer {
 public:
  OurServer() {
    Router app = with_security_headers_layer(with_csrf_layer(with_ui_fallback(api_like_router(), bench_ui_assets())));
    auto acceptor = asio::co_spawn(ioc_, [this]() -> asio::awaitable<void> {
      auto a = co_await bind_listener("127.0.0.1:0");
      port_ = a.local_endpoint().port();
      acceptor_.emplace(std::move(a));
    }, asio::use_future);
    // Runs on the constructing thread until the listener is bound, so port_ is set before anyone
    // can call url(). The get() that follows rethrows a failed bind.
    ioc_.run();
    acceptor.get();
    // The first run() left the context stopped; without restart() the server threads would leave
    // their run() at once. serve is spawned before the threads start, so they find work waiting.
    ioc_.restart();
    asio::co_spawn(ioc_, serve(std::move(*acceptor_), app.handler()), asio::detached);
    for (int i = 0; i < kServerThreads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~OurServer() {
    // stop() makes run() return in each thread, and the joins must finish before the members are
    // destroyed. ioc_ is declared first and therefore destroyed last, after the acceptor that
    // refers to it.
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  asio::io_context ioc_;
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  unsigned short port_ = 0;
};

// nginx serving the same file from disk, with as many workers as our server has threads.
class Nginx {
 public:
  Nginx() {
    dir_ = std::filesystem::temp_directory_path() / ("corvantis-nginx-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    port_ = free_port();
    // With daemon off the forked process stays the nginx master, so pid_ is the process that the
    // destructor signals and waits for. The pid file, error log and temporary paths all lie in
    // dir_ and disappear with it.
    std::ofstream(dir_ / "nginx.conf") << "worker_processes " << kServerThreads << ";\n"
        << "daemon off;\nmaster_process on;\nuser root;\npid " << (dir_ / "nginx.pid").string() << ";\n"
        << "error_log " << (dir_ / "error.log").string() << ";\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path " << dir_.string() << ";\n"
        << "  proxy_temp_path " << dir_.string() << ";\n  fastcgi_temp_path " << dir_.string() << ";\n"
        << "  uwsgi_temp_path " << dir_.string() << ";\n  scgi_temp_path " << dir_.string() << ";\n"
        << "  types { text/html html; text/javascript js; text/css css; }\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << CORVANTIS_HTTP_BENCH_UI_DIR << ";\n"
        << "    location / { try_files $uri /index.html; add_header Cache-Control no-cache; }\n  }\n}\n";
    pid_ = ::fork();
    // If nginx cannot be executed, the child leaves through _exit, so it does not run the exit
    // handlers and destructors copied from the parent.
    if (pid_ == 0) {
      ::execlp("nginx", "nginx", "-c", (dir_ / "nginx.conf").c_str(), "-p", dir_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Tries to connect up to 200 times with 10 ms between tries, about two seconds. After that the
    // constructor returns anyway, and a server that never came up shows as a failed wrk run.
    for (int i = 0; i < 200 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  bool listening() const {
    asio::io_context c;
    asio::ip::tcp::socket s(c);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    return !ec;
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  // Binding port 0 lets the kernel choose a free port. The acceptor closes on return, which frees
  // the port for nginx.
  static unsigned short free_port() {
    asio::io_context c;
    asio::ip::tcp::acceptor a(c, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

// wrk has already finished when this is called. The empty loop only takes the library through its
// registered iteration, so the benchmark's own time column says nothing about the server; the
// counters hold the result.
void report(benchmark::State& state, const std::optional<WrkResult>& r) {
  for (auto _ : state) {
  }
  if (!r) {
    state.SkipWithError("wrk failed or is not installed");
    return;
  }
  state.counters["req_per_s"] = r->requests_per_second;
  state.counters["p99_ms"] = r->p99_ms;
}

void BM_Wrk_Ours_JsonRoute(benchmark::State& state) {
  if (!have("wrk")) return report(state, std::nullopt);
  OurServer server;
  report(state, run_wrk(server.url("/api/ping")));
}

void BM_Wrk_Ours_IndexPage(benchmark::State& state) {
  if (!have("wrk")) return report(state, std::nullopt);
  OurServer server;
  report(state, run_wrk(server.url("/index.html")));
}

void BM_Wrk_Nginx_IndexPage(benchmark::State& state) {
  if (!have("wrk") || !have("nginx")) return report(state, std::nullopt);
  Nginx nginx;
  report(state, run_wrk(nginx.url("/index.html")));
}

BENCHMARK(BM_Wrk_Ours_JsonRoute)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wrk_Ours_IndexPage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wrk_Nginx_IndexPage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace http_bench
