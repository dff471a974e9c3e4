/*
 * Checks both page endpoints from the raw request target to the answer body. Journal tests run the
 * coroutine on a private io_context against a fake store, which shows the filter that arrived and
 * whether the store was asked at all. Log tests need no event loop: they call the handler directly
 * on a real buffer filled with known lines and compare the messages and the total.
 */
#include "journal/api.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "db/test_support.hpp"

namespace corvantis::journal {
namespace api_test {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// Remembers the filter it was asked with and answers a fixed page, or fails.
class FakeJournalStore final : public JournalStore {
 public:
  // Empty until query runs, so a test can tell a refused request from one that reached the store.
  std::optional<JournalFilter> asked;
  JournalPage answer;
  bool fail = false;

  awaitable<void> append(JournalEntry) override { co_return; }
  awaitable<JournalPage> query(JournalFilter filter) override {
    // Recorded before the failure branch, so a failing query still counts as asked.
    asked = filter;
    if (fail) throw db::DatabaseError("relation \"journal_entries\" does not exist", "42P01",
                                      db::DatabaseError::Kind::Other);
    co_return answer;
  }
  awaitable<std::uint64_t> prune_before(Timestamp) override { co_return 0; }
};

// Runs the handler to its end on an io_context of its own, so no pending work passes from one call
// to the next. The store stays with the caller, who inspects it afterwards.
http::Response get(FakeJournalStore& store, std::string target) {
  boost::asio::io_context io;
  http::Request request(http::Verb::get, target);
  return db::testing::run(io, [&] { return query_journal(store, request); });
}

// The offset is (page - 1) * limit with both values already clamped: page_size=1000&page=3 gives
// limit 500 and offset 1000. "%2B2" decodes to "+2", which reads as 2. "sort_dir=ASC" stays
// descending and "sort_by=method" falls back to the time column, since names outside the map are
// not errors.
TEST(JournalApi, QueryStringBecomesTheStoreFilter) {
  struct Expect {
    std::int64_t limit, offset;
    JournalSortField sort;
    bool descending;
  };
  const struct {
    const char* target;
    Expect e;
  } cases[] = {
      {"/api/journal", {50, 0, JournalSortField::Ts, true}},
      {"/api/journal?page_size=0&page=0", {1, 0, JournalSortField::Ts, true}},
      {"/api/journal?page_size=1000&page=3", {500, 1000, JournalSortField::Ts, true}},
      {"/api/journal?page_size=20&page=1", {20, 0, JournalSortField::Ts, true}},
      {"/api/journal?page=4294967295", {50, 4294967294ll * 50, JournalSortField::Ts, true}},
      {"/api/journal?sort_by=username&sort_dir=asc", {50, 0, JournalSortField::Username, false}},
      {"/api/journal?sort_by=domain&sort_dir=ASC", {50, 0, JournalSortField::Domain, true}},
      {"/api/journal?sort_by=action&sort_dir=desc", {50, 0, JournalSortField::Action, true}},
      {"/api/journal?sort_by=method&sort_dir=asc", {50, 0, JournalSortField::Ts, false}},
      {"/api/journal?sort_by=Username", {50, 0, JournalSortField::Ts, true}},
      {"/api/journal?unknown=1&page=%2B2", {50, 50, JournalSortField::Ts, true}},
  };
  for (const auto& c : cases) {
    // A fresh store for each case, otherwise a filter kept from the case before could hide that
    // the store was not asked.
    FakeJournalStore store;
    auto response = get(store, c.target);
    EXPECT_EQ(response.status(), http::Status::ok) << c.target;
    // Reports and moves on instead of asserting, so the later cases still run and the empty
    // optional is not dereferenced below.
    if (!store.asked) {
      ADD_FAILURE() << "store not asked: " << c.target;
      continue;
    }
    EXPECT_EQ(store.asked->limit, c.e.limit) << c.target;
    EXPECT_EQ(store.asked->offset, c.e.offset) << c.target;
    EXPECT_EQ(store.asked->sort, c.e.sort) << c.target;
    EXPECT_EQ(store.asked->descending, c.e.descending) << c.target;
  }

  // A bare "+" in a query string is a blank and "%2B" is a plus sign. The search is thus three
  // blanks, the domain a tab, and until has a blank between date and time. 11:30 at +03:00 is
  // 08:30 UTC, so both bounds are the same instant.
  FakeJournalStore store;
  get(store, "/api/journal?search=+%20+&domain=%09&username=+bob+&since=2026-09-25T11:30:00%2B03:00&until=2026-09-25+08:30:00Z");
  ASSERT_TRUE(store.asked);
  EXPECT_FALSE(store.asked->search) << "blank texts are dropped";
  EXPECT_FALSE(store.asked->domain);
  EXPECT_EQ(store.asked->username, " bob ") << "kept texts are untrimmed";
  EXPECT_EQ(store.asked->since, json::parse_rfc3339("2026-09-25T08:30:00Z").value());
  EXPECT_EQ(store.asked->until, store.asked->since);
}

// 4294967296 is one above the largest 32-bit page number, so it is refused, while 4294967295 is
// accepted in the test above. A repeated key is refused too; neither value wins.
TEST(JournalApi, BadQueryStringsAreRefusedBeforeTheStore) {
  const struct {
    const char* target;
    const char* text;
  } cases[] = {
      {"/api/journal?page=x", "Failed to deserialize query string: invalid digit found in string"},
      {"/api/journal?page_size=-1", "Failed to deserialize query string: invalid digit found in string"},
      {"/api/journal?page=4294967296", "Failed to deserialize query string: number too large to fit in target type"},
      {"/api/journal?since=yesterday", "Failed to deserialize query string: input contains invalid characters"},
      {"/api/journal?domain=a&domain=b", "Failed to deserialize query string: duplicate field `domain`"},
  };
  for (const auto& c : cases) {
    FakeJournalStore store;
    auto response = get(store, c.target);
    EXPECT_EQ(response.status(), http::Status::bad_request) << c.target;
    EXPECT_EQ(response.body(), c.text) << c.target;
    EXPECT_FALSE(store.asked) << c.target;
  }
}

TEST(JournalApi, AnswersTheEnvelopeOrTheInternalError) {
  FakeJournalStore store;
  JournalEntry bare;
  bare.id = *json::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // 1800000000 seconds after the epoch is 2027-01-15T08:00:00Z; the added 250 milliseconds show up
  // as the fraction ".250".
  bare.ts = Clock::time_point(seconds(1'800'000'000)) + std::chrono::milliseconds(250);
  bare.username = "admin";
  bare.domain = "ai_assistant";
  bare.action = "Изменена конфигурация провайдера ИИ-ассистента (через ИИ-ассистента)";
  bare.method = "PUT";
  bare.path = "/api/settings/ai-assistant";
  auto full = bare;
  full.object = "a/b \"c\"";
  // The names are given out of order on purpose: the expected body has "a" before "z", because
  // objects are written in the byte order of their names.
  full.details = json::parse(R"({"z":{"new":1,"old":null},"a":[]})").value();
  store.answer.entries = {bare, full};
  // Differs from the two entries of the page, which proves that the total comes from the store and
  // is not counted from the items.
  store.answer.total = 7;
  auto response = get(store, "/api/journal");
  EXPECT_EQ(response.status(), http::Status::ok);
  EXPECT_EQ(response.header("Content-Type"), "application/json");
  const std::string head =
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","ts":"2027-01-15T08:00:00.250Z","username":"admin",)"
      R"x("domain":"ai_assistant","action":"Изменена конфигурация провайдера ИИ-ассистента (через ИИ-ассистента)",)x"
      R"("method":"PUT","path":"/api/settings/ai-assistant",)";
  EXPECT_EQ(response.body(), R"({"items":[)" + head + R"("object":null,"details":null},)" + head +
                                 R"("object":"a/b \"c\"","details":{"a":[],"z":{"new":1,"old":null}}}],"total":7})");
  EXPECT_FALSE(response.journal());

