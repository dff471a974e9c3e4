#include "agent/process.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "logging/output.hpp"

namespace corvantis::agent {
namespace process_test {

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

// An output that, like the console and the log file, writes from a thread of its own: what it
// was given leaves only when it is flushed.
class HeldOutput final : public logging::Output {
 public:
  void write(const logging::Event& event) noexcept override {
    std::lock_guard lock(mutex_);
    held_.emplace_back(event.message);
  }
  void flush() noexcept override {
    std::lock_guard lock(mutex_);
    written_.insert(written_.end(), held_.begin(), held_.end());
    held_.clear();
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> held_;
  std::vector<std::string> written_;
};

// The process ends with _Exit: whatever an output still holds then is lost (a failed start's
// last lines, "dashboard listening" before the bind among them), on success and failure alike.
TEST(RunUserMain, OutputsHaveWrittenEverythingBeforeTheProcessEnds) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failure" : "success");
    auto output = std::make_shared<HeldOutput>();
    logging::install_outputs({logging::Route{*logging::Filter::parse("info"), output}});
    std::ostringstream err;
    std::vector<std::string> at_exit;
    run_user_main(
        [fails](StartupProgress&) -> boost::asio::awaitable<void> {
          CORVANTIS_LOG_INFO("corvantis_agent", "dashboard listening");
          if (fails) throw Error("address in use");
          co_return;
        },
        err, [&](int) { at_exit = output->written(); });
    logging::install_outputs({});
    EXPECT_EQ(at_exit, std::vector<std::string>{"dashboard listening"});
  }
}

}  // namespace process_test
}  // namespace corvantis::agent
