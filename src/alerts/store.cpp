/*
 * Stores alerts, their comments and comment attachments in a SQL database, building the statement
 * text for the dialect of `db_` and awaiting each statement. Alerts pass through `to_row` on the
 * way in and `from_row` on the way out, and the comment count is supplied separately because it is
 * not a column. Three writes can change the evaluated or repeated state of an existing alert: an
 * unconditional upsert, an evaluation write that spares operator-closed alerts, and a repeat write
 * that also checks the expected count. Placeholders are positional, so the order of the binds has
 * to follow the order of the question marks in the text. Acknowledging, snoozing and suppression
 * have their own narrow updates, whose columns the upserts leave alone on an existing row.
 */
#include "alerts/store.hpp"
#include "core/random_uuid.hpp"

#include <algorithm>
#include <array>

#include <boost/uuid/uuid_io.hpp>

#include "entities/alert_comment_attachments.hpp"
#include "entities/alert_comments.hpp"
#include "entities/alerts.hpp"

namespace corvantis::alerts {

namespace ea = entities::alerts;
namespace ec = entities::alert_comments;
namespace eat = entities::alert_comment_attachments;

namespace {

// The columns an update of an existing alert rewrites; the last four are the repeat fields.
constexpr std::array<std::string_view, 12> kUpdated = {
    "message",    "state",    "last_seen",          "cleared_at",   "closed_by",       "auto_clear_reason",
    "flapping",   "suppression_reason", "repeat_count", "escalation_level", "repeated_at", "escalation_reason"};
// What an evaluation write rewrites: neither the repeat fields, which only the repeat write
// owns, nor `closed_by`, which evaluation never sets and which guards the write.
constexpr std::array<std::string_view, 7> kEvaluated = {"message",           "state",    "last_seen",
                                                        "cleared_at",        "auto_clear_reason",
                                                        "flapping",          "suppression_reason"};

// Enumerations are stored as text, and `from_row` parses the same text back. `comment_count` is
// deliberately not carried over: it is counted from the comments table when an alert is read. A
// field added to the record has to be filled here as well, since `insert_alert` binds the whole
// row.
ea::Record to_row(const Alert& a) {
  ea::Record r;
  r.id = a.id;
  r.device_id = a.device_id;
  r.device_ip = a.device_ip;
  r.name = a.name;
  r.row_key = a.row_key;
  r.level = std::string(as_stored_text(a.level));
  r.message = a.message;
  r.state = std::string(as_stored_text(a.state));
  r.facts = a.facts;
  r.first_seen = a.first_seen;
  r.last_seen = a.last_seen;
  r.cleared_at = a.cleared_at;
  r.closed_by = a.closed_by;
  r.acknowledged_by = a.acknowledged_by;
  r.acknowledged_at = a.acknowledged_at;
  r.snoozed_until = a.snoozed_until;
  r.snoozed_by = a.snoozed_by;
  // Without a reason the record's field stays empty, so "no automatic clear" remains distinct from
  // any stored text.
  if (a.auto_clear_reason) r.auto_clear_reason = std::string(as_stored_text(*a.auto_clear_reason));
  r.flapping = a.flapping;
  r.suppression_reason = a.suppression_reason;
  r.suppressed_by_alert_id = a.suppressed_by_alert_id;
  r.reopened_from_alert_id = a.reopened_from_alert_id;
  // The columns are signed 32-bit; counts beyond that are wrapped the way a cast stores them
  // and read back as 0, which no real alert reaches.
  r.repeat_count = static_cast<std::int32_t>(a.repeat_count);
  r.escalation_level = static_cast<std::int32_t>(a.escalation_level);
  r.repeated_at = a.repeated_at;
  r.escalation_reason = a.escalation_reason;
  return r;
}

// Takes the record by value so that its strings and facts can be moved out instead of copied. The
// caller passes the comment count, because the alert row itself does not hold it.
Alert from_row(ea::Record r, std::int64_t comment_count) {
  Alert a;
  a.id = r.id;
  a.device_id = r.device_id;
  a.device_ip = std::move(r.device_ip);
  a.name = std::move(r.name);
  a.row_key = std::move(r.row_key);
  a.level = alert_level_from_stored_text(r.level);
  a.message = std::move(r.message);
  a.state = alert_state_from_stored_text(r.state);
  a.facts = std::move(r.facts);
  a.first_seen = r.first_seen;
  a.last_seen = r.last_seen;
  a.cleared_at = r.cleared_at;
  a.closed_by = std::move(r.closed_by);
  a.acknowledged_by = std::move(r.acknowledged_by);
  a.acknowledged_at = r.acknowledged_at;
  a.snoozed_until = r.snoozed_until;
  a.snoozed_by = std::move(r.snoozed_by);
  a.auto_clear_reason = auto_clear_reason_from_stored_text(r.auto_clear_reason);
  a.flapping = r.flapping;
  a.suppression_reason = std::move(r.suppression_reason);
  a.comment_count = comment_count;
  a.suppressed_by_alert_id = r.suppressed_by_alert_id;
  a.reopened_from_alert_id = r.reopened_from_alert_id;
  // A negative stored value becomes 0 before the cast. Without the clamp, a stored -1 would come
  // back as 4294967295.
  a.repeat_count = static_cast<std::uint32_t>(std::max<std::int32_t>(r.repeat_count, 0));
  a.escalation_level = static_cast<std::uint32_t>(std::max<std::int32_t>(r.escalation_level, 0));
  a.repeated_at = r.repeated_at;
  a.escalation_reason = std::move(r.escalation_reason);
  return a;
}

std::string table(const db::Dialect& d) { return d.quote(ea::Entity::kTable); }

// INSERT INTO alerts (all 26 columns) VALUES (...), every value bound in column order.
db::Statement insert_alert(const db::Dialect& d, const Alert& alert, std::string_view tail) {
  // Column names and question marks are built in the same loop, so the two lists cannot differ in
  // length or order.
  std::string sql = "INSERT INTO " + table(d) + " (";
  std::string values;
  for (std::size_t i = 0; i < ea::column_count; ++i) {
    if (i) {
      sql += ", ";
      values += ", ";
    }
    sql += d.quote(ea::Entity::kColumns[i].name);
    values += "?";
  }
  // `tail` follows the VALUES list verbatim. It must not contain placeholders, since only the
  // fields of the row are bound below; the clauses from `conflict_update` refer to the new row's
  // values by name instead.
  db::Statement st(sql + ") VALUES (" + values + ")" + std::string(tail));
  const auto row = to_row(alert);
  // The fields have to be visited in the order of `kColumns`, because each bind fills the next
  // question mark.
  ea::Entity::for_each_field(row, [&](std::size_t, const auto& f) { st.bind(entities::detail::to_sql(f)); });
  return st;
}

// The conflict clause overwriting `columns` with the new row's values; with `only_open`, an
// existing row is left alone once an operator closed it.
template <std::size_t N>
std::string conflict_update(const db::Dialect& d, const std::array<std::string_view, N>& columns, bool only_open) {
  // With `only_open`, the column list must not contain `closed_by`. `kUpdated` does contain it and
  // is therefore passed with `only_open` false, while `kEvaluated` omits it and is passed with
  // true.
  std::string out;
  const auto closed_by = d.quote("closed_by");
  if (d.backend() == db::Backend::MySql) {
    // MySQL has no WHERE on its duplicate-key update: each assignment keeps the old value of a
    // closed row instead. `closed_by` itself is assigned by none of them, so every test reads
    // the stored value.
    out = " ON DUPLICATE KEY UPDATE ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i) out += ", ";
      const auto c = d.quote(columns[i]);
      // For `state` with `only_open`, quoting aside, this yields `state = IF(closed_by IS NULL,
      // VALUES(state), state)`: an open row takes the new value, a closed one is assigned what it
      // already has.
      out += only_open ? c + " = IF(" + closed_by + " IS NULL, VALUES(" + c + "), " + c + ")"
                       : c + " = VALUES(" + c + ")";
    }
    return out;
  }
  // Only a clash on `id` turns the insert into an update; a violation of some other constraint
  // still surfaces as an error. `excluded` names the row that was about to be inserted.
  out = " ON CONFLICT (" + d.quote("id") + ") DO UPDATE SET ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    const auto c = d.quote(columns[i]);
    out += c + " = excluded." + c;
  }
  // The table name qualifies `closed_by` so that the stored row is tested and not the `excluded`
  // one. When the test fails the statement succeeds but touches no row, which
  // `write_evaluated_alert` reports as false.
  if (only_open) out += " WHERE " + table(d) + "." + closed_by + " IS NULL";
  return out;
}

