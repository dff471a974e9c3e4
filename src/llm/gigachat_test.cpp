/*
 * Pins the GigaChat client's behaviour at three levels: the plain functions that build a request
 * body and read replies and tokens, the client against a local TLS server with scripted answers,
 * and the client with its default addresses in a separate namespace. Small helpers flatten a
 * result or a failure into one line of text, so both are compared by string equality. The client
 * tests share a clock through a pointer, so a test can move time between calls on a client that
 * already exists. A test scripts the server's answers first, then makes the calls, then inspects
 * the recorded requests.
 */
#include "llm/gigachat.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "json/write.hpp"
#include "llm/test_fixture.hpp"

namespace corvantis::llm {
namespace gigachat_test {

using ::testing::HasSubstr;
using testing::FakeProvider;
using testing::Reply;
using testing::TestCertificates;
using namespace std::chrono_literals;

// For JSON literals known to parse: the result is unwrapped with no message of its own, so a typo
// in a test's literal surfaces here and not in the comparison.
json::Value value(std::string_view text) { return json::parse(text).value(); }

// Renders a reply as content|call. Present content is quoted and absent content is a bare dash, so
// an empty string ("") and no content (-) stay distinct; the call side uses the same dash for no
// call.
std::string show(const std::expected<ChatReply, std::string>& r) {
  if (!r) return "ERR " + r.error();
  std::string out = r->content ? "\"" + *r->content + "\"" : "-";
  out += "|";
  if (r->tool_call) {
    // The arguments are written back as JSON, so text that stayed a string shows its quotes:
    // "{broken" in quotes is a string, {"id":"x"} without them is an object.
    out += r->tool_call->id.value_or("<no id>") + " " + r->tool_call->name + " " + json::write(r->tool_call->arguments);
  } else {
    out += "-";
  }
  return out;
}

// Compares the body byte for byte. Message members keep a fixed order, while members inside JSON
// values come out sorted: {"b":[{"y":1,"x":2}],"a":null} is written with a before b and x before
// y. The tool role goes out as "function", and the call ids given here do not appear in the
// output.
TEST(GigaChatWire, RequestBodyBytes) {
  std::vector<ChatMessage> m(5);
  m[0] = {ChatRole::system, "Ты — помощник", std::nullopt, std::nullopt, std::nullopt};
  // Empty content is still content and is written as "content":"". The next message has no content
  // at all, and its member is left out.
  m[1] = {ChatRole::user, "", std::nullopt, std::nullopt, std::nullopt};
  m[2].role = ChatRole::assistant;
  m[2].tool_call = ChatToolCall{"call-7", "list_devices", value(R"({"b":[{"y":1,"x":2}],"a":null})")};
  m[3] = {ChatRole::tool, R"({"n":1})", std::nullopt, "call-7", "list_devices"};
  // Content and a call may share one message. The arguments here are a JSON string rather than an
  // object, and they are written as that string.
  m[4] = {ChatRole::assistant, "ok", ChatToolCall{std::nullopt, "s", json::Value("text")}, std::nullopt, std::nullopt};
  const std::vector<ToolSpec> tools = {
      {"get_device", "Описание", value(R"({"type":"object","properties":{}})")},
      {"ping", "", value("{}")},
  };
  EXPECT_EQ(gigachat_request_body(m, tools),
            R"({"model":"GigaChat","messages":[)"
            R"({"role":"system","content":"Ты — помощник"},)"
            R"({"role":"user","content":""},)"
            R"({"role":"assistant","function_call":{"name":"list_devices","arguments":{"a":null,"b":[{"x":2,"y":1}]}}},)"
            R"({"role":"function","content":"{\"n\":1}","name":"list_devices"},)"
            R"({"role":"assistant","content":"ok","function_call":{"name":"s","arguments":"text"}}],)"
            R"("functions":[{"name":"get_device","description":"Описание","parameters":{"properties":{},"type":"object"}},)"
            R"({"name":"ping","description":"","parameters":{}}],"function_call":"auto"})");
  // With no tools both functions and function_call disappear, while messages remains as an empty
  // array.
  EXPECT_EQ(gigachat_request_body({}, {}), R"({"model":"GigaChat","messages":[]})");
}

// Each row feeds one 200 body to the reader and compares the whole rendered outcome, error wording
// and position included.
TEST(GigaChatWire, Replies) {
  const std::string shape = "ERR GigaChat response (HTTP 200 OK) was not the expected shape: ";
  struct Case {
    std::string body, expected;
  };
  // The rows cover three groups: replies that are read, an empty choices array with its own text,
  // and shape mismatches. Only the first choice counts, a null function_call equals an absent one,
  // arguments sent as text are parsed when they hold JSON and kept as text otherwise, and missing
  // arguments become null. The column is the one-based place where reading stopped: in
  // {"choices":[7]} the 7 is the 13th character, hence column 13.
  const std::vector<Case> cases = {
      {R"({"choices":[{"message":{"role":"assistant","content":"Привет"},"index":0}],"model":"GigaChat"})",
       R"("Привет"|-)"},
      {R"({"choices":[{"message":{"content":"","function_call":null}}]})", R"(""|-)"},
      {R"({"choices":[{"message":{"function_call":{"name":"f","arguments":"{\"id\":\"x\"}"}}},{"message":{"content":"2nd"}}]})",
       R"(-|<no id> f {"id":"x"})"},
      {R"({"choices":[{"message":{"function_call":{"name":"f","arguments":"{broken"}}}]})", R"(-|<no id> f "{broken")"},
      {R"({"choices":[{"message":{"function_call":{"name":"f"}}}]})", R"(-|<no id> f null)"},
      {R"({"choices":[{"message":{"content":"both","function_call":{"name":"f","arguments":{"b":1,"a":[]}}}}]})",
       R"("both"|<no id> f {"a":[],"b":1})"},
      {R"({"choices":[]})", "ERR GigaChat response had no choices"},
      {R"({"choices":[{"message":{"function_call":{"arguments":{}}}}]})",
       shape + R"(missing field `name` at line 1 column 56; body: {"choices":[{"message":{"function_call":{"arguments":{}}}}]})"},
      {R"({"choices":[{"message":{"function_call":"f"}}]})",
       shape + R"(invalid type: string "f", expected struct GigaChatFunctionCallIn at line 1 column 43; body: {"choices":[{"message":{"function_call":"f"}}]})"},
      {R"({"choices":[{"message":7}]})",
       shape + R"(invalid type: integer `7`, expected struct GigaChatResponseMessage at line 1 column 24; body: {"choices":[{"message":7}]})"},
      {R"({"choices":[7]})",
       shape + R"(invalid type: integer `7`, expected struct ChatChoice at line 1 column 13; body: {"choices":[7]})"},
      {"[]", shape + "invalid length 0, expected struct ChatCompletionResponse with 1 element at line 1 column 2; body: []"},
  };
  // The body is printed on failure, since the loop gives no other hint of which row broke.
  for (const auto& c : cases) EXPECT_EQ(show(read_gigachat_reply(200, c.body)), c.expected) << c.body;
}

