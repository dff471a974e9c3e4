// The session against the protocol test fixture: handshake and authentication, binding,
// paging, errors, multiplexing of concurrent requests, reconnection and re-preparation.
#include "cql/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "cql/test_fixture_server.hpp"
#include "logging/capture.hpp"

namespace corvantis::cql {
namespace session_test {

namespace asio = boost::asio;
using asio::awaitable;
using testing::FixtureReply;
using testing::FixtureServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs a Session over real sockets against a server on the same four-thread pool, then checks what
// that server recorded. A test may first set a password or a handler, then creates a session and
// drives its coroutines from the test thread through run(), and finally compares server.requests()
// with what should have been sent. The server takes its executor from the pool, so the pool must
// be declared first. Teardown stops and joins the threads before the members go.
class SessionTest : public ::testing::Test {
 protected:
  asio::thread_pool pool{4};
  FixtureServer server{pool.get_executor()};

  std::shared_ptr<Session> session(std::optional<Credentials> credentials = std::nullopt,
                                   std::chrono::milliseconds request_timeout = std::chrono::seconds(5)) {
    SessionOptions o;
    o.contact_point = server.contact_point();
    o.credentials = std::move(credentials);
    o.request_timeout = request_timeout;
    return Session::create(pool.get_executor(), std::move(o));
  }

  template <class T>
  T run(awaitable<T> a) {
    // Blocks the test thread until the coroutine ends. The future rethrows whatever the coroutine
    // threw, which lets the tests put try or EXPECT_THROW around run().
    return asio::co_spawn(pool, std::move(a), asio::use_future).get();
  }
  void run(awaitable<void> a) { asio::co_spawn(pool, std::move(a), asio::use_future).get(); }

  ~SessionTest() override {
    // This merely posts the closes to the strands. The join has to happen within this body:
    // members are destroyed after it, and no pool thread may still be using them by then.
    server.drop_connections();
    pool.stop();
    pool.join();
  }
};

// Joins the messages of the whole chain, so a substring check finds a cause wherever it sits: "a"
// and "b" give "a | b | ".
std::string error_chain(const corvantis::Error& e) {
  std::string out;
  for (const auto& m : e.chain()) out += m + " | ";
  return out;
}

TEST_F(SessionTest, HandshakeWithoutAuthenticationSendsStartupOnly) {
  // Credentials are supplied although the server has no password set, so it answers STARTUP with
  // READY; the single recorded request shows that they are not sent unasked.
  auto s = session(Credentials{"user", "secret"});
  run(s->connect());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].opcode, Opcode::Startup);
  EXPECT_EQ(requests[0].startup_options,
            (std::vector<std::pair<std::string, std::string>>{{"CQL_VERSION", "3.0.0"}}));
}

TEST_F(SessionTest, PasswordAuthentication) {
  server.require_password("cassandra", "s3cret");

  auto good = session(Credentials{"cassandra", "s3cret"});
  run(good->connect());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].opcode, Opcode::AuthResponse);
  // The length is given because the token contains NUL bytes, at which a plain C string would end:
  // 1 + 9 + 1 + 6 = 17 for NUL, user name, NUL, password.
  EXPECT_EQ(requests[1].auth_token, std::string("\0cassandra\0s3cret", 17));

  try {
    run(session(Credentials{"cassandra", "wrong"})->connect());
    FAIL() << "wrong password accepted";
  } catch (const corvantis::Error& e) {
    EXPECT_THAT(error_chain(e), HasSubstr("Provided username and/or password are incorrect"));
    EXPECT_THAT(error_chain(e), HasSubstr("connecting to Cassandra at " + server.contact_point()));
    // The rejected password is itself the word looked for: it must not leak into the error text.
    EXPECT_THAT(error_chain(e), ::testing::Not(HasSubstr("wrong")));
  }

  try {
    run(session()->connect());
    FAIL() << "connected without credentials";
  } catch (const corvantis::Error& e) {
    EXPECT_THAT(error_chain(e), HasSubstr("requires authentication"));
  }
}

