/*
 * Checks how addresses and allow-list entries are read from text and matched against a sender.
 * Most tests walk tables of inputs and expected results, and the ip helper turns the sender texts
 * into addresses. The containment test also relies on the replaced global operator new, which
 * bumps a counter that is compared before and after each match, so a hidden allocation fails the
 * test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "bootstrap/config.hpp"
#include "bootstrap/ip.hpp"
#include "core/error.hpp"

// The replacement below pairs malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts this thread's allocations, to show the per-datagram test allocates nothing. The
// address sanitizer brings its own allocator, so sanitized builds do not count.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCountingAllocations = false;
namespace {
// Stays 0 here because nothing increments it; the before and after comparisons still compile and
// simply compare equal.
std::size_t g_allocations = 0;
}
#else
constexpr bool kCountingAllocations = true;
namespace {
thread_local std::size_t g_allocations = 0;
}
void* operator new(std::size_t n) {
  ++g_allocations;
  // malloc(0) may return null, which would be taken for exhaustion, so a request for zero bytes
  // asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace corvantis::bootstrap {
namespace ip_test {

// Throws on bad text, so a typo in a test table fails the test instead of dereferencing an empty
// optional.
IpAddr ip(std::string_view text) {
  auto a = parse_ip_addr(text);
  if (!a) throw std::runtime_error("bad test address " + std::string(text));
  return *a;
}

TEST(IpAddr, ParsesStrictForms) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1"},       {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"010.0.0.1", nullptr},         {"10.0.0.256", nullptr},   {"10.0.0", nullptr},
      {"10.0.0.1.", nullptr},         {" 10.0.0.1", nullptr},    {"10.0.0.1 ", nullptr},
      {"1.2.3.4:80", nullptr},        {"host", nullptr},         {"", nullptr},
      {"::", "::"},                   {"::1", "::1"},            {"FE80::1", "fe80::1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"}, {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"}, {"64:ff9b::10.0.0.1", "64:ff9b::a00:1"},
      {"1:2:3:4:5:6:7:8:9", nullptr}, {"1::2::3", nullptr},      {":1::", nullptr},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"}, {"1:2:3:4:5:6:7:8::", nullptr},
      {"12345::", nullptr},           {"fe80::1%eth0", nullptr}, {"[::1]", nullptr},
      {"::1.2.3.04", nullptr},        {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
  };
  for (const auto& c : cases) {
    const auto a = parse_ip_addr(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(a) << c.text;
    } else {
      ASSERT_TRUE(a) << c.text;
      EXPECT_EQ(to_string(*a), c.canonical) << c.text;
    }
  }
}

TEST(AllowList, EntryParsing) {
  for (const char* good : {"10.0.0.5", "10.0.0.0/24", "10.0.0.5/24", "0.0.0.0/0", "::1",
                           "fe80::/10", "::/0", "10.0.0.0/32", "::1/128"})
    EXPECT_TRUE(parse_allowed_source(good)) << good;
  // 33 and 129 are each one past the longest prefix of their family.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.256", "host.example", " 10.0.0.5",
                          "10.0.0.5 ", "10.0.0.0/", "10.0.0.0/x", "/24", "10.0.0.0/24/1",
                          "10.0.0.0/-1", ""})
    EXPECT_FALSE(parse_allowed_source(bad)) << bad;
  const auto net = parse_allowed_source("10.0.0.5/24");
  EXPECT_EQ(to_string(net->addr), "10.0.0.5");  // host bits kept as written
  EXPECT_EQ(net->prefix, 24);
  EXPECT_EQ(parse_allowed_source("::1")->prefix, 128);
}

TEST(AllowList, ParseReportsTheFirstBadEntry) {
  SyslogConfig s;
  // Two entries are bad, so the expected message also proves that reading stops at the first of
  // them.
  s.allowed_sources = {"10.0.0.1", "10.0.0.1", "bad one", "worse"};
  try {
    (void)s.parse_allowed_sources();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "'bad one' is not a valid IP address or CIDR network (e.g. \"10.0.0.5\" or "
              "\"10.0.0.0/24\")");
  }
  // Cuts the list back to its two equal, valid entries.
  s.allowed_sources.resize(2);
  EXPECT_EQ(s.parse_allowed_sources().size(), 2u);  // duplicates kept
}

TEST(AllowList, Containment) {
  struct Case {
    std::vector<std::string> entries;
    const char* sender;
    bool allowed;
  };
  const Case cases[] = {
      {{}, "192.0.2.1", true},
      {{}, "::1", true},
      {{"10.0.0.5"}, "10.0.0.5", true},
      {{"10.0.0.5"}, "10.0.0.6", false},
      {{"10.0.0.5/24"}, "10.0.0.0", true},
      {{"10.0.0.5/24"}, "10.0.0.255", true},
      {{"10.0.0.5/24"}, "10.0.1.0", false},
      {{"10.0.0.5/24"}, "9.255.255.255", false},
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"0.0.0.0/0"}, "2001:db8::1", false},
      {{"::/0"}, "2001:db8::1", true},
      {{"::/0"}, "203.0.113.9", false},
      {{"fe80::/10"}, "febf:ffff::1", true},
      {{"fe80::/10"}, "fec0::1", false},
      {{"10.0.0.0/31"}, "10.0.0.1", true},
      {{"10.0.0.0/31"}, "10.0.0.2", false},
      {{"192.0.2.1", "10.0.0.0/8"}, "10.200.0.1", true},
      // A dual-stack socket reports IPv4 senders in mapped form; they match IPv4 networks and
      // the IPv6 networks that hold the mapped address.
      {{"10.0.0.0/8"}, "::ffff:10.1.2.3", true},
      {{"10.0.0.0/8"}, "::ffff:11.1.2.3", false},
      {{"::ffff:0:0/96"}, "::ffff:10.1.2.3", true},
      {{"::ffff:0:0/96"}, "10.1.2.3", false},
      {{"10.0.0.0/8"}, "::10.1.2.3", false},
  };
  {
    // Without this probe, a replacement that never took effect would leave the counter still and
    // let every comparison below pass.
    const std::size_t before = g_allocations;
    const auto probe = std::make_unique<int>(1);
    if (kCountingAllocations) {
      ASSERT_GT(g_allocations, before) << "the allocation counter is not in effect";
    }
  }
  for (const auto& c : cases) {
    const auto list = parse_allowed_sources(c.entries);
    const IpAddr sender = ip(c.sender);
    // Taken after the list and the sender are built, since filling the vector allocates and would
    // be counted.
    const std::size_t before = g_allocations;
    const bool allowed = is_source_allowed(list, sender);
    EXPECT_EQ(g_allocations, before) << "allocated while testing " << c.sender;
    // front() on an empty vector is undefined, so the rows without entries print a placeholder.
    EXPECT_EQ(allowed, c.allowed)
        << c.sender << " against " << (c.entries.empty() ? "(empty)" : c.entries.front());
  }
}

}  // namespace ip_test
}  // namespace corvantis::bootstrap