std::string select_alerts(const db::Dialect& d) { return "SELECT " + ea::select_list(d) + " FROM " + table(d); }

// "(?, ?, ...)" for n values.
std::string placeholders(std::size_t n) {
  // For n = 3 this gives "(?, ?, ?)". For n = 0 it gives "()", which some databases reject as an
  // IN list, so the callers return early when they have no ids.
  std::string out = "(";
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out + ")";
}

// A column name cannot be bound as a parameter, so the sort field is mapped to one of these fixed
// names before it enters the statement text.
std::string_view sort_column(AlertSortField f) noexcept {
  switch (f) {
    case AlertSortField::LastSeen: return "last_seen";
    case AlertSortField::Level: return "level";
    case AlertSortField::Name: return "name";
    case AlertSortField::DeviceIp: return "device_ip";
    // The default order: this case leaves the switch and shares the final return with any value
    // outside the enumeration.
    case AlertSortField::FirstSeen: break;
  }
  return "first_seen";
}

// Leaves out the `data` column, so that listing attachments does not load their contents.
// `meta_from_row` reads by name, so the order is free, but each name it reads must be listed here.
std::string attachment_meta_list(const db::Dialect& d) {
  std::string out;
  for (std::string_view c : {"id", "comment_id", "filename", "content_type", "size"}) {
    if (!out.empty()) out += ", ";
    out += d.quote(c);
  }
  return out;
}

