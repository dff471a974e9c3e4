/*
 * Pins the exact bytes of a chat request and the exact text of decoded and refused replies, first
 * on the wire functions directly and then through both clients talking to a scripted provider on
 * loopback. `conversation` and `tools` feed both halves, so a body recorded by the provider can be
 * compared with what `chat_request_body` gives for the same input. `show` flattens a reply or a
 * failure into one line, and `call` runs one `chat` and turns a thrown Error into the same "ERR "
 * form, which lets the tables hold plain strings. A path has to be scripted before the client that
 * posts to it is called.
 */
#include "llm/openai.hpp"

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "llm/openai_clients.hpp"
#include "llm/test_fixture.hpp"

namespace corvantis::llm {
namespace openai_test {

using ::testing::HasSubstr;
using testing::FakeProvider;
using testing::Reply;

// `.value()` throws when the literal does not parse, so a typo in a test fails it instead of
// feeding in a wrong value.
json::Value value(std::string_view text) { return json::parse(text).value(); }

// One message of every kind the turn loop builds, and the odd ones the wire must still carry.
std::vector<ChatMessage> conversation() {
  // The messages start out empty, so entries 3 and 5, which get only a role and a tool call, have
  // no content at all and are written without a `content` key.
  std::vector<ChatMessage> m(7);
  m[0] = {ChatRole::system, "Ты — помощник", std::nullopt, std::nullopt, std::nullopt};
  m[1] = {ChatRole::user, "привет \"мир\"\n\x01/", std::nullopt, std::nullopt, std::nullopt};
  m[2] = {ChatRole::assistant, "ok", std::nullopt, std::nullopt, std::nullopt};
  m[3].role = ChatRole::assistant;
  // The keys are given out of order at both levels; the expected arguments have them sorted, a
  // before b and c before d.
  m[3].tool_call = ChatToolCall{"call_1", "list_devices", value(R"({"b":1,"a":{"d":[],"c":"x"}})")};
  // The last value, the tool's name, has no place in the expected body: a tool result is tied to
  // its call by `tool_call_id` alone.
  m[4] = {ChatRole::tool, R"({"n":1})", std::nullopt, "call_1", "list_devices"};
  m[5].role = ChatRole::assistant;
  // A call without an id is sent with "id":"", and null arguments are sent as the four-letter
  // string "null".
  m[5].tool_call = ChatToolCall{std::nullopt, "x", json::Value()};
  // Content that is present but empty is written as "content":"", unlike the absent content of
  // entries 3 and 5. The string argument is itself serialised as JSON, so it keeps its own quotes
  // inside the `arguments` string.
  m[6] = {ChatRole::assistant, "", ChatToolCall{"c2", "y", json::Value("s")}, std::nullopt, std::nullopt};
  return m;
}

std::vector<ToolSpec> tools() {
  // The schema's keys are given as type, required, properties and are expected sorted, as
  // properties, required, type.
  return {{"get_device", "Описание устройства",
           value(R"({"type":"object","required":["id"],"properties":{"id":{"type":"string"}}})")}};
}

TEST(OpenAiWire, RequestBodyBytes) {
  // Compared as text and not as parsed JSON, so key order and escaping are pinned too. The
  // envelope keeps its own order (model, messages, tools, tool_choice) while free JSON values are
  // sorted. `arguments` is JSON text inside a JSON string, hence the second layer of backslashes.
  EXPECT_EQ(chat_request_body("m-1", conversation(), tools()),
            R"({"model":"m-1","messages":[)"
            R"({"role":"system","content":"Ты — помощник"},)"
            R"({"role":"user","content":"привет \"мир\"\n\u0001/"},)"
            R"({"role":"assistant","content":"ok"},)"
            R"({"role":"assistant","tool_calls":[{"id":"call_1","type":"function","function":{"name":"list_devices",)"
            R"("arguments":"{\"a\":{\"c\":\"x\",\"d\":[]},\"b\":1}"}}]},)"
            R"({"role":"tool","content":"{\"n\":1}","tool_call_id":"call_1"},)"
            R"({"role":"assistant","tool_calls":[{"id":"","type":"function","function":{"name":"x","arguments":"null"}}]},)"
            R"({"role":"assistant","content":"","tool_calls":[{"id":"c2","type":"function","function":{"name":"y",)"
            R"("arguments":"\"s\""}}]}],)"
            R"("tools":[{"type":"function","function":{"name":"get_device","description":"Описание устройства",)"
            R"("parameters":{"properties":{"id":{"type":"string"}},"required":["id"],"type":"object"}}}],)"
            R"("tool_choice":"auto"})");
  // No tools: neither `tools` nor `tool_choice`; no messages: an empty array.
  EXPECT_EQ(chat_request_body("m", {}, {}), R"({"model":"m","messages":[]})");
}

