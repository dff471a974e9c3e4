// The turn loop over a real store with a scripted model and a recording application: what is
// stored at each step, what the model is shown, the step limit, auto-approval and its hard
// stops, and the mending of histories a provider would refuse.
#include "assistant/turn.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include "db/test_support.hpp"
#include "migration/test_support.hpp"

namespace corvantis::assistant {
namespace turn_test {

using db::testing::run;

// The parsed value is taken unconditionally, so every text handed in here has to be valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// A chat message as one line: role, content, call, call id and name.
std::string line(const llm::ChatMessage& m) {
  // Indexed by the numeric value of the role, so the words have to stay in the order in which the
  // enum declares its members.
  static constexpr const char* kRoles[] = {"system", "user", "assistant", "tool"};
  std::string out = kRoles[static_cast<int>(m.role)];
  // Missing content prints nothing while empty content prints " content=", so the expected lines
  // can tell the two apart. A stored user message without content is expected as "user content=",
  // which shows that the conversion fills in an empty string.
  if (m.content) out += " content=" + *m.content;
  if (m.tool_call) {
    // Object members come out in key order, whatever order they were parsed in: a result given as
    // {"status_code":200,"body":null} is expected as {"body":null,"status_code":200}.
    out += " call=" + m.tool_call->name + "(" + json::write(m.tool_call->arguments) + ")";
    if (m.tool_call->id) out += "#" + *m.tool_call->id;
  }
  if (m.tool_call_id) out += " answers=" + *m.tool_call_id;
  if (m.name) out += " name=" + *m.name;
  return out;
}

// An empty tool_call or tool_result text means that the message has none. A JSON null would have
// to be passed as the text "null". Members not set here keep their defaults, since the conversion
// under test is driven by role, content, call and result.
ConversationMessage stored(MessageRole role, std::optional<std::string> content, std::string_view tool_call = {},
                           std::string_view tool_result = {}) {
  ConversationMessage m;
  m.role = role;
  m.content = std::move(content);
  if (!tool_call.empty()) m.tool_call = parse(tool_call);
  if (!tool_result.empty()) m.tool_result = parse(tool_result);
  return m;
}

// Compares the converted history line by line with the expected one. A call must be followed
// directly by its results and a result must have its call in front of it; where the stored
// messages break this, the conversion has to add the missing side.
TEST(ChatHistory, ConvertsStoredMessagesAndMendsUnansweredCalls) {
  using R = MessageRole;
  struct Case {
    std::string what;
    std::vector<ConversationMessage> stored;
    std::vector<std::string> expected;
  };
  // In the case with the message sent in between, call c2 meets a user message before its result,
  // so a {"pending_confirmation":true} answer is put behind it. When the real decision comes
  // later, c2 is no longer open and a second call is put in front. That one has empty arguments,
  // because a stored result repeats only the id and name of its call. In the odd shapes, an id of
  // 5 and a name of 7 are not strings: the id is dropped and the name becomes empty.
  const std::vector<Case> cases = {
      {"plain turns and a call with its result",
       {stored(R::user, std::nullopt), stored(R::assistant, "hi"),
        stored(R::assistant, "dropped", R"({"id":"c1","name":"list_devices","arguments":{"page":1}})"),
        stored(R::tool, "ignored", R"({"id":"c1","name":"list_devices"})", R"({"status_code":200,"body":null})")},
       {"user content=", "assistant content=hi", "assistant call=list_devices({\"page\":1})#c1",
        R"(tool content={"body":null,"status_code":200} answers=c1 name=list_devices)"}},
      {"odd stored shapes",
       {stored(R::assistant, std::nullopt, R"({"id":5,"name":7})"), stored(R::tool, "text", R"({"id":5})"),
        stored(R::tool, std::nullopt)},
       {"assistant call=({})", "tool content=text name=", "tool content= name="}},
      {"an unknown tool's result gets its call",
       {stored(R::user, "go"), stored(R::tool, std::nullopt, R"({"id":"c9","name":"nope"})", R"({"error":"unknown tool 'nope'"})")},
       {"user content=go", "assistant call=nope({})#c9",
        R"(tool content={"error":"unknown tool 'nope'"} answers=c9 name=nope)"}},
      {"a message sent while a call is pending, then the decision",
       {stored(R::assistant, std::nullopt, R"({"id":"c2","name":"delete_profile","arguments":{"name":"p"}})"),
        stored(R::user, "and also"), stored(R::assistant, "ok"),
        stored(R::tool, std::nullopt, R"({"id":"c2","name":"delete_profile"})", R"({"declined_by_user":true})")},
       {"assistant call=delete_profile({\"name\":\"p\"})#c2",
        R"(tool content={"pending_confirmation":true} answers=c2 name=delete_profile)", "user content=and also",
        "assistant content=ok", "assistant call=delete_profile({})#c2",
        R"(tool content={"declined_by_user":true} answers=c2 name=delete_profile)"}},
      {"a pending call at the end",
       {stored(R::assistant, std::nullopt, R"({"id":"c3","name":"close_alert","arguments":{}})")},
       {"assistant call=close_alert({})#c3",
        R"(tool content={"pending_confirmation":true} answers=c3 name=close_alert)"}},
      {"results behind other results still follow their call; calls without ids match by name",
       {stored(R::assistant, std::nullopt, R"({"name":"get_device","arguments":{}})"),
        stored(R::tool, std::nullopt, R"({"name":"get_device"})", "1"),
        stored(R::tool, std::nullopt, R"({"name":"get_device"})", "2"),
        stored(R::tool, std::nullopt, R"({"name":"list_queues"})", "3")},
       {"assistant call=get_device({})", "tool content=1 name=get_device", "tool content=2 name=get_device",
        "assistant call=list_queues({})", "tool content=3 name=list_queues"}},
  };
  // Whole lists are compared, so an extra, missing or misplaced message fails the case as surely
  // as a wrong text does.
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    for (const auto& m : stored_to_chat_messages(c.stored)) lines.push_back(line(m));
    EXPECT_EQ(lines, c.expected) << c.what;
  }
}

// Goes through the decision alone, without a store or a model: tool, arguments and the
// conversation's setting go in, and the answer says whether the call may run without asking the
// user.
TEST(AutoApproval, RunsOnlyAllowedWritesAndKeepsItsHardStops) {
  const auto catalogue = build_tool_catalogue();
  struct Case {
    std::string tool, arguments;
    bool setting, expected;
  };
  // With the setting on, the two deletes and close_alert still have to be refused. For
  // set_device_enabled the arguments decide: only an object whose "enabled" is the boolean false
  // is held back, so the string "false" and the array [false] both pass this check.
  const std::vector<Case> cases = {
      {"upsert_profile", "{}", true, true},
      {"upsert_profile", "{}", false, false},
      {"clear_metric_override", "{}", true, true},
      {"clear_topology_hierarchy_override", "{}", true, true},
      {"delete_profile", "{}", true, false},
      {"delete_maintenance_window", "{}", true, false},
      {"close_alert", "{}", true, false},
      {"set_device_enabled", R"({"enabled":false})", true, false},
      {"set_device_enabled", R"({"enabled":true})", true, true},
      {"set_device_enabled", R"({"enabled":"false"})", true, true},
      {"set_device_enabled", "[false]", true, true},
      {"list_devices", "{}", true, false},  // reads run anyway, but never as auto-approved writes
  };
  for (const auto& c : cases) {
    // The lookup result is dereferenced directly, so each tool named in the table must exist in
    // the catalogue.
    EXPECT_EQ(auto_approved(*find_tool(catalogue, c.tool), parse(c.arguments), c.setting), c.expected)
        << c.tool << " " << c.arguments << " " << c.setting;
  }
}

// A model answering from a list (the last reply repeats); it fails at call `fail_at` (1-based)
// and records what it was shown.
class ScriptedModel final : public llm::LlmClient {
 public:
  // Needs at least one entry before the first call. With two replies, calls 1, 2 and 3 get entries
  // 0, 1 and 1.
  std::vector<llm::ChatReply> replies;
  // Zero means that no call fails, because the count it is compared with is at least 1 by then.
  int fail_at = 0;
  // One entry for each call, the failing one included, so its size is also the number of calls
  // made so far.
  std::vector<std::vector<llm::ChatMessage>> seen;
  std::vector<std::size_t> tool_counts;

