// Test-only: the scripted provider stand-in (testdata/fake_provider.py) started on loopback for
// one test, with its recorded requests. Only llm tests include this header.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "db/test_support.hpp"

namespace corvantis::llm::testing {

// Binary mode keeps the CRLF pairs that `parse_recorded` searches for. A file that cannot be
// opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string testdata(std::string_view name) { return std::string(CORVANTIS_LLM_TESTDATA) + "/" + std::string(name); }

// One recorded request: request line, headers in arrival order, body.
struct Recorded {
  std::string line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (name compared without regard to case); empty when absent.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      // The sizes are compared first because this form of `std::equal` takes no end for the second
      // range and would read past a shorter `name`.
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return {};
  }
  // Tells a header sent with an empty value from one not sent, which `header` cannot do because it
  // returns an empty string for both.
  bool has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(),
                                                 [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return true;
    }
    return false;
  }
  // Header names in order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  }
};

// `raw` must contain the blank line that ends the headers. For "POST / HTTP/1.1", "A: b" and the
// body "xy", the request line ends at 15, the blank line is found at 21 and the body starts at 25.
inline Recorded parse_recorded(const std::string& raw) {
  Recorded r;
  const auto end = raw.find("\r\n\r\n");
  r.body = raw.substr(end + 4);
  std::size_t pos = raw.find("\r\n");
  r.line = raw.substr(0, pos);
  pos += 2;
  // The last header ends exactly at `end`, so the step over its CRLF puts `pos` beyond `end` and
  // stops the loop. With no headers `pos` starts out beyond it.
  while (pos < end) {
    const auto eol = raw.find("\r\n", pos);
    const auto line = raw.substr(pos, eol - pos);
    const auto colon = line.find(": ");
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = eol + 2;
  }
  return r;
}

// A scripted reply.
struct Reply {
  int status = 200;
  std::string body;
  bool hex = false;  // body holds hex digits of raw bytes
  double delay = 0;
};

// Owns a child process and a temporary directory and talks to the child through files there:
// `ports` comes back from it, `replies.json` goes to it, and `requests/0`, `requests/1` and so on
// hold what it received. Copying is deleted because two owners would stop the same process and
// remove the same directory.
class FakeProvider {
 public:
  struct Options {
    std::vector<int> ports;  // none: one free port
    std::string cert, key;   // TLS when set
    std::string host = "127.0.0.1";
  };

  FakeProvider() : FakeProvider(Options{}) {}
  explicit FakeProvider(Options options) : dir_(std::filesystem::temp_directory_path() / db::testing::unique_name("llm-fake-")) {
    std::filesystem::create_directories(dir_);
    std::vector<std::string> argv = {"python3", testdata("fake_provider.py"), "--dir", dir_.string(), "--host",
                                     options.host};
    for (int p : options.ports) argv.insert(argv.end(), {"--port", std::to_string(p)});
    if (!options.cert.empty()) argv.insert(argv.end(), {"--cert", options.cert, "--key", options.key});
    pid_ = ::fork();
    // `execvp` returns only on failure, and `_exit` then ends the child without running the test
    // program's exit handlers. The parent notices just that `ports` never appears and throws after
    // 20 seconds.
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The existence of this file is the sign that the provider is up and its port numbers can be
    // read.
    while (!std::filesystem::exists(dir_ / "ports")) {
      if (std::chrono::steady_clock::now() > deadline) throw Error("the provider stand-in did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(dir_ / "ports");
    for (int p; in >> p;) ports_.push_back(p);
  }
  // Waiting after the signal reaps the child and makes sure it has stopped writing before its
  // directory is removed. The error code overload reports a failed removal without throwing from a
  // destructor.
  ~FakeProvider() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  int port(std::size_t i = 0) const { return ports_.at(i); }
  // Uses the first port, and the loopback address whatever `host` the options named.
  std::string url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

  // Replaces the script: for each path, the replies in order (the last one repeats).
  void script(const std::map<std::string, std::vector<Reply>>& replies) {
    std::string out = "{";
    bool first = true;
    for (const auto& [path, list] : replies) {
      if (!first) out += ",";
      first = false;
      out += json_string(path) + ":[";
      for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& r = list[i];
        if (i) out += ",";
        out += "{\"status\":" + std::to_string(r.status) + ",\"" + (r.hex ? "body_hex" : "body") +
               "\":" + json_string(r.body) + ",\"delay\":" + std::to_string(r.delay) + "}";
      }
      out += "]";
    }
    out += "}";
    // The unnamed stream is closed at the end of this statement, so the text is complete on disk
    // before the rename, which swaps it in as a whole; a reader cannot meet half a script.
    std::ofstream(dir_ / ".replies.json", std::ios::binary) << out;
    std::filesystem::rename(dir_ / ".replies.json", dir_ / "replies.json");
  }

  // Every request received so far, in arrival order.
  std::vector<Recorded> requests() const {
    std::vector<Recorded> out;
    // Files are numbered from 0 without gaps, so the first missing number marks the end.
    for (int n = 0;; ++n) {
      const auto p = dir_ / "requests" / std::to_string(n);
      if (!std::filesystem::exists(p)) break;
      out.push_back(parse_recorded(read_file(p)));
    }
    return out;
  }

 private:
  static std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::vector<int> ports_;
};

// A test CA and server certificates (testdata/make_certs.sh), removed with the object.
struct TestCertificates {
  db::testing::TempDir dir;
  TestCertificates() {
    const std::string cmd = "bash " + testdata("make_certs.sh") + " " + dir.path.string() +
                            " ngw.devices.sberbank.ru gigachat.devices.sberbank.ru";
    // A non-zero result covers both a script that fails and a shell that cannot be started.
    if (std::system(cmd.c_str()) != 0) throw Error("could not make the test certificates");
  }
  std::string path(std::string_view name) const { return (dir.path / name).string(); }
};

}  // namespace corvantis::llm::testing
