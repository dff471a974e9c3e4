/*
 * Checks the parts of the alert endpoints that need no store, router or event loop: turning a
 * query string into a store query, the JSON of comments, the header byte check and the journal
 * object text. Query text passes through the real query reader and then alert_query_of, so a
 * refusal may come from either step. Most cases sit in tables, and a failing check prints the
 * input that caused it.
 */
#include "web/alerts.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

namespace corvantis::web::alerts_api {
namespace alerts_test {

using alerts::AlertLevel;
using alerts::AlertSortField;
using alerts::AlertState;

// The "query: " prefix marks errors of the reader, so they cannot be mistaken for the refusal
// texts of alert_query_of that the tests compare word for word.
std::expected<alerts::AlertQuery, std::string> query_of(std::string_view text) {
  auto q = json::read_query<AlertsQuery>(text);
  if (!q) return std::unexpected("query: " + q.error().text);
  return alert_query_of(*q);
}

// The page size is brought into 1 to 500 before the offset is taken as (page - 1) * size: page 3
// of 10 starts at 20, and page 2 of 100000 starts at 500. Page 0 counts as page 1. Sort words fall
// back instead of failing: an unknown field gives LastSeen, and "ASC" in capitals stays
// descending.
TEST(AlertListQuery, WordsPagesAndOrder) {
  const struct {
    std::string_view query;
    std::int64_t limit, offset;
    AlertSortField sort;
    bool descending;
  } cases[] = {
      {"", 50, 0, AlertSortField::LastSeen, true},
      {"page=0&page_size=10", 10, 0, AlertSortField::LastSeen, true},
      {"page=1&page_size=10", 10, 0, AlertSortField::LastSeen, true},
      {"page=3&page_size=10", 10, 20, AlertSortField::LastSeen, true},
      {"page_size=0", 1, 0, AlertSortField::LastSeen, true},
      {"page=2&page_size=100000", 500, 500, AlertSortField::LastSeen, true},
      {"sort_by=first_seen&sort_dir=asc", 50, 0, AlertSortField::FirstSeen, false},
      {"sort_by=level&sort_dir=ASC", 50, 0, AlertSortField::Level, true},
      {"sort_by=name&sort_dir=desc", 50, 0, AlertSortField::Name, true},
      {"sort_by=device_ip&sort_dir=asc", 50, 0, AlertSortField::DeviceIp, false},
      {"sort_by=whatever", 50, 0, AlertSortField::LastSeen, true},
  };
  for (const auto& c : cases) {
    const auto q = query_of(c.query);
    // Must stop the test here, because the checks below read through q, which holds no query after
    // a refusal.
    ASSERT_TRUE(q.has_value()) << c.query << ": " << q.error();
    EXPECT_EQ(q->limit, c.limit) << c.query;
    EXPECT_EQ(q->offset, c.offset) << c.query;
    EXPECT_EQ(q->sort_by, c.sort) << c.query;
    EXPECT_EQ(q->descending, c.descending) << c.query;
  }
}

TEST(AlertListQuery, FiltersAndTheirRefusals) {
  const struct {
    std::string_view query;
    std::string error;  // empty: accepted
  } refusals[] = {
      {"level=Critical", "unknown alert level 'Critical'"},
      {"level=", "unknown alert level ''"},
      {"level=bad&state=bad", "unknown alert level 'bad'"},  // the level is checked first
      {"state=Active", "unknown alert state 'Active'"},
      {"level=critical&state=cleared", ""},
  };
  for (const auto& c : refusals) {
    const auto q = query_of(c.query);
    // An accepted query is mapped to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(q.has_value() ? std::string() : q.error(), c.error) << c.query;
  }

  // The zone's plus sign is escaped as %2B because a bare plus in a query string decodes to a
  // space.
  auto q = query_of("search=%20%20&level=warning&state=active&device_id=AAAAAAAA-0000-4000-8000-000000000001"
                    "&since=2026-09-25T11:15:30%2B03:00");
  ASSERT_TRUE(q.has_value()) << q.error();
  EXPECT_FALSE(q->search.has_value()) << "blank search applies no filter";
  EXPECT_EQ(q->level, AlertLevel::Warning);
  EXPECT_EQ(q->state, AlertState::Active);
  EXPECT_EQ(q->device_id, boost::uuids::string_generator()(std::string("aaaaaaaa-0000-4000-8000-000000000001")));
  // 11:15:30 at +03:00 is 08:15:30 UTC.
  EXPECT_EQ(q->since, std::chrono::sys_days(std::chrono::year(2026) / 9 / 25) + std::chrono::hours(8) +
                          std::chrono::minutes(15) + std::chrono::seconds(30));
  q = query_of("search=+a%25_");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->search, " a%_") << "kept untrimmed, wildcards and all";
  EXPECT_FALSE(query_of("device_id=nope").has_value());
  // The page field is unsigned, so -1 is refused, unlike 0, which is accepted.
  EXPECT_FALSE(query_of("page=-1").has_value());
}

TEST(AlertAnswers, CommentFormsAndHeaderValues) {
  alerts::AlertComment c;
  c.id = boost::uuids::string_generator()(std::string("00000000-0000-4000-8000-000000000001"));
  c.alert_id = boost::uuids::string_generator()(std::string("00000000-0000-4000-8000-000000000002"));
  c.author = "alice";
  c.created_at = std::chrono::sys_days(std::chrono::year(2026) / 9 / 25) + std::chrono::milliseconds(250);
  c.text = "look";
  // Comparing the whole text fixes the key order, the three-digit milliseconds and the empty
  // attachment list, which is written rather than left out.
  EXPECT_EQ(comment_json(c),
            R"({"id":"00000000-0000-4000-8000-000000000001","alert_id":"00000000-0000-4000-8000-000000000002",)"
            R"("author":"alice","created_at":"2026-09-25T00:00:00.250Z","text":"look","attachments":[]})");
  alerts::AlertAttachment a;
  // The ids are borrowed from the comment only to have two distinct values.
  a.id = c.id;
  a.comment_id = c.alert_id;
  a.filename = "f.txt";
  a.content_type = "text/plain";
  a.size = 5;
  c.attachments.push_back(a);
  EXPECT_NE(comment_json(c).find(
                R"("attachments":[{"id":"00000000-0000-4000-8000-000000000001","comment_id":"00000000-0000-4000-8000-000000000002","filename":"f.txt","content_type":"text/plain","size":5}]})"),
            std::string::npos)
      << comment_json(c);
  EXPECT_EQ(comments_json({}), "[]");

  // UTF-8 bytes above 127 must pass, so the check has to treat bytes as unsigned. The explicit
  // length 3 keeps the zero byte inside the view.
  const struct {
    std::string_view value;
    bool valid;
  } headers[] = {{"", true}, {"text/plain\tx", true}, {"отчёт.pdf", true}, {"a\nb", false},
                 {"a\rb", false}, {"a\x7f", false}, {std::string_view("a\0b", 3), false}};
  for (const auto& h : headers) EXPECT_EQ(is_valid_header_value(h.value), h.valid) << h.value;

  alerts::Alert alert;
  alert.device_ip = "10.0.0.1";
  alert.name = "cpu";
  EXPECT_EQ(alert_object_text(alert), "10.0.0.1 — cpu");
}

}  // namespace alerts_test
}  // namespace corvantis::web::alerts_api
