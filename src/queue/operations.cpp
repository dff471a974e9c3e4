/*
 * Turns the words of a request into queue kinds, states and a JobFilter, and turns queue data back
 * into JSON text. A word that does not parse comes back as a Refusal value, which job_filter
 * passes on unchanged from the state parser. Only the two coroutines await the store; the rest
 * works on its arguments alone. The JSON functions append to one growing string: brackets and
 * commas by hand, one object writer per element.
 */
#include "queue/operations.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "json/write.hpp"

namespace corvantis::queue {

namespace {

// Indexed by the numeric value of JobState in answer_word, so the order must follow the
// enumerators; a new state needs its word at the matching position.
constexpr std::array<std::string_view, 5> kStateAnswerWords = {"Pending", "InProgress", "Failed", "Done",
                                                               "Cancelled"};
// Searched rather than indexed: a state left out here would be refused by parse_job_state as an
// unknown word.
constexpr std::array<JobState, 5> kStates = {JobState::Pending, JobState::InProgress, JobState::Failed,
                                             JobState::Done, JobState::Cancelled};

void write_stats(std::string& out, const QueueStats& stats) {
  json::ObjectWriter w(out);
  w.field("pending", stats.pending)
      .field("in_progress", stats.in_progress)
      .field("failed", stats.failed)
      .field("paused", stats.paused)
      .field("queue_paused", stats.queue_paused);
}

}  // namespace

std::expected<QueueKind, Refusal> queue_from_path(std::string_view text) {
  if (auto kind = queue_kind_from_str(text)) return *kind;
  return std::unexpected(Refusal{404, "unknown queue '" + std::string(text) + "'"});
}

std::optional<JobState> parse_job_state(std::string_view text) noexcept {
  // The accepted words come from as_str, so there is one spelling to maintain; nothing is trimmed
  // or case-folded.
  for (const auto state : kStates)
    if (as_str(state) == text) return state;
  return std::nullopt;
}

std::expected<JobState, Refusal> state_from_query(std::string_view text) {
  if (auto state = parse_job_state(text)) return *state;
  return std::unexpected(Refusal{400, "unknown job state '" + std::string(text) + "'"});
}

std::string_view answer_word(JobState state) noexcept { return kStateAnswerWords[static_cast<std::size_t>(state)]; }

awaitable<std::optional<Refusal>> refuse_operator_job(QueueAdmin& store, std::int64_t id) {
  // A missing job yields no refusal, so the caller has to deal with an unknown id itself.
  auto job = co_await store.get_job(id);
  std::optional<Refusal> out;
  if (job && job->queue == QueueKind::OperatorAction) out = Refusal{403, std::string(kOperatorJobRefusal)};
  co_return out;
}

std::expected<JobFilter, Refusal> job_filter(const JobsQuery& query) {
  JobFilter filter;
  if (query.state) {
    auto state = state_from_query(*query.state);
    if (!state) return std::unexpected(std::move(state.error()));
    filter.state = *state;
  }
  // Widened to 64 bits before the page arithmetic: the largest 32-bit page at 500 jobs gives
  // offset 2147483647000.
  const std::int64_t size = query.page_size ? static_cast<std::int64_t>(*query.page_size) : kDefaultPageSize;
  filter.limit = std::clamp<std::int64_t>(size, 1, kMaxPageSize);
  const std::int64_t page = query.page ? std::max<std::int64_t>(*query.page, 1) : 1;
  // Uses the clamped limit: page 2 with page_size 1000 starts at 500, so no jobs are skipped
  // between pages.
  filter.offset = (page - 1) * filter.limit;
  // Trimming only decides whether the search is blank; the text itself is passed on with its outer
  // spaces.
  if (query.search && !text::trim_white_space(*query.search).empty()) filter.search = *query.search;
  filter.sort = JobSort::UpdatedAt;
  // An empty optional compares unequal to a word, so a missing sort_by keeps the update time, and
  // a missing sort_dir gives descending.
  if (query.sort_by == "id") filter.sort = JobSort::Id;
  else if (query.sort_by == "created_at") filter.sort = JobSort::CreatedAt;
  else if (query.sort_by == "attempts") filter.sort = JobSort::Attempts;
  filter.descending = query.sort_dir != "asc";
  return filter;
}

// The qualified answer_word is the one for kinds; this namespace's own overload takes a JobState
// and hides it from plain lookup. The object must be complete once w leaves scope, because
// jobs_page_json appends the next comma straight after.
void write_job(std::string& out, const Job& job) {
  json::ObjectWriter w(out);
  w.field("id", job.id)
      .field("queue", corvantis::answer_word(job.queue))
      .field("payload", job.payload)
      .field("dedupe_key", job.dedupe_key)
      .field("state", answer_word(job.state))
      .field("attempts", job.attempts)
      .field("max_attempts", job.max_attempts)
      .field("locked_by", job.locked_by)
      .field("locked_at", job.locked_at)
      .field("last_error", job.last_error)
      .field("result", job.result)
      .field("created_at", job.created_at)
      .field("updated_at", job.updated_at)
      .field("paused", job.paused);
}

std::string jobs_page_json(const JobPage& page) {
  std::string out = "{\"jobs\":[";
  for (std::size_t i = 0; i < page.jobs.size(); ++i) {
    if (i) out += ',';
    write_job(out, page.jobs[i]);
  }
  out += "],\"total\":";
  // Taken from the page, not counted from the jobs written.
  json::write_u64(out, page.total);
  out += '}';
  return out;
}

awaitable<std::vector<QueueSummary>> queue_summaries(QueueAdmin& store) {
  std::vector<QueueSummary> out;
  out.reserve(kQueueKindCount);
  for (const auto kind : kAllQueueKinds) {
    // Awaited one after another, so the counters of different kinds are not taken at the same
    // instant.
    auto stats = co_await store.queue_stats(kind);
    out.push_back(QueueSummary{kind, stats});
  }
  co_return out;
}

std::string queue_summaries_json(const std::vector<QueueSummary>& queues) {
  std::string out = "[";
  for (std::size_t i = 0; i < queues.size(); ++i) {
    if (i) out += ',';
    json::ObjectWriter w(out);
    w.field("queue", as_str(queues[i].kind));
    // The nested object goes into the same string and is finished before w closes the outer one.
    write_stats(w.key("stats"), queues[i].stats);
  }
  out += ']';
  return out;
}

std::string workers_json(const std::vector<WorkerView>& workers) {
  std::string out = "[";
  for (std::size_t i = 0; i < workers.size(); ++i) {
    if (i) out += ',';
    const auto& worker = workers[i];
    json::ObjectWriter w(out);
    w.field("worker_id", worker.worker_id)
        .field("queue", corvantis::answer_word(worker.queue))
        .field("current_job_summary", worker.current_job_summary)
        .field("started_at", worker.started_at);
  }
  out += ']';
  return out;
}

// For example "metric_poll #42"; path_kind is copied as given, without a check that it names a
// queue.
std::string job_object(std::string_view path_kind, std::int64_t id) {
  return std::string(path_kind) + " #" + std::to_string(id);
}

}  // namespace corvantis::queue
