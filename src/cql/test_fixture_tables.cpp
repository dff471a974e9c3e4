/*
 * Builds the tables that tests hand to the CQL fixture: each column list is a function-local
 * constant, and a matching table function joins it with the rows a test states. A FixtureTable
 * holds names and values in separate vectors, so a value belongs to a column only by its position.
 * Nothing here compares a row's length or value types with the columns, so a change to a column
 * list also changes what existing rows mean.
 */
#include "cql/test_fixture_tables.hpp"

namespace corvantis::cql::testing {

// Aggregate initialisation: the two members after the id stay empty, which suits the scalar types
// used below.
DataType type_of(TypeId id) { return DataType{id, {}, {}}; }

const Columns& alerts_columns() {
  // Built on the first call, with initialisation that C++ makes thread-safe, then shared. Callers
  // may keep the returned reference while the program runs. A row states 22 values in this order;
  // level, for instance, is at index 5.
  static const Columns c = {{"id", type_of(TypeId::Uuid)},
                            {"device_id", type_of(TypeId::Uuid)},
                            {"device_ip", type_of(TypeId::Varchar)},
                            {"name", type_of(TypeId::Varchar)},
                            {"row_key", type_of(TypeId::Varchar)},
                            {"level", type_of(TypeId::Varchar)},
                            {"message", type_of(TypeId::Varchar)},
                            {"state", type_of(TypeId::Varchar)},
                            {"facts", type_of(TypeId::Varchar)},
                            {"first_seen", type_of(TypeId::Timestamp)},
                            {"last_seen", type_of(TypeId::Timestamp)},
                            {"cleared_at", type_of(TypeId::Timestamp)},
                            {"closed_by", type_of(TypeId::Varchar)},
                            {"auto_clear_reason", type_of(TypeId::Varchar)},
                            {"flapping", type_of(TypeId::Boolean)},
                            {"suppression_reason", type_of(TypeId::Varchar)},
                            {"suppressed_by_alert_id", type_of(TypeId::Uuid)},
                            {"reopened_from_alert_id", type_of(TypeId::Uuid)},
                            {"repeat_count", type_of(TypeId::Int)},
                            {"escalation_level", type_of(TypeId::Int)},
                            {"repeated_at", type_of(TypeId::Timestamp)},
                            {"escalation_reason", type_of(TypeId::Varchar)}};
  return c;
}

// Here alert_id leads and the comment's own id is at index 2, unlike alerts, where id is at index
// 0.
const Columns& alert_comments_columns() {
  static const Columns c = {{"alert_id", type_of(TypeId::Uuid)},
                            {"created_at", type_of(TypeId::Timestamp)},
                            {"id", type_of(TypeId::Uuid)},
                            {"author", type_of(TypeId::Varchar)},
                            {"text", type_of(TypeId::Varchar)}};
  return c;
}

// A row with no snooze still needs its last two positions filled: a default Value{} is null and
// keeps the others in place.
const Columns& alert_operator_states_columns() {
  static const Columns c = {{"alert_id", type_of(TypeId::Uuid)},
                            {"acknowledged_by", type_of(TypeId::Varchar)},
                            {"acknowledged_at", type_of(TypeId::Timestamp)},
                            {"snoozed_until", type_of(TypeId::Timestamp)},
                            {"snoozed_by", type_of(TypeId::Varchar)}};
  return c;
}

// size is a bigint, so a row should state it as std::int64_t. A plain literal such as 5 picks
// Value's int32 constructor and makes an int instead.
const Columns& alert_comment_attachments_columns() {
  static const Columns c = {{"comment_id", type_of(TypeId::Uuid)},
                            {"id", type_of(TypeId::Uuid)},
                            {"filename", type_of(TypeId::Varchar)},
                            {"content_type", type_of(TypeId::Varchar)},
                            {"size", type_of(TypeId::Bigint)},
                            {"data", type_of(TypeId::Blob)}};
  return c;
}

// The two times come before the reading, so value is at index 4; in device_metrics it is at index
// 2. Rows can't be shared between the two tables.
const Columns& device_metric_history_columns() {
  static const Columns c = {{"device_id", type_of(TypeId::Uuid)},
                            {"name", type_of(TypeId::Varchar)},
                            {"first_observed_at", type_of(TypeId::Timestamp)},
                            {"last_observed_at", type_of(TypeId::Timestamp)},
                            {"value", type_of(TypeId::Varchar)},
                            {"error", type_of(TypeId::Varchar)}};
  return c;
}

const Columns& device_metrics_columns() {
  static const Columns c = {{"device_id", type_of(TypeId::Uuid)},
                            {"name", type_of(TypeId::Varchar)},
                            {"value", type_of(TypeId::Varchar)},
                            {"error", type_of(TypeId::Varchar)},
                            {"polled_at", type_of(TypeId::Timestamp)},
                            {"last_attempt_at", type_of(TypeId::Timestamp)}};
  return c;
}

// The columns are copied from the shared constant and the rows moved in, so a test may alter its
// table without changing another's. With the default argument the table exists but has no rows.
FixtureTable alerts_table(Rows rows) { return {"alerts", alerts_columns(), std::move(rows)}; }
FixtureTable alert_comments_table(Rows rows) { return {"alert_comments", alert_comments_columns(), std::move(rows)}; }
FixtureTable alert_operator_states_table(Rows rows) {
  return {"alert_operator_states", alert_operator_states_columns(), std::move(rows)};
}
FixtureTable alert_comment_attachments_table(Rows rows) {
  return {"alert_comment_attachments", alert_comment_attachments_columns(), std::move(rows)};
}
FixtureTable device_metric_history_table(Rows rows) {
  return {"device_metric_history", device_metric_history_columns(), std::move(rows)};
}
FixtureTable device_metrics_table(Rows rows) { return {"device_metrics", device_metrics_columns(), std::move(rows)}; }

}  // namespace corvantis::cql::testing
