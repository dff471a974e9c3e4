/*
 * Talks to GigaChat over HTTP: it turns a conversation into a JSON body, posts it with a cached
 * bearer token and reads the answer back into a ChatReply. A chat first passes through the token
 * cache, which requests a new token only when the stored one is missing or close to expiry, and
 * only then sends its own request. Building the body and reading the answers are plain functions
 * without network or shared state; the readers return failures as text, and the client's
 * coroutines throw that text as Error. The state concurrent calls change is the cached token, read
 * and replaced under the client's lock.
 */
#include "llm/gigachat.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/random_uuid.hpp"
#include "core/text.hpp"
#include "json/typed.hpp"
#include "json/write.hpp"
#include "llm/openai.hpp"

namespace corvantis::llm {

namespace detail {
// The extern is needed: a const at namespace scope would otherwise be local to this source file
// and not refer to the generated definition.
extern const std::string_view kGigaChatRootsPem;  // generated from gigachat_roots.pem
}  // namespace detail

struct GigaChatFunctionCallIn {
  std::string name;
  json::Value arguments;
};
// Either field may be absent, so a message with neither is still read and gives an empty reply.
struct GigaChatResponseMessage {
  std::optional<std::string> content;
  std::optional<GigaChatFunctionCallIn> function_call;
};
struct GigaChatChoice {
  GigaChatResponseMessage message;
};
struct GigaChatCompletionResponse {
  std::vector<GigaChatChoice> choices;
};
// Holds expires_at as received; expires_at_time decides whether the number means seconds or
// milliseconds.
struct OAuthResponse {
  std::string access_token;
  std::int64_t expires_at = 0;
};

}  // namespace corvantis::llm

namespace corvantis::json {
// The bindings sit between two llm blocks because a specialization has to be declared in a
// namespace enclosing its template, and before the first from_text call that uses it.
template <>
struct Binding<llm::GigaChatFunctionCallIn> {
  using T = llm::GigaChatFunctionCallIn;
  static constexpr std::string_view name = "GigaChatFunctionCallIn";
  // A call without a name fails the read, while one without arguments is accepted with the default
  // value.
  static constexpr auto fields = std::tuple{required("name", &T::name), defaulted("arguments", &T::arguments)};
};
template <>
struct Binding<llm::GigaChatResponseMessage> {
  using T = llm::GigaChatResponseMessage;
  static constexpr std::string_view name = "GigaChatResponseMessage";
  static constexpr auto fields =
      std::tuple{optional("content", &T::content), optional("function_call", &T::function_call)};
};
template <>
struct Binding<llm::GigaChatChoice> {
  using T = llm::GigaChatChoice;
  static constexpr std::string_view name = "ChatChoice";
  static constexpr auto fields = std::tuple{required("message", &T::message)};
};
template <>
struct Binding<llm::GigaChatCompletionResponse> {
  using T = llm::GigaChatCompletionResponse;
  static constexpr std::string_view name = "ChatCompletionResponse";
  static constexpr auto fields = std::tuple{required("choices", &T::choices)};
};
template <>
struct Binding<llm::OAuthResponse> {
  using T = llm::OAuthResponse;
  static constexpr std::string_view name = "OAuthResponse";
  static constexpr auto fields =
      std::tuple{required("access_token", &T::access_token), required("expires_at", &T::expires_at)};
};
}  // namespace corvantis::json

