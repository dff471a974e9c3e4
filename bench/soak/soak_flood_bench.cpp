// Flood benchmark: traps (v1, v2c, v3, informs) and syslog at ten times the per-source limit
// from 1,000 loopback sources, a fifth of them malformed, against the running agent for a
// bounded time. Prints: datagrams sent, the agent's CPU and RSS (before, peak, after), the
// API's answer times during the flood, whether an inform after the flood is answered, and how
// long a marker trap and a marker syslog line take to show in the device API, once sent in the
// middle of the flood and once after it.
// Environment: SOAK_FLOOD_SOURCES (1000), SOAK_FLOOD_SECONDS (10), SOAK_FLOOD_FACTOR (10).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "scenario.hpp"

using namespace corvantis::soak;
using Clock = std::chrono::steady_clock;

namespace {

// An unset or empty variable gives the fallback. Text that does not start with a number gives 0,
// not the fallback, and "10s" gives 10.
long env_or(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// utime + stime in seconds from a /proc stat file.
double cpu_seconds_of(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The second field is the command name in parentheses, which may itself hold spaces or a ')', so
  // counting starts after the last ')'. An unreadable file, such as that of a thread that has just
  // ended, leaves the text empty and counts as 0 seconds.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Skipping ") " puts the stream at field 3, the state, so the loop's i is the field number in
  // the stat format and 14 and 15 are utime and stime. Both are in clock ticks: 250 ticks at 100
  // per second make 2.5 s.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
double cpu_seconds(int pid) { return cpu_seconds_of("/proc/" + std::to_string(pid) + "/stat"); }

// Milliseconds until `index` shows as a binding row, or none within `limit`.
std::optional<long> ms_until_row(const IngestAgent& a, const std::string& index, Clock::time_point sent,
                                 std::chrono::seconds limit = std::chrono::seconds(20)) {
  // The limit counts from `sent`, not from the call. A marker sent 5 s before the call with a
  // limit of 10 s is looked for during 5 s more.
  while (Clock::now() - sent < limit) {
    if (a.has_row(index)) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// CPU seconds per thread of a process ("name/tid" -> seconds).
std::map<std::string, double> thread_cpu(int pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  // With the error code, a process that is already gone gives an empty map instead of an exception
  // from opening the directory.
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Threads may share a name, so the thread id keeps their entries apart.
    out[name + "/" + t.path().filename().string()] = cpu_seconds_of(t.path() / "stat");
  }
  return out;
}

std::string ms_text(const std::optional<long>& ms) { return ms ? std::to_string(*ms) + " ms" : "not ingested"; }

}  // namespace

int main() {
  const auto sources = static_cast<std::size_t>(env_or("SOAK_FLOOD_SOURCES", 1000));
  const auto seconds = env_or("SOAK_FLOOD_SECONDS", 10);
  const auto factor = static_cast<std::uint32_t>(env_or("SOAK_FLOOD_FACTOR", 10));
  constexpr std::uint32_t kLimit = 20;
  const auto dir = std::filesystem::temp_directory_path() / ("soak-flood-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto a = start_ingest_agent(dir, kLimit);
  // The device id stays empty when the agent never served or the device was not created, so its
  // length covers both failures.
  if (!a.agent || a.device_id.size() != 36) {
    std::fprintf(stderr, "agent did not start: %s\n", a.agent ? a.agent->out().c_str() : "");
    return 1;
  }
  const auto datagrams = flood_datagrams((dir / "snmp").string());
  const int pid = a.agent->pid();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss_before = rss_kb(pid);
  // Size of the output so far, subtracted after the flood to leave what was logged in between.
  const auto log_before = a.agent->out().size() + a.agent->err().size();
  const double cpu_before = cpu_seconds(pid);

  std::printf("flood: %zu sources, %u/s each (%u x the limit of %u), %ld s; %zu trap and %zu syslog datagram forms\n",
              sources, factor * kLimit, factor, kLimit, seconds, datagrams.traps.size(), datagrams.syslog.size());
  std::atomic<bool> stop{false};
  std::uint64_t traps = 0, lines = 0;
  const auto duration = std::chrono::seconds(seconds);
  const auto start = Clock::now();
  // Each listener gets its own flood. With the defaults that asks for 1,000 sources x 200/s =
  // 200,000 datagrams a second per listener. The threads write `traps` and `lines` by reference,
  // so both may be read only after the joins.
  std::thread trap_flood([&] { traps = flood(a.trap_port, datagrams.traps, sources, factor * kLimit, duration, &stop); });
  std::thread syslog_flood([&] { lines = flood(a.syslog_port, datagrams.syslog, sources, factor * kLimit, duration, &stop); });

  long rss_peak = rss_before;
  std::vector<long> api_ms;
  int api_failed = 0;
  bool markers_sent = false;
  Clock::time_point mid_sent;
  std::optional<long> mid_trap, mid_line;
  const auto threads_before = thread_cpu(pid);
  while (Clock::now() - start < duration) {
    const auto t0 = Clock::now();
    const bool ok = a.agent->request("GET", "/api/auth/me", a.token, "").find("HTTP/1.1 200") == 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    // Only answered requests enter the times; a failed one is counted apart and makes the run
    // fail.
    if (ok) api_ms.push_back(ms); else ++api_failed;
    rss_peak = std::max(rss_peak, rss_kb(pid));
    if (!markers_sent && Clock::now() - start > duration / 2) {
      // Taken once before both sends, so the line's time also includes running the trap command.
      mid_sent = Clock::now();
      a.send_marker_trap(1001);
      a.send_marker_line(1002);
      markers_sent = true;
    }
    const auto since_mid = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - mid_sent).count();
    };
    // `mid_sent` means nothing until the markers are sent, hence the first test. Once a row is
    // found its time is kept and no further device request is made for it.
    if (markers_sent && !mid_trap && a.has_row("1001")) mid_trap = since_mid();
    if (markers_sent && !mid_line && a.has_row("1002")) mid_line = since_mid();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  trap_flood.join();
  syslog_flood.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // Read right after the joins, before the marker waits add load of their own. Divided by the wall
  // time it gives cores: 15 CPU seconds over 10 s print as 1.50.
  const double cpu_flood = cpu_seconds(pid) - cpu_before;
  const bool alive = !a.agent->exited();
  const auto threads_after = thread_cpu(pid);
  const auto log_during = a.agent->out().size() + a.agent->err().size() - log_before;
  // A marker not seen during the flood may still be waiting to be stored, so it is looked for
  // again, still timed from the middle of the flood.
  if (!mid_trap) mid_trap = ms_until_row(a, "1001", mid_sent, std::chrono::seconds(10));
  if (!mid_line) mid_line = ms_until_row(a, "1002", mid_sent, std::chrono::seconds(10));

  // The markers after the flood use indexes of their own, so a row left by a mid-flood marker
  // cannot pass for one of them.
  const int inform = a.send_inform(2001);
  const auto after_trap_sent = Clock::now();
  a.send_marker_trap(2002);
  const auto trap_ms = ms_until_row(a, "2002", after_trap_sent);
  // The line is sent only when the wait for the trap is over, so each marker has its own start
  // time.
  const auto after_line_sent = Clock::now();
  a.send_marker_line(2003);
  const auto line_ms = ms_until_row(a, "2003", after_line_sent);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long rss_after = rss_kb(pid);

  std::sort(api_ms.begin(), api_ms.end());
  // Needs the sorted times. It picks index p * n, rounded down and held to the last element: of 60
  // times, p 0.9 takes index 54. With no answered request it gives -1.
  auto pct = [&](double p) { return api_ms.empty() ? -1L : api_ms[std::min(api_ms.size() - 1, static_cast<std::size_t>(p * api_ms.size()))]; };
  std::printf("sent: %llu trap datagrams (%.0f/s), %llu syslog datagrams (%.0f/s)\n",
              static_cast<unsigned long long>(traps), traps / wall, static_cast<unsigned long long>(lines), lines / wall);
  std::printf("agent: %s; CPU during the flood %.2f cores; RSS before %ld kB, peak %ld kB, 3 s after %ld kB\n",
              alive ? "running" : "ENDED", cpu_flood / wall, rss_before, rss_peak, rss_after);
  std::printf("API during the flood: %zu answered (median %ld ms, p90 %ld ms, max %ld ms), %d failed\n", api_ms.size(),
              pct(0.5), pct(0.9), api_ms.empty() ? -1L : api_ms.back(), api_failed);
  std::printf("agent log written during the flood: %zu bytes (%.0f bytes/s)\n", log_during, log_during / wall);
  std::vector<std::pair<double, std::string>> busiest;
  for (const auto& [name, after] : threads_after) {
    const auto it = threads_before.find(name);
    // A thread that started after the first snapshot counts from zero; one that ended before the
    // second is not listed.
    busiest.emplace_back(after - (it == threads_before.end() ? 0.0 : it->second), name);
  }
  // Sorting through reverse iterators puts the largest CPU time first.
  std::sort(busiest.rbegin(), busiest.rend());
  std::printf("busiest agent threads during the flood (CPU s):");
  for (std::size_t i = 0; i < std::min<std::size_t>(4, busiest.size()); ++i) {
    std::printf(" %s %.2f", busiest[i].second.c_str(), busiest[i].first);
  }
  std::printf("\n");
  std::printf("markers sent mid-flood: trap %s, line %s\n", ms_text(mid_trap).c_str(), ms_text(mid_line).c_str());
  std::printf("after the flood: inform %s; marker trap %s, marker line %s\n", inform == 0 ? "answered" : "NOT answered",
              ms_text(trap_ms).c_str(), ms_text(line_ms).c_str());
  // The mid-flood markers are printed but do not decide the exit status; those sent after the
  // flood must both arrive.
  const bool ok = alive && inform == 0 && trap_ms && line_ms && api_failed == 0;
  // The agent's database lies in `dir`, so the agent goes first and the directory after it.
  a.agent.reset();
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
