// The built executable, run as operators run it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/running_agent.hpp"

namespace binary_test {

using corvantis::agent::testing::free_port;
using corvantis::agent::testing::run_capture;
using corvantis::agent::testing::slurp;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};


// Runs the agent with `env` prepended to its command line and the given arguments.
Outcome run_agent(const std::string& env, const std::string& args = "") {
  const auto dir = std::filesystem::temp_directory_path() / ("agent-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "out", err = dir / "err";
  const std::string cmd = "cd " + dir.string() + " && env " + env + " " + CORVANTIS_AGENT_BINARY + " " + args +
                          " >" + out.string() + " 2>" + err.string();
  const int raw = std::system(cmd.c_str());
  Outcome o;
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = slurp(out);
  o.err = slurp(err);
  std::filesystem::remove_all(dir);
  return o;
}

#ifdef CORVANTIS_AGENT_JEMALLOC
// The executable allocates through jemalloc (why: src/agent/CMakeLists.txt). It names none of
// jemalloc's functions, so only the loaded library shows it; without it glibc's allocator serves
// silently.
TEST(AgentBinary, AllocatesThroughJemalloc) {
  std::string command = "ldd ";
  command += CORVANTIS_AGENT_BINARY;
  const std::string libraries = run_capture(command);
  EXPECT_NE(libraries.find("libjemalloc.so"), std::string::npos) << libraries;
}
#endif

TEST(AgentBinary, BrokenConfigurationFailsBeforeAnyLogging) {
  const auto cfg = std::filesystem::temp_directory_path() / ("broken-" + std::to_string(::getpid()) + ".toml");
  std::ofstream(cfg) << "[server]\naddr = \n";
  // Arguments change nothing: the same failure with or without them.
  for (const std::string args : {"", "--help extra"}) {
    const Outcome o = run_agent("CONFIG_FILE=" + cfg.string(), args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("FATAL: loading config.toml\n\nCaused by:\n    ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("TOML parse error at line 2, column"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "") << "nothing may be logged before logging is installed";
  }
  std::filesystem::remove(cfg);
}

TEST(AgentBinary, InvalidConfigurationNamesTheKey) {
  const auto cfg = std::filesystem::temp_directory_path() / ("invalid-" + std::to_string(::getpid()) + ".toml");
  std::ofstream(cfg) << "[storage]\ndefault_database = \"nowhere\"\n";
  const Outcome o = run_agent("CONFIG_FILE=" + cfg.string());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("FATAL: loading config.toml\n\nCaused by:\n", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("storage.default_database"), std::string::npos) << o.err;
  std::filesystem::remove(cfg);
}

}  // namespace binary_test

namespace binary_test {

// A free loopback port: bind to port 0, read it back, release it.


TEST(AgentBinary, ServesOnTheConfiguredAddress) {
  const auto dir = std::filesystem::temp_directory_path() / ("agent-serve-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const int port = free_port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  std::ofstream(dir / "config.toml") << "[server]\naddr = \"" + addr + "\"\n[logging]\nfile = \"\"\n";

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::unsetenv("CONFIG_FILE");
    ::setenv("CORVANTIS_BOOTSTRAP_ADMIN_PASSWORD", "first-admin-password", 1);
    ::execl(CORVANTIS_AGENT_BINARY, CORVANTIS_AGENT_BINARY, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait for the listener, then ask for an unknown API path with curl.
  std::string head;
  for (int i = 0; i < 100 && head.empty(); ++i) {
    head = run_capture("curl -s -o /dev/null -D - http://" + addr + "/ 2>/dev/null");
    if (head.empty()) ::usleep(100 * 1000);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);

  ASSERT_FALSE(head.empty()) << "the agent never answered on " << addr;
  // No dashboard files are built into test binaries, so the page request is answered by the UI
  // fallback; what matters here is that the configured address serves through the pipeline.
  EXPECT_EQ(head.rfind("HTTP/1.1 ", 0), 0u) << head;
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("x-content-type-options: nosniff"), std::string::npos) << head;
}

// A connection to the agent from another loopback address, as another host would open it.
int connect_from(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the agent has ended the connection (end of stream or reset), without waiting.
bool closed_by_peer(int fd) {
  char byte;
  const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// One host opening more silent connections than its share keeps exactly the share, while
// another client is answered; the silent ones are closed when their first request never comes.
TEST(AgentBinary, OneHostHoldsOnlyItsShareOfTheDashboardsConnections) {
  using corvantis::agent::testing::RunningAgent;
  constexpr int kShare = 256, kOpened = 300;
  RunningAgent agent(std::filesystem::temp_directory_path() / ("agent-share-" + std::to_string(::getpid())), {});
  ASSERT_TRUE(agent.wait_serving());
  std::vector<int> silent;
  for (int i = 0; i < kOpened; ++i) {
    const int fd = connect_from("127.0.0.2", agent.port());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    silent.push_back(fd);
  }
  auto count_closed = [&] {
    return std::count_if(silent.begin(), silent.end(), [](int fd) { return closed_by_peer(fd); });
  };
  long closed = 0;
  for (int i = 0; i < 100 && closed < kOpened - kShare; ++i) {
    closed = count_closed();
    if (closed < kOpened - kShare) ::usleep(50 * 1000);
  }
  EXPECT_EQ(closed, kOpened - kShare);

  const auto start = std::chrono::steady_clock::now();
  const std::string answer = agent.request("GET", "/api/auth/me");
  EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1) * corvantis::agent::testing::kBuildSlowdown);
  EXPECT_EQ(count_closed(), kOpened - kShare);

  // The first-request limit (10 s) ends the share long before the idle limit (60 s) would.
  for (int i = 0; i < 300 * corvantis::agent::testing::kBuildSlowdown && closed < kOpened; ++i) {
    ::usleep(100 * 1000);
    closed = count_closed();
  }
  EXPECT_EQ(closed, kOpened);
  for (int fd : silent) ::close(fd);
}

}  // namespace binary_test

namespace binary_test {

// What the test agents' stderr is searched for: each sanitizer's report, from its first line
// on, and nothing in an ordinary start-up failure.
TEST(AgentStderr, SanitizerReportsAreFoundFromTheirFirstLine) {
  const std::string before = "fatal error during startup, exiting\n\nCaused by:\n    0: runtime\n";
  struct Case {
    std::string err;
    std::string report;
  };
  const std::vector<Case> cases{
      {before, ""},
      {"", ""},
      {before + "==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x6\n    #0 f\n",
       "==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x6\n    #0 f\n"},
      {"==7==ERROR: LeakSanitizer: detected memory leaks\n", "==7==ERROR: LeakSanitizer: detected memory leaks\n"},
      {before + "WARNING: ThreadSanitizer: data race (pid=9)\n", "WARNING: ThreadSanitizer: data race (pid=9)\n"},
      {before + "../src/a.cpp:3:9: runtime error: signed integer overflow\n    #0 g\n",
       "../src/a.cpp:3:9: runtime error: signed integer overflow\n    #0 g\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corvantis::agent::testing::sanitizer_report(c.err), c.report) << c.err;
  }
}

}  // namespace binary_test
