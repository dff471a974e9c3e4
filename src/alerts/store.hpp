// The alert store: the one durable home of alerts, their operator state (acknowledgement,
// snooze), group-suppression link, comments and comment attachments.
//
// One store object is built at start-up over the database the `alerts` domain is routed to and
// shared (reference-counted) by the alert evaluation workers, the HTTP handlers, the start-up
// hydration, the device deletion and the alert history clean-up. It keeps no cache: every
// operation goes to the database, so a write of one holder is seen by the next read of any
// other. The store takes no lock of its own and every operation may run from many coroutines
// at once; there is no transaction across operations, and a database failure is thrown as the
// access layer raised it, without added context.
//
// Operations are coroutines taking their arguments by value (see db/sql.hpp): callers may
// pass temporaries and spawn them. The store object itself must outlive every operation.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alerts/alert.hpp"
#include "db/sql.hpp"

namespace corvantis::alerts {

template <class T>
using awaitable = db::awaitable<T>;
using Bytes = db::Bytes;

// The sort keys of the alert list, in their fixed order.
enum class AlertSortField : std::uint8_t { FirstSeen, LastSeen, Level, Name, DeviceIp };

// Filter, order and window of `query_alerts`. Present filters are joined with AND; `since`
// and `until` both test `first_seen`.
struct AlertQuery {
  // Kept when `device_ip`, `name`, `message` or `row_key` contains it; "%" and "_" inside it
  // act as LIKE wildcards, and letter case follows the database.
  std::optional<std::string> search;
  std::optional<AlertLevel> level;
  std::optional<AlertState> state;
  std::optional<Uuid> device_id;
  std::optional<TimePoint> since;
  std::optional<TimePoint> until;
  AlertSortField sort_by = AlertSortField::FirstSeen;
  bool descending = false;
  std::int64_t limit = 50;  // a negative value counts as 0
  std::int64_t offset = 0;  // a negative value counts as 0
};

struct AlertPage {
  std::vector<Alert> items;  // each with its comment_count
  std::uint64_t total = 0;   // every match, regardless of limit and offset
};

// A file handed in with a new comment.
struct NewAttachment {
  std::string filename;
  std::string content_type;
  Bytes data;
};

// What a stored attachment is, without its content.
struct AlertAttachment {
  Uuid id{};
  Uuid comment_id{};
  std::string filename;
  std::string content_type;
  std::int64_t size = 0;
  friend bool operator==(const AlertAttachment&, const AlertAttachment&) = default;
};

struct AlertAttachmentFile {
  Uuid id{};
  Uuid comment_id{};
  std::string filename;
  std::string content_type;
  std::int64_t size = 0;
  Bytes data;
  friend bool operator==(const AlertAttachmentFile&, const AlertAttachmentFile&) = default;
};

struct AlertComment {
  Uuid id{};
  Uuid alert_id{};
  std::string author;
  TimePoint created_at{};
  std::string text;
  std::vector<AlertAttachment> attachments;  // metadata only
  friend bool operator==(const AlertComment&, const AlertComment&) = default;
};

// Device id to the number of its alerts in state Active; devices without any are absent.
using ActiveAlertCounts = std::map<Uuid, std::int64_t>;

// A comment asked for an alert that does not exist; nothing was written. Every other failure
// of a store operation is the database's.
class NoSuchAlert : public Error {
 public:
  using Error::Error;
};

class AlertStore {
 public:
  virtual ~AlertStore() = default;

