/*
 * Keeps alerts, their comments, attachments and operator state in Cassandra tables. Statements are
 * constants with `?` markers filled by position from a vector of values, and result rows are
 * decoded by column name into plain row structs before they become domain objects. Acknowledgement
 * and snooze live in a table of their own and comment counts are derived from comment rows, so
 * alert reads fetch the alert rows first and merge the other two in afterwards. Writes by
 * evaluation and repetition are conditional, so they do not overwrite an operator's close.
 * Deletion collects comment ids first, because attachments are reached through them.
 */
#include "alerts/cassandra_store.hpp"

#include <algorithm>
#include <unordered_map>

#include <boost/functional/hash.hpp>
#include <boost/uuid/uuid_hash.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/error.hpp"
#include "core/random_uuid.hpp"
#include "cql/row_reader.hpp"
#include "logging/entry.hpp"

namespace corvantis::alerts {

namespace {

using cql::Timestamp;
using cql::Value;

// The 18 columns of an alert, then the four repeat and escalation columns.
#define CORVANTIS_ALERT_COLUMNS                                                                            \
  "id, device_id, device_ip, name, row_key, level, message, state, facts, first_seen, last_seen, cleared_at, " \
  "closed_by, auto_clear_reason, flapping, suppression_reason, suppressed_by_alert_id, reopened_from_alert_id, " \
  "repeat_count, escalation_level, repeated_at, escalation_reason"

// The macro lets the column list join the literal at compile time. Readers append their own WHERE
// clause to this text, so it must end right after the table name.
constexpr std::string_view kSelectAlerts = "SELECT " CORVANTIS_ALERT_COLUMNS " FROM alerts";
#undef CORVANTIS_ALERT_COLUMNS

// The 21 columns leave out `suppressed_by_alert_id`. A CQL insert over an existing row changes
// just the columns it names, so the link made by `set_suppressed_by` survives a rewrite of the
// alert. The markers are filled as id, then the 16 evaluated columns, then the four repeat
// columns: 1 + 16 + 4 = 21.
constexpr std::string_view kInsertAlert =
    "INSERT INTO alerts (id, device_id, device_ip, name, row_key, level, message, state, facts, first_seen, "
    "last_seen, cleared_at, closed_by, auto_clear_reason, flapping, suppression_reason, reopened_from_alert_id, "
    "repeat_count, escalation_level, repeated_at, escalation_reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?)";
// The insert's columns but the repeat fields, written only while no operator closed the alert
// (a missing row counts as open, so a new alert is created).
constexpr std::string_view kWriteEvaluated =
    "UPDATE alerts SET device_id = ?, device_ip = ?, name = ?, row_key = ?, level = ?, message = ?, state = ?, "
    "facts = ?, first_seen = ?, last_seen = ?, cleared_at = ?, closed_by = ?, auto_clear_reason = ?, flapping = ?, "
    "suppression_reason = ?, reopened_from_alert_id = ? WHERE id = ? IF closed_by = null";
// This text is incomplete without one of the two conditions below; `write_repeat` appends the one
// that fits the expected count. Its 13 markers are the 12 assigned columns and then the id.
constexpr std::string_view kRepeatSet =
    "UPDATE alerts SET message = ?, state = ?, last_seen = ?, cleared_at = ?, closed_by = ?, auto_clear_reason = ?, "
    "flapping = ?, suppression_reason = ?, repeat_count = ?, escalation_level = ?, repeated_at = ?, "
    "escalation_reason = ? WHERE id = ?";
// A repeat count never written reads as 0, so the first repeat also accepts null; the device_id
// test keeps it from creating a row for an alert deleted meanwhile.
constexpr std::string_view kRepeatFirstCondition =
    " IF repeat_count IN (null, 0) AND closed_by = null AND device_id != null";
// No test of `device_id` is needed here: a deleted alert has a null `repeat_count`, which cannot
// equal the non-zero count this condition is used with, so the update does not bring the row back.
constexpr std::string_view kRepeatCondition = " IF repeat_count = ? AND closed_by = null";
// A plain CQL update creates the row when it is missing. IF EXISTS prevents a link to a deleted
// alert from leaving a row that holds little more than an id.
constexpr std::string_view kSetSuppressedBy = "UPDATE alerts SET suppressed_by_alert_id = ? WHERE id = ? IF EXISTS";
// Acknowledging and snoozing share one row per alert, but each statement names its own two
// columns, so neither action clears the other. The first of them creates the row.
constexpr std::string_view kAcknowledge =
    "UPDATE alert_operator_states SET acknowledged_by = ?, acknowledged_at = ? WHERE alert_id = ?";
constexpr std::string_view kSnooze =
    "UPDATE alert_operator_states SET snoozed_until = ?, snoozed_by = ? WHERE alert_id = ?";
// Returns one row per comment, carrying only the alert's id; `load_comment_counts` does the
// counting. The single marker takes the whole id list.
constexpr std::string_view kCommentCounts = "SELECT alert_id FROM alert_comments WHERE alert_id IN ?";
constexpr std::string_view kOperatorStates =
    "SELECT alert_id, acknowledged_by, acknowledged_at, snoozed_until, snoozed_by FROM alert_operator_states WHERE "
    "alert_id IN ?";
// Returns one row per matching alert, so a device with three active alerts appears three times and
// the caller counts the repeats.
constexpr std::string_view kActiveByDevice = "SELECT device_id FROM alerts WHERE device_id IN ? AND state = ?";
constexpr std::string_view kCommentIds = "SELECT id FROM alert_comments WHERE alert_id = ?";
constexpr std::string_view kDeleteAlert = "DELETE FROM alerts WHERE id = ?";
constexpr std::string_view kDeleteComments = "DELETE FROM alert_comments WHERE alert_id = ?";
constexpr std::string_view kDeleteAttachments = "DELETE FROM alert_comment_attachments WHERE comment_id = ?";
constexpr std::string_view kDeleteOperatorState = "DELETE FROM alert_operator_states WHERE alert_id = ?";
// The comparison is strict: an alert cleared exactly at the given time is kept.
constexpr std::string_view kPurgeSelect = "SELECT id FROM alerts WHERE state = ? AND cleared_at < ?";
constexpr std::string_view kDeviceAlerts = "SELECT id FROM alerts WHERE device_id = ?";
constexpr std::string_view kAlertExists = "SELECT id FROM alerts WHERE id = ?";
constexpr std::string_view kInsertComment =
    "INSERT INTO alert_comments (alert_id, created_at, id, author, text) VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view kInsertAttachment =
    "INSERT INTO alert_comment_attachments (comment_id, id, filename, content_type, size, data) VALUES (?, ?, ?, ?, "
    "?, ?)";
constexpr std::string_view kListComments =
    "SELECT alert_id, id, created_at, author, text FROM alert_comments WHERE alert_id = ?";
// Leaves out the `data` column, so listing comments does not load file contents; `kGetAttachment`
// is the statement that fetches them.
constexpr std::string_view kListAttachments =
    "SELECT id, comment_id, filename, content_type, size FROM alert_comment_attachments WHERE comment_id = ?";
// The caller knows the attachment id alone, while the other statements on this table go by
// `comment_id`. ALLOW FILTERING permits Cassandra to answer by reading through rows that do not
// match, so the cost may grow with the table and not with the result.
constexpr std::string_view kGetAttachment =
    "SELECT id, comment_id, filename, content_type, size, data FROM alert_comment_attachments WHERE id = ? ALLOW "
    "FILTERING";

// The columns as stored, before interpretation: level, state, reason and facts are still text here
// and are read by `into_alert`. Optional members stand for columns that can be null. Keeping this
// form apart from `Alert` lets `query_alerts` search and sort without building alerts it will not
// return.
struct AlertRow {
  Uuid id{};
  Uuid device_id{};
  std::string device_ip;
  std::string name;
  std::optional<std::string> row_key;
  std::string level;
  std::string message;
  std::string state;
  std::optional<std::string> facts;
  Timestamp first_seen{};
  Timestamp last_seen{};
  std::optional<Timestamp> cleared_at;
  std::optional<std::string> closed_by;
  std::optional<std::string> auto_clear_reason;
  std::optional<bool> flapping;
  std::optional<std::string> suppression_reason;
  std::optional<Uuid> suppressed_by_alert_id;
  std::optional<Uuid> reopened_from_alert_id;
  // Signed because a CQL int is signed, although the alert's own counters are unsigned;
  // `count_value` and `count_of` convert between the two.
  std::optional<std::int32_t> repeat_count;
  std::optional<std::int32_t> escalation_level;
  std::optional<Timestamp> repeated_at;
  std::optional<std::string> escalation_reason;
};
struct IdRow {
  Uuid id{};
};
struct CommentAlertRow {
  Uuid alert_id{};
};
struct DeviceRow {
  Uuid device_id{};
};
// Each value is optional because acknowledging and snoozing write separately: an alert that was
// snoozed but not acknowledged has a row with two empty fields.
struct OperatorStateRow {
  Uuid alert_id{};
  std::optional<std::string> acknowledged_by;
  std::optional<Timestamp> acknowledged_at;
  std::optional<Timestamp> snoozed_until;
  std::optional<std::string> snoozed_by;
};
struct CommentRow {
  Uuid alert_id{};
  Uuid id{};
  Timestamp created_at{};
  std::string author;
  std::string text;
};
struct AttachmentRow {
  Uuid id{};
  Uuid comment_id{};
  std::string filename;
  std::string content_type;
  std::int64_t size = 0;
};
// Repeats the fields of `AttachmentRow` and adds the contents, so that the listing can decode rows
// that do not carry the `data` column.
struct AttachmentFileRow {
  Uuid id{};
  Uuid comment_id{};
  std::string filename;
  std::string content_type;
  std::int64_t size = 0;
  cql::Blob data;
};

}  // namespace
}  // namespace corvantis::alerts

