// What the assistant pays around its model calls and its conversation reads.
//
// Chat: one `chat` call of the self-hosted client with a 200-message conversation and 45 tools
// against a loopback server that answers at once, beside a bare HttpClient::send of the same
// request bytes in the same run, so the difference is the client's own work (building the body,
// decoding and reading the answer). Target: chat at most 1.2 times the bare send.
//
// Store: appending 200 messages to a fresh conversation and reading them back through
// SqlAssistantStore on SQLite, beside the same statements run directly through the SQL layer.
// Target: the store at least 80 % of the direct rate.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/uuid/random_generator.hpp>

#include "assistant/store.hpp"
#include "core/heap.hpp"
#include "db/test_support.hpp"
#include "http/test_support.hpp"
#include "llm/openai.hpp"
#include "llm/openai_clients.hpp"
#include "migration/migrator.hpp"

namespace assistant_bench {

using namespace corvantis;
using db::testing::run;

// The chat history and both store benchmarks share this count. In the chat history it includes the
// system message; in the store runs it is the number of appended rows.
constexpr int kMessages = 200;
constexpr int kTools = 45;

// One system message followed by 199 that repeat a cycle of four: tool call, tool result,
// assistant text, user question. The last index is 199, and 199 % 4 is 3, so the history ends on
// plain text and no call is left without its result.
std::vector<llm::ChatMessage> conversation() {
  std::vector<llm::ChatMessage> out;
  out.push_back({llm::ChatRole::system, std::string(2000, 's'), std::nullopt, std::nullopt, std::nullopt});
  for (int i = 1; i < kMessages; ++i) {
    llm::ChatMessage m;
    switch (i % 4) {
      case 0: m = {llm::ChatRole::user, "Покажи устройства в подсети 10.0.0.0/24 номер " + std::to_string(i)}; break;
      case 1:
        m.role = llm::ChatRole::assistant;
        m.tool_call = llm::ChatToolCall{"call_" + std::to_string(i), "list_devices",
                                        json::parse(R"({"cidr":"10.0.0.0/24","page":1,"page_size":50})").value()};
        break;
      // The result must carry the id of the call just before it, hence i - 1: message 2 answers
      // "call_1", message 6 answers "call_5".
      case 2:
        m = {llm::ChatRole::tool, std::string(400, 'r'), std::nullopt, "call_" + std::to_string(i - 1), "list_devices"};
        break;
      default: m = {llm::ChatRole::assistant, "Нашёл 12 устройств; два недоступны."}; break;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The tools differ only in name and description number; each repeats the same parameter schema, so
// the size of the request grows evenly with kTools.
std::vector<llm::ToolSpec> tools() {
  std::vector<llm::ToolSpec> out;
  for (int i = 0; i < kTools; ++i) {
    out.push_back({"tool_" + std::to_string(i), "Описание инструмента для модели номер " + std::to_string(i),
                   json::parse(R"({"type":"object","properties":{"id":{"type":"string","description":"идентификатор"},)"
                               R"("page":{"type":"integer"}},"required":["id"]})")
                       .value()});
  }
  return out;
}

// The arguments field is itself JSON packed in an escaped string, as in the chat completions
// format, and content is filled beside the tool call.
const std::string kAnswer =
    R"({"id":"c","choices":[{"index":0,"message":{"role":"assistant","content":"Готово.","tool_calls":[)"
    R"({"id":"call_x","type":"function","function":{"name":"list_devices","arguments":"{\"page\":1}"}}]},)"
    R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":9000,"completion_tokens":20}})";

// The request is ignored and the answer is constant, so both chat benchmarks get the same reply
// whatever they send.
http::Handler answer_at_once() {
  return [](http::Request) -> boost::asio::awaitable<http::Response> {
    co_return http::Response(http::Status::ok, "application/json", kAnswer);
  };
}

// The agent keeps freed heap memory for reuse (see core/heap.hpp); both sides of the chat
// comparison run under the same allocator settings as the process.
const bool kHeapAsInTheAgent = keep_freed_heap_memory();

// The timing loop runs inside one coroutine, so starting and draining the io_context is paid once
// per run and not once per chat call. The messages and tool specs are built before it and reused
// unchanged.
void BM_Chat200Messages45Tools(benchmark::State& state) {
  http::test::LiveServer server(answer_at_once());
  boost::asio::io_context io;
  llm::SelfHostedClient client(io.get_executor(), "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/chat",
                               std::nullopt, "bench-model");
  const auto messages = conversation();
  const auto specs = tools();
  run(io, [&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      auto reply = co_await client.chat(messages, specs);
      benchmark::DoNotOptimize(reply);
    }
  });
  // Computed after the loop, so it adds nothing to the timing. It is the length of the body the
  // bare send posts, since both use the same function and the same inputs.
  state.counters["body_bytes"] = static_cast<double>(llm::chat_request_body("bench-model", messages, specs).size());
  state.counters["heap_kept"] = kHeapAsInTheAgent ? 1 : 0;
}
// Wall-clock time counts the waits on the socket, which the CPU time of the benchmark thread would
// leave out.
BENCHMARK(BM_Chat200Messages45Tools)->UseRealTime();

void BM_BareSendSameBytes(benchmark::State& state) {
  http::test::LiveServer server(answer_at_once());
  boost::asio::io_context io;
  http::HttpClient client(io.get_executor(), llm::provider_http_options());
  // Built once, outside the loop: each iteration then pays for sending and receiving only, and the
  // answer is never decoded. The model name, messages and tools must stay equal to those of the
  // chat benchmark, or the two no longer compare the same bytes.
  const std::string body = llm::chat_request_body("bench-model", conversation(), tools());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/chat";
  run(io, [&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      // send takes the request by move, so every iteration needs a new one.
      http::HttpRequest request("POST", url);
      request.json_body(body);
      auto response = co_await client.send(std::move(request));
      benchmark::DoNotOptimize(response);
    }
  });
}
BENCHMARK(BM_BareSendSameBytes)->UseRealTime();