AlertAttachment meta_from_row(const db::Row& row) {
  AlertAttachment m;
  m.id = row.get<db::Uuid>("id");
  m.comment_id = row.get<db::Uuid>("comment_id");
  m.filename = row.get<std::string>("filename");
  m.content_type = row.get<std::string>("content_type");
  m.size = row.get<std::int64_t>("size");
  return m;
}

// `attachments` stays empty here; the callers fill it from the attachments table.
AlertComment comment_from_record(ec::Record r) {
  AlertComment c;
  c.id = r.id;
  c.alert_id = r.alert_id;
  c.author = std::move(r.author);
  c.created_at = r.created_at;
  c.text = std::move(r.text);
  return c;
}

}  // namespace

// Inserts a new alert, or rewrites the `kUpdated` columns when the id exists, even if an operator
// has closed the alert. Columns outside that list, such as `first_seen`, `acknowledged_by` or
// `snoozed_until`, keep their stored values on an update, whatever `alert` holds.
awaitable<void> SqlAlertStore::upsert_alert(Alert alert) {
  const auto d = db_.dialect();
  auto st = insert_alert(d, alert, conflict_update(d, kUpdated, false));
  const auto result = co_await db_.execute(std::move(st));
  if (result.rows_affected == 0) throw Error("None of the records are inserted");
}

// Evaluation may work from a copy read before an operator closed the alert. The check for that
// sits inside the write statement, so a close cannot slip in between test and update and then be
// overwritten. An id that is not stored yet is inserted.
awaitable<bool> SqlAlertStore::write_evaluated_alert(Alert alert) {
  const auto d = db_.dialect();
  auto st = insert_alert(d, alert, conflict_update(d, kEvaluated, true));
  const auto result = co_await db_.execute(std::move(st));
  co_return result.rows_affected > 0;
}

