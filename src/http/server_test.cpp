#include "http/server.hpp"

#include "core/error.hpp"
#include "http/answers.hpp"
#include "http/dashboard.hpp"
#include "http/embedded.hpp"
#include "http/pipeline.hpp"
#include "http/test_support.hpp"
#include "logging/capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace corvantis::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

beast_http::response<beast_http::string_body> read_response(tcp::socket& s, beast::flat_buffer& buf, bool head = false) {
  beast_http::response_parser<beast_http::string_body> p;
  p.skip(head);
  p.body_limit(16 * 1024 * 1024);
  beast_http::read(s, buf, p);
  return p.release();
}

// Echoes what the handler saw: method, path, body size, peer port and the internal-caller header.
asio::awaitable<Response> echo_request(Request r) {
  auto body = read_body(r);
  if (!body) co_return body.error().to_response();
  std::string out = std::string(r.method_text()) + " " + std::string(r.path()) + " " + std::to_string(body->size()) +
                    " peer=" + (r.peer ? std::to_string(r.peer->port()) : "none") +
                    " caller=" + std::string(r.header(kInternalCallerHeader).value_or("none"));
  co_return Response(Status::ok, "text/plain", out);
}

using test::LiveServer;

TEST(Server, KeepAliveHeadPeerAddressAndNoInternalCallerFromTheNetwork) {
  LiveServer server([](Request r) { return echo_request(std::move(r)); });
  tcp::socket s = server.connect();
  const std::string peer = std::to_string(s.local_endpoint().port());
  beast::flat_buffer buf;

  asio::write(s, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: h\r\nX-Corvantis-Internal-Caller: assistant\r\n\r\n")));
  auto r1 = read_response(s, buf);
  EXPECT_EQ(r1.body(), "GET /a 0 peer=" + peer + " caller=none");
  EXPECT_TRUE(r1.keep_alive());

  // HEAD on the same connection: the GET answer's length, no body bytes.
  asio::write(s, asio::buffer(std::string("HEAD /a HTTP/1.1\r\nHost: h\r\n\r\n")));
  auto r2 = read_response(s, buf, true);
  EXPECT_EQ(r2[beast_http::field::content_length], std::to_string(("HEAD /a 0 peer=" + peer + " caller=none").size()));

  asio::write(s, asio::buffer(std::string("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nxyz")));
  auto r3 = read_response(s, buf);
  EXPECT_EQ(r3.body(), "POST /b 3 peer=" + peer + " caller=none");
  EXPECT_FALSE(r3.keep_alive());
  boost::system::error_code ec;
  char byte;
  asio::read(s, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(Server, MalformedRequestsAreRefusedAndClosed) {
  LiveServer server([](Request r) { return echo_request(std::move(r)); });
  struct BadCase {
    std::string bytes;
    unsigned status;
  };
  const BadCase cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", 400},
      {"GET /a HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      // The head is fine; the body's chunk size is not.
      {"POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    tcp::socket s = server.connect();
    boost::system::error_code ec;
    asio::write(s, asio::buffer(c.bytes), ec);
    beast::flat_buffer buf;
    auto r = read_response(s, buf);
    EXPECT_EQ(r.result_int(), c.status);
    EXPECT_EQ(r["x-content-type-options"], "nosniff");
    EXPECT_FALSE(r.keep_alive());
  }
}

TEST(Server, ConnectionsBeyondTheCapAreRefusedWhileOpenOnesGoOn) {
  LiveServer server([](Request r) { return echo_request(std::move(r)); }, ServeOptions{.max_connections = 2});
  auto ask = [](tcp::socket& s, beast::flat_buffer& buf) {
    asio::write(s, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: h\r\n\r\n")));
    return read_response(s, buf);
  };
  tcp::socket a = server.connect(), b = server.connect();
  beast::flat_buffer abuf, bbuf;
  EXPECT_EQ(ask(a, abuf).result_int(), 200u);
  EXPECT_EQ(ask(b, bbuf).result_int(), 200u);
  // The listener and the accepted connections are close-on-exec.
  EXPECT_THAT(test::inheritable_sockets(server.port(), test::SocketEnd::local), ::testing::IsEmpty());

  tcp::socket c = server.connect();
  beast::flat_buffer cbuf;
  auto refused = ask(c, cbuf);
  EXPECT_EQ(refused.result_int(), 503u);
  EXPECT_EQ(refused["x-content-type-options"], "nosniff");
  EXPECT_FALSE(refused.keep_alive());

  EXPECT_EQ(ask(a, abuf).result_int(), 200u);
  EXPECT_EQ(ask(b, bbuf).result_int(), 200u);

  // A closed connection gives its place to a new one once the server has seen it go.
  a.close();
  unsigned status = 0;
  for (int i = 0; i < 500 && status != 200; ++i) {
    tcp::socket d = server.connect();
    beast::flat_buffer dbuf;
    status = ask(d, dbuf).result_int();
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, 200u);
}

// A client that trickles its header or its body is cut off by that part's own time limit,
// however steadily it keeps sending; the other limit is far away.
TEST(Server, SlowClientsAreCutOffByTheirOwnTimeout) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    ServeOptions options;
    std::string head;
    std::string trickle;
  };
  const Case cases[] = {
      {"header", ServeOptions{.idle_timeout = 1h, .header_timeout = 300ms, .body_timeout = 1h},
       "POST /a HTTP/1.1\r\nHost: h\r\n", "X-A: b\r\n"},
      {"body", ServeOptions{.idle_timeout = 1h, .header_timeout = 1h, .body_timeout = 300ms},
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveServer server([](Request r) { return echo_request(std::move(r)); }, c.options);
    tcp::socket s = server.connect();
    asio::write(s, asio::buffer(c.head));
    s.non_blocking(true);
    bool closed = false;
    // Up to a minute of trickling, far beyond the limit under test.
    for (int i = 0; i < 1200 && !closed; ++i) {
      boost::system::error_code ec;
      asio::write(s, asio::buffer(c.trickle), ec);
      char byte;
      s.read_some(asio::buffer(&byte, 1), ec);
      closed = ec && ec != asio::error::would_block;
      if (!closed) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(closed);
  }
}

TEST(Server, BodyLimit) {
  LiveServer server([](Request r) { return echo_request(std::move(r)); });
  struct LimitCase {
    std::size_t size;
    bool chunked;
    unsigned status;
  };
  for (auto c : {LimitCase{kBodyLimit, false, 200}, LimitCase{kBodyLimit + 1, false, 413}, LimitCase{kBodyLimit + 1, true, 413},
                 LimitCase{kBodyLimit, true, 200}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    tcp::socket s = server.connect();
    std::string head = "POST /up HTTP/1.1\r\nHost: h\r\n";
    std::string body(c.size, 'x');
    std::string msg;
    if (c.chunked) {
      char len[32];
      std::snprintf(len, sizeof len, "%zx", body.size());
      msg = head + "Transfer-Encoding: chunked\r\n\r\n" + len + "\r\n" + body + "\r\n0\r\n\r\n";
    } else {
      msg = head + "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + body;
    }
    boost::system::error_code ec;
    std::jthread writer([&] { asio::write(s, asio::buffer(msg), ec); });
    beast::flat_buffer buf;
    beast_http::response<beast_http::string_body> r;
    try {
      r = read_response(s, buf);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    writer.join();
    EXPECT_EQ(r.result_int(), c.status);
    if (c.status == 413) {
      EXPECT_EQ(r.body(), "Failed to buffer the request body: length limit exceeded");
      EXPECT_FALSE(r.keep_alive());
    } else {
      EXPECT_THAT(r.body(), ::testing::StartsWith("POST /up " + std::to_string(c.size)));
    }
  }
}

TEST(Server, ExpectContinueAndHandlerFailures) {
  LiveServer server([](Request r) -> asio::awaitable<Response> {
    if (r.path() == "/fail") throw Error("disk on fire");
    Response res = co_await echo_request(std::move(r));
    co_return res;
  });
  tcp::socket s = server.connect();
  beast::flat_buffer buf;
  asio::write(s, asio::buffer(std::string("PUT /c HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n")));
  beast_http::response<beast_http::empty_body> cont;
  beast_http::read(s, buf, cont);
  EXPECT_EQ(cont.result(), Status::continue_);
  asio::write(s, asio::buffer(std::string("ok")));
  EXPECT_THAT(read_response(s, buf).body(), ::testing::StartsWith("PUT /c 2"));

  logging::Capture capture;
  asio::write(s, asio::buffer(std::string("GET /fail HTTP/1.1\r\nHost: h\r\n\r\n")));
  auto failed = read_response(s, buf);
  EXPECT_EQ(failed.result(), Status::internal_server_error);
  EXPECT_THAT(failed.body(), ::testing::MatchesRegex("internal server error \\(correlation id: [0-9a-f-]{36}\\)"));
  auto events = capture.find("internal request failure");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("error").value_or(""), "disk on fire");
}

TEST(Bind, AddressesAndFailures) {
  asio::io_context ioc;
  // A name that resolves to several addresses binds the first that can be bound.
  auto a = test::run(ioc, bind_listener("localhost:0"));
  EXPECT_TRUE(a.local_endpoint().address().is_loopback());
  auto v6 = test::run(ioc, bind_listener("[::1]:0"));
  EXPECT_TRUE(v6.local_endpoint().address().is_v6());

  auto in_use = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  if (a.local_endpoint().address().is_v4()) {
    try {
      test::run(ioc, bind_listener(in_use));
      ADD_FAILURE() << "bound an address in use";
    } catch (const Error& e) {
      EXPECT_THAT(e.message(), ::testing::HasSubstr("in use"));
    }
  }
  for (auto bad : {"8080", "127.0.0.1:http", "127.0.0.1:70000"}) EXPECT_THROW(test::run(ioc, bind_listener(bad)), Error) << bad;
}

TEST(Dashboard, LogsBeforeBindingAndNamesTheAddressOnFailure) {
  asio::io_context ioc;
  auto taken = test::run(ioc, bind_listener("127.0.0.1:0"));
  bootstrap::ServerConfig cfg;
  cfg.addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  cfg.enable_webui = false;
  logging::Capture capture;
  try {
    test::run(run_dashboard(cfg, Router()));
    ADD_FAILURE() << "served on an address in use";
  } catch (const Error& e) {
    ASSERT_GE(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[0], "binding dashboard address " + cfg.addr);
  }
  auto events = capture.find("dashboard listening");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "corvantis_agent");
  EXPECT_EQ(events[0].field("addr").value_or(""), cfg.addr);
  EXPECT_EQ(events[0].field("enable_rest").value_or(""), "true");
  EXPECT_EQ(events[0].field("enable_webui").value_or(""), "false");
}

}  // namespace
}  // namespace corvantis::http

namespace corvantis::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

TEST(Dashboard, CurlReachesTheAssembledApplication) {
  unsigned short port = 0;
  {
    asio::io_context probe;
    port = test::run(probe, bind_listener("127.0.0.1:0")).local_endpoint().port();
  }
  bootstrap::ServerConfig cfg;
  cfg.addr = "127.0.0.1:" + std::to_string(port);
  Router api;
  api.route("/api/ping", MethodRouter().get([](Request) -> asio::awaitable<Response> {
    co_return json_with_details(std::string("{\"ok\":true}"));
  }));

  asio::io_context ioc;
  std::exception_ptr failure;
  asio::co_spawn(ioc, run_dashboard(cfg, assemble_app(api, true)), [&](std::exception_ptr e) { failure = e; });
  std::thread runner([&] { ioc.run(); });
  const std::string base = "curl -s -i --max-time 5 http://" + cfg.addr;
  // Serving starts asynchronously; wait until the address accepts.
  for (int i = 0; i < 200; ++i) {
    asio::io_context c;
    tcp::socket s(c);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::string ping = shell(base + "/api/ping");
  EXPECT_THAT(ping, StartsWith("http/1.1 200 ok"));
  EXPECT_THAT(ping, HasSubstr("content-type: application/json"));
  EXPECT_THAT(ping, HasSubstr("x-content-type-options: nosniff"));
  EXPECT_THAT(ping, HasSubstr("content-security-policy: default-src 'self';"));
  EXPECT_THAT(ping, ::testing::EndsWith("{\"ok\":true}"));

  std::string cross = shell(base + "/api/ping -X POST -H 'Cookie: s=1'");
  EXPECT_THAT(cross, StartsWith("http/1.1 403 forbidden"));
  EXPECT_THAT(cross, ::testing::EndsWith("cross-site request rejected"));

  std::string head = shell(base + "/api/ping -I");
  EXPECT_THAT(head, StartsWith("http/1.1 200 ok"));
  EXPECT_THAT(head, HasSubstr("content-length: 11"));

  // Paths outside the API reach the web UI of this build (a 500 when it was built without).
  std::string page = shell(base + "/devices/42");
  EXPECT_THAT(page, StartsWith(web_ui_assets().empty() ? "http/1.1 500" : "http/1.1 200"));
  EXPECT_THAT(page, HasSubstr("strict-transport-security: max-age=31536000; includesubdomains"));

  ioc.stop();
  runner.join();
  EXPECT_FALSE(failure);
}

}  // namespace
}  // namespace corvantis::http
