// The alert store on Cassandra: alerts in `alerts`, operator state in `alert_operator_states`,
// comments in `alert_comments` and their files in `alert_comment_attachments`. An Alert is put
// together at read time from its row, its operator-state row and the number of its comments.
//
// Built once at start-up over the shared CQL session of the database the `alerts` domain is
// routed to (keyspace selected, schema ensured) and shared like every AlertStore; it keeps no
// state besides the session handle, so any number of tasks may call it at once.
//
// Every statement is sent unprepared and unpaged with its values in marker order, each awaited
// before the next; nothing is batched and nothing retried. Selections go by id or by equality
// on the indexed `level`, `state` and `device_id`; search, time window, sorting and paging of
// the alert list happen in memory (search is full Unicode lower-cased substring matching, and
// a descending list reverses the id tie-break too). Deleting an alert is a cascade of single
// statements (comment ids, alert, comments, attachments per comment, operator state); a
// failure part-way leaves the later steps undone, and a later delete of the same id finishes.
//
// The repeat and escalation fields are columns of `alerts`, so a repeat is counted across
// evaluations. The two evaluation writes are lightweight transactions: an alert an operator
// closed is never rewritten by evaluation, and of two concurrent repeats only one wins.
// Errors are the CQL client's, the row reader's or the facts parser's, without added context.
#pragma once

#include <memory>

#include "alerts/store.hpp"
#include "cql/session.hpp"

namespace corvantis::alerts {

class CassandraAlertStore final : public AlertStore {
 public:
  explicit CassandraAlertStore(std::shared_ptr<cql::Session> session) : session_(std::move(session)) {}
  static std::shared_ptr<CassandraAlertStore> create(std::shared_ptr<cql::Session> session) {
    return std::make_shared<CassandraAlertStore>(std::move(session));
  }

  awaitable<void> upsert_alert(Alert alert) override;
  // Conditional on the alert existing: linking an id without an alert changes nothing.
  awaitable<void> set_suppressed_by(Uuid id, std::optional<Uuid> suppressed_by) override;
  // Cassandra timestamps keep milliseconds.
  std::chrono::nanoseconds time_resolution() const noexcept override { return std::chrono::milliseconds(1); }
  awaitable<void> acknowledge_alert(Uuid id, std::optional<std::string> by, std::optional<TimePoint> at) override;
  awaitable<void> snooze_alert(Uuid id, std::optional<TimePoint> until, std::optional<std::string> by) override;
  awaitable<std::optional<Alert>> find_recent_manual_close(Uuid device_id, std::string name,
                                                           std::optional<std::string> row_key,
                                                           TimePoint since) override;
  awaitable<AlertPage> query_alerts(AlertQuery query) override;
  awaitable<std::optional<Alert>> get_alert(Uuid id) override;
  awaitable<std::uint64_t> purge_cleared_alerts(TimePoint before) override;
  awaitable<void> delete_alert(Uuid id) override;
  awaitable<AlertComment> add_alert_comment(Uuid alert_id, std::string author, std::string text,
                                            std::vector<NewAttachment> attachments) override;
  awaitable<std::vector<AlertComment>> list_alert_comments(Uuid alert_id) override;
  awaitable<std::optional<AlertAttachmentFile>> get_comment_attachment(Uuid attachment_id) override;
  awaitable<ActiveAlertCounts> devices_with_active_alerts(std::vector<Uuid> device_ids) override;
  awaitable<std::uint64_t> delete_device_alerts(Uuid device_id) override;
  awaitable<bool> write_evaluated_alert(Alert alert) override;
  awaitable<bool> write_repeat(Alert stored, std::uint32_t expected_repeat_count) override;

  // The alerts matching the given equality filters (each only when given), complete with
  // comment counts and operator state, in the database's order.
  awaitable<std::vector<Alert>> list_alerts_by_filter(std::optional<AlertState> state,
                                                      std::optional<AlertLevel> level,
                                                      std::optional<Uuid> device_id);

 private:
  // One row of `alert_operator_states`.
  struct OperatorState {
    Uuid alert_id{};
    std::optional<std::string> acknowledged_by;
    std::optional<TimePoint> acknowledged_at;
    std::optional<TimePoint> snoozed_until;
    std::optional<std::string> snoozed_by;
  };
  awaitable<std::map<Uuid, std::int64_t>> load_comment_counts(std::vector<Uuid> ids);
  awaitable<std::vector<OperatorState>> load_operator_states(std::vector<Uuid> ids);
  static void apply_operator_states(std::vector<Alert>& alerts, std::vector<OperatorState>& states);
  awaitable<void> delete_cascade(Uuid id);

  std::shared_ptr<cql::Session> session_;
};

}  // namespace corvantis::alerts