// The expected count acts as a version check. If two writers both read count 2 and both try to
// store 3, the first one succeeds; the second then finds 3 where it expects 2, changes nothing and
// returns false. False also covers an alert that was deleted or closed meanwhile.
awaitable<bool> SqlAlertStore::write_repeat(Alert stored, std::uint32_t expected_repeat_count) {
  const auto d = db_.dialect();
  // An update, never an insert: a repeat of an alert deleted meanwhile must not bring it back.
  std::string sql = "UPDATE " + table(d) + " SET ";
  for (std::size_t i = 0; i < kUpdated.size(); ++i) sql += (i ? ", " : "") + d.quote(kUpdated[i]) + " = ?";
  // `closed_by` is tested as it was before the update, although the SET list assigns it too. A
  // repeat write can therefore set `closed_by` on an open alert but cannot alter a closed one.
  sql += " WHERE " + d.quote("id") + " = ? AND " + d.quote("repeat_count") + " = ? AND " + d.quote("closed_by") +
         " IS NULL";
  db::Statement st(std::move(sql));
  const auto row = to_row(stored);
  using entities::detail::to_sql;
  // These binds repeat the order of `kUpdated` by hand, followed by the id and the expected count
  // of the WHERE clause. Adding or moving a column there requires the same change here, or values
  // land in the wrong columns. The expected count goes through the same 32-bit signed cast as in
  // `to_row`, so that it compares equal to the stored form.
  st.bind(to_sql(row.message))
      .bind(to_sql(row.state))
      .bind(to_sql(row.last_seen))
      .bind(to_sql(row.cleared_at))
      .bind(to_sql(row.closed_by))
      .bind(to_sql(row.auto_clear_reason))
      .bind(to_sql(row.flapping))
      .bind(to_sql(row.suppression_reason))
      .bind(to_sql(row.repeat_count))
      .bind(to_sql(row.escalation_level))
      .bind(to_sql(row.repeated_at))
      .bind(to_sql(row.escalation_reason))
      .bind(row.id)
      .bind(static_cast<std::int64_t>(static_cast<std::int32_t>(expected_repeat_count)));
  const auto result = co_await db_.execute(std::move(st));
  co_return result.rows_affected > 0;
}

// The link has its own update because neither upsert list contains the column: on an existing
// alert, a later evaluation or repeat leaves it as set here. The row count is not looked at, so an
// unknown id passes silently.
awaitable<void> SqlAlertStore::set_suppressed_by(Uuid id, std::optional<Uuid> suppressed_by) {
  const auto d = db_.dialect();
  db::Statement st("UPDATE " + table(d) + " SET " + d.quote("suppressed_by_alert_id") + " = ? WHERE " +
                   d.quote("id") + " = ?");
  st.bind(suppressed_by).bind(id);
  co_await db_.execute(std::move(st));
}

// Both columns are written together, so the name and the time of an acknowledgement stay a pair,
// and a new call replaces the earlier pair. An unknown id changes nothing and raises no error.
awaitable<void> SqlAlertStore::acknowledge_alert(Uuid id, std::optional<std::string> by, std::optional<TimePoint> at) {
  const auto d = db_.dialect();
  db::Statement st("UPDATE " + table(d) + " SET " + d.quote("acknowledged_by") + " = ?, " +
                   d.quote("acknowledged_at") + " = ? WHERE " + d.quote("id") + " = ?");
  st.bind(by).bind(at).bind(id);
  co_await db_.execute(std::move(st));
}