// RFC 3339 text of a millisecond time in any year (the system clock's own type ends in 2262).
std::string ms_time(ExpiryTime t) {
  const std::int64_t ms = t.time_since_epoch().count();
  // Division in C++ truncates toward zero, so negative times are rounded down by hand. For -1000
  // ms this gives day -1 and leaves 86399000 ms, which is 23:59:59 on the day before the epoch;
  // plain division would give day 0 and a negative time of day.
  std::int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  const std::int64_t rest = ms - days * 86400000;
  // Howard Hinnant's civil_from_days.
  days += 719468;
  // The day count now starts at 1 March of year 0, so a leap day falls at the end of its year. An
  // era is 400 years or 146097 days, again rounded down for negative days.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // Removes the leap days before dividing by 365. For 1970-01-01 the shifted day is 719468, so era
  // is 4, doe 135080, yoe 369 and doy 306.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March as 0. With doy 306, mp is 10, which gives day 1 and month 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the previous March, so they need one more:
  // 369 + 1600 + 1 = 1970.
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  char buf[64];
  // The width of four pads short years only; longer and negative ones such as -262143 print in
  // full.
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600000),
                static_cast<long long>(rest / 60000 % 60), static_cast<long long>(rest / 1000 % 60));
  std::string out = buf;
  // The fraction appears only when it is not zero, always with three digits, so 1 ms past a second
  // prints as .001.
  if (rest % 1000) {
    std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(rest % 1000));
    out += buf;
  }
  return out + "Z";
}

