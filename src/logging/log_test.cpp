/*
 * Tests the event API from the macros through dispatch to a Capture, and the text that render
 * gives to values. A Capture at the top of a test makes every level pass for as long as it lives.
 * Outputs are process-wide, so a test that installs its own must put a console output back.
 */
#include "logging/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "logging/capture.hpp"
#include "logging/filter.hpp"
#include "logging/output.hpp"

namespace corvantis::logging {
namespace log_test {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(LogApi, CaptureRecordsLevelTargetMessageAndRenderedFields) {
  Capture capture;
  const std::uint8_t raw[] = {0x0a, 0xff};
  // The fields cover one kind of value each: 42 becomes a signed integer, 2.0 keeps its ".0", the
  // bytes are printed in hex, and the error shows its outer context before its cause.
  CORVANTIS_LOG_WARN("corvantis_snmp::client", "poll failed", field("device_id", 42),
                     field("ok", false), field("ratio", 2.0), field("ip", std::string("10.0.0.1")),
                     field("bytes", std::span<const std::uint8_t>(raw)),
                     field("error", corvantis::Error("timeout").context("polling")));
  const auto events = capture.find("poll failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].target, "corvantis_snmp::client");
  EXPECT_THAT(events[0].fields,
              ElementsAre(Pair("device_id", "42"), Pair("ok", "false"), Pair("ratio", "2.0"),
                          Pair("ip", "10.0.0.1"), Pair("bytes", "[0a ff]"),
                          Pair("error", "polling: timeout")));
  EXPECT_TRUE(capture.contains(Level::Warn, "poll failed"));
  EXPECT_FALSE(capture.contains(Level::Error, "poll failed"));
}

TEST(LogApi, RendersNumbersInShortestRoundTripForm) {
  // The edge cases are the largest unsigned 64-bit value, which a signed conversion would spoil,
  // negative zero, which keeps its sign, exponents without "+" or leading zeros, and an empty byte
  // span, which leaves only the brackets.
  const std::pair<FieldValue, std::string> cases[] = {
      {FieldValue(std::int64_t{-7}), "-7"},
      {FieldValue(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {FieldValue(0.1), "0.1"},
      {FieldValue(1.0), "1.0"},
      {FieldValue(-0.0), "-0.0"},
      {FieldValue(1e20), "1e20"},
      {FieldValue(1.5e-7), "1.5e-7"},
      {FieldValue(true), "true"},
      {FieldValue(Bytes{}), "[]"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(render(value), text);
}

TEST(LogApi, FilteredOutCallEvaluatesNothing) {
  auto info = Filter::parse("info");
  ASSERT_TRUE(info);
  struct Discard : Output {
    void write(const Event&) noexcept override {}
  };
  // With this as the only route and no Capture alive, the limit is Info = 3, so a Debug = 4 call
  // stops at the macro's test.
  install_outputs({Route{*info, std::make_shared<Discard>()}});
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return std::string("x");
  };
  CORVANTIS_LOG_DEBUG("corvantis_agent", costly(), field("v", costly()));
  EXPECT_EQ(evaluated, 0);
  CORVANTIS_LOG_INFO("corvantis_agent", costly(), field("v", costly()));
  // Two evaluations, one for the message and one for the field: the passing call evaluates each
  // argument once.
  EXPECT_EQ(evaluated, 2);
  install_outputs({Route{*info, make_console_output(false)}});
}

TEST(LogApi, EventsFromManyThreadsAreAllCaptured) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Trace passes only because the Capture raised the limit.
      for (int i = 0; i < 250; ++i) CORVANTIS_LOG_TRACE("corvantis_test", "tick", field("t", t));
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 250 events; a lost or doubled record would change the count.
  EXPECT_EQ(capture.find("tick").size(), 1000u);
}

// The expected strings are what readers of stored events look for, so changing the message, target
// or field names in log_fatal_startup breaks more than this test.
TEST(LogApi, FatalStartupEventCarriesMarkerAndError) {
  Capture capture;
  log_fatal_startup(corvantis::Error("no such database").context("initializing stores"));
  const auto events = capture.find("fatal error during startup, exiting");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Error);
  EXPECT_EQ(events[0].target, "corvantis_agent");
  EXPECT_EQ(events[0].field("fatal"), "true");
  // The whole report, as standard error shows it, not the chain run together.
  EXPECT_EQ(events[0].field("error"), "initializing stores\n\nCaused by:\n    no such database");
}

}  // namespace log_test
}  // namespace corvantis::logging
