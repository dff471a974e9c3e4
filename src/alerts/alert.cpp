/*
 * Converts alert records to and from JSON and their enumerations to and from text. Two
 * vocabularies are kept apart: the lower-case column texts are spelled out in the functions here,
 * while the JSON words come from the Words tables beside the record. Changing a column text means
 * changing its writer and its reader together.
 */
#include "alerts/alert.hpp"

namespace corvantis::alerts {

json::Value Alert::to_json_value() const { return json::to_value(*this); }

std::string Alert::to_json_text() const { return json::to_text(*this); }

std::expected<Alert, std::string> Alert::from_json_value(const json::Value& value) {
  auto r = json::from_value<Alert>(value);
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

std::string_view as_stored_text(AlertLevel level) noexcept {
  switch (level) {
    case AlertLevel::Warning: return "warning";
    case AlertLevel::Critical: return "critical";
    case AlertLevel::Info: break;
  }
  // Info, and any value outside the enumeration, ends here.
  return "info";
}

std::string_view as_stored_text(AlertState state) noexcept {
  return state == AlertState::Cleared ? "cleared" : "active";
}

std::string_view as_stored_text(AutoClearReason) noexcept { return "row_missing"; }

AlertLevel alert_level_from_stored_text(std::string_view text) noexcept {
  if (text == "warning") return AlertLevel::Warning;
  if (text == "critical") return AlertLevel::Critical;
  return AlertLevel::Info;
}

AlertState alert_state_from_stored_text(std::string_view text) noexcept {
  return text == "cleared" ? AlertState::Cleared : AlertState::Active;
}

std::optional<AutoClearReason> auto_clear_reason_from_stored_text(std::optional<std::string_view> text) noexcept {
  // A null column and an unknown word both give no reason.
  if (text && *text == "row_missing") return AutoClearReason::RowMissing;
  return std::nullopt;
}

namespace {
template <class E>
std::string_view word_of(E e) noexcept {
  // The enumerator's number is the index, so each table must keep the enumerators' order:
  // NotificationTrigger::Cleared is 1 and gives "cleared".
  return json::Words<E>::words[static_cast<std::size_t>(e)];
}
}  // namespace

std::string_view json_word(AlertLevel level) noexcept { return word_of(level); }
std::string_view json_word(AlertState state) noexcept { return word_of(state); }
std::string_view json_word(AutoClearReason reason) noexcept { return word_of(reason); }
std::string_view json_word(NotificationTrigger trigger) noexcept { return word_of(trigger); }

}  // namespace corvantis::alerts
