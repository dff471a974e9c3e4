/*
 * Runs the assistant's conversation and message store against live databases, once per backend,
 * and checks the words and JSON text of its records without one. A database test connects to a
 * fresh URL and migrates before it builds the store, because the store's calls need the schema.
 * Those calls are coroutines, driven to completion on an io_context local to the test. Expected
 * times go through the precision the backend keeps, so one set of expectations serves all three.
 * Rows that the store's own types cannot express are inserted through the entity layer beneath it.
 */
#include "assistant/store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "db/test_support.hpp"
#include "entities/assistant_messages.hpp"
#include "json/value.hpp"
#include "migration/migrator.hpp"

namespace corvantis::assistant {
namespace store_test {

using db::Backend;
using db::testing::quiet;
using db::testing::run;
using namespace std::chrono_literals;

// Malformed text makes the generator throw, so a mistyped literal shows up as an error and not as
// some other id.
db::Uuid uuid(std::string_view text) { return boost::uuids::string_generator()(std::string(text)); }

// Built during static initialisation: a malformed literal here would end the program before the
// first test starts.
const db::Uuid kAlice = uuid("11111111-1111-4111-8111-111111111111");
const db::Uuid kBob = uuid("22222222-2222-4222-8222-222222222222");

// 2026-03-01T10:00:00Z plus `offset`.
db::Timestamp at(std::chrono::nanoseconds offset) {
  // The cast drops whatever is finer than the clock's tick. The JSON test's 1ns case therefore
  // holds only where Timestamp counts nanoseconds.
  return db::Timestamp(std::chrono::seconds(1772359200)) + std::chrono::duration_cast<db::Timestamp::duration>(offset);
}

// The time as the backend keeps it: microseconds, or whole seconds on MariaDB.
db::Timestamp as_stored(Backend backend, db::Timestamp t) {
  // Floor, not rounding: 10:00:01.123456789 becomes 10:00:01 here and 10:00:01.123456 below, and a
  // late fraction never moves to the next second.
  if (backend == Backend::MySql) return std::chrono::floor<std::chrono::seconds>(t);
  return std::chrono::floor<std::chrono::microseconds>(t);
}

// Builds a record in memory only; the test appends it or serialises it. The fixed creation time of
// 5s lets a re-read be compared with a known value, and tests overwrite the fields they care about
// afterwards.
ConversationMessage message(db::Uuid conversation, std::string_view id, MessageRole role,
                            std::optional<std::string> content, ToolCallStatus status = ToolCallStatus::none) {
  ConversationMessage m;
  m.id = uuid(id);
  m.conversation_id = conversation;
  m.sequence = 77;  // never stored: append_message assigns it
  m.role = role;
  m.content = std::move(content);
  m.tool_call_status = status;
  m.created_at = at(5s);
  return m;
}

// Takes a callable and not a ready awaitable, so an error thrown while the call is being made is
// caught as well as one thrown while it is awaited. Success gives "", which fails a comparison
// with an expected message. Exceptions other than Error pass through and fail the test themselves.
template <class F>
db::awaitable<std::string> failure_of(F f) {
  std::string text;
  try {
    co_await f();
  } catch (const Error& e) {
    text = e.message();
  }
  co_return text;
}

// A clock the test moves by hand.
struct TestClock {
  // Held by shared pointer so that closures handed out by clock() see later changes made through
  // `now`.
  std::shared_ptr<db::Timestamp> now = std::make_shared<db::Timestamp>(at(0s));
  // The closure owns a share of the time, not a reference to this object, so it stays usable after
  // the TestClock is gone.
  SqlAssistantStore::Clock clock() const {
    return [n = now] { return *n; };
  }
};

// Carries only the backend parameter; every test opens its own database, so none depends on rows
// left by another.
class AssistantStoreTest : public ::testing::TestWithParam<Backend> {};

TEST_P(AssistantStoreTest, ConversationsAndMessagesKeepTheirOrder) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    TestClock clock;
    SqlAssistantStore store(db, clock.clock());

