// The assistant's turns through the running process, with a scripted model standing in for the
// provider: reads run at once, writes wait for the user's decision unless the conversation
// auto-approves them (never deletions, closing an alert or switching a device off), decided
// calls are journalled with the assistant's mark, and a network request cannot claim that mark.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "agent/running_agent.hpp"
#include "db/test_support.hpp"
#include "llm/test_fixture.hpp"

namespace corvantis::agent {
namespace assistant_tools_test {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunningAgent;

// Plays whole assistant turns against a real agent process whose model is a fake provider with
// replies queued in advance. The helpers build those replies and read the answers, while the
// single test sends messages, confirms or rejects the pending calls, and checks the effect on the
// dedup queue, the stored history and the journal. Replies are used up in order, so a step that
// asks the model once more or once less shifts every later answer. The conversation, the queue's
// paused state and the journal also carry over between steps, and the journal counts at the end
// sum up the whole run. The same scenario runs on SQLite and on Postgres.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// For SQLite the url must begin with "sqlite:", which is cut off to leave the file path:
// "sqlite:/tmp/a.db" gives "/tmp/a.db". For Postgres the text begun here is dropped and the
// helper's own section is returned.
std::string storage_for(db::Backend backend, const std::string& url) {
  std::string out = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\n";
  if (backend == db::Backend::Sqlite)
    return out + "kind = \"sqlite\"\nfile_path = \"" + url.substr(std::string("sqlite:").size()) + "\"\n";
  return testing::postgres_storage(url);
}

// An OpenAI-format answer calling one tool, or answering in text.
llm::testing::Reply calls(const std::string& name, const std::string& arguments) {
  // The provider format carries arguments as a JSON string inside JSON, so quotes and backslashes
  // need one more level of escaping: {"paused":true} becomes {\"paused\":true}. Other characters
  // pass through as they are, so arguments must hold no raw line breaks or other control
  // characters.
  std::string escaped;
  for (char c : arguments) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  // The call id is derived from the tool name, for example "call-close_alert", which a later check
  // on the tool answer relies on. Two calls of one tool therefore share an id.
  return {200, R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call-)" + name +
                   R"(","type":"function","function":{"name":")" + name + R"(","arguments":")" + escaped +
                   R"("}}]},"finish_reason":"tool_calls"}]})"};
}
// The text is spliced in without escaping, so it must contain no quotes or backslashes.
llm::testing::Reply says(const std::string& text) {
  return {200, R"({"choices":[{"message":{"role":"assistant","content":")" + text + R"("},"finish_reason":"stop"}]})"};
}

// Whether GET /api/queues shows the dedup queue paused.
bool dedup_paused(const std::string& queues) {
  // The searched name is 15 characters long, so at + 15 is the first position after it. The flag
  // must then appear before the end of the first object opened after the name, which keeps a later
  // queue's flag from counting. When the flag is absent, find gives npos, which is less than
  // nothing, and the result is false.
  const auto at = queues.find(R"("queue":"dedup")");
  return at != std::string::npos && queues.find(R"("queue_paused":true)", at) < queues.find('}', queues.find('{', at + 15));
}

// Serves as both an alert id and a device id. The test creates neither, since what matters is that
// the calls stop for a decision and that the turn goes on afterwards.
constexpr const char* kDevice = "7d3f0a52-2c1e-4f3b-9b7a-0d6f2b1c9e01";

class AssistantTurns : public ::testing::TestWithParam<db::Backend> {};

