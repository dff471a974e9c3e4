#include "agent/process.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/error.hpp"

namespace corvantis::agent {
namespace {

TEST(RunUserMain, SuccessExitsZeroAndPrintsNothing) {
  std::ostringstream err;
  EXPECT_EQ(run_user_main([](StartupProgress&) -> boost::asio::awaitable<void> { co_return; }, err), 0);
  EXPECT_EQ(err.str(), "");
}

TEST(RunUserMain, FailurePrintsTheFullReportAndExitsOne) {
  std::ostringstream err;
  const int status = run_user_main(
      [](StartupProgress&) -> boost::asio::awaitable<void> {
        throw Error("database is locked").context("running migrations").context("initializing stores");
        co_return;
      },
      err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.str(),
            "FATAL: initializing stores\n\nCaused by:\n"
            "    0: running migrations\n"
            "    1: database is locked\n");
}

TEST(RunUserMain, ForeignExceptionsAreReportedByTheirText) {
  std::ostringstream err;
  EXPECT_EQ(run_user_main(
                [](StartupProgress&) -> boost::asio::awaitable<void> {
                  throw std::runtime_error("boom");
                  co_return;
                },
                err),
            1);
  EXPECT_EQ(err.str(), "FATAL: boom\n");
}

}  // namespace
}  // namespace corvantis::agent