    *clock.now = at(1s + 123456789ns);
    // The nanosecond digits are finer than any backend keeps, which makes the comparison with
    // as_stored below meaningful: an answer echoing the raw clock reading would fail it.
    const auto first = co_await store.create_conversation(kAlice, "  первый  ");
    *clock.now = at(2s + 500ms);
    // Created in a later whole second on purpose. MariaDB keeps 10:00:01 and 10:00:02 for the
    // pair; within one second the two times would tie and could not settle which is newest.
    const auto second = co_await store.create_conversation(kAlice, "second");
    // Shares the clock reading with "second" but has another owner, so the count of two below
    // shows that the list is filtered by owner.
    co_await store.create_conversation(kBob, "bob's");

    // The answer carries the clock reading as the database keeps it: what every re-read gives.
    EXPECT_EQ(first.created_at, as_stored(GetParam(), at(1s + 123456789ns)));
    EXPECT_EQ(first.updated_at, first.created_at);
    EXPECT_FALSE(first.auto_approve_writes);
    auto listed = co_await store.list_conversations(kAlice);
    // GoogleTest's ASSERT macros use a plain return, which a coroutine may not contain, hence the
    // project's own form. It has to stop the test here, because the lines below index the list.
    CORVANTIS_CO_ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, second.id);
    EXPECT_EQ(listed[1].id, first.id);
    // Surrounding blanks and Cyrillic letters come back as given: the title is neither trimmed nor
    // re-encoded.
    EXPECT_EQ(listed[1].title, "  первый  ");
    EXPECT_EQ(listed[1].created_at, first.created_at);
    EXPECT_EQ(listed[1].updated_at, listed[1].created_at);
    // An owner without conversations gets an empty list, not an error.
    EXPECT_TRUE((co_await store.list_conversations(uuid("33333333-3333-4333-8333-333333333333"))).empty());

    // Sequences are assigned 0, 1, 2 whatever the records carried.
    auto call = message(first.id, "a0000000-0000-4000-8000-000000000002", MessageRole::assistant, std::nullopt,
                        ToolCallStatus::pending_confirmation);
    // Keys are out of order at three depths here. The re-read is compared once as a value and once
    // as text with sorted keys, while the array keeps its element order.
    call.tool_call = json::parse(R"({"name":"list_devices","arguments":{"z":1,"a":{"y":[1,{"d":2,"c":3}],"b":null}}})").value();
    auto result = message(first.id, "a0000000-0000-4000-8000-000000000003", MessageRole::tool, "{}",
                          ToolCallStatus::executed);
    // A number with a fraction stands beside an integer, and the column must give back a value
    // equal to the parsed one.
    result.tool_result = json::parse(R"({"ok":true,"items":[3.0,3]})").value();
    // Appended first although the two records above were built earlier: positions follow the order
    // of the append calls, not of construction.
    co_await store.append_message(message(first.id, "a0000000-0000-4000-8000-000000000001", MessageRole::user, ""));
    co_await store.append_message(call);
    co_await store.append_message(result);

    auto messages = co_await store.list_messages(first.id);
    CORVANTIS_CO_ASSERT_EQ(messages.size(), 3u);
    for (std::int32_t i = 0; i < 3; ++i) EXPECT_EQ(messages[i].sequence, i);
    // Empty text and absent content stay distinct: this message was sent "" and the next one
    // std::nullopt.
    EXPECT_EQ(messages[0].content, std::string());
    EXPECT_EQ(messages[1].content, std::nullopt);
    EXPECT_EQ(messages[1].tool_call, call.tool_call);
    EXPECT_EQ(messages[1].tool_call_status, ToolCallStatus::pending_confirmation);
    EXPECT_EQ(messages[2].tool_result, result.tool_result);
    EXPECT_EQ(messages[2].role, MessageRole::tool);
    // A message keeps the time in its record, 5s, and not the store's clock, which still stands at
    // 2.5s. Being a whole second, it survives every backend unchanged.
    EXPECT_EQ(messages[2].created_at, as_stored(GetParam(), at(5s)));
    EXPECT_EQ(json::to_text(messages[1].tool_call), R"({"arguments":{"a":{"b":null,"y":[1,{"c":3,"d":2}]},"z":1},"name":"list_devices"})");