namespace corvantis::cql {

using alerts::AlertRow;
using alerts::AttachmentFileRow;
using alerts::AttachmentRow;
using alerts::CommentAlertRow;
using alerts::CommentRow;
using alerts::DeviceRow;
using alerts::IdRow;
using alerts::OperatorStateRow;

// Ties each column name to the member that receives it. Rows are decoded by name, so the order
// here need not follow the SELECT, but the names must. A new alert column has to be added to the
// row struct, this list, the selected columns and `into_alert`, and to the write statements if it
// is written.
template <>
struct RowDescription<AlertRow> {
  static constexpr std::string_view name = "AlertRow";
  static constexpr auto fields = std::tuple{
      column("id", &AlertRow::id),
      column("device_id", &AlertRow::device_id),
      column("device_ip", &AlertRow::device_ip),
      column("name", &AlertRow::name),
      column("row_key", &AlertRow::row_key),
      column("level", &AlertRow::level),
      column("message", &AlertRow::message),
      column("state", &AlertRow::state),
      column("facts", &AlertRow::facts),
      column("first_seen", &AlertRow::first_seen),
      column("last_seen", &AlertRow::last_seen),
      column("cleared_at", &AlertRow::cleared_at),
      column("closed_by", &AlertRow::closed_by),
      column("auto_clear_reason", &AlertRow::auto_clear_reason),
      column("flapping", &AlertRow::flapping),
      column("suppression_reason", &AlertRow::suppression_reason),
      column("suppressed_by_alert_id", &AlertRow::suppressed_by_alert_id),
      column("reopened_from_alert_id", &AlertRow::reopened_from_alert_id),
      column("repeat_count", &AlertRow::repeat_count),
      column("escalation_level", &AlertRow::escalation_level),
      column("repeated_at", &AlertRow::repeated_at),
      column("escalation_reason", &AlertRow::escalation_reason),
  };
};
// Serves any statement that selects a lone `id` column, so the id may be an alert's or a
// comment's, depending on the query.
template <>
struct RowDescription<IdRow> {
  static constexpr std::string_view name = "Id";
  static constexpr auto fields = std::tuple{column("id", &IdRow::id)};
};
template <>
struct RowDescription<CommentAlertRow> {
  static constexpr std::string_view name = "CommentAlertId";
  static constexpr auto fields = std::tuple{column("alert_id", &CommentAlertRow::alert_id)};
};
template <>
struct RowDescription<DeviceRow> {
  static constexpr std::string_view name = "AlertDeviceId";
  static constexpr auto fields = std::tuple{column("device_id", &DeviceRow::device_id)};
};
template <>
struct RowDescription<OperatorStateRow> {
  static constexpr std::string_view name = "OperatorStateRow";
  static constexpr auto fields = std::tuple{
      column("alert_id", &OperatorStateRow::alert_id), column("acknowledged_by", &OperatorStateRow::acknowledged_by),
      column("acknowledged_at", &OperatorStateRow::acknowledged_at),
      column("snoozed_until", &OperatorStateRow::snoozed_until), column("snoozed_by", &OperatorStateRow::snoozed_by)};
};
template <>
struct RowDescription<CommentRow> {
  static constexpr std::string_view name = "CommentRow";
  static constexpr auto fields =
      std::tuple{column("alert_id", &CommentRow::alert_id), column("id", &CommentRow::id),
                 column("created_at", &CommentRow::created_at), column("author", &CommentRow::author),
                 column("text", &CommentRow::text)};
};
template <>
struct RowDescription<AttachmentRow> {
  static constexpr std::string_view name = "AttachmentRow";
  static constexpr auto fields =
      std::tuple{column("id", &AttachmentRow::id), column("comment_id", &AttachmentRow::comment_id),
                 column("filename", &AttachmentRow::filename), column("content_type", &AttachmentRow::content_type),
                 column("size", &AttachmentRow::size)};
};
template <>
struct RowDescription<AttachmentFileRow> {
  static constexpr std::string_view name = "AttachmentFileRow";
  static constexpr auto fields = std::tuple{
      column("id", &AttachmentFileRow::id),           column("comment_id", &AttachmentFileRow::comment_id),
      column("filename", &AttachmentFileRow::filename), column("content_type", &AttachmentFileRow::content_type),
      column("size", &AttachmentFileRow::size),       column("data", &AttachmentFileRow::data)};
};

}  // namespace corvantis::cql

