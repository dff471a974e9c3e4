// What the queue and worker endpoints do, apart from reading requests and writing answers:
// the job-kind and job-state words of paths and query strings, the refusal of operator jobs
// (they are managed through the device actions), the job filter of a list request, and the
// JSON answers (jobs, queue counters, workers). Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/worker_status.hpp"
#include "json/typed.hpp"
#include "queue/store.hpp"

namespace corvantis::queue {

// An answer refusing a request: status and the whole plain-text message.
struct Refusal {
  int status = 400;
  std::string message;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

inline constexpr std::string_view kOperatorJobRefusal = "use device action endpoints for operator jobs";

// The exact snake_case word of a kind; anything else (another letter case included) is
// 404 "unknown queue '{text}'".
std::expected<QueueKind, Refusal> queue_from_path(std::string_view text);

// "pending", "in_progress", "failed", "done", "cancelled", compared exactly.
std::optional<JobState> parse_job_state(std::string_view text) noexcept;
// The same, or 400 "unknown job state '{text}'".
std::expected<JobState, Refusal> state_from_query(std::string_view text);
// "Pending", "InProgress", "Failed", "Done", "Cancelled": the word of JSON answers.
std::string_view answer_word(JobState state) noexcept;

// 403 when the job with this id is an operator action, judged by the job's own kind; none for
// any other job or no job at all. Store failures are thrown.
awaitable<std::optional<Refusal>> refuse_operator_job(QueueAdmin& store, std::int64_t id);

// The query string of a job list; every key optional, unknown keys ignored.
struct JobsQuery {
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
  std::optional<std::string> sort_dir;
  std::optional<std::string> search;
  std::optional<std::string> sort_by;
  std::optional<std::string> state;
};
// The query string of a queue clearing.
struct ClearJobsQuery {
  std::optional<std::string> state;
};

inline constexpr std::int64_t kDefaultPageSize = 50;
inline constexpr std::int64_t kMaxPageSize = 500;

// The store filter of a list request: 50 jobs a page unless asked (0 counts as 1, more than
// 500 as 500), page 0 as page 1, a blank search as none, the sort column "id", "created_at"
// or "attempts" (update time otherwise), ascending only for exactly "asc"; a state that is no
// state word is refused.
std::expected<JobFilter, Refusal> job_filter(const JobsQuery& query);

// {"jobs":[...],"total":n}: each job with its 14 keys in order, kind and state as answer
// words, free JSON values with their keys sorted.
std::string jobs_page_json(const JobPage& page);
void write_job(std::string& out, const Job& job);

// One {"queue":"metric_poll","stats":{...}} per kind, in kind order.
struct QueueSummary {
  QueueKind kind = QueueKind::Discovery;
  QueueStats stats;
};
// The counters of every kind, one statement per kind in kind order; the first failure is
// thrown and no partial list is made.
awaitable<std::vector<QueueSummary>> queue_summaries(QueueAdmin& store);
std::string queue_summaries_json(const std::vector<QueueSummary>& queues);

// The worker list in the registry's order: "worker_id", "queue" (answer word),
// "current_job_summary" and "started_at" (null while idle).
std::string workers_json(const std::vector<WorkerView>& workers);

// The journal object of a single-job write: the path's kind text, " #" and the id.
std::string job_object(std::string_view path_kind, std::int64_t id);

}  // namespace corvantis::queue

namespace corvantis::json {

template <>
struct Binding<queue::JobsQuery> {
  using Q = queue::JobsQuery;
  static constexpr std::string_view name = "JobsQuery";
  static constexpr auto fields = std::tuple{
      optional("page", &Q::page),       optional("page_size", &Q::page_size), optional("sort_dir", &Q::sort_dir),
      optional("search", &Q::search),   optional("sort_by", &Q::sort_by),     optional("state", &Q::state),
  };
};

template <>
struct Binding<queue::ClearJobsQuery> {
  static constexpr std::string_view name = "ClearJobsQuery";
  static constexpr auto fields = std::tuple{optional("state", &queue::ClearJobsQuery::state)};
};

}  // namespace corvantis::json