namespace corvantis::llm {

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date, for any year.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the year's end.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives -400 / 400 = -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::int64_t>(y - era * 400);
  // Day of the March-based year: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 = 306.
  const auto doy = static_cast<std::int64_t>((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1);
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era 4 and day 135080 within it give
  // 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The representable instants: from the first second of the year -262143 up to, not including,
// the year 262143, in seconds.
constexpr std::int64_t kFirstSecond = days_from_civil(-262143, 1, 1) * 86400;
// Also used multiplied by 1000 as the bound in milliseconds, about 8.2e15, which still fits 64
// bits.
constexpr std::int64_t kEndSecond = days_from_civil(262143, 1, 1) * 86400;
// The largest value read as seconds. One more, 100000000001, is read as milliseconds and lands in
// March 1973.
constexpr std::int64_t kSecondsLimit = 100000000000;

// A tool result goes out under the role "function". The return after the switch is reached only by
// a value outside the four enumerators.
constexpr std::string_view gigachat_role_word(ChatRole role) noexcept {
  switch (role) {
    case ChatRole::system: return "system";
    case ChatRole::user: return "user";
    case ChatRole::assistant: return "assistant";
    case ChatRole::tool: return "function";
  }
  return "user";
}

std::string new_request_id() {
  return boost::uuids::to_string(random_uuid());
}

std::string shape_failure(std::string_view what, unsigned status, const json::ReadError& error, std::string_view body) {
  return fmt::format("{} (HTTP {}) was not the expected shape: {}; body: {}", what, http::status_text(status),
                     reader_description(error), body);
}

}  // namespace

std::string_view gigachat_root_certificates() noexcept { return detail::kGigaChatRootsPem; }

std::vector<std::string> GigaChatOptions::default_roots() {
  std::vector<std::string> out;
  // An empty text is left out, so a build without certificates yields an empty list, not a list
  // holding one empty PEM.
  if (!detail::kGigaChatRootsPem.empty()) out.emplace_back(detail::kGigaChatRootsPem);
  return out;
}

std::optional<ExpiryTime> expires_at_time(std::int64_t value) noexcept {
  using std::chrono::milliseconds;
  // Range first, then scale: the smallest seconds value would overflow as milliseconds.
  if (value <= kSecondsLimit) {
    if (value < kFirstSecond || value >= kEndSecond) return std::nullopt;
    return ExpiryTime(milliseconds(value * 1000));
  }
  // No lower bound is tested here, since any value reaching this line is already above
  // kSecondsLimit.
  if (value >= kEndSecond * 1000) return std::nullopt;
  return ExpiryTime(milliseconds(value));
}

std::expected<OAuthToken, std::string> read_oauth_token(unsigned status, std::string_view body) {
  auto parsed = json::from_text<OAuthResponse>(body);
  if (!parsed) return std::unexpected(shape_failure("GigaChat OAuth response", status, parsed.error(), body));
  const auto expires = expires_at_time(parsed->expires_at);
  if (!expires) return std::unexpected(fmt::format("GigaChat OAuth response had an invalid expires_at: {}", parsed->expires_at));
  return OAuthToken{std::move(parsed->access_token), *expires};
}

std::string gigachat_request_body(const std::vector<ChatMessage>& messages, const std::vector<ToolSpec>& tools) {
  std::string out;
  json::ObjectWriter w(out);
  w.field("model", "GigaChat");
  // key returns the output string itself, so the array's brackets and commas are written by hand
  // while each element's object writer appends to the same text.
  auto& list = w.key("messages");
  list.push_back('[');
  bool first = true;
  for (const auto& m : messages) {
    if (!first) list.push_back(',');
    first = false;
    json::ObjectWriter o(list);
    o.field("role", gigachat_role_word(m.role));
    // Absent content leaves the key out, while an empty string is still written as "".
    if (m.content) o.field("content", *m.content);
    if (m.name) o.field("name", *m.name);
    if (m.tool_call) {
      // This writer must end its scope before the message's writer does, so that the inner object
      // is closed first.
      json::ObjectWriter call(o.key("function_call"));
      call.field("name", m.tool_call->name);
      call.field("arguments", m.tool_call->arguments);
    }
  }
  list.push_back(']');
  if (!tools.empty()) {
    auto& functions = w.key("functions");
    functions.push_back('[');
    first = true;
    for (const auto& t : tools) {
      if (!first) functions.push_back(',');
      first = false;
      json::ObjectWriter f(functions);
      f.field("name", t.name);
      f.field("description", t.description);
      f.field("parameters", t.parameters);
    }
    functions.push_back(']');
    w.field("function_call", "auto");
  }
  // Closed explicitly because out is returned while w is still in scope.
  w.close();
  return out;
}

std::expected<ChatReply, std::string> read_gigachat_reply(unsigned status, std::string_view body) {
  auto parsed = json::from_text<GigaChatCompletionResponse>(body);
  if (!parsed) return std::unexpected(shape_failure("GigaChat response", status, parsed.error(), body));
  // A missing choices key already failed the read above; this catches an array that is present but
  // empty.
  if (parsed->choices.empty()) return std::unexpected(std::string("GigaChat response had no choices"));
  // Only the first choice is used. Its parts are moved out, which is fine as parsed is local.
  auto& message = parsed->choices.front().message;
  ChatReply reply;
  reply.content = std::move(message.content);
  if (message.function_call) {
    // The id stays none because the wire type has no such field. Content set above is kept, so a
    // reply can carry both text and a call.
    reply.tool_call = ChatToolCall{std::nullopt, std::move(message.function_call->name),
                                   tool_arguments(std::move(message.function_call->arguments))};
  }
  return reply;
}

// The HTTP client is built from options_, not from the moved-from parameter; this relies on
// options_ being declared before http_.
GigaChatClient::GigaChatClient(boost::asio::any_io_executor executor, std::string client_id, Secret client_secret,
                               std::string scope, GigaChatOptions options)
    : client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      scope_(std::move(scope)),
      options_(std::move(options)),
      http_(std::make_shared<http::HttpClient>(std::move(executor), provider_http_options(options_.extra_roots))) {
  // Guarantees a callable clock, so fresh can call it without a test.
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

// With an expiry of 12:30:00.000 the token counts as fresh at 12:28:59.999 and no longer at
// 12:29:00.000.
bool GigaChatClient::fresh(const OAuthToken& token) const {
  // Compared in whole milliseconds, exactly: the clock's finer part cannot reach the next one.
  return std::chrono::floor<std::chrono::milliseconds>(options_.now()) < token.expires_at - std::chrono::seconds(60);
}

boost::asio::awaitable<std::string> GigaChatClient::access_token() {
  {
    // The inner block releases the read lock before the write lock is requested; holding both
    // would make the call wait for itself.
    auto reading = co_await lock_.read();
    if (token_ && fresh(*token_)) co_return token_->access_token;
  }
  auto writing = co_await lock_.write();
  // Another call may have stored a new token while this one waited.
  if (token_ && fresh(*token_)) co_return token_->access_token;
  // The write lock stays held during the exchange, so other callers wait and then find the new
  // token. If this throws, the assignment below is skipped.
  auto token = co_await request_token();
  token_ = token;
  co_return token.access_token;
}

// Leaves the cache alone: access_token stores the result and holds the write lock around this
// call.
boost::asio::awaitable<OAuthToken> GigaChatClient::request_token() {
  http::HttpRequest request("POST", options_.oauth_url);
  // Basic credentials are the base64 of id, colon and secret: "a" and "b" give "YTpi".
  request.header("Authorization", "Basic " + base64::encode(client_id_ + ":" + client_secret_.expose()));
  // A new random UUID is made for each token request.
  request.header("RqUID", new_request_id());
  request.header("Content-Type", "application/x-www-form-urlencoded");
  request.header("Accept", "application/json");
  // The scope goes in as given: percent-encoding would change scopes the service expects.
  request.body = "scope=" + scope_;
  auto response = co_await http_->send(std::move(request));
  const std::string body = text::to_utf8_lossy(response.body);
  // Checked before parsing, so an error answer is reported with its status and not as a malformed
  // token.
  if (response.status < 200 || response.status > 299) {
    throw Error(fmt::format("GigaChat OAuth token request returned HTTP {}: {}", http::status_text(response.status), body));
  }
  auto token = read_oauth_token(response.status, body);
  if (!token) throw Error(std::move(token.error()));
  co_return std::move(*token);
}

// Takes messages and tools by value, so the coroutine owns them while it is suspended waiting for
// the token.
boost::asio::awaitable<ChatReply> GigaChatClient::chat(std::vector<ChatMessage> messages, std::vector<ToolSpec> tools) {
  // The lock is already released when this returns, so concurrent chats overlap in their own
  // exchanges, each with its own copy of the token.
  const std::string token = co_await access_token();
  http::HttpRequest request("POST", options_.chat_url);
  request.header("Authorization", "Bearer " + token);
  request.json_body(gigachat_request_body(messages, tools));
  auto response = co_await http_->send(std::move(request));
  const std::string body = text::to_utf8_lossy(response.body);
  // Whatever the status, 401 included, the cached token stays.
  if (response.status < 200 || response.status > 299) {
    throw Error(fmt::format("GigaChat chat completions returned HTTP {}: {}", http::status_text(response.status), body));
  }
  auto reply = read_gigachat_reply(response.status, body);
  if (!reply) throw Error(std::move(reply.error()));
  co_return std::move(*reply);
}

}  // namespace corvantis::llm
