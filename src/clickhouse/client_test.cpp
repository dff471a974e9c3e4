// The ClickHouse client, schema and log store against the recording HTTP fixture: exact
// statements, RowBinary bodies, credential headers and the server's error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "clickhouse/client.hpp"
#include "clickhouse/log_store.hpp"
#include "clickhouse/row_binary.hpp"
#include "clickhouse/schema.hpp"
#include "clickhouse/test_fixture_http_server.hpp"

namespace corvantis::clickhouse {
namespace client_test {

namespace asio = boost::asio;
using bootstrap::DatabaseConnConfig;
using bootstrap::DbKind;
using testing::HttpFixtureReply;
using testing::RecordedHttpRequest;
using ::testing::HasSubstr;

// Fixture for the tests that need a server: the pool's threads run the server and every client
// coroutine, while the test thread only waits for results. The pool is declared first because the
// server and the transport are built from its executor.
class ClickHouseTest : public ::testing::Test {
 protected:
  asio::thread_pool pool{2};
  testing::HttpFixtureServer server{pool.get_executor()};
  // One transport serves all clients of a test, so a connection kept by one statement is there for
  // the next, even through another Client. The five-second limit turns a lost answer into a
  // failure instead of a hang.
  std::shared_ptr<http::HttpClient> transport =
      std::make_shared<http::HttpClient>(pool.get_executor(), http::ClientOptions{.timeout = std::chrono::seconds(5)});

  // Passes the values on exactly as given, empty strings included, so that dropping empty ones is
  // left to the Client and can be tested there.
  std::shared_ptr<Client> client(std::optional<std::string> database = std::nullopt,
                                 std::optional<std::string> user = std::nullopt,
                                 std::optional<std::string> password = std::nullopt) {
    std::optional<Secret> key;
    if (password) key = Secret(*password);
    return std::make_shared<Client>(ClientOptions{server.url(), database, user, key}, transport);
  }

  // Runs the coroutine on the pool and blocks until it ends; get() rethrows what the coroutine
  // threw, which is how the tests below catch corvantis::Error. Call it from the test thread,
  // since on a pool thread it would block one of the two threads the work needs.
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(pool, std::move(a), asio::use_future).get();
  }
  void run(asio::awaitable<void> a) { asio::co_spawn(pool, std::move(a), asio::use_future).get(); }

  // This body runs before the members are destroyed, so no pool thread is still using the server
  // or the transport when they go. stop() comes before join() so that join() does not wait for
  // work that is still pending.
  ~ClickHouseTest() override {
    pool.stop();
    pool.join();
  }
};

// Values picked to exercise the encoding: nanoseconds finer than the column's microseconds, and a
// field value with quotes and a newline that must be escaped in the JSON text.
logging::LogEntry entry() {
  using namespace std::chrono;
  logging::LogEntry e;
  e.timestamp = system_clock::time_point{sys_days{2024y / 1 / 2} + 3h + 4min + 5s +
                                         nanoseconds(123'456'789)};
  e.level = "WARN";
  e.target = "corvantis_snmp::client";
  e.message = "poll failed";
  e.fields = {{"device_id", "7"}, {"error", "timeout \"x\"\n"}};
  return e;
}

// RowBinary has no separators, so the body is compared byte by byte: eight little-endian bytes of
// timestamp, then four texts, each behind its length. The timestamp's last three digits, 789 ns,
// are cut off rather than rounded up to 123457 µs.
TEST_F(ClickHouseTest, AppendSendsOneRowBinaryInsert) {
  ClickHouseLogStore store(client());
  run(store.append(entry()));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.query_param("query"),
            "INSERT INTO logs (`ts`,`level`,`target`,`message`,`fields`) FORMAT RowBinary");
  const std::string fields = R"({"device_id":"7","error":"timeout \"x\"\n"})";
  // The explicit length keeps the trailing zero byte, at which a plain C string would end.
  std::string expected("\x80\xb5\x4f\xc0\xed\x0d\x06\x00", 8);  // 1704164645123456 µs
  expected += "\x04" "WARN";
  // The literal is split because the "c" after it is a hex digit and would otherwise be read as
  // part of the escape.
  expected += "\x16" "corvantis_snmp::client";
  expected += "\x0b" "poll failed";
  // A single length byte is enough here: the JSON text is 43 bytes long, and lengths below 128
  // take one byte.
  expected += static_cast<char>(fields.size());
  expected += fields;
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
}