    // Appending moves nothing: the list stays in creation order, newest first.
    listed = co_await store.list_conversations(kAlice);
    EXPECT_EQ(listed[0].id, second.id);
    EXPECT_EQ(listed[1].updated_at, listed[1].created_at);
    // A conversation without messages and, on the next line, an unknown one read alike: both give
    // an empty list.
    EXPECT_TRUE((co_await store.list_messages(second.id)).empty());
    EXPECT_TRUE((co_await store.list_messages(uuid("44444444-4444-4444-8444-444444444444"))).empty());
  });
}

// Walks one pending call through confirmed, executed and failed, checking after each step that
// only the intended fields moved, then switches automatic approval on for the conversation.
TEST_P(AssistantStoreTest, DecisionsOutcomesAndSettings) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    // No test clock is needed: the only times checked here are compared with each other, not with
    // a fixed moment.
    SqlAssistantStore store(db);
    const auto c = co_await store.create_conversation(kAlice, "c");
    const auto pending = message(c.id, "b0000000-0000-4000-8000-000000000001", MessageRole::assistant, std::nullopt,
                                 ToolCallStatus::pending_confirmation);
    const auto plain = message(c.id, "b0000000-0000-4000-8000-000000000002", MessageRole::user, "hi");
    co_await store.append_message(pending);
    co_await store.append_message(plain);

    // A claim succeeds once, by moving pending_confirmation to confirmed. The second try finds the
    // status already changed, the plain message was never pending, and the last id does not exist;
    // these three answer false and do not throw.
    EXPECT_TRUE(co_await store.claim_pending(pending.id));
    EXPECT_FALSE(co_await store.claim_pending(pending.id));
    EXPECT_FALSE(co_await store.claim_pending(plain.id));
    EXPECT_FALSE(co_await store.claim_pending(uuid("b0000000-0000-4000-8000-00000000000f")));
    EXPECT_EQ((co_await store.list_messages(c.id))[0].tool_call_status, ToolCallStatus::confirmed);
    EXPECT_EQ((co_await store.list_messages(c.id))[1].tool_call_status, ToolCallStatus::none);

    // An outcome sets status and result; an absent result clears an earlier one.
    co_await store.set_tool_outcome(pending.id, ToolCallStatus::executed, json::parse(R"({"done":1})").value());
    auto m = (co_await store.list_messages(c.id))[0];
    EXPECT_EQ(m.tool_call_status, ToolCallStatus::executed);
    EXPECT_EQ(m.tool_result, json::parse(R"({"done":1})").value());
    // Role and, further down, sequence are checked again because recording an outcome must leave
    // the rest of the row alone.
    EXPECT_EQ(m.role, MessageRole::assistant);
    co_await store.set_tool_outcome(pending.id, ToolCallStatus::failed, std::nullopt);
    m = (co_await store.list_messages(c.id))[0];
    EXPECT_EQ(m.tool_call_status, ToolCallStatus::failed);
    EXPECT_EQ(m.tool_result, std::nullopt);
    EXPECT_EQ(m.sequence, 0);
    // Unlike a claim, an outcome for an unknown message is an error, and its text names the id.
    EXPECT_EQ(co_await failure_of([&] {
                return store.set_tool_outcome(uuid("b0000000-0000-4000-8000-00000000000e"), ToolCallStatus::rejected,
                                              std::nullopt);
              }),
              "assistant message b0000000-0000-4000-8000-00000000000e not found");

    co_await store.set_auto_approve_writes(c.id, true);
    auto again = co_await store.get_conversation(c.id);
    CORVANTIS_CO_ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->auto_approve_writes);
    EXPECT_EQ(again->title, "c");
    // Changing the setting does not count as an update: the two times remain equal.
    EXPECT_EQ(again->updated_at, again->created_at);
    EXPECT_EQ(co_await failure_of([&] {
                return store.set_auto_approve_writes(uuid("c0000000-0000-4000-8000-000000000001"), true);
              }),
              "conversation c0000000-0000-4000-8000-000000000001 not found");
    // The id that makes the setter throw gives an empty optional when it is merely looked up.
    EXPECT_FALSE((co_await store.get_conversation(uuid("c0000000-0000-4000-8000-000000000001"))).has_value());
  });
}

