// The GigaChat chat client. Before its first exchange it obtains a short-lived access token
// from GigaChat's OAuth endpoint with the operator's client id, secret and scope, keeps it until
// one minute before it expires, and sends every chat exchange with it as a bearer credential.
// It speaks GigaChat's own function-calling form: tools as `functions`, a call as one
// `function_call` whose arguments are a JSON value, a tool result as a "function" message with
// the tool's name; no call ids in either direction.
//
// One object serves one assistant request. `chat` may run concurrently: the token cache sits
// behind an asynchronous readers-writer lock, so two calls on a fresh object make one token
// request. Its HTTP client trusts the issuer's two roots besides the operating system's store.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_lock.hpp"
#include "core/secret_text.hpp"
#include "llm/client.hpp"

namespace corvantis::llm {

inline constexpr std::string_view kGigaChatOAuthUrl = "https://ngw.devices.sberbank.ru:9443/api/v2/oauth";
inline constexpr std::string_view kGigaChatChatUrl = "https://gigachat.devices.sberbank.ru/api/v1/chat/completions";

// The issuer's root certificates this build carries (one PEM text, possibly empty when the
// build was given none).
std::string_view gigachat_root_certificates() noexcept;

using ExpiryTime = std::chrono::sys_time<std::chrono::milliseconds>;

struct OAuthToken {
  std::string access_token;
  ExpiryTime expires_at{};
  friend bool operator==(const OAuthToken&, const OAuthToken&) = default;
};

// `expires_at` as a time: up to and including 100000000000 it counts seconds since the epoch
// (negative ones before it), above it milliseconds. None when the date falls outside the years
// -262143 to 262142.
std::optional<ExpiryTime> expires_at_time(std::int64_t value) noexcept;

// The token in the decoded body of a 2xx OAuth answer, or the failure text.
std::expected<OAuthToken, std::string> read_oauth_token(unsigned status, std::string_view body);

// The chat request body: model "GigaChat", messages, and functions with function_call "auto"
// only when there are tools.
std::string gigachat_request_body(const std::vector<ChatMessage>& messages, const std::vector<ToolSpec>& tools);

// The reply in the decoded body of a 2xx chat answer, or the failure text.
std::expected<ChatReply, std::string> read_gigachat_reply(unsigned status, std::string_view body);

struct GigaChatOptions {
  std::string oauth_url = std::string(kGigaChatOAuthUrl);
  std::string chat_url = std::string(kGigaChatChatUrl);
  // PEM texts trusted besides the operating system's store; the issuer's roots by default.
  std::vector<std::string> extra_roots = default_roots();
  // The clock of the token's freshness test.
  std::function<std::chrono::system_clock::time_point()> now;

  static std::vector<std::string> default_roots();
};

class GigaChatClient final : public LlmClient {
 public:
  // Stores the credentials unchanged. Throws the HTTP client's error when it cannot be built
  // (an extra root that is no certificate).
  GigaChatClient(boost::asio::any_io_executor executor, std::string client_id, Secret client_secret, std::string scope,
                 GigaChatOptions options = {});

  boost::asio::awaitable<ChatReply> chat(std::vector<ChatMessage> messages, std::vector<ToolSpec> tools) override;

  // The token to use now: the cached one while the clock is strictly before its expiry minus
  // 60 s, else a new one (requested under the write lock, after a second look). A failed
  // request leaves the cache as it was.
  boost::asio::awaitable<std::string> access_token();

 private:
  boost::asio::awaitable<OAuthToken> request_token();
  bool fresh(const OAuthToken& token) const;

  std::string client_id_;
  Secret client_secret_;
  std::string scope_;
  GigaChatOptions options_;
  std::shared_ptr<http::HttpClient> http_;
  AsyncRwLock lock_;
  std::optional<OAuthToken> token_;  // guarded by lock_
};

}  // namespace corvantis::llm