TEST_F(ClickHouseTest, LongTextsAndEmptyFieldsInTheRow) {
  auto e = entry();
  e.message = std::string(200, 'm');
  e.fields.clear();
  const auto row = encode_log_row(e);
  // Offset of the message's length: 8 timestamp bytes, 1 + 4 for "WARN" and 1 + 22 for the target,
  // so 36.
  const auto at = 8 + 1 + 4 + 1 + e.target.size();
  // Lengths are written seven bits at a time, low bits first, with the high bit set while more
  // follow: 200 is 72 + 1 * 128, giving 0x48 | 0x80 = 0xC8 and then 0x01.
  EXPECT_EQ(static_cast<unsigned char>(row[at]), 0xC8);  // 200 = 0xC8 0x01
  EXPECT_EQ(static_cast<unsigned char>(row[at + 1]), 0x01);
  // No fields still means an empty JSON object of length two, not an empty string.
  EXPECT_EQ(row.substr(row.size() - 3), std::string("\x02{}", 3));
}

TEST_F(ClickHouseTest, CredentialsAndDatabaseOnlyWhenSetAndNonEmpty) {
  struct Case {
    std::optional<std::string> database, user, password;
  };
  // The cases cover all values set, one set, all present but empty, and a password without a user;
  // each header must depend on its own value alone.
  const std::vector<Case> cases = {
      {"logs_db", "writer", "s3cret"},
      {std::nullopt, "writer", std::nullopt},
      {"", "", ""},
      {std::nullopt, std::nullopt, "s3cret"},
  };
  for (const auto& c : cases) {
    run(client(c.database, c.user, c.password)->execute("SELECT 1"));
    const auto r = server.requests().back();
    // Maps an empty value to an absent one, so the checks demand that the header is missing, not
    // merely blank.
    auto expect = [](const std::optional<std::string>& v) {
      return v && !v->empty() ? v : std::nullopt;
    };
    EXPECT_EQ(r.header("X-ClickHouse-Database"), expect(c.database));
    EXPECT_EQ(r.header("X-ClickHouse-User"), expect(c.user));
    EXPECT_EQ(r.header("X-ClickHouse-Key"), expect(c.password));
    EXPECT_THAT(r.target, ::testing::Not(HasSubstr("s3cret")));
    EXPECT_EQ(r.body, "SELECT 1");
  }
}

// The cutoff is rounded down to whole microseconds. The last case shows the direction: one
// nanosecond before 1970 must become 23:59:59.999999 of the day before, whereas cutting toward
// zero would give 1970-01-01 00:00:00.000000.
TEST_F(ClickHouseTest, PruneSendsTheDeletionWithSixFractionDigitsAndReportsZero) {
  using namespace std::chrono;
  ClickHouseLogStore store(client());
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {system_clock::time_point{sys_days{2024y / 3 / 5} + 7h + 8min + 9s + nanoseconds(123'456'999)},
       "2024-03-05 07:08:09.123456"},
      {system_clock::time_point{sys_days{2024y / 3 / 5}}, "2024-03-05 00:00:00.000000"},
      {system_clock::time_point{nanoseconds(-1)}, "1969-12-31 23:59:59.999999"},
  };
  for (const auto& [cutoff, text] : cases) {
    EXPECT_EQ(format_cutoff(cutoff), text);
    EXPECT_EQ(run(store.prune_before(cutoff)), 0u);
    EXPECT_EQ(server.requests().back().body, "ALTER TABLE logs DELETE WHERE ts < '" + text + "'");
  }
}

