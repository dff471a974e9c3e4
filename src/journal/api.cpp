/*
 * Turns the query strings of the two page endpoints into a store filter or a buffer query, and
 * writes the found page as JSON. The journal path suspends on the store, which does the sorting
 * and paging itself; the log path gets all matches at once and pages them here. Both share the
 * page size rule and the refusal of unreadable queries.
 */
#include "journal/api.hpp"

#include <algorithm>

#include "core/attempt.hpp"
#include "core/text.hpp"
#include "http/answers.hpp"
#include "json/write.hpp"
#include "log_store/sql_store.hpp"

namespace corvantis::journal {

namespace {

constexpr std::uint32_t kDefaultPageSize = 50;
constexpr std::uint32_t kMaxPageSize = 500;

// Trims just for the emptiness test and returns the text as it came: " bob " stays " bob ", while
// a lone tab becomes no filter.
std::optional<std::string> kept_filter(const std::optional<std::string>& text) {
  if (!text || text::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

http::Response rejected(const json::Rejection& r) {
  return http::ApiError{static_cast<http::Status>(r.status), r.text}.to_response();
}

}  // namespace

std::uint32_t page_size_of(std::optional<std::uint32_t> page_size) noexcept {
  if (!page_size) return kDefaultPageSize;
  return std::clamp<std::uint32_t>(*page_size, 1, kMaxPageSize);
}

JournalFilter journal_filter(const JournalQuery& q) {
  JournalFilter f;
  f.search = kept_filter(q.search);
  f.domain = kept_filter(q.domain);
  f.username = kept_filter(q.username);
  f.since = q.since;
  f.until = q.until;
  const auto size = page_size_of(q.page_size);
  f.limit = size;
  // Widened to 64 bits before multiplying: page 4294967295 with 50 per page gives 214748364700,
  // which 32 bits cannot hold.
  f.offset = q.page ? (static_cast<std::int64_t>(std::max<std::uint32_t>(*q.page, 1)) - 1) * size : 0;
  // An unknown or differently cased sort_by leaves this default, so the client's text never
  // reaches the store as a column name.
  f.sort = JournalSortField::Ts;
  if (q.sort_by == "username") f.sort = JournalSortField::Username;
  if (q.sort_by == "domain") f.sort = JournalSortField::Domain;
  if (q.sort_by == "action") f.sort = JournalSortField::Action;
  f.descending = q.sort_dir != "asc";
  return f;
}

void write_journal_entry(std::string& out, const JournalEntry& e) {
  json::ObjectWriter o(out);
  o.field("id", e.id);
  o.field("ts", e.ts);
  o.field("username", e.username);
  o.field("domain", e.domain);
  o.field("action", e.action);
  o.field("method", e.method);
  o.field("path", e.path);
  if (e.object)
    o.field("object", *e.object);
  else
    o.field("object", nullptr);
  if (e.details)
    o.field("details", *e.details);
  else
    o.field("details", nullptr);
}

std::string journal_page_json(const JournalPage& page) {
  std::string out;
  out.reserve(64 + page.entries.size() * 256);
  out += "{\"items\":[";
  for (std::size_t i = 0; i < page.entries.size(); ++i) {
    if (i) out.push_back(',');
    write_journal_entry(out, page.entries[i]);
  }
  out += "],\"total\":";
  json::write_i64(out, page.total);
  out.push_back('}');
  return out;
}

std::string logs_page_json(const logging::LogBuffer& buffer, const LogsQuery& q) {
  logging::LogBuffer::Query filter;
  filter.level = q.level;
  filter.target = q.target;
  filter.search = q.search;
  filter.since = q.since;
  filter.until = q.until;
  const auto matches = buffer.query(filter);  // newest first

  const std::uint64_t total = matches.size();
  const std::uint64_t size = page_size_of(q.page_size);
  const std::uint64_t skip = q.page ? (std::max<std::uint64_t>(*q.page, 1) - 1) * size : 0;
  const bool oldest_first = q.sort_dir == "asc";

  std::string out;
  out += "{\"items\":[";
  for (std::uint64_t k = skip; k < total && k < skip + size; ++k) {
    if (k != skip) out.push_back(',');
    // The matches are newest first, so ascending order mirrors the index. With 6 matches, size 2
    // and page 2, k runs over 2 and 3 and reads indexes 3 and 2. A skip at or past the total
    // writes no items but still the full total.
    log_store::write_log_entry(out, matches[oldest_first ? total - 1 - k : k]);
  }
  out += "],\"total\":";
  json::write_u64(out, total);
  out.push_back('}');
  return out;
}

// The request is taken by value so that it lives in the coroutine frame across the suspension; the
// store is a reference and must outlive the coroutine.
boost::asio::awaitable<http::Response> query_journal(JournalStore& store, http::Request request) {
  auto query = json::read_query<JournalQuery>(request.query().value_or(std::string_view{}));
  if (!query) co_return rejected(query.error());
  auto filter = journal_filter(*query);
  const auto page = co_await attempt(store.query(std::move(filter)));
  if (!page) co_return http::internal_error(page.error()).to_response();
  co_return http::json_with_details(journal_page_json(*page));
}

http::Response query_logs(const logging::LogBuffer& buffer, const http::Request& request) {
  auto query = json::read_query<LogsQuery>(request.query().value_or(std::string_view{}));
  if (!query) return rejected(query.error());
  return http::json_with_details(logs_page_json(buffer, *query));
}

}  // namespace corvantis::journal
