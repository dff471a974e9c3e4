/*
 * Runs the checker over real sockets and compares each outcome's verdict and error text with an
 * expected one. Tests build requests with `request`, `run_checks` awaits them one by one on a
 * single new checker, and `expect_outcomes` does both for a table of cases. Peers scripted in the
 * test play the odd servers, while the tests with ordinary servers or a silent address get those
 * through CORVANTIS_REQUIRE_SERVICE. Refused targets have tests of their own, because the table
 * helper demands a latency and a refusal has none.
 */
#include "checks/service_checker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

#include "checks/test_peers.hpp"
#include "testkit/io.hpp"
#include "testkit/services.hpp"

namespace corvantis::checks {
namespace service_checker_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Peer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the checks one after another on one checker, as a chain does.
std::vector<ServiceCheckOutcome> run_checks(const std::vector<ServiceCheckRequest>& requests) {
  // Declared before the checker, so it is destroyed after it: the checker is built on this
  // context's executor and must not outlive it.
  asio::io_context io;
  std::vector<ServiceCheckOutcome> out;
  auto checker = make_service_checker(io.get_executor());
  // The coroutine holds `requests`, `out` and `checker` by reference, so the context has to be run
  // before this function returns.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Awaiting each check before starting the next keeps outcome i beside request i, which
        // `expect_outcomes` relies on.
        for (const auto& r : requests) out.push_back(co_await checker->check(r));
      },
      [](std::exception_ptr e) {
        // Rethrowing from the completion handler sends the exception out through the context's run
        // call; swallowed here, it would show only as a list that is too short.
        if (e) std::rethrow_exception(e);
      });
  testkit::run_io(io);
  return out;
}

ServiceCheckRequest request(ServiceCheckProtocol protocol, std::string target, std::uint16_t port,
                            std::string path = "/") {
  ServiceCheckRequest r;
  r.protocol = protocol;
  r.target = std::move(target);
  r.port = port;
  r.path = std::move(path);
  // Generous, so that a slow build on loaded cores (ThreadSanitizer reads the 16 MiB body at a
  // few MiB a second) still finishes what it was asked to do; a case whose subject is the
  // limit sets its own.
  r.timeout = 30s;
  return r;
}

// Cuts at the last colon, so "[::1]:8080" gives 8080. Without a colon, rfind returns npos, adding
// 1 wraps to 0 and the whole text is read as the port. std::stoi throws when no number is there.
std::uint16_t port_of(const std::string& host_port) {
  return static_cast<std::uint16_t>(std::stoi(host_port.substr(host_port.rfind(':') + 1)));
}

// A loopback port nobody listens on.
std::uint16_t closed_port() {
  Peer gone(testing::silent());
  // The number is read before `gone` is destroyed at the end of the scope, so it outlives the peer
  // that held the port.
  return gone.port();
}

struct Case {
  std::string name;
  ServiceCheckRequest request;
  bool ok;
  std::string error;  // exact; empty when ok
};

// All cases of a table share one checker, so a case may meet connections its HTTP client kept from
// an earlier one.
void expect_outcomes(const std::vector<Case>& cases) {
  std::vector<ServiceCheckRequest> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  const auto outcomes = run_checks(requests);
  // Has to be an ASSERT: it leaves the function on a mismatch, before the loop can index past the
  // shorter list.
  ASSERT_EQ(outcomes.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(outcomes[i].ok, cases[i].ok);
    // An absent error and an empty one compare equal here, which lets successful cases write ""
    // for the error.
    EXPECT_EQ(outcomes[i].error.value_or(""), cases[i].error);
    // Holds for failures too: a refused connection or a timeout still has a time to its verdict.
    EXPECT_TRUE(outcomes[i].latency_ms.has_value());
  }
}

TEST(ServiceChecker, TcpAndSshAgainstRealServers) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_HTTP", http);
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SSHD", sshd);
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_PING_SILENT", silent_ip);
  using P = ServiceCheckProtocol;
  // For cases that are meant to end by timeout; with the default of `request` each would take 30
  // seconds.
  auto quick = [](ServiceCheckRequest r) {
    r.timeout = 300ms;
    return r;
  };
  const auto closed = closed_port();
  // TCP has one text for a timeout, while SSH tells its two phases apart. The web server accepts
  // the connection but sends nothing until it is asked, so that case runs out in the banner phase;
  // the silent address never gets past connecting.
  expect_outcomes({
      {"tcp to a listening port", request(P::Tcp, "127.0.0.1", port_of(http)), true, ""},
      {"tcp to a closed port", request(P::Tcp, "127.0.0.1", closed), false, "Connection refused"},
      {"tcp to a silent address", quick(request(P::Tcp, silent_ip, 80)), false, "timed out"},
      {"ssh to sshd", request(P::Ssh, "127.0.0.1", port_of(sshd)), true, ""},
      {"ssh to a web server", quick(request(P::Ssh, "127.0.0.1", port_of(http))), false, "timed out waiting for the SSH banner"},
      {"ssh to a closed port", request(P::Ssh, "127.0.0.1", closed), false, "Connection refused"},
      {"ssh to a silent address", quick(request(P::Ssh, silent_ip, 22)), false, "timed out connecting"},
  });
}

