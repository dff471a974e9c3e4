// Test helper of the retention loops: one loop run through two of its periods against a clock
// that stands two days ahead, so what the stores stamp now already lies a day behind a one-day
// threshold. Only test binaries include this header.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string_view>
#include <vector>

#include "db/test_support.hpp"
#include "journal/retention.hpp"
#include "logging/capture.hpp"

namespace corvantis::journal::testing {

// Two days ahead of the real clock; its sleeps return at once and the second one stops the loop.
class AheadClock final : public LoopClock {
 public:
  const Timestamp at =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::hours(48);
  std::vector<std::chrono::milliseconds> sleeps;
  Timestamp now() override { return at; }
  awaitable<bool> sleep(std::chrono::milliseconds d, std::stop_token) override {
    sleeps.push_back(d);
    co_return sleeps.size() <= 1;
  }
};

// Runs `loop` until the clock's second sleep (checking it slept its default period of an hour
// first) and answers the events logged under `target`.
inline std::vector<logging::CapturedEvent> run_ahead(boost::asio::io_context& io, RetentionLoop loop,
                                                     config_store::SettingsStoreHandle settings,
                                                     std::string_view target) {
  logging::Capture capture;
  auto clock = std::make_shared<AheadClock>();
  db::testing::run(io, [&]() -> awaitable<void> { co_await run_retention_loop(std::move(loop), settings, clock); });
  const std::vector<std::chrono::milliseconds> hourly{std::chrono::hours(1), std::chrono::hours(1)};
  EXPECT_EQ(clock->sleeps, hourly) << "default period, sleep first";
  std::vector<logging::CapturedEvent> mine;
  for (auto& e : capture.events())
    if (e.target == target) mine.push_back(std::move(e));
  return mine;
}

}  // namespace corvantis::journal::testing