namespace corvantis::alerts {

namespace {

// Runs a query and decodes its rows into `Rec`, which needs a `RowDescription`. The statement and
// values are taken by value, so the coroutine frame owns them while it is suspended; the session
// is a reference and must outlive the call.
template <class Rec>
awaitable<std::vector<Rec>> select(cql::Session& session, std::string statement, std::vector<Value> values) {
  auto rows = co_await cql::select_rows(session, std::move(statement), std::move(values));
  co_return cql::decode_rows<Rec>(rows, cql::ColumnMatch::ByName);
}

// For statements whose result is not needed. The view is copied into a string before the call,
// which suits the constants above.
awaitable<void> run(cql::Session& session, std::string_view statement, std::vector<Value> values) {
  co_await cql::run_statement(session, std::string(statement), std::move(values));
}

Value time_value(TimePoint t) { return Value(cql::to_timestamp(t)); }
// An absent time still yields a value, because markers are filled by position and leaving one out
// would shift those that follow.
Value time_value(const std::optional<TimePoint>& t) { return t ? time_value(*t) : Value{}; }
std::optional<TimePoint> time_of(const std::optional<Timestamp>& t) {
  if (!t) return std::nullopt;
  return TimePoint(*t);
}
// Null is written deliberately: in CQL, setting a column to null removes what it held, so a field
// that has become empty does not keep its old text.
Value text_value(const std::optional<std::string>& t) { return cql::value_or_null(t); }
Value uuid_value(const std::optional<Uuid>& u) { return cql::value_or_null(u); }
// Facts are stored as JSON text in one column; `into_alert` parses it back, and so fails on text
// that is not JSON.
Value facts_value(const std::optional<json::Value>& f) { return f ? Value(json::write(*f)) : Value{}; }
Value reason_value(const std::optional<AutoClearReason>& r) {
  return r ? Value(std::string(as_stored_text(*r))) : Value{};
}
// The counters are int columns; counts beyond them wrap as a cast stores them, and a negative
// count reads back as 0.
Value count_value(std::uint32_t n) { return Value(static_cast<std::int32_t>(n)); }
// For example, 2147483647 is stored and read unchanged, while 2147483648 is stored as -2147483648
// and reads back as 0. A column that was never written also reads as 0.
std::uint32_t count_of(const std::optional<std::int32_t>& n) {
  return n ? static_cast<std::uint32_t>(std::max<std::int32_t>(*n, 0)) : 0;
}

// Takes the row by value so that its strings can be moved into the alert. The comment count comes
// from another table and is passed in, or passed as 0 and set later. The acknowledgement and
// snooze fields stay empty here; the callers fill them from the operator state rows.
Alert into_alert(AlertRow r, std::int64_t comment_count) {
  Alert a;
  a.id = r.id;
  a.device_id = r.device_id;
  a.device_ip = std::move(r.device_ip);
  a.name = std::move(r.name);
  a.row_key = std::move(r.row_key);
  // Unknown level text becomes Info, and unknown state text below becomes Active, so an unexpected
  // word does not fail the read. Malformed facts do fail it.
  a.level = alert_level_from_stored_text(r.level);
  a.message = std::move(r.message);
  a.state = alert_state_from_stored_text(r.state);
  if (r.facts) {
    auto parsed = json::parse(*r.facts);
    // The exception leaves the whole read, so one row with broken facts fails the listing it
    // belongs to and is not silently skipped.
    if (!parsed) throw Error(parsed.error().to_string());
    a.facts = std::move(*parsed);
  }
  a.first_seen = TimePoint(r.first_seen);
  a.last_seen = TimePoint(r.last_seen);
  a.cleared_at = time_of(r.cleared_at);
  a.closed_by = std::move(r.closed_by);
  // A null column and an unknown word both give no reason.
  a.auto_clear_reason = auto_clear_reason_from_stored_text(r.auto_clear_reason);
  a.flapping = r.flapping.value_or(false);
  a.suppression_reason = std::move(r.suppression_reason);
  a.comment_count = comment_count;
  a.suppressed_by_alert_id = r.suppressed_by_alert_id;
  a.reopened_from_alert_id = r.reopened_from_alert_id;
  a.repeat_count = count_of(r.repeat_count);
  a.escalation_level = count_of(r.escalation_level);
  a.repeated_at = time_of(r.repeated_at);
  a.escalation_reason = std::move(r.escalation_reason);
  return a;
}

// Builds the one list value bound to `IN ?`, so the statement text is the same for any number of
// ids.
cql::List id_list(const std::vector<Uuid>& ids) {
  cql::List out;
  out.items.reserve(ids.size());
  for (const auto& id : ids) out.items.emplace_back(id);
  return out;
}

// The rows of a listing in blocks small enough to come from the heap the process keeps: one
// block for ten thousand rows would be mapped afresh (and faulted in page by page) per call.
class RowChunks {
 public:
  static constexpr std::size_t kChunk = 2048;
  // Reserves room for the blocks themselves and not for their rows: 5000 rows give 5000 / 2048 + 1
  // = 3 slots. An exact multiple reserves one slot more than it uses.
  void reserve(std::size_t n) { chunks_.reserve(n / kChunk + 1); }
  void push_back(AlertRow&& r) {
    // A new block starts when there is none or the last one holds `kChunk` rows. Every block
    // before the last is therefore full, which the index arithmetic below relies on.
    if (chunks_.empty() || chunks_.back().size() == kChunk) {
      chunks_.emplace_back();
      chunks_.back().reserve(kChunk);
    }
    chunks_.back().push_back(std::move(r));
    ++size_;
  }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Row 5000 is in block 5000 / 2048 = 2 at place 5000 % 2048 = 904. The index is not checked and
  // must be below `size()`.
  AlertRow& operator[](std::size_t i) { return chunks_[i / kChunk][i % kChunk]; }
  const AlertRow& operator[](std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }

