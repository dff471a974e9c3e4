/*
 * Drives the HTTP server over real loopback sockets and checks what a client sees: status,
 * headers, body and whether the connection stays open. Most tests start a LiveServer whose handler
 * is echo_request, write raw request text, and read the answer with read_response, so that the
 * body shows what the handler was given. Tests of a time limit set that limit to a few hundred
 * milliseconds and the other limits they name to an hour, which leaves one cause for a close. The
 * last tests bind listeners directly and run the dashboard, once through curl.
 */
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
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace corvantis::http {
namespace server_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Blocks until one whole response has arrived and throws when the read fails. Pass the same `buf`
// for every response on a connection: a read may take in bytes beyond the current message and
// leaves them there for the next call. With `head` set the parser expects no body whatever
// Content-Length says; without it, the read after a HEAD would wait for bytes that never come.
beast_http::response<beast_http::string_body> read_response(tcp::socket& s, beast::flat_buffer& buf, bool head = false) {
  beast_http::response_parser<beast_http::string_body> p;
  p.skip(head);
  // Beast's default limit for a response body is 8 MiB, too little for the 48 MiB answer read in
  // one of the tests.
  p.body_limit(64 * 1024 * 1024);
  beast_http::read(s, buf, p);
  return p.release();
}

// Echoes what the handler saw: method, path, body size, peer port and the internal-caller header.
asio::awaitable<Response> echo_request(Request r) {
  // A body that cannot be read comes back as an error that makes its own answer, so nothing is
  // echoed in that case.
  auto body = read_body(r);
  if (!body) co_return body.error().to_response();
  // A 3-byte POST to /b from client port 50000 gives "POST /b 3 peer=50000 caller=none". Tests
  // compare this text whole or by its beginning, so a change of format here changes their
  // expectations too.
  std::string out = std::string(r.method_text()) + " " + std::string(r.path()) + " " + std::to_string(body->size()) +
                    " peer=" + (r.peer ? std::to_string(r.peer->port()) : "none") +
                    " caller=" + std::string(r.header(kInternalCallerHeader).value_or("none"));
  co_return Response(Status::ok, "text/plain", out);
}

using test::LiveServer;

TEST(Server, KeepAliveHeadPeerAddressAndNoInternalCallerFromTheNetwork) {
  LiveServer server([](Request r) { return echo_request(std::move(r)); });
  tcp::socket s = server.connect();
  // The client's own port is the one the server must report as the peer's.
  const std::string peer = std::to_string(s.local_endpoint().port());
  beast::flat_buffer buf;

  // The client claims to be an internal caller. The expected "caller=none" shows that the header
  // is removed before the handler sees the request.
  asio::write(s, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: h\r\nX-Corvantis-Internal-Caller: assistant\r\n\r\n")));
  auto r1 = read_response(s, buf);
  EXPECT_EQ(r1.body(), "GET /a 0 peer=" + peer + " caller=none");
  EXPECT_TRUE(r1.keep_alive());

  // HEAD on the same connection: the GET answer's length, no body bytes.
  asio::write(s, asio::buffer(std::string("HEAD /a HTTP/1.1\r\nHost: h\r\n\r\n")));
  auto r2 = read_response(s, buf, true);
  // The handler sees the method as HEAD, so the expected length is that of a text beginning with
  // "HEAD", one byte more than the same text with "GET".
  EXPECT_EQ(r2[beast_http::field::content_length], std::to_string(("HEAD /a 0 peer=" + peer + " caller=none").size()));

  asio::write(s, asio::buffer(std::string("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nConnection: close\r\n\r\nxyz")));
  auto r3 = read_response(s, buf);
  EXPECT_EQ(r3.body(), "POST /b 3 peer=" + peer + " caller=none");
  EXPECT_FALSE(r3.keep_alive());
  boost::system::error_code ec;
  char byte;
  // Announcing the close is not enough: one more read must report the end of the stream, neither
  // further data nor a reset.
  asio::read(s, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// What an answer leaves for after its delivery (the restart's exit) runs once the answer is
// written, not when the handler returns; and once too when the client goes before reading it.
TEST(Server, WhatWaitsForTheAnswerRunsOnceItHasLeft) {
  // Larger than the loopback's socket buffers: the write cannot end before the client reads.
  const std::string big(48u << 20, 'x');
  // Raised on the server's side while the test thread polls it, hence the atomic.
  std::atomic<int> sent{0};
  LiveServer server([&](Request) -> asio::awaitable<Response> {
    Response r(Status::ok, "text/plain", big);
    // The handler returns right after this registration. A callback tied to its return would raise
    // the count before the client has read anything.
    r.on_sent([&] { sent.fetch_add(1); });
    co_return r;
  });
  // Polls for about 5 seconds at most (500 times 10 ms), so a callback that never runs shows as a
  // wrong count and not as a hang. It returns the actual count, so one that has already run twice
  // is caught as well.
  const auto wait_sent = [&](int n) {
    for (int i = 0; i < 500 && sent.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return sent.load();
  };
  {
    tcp::socket s = server.connect();
    beast::flat_buffer buf;
    asio::write(s, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: h\r\n\r\n")));
    // Gives the handler time to return and the server time to start writing; the count must still
    // be 0, because the client has read nothing yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sent.load(), 0) << "ran while the answer was still being written";
    EXPECT_EQ(read_response(s, buf).body().size(), big.size());
    EXPECT_EQ(wait_sent(1), 1);
  }
  {
    tcp::socket s = server.connect();
    asio::write(s, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: h\r\n\r\n")));
    // Lets the server begin its answer, so that unread bytes are waiting when the socket closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Unread bytes make the close a reset: the write fails.
    s.close();
    // The count runs on from the first block: 1 for the delivered answer and 1 for the broken one.
    EXPECT_EQ(wait_sent(2), 2);
  }
}

TEST(Server, MalformedRequestsAreRefusedAndClosed) {
  LiveServer server([](Request r) { return echo_request(std::move(r)); });
  struct BadCase {
    std::string bytes;
    unsigned status;
  };
  // The 70000-byte header field must give 431 and not the general 400. In the last case "zz" is
  // not a hexadecimal chunk size, so the error only comes up after a valid head.
  const BadCase cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", 400},
      {"GET /a HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      // The head is fine; the body's chunk size is not.
      {"POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A refusal ends its connection, so each case needs a new one.
    tcp::socket s = server.connect();
    boost::system::error_code ec;
    // The error code keeps the write from throwing: the server may refuse and close before it has
    // taken all the bytes, and its answer is still to be read.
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
  // The two answers prove that the server has accepted a and b before c connects, so it is c that
  // meets the full cap.
  EXPECT_EQ(ask(a, abuf).result_int(), 200u);
  EXPECT_EQ(ask(b, bbuf).result_int(), 200u);
  // The listener and the accepted connections are close-on-exec.
  EXPECT_THAT(test::inheritable_sockets(server.port(), test::SocketEnd::local), ::testing::IsEmpty());

  // Beyond the total cap a client still gets an HTTP answer, 503, whereas beyond the share of one
  // address the connection is closed unanswered.
  tcp::socket c = server.connect();
  beast::flat_buffer cbuf;
  auto refused = ask(c, cbuf);
  EXPECT_EQ(refused.result_int(), 503u);
  EXPECT_EQ(refused["x-content-type-options"], "nosniff");
  EXPECT_FALSE(refused.keep_alive());

  // The refusal of c must leave the two held connections usable for further requests.
  EXPECT_EQ(ask(a, abuf).result_int(), 200u);
  EXPECT_EQ(ask(b, bbuf).result_int(), 200u);

  // A closed connection gives its place to a new one once the server has seen it go.
  a.close();
  unsigned status = 0;
  // Until the server has noticed that a is gone, a probe may still get 503. Each round therefore
  // asks on a fresh connection, which closes at the end of the round, and stops at the first 200.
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
  // Neither head completes the part under test: the first lacks the blank line that ends a header,
  // the second promises 100000 body bytes. At one byte per round, 1200 rounds send far less than
  // that, so the request cannot finish by itself.
  const Case cases[] = {
      {"header", ServeOptions{.first_request_timeout = 1h, .idle_timeout = 1h, .header_timeout = 300ms, .body_timeout = 1h},
       "POST /a HTTP/1.1\r\nHost: h\r\n", "X-A: b\r\n"},
      {"body", ServeOptions{.first_request_timeout = 1h, .idle_timeout = 1h, .header_timeout = 1h, .body_timeout = 300ms},
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveServer server([](Request r) { return echo_request(std::move(r)); }, c.options);
    tcp::socket s = server.connect();
    asio::write(s, asio::buffer(c.head));
    // With a blocking socket the read in the loop would wait for the server, and the trickle would
    // stop after one piece.
    s.non_blocking(true);
    // Pieces go out about every 50 ms against a limit of 300 ms. A timer restarted by each piece
    // would never fire, and the loop would end with `closed` still false.
    bool closed = false;
    // Up to a minute of trickling, far beyond the limit under test.
    for (int i = 0; i < 1200 && !closed; ++i) {
      boost::system::error_code ec;
      asio::write(s, asio::buffer(c.trickle), ec);
      char byte;
      // This read overwrites the write's error code, so it alone decides. A byte of an answer
      // counts as still open; the end of stream or reset after it ends the loop.
      s.read_some(asio::buffer(&byte, 1), ec);
      closed = ec && ec != asio::error::would_block;
      if (!closed) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(closed);
  }
}

// Whether the server has ended `s` (end of stream or reset), without waiting.
bool closed_by_server(tcp::socket& s) {
  // The probe reads one byte: would_block means open and silent. A byte that does arrive counts as
  // open and is lost, so use this only on connections where no answer is due.
  s.non_blocking(true);
  char byte;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&byte, 1), ec);
  // Back to blocking mode, since served() may use the same socket next and has to wait for its
  // answer.
  s.non_blocking(false);
  return ec && ec != asio::error::would_block;
}

// Whether a request on `s` is answered 200; false when the server closed it instead.
bool served(tcp::socket& s) {
  boost::system::error_code ec;
  // Writing to a connection the peer has closed can still succeed, so a good write proves nothing;
  // the read below settles it.
  asio::write(s, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: h\r\n\r\n")), ec);
  if (ec) return false;
  // The buffer ends with this call, which loses nothing as long as a single request is outstanding
  // and its answer is read whole.
  beast::flat_buffer buf;
  beast_http::response<beast_http::string_body> r;
  beast_http::read(s, buf, r, ec);
  return !ec && r.result_int() == 200;
}

// Raises this process's descriptor limit to at least `needed`, within the hard limit.
bool allow_descriptors(rlim_t needed) {
  // Only the soft limit changes, and it stays raised for the rest of the process. With a soft
  // limit of 1024 and 5000 needed, a hard limit of 8192 lets the soft one become 5000, while a
  // hard limit of 4096 makes this return false and leaves both as they were.
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return false;
  if (l.rlim_cur >= needed) return true;
  if (l.rlim_max != RLIM_INFINITY && l.rlim_max < needed) return false;
  l.rlim_cur = needed;
  return ::setrlimit(RLIMIT_NOFILE, &l) == 0;
}

// More silent connections from one host than the whole server holds: the host keeps exactly
// its share open, everything beyond is closed at accept, and another client is still served.
TEST(Server, OneAddressHoldsOnlyItsShareWhileOthersAreServed) {
  using namespace std::chrono_literals;
  // Above the cap of the whole server, as the assertion below checks at compile time: without a
  // share per address, this one host could take every place.
  constexpr std::size_t kFlood = 4200;
  static_assert(kFlood > kDefaultMaxConnections);
  // Client and server run in this one process, so each connection in the share costs two
  // descriptors and each flood socket at least one; 1024 are left for everything else.
  ASSERT_TRUE(allow_descriptors(kFlood + kDefaultMaxConnectionsPerAddress + 1024));
  // Silent connections are not timed out during the test: only the share protects the others.
  LiveServer server([](Request r) { return echo_request(std::move(r)); },
                    ServeOptions{.first_request_timeout = 1h, .idle_timeout = 1h});
  std::vector<tcp::socket> flood;
  flood.reserve(kFlood);
  // Connecting succeeds beyond the share too, because the server accepts a connection before it
  // closes it. The closed ones can only be found by probing later.
  for (std::size_t i = 0; i < kFlood; ++i) flood.push_back(server.connect_from("127.0.0.2"));

  // Asked from another address while the flood sockets are still held: each of the 20 connections
  // must be accepted and answered within a second.
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    tcp::socket s = server.connect();
    EXPECT_TRUE(served(s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }

  // Closes arrive over time, so the sockets are swept up to 300 times, and the flag keeps each
  // from being counted twice. A sweep always goes through all sockets, so it can also find more
  // closes than expected.
  std::vector<bool> closed(kFlood, false);
  std::size_t closed_count = 0;
  const std::size_t expected_closed = kFlood - kDefaultMaxConnectionsPerAddress;
  for (int round = 0; round < 300 && closed_count < expected_closed; ++round) {
    for (std::size_t i = 0; i < kFlood; ++i) {
      if (closed[i] || !closed_by_server(flood[i])) continue;
      closed[i] = true;
      ++closed_count;
    }
    if (closed_count < expected_closed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(closed_count, expected_closed);
  // The share stays open and is served.
  std::size_t open_served = 0;
  // A close that came after the last sweep shows up here, since that connection is not marked
  // closed but no longer answers.
  for (std::size_t i = 0; i < kFlood; ++i)
    if (!closed[i] && served(flood[i])) ++open_served;
  EXPECT_EQ(open_served, kDefaultMaxConnectionsPerAddress);
}

// However a connection ends, its place goes back exactly once: afterwards the address gets
// exactly its share again, and one connection more is closed unanswered.
TEST(Server, AnEndedConnectionGivesItsPlaceBackOnce) {
  using namespace std::chrono_literals;
  constexpr std::size_t kShare = 2;
  const ServeOptions keep{.max_connections_per_address = kShare, .first_request_timeout = 1h, .idle_timeout = 1h};
  // Differs from `keep` in one limit, for the case in which the server ends a connection that
  // never sent anything.
  ServeOptions short_first = keep;
  short_first.first_request_timeout = 500ms;
  // Builds an action that sends `bytes`, reads the one answer and checks that it announces the
  // close. The action keeps the pointer and not a copy, so the text must outlive it, as string
  // literals do.
  auto send = [](const char* bytes) {
    return [bytes](tcp::socket& s) {
      asio::write(s, asio::buffer(std::string(bytes)));
      beast::flat_buffer buf;
      beast_http::response<beast_http::string_body> r;
      beast_http::read(s, buf, r);
      EXPECT_FALSE(r.keep_alive());
    };
  };
  struct Case {
    const char* name;
    ServeOptions options;
    std::function<void(tcp::socket&)> end;
  };
  const Case cases[] = {
      {"client closes before its first request", keep, [](tcp::socket& s) { s.close(); }},
      {"client resets", keep,
       [](tcp::socket& s) {
         // Lingering for zero seconds turns the close into a reset instead of an orderly end of
         // stream.
         s.set_option(asio::socket_base::linger(true, 0));
         s.close();
       }},
      {"client closes after an answer", keep,
       [](tcp::socket& s) {
         EXPECT_TRUE(served(s));
         s.close();
       }},
      {"first request never comes", short_first,
       [](tcp::socket& s) {
         bool closed = false;
         // Waits up to 10 seconds (200 times 50 ms) for a limit of 500 ms.
         for (int i = 0; i < 200 && !closed; ++i) {
           closed = closed_by_server(s);
           if (!closed) std::this_thread::sleep_for(50ms);
         }
         EXPECT_TRUE(closed);
       }},
      {"server closes after answering", keep, send("GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")},
      {"malformed request refused", keep, send("NOT HTTP AT ALL\r\n\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveServer server([](Request r) { return echo_request(std::move(r)); }, c.options);
    std::vector<tcp::socket> first;
    // These silent connections fill the share before `beyond` connects, which makes that one the
    // connection too many.
    for (std::size_t i = 0; i < kShare; ++i) first.push_back(server.connect_from("127.0.0.2"));
    tcp::socket beyond = server.connect_from("127.0.0.2");
    EXPECT_FALSE(served(beyond));
    // Another address has its own share.
    tcp::socket other = server.connect_from("127.0.0.3");
    EXPECT_TRUE(served(other));
    // All places of the share end in the same way, so a way of ending that keeps its place leaves
    // too few for the loop below.
    for (auto& s : first) c.end(s);

    // The server sees the ended connections go a moment later.
    std::vector<tcp::socket> again;
    // A served connection moves into `again` and goes on holding its place. One that is refused
    // closes at the end of its round, and the next round tries anew.
    for (int i = 0; i < 500 && again.size() < kShare; ++i) {
      tcp::socket s = server.connect_from("127.0.0.2");
      if (served(s)) again.push_back(std::move(s));
      else std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(again.size(), kShare);
    // The two connections in `again` fill the share of 2. A third would be served only if the
    // server counted too few open ones, as it would after taking a place back twice.
    tcp::socket one_more = server.connect_from("127.0.0.2");
    EXPECT_FALSE(served(one_more));
  }
}

// The first request's line and header must arrive within the first-request time, counted
// from accept however steadily bytes trickle in; a keep-alive connection that has been
// answered waits under the idle time instead.
TEST(Server, FirstRequestTimeoutSparesAnsweredConnections) {
  using namespace std::chrono_literals;
  // With header and idle time at an hour, only the first-request time can close the silent and the
  // trickling connection.
  LiveServer server([](Request r) { return echo_request(std::move(r)); },
                    ServeOptions{.first_request_timeout = 300ms, .idle_timeout = 1h, .header_timeout = 1h});
  tcp::socket answered = server.connect();
  tcp::socket silent = server.connect();
  tcp::socket trickling = server.connect();
  // This first answer moves the connection from the first-request time to the idle time, so it has
  // to come before the 300 ms are over.
  ASSERT_TRUE(served(answered));
  asio::write(trickling, asio::buffer(std::string("GET /a HTTP/1.1\r\nHost: h\r\n")));
  bool silent_closed = false, trickling_closed = false;
  for (int i = 0; i < 200 && !(silent_closed && trickling_closed); ++i) {
    boost::system::error_code ec;
    // The blank line that ends the header is never sent, so the request stays incomplete. The
    // write's error is dropped because closed_by_server decides.
    if (!trickling_closed) asio::write(trickling, asio::buffer(std::string("X-A: b\r\n")), ec);
    silent_closed = silent_closed || closed_by_server(silent);
    trickling_closed = trickling_closed || closed_by_server(trickling);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(silent_closed);
  EXPECT_TRUE(trickling_closed);
  // The other two lasted about 300 ms or more, and this adds as much again: the answered
  // connection is now at least twice as old as the limit that closed them.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(served(answered));
}

TEST(Server, BodyLimit) {
  LiveServer server([](Request r) { return echo_request(std::move(r)); });
  struct LimitCase {
    std::size_t size;
    bool chunked;
    unsigned status;
  };
  // The limit itself is still accepted and one byte more is refused. Both sizes are also sent
  // chunked, where no Content-Length tells the size in advance.
  for (auto c : {LimitCase{kBodyLimit, false, 200}, LimitCase{kBodyLimit + 1, false, 413}, LimitCase{kBodyLimit + 1, true, 413},
                 LimitCase{kBodyLimit, true, 200}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    tcp::socket s = server.connect();
    std::string head = "POST /up HTTP/1.1\r\nHost: h\r\n";
    std::string body(c.size, 'x');
    std::string msg;
    if (c.chunked) {
      char len[32];
      // Chunk sizes are hexadecimal: 4096 bytes are announced as "1000". The whole body goes out
      // as one chunk, and the "0" chunk ends it.
      std::snprintf(len, sizeof len, "%zx", body.size());
      msg = head + "Transfer-Encoding: chunked\r\n\r\n" + len + "\r\n" + body + "\r\n0\r\n\r\n";
    } else {
      msg = head + "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + body;
    }
    boost::system::error_code ec;
    // Writing on a second thread lets the client read while it sends: the server may answer 413
    // before taking the whole body. `msg` and `ec` are declared earlier than the thread, which
    // joins when destroyed, so they outlive it.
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
  // The body is held back until the interim answer has been read, so a server that waited for the
  // body first would leave both sides waiting.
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
  // The client gets a correlation id and nothing of the cause; "disk on fire" may appear only in
  // the log event checked below. The pattern has to match the whole body.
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
  // No port at all, a port that is not a number, and one above 65535: each must be reported as
  // Error.
  for (auto bad : {"8080", "127.0.0.1:http", "127.0.0.1:70000"}) EXPECT_THROW(test::run(ioc, bind_listener(bad)), Error) << bad;
}

TEST(Dashboard, LogsBeforeBindingAndNamesTheAddressOnFailure) {
  asio::io_context ioc;
  // Stays open for the whole test, so the dashboard's own bind to this port has to fail.
  auto taken = test::run(ioc, bind_listener("127.0.0.1:0"));
  bootstrap::ServerConfig cfg;
  cfg.addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  cfg.enable_webui = false;
  logging::Capture capture;
  try {
    test::run(run_dashboard(cfg, Router()));
    ADD_FAILURE() << "served on an address in use";
  } catch (const Error& e) {
    // The chain starts with the context that names the address, and the cause follows, hence at
    // least two entries.
    ASSERT_GE(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[0], "binding dashboard address " + cfg.addr);
  }
  // The event exists although the bind failed, which proves that it is logged first. enable_rest
  // is not set above, so its "true" is the default.
  auto events = capture.find("dashboard listening");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "corvantis_agent");
  EXPECT_EQ(events[0].field("addr").value_or(""), cfg.addr);
  EXPECT_EQ(events[0].field("enable_rest").value_or(""), "true");
  EXPECT_EQ(events[0].field("enable_webui").value_or(""), "false");
}

}  // namespace server_test
}  // namespace corvantis::http

namespace corvantis::http {
namespace server_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns the command's standard output in lower case, so expected texts must be lower case too.
// The result is empty when the command cannot be started. The exit status is not reported, so a
// failed curl shows as missing text.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

TEST(Dashboard, CurlReachesTheAssembledApplication) {
  unsigned short port = 0;
  {
    // Port 0 makes the system pick a free port; the listener is gone at the end of this block, so
    // the dashboard can bind the same number.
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
  // Written by the runner thread, so it may be read only after the join at the end.
  std::exception_ptr failure;
  asio::co_spawn(ioc, run_dashboard(cfg, assemble_app(api, true)), [&](std::exception_ptr e) { failure = e; });
  std::thread runner([&] { ioc.run(); });
  // The -i option prints status line and headers ahead of the body, which lets one text be checked
  // for all three.
  const std::string base = "curl -s -i --max-time 5 http://" + cfg.addr;
  // Serving starts asynchronously; wait until the address accepts.
  for (int i = 0; i < 200; ++i) {
    // The probe connects and closes without sending a request. After 200 failed tries the test
    // goes on, and the curl checks then fail.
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

  // The route has only a GET, yet the POST gets 403 and not a method error: the cross-site check
  // comes before the method is matched.
  std::string cross = shell(base + "/api/ping -X POST -H 'Cookie: s=1'");
  EXPECT_THAT(cross, StartsWith("http/1.1 403 forbidden"));
  EXPECT_THAT(cross, ::testing::EndsWith("cross-site request rejected"));

  std::string head = shell(base + "/api/ping -I");
  EXPECT_THAT(head, StartsWith("http/1.1 200 ok"));
  // HEAD is answered from the GET route with the length of {"ok":true}, 11 bytes.
  EXPECT_THAT(head, HasSubstr("content-length: 11"));

  // Paths outside the API reach the web UI of this build (a 500 when it was built without).
  std::string page = shell(base + "/devices/42");
  EXPECT_THAT(page, StartsWith(web_ui_assets().empty() ? "http/1.1 500" : "http/1.1 200"));
  EXPECT_THAT(page, HasSubstr("strict-transport-security: max-age=31536000; includesubdomains"));

  // The dashboard would go on serving, so the context is stopped instead of running dry. `failure`
  // then stays null unless run_dashboard ended with an error before.
  ioc.stop();
  runner.join();
  EXPECT_FALSE(failure);
}

}  // namespace server_test
}  // namespace corvantis::http