// Works like `acknowledge_alert`: the end time and the operator are replaced as a pair, and an
// unknown id is not reported.
awaitable<void> SqlAlertStore::snooze_alert(Uuid id, std::optional<TimePoint> until, std::optional<std::string> by) {
  const auto d = db_.dialect();
  db::Statement st("UPDATE " + table(d) + " SET " + d.quote("snoozed_until") + " = ?, " + d.quote("snoozed_by") +
                   " = ? WHERE " + d.quote("id") + " = ?");
  st.bind(until).bind(by).bind(id);
  co_await db_.execute(std::move(st));
}

// Finds the latest alert of this device, name and row key that was closed by hand at or after
// `since`. A filled `closed_by` is what tells a manual close from an automatic clear.
awaitable<std::optional<Alert>> SqlAlertStore::find_recent_manual_close(Uuid device_id, std::string name,
                                                                        std::optional<std::string> row_key,
                                                                        TimePoint since) {
  const auto d = db_.dialect();
  // A missing row key needs IS NULL, because `= NULL` is never true in SQL. The literal 'cleared'
  // has to agree with the text `to_row` stores for that state.
  std::string sql = select_alerts(d) + " WHERE " + d.quote("device_id") + " = ? AND " + d.quote("name") + " = ? AND " +
                    d.quote("state") + " = 'cleared' AND " + d.quote("closed_by") + " IS NOT NULL AND " +
                    d.quote("cleared_at") + " >= ? AND " + d.quote("row_key") + (row_key ? " = ?" : " IS NULL") +
                    " ORDER BY " + d.quote("cleared_at") + " DESC LIMIT 1";
  db::Statement st(std::move(sql));
  st.bind(device_id).bind(std::move(name)).bind(since);
  // The row key has a placeholder only when it is present, and that placeholder comes last in the
  // text, so it is bound last and only then.
  if (row_key) st.bind(std::move(*row_key));
  auto row = co_await db_.query_optional(std::move(st));
  if (!row) co_return std::nullopt;
  // The comments are not counted for this lookup; the 0 is a filler and says nothing about how
  // many there are.
  co_return from_row(ea::read_row(*row), 0);
}