// Joins token and expiry with one space, so an empty token shows up as a leading space in the
// expected text.
std::string token_text(const std::expected<OAuthToken, std::string>& t) {
  if (!t) return "ERR " + t.error();
  return t->access_token + " " + ms_time(t->expires_at);
}

// One field carries two units. Values up to 100000000000 are read as seconds and larger ones as
// milliseconds, so the neighbours 100000000000 and 100000000001 land in 5138 and 1973. Negative
// values are read as seconds. Integers that fit 64 bits but fall outside the accepted range get
// the invalid expires_at text, while fractions, strings and larger integers fail earlier as shape
// errors.
TEST(GigaChatToken, ExpiryFormsAndLimits) {
  struct Case {
    std::string body, expected;
  };
  const std::string shape = "ERR GigaChat OAuth response (HTTP 200 OK) was not the expected shape: ";
  const std::vector<Case> cases = {
      {R"({"access_token":"t1","expires_at":1700000000})", "t1 2023-11-14T22:13:20Z"},
      {R"({"access_token":"t1","expires_at":1700000000000})", "t1 2023-11-14T22:13:20Z"},
      {R"({"access_token":"t","expires_at":100000000000})", "t 5138-11-16T09:46:40Z"},
      {R"({"access_token":"t","expires_at":100000000001})", "t 1973-03-03T09:46:40.001Z"},
      {R"({"access_token":"","expires_at":-1,"extra":[1]})", " 1969-12-31T23:59:59Z"},
      {R"({"access_token":"t","expires_at":9223372036854775807})",
       "ERR GigaChat OAuth response had an invalid expires_at: 9223372036854775807"},
      // The smallest seconds value would overflow as milliseconds: it is refused, not wrapped.
      {R"({"access_token":"t","expires_at":-9223372036854775808})",
       "ERR GigaChat OAuth response had an invalid expires_at: -9223372036854775808"},
      // The first second of the year -262143 is the earliest instant; one before it is refused.
      {R"({"access_token":"t","expires_at":-8334601228800})", "t -262143-01-01T00:00:00Z"},
      {R"({"access_token":"t","expires_at":-8334601228801})", "ERR GigaChat OAuth response had an invalid expires_at: -8334601228801"},
      // The last millisecond of 262142, and the next one.
      {R"({"access_token":"t","expires_at":8210266876799999})", "t 262142-12-31T23:59:59.999Z"},
      {R"({"access_token":"t","expires_at":8210266876800000})", "ERR GigaChat OAuth response had an invalid expires_at: 8210266876800000"},
      {R"({"access_token":"t","expires_at":1.5})",
       shape + R"(invalid type: floating point `1.5`, expected i64 at line 1 column 36; body: {"access_token":"t","expires_at":1.5})"},
      {R"({"access_token":"t","expires_at":"1700000000"})",
       shape + R"(invalid type: string "1700000000", expected i64 at line 1 column 45; body: {"access_token":"t","expires_at":"1700000000"})"},
      {R"({"access_token":"t","expires_at":9223372036854775808})",
       shape + R"(invalid value: integer `9223372036854775808`, expected i64 at line 1 column 52; body: {"access_token":"t","expires_at":9223372036854775808})"},
      {R"({"expires_at":1})", shape + R"(missing field `access_token` at line 1 column 16; body: {"expires_at":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(token_text(read_oauth_token(200, c.body)), c.expected) << c.body;
  // Zero is a valid expiry, the epoch itself, and does not stand for a missing one.
  EXPECT_EQ(expires_at_time(0), ExpiryTime(0ms));
}

// ---- the client against a TLS stand-in ---------------------------------------------------------

// 2026-03-01 at h:m:s.ms UTC.
std::chrono::system_clock::time_point clock_at(int h, int m, int s, int ms = 0) {
  // The constant is midnight of that day in Unix seconds; the other parts are simply added to it.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1772323200) + std::chrono::hours(h) +
                                               std::chrono::minutes(m) + std::chrono::seconds(s) +
                                               std::chrono::milliseconds(ms));
}
// The same as an OAuth `expires_at` in milliseconds.
std::string expires_ms(int h, int m) {
  // The system clock's tick differs between platforms, hence the explicit cast. expires_ms(10, 0)
  // is 1772359200000, well above the limit under which the reader would take it for seconds.
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(clock_at(h, m, 0).time_since_epoch()).count());
}