  boost::asio::awaitable<llm::ChatReply> chat(std::vector<llm::ChatMessage> messages,
                                              std::vector<llm::ToolSpec> tools) override {
    // Recorded before anything else, since the size after this push is the 1-based number of the
    // current call, and both the failure check and the choice of reply depend on it.
    seen.push_back(std::move(messages));
    tool_counts.push_back(tools.size());
    if (static_cast<int>(seen.size()) == fail_at) throw Error("model unreachable");
    co_return replies.at(std::min(seen.size(), replies.size()) - 1);
  }
};

llm::ChatReply call_reply(std::string name, std::string arguments, std::optional<std::string> text = std::nullopt) {
  // Braced initializers are evaluated from left to right, so the id is built from the name before
  // the name is moved away. With parentheses the order would not be fixed and the id could come
  // out as a bare "call-".
  return llm::ChatReply{std::move(text), llm::ChatToolCall{"call-" + name, std::move(name), parse(arguments)}};
}
// A reply without a call ends the turn. Passing no text at all stands for a model that answered
// with nothing.
llm::ChatReply text_reply(std::optional<std::string> text) { return llm::ChatReply{std::move(text), std::nullopt}; }

// A store on a fresh SQLite database, one conversation, and an application answering every
// request with `status` and recording the assistant's header.
struct Fixture {
  boost::asio::io_context io;
  db::testing::TempDir dir;
  // Declared after the directory, so the fixture lets go of the store before the directory that
  // holds its database file is destroyed.
  std::shared_ptr<SqlAssistantStore> store;
  db::Uuid conversation{};
  http::InProcessAppHandle app = std::make_shared<http::InProcessApp>();
  // Shared with the request handler, which keeps its own pointer to the same list, so tests see
  // requests as they are recorded.
  std::shared_ptr<std::vector<std::string>> callers = std::make_shared<std::vector<std::string>>();
  // Read anew at each request, so a test can change the answer after the fixture is built, as the
  // one that sets 403 does.
  std::shared_ptr<int> status = std::make_shared<int>(200);