 private:
  std::vector<std::vector<AlertRow>> chunks_;
  std::size_t size_ = 0;
};

// The sort key of one listed row: the time or severity, or the text, of the field sorted on.
// Rows are sorted by these small keys (ties by id bytes, then by their position in the answer,
// which keeps equal rows in the database's order), and only the page's rows become alerts.
struct SortKey {
  // Just one of `number` and `text` is set, depending on the sort field; the other keeps its
  // default in each key of the sort, compares equal and so has no effect.
  std::int64_t number = 0;
  // A view into the row's own string, so the row must stay in place and unchanged until sorting is
  // finished.
  std::string_view text;
  Uuid id{};
  // The row's position in the database's answer, used both as the last tie-break and to find the
  // row again after sorting.
  std::uint32_t index = 0;
};

// The reference must be to a row that outlives the key, since the name and address keys point into
// it.
SortKey sort_key_of(const AlertRow& r, AlertSortField field, std::uint32_t index) {
  SortKey k;
  k.id = r.id;
  k.index = index;
  switch (field) {
    case AlertSortField::FirstSeen: k.number = r.first_seen.time_since_epoch().count(); break;
    case AlertSortField::LastSeen: k.number = r.last_seen.time_since_epoch().count(); break;
    // Sorts by severity and not by the stored word: alphabetically "critical" would come before
    // "info", while here Info is lowest and Critical highest.
    case AlertSortField::Level: k.number = static_cast<int>(alert_level_from_stored_text(r.level)); break;
    case AlertSortField::Name: k.text = r.name; break;
    case AlertSortField::DeviceIp: k.text = r.device_ip; break;
  }
  return k;
}

// Key, then id; the answer's order decides between rows equal in both, in either direction.
bool key_before(const SortKey& a, const SortKey& b, bool descending) {
  // Descending order swaps the operands instead of negating the result. Negation would make equal
  // keys each come before the other, which the sort algorithms do not allow.
  if (a.number != b.number) return descending ? b.number < a.number : a.number < b.number;
  if (a.text != b.text) return descending ? b.text < a.text : a.text < b.text;
  if (a.id != b.id) return descending ? b.id < a.id : a.id < b.id;
  // Not reversed for descending order: two rows at positions 3 and 7 that agree in key and id come
  // out as 3, 7 either way.
  return a.index < b.index;
}

// The needle must already be lowered by the same function, otherwise a capital letter in it could
// not match. An empty needle is found in any text, so an empty search keeps every row.
bool contains_lowered(std::string_view haystack, std::string_view lowered_needle) {
  return logging::to_lower_unicode(haystack).find(lowered_needle) != std::string::npos;
}

}  // namespace

// ---- reads -----------------------------------------------------------------------------------

awaitable<std::map<Uuid, std::int64_t>> CassandraAlertStore::load_comment_counts(std::vector<Uuid> ids) {
  std::map<Uuid, std::int64_t> out;
  // Without ids there is nothing to look up, so the query is not sent.
  if (ids.empty()) co_return out;
  std::vector<Value> values{Value(id_list(ids))};
  const auto rows = co_await select<CommentAlertRow>(*session_, std::string(kCommentCounts), std::move(values));
  std::unordered_map<Uuid, std::int64_t, boost::hash<Uuid>> counts;
  // A new entry starts at 0 and grows by one per comment row. An alert without comments gets no
  // entry at all, and the callers treat a missing entry as 0.
  for (const auto& row : rows) ++counts[row.alert_id];
  out.insert(counts.begin(), counts.end());
  co_return out;
}

// Returns the state rows as the database gives them; matching them to alerts is left to the
// callers, as are duplicates. Alerts that were neither acknowledged nor snoozed need not have a
// row.
awaitable<std::vector<CassandraAlertStore::OperatorState>> CassandraAlertStore::load_operator_states(std::vector<Uuid> ids) {
  std::vector<OperatorState> out;
  if (ids.empty()) co_return out;
  std::vector<Value> values{Value(id_list(ids))};
  auto rows = co_await select<OperatorStateRow>(*session_, std::string(kOperatorStates), std::move(values));
  out.reserve(rows.size());
  for (auto& row : rows) {
    out.push_back(OperatorState{row.alert_id, std::move(row.acknowledged_by), time_of(row.acknowledged_at),
                                time_of(row.snoozed_until), std::move(row.snoozed_by)});
  }
  co_return out;
}

// Changes the alerts in place and moves the texts out of `states`, so the state rows are used up
// afterwards.
void CassandraAlertStore::apply_operator_states(std::vector<Alert>& alerts, std::vector<OperatorState>& states) {
  if (states.empty()) return;
  // Each state row goes to the first alert of its id; of two rows for one id the later wins.
  std::unordered_map<Uuid, std::size_t, boost::hash<Uuid>> first;
  first.reserve(alerts.size());
  // `try_emplace` leaves an existing entry alone, so when an id occurs twice the index of its
  // first alert stays.
  for (std::size_t i = 0; i < alerts.size(); ++i) first.try_emplace(alerts[i].id, i);
  for (auto& row : states) {
    const auto it = first.find(row.alert_id);
    if (it == first.end()) continue;
    Alert& a = alerts[it->second];
    // All four fields are assigned, empty ones too, so a later state row replaces an earlier one
    // completely instead of being mixed with it.
    a.acknowledged_by = std::move(row.acknowledged_by);
    a.acknowledged_at = row.acknowledged_at;
    a.snoozed_until = row.snoozed_until;
    a.snoozed_by = std::move(row.snoozed_by);
  }
}

namespace {

// Conditions and values are appended side by side, since markers are filled by position. A state
// and a device, for example, give " WHERE state = ? AND device_id = ?" with two values in that
// order. With no filter the statement has no WHERE and selects the whole table.
std::pair<std::string, std::vector<Value>> filtered_select(std::optional<AlertState> state,
                                                           std::optional<AlertLevel> level,
                                                           std::optional<Uuid> device_id) {
  std::string statement(kSelectAlerts);
  std::vector<Value> values;
  std::vector<std::string_view> conditions;
  if (level) {
    conditions.push_back("level = ?");
    values.emplace_back(std::string(as_stored_text(*level)));
  }
  if (state) {
    conditions.push_back("state = ?");
    values.emplace_back(std::string(as_stored_text(*state)));
  }
  if (device_id) {
    conditions.push_back("device_id = ?");
    values.emplace_back(*device_id);
  }
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    statement += i == 0 ? " WHERE " : " AND ";
    statement += conditions[i];
  }
  return {std::move(statement), std::move(values)};
}

// The facts text of a row must read as JSON even when the row is not turned into an alert,
// so that an unreadable row fails every listing that selects it.
void check_facts(const AlertRow& r) {
  if (!r.facts) return;
  // The parsed value is dropped; the parse serves only to find out whether the text is valid.
  // `into_alert` parses again for the rows that reach the page.
  auto parsed = json::parse(*r.facts);
  if (!parsed) throw Error(parsed.error().to_string());
}

}  // namespace

