/*
 * Runs the HTTP client against real servers on the loopback interface. A ClientTest case serves
 * the routes of test_router, spawns the client's coroutines on a thread pool and blocks on a
 * future, which hands over either the response or the exception. The /echo route writes back what
 * it received, so checks on the response body are checks of what the client sent. The TLS case
 * starts the openssl program as a child server with a certificate from a throwaway CA, so openssl
 * must be on the PATH. Environment variables set along the way are process-wide and are unset
 * again after use.
 */
#include "http/client.hpp"

#include "core/error.hpp"
#include "http/answers.hpp"
#include "http/test_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvantis::http {
namespace client_test {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers with what the server received, one "name: value" line per item.
asio::awaitable<Response> echo(Request r) {
  std::string out = "method: " + std::string(r.method_text()) + "\n";
  // A header that did not arrive prints as "-", so a test can also assert absence, as in "Expect:
  // -".
  for (auto name : {"Host", "Authorization", "Content-Type", "X-First", "X-Second", "Expect", "User-Agent"})
    out += std::string(name) + ": " + std::string(r.header(name).value_or("-")) + "\n";
  // Names are listed in the order received, each followed by a space; the expected text "order:
  // X-Second X-First " therefore ends in one too.
  std::string order;
  for (const auto& f : r.message)
    if (f.name_string().starts_with("X-")) order += std::string(f.name_string()) + " ";
  out += "order: " + order + "\n";
  out += "body: " + std::string(r.body()) + "\n";
  co_return Response(Status::ok, "text/plain", out);
}

// Answers after three seconds without holding a thread: far beyond the 200 ms limit in
// FailuresAndLimits, and long enough for ConnectionsAreCloseOnExec to look at a connection that is
// still waiting.
asio::awaitable<Response> slow(Request) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(3));
  co_await t.async_wait(asio::use_awaitable);
  co_return Response(Status::ok);
}

Router test_router() {
  Router r;
  MethodRouter all;
  for (Verb v : {Verb::get, Verb::post, Verb::put, Verb::patch, Verb::delete_}) all.on(v, [](Request q) { return echo(std::move(q)); });
  r.route("/echo", std::move(all));
  r.route("/big", MethodRouter().get(test::text_handler(std::string(1000, 'b'))));
  // The Location is relative, so a client that follows it must resolve it against the URL it asked
  // for.
  r.route("/moved", MethodRouter().get([](Request) -> asio::awaitable<Response> {
    Response res(Status::found);
    res.set_header("Location", "/echo");
    co_return res;
  }));
  r.route("/slow", MethodRouter().get([](Request q) { return slow(std::move(q)); }));
  r.route("/teapot", MethodRouter().get([](Request) -> asio::awaitable<Response> {
    co_return ApiError{static_cast<Status>(418), "short and stout"}.to_response();
  }));
  return r;
}

// Members are destroyed in reverse order: the pool is stopped and joined before the server it
// talks to goes away.
class ClientTest : public ::testing::Test {
 protected:
  test::LiveServer server{test_router().handler()};
  asio::thread_pool pool{2};

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path); }

  // get() blocks the test thread until the coroutine ends and rethrows what it threw, which is
  // what the EXPECT_THROW checks rely on.
  HttpResponse send(HttpClient& client, HttpRequest request) {
    return asio::co_spawn(pool, client.send(std::move(request)), asio::use_future).get();
  }
  // Builds a new client for the one request, so no option or kept connection carries over from an
  // earlier call. The client outlives its transfer because the inner send returns only when that
  // has ended.
  HttpResponse send(HttpRequest request, ClientOptions options = {}) {
    HttpClient client(pool.get_executor(), std::move(options));
    return send(client, std::move(request));
  }
};