struct ReplyCase {
  std::string body;
  // The reply written as "content|tool call" or the failure text.
  std::string expected;
};

// Content is put in quotes so that absent content (-) differs from empty content ("") and
// surrounding spaces stay visible. Arguments are written back as JSON, so a string argument shows
// its quotes and an object shows sorted keys.
std::string show(const std::expected<ChatReply, std::string>& r) {
  if (!r) return "ERR " + r.error();
  std::string out = r->content ? "\"" + *r->content + "\"" : "-";
  out += "|";
  if (r->tool_call) {
    out += r->tool_call->id.value_or("<no id>") + " " + r->tool_call->name + " " + json::write(r->tool_call->arguments);
  } else {
    out += "-";
  }
  return out;
}

// String arguments are parsed as JSON, so " [1] " gives [1], and stay a string when that fails, as
// "not json" does. An object or a number is taken as it is, and missing arguments become null.
// `content` and `tool_calls` may be null or absent, but a tool call needs its `id` and `function`.
// Choices after the first are still checked: one without `message` fails the whole reply.
TEST(OpenAiWire, RepliesAndShapes) {
  const std::string shape = "ERR self-hosted response (HTTP 200 OK) was not the expected shape: ";
  // Columns count from 1. A wrong scalar is reported at its last byte, so the closing quote of
  // "text" gives 29. A missing field is reported at the closing brace of its object, which is 2
  // for {}. An unwanted array or object is reported at the byte before its bracket, so
  // {"choices":{}} gives 11, the colon.
  const std::vector<ReplyCase> cases = {
      {R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"  hi  "},"finish_reason":"stop"}],"usage":{"total_tokens":3}})",
       R"("  hi  "|-)"},
      // Both; only the first call survives; later choices are read, then dropped.
      {R"({"choices":[{"message":{"content":"both","tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{\"k\":[1,2]}"}},{"id":"b","function":{"name":"g"}}]}},{"message":{"content":"second"}}]})",
       R"("both"|a f {"k":[1,2]})"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"not json"}}]}}]})",
       R"(-|a f "not json")"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":" [1] "}}]}}]})",
       R"(-|a f [1])"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":{"z":1,"a":2}}}]}}]})",
       R"(-|a f {"a":2,"z":1})"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f"}}]}}]})", R"(-|a f null)"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":7}}]}}]})", R"(-|a f 7)"},
      {R"({"choices":[{"message":{"content":null,"tool_calls":null}}]})", "-|-"},
      {R"({"choices":[{"message":{"content":"","tool_calls":[]}}]})", R"(""|-)"},
      {R"({"choices":[{"message":{}}]})", "-|-"},
      {" \n" R"({"choices":[{"message":{"content":"ws"}}]})" "\n ", R"("ws"|-)"},
      {R"({"choices":[]})", "ERR self-hosted response had no choices"},
      {R"({"choices":[{"message":{"content":"ok"}},{"nomessage":1}]})",
       shape + R"(missing field `message` at line 1 column 56; body: {"choices":[{"message":{"content":"ok"}},{"nomessage":1}]})"},
      {"{}", shape + "missing field `choices` at line 1 column 2; body: {}"},
      {R"({"choices":[{"message":{"content":["a"]}}]})",
       shape + R"(invalid type: sequence, expected a string at line 1 column 34; body: {"choices":[{"message":{"content":["a"]}}]})"},
      {R"({"choices":[{"message":"text"}]})",
       shape + R"(invalid type: string "text", expected struct SelfHostedResponseMessage at line 1 column 29; body: {"choices":[{"message":"text"}]})"},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f"}}]}}]})",
       shape + R"(missing field `id` at line 1 column 63; body: {"choices":[{"message":{"tool_calls":[{"function":{"name":"f"}}]}}]})"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":null,"function":{"name":"f"}}]}}]})",
       shape + R"(invalid type: null, expected a string at line 1 column 48; body: {"choices":[{"message":{"tool_calls":[{"id":null,"function":{"name":"f"}}]}}]})"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a"}]}}]})",
       shape + R"(missing field `function` at line 1 column 48; body: {"choices":[{"message":{"tool_calls":[{"id":"a"}]}}]})"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":5}}]}}]})",
       shape + R"(invalid type: integer `5`, expected a string at line 1 column 68; body: {"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":5}}]}}]})"},
      {R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":"f"}]}}]})",
       shape + R"(invalid type: string "f", expected struct SelfHostedFunctionCallIn at line 1 column 62; body: {"choices":[{"message":{"tool_calls":[{"id":"a","function":"f"}]}}]})"},
      {R"({"choices":[{"message":{"tool_calls":["x"]}}]})",
       shape + R"(invalid type: string "x", expected struct SelfHostedToolCallIn at line 1 column 41; body: {"choices":[{"message":{"tool_calls":["x"]}}]})"},
      {R"({"choices":{}})",
       shape + R"(invalid type: map, expected a sequence at line 1 column 11; body: {"choices":{}})"},
      {R"({"choices":[],"choices":[]})",
       shape + R"(duplicate field `choices` at line 1 column 23; body: {"choices":[],"choices":[]})"},
      {"<html>", shape + "expected value at line 1 column 1; body: <html>"},
      {"", shape + "EOF while parsing a value at line 1 column 0; body: "},
      {R"({"choices":[]} x)", shape + R"(trailing characters at line 1 column 16; body: {"choices":[]} x)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(read_chat_reply(OpenAiProvider::self_hosted, 200, c.body)), c.expected) << c.body;
  }
  // The OpenRouter reader names its own records and provider; the status is the one given.
  EXPECT_EQ(show(read_chat_reply(OpenAiProvider::openrouter, 201, R"({"choices":[{"message":{"tool_calls":[1]}}]})")),
            R"(ERR OpenRouter response (HTTP 201 Created) was not the expected shape: invalid type: integer `1`, )"
            R"(expected struct OpenRouterToolCallIn at line 1 column 39; body: {"choices":[{"message":{"tool_calls":[1]}}]})");
  // An array is accepted as a record given by position, so the empty one fails on its length, 0 of
  // 2 elements, and not on its type. The column is that of the closing bracket, 25.
  EXPECT_EQ(show(read_chat_reply(OpenAiProvider::openrouter, 200, R"({"choices":[{"message":[]}]})")),
            R"(ERR OpenRouter response (HTTP 200 OK) was not the expected shape: invalid length 0, expected struct )"
            R"(OpenRouterResponseMessage with 2 elements at line 1 column 25; body: {"choices":[{"message":[]}]})");
  // An empty `choices` has the right shape but holds nothing, so this text carries neither the
  // status nor the body.
  EXPECT_EQ(show(read_chat_reply(OpenAiProvider::openrouter, 200, R"({"choices":[]})")),
            "ERR OpenRouter response had no choices");
}

