/*
 * Checks the hasher, the layout of the byte stream and the resulting versions. python_hash gets
 * the expected hash from a python3 process started through the shell, so the tests that call it
 * need that program on the path. Bytes spells out the expected stream independently of Feed, which
 * makes a wrong width, order or marker show up as a different hash. The fixed values in
 * KnownVersions need no Python and fail as soon as the format changes for those profiles. The
 * remaining tests compare versions with each other and check the text built for a set.
 */
#include "profiles/fingerprint.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>

namespace corvantis::profiles {
namespace fingerprint_test {

// CPython's hash() of a bytes object is SipHash-1-3 under a zero key when hash randomisation
// is off: an independent implementation to check ours against.
std::string python_hash(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Unsigned, because a negative char would give a negative index for bytes from 0x80 up. 0xAF
  // becomes "af".
  for (unsigned char c : bytes) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  // The argument is hex digits only, so it needs no shell quoting. Python's hash is signed; the
  // mask turns it into the unsigned 64-bit value, for example -2 into fffffffffffffffe.
  const std::string cmd =
      "PYTHONHASHSEED=0 python3 -c 'import sys; print(format(hash(bytes.fromhex(sys.argv[1])) & ((1<<64)-1), \"016x\"))' " +
      hex;
  FILE* f = ::popen(cmd.c_str(), "r");
  // Not a 16-digit value, so the caller's comparison fails and shows this text.
  if (f == nullptr) return "<popen failed>";
  std::array<char, 64> buf{};
  std::string out;
  while (std::fgets(buf.data(), buf.size(), f) != nullptr) out += buf.data();
  ::pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // When the shell cannot run python3 the pipe still opens but delivers nothing; the empty result
  // then fails the comparison.
  return out;
}

std::string hex16(std::uint64_t v) {
  // 16 digits and the terminating NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

TEST(FingerprintHasher, MatchesCPythonWhateverTheCuts) {
  // A fixed seed gives the same data and the same cuts on every run.
  std::mt19937 rng(7);
  // CPython answers 0 for the empty object without hashing, so lengths start at 1.
  for (std::size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 200u}) {
    // SipHash consumes 8-byte words, so the lengths lie on and around multiples of 8, where a
    // partly filled last word is easiest to get wrong.
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(rng() & 0xff);
    const std::string want = python_hash(data);
    // Fed in one piece, byte by byte, and in uneven pieces.
    SipHasher whole;
    whole.write(data);
    SipHasher bytes;
    for (char c : data) bytes.write_u8(static_cast<std::uint8_t>(c));
    SipHasher pieces;
    for (std::size_t i = 0; i < len;) {
      // Pieces of 1 to 11 bytes, both shorter and longer than a word; the minimum makes the last
      // one end exactly at `len`.
      const std::size_t n = std::min<std::size_t>(1 + rng() % 11, len - i);
      pieces.write(std::string_view(data).substr(i, n));
      i += n;
    }
    SCOPED_TRACE(len);
    EXPECT_EQ(hex16(whole.finish()), want);
    EXPECT_EQ(hex16(bytes.finish()), want);
    EXPECT_EQ(hex16(pieces.finish()), want);
  }
}

ProfileFile read(std::string_view body) {
  auto p = read_profile_file(body);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a good result. A failed read yields a default profile and the test runs on.
  EXPECT_TRUE(p) << p.error().to_string();
  return p ? *p : ProfileFile{};
}

TEST(ProfileFingerprint, KnownVersions) {
  ProfileFile empty;
  // These literals pin the format: a change to the stream that alters them also alters the
  // versions of existing profiles.
  EXPECT_EQ(profile_fingerprint(empty), "51cb4ff97de12fe5");
  ProfileFile t;
  t.match.expression = "true";
  EXPECT_EQ(profile_fingerprint(t), "582a43fbe081a381");
  t.metrics.poll["uptime"] = std::string("1.3.6.1.2.1.1.3.0");
  EXPECT_EQ(profile_fingerprint(t), "5c191d158bc810e0");
  // Only the OID is set, so this relies on the struct's defaults matching those used for a bare
  // OID.
  MetricSpecDetailed d;
  d.oid = "1.3.6.1.2.1.1.3.0";
  t.metrics.poll["uptime"] = d;
  EXPECT_EQ(profile_fingerprint(t), "5c191d158bc810e0");
  // Name and priority are not part of the version.
  t.profile.name = "other";
  t.profile.priority = 99;
  EXPECT_EQ(profile_fingerprint(t), "5c191d158bc810e0");
}

// The byte stream of a profile written out by hand, item by item, for the oracle.
struct Bytes {
  std::string s;
  Bytes& text(std::string_view t) {
    s += t;
    s += '\xff';
    return *this;
  }
  // Lowest byte first whatever the host's byte order: u(443, 2) appends BB 01.
  Bytes& u(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    return *this;
  }
  Bytes& u64(std::uint64_t v) { return u(v, 8); }
  Bytes& flag(bool b) { return u(b ? 1 : 0, 1); }
};

// The input lists b_cmd before a_tab and column d before c, while the expected stream has them
// sorted. Fields left out of the JSON, and the null key_expression, must appear as zero markers or
// as their defaults.
TEST(ProfileFingerprint, EveryItemOfARichProfileMatchesTheOracle) {
  const auto p = read(R"({"profile":{"name":"rich","priority":3},"match":{"expression":"m"},
    "metrics":{"poll":{
      "b_cmd":{"command":"show x","schedule":{"interval_secs":30},"history_retention_secs":5,"enabled":false},
      "a_tab":{"oid":"1.3","columns":{"d":"2","c":"1"},"schedule":{"months":[1,12],"days_of_month":[],"time":"00:01:02.5"},
               "history_keep_last_success":false,"derive":"delta"}}},
    "traps":{"bindings":{"t":{"variants":[{"trap_oid":"9","varbinds":{"if":"1.1"},"key_expression":"k"},{"trap_oid":"8"}],"ttl_secs":60}}},
    "syslog":{"bindings":{"s":{"variants":[{"pattern":"p","max_severity":3,"key_expression":null}],"history_retention_secs":2}}},
    "service_checks":{"checks":[{"name":"web","protocol":"https","port":443,"expected_status":200,"timeout_ms":10,"enabled":false}],
                      "schedule":{"interval_secs":7}},
    "alerts":[{"name":"r","level":"warning","row_metric":"a_tab","expression":"e","message":"msg",
               "activate_after_seconds":4,"flap_threshold":3}]})");

