/*
 * Pins the words, parsing rules, sort keys and defaults of the shared types, and also the
 * trimming, checking and repair of UTF-8 in core/text. Where many inputs share one rule, a table
 * of cases runs through one loop, and a failure prints the name or input of its case. Words and
 * numbers are written out as literals beside the round trips, because a round trip alone cannot
 * notice a table in the wrong order.
 */
#include "core/types.hpp"

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace corvantis {
namespace types_test {

using namespace std::chrono;

TEST(QueueKind, WordsAreByteExact) {
  EXPECT_EQ(queue_kind_from_str("operator_action"), QueueKind::OperatorAction);
  // The last of the eleven kinds: its number moves if a kind is added or removed before it.
  EXPECT_EQ(static_cast<int>(*queue_kind_from_str("operator_action")), 10);
  // The first is an answer word, not a stored one; the others differ by a space, by being empty or
  // by a hyphen. None may be trimmed or folded into a match.
  for (const char* bad : {"Discovery", " discovery", "discovery ", "", "metric-poll"}) {
    EXPECT_EQ(queue_kind_from_str(bad), std::nullopt) << bad;
  }
  // Catches a missing or repeated word. Two swapped words would still pass, which is why some
  // pairs are also checked by literal.
  for (QueueKind k : kAllQueueKinds) EXPECT_EQ(queue_kind_from_str(as_str(k)), k);
  EXPECT_EQ(answer_word(QueueKind::NotificationDispatch), "NotificationDispatch");
  EXPECT_EQ(as_str(QueueKind::ServiceCheckPoll), "service_check_poll");
}

TEST(Domain, WordsAreByteExact) {
  // Pins the last domain's index, and with it the length and end of the word table.
  EXPECT_EQ(static_cast<int>(*domain_from_str("group_alerts")), 11);
  EXPECT_EQ(domain_from_str("Group_alerts"), std::nullopt);
  for (Domain d : kAllDomains) EXPECT_EQ(domain_from_str(as_str(d)), d);
  EXPECT_EQ(as_str(Domain::DiscoveryConfigs), "discovery_configs");
}

TEST(Schedule, CalendarMatch) {
  const auto at = [](int y, unsigned m, unsigned d) { return year_month_day{year{y}, month{m}, day{d}}; };
  // The 45 seconds are there to be ignored: the case below asks only for 8:30 and is due.
  const Schedule daily = CalendarSchedule{{}, {}, {8, 30, 45, 0}};
  const Schedule january = CalendarSchedule{{1}, {}, {8, 30, 0, 0}};
  const Schedule the31st = CalendarSchedule{{}, {31}, {8, 30, 0, 0}};
  // An impossible month is kept as given and matches nothing; it must not act like an empty list,
  // which means any month.
  const Schedule month13 = CalendarSchedule{{13}, {}, {8, 30, 0, 0}};
  const Schedule periodic = PeriodicSchedule{300};
  // Each case refers to one of the schedules above, which outlive the table.
  struct Case {
    const char* name;
    const Schedule& s;
    year_month_day date;
    unsigned h, m;
    bool due;
  } cases[] = {
      {"seconds ignored", daily, at(2026, 6, 1), 8, 30, true},
      {"next minute", daily, at(2026, 6, 1), 8, 31, false},
      {"other hour", daily, at(2026, 6, 1), 9, 30, false},
      {"january day", january, at(2026, 1, 17), 8, 30, true},
      {"february", january, at(2026, 2, 17), 8, 30, false},
      {"31st in 30-day month", the31st, at(2026, 4, 30), 8, 30, false},
      {"31st", the31st, at(2026, 5, 31), 8, 30, true},
      {"month 13", month13, at(2026, 12, 1), 8, 30, false},
      {"periodic never", periodic, at(2026, 1, 1), 0, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_calendar(c.s, c.date, c.h, c.m), c.due) << c.name;
}

TEST(TimeOfDay, ParseAndFormat) {
  // An empty `out` means that the text must be refused. Otherwise it is the text after a round
  // trip, which may differ from the input: seconds are added, ".25" is padded to ".250" and a zero
  // fraction is dropped.
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"07:30", "07:30:00"},
      {"08:30:45", "08:30:45"},
      {"23:59:59.25", "23:59:59.250"},
      {"00:00:00.000125", "00:00:00.000125"},
      {"00:00:00.000000001", "00:00:00.000000001"},
      {"12:00:00.000", "12:00:00"},
      {"24:00:00", std::nullopt},
      {"7:30", std::nullopt},
      {"07:60", std::nullopt},
      {"07:30:", std::nullopt},
      {"07:30:00.", std::nullopt},
      {"07:30:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parse_time_of_day(c.in);
    if (!c.out) {
      EXPECT_FALSE(t.has_value()) << c.in;
    } else {
      // An assertion that ends the test, because the next line reads the optional and must not do
      // so when it is empty.
      ASSERT_TRUE(t.has_value()) << c.in;
      EXPECT_EQ(format_time_of_day(*t), *c.out) << c.in;
    }
  }
}

TEST(IpSortKey, StrictDottedQuads) {
  struct Case {
    const char* ip;
    std::int64_t key;
  } cases[] = {
      {"0.0.0.0", 0},
      {"255.255.255.255", 4294967295},
      {"10.0.0.1", 167772161},
      {"192.168.1.10", 3232235786},
      {"010.0.0.1", kNonIpv4SortKey},
      {"1.2.3", kNonIpv4SortKey},
      {"1.2.3.4 ", kNonIpv4SortKey},
      {" 1.2.3.4", kNonIpv4SortKey},
      {"::1", kNonIpv4SortKey},
      {"256.0.0.1", kNonIpv4SortKey},
      {"1.2.3.4.5", kNonIpv4SortKey},
      {"1..3.4", kNonIpv4SortKey},
      {"1.2.3.0004", kNonIpv4SortKey},
      {"router.example", kNonIpv4SortKey},
      {"", kNonIpv4SortKey},
  };
  for (const auto& c : cases) EXPECT_EQ(ip_sort_key(c.ip), c.key) << c.ip;
}

TEST(SnmpAuth, NormalizeTrimsOnlyTheNames) {
  SnmpAuth community = SnmpCommunity{SnmpVersion::V1, "  public  "};
  normalize_snmp_auth(community);
  EXPECT_EQ(std::get<SnmpCommunity>(community).community, "public");

  // Both passphrases carry outer spaces that must survive, while the tab and line break around the
  // user name must go.
  SnmpAuth v3 = SnmpV3Credentials{"\tadmin\n", SnmpV3AuthCreds{SnmpAuthProtocol::Sha256, "  pass phrase  "},
                                  SnmpV3PrivCreds{SnmpPrivProtocol::Aes128, " p "}};
  normalize_snmp_auth(v3);
  const auto& creds = std::get<SnmpV3Credentials>(v3);
  EXPECT_EQ(creds.user, "admin");
  EXPECT_EQ(creds.auth->passphrase, "  pass phrase  ");
  EXPECT_EQ(creds.priv_->passphrase, " p ");

  // Unicode white space, not only ASCII: no-break space and ideographic space.
  SnmpAuth wide = SnmpCommunity{SnmpVersion::V2c, "\xC2\xA0pub\xE3\x80\x80"};
  // The two characters take two and three bytes, so trimming has to work on whole code points; a
  // test of single ASCII bytes would leave them in place.
  normalize_snmp_auth(wide);
  EXPECT_EQ(std::get<SnmpCommunity>(wide).community, "pub");
}

TEST(CoreDefaults, CredentialsTargetAndAssistant) {
  const SnmpCredentials creds;
  EXPECT_EQ(creds.port, 161);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(std::get<SnmpCommunity>(creds.auth), (SnmpCommunity{SnmpVersion::V2c, "public"}));
  const SnmpTarget target;
  // The address has no default of its own: whoever builds a target must fill it in.
  EXPECT_EQ(target.addr, "");
  EXPECT_EQ(target.port, 161);
  EXPECT_EQ(target.timeout_ms, 2000u);
  EXPECT_EQ(target.retries, 1u);
  const AiAssistantProviderConfig ai;
  EXPECT_FALSE(ai.enabled);
  EXPECT_EQ(ai.provider, "gigachat");
  EXPECT_EQ(ai.client_scope, "GIGACHAT_API_PERS");
  EXPECT_FALSE(ai.client_secret.has_value());
  // The last entry of its table, so a word missing or added before it shows here.
  EXPECT_EQ(as_str(SnmpPrivProtocol::Aes256Reeder), "aes256_reeder");
  EXPECT_EQ(snmp_priv_protocol_from_str("aes192_blumenthal"), SnmpPrivProtocol::Aes192Blumenthal);
  // Protocol words are lower case and matched exactly, as the queue kinds are.
  EXPECT_EQ(snmp_auth_protocol_from_str("SHA1"), std::nullopt);
}

TEST(Text, TrimAndValidate) {
  // Mixes ASCII white space with U+2003 in front and U+0085 behind; the space between x and y is
  // inside the text and stays.
  EXPECT_EQ(text::trim_white_space(" \t\xE2\x80\x83x y\xC2\x85\n"), "x y");
  // The literal is split because "a" is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(text::trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not White_Space
  EXPECT_EQ(text::trim_white_space("   "), "");
  EXPECT_TRUE(text::is_valid_utf8("\xD0\x9F\xD1\x80\xD0\xB8"));
  EXPECT_FALSE(text::is_valid_utf8("\xC0\xAF"));        // overlong
  EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));    // surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xF4\x90\x80\x80")); // above U+10FFFF
  // The offset counts bytes from 0, so the first bad byte after "ab" is at 2.
  EXPECT_EQ(text::invalid_utf8_offset("ab\xFF"), 2u);
}