TEST_P(AssistantTurns, ReadsRunWritesWaitAndDecisionsAreJournalled) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  llm::testing::FakeProvider model;
  // Thirteen replies, spent per request: send 1 takes two, send 2 and its confirmation one each,
  // send 3 two, the rejection one, sends 4 and 5 one each, the two races one each, and bob's
  // message and confirmation one each. Refused requests must take none.
  model.script({{"/v1/chat/completions",
                 {calls("list_queues", "{}"), says("Очереди в порядке"),                          // send 1
                  calls("set_queue_paused", R"({"kind":"dedup","paused":true})"), says("Готово"),  // send 2, confirm
                  calls("set_queue_paused", R"({"kind":"dedup","paused":false})"),                 // send 3: auto
                  calls("delete_profile", R"({"name":"core"})"), says("Отменено"),                 // reject
                  calls("close_alert", std::string(R"({"id":")") + kDevice + "\"}"),               // send 4
                  calls("set_device_enabled", std::string(R"({"id":")") + kDevice + R"(","enabled":false})"),  // send 5
                  says("Закрыто"), says("Решено"),                                                // the races
                  calls("upsert_profile", R"({"profile":{"name":"p"},"match":{"expression":"true"}})"),  // bob
                  says("Нет прав")}}});

  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-tools-"),
                     {storage_for(GetParam(), url), {{"CORVANTIS_SECRET_KEY", "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE="}}});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string admin = admin_token(agent);
  ASSERT_EQ(admin.size(), 64u) << agent.err();
  // An empty token stands for admin, so a request meant for another user must pass a non-empty
  // one.
  const auto ask = [&](const std::string& method, const std::string& path, const std::string& body = {},
                       const std::string& token = {}) {
    return agent.request(method, path, token.empty() ? admin : token, body);
  };
  const std::string conversation = member(body_of(ask("POST", "/api/assistant/conversations", "{}")), "id");
  ASSERT_FALSE(conversation.empty());
  const std::string messages = "/api/assistant/conversations/" + conversation + "/messages";

  // Switched off: refused, nothing stored, the model never asked.
  const auto off = ask("POST", messages, R"({"content":"привет"})");
  EXPECT_EQ(status_of(off), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body_of(off), "ИИ-ассистент выключен — настройте его на странице настроек (admin)");
  EXPECT_EQ(body_of(ask("GET", messages)), "[]");
  ASSERT_EQ(status_of(ask("PUT", "/api/settings/ai-assistant",
                          R"({"enabled":true,"provider":"self_hosted","self_hosted_base_url":")" +
                              model.url("/v1/chat/completions") + R"(","self_hosted_model":"m"})")),
            "HTTP/1.1 204 No Content");
  // The assistant is switched on by now, so this refusal is about the content and not the 503
  // above. The check that follows covers both refusals: neither reached the model.
  const auto blank = ask("POST", messages, R"({"content":" \n "})");
  EXPECT_EQ(status_of(blank), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(body_of(blank), "content must not be empty");
  EXPECT_TRUE(model.requests().empty());

  // A read runs at once and the model answers with its result in view.
  const auto first = ask("POST", messages, R"({"content":" покажи очереди "})");
  ASSERT_EQ(status_of(first), "HTTP/1.1 200 OK") << body_of(first);
  EXPECT_THAT(body_of(first), HasSubstr(R"({"status":"final","message":{"id":")"));
  EXPECT_THAT(body_of(first), HasSubstr(R"("sequence":0,"role":"assistant","content":"Очереди в порядке")"));
  auto seen = model.requests();
  // One request brought back the tool call, the second carried its result and got the text.
  ASSERT_EQ(seen.size(), 2u);
  // Nothing has been called yet in this conversation, so the matches are the offered tools alone.
  // The number has to follow when a tool is added or removed.
  EXPECT_EQ(count(seen[0].body, R"("type":"function")"), 45u);
  // The outer spaces reach the model unchanged, even though a message of nothing but whitespace is
  // refused.
  EXPECT_THAT(seen[0].body, HasSubstr(R"({"role":"user","content":" покажи очереди "})"));
  // The tool result is itself JSON carried in a string, hence the escaped quotes in both patterns.
  EXPECT_THAT(seen[1].body, HasSubstr(R"("role":"tool","content":"{\"body\":)"));
  EXPECT_THAT(seen[1].body, HasSubstr(R"(\"status_code\":200})"));

  // A write waits; confirmed, it runs as the user and is journalled with the assistant's mark.
  const auto pending = ask("POST", messages, R"({"content":"поставь dedup на паузу"})");
  EXPECT_THAT(body_of(pending), HasSubstr(R"({"status":"awaiting_confirmation","message":{"id":")"));
  EXPECT_THAT(body_of(pending), HasSubstr(R"("tool_call_status":"pending_confirmation")"));
  // This is the id of the stored message, which the confirm and reject paths take, not the
  // provider's call id.
  const std::string paused_call = member(body_of(pending), "id");
  EXPECT_FALSE(dedup_paused(body_of(ask("GET", "/api/queues"))));

  // Without a usable provider neither decision goes on: 503 with the provider's refusal, the
  // call stays pending and nothing is stored or run.
  const auto provider = [&](const std::string& settings) {
    return status_of(ask("PUT", "/api/settings/ai-assistant", settings));
  };
  const std::string usable = R"({"enabled":true,"provider":"self_hosted","self_hosted_base_url":")" +
                             model.url("/v1/chat/completions") + R"(","self_hosted_model":"m"})";
  // Two different reasons to refuse: switched off though fully configured, and switched on without
  // a base URL. Each has its own text, so the answer must name the reason that applies.
  const struct {
    std::string settings;
    std::string refusal;
  } unusable[] = {
      {R"({"enabled":false,"provider":"self_hosted","self_hosted_base_url":")" + model.url("/v1/chat/completions") +
           R"(","self_hosted_model":"m"})",
       "ИИ-ассистент выключен — настройте его на странице настроек (admin)"},
      {R"({"enabled":true,"provider":"self_hosted","self_hosted_base_url":"","self_hosted_model":"m"})",
       "не настроены base URL/модель провайдера ИИ-ассистента (self-hosted)"},
  };
  // Snapshots taken before the four refusals, two settings times two verbs. Comparing the whole
  // history afterwards would reveal a changed call status as well as an added message.
  const auto history_before = body_of(ask("GET", messages));
  const auto asked_before = model.requests().size();
  for (const auto& c : unusable) {
    ASSERT_EQ(provider(c.settings), "HTTP/1.1 204 No Content");
    for (const std::string verb : {"confirm", "reject"}) {
      const auto refused = ask("POST", messages + "/" + paused_call + "/" + verb, "{}");
      EXPECT_EQ(status_of(refused), "HTTP/1.1 503 Service Unavailable") << verb;
      EXPECT_EQ(body_of(refused), c.refusal) << verb;
    }
  }
  EXPECT_EQ(body_of(ask("GET", messages)), history_before);
  EXPECT_EQ(model.requests().size(), asked_before);
  EXPECT_FALSE(dedup_paused(body_of(ask("GET", "/api/queues"))));
  // The provider must work again before the confirmation, which would otherwise get the same 503.
  // That the call can still be confirmed proves the refusals did not use it up.
  ASSERT_EQ(provider(usable), "HTTP/1.1 204 No Content");
  const auto confirmed = ask("POST", messages + "/" + paused_call + "/confirm", "{}");
  EXPECT_THAT(body_of(confirmed), HasSubstr(R"("content":"Готово")")) << confirmed;
  EXPECT_TRUE(dedup_paused(body_of(ask("GET", "/api/queues"))));
  // A decided call cannot be decided again, whichever verb is used, and the text names the verb
  // that was tried.
  for (const std::string verb : {"confirm", "reject"}) {
    const auto again = ask("POST", messages + "/" + paused_call + "/" + verb, "{}");
    EXPECT_EQ(status_of(again), "HTTP/1.1 409 Conflict");
    EXPECT_EQ(body_of(again), "message has no pending action to " + verb);
  }

  // With auto-approval a write runs at once, but a deletion still stops; rejected, the model
  // hears so and answers in the same request.
  ASSERT_EQ(status_of(ask("PUT", "/api/assistant/conversations/" + conversation, R"({"auto_approve_writes":true})")),
            "HTTP/1.1 200 OK");
  // One message spends two replies: the unpause runs at once and its result goes back to the
  // model, which then asks for the deletion, and there the turn stops.
  const auto automatic = ask("POST", messages, R"({"content":"сними паузу и удали профиль core"})");
  EXPECT_THAT(body_of(automatic), HasSubstr(R"("status":"awaiting_confirmation")"));
  EXPECT_THAT(body_of(automatic), HasSubstr(R"("name":"delete_profile")"));
  // The confirmation above left the queue paused, so false here shows that the first write took
  // effect even though the turn ended waiting.
  EXPECT_FALSE(dedup_paused(body_of(ask("GET", "/api/queues"))));
  const auto rejected = ask("POST", messages + "/" + member(body_of(automatic), "id") + "/reject", "{}");
  EXPECT_THAT(body_of(rejected), HasSubstr(R"({"status":"final")"));
  EXPECT_THAT(body_of(rejected), HasSubstr(R"("content":"Отменено")"));
  // The last request the model saw is the one sent by the rejection, with the refusal as the
  // tool's result.
  EXPECT_THAT(model.requests().back().body, HasSubstr(R"(\"declined_by_user\":true,\"executed\":false)"));

  // Closing an alert and switching a device off stop too; a message sent while a call is
  // pending reaches the model with that call answered as still pending.
  const auto close = ask("POST", messages, R"({"content":"закрой тревогу"})");
  EXPECT_THAT(body_of(close), HasSubstr(R"("name":"close_alert")"));
  const auto disable = ask("POST", messages, R"({"content":"и выключи устройство"})");
  EXPECT_THAT(body_of(disable), HasSubstr(R"("status":"awaiting_confirmation")"));
  EXPECT_THAT(body_of(disable), HasSubstr(R"("name":"set_device_enabled")"));
  // The chat format expects an answer to every tool call in the history, so the undecided one gets
  // this placeholder. It stays open and is decided in the race below.
  EXPECT_THAT(model.requests().back().body,
              HasSubstr(R"({"role":"tool","content":"{\"pending_confirmation\":true}","tool_call_id":"call-close_alert"})"));

  // Two decisions at once on one call: exactly one goes on.
  const auto race = [&](const std::string& call, const std::string& a, const std::string& b) {
    // The async policy forces a thread for each request; a deferred one would run only at get(),
    // one after the other, and there would be no race. Results keep the order of a and b, so
    // answers[i] belongs to verbs[i].
    auto first = std::async(std::launch::async, [&] { return ask("POST", messages + "/" + call + "/" + a, "{}"); });
    auto second = std::async(std::launch::async, [&] { return ask("POST", messages + "/" + call + "/" + b, "{}"); });
    return std::vector<std::string>{first.get(), second.get()};
  };
  for (const auto& [call, a, b] : {std::tuple{member(body_of(close), "id"), "confirm", "confirm"},
                                   std::tuple{member(body_of(disable), "id"), "confirm", "reject"}}) {
    const auto answers = race(call, a, b);
    const std::vector<std::string> verbs = {a, b};
    // The loser may arrive while the winner is still at work or after it has finished, so both
    // conflict texts are accepted. The in-progress text depends on the loser's own verb, not the
    // winner's.
    int won = 0;
    for (std::size_t i = 0; i < 2; ++i) {
      if (status_of(answers[i]) == "HTTP/1.1 200 OK") {
        ++won;
        continue;
      }
      EXPECT_EQ(status_of(answers[i]), "HTTP/1.1 409 Conflict");
      EXPECT_THAT((std::vector<std::string>{"message has no pending action to " + verbs[i],
                                            verbs[i] == "confirm" ? "message confirmation is already being processed"
                                                                  : "message decision is already being processed"}),
                  ::testing::Contains(body_of(answers[i])));
    }
    EXPECT_EQ(won, 1) << answers[0] << answers[1];
  }

  // A user without write access to profiles confirms a profile change: the route layer refuses
  // it, the call is recorded as failed and the turn goes on.
  ASSERT_EQ(status_of(ask("POST", "/api/users", R"({"username":"bob","password":"bob-password-1"})")), "HTTP/1.1 200 OK");
  const std::string bob = login(agent, "bob", "bob-password-1");
  const std::string bobs = member(body_of(ask("POST", "/api/assistant/conversations", "{}", bob)), "id");
  // Sent to admin's conversation, so it ends in 404 before the model is asked and leaves the next
  // reply for bob's own message.
  EXPECT_EQ(status_of(ask("POST", messages, R"({"content":"x"})", bob)), "HTTP/1.1 404 Not Found");
  // The missing right does not show yet: the call is put up for confirmation as for anyone else,
  // and access is checked when it runs.
  const auto bob_pending = ask("POST", "/api/assistant/conversations/" + bobs + "/messages",
                               R"({"content":"сохрани профиль"})", bob);
  EXPECT_THAT(body_of(bob_pending), HasSubstr(R"("name":"upsert_profile")"));
  const auto bob_confirmed = ask("POST", "/api/assistant/conversations/" + bobs + "/messages/" +
                                             member(body_of(bob_pending), "id") + "/confirm", "{}", bob);
  // The decision itself succeeds with 200. The 403 belongs to the tool call and is found in its
  // stored result.
  EXPECT_EQ(status_of(bob_confirmed), "HTTP/1.1 200 OK");
  const auto bob_history = body_of(ask("GET", "/api/assistant/conversations/" + bobs + "/messages", "", bob));
  EXPECT_THAT(bob_history, HasSubstr(R"("tool_call_status":"failed","tool_result":{"body":{"raw":"requires write access to profiles"},"status_code":403})"));

  // A request from the network cannot pass for the assistant.
  testing::run_capture("curl -s -X PUT -H 'Authorization: Bearer " + admin +
                       "' -H 'X-Corvantis-Internal-Caller: assistant' -H 'Content-Type: application/json' "
                       "--data-binary '{\"paused\":true}' 'http://" + agent.addr() + "/api/queues/dedup/paused'");
  const auto journal = body_of(ask("GET", "/api/journal?page_size=100"));
  // The dedup pause was changed three times: by confirmation, by auto-approval and by the network
  // request, giving one entry of each kind. The x delimiter is needed because the text contains a
  // bracket followed by a quote, which would end a plain raw string.
  EXPECT_EQ(count(journal, R"x("action":"Изменена пауза очереди (через ИИ-ассистента)")x"), 1u) << journal;
  EXPECT_EQ(count(journal, R"x("action":"Изменена пауза очереди (через ИИ-ассистента, авто-подтверждено)")x"), 1u);
  // The quote right after the action text keeps the two marked entries from matching.
  EXPECT_EQ(count(journal, R"("action":"Изменена пауза очереди")"), 1u);
  EXPECT_THAT(journal, Not(HasSubstr("Удалён профиль")));
}

// The lambda names the runs by backend instead of by index, so a failure shows which database it
// came from.
INSTANTIATE_TEST_SUITE_P(Backends, AssistantTurns, ::testing::Values(db::Backend::Sqlite, db::Backend::Postgres),
                         [](const auto& info) { return info.param == db::Backend::Sqlite ? "Sqlite" : "Postgres"; });

}  // namespace assistant_tools_test
}  // namespace corvantis::agent