// Reads in three steps: the alert rows, then the comment counts, then the operator state, the last
// two for the ids found in the first. The reads are separate, so the result is not a snapshot of
// one moment. The alerts keep the order in which the database returned them.
awaitable<std::vector<Alert>> CassandraAlertStore::list_alerts_by_filter(std::optional<AlertState> state,
                                                                         std::optional<AlertLevel> level,
                                                                         std::optional<Uuid> device_id) {
  auto [statement, values] = filtered_select(state, level, device_id);
  auto rows = co_await cql::select_rows(*session_, std::move(statement), std::move(values));
  // Each row becomes its alert at once (the count follows), so the rows are never held twice.
  std::vector<Alert> alerts;
  alerts.reserve(rows.rows.size());
  cql::decode_each<AlertRow>(rows, cql::ColumnMatch::ByName,
                             [&](AlertRow&& r) { alerts.push_back(into_alert(std::move(r), 0)); });
  // Drops the undecoded rows before the two further queries, so they do not take up memory while
  // those are awaited.
  rows = cql::Rows{};
  if (alerts.empty()) co_return alerts;
  std::vector<Uuid> ids;
  ids.reserve(alerts.size());
  for (const auto& a : alerts) ids.push_back(a.id);
  // Passes a copy, because the ids are needed once more for the operator state; that second call
  // may take the vector itself.
  const auto counts = co_await load_comment_counts(ids);
  for (auto& a : alerts) {
    if (const auto it = counts.find(a.id); it != counts.end()) a.comment_count = it->second;
  }
  auto states = co_await load_operator_states(std::move(ids));
  apply_operator_states(alerts, states);
  co_return std::move(alerts);  // moved out explicitly: g++ 12 may copy a named local here
}

awaitable<std::optional<Alert>> CassandraAlertStore::get_alert(Uuid id) {
  std::vector<Value> key{Value(id)};
  auto rows = co_await select<AlertRow>(*session_, std::string(kSelectAlerts) + " WHERE id = ?", std::move(key));
  if (rows.empty()) co_return std::nullopt;
  std::vector<Uuid> one{id};
  const auto counts = co_await load_comment_counts(std::move(one));
  const auto it = counts.find(id);
  std::vector<Alert> alerts;
  // A vector of one alert lets the single read share `apply_operator_states` with the listings.
  alerts.push_back(into_alert(std::move(rows.front()), it == counts.end() ? 0 : it->second));
  std::vector<Uuid> ids{id};
  auto states = co_await load_operator_states(std::move(ids));
  apply_operator_states(alerts, states);
  co_return std::move(alerts.front());
}

