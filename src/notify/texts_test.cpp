/*
 * Pins the rendered subject, body and webhook document byte for byte, without any service or I/O.
 * Cases start from one sample alert and change only the fields they are about, so a difference in
 * the output points at one rule. Expected texts are written out in readable Cyrillic instead of
 * being built from the renderer's pieces, which also checks the escaped words in its tables.
 */
#include "notify/texts.hpp"

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include "json/value.hpp"

namespace corvantis::notify {
namespace texts_test {

using namespace std::chrono;
using alerts::AlertLevel;
using alerts::AlertState;

// The cast truncates to the system clock's tick, so the case with a single nanosecond needs a
// clock that counts nanoseconds.
alerts::TimePoint at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return alerts::TimePoint(duration_cast<system_clock::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

// 2025-03-01T08:05:09Z
constexpr std::int64_t kT = 1740816309;

// The ids are fixed, not random, so the webhook document can be compared as one string. The state
// is left at its default, which the expected JSON shows to be Active.
Alert sample() {
  Alert a;
  a.id = boost::uuids::string_generator()("0b9c1f7e-3a52-4d7b-9a51-7d1c0e2f4a10");
  a.device_id = boost::uuids::string_generator()("6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b");
  a.device_ip = "10.0.0.5";
  a.name = "if_down";
  a.level = AlertLevel::Critical;
  a.message = "Интерфейс eth0 недоступен";
  a.first_seen = at(kT);
  // One minute later plus 250 ms gives 08:06:09.250, the three-digit fraction; first_seen has
  // none. The cases below add the six- and nine-digit forms.
  a.last_seen = at(kT + 60, 250'000'000);
  return a;
}

TEST(NotificationText, SubjectAndBodyAreExact) {
  struct Case {
    std::string what;
    Alert alert;
    NotificationTrigger trigger;
    std::string subject;
    std::string body;
  };
  Alert with_row = sample();
  // The only case with a row key, and so the only one that expects the "Строка" line.
  with_row.row_key = "2";
  // With Critical from the sample and Info in the cleared case, each entry of the level table is
  // used; the triggers are covered in the same way.
  with_row.level = AlertLevel::Warning;
  with_row.first_seen = at(kT, 250'000);  // whole microseconds: 6 digits

  Alert cleared = sample();
  cleared.state = AlertState::Cleared;
  cleared.cleared_at = at(kT + 120, 1);  // nanoseconds: 9 digits
  cleared.level = AlertLevel::Info;

  Alert cleared_without_time = sample();
  // Cleared but with no cleared_at, which must give the last-seen line instead of an empty or
  // invented closing time.
  cleared_without_time.state = AlertState::Cleared;

  Alert multiline = sample();
  // The second line is expected without indentation or escaping, directly followed by the device
  // line.
  multiline.message = "line one\nline two";

  const std::vector<Case> cases{
      {"activated critical", sample(), NotificationTrigger::Activated,
       "[Критично] АКТИВНА — if_down на 10.0.0.5",
       "Тревога АКТИВНА: Интерфейс eth0 недоступен\n"
       "Устройство: 10.0.0.5\n"
       "Правило: if_down\n"
       "Впервые замечена: 2025-03-01T08:05:09+00:00\n"
       "Последний раз замечена: 2025-03-01T08:06:09.250+00:00\n"},
      {"repeated with row key", with_row, NotificationTrigger::Repeated, "[Внимание] ПОВТОР — if_down на 10.0.0.5",
       "Тревога ПОВТОР: Интерфейс eth0 недоступен\n"
       "Устройство: 10.0.0.5\n"
       "Правило: if_down\n"
       "Строка: 2\n"
       "Впервые замечена: 2025-03-01T08:05:09.000250+00:00\n"
       "Последний раз замечена: 2025-03-01T08:06:09.250+00:00\n"},
      {"cleared with time", cleared, NotificationTrigger::Cleared, "[Инфо] ЗАКРЫТА — if_down на 10.0.0.5",
       "Тревога ЗАКРЫТА: Интерфейс eth0 недоступен\n"
       "Устройство: 10.0.0.5\n"
       "Правило: if_down\n"
       "Впервые замечена: 2025-03-01T08:05:09+00:00\n"
       "Закрыта: 2025-03-01T08:07:09.000000001+00:00\n"},
      {"cleared without time", cleared_without_time, NotificationTrigger::Cleared,
       "[Критично] ЗАКРЫТА — if_down на 10.0.0.5",
       "Тревога ЗАКРЫТА: Интерфейс eth0 недоступен\n"
       "Устройство: 10.0.0.5\n"
       "Правило: if_down\n"
       "Впервые замечена: 2025-03-01T08:05:09+00:00\n"
       "Последний раз замечена: 2025-03-01T08:06:09.250+00:00\n"},
      {"message with a line feed", multiline, NotificationTrigger::Activated,
       "[Критично] АКТИВНА — if_down на 10.0.0.5",
       "Тревога АКТИВНА: line one\nline two\n"
       "Устройство: 10.0.0.5\n"
       "Правило: if_down\n"
       "Впервые замечена: 2025-03-01T08:05:09+00:00\n"
       "Последний раз замечена: 2025-03-01T08:06:09.250+00:00\n"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure, since the assertions are shared by all the cases.
    SCOPED_TRACE(c.what);
    const auto text = render_notification_text(c.alert, c.trigger);
    EXPECT_EQ(text.subject, c.subject);
    EXPECT_EQ(text.body, c.body);
  }
}

TEST(WebhookBody, IsCompactWithEveryKeyAndZuluTimes) {
  Alert a = sample();
  // Facts must appear as a nested object, not as a quoted string.
  a.facts = json::parse(R"({"if":"eth0"})").value();
  const std::string body = webhook_body(a, NotificationTrigger::Activated);
  // Comparing text instead of parsed JSON also fixes the key order, the absence of spaces and the
  // explicit nulls. Times keep their "Z" here, unlike the "+00:00" of the readable body.
  EXPECT_EQ(body,
            R"({"trigger":"activated","alert":{"id":"0b9c1f7e-3a52-4d7b-9a51-7d1c0e2f4a10",)"
            R"("device_id":"6f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b","device_ip":"10.0.0.5","name":"if_down",)"
            R"("row_key":null,"level":"Critical","message":"Интерфейс eth0 недоступен","state":"Active",)"
            R"("facts":{"if":"eth0"},"first_seen":"2025-03-01T08:05:09Z","last_seen":"2025-03-01T08:06:09.250Z",)"
            R"("cleared_at":null,"closed_by":null,"acknowledged_by":null,"acknowledged_at":null,)"
            R"("snoozed_until":null,"snoozed_by":null,"auto_clear_reason":null,"flapping":false,)"
            R"("suppression_reason":null,"comment_count":0,"suppressed_by_alert_id":null,)"
            R"("reopened_from_alert_id":null,"repeat_count":0,"escalation_level":0,"repeated_at":null,)"
            R"("escalation_reason":null}})");

  // This alert is still Active while the trigger is Cleared: the trigger word comes from the
  // argument alone and is not derived from the alert's state.
  Alert bare = sample();
  const std::string cleared = webhook_body(bare, NotificationTrigger::Cleared);
  EXPECT_TRUE(cleared.starts_with(R"({"trigger":"cleared","alert":{)"));
  // Facts that were never set are written as null; the key is not dropped.
  EXPECT_NE(cleared.find(R"("facts":null)"), std::string::npos);
}

}  // namespace texts_test
}  // namespace corvantis::notify