TEST_F(ClickHouseTest, RefusalsCarryTheServerText) {
  // The first reply ends in a newline that the expected error text lacks, because the client trims
  // trailing line ends and spaces.
  server.set_handler([](const RecordedHttpRequest& r) {
    if (r.body.starts_with("CREATE")) {
      return HttpFixtureReply{500, "Code: 62. DB::Exception: Syntax error: failed at position 1\n", {}};
    }
    // A failure the server reports after it already sent 200.
    return HttpFixtureReply{200, "Code: 241. DB::Exception: Memory limit exceeded",
                            {{"X-ClickHouse-Exception-Code", "241"}}};
  });
  auto c = client();
  try {
    run(ensure_log_schema(*c));
    FAIL();
  } catch (const corvantis::Error& e) {
    // The chain runs from the outermost context to the cause: first what was being attempted, then
    // the server's refusal.
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_EQ(e.chain()[0], "ensuring ClickHouse schema for the logs domain");
    EXPECT_EQ(e.chain()[1], "ClickHouse at " + server.url() +
                                " answered HTTP 500: Code: 62. DB::Exception: Syntax error: "
                                "failed at position 1");
  }
  ClickHouseLogStore store(c);
  try {
    run(store.append(entry()));
    FAIL();
  } catch (const corvantis::Error& e) {
    EXPECT_THAT(e.message(), HasSubstr("Memory limit exceeded"));
  }
}

// The server's text is UTF-8 in the error whatever the server sent, and a long one is cut at
// a character, never inside one.
TEST_F(ClickHouseTest, RefusalTextsAreUtf8AndCutBetweenCharacters) {
  // The text is 1 + 2100 * 2 = 4201 bytes. Letters start at odd offsets, so one occupies bytes
  // 4095 and 4096, and the cut has to step back from 4096 to 4095.
  const std::string cyrillic = [] {
    std::string s = "x";  // puts the 4,096-byte mark inside a two-byte letter
    for (int i = 0; i < 2100; ++i) s += "д";
    return s;
  }();
  const std::string cut_expected = [&] { return cyrillic.substr(0, 4095) + "…"; }();
  struct Case {
    const char* name;
    std::string server_text;
    std::string expected;
  };
  // In the second case 0xFF and 0xFE are replaced one by one, while the unfinished sequence 0xE2
  // 0x82 becomes a single replacement character.
  const Case cases[] = {
      {"long text cut before a split letter", cyrillic, cut_expected},
      {"bytes that are not UTF-8", "Code: 1. \xFF\xFE" "bad \xE2\x82" "x", "Code: 1. \uFFFD\uFFFDbad \uFFFDx"},
      {"short text as sent", "Code: 60. Таблица не найдена", "Code: 60. Таблица не найдена"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_handler([&](const RecordedHttpRequest&) { return HttpFixtureReply{500, c.server_text, {}}; });
    try {
      run(client()->execute("SELECT 1"));
      ADD_FAILURE() << "no error";
    } catch (const corvantis::Error& e) {
      EXPECT_EQ(e.message(), "ClickHouse at " + server.url() + " answered HTTP 500: " + c.expected);
    }
  }
}

TEST_F(ClickHouseTest, SchemaStatementText) {
  // The comparison includes the line breaks and indentation, so reformatting the statement in the
  // schema code fails this test.
  auto c = client();
  run(ensure_log_schema(*c));
  EXPECT_EQ(server.requests().back().body,
            "CREATE TABLE IF NOT EXISTS logs (\n"
            "                    ts DateTime64(6),\n"
            "                    level LowCardinality(String),\n"
            "                    target String,\n"
            "                    message String,\n"
            "                    fields String\n"
            "                ) ENGINE = MergeTree\n"
            "                ORDER BY (ts)");
}

// An insert goes on a connection of its own: a server that takes it and hangs up without an
// answer fails it, and it is not sent again (it may have been stored), even when a kept
// connection was there to be reused.
TEST_F(ClickHouseTest, AnInsertIsNeverSentTwice) {
  auto c = client();
  // Leaves a kept connection behind, the one an insert must not pick up.
  run(c->execute("SELECT 1"));
  server.set_handler([](const RecordedHttpRequest& r) {
    HttpFixtureReply reply;
    // Only inserts carry a "query" parameter, so only they are cut off.
    reply.close_without_answer = r.query_param("query").has_value();
    return reply;
  });
  ClickHouseLogStore store(c);
  EXPECT_THROW(run(store.append(entry())), corvantis::Error);
  const auto requests = server.requests();
  // Counts inserts only, because the recorded requests also include the SELECT from the start.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const RecordedHttpRequest& r) { return r.query_param("query").has_value(); }),
            1);
}

