// SSH command round trips against the harness's sshd (scripts/services/sshd.sh): the executor
// beside OpenSSH's own client (BatchMode, the same key, the same server), one at a time and 16
// at once; and the configuration diff at its line-pair limit beside GNU diff on the same texts.
// items_per_second is round trips (or diffs) per second.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ssh/config_backup.hpp"
#include "ssh/executor.hpp"

// Two pairs of benchmarks each do the same work once in-process and once through child processes.
// The SSH pair takes its server from environment variables through `sshd()`. `target()` turns
// those settings into the executor's input and `spawn_ssh()` into a command line, with the same
// key file and `kCommand`. The diff pair shares the texts of `limit_texts()`. Child processes are
// started with this process's environment and waited for inside the timed loop, so their launch is
// part of the figure.
extern char** environ;

namespace ssh_bench {

namespace asio = boost::asio;
using namespace corvantis;

struct Sshd {
  std::string host;
  std::string port;
  std::string dir;
  std::string user;
};

// All three variables must be set; if one is missing the result is empty and both SSH benchmarks
// skip with an error.
std::optional<Sshd> sshd() {
  const char* address = std::getenv("CORVANTIS_TEST_SSHD");
  const char* dir = std::getenv("CORVANTIS_TEST_SSHD_DIR");
  const char* user = std::getenv("CORVANTIS_TEST_SSHD_USER");
  if (!address || !dir || !user) return std::nullopt;
  std::string a(address);
  // Splits at the last colon, so "host:2222" gives "host" and "2222", and earlier colons stay in
  // the host part.
  return Sshd{a.substr(0, a.rfind(':')), a.substr(a.rfind(':') + 1), dir, user};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ssh::SshTarget target(const Sshd& s) {
  // Trailing newlines of the file are stripped below, so the target carries the bare fingerprint
  // text.
  std::string fp = read_file(s.dir + "/host_ed25519.fp");
  while (!fp.empty() && fp.back() == '\n') fp.pop_back();
  return ssh::SshTarget{s.host, static_cast<std::uint16_t>(std::stoi(s.port)), s.user,
                        SshPrivateKey{read_file(s.dir + "/keys/openssh_ed25519"), std::nullopt}, fp};
}

constexpr const char* kCommand = "show running-config";

pid_t spawn_ssh(const Sshd& s) {
  const std::string key = s.dir + "/keys/openssh_ed25519";
  const std::string known = "UserKnownHostsFile=" + s.dir + "/bench_known_hosts";
  // `-F /dev/null` and the separate known-hosts file keep the user's own SSH settings out of the
  // run, and IdentitiesOnly keeps agent keys from being offered. BatchMode makes the client fail
  // instead of waiting at a prompt.
  std::vector<std::string> args = {"ssh", "-q", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                   "-o", known, "-o", "IdentitiesOnly=yes", "-F", "/dev/null", "-i", key,
                                   "-p", s.port, s.user + "@" + s.host, kCommand};
  // These pointers refer into the strings of `args`, which must stay alive and unchanged until the
  // spawn call; the list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  posix_spawnp(&pid, "ssh", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Blocks until the child ends. ssh passes on the remote command's exit status, so a command that
// fails remotely counts as a failure too, as does death by a signal.
bool wait_ok(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ExecutorRoundTrip(benchmark::State& state) {
  auto s = sshd();
  if (!s) return state.SkipWithError("CORVANTIS_TEST_SSHD is not set");
  const auto parallel = static_cast<int>(state.range(0));
  // The executor and the target are built once, so reading the key files is not timed and one
  // executor serves every round.
  auto executor = std::make_shared<ssh::SshExecutor>();
  const ssh::SshTarget t = target(*s);
  for (auto _ : state) {
    asio::io_context io;
    std::vector<std::future<ssh::SshResult>> futures;
    for (int i = 0; i < parallel; ++i) {
      // This only queues the coroutine; nothing runs until the threads below call `io.run()`.
      futures.push_back(asio::co_spawn(io, executor->run(t, kCommand, std::chrono::seconds(30)), asio::use_future));
    }
    std::vector<std::thread> threads;
    // One call gets one thread, 16 calls share four. `run()` returns when no work is left, so
    // after the joins every future is ready.
    for (int i = 0; i < std::min(parallel, 4); ++i) threads.emplace_back([&] { io.run(); });
    for (auto& th : threads) th.join();
    for (auto& f : futures) {
      if (!f.get()) return state.SkipWithError("an SSH call failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * parallel);
}
BENCHMARK(BM_ExecutorRoundTrip)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_OpenSshClientRoundTrip(benchmark::State& state) {
  auto s = sshd();
  if (!s) return state.SkipWithError("CORVANTIS_TEST_SSHD is not set");
  const auto parallel = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<pid_t> pids;
    // All clients start before the first wait, so they overlap and a round lasts as long as its
    // slowest client.
    for (int i = 0; i < parallel; ++i) pids.push_back(spawn_ssh(*s));
    for (auto pid : pids) {
      if (!wait_ok(pid)) return state.SkipWithError("ssh failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * parallel);
}
BENCHMARK(BM_OpenSshClientRoundTrip)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// Two configurations of 2000 lines each (4,000,000 line pairs, the limit), every tenth line
// changed, so the diff is long but stays below its byte limit in most of the text.
std::pair<std::string, std::string> limit_texts() {
  std::string left, right;
  for (int i = 0; i < 2000; ++i) {
    std::string line = "interface GigabitEthernet0/" + std::to_string(i) + " description link " + std::to_string(i % 97);
    left += line + "\n";
    right += (i % 10 == 3 ? line + " changed" : line) + "\n";
  }
  return {left, right};
}

void BM_DiffConfigsAtLimit(benchmark::State& state) {
  auto [left, right] = limit_texts();
  for (auto _ : state) benchmark::DoNotOptimize(config_backup::diff_configs(left, right));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiffConfigsAtLimit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GnuDiffAtLimit(benchmark::State& state) {
  auto [left, right] = limit_texts();
  auto dir = std::filesystem::temp_directory_path() / ("corvantis-diff-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string l = (dir / "left").string(), r = (dir / "right").string();
  // The temporary stream closes at the end of the statement, so the text is on file before diff
  // opens it.
  std::ofstream(l, std::ios::binary) << left;
  std::ofstream(r, std::ios::binary) << right;
  for (auto _ : state) {
    std::vector<std::string> args = {"diff", l, r};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    posix_spawnp(&pid, "diff", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // diff exits with 1 when the files differ, as they do here, so `wait_ok()` would return false
    // for a normal run.
    waitpid(pid, &status, 0);
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
// Real time is needed because the work happens in a child, whose CPU time is not in this thread's.
BENCHMARK(BM_GnuDiffAtLimit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ssh_bench
