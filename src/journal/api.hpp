// The journal and log pages of the REST API: GET "/api/journal" (administrators) pages the
// audit journal store, GET "/api/logs" pages the in-memory log buffer (never the log store).
// The web layer's route table binds these handlers behind their layers; they keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "journal/store.hpp"
#include "json/query.hpp"
#include "logging/entry.hpp"

namespace corvantis::journal {

// The query string of GET "/api/journal"; every key optional, unknown keys ignored.
struct JournalQuery {
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
  std::optional<std::string> search;
  std::optional<std::string> domain;
  std::optional<std::string> username;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  std::optional<json::TimePoint> since;
  std::optional<json::TimePoint> until;
};

// The query string of GET "/api/logs".
struct LogsQuery {
  std::optional<std::string> level;
  std::optional<std::string> target;
  std::optional<std::string> search;
  std::optional<json::TimePoint> since;
  std::optional<json::TimePoint> until;
  std::optional<std::string> sort_dir;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
};

// Page size of the paged lists: 50 when absent, 0 counts as 1, at most 500.
std::uint32_t page_size_of(std::optional<std::uint32_t> page_size) noexcept;

// The store filter of a journal query: blank texts dropped (kept ones untrimmed), the sort
// column from a fixed map, descending unless sort_dir is exactly "asc".
JournalFilter journal_filter(const JournalQuery& query);

// {"items": [entries], "total": n}, each entry's keys in record order, object and details
// written as null when absent.
std::string journal_page_json(const JournalPage& page);
void write_journal_entry(std::string& out, const JournalEntry& entry);

// The log page of a query: the buffer's matches (values untrimmed), oldest first only for a
// sort_dir of exactly "asc", total before paging, then the page ("page" 0 counts as 1; no
// "page" skips nothing). Filtering and copying happen under the buffer's lock, ordering and
// paging on the copy.
std::string logs_page_json(const logging::LogBuffer& buffer, const LogsQuery& query);

// The handlers: a query string that does not read answers 400 with the reader's text before
// anything else runs; a store failure answers the internal error.
boost::asio::awaitable<http::Response> query_journal(JournalStore& store, http::Request request);
http::Response query_logs(const logging::LogBuffer& buffer, const http::Request& request);

}  // namespace corvantis::journal

namespace corvantis::json {
template <>
struct Binding<journal::JournalQuery> {
  using T = journal::JournalQuery;
  static constexpr std::string_view name = "JournalQuery";
  static constexpr auto fields = std::tuple{
      optional("page", &T::page),         optional("page_size", &T::page_size), optional("search", &T::search),
      optional("domain", &T::domain),     optional("username", &T::username),   optional("sort_by", &T::sort_by),
      optional("sort_dir", &T::sort_dir), optional("since", &T::since),         optional("until", &T::until)};
};
template <>
struct Binding<journal::LogsQuery> {
  using T = journal::LogsQuery;
  static constexpr std::string_view name = "LogsQuery";
  static constexpr auto fields = std::tuple{
      optional("level", &T::level),       optional("target", &T::target), optional("search", &T::search),
      optional("since", &T::since),       optional("until", &T::until),   optional("sort_dir", &T::sort_dir),
      optional("page", &T::page),         optional("page_size", &T::page_size)};
};
}  // namespace corvantis::json