// Connections are kept between requests; one the server has closed meanwhile is replaced
// without failing the request, and a server that is gone is an error.
TEST_F(ClickHouseTest, KeptConnectionsAreReusedOrReplaced) {
  // Two statements in sequence share one connection, hence a count of one.
  auto c = client();
  run(c->execute("SELECT 1"));
  run(c->execute("SELECT 2"));
  EXPECT_EQ(server.connections_accepted(), 1);

  // The server closes the connection after answering: the next request is sent again on a
  // fresh connection and succeeds.
  server.set_handler([](const RecordedHttpRequest& r) {
    HttpFixtureReply reply;
    reply.body = r.body;
    reply.close_after_answer = r.body == "SELECT 3";
    reply.close_without_answer = r.body == "SELECT 5";
    return reply;
  });
  EXPECT_EQ(run(c->execute("SELECT 3")), "SELECT 3");
  EXPECT_EQ(run(c->execute("SELECT 4")), "SELECT 4");
  // "SELECT 3" still used the first connection and "SELECT 4" needed a second, so the count is
  // two.
  EXPECT_EQ(server.connections_accepted(), 2);

  // A server that takes the request and hangs up without an answer is an error.
  EXPECT_THROW(run(c->execute("SELECT 5")), corvantis::Error);

  std::uint16_t closed_port;
  {
    // Port 0 lets the system choose a free port; closing the acceptor at the end of the block
    // leaves a port on which nobody listens.
    asio::ip::tcp::acceptor a(pool, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  Client gone(ClientOptions{"http://127.0.0.1:" + std::to_string(closed_port), {}, {}, {}},
              transport);
  try {
    run(gone.execute("SELECT 1"));
    FAIL();
  } catch (const corvantis::Error& e) {
    // message() gives only the outermost context, so the text can be compared without depending on
    // the system's wording for a refused connection.
    EXPECT_EQ(e.message(), "sending a request to ClickHouse at http://127.0.0.1:" +
                               std::to_string(closed_port));
  }
}

// Needs no fixture, since no request is sent: "db1" is never looked up. The empty username must
// come out as absent, not as an empty string.
TEST(ClickHouseAddress, ClientOptionsDropEmptyValues) {
  DatabaseConnConfig e;
  e.name = "ch";
  e.kind = DbKind::ClickHouse;
  e.host = "db1";
  e.database = "logs";
  e.username = "";
  e.password = "pw";
  e.port = 18123;
  const auto o = client_options(e);
  EXPECT_EQ(o.url, "http://db1:18123");
  EXPECT_EQ(o.database, "logs");
  EXPECT_EQ(o.username, std::nullopt);
  EXPECT_EQ(o.password, Secret("pw"));

  // Built without a request.
  asio::thread_pool pool{1};
  EXPECT_EQ(make_client(pool.get_executor(), e)->options().url, "http://db1:18123");
  pool.join();
}

}  // namespace client_test
}  // namespace corvantis::clickhouse
