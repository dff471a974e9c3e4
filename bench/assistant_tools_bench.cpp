// What the assistant's turn loop costs around the work it cannot avoid, and what an in-process
// tool call saves over the same request through the network.
//
// Loop: one run of 8 read-only steps (the model always calls list_queues) on a conversation of
// 200 stored messages, against a loopback model that answers at once; beside it, in the same
// run, 8 bare model exchanges with the same 200-message history and 8 bare in-process calls of
// GET /api/queues. Target: the loop at most 1.25 times the sum of the two bare series (the rest
// is reading the history, converting it and storing 17 messages, on SQLite in memory; the store's
// share of it is shown on its own by BM_StoreWorkOf8Steps). Every run starts from the same 200
// messages, and the process keeps freed heap memory as the agent does.
//
// Tool call: one execute_tool_call of list_queues beside GET /api/queues with the same session
// sent over loopback HTTP to the same application. Reported as a ratio; no target.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/uuid/random_generator.hpp>

#include <chrono>

#include "assistant/turn.hpp"
#include "auth/store.hpp"
#include "core/heap.hpp"
#include "db/registry.hpp"
#include "db/test_support.hpp"
#include "http/client.hpp"
#include "http/test_support.hpp"
#include "llm/openai_clients.hpp"
#include "migration/migrator.hpp"
#include "queue/sql_store.hpp"
#include "web/routes.hpp"

namespace assistant_tools_bench {

using namespace corvantis;
using db::testing::run;

constexpr int kHistory = 200;

// The agent keeps freed heap memory for reuse (core/heap.hpp); without the same settings every
// step's dropped history and request body go back to the kernel and are faulted in again, which
// is not what the running process pays.
const bool kHeapAsInTheAgent = keep_freed_heap_memory();

const std::string kCallsListQueues =
    R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_q","type":"function",)"
    R"("function":{"name":"list_queues","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})";

// The application over one SQLite database with a signed-in administrator.
struct Bench {
  boost::asio::io_context io;
  web::AppState state;
  std::optional<db::Database> db;
  http::Router app;
  std::string token;
  http::test::LiveServer model{[](http::Request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response(http::Status::ok, "application/json", kCallsListQueues);
  }};

  Bench() {
    run(io, [&]() -> db::awaitable<void> {
      // In memory, as `make run` starts: what is measured is the loop, not the disk's flushes.
      const std::string url = db::memory_database_url();
      co_await db::open_memory_keepalive(url);
      db = co_await db::connect(url, db::testing::quiet(2));
      co_await migration::run_pending(*db);
      auto auth = std::make_shared<auth::SqlAuthStore>(*db);
      const auto user = co_await auth->create_user("admin", "bench-password-1", true, false, std::nullopt);
      token = co_await auth->create_session(user.id, auth::kSessionLifetime);
      state.auth = auth;
      state.queue = std::make_shared<queue::SqlQueueStore>(*db);
      state.assistant = assistant::SqlAssistantStore::create(*db);
    });
    state.in_process = std::make_shared<http::InProcessApp>();
    app = web::build_app(state, true, false);
  }

  std::string model_url() const { return "http://127.0.0.1:" + std::to_string(model.port()) + "/v1/chat"; }

  http::Fields caller() const {
    http::Fields f;
    f.insert("Authorization", "Bearer " + token);
    return f;
  }

  // A conversation of 200 messages shaped like a working session.
  db::Uuid seeded_conversation() {
    return run(io, [&]() -> db::awaitable<db::Uuid> {
      const auto c = co_await state.assistant->create_conversation(boost::uuids::random_generator()(), "bench");
      for (int i = 0; i < kHistory; ++i) {
        std::optional<std::string> content;
        std::optional<json::Value> call, result;
        assistant::MessageRole role = assistant::MessageRole::user;
        switch (i % 4) {
          case 0: content = "Покажи очереди и устройства номер " + std::to_string(i); break;
          case 1:
            role = assistant::MessageRole::assistant;
            call = json::parse(R"({"arguments":{"page":1},"id":"c)" + std::to_string(i) + R"(","name":"list_devices"})").value();
            break;
          case 2:
            role = assistant::MessageRole::tool;
            call = json::parse(R"({"id":"c)" + std::to_string(i - 1) + R"(","name":"list_devices"})").value();
            result = json::parse(R"({"body":{"items":[],"total":0,"note":")" + std::string(300, 'r') + R"("},"status_code":200})").value();
            break;
          default:
            role = assistant::MessageRole::assistant;
            content = "Нашёл 12 устройств; два недоступны.";
        }
        auto m = assistant::new_conversation_message(c.id, role, std::move(content), std::move(call),
                                                     assistant::ToolCallStatus::none, std::move(result));
        co_await state.assistant->append_message(std::move(m));
      }
      co_return c.id;
    });
  }

  // Back to the seeded 200 messages: every iteration runs on the same history and table.
  void drop_appended(db::Uuid conversation) {
    run(io, [&]() -> db::awaitable<void> {
      db::Statement st("DELETE FROM assistant_messages WHERE conversation_id = ? AND sequence >= ?");
      st.bind(conversation);
      st.bind(std::int32_t{kHistory});
      co_await db->execute(std::move(st));
    });
  }
};

