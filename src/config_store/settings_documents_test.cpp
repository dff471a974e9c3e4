/*
 * Checks the JSON descriptions of the settings documents by reading small literal texts and
 * comparing the records, or the exact error messages, that come out. Most reads go through two
 * helpers that parse the text to a value first, the way a stored document is read; the
 * duplicate-member test reads text directly, as for a request body. The last test goes the other
 * way and writes records, then reads two of them back. No database or encryption is involved, so
 * secrets appear here as plain text.
 */
#include "config_store/settings_documents.hpp"

#include <gtest/gtest.h>

namespace corvantis::config_store {
namespace settings_documents_test {

template <class T>
T read_ok(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  auto doc = document_from_value<T>(*v);
  EXPECT_TRUE(doc.has_value()) << text << ": " << (doc ? "" : doc.error().to_string());
  // After a failed read the caller gets a default record and runs on. The expectation above has
  // already failed the test, so a later match against defaults cannot hide the problem.
  return doc ? *doc : T{};
}

// The counterpart of read_ok: success is the failure here, and it yields an empty string. The
// signature does not depend on T, which lets the refusal table hold instantiations for different
// records side by side.
template <class T>
std::string read_error(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  auto doc = document_from_value<T>(*v);
  EXPECT_FALSE(doc.has_value()) << text;
  return doc ? std::string() : doc.error().to_string();
}

TEST(SettingsDocuments, EmptyObjectReadsAsEveryDefaultRecord) {
  EXPECT_EQ(read_ok<PollIntervalsConfig>("{}"), PollIntervalsConfig{});
  const auto p = read_ok<PollIntervalsConfig>("{}");
  // The values are listed by hand and compared with literals, because the comparison with a
  // default record alone would still pass if an initialiser and its Binding function were changed
  // together to a wrong number.
  const std::vector<std::uint64_t> in_order{p.identity_secs, p.metric_secs, p.profiles_reload_secs,
                                            p.discovery_schedule_check_secs, p.metric_history_cleanup_secs,
                                            p.reachability_secs, p.alert_cleanup_secs, p.dead_device_cleanup_secs,
                                            p.group_alert_sweep_secs, p.logs_cleanup_secs, p.journal_cleanup_secs,
                                            p.trap_ttl_sweep_secs, p.syslog_ttl_sweep_secs, p.service_check_secs};
  EXPECT_EQ(in_order, (std::vector<std::uint64_t>{300, 15, 5, 30, 3600, 60, 3600, 3600, 30, 3600, 3600, 60, 60, 60}));
  EXPECT_EQ(read_ok<PingConfig>("{}"), (PingConfig{2000, 1}));
  EXPECT_EQ(read_ok<LogRetentionConfig>("{}").retention_secs, std::nullopt);
  EXPECT_EQ(read_ok<DeadDeviceRetentionConfig>("{}").unreachable_for_secs, 0u);
  EXPECT_EQ(read_ok<ConfigBackupSettings>("{}"), (ConfigBackupSettings{false, std::nullopt, 30, 1048576, 2592000}));
  EXPECT_EQ(read_ok<NotificationProviderConfig>("{}").smtp_port, 587);
  // Naming one member must not disturb the rest: provider is taken from the text, while
  // client_scope still gets its default.
  const auto ai = read_ok<AiAssistantProviderConfig>(R"({"provider": "openrouter"})");
  EXPECT_EQ(ai.provider, "openrouter");
  EXPECT_EQ(ai.client_scope, "GIGACHAT_API_PERS");
  EXPECT_EQ(ai.client_id, "");
  // This tests presence, not content: an optional holding an empty string would count as true and
  // fail here.
  EXPECT_FALSE(ai.client_secret || ai.openrouter_api_key || ai.self_hosted_api_key);
  EXPECT_EQ(read_ok<AiAssistantProviderConfig>("{}"), AiAssistantProviderConfig{});
}

TEST(SettingsDocuments, ReadsMembersDefaultsNullsAndArrays) {
  EXPECT_EQ(read_ok<PingConfig>(R"({"timeout_ms": 500})"), (PingConfig{500, 1}));
  // The array form fills members by position, and the missing second element takes the default of
  // 1.
  EXPECT_EQ(read_ok<PingConfig>("[700]"), (PingConfig{700, 1}));
  // A member unknown to the record, here extra, is skipped without an error.
  EXPECT_EQ(read_ok<LogRetentionConfig>(R"({"retention_secs": 86400, "extra": [1, 2]})").retention_secs, 86400u);
  EXPECT_EQ(read_ok<AlertRetentionConfig>(R"({"retention_secs": null})").retention_secs, std::nullopt);
  // A nullopt does not compare equal to 0u, so this line proves that a stored 0 is kept apart from
  // an unset period.
  EXPECT_EQ(read_ok<JournalRetentionConfig>(R"({"retention_secs": 0})").retention_secs, 0u);
  const auto n = read_ok<NotificationProviderConfig>(R"({"smtp_host": null, "smtp_password": "pw"})");
  EXPECT_EQ(n.smtp_host, std::nullopt);
  EXPECT_EQ(n.smtp_port, 587);
  EXPECT_EQ(n.smtp_password, "pw");
  EXPECT_EQ(read_ok<AiAssistantProviderConfig>(R"({"client_secret": null})").client_secret, std::nullopt);
  const auto t = read_ok<TrapEngineState>(R"({"engine_id": [128, 0, 0, 1], "engine_boots": 7})");
  EXPECT_EQ(t.engine_id, (std::vector<std::uint8_t>{0x80, 0, 0, 1}));
  EXPECT_EQ(t.engine_boots, 7u);
  // The schedule's kind follows from the member it holds: interval_secs alone gives a
  // PeriodicSchedule.
  const auto b = read_ok<ConfigBackupSettings>(R"({"enabled": true, "schedule": {"interval_secs": 3600}})");
  // An assertion rather than an expectation, since the next line dereferences the optional.
  ASSERT_TRUE(b.schedule.has_value());
  EXPECT_EQ(*b.schedule, Schedule(PeriodicSchedule{3600}));
}

TEST(SettingsDocuments, RefusalsNameTheProblem) {
  struct Case {
    std::string_view what;
    // Each row brings its own instantiation of read_error, so one loop can cover every record type
    // in the table.
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view message;
  };
  // Messages are compared whole, so a change of wording in the JSON reader shows up here. In the
  // text [[1]] the outer array is the record and the inner one its engine_id, which is why the
  // length reported is 1.
  const Case cases[] = {
      {"trap state without members", read_error<TrapEngineState>, "{}", "missing field `engine_id`"},
      {"trap state without boots", read_error<TrapEngineState>, R"({"engine_id": []})",
       "missing field `engine_boots`"},
      {"engine id byte out of range", read_error<TrapEngineState>, R"({"engine_id": [256], "engine_boots": 7})",
       "invalid value: integer `256`, expected u8"},
      {"engine id as a string", read_error<TrapEngineState>, R"({"engine_id": "80000001", "engine_boots": 7})",
       "invalid type: string \"80000001\", expected a sequence"},
      {"trap state array too short", read_error<TrapEngineState>, "[[1]]",
       "invalid length 1, expected struct TrapEngineState with 2 elements"},
      {"ping array too long", read_error<PingConfig>, "[700, 2, 3]",
       "invalid length 3, expected fewer elements in array"},
      {"ping as a string", read_error<PingConfig>, R"("fast")",
       "invalid type: string \"fast\", expected struct PingConfig"},
      {"assistant as a number", read_error<AiAssistantProviderConfig>, "5",
       "invalid type: integer `5`, expected struct AiAssistantProviderConfig"},
      {"defaulted port refuses null", read_error<NotificationProviderConfig>, R"({"smtp_port": null})",
       "invalid type: unit value, expected u16"},
      {"port above 16 bits", read_error<NotificationProviderConfig>, R"({"smtp_port": 65536})",
       "invalid value: integer `65536`, expected u16"},
      {"negative port", read_error<NotificationProviderConfig>, R"({"smtp_port": -1})",
       "invalid value: integer `-1`, expected u16"},
      {"defaulted text refuses null", read_error<AiAssistantProviderConfig>, R"({"provider": null})",
       "invalid type: unit value, expected a string"},
      {"negative retention", read_error<LogRetentionConfig>, R"({"retention_secs": -1})",
       "invalid value: integer `-1`, expected u64"},
      {"fractional retention", read_error<LogRetentionConfig>, R"({"retention_secs": 1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"dead device threshold refuses null", read_error<DeadDeviceRetentionConfig>,
       R"({"unreachable_for_secs": null})", "invalid type: unit value, expected u64"},
      {"flag refuses a string", read_error<ConfigBackupSettings>, R"({"enabled": "yes"})",
       "invalid type: string \"yes\", expected a boolean"},
  };
  // The label is printed on a mismatch, as all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.what;
}

// The read_error helper does not fit here: it hands over a value already parsed, whereas the
// refusal of duplicates belongs to the reader that works on the text itself.
TEST(SettingsDocuments, RequestBodiesRefuseDuplicateMembers) {
  auto doc = document_from_text<PingConfig>(R"({"timeout_ms": 1, "timeout_ms": 2})");
  ASSERT_FALSE(doc.has_value());
  // Only part of the message is matched, because errors from text may also carry a position.
  EXPECT_NE(doc.error().message.find("duplicate field `timeout_ms`"), std::string::npos) << doc.error().message;
}

TEST(SettingsDocuments, StoredFormHasEveryMemberSortedWithNulls) {
  NotificationProviderConfig n;
  n.smtp_host = "mail.example";
  // Byte order puts smtp_from_address before smtp_host, although the record declares it later, and
  // the unset members still appear as null.
  EXPECT_EQ(json::write(document_to_value(n)),
            R"({"smtp_from_address":null,"smtp_host":"mail.example","smtp_password":null,"smtp_port":587,)"
            R"("smtp_username":null,"telegram_bot_token":null})");
  // Sorting swaps the two members against their declaration: engine_boots comes before engine_id.
  EXPECT_EQ(json::write(document_to_value(TrapEngineState{{0x80, 0, 0, 1}, 7})),
            R"({"engine_boots":7,"engine_id":[128,0,0,1]})");
  EXPECT_EQ(json::write(document_to_value(LogRetentionConfig{})), R"({"retention_secs":null})");
  // The answer form keeps the declared order.
  EXPECT_EQ(document_to_text(PingConfig{}), R"({"timeout_ms":2000,"retries":1})");
  // A round trip with one optional set and the others empty shows that the nulls written for
  // absent members read back as absent.
  AiAssistantProviderConfig ai;
  ai.client_secret = "s";
  auto back = document_from_value<AiAssistantProviderConfig>(document_to_value(ai));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, ai);
  ConfigBackupSettings b;
  // The nested schedule has to survive the round trip too, not only the flat members.
  b.schedule = Schedule(PeriodicSchedule{60});
  auto back_b = document_from_value<ConfigBackupSettings>(document_to_value(b));
  ASSERT_TRUE(back_b.has_value());
  EXPECT_EQ(*back_b, b);
}

}  // namespace settings_documents_test
}  // namespace corvantis::config_store