// Runs one chat call to completion; the failure text, or the reply shown as in the table.
std::string call(LlmClient& client, boost::asio::io_context& io, std::vector<ChatMessage> messages = {},
                 std::vector<ToolSpec> specs = {}) {
  try {
    // `chat` takes its arguments by value, so the coroutine works on its own copies of `messages`
    // and `specs`.
    return show(db::testing::run(io, [&] { return client.chat(messages, specs); }));
  } catch (const Error& e) {
    // Only Error becomes text to compare; another exception type leaves this function and fails
    // the test.
    return "ERR " + e.message();
  }
}

// A good reply with content and no tool call, which `show` renders as "fine"|-.
const std::string kOk = R"({"choices":[{"message":{"content":"fine"}}]})";

TEST(OpenAiClients, RequestsCarryTheirHeadersAndTheWholeBody) {
  FakeProvider fake;
  // The first path is scripted without the query that the first client sends with it; the recorded
  // request line below still has to show that query.
  fake.script({{"/v1/chat", {{200, kOk}}}, {"/api/v1/chat/completions", {{200, kOk}}}, {"/", {{200, kOk}}}});
  // Declared before the clients, so it is destroyed after them; they hold executors that refer to
  // it.
  boost::asio::io_context io;

  SelfHostedClient keyed(io.get_executor(), fake.url("/v1/chat?api-version=2"), Secret("sk-local"), "llama");
  EXPECT_EQ(call(keyed, io, conversation(), tools()), R"("fine"|-)");
  // The key is present but empty, which must lead to no Authorization header at all, not to one
  // with an empty token.
  SelfHostedClient keyless(io.get_executor(), fake.url("/"), Secret(""), "llama");
  EXPECT_EQ(call(keyless, io), R"("fine"|-)");
  OpenRouterClient router(io.get_executor(), Secret(""), "openai/gpt-4o", provider_http_options(),
                          fake.url("/api/v1/chat/completions"));
  EXPECT_EQ(call(router, io), R"("fine"|-)");

  // The calls ran one after another, so entries 0, 1 and 2 belong to `keyed`, `keyless` and
  // `router`.
  const auto seen = fake.requests();
  // An ASSERT, because the lines below index the list and would run past its end if a request were
  // missing.
  ASSERT_EQ(seen.size(), 3u);
  // The base URL is used whole, query included.
  EXPECT_EQ(seen[0].line, "POST /v1/chat?api-version=2 HTTP/1.1");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-local");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].has("X-Title"));
  // The bytes themselves are pinned by RequestBodyBytes; this shows that the client passes its
  // model, the messages and the tools on unchanged.
  EXPECT_EQ(seen[0].body, chat_request_body("llama", conversation(), tools()));
  EXPECT_EQ(seen[1].line, "POST / HTTP/1.1");
  EXPECT_FALSE(seen[1].has("Authorization")) << "an empty key is no key";
  EXPECT_EQ(seen[1].body, R"({"model":"llama","messages":[]})");
  // OpenRouter always sends the key, even an empty one, and its title.
  EXPECT_TRUE(seen[2].has("Authorization"));
  // Only the scheme word is compared: with an empty key nothing but a space follows it, and white
  // space at the end of a header value may be dropped on the way.
  EXPECT_EQ(seen[2].header("Authorization").substr(0, 6), "Bearer");
  EXPECT_EQ(seen[2].header("X-Title"), "corvantis");
  EXPECT_EQ(seen[2].body, R"({"model":"openai/gpt-4o","messages":[]})");
  // Of our own headers, these and in this order.
  std::vector<std::string> ours;
  // Headers that the HTTP client adds by itself are skipped. This comparison is case-sensitive,
  // unlike `header` and `has`, so the spelling of the three names is pinned along with their
  // order.
  for (const auto& n : seen[2].names()) {
    if (n == "Content-Type" || n == "Authorization" || n == "X-Title") ours.push_back(n);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type", "Authorization", "X-Title"}));
}

TEST(OpenAiClients, StatusFailuresCarryTheDecodedBody) {
  FakeProvider fake;
  // The replies with a final `true` give their body as hex digits, since the bytes are not valid
  // UTF-8 and could not travel as JSON text. 599 has no registered reason phrase, which brings out
  // the placeholder text.
  fake.script({
      {"/429", {{429, R"({"error":"slow down"})"}}},
      {"/500", {{500, "boom"}}},
      {"/599", {{599, ""}}},
      {"/html", {{404, "<html>Not here</html>"}}},
      {"/not-json", {{200, "plain text"}}},
      // "ok", an invalid byte, a truncated sequence, then "!".
      {"/bytes", {{502, "6f6bff" "e282" "21", true}}},
      {"/bytes-200", {{200, "7bff7d", true}}},
  });
  boost::asio::io_context io;
  auto self = [&](std::string path) { return SelfHostedClient(io.get_executor(), fake.url(path), std::nullopt, "m"); };
  // U+FFFD in UTF-8, the replacement character. One stands for each broken run and not for each
  // byte: ff gives one and the cut-off e2 82 gives one, so /bytes reads as ok, two of them, then
  // an exclamation mark.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string path, expected;
  };
  // The status decides before the shape: the 429 body is valid JSON and is still reported as a
  // status failure, while plain text under 200 gets as far as the decoder. In /bytes-200 the
  // decoder sees a replacement character where a key should open with a quote, hence column 2.
  const std::vector<Case> cases = {
      {"/429", R"(ERR self-hosted chat completions returned HTTP 429 Too Many Requests: {"error":"slow down"})"},
      {"/500", "ERR self-hosted chat completions returned HTTP 500 Internal Server Error: boom"},
      {"/599", "ERR self-hosted chat completions returned HTTP 599 <unknown status code>: "},
      {"/html", "ERR self-hosted chat completions returned HTTP 404 Not Found: <html>Not here</html>"},
      {"/not-json", "ERR self-hosted response (HTTP 200 OK) was not the expected shape: expected value at line 1 "
                    "column 1; body: plain text"},
      {"/bytes", "ERR self-hosted chat completions returned HTTP 502 Bad Gateway: ok" + r + r + "!"},
      {"/bytes-200", "ERR self-hosted response (HTTP 200 OK) was not the expected shape: key must be a string at "
                     "line 1 column 2; body: {" + r + "}"},
  };
  for (const auto& c : cases) {
    auto client = self(c.path);
    EXPECT_EQ(call(client, io), c.expected) << c.path;
  }
  // The same failure through the other client differs only in the provider's name.
  OpenRouterClient router(io.get_executor(), Secret("or-key"), "m", provider_http_options(), fake.url("/429"));
  EXPECT_EQ(call(router, io), R"(ERR OpenRouter chat completions returned HTTP 429 Too Many Requests: {"error":"slow down"})");
}