// Each filter adds its condition to `parts` and its values to `params` in the same step, which
// keeps placeholders and values aligned. The resulting WHERE clause then serves both the total and
// the page, so both apply the same filters.
awaitable<AlertPage> SqlAlertStore::query_alerts(AlertQuery q) {
  const auto d = db_.dialect();
  std::vector<std::string> parts;
  std::vector<db::Value> params;
  if (q.search) {
    const std::string pattern = "%" + *q.search + "%";
    // The parentheses matter because AND binds tighter than OR: without them, a state or device
    // filter would restrict only the `row_key` alternative. A search for "cpu" binds "%cpu%" four
    // times, once per column. A NULL `row_key` does not stop the other columns from matching.
    std::string any = "(";
    for (std::string_view c : {"device_ip", "name", "message", "row_key"}) {
      if (any.size() > 1) any += " OR ";
      any += d.quote(c) + " LIKE ?";
      params.emplace_back(pattern);
    }
    parts.push_back(any + ")");
  }
  if (q.level) {
    parts.push_back(d.quote("level") + " = ?");
    params.emplace_back(std::string(as_stored_text(*q.level)));
  }
  if (q.state) {
    parts.push_back(d.quote("state") + " = ?");
    params.emplace_back(std::string(as_stored_text(*q.state)));
  }
  if (q.device_id) {
    parts.push_back(d.quote("device_id") + " = ?");
    params.emplace_back(*q.device_id);
  }
  // The time range applies to `first_seen`, not `last_seen`, and includes both ends.
  if (q.since) {
    parts.push_back(d.quote("first_seen") + " >= ?");
    params.emplace_back(*q.since);
  }
  if (q.until) {
    parts.push_back(d.quote("first_seen") + " <= ?");
    params.emplace_back(*q.until);
  }
  std::string where;
  // With no filters the clause stays empty and the query covers the whole table. With level and
  // state set it becomes, quoting aside, " WHERE level = ? AND state = ?".
  for (std::size_t i = 0; i < parts.size(); ++i) where += (i == 0 ? " WHERE " : " AND ") + parts[i];

  AlertPage page;
  db::Statement count("SELECT COUNT(*) AS " + d.quote("num_items") + " FROM " + table(d) + where);
  // The values are copied here because the page query below needs them again; that second use may
  // move them.
  for (const auto& p : params) count.bind(p);
  const auto counted = co_await db_.query_one(std::move(count));
  page.total = static_cast<std::uint64_t>(std::max<std::int64_t>(counted.get<std::int64_t>(std::size_t{0}), 0));

  // Clamped here: SQLite reads a negative LIMIT as no limit at all.
  const auto limit = std::max<std::int64_t>(q.limit, 0);
  const auto offset = std::max<std::int64_t>(q.offset, 0);
  // The id breaks ties. Without it, alerts with equal sort values could change places between two
  // requests, and a page could repeat or skip some of them. Limit and offset are already clamped
  // integers, so they can go into the text directly.
  db::Statement select(select_alerts(d) + where + " ORDER BY " + d.quote(sort_column(q.sort_by)) +
                       (q.descending ? " DESC" : " ASC") + ", " + d.quote("id") + " ASC LIMIT " +
                       std::to_string(limit) + " OFFSET " + std::to_string(offset));
  for (auto& p : params) select.bind(std::move(p));
  const auto rows = co_await db_.query(std::move(select));
  auto records = ea::read_rows(rows);
  // Gathers the ids so that one grouped query counts the comments for the whole page, instead of
  // one query per alert.
  std::vector<Uuid> ids;
  ids.reserve(records.size());
  for (const auto& r : records) ids.push_back(r.id);
  const auto counts = co_await comment_counts(std::move(ids));
  page.items.reserve(records.size());
  for (auto& r : records) {
    // An alert without comments has no entry in the map and gets 0.
    const auto it = counts.find(r.id);
    page.items.push_back(from_row(std::move(r), it == counts.end() ? 0 : it->second));
  }
  co_return page;
}

awaitable<std::optional<Alert>> SqlAlertStore::get_alert(Uuid id) {
  const auto d = db_.dialect();
  db::Statement st(select_alerts(d) + " WHERE " + d.quote("id") + " = ? LIMIT 1");
  st.bind(id);
  auto row = co_await db_.query_optional(std::move(st));
  if (!row) co_return std::nullopt;
  auto record = ea::read_row(*row);
  // Uses the same helper as the list query, with a single id, so that both report the comment
  // count alike.
  std::vector<Uuid> one;
  one.push_back(id);
  const auto counts = co_await comment_counts(std::move(one));
  const auto it = counts.find(id);
  co_return from_row(std::move(record), it == counts.end() ? 0 : it->second);
}

// The result holds only alerts with at least one comment, as GROUP BY yields no row for the
// others; callers must read a missing id as 0. An id given twice does no harm, since IN ignores
// repeats.
awaitable<std::map<Uuid, std::int64_t>> SqlAlertStore::comment_counts(std::vector<Uuid> ids) {
  std::map<Uuid, std::int64_t> out;
  if (ids.empty()) co_return out;
  const auto d = db_.dialect();
  db::Statement st("SELECT " + d.quote("alert_id") + ", COUNT(" + d.quote("id") + ") AS " + d.quote("cnt") +
                   " FROM " + d.quote(ec::Entity::kTable) + " WHERE " + d.quote("alert_id") + " IN " +
                   placeholders(ids.size()) + " GROUP BY " + d.quote("alert_id"));
  for (const auto& id : ids) st.bind(id);
  const auto rows = co_await db_.query(std::move(st));
  for (const auto& r : rows) out[r.get<db::Uuid>("alert_id")] = r.get<std::int64_t>("cnt");
  co_return out;
}

