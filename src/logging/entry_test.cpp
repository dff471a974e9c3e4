/*
 * Checks how an event becomes a LogEntry, how level texts are ranked, how LogBuffer evicts and
 * filters entries, and how UTF-8 text is lower-cased. The event tests go through entry_of, which
 * hands a field list to from_event. The buffer tests push ready-made entries from make and read
 * them back through query, newest first, or snapshot, oldest first. Only the concurrent test
 * starts threads of its own.
 */
#include "logging/entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace corvantis::logging {
namespace entry_test {

using ::testing::ElementsAre;
using ::testing::Pair;
using namespace std::chrono_literals;

// `fields` is a by-value parameter, so the list stays alive until from_event has returned, even if
// Event merely refers to it.
LogEntry entry_of(Level level, std::string_view message, std::vector<Field> fields) {
  return LogEntry::from_event(Event{level, "corvantis_agent::test", message, fields});
}

// The rows vary the order in which text values, rendered values and the formatted message compete
// for a slot. With message=5 and then message="t", the 5 fills the empty slot and "t" replaces it;
// in the reverse order the text stays, because a rendered value needs an empty slot.
TEST(LogEntryFromEvent, MessageAndFieldPrecedence) {
  struct Case {
    const char* what;
    std::string_view event_message;
    std::vector<Field> fields;
    std::string message;
    std::map<std::string, std::string> expected_fields;
  };
  const Case cases[] = {
      {"event message alone", "started", {}, "started", {}},
      {"no message at all", "", {field("n", 1)}, "", {{"n", "1"}}},
      {"text field replaces the formatted message", "formatted", {field("message", "text")}, "text", {}},
      {"text then rendered keeps the text", "", {field("message", "text"), field("message", 5)}, "text", {}},
      {"rendered fills an empty message", "", {field("message", 5), field("message", display(6))}, "5", {}},
      {"rendered then text: text wins", "", {field("message", 5), field("message", "t")}, "t", {}},
      {"text twice: later wins", "", {field("message", "a"), field("message", "b")}, "b", {}},
      {"text field replaces earlier value", "", {field("k", 1), field("k", "x")}, "", {{"k", "x"}}},
      {"rendered field never replaces", "", {field("k", "x"), field("k", 1)}, "", {{"k", "x"}}},
      {"first rendered value kept", "", {field("k", 1), field("k", 2)}, "", {{"k", "1"}}},
  };
  // Level and target are the same for all rows, so these two checks show that no message or field
  // value leaks into them.
  for (const auto& c : cases) {
    const auto e = entry_of(Level::Info, c.event_message, c.fields);
    EXPECT_EQ(e.message, c.message) << c.what;
    EXPECT_EQ(e.fields, c.expected_fields) << c.what;
    EXPECT_EQ(e.level, "INFO") << c.what;
    EXPECT_EQ(e.target, "corvantis_agent::test") << c.what;
  }
}

TEST(LogEntryFromEvent, FatalMarkerPromotesOnlyErrorsWithExactlyTrue) {
  struct Case {
    Level level;
    Field fatal;
    std::string level_text;
    bool field_kept;
  };
  // `field_kept` tells whether "fatal" is still in the map afterwards. The boolean true counts
  // because it renders as "true"; "TRUE" does not match, so that event stays ERROR and keeps its
  // field. The last row has no fatal field at all, hence false without a promotion.
  const Case cases[] = {
      {Level::Error, field("fatal", true), "FATAL", false},
      {Level::Error, field("fatal", "true"), "FATAL", false},
      {Level::Error, field("fatal", "TRUE"), "ERROR", true},
      {Level::Error, field("fatal", false), "ERROR", true},
      {Level::Warn, field("fatal", "true"), "WARN", true},
      {Level::Trace, field("fatal", true), "TRACE", true},
      {Level::Debug, field("other", true), "DEBUG", false},
  };
  for (const auto& c : cases) {
    // The second field shows that a promotion removes the marker alone; at() throws when "error"
    // is missing, which fails the test.
    const auto e = entry_of(c.level, "m", {c.fatal, field("error", "boom")});
    EXPECT_EQ(e.level, c.level_text);
    EXPECT_EQ(e.fields.contains("fatal"), c.field_kept) << c.level_text;
    EXPECT_EQ(e.fields.at("error"), "boom");
  }
}

TEST(LogEntryFromEvent, FieldsOrderedByNameInByteOrderAndStampedNow) {
  // Clock readings before and after the call bracket the time taken inside from_event. The bounds
  // are inclusive because two readings can be equal.
  const auto before = std::chrono::system_clock::now();
  const auto e = entry_of(Level::Info, "m",
                          {field("zeta", 1), field("Zeta", 2), field("\xc3\xa9t\xc3\xa9", 3), field("alpha", 4)});
  // ElementsAre checks the order too. Bytes compare as unsigned values: 'Z' (0x5a) < 'a' (0x61) <
  // 'z' (0x7a) < 0xc3, the first byte of the accented name, which therefore comes last.
  EXPECT_THAT(e.fields, ElementsAre(Pair("Zeta", "2"), Pair("alpha", "4"), Pair("zeta", "1"),
                                    Pair("\xc3\xa9t\xc3\xa9", "3")));
  EXPECT_GE(e.timestamp, before);
  EXPECT_LE(e.timestamp, std::chrono::system_clock::now());
}

TEST(LogLevelRank, RanksUpperCasedLevelTexts) {
  // The whole text has to match after upper-casing: "warning" is not taken for WARN, and the blank
  // in " info" is not trimmed, so both get rank 6.
  const std::pair<std::string_view, unsigned> cases[] = {
      {"FATAL", 0}, {"fatal", 0}, {"Error", 1}, {"warn", 2}, {"INFO", 3}, {"debug", 4},
      {"TrAcE", 5}, {"", 6},      {"verbose", 6}, {"warning", 6}, {" info", 6},
  };
  for (const auto& [text, rank] : cases) EXPECT_EQ(log_level_rank(text), rank) << text;
}

// Every entry carries detail="prune" so that QueryFilters can tell a search of the message from a
// search of the fields. The default time stamp is the clock's epoch, enough for tests that do not
// filter by time.
LogEntry make(std::string level, std::string target, std::string message,
              std::chrono::system_clock::time_point ts = {}) {
  return LogEntry{ts, std::move(level), std::move(target), std::move(message), {{"detail", "prune"}}};
}

TEST(LogBuffer, KeepsTheMostRecentEntriesUpToCapacity) {
  for (const auto& [size, capacity] : {std::pair{0u, 1u}, std::pair{1u, 1u}, std::pair{3u, 3u}}) {
    auto buffer = LogBuffer::create(size);
    EXPECT_EQ(buffer->capacity(), capacity);
    for (int i = 0; i < 5; ++i) buffer->push(make("INFO", "t", std::to_string(i)));
    const auto all = buffer->snapshot();
    ASSERT_EQ(all.size(), capacity);
    // The five pushes "0" to "4" overflow each capacity; with 3 the survivors are "2", "3" and
    // "4", so the front is 5 - 3 = 2.
    EXPECT_EQ(all.front().message, std::to_string(5 - capacity));
    EXPECT_EQ(all.back().message, "4");
  }
  // capacity + 1 pushes: the first is gone, the second is the oldest.
  auto buffer = LogBuffer::create(3);
  for (int i = 0; i < 4; ++i) buffer->push(make("INFO", "t", std::to_string(i)));
  // A default Query leaves every condition unset, so the whole buffer comes back.
  const auto newest_first = buffer->query({});
  ASSERT_EQ(newest_first.size(), 3u);
  EXPECT_EQ(newest_first[0].message, "3");
  EXPECT_EQ(newest_first[2].message, "1");
}

TEST(LogBuffer, QueryFilters) {
  // Fixed time stamps one second apart let the since and until bounds fall exactly on entries,
  // which is what proves both ends inclusive.
  const std::chrono::system_clock::time_point t0{std::chrono::seconds(1000)};
  auto buffer = LogBuffer::create(10);
  buffer->push(make("FATAL", "corvantis_agent", "fatal error during startup, exiting", t0));
  buffer->push(make("ERROR", "corvantis_agent::log_cleanup", "log cleanup: prune failed", t0 + 1s));
  buffer->push(make("WARN", "corvantis_agentx", "slow", t0 + 2s));
  buffer->push(make("INFO", "corvantis_snmp::client", "Poll Done", t0 + 3s));
  buffer->push(make("DEBUG", "corvantis_queue::worker", "job taken", t0 + 4s));

  using Q = LogBuffer::Query;
  struct Case {
    const char* what;
    Q query;
    std::vector<std::string> messages;
  };
  const std::vector<std::string> all = {"job taken", "Poll Done", "slow", "log cleanup: prune failed",
                                        "fatal error during startup, exiting"};
  // Levels compare by rank: "wArN" is 2 and admits ranks 0 to 2, while "verbose" and "" rank 6 and
  // so admit everything. A target prefix need not end at "::", which lets corvantis_agentx
  // through. "PRUNE" finds one entry although all five have the word in a field, and "SNMP" occurs
  // only in a target.
  const Case cases[] = {
      {"no conditions", Q{}, all},
      {"warn in any case", Q{.level = "wArN"}, {"slow", "log cleanup: prune failed", "fatal error during startup, exiting"}},
      {"fatal only", Q{.level = "fatal"}, {"fatal error during startup, exiting"}},
      {"unknown level admits all", Q{.level = "verbose"}, all},
      {"empty level admits all", Q{.level = ""}, all},
      {"target prefix, letters may continue", Q{.target = "corvantis_agent"},
       {"slow", "log cleanup: prune failed", "fatal error during startup, exiting"}},
      {"target is case-sensitive", Q{.target = "Corvantis"}, {}},
      {"empty target admits all", Q{.target = ""}, all},
      {"search ignores case, not fields", Q{.search = "PRUNE"}, {"log cleanup: prune failed"}},
      {"search looks at the target too", Q{.search = "SNMP"}, {"Poll Done"}},
      {"empty search admits all", Q{.search = ""}, all},
      {"since and until inclusive", Q{.since = t0 + 1s, .until = t0 + 3s},
       {"Poll Done", "slow", "log cleanup: prune failed"}},
      {"since after until", Q{.since = t0 + 3s, .until = t0 + 1s}, {}},
  };
  // Comparing whole vectors checks the order as well as the selection.
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : buffer->query(c.query)) got.push_back(e.message);
    EXPECT_EQ(got, c.messages) << c.what;
  }
}

