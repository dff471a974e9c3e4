// Which chat provider the assistant uses, from the administrator's `ai_assistant_provider`
// settings document: a ready client for one request, or the 503 refusal the dashboard shows on
// its assistant page. Values are used as stored (nothing trimmed; an optional text that is
// present but empty counts as absent); the provider word is compared byte for byte. Nothing is
// contacted here. Safe from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <expected>
#include <memory>

#include "core/types.hpp"
#include "http/answers.hpp"
#include "llm/client.hpp"
#include "llm/gigachat.hpp"

namespace corvantis::llm {

// Where the GigaChat client of a selection goes (tests point it at a stand-in).
struct ProviderEndpoints {
  GigaChatOptions gigachat;
};

// The client for this request, or 503 with the refusal text; 500 (the internal-error answer)
// when the GigaChat client cannot be built.
std::expected<std::unique_ptr<LlmClient>, http::ApiError> select_assistant_provider(
    const AiAssistantProviderConfig& config, boost::asio::any_io_executor executor, ProviderEndpoints endpoints = {});

}  // namespace corvantis::llm