// Member order matters: db is initialised from io and tmp, so both must be declared before it, and
// it is destroyed before them. Each call of a benchmark function makes its own instance and so
// starts from a newly migrated file.
struct SqliteStore {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  db::Database db;
  SqliteStore() : db(open(io, tmp)) {}
  // Static because it runs while db is still being constructed; it may touch only the two members
  // passed in.
  static db::Database open(boost::asio::io_context& io, const db::testing::TempDir& tmp) {
    return run(io, [&]() -> db::awaitable<db::Database> {
      auto d = co_await db::connect("sqlite:" + (tmp.path / "bench.db").string(), db::testing::quiet(2));
      co_await migration::run_pending(d);
      co_return d;
    });
  }
};

// Both store benchmarks write these messages, so their rows have the same shape. Indexes divisible
// by 3 carry a tool call whatever their role, which is 67 of 200 (0, 3, ... 198). No sequence is
// set here; the direct SQL variant works it out for itself.
assistant::ConversationMessage bench_message(db::Uuid conversation, int i) {
  assistant::ConversationMessage m;
  m.id = boost::uuids::random_generator()();
  m.conversation_id = conversation;
  m.role = i % 2 ? assistant::MessageRole::assistant : assistant::MessageRole::user;
  m.content = "Сообщение номер " + std::to_string(i);
  if (i % 3 == 0) m.tool_call = json::parse(R"({"name":"list_devices","arguments":{"page":1}})").value();
  m.created_at = std::chrono::system_clock::now();
  return m;
}

// Every iteration opens a new conversation, so the list is expected to hold exactly kMessages,
// while the table keeps growing across iterations. Appends are awaited one at a time.
void BM_StoreAppendAndList200(benchmark::State& state) {
  SqliteStore s;
  assistant::SqlAssistantStore store(s.db);
  run(s.io, [&]() -> db::awaitable<void> {
    for (auto _ : state) {
      auto c = co_await store.create_conversation(boost::uuids::random_generator()(), "bench");
      for (int i = 0; i < kMessages; ++i) co_await store.append_message(bench_message(c.id, i));
      auto list = co_await store.list_messages(c.id);
      if (list.size() != kMessages) state.SkipWithError("lost messages");
      benchmark::DoNotOptimize(list);
    }
  });
}
BENCHMARK(BM_StoreAppendAndList200)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same statements, written out and run through the SQL layer without the store.
void BM_DirectSqlAppendAndList200(benchmark::State& state) {
  SqliteStore s;
  auto& db = s.db;
  run(s.io, [&]() -> db::awaitable<void> {
    for (auto _ : state) {
      const auto id = boost::uuids::random_generator()();
      const auto now = std::chrono::system_clock::now();
      co_await db.execute(db::Statement("INSERT INTO assistant_conversations (id, owner_user_id, title, created_at, "
                                        "updated_at, auto_approve_writes) VALUES (?, ?, ?, ?, ?, ?)")
                              .bind(id)
                              .bind(boost::uuids::random_generator()())
                              .bind("bench")
                              .bind(now)
                              .bind(now)
                              .bind(false));
      // Each message gets its own transaction holding the sequence lookup and the insert, so one
      // iteration makes 200 commits besides the conversation insert.
      for (int i = 0; i < kMessages; ++i) {
        auto m = bench_message(id, i);
        auto tx = co_await db.begin();
        auto last = co_await tx.query_optional(db::Statement(
            "SELECT sequence FROM assistant_messages WHERE conversation_id = ? ORDER BY sequence DESC LIMIT 1")
                                                   .bind(id));
        // Numbering starts at 0 when the conversation has no rows yet; after a last sequence of 41
        // the next is 42, so 200 messages take 0 to 199.
        const std::int64_t seq = last ? last->get<std::int64_t>(std::size_t{0}) + 1 : 0;
        db::Statement insert("INSERT INTO assistant_messages (id, conversation_id, sequence, role, content, "
                             "tool_call, tool_call_status, tool_result, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        insert.bind(m.id).bind(id).bind(seq).bind(std::string(assistant::role_word(m.role))).bind(m.content);
        if (m.tool_call) {
          insert.bind(db::Json(json::write(*m.tool_call)));
        } else {
          // A missing tool call still has to fill its placeholder, or the later values would shift
          // by one column; the null is marked as a JSON one.
          insert.bind(db::Null{db::ValueKind::Json});
        }
        insert.bind("none").bind(db::Null{db::ValueKind::Json}).bind(m.created_at);
        co_await tx.execute(std::move(insert));
        // The next pass looks up the last sequence in a new transaction and needs this row
        // committed to get the following number.
        co_await tx.commit();
      }
      // The rows are counted but not turned into message objects, so that conversion is not part
      // of the direct rate.
      auto rows = co_await db.query(db::Statement("SELECT id, conversation_id, sequence, role, content, tool_call, "
                                                  "tool_call_status, tool_result, created_at FROM assistant_messages "
                                                  "WHERE conversation_id = ? ORDER BY sequence ASC")
                                        .bind(id));
      if (rows.size() != kMessages) state.SkipWithError("lost messages");
      benchmark::DoNotOptimize(rows);
    }
  });
}
BENCHMARK(BM_DirectSqlAppendAndList200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace assistant_bench