TEST(LogBuffer, ConcurrentPushesNeverExceedCapacity) {
  // Four threads push 4000 entries in total into 100 slots, and each also runs 10 queries, at i =
  // 0, 100, ..., 900, so reads overlap with overwriting.
  auto buffer = LogBuffer::create(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        buffer->push(make("INFO", "t", "m"));
        if (i % 100 == 0) (void)buffer->query({.search = "m"});
      }
    });
  }
  // The threads hold `buffer` by reference, so they must be joined before it goes out of scope;
  // the size is settled only then.
  for (auto& th : threads) th.join();
  EXPECT_EQ(buffer->snapshot().size(), 100u);
}

TEST(ToLowerUnicode, LowerCasesBeyondAscii) {
  // Lower-casing can change the byte length: the two bytes of U+0130 become three, an "i" and a
  // combining dot. Capital sigma depends on its position, giving cf 82 at the end of a word but cf
  // 83 at the start, so letters cannot all be mapped in isolation. 0xff never occurs in valid
  // UTF-8 and has to pass through unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"PRUNE Failed", "prune failed"},
      {"\xc3\x84RGER", "\xc3\xa4rger"},                             // ÄRGER
      {"\xc4\xb0", "i\xcc\x87"},                                    // İ
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // ΟΔΟΣ -> οδος
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},                     // ΣΑ -> σα
      {"bad \xff byte", "bad \xff byte"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower_unicode(in), out) << in;
}

}  // namespace entry_test
}  // namespace corvantis::logging
