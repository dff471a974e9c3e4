/*
 * Table-driven tests of the address rules, from the bare classification up to the delivery check.
 * The first table fixes which addresses are forbidden; the next two cover the save-time messages
 * and the serialised URL that a delivery sends to. The last one runs the delivery coroutine on its
 * own io_context with a fake resolver, and checks the result as well as how often a name was
 * looked up.
 */
#include "notify/address_guard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/error.hpp"

namespace corvantis::notify {
namespace address_guard_test {

namespace asio = boost::asio;

// make_address throws on text that is not an address, so a typing error in a table ends the test
// instead of passing unnoticed.
IpAddress ip(const char* text) { return asio::ip::make_address(text); }

TEST(AddressGuard, OneTableForEveryForm) {
  struct Case {
    const char* address;
    bool forbidden;
  };
  const std::vector<Case> cases{
      // IPv4 ranges and their edges.
      {"0.0.0.0", true}, {"0.1.2.3", true}, {"1.0.0.0", false},
      {"9.255.255.255", false}, {"10.0.0.0", true}, {"10.255.255.255", true}, {"11.0.0.0", false},
      {"100.63.255.255", false}, {"100.64.0.1", true}, {"100.127.255.255", true}, {"100.128.0.1", false},
      {"126.255.255.255", false}, {"127.0.0.1", true}, {"127.255.255.254", true},
      {"169.253.255.255", false}, {"169.254.169.254", true}, {"169.255.0.0", false},
      {"172.15.255.255", false}, {"172.16.0.1", true}, {"172.31.255.255", true}, {"172.32.0.0", false},
      {"192.167.255.255", false}, {"192.168.1.10", true}, {"192.169.0.0", false},
      {"198.17.255.255", false}, {"198.18.0.1", true}, {"198.19.255.255", true}, {"198.20.0.0", false},
      {"198.51.100.1", false}, {"192.0.2.10", false}, {"203.0.113.7", false}, {"8.8.8.8", false},
      {"223.255.255.255", false}, {"224.0.0.1", true}, {"239.255.255.255", true},
      {"240.0.0.1", true}, {"255.255.255.255", true},
      // IPv6 ranges.
      {"::", true}, {"::1", true}, {"::2", true} /* compatible 0.0.0.2 */, {"fc00::1", true},
      {"fd00::1", true}, {"fbff::1", false}, {"fe80::1", true}, {"febf::1", true}, {"fec0::1", false},
      {"ff02::1", true}, {"2001:db8::1", false}, {"2606:4700::1111", false},
      // IPv6 forms carrying an IPv4 address, judged by it.
      {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", true}, {"::ffff:192.168.1.1", true},
      {"::ffff:8.8.8.8", false}, {"::127.0.0.1", true}, {"::8.8.8.8", false},
      {"64:ff9b::a9fe:a9fe", true}, {"64:ff9b::808:808", false}, {"64:ff9b:1::a00:1", false},
      {"2002:7f00:1::", true}, {"2002:c0a8:0101::1", true}, {"2002:0808:0808::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_forbidden_address(ip(c.address)), c.forbidden) << c.address;
}

TEST(WebhookTargetSave, RefusalsAndPasses) {
  struct Case {
    const char* target;
    const char* refusal;  // nullptr: passes
  };
  const char* kPrivate = "webhook target must not point at a private, loopback, or link-local address (";
  const std::vector<Case> cases{
      {"https://hooks.example.org/x", nullptr},
      {"http://192.0.2.10:8080/hook?a=1", nullptr},
      {"https://internal.corp/x", nullptr},  // names are not resolved when saving
      {"https://foo.localhost/x", nullptr},
      {"https://localhost.example/x", nullptr},
      {"https://user:pw@hooks.example.org/", nullptr},  // credentials are the delivery's to refuse
      {"http://100.128.0.1/", nullptr},
      {"ftp://hooks.example.org/", "webhook target must use http or https, not 'ftp'"},
      {"javascript:alert(1)", "webhook target must use http or https, not 'javascript'"},
      {"HTTPS://hooks.example.org/", nullptr},
      {"hooks.example.org/x", "webhook target must be a valid URL: relative URL without a base"},
      {"", "webhook target must be a valid URL: relative URL without a base"},
      {"http://", "webhook target must be a valid URL: empty host"},
      {"http://user@/x", "webhook target must be a valid URL: empty host"},
      {"http://host:99999/", "webhook target must be a valid URL: invalid port number"},
      {"http://host:8a/", "webhook target must be a valid URL: invalid port number"},
      {"http://[::1/", "webhook target must be a valid URL: invalid IPv6 address"},
      {"http://[fe80::1::2]/", "webhook target must be a valid URL: invalid IPv6 address"},
      {"http://256.0.0.1/", "webhook target must be a valid URL: invalid IPv4 address"},
      {"http://1.2.3.4.5/", "webhook target must be a valid URL: invalid IPv4 address"},
      {"http://ho<st/", "webhook target must be a valid URL: invalid domain character"},
      {"http://ho%25st/", "webhook target must be a valid URL: invalid domain character"},
      {"http://LOCALHOST./x", "webhook target must not point at localhost"},
      {"http://localhost:8080", "webhook target must not point at localhost"},
      {"http://localhost..", "webhook target must not point at localhost"},
      {"http://127.0.0.1/", "127.0.0.1)"},
      {"http://127.1/", "127.0.0.1)"},
      {"http://2130706433/", "127.0.0.1)"},
      {"http://0x7f.1/", "127.0.0.1)"},
      {"http://0177.0.0.1/", "127.0.0.1)"},
      {"http://%31%32%37.0.0.1/", "127.0.0.1)"},
      {"http://127.0.0.1./", "127.0.0.1)"},
      {"http://10.1.2.3/", "10.1.2.3)"},
      {"http://100.64.0.1/", "100.64.0.1)"},
      {"http://169.254.169.254/latest", "169.254.169.254)"},
      {"http://0.0.0.0/", "0.0.0.0)"},
      {"http://0.1.2.3/", "0.1.2.3)"},
      {"http://255.255.255.255/", "255.255.255.255)"},
      {"http://[::1]/", "::1)"},
      {"http://[fe80::1]/", "fe80::1)"},
      {"http://[::ffff:192.168.1.1]/", "::ffff:192.168.1.1)"},
      {"http://[::ffff:10.0.0.1]/", "::ffff:10.0.0.1)"},
      {"http://[64:ff9b::7f00:1]/", "64:ff9b::7f00:1)"},
      {"http://[2002:a00:1::]/", "2002:a00:1::)"},
      {"https://[2001:db8::1]:8443/", nullptr},
      {"https://b\xC3\xBC" "cher.example/", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_webhook_target(c.target);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.target << ": " << (r ? "" : r.error());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.target;
    // A refusal that ends in ")" and does not start with "webhook" is a shortened one and gets the
    // prefix; the others are compared as they stand. A new full message ending in ")" must
    // therefore still start with "webhook".
    const std::string want = std::string(c.refusal).ends_with(")") && !std::string(c.refusal).starts_with("webhook")
                                 ? kPrivate + std::string(c.refusal)
                                 : std::string(c.refusal);
    EXPECT_EQ(r.error(), want) << c.target;
  }
}

// The delivery check returns serialize() as the URL to send to, so the host in that text has to be
// the one that was judged, in its normal form.
TEST(WebUrlParse, SerialisesTheJudgedHost) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The rows cover a shortened IPv4 address, a dropped default port and fragment, resolved dot
  // segments, lower-casing, Punycode, and backslashes read as slashes. The literal is split after
  // \xBC because the "c" of "cher" is a hex digit and would otherwise be taken into the escape.
  const std::vector<Case> cases{
      {"http://127.1:80/a/../b?q=1#frag", "http://127.0.0.1/b?q=1"},
      {"HTTPS://Hooks.Example.ORG:443", "https://hooks.example.org/"},
      {"https://b\xC3\xBC" "cher.example/x y", "https://xn--bcher-kva.example/x%20y"},
      {"http:\\\\host\\p\\q", "http://host/p/q"},
      {"http://[0:0::1]:8080/", "http://[::1]:8080/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
  };
  for (const auto& c : cases) {
    auto u = bootstrap::WebUrl::parse(c.in);
    // u.error() is evaluated only when the assertion fails, so streaming it is valid even though a
    // successful result holds no error.
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error();
    EXPECT_EQ(u->serialize(), c.out) << c.in;
  }
}

// The delivery-time check with a resolver that answers from a table and counts its calls.
struct DeliveryCheck {
  std::map<std::string, std::vector<IpAddress>> names;
  int calls = 0;
  // The lambda captures this, so the DeliveryCheck must outlive every resolver it hands out and
  // every lookup still running.
  Resolver resolver() {
    return [this](std::string host, std::uint16_t) -> asio::awaitable<std::vector<IpAddress>> {
      ++calls;
      auto it = names.find(host);
      // Stands for a failed lookup. A name listed with an empty vector is a different case: the
      // lookup succeeds but yields no address.
      if (it == names.end()) throw Error("no such host");
      co_return it->second;
    };
  }
  // The checked target, or the error's message.
  std::variant<CheckedTarget, std::string> run(const std::string& target) {
    asio::io_context io;
    std::variant<CheckedTarget, std::string> out;
    // Held in a local because check_webhook_target takes the resolver by reference and the
    // coroutine may suspend while using it.
    auto r = resolver();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          try {
            out = co_await check_webhook_target(target, r);
          } catch (const Error& e) {
            out = e.message();
          }
        },
        asio::detached);
    // Blocks until the coroutine has finished, which keeps its references to target, r and out
    // valid. After that out holds either the target or the message.
    io.run();
    return out;
  }
};

TEST(WebhookTargetDelivery, ChecksInOrderAndPinsTheFirstAllowedAddress) {
  DeliveryCheck check;
  check.names["mixed.example"] = {ip("192.168.1.10"), ip("203.0.113.7"), ip("198.51.100.9")};
  check.names["internal.example"] = {ip("10.1.2.3"), ip("fd00::1")};
  check.names["loop.example"] = {ip("127.0.0.1")};
  // The second answer is expected back as plain 198.51.100.1. A mapped address left as IPv6 would
  // not compare equal to it.
  check.names["mapped.example"] = {ip("::ffff:127.0.0.1"), ip("::ffff:198.51.100.1")};
  check.names["empty.example"] = {};

  struct Case {
    const char* target;
    const char* error;  // nullptr: passes
    const char* address = "";
    const char* url = "";
    int resolves = 0;
  };
  const char* kInternal = "webhook target resolves only to internal, loopback, link-local, or metadata addresses";
  // The resolves column shows where a check stops. IP literals are judged without a lookup, and
  // refusals for syntax, scheme or credentials come before it, so all of these expect 0; names
  // that reach the resolver expect exactly 1. The "no such host" row shows that the resolver's own
  // error passes through unchanged.
  const std::vector<Case> cases{
      {"https://mixed.example/hook", nullptr, "203.0.113.7", "https://mixed.example/hook", 1},
      {"http://mapped.example:8080/", nullptr, "198.51.100.1", "http://mapped.example:8080/", 1},
      {"http://198.51.100.1/x", nullptr, "198.51.100.1", "http://198.51.100.1/x", 0},
      {"http://internal.example/", kInternal, "", "", 1},
      {"http://loop.example/", kInternal, "", "", 1},
      {"http://127.0.0.1/", kInternal, "", "", 0},
      {"http://127.1/", kInternal, "", "", 0},
      {"http://[::1]:9000/", kInternal, "", "", 0},
      {"http://empty.example/", "webhook target did not resolve", "", "", 1},
      {"http://unknown.example/", "no such host", "", "", 1},
      {"not a url", "webhook target is not a valid URL", "", "", 0},
      {"ftp://mixed.example/", "webhook target must use http or https", "", "", 0},
      {"https://u:p@mixed.example/", "webhook target must not contain URL credentials", "", "", 0},
      {"https://u@mixed.example/", "webhook target must not contain URL credentials", "", "", 0},
      {"mailto:ops@example.org", "webhook target must use http or https", "", "", 0},
  };
  for (const auto& c : cases) {
    // The same DeliveryCheck serves all rows, so the count has to start again for each.
    check.calls = 0;
    auto r = check.run(c.target);
    EXPECT_EQ(check.calls, c.resolves) << c.target;
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.target;
      EXPECT_EQ(std::get<std::string>(r), c.error) << c.target;
      continue;
    }
    // std::get would throw if r held a CheckedTarget, but the message is built only when the
    // assertion fails, and then r holds the string.
    ASSERT_TRUE(std::holds_alternative<CheckedTarget>(r)) << c.target << ": " << std::get<std::string>(r);
    EXPECT_EQ(std::get<CheckedTarget>(r).address, ip(c.address)) << c.target;
    EXPECT_EQ(std::get<CheckedTarget>(r).url, c.url) << c.target;
  }
}

}  // namespace address_guard_test
}  // namespace corvantis::notify