  // A constructor cannot be a coroutine, so each store operation is wrapped in a lambda that run
  // drives to its end. The conversation needs the store, so the store comes first.
  Fixture() {
    store = run(io, [&]() -> db::awaitable<std::shared_ptr<SqlAssistantStore>> {
      auto db = co_await migration::testing::connect_migrated_sqlite(dir.path / "a.db");
      co_return SqlAssistantStore::create(db);
    });
    conversation = run(io, [&]() -> db::awaitable<db::Uuid> {
      const auto c = co_await store->create_conversation(boost::uuids::string_generator()(
                                                             std::string("11111111-1111-4111-8111-111111111111")),
                                                         "t");
      co_return c.id;
    });
    http::Router router;
    // The wildcard path together with any method catches whatever request a tool makes, so no test
    // has to register the routes it expects. The captures are copies of the shared pointers and
    // not of the fixture.
    router.route("/*rest", http::MethodRouter().any([callers = callers, status = status](http::Request r)
                                                        -> boost::asio::awaitable<http::Response> {
      // One entry reads "caller method target", for example "assistant-auto POST /api/profiles". A
      // request without the header is recorded with "-" as its caller.
      callers->push_back(std::string(r.header("X-Corvantis-Internal-Caller").value_or("-")) + " " +
                         std::string(r.method_text()) + " " + std::string(r.target()));
      // The body is plain text and not JSON, which is why the stored results hold it as
      // {"raw":"answer"}.
      co_return http::Response(static_cast<http::Status>(*status), "text/plain", "answer");
    }));
    app->bind(std::move(router));
  }