// The shortest answer these tests need; show renders it as "ok"|-.
const std::string kChatOk = R"({"choices":[{"message":{"content":"ok"}}]})";

// A TLS server plus a movable clock. The certificates are declared first because the server's
// initializer takes its file paths from them, and members are built in declaration order and
// destroyed in reverse.
struct Standin {
  TestCertificates certs;
  FakeProvider fake{FakeProvider::Options{{}, certs.path("trusted-server.pem"), certs.path("trusted-server.key")}};
  // Time starts at 09:00. It is held by shared pointer so that the clock function given to a
  // client reads the same object a test assigns to.
  std::shared_ptr<std::chrono::system_clock::time_point> now =
      std::make_shared<std::chrono::system_clock::time_point>(clock_at(9, 0, 0));

  GigaChatOptions options() const {
    GigaChatOptions o;
    o.oauth_url = fake.url("/api/v2/oauth", "https");
    o.chat_url = fake.url("/api/v1/chat/completions", "https");
    // The server's certificate comes from the test CA, so the client must be given that CA as an
    // extra root or the handshake fails.
    o.extra_roots = {testing::read_file(certs.path("trusted-ca.pem"))};
    // Captures the pointer, not the time: every call reads the current value, so assigning to *now
    // affects clients built earlier.
    o.now = [n = now] { return *n; };
    return o;
  }
  // Picks the recorded requests for one path and keeps their order, so index 0 is the first one
  // sent to it.
  std::vector<testing::Recorded> of(std::string_view path) const {
    std::vector<testing::Recorded> out;
    for (auto& r : fake.requests()) {
      // The spaces on both sides make the whole target match, as in "POST /api/v2/oauth HTTP/1.1";
      // a longer path that merely contains this one is not counted.
      if (r.line.find(std::string(" ") + std::string(path) + " ") != std::string::npos) out.push_back(r);
    }
    return out;
  }
};

// Runs one chat to its end on the caller's io_context and turns a thrown Error into ERR text.
// Other exception types pass through and fail the test.
std::string call(GigaChatClient& client, boost::asio::io_context& io, std::vector<ChatMessage> messages = {}) {
  try {
    return show(db::testing::run(io, [&] { return client.chat(messages, {}); }));
  } catch (const Error& e) {
    return "ERR " + e.message();
  }
}