TEST_F(SessionTest, QueryBindsValuesConsistencyAndInList) {
  auto s = session();
  const auto uuid = boost::uuids::uuid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  run(s->query("SELECT * FROM alerts WHERE id IN ? AND level = ?",
               {Value(List{{Value(uuid), Value(uuid)}}), Value("critical")},
               QueryOptions{Consistency::Quorum}));
  const auto requests = server.requests();
  const auto& q = requests.back();
  EXPECT_EQ(q.opcode, Opcode::Query);
  EXPECT_EQ(q.statement, "SELECT * FROM alerts WHERE id IN ? AND level = ?");
  EXPECT_EQ(q.consistency, Consistency::Quorum);
  EXPECT_EQ(q.query_flags, kQueryValues);
  ASSERT_EQ(q.values.size(), 2u);
  // The list is one bound value for the marker after IN. It is encoded as a four-byte count, then
  // each element with its four-byte length: 4 + 2 * (4 + 16) = 44 bytes.
  EXPECT_EQ(q.values[0]->size(), 4u + 2 * (4 + 16));
  EXPECT_EQ(*q.values[1], (std::vector<std::uint8_t>{'c', 'r', 'i', 't', 'i', 'c', 'a', 'l'}));
  EXPECT_FALSE(q.page_size);
}

TEST_F(SessionTest, RowsAndPagingState) {
  const DataType text{TypeId::Varchar, {}, {}};
  server.set_handler([&](const testing::RecordedRequest& r) -> std::optional<FixtureReply> {
    // Acts as a two-page table: no paging state gives a, b and the state "next"; "next" gives c
    // and no further state, which ends the paging. Another state is an error, so a mangled one
    // would make the test fail.
    if (!r.paging_state) return FixtureReply::rows({{"name", text}}, {{Value("a")}, {Value("b")}}, "next");
    if (*r.paging_state == "next") return FixtureReply::rows({{"name", text}}, {{Value("c")}});
    return FixtureReply::error(0x2200, "bad paging state");
  });
  auto s = session();
  const auto all = run(s->query_all("SELECT name FROM t", {}, QueryOptions{Consistency::One, 2, {}}));
  ASSERT_EQ(all.rows.size(), 3u);
  EXPECT_EQ(all.at(2, "name").as_text(), "c");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);  // STARTUP and two pages
  EXPECT_EQ(requests[1].page_size, 2);
  EXPECT_EQ(requests[1].query_flags, kQueryPageSize);
  EXPECT_EQ(requests[2].paging_state, "next");
  EXPECT_EQ(requests[2].query_flags, kQueryPageSize | kQueryPagingState);
}

TEST_F(SessionTest, ServerErrorCarriesMessageAndSessionStaysUsable) {
  server.set_handler([](const testing::RecordedRequest& r) -> std::optional<FixtureReply> {
    if (r.statement == "BAD") return FixtureReply::error(0x2000, "line 1:0 no viable alternative");
    return std::nullopt;
  });
  auto s = session();
  try {
    run(s->query("BAD"));
    FAIL();
  } catch (const ServerError& e) {
    EXPECT_EQ(e.code(), 0x2000);
    EXPECT_THAT(e.message(), HasSubstr("line 1:0 no viable alternative"));
  }
  // An error reply concerns one request: the same connection goes on serving, so the accepted
  // count stays at 1.
  EXPECT_TRUE(std::holds_alternative<Void>(run(s->query("GOOD"))));
  EXPECT_EQ(server.connections_accepted(), 1);
}