  // The switch is written to the stored conversation and not passed to the turn, so it applies to
  // every later turn of this fixture.
  void auto_approve(bool on) {
    run(io, [&]() -> db::awaitable<void> { co_await store->set_auto_approve_writes(conversation, on); });
  }
  // Runs one whole turn on the fixture's conversation. The environment, headers and catalogue live
  // on this frame and are used by reference, which holds because run returns only when the turn
  // has ended. An error thrown in the turn comes out of this call.
  TurnOutcome turn(ScriptedModel& model) {
    const auto catalogue = build_tool_catalogue();
    const TurnEnvironment env{store, ToolEnvironment{app, nullptr}};
    const http::Fields headers;
    return run(io, [&]() -> db::awaitable<TurnOutcome> {
      TurnOutcome outcome = co_await run_chat_loop(env, headers, conversation, model, catalogue);
      co_return outcome;
    });
  }
  std::vector<ConversationMessage> messages() {
    return run(io, [&]() -> db::awaitable<std::vector<ConversationMessage>> {
      auto list = co_await store->list_messages(conversation);
      co_return list;
    });
  }
};

// One stored message as text, starting with role and status. As in line, absent content leaves no
// trace and empty content shows as " content=".
std::string summary(const ConversationMessage& m) {
  std::string out(role_word(m.role));
  out += " ";
  out += status_word(m.tool_call_status);
  if (m.content) out += " content=" + *m.content;
  if (m.tool_call) out += " call=" + json::write(*m.tool_call);
  if (m.tool_result) out += " result=" + json::write(*m.tool_result);
  return out;
}

// The single scripted reply repeats, so the model asks for the same read forever and only the step
// limit can end the turn.
TEST(TurnLoop, StopsAfterEightModelCalls) {
  Fixture f;
  ScriptedModel model;
  model.replies = {call_reply("list_queues", "{}")};
  const auto outcome = f.turn(model);
  EXPECT_EQ(outcome.kind, TurnOutcome::Kind::Final);
  EXPECT_EQ(outcome.message.content, std::string(kStepLimitMessage));
  // The returned message still has sequence 0, although the same message is found at 16 when read
  // back. The position is known only from the stored list.
  EXPECT_EQ(outcome.message.sequence, 0);
  EXPECT_EQ(model.seen.size(), 8u);
  const auto messages = f.messages();
  // Eight steps store a call and a result each, and the step limit message comes last: 8 * 2 + 1 =
  // 17.
  ASSERT_EQ(messages.size(), 17u);
  // Even positions hold the calls and odd ones their results. The result's copy of the call has no
  // arguments.
  for (std::size_t i = 0; i < 16; i += 2) {
    EXPECT_EQ(summary(messages[i]),
              R"(assistant executed call={"arguments":{},"id":"call-list_queues","name":"list_queues"})");
    EXPECT_EQ(summary(messages[i + 1]),
              R"(tool none call={"id":"call-list_queues","name":"list_queues"} result={"body":{"raw":"answer"},"status_code":200})");
  }
  EXPECT_EQ(messages[16].sequence, 16);
  EXPECT_EQ(messages[16].content, std::string(kStepLimitMessage));
  // Every step leads with the system prompt and offers the whole catalogue.
  for (const auto& seen : model.seen) {
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(line(seen.front()), "system content=" + std::string(kSystemPrompt));
  }
  // The eighth call sees the system prompt and the call and result of the seven steps before it.
  EXPECT_EQ(model.seen.back().size(), 1u + 14u);
  // 45 is the size of the catalogue, so this number has to change when a tool is added or removed.
  EXPECT_EQ(model.tool_counts, std::vector<std::size_t>(8, 45u));
  EXPECT_EQ(*f.callers, std::vector<std::string>(8, "assistant GET /api/queues"));
}

// The loop converts the history it reads for one model call in place; the model must see
// exactly what the conversion of the stored list gives, mends and all.
TEST(TurnLoop, ShowsTheModelTheStoredHistoryAsConverted) {
  using R = MessageRole;
  Fixture f;
  // Mixes the shapes that matter: a call with its result, text beside a call, a call interrupted
  // by a user message without content, and a late decision that has text but no result.
  const std::vector<ConversationMessage> history = {
      stored(R::user, "покажи устройства"),
      stored(R::assistant, "dropped", R"({"arguments":{"page":1,"filter":{"up":false}},"id":"c1","name":"list_devices"})"),
      stored(R::tool, std::nullopt, R"({"id":"c1","name":"list_devices"})", R"({"body":{"items":[]},"status_code":200})"),
      stored(R::assistant, std::nullopt, R"({"arguments":{"name":"p"},"id":"c2","name":"delete_profile"})"),
      stored(R::user, std::nullopt),
      stored(R::tool, "declined", R"({"id":"c2","name":"delete_profile"})"),
      stored(R::assistant, "готово"),
  };
  // Appended straight to the store, so this history exists without a model having produced it.
  run(f.io, [&]() -> db::awaitable<void> {
    for (const auto& m : history) {
      auto copy = new_conversation_message(f.conversation, m.role, m.content, m.tool_call, ToolCallStatus::none,
                                           m.tool_result);
      co_await f.store->append_message(std::move(copy));
    }
  });
  // Read before the turn, because the turn appends its own answer, which the model cannot have
  // seen.
  const auto before = f.messages();
  ScriptedModel model;
  model.replies = {text_reply("ok")};
  f.turn(model);
  ASSERT_EQ(model.seen.size(), 1u);
  // The system prompt is not part of the stored conversation, so the conversion does not give it
  // and it has to be put in front here.
  std::vector<std::string> expected{"system content=" + std::string(kSystemPrompt)};
  for (const auto& m : stored_to_chat_messages(before)) expected.push_back(line(m));
  std::vector<std::string> shown;
  for (const auto& m : model.seen[0]) shown.push_back(line(m));
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(shown.size(), 1u + history.size() + 2u);  // a pending result and a call were mended in
}

TEST(TurnLoop, StoresWhatEachReplyCalledFor) {
  Fixture f;
  f.auto_approve(true);
  *f.status = 403;
  ScriptedModel model;
  // The four replies take four different paths: an unknown tool, a read, a write that
  // auto-approval lets through, and a write that it must not. The first three let the loop go on
  // and the last one stops it.
  model.replies = {call_reply("no_such_tool", R"({"x":1})", "thinking"),
                   call_reply("list_devices", R"({"page":2})", "text beside a call is not kept"),
                   call_reply("upsert_profile", R"({"profile":{"name":"p"}})"),
                   call_reply("set_device_enabled", R"({"id":"d1","enabled":false})")};
  const auto outcome = f.turn(model);
  EXPECT_EQ(outcome.kind, TurnOutcome::Kind::AwaitingConfirmation);
  EXPECT_EQ(outcome.message.sequence, 0);
  // The unknown tool leaves a single failed result: neither an assistant message nor its arguments
  // nor the text "thinking" is stored. Six messages therefore come from four replies: 1 + 2 + 2 +
  // 1.
  const std::vector<std::string> expected = {
      R"(tool failed call={"id":"call-no_such_tool","name":"no_such_tool"} result={"error":"unknown tool 'no_such_tool'"})",
      R"(assistant executed call={"arguments":{"page":2},"id":"call-list_devices","name":"list_devices"})",
      R"(tool none call={"id":"call-list_devices","name":"list_devices"} result={"body":{"raw":"answer"},"status_code":403})",
      // An auto-approved write that the API refused still counts as executed.
      R"(assistant executed call={"arguments":{"profile":{"name":"p"}},"id":"call-upsert_profile","name":"upsert_profile"})",
      R"(tool none call={"id":"call-upsert_profile","name":"upsert_profile"} result={"body":{"raw":"answer"},"status_code":403})",
      R"(assistant pending_confirmation call={"arguments":{"enabled":false,"id":"d1"},"id":"call-set_device_enabled","name":"set_device_enabled"})",
  };
  std::vector<std::string> got;
  for (const auto& m : f.messages()) got.push_back(summary(m));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(summary(outcome.message), expected.back());
  // Reads go as "assistant" even with auto-approval on.
  EXPECT_EQ(*f.callers, (std::vector<std::string>{"assistant GET /api/devices?page=2",
                                                  "assistant-auto POST /api/profiles"}));
  // The unknown tool's result reached the model with its call in front of it.
  ASSERT_GE(model.seen.size(), 2u);
  // Position 0 is the system prompt. The call in front of the result was made up by the
  // conversion, so its arguments are empty and not the {"x":1} the model sent.
  EXPECT_EQ(line(model.seen[1][1]), R"(assistant call=no_such_tool({})#call-no_such_tool)");
  EXPECT_EQ(line(model.seen[1][2]),
            R"(tool content={"error":"unknown tool 'no_such_tool'"} answers=call-no_such_tool name=no_such_tool)");

  // Without auto-approval the first write stops; a reply without text stores "".
  Fixture g;
  ScriptedModel writer;
  writer.replies = {call_reply("clear_metric_override", R"({"id":"d","name":"m"})")};
  EXPECT_EQ(g.turn(writer).kind, TurnOutcome::Kind::AwaitingConfirmation);
  EXPECT_TRUE(g.callers->empty());
  // The next turn runs on the same conversation while the write is still pending: the open call
  // does not keep the model from being asked or the turn from ending normally.
  ScriptedModel silent;
  silent.replies = {text_reply(std::nullopt)};
  const auto answer = g.turn(silent);
  EXPECT_EQ(answer.kind, TurnOutcome::Kind::Final);
  EXPECT_EQ(summary(answer.message), "assistant none content=");
  EXPECT_EQ(silent.seen.size(), 1u);
}

// Calls 1 and 2 each store a call and its result, and call 3 throws before it gives a reply. The
// error leaves the turn, and the four messages stay in the store.
TEST(TurnLoop, AModelFailureKeepsWhatWasStored) {
  Fixture f;
  ScriptedModel model;
  model.replies = {call_reply("list_workers", "{}")};
  model.fail_at = 3;
  EXPECT_THROW(f.turn(model), Error);
  EXPECT_EQ(f.messages().size(), 4u);
}

}  // namespace turn_test
}  // namespace corvantis::assistant
