/*
 * Maps the queue and worker routes onto a shared queue store and worker registry. The public
 * functions at the end build handlers that capture such a handle and start one of the coroutines
 * above them for each request. Those that take a request read the path first, then the query or
 * body, then check the queue kind and finally call the store; the first step that fails decides
 * the answer. An Error thrown by the store becomes a failure answer, and answers to successful
 * writes carry what the journal records.
 */
#include "web/queues.hpp"

#include "queue/operations.hpp"
#include "web/handler_kit.hpp"

namespace corvantis::web::queues_api {
// The body of a queue pause switch.
struct QueuePausedBody {
  // The default does not stand in for a missing value: the binding below marks the field as
  // required, so the body {} is refused with 422.
  bool paused = false;
};
}  // namespace corvantis::web::queues_api

namespace corvantis::json {
// The specialization has to be visible before body_as is used with this type further down, which
// is why the type is declared above in a namespace block of its own.
template <>
struct Binding<web::queues_api::QueuePausedBody> {
  static constexpr std::string_view name = "QueuePausedBody";
  static constexpr auto fields = std::tuple{required("paused", &web::queues_api::QueuePausedBody::paused)};
};
}  // namespace corvantis::json


namespace corvantis::web::queues_api {

namespace {

using http::Request;
using http::Response;
using http::Status;
using Answer = boost::asio::awaitable<Response>;

Response refusal_answer(const queue::Refusal& refusal) {
  return text(static_cast<Status>(refusal.status), refusal.message);
}

// The path's kind text, and its job id for the single-job routes.
struct JobPath {
  std::string kind;
  std::int64_t id = 0;
};

// Without with_id the id in the result stays 0 and must not be used. An error is a finished
// response that the caller returns as it is.
std::expected<JobPath, Response> read_path(const Request& request, bool with_id) {
  static constexpr json::ParamKind kKind[] = {json::ParamKind::text};
  // The single-job routes read their parameters as a record by name (`kind`, `id`).
  static constexpr std::pair<std::string_view, json::ParamKind> kKindAndId[] = {{"kind", json::ParamKind::text},
                                                                                {"id", json::ParamKind::i64}};
  // The values come back in the order of the arrays above, so the indexes and the types in the
  // std::get calls below must change together with them.
  auto values = with_id ? path_named(request, kKindAndId) : path_values(request, kKind);
  if (!values) return std::unexpected(std::move(values.error()));
  JobPath out;
  out.kind = std::get<std::string>((*values)[0]);
  if (with_id) out.id = std::get<std::int64_t>((*values)[1]);
  return out;
}

Answer queues(Store store) {
  try {
    auto summaries = co_await queue::queue_summaries(*store);
    co_return http::json_with_details(queue::queue_summaries_json(summaries));
  } catch (const Error& e) {
    co_return failed(e);
  }
}

Answer jobs(Store store, Request request) {
  auto path = read_path(request, false);
  if (!path) co_return std::move(path.error());
  auto query = query_as<queue::JobsQuery>(request);
  if (!query) co_return std::move(query.error());
  // The kind is checked before the state inside the filter: an unknown queue with state=nope is
  // answered 404 for the queue, not 400 for the state.
  auto kind = queue::queue_from_path(path->kind);
  if (!kind) co_return refusal_answer(kind.error());
  auto filter = queue::job_filter(*query);
  if (!filter) co_return refusal_answer(filter.error());
  try {
    auto page = co_await store->list_jobs(*kind, *filter);
    co_return http::json_with_details(queue::jobs_page_json(page));
  } catch (const Error& e) {
    co_return failed(e);
  }
}

Answer clear(Store store, Request request) {
  auto path = read_path(request, false);
  if (!path) co_return std::move(path.error());
  auto query = query_as<queue::ClearJobsQuery>(request);
  if (!query) co_return std::move(query.error());
  auto kind = queue::queue_from_path(path->kind);
  if (!kind) co_return refusal_answer(kind.error());
  // Stands before the state is read, so operator_action with state=nope is answered 403 and not
  // 400.
  if (*kind == QueueKind::OperatorAction)
    co_return text(Status::forbidden, std::string(queue::kOperatorJobRefusal));
  // Left empty, it clears the jobs of the kind in whatever state they are.
  std::optional<queue::JobState> state;
  // Tests for presence, not for text: "?state=" has a value, the empty one, and is refused as
  // unknown. Treating it as absent would delete the whole queue's jobs.
  if (query->state) {
    auto read = queue::state_from_query(*query->state);
    if (!read) co_return refusal_answer(read.error());
    state = *read;
  }
  try {
    const std::uint64_t deleted = co_await store->clear_jobs(*kind, state);
    json::Object details;
    details.emplace("deleted", json::Value(deleted));
    if (query->state) details.emplace("state", json::Value(*query->state));
    co_return http::json_with_details("{\"deleted\":" + std::to_string(deleted) + "}", path->kind,
                                      json::Value(std::move(details)));
  } catch (const Error& e) {
    co_return failed(e);
  }
}

Answer paused(Store store, Request request) {
  auto path = read_path(request, false);
  if (!path) co_return std::move(path.error());
  auto body = body_as<QueuePausedBody>(request);
  if (!body) co_return std::move(body.error());
  auto kind = queue::queue_from_path(path->kind);
  if (!kind) co_return refusal_answer(kind.error());
  try {
    // There is no operator refusal on this route: pausing or resuming the operator queue as a
    // whole is accepted.
    co_await store->set_paused(*kind, body->paused);
  } catch (const Error& e) {
    co_return failed(e);
  }
  json::Object details;
  details.emplace("paused", json::Value(body->paused));
  co_return http::no_content_with_details(path->kind, json::Value(std::move(details)));
}

// The single-job writes: kind check, operator refusal by the job's own kind, then the store.
using JobWrite = queue::awaitable<bool> (queue::QueueAdmin::*)(std::int64_t);

// Shared by delete, pause and resume, which differ just in the member function passed as write;
// all three take a job id and report whether the job was found.
Answer single_job(Store store, Request request, JobWrite write) {
  auto path = read_path(request, true);
  if (!path) co_return std::move(path.error());
  auto kind = queue::queue_from_path(path->kind);
  if (!kind) co_return refusal_answer(kind.error());
  try {
    // Looks at the job itself and not at the path, so an operator job is refused even when
    // addressed through another queue. For an id that does not exist nothing is refused here, and
    // the write below leads to the 404.
    auto refused = co_await queue::refuse_operator_job(*store, path->id);
    if (refused) co_return refusal_answer(*refused);
    // The store gets the id alone, so the path's kind does not have to be the job's own. The inner
    // parentheses are required, because a call binds tighter than the .* operator.
    const bool found = co_await ((*store).*write)(path->id);
    if (!found) co_return text(Status::not_found, "no such job");
  } catch (const Error& e) {
    co_return failed(e);
  }
  // Built from the path's kind: a metric_poll job 7 paused through dedup is recorded as "dedup
  // #7".
  co_return http::no_content_with_details(queue::job_object(path->kind, path->id));
}

Answer worker_list(std::shared_ptr<WorkerStatusRegistry> workers) {
  co_return http::json_with_details(queue::workers_json(workers->snapshot()));
}

}  // namespace

http::Handler list_queues(Store store) {
  // The coroutine takes its own copy of the shared pointer, so it does not depend on the lambda
  // while suspended. The captured pointer is not moved out, because the handler is called again
  // for later requests.
  return [store = std::move(store)](Request) { return queues(store); };
}

http::Handler list_workers(std::shared_ptr<WorkerStatusRegistry> workers) {
  return [workers = std::move(workers)](Request) { return worker_list(workers); };
}

http::Handler list_queue_jobs(Store store) {
  return [store = std::move(store)](Request r) { return jobs(store, std::move(r)); };
}
http::Handler clear_queue_jobs(Store store) {
  return [store = std::move(store)](Request r) { return clear(store, std::move(r)); };
}
http::Handler set_queue_paused(Store store) {
  return [store = std::move(store)](Request r) { return paused(store, std::move(r)); };
}
http::Handler delete_queue_job(Store store) {
  return [store = std::move(store)](Request r) { return single_job(store, std::move(r), &queue::QueueAdmin::delete_job); };
}
http::Handler pause_queue_job(Store store) {
  return [store = std::move(store)](Request r) { return single_job(store, std::move(r), &queue::QueueAdmin::pause_job); };
}
http::Handler resume_queue_job(Store store) {
  return [store = std::move(store)](Request r) { return single_job(store, std::move(r), &queue::QueueAdmin::resume_job); };
}

}  // namespace corvantis::web::queues_api