TEST(OpenAiClients, TransportFailuresAreTheHttpClientsOwnAndNeverShowTheKey) {
  boost::asio::io_context io;
  // Yields a port with no listener: the provider had it a moment ago, and its destructor has
  // stopped the process by the time the lambda returns.
  const int closed = [] {
    FakeProvider gone;
    return gone.port();
  }();
  SelfHostedClient refused(io.get_executor(), "http://127.0.0.1:" + std::to_string(closed) + "/v1", Secret("sk-secret-key"), "m");
  const auto text = call(refused, io);
  EXPECT_THAT(text, HasSubstr("127.0.0.1"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("sk-secret-key")));
  // No provider prefix is expected, so a transport failure reaches the caller in the HTTP client's
  // own words.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("self-hosted")));
  // Built outside the `try` in `call`, so a constructor that rejected the URL would fail the test;
  // the error has to come from the call.
  SelfHostedClient bad_url(io.get_executor(), "not a url at all", std::nullopt, "m");
  EXPECT_THAT(call(bad_url, io), HasSubstr("ERR "));

  // An answer above the size cap fails instead of filling memory.
  FakeProvider fake;
  // Leading spaces are legal JSON, so without the cap this reply would decode to "fine". Its more
  // than 4096 bytes against a limit of 1024 leave the cap as the only reason to fail.
  fake.script({{"/big", {{200, std::string(4096, ' ') + kOk}}}});
  auto small = provider_http_options();
  small.max_response_bytes = 1024;
  SelfHostedClient capped(io.get_executor(), fake.url("/big"), std::nullopt, "m", small);
  EXPECT_EQ(call(capped, io), "ERR response body exceeds 1024 bytes");
}

TEST(OpenAiClients, ProviderExchangesAreBoundedInTime) {
  const auto o = provider_http_options();
  EXPECT_EQ(o.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.timeout, std::chrono::seconds(300));
  EXPECT_TRUE(o.verify_tls);
  EXPECT_FALSE(o.follow_redirects);

  // A stalled provider ends the call with the HTTP client's own time-out text.
  FakeProvider fake;
  fake.script({{"/slow", {{200, kOk, false, 3.0}}}});
  boost::asio::io_context io;
  auto quick = provider_http_options();
  // The reply is held back for 3 seconds, ten times this limit. Under the default of 300 seconds
  // it would arrive in time and the call would succeed.
  quick.timeout = std::chrono::milliseconds(300);
  SelfHostedClient client(io.get_executor(), fake.url("/slow"), std::nullopt, "m", quick);
  EXPECT_THAT(call(client, io), HasSubstr("timed out"));
}

}  // namespace openai_test
}  // namespace corvantis::llm