TEST_P(AssistantStoreTest, AStoredWordOutsideTheListsFailsTheWholeConversation) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    SqlAssistantStore store(db);
    namespace msg = entities::assistant_messages;
    // Plain strings stand in for the enums, which could not hold the unknown words.
    struct Case {
      std::string role, status, error;
    };
    // Words are compared exactly, so a capital letter in "User" or the blank after "none " is
    // enough to make a row unreadable.
    const std::vector<Case> cases = {
        {"system", "none", "unknown assistant message role 'system'"},
        {"User", "none", "unknown assistant message role 'User'"},
        {"user", "done", "unknown assistant tool_call_status 'done'"},
        {"user", "none ", "unknown assistant tool_call_status 'none '"},
        // The role is judged first.
        {"bot", "done", "unknown assistant message role 'bot'"},
    };
    for (const auto& k : cases) {
      // A new conversation for each case: a bad row left in a shared one would decide the later
      // cases too.
      const auto c = co_await store.create_conversation(kAlice, "c");
      // A readable message before the bad row: no partial list comes back.
      auto fine = message(c.id, "00000000-0000-4000-8000-000000000000", MessageRole::user, "ok");
      // Replaces the literal id, which would repeat from the second case on.
      fine.id = boost::uuids::random_generator()();
      co_await store.append_message(std::move(fine));
      // Inserted through the entity layer because append_message takes enums. What the store
      // normally assigns, such as the sequence, has to be set by hand.
      msg::Record r;
      r.id = boost::uuids::random_generator()();
      r.conversation_id = c.id;
      // Follows the 0 that the store gave the readable message, so the bad row comes second.
      r.sequence = 1;
      r.role = k.role;
      r.tool_call_status = k.status;
      r.created_at = at(0s);
      co_await entities::insert(db, msg::ActiveRecord(std::move(r)));
      EXPECT_EQ(co_await failure_of([&] { return store.list_messages(c.id); }), k.error) << k.role << "/" << k.status;
    }
  });
}

// Two tabs appending at once, and two decisions on one pending call at once.
TEST_P(AssistantStoreTest, RacingAppendsAndClaims) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  // Declared outside the coroutine because the database, store and conversation must survive the
  // setup run and serve the two races that follow.
  std::optional<db::Database> db;
  std::shared_ptr<SqlAssistantStore> store;
  Conversation c;
  run(io, [&]() -> db::awaitable<void> {
    db = co_await db::connect(url, quiet(8));
    co_await migration::run_pending(*db);
    store = std::make_shared<SqlAssistantStore>(*db);
    c = co_await store->create_conversation(kAlice, "race");
  });

  constexpr int kAppends = 12;
  std::exception_ptr failure;
  for (int i = 0; i < kAppends; ++i) {
    // co_spawn only queues work here, since nobody is running the io_context yet; all twelve
    // appends are waiting before the first starts. `i` is captured by value because the loop
    // variable changes, while the references point at locals that outlive io.run().
    boost::asio::co_spawn(
        io,
        [&, i]() -> db::awaitable<void> {
          auto m = message(c.id, "00000000-0000-4000-8000-000000000000", MessageRole::user, std::to_string(i),
                           ToolCallStatus::pending_confirmation);
          // The shared literal would give the twelve messages one id.
          m.id = boost::uuids::random_generator()();
          co_await store->append_message(std::move(m));
        },
        [&](std::exception_ptr e) {
          // An exception in a spawned coroutine arrives here and does not leave io.run() by
          // itself, so it is kept and rethrown after the run. A later failure replaces an earlier
          // one.
          if (e) failure = e;
        });
  }
  // An io_context that ran out of work stays stopped, and run() would return at once with the
  // appends still queued.
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);

  const auto messages = run(io, [&] { return store->list_messages(c.id); });
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kAppends));
  // The sequences must be 0 to 11 without gap or repeat. Which append received which number is
  // left open, as the race decides it.
  for (int i = 0; i < kAppends; ++i) EXPECT_EQ(messages[i].sequence, i);

  constexpr int kClaims = 8;
  std::atomic<int> won{0};
  for (int i = 0; i < kClaims; ++i) {
    // Eight claims aim at message 3, which was stored as pending_confirmation. Whoever changes the
    // status first wins and the other seven must get false, so the count ends at one.
    boost::asio::co_spawn(
        io, [&]() -> db::awaitable<void> { won += (co_await store->claim_pending(messages[3].id)) ? 1 : 0; },
        [&](std::exception_ptr e) {
          if (e) failure = e;
        });
  }
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  EXPECT_EQ(won.load(), 1);
}

