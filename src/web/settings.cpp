/*
 * Builds a GET and a PUT handler for each settings document over a copied store handle. A GET goes
 * through reader to a small coroutine that loads the document, masks it if it describes a
 * provider, and hands it to document_answer. A PUT goes through writer to put_document, which
 * parses the body, awaits the write function of that document and maps its outcome to a status.
 */
#include "web/settings.hpp"

#include "config_store/settings_writes.hpp"
#include "journal/details.hpp"
#include "web/handler_kit.hpp"

namespace corvantis::web::settings_api {

namespace {

namespace cs = config_store;
using http::Request;
using http::Response;

// Writes the document out as given, so a caller whose document can hold a secret must pass it
// through cs::masked first.
template <class Doc>
Response document_answer(const Doc& doc) {
  return http::json_with_details(cs::document_to_text(doc));
}

template <class Doc>
using WriteFn = cs::awaitable<cs::WriteResult> (*)(cs::SettingsStore&, Doc);

// PUT: the body as the document, the write procedure, then 204 with the masked difference.
template <class Doc>
boost::asio::awaitable<Response> put_document(Store store, Request request, WriteFn<Doc> write) {
  // A body that does not parse as Doc is answered here, before the store is touched.
  auto doc = body_as<Doc>(request);
  if (!doc) co_return std::move(doc.error());
  std::optional<cs::WriteResult> written;
  std::exception_ptr failure;
  try {
    written = co_await write(*store, std::move(*doc));
  } catch (...) {
    failure = std::current_exception();
  }
  // A provider secret while no CORVANTIS_SECRET_KEY is configured is refused like every other
  // credential save: 400, nothing written (the store seals before it writes).
  if (failure) co_return failed_secret_save(failure);
  // Reached only when nothing was thrown, so written holds a value. A result without a value is a
  // refusal by the write function, answered 400 with its message.
  cs::WriteResult& result = *written;
  if (!result) co_return text(http::Status::bad_request, result.error().message);
  std::optional<json::Value> details;
  // With no earlier document there is nothing to compare, so details stays empty and the 204 goes
  // out without a difference. Both documents are moved from here and must not be read afterwards.
  if (result->before) details = journal::redacted_details_diff(std::move(*result->before), std::move(result->after));
  co_return http::no_content_with_details(std::nullopt, std::move(details));
}

// Doc is deduced from the parameter of the write function, so the function passed in also fixes
// the type the body is parsed as.
template <class Doc>
http::Handler writer(Store store, WriteFn<Doc> write) {
  // The lambda is no coroutine itself: it copies the store into the parameter of put_document, so
  // the running coroutine holds its own handle.
  return [store = std::move(store), write](Request request) { return put_document<Doc>(store, std::move(request), write); };
}

// GET: the read with defaults, which never fails, in the answer form.
template <boost::asio::awaitable<Response> (*Read)(Store)>
http::Handler reader(Store store) {
  // Read is a template argument, which leaves the store as the only capture; the request is
  // ignored.
  return [store = std::move(store)](Request) { return Read(store); };
}

boost::asio::awaitable<Response> ping(Store store) {
  auto doc = co_await store->ping_config();
  co_return document_answer(doc);
}
boost::asio::awaitable<Response> poll_intervals(Store store) {
  auto doc = co_await store->poll_intervals();
  co_return document_answer(doc);
}
// The three retention documents: one optional period each, read with its default.
template <class Doc, cs::awaitable<std::optional<std::uint64_t>> (cs::SettingsStore::*Read)()>
boost::asio::awaitable<Response> retention(Store store) {
  Doc doc;
  // An empty optional is passed on as it is, not replaced by a number.
  doc.retention_secs = co_await ((*store).*Read)();
  co_return document_answer(doc);
}
// Stands apart from the retention template because its document names the period
// unreachable_for_secs.
boost::asio::awaitable<Response> dead_device_retention(Store store) {
  cs::DeadDeviceRetentionConfig doc;
  doc.unreachable_for_secs = co_await store->dead_device_retention();
  co_return document_answer(doc);
}
boost::asio::awaitable<Response> config_backup(Store store) {
  auto doc = co_await store->config_backup();
  co_return document_answer(doc);
}
boost::asio::awaitable<Response> ai_assistant(Store store) {
  auto doc = co_await store->ai_assistant_provider();
  // Masking comes after the read and before the text is made, so the answer carries the masked
  // form only.
  co_return document_answer(cs::masked(std::move(doc)));
}
boost::asio::awaitable<Response> notifications(Store store) {
  auto doc = co_await store->notification_provider();
  co_return document_answer(cs::masked(std::move(doc)));
}

}  // namespace

http::Handler get_ping_settings(Store store) { return reader<ping>(std::move(store)); }
http::Handler put_ping_settings(Store store) { return writer(std::move(store), &cs::write_ping_config); }
http::Handler get_poll_intervals(Store store) { return reader<poll_intervals>(std::move(store)); }
http::Handler put_poll_intervals(Store store) { return writer(std::move(store), &cs::write_poll_intervals); }
// The document type and the member pointer must be changed together: the three reads share one
// signature, so pairing LogRetentionConfig with alert_retention would still compile and answer
// with the wrong period.
http::Handler get_log_retention(Store store) {
  return reader<retention<cs::LogRetentionConfig, &cs::SettingsStore::log_retention>>(std::move(store));
}
http::Handler put_log_retention(Store store) { return writer(std::move(store), &cs::write_log_retention); }
http::Handler get_alert_retention(Store store) {
  return reader<retention<cs::AlertRetentionConfig, &cs::SettingsStore::alert_retention>>(std::move(store));
}
http::Handler put_alert_retention(Store store) { return writer(std::move(store), &cs::write_alert_retention); }
http::Handler get_journal_retention(Store store) {
  return reader<retention<cs::JournalRetentionConfig, &cs::SettingsStore::journal_retention>>(std::move(store));
}
http::Handler put_journal_retention(Store store) { return writer(std::move(store), &cs::write_journal_retention); }
http::Handler get_dead_device_retention(Store store) { return reader<dead_device_retention>(std::move(store)); }
http::Handler put_dead_device_retention(Store store) {
  return writer(std::move(store), &cs::write_dead_device_retention);
}
http::Handler get_config_backup_settings(Store store) { return reader<config_backup>(std::move(store)); }
http::Handler put_config_backup_settings(Store store) { return writer(std::move(store), &cs::write_config_backup); }
http::Handler get_ai_assistant_settings(Store store) { return reader<ai_assistant>(std::move(store)); }
http::Handler put_ai_assistant_settings(Store store) {
  return writer(std::move(store), &cs::write_ai_assistant_provider);
}
// The masking is done inside notifications, so this handler must keep going through it and not
// through a plain read.
http::Handler get_notification_settings(Store store) { return reader<notifications>(std::move(store)); }
http::Handler put_notification_settings(Store store) {
  return writer(std::move(store), &cs::write_notification_provider);
}

}  // namespace corvantis::web::settings_api