  // Inserts the alert whole, or updates an existing one in `message`, `state`, `last_seen`,
  // `cleared_at`, `closed_by`, `auto_clear_reason`, `flapping`, `suppression_reason` and the
  // four repeat fields; identity and origin fields, operator state and the suppression link
  // stay as stored. Fails with "None of the records are inserted" when no row was affected.
  virtual awaitable<void> upsert_alert(Alert alert) = 0;
  virtual awaitable<void> set_suppressed_by(Uuid id, std::optional<Uuid> suppressed_by) = 0;
  // The precision the store keeps of times: what was read back compares equal to what was
  // written only at this precision.
  virtual std::chrono::nanoseconds time_resolution() const noexcept { return std::chrono::microseconds(1); }
  // `t` cut to that precision: a time given to an alert before it is written, so the record in
  // memory (and the answer that shows it) holds what every read of the store gives.
  TimePoint kept_time(TimePoint t) const noexcept {
    const auto step = std::chrono::duration_cast<TimePoint::duration>(time_resolution());
    return step.count() > 0 ? t - t.time_since_epoch() % step : t;
  }
  // Two absent values undo an acknowledgement; the alert's state is not checked.
  virtual awaitable<void> acknowledge_alert(Uuid id, std::optional<std::string> by, std::optional<TimePoint> at) = 0;
  virtual awaitable<void> snooze_alert(Uuid id, std::optional<TimePoint> until, std::optional<std::string> by) = 0;
  // The latest alert of this key (an absent row key matches only alerts without one) that an
  // operator closed at or after `since`.
  virtual awaitable<std::optional<Alert>> find_recent_manual_close(Uuid device_id, std::string name,
                                                                   std::optional<std::string> row_key,
                                                                   TimePoint since) = 0;
  virtual awaitable<AlertPage> query_alerts(AlertQuery query) = 0;
  virtual awaitable<std::optional<Alert>> get_alert(Uuid id) = 0;
  // Deletes the cleared alerts cleared strictly before `before`, with their comments.
  virtual awaitable<std::uint64_t> purge_cleared_alerts(TimePoint before) = 0;
  virtual awaitable<void> delete_alert(Uuid id) = 0;
  // Fails with NoSuchAlert "no such alert '{id}'" before writing anything when the alert does
  // not exist.
  virtual awaitable<AlertComment> add_alert_comment(Uuid alert_id, std::string author, std::string text,
                                                    std::vector<NewAttachment> attachments) = 0;
  // Oldest first; an empty list also for an unknown alert.
  virtual awaitable<std::vector<AlertComment>> list_alert_comments(Uuid alert_id) = 0;
  virtual awaitable<std::optional<AlertAttachmentFile>> get_comment_attachment(Uuid attachment_id) = 0;
  virtual awaitable<ActiveAlertCounts> devices_with_active_alerts(std::vector<Uuid> device_ids) = 0;
  // Deletes every alert of the device with its comments; answers how many alerts went.
  virtual awaitable<std::uint64_t> delete_device_alerts(Uuid device_id) = 0;

  // The two writes of alert evaluation, each one statement.
  //
  // The evaluation write: like `upsert_alert`, but an existing row keeps its four repeat
  // fields (evaluation records do not carry them) and is left alone once an operator closed it
  // (`closed_by` set), so a late evaluation never turns a closed alert back to Active. Answers
  // false when an existing closed row was left alone (backends that count found rows answer
  // true there too).
  virtual awaitable<bool> write_evaluated_alert(Alert alert) = 0;
  // The repeat write: stores all twelve updatable columns of `stored` only while the row still
  // holds `expected_repeat_count` and no operator closed it, so of two concurrent repeats of
  // one alert exactly one wins. Answers whether this call won.
  virtual awaitable<bool> write_repeat(Alert stored, std::uint32_t expected_repeat_count) = 0;
};

using AlertStoreHandle = std::shared_ptr<AlertStore>;

// The store over an SQL database (PostgreSQL, MySQL/MariaDB, SQLite), whose operator state
// and suppression link are columns of the `alerts` row; comments and attachments go with their
// alert through the foreign-key cascades.
class SqlAlertStore final : public AlertStore {
 public:
  explicit SqlAlertStore(db::Database db) : db_(std::move(db)) {}
  static std::shared_ptr<SqlAlertStore> create(db::Database db) { return std::make_shared<SqlAlertStore>(std::move(db)); }

  awaitable<void> upsert_alert(Alert alert) override;
  awaitable<void> set_suppressed_by(Uuid id, std::optional<Uuid> suppressed_by) override;
  // MySQL and MariaDB `timestamp` columns keep whole seconds.
  std::chrono::nanoseconds time_resolution() const noexcept override {
    return db_.backend() == db::Backend::MySql ? std::chrono::nanoseconds(std::chrono::seconds(1))
                                               : std::chrono::nanoseconds(std::chrono::microseconds(1));
  }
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

 private:
  awaitable<std::map<Uuid, std::int64_t>> comment_counts(std::vector<Uuid> ids);
  db::Database db_;
};

}  // namespace corvantis::alerts