// Search, time window, sorting and paging happen here and not in CQL; only state, level and device
// narrow what the database returns. The cost therefore follows the number of selected rows,
// however small the page is.
awaitable<AlertPage> CassandraAlertStore::query_alerts(AlertQuery q) {
  auto [statement, values] = filtered_select(q.state, q.level, q.device_id);
  auto result = co_await cql::select_rows(*session_, std::move(statement), std::move(values));
  // Every row is read and checked, but search, window and sort work on the rows and small keys;
  // only the page's rows are turned into alerts (facts parsed, counts and operator state set).
  RowChunks rows;
  rows.reserve(result.rows.size());
  cql::decode_each<AlertRow>(result, cql::ColumnMatch::ByName, [&](AlertRow&& r) {
    // Runs before the search, so broken facts fail the query even when the row would have been
    // filtered out or lies on another page.
    check_facts(r);
    rows.push_back(std::move(r));
  });
  result = cql::Rows{};

  // The search text is lowered once here, while each field is lowered as it is compared. A missing
  // search differs from an empty one in form only: both keep every row.
  const auto needle = q.search ? std::optional(logging::to_lower_unicode(*q.search)) : std::nullopt;
  std::vector<SortKey> keys;
  keys.reserve(rows.size());
  for (std::uint32_t i = 0; i < rows.size(); ++i) {
    const AlertRow& r = rows[i];
    if (needle && !(contains_lowered(r.device_ip, *needle) || contains_lowered(r.name, *needle) ||
                    contains_lowered(r.message, *needle) || (r.row_key && contains_lowered(*r.row_key, *needle)))) {
      continue;
    }
    const TimePoint first_seen(r.first_seen);
    // Both ends of the window are inclusive and apply to `first_seen`, whichever field is sorted
    // on: a row first seen exactly at `since` or at `until` stays.
    if ((q.since && first_seen < *q.since) || (q.until && *q.until < first_seen)) continue;
    keys.push_back(sort_key_of(r, q.sort_by, i));
  }
  AlertPage page;
  // The total counts the rows that pass search and window, before paging, so a caller can tell how
  // many pages there are.
  page.total = keys.size();
  // A negative offset counts as 0, and one past the end is cut to the number of keys, which gives
  // an empty page and keeps the subtraction below from wrapping. With 95 keys, offset 90 and limit
  // 20, `skip` is 90 and `take` is min(20, 95 - 90) = 5.
  const auto skip = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(q.offset, 0)), keys.size());
  const auto take = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(q.limit, 0)),
                                            keys.size() - skip);
  // The order is total (the position breaks every tie), so sorting only up to the page's end
  // gives the same page as sorting everything.
  const auto end = keys.begin() + static_cast<std::ptrdiff_t>(skip + take);
  const auto before = [&](const SortKey& a, const SortKey& b) { return key_before(a, b, q.descending); };
  // Orders the first `skip + take` keys and leaves the rest in no particular order. An empty page
  // needs no order, so the sort is skipped.
  if (take > 0) std::partial_sort(keys.begin(), end, keys.end(), before);

  // Tests the selected rows and not the keys: counts and states are read for all selected rows,
  // even when the search left none of them.
  if (rows.empty()) co_return std::move(page);
  std::vector<Uuid> ids;
  ids.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) ids.push_back(rows[i].id);
  const auto counts = co_await load_comment_counts(ids);
  auto states = co_await load_operator_states(std::move(ids));
  // As for whole listings, a state row belongs to the first row of its id in the answer, and of
  // two state rows for one id the later wins.
  std::unordered_map<Uuid, std::size_t, boost::hash<Uuid>> last_state;
  std::unordered_map<Uuid, std::uint32_t, boost::hash<Uuid>> first_row;
  if (!states.empty()) {
    // The later row of an id overwrites the earlier index here, while `try_emplace` below keeps
    // the first row. These two maps give the same outcome as `apply_operator_states` without
    // building an alert for each row.
    for (std::size_t s = 0; s < states.size(); ++s) last_state.insert_or_assign(states[s].alert_id, s);
    first_row.reserve(rows.size());
    for (std::uint32_t i = 0; i < rows.size(); ++i) first_row.try_emplace(rows[i].id, i);
  }
  page.items.reserve(take);
  for (auto k = keys.begin() + static_cast<std::ptrdiff_t>(skip); k != end; ++k) {
    const auto count = counts.find(k->id);
    // Moving the row out also ends the life of the text its sort key pointed at. That is fine from
    // here on, since sorting is done and the loop uses just the key's id and index.
    page.items.push_back(into_alert(std::move(rows[k->index]), count == counts.end() ? 0 : count->second));
    const auto state = last_state.find(k->id);
    // When an id occurs twice in the answer, its second row gets no operator state. `at` finds an
    // entry whenever it is reached: a state was found, so the states were not empty and
    // `first_row` holds every row.
    if (state == last_state.end() || first_row.at(k->id) != k->index) continue;
    Alert& a = page.items.back();
    const OperatorState& s = states[state->second];
    a.acknowledged_by = s.acknowledged_by;
    a.acknowledged_at = s.acknowledged_at;
    a.snoozed_until = s.snoozed_until;
    a.snoozed_by = s.snoozed_by;
  }
  co_return std::move(page);
}

awaitable<std::optional<Alert>> CassandraAlertStore::find_recent_manual_close(Uuid device_id, std::string name,
                                                                              std::optional<std::string> row_key,
                                                                              TimePoint since) {
  // The query narrows by state and device alone; name, row key, closer and time are compared
  // below.
  auto alerts = co_await list_alerts_by_filter(AlertState::Cleared, std::nullopt, device_id);
  std::optional<Alert> found;
  for (auto& a : alerts) {
    // A row key must agree in presence too: an alert without one matches a request without one.
    // `closed_by` tells an operator's close from an automatic clear, and a close exactly at
    // `since` still counts.
    if (a.name != name || a.row_key != row_key || !a.closed_by || !a.cleared_at || *a.cleared_at < since) continue;
    // The later of equal times wins: the last one in the database's order.
    if (!found || *found->cleared_at <= *a.cleared_at) found = std::move(a);
  }
  co_return found;
}

