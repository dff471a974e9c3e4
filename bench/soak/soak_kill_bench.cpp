// Soak with faults. Two runs, each bounded in rounds and time:
//  1. kill -9 at random moments under a simulated fleet (default 1,000 devices, 20 rounds) on
//     an SQLite file: per round the integrity check, the rows the killed process held, rows
//     still under its lock after the reclaim, and how long until every device was polled again.
//  2. With the harness's PostgreSQL (when scripts/test-services runs this), the database is
//     stopped for 30 s under the same load and started again: the API keeps answering, and
//     every device is polled again within two metric intervals of the database's return.
// Environment: SOAK_KILL_DEVICES (1000), SOAK_KILL_ROUNDS (20), SOAK_PG_OUTAGE_SECS (30).
#include <cstdio>
#include <random>

#include "fleet.hpp"
#include "flood.hpp"

using namespace corvantis::soak;

namespace {

long env_or(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr const char* kFaultConfig = "[reclaim]\ncheck_interval_secs = 5\nstale_after_secs = 20\n";

int kill_rounds(int devices, int rounds) {
  if (rounds <= 0) return 0;
  const auto dir = std::filesystem::temp_directory_path() / ("soak-kill-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  int failures = 0;
  {
    Fleet fleet(dir, FleetOptions{devices, "", kFaultConfig});
    if (!fleet.start_agent()) {
      std::printf("FAILED: the agent did not start\n%s\n", fleet.agent().err().c_str());
      return 1;
    }
    if (auto e = fleet.provision(); !e.empty()) {
      std::printf("FAILED: %s\n", e.c_str());
      return 1;
    }
    const auto t0 = Clock::now();
    if (!fleet.wait_all_polled(t0 - std::chrono::hours(1), std::chrono::seconds(120 + devices / 10))) {
      std::printf("FAILED: %zu devices never polled\n", fleet.unpolled_since(t0 - std::chrono::hours(1)).size());
      return 1;
    }
    std::printf("kill -9: %d devices, all polled %.1f s after discovery; %d rounds\n", devices, secs(Clock::now() - t0),
                rounds);
    std::mt19937 rng(std::random_device{}());
    for (int i = 1; i <= rounds; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500 + rng() % 20000));
      const auto r = kill_round(fleet, std::chrono::seconds(30), std::chrono::seconds(120));
      const bool ok = r.integrity == "ok" && r.restarted && r.all_polled_after && r.stuck.empty();
      failures += ok ? 0 : 1;
      std::printf("round %2d: %5zu rows, %4zu in progress at the kill; integrity %s; all polled again after %s "
                  "(worst device %.1f s); %zu rows stuck%s\n",
                  i, r.rows_before, r.held, r.integrity.c_str(),
                  r.all_polled_after ? (std::to_string(secs(*r.all_polled_after)).substr(0, 5) + " s").c_str() : "NEVER",
                  secs(r.worst_first_poll), r.stuck.size(), ok ? "" : "  <-- FAILED");
      for (const auto& s : r.stuck) std::printf("    stuck: %s\n", s.c_str());
      std::fflush(stdout);
      if (!r.restarted) break;
    }
  }
  std::filesystem::remove_all(dir);
  return failures;
}

// The harness's PostgreSQL stopped under load and started again.
int postgres_outage(int devices, int outage_secs) {
  if (outage_secs <= 0) return 0;
  const char* url = std::getenv("CORVANTIS_TEST_POSTGRES_URL");
  const char* stop = std::getenv("CORVANTIS_TEST_POSTGRES_STOP");
  const char* start = std::getenv("CORVANTIS_TEST_POSTGRES_START");
  if (!url || !stop || !start) {
    std::printf("PostgreSQL outage: skipped (run under scripts/test-services)\n");
    return 0;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("soak-pg-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // A database of its own on the harness's server.
  const std::string db = "soak_" + std::to_string(::getpid());
  std::string base = url;
  base = base.substr(0, base.rfind('/'));
  if (shell_status("psql '" + std::string(url) + "' -c 'CREATE DATABASE " + db + "'") != 0) {
    std::printf("FAILED: cannot create the database\n");
    return 1;
  }
  int failures = 0;
  {
    const std::string storage = corvantis::agent::testing::postgres_storage(base + "/" + db);
    Fleet fleet(dir, FleetOptions{devices, storage, kFaultConfig});
    if (!fleet.start_agent() || !fleet.provision().empty()) {
      std::printf("FAILED: the agent did not start on PostgreSQL\n%s\n", fleet.agent().err().c_str());
      return 1;
    }
    const auto t0 = Clock::now();
    if (!fleet.wait_all_polled(t0 - std::chrono::hours(1), std::chrono::seconds(120 + devices / 10))) {
      std::printf("FAILED: devices never polled on PostgreSQL\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    shell_status(stop);
    const auto down = Clock::now();
    int answered = 0, asked = 0;
    while (Clock::now() - down < std::chrono::seconds(outage_secs)) {
      ++asked;
      // Any answer counts: the agent serves, even if a page needs the database.
      if (status_of(fleet.agent().request("GET", "/api/auth/me", fleet.token(), "")) != 0) ++answered;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (shell_status(start) != 0) {
      std::printf("FAILED: PostgreSQL did not start again\n");
      return 1;
    }
    const auto back = Clock::now();
    const bool alive = !fleet.agent().exited();
    const auto all = fleet.wait_all_polled(back, std::chrono::seconds(2 * 15 + 30));
    Clock::duration worst{};
    std::size_t never = 0;
    for (const auto& d : fleet.first_poll_after(back)) {
      if (d) worst = std::max(worst, *d); else ++never;
    }
    std::printf("PostgreSQL outage: %d s down with %d devices; the API answered %d of %d requests meanwhile; agent %s; "
                "every device polled again %s after the return (worst %.1f s, %zu never; goal: two intervals, 30 s)\n",
                outage_secs, devices, answered, asked, alive ? "running" : "ENDED",
                all ? (std::to_string(secs(*all)).substr(0, 5) + " s").c_str() : "NOT", secs(worst), never);
    failures += (alive && all && answered == asked && secs(*all) <= 30.0) ? 0 : 1;
  }
  shell_status("psql '" + std::string(url) + "' -c 'DROP DATABASE " + db + " WITH (FORCE)'");
  std::filesystem::remove_all(dir);
  return failures;
}

}  // namespace

int main() {
  const int devices = static_cast<int>(env_or("SOAK_KILL_DEVICES", 1000));
  const int rounds = static_cast<int>(env_or("SOAK_KILL_ROUNDS", 20));
  int failures = kill_rounds(devices, rounds);
  failures += postgres_outage(devices, static_cast<int>(env_or("SOAK_PG_OUTAGE_SECS", 30)));
  std::printf("%s\n", failures == 0 ? "soak: no fault" : "soak: FAILED");
  return failures == 0 ? 0 : 1;
}
