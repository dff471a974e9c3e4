/*
 * Checks parsing and matching together: most cases parse a filter text and ask enabled() about one
 * level and target. The rest cover the overall maximum, switching a prefix off, and texts that
 * must be refused.
 */
#include "logging/filter.hpp"

#include <gtest/gtest.h>

namespace corvantis::logging {
namespace filter_test {

TEST(Filter, DefaultLevelAndLongestMatchingTargetDecide) {
  struct Case {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool enabled;
  };
  // In "info,corvantis_sql=warn" the prefix also covers corvantis_sqlx, so Info (3) exceeds warn
  // (2) and is refused there. A lone target directive leaves the default at error, so other
  // targets pass Error but not Warn. In "trace,info" the later default wins.
  const Case cases[] = {
      {"info", Level::Info, "corvantis_agent", true},
      {"info", Level::Debug, "corvantis_agent", false},
      {"INFO", Level::Info, "x", true},
      {"info,corvantis_sql=warn", Level::Info, "corvantis_sql::query", false},
      {"info,corvantis_sql=warn", Level::Warn, "corvantis_sql::query", true},
      {"info,corvantis_sql=warn", Level::Info, "corvantis_sqlx", false},
      {"info,corvantis_sql=warn,corvantis_sql=off", Level::Error, "corvantis_sql", false},
      {"warn,corvantis_snmp=trace,corvantis_snmp::client=error", Level::Trace, "corvantis_snmp::engine", true},
      {"warn,corvantis_snmp=trace,corvantis_snmp::client=error", Level::Warn, "corvantis_snmp::client", false},
      {"corvantis_snmp=debug", Level::Error, "corvantis_agent", true},
      {"corvantis_snmp=debug", Level::Warn, "corvantis_agent", false},
      {"off", Level::Error, "x", false},
      {"debug, corvantis_sql = off ,", Level::Debug, "corvantis_agent", true},
      {"", Level::Error, "x", true},
      {"", Level::Warn, "x", false},
      {",corvantis_sql=off", Level::Error, "corvantis_sql", false},
      {"5", Level::Trace, "x", true},
      {"trace,info", Level::Debug, "x", false},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.filter);
    // error() is evaluated only when the assertion fails, which is the only time the result holds
    // one.
    ASSERT_TRUE(filter) << c.filter << ": " << filter.error();
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
  }
}

TEST(Filter, MaxVerbosityCoversEveryDirective) {
  EXPECT_EQ(Filter::parse("info")->max_verbosity(), 3);
  EXPECT_EQ(Filter::parse("warn,corvantis_snmp=trace")->max_verbosity(), 5);
  EXPECT_EQ(Filter::parse("off")->max_verbosity(), 0);
}

TEST(Filter, SwitchOffWinsOverMoreSpecificDirectives) {
  // switch_off removes the corvantis_sql::query directive but keeps the shorter corvantis_sq one.
  // The last two targets match no directive and fall back to the trace default, and the maximum
  // stays 5.
  auto filter = *Filter::parse("trace,corvantis_sql::query=trace,corvantis_sq=trace");
  filter.switch_off("corvantis_sql");
  EXPECT_FALSE(filter.enabled(Level::Error, "corvantis_sql::query"));
  EXPECT_FALSE(filter.enabled(Level::Error, "corvantis_sql"));
  EXPECT_TRUE(filter.enabled(Level::Trace, "corvantis_dx"));
  EXPECT_TRUE(filter.enabled(Level::Trace, "corvantis_agent"));
  EXPECT_EQ(filter.max_verbosity(), 5);
}

TEST(Filter, RejectsMalformedDirectives) {
  // "verbose", "a b" and "corvantis_snmp" are bare words that name no level, "=warn" has an empty
  // target, and "info,x=" an empty level. A valid directive in front does not rescue the text.
  for (std::string_view text : {"verbose", "info,corvantis_sql=loud", "=warn", "a b", "info,x=warn=3",
                                "target[span]=info", "info,x=", "corvantis_snmp"}) {
    EXPECT_FALSE(Filter::parse(text)) << text;
  }
  EXPECT_EQ(Filter::parse("info,x=loud").error(),
            "invalid level 'loud' (expected off, error, warn, info, debug or trace)");
}

}  // namespace filter_test
}  // namespace corvantis::logging
