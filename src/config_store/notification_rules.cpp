#include "config_store/notification_rules.hpp"

#include <array>
#include <chrono>
#include <limits>

#include "entities/notification_rules.hpp"

namespace corvantis::config_store {

namespace nr = entities::notification_rules;
// `save` binds the values in this column order.
static_assert(nr::Entity::kColumns.size() == 19);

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

const std::string& select_columns(const db::Dialect& d) {
  static const std::array<std::string, 3> lists{
      entities::select_list(db::Dialect(db::Backend::Postgres), nr::Entity::kColumns),
      entities::select_list(db::Dialect(db::Backend::MySql), nr::Entity::kColumns),
      entities::select_list(db::Dialect(db::Backend::Sqlite), nr::Entity::kColumns),
  };
  return lists[static_cast<std::size_t>(d.backend())];
}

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

db::awaitable<std::vector<NotificationRule>> SqlNotificationRuleStore::list() {
  const auto d = db_.dialect();
  db::Statement st("SELECT " + select_columns(d) + " FROM " + d.quote(nr::Entity::kTable));
  auto rows = co_await db_.query(std::move(st));
  std::vector<NotificationRule> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(notification_rule_from_row(row));
  co_return out;
}

db::awaitable<std::optional<NotificationRule>> SqlNotificationRuleStore::get(Uuid id) {
  const auto d = db_.dialect();
  db::Statement st("SELECT " + select_columns(d) + " FROM " + d.quote(nr::Entity::kTable) + " WHERE " +
                   d.quote("id") + " = ? LIMIT 1");
  st.bind(id);
  auto row = co_await db_.query_optional(std::move(st));
  std::optional<NotificationRule> out;
  if (row) out = notification_rule_from_row(*row);
  co_return out;
}

db::awaitable<void> SqlNotificationRuleStore::save(const NotificationRule& rule) {
  // The column is a signed 32-bit integer: a larger count would wrap to a negative number and
  // silently switch repeats off, so it is refused before anything is written.
  if (rule.max_repeats > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    throw Error("unsigned value " + std::to_string(rule.max_repeats) + " does not fit a signed 32-bit column");
  const auto now = std::chrono::system_clock::now();
  const auto d = db_.dialect();

  std::string columns;
  std::string marks;
  for (const auto& c : nr::Entity::kColumns) {
    if (!columns.empty()) {
      columns += ", ";
      marks += ", ";
    }
    columns += d.quote(c.name);
    marks += "?";
  }
  // Every stored field follows the saved rule, repeat and escalation settings included, so an
  // operator's edit of them takes effect; only the creation time stays.
  static constexpr std::array<std::string_view, 1> kKey{"id"};
  static constexpr std::array<std::string_view, 17> kUpdate{
      "name",          "enabled",           "min_level",       "subnets",
      "profiles",      "device_ids",        "active_from",     "active_to",
      "days_of_week",  "notify_on_activate", "notify_on_clear", "recipients",
      "repeat_after_seconds", "repeat_interval_seconds", "max_repeats", "escalation_levels",
      "updated_at"};
  db::Statement st("INSERT INTO " + d.quote(nr::Entity::kTable) + " (" + columns + ") VALUES (" + marks + ")" +
                   d.upsert_clause(kKey, kUpdate));
  st.bind(rule.id);
  st.bind(rule.name);
  st.bind(rule.enabled);
  st.bind(stored_level_word(rule.min_level));
  st.bind(list_column_json(rule.subnets));
  st.bind(list_column_json(rule.profiles));
  st.bind(list_column_json(rule.device_ids));
  std::optional<std::string> from;
  std::optional<std::string> to;
  if (rule.active_from) from = format_stored_time(*rule.active_from);
  if (rule.active_to) to = format_stored_time(*rule.active_to);
  st.bind(from);
  st.bind(to);
  st.bind(list_column_json(rule.days_of_week));
  st.bind(rule.notify_on_activate);
  st.bind(rule.notify_on_clear);
  st.bind(list_column_json(rule.recipients));
  st.bind(rule.repeat_after_seconds);
  st.bind(rule.repeat_interval_seconds);
  st.bind(rule.max_repeats);
  st.bind(list_column_json(rule.escalation_levels));
  st.bind(now);
  st.bind(now);
  co_await db_.execute(std::move(st));
}

db::awaitable<void> SqlNotificationRuleStore::remove(Uuid id) {
  const auto d = db_.dialect();
  db::Statement st("DELETE FROM " + d.quote(nr::Entity::kTable) + " WHERE " + d.quote("id") + " = ?");
  st.bind(id);
  co_await db_.execute(std::move(st));
}

}  // namespace corvantis::config_store
