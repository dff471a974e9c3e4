// Test helper: the built executable started as operators start it, in its own folder, with a
// configuration file and environment of the test's choosing, asked over HTTP with curl and
// stopped with SIGTERM. Only agent tests include this header.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvantis::agent::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string run_capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    while (auto n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

// A free loopback port (TCP, or UDP with SOCK_DGRAM): bind to port 0, read it back, release it.
inline int free_port(int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The first administrator's password every test agent is provisioned with.
// The configuration's [storage] section for one PostgreSQL database named by a URL
// postgres://user[:password]@host:port/database (the harness's form).
inline std::string postgres_storage(const std::string& url) {
  const auto scheme = url.find("://") + 3;
  const auto at = url.rfind('@');
  const auto credentials = url.substr(scheme, at - scheme);
  const auto colon = credentials.find(':');
  const auto rest = url.substr(at + 1);
  const auto slash = rest.find('/');
  const auto host_port = rest.substr(0, slash);
  const auto port_at = host_port.rfind(':');
  std::string out = "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\nkind = \"postgres\"\n";
  out += "host = \"" + host_port.substr(0, port_at) + "\"\nport = " + host_port.substr(port_at + 1) + "\n";
  out += "database = \"" + rest.substr(slash + 1) + "\"\nusername = \"" + credentials.substr(0, colon) + "\"\n";
  if (colon != std::string::npos) out += "password = \"" + credentials.substr(colon + 1) + "\"\n";
  return out;
}

inline constexpr const char* kTestAdminPassword = "first-admin-password";

// How many times longer than the plain build the agent takes for the same work: with
// AddressSanitizer (an unoptimised build) or ThreadSanitizer it runs several times slower, and on a
// loaded machine its start alone can take half a minute. Every wait below is for success, so a
// longer one only delays a failure.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kBuildSlowdown = 4;
#else
inline constexpr int kBuildSlowdown = 1;
#endif

// The sanitizer reports in a process's standard error, from the first one on; "" when none.
// UndefinedBehaviorSanitizer writes there even when told to write to a file, and the agent's
// stderr is deleted with its folder: read it before that.
inline std::string sanitizer_report(const std::string& err) {
  std::size_t at = std::string::npos;
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                           ": runtime error: "}) {
    at = std::min(at, err.find(mark));
  }
  if (at == std::string::npos) return "";
  return err.substr(err.rfind('\n', at) == std::string::npos ? 0 : err.rfind('\n', at) + 1);
}

struct AgentOptions {
  std::string config;                          // text of config.toml
  std::map<std::string, std::string> env;      // set for the agent (others of ours are unset)
  std::vector<std::string> prefix;             // a command the agent runs under (unshare, setpriv)
  int port = 0;                                // 0: a free one
  // The configuration file is `config` alone, its [server] and [logging] as written (its
  // address must then be `port`'s).
  bool config_as_is = false;
  std::string binary;  // another agent binary than this build's
};