// One replacement character per maximal subpart of an ill-formed sequence.
TEST(Text, LossyDecodingReplacesMaximalSubparts) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes, text;
  };
  // How many marks come out depends on how far the bytes could still begin a valid character. E2
  // 82 could, so the pair gives one mark. ED allows only 80 to 9F as its second byte, so ED A0
  // breaks at once and each of the three bytes gives its own. The row with a zero byte passes its
  // length, since a string built from the bare literal would end at that byte.
  const std::vector<Case> cases = {
      {"plain \xD0\x9F", "plain \xD0\x9F"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82" "A", r + "A"},                        // a truncated three-byte sequence is one
      {"\xE2\x82", r},                                   // also at the end
      {"\xF0\x9F\x98", r},                                // a truncated four-byte sequence
      {"\xC0\xAF", r + r},                               // overlong lead: each byte alone
      {"\xED\xA0\x80", r + r + r},                        // surrogate: the second byte is out of range
      {"\xF4\x90\x80\x80", r + r + r + r},                 // above U+10FFFF
      {"\xE0\x80\x80", r + r + r},                        // overlong three-byte form
      {"\x80\x80", r + r},                               // lone continuation bytes
      {"\xF0\x9F\x98\x80\xF0\x9F", "\xF0\x9F\x98\x80" + r},  // a valid one, then a truncated one
      {std::string("\0\xC3", 2), std::string("\0", 1) + r},
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_utf8_lossy(c.bytes), c.text) << c.bytes;
}

}  // namespace types_test
}  // namespace corvantis
