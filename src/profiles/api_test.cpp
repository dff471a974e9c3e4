/*
 * Tests the profile list, the checks made before a profile is saved, and the finder for table
 * columns written as full OIDs. Input is either built in memory or read from JSON text through the
 * real profile reader, so a body meant for the save checks must first be readable as a document.
 * Expected results sit mostly in tables run by a loop, with the query or body in the trace to tell
 * which row failed.
 */
#include "profiles/api.hpp"

#include <gtest/gtest.h>

#include "profiles/profile_set.hpp"

namespace corvantis::profiles {
namespace api_test {

// The streamed error is evaluated only when the expectation fails, so error() is not called after
// a successful read. A failed read marks the test as failed and hands back an empty profile, and
// the caller carries on.
ProfileFile read(std::string_view body) {
  auto p = read_profile_file(body);
  EXPECT_TRUE(p) << p.error().to_string();
  return p ? *p : ProfileFile{};
}

// Builds a profile without going through JSON. The metrics share one OID because the list cases
// search by metric name.
ProfileFile named(std::string name, std::int32_t priority, std::vector<std::string> metrics = {}) {
  ProfileFile p;
  p.profile.name = std::move(name);
  p.profile.priority = priority;
  for (auto& m : metrics) p.metrics.poll[m] = std::string("1.3");
  return p;
}

// Flattens a page into one string: each name on it followed by a comma, then the total.
// "b2,zeta,5" is two items out of five matches, "5" is an empty page with five matches, and "0" is
// no match.
std::string page_of(const std::vector<ProfileFile>& all, std::string_view query) {
  auto q = json::from_query<ProfilesQuery>(query);
  EXPECT_TRUE(q) << q.error();
  const auto page = page_profiles(all, *q);
  std::string out;
  for (const auto* p : page.items) out += p->profile.name + ",";
  return out + std::to_string(page.total);
}

TEST(ProfileList, SearchSortAndPage) {
  // In the store's order (byte order of names); "b2" and "b1" share a priority.
  const std::vector<ProfileFile> all{named("Alpha", 5), named("b1", 1, {"ifInOctets"}), named("b2", 1),
                                     named("\xC3\x89tendu", 9), named("zeta", -2, {"cpu"})};
  struct Case {
    std::string_view query;
    std::string want;
  };
  // Descending is the exact reverse of ascending, ties included: priority gives b1,b2 one way and
  // b2,b1 the other. Unknown words such as DESC or Priority fall back to ascending or to name
  // order instead of failing. The name starting with byte C3 sorts after zeta because that byte is
  // above ASCII.
  const std::vector<Case> cases{
      {"", "Alpha,b1,b2,zeta,\xC3\x89tendu,5"},
      {"sort_dir=desc", "\xC3\x89tendu,zeta,b2,b1,Alpha,5"},
      {"sort_dir=DESC", "Alpha,b1,b2,zeta,\xC3\x89tendu,5"},
      {"sort_by=priority", "zeta,b1,b2,Alpha,\xC3\x89tendu,5"},
      {"sort_by=priority&sort_dir=desc", "\xC3\x89tendu,Alpha,b2,b1,zeta,5"},
      {"sort_by=Priority", "Alpha,b1,b2,zeta,\xC3\x89tendu,5"},
      // Search: trimmed, lower-cased on both sides, names and metric names.
      {"search=%20%20", "Alpha,b1,b2,zeta,\xC3\x89tendu,5"},
      {"search=INOCTETS", "b1,1"},
      {"search=+%C3%89TEN+", "\xC3\x89tendu,1"},
      {"search=%C3%A9t", "\xC3\x89tendu,1"},
      {"search=nothing", "0"},
      // Pages: 0 counts as the first, sizes 0 as 1, beyond the end empty with the full total.
      {"page_size=2&page=2", "b2,zeta,5"},
      {"page_size=2&page=0", "Alpha,b1,5"},
      {"page_size=0&page=3", "b2,5"},
      {"page_size=2&page=9", "5"},
      {"page_size=1000", "Alpha,b1,b2,zeta,\xC3\x89tendu,5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(page_of(all, c.query), c.want);
  }
  // Five profiles cannot show the upper limit on the page size, so 600 are listed with a size of
  // 1000 asked for, and 500 come back.
  std::vector<ProfileFile> many;
  for (int i = 0; i < 600; ++i) many.push_back(named("p" + std::to_string(1000 + i), 0));
  auto q = json::from_query<ProfilesQuery>("page_size=1000");
  EXPECT_EQ(page_profiles(many, *q).items.size(), 500u);
  // A page that is not a number fails the query itself, unlike page=0, which is accepted and
  // adjusted.
  EXPECT_FALSE(json::from_query<ProfilesQuery>("page=x"));
}

// The first rows carry several faults at once, and each expected answer names the one checked
// first. Later rows drop that fault to expose the next check: traps, syslog, derive, device
// permission, command allowlist, match expression, alert expressions. Reordering the checks
// changes the answer.
TEST(ProfileSaveChecks, FirstFailingCheckInOrderAnswers) {
  auto set = build_profile_set({});
  // Leaves the outer object open after a comma, so each row adds its sections and the closing
  // brace.
  const std::string head = R"({"profile":{"name":"p"},)";
  const std::string bad_trap = R"("traps":{"bindings":{"t":{"variants":[]}}})";
  // 24 fits the 8-bit field, so reading accepts it and the save check has to refuse it.
  const std::string bad_syslog = R"("syslog":{"bindings":{"s":{"variants":[{"pattern":"x","facility":24}]}}})";
  // The rate derived from "a" meets a metric already named "a_rate". The reboot command is there
  // to show that this is reported before the permission and allowlist checks.
  const std::string bad_derive = R"("metrics":{"poll":{"a":{"oid":"1","derive":"rate"},"a_rate":"2","s":{"command":"reboot"}}})";
  const std::string ssh = R"("metrics":{"poll":{"s":{"command":"reboot now"}}})";
  // The json delimiter is needed because the text holds a closing parenthesis followed by a quote,
  // which would end a plain raw string early. Rule "ok" passes, and "r2" breaks two expressions to
  // show that deactivation is reported before facts.
  const std::string bad_alerts =
      R"json("alerts":[{"name":"ok","level":"l","expression":"true","message":"m"},
                   {"name":"r2","level":"l","expression":"true","deactivation_expression":"(","facts_expression":")","message":"m"}])json";
  struct Case {
    std::string body;
    bool may_write_devices;
    std::optional<Refusal> want;  // text compared up to its length
  };
  const std::vector<Case> cases{
      {head + R"("match":{"expression":"("},)" + bad_trap + "," + bad_syslog + "," + bad_derive + "}", true,
       Refusal{400, "traps.bindings.t: variants must not be empty"}},
      {head + R"("match":{"expression":"("},)" + bad_syslog + "," + bad_derive + "}", true,
       Refusal{400, "syslog.bindings.s.variants[0]: facility must be 0..=23"}},
      {head + R"("match":{"expression":"("},)" + bad_derive + "}", false,
       Refusal{400, "metrics.poll.a: derive=Rate would compute"}},
      {head + R"("match":{"expression":"("},)" + ssh + "}", false,
       Refusal{403, "Profiles: Write is insufficient for SSH metric execution; Devices: Write is also required"}},
      {head + R"("match":{"expression":"("},)" + ssh + "}", true,
       Refusal{400, "metrics.poll.s: SSH command must start with a read-only allowlisted verb"}},
      {head + R"("match":{"expression":"("},)" + bad_alerts + "}", true, Refusal{400, "match.expression: "}},
      {head + R"("match":{"expression":"true"},)" + bad_alerts + "}", true,
       Refusal{400, "alerts[\"r2\"].deactivation_expression: "}},
      {head + R"("match":{"expression":"true"},"alerts":[{"name":"r","level":"l","expression":"1","row_key_expression":"(","message":"m"}]})",
       true, Refusal{400, "alerts[\"r\"].row_key_expression: "}},
      {head + R"("match":{"expression":"true"},"alerts":[{"name":"r","level":"l","expression":"1","message":"m"},{"name":"r","level":"x","expression":"2","message":"n"}]})",
       true, Refusal{400, "alerts[\"r\"]: duplicate alert rule name"}},
      {head + R"("match":{"expression":"true"},"metrics":{"poll":{"v":{"command":"show version"}}}})", true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = check_profile_save(read(c.body), c.may_write_devices, set->match_engine());
    // Must stop the test on a mismatch: once both sides agree, a present got means c.want can be
    // dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? got->text : "<none>");
    if (!got) continue;
    EXPECT_EQ(got->status, c.want->status);
    // Rows such as "match.expression: " stop where the detail begins, so its wording is not
    // pinned.
    EXPECT_EQ(got->text.substr(0, c.want->text.size()), c.want->text);
  }
}

// Columns written as full OIDs under their table's OID are found, whichever of the table or its
// entry the metric names; sub-identifiers, scalars and OIDs of another table are not.
TEST(FullOidColumns, FoundUnderTheTablesOwnOidOnly) {
  // "prefix_only" shares leading text with its table but continues with 10 where the table has 1,
  // so the comparison has to go by whole sub-identifiers. "itself" has nothing left after the
  // table's OID.
  const auto p = read(R"({"profile":{"name":"p"},"match":{"expression":"true"},"metrics":{"poll":{)"
                      R"("ifs":{"oid":"1.3.6.1.2.1.2.2.1","columns":{"descr":"1.3.6.1.2.1.2.2.1.2","oper":"8",)"
                      R"("dotted":".1.3.6.1.2.1.2.2.1.7","other_table":"1.3.6.1.2.1.31.1.1.1.1","itself":"1.3.6.1.2.1.2.2.1"}},)"
                      R"("table":{"oid":".1.3.6.1.2.1.2.2","columns":{"descr":"1.3.6.1.2.1.2.2.1.2"}},)"
                      R"("prefix_only":{"oid":"1.3.6.1.2.1.2.2.1","columns":{"x":"1.3.6.1.2.1.2.2.10.1"}},)"
                      R"("scalar":"1.3.6.1.2.1.1.3.0","walk":{"oid":"1.3.6.1.2.1.2.2.1","columns":{}}}}})");
  // The last field is what remains after the table's OID: "2" under the entry, but "1.2" when the
  // metric names the table one level higher. A leading dot does not prevent a match, and the OID
  // is reported as written.
  const std::vector<FullOidColumn> want{
      {"ifs", "descr", "1.3.6.1.2.1.2.2.1.2", "2"},
      {"ifs", "dotted", ".1.3.6.1.2.1.2.2.1.7", "7"},
      {"table", "descr", "1.3.6.1.2.1.2.2.1.2", "1.2"},
  };
  EXPECT_EQ(full_oid_columns(p), want);
  EXPECT_EQ(describe(want[0]),
            "metrics.poll.ifs.columns.descr: \"1.3.6.1.2.1.2.2.1.2\" is a full OID under the table's OID; a column "
            "is the sub-identifier after it (here \"2\"), so as written the column reads nothing");
}

}  // namespace api_test
}  // namespace corvantis::profiles