  FakeJournalStore empty;
  EXPECT_EQ(get(empty, "/api/journal").body(), R"({"items":[],"total":0})");

  FakeJournalStore failing;
  failing.fail = true;
  auto failed = get(failing, "/api/journal");
  EXPECT_EQ(failed.status(), http::Status::internal_server_error);
  EXPECT_TRUE(failed.body().starts_with("internal server error (correlation id: ")) << failed.body();
  // The fake's error text names the table, so finding that name in the body would mean the
  // database message had leaked to the client.
  EXPECT_EQ(failed.body().find("journal_entries"), std::string_view::npos) << "the cause stays in the log";
}

// ---- GET /api/logs -------------------------------------------------------------------------

logging::LogEntry line(int second, std::string level, std::string target, std::string message,
                       std::map<std::string, std::string> fields = {}) {
  // Seconds count from 2027-01-15T08:00:00Z, so line(2, ...) falls on 08:00:02Z, a time the since
  // and until cases below use.
  return logging::LogEntry{Clock::time_point(seconds(1'800'000'000 + second)), std::move(level), std::move(target),
                           std::move(message), std::move(fields)};
}

// The messages of the items of a log page, in answer order, and its total.
std::pair<std::vector<std::string>, std::uint64_t> messages(const http::Response& response) {
  // Expects an answer with the page envelope and a message in each item; a refused request has a
  // plain text body and must not be passed here.
  auto v = json::parse(response.body()).value();
  std::vector<std::string> out;
  for (const auto& item : *v.find("items")->as_array()) out.push_back(*item.find("message")->as_string());
  return {out, *v.find("total")->as_u64()};
}

// Fills a buffer of capacity 6 with exactly six lines, one second apart, so none is pushed out and
// the expected totals are fixed. The messages serve as identities in the tables below.
class LogsApi : public ::testing::Test {
 protected:
  LogsApi() : buffer(6) {
    buffer.push(line(0, "INFO", "corvantis_agent", "m0"));
    buffer.push(line(1, "WARN", "corvantis_agent::log_cleanup", "log cleanup: prune failed", {{"error", "boom"}}));
    buffer.push(line(2, "ERROR", "corvantis_web", "m2"));
    // This target continues "corvantis_agent" without a "::", and the target filter is expected to
    // match it as well. FATAL ranks above ERROR: level=fatal finds this line alone.
    buffer.push(line(3, "FATAL", "corvantis_agentx", "m3"));
    buffer.push(line(4, "DEBUG", "corvantis_db", "m4"));
    buffer.push(line(5, "INFO", "corvantis_agent", "m5", {{"z", "1"}, {"a", "2"}}));
  }
  logging::LogBuffer buffer;
};

// A level is a minimum: warn finds WARN, ERROR and FATAL, while an unknown or empty level filters
// nothing. Both time bounds are inclusive, so 08:00:02 to 08:00:04 finds m2, m3 and m4, and a
// reversed range finds none without being an error. The total counts the matches before paging, so
// page 9 has no items and still a total of 6.
TEST_F(LogsApi, FiltersOrderAndPages) {
  using V = std::vector<std::string>;
  const struct {
    const char* query;
    V items;
    std::uint64_t total;
  } cases[] = {
      {"", {"m5", "m4", "m3", "m2", "log cleanup: prune failed", "m0"}, 6},
      {"sort_dir=asc&page_size=2", {"m0", "log cleanup: prune failed"}, 6},
      {"sort_dir=asc&page_size=2&page=2", {"m2", "m3"}, 6},
      {"sort_dir=ASC&page_size=2", {"m5", "m4"}, 6},
      {"page_size=0&page=0", {"m5"}, 6},
      {"page_size=0&page=1", {"m5"}, 6},
      {"page_size=0&page=2", {"m4"}, 6},
      {"page=9", {}, 6},
      {"level=warn", {"m3", "m2", "log cleanup: prune failed"}, 3},
      {"level=fatal", {"m3"}, 1},
      {"level=verbose", {"m5", "m4", "m3", "m2", "log cleanup: prune failed", "m0"}, 6},
      {"level=", {"m5", "m4", "m3", "m2", "log cleanup: prune failed", "m0"}, 6},
      {"target=corvantis_agent", {"m5", "m3", "log cleanup: prune failed", "m0"}, 4},
      {"target=+corvantis_agent", {}, 0},  // values are not trimmed
      {"search=PRUNE", {"log cleanup: prune failed"}, 1},
      {"search=boom", {}, 0},  // fields are not searched
      {"search=WEB", {"m2"}, 1},  // the target is
      {"since=2027-01-15T08:00:02Z&until=2027-01-15T08:00:04Z", {"m4", "m3", "m2"}, 3},
      {"since=2027-01-15T08:00:04Z&until=2027-01-15T08:00:02Z", {}, 0},
  };
  for (const auto& c : cases) {
    // The empty case still carries the "?", so it covers an empty query string rather than an
    // absent one.
    auto response = query_logs(buffer, http::Request(http::Verb::get, std::string("/api/logs?") + c.query));
    EXPECT_EQ(response.status(), http::Status::ok) << c.query;
    auto [items, total] = messages(response);
    EXPECT_EQ(items, c.items) << c.query;
    EXPECT_EQ(total, c.total) << c.query;
  }
}

TEST_F(LogsApi, PageSizeCapAndEntryForm) {
  // More lines than the cap of 500, so the capped page and the full total of 700 can be told
  // apart.
  logging::LogBuffer big(700);
  for (int i = 0; i < 700; ++i) big.push(line(i, "INFO", "t", "m"));
  auto [items, total] = messages(query_logs(big, http::Request(http::Verb::get, "/api/logs?page_size=1000")));
  EXPECT_EQ(items.size(), 500u);
  EXPECT_EQ(total, 700u);
  EXPECT_EQ(messages(query_logs(big, http::Request(http::Verb::get, "/api/logs"))).first.size(), 50u);

  // The newest line alone. Its fields were given as z, a and come out as a, z, since they sit in
  // an ordered map.
  auto response = query_logs(buffer, http::Request(http::Verb::get, "/api/logs?page_size=1"));
  EXPECT_EQ(response.body(),
            R"({"items":[{"timestamp":"2027-01-15T08:00:05Z","level":"INFO","target":"corvantis_agent",)"
            R"("message":"m5","fields":{"a":"2","z":"1"}}],"total":6})");
  // With one item per page, page 6 is the oldest of the six lines. It has no fields and still
  // writes an empty object, so the key is present either way.
  auto plain = query_logs(buffer, http::Request(http::Verb::get, "/api/logs?page_size=1&page=6"));
  EXPECT_EQ(plain.body(),
            R"({"items":[{"timestamp":"2027-01-15T08:00:00Z","level":"INFO","target":"corvantis_agent",)"
            R"("message":"m0","fields":{}}],"total":6})");

  auto refused = query_logs(buffer, http::Request(http::Verb::get, "/api/logs?page=-1"));
  EXPECT_EQ(refused.status(), http::Status::bad_request);
  EXPECT_EQ(refused.body(), "Failed to deserialize query string: invalid digit found in string");
}

}  // namespace api_test
}  // namespace corvantis::journal