  Bytes b;
  b.text("m");
  // metrics, in name order, no count
  b.text("a_tab").text("1.3").u64(0);                                // oid, no command
  b.u64(1).u64(2).text("c").text("1").text("d").text("2");           // columns
  // Present, calendar index 0, two months (1 and 12), no days, then 00:01:02.5 as 62 seconds and
  // 500000000 nanoseconds.
  b.u64(1).u64(0).u64(2).u(1, 4).u(12, 4).u64(0).u(62, 4).u(500000000, 4);  // calendar schedule
  b.u64(0).flag(false).flag(true).flag(true).u64(1).u64(1);          // retention, flags, derive delta
  b.text("b_cmd").text("").u64(1).text("show x").u64(0);             // empty oid, command, no columns
  // Present, periodic index 1, 30 seconds; retention 5; both keep flags at their default,
  // disabled; no derive.
  b.u64(1).u64(1).u64(30).u64(1).u64(5).flag(true).flag(true).flag(false).u64(0);
  // trap bindings
  b.text("t").u64(2).text("9").u64(1).text("if").text("1.1").u64(1).text("k");
  // The second variant has no varbinds and no key; then come the binding's own ttl of 60 and its
  // absent retention.
  b.text("8").u64(0).u64(0).u64(1).u64(60).u64(0);
  // syslog bindings
  b.text("s").u64(1).text("p").u64(1).u(3, 1).u64(0).u64(0).u64(0).u64(1).u64(2);
  // service checks
  b.u64(1).text("web").u64(2).u64(0).u(443, 2).u64(0).u64(1).u(200, 2).u64(0).u64(1).u64(10).flag(false);
  // The section's own schedule, periodic with 7 seconds, and no retention.
  b.u64(1).u64(1).u64(7).u64(0);
  // alert rules, no count
  b.text("r").text("warning").u64(1).text("a_tab").u64(0).text("e").u64(0).u64(0).text("msg");
  // No clear delay, activation after 4, no flap window, a threshold of 3 in four bytes, enabled by
  // default.
  b.u64(0).u64(1).u64(4).u64(0).u64(1).u(3, 4).flag(true);