// Two chats and a second client check what goes over the wire. The chat script has a single answer
// although several chats are made, so the test relies on the last scripted answer being served
// again.
TEST(GigaChatClientTest, TokenRequestAndChatRequestBytes) {
  Standin s;
  s.fake.script({{"/api/v2/oauth", {{200, R"({"access_token":"tok-1","expires_at":)" + expires_ms(10, 0) + "}"}}},
                 {"/api/v1/chat/completions", {{200, kChatOk}}}});
  boost::asio::io_context io;
  // The values are chosen to expose encoding. The secret contains the colon that also separates it
  // from the id, and the scope has a space, a plus and an ampersand that form encoding would
  // change.
  GigaChatClient client(io.get_executor(), "client-id", Secret("s3cr:et"), "GIGACHAT_API_CORP a+b&c", s.options());
  std::vector<ChatMessage> m(1);
  m[0] = {ChatRole::user, "hi", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(call(client, io, m), R"("ok"|-)");
  // The clock still stands at 09:00 and the token lasts until 10:00, so this call needs no new
  // token.
  EXPECT_EQ(call(client, io, m), R"("ok"|-)");

  const auto tokens = s.of("/api/v2/oauth");
  ASSERT_EQ(tokens.size(), 1u) << "the second call reuses the token";
  const auto& t = tokens[0];
  EXPECT_EQ(t.line, "POST /api/v2/oauth HTTP/1.1");
  EXPECT_EQ(t.header("Authorization"), "Basic " + base64::encode("client-id:s3cr:et"));
  // The request id must be a version 4 UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(t.header("RqUID"),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << t.header("RqUID");
  EXPECT_EQ(t.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(t.header("Accept"), "application/json");
  EXPECT_EQ(t.body, "scope=GIGACHAT_API_CORP a+b&c") << "the scope goes in verbatim";
  // Keeps only the four headers of interest, in the order they arrived. This checks their order
  // and that none is sent twice, without depending on headers the HTTP layer adds.
  std::vector<std::string> ours;
  for (const auto& n : t.names()) {
    if (n == "Authorization" || n == "RqUID" || n == "Content-Type" || n == "Accept") ours.push_back(n);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "RqUID", "Content-Type", "Accept"}));

  const auto chats = s.of("/api/v1/chat/completions");
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(chats[0].header("Content-Type"), "application/json");
  // The request id belongs to the token request alone.
  EXPECT_FALSE(chats[0].has("RqUID"));
  EXPECT_EQ(chats[0].body, R"({"model":"GigaChat","messages":[{"role":"user","content":"hi"}]})");

  // A new client asks again, with a new request id.
  GigaChatClient other(io.get_executor(), "client-id", Secret("s3cr:et"), "x", s.options());
  EXPECT_EQ(call(other, io), R"("ok"|-)");
  const auto again = s.of("/api/v2/oauth");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[1].header("RqUID"), again[0].header("RqUID"));
}

// Walks one client through a timeline of five token answers and four chat answers, consumed in
// script order. Inserting a call anywhere shifts the later answers, so the request counts between
// the steps show which answer comes next.
TEST(GigaChatClientTest, TheCachedTokenServesUntilOneMinuteBeforeItsExpiry) {
  Standin s;
  s.fake.script({{"/api/v2/oauth",
                  {{200, R"({"access_token":"first","expires_at":)" + expires_ms(10, 0) + "}"},
                   {200, R"({"access_token":"second","expires_at":)" + expires_ms(11, 0) + "}"},
                   {500, "oauth down"},
                   {200, R"({"access_token":"third","expires_at":100000000001})"},
                   {200, R"({"access_token":"fourth","expires_at":)" + expires_ms(12, 0) + "}"}}},
                 {"/api/v1/chat/completions", {{200, kChatOk}, {200, kChatOk}, {401, "token expired"}, {200, kChatOk}}}});
  boost::asio::io_context io;
  GigaChatClient client(io.get_executor(), "id", Secret("secret"), "scope", s.options());
  // Asks for the token directly, which exercises the cache without using up a chat answer.
  auto token = [&] { return db::testing::run(io, [&] { return client.access_token(); }); };

  EXPECT_EQ(token(), "first");
  *s.now = clock_at(9, 58, 59, 999);
  // One millisecond before the limit: the first token expires at 10:00, so it serves until 09:59.
  EXPECT_EQ(token(), "first");
  *s.now = clock_at(9, 59, 0);
  // The limit itself already counts as too late, so at exactly 09:59:00 a new token is fetched.
  EXPECT_EQ(token(), "second");
  EXPECT_EQ(s.of("/api/v2/oauth").size(), 2u);

  // A chat 401 fails the call and keeps the token.
  EXPECT_EQ(call(client, io), R"("ok"|-)");
  EXPECT_EQ(call(client, io), R"("ok"|-)");
  // The third chat answer is the 401. It reaches the caller as an error; there is no second
  // attempt with a new token, as the unchanged request count below confirms.
  EXPECT_EQ(call(client, io), "ERR GigaChat chat completions returned HTTP 401 Unauthorized: token expired");
  EXPECT_EQ(token(), "second");
  EXPECT_EQ(s.of("/api/v2/oauth").size(), 2u);

  // A failed refresh fails the call and leaves the cached token as it was.
  *s.now = clock_at(10, 59, 30);
  // At 10:59:30 the second token, good until 11:00, is inside its last minute. The call therefore
  // tries to refresh and receives the scripted 500.
  EXPECT_EQ(call(client, io), "ERR GigaChat OAuth token request returned HTTP 500 Internal Server Error: oauth down");
  EXPECT_EQ(s.of("/api/v1/chat/completions").size(), 3u) << "nothing is sent to the chat endpoint";
  *s.now = clock_at(10, 0, 0);
  // Moving the clock back to 10:00 makes the second token usable again. Getting it without a
  // fourth request shows that the failed refresh did not clear the cache.
  EXPECT_EQ(token(), "second");
  EXPECT_EQ(s.of("/api/v2/oauth").size(), 3u);

  // A token already expired serves the call that fetched it and is replaced at the next one.
  *s.now = clock_at(10, 59, 30);
  // The third token expired in 1973, yet the caller that fetched it receives it. Checking expiry
  // straight after a fetch would make this call loop or fail.
  EXPECT_EQ(token(), "third");
  EXPECT_EQ(token(), "fourth");
  // Two successes, one failure, then third and fourth make five requests.
  EXPECT_EQ(s.of("/api/v2/oauth").size(), 5u);
}

