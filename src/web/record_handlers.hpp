// The handler bodies shared by the configuration lists whose records carry their own id and
// are saved whole (notification rules, maintenance windows, group-alert and topology rules):
// the list, the read of one, the save that follows a route's own checks, and the delete, so
// their answers and journal details read the same on every such route.
//
// Stateless function templates; each call owns copies of the store handle and the request it
// is given, so a handler may return the awaitable without awaiting it. `Handle` is a shared
// handle of a store with `list()`, `get(id)`, `save(record)` and `remove(id)`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/attempt.hpp"
#include "journal/details.hpp"
#include "json/typed.hpp"
#include "json/write.hpp"
#include "web/handler_kit.hpp"

namespace corvantis::web {

// The journal's masked difference between a stored record and the one replacing it; none when
// nothing differs or either side has no JSON form.
template <class Record>
std::optional<json::Value> details_between(const Record& before, const Record& after) {
  try {
    return journal::redacted_details_diff(json::to_value(before), json::to_value(after));
  } catch (...) {
    return std::nullopt;
  }
}

// The store's whole list, or the 500 answering the failure to read it.
template <class Store, class List = typename decltype(std::declval<Store&>().list())::value_type>
boost::asio::awaitable<std::expected<List, Response>> stored_list(Store& store) {
  auto all = co_await attempt([&] { return store.list(); });
  if (!all) co_return std::unexpected(failed(all.error()));
  co_return std::move(*all);
}

// Every record, in the store's order, as a JSON array.
template <class Handle>
boost::asio::awaitable<Response> list_records(Handle store) {
  auto all = co_await stored_list(*store);
  if (!all) co_return std::move(all.error());
  co_return http::json_with_details(json::to_text(*all));
}

// The record whose id is the path's one parameter; 404 with the text `missing` when none has it.
template <class Record, class Handle>
boost::asio::awaitable<Response> get_record(Handle store, http::Request request, std::string missing) {
  auto id = id_param(request);
  if (!id) co_return std::move(id.error());
  auto record = co_await attempt([&] { return store->get(*id); });
  if (!record) co_return failed(record.error());
  if (!*record) co_return text(Status::not_found, std::move(missing));
  co_return http::json_with_details(json::to_text(**record));
}

// Saves `record` (checked by the route), answering it with its id and, when it replaced a
// stored record, the difference for the journal.
template <class Record, class Handle>
boost::asio::awaitable<Response> save_record(Handle store, Record record) {
  auto previous = co_await attempt([&] { return store->get(record.id); });
  if (!previous) co_return failed(previous.error());
  auto saved = co_await attempt([&] { return store->save(record); });
  if (!saved) co_return failed(saved.error());
  std::optional<json::Value> details;
  if (*previous) details = details_between(**previous, record);
  co_return http::json_with_details(json::to_text(record), json::format_uuid(record.id), std::move(details));
}

// Removes the record whose id is the path's one parameter; 204 whether or not it existed.
template <class Handle>
boost::asio::awaitable<Response> delete_record(Handle store, http::Request request) {
  auto id = id_param(request);
  if (!id) co_return std::move(id.error());
  auto removed = co_await attempt([&] { return store->remove(*id); });
  if (!removed) co_return failed(removed.error());
  co_return http::no_content_with_details(json::format_uuid(*id));
}

}  // namespace corvantis::web
