/*
 * Builds the journal's SQL and runs it on the store's database handle. For a read, build_condition
 * turns the filter into a WHERE text and a list of values whose order matches its placeholders,
 * and query uses that pair twice: first for the count, then for the page. Because these are two
 * separate statements, a write landing between them can make the total and the entries differ.
 * Appending goes through the entity layer, while pruning is a single DELETE.
 */
#include "journal/store.hpp"

#include <algorithm>

#include "logging/entry.hpp"

namespace corvantis::journal {

namespace je = entities::journal_entries;

namespace {

// The sort columns by field; nothing from the request reaches the statement's text.
std::string_view sort_column(JournalSortField field) noexcept {
  // Ts leaves the switch by break and shares the final return with values outside the enumeration,
  // so the result is a column name in every case.
  switch (field) {
    case JournalSortField::Username: return "username";
    case JournalSortField::Domain: return "domain";
    case JournalSortField::Action: return "action";
    case JournalSortField::Ts: break;
  }
  return "ts";
}

// " WHERE ..." (or nothing) with every value left to the statement's parameters, in order.
struct Condition {
  std::string sql;
  std::vector<db::Value> params;
};

Condition build_condition(const db::Dialect& d, const JournalFilter& f) {
  Condition c;
  std::vector<std::string> parts;
  if (f.search) {
    const auto pattern = "%" + logging::to_lower_unicode(*f.search) + "%";
    // The parentheses keep the OR group whole when further parts are joined to it with AND. The
    // pattern is bound once per column, so a search for "ALICE" adds "%alice%" five times.
    std::string any = "(";
    for (std::string_view column : {"username", "domain", "action", "path", "object"}) {
      if (any.size() > 1) any += " OR ";
      any += "LOWER(" + d.quote(column) + ") LIKE ?";
      c.params.emplace_back(pattern);
    }
    parts.push_back(any + ")");
  }
  if (f.domain) {
    parts.push_back(d.quote("domain") + " = ?");
    c.params.emplace_back(*f.domain);
  }
  if (f.username) {
    parts.push_back(d.quote("username") + " = ?");
    c.params.emplace_back(*f.username);
  }
  if (f.since) {
    parts.push_back(d.quote("ts") + " >= ?");
    c.params.emplace_back(*f.since);
  }
  if (f.until) {
    parts.push_back(d.quote("ts") + " <= ?");
    c.params.emplace_back(*f.until);
  }
  // With domain and since set, this gives " WHERE domain = ? AND ts >= ?" (names quoted by the
  // dialect); an empty filter leaves the text empty and selects all rows.
  for (std::size_t i = 0; i < parts.size(); ++i) c.sql += (i == 0 ? " WHERE " : " AND ") + parts[i];
  return c;
}

db::Statement with_params(std::string sql, const std::vector<db::Value>& params) {
  db::Statement st(std::move(sql));
  for (const auto& p : params) st.bind(p);
  return st;
}

}  // namespace

awaitable<void> SqlJournalStore::append(JournalEntry entry) {
  je::ActiveRecord row(entry);
  co_await entities::insert(db_, std::move(row));
}

awaitable<JournalPage> SqlJournalStore::query(JournalFilter filter) {
  const auto d = db_.dialect();
  const auto table = d.quote(je::Entity::kTable);
  const auto where = build_condition(d, filter);

  JournalPage page;
  auto counted = co_await db_.query_one(with_params("SELECT COUNT(*) FROM " + table + where.sql, where.params));
  page.total = counted.get<std::int64_t>(std::size_t{0});

  // Both bounds are clamped here: SQLite reads a negative LIMIT as no limit at all.
  const auto limit = std::max<std::int64_t>(filter.limit, 0);
  const auto offset = std::max<std::int64_t>(filter.offset, 0);
  // A zero limit still answers the total, but needs no second statement.
  if (limit == 0) co_return page;
  // The second sort key, id, fixes the order of rows with equal sort values, so neighbouring pages
  // don't repeat or skip them while the table is unchanged.
  const std::string sql = "SELECT " + je::select_list(d) + " FROM " + table + where.sql + " ORDER BY " +
                          d.quote(sort_column(filter.sort)) + (filter.descending ? " DESC" : " ASC") + ", " +
                          d.quote("id") + " ASC LIMIT " + std::to_string(limit) + " OFFSET " +
                          std::to_string(offset);
  auto rows = co_await db_.query(with_params(sql, where.params));
  page.entries = je::read_rows(rows);
  co_return page;
}

awaitable<std::uint64_t> SqlJournalStore::prune_before(Timestamp cutoff) {
  const auto d = db_.dialect();
  db::Statement st("DELETE FROM " + d.quote(je::Entity::kTable) + " WHERE " + d.quote("ts") + " < ?");
  st.bind(cutoff);
  auto result = co_await db_.execute(std::move(st));
  co_return result.rows_affected;
}

}  // namespace corvantis::journal
