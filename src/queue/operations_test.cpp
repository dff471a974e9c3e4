/*
 * Checks how request words become store terms, without a store. One test feeds whole query strings
 * through the JSON query reader and job_filter and compares the resulting filter field by field;
 * the other pins the exact spelling of state and queue words together with the refusals for near
 * misses.
 */
#include "queue/operations.hpp"

#include <gtest/gtest.h>

#include "json/query.hpp"

namespace corvantis::queue {
namespace operations_test {

TEST(JobFilter, AQueryStringBecomesTheStoreFilter) {
  struct Case {
    std::string query;
    std::int64_t limit, offset;
    JobSort sort;
    bool descending;
    std::optional<std::string> search;
  };
  // Sizes 0 and 1000 are pulled to 1 and 500, and upper-case ASC or ID falls back to the default.
  // In a query string + is a space and %E2%80%83 an em space, so that search is blank, while the
  // address keeps its outer spaces.
  const std::vector<Case> cases = {
      {"", 50, 0, JobSort::UpdatedAt, true, std::nullopt},
      {"page_size=0", 1, 0, JobSort::UpdatedAt, true, std::nullopt},
      {"page_size=1000", 500, 0, JobSort::UpdatedAt, true, std::nullopt},
      {"page_size=500&page=2", 500, 500, JobSort::UpdatedAt, true, std::nullopt},
      {"page=0&page_size=20", 20, 0, JobSort::UpdatedAt, true, std::nullopt},
      {"page=3&page_size=20", 20, 40, JobSort::UpdatedAt, true, std::nullopt},
      {"page=2", 50, 50, JobSort::UpdatedAt, true, std::nullopt},
      {"sort_by=id&sort_dir=asc", 50, 0, JobSort::Id, false, std::nullopt},
      {"sort_by=created_at&sort_dir=ASC", 50, 0, JobSort::CreatedAt, true, std::nullopt},
      {"sort_by=attempts&sort_dir=desc", 50, 0, JobSort::Attempts, true, std::nullopt},
      {"sort_by=ID", 50, 0, JobSort::UpdatedAt, true, std::nullopt},
      {"sort_by=updated_at", 50, 0, JobSort::UpdatedAt, true, std::nullopt},
      {"search=+%E2%80%83+", 50, 0, JobSort::UpdatedAt, true, std::nullopt},
      {"search=+10.0.0.1+", 50, 0, JobSort::UpdatedAt, true, " 10.0.0.1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Starting from text covers the JobsQuery binding too: a key bound to the wrong member would
    // show up as a wrong filter.
    auto query = json::from_query<JobsQuery>(c.query);
    ASSERT_TRUE(query.has_value()) << query.error();
    auto filter = job_filter(*query);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->limit, c.limit);
    EXPECT_EQ(filter->offset, c.offset);
    EXPECT_EQ(filter->sort, c.sort);
    EXPECT_EQ(filter->descending, c.descending);
    EXPECT_EQ(filter->search, c.search);
    EXPECT_FALSE(filter->state.has_value());
  }
}

TEST(JobFilter, StateWordsAreExact) {
  for (const auto state : {JobState::Pending, JobState::InProgress, JobState::Failed, JobState::Done, JobState::Cancelled})
    EXPECT_EQ(parse_job_state(as_str(state)), state);
  // Near misses: the empty word, the answer spelling, a trailing space, a hyphen and the one-l
  // spelling.
  for (const std::string_view word : {"", "Pending", "pending ", "in-progress", "canceled"}) {
    EXPECT_EQ(parse_job_state(word), std::nullopt) << word;
    JobsQuery query;
    query.state = std::string(word);
    EXPECT_EQ(job_filter(query).error(), (Refusal{400, "unknown job state '" + std::string(word) + "'"}));
  }
  EXPECT_EQ(queue_from_path("Metric_Poll").error(), (Refusal{404, "unknown queue 'Metric_Poll'"}));
  EXPECT_EQ(queue_from_path("metric_poll"), QueueKind::MetricPoll);
}

}  // namespace operations_test
}  // namespace corvantis::queue