class RunningAgent {
 public:
  // Starts the agent in `dir` (created), listening on a fresh port written into the
  // configuration's [server] section.
  RunningAgent(std::filesystem::path dir, AgentOptions options) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    port_ = options.port != 0 ? options.port : free_port();
    if (options.config_as_is) {
      std::ofstream(dir_ / "config.toml") << options.config;
    } else {
      std::ofstream(dir_ / "config.toml") << "[server]\naddr = \"" << addr() << "\"\n[logging]\nfile = \"\"\n"
                                          << options.config;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      const int out = ::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open("err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      for (const char* v : {"CONFIG_FILE", "CORVANTIS_SECRET_KEY", "CORVANTIS_BOOTSTRAP_ADMIN_PASSWORD"}) ::unsetenv(v);
      ::setenv("NO_COLOR", "1", 1);
      // A fresh database needs its first administrator; an empty value in `env` unsets it.
      ::setenv("CORVANTIS_BOOTSTRAP_ADMIN_PASSWORD", kTestAdminPassword, 1);
      for (const auto& [k, v] : options.env) {
        if (v.empty()) {
          ::unsetenv(k.c_str());
        } else {
          ::setenv(k.c_str(), v.c_str(), 1);
        }
      }
      std::vector<std::string> argv = options.prefix;
      argv.emplace_back(options.binary.empty() ? std::string(CORVANTIS_AGENT_BINARY) : options.binary);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  // A sanitizer report in the agent ends the caller too, printed: a test whose answers happened
  // to come before the report must not pass over it.
  ~RunningAgent() {
    stop();
    const std::string report = sanitizer_report(err());
    if (!report.empty()) {
      std::cerr << "the agent (pid " << pid_ << ") reported:\n" << report << std::flush;
      std::abort();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The process id (the agent's own: a prefix command must exec it, as taskset does).
  pid_t pid() const { return pid_; }

  // Waits until `ready` holds or the process has ended (at most `limit`, longer in a slower
  // build); true when ready.
  bool wait_until(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit * kBuildSlowdown;
    while (std::chrono::steady_clock::now() < end) {
      if (ready()) return true;
      if (exited()) return ready();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits for the listener to answer.
  bool wait_serving() {
    return wait_until([&] { return !request("GET", "/api/auth/me").empty(); });
  }
  // The whole answer (status line, headers, body) of one request; empty when none came.
  std::string request(const std::string& method, const std::string& path) const {
    return run_capture("curl -s -i -X " + method + " 'http://" + addr() + path + "' 2>/dev/null");
  }
  // The same with a Bearer token and a JSON body (either may be empty).
  std::string request(const std::string& method, const std::string& path, const std::string& token,
                      const std::string& json) const {
    std::string cmd = "curl -s -i -X " + method;
    if (!token.empty()) cmd += " -H 'Authorization: Bearer " + token + "'";
    if (!json.empty()) cmd += " -H 'Content-Type: application/json' --data-binary '" + json + "'";
    // Quoted: query strings hold "&".
    return run_capture(cmd + " 'http://" + addr() + path + "' 2>/dev/null");
  }

  // True once the process has ended; its exit status is then in status().
  bool exited() {
    if (status_) return true;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -100 - WTERMSIG(raw);
    return status_.has_value();
  }
  // Waits for the process to end by itself.
  int wait_exit() {
    if (!status_) {
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
      // A signal shows as -100 - its number.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -100 - WTERMSIG(raw);
    }
    return *status_;
  }
  void stop() {
    if (!exited()) {
      ::kill(pid_, SIGTERM);
      wait_exit();
    }
  }
  // Ends the process at once (SIGKILL), as a crash or a power cut would, and reaps it.
  void kill_hard() {
    if (!exited()) {
      ::kill(pid_, SIGKILL);
      wait_exit();
    }
  }

  std::string out() const { return slurp(dir_ / "out"); }
  std::string err() const { return slurp(dir_ / "err"); }

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace corvantis::agent::testing

namespace corvantis::agent {

// The body of a raw HTTP answer (after the blank line), or "".
inline std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// The session token of a sign-in answer, or "".
inline std::string token_of(const std::string& answer) {
  const auto body = body_of(answer);
  const auto at = body.find("\"token\":\"");
  return at == std::string::npos ? std::string() : body.substr(at + 9, 64);
}

// The status line of a raw HTTP answer ("HTTP/1.1 200 OK").
inline std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The status code of a raw HTTP answer, or 0 when there is none.
inline int status_code(const std::string& answer) {
  return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// The text of the first string member `key` of a JSON text, or "".
inline std::string member(const std::string& body, const std::string& key) {
  const auto at = body.find("\"" + key + "\":\"");
  if (at == std::string::npos) return {};
  const auto from = at + key.size() + 4;
  return body.substr(from, body.find('"', from) - from);
}

// The configuration's [storage] section for one SQLite database file.
inline std::string sqlite_storage(const std::filesystem::path& file) {
  return "[storage]\ndefault_database = \"main\"\n[[storage.databases]]\nname = \"main\"\nkind = \"sqlite\"\n"
         "file_path = \"" + file.string() + "\"\n";
}

// The session token of a sign-in as `user`, or "" when it is refused.
inline std::string login(const testing::RunningAgent& agent, const std::string& user, const std::string& password) {
  return token_of(agent.request("POST", "/api/auth/login", "",
                                R"({"username":")" + user + R"(","password":")" + password + R"("})"));
}

// Signs in as the first administrator of a fresh agent and makes the password change it must
// make; the token of the second sign-in.
inline std::string admin_token(const testing::RunningAgent& agent) {
  auto token = token_of(agent.request("POST", "/api/auth/login", "",
                                      R"({"username":"admin","password":"first-admin-password"})"));
  agent.request("PUT", "/api/auth/password", token,
                R"({"current_password":"first-admin-password","new_password":"a-better-password"})");
  return token_of(
      agent.request("POST", "/api/auth/login", "", R"({"username":"admin","password":"a-better-password"})"));
}

}  // namespace corvantis::agent