// Three chats start on an empty cache. Without sharing, each would find no token and send its own
// request, and the count below would be three.
TEST(GigaChatClientTest, CallsStartedTogetherShareOneTokenRequest) {
  Standin s;
  s.fake.script({{"/api/v2/oauth", {{200, R"({"access_token":"shared","expires_at":)" + expires_ms(10, 0) + "}", false, 0.4}}},
                 {"/api/v1/chat/completions", {{200, kChatOk}}}});
  boost::asio::io_context io;
  GigaChatClient client(io.get_executor(), "id", Secret("secret"), "scope", s.options());
  std::vector<std::string> results(3);
  for (auto& r : results) {
    // Capturing r by reference binds to the vector's element, not to the loop variable, so results
    // must keep its size until the coroutines finish.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          std::vector<ChatMessage> none;
          std::vector<ToolSpec> no_tools;
          auto reply = co_await client.chat(std::move(none), std::move(no_tools));
          r = show(reply);
        },
        [&](std::exception_ptr e) {
          // co_spawn hands an exception to this handler instead of throwing it from run, so it has
          // to be turned into a visible result here.
          if (e) r = "failed";
        });
  }
  // Nothing has run before this line. All three coroutines are queued by then, and run returns
  // once the last one is done.
  io.run();
  for (const auto& r : results) EXPECT_EQ(r, R"("ok"|-)");
  EXPECT_EQ(s.of("/api/v2/oauth").size(), 1u);
  for (const auto& c : s.of("/api/v1/chat/completions")) EXPECT_EQ(c.header("Authorization"), "Bearer shared");
}

// The server presents a certificate from a CA the client was not given. The options are filled by
// hand because the shared fixture pairs a matching server and root.
TEST(GigaChatClientTest, AServerOfAnUnknownAuthorityFailsTheHandshake) {
  TestCertificates certs;
  FakeProvider rogue{FakeProvider::Options{{}, certs.path("unknown-server.pem"), certs.path("unknown-server.key")}};
  rogue.script({{"/api/v2/oauth", {{200, R"({"access_token":"x","expires_at":1})"}}}});
  boost::asio::io_context io;
  GigaChatOptions o;
  o.oauth_url = rogue.url("/api/v2/oauth", "https");
  o.chat_url = rogue.url("/api/v1/chat/completions", "https");
  o.extra_roots = {testing::read_file(certs.path("trusted-ca.pem"))};
  GigaChatClient client(io.get_executor(), "id", Secret("secret-value"), "scope", o);
  const auto text = call(client, io);
  EXPECT_THAT(text, HasSubstr("certificate"));
  // The error text may reach logs, so it must not carry the client secret.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("secret-value")));
  // Verification comes before any HTTP data, so the server records no request and the credentials
  // are not sent.
  EXPECT_TRUE(rogue.requests().empty());
}

