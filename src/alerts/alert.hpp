// The alert record: one occurrence of one alert condition on one device, with its operator
// and notification state, its enumerations in their JSON words and stored column texts, and
// its JSON object forms (field order when written as text, sorted keys as a JSON value).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/uuid/uuid.hpp>

#include "json/typed.hpp"
#include "json/value.hpp"

namespace corvantis::alerts {

using Uuid = boost::uuids::uuid;
using TimePoint = std::chrono::system_clock::time_point;

// Severity; the enumerator order is the severity order used by minimum-level comparisons.
enum class AlertLevel : std::uint8_t { Info, Warning, Critical };
enum class AlertState : std::uint8_t { Active, Cleared };
// Evaluation cleared the alert because the table row (or the metric) it was about vanished.
enum class AutoClearReason : std::uint8_t { RowMissing };
// Why a notification is sent; it travels beside the alert, never inside it.
enum class NotificationTrigger : std::uint8_t { Activated, Cleared, Repeated };

struct Alert {
  Uuid id{};
  Uuid device_id{};
  std::string device_ip;
  std::string name;
  std::optional<std::string> row_key;
  AlertLevel level = AlertLevel::Info;
  std::string message;
  AlertState state = AlertState::Active;
  std::optional<json::Value> facts;
  TimePoint first_seen{};
  TimePoint last_seen{};
  std::optional<TimePoint> cleared_at;
  std::optional<std::string> closed_by;
  std::optional<std::string> acknowledged_by;
  std::optional<TimePoint> acknowledged_at;
  std::optional<TimePoint> snoozed_until;
  std::optional<std::string> snoozed_by;
  std::optional<AutoClearReason> auto_clear_reason;
  bool flapping = false;
  std::optional<std::string> suppression_reason;
  // Filled by the stores from the alert's comments when reading; writes ignore it.
  std::int64_t comment_count = 0;
  std::optional<Uuid> suppressed_by_alert_id;
  std::optional<Uuid> reopened_from_alert_id;
  std::uint32_t repeat_count = 0;
  std::uint32_t escalation_level = 0;
  std::optional<TimePoint> repeated_at;
  std::optional<std::string> escalation_reason;

  // The object with all 27 keys, sorted (the form embedded in job payloads).
  json::Value to_json_value() const;
  // The object written straight to text, keys in field order (REST answers, webhook bodies).
  std::string to_json_text() const;
  // Reads an object (any key order, unknown keys ignored) or the 27-element array form; the
  // error is the reader's text.
  static std::expected<Alert, std::string> from_json_value(const json::Value& value);

  // Notifications are held only while `now` is strictly before `snoozed_until`.
  bool is_snoozed(TimePoint now) const noexcept { return snoozed_until && now < *snoozed_until; }

  friend bool operator==(const Alert&, const Alert&) = default;
};

// Texts of the `level`, `state` and `auto_clear_reason` columns. Reading them back never
// fails: anything but the exact lower-case words falls back to Info, Active and no reason.
std::string_view as_stored_text(AlertLevel level) noexcept;
std::string_view as_stored_text(AlertState state) noexcept;
std::string_view as_stored_text(AutoClearReason reason) noexcept;
AlertLevel alert_level_from_stored_text(std::string_view text) noexcept;
AlertState alert_state_from_stored_text(std::string_view text) noexcept;
std::optional<AutoClearReason> auto_clear_reason_from_stored_text(std::optional<std::string_view> text) noexcept;

// The JSON words ("Critical", "RowMissing", "activated", ...).
std::string_view json_word(AlertLevel level) noexcept;
std::string_view json_word(AlertState state) noexcept;
std::string_view json_word(AutoClearReason reason) noexcept;
std::string_view json_word(NotificationTrigger trigger) noexcept;

// Reads one of the four enumerations from its JSON word, or from the one-member object
// {"Word": null}; the error is the reader's text.
template <class E>
std::expected<E, std::string> from_json_value(const json::Value& value) {
  auto r = json::from_value<E>(value);
  if (!r) return std::unexpected(std::move(r.error().message));
  return *r;
}

inline constexpr std::size_t kAlertFieldCount = 27;

}  // namespace corvantis::alerts

namespace corvantis::json {

template <>
struct Words<alerts::AlertLevel> {
  static constexpr std::array<std::string_view, 3> words = {"Info", "Warning", "Critical"};
};
template <>
struct Words<alerts::AlertState> {
  static constexpr std::array<std::string_view, 2> words = {"Active", "Cleared"};
};
template <>
struct Words<alerts::AutoClearReason> {
  static constexpr std::array<std::string_view, 1> words = {"RowMissing"};
};
template <>
struct Words<alerts::NotificationTrigger> {
  static constexpr std::array<std::string_view, 3> words = {"activated", "cleared", "repeated"};
};

template <>
struct Binding<alerts::Alert> {
  using A = alerts::Alert;
  static constexpr std::string_view name = "Alert";
  static constexpr auto fields = std::tuple{
      required("id", &A::id),
      required("device_id", &A::device_id),
      required("device_ip", &A::device_ip),
      required("name", &A::name),
      optional("row_key", &A::row_key),
      required("level", &A::level),
      required("message", &A::message),
      required("state", &A::state),
      optional("facts", &A::facts),
      required("first_seen", &A::first_seen),
      required("last_seen", &A::last_seen),
      optional("cleared_at", &A::cleared_at),
      optional("closed_by", &A::closed_by),
      optional("acknowledged_by", &A::acknowledged_by),
      optional("acknowledged_at", &A::acknowledged_at),
      optional("snoozed_until", &A::snoozed_until),
      optional("snoozed_by", &A::snoozed_by),
      optional("auto_clear_reason", &A::auto_clear_reason),
      defaulted("flapping", &A::flapping),
      optional("suppression_reason", &A::suppression_reason),
      defaulted("comment_count", &A::comment_count),
      optional("suppressed_by_alert_id", &A::suppressed_by_alert_id),
      optional("reopened_from_alert_id", &A::reopened_from_alert_id),
      defaulted("repeat_count", &A::repeat_count),
      defaulted("escalation_level", &A::escalation_level),
      optional("repeated_at", &A::repeated_at),
      optional("escalation_reason", &A::escalation_reason),
  };
  static_assert(std::tuple_size_v<std::remove_const_t<decltype(fields)>> == alerts::kAlertFieldCount);

  // The array form needs all 27 elements: its defaulted members take no default there, so a
  // short array is refused with its own length rather than at the first member without one.
  // Alerts arrive as JSON values (job payloads); text reading keeps the record rules.
  static constexpr bool custom = true;
  template <class In>
  static A read(In& in) {
    if constexpr (!In::is_text) {
      const Content& c = in.current();
      if (c.kind == Content::Kind::array && c.items.size() < alerts::kAlertFieldCount)
        in.data("invalid length " + std::to_string(c.items.size()) + ", expected " +
                struct_with_elements("struct", name, alerts::kAlertFieldCount));
    }
    return detail::read_record<A>(in);
  }
};

}  // namespace corvantis::json