// The last argument turns the backend into part of the test name; GoogleTest accepts only letters,
// digits and underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Backends, AssistantStoreTest,
                         ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

// The enum values are listed by hand, so a new one is covered only once it is added to these
// loops.
TEST(AssistantWords, RoundTripAndExactness) {
  for (auto r : {MessageRole::user, MessageRole::assistant, MessageRole::tool}) EXPECT_EQ(role_from_word(role_word(r)), r);
  for (auto s : {ToolCallStatus::none, ToolCallStatus::pending_confirmation, ToolCallStatus::confirmed,
                 ToolCallStatus::rejected, ToolCallStatus::executed, ToolCallStatus::failed}) {
    EXPECT_EQ(status_from_word(status_word(s)), s);
  }
  // Lookup is exact: neither a capital letter nor a shortened word finds a near match.
  EXPECT_EQ(role_from_word("Tool"), std::nullopt);
  EXPECT_EQ(status_from_word("pending"), std::nullopt);
}

TEST(AssistantJson, EveryKeyInOrderWithNullsAndExactTimes) {
  Conversation c;
  c.id = uuid("11111111-2222-4333-8444-555555555555");
  c.owner_user_id = kAlice;
  c.title = "Новый чат";
  // The three times here and the two below show the fraction's length following the value: 250ms
  // prints .250, 125us prints .000125, 1ns prints .000000001, and a whole second prints no
  // fraction.
  c.created_at = at(250ms);
  c.updated_at = at(125us);
  EXPECT_EQ(json::to_text(std::vector<Conversation>{c}),
            R"([{"id":"11111111-2222-4333-8444-555555555555","owner_user_id":"11111111-1111-4111-8111-111111111111",)"
            R"("title":"Новый чат","created_at":"2026-03-01T10:00:00.250Z","updated_at":"2026-03-01T10:00:00.000125Z",)"
            R"("auto_approve_writes":false}])");
  auto m = message(c.id, "a0000000-0000-4000-8000-000000000001", MessageRole::assistant, std::nullopt);
  // Replaces the helper's placeholder so that the number in the text is one chosen here.
  m.sequence = 4;
  m.created_at = at(1ns);
  EXPECT_EQ(json::to_text(m),
            R"({"id":"a0000000-0000-4000-8000-000000000001","conversation_id":"11111111-2222-4333-8444-555555555555",)"
            R"("sequence":4,"role":"assistant","content":null,"tool_call":null,"tool_call_status":"none",)"
            R"("tool_result":null,"created_at":"2026-03-01T10:00:00.000000001Z"})");
  m.created_at = at(0s);
  // Record keys keep their declared order, but keys inside a tool result are sorted at both
  // depths. 1.0 keeps its fraction, the control character is written as an escape again, and the
  // slash and "é" are left as they are.
  m.tool_result = json::parse(R"({"b":[{"y":1,"x":"\u0001/é"}],"a":1.0})").value();
  EXPECT_NE(json::to_text(m).find(R"("tool_result":{"a":1.0,"b":[{"x":"\u0001/é","y":1}]},"created_at":"2026-03-01T10:00:00Z"})"),
            std::string::npos)
      << json::to_text(m);
}

}  // namespace store_test
}  // namespace corvantis::assistant
