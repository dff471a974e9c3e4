// A small flood through the running agent: traps of every kind and syslog lines at ten times
// the per-source limit from many sources, mixed with malformed datagrams. The listeners keep
// running, the API answers meanwhile, and afterwards an inform is answered and a marker trap
// and a marker line become binding rows. (The full-size flood with its figures is the
// soak_flood_bench benchmark.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "scenario.hpp"

namespace corvantis::soak {
namespace flood_test {

TEST(Flood, ListenersSurviveAFloodAndStillIngest) {
  const auto dir = std::filesystem::temp_directory_path() / ("soak-flood-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto a = start_ingest_agent(dir);
  ASSERT_TRUE(a.agent && !a.token.empty() && a.device_id.size() == 36) << a.setup;
  const auto datagrams = flood_datagrams((dir / "snmp").string());

  // Ten times the per-source limit of 20 a second, from 50 sources, for three seconds.
  std::atomic<bool> stop{false};
  std::uint64_t traps = 0, lines = 0;
  std::thread trap_flood([&] {
    traps = flood(a.trap_port, datagrams.traps, 50, 200, std::chrono::seconds(3), &stop);
  });
  std::thread syslog_flood([&] {
    lines = flood(a.syslog_port, datagrams.syslog, 50, 200, std::chrono::seconds(3), &stop);
  });
  // The API answers while the flood goes on.
  int answered = 0;
  for (int i = 0; i < 5; ++i) {
    if (a.agent->request("GET", "/api/auth/me", a.token, "").find("HTTP/1.1 200") == 0) ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  trap_flood.join();
  syslog_flood.join();
  EXPECT_GT(traps, 0u);
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(answered, 5);
  ASSERT_FALSE(a.agent->exited()) << a.agent->err();

  EXPECT_EQ(a.send_inform(41), 0) << "inform after the flood not answered";
  EXPECT_EQ(a.send_marker_trap(42), 0);
  EXPECT_EQ(a.send_marker_line(43), 0);
  EXPECT_TRUE(a.agent->wait_until([&] { return a.has_row("41") && a.has_row("42") && a.has_row("43"); }))
      << a.device() << a.agent->out();
  EXPECT_FALSE(a.agent->exited());
  a.agent.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace flood_test
}  // namespace corvantis::soak