// The bound is exclusive: an alert cleared exactly at `before` stays. A cleared alert without a
// `cleared_at` stays too, because a comparison with NULL is not true.
awaitable<std::uint64_t> SqlAlertStore::purge_cleared_alerts(TimePoint before) {
  const auto d = db_.dialect();
  db::Statement st("DELETE FROM " + table(d) + " WHERE " + d.quote("state") + " = 'cleared' AND " +
                   d.quote("cleared_at") + " < ?");
  st.bind(before);
  const auto result = co_await db_.execute(std::move(st));
  co_return result.rows_affected;
}

// Removes the alert whatever its state. An id that does not exist is not an error.
awaitable<void> SqlAlertStore::delete_alert(Uuid id) {
  const auto d = db_.dialect();
  db::Statement st("DELETE FROM " + table(d) + " WHERE " + d.quote("id") + " = ?");
  st.bind(id);
  co_await db_.execute(std::move(st));
}

// Looks up the alert first, so that an unknown id ends in `NoSuchAlert` before anything is
// written. The comment row goes in before its attachments, since each of them carries the
// comment's id. The returned comment is built from what the database stored, with the attachments
// in the order given.
awaitable<AlertComment> SqlAlertStore::add_alert_comment(Uuid alert_id, std::string author, std::string text,
                                                         std::vector<NewAttachment> attachments) {
  const auto d = db_.dialect();
  {
    db::Statement st(select_alerts(d) + " WHERE " + d.quote("id") + " = ? LIMIT 1");
    st.bind(alert_id);
    const auto row = co_await db_.query_optional(std::move(st));
    if (!row) throw NoSuchAlert("no such alert '" + boost::uuids::to_string(alert_id) + "'");
  }

  ec::Record comment_row;
  comment_row.id = random_uuid();
  comment_row.alert_id = alert_id;
  comment_row.author = std::move(author);
  comment_row.created_at = std::chrono::system_clock::now();
  comment_row.text = std::move(text);
  // Keeps a copy of the id, because the record is moved into the insert on the next line while the
  // id is needed for the read-back and for each attachment.
  const Uuid comment_id = comment_row.id;
  co_await entities::insert(db_, ec::ActiveRecord(std::move(comment_row)));
  // Read back as stored: the database may keep fewer fractional digits of `created_at`.
  std::vector<db::Value> key;
  key.emplace_back(comment_id);
  auto stored = co_await entities::find<ec::Entity>(db_, std::move(key));
  if (!stored) throw Error("no such alert comment '" + boost::uuids::to_string(comment_id) + "'");
  AlertComment out = comment_from_record(std::move(*stored));

  for (auto& a : attachments) {
    eat::Record row;
    row.id = random_uuid();
    row.comment_id = comment_id;
    row.filename = std::move(a.filename);
    row.content_type = std::move(a.content_type);
    // The size has to be taken before the next line moves the data away.
    row.size = static_cast<std::int64_t>(a.data.size());
    row.data = std::move(a.data);
    const Uuid attachment_id = row.id;
    co_await entities::insert(db_, eat::ActiveRecord(std::move(row)));
    // Reads back only the metadata; the contents just written are not fetched again.
    db::Statement st("SELECT " + attachment_meta_list(d) + " FROM " + d.quote(eat::Entity::kTable) + " WHERE " +
                     d.quote("id") + " = ? LIMIT 1");
    st.bind(attachment_id);
    const auto meta = co_await db_.query_one(std::move(st));
    out.attachments.push_back(meta_from_row(meta));
  }
  co_return out;
}

