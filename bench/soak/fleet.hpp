// A monitored fleet for fault runs: the simulated SNMP responder (in this process, on its own
// thread) answering for N loopback devices, and the agent on a database of the caller's choice
// (an SQLite file by default), with a small polling profile and a discovery configuration that
// finds the devices. Faults are injected from outside (kill -9 of the agent, a stopped
// database) and judged by what the responder saw (metric-poll arrivals per device) and by the
// jobs table. Test fixture only: all traffic stays on loopback, every wait is bounded.
#pragma once

#include <sqlite3.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/running_agent.hpp"
#include "db/sql.hpp"
#include "sim/responder.hpp"

namespace corvantis::soak {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One SQLite connection of the observer, beside the agent's (WAL readers do not block it).
class SqliteFile {
 public:
  explicit SqliteFile(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + path);
    }
    sqlite3_busy_timeout(db_, 10000);
  }
  ~SqliteFile() { sqlite3_close(db_); }
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;
  // Every row of a query, each column as text ("" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* t = sqlite3_column_text(st, c);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

inline int status_of(const std::string& answer) {
  return answer.size() > 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

// The job rows (id -> "queue_type/state") of an SQLite database file.
inline std::map<std::string, std::string> job_rows(const std::string& db_file) {
  SqliteFile db(db_file);
  std::map<std::string, std::string> out;
  for (auto& r : db.rows("SELECT id, queue_type, state FROM jobs")) out[r[0]] = r[1] + "/" + r[2];
  return out;
}

struct FleetOptions {
  int devices = 100;               // the first N addresses of 127.20.0.0/16 (254 a /24)
  std::string database_toml;       // the [storage] section; empty: an SQLite file in the run folder
  std::string extra_config;        // more TOML (periods, reclaim)
};

class Fleet {
 public:
  Fleet(std::filesystem::path dir, FleetOptions options) : dir_(std::move(dir)), options_(std::move(options)) {
    std::filesystem::create_directories(dir_);
    sim::ResponderOptions r;
    r.community = "soak-ro";
    responder_ = std::make_unique<sim::Responder>(io_, r);
    io_thread_ = std::thread([this] { io_.run(); });
    for (int i = 0; i < options_.devices; ++i) {
      const std::uint32_t subnet = static_cast<std::uint32_t>(i / 254), host = static_cast<std::uint32_t>(i % 254 + 1);
      devices_.push_back((127u << 24) | (20u << 16) | (subnet << 8) | host);
    }
  }
  ~Fleet() {
    agent_.reset();
    responder_->stop();
    work_.reset();
    io_.stop();
    io_thread_.join();
  }

  std::string db_file() const { return (dir_ / "main.db").string(); }
  const std::vector<std::uint32_t>& devices() const { return devices_; }
  agent::testing::RunningAgent& agent() { return *agent_; }
  const std::string& token() const { return token_; }

  std::string config() const {
    std::string storage = options_.database_toml;
    if (storage.empty()) {
      storage = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\nkind = \"sqlite\"\n"
                "file_path = \"" + db_file() + "\"\n";
    }
    return "level = \"info,corvantis_sql=warn\"\n" + storage + options_.extra_config;
  }

  // Starts (or starts again) the agent; false when it does not serve.
  bool start_agent() {
    agent_.reset();
    agent_ = std::make_unique<agent::testing::RunningAgent>(
        dir_ / ("agent-" + std::to_string(++starts_)),
        agent::testing::AgentOptions{config(), {{"CORVANTIS_SECRET_KEY", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}, {}, 0});
    if (!agent_->wait_serving()) return false;
    token_ = sign_in();
    return !token_.empty();
  }

  // The profile and discovery configuration, made over the API, and one discovery run.
  std::string provision() {
    const std::string profile =
        R"({"profile":{"name":"soak-device","priority":10},"match":{"expression":"metrics.sysObjectID == \")" +
        std::string(sim::kSysObjectId) + R"(\""},"metrics":{"poll":{"c01":{"oid":")" + std::string(sim::kScalarRoot) +
        R"(.1.0"},"g11":{"oid":")" + std::string(sim::kScalarRoot) + R"(.11.0"}}}})";
    if (auto r = agent_->request("POST", "/api/profiles", token_, profile); status_of(r) != 204) return "profile: " + r;
    std::this_thread::sleep_for(6s);  // the profile set reloads every 5 s
    std::string subnets;
    for (int s = 0; s * 254 < options_.devices; ++s) {
      if (!subnets.empty()) subnets += ",";
      subnets += R"({"ip":"127.20.)" + std::to_string(s) + R"(.0","mask":"255.255.255.0","port":)" +
                 std::to_string(responder_->port()) +
                 R"(,"credentials":[{"kind":"community","version":"v2c","community":"soak-ro"}],)"
                 R"("oids":{"sysObjectID":"1.3.6.1.2.1.1.2.0","sysDescr":"1.3.6.1.2.1.1.1.0"}})";
    }
    const std::string discovery =
        R"({"name":"soak-fleet","enabled":false,"schedule":{"interval_secs":86400},"subnets":[)" + subnets + "]}";
    if (auto r = agent_->request("POST", "/api/discovery-configs", token_, discovery); status_of(r) != 204) {
      return "discovery configuration: " + r;
    }
    agent_->request("POST", "/api/discovery-configs/soak-fleet/run", token_, "");
    return {};
  }

  // The devices of the fleet (only the first `options.devices` answer as ours) not polled
  // since `since`.
  std::vector<std::uint32_t> unpolled_since(Clock::time_point since) const {
    const auto all = responder_->all_poll_arrivals();
    std::vector<std::uint32_t> out;
    for (auto d : devices_) {
      auto it = all.find(d);
      if (it == all.end() || it->second.empty() || it->second.back() < since) out.push_back(d);
    }
    return out;
  }
  // Waits (at most `limit` from now) until every device was polled since `since`; how long
  // after `since` that was, or none.
  std::optional<Clock::duration> wait_all_polled(Clock::time_point since, Clock::duration limit) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (unpolled_since(since).empty()) return Clock::now() - since;
      std::this_thread::sleep_for(500ms);
    }
    return std::nullopt;
  }
  // Per device, the first poll at or after `since` minus `since` (none: not polled).
  std::vector<std::optional<Clock::duration>> first_poll_after(Clock::time_point since) const {
    const auto all = responder_->all_poll_arrivals();
    std::vector<std::optional<Clock::duration>> out;
    for (auto d : devices_) {
      std::optional<Clock::duration> first;
      if (auto it = all.find(d); it != all.end()) {
        for (auto t : it->second) {
          if (t >= since) {
            first = t - since;
            break;
          }
        }
      }
      out.push_back(first);
    }
    return out;
  }

 private:
  std::string sign_in() {
    // The first start changes the provisioned password; later starts sign in with the new one.
    auto token = agent::token_of(agent_->request("POST", "/api/auth/login", "",
                                                 R"({"username":"admin","password":"a-better-password"})"));
    if (!token.empty()) return token;
    return agent::admin_token(*agent_);
  }

  std::filesystem::path dir_;
  FleetOptions options_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::unique_ptr<sim::Responder> responder_;
  std::thread io_thread_;
  std::vector<std::uint32_t> devices_;
  std::unique_ptr<agent::testing::RunningAgent> agent_;
  std::string token_;
  int starts_ = 0;
};