TEST(GigaChatRoots, TheEmbeddedTextHoldsTheIssuersTwoRoots) {
  const auto pem = gigachat_root_certificates();
  // Either the two certificates (4634 bytes) or nothing when the build was given none.
  if (pem.empty()) GTEST_SKIP() << "built without the issuer's roots";
  EXPECT_EQ(pem.size(), 4634u);
  std::size_t blocks = 0;
  // Restarting one character after the last match moves the search past it; otherwise it would
  // find the same block for ever.
  for (auto at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++blocks;
  EXPECT_EQ(blocks, 2u);
  // A client builds with them (a text that is no certificate would fail here).
  boost::asio::io_context io;
  EXPECT_NO_THROW(GigaChatClient(io.get_executor(), "id", Secret("s"), "scope"));
  GigaChatOptions bad;
  bad.extra_roots = {"not a certificate"};
  // A root that cannot be read as a certificate is reported by the constructor, not by the first
  // request.
  EXPECT_THROW(GigaChatClient(io.get_executor(), "id", Secret("s"), "scope", bad), Error);
}

// The production names and trust path: run inside a private user, mount and network namespace
// where /etc/hosts sends both GigaChat host names to the loopback stand-in (ports 9443 and 443)
// and SSL_CERT_FILE names the test CA. The outer test sets that up and runs this one inside.
TEST(GigaChatProductionNames, ReachesTheServiceNamesThroughTheSystemTrustStore) {
  // The variable selects the role. Without it this process is the outer one, which starts the test
  // binary again in new namespaces and judges its output.
  if (std::getenv("CORVANTIS_GIGACHAT_INSIDE") == nullptr) {
    TestCertificates certs;
    db::testing::TempDir dir;
    const std::string script = testing::testdata("production_names.sh");
    // Standard error is merged into the pipe so that the inner run's failures appear in the outer
    // test's message.
    const std::string cmd = "unshare --user --map-root-user --mount --net bash " + script + " " + dir.path.string() +
                            " " + certs.dir.path.string() + " " + testing::testdata("fake_provider.py") + " " +
                            CORVANTIS_LLM_TEST_BINARY + " 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      EXPECT_EQ(::pclose(p), 0) << out;
    }
    // A zero exit is not enough, because a run whose filter matches no test also succeeds. It also
    // catches popen failing, since the output is then empty.
    EXPECT_THAT(out, HasSubstr("[  PASSED  ] 1 test")) << out;
    return;
  }
  // Inside: the client as production builds it, only the clock left alone.
  const std::string dir = std::getenv("CORVANTIS_GIGACHAT_INSIDE");
  boost::asio::io_context io;
  // No options are passed, so the addresses and roots are the client's defaults.
  GigaChatClient client(io.get_executor(), "id", Secret("secret"), "GIGACHAT_API_PERS");
  std::vector<ChatMessage> m(1);
  m[0] = {ChatRole::user, "ping", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(call(client, io, m), R"("pong"|-)");
  std::vector<std::string> lines;
  // Requests are stored under their sequence number: 0 is the token request and 1 the chat that
  // needed it.
  for (int n = 0; n < 2; ++n) {
    const auto raw = testing::read_file(dir + "/requests/" + std::to_string(n));
    const auto rec = testing::parse_recorded(raw);
    lines.push_back(rec.line + " " + rec.header("Host"));
  }
  // The Host header names port 9443 but no port for the chat, because 443 is the default for
  // https.
  EXPECT_EQ(lines, (std::vector<std::string>{"POST /api/v2/oauth HTTP/1.1 ngw.devices.sberbank.ru:9443",
                                             "POST /api/v1/chat/completions HTTP/1.1 gigachat.devices.sberbank.ru"}));
}

}  // namespace gigachat_test
}  // namespace corvantis::llm