TEST_F(ClientTest, MethodsHeadersAuthorisationAndBodies) {
  HttpClient client(pool.get_executor());
  struct Case {
    const char* name;
    HttpRequest request;
    std::vector<std::string> expected_lines;
  };
  std::vector<Case> cases;
  cases.push_back({"get", HttpRequest("GET", url("/echo")), {"method: GET", "Authorization: -", "User-Agent: -", "body: "}});
  // The password contains a colon: the encoded text is "user:pa:ss", where only the first colon
  // separates user from password.
  cases.push_back({"basic", HttpRequest("GET", url("/echo")).basic_auth("user", "pa:ss"),
                   {"Authorization: Basic dXNlcjpwYTpzcw=="}});
  cases.push_back({"bearer", HttpRequest("POST", url("/echo")).bearer_auth("tok"), {"method: POST", "Authorization: Bearer tok"}});
  cases.push_back({"json", HttpRequest("PUT", url("/echo")).json_body("{\"a\":1}"),
                   {"method: PUT", "Content-Type: application/json", "body: {\"a\":1}", "Expect: -"}});
  // Covers each kind of escaping: the space becomes "+", "&" in a name becomes %26, "é" becomes
  // its two UTF-8 bytes %C3%A9, and "=" in a value becomes %3D.
  cases.push_back({"form", HttpRequest("POST", url("/echo")).form_body({{"scope", "A B"}, {"x&y", "é=1"}}),
                   {"Content-Type: application/x-www-form-urlencoded", "body: scope=A+B&x%26y=%C3%A9%3D1"}});
  cases.push_back({"header order", HttpRequest("PATCH", url("/echo")).header("X-Second", "2").header("X-First", "1"),
                   {"method: PATCH", "order: X-Second X-First "}});
  cases.push_back({"delete", HttpRequest("DELETE", url("/echo")), {"method: DELETE", "body: "}});
  // 300000 bytes stay under the server's kBodyLimit (2097152) and the client's default response
  // cap (16 MiB), so the echo comes back whole.
  std::string big_body(300000, 'j');
  cases.push_back({"large body without 100-continue", HttpRequest("POST", url("/echo")).json_body(big_body),
                   {"Expect: -", "body: " + big_body}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = send(client, std::move(c.request));
    EXPECT_EQ(r.status, 200u);
    // Asked for in lower case on purpose: the lookup must ignore the case of the name.
    EXPECT_EQ(r.header("content-type").value_or(""), "text/plain");
    // The added newline anchors the end of the line: "body: " followed by a newline matches only
    // when nothing was sent on that line.
    for (const auto& line : c.expected_lines) EXPECT_THAT(r.body, HasSubstr(line + "\n"));
  }
}

TEST_F(ClientTest, StatusesRedirectsAndPinning) {
  HttpResponse teapot = send(HttpRequest("GET", url("/teapot")));
  EXPECT_EQ(teapot.status, 418u);
  EXPECT_EQ(teapot.body, "short and stout");

  EXPECT_EQ(send(HttpRequest("GET", url("/moved"))).status, 302u);  // not followed unless asked
  // The per-request flag overrides the client's default of not following; the next check reaches
  // the same result through the client's options.
  HttpRequest follow("GET", url("/moved"));
  follow.follow_redirects = true;
  EXPECT_EQ(send(std::move(follow)).status, 200u);
  EXPECT_EQ(send(HttpRequest("GET", url("/moved")), ClientOptions{.follow_redirects = true}).status, 200u);
  // With following on and zero redirects allowed, the first redirect is already one too many: the
  // request fails instead of returning the 302.
  HttpRequest too_many("GET", url("/moved"));
  too_many.follow_redirects = true;
  too_many.max_redirects = 0;
  EXPECT_THROW(send(std::move(too_many)), Error);

  // A name that does not resolve reaches the pinned address, and the name stays the Host.
  HttpRequest pinned("GET", "http://pinned.invalid:" + std::to_string(server.port()) + "/echo");
  pinned.pinned_address = asio::ip::make_address("127.0.0.1");
  HttpResponse r = send(std::move(pinned));
  EXPECT_EQ(r.status, 200u);
  EXPECT_THAT(r.body, HasSubstr("Host: pinned.invalid:" + std::to_string(server.port()) + "\n"));

  // Proxy settings of the environment are ignored.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  // The client is built inside this call, so both its construction and its request run while the
  // proxy variables are set.
  EXPECT_EQ(send(HttpRequest("GET", url("/echo"))).status, 200u);
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
}

TEST_F(ClientTest, FailuresAndLimits) {
  // The body of /big is 1000 bytes against a cap of 100. Without truncate_response that is an
  // error naming the cap; with it, below, the first 100 bytes come back as a success marked
  // truncated.
  HttpRequest capped("GET", url("/big"));
  capped.max_response_bytes = 100;
  try {
    send(std::move(capped));
    ADD_FAILURE() << "an oversized body was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "response body exceeds 100 bytes");
  }
  HttpRequest truncated("GET", url("/big"));
  truncated.max_response_bytes = 100;
  truncated.truncate_response = true;
  HttpResponse t = send(std::move(truncated));
  EXPECT_EQ(t.status, 200u);
  EXPECT_EQ(t.body, std::string(100, 'b'));
  EXPECT_TRUE(t.truncated);

  HttpRequest slow("GET", url("/slow"));
  slow.timeout = std::chrono::milliseconds(200);
  EXPECT_THROW(send(std::move(slow)), Error);

  // Nothing listens on a port the test held and released.
  unsigned short dead = 0;
  {
    // The listener closes at the end of this block; only its port number is kept.
    asio::io_context ioc;
    auto a = test::run(ioc, bind_listener("127.0.0.1:0"));
    dead = a.local_endpoint().port();
  }
  EXPECT_THROW(send(HttpRequest("GET", "http://127.0.0.1:" + std::to_string(dead) + "/")), Error);
  EXPECT_THROW(send(HttpRequest("GET", "ftp://127.0.0.1/x")), Error);
  // A line break inside a value would start a second header on the wire, so the request must fail
  // rather than be sent.
  EXPECT_THROW(send(HttpRequest("GET", url("/echo")).header("X-Bad", "a\r\nInjected: 1")), Error);
  // Here the constructor itself throws, before any request exists.
  EXPECT_THROW(HttpClient(pool.get_executor(), ClientOptions{.extra_root_certificates = {"not a certificate"}}), Error);

  // A failure never quotes the URL: its path or query may carry a token.
  for (bool pin : {false, true}) {
    // The targets fail for different reasons: a space in the host, a port above 65535, and a port
    // where nothing listens. Each runs with and without a pinned address.
    for (const std::string& target : std::vector<std::string>{"http://bad host/bot123:SECRET/sendMessage", "http://h:99999/hook?key=SECRET",
                               "http://127.0.0.1:" + std::to_string(dead) + "/bot123:SECRET/x"}) {
      SCOPED_TRACE(target + (pin ? " pinned" : ""));
      HttpRequest request("POST", target);
      if (pin) request.pinned_address = asio::ip::make_address("127.0.0.1");
      try {
        send(std::move(request));
        ADD_FAILURE() << "no failure";
      } catch (const Error& e) {
        EXPECT_THAT(e.report(), ::testing::Not(HasSubstr("SECRET")));
      }
    }
  }
}

TEST_F(ClientTest, ConnectionsAreCloseOnExec) {
  HttpClient client(pool.get_executor());
  auto pending = asio::co_spawn(pool, client.send(HttpRequest("GET", url("/slow"))), asio::use_future);
  // While the request waits for its answer, its connection (and the client's duplicate of it)
  // must not be inherited by a child process.
  bool seen = false;
  // At most 200 rounds of 10 ms, about two seconds, against an answer that takes three. The check
  // repeats each round because the connection opens in the background and must not be inheritable
  // at any moment.
  for (int i = 0; i < 200 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    EXPECT_THAT(test::inheritable_sockets(server.port(), test::SocketEnd::remote), ::testing::IsEmpty());
  }
  // Waits for the answer, which shows that the request really was in flight while the sockets were
  // checked.
  EXPECT_EQ(pending.get().status, 200u);
}

TEST_F(ClientTest, ManyConcurrentRequestsOnOneClient) {
  HttpClient client(pool.get_executor());
  std::vector<std::future<HttpResponse>> all;
  // All 40 requests are started before the first result is awaited, so they overlap on the one
  // client.
  for (int i = 0; i < 40; ++i)
    all.push_back(asio::co_spawn(pool, client.send(HttpRequest("POST", url("/echo")).json_body(std::to_string(i))), asio::use_future));
  for (int i = 0; i < 40; ++i) {
    HttpResponse r = all[i].get();
    EXPECT_EQ(r.status, 200u);
    // Each future must hold its own request's answer. The newline matters: without it, "body: 4"
    // would also match the answer to request 40.
    EXPECT_THAT(r.body, HasSubstr("body: " + std::to_string(i) + "\n"));
  }
}

TEST(ReasonPhrase, StandardTextsAndUnknownCodes) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(reason_phrase(299), "");
}