// One kill -9 round: the job rows just before the kill, the kill, the database's integrity
// check, a restart, whether every device is polled again, and whether every row the killed
// process held is done (gone), pending again or claimed anew once the reclaim has had its time.
struct KillRound {
  std::size_t rows_before = 0;
  std::size_t held = 0;                    // rows in progress at the kill
  std::string integrity;                   // "ok" when sound
  std::vector<std::string> stuck;          // rows still under the killed process's lock afterwards
  std::optional<Clock::duration> all_polled_after;  // from the restart
  Clock::duration worst_first_poll{};
  bool restarted = false;
};

// `reclaim_wait`: how long after the restart the reclaim must have freed the killed process's
// rows; `poll_limit`: how long every device may take to be polled again.
// With `with_jobs_in_progress`, the kill waits (up to 30 s) for a moment when some job is in
// progress, so the round always has rows to account for.
inline KillRound kill_round(Fleet& fleet, Clock::duration reclaim_wait, Clock::duration poll_limit,
                            bool with_jobs_in_progress = false) {
  KillRound r;
  auto before = job_rows(fleet.db_file());
  const auto give_up = Clock::now() + 30s;
  const auto in_progress = [&] {
    return std::any_of(before.begin(), before.end(), [](const auto& row) { return row.second.ends_with("in_progress"); });
  };
  while (with_jobs_in_progress && !in_progress() && Clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
    before = job_rows(fleet.db_file());
  }
  r.rows_before = before.size();
  fleet.agent().kill_hard();
  // Locks are taken on the agent's clock, which is this machine's; written in the agent's own
  // stored form, since text comparison is time comparison only within that one form.
  const std::string killed_at = db::format_timestamp(std::chrono::system_clock::now());
  {
    SqliteFile db(fleet.db_file());
    auto rows = db.rows("PRAGMA integrity_check");
    r.integrity = rows.empty() ? "no answer" : rows[0][0];
    r.held = db.rows("SELECT id FROM jobs WHERE state = 'in_progress'").size();
  }
  const auto restart = Clock::now();
  r.restarted = fleet.start_agent();
  if (!r.restarted) return r;
  r.all_polled_after = fleet.wait_all_polled(restart, poll_limit);
  for (const auto& d : fleet.first_poll_after(restart)) {
    if (d) r.worst_first_poll = std::max(r.worst_first_poll, *d);
  }
  const auto waited = Clock::now() - restart;
  if (waited < reclaim_wait) std::this_thread::sleep_for(reclaim_wait - waited);
  SqliteFile db(fleet.db_file());
  for (auto& row : db.rows("SELECT id, queue_type, locked_at FROM jobs WHERE state = 'in_progress' AND locked_at <= '" +
                           killed_at + "'")) {
    r.stuck.push_back(row[0] + " " + row[1] + " locked at " + row[2]);
  }
  return r;
}

}  // namespace corvantis::soak