  EXPECT_EQ(profile_fingerprint(p), python_hash(b.s));
}

TEST(ProfileFingerprint, WhatChangesTheVersionAndWhatDoesNot) {
  // Left open on purpose: `v` appends the sections and the closing brace.
  const std::string base = R"({"profile":{"name":"p"},"match":{"expression":"x"},)";
  auto v = [&](std::string_view rest) { return profile_fingerprint(read(base + std::string(rest) + "}")); };
  // Rules and checks are lists, so swapping two entries must give another version.
  const auto two_rules = v(R"("alerts":[{"name":"a","level":"l","expression":"e","message":"m"},{"name":"b","level":"l","expression":"e","message":"m"}])");
  EXPECT_NE(two_rules, v(R"("alerts":[{"name":"b","level":"l","expression":"e","message":"m"},{"name":"a","level":"l","expression":"e","message":"m"}])"));
  EXPECT_NE(v(R"("service_checks":{"checks":[{"name":"a","protocol":"tcp","port":1},{"name":"b","protocol":"tcp","port":1}]})"),
            v(R"("service_checks":{"checks":[{"name":"b","protocol":"tcp","port":1},{"name":"a","protocol":"tcp","port":1}]})"));
  // Metrics and columns are maps, so the order of their JSON keys must not matter.
  EXPECT_EQ(v(R"("metrics":{"poll":{"a":"1","b":{"oid":"2","columns":{"x":"1","y":"2"}}}})"),
            v(R"("metrics":{"poll":{"b":{"columns":{"y":"2","x":"1"},"oid":"2"},"a":"1"}})"));
  const auto none = v(R"("metrics":{"poll":{"a":{"oid":"1"}}})");
  const auto rate = v(R"("metrics":{"poll":{"a":{"oid":"1","derive":"rate"}}})");
  const auto delta = v(R"("metrics":{"poll":{"a":{"oid":"1","derive":"delta"}}})");
  EXPECT_NE(none, rate);
  EXPECT_NE(rate, delta);
  // Both schedules carry the number 60, as an interval and as 00:01 in seconds; the variant index
  // and layout keep them apart.
  EXPECT_NE(v(R"("metrics":{"poll":{"a":{"oid":"1","schedule":{"interval_secs":60}}}})"),
            v(R"("metrics":{"poll":{"a":{"oid":"1","schedule":{"time":"00:01"}}}})"));
  // Always 16 digits, leading zeros kept.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(v(R"("metrics":{"poll":{"m":")" + std::to_string(i) + R"("}})").size(), 16u);
}

TEST(ProfileSetFingerprint, SortedNameVersionPairs) {
  EXPECT_EQ(profile_set_fingerprint({}), "");
  ProfileFile core;
  core.profile.name = "core";
  core.profile_version = "51cb4ff97de12fe5";
  EXPECT_EQ(profile_set_fingerprint(std::vector<ProfileFile>{core}), "core:51cb4ff97de12fe5");
  ProfileFile a = core, ab = core;
  a.profile.name = "a";
  // A name may contain the separator. "a:5..." sorts before "a:b:..." because the digit 5 precedes
  // b in byte order.
  ab.profile.name = "a:b";
  // The priority does not appear in the expected text.
  ab.profile.priority = 7;
  const std::vector<ProfileFile> one{core, ab, a}, two{a, core, ab};
  EXPECT_EQ(profile_set_fingerprint(one), profile_set_fingerprint(two));
  EXPECT_EQ(profile_set_fingerprint(one), "a:51cb4ff97de12fe5,a:b:51cb4ff97de12fe5,core:51cb4ff97de12fe5");
}

}  // namespace fingerprint_test
}  // namespace corvantis::profiles
