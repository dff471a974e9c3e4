// The worker list of the running process: every pool registers its workers, named by kind and
// index, as many as the configuration gives, and lists them idle while they wait for jobs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/running_agent.hpp"
#include "db/test_support.hpp"

namespace corvantis::agent {
namespace workers_test {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunningAgent;

TEST(WorkersApi, TheRunningAgentListsEveryWorkerOfItsPools) {
  RunningAgent agent(std::filesystem::temp_directory_path() / db::testing::unique_name("agent-workers-"),
                     {"[concurrency]\nmetric_poll = 2\ndedup = 0\n"});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string token = admin_token(agent);
  ASSERT_EQ(token.size(), 64u) << agent.err();

  const auto idle = [](const std::string& id, const std::string& queue) {
    return R"({"worker_id":")" + id + R"(","queue":")" + queue + R"(","current_job_summary":null,"started_at":null})";
  };
  std::string workers;
  // The pools register as they start, beside the listener: wait for the last of them.
  EXPECT_TRUE(agent.wait_until([&] {
    workers = body_of(agent.request("GET", "/api/workers", token, ""));
    return workers.find("operator_action-0") != std::string::npos &&
           workers.find("metric_poll-1") != std::string::npos;
  })) << workers;
  EXPECT_THAT(workers, HasSubstr(idle("metric_poll-0", "MetricPoll")));
  EXPECT_THAT(workers, HasSubstr(idle("metric_poll-1", "MetricPoll")));
  EXPECT_THAT(workers, HasSubstr(idle("operator_action-0", "OperatorAction")));
  EXPECT_THAT(workers, Not(HasSubstr("metric_poll-2")));
  EXPECT_THAT(workers, Not(HasSubstr(R"("queue":"Dedup")")));
}

}  // namespace workers_test
}  // namespace corvantis::agent
