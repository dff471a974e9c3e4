/*
 * Checks how a recorded write becomes a journal entry and what a failing store leads to.
 * ping_settings supplies the same write each time with a varying internal caller, and
 * MemoryJournal stands in for the database. The first test calls the entry builder directly; the
 * second drives the whole coroutine to its end on an io_context.
 */
#include "journal/recorder.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "db/test_support.hpp"
#include "logging/capture.hpp"

namespace corvantis::journal {
namespace recorder_test {

// Keeps entries in memory; flipping `fail` between two runs lets one test cover both a kept and a
// refused append.
class MemoryJournal final : public JournalStore {
 public:
  std::vector<JournalEntry> entries;
  bool fail = false;
  awaitable<void> append(JournalEntry e) override {
    // Thrown inside a coroutine body, so the error surfaces where the append is awaited, which is
    // within attempt.
    if (fail) throw db::DatabaseError("disk I/O error", "10", db::DatabaseError::Kind::Other);
    entries.push_back(e);
    co_return;
  }
  awaitable<JournalPage> query(JournalFilter) override { co_return JournalPage{}; }
  awaitable<std::uint64_t> prune_before(Timestamp) override { co_return 0; }
};

RecordedAction ping_settings(std::optional<std::string> caller) {
  RecordedAction a;
  a.username = "admin";
  a.domain = "settings";
  a.method = "PUT";
  a.pattern = "/api/settings/ping";
  a.internal_caller = std::move(caller);
  return a;
}

TEST(JournalRecorder, BuildsTheEntryFromTheHandOff) {
  const auto now = std::chrono::system_clock::now();
  auto plain = journal_entry_of(ping_settings(std::nullopt), now);
  EXPECT_EQ(plain.action, "Изменены настройки ping");
  EXPECT_EQ(plain.ts, now);
  EXPECT_EQ(plain.method, "PUT");
  EXPECT_EQ(plain.path, "/api/settings/ping");
  EXPECT_FALSE(plain.object);
  EXPECT_FALSE(plain.details);
  EXPECT_EQ(plain.id.version(), boost::uuids::uuid::version_random_number_based);

  auto by_assistant = ping_settings("assistant");
  by_assistant.details = http::JournalDetails{"ping", json::parse(R"({"timeout_ms":{"new":2,"old":1}})").value()};
  auto e = journal_entry_of(by_assistant, now);
  EXPECT_EQ(e.action, "Изменены настройки ping (через ИИ-ассистента)");
  EXPECT_EQ(e.object, "ping");
  EXPECT_EQ(json::write(*e.details), R"({"timeout_ms":{"new":2,"old":1}})");
  // The same kind of action recorded twice still gets two ids.
  EXPECT_NE(e.id, plain.id);
  // The caller value is matched with its case, so a capital letter means no suffix.
  EXPECT_EQ(journal_entry_of(ping_settings("Assistant"), now).action, "Изменены настройки ping");
}

TEST(JournalRecorder, AFailedAppendIsLoggedAndSwallowed) {
  boost::asio::io_context io;
  MemoryJournal store;
  db::testing::run(io, [&] { return journal_recorder(store, ping_settings("assistant-auto")); });
  ASSERT_EQ(store.entries.size(), 1u);
  EXPECT_EQ(store.entries[0].action, "Изменены настройки ping (через ИИ-ассистента, авто-подтверждено)");

  store.fail = true;
  // Created after the successful run, so the single warning expected below can come from the
  // failing run alone. That this run returns at all shows that the exception was swallowed.
  logging::Capture capture;
  db::testing::run(io, [&] { return journal_recorder(store, ping_settings(std::nullopt)); });
  auto warned = capture.find("journal: failed to record action");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::Warn);
  EXPECT_EQ(warned[0].target, "corvantis_web");
  EXPECT_EQ(warned[0].field("error"), "disk I/O error");
  EXPECT_EQ(warned[0].field("username"), "admin");
  EXPECT_EQ(warned[0].field("domain"), "settings");
  EXPECT_EQ(warned[0].field("action"), "Изменены настройки ping");
}

}  // namespace recorder_test
}  // namespace corvantis::journal