TEST(ServiceChecker, SshBannerFromHostilePeers) {
  using P = ServiceCheckProtocol;
  Peer http_line(testing::http_greeting());
  Peer closes(testing::accept_and_close());
  Peer mute(testing::silent());
  // One byte short of the "SSH-" prefix. As something did arrive, the expected text is the one for
  // a missing banner and not the one for a connection closed before it.
  Peer short_banner(testing::says("SSH"));
  // Only the prefix decides, so the length of the rest of the line must not matter.
  Peer long_line(testing::says("SSH-2.0-OpenSSH_9.2 and a very long greeting line\r\n"));
  Peer lower(testing::says("ssh-2.0-x\r\n"));
  // Used just for the mute peer, whose check can end only by its limit; the other peers are
  // answered for well inside 30 seconds.
  auto with_timeout = [](ServiceCheckRequest r, std::chrono::milliseconds t) {
    r.timeout = t;
    return r;
  };
  expect_outcomes({
      {"an HTTP status line", request(P::Ssh, "127.0.0.1", http_line.port()), false, std::string(texts::kNoBanner)},
      {"accept and close", request(P::Ssh, "127.0.0.1", closes.port()), false,
       "connection closed before sending a banner"},
      {"never speaks", with_timeout(request(P::Ssh, "127.0.0.1", mute.port()), 300ms), false,
       "timed out waiting for the SSH banner"},
      {"three bytes", request(P::Ssh, "127.0.0.1", short_banner.port()), false, std::string(texts::kNoBanner)},
      {"a long greeting", request(P::Ssh, "127.0.0.1", long_line.port()), true, ""},
      {"lower case", request(P::Ssh, "127.0.0.1", lower.port()), false, std::string(texts::kNoBanner)},
  });
}

TEST(ServiceChecker, HttpAndHttpsAgainstNginx) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_HTTP", http);
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_HTTPS", https);
  using P = ServiceCheckProtocol;
  const auto hp = port_of(http);
  const auto sp = port_of(https);
  auto web = [&](std::string path) { return request(P::Http, "127.0.0.1", hp, std::move(path)); };
  auto tls = [&](std::string path) { return request(P::Https, "127.0.0.1", sp, std::move(path)); };
  auto expect = [](ServiceCheckRequest r, std::uint16_t status) {
    r.expected_status = status;
    return r;
  };
  auto containing = [](ServiceCheckRequest r, std::string text) {
    r.body_contains = std::move(text);
    return r;
  };
  // With no expected status, 200 and 204 pass while 302, 404 and 500 fail; with one, only that
  // number passes. The status judged is that of the last response: "/moved" is expected to give
  // 301 but fails with 200, as the redirect was followed first. Status comes before body, so a 404
  // page that contains the text still fails by its status. A body is read only when a text is
  // wanted, which is why "/large" passes without one and hits the cap of 16777216 bytes (16 MiB)
  // with one.
  expect_outcomes({
      {"root", web("/"), true, ""},
      {"a path without its slash", containing(web("ok"), "ok page"), true, ""},
      {"204 counts as success", web("/empty"), true, ""},
      {"404", web("/missing"), false, "unexpected status 404 Not Found"},
      {"500", web("/broken"), false, "unexpected status 500 Internal Server Error"},
      {"the expected status only", expect(web("/empty"), 200), false, "unexpected status 204 No Content"},
      {"a same-address 301 is followed", expect(web("/moved"), 301), false, "unexpected status 200 OK"},
      {"an absolute same-address 301", containing(web("/moved-abs"), "ok page"), true, ""},
      {"to https on the same address", containing(web("/to-https"), "ok page"), true, ""},
      {"a redirect elsewhere is the answer", web("/away"), false, "unexpected status 302 Found"},
      {"a redirect elsewhere may be expected", expect(web("/away"), 302), true, ""},
      {"a redirect loop", web("/loop"), false, "Maximum (10) redirects followed"},
      {"self-signed https", containing(tls("/ok"), "ok page"), true, ""},
      {"https redirect", containing(tls("/moved-abs"), "ok page"), true, ""},
      {"text missing", containing(web("/ok"), "absent"), false, "response body did not contain the expected substring"},
      {"empty text is always found", containing(web("/empty"), ""), true, ""},
      {"status error before body error", containing(web("/missing"), "absent"), false, "unexpected status 404 Not Found"},
      {"status error even when found", containing(web("/missing"), "nginx"), false, "unexpected status 404 Not Found"},
      {"invalid UTF-8 is replaced", containing(web("/latin1"), "caf\xEF\xBF\xBD needle"), true, ""},
      {"a large body is not downloaded without a text", web("/large"), true, ""},
      {"a large body stops at the cap", containing(web("/large"), "needle"), false,
       "reading response body: response body exceeds 16777216 bytes"},
  });
}

