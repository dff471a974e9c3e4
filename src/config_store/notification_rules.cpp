#include "config_store/notification_rules.hpp"

#include <array>
#include <chrono>
#include <limits>


namespace corvantis::config_store {

namespace nr = entities::notification_rules;

// ---- column texts ---------------------------------------------------------------------------

std::string_view stored_level_word(AlertLevel level) noexcept {
  switch (level) {
    case AlertLevel::Warning: return "warning";
    case AlertLevel::Critical: return "critical";
    case AlertLevel::Info: break;
  }
  return "info";
}

std::expected<AlertLevel, std::string> level_from_stored_word(std::string_view text) {
  if (text == "critical") return AlertLevel::Critical;
  if (text == "warning") return AlertLevel::Warning;
  if (text == "info") return AlertLevel::Info;
  return std::unexpected("unknown alert level '" + std::string(text) + "'");
}

std::string format_stored_time(const TimeOfDay& t) {
  std::string out(8, ':');
  auto two = [&](std::size_t at, unsigned v) {
    out[at] = static_cast<char>('0' + v / 10 % 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, t.hour);
  two(3, t.minute);
  two(6, t.second);
  return out;
}

std::expected<TimeOfDay, std::string> parse_stored_time(std::string_view text) {
  std::size_t pos = 0;
  std::optional<std::string> why;
  // One field of one or two digits up to `max`, then the separator when one follows.
  auto field = [&](unsigned max, bool last) -> unsigned {
    if (why) return 0;
    if (pos >= text.size()) {
      why = "premature end of input";
      return 0;
    }
    unsigned v = 0;
    std::size_t digits = 0;
    while (pos < text.size() && digits < 2 && text[pos] >= '0' && text[pos] <= '9') {
      v = v * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0) {
      why = "input contains invalid characters";
      return 0;
    }
    if (v > max) {
      why = "input is out of range";
      return 0;
    }
    if (!last) {
      if (pos >= text.size()) {
        why = "premature end of input";
      } else if (text[pos] != ':') {
        why = "input contains invalid characters";
      } else {
        ++pos;
      }
    }
    return v;
  };
  TimeOfDay t;
  t.hour = static_cast<std::uint8_t>(field(23, false));
  t.minute = static_cast<std::uint8_t>(field(59, false));
  t.second = static_cast<std::uint8_t>(field(59, true));
  if (!why && pos != text.size()) why = "trailing input";
  if (why) return std::unexpected("invalid stored time '" + std::string(text) + "': " + *why);
  return t;
}

// ---- rows -----------------------------------------------------------------------------------

namespace {

template <class T>
std::vector<T> list_or_throw(const std::string& text) {
  auto list = read_list_column_text<T>(text);
  if (!list) throw Error(list.error().to_string());
  return std::move(*list);
}

// The JSON columns are read from the text the database keeps, so a record element that names
// a member twice is refused rather than silently keeping one of the values.
std::string json_text(const db::Row& row, std::string_view column) {
  return row.get<db::Json>(column).text;
}

std::optional<TimeOfDay> stored_time_or_throw(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = parse_stored_time(*text);
  if (!t) throw Error(t.error());
  return *t;
}

// The signed column keeps the count; a larger one would wrap to a negative number and
// silently switch repeats off.
std::int64_t signed_64(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw Error("unsigned value " + std::to_string(v) + " does not fit a signed 64-bit column");
  return static_cast<std::int64_t>(v);
}

// Every stored field follows the saved rule, repeat and escalation settings included, so an
// operator's edit of them takes effect; only the creation time stays.
constexpr std::array<nr::Column, 17> kRuleColumnsUpdated{
    nr::Column::name,          nr::Column::enabled,
    nr::Column::min_level,     nr::Column::subnets,
    nr::Column::profiles,      nr::Column::device_ids,
    nr::Column::active_from,   nr::Column::active_to,
    nr::Column::days_of_week,  nr::Column::notify_on_activate,
    nr::Column::notify_on_clear, nr::Column::recipients,
    nr::Column::repeat_after_seconds, nr::Column::repeat_interval_seconds,
    nr::Column::max_repeats,   nr::Column::escalation_levels,
    nr::Column::updated_at};

}  // namespace

NotificationRule notification_rule_from_row(const db::Row& row) {
  // Columns that do not read at all fail here with the access layer's message.
  const nr::Record r = nr::read_row(row);
  NotificationRule rule;
  rule.id = r.id;
  rule.name = r.name;
  rule.enabled = r.enabled;
  auto level = level_from_stored_word(r.min_level);
  if (!level) throw Error(level.error());
  rule.min_level = *level;
  rule.subnets = list_or_throw<SubnetTarget>(json_text(row, "subnets"));
  rule.profiles = list_or_throw<std::string>(json_text(row, "profiles"));
  rule.device_ids = list_or_throw<Uuid>(json_text(row, "device_ids"));
  rule.active_from = stored_time_or_throw(r.active_from);
  rule.active_to = stored_time_or_throw(r.active_to);
  rule.days_of_week = list_or_throw<std::string>(json_text(row, "days_of_week"));
  rule.notify_on_activate = r.notify_on_activate;
  rule.notify_on_clear = r.notify_on_clear;
  rule.recipients = list_or_throw<RecipientRef>(json_text(row, "recipients"));
  // A negative stored number switches the setting off rather than wrapping to a huge one.
  rule.repeat_after_seconds = r.repeat_after_seconds < 0 ? 0 : static_cast<std::uint64_t>(r.repeat_after_seconds);
  rule.repeat_interval_seconds =
      r.repeat_interval_seconds < 0 ? 0 : static_cast<std::uint64_t>(r.repeat_interval_seconds);
  rule.max_repeats = r.max_repeats < 0 ? 0 : static_cast<std::uint32_t>(r.max_repeats);
  // Rows written before the column existed hold SQL NULL: no escalation.
  if (r.escalation_levels) {
    rule.escalation_levels = list_or_throw<EscalationLevel>(json_text(row, "escalation_levels"));
  }
  return rule;
}

// ---- store ----------------------------------------------------------------------------------

// The rows are read as the database returns them: the list columns are read from their stored
// text (see notification_rule_from_row).
db::awaitable<std::vector<NotificationRule>> SqlNotificationRuleStore::list() {
  auto rows = co_await rows_.list_rows();
  std::vector<NotificationRule> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(notification_rule_from_row(row));
  co_return out;
}

db::awaitable<std::optional<NotificationRule>> SqlNotificationRuleStore::get(Uuid id) {
  auto row = co_await rows_.get_row(id);
  std::optional<NotificationRule> out;
  if (row) out = notification_rule_from_row(*row);
  co_return out;
}

db::awaitable<void> SqlNotificationRuleStore::save(NotificationRule rule) {
  // Numbers the signed columns cannot hold are refused before anything is written.
  if (rule.max_repeats > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    throw Error("unsigned value " + std::to_string(rule.max_repeats) + " does not fit a signed 32-bit column");
  const auto now = std::chrono::system_clock::now();
  nr::Record r;
  r.repeat_after_seconds = signed_64(rule.repeat_after_seconds);
  r.repeat_interval_seconds = signed_64(rule.repeat_interval_seconds);
  r.max_repeats = static_cast<std::int32_t>(rule.max_repeats);
  r.id = rule.id;
  r.name = std::move(rule.name);
  r.enabled = rule.enabled;
  r.min_level = std::string(stored_level_word(rule.min_level));
  r.subnets = list_column_value(rule.subnets);
  r.profiles = list_column_value(rule.profiles);
  r.device_ids = list_column_value(rule.device_ids);
  if (rule.active_from) r.active_from = format_stored_time(*rule.active_from);
  if (rule.active_to) r.active_to = format_stored_time(*rule.active_to);
  r.days_of_week = list_column_value(rule.days_of_week);
  r.notify_on_activate = rule.notify_on_activate;
  r.notify_on_clear = rule.notify_on_clear;
  r.recipients = list_column_value(rule.recipients);
  // Always an array (possibly []), never SQL NULL: NULL is how rows from before the column read.
  r.escalation_levels = list_column_value(rule.escalation_levels);
  r.created_at = now;
  r.updated_at = now;
  co_await rows_.upsert(nr::ActiveRecord(std::move(r)), kRuleColumnsUpdated);
}

db::awaitable<void> SqlNotificationRuleStore::remove(Uuid id) { co_await rows_.remove(id); }

}  // namespace corvantis::config_store
