/*
 * Answers the HTTP requests about operator actions on a device: queueing, reading, listing and
 * cancelling them, and listing, downloading and comparing the configuration backups that finished
 * backup jobs hold. A handler first reads its path parameters, then works through the queue store
 * and writes a JSON body from the job rows. Helpers return either a value or a finished error
 * response, which the handler passes on unchanged. Backups have no store of their own: they are
 * job results, sealed at rest, decrypted here and put through config_backup before their text
 * enters an answer. Handlers are coroutines that hold the API object by reference, so it must
 * outlive them.
 */
#include "ssh/device_actions_api.hpp"

#include <boost/uuid/uuid_io.hpp>

#include "auth/layers.hpp"
#include "core/attempt.hpp"
#include "core/secret.hpp"
#include "http/answers.hpp"
#include "json/path_params.hpp"
#include "json/write.hpp"
#include "ssh/config_backup.hpp"

namespace corvantis::operator_actions {

namespace {

using http::ApiError;
using http::Response;
using http::Status;
using queue::Job;
using queue::JobState;
using queue::OperatorAction;
using Timestamp = queue::Timestamp;

// The error side is a complete response, so a caller needs no knowledge of what failed: it returns
// error() as it is.
template <class T>
using Answer = std::expected<T, Response>;

Response text(Status status, std::string_view body) {
  return Response(status, std::string(http::kTextPlain), std::string(body));
}

Response internal(const Error& error) { return http::internal_error(error).to_response(); }

// Reads the path parameters by position. On success the values match `kinds` in number and type,
// and the handlers rely on that when they call std::get on a fixed index; a change to a kKinds
// array must be matched there.
Answer<std::vector<json::ParamValue>> params(const http::Request& request, std::span<const json::ParamKind> kinds) {
  auto values = json::read_path_positional(request.params.items(), kinds);
  if (!values) return std::unexpected(text(static_cast<Status>(values.error().status), values.error().text));
  return std::move(*values);
}

// The job's view fields; none when its payload does not read as an operator action.
struct View {
  // A copy of the job, with its result held apart, so a handler can replace or drop the result it
  // shows without touching the job.
  Job job;
  queue::OperatorActionPayload payload;
  std::optional<json::Value> result;
};

std::optional<View> view_of(const Job& job) {
  auto payload = queue::read_payload<queue::OperatorActionPayload>(job.payload);
  if (!payload) return std::nullopt;
  return View{job, std::move(*payload), job.result};
}

// Writes v.result, not v.job.result, so what a handler put in its place is what the client sees. A
// missing result or error is written as null, which keeps the set of fields the same for every
// job.
void write_view(std::string& out, const View& v) {
  json::ObjectWriter w(out);
  w.field("job_id", v.job.id);
  w.field("device_id", v.payload.device_id);
  w.field("action", json_word(v.payload.action));
  w.field("status", queue::as_str(v.job.state));
  if (v.result)
    w.field("result", *v.result);
  else
    w.field("result", nullptr);
  if (v.job.last_error)
    w.field("error", *v.job.last_error);
  else
    w.field("error", nullptr);
  w.field("created_at", v.job.created_at);
  w.field("updated_at", v.job.updated_at);
}

// Matches the exact lower-case word of the path; none makes the request a 404.
std::optional<OperatorAction> path_action(std::string_view word) {
  if (word == "test") return OperatorAction::Test;
  if (word == "poll-now") return OperatorAction::PollNow;
  if (word == "rediscover") return OperatorAction::Rediscover;
  if (word == "backup") return OperatorAction::Backup;
  return std::nullopt;
}

// The 20 most recently updated operator-action jobs that mention the device.
queue::JobFilter recent_jobs(const Uuid& device, std::int64_t limit) {
  // The search goes by the device id as text and can also match a job that merely mentions it, so
  // callers compare the payload's device_id again. The limit counts rows before that comparison,
  // and a caller may end up with fewer than `limit` jobs.
  queue::JobFilter f;
  f.search = boost::uuids::to_string(device);
  f.sort = queue::JobSort::UpdatedAt;
  f.descending = true;
  f.limit = limit;
  f.offset = 0;
  return f;
}

// The caller, who must have write access to devices.
awaitable<Answer<auth::SessionUser>> writer(const DeviceActionsApi& api, const http::Request& request) {
  auto user = co_await auth::current_session(*api.auth, request);
  if (!user) co_return std::unexpected(user.error().to_response());
  if (!user->can(Domain::Devices, true)) {
    co_return std::unexpected(text(Status::forbidden, "requires write access to devices"));
  }
  co_return std::move(*user);
}

// The operator action `job_id` of the device; any other job, or one of another device, is
// "no such action".
awaitable<Answer<View>> device_action(const DeviceActionsApi& api, const Uuid& device_id, std::int64_t job_id) {
  const auto read = co_await attempt(api.queue->get_job(job_id));
  if (!read) co_return std::unexpected(internal(read.error()));
  const auto& job = *read;
  // The queue is checked before the payload is read, because a job of another queue would not hold
  // an operator action and must give 404, not the 500 of an unreadable payload.
  if (!job || job->queue != QueueKind::OperatorAction) co_return std::unexpected(text(Status::not_found, "no such action"));
  auto view = view_of(*job);
  if (!view) co_return std::unexpected(internal(Error("operator action job has an unreadable payload")));
  // The same words as for a missing job, so the answer does not tell that the id belongs to
  // another device.
  if (view->payload.device_id != device_id) co_return std::unexpected(text(Status::not_found, "no such action"));
  co_return std::move(*view);
}

// The device's latest `limit` operator-action jobs, newest first; an unknown device is "no such
// device".
awaitable<Answer<queue::JobPage>> recent_device_jobs(const DeviceActionsApi& api, const Uuid& device_id,
                                                     std::int64_t limit) {
  std::optional<ActionDevice> device;
  queue::JobPage page;
  std::optional<Error> failure;
  try {
    device = co_await api.get_device(device_id);
    if (device) page = co_await api.queue->list_jobs(QueueKind::OperatorAction, recent_jobs(device_id, limit));
  } catch (...) {
    failure = current_exception_as_error();
  }
  // The failure must be looked at first: when get_device throws, `device` is empty as well, and
  // the next check would report a database error as an unknown device.
  if (failure) co_return std::unexpected(internal(*failure));
  if (!device) co_return std::unexpected(text(Status::not_found, "no such device"));
  co_return page;
}

// ---- Backups ---------------------------------------------------------------------------------

struct BackupMeta {
  std::int64_t job_id = 0;
  Uuid device_id{};
  Timestamp created_at{};
  Timestamp updated_at{};
  std::uint64_t bytes = 0;
};

// Turns a job into backup metadata, or none unless it is a finished backup of this very device
// whose result is an object with an unsigned "bytes". Callers treat none as "not a backup": the
// list skips it and a single load answers 404. A value returned also guarantees that job.result is
// present.
std::optional<BackupMeta> backup_meta_from_job(const Job& job, const Uuid& device) {
  auto payload = queue::read_payload<queue::OperatorActionPayload>(job.payload);
  if (!payload || payload->device_id != device || payload->action != OperatorAction::Backup) return std::nullopt;
  if (job.state != JobState::Done || !job.result || !job.result->is_object()) return std::nullopt;
  const json::Value* bytes = job.result->find("bytes");
  if (!bytes || !bytes->as_u64()) return std::nullopt;
  return BackupMeta{job.id, payload->device_id, job.created_at, job.updated_at, *bytes->as_u64()};
}

// In the declared field order (list items).
void write_meta(std::string& out, const BackupMeta& m) {
  json::ObjectWriter w(out);
  w.field("job_id", m.job_id).field("device_id", m.device_id).field("created_at", m.created_at);
  w.field("updated_at", m.updated_at).field("bytes", m.bytes);
}
// In key order (members of the diff answer, which is built as a JSON value).
void write_meta_sorted(std::string& out, const BackupMeta& m) {
  json::ObjectWriter w(out);
  w.field("bytes", m.bytes).field("created_at", m.created_at).field("device_id", m.device_id);
  w.field("job_id", m.job_id).field("updated_at", m.updated_at);
}

struct BackupContent {
  BackupMeta meta;
  std::string text;
};

// Loads and decrypts one backup for the download and the diff. The text returned is the full
// configuration with its credentials, so callers must normalise it before it goes into an answer.
awaitable<Answer<BackupContent>> load_backup_content(const DeviceActionsApi& api, const Uuid& device,
                                                     std::int64_t job_id) {
  const auto read = co_await attempt(api.queue->get_job(job_id));
  if (!read) co_return std::unexpected(internal(read.error()));
  const auto& job = *read;
  if (!job || job->queue != QueueKind::OperatorAction) co_return std::unexpected(text(Status::not_found, "no such backup"));
  auto meta = backup_meta_from_job(*job, device);
  if (!meta) co_return std::unexpected(text(Status::not_found, "no such backup"));
  // job->result needs no check here, since backup_meta_from_job returned a value.
  const json::Value* sealed = job->result->find("configuration_encrypted");
  if (!sealed || !sealed->is_string()) {
    co_return std::unexpected(text(Status::not_found, "backup content is unavailable"));
  }
  // A key that cannot be had is an internal error, unlike a text that the key does not open, which
  // is answered in plain words below.
  auto cipher = secret::key_from_env();
  if (!cipher) co_return std::unexpected(internal(Error(cipher.error().message())));
  auto plain = secret::decrypt(**cipher, *sealed->as_string());
  // A key replaced since the backup, or a damaged text: plain, not an internal error.
  if (!plain) co_return std::unexpected(text(Status::internal_server_error, "backup content is unavailable"));
  co_return BackupContent{*meta, std::move(*plain)};
}

}  // namespace

// Queues one action for a device and answers 202 with the new job. The checks run from cheap to
// costly: action word, session, device state, then the queue. The first that fails decides the
// answer, so moving one changes which error a client sees.
awaitable<http::Response> run_device_action(const DeviceActionsApi& api, http::Request request) {
  static constexpr json::ParamKind kKinds[] = {json::ParamKind::uuid, json::ParamKind::text};
  auto p = params(request, kKinds);
  if (!p) co_return std::move(p.error());
  const Uuid device_id = std::get<Uuid>((*p)[0]);
  // The action word is checked before anything else.
  auto action = path_action(std::get<std::string>((*p)[1]));
  if (!action) co_return text(Status::not_found, "unknown action");

  auto user = co_await auth::current_session(*api.auth, request);
  if (!user) co_return user.error().to_response();

  // Held to the end, on every path: checks, repeat rule and enqueue of two requests never
  // interleave.
  auto permit = co_await http::acquire_permit(*api.lock);

  const auto read = co_await attempt([&] { return api.get_device(device_id); });
  if (!read) co_return internal(read.error());
  const auto& device = *read;
  if (!device) co_return text(Status::not_found, "no such device");
  if (!device->enabled) co_return text(Status::conflict, "device is disabled");
  // Test and Rediscover pass without a profile; Backup needs both a profile and SSH credentials,
  // and a device lacking both is told about the profile first.
  if ((*action == OperatorAction::PollNow || *action == OperatorAction::Backup) && !device->profile) {
    co_return text(Status::unprocessable_entity, "device has no profile");
  }
  if (*action == OperatorAction::Backup && !device->ssh_credentials) {
    co_return text(Status::unprocessable_entity, "device has no SSH credentials");
  }

  std::optional<std::int64_t> new_id;
  std::optional<Job> created;
  bool paused = false;
  bool recently = false;
  std::optional<Error> failure;
  try {
    paused = co_await api.queue->is_paused(QueueKind::OperatorAction);
    if (!paused) {
      // The repeat rule sees the device's 20 most recently updated jobs and nothing older.
      auto page = co_await api.queue->list_jobs(QueueKind::OperatorAction, recent_jobs(device_id, 20));
      const auto since = std::chrono::system_clock::now() - queue::kOperatorActionRepeatWindow;
      for (const auto& job : page.jobs) {
        if (job.state == JobState::Cancelled) continue;
        auto payload = queue::read_payload<queue::OperatorActionPayload>(job.payload);
        if (!payload || payload->device_id != device_id || payload->action != *action) continue;
        // The window counts from creation, not from the end of the job. With the 30 seconds named
        // in the answer below, a job created 40 s ago that finished 5 s ago does not block, while
        // one created 10 s ago does. Pending and running jobs are left to the dedupe key.
        if ((job.state == JobState::Failed || job.state == JobState::Done) && job.created_at > since) {
          recently = true;
          break;
        }
      }
      if (!recently) {
        queue::OperatorActionPayload payload{device_id, *action, user->username};
        // The key names the device and not the action, so a waiting test also keeps a backup out.
        // An enqueue that is refused for this returns no id, which becomes the 409 below.
        new_id = co_await api.queue->enqueue(QueueKind::OperatorAction, queue::write_payload(payload),
                                             queue::device_dedupe_key(device_id));
        if (new_id) created = co_await api.queue->get_job(*new_id);
      }
    }
  } catch (...) {
    failure = current_exception_as_error();
  }
  // These checks depend on their order. After a failure, a pause or a recent run new_id is empty
  // too, so testing it earlier would answer "already has a pending or running action" in those
  // cases.
  if (failure) co_return internal(*failure);
  if (paused) co_return text(Status::conflict, "operator action queue is paused");
  // The 30 is written out here, so it has to be changed together with kOperatorActionRepeatWindow.
  if (recently) co_return text(Status::too_many_requests, "this action was run recently; wait 30 seconds");
  if (!new_id) co_return text(Status::conflict, "device already has a pending or running action");
  if (!created) co_return text(Status::internal_server_error, "queued action not found");
  auto view = view_of(*created);
  if (!view) co_return internal(Error("queued action has an unreadable payload"));
  std::string body;
  write_view(body, *view);
  json::Object details;
  details["action"] = json::Value(json_word(*action));
  details["job_id"] = json::Value(*new_id);
  co_return http::status_json_with_details(Status::accepted, std::move(body), device->ip,
                                           json::Value(std::move(details)));
}

awaitable<http::Response> get_device_action(const DeviceActionsApi& api, http::Request request) {
  static constexpr json::ParamKind kKinds[] = {json::ParamKind::uuid, json::ParamKind::i64};
  auto p = params(request, kKinds);
  if (!p) co_return std::move(p.error());
  const Uuid device_id = std::get<Uuid>((*p)[0]);
  const std::int64_t job_id = std::get<std::int64_t>((*p)[1]);

  auto view = co_await device_action(api, device_id, job_id);
  if (!view) co_return std::move(view.error());

  // A backup's result holds the device's configuration, so write access is required before it is
  // decrypted.
  if (view->payload.action == OperatorAction::Backup) {
    auto user = co_await writer(api, request);
    if (!user) co_return std::move(user.error());
    // A job that has not finished may have no result; the view then goes out with a null result.
    const json::Value* sealed = view->result ? view->result->find("configuration_encrypted") : nullptr;
    if (sealed && sealed->is_string()) {
      auto cipher = secret::key_from_env();
      if (!cipher) co_return internal(Error(cipher.error().message()));
      auto plain = secret::decrypt(**cipher, *sealed->as_string());
      if (!plain) co_return internal(Error(plain.error().message()));
      // The sealed text never leaves the server: the result is replaced as a whole.
      json::Object shown;
      // Counts the decrypted text before normalisation, so it can differ from the length of
      // "configuration": "password abc" is 12 bytes, but is shown as "password [REDACTED]", which
      // is 19.
      shown["bytes"] = json::Value(static_cast<std::uint64_t>(plain->size()));
      shown["configuration"] = json::Value(config_backup::normalize_config(*plain));
      view->result = json::Value(std::move(shown));
    }
  }
  std::string body;
  write_view(body, *view);
  Response answer = http::json_with_details(std::move(body));
  // Keeps browsers and proxies from storing an answer that may hold a configuration.
  answer.set_header("Cache-Control", "no-store");
  co_return answer;
}

awaitable<http::Response> list_device_actions(const DeviceActionsApi& api, http::Request request) {
  static constexpr json::ParamKind kKinds[] = {json::ParamKind::uuid};
  auto p = params(request, kKinds);
  if (!p) co_return std::move(p.error());
  const Uuid device_id = std::get<Uuid>((*p)[0]);
  auto user = co_await writer(api, request);
  if (!user) co_return std::move(user.error());

  auto page = co_await recent_device_jobs(api, device_id, 20);
  if (!page) co_return std::move(page.error());

  std::string body = "[";
  bool first = true;
  for (const auto& job : page->jobs) {
    auto view = view_of(job);
    // One unreadable payload fails the whole list, because without it the job cannot be assigned
    // to a device. The backup list differs: it skips such a job.
    if (!view) co_return internal(Error("operator action job has an unreadable payload"));
    if (view->payload.device_id != device_id) continue;
    // Results are left out of the list, among them the sealed configurations of backups; each
    // entry shows null, and the single-action request gives the result.
    view->result.reset();
    if (!first) body += ',';
    first = false;
    write_view(body, *view);
  }
  body += ']';
  co_return http::json_with_details(std::move(body));
}

awaitable<http::Response> cancel_device_action(const DeviceActionsApi& api, http::Request request) {
  static constexpr json::ParamKind kKinds[] = {json::ParamKind::uuid, json::ParamKind::i64};
  auto p = params(request, kKinds);
  if (!p) co_return std::move(p.error());
  const Uuid device_id = std::get<Uuid>((*p)[0]);
  const std::int64_t job_id = std::get<std::int64_t>((*p)[1]);

  // Ties the job to the device in the path before anything is changed, as the cancel call below
  // takes the job id alone.
  auto view = co_await device_action(api, device_id, job_id);
  if (!view) co_return std::move(view.error());

  const auto cancelled = co_await attempt(api.queue->cancel_pending_operator_action(job_id));
  if (!cancelled) co_return internal(cancelled.error());
  // The store's reply decides, not the state read above: the job may have been started between the
  // two calls, and it then answers 409.
  if (!*cancelled) co_return text(Status::conflict, "only a pending action can be cancelled");
  json::Object details;
  details["action"] = json::Value(json_word(view->payload.action));
  details["job_id"] = json::Value(job_id);
  details["status"] = json::Value("cancelled");
  co_return http::no_content_with_details(boost::uuids::to_string(device_id), json::Value(std::move(details)));
}

awaitable<http::Response> list_device_backups(const DeviceActionsApi& api, http::Request request) {
  static constexpr json::ParamKind kKinds[] = {json::ParamKind::uuid};
  auto p = params(request, kKinds);
  if (!p) co_return std::move(p.error());
  const Uuid device_id = std::get<Uuid>((*p)[0]);
  auto user = co_await writer(api, request);
  if (!user) co_return std::move(user.error());

  // The 500 covers jobs of every action, not backups alone: if 480 of them are polls, at most 20
  // backups are listed and older ones do not appear.
  auto page = co_await recent_device_jobs(api, device_id, 500);
  if (!page) co_return std::move(page.error());

  std::string body = "[";
  bool first = true;
  for (const auto& job : page->jobs) {
    auto meta = backup_meta_from_job(job, device_id);
    if (!meta) continue;
    if (!first) body += ',';
    first = false;
    write_meta(body, *meta);
  }
  body += ']';
  co_return http::json_with_details(std::move(body));
}

awaitable<http::Response> download_device_backup(const DeviceActionsApi& api, http::Request request) {
  static constexpr json::ParamKind kKinds[] = {json::ParamKind::uuid, json::ParamKind::i64};
  auto p = params(request, kKinds);
  if (!p) co_return std::move(p.error());
  // Access is settled before the backup is loaded, so a refused caller does not learn whether the
  // job exists.
  auto user = co_await writer(api, request);
  if (!user) co_return std::move(user.error());
  auto content = co_await load_backup_content(api, std::get<Uuid>((*p)[0]), std::get<std::int64_t>((*p)[1]));
  if (!content) co_return std::move(content.error());

  std::string body;
  {
    // The block ends the writer's life, and with it the object, before the body is moved into the
    // answer.
    json::ObjectWriter w(body);
    w.field("bytes", static_cast<std::uint64_t>(content->text.size()));
    w.field("configuration", config_backup::normalize_config(content->text));
    w.field("created_at", content->meta.created_at);
    w.field("device_id", content->meta.device_id);
    w.field("job_id", content->meta.job_id);
  }
  Response answer = http::json_with_details(std::move(body));
  answer.set_header("Cache-Control", "no-store");
  // Makes a browser save the answer under this name instead of showing it.
  answer.set_header("Content-Disposition", "attachment; filename=configuration.txt");
  co_return answer;
}

// Compares two backups of one device; the first id in the path is the left, earlier side, whose
// lines get "- ". Both are loaded in full, and an error on the left is answered before the right
// is read.
awaitable<http::Response> diff_device_backups(const DeviceActionsApi& api, http::Request request) {
  static constexpr json::ParamKind kKinds[] = {json::ParamKind::uuid, json::ParamKind::i64, json::ParamKind::i64};
  auto p = params(request, kKinds);
  if (!p) co_return std::move(p.error());
  const Uuid device_id = std::get<Uuid>((*p)[0]);
  auto user = co_await writer(api, request);
  if (!user) co_return std::move(user.error());
  auto left = co_await load_backup_content(api, device_id, std::get<std::int64_t>((*p)[1]));
  if (!left) co_return std::move(left.error());
  auto right = co_await load_backup_content(api, device_id, std::get<std::int64_t>((*p)[2]));
  if (!right) co_return std::move(right.error());

  std::string body;
  {
    json::ObjectWriter w(body);
    // Takes the raw texts, as diff_configs normalises both sides itself. Backups that differ only
    // in "uptime 5 days" and "uptime 6 days" both become "uptime [NORMALIZED]" there and give an
    // empty diff.
    w.field("diff", config_backup::diff_configs(left->text, right->text));
    // key() writes the member name and hands back the buffer, so the nested object must be written
    // at once, before the next member. The names stay in sorted order: diff, left, right.
    write_meta_sorted(w.key("left"), left->meta);
    write_meta_sorted(w.key("right"), right->meta);
  }
  co_return http::json_with_details(std::move(body));
}

}  // namespace corvantis::operator_actions