// Returns the comments oldest first, using one query for the comments and one for the attachments
// of them all. An unknown alert gives an empty list, the same as an alert without comments.
awaitable<std::vector<AlertComment>> SqlAlertStore::list_alert_comments(Uuid alert_id) {
  const auto d = db_.dialect();
  db::Statement st("SELECT " + ec::select_list(d) + " FROM " + d.quote(ec::Entity::kTable) + " WHERE " +
                   d.quote("alert_id") + " = ? ORDER BY " + d.quote("created_at") + " ASC");
  st.bind(alert_id);
  const auto rows = co_await db_.query(std::move(st));
  std::vector<AlertComment> out;
  for (auto& r : ec::read_rows(rows)) out.push_back(comment_from_record(std::move(r)));
  // Without comments there are no ids for the IN list below, so the second query is skipped.
  if (out.empty()) co_return out;

  db::Statement meta("SELECT " + attachment_meta_list(d) + " FROM " + d.quote(eat::Entity::kTable) + " WHERE " +
                     d.quote("comment_id") + " IN " + placeholders(out.size()));
  for (const auto& c : out) meta.bind(c.id);
  const auto meta_rows = co_await db_.query(std::move(meta));
  // Sorts the metadata rows by comment, so each comment can pick up its own group. The query sets
  // no order, so the attachments of one comment come in whatever order the database returns them.
  std::map<Uuid, std::vector<AlertAttachment>> groups;
  for (const auto& r : meta_rows) {
    auto m = meta_from_row(r);
    groups[m.comment_id].push_back(std::move(m));
  }
  for (auto& c : out) {
    // A comment without a group simply keeps its empty attachment list.
    if (auto it = groups.find(c.id); it != groups.end()) c.attachments = std::move(it->second);
  }
  co_return out;
}

// Loads the full record, contents included, unlike the listing, which returns metadata only. An
// unknown id gives an empty result and not an exception.
awaitable<std::optional<AlertAttachmentFile>> SqlAlertStore::get_comment_attachment(Uuid attachment_id) {
  std::vector<db::Value> key;
  key.emplace_back(attachment_id);
  auto row = co_await entities::find<eat::Entity>(db_, std::move(key));
  if (!row) co_return std::nullopt;
  AlertAttachmentFile f;
  f.id = row->id;
  f.comment_id = row->comment_id;
  f.filename = std::move(row->filename);
  f.content_type = std::move(row->content_type);
  f.size = row->size;
  f.data = std::move(row->data);
  co_return f;
}

// A device missing from the result has no active alerts. CASE without ELSE yields NULL, which
// COUNT skips: a device with two active and three cleared alerts gets 2, while one with only
// cleared alerts gets 0 and is left out.
awaitable<ActiveAlertCounts> SqlAlertStore::devices_with_active_alerts(std::vector<Uuid> device_ids) {
  ActiveAlertCounts out;
  if (device_ids.empty()) co_return out;
  const auto d = db_.dialect();
  // The state is tested inside the count, not in WHERE: given both conditions, SQLite (which
  // keeps no statistics) walks the index on state, i.e. every active alert of every device,
  // instead of the few alerts of the listed devices. Devices without an active one are dropped.
  db::Statement st("SELECT " + d.quote("device_id") + ", COUNT(CASE WHEN " + d.quote("state") +
                   " = 'active' THEN 1 END) AS " + d.quote("cnt") + " FROM " + table(d) + " WHERE " +
                   d.quote("device_id") + " IN " + placeholders(device_ids.size()) + " GROUP BY " +
                   d.quote("device_id"));
  for (const auto& id : device_ids) st.bind(id);
  const auto rows = co_await db_.query(std::move(st));
  for (const auto& r : rows)
    if (const auto n = r.get<std::int64_t>("cnt"); n > 0) out[r.get<db::Uuid>("device_id")] = n;
  co_return out;
}

// Deletes the device's alerts in whatever state they are, active ones included, and returns the
// number the database reports as removed.
awaitable<std::uint64_t> SqlAlertStore::delete_device_alerts(Uuid device_id) {
  const auto d = db_.dialect();
  db::Statement st("DELETE FROM " + table(d) + " WHERE " + d.quote("device_id") + " = ?");
  st.bind(device_id);
  const auto result = co_await db_.execute(std::move(st));
  co_return result.rows_affected;
}

}  // namespace corvantis::alerts
