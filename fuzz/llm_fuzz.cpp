// libFuzzer entry: any answer a chat provider sends is read or refused with a text, never a
// crash or a hang: the OpenAI-compatible reply reader of both providers, the GigaChat reply
// reader and the GigaChat OAuth token reader, over the body as the clients see it (decoded
// lossily first). Every refusal names its provider and is valid UTF-8, so it can be logged and
// answered as it stands.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "llm/gigachat.hpp"
#include "llm/openai.hpp"

namespace {

void check_text(const std::string& text, std::string_view prefix) {
  if (text.empty() || !text.starts_with(prefix) || !corvantis::text::is_valid_utf8(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvantis::llm;
  const std::string body = corvantis::text::to_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!corvantis::text::is_valid_utf8(body)) std::abort();

  for (auto provider : {OpenAiProvider::self_hosted, OpenAiProvider::openrouter}) {
    auto reply = read_chat_reply(provider, 200, body);
    if (!reply) check_text(reply.error(), provider_word(provider));
    else if (reply->tool_call && !reply->tool_call->id) std::abort();  // OpenAI calls always carry an id
  }
  auto giga = read_gigachat_reply(299, body);
  if (!giga) check_text(giga.error(), "GigaChat response");
  else if (giga->tool_call && giga->tool_call->id) std::abort();  // GigaChat calls never do
  auto token = read_oauth_token(200, body);
  if (!token) check_text(token.error(), "GigaChat OAuth response");
  return 0;
}
