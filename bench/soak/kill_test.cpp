// One kill -9 round through the running agent with 100 simulated devices: after the kill the
// SQLite file passes its integrity check, the agent starts again on it, every device is polled
// again, and no job the killed process held stays locked once the reclaim has run. (Twenty
// rounds with 1,000 devices, with their figures, are the soak_kill_bench benchmark.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "fleet.hpp"

namespace corvantis::soak {
namespace kill_test {

// Short reclaim periods, so a lock of the killed process is freed within the test's waits.
constexpr const char* kFaultConfig = "[reclaim]\ncheck_interval_secs = 2\nstale_after_secs = 10\n";

TEST(KillNine, NoJobIsLostAndPollingResumes) {
  const auto dir = std::filesystem::temp_directory_path() / ("soak-kill-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    Fleet fleet(dir, FleetOptions{100, "", kFaultConfig});
    ASSERT_TRUE(fleet.start_agent()) << fleet.agent().out() << fleet.agent().err();
    const auto provisioned = fleet.provision();
    ASSERT_EQ(provisioned, "");
    const auto since = Clock::now();
    ASSERT_TRUE(fleet.wait_all_polled(since - 1h, 180s)) << fleet.unpolled_since(since - 1h).size() << " never polled\n"
                                                         << fleet.agent().out();
    // A job seen in progress just before the kill may still end before the kill lands; such a
    // round holds nothing to reclaim, so another one follows (every round must pass).
    KillRound round;
    for (int attempt = 0; attempt < 3 && round.held == 0; ++attempt) {
      // Somewhere inside the next metric period.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::random_device{}() % 15000));
      round = kill_round(fleet, 30s, 180s, /*with_jobs_in_progress=*/true);
      EXPECT_EQ(round.integrity, "ok");
      ASSERT_TRUE(round.restarted) << fleet.agent().err();
      const auto out = fleet.agent().out();
      EXPECT_TRUE(round.all_polled_after) << fleet.unpolled_since(Clock::now() - 170s).size()
                                          << " devices not polled again after the restart\n"
                                          << out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
      EXPECT_THAT(round.stuck, ::testing::IsEmpty());
    }
    EXPECT_GT(round.held, 0u) << "no job was in progress at any of the kills";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace kill_test
}  // namespace corvantis::soak