// ---- TLS against a real TLS server with a CA made for the test --------------------------

class TlsPeer {
 public:
  // Makes a CA, has it sign a server certificate, then starts openssl s_server and returns once
  // that is listening.
  TlsPeer() {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("corvantis-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto d = dir_.string();
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/ca.key -out " + d +
        "/ca.pem -days 2 -subj '/CN=corvantis test CA'");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/srv.key -out " + d +
        "/srv.csr -subj '/CN=localhost'");
    // The certificate must list the host in subjectAltName, since the client connects to
    // "localhost" and checks that name.
    std::ofstream(dir_ / "ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    run("openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
        d + "/srv.pem -days 2 -extfile " + d + "/ext");
    std::ifstream in(dir_ / "ca.pem");
    ca_pem_.assign(std::istreambuf_iterator<char>(in), {});

    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    // The child's standard output becomes the pipe. If openssl cannot be started, the child leaves
    // through _exit, without running the parent's cleanup code.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      // Its handshake complaints about the untrusted client are expected; keep them out of the log.
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::execlp("openssl", "openssl", "s_server", "-accept", "0", "-cert", (d + "/srv.pem").c_str(), "-key",
               (d + "/srv.key").c_str(), "-www", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // s_server prints "ACCEPT [::]:PORT" once it listens.
    std::string text;
    char c;
    // The parent has closed its copy of the write end, so a child that dies ends this loop with
    // end of file instead of blocking it.
    while (::read(out[0], &c, 1) == 1) {
      text += c;
      std::smatch m;
      // Searched only at a line end, so the port is complete: "ACCEPT [::]:43817" gives 43817, not
      // a prefix of it.
      if (c == '\n' && std::regex_search(text, m, std::regex("ACCEPT .*:([0-9]+)\n"))) {
        port_ = std::stoi(m[1]);
        break;
      }
    }
    ::close(out[0]);
    // Zero doubles as "no port seen"; the output gathered so far goes into the error.
    if (port_ == 0) throw std::runtime_error("openssl s_server did not start: " + text);
  }
  ~TlsPeer() {
    // The check matters: kill with -1 would signal every process this user may signal. Waiting
    // afterwards reaps the child before its files are removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string url() const { return "https://localhost:" + std::to_string(port_) + "/"; }
  const std::string& ca_pem() const { return ca_pem_; }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }

 private:
  static void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  std::filesystem::path dir_;
  std::string ca_pem_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(ClientTls, ExtraRootsAreAddedToTheSystemStore) {
  TlsPeer peer;
  asio::thread_pool pool(1);
  // Each call builds its own client, so every attempt does a new handshake and sees the
  // SSL_CERT_FILE in force at that moment.
  auto get = [&](ClientOptions options) {
    HttpClient client(pool.get_executor(), std::move(options));
    return asio::co_spawn(pool, client.send(HttpRequest("GET", peer.url())), asio::use_future).get();
  };
  // The system store alone does not know the test CA.
  try {
    get({});
    ADD_FAILURE() << "an unknown CA was trusted";
  } catch (const Error& e) {
    EXPECT_THAT(e.message(), HasSubstr("certificate"));
  }
  EXPECT_EQ(get(ClientOptions{.extra_root_certificates = {peer.ca_pem()}}).status, 200u);
  // Device probes accept any certificate when asked to.
  EXPECT_EQ(get(ClientOptions{.verify_tls = false}).status, 200u);

  // The operator's own store is honoured through SSL_CERT_FILE, without extra roots.
  ::setenv("SSL_CERT_FILE", peer.ca_file().c_str(), 1);
  HttpResponse via_env = get({});
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(via_env.status, 200u);
}

}  // namespace client_test
}  // namespace corvantis::http
