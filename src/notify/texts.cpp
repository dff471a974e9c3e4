/*
 * Turns an alert and a trigger into the exact text the channels send. For people, the level and
 * trigger words come from two tables and are joined with the alert's fields into a subject, then a
 * body is appended line by line; for webhooks, the alert's own JSON text is wrapped together with
 * the trigger. The Russian wording is spelled as UTF-8 escapes, so its bytes do not depend on how
 * the compiler reads the source. Nothing is kept between calls.
 */
#include "notify/texts.hpp"

#include <array>

#include "json/write.hpp"

namespace corvantis::notify {

namespace {

// Indexed by NotificationTrigger and AlertLevel. Readers of these messages (and their mail
// filters) match the words byte for byte.
constexpr std::array<std::string_view, 3> kTriggerWords{
    "\xD0\x90\xD0\x9A\xD0\xA2\xD0\x98\xD0\x92\xD0\x9D\xD0\x90",  // АКТИВНА
    "\xD0\x97\xD0\x90\xD0\x9A\xD0\xA0\xD0\xAB\xD0\xA2\xD0\x90",  // ЗАКРЫТА
    "\xD0\x9F\xD0\x9E\xD0\x92\xD0\xA2\xD0\x9E\xD0\xA0",          // ПОВТОР
};
// Info is 0, Warning 1 and Critical 2; reordering the enum without this table would mislabel
// messages silently.
constexpr std::array<std::string_view, 3> kLevelWords{
    "\xD0\x98\xD0\xBD\xD1\x84\xD0\xBE",                                          // Инфо
    "\xD0\x92\xD0\xBD\xD0\xB8\xD0\xBC\xD0\xB0\xD0\xBD\xD0\xB8\xD0\xB5",          // Внимание
    "\xD0\x9A\xD1\x80\xD0\xB8\xD1\x82\xD0\xB8\xD1\x87\xD0\xBD\xD0\xBE",          // Критично
};

// The subject's pieces around its four values: "[{}] {} — {} на {}".
constexpr std::string_view kSubjectDash = " \xE2\x80\x94 ";  // " — "
constexpr std::string_view kSubjectOn = " \xD0\xBD\xD0\xB0 ";  // " на "

// Body line openings, each followed by its value and a line feed.
constexpr std::string_view kLineAlert = "\xD0\xA2\xD1\x80\xD0\xB5\xD0\xB2\xD0\xBE\xD0\xB3\xD0\xB0 ";  // "Тревога "
// A \x escape swallows every hexadecimal digit after it, so plain text following one must not
// begin with 0-9 or a-f. The colon here ends the escape.
constexpr std::string_view kLineDevice =
    "\xD0\xA3\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xB9\xD1\x81\xD1\x82\xD0\xB2\xD0\xBE: ";  // "Устройство: "
constexpr std::string_view kLineRule = "\xD0\x9F\xD1\x80\xD0\xB0\xD0\xB2\xD0\xB8\xD0\xBB\xD0\xBE: ";  // "Правило: "
constexpr std::string_view kLineRow = "\xD0\xA1\xD1\x82\xD1\x80\xD0\xBE\xD0\xBA\xD0\xB0: ";  // "Строка: "
constexpr std::string_view kLineFirstSeen =
    "\xD0\x92\xD0\xBF\xD0\xB5\xD1\x80\xD0\xB2\xD1\x8B\xD0\xB5 \xD0\xB7\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x87\xD0\xB5"
    "\xD0\xBD\xD0\xB0: ";  // "Впервые замечена: "
constexpr std::string_view kLineCleared = "\xD0\x97\xD0\xB0\xD0\xBA\xD1\x80\xD1\x8B\xD1\x82\xD0\xB0: ";  // "Закрыта: "
constexpr std::string_view kLineLastSeen =
    "\xD0\x9F\xD0\xBE\xD1\x81\xD0\xBB\xD0\xB5\xD0\xB4\xD0\xBD\xD0\xB8\xD0\xB9 \xD1\x80\xD0\xB0\xD0\xB7 \xD0\xB7"
    "\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x87\xD0\xB5\xD0\xBD\xD0\xB0: ";  // "Последний раз замечена: "

// The index is not checked: a new enumerator needs its word at the same position in the table.
std::string_view trigger_word(NotificationTrigger t) { return kTriggerWords[static_cast<std::size_t>(t)]; }
std::string_view level_word(alerts::AlertLevel l) { return kLevelWords[static_cast<std::size_t>(l)]; }

// The opening brings its own separator, and the value is added as it is, without escaping.
void line(std::string& out, std::string_view opening, std::string_view value) {
  out += opening;
  out += value;
  out += '\n';
}

}  // namespace

// Relies on format_time ending in "Z": 2025-03-01T08:05:09Z becomes 2025-03-01T08:05:09+00:00.
std::string notification_time_text(alerts::TimePoint t) {
  std::string s = json::format_time(t);
  s.pop_back();  // the "Z"
  s += "+00:00";
  return s;
}

NotificationText render_notification_text(const Alert& alert, NotificationTrigger trigger) {
  NotificationText out;
  out.subject += '[';
  out.subject += level_word(alert.level);
  out.subject += "] ";
  out.subject += trigger_word(trigger);
  out.subject += kSubjectDash;
  out.subject += alert.name;
  out.subject += kSubjectOn;
  out.subject += alert.device_ip;

  std::string& b = out.body;
  // Built by hand because this line carries two values, the trigger word and the message. A line
  // feed inside the message passes through and splits the line.
  b += kLineAlert;
  b += trigger_word(trigger);
  b += ": ";
  b += alert.message;
  b += '\n';
  line(b, kLineDevice, alert.device_ip);
  line(b, kLineRule, alert.name);
  // The line is left out only when the key is unset; a key that is set but empty still prints it.
  if (alert.row_key) line(b, kLineRow, *alert.row_key);
  line(b, kLineFirstSeen, notification_time_text(alert.first_seen));
  // The alert's state decides here, not the trigger. A cleared alert without a time falls back to
  // the last-seen line, so the body always ends with one of the two.
  if (alert.state == alerts::AlertState::Cleared && alert.cleared_at)
    line(b, kLineCleared, notification_time_text(*alert.cleared_at));
  else
    line(b, kLineLastSeen, notification_time_text(alert.last_seen));
  return out;
}

std::string webhook_body(const Alert& alert, NotificationTrigger trigger) {
  std::string out = "{\"trigger\":\"";
  // The word goes between the quotes unescaped, so it must stay free of characters JSON would
  // escape.
  out += alerts::json_word(trigger);
  out += "\",\"alert\":";
  // Inserted as a value without quotes, so it has to be a complete JSON object.
  out += alert.to_json_text();
  out += '}';
  return out;
}

}  // namespace corvantis::notify