// Gives the number of active alerts per device. A device without one is absent from the result and
// does not appear with 0.
awaitable<ActiveAlertCounts> CassandraAlertStore::devices_with_active_alerts(std::vector<Uuid> device_ids) {
  ActiveAlertCounts out;
  if (device_ids.empty()) co_return out;
  std::vector<Value> values{Value(id_list(device_ids)), Value(std::string(as_stored_text(AlertState::Active)))};
  const auto rows = co_await select<DeviceRow>(*session_, std::string(kActiveByDevice), std::move(values));
  for (const auto& row : rows) ++out[row.device_id];
  co_return out;
}

// ---- writes ----------------------------------------------------------------------------------

namespace {

// The columns an evaluation writes, from device_id to reopened_from_alert_id, in the order both
// the insert and the evaluation update name them.
void append_evaluated_columns(std::vector<Value>& values, const Alert& a) {
  // These 16 values fill markers by position, so their order is tied to both statements:
  // `kInsertAlert` has the id before them, `kWriteEvaluated` has it after them. A change to the
  // list has to be made in both texts as well.
  values.insert(values.end(), {Value(a.device_id),
                               Value(a.device_ip),
                               Value(a.name),
                               text_value(a.row_key),
                               Value(std::string(as_stored_text(a.level))),
                               Value(a.message),
                               Value(std::string(as_stored_text(a.state))),
                               facts_value(a.facts),
                               time_value(a.first_seen),
                               time_value(a.last_seen),
                               time_value(a.cleared_at),
                               text_value(a.closed_by),
                               reason_value(a.auto_clear_reason),
                               Value(a.flapping),
                               text_value(a.suppression_reason),
                               uuid_value(a.reopened_from_alert_id)});
}

}  // namespace

// Writes without a condition: an existing row with this id is overwritten, `closed_by` and the
// repeat fields included. Where an operator's close must be respected, `write_evaluated_alert` is
// the call to use.
awaitable<void> CassandraAlertStore::upsert_alert(Alert a) {
  std::vector<Value> values{Value(a.id)};
  append_evaluated_columns(values, a);
  values.insert(values.end(), {count_value(a.repeat_count), count_value(a.escalation_level),
                               time_value(a.repeated_at), text_value(a.escalation_reason)});
  co_await run(*session_, kInsertAlert, std::move(values));
}

// Returns whether the update was applied; when an operator has closed the alert in the meantime,
// the row stays as it was. The repeat and escalation columns are not named, so an evaluation does
// not reset them.
awaitable<bool> CassandraAlertStore::write_evaluated_alert(Alert a) {
  std::vector<Value> values;
  append_evaluated_columns(values, a);
  // The id comes last because WHERE follows the assignments in the update, unlike in the insert.
  values.push_back(Value(a.id));
  co_return co_await cql::run_conditional(*session_, std::string(kWriteEvaluated), std::move(values));
}

// Compares and sets on the repeat count. If two writers have both read 3, the first stores 4 and
// the second, still expecting 3, is not applied and gets false, so the same repeat is not recorded
// twice. A close by an operator stops the write in the same way.
awaitable<bool> CassandraAlertStore::write_repeat(Alert s, std::uint32_t expected_repeat_count) {
  std::vector<Value> values{Value(s.message),
                            Value(std::string(as_stored_text(s.state))),
                            time_value(s.last_seen),
                            time_value(s.cleared_at),
                            text_value(s.closed_by),
                            reason_value(s.auto_clear_reason),
                            Value(s.flapping),
                            text_value(s.suppression_reason),
                            count_value(s.repeat_count),
                            count_value(s.escalation_level),
                            time_value(s.repeated_at),
                            text_value(s.escalation_reason),
                            Value(s.id)};
  std::string statement(kRepeatSet);
  // The condition for the first repeat has its values written into the text and adds no marker, so
  // no value is pushed for it.
  if (expected_repeat_count == 0) {
    statement += kRepeatFirstCondition;
  } else {
    statement += kRepeatCondition;
    // Pushed after the id because the IF clause stands behind WHERE. It goes through the same
    // conversion as the stored count, so the two are comparable.
    values.push_back(count_value(expected_repeat_count));
  }
  co_return co_await cql::run_conditional(*session_, std::move(statement), std::move(values));
}

// An empty `suppressed_by` stores null and so removes the link.
awaitable<void> CassandraAlertStore::set_suppressed_by(Uuid id, std::optional<Uuid> suppressed_by) {
  std::vector<Value> values{uuid_value(suppressed_by), Value(id)};
  // Not applied means there is no such alert: nothing to link, as an SQL update of no row.
  (void)co_await cql::run_conditional(*session_, std::string(kSetSuppressedBy), std::move(values));
}

awaitable<void> CassandraAlertStore::acknowledge_alert(Uuid id, std::optional<std::string> by,
                                                       std::optional<TimePoint> at) {
  // Absent values are written as null, so a call with neither a name nor a time withdraws the
  // acknowledgement.
  std::vector<Value> values{text_value(by), time_value(at), Value(id)};
  co_await run(*session_, kAcknowledge, std::move(values));
}

awaitable<void> CassandraAlertStore::snooze_alert(Uuid id, std::optional<TimePoint> until,
                                                  std::optional<std::string> by) {
  // The order is time and then name, the reverse of the acknowledgement, because `kSnooze` names
  // its columns that way.
  std::vector<Value> values{time_value(until), text_value(by), Value(id)};
  co_await run(*session_, kSnooze, std::move(values));
}

// ---- deletion --------------------------------------------------------------------------------

awaitable<void> CassandraAlertStore::delete_cascade(Uuid id) {
  std::vector<Value> key{Value(id)};
  // The comment ids have to be read before the comments are deleted: attachments are stored under
  // their comment's id, and afterwards nothing would lead to them. The key is passed as a copy
  // until its last use.
  const auto comments = co_await select<IdRow>(*session_, std::string(kCommentIds), key);
  co_await run(*session_, kDeleteAlert, key);
  co_await run(*session_, kDeleteComments, key);
  // One delete per comment removes all of that comment's attachments; a comment without any is
  // harmless, as a CQL delete of nothing succeeds.
  for (const auto& c : comments) {
    std::vector<Value> comment{Value(c.id)};
    co_await run(*session_, kDeleteAttachments, std::move(comment));
  }
  co_await run(*session_, kDeleteOperatorState, std::move(key));
}

