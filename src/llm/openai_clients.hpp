// The two OpenAI-compatible chat clients: SelfHostedClient for a server the operators run and
// name by URL, OpenRouterClient for the OpenRouter service. Each sends one POST per `chat` call,
// reads the whole answer, decodes it lossily and tests the status only then, so a failure text
// always carries the body. Neither retries nor logs. Both are immutable after construction, own
// their HTTP client (and its connection pool), and may be called concurrently.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>

#include "core/secret_text.hpp"
#include "llm/client.hpp"
#include "llm/openai.hpp"

namespace corvantis::llm {

inline constexpr std::string_view kOpenRouterUrl = "https://openrouter.ai/api/v1/chat/completions";

class SelfHostedClient final : public LlmClient {
 public:
  // `base_url` is the whole chat-completions URL, used unchanged; a present but empty key is
  // no key. Checks nothing: a malformed URL fails the first call.
  SelfHostedClient(boost::asio::any_io_executor executor, std::string base_url, std::optional<Secret> api_key,
                   std::string model, http::ClientOptions options = provider_http_options());

  boost::asio::awaitable<ChatReply> chat(std::vector<ChatMessage> messages, std::vector<ToolSpec> tools) override;

 private:
  std::string base_url_;
  std::optional<Secret> api_key_;
  std::string model_;
  std::shared_ptr<http::HttpClient> http_;
};

class OpenRouterClient final : public LlmClient {
 public:
  // The key is always sent, even an empty one. `endpoint` is the fixed service URL (tests
  // point it at a stand-in).
  OpenRouterClient(boost::asio::any_io_executor executor, Secret api_key, std::string model,
                   http::ClientOptions options = provider_http_options(), std::string endpoint = std::string(kOpenRouterUrl));

  boost::asio::awaitable<ChatReply> chat(std::vector<ChatMessage> messages, std::vector<ToolSpec> tools) override;

 private:
  Secret api_key_;
  std::string model_;
  std::string endpoint_;
  std::shared_ptr<http::HttpClient> http_;
};

}  // namespace corvantis::llm