TEST(ServiceChecker, RefusesTargetsThatAreNotLiteralAddresses) {
  using P = ServiceCheckProtocol;
  // The spaces show that nothing is trimmed, 256 is above the largest octet, and the name and the
  // empty text do not parse as addresses at all.
  for (std::string target : {"localhost", " 127.0.0.1", "127.0.0.1 ", "10.0.0.256", ""}) {
    SCOPED_TRACE(target);
    // The refusal comes before any work that depends on the protocol, so all four must give the
    // same outcome.
    for (auto protocol : {P::Tcp, P::Http, P::Https, P::Ssh}) {
      const auto outcomes = run_checks({request(protocol, target, 80)});
      ASSERT_EQ(outcomes.size(), 1u);
      EXPECT_FALSE(outcomes[0].ok);
      // No latency, as opposed to 0, is what marks a target that was refused before work began.
      EXPECT_EQ(outcomes[0].latency_ms, std::nullopt);
      EXPECT_EQ(outcomes[0].error, "service-check target must be a literal IP address");
    }
  }
}

// Whoever asks (a chain, the operator's test, service discovery), an address no device can
// have is refused before any connection, naming it.
TEST(ServiceChecker, RefusesAddressesNoDeviceCanHave) {
  using P = ServiceCheckProtocol;
  // The last target is an IPv4 address mapped into IPv6: it has to be judged by the link-local
  // address inside it, since the IPv6 form alone belongs to none of the refused ranges.
  for (std::string target : {"169.254.169.254", "0.0.0.0", "255.255.255.255", "::", "ff02::1", "fe80::1",
                             "::ffff:169.254.169.254"}) {
    SCOPED_TRACE(target);
    for (auto protocol : {P::Tcp, P::Http, P::Https, P::Ssh}) {
      const auto outcomes = run_checks({request(protocol, target, 80)});
      ASSERT_EQ(outcomes.size(), 1u);
      EXPECT_FALSE(outcomes[0].ok);
      EXPECT_EQ(outcomes[0].latency_ms, std::nullopt);
      // The address in the text must equal the target as written here, so the mapped one has to
      // keep its dotted form.
      EXPECT_EQ(outcomes[0].error,
                "service-check target must not be an unspecified, link-local, multicast, reserved or broadcast "
                "address (" + target + ")");
    }
  }
}

TEST(ServiceChecker, HttpRequestShape) {
  // IPv6 host in brackets, the path's slash added, GET without User-Agent or body.
  Peer v6(testing::recording_http(), true);
  // The path is given without its slash on purpose; the request line below must show "/status".
  auto r = request(ServiceCheckProtocol::Http, "::1", v6.port(), "status");
  const auto outcomes = run_checks({r});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].ok) << outcomes[0].error.value_or("");
  const auto seen = v6.recorded();
  // Exactly one request per check: no probe beforehand and no repeat.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0], StartsWith("GET /status HTTP/1.1\r\n"));
  EXPECT_THAT(seen[0], HasSubstr("\r\nHost: [::1]:" + std::to_string(v6.port()) + "\r\n"));
  EXPECT_THAT(seen[0], ::testing::Not(HasSubstr("User-Agent")));
  EXPECT_THAT(seen[0], ::testing::Not(HasSubstr("Content-Length")));
}

TEST(ServiceChecker, StalledBodyCountsOnlyWhenTheTextIsWanted) {
  using P = ServiceCheckProtocol;
  // Promises 100 bytes but delivers 3, so the headers are complete while the body never is.
  Peer stall(testing::http_then_stall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"));
  auto r = request(P::Http, "127.0.0.1", stall.port());
  r.timeout = 400ms;
  auto wanting = r;
  // The text is among the bytes that do arrive, yet the check must fail: the body has to be
  // complete before it is searched.
  wanting.body_contains = "abc";
  const auto outcomes = run_checks({r, wanting});
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(outcomes[0].ok) << outcomes[0].error.value_or("");
  EXPECT_FALSE(outcomes[1].ok);
  // Only the prefix is compared, as the cause that follows it is not this test's subject.
  EXPECT_THAT(outcomes[1].error.value_or(""), StartsWith("reading response body: "));
  // The verdict can come only once the whole limit of 400 ms has passed, and the latency has to
  // include that wait.
  EXPECT_GE(outcomes[1].latency_ms.value_or(0), 400u);
}

}  // namespace service_checker_test
}  // namespace corvantis::checks