// Many tasks share one connection; answers come back in another order than the requests, and
// each must reach the task that asked.
TEST_F(SessionTest, ConcurrentRequestsAreMatchedByStreamId) {
  const DataType text{TypeId::Varchar, {}, {}};
  server.set_handler([&](const testing::RecordedRequest& r) -> std::optional<FixtureReply> {
    auto reply = FixtureReply::rows({{"echo", text}}, {{Value(r.statement)}});
    const int n = std::stoi(r.statement.substr(2));
    // Delays run from 0 to 22 ms, out of step with the order of sending: request 3 waits 21 ms,
    // request 4 waits 28 % 23 = 5 ms, so 4 tends to be answered before 3.
    reply.delay = std::chrono::milliseconds((n * 7) % 23);
    return reply;
  });
  auto s = session();
  constexpr int kRequests = 200;
  std::vector<std::future<Result>> futures;
  for (int i = 0; i < kRequests; ++i) {
    // All requests are started before a result is awaited; waiting inside this loop would leave
    // one in flight at a time, and answers could not change places.
    futures.push_back(asio::co_spawn(pool, s->query("q " + std::to_string(i)), asio::use_future));
  }
  for (int i = 0; i < kRequests; ++i) {
    const auto result = futures[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(std::get<Rows>(result).at(0, "echo").as_text(), "q " + std::to_string(i));
  }
  EXPECT_EQ(server.connections_accepted(), 1);
  std::set<std::int16_t> streams;
  for (const auto& r : server.requests()) streams.insert(r.stream);
  EXPECT_GT(streams.size(), 1u);
}

TEST_F(SessionTest, ReconnectsAfterTheConnectionBreaksAndRestoresTheKeyspace) {
  logging::Capture capture;
  auto s = session();
  // No connect() call is needed: the session connects on its first request, here as connection 1,
  // and has to remember the keyspace for the next connection.
  run(s->use_keyspace("corvantis"));
  server.drop_connections();
  // The broken connection may be noticed by the request itself; the next one must work.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      run(s->query("SELECT 1"));
      break;
    } catch (const corvantis::Error&) {
      ASSERT_EQ(attempt, 0);
    }
  }
  EXPECT_EQ(server.connections_accepted(), 2);
  std::vector<std::string> second;
  for (const auto& r : server.requests()) {
    // Connections are numbered from 1, so 2 is the one opened after the drop. A SELECT that
    // perished on the first connection is thereby left out.
    if (r.connection == 2 && r.opcode == Opcode::Query) second.push_back(r.statement);
  }
  EXPECT_THAT(second, ElementsAre("USE corvantis", "SELECT 1"));
  const auto lost = capture.find("Cassandra connection lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, logging::Level::Warn);
  EXPECT_EQ(lost[0].field("peer"), server.contact_point());
}

TEST_F(SessionTest, AConnectionLostMidRequestFailsThatRequest) {
  server.set_handler([](const testing::RecordedRequest& r) -> std::optional<FixtureReply> {
    if (r.statement == "HANG UP") return FixtureReply::hang_up();
    return std::nullopt;
  });
  auto s = session();
  try {
    // The server has read the request when it closes the socket, so the statement might have been
    // carried out; the test expects an error and not a silent resend.
    run(s->query("HANG UP"));
    FAIL();
  } catch (const corvantis::Error& e) {
    EXPECT_THAT(error_chain(e), HasSubstr("lost"));
  }
  EXPECT_TRUE(std::holds_alternative<Void>(run(s->query("AFTER"))));
}

TEST_F(SessionTest, ARequestWithoutAnswerTimesOutAndItsStreamIsNotReused) {
  const DataType text{TypeId::Varchar, {}, {}};
  server.set_handler([&](const testing::RecordedRequest& r) -> std::optional<FixtureReply> {
    auto reply = FixtureReply::rows({{"echo", text}}, {{Value(r.statement)}});
    if (r.statement == "SLOW") reply.delay = std::chrono::seconds(3);
    return reply;
  });
  // The limit is the subject for SLOW only; FAST and AFTER are answered at once and get the
  // same two seconds, ample on a loaded machine.
  auto s = session(std::nullopt, std::chrono::seconds(2));
  const auto slow_sent = std::chrono::steady_clock::now();
  // Times out at about 2 s while the server holds the answer until 3 s. FAST is sent inside that
  // gap, and a session that gave it SLOW's stream id could be handed the late SLOW row.
  EXPECT_THROW(run(s->query("SLOW")), corvantis::Error);
  // Asked while the late answer to SLOW is still on its way: it must not be taken for ours.
  const auto fast = run(s->query("FAST"));
  EXPECT_EQ(std::get<Rows>(fast).at(0, "echo").as_text(), "FAST");
  // Measured from the sending of SLOW, 3.5 s lies past the 3 s delay, so AFTER checks that the
  // late answer did not upset the connection.
  std::this_thread::sleep_until(slow_sent + std::chrono::milliseconds(3500));
  const auto after = run(s->query("AFTER"));
  EXPECT_EQ(std::get<Rows>(after).at(0, "echo").as_text(), "AFTER");
}