void BM_TurnLoop8ReadSteps(benchmark::State& s) {
  Bench b;
  llm::SelfHostedClient client(b.io.get_executor(), b.model_url(), std::nullopt, "bench-model");
  const auto catalogue = assistant::build_tool_catalogue();
  const assistant::TurnEnvironment env{b.state.assistant, assistant::ToolEnvironment{b.state.in_process, nullptr}};
  const http::Fields headers = b.caller();
  const db::Uuid conversation = b.seeded_conversation();
  for (auto _ : s) {
    run(b.io, [&]() -> boost::asio::awaitable<void> {
      auto outcome = co_await assistant::run_chat_loop(env, headers, conversation, client, catalogue);
      benchmark::DoNotOptimize(outcome);
    });
    s.PauseTiming();
    b.drop_appended(conversation);
    s.ResumeTiming();
  }
}
BENCHMARK(BM_TurnLoop8ReadSteps)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Bare8ModelExchanges(benchmark::State& s) {
  Bench b;
  llm::SelfHostedClient client(b.io.get_executor(), b.model_url(), std::nullopt, "bench-model");
  const db::Uuid conversation = b.seeded_conversation();
  auto stored = run(b.io, [&]() -> db::awaitable<std::vector<assistant::ConversationMessage>> {
    auto list = co_await b.state.assistant->list_messages(conversation);
    co_return list;
  });
  std::vector<llm::ChatMessage> messages{llm::ChatMessage{llm::ChatRole::system, std::string(assistant::kSystemPrompt)}};
  for (auto& m : assistant::stored_to_chat_messages(stored)) messages.push_back(std::move(m));
  const auto specs = assistant::tool_specs(assistant::build_tool_catalogue());
  for (auto _ : s) {
    run(b.io, [&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < 8; ++i) {
        auto reply = co_await client.chat(messages, specs);
        benchmark::DoNotOptimize(reply);
      }
    });
  }
}
BENCHMARK(BM_Bare8ModelExchanges)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store work one such run cannot avoid: 8 reads of the growing history, 8 reads of the
// conversation's auto-approval setting (one per known call) and 17 appends.
// Its three parts are reported per run (ms) as history_reads, setting_reads and appends.
void BM_StoreWorkOf8Steps(benchmark::State& s) {
  using Clock = std::chrono::steady_clock;
  Bench b;
  const db::Uuid conversation = b.seeded_conversation();
  Clock::duration reads{}, settings_reads{}, appends{};
  for (auto _ : s) {
    run(b.io, [&]() -> db::awaitable<void> {
      for (int step = 0; step < 8; ++step) {
        auto t = Clock::now();
        auto list = co_await b.state.assistant->list_messages(conversation);
        benchmark::DoNotOptimize(list);
        reads += Clock::now() - t;
        t = Clock::now();
        auto settings = co_await b.state.assistant->get_conversation(conversation);
        benchmark::DoNotOptimize(settings);
        settings_reads += Clock::now() - t;
        t = Clock::now();
        for (int i = 0; i < 2; ++i) {
          auto m = assistant::new_conversation_message(conversation, assistant::MessageRole::tool, std::nullopt,
                                                       json::parse(R"({"id":"call_q","name":"list_queues"})").value(),
                                                       assistant::ToolCallStatus::none, json::Value(json::Object{}));
          co_await b.state.assistant->append_message(std::move(m));
        }
        appends += Clock::now() - t;
      }
      const auto t = Clock::now();
      auto last = assistant::new_conversation_message(conversation, assistant::MessageRole::assistant, "limit",
                                                      std::nullopt, assistant::ToolCallStatus::none, std::nullopt);
      co_await b.state.assistant->append_message(std::move(last));
      appends += Clock::now() - t;
    });
    s.PauseTiming();
    b.drop_appended(conversation);
    s.ResumeTiming();
  }
  const auto per_run_ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(s.iterations());
  };
  s.counters["history_reads"] = per_run_ms(reads);
  s.counters["setting_reads"] = per_run_ms(settings_reads);
  s.counters["appends"] = per_run_ms(appends);
}
BENCHMARK(BM_StoreWorkOf8Steps)->Unit(benchmark::kMillisecond)->UseRealTime();

http::Request queues_request(const std::string& token) {
  http::Request r(http::Verb::get, "/api/queues");
  r.message.insert("X-Corvantis-Internal-Caller", "assistant");
  r.message.insert("Authorization", "Bearer " + token);
  return r;
}

void BM_Bare8InProcessCalls(benchmark::State& s) {
  Bench b;
  for (auto _ : s) {
    run(b.io, [&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < 8; ++i) {
        http::Request request = queues_request(b.token);
        auto answer = co_await b.state.in_process->handle(std::move(request));
        if (answer.status() != http::Status::ok) s.SkipWithError("list_queues failed");
        benchmark::DoNotOptimize(answer);
      }
    });
  }
}
BENCHMARK(BM_Bare8InProcessCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InProcessToolCall(benchmark::State& s) {
  Bench b;
  const auto catalogue = assistant::build_tool_catalogue();
  const assistant::ToolEnvironment env{b.state.in_process, nullptr};
  const http::Fields headers = b.caller();
  const json::Value arguments{json::Object{}};
  const auto* tool = assistant::find_tool(catalogue, "list_queues");
  for (auto _ : s) {
    run(b.io, [&]() -> boost::asio::awaitable<void> {
      auto result = co_await assistant::execute_tool_call(env, headers, *tool, arguments, false);
      if (result.status != 200) s.SkipWithError("list_queues failed");
      benchmark::DoNotOptimize(result);
    });
  }
}
BENCHMARK(BM_InProcessToolCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LoopbackSameRequest(benchmark::State& s) {
  Bench b;
  http::test::LiveServer server(b.app.handler());
  http::HttpClient client(b.io.get_executor());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/queues";
  for (auto _ : s) {
    run(b.io, [&]() -> boost::asio::awaitable<void> {
      http::HttpRequest request("GET", url);
      request.bearer_auth(b.token);
      auto response = co_await client.send(std::move(request));
      if (response.status != 200) s.SkipWithError("list_queues failed");
      benchmark::DoNotOptimize(response);
    });
  }
}
BENCHMARK(BM_LoopbackSameRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace assistant_tools_bench
