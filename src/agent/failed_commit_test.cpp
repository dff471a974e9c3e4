// A write the agent answered with a server error is never in its file after a crash: the agent
// runs over a disk that fails one log write once, clients save profiles side by side, the
// process is killed soon after the failure, and SQLite's own layer then opens what is left.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/running_agent.hpp"

namespace failed_commit_test {

using corvantis::agent::admin_token;
using corvantis::agent::sqlite_storage;
using corvantis::agent::status_code;
using corvantis::agent::testing::AgentOptions;
using corvantis::agent::testing::RunningAgent;

// A profile of some 5 kB as stored: a hundred polled metrics.
std::string profile(const std::string& name) {
  std::string metrics;
  for (int i = 0; i < 100; ++i) {
    if (i > 0) metrics += ",";
    metrics += "\"metric_" + std::to_string(i) + "\":\"1.3.6.1.4.1.2021.11." + std::to_string(i) + ".0\"";
  }
  return R"({"profile":{"name":")" + name + R"(","priority":1},"match":{"expression":"false"},"metrics":{"poll":{)" +
         metrics + "}}}";
}

// The names of the profiles stored in `file`, read through SQLite's own layer.
std::set<std::string> stored_profiles(const std::filesystem::path& file, std::string& error) {
  std::set<std::string> names;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    error = db ? sqlite3_errmsg(db) : "no connection";
    sqlite3_close(db);
    return names;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM profiles", -1, &st, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) names.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return names;
}

TEST(AgentFailedCommit, AProfileAnsweredWithAServerErrorIsNotInTheFileAfterACrash) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime must be the first library loaded";
#endif
  constexpr int kClients = 16;
  int failed_seen = 0;
  // Each round is a fresh agent and file; the fault lands on whichever commit writes first, and
  // the crash replaces the first, second or third log write after it.
  for (const char* fault : {"ENOSPC", "EIO"}) {
    for (const char* crash_after : {"1", "2", "3"}) {
      SCOPED_TRACE(std::string(fault) + ", crash at the log write " + crash_after + " after it");
      const auto base = std::filesystem::temp_directory_path() /
                        ("agent-failed-commit-" + std::to_string(::getpid()) + "-" + fault + crash_after);
      std::filesystem::remove_all(base);
      std::filesystem::create_directories(base);
      const auto file = base / "agent.db";
      const auto trigger = base / "fault";
      AgentOptions options;
      options.config = sqlite_storage(file);
      options.env = {{"LD_PRELOAD", CORVANTIS_WAL_WRITE_FAULT},
                     {"CORVANTIS_WAL_FAULT_TRIGGER", trigger.string()},
                     {"CORVANTIS_WAL_FAULT_ERRNO", fault},
                     {"CORVANTIS_WAL_FAULT_CRASH_AFTER", crash_after}};
      std::vector<int> status(kClients, 0);
      {
        RunningAgent agent(base / "run", options);
        ASSERT_TRUE(agent.wait_serving()) << agent.err();
        const std::string token = admin_token(agent);
        ASSERT_EQ(token.size(), 64u);
        // Profiles saved before: the log holds commits (and the database's first page).
        for (int i = 0; i < 4; ++i) {
          ASSERT_EQ(status_code(agent.request("POST", "/api/profiles", token, profile("before-" + std::to_string(i)))), 204);
        }
        std::ofstream(trigger).put('\n');
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
          clients.emplace_back([&, i] {
            status[i] = status_code(agent.request("POST", "/api/profiles", token, profile("p" + std::to_string(i))));
          });
        }
        for (auto& t : clients) t.join();
        // Crashed by now, unless nothing was written after the failure.
        agent.kill_hard();
      }
      ASSERT_TRUE(std::filesystem::exists(trigger.string() + ".fired")) << "no log write failed";
      std::string error;
      const auto names = stored_profiles(file, error);
      ASSERT_EQ(error, "");
      for (int i = 0; i < 4; ++i) EXPECT_TRUE(names.count("before-" + std::to_string(i))) << i;
      for (int i = 0; i < kClients; ++i) {
        const std::string name = "p" + std::to_string(i);
        if (status[i] / 100 == 2) {
          EXPECT_TRUE(names.count(name)) << name << " was answered " << status[i] << " and is lost";
        }
        if (status[i] / 100 == 5) {
          ++failed_seen;
          EXPECT_FALSE(names.count(name)) << name << " was answered " << status[i] << " and is stored";
        }
      }
      std::filesystem::remove_all(base);
    }
  }
  EXPECT_GT(failed_seen, 0) << "no save was answered with a server error";
}

}  // namespace failed_commit_test