TEST_F(SessionTest, PreparedStatementsArePreparedAgainWhenTheServerForgetsThem) {
  auto s = session();
  auto p = run(s->prepare("INSERT INTO t (a) VALUES (?)"));
  run(s->execute(p, {Value(std::int64_t{1})}, QueryOptions{Consistency::One}));
  // The counter behind the ids is not reset, so preparing again yields prepared-2, and the last
  // EXECUTE has to carry the new id.
  server.forget_prepared();
  run(s->execute(p, {Value(std::int64_t{2})}, QueryOptions{Consistency::One}));

  std::vector<std::pair<Opcode, std::string>> seen;
  for (const auto& r : server.requests()) {
    if (r.opcode != Opcode::Startup) seen.emplace_back(r.opcode, r.prepared_id);
  }
  // The second EXECUTE is refused as unprepared, prepared again and sent once more.
  EXPECT_THAT(seen, ElementsAre(std::pair{Opcode::Prepare, std::string()},
                                std::pair{Opcode::Execute, std::string("prepared-1")},
                                std::pair{Opcode::Execute, std::string("prepared-1")},
                                std::pair{Opcode::Prepare, std::string()},
                                std::pair{Opcode::Execute, std::string("prepared-2")}));
  // A bigint is sent big-endian, so its last byte shows the value: the resent EXECUTE must bind 2,
  // not the 1 of the first call.
  EXPECT_EQ(server.requests().back().values.at(0)->back(), 2);
}

TEST_F(SessionTest, KeyspaceNamesAreValidatedBeforeAnythingIsSent) {
  // A name ends up as text in a USE statement, so the rule is strict: 48 characters pass and 49 do
  // not, and blanks, quotes, hyphens, non-ASCII letters and the empty name are refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"corvantis", true},
      {"Corvantis_01", true},
      {std::string(48, 'k'), true},
      {std::string(49, 'k'), false},
      {"", false},
      {"ks; DROP KEYSPACE x", false},
      {"\"quoted\"", false},
      {"ks-1", false},
      {"kéy", false},
  };
  for (const auto& [name, valid] : cases) {
    EXPECT_EQ(is_valid_keyspace_name(name), valid) << name;
  }
  auto s = session();
  EXPECT_THROW(run(s->use_keyspace("ks; DROP KEYSPACE x")), corvantis::Error);
  // Not even a STARTUP is recorded: the check comes before the handshake.
  EXPECT_TRUE(server.requests().empty());
}

TEST(SessionConnect, UnreachableServerFailsWithTheContactPoint) {
  asio::thread_pool pool{1};
  // A port nothing listens on: bind one, note it, close it.
  std::uint16_t port;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block, so
    // a connect to that port is then refused.
    asio::ip::tcp::acceptor a(pool, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto s = Session::create(pool.get_executor(),
                           SessionOptions{"127.0.0.1:" + std::to_string(port), std::nullopt});
  try {
    asio::co_spawn(pool, s->connect(), asio::use_future).get();
    FAIL();
  } catch (const corvantis::Error& e) {
    EXPECT_EQ(e.message(), "connecting to Cassandra at 127.0.0.1:" + std::to_string(port));
  }
  pool.join();
}

}  // namespace session_test
}  // namespace corvantis::cql