// Does not report whether the alert existed; a CQL delete of a missing row is not an error.
awaitable<void> CassandraAlertStore::delete_alert(Uuid id) { co_await delete_cascade(id); }

// Takes the list of ids first and then deletes one alert after another, so alerts cleared while it
// runs are left for the next call. The result counts the alerts and not their comments or
// attachments.
awaitable<std::uint64_t> CassandraAlertStore::purge_cleared_alerts(TimePoint before) {
  std::vector<Value> values{Value(std::string(as_stored_text(AlertState::Cleared))), time_value(before)};
  const auto ids = co_await select<IdRow>(*session_, std::string(kPurgeSelect), std::move(values));
  std::uint64_t deleted = 0;
  for (const auto& row : ids) {
    co_await delete_cascade(row.id);
    ++deleted;
  }
  co_return deleted;
}

// Works like the purge, but takes the device's alerts in any state, active ones included.
awaitable<std::uint64_t> CassandraAlertStore::delete_device_alerts(Uuid device_id) {
  std::vector<Value> values{Value(device_id)};
  const auto ids = co_await select<IdRow>(*session_, std::string(kDeviceAlerts), std::move(values));
  std::uint64_t deleted = 0;
  for (const auto& row : ids) {
    co_await delete_cascade(row.id);
    ++deleted;
  }
  co_return deleted;
}

// ---- comments --------------------------------------------------------------------------------

awaitable<AlertComment> CassandraAlertStore::add_alert_comment(Uuid alert_id, std::string author, std::string text,
                                                               std::vector<NewAttachment> attachments) {
  // A comment on an id without an alert would be stored for good: no deletion reaches it.
  std::vector<Value> key{Value(alert_id)};
  const auto found = co_await select<IdRow>(*session_, std::string(kAlertExists), std::move(key));
  // Thrown before anything is written, so a refused comment leaves no trace in the comment or
  // attachment tables.
  if (found.empty()) throw NoSuchAlert("no such alert '" + boost::uuids::to_string(alert_id) + "'");

  AlertComment comment;
  // The id and the time are set here and not by the database, so the returned comment carries them
  // without a second read.
  comment.id = random_uuid();
  comment.alert_id = alert_id;
  comment.author = std::move(author);
  comment.created_at = std::chrono::system_clock::now();
  comment.text = std::move(text);
  // The order follows `kInsertComment`, where `created_at` comes before the comment's id. The
  // texts are copied because the comment itself is returned to the caller.
  std::vector<Value> values{Value(alert_id), time_value(comment.created_at), Value(comment.id), Value(comment.author),
                            Value(comment.text)};
  co_await run(*session_, kInsertComment, std::move(values));

  for (auto& file : attachments) {
    AlertAttachment meta;
    meta.id = random_uuid();
    meta.comment_id = comment.id;
    meta.filename = std::move(file.filename);
    meta.content_type = std::move(file.content_type);
    // The size must be taken before `data` is emptied below, or it would be stored as 0.
    meta.size = static_cast<std::int64_t>(file.data.size());
    cql::Blob data;
    data.bytes.assign(file.data.begin(), file.data.end());
    file.data = {};
    std::vector<Value> row{Value(meta.comment_id), Value(meta.id), Value(meta.filename), Value(meta.content_type),
                           Value(meta.size), Value(std::move(data))};
    co_await run(*session_, kInsertAttachment, std::move(row));
    // The row above took copies of the names, so the metadata can be moved now. The returned
    // comment lists its attachments in the order they were given.
    comment.attachments.push_back(std::move(meta));
  }
  co_return comment;
}

// Sends one query for the comments and one more for each comment's attachments, one after the
// other. Comments keep the database's order, and an alert without comments, or an unknown id,
// gives an empty list.
awaitable<std::vector<AlertComment>> CassandraAlertStore::list_alert_comments(Uuid alert_id) {
  std::vector<Value> key{Value(alert_id)};
  auto rows = co_await select<CommentRow>(*session_, std::string(kListComments), std::move(key));
  std::vector<AlertComment> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    AlertComment c;
    c.id = r.id;
    c.alert_id = r.alert_id;
    c.author = std::move(r.author);
    c.created_at = TimePoint(r.created_at);
    c.text = std::move(r.text);
    // Built from `c.id`, since the attachment table is reached through the comment and does not
    // name the alert.
    std::vector<Value> comment{Value(c.id)};
    auto files = co_await select<AttachmentRow>(*session_, std::string(kListAttachments), std::move(comment));
    for (auto& f : files) {
      c.attachments.push_back(AlertAttachment{f.id, f.comment_id, std::move(f.filename), std::move(f.content_type),
                                              f.size});
    }
    out.push_back(std::move(c));
  }
  co_return out;
}

awaitable<std::optional<AlertAttachmentFile>> CassandraAlertStore::get_comment_attachment(Uuid attachment_id) {
  std::vector<Value> key{Value(attachment_id)};
  auto rows = co_await select<AttachmentFileRow>(*session_, std::string(kGetAttachment), std::move(key));
  // An unknown id is an ordinary outcome and gives an empty result, not an exception.
  if (rows.empty()) co_return std::nullopt;
  auto& r = rows.front();
  AlertAttachmentFile f;
  f.id = r.id;
  f.comment_id = r.comment_id;
  f.filename = std::move(r.filename);
  f.content_type = std::move(r.content_type);
  // The size is the stored column and is not recomputed from the bytes, so it agrees with what the
  // comment listing shows.
  f.size = r.size;
  f.data.assign(r.data.bytes.begin(), r.data.bytes.end());
  co_return f;
}

}  // namespace corvantis::alerts
