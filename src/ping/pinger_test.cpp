// Runs inside the test harness's network namespace, where unprivileged ICMP sockets are
// allowed, 127.0.0.0/8 answers and 10.77.0.2 (on a dummy link) never does.
#include "ping/pinger.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "logging/capture.hpp"
#include "testkit/services.hpp"

namespace corvantis::ping {
namespace pinger_test {

namespace asio = boost::asio;
using std::chrono::milliseconds;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  io.restart();
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  // The pinger's receiver keeps the context busy for good: run only until the task is done.
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return f.get();
}

// Both kinds of socket the pinger may end up with: the unprivileged datagram socket and the
// raw one it falls back to (the tests run as root inside the harness's namespace).
class IcmpPingerTest : public ::testing::TestWithParam<IcmpSocket> {};

TEST_P(IcmpPingerTest, AnsweringSilentAndInvalidAddresses) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_PING_SILENT", silent);
  asio::io_context io;
  auto pinger = IcmpPinger::open(io.get_executor(), GetParam());
  ASSERT_EQ(pinger->socket_kind(), GetParam());
  struct Case {
    std::string ip;
    std::uint32_t retries;
    PingOutcome expected;
    std::size_t attempt_failed_events;
    std::size_t invalid_events;
  };
  const Case cases[] = {
      {"127.0.0.1", 0, {true, 0.0}, 0, 0},
      {"127.0.0.1", 1, {true, 0.0}, 0, 0},
      {silent, 0, {false, 100.0}, 0, 0},
      {silent, 2, {false, 100.0}, 2, 0},
      {"::1", 1, {false, 100.0}, 1, 0},
      {"10.0.0.256", 1, {false, 100.0}, 0, 1},
      {"localhost", 0, {false, 100.0}, 0, 1},
      {"", 0, {false, 100.0}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " retries " + std::to_string(c.retries));
    logging::Capture capture;
    // Waiting out the limit is the subject only for the silent address; an answer must
    // never be lost to a short limit on a loaded machine.
    const milliseconds limit = c.ip == silent ? milliseconds(200) : milliseconds(5000);
    EXPECT_EQ(run(io, pinger->ping(c.ip, limit, c.retries)), c.expected);
    auto failed = capture.find("IcmpPinger: attempt failed, continuing");
    ASSERT_EQ(failed.size(), c.attempt_failed_events);
    for (std::size_t i = 0; i < failed.size(); ++i) {
      EXPECT_EQ(failed[i].target, "corvantis_ping::client");
      EXPECT_EQ(failed[i].field("ip"), c.ip);
      EXPECT_EQ(failed[i].field("attempt"), std::to_string(i));
      EXPECT_EQ(failed[i].field("retries"), std::to_string(c.retries));
    }
    auto invalid = capture.find("IcmpPinger: not a valid IP address");
    ASSERT_EQ(invalid.size(), c.invalid_events);
    if (!invalid.empty()) {
      EXPECT_EQ(invalid[0].field("ip"), c.ip);
    }
  }
}

TEST_P(IcmpPingerTest, ConcurrentPingsEachGetTheirOwnReply) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_PING_SILENT", silent);
  asio::io_context io;
  auto pinger = IcmpPinger::open(io.get_executor(), GetParam());
  // Overlapping pings of the same address as well as of different ones, on one socket.
  const std::vector<std::string> targets{"127.0.0.1", "127.0.0.1", "127.0.0.2", silent, "127.0.0.3",
                                         "127.0.0.1", silent};
  std::vector<std::future<PingOutcome>> futures;
  for (const auto& t : targets) {
    const milliseconds limit = t == silent ? milliseconds(300) : milliseconds(5000);
    futures.push_back(asio::co_spawn(io, pinger->ping(t, limit, 2), asio::use_future));
  }
  for (auto& f : futures) {
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const bool silent_target = targets[i] == silent;
    EXPECT_EQ(futures[i].get(), (PingOutcome{!silent_target, silent_target ? 100.0 : 0.0})) << targets[i];
  }
}

TEST(IcmpPinger, CreateTakesTheDatagramSocketWhereTheKernelAllowsIt) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_PING_SILENT", silent);
  asio::io_context io;
  logging::Capture capture;
  EXPECT_EQ(IcmpPinger::create(io.get_executor())->socket_kind(), IcmpSocket::Datagram);
  EXPECT_TRUE(capture.events().empty());
}

INSTANTIATE_TEST_SUITE_P(Sockets, IcmpPingerTest, ::testing::Values(IcmpSocket::Datagram, IcmpSocket::Raw),
                         [](const auto& info) { return info.param == IcmpSocket::Raw ? "Raw" : "Datagram"; });

}  // namespace pinger_test
}  // namespace corvantis::ping
