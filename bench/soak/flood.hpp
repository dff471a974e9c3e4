// Datagram floods against the trap and syslog listeners, for the flood benchmark and its small
// CTest version: well-formed notifications captured from net-snmp's own senders (v1 and v2c
// traps, v3 traps, v2c and v3 informs) and syslog lines in both header forms, mixed with
// datagrams no sender should produce (truncated BER, BER claiming gigabytes, random bytes,
// 64 kB datagrams, invalid UTF-8), sent from many loopback source addresses through one socket
// (IP_PKTINFO picks each datagram's source). Test fixture only: every datagram goes to a
// loopback port, and every flood ends after its given duration.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvantis::soak {

using Datagram = std::string;

// Runs a shell command, discarding its output; its exit status.
inline int shell_status(const std::string& cmd) {
  const int raw = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// A UDP socket bound to a free loopback port, to catch what a sender sends.
class Catcher {
 public:
  Catcher() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Catcher() { ::close(fd_); }
  Catcher(const Catcher&) = delete;
  Catcher& operator=(const Catcher&) = delete;
  int port() const { return port_; }
  // The first datagram that arrives within `wait`, or "".
  Datagram first(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    std::string buf(65536, '\0');
    const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What a real sender puts on the wire: runs `command` (with "{to}" replaced by the catcher's
// address) in the background and returns its first datagram. `env` keeps net-snmp's state
// apart from the user's.
inline Datagram capture(const std::string& env, const std::string& command) {
  Catcher c;
  std::string cmd = command;
  const auto at = cmd.find("{to}");
  if (at != std::string::npos) cmd.replace(at, 4, "127.0.0.1:" + std::to_string(c.port()));
  std::thread sender([&] { shell_status(env + cmd); });
  auto d = c.first(std::chrono::seconds(5));
  sender.join();
  if (d.empty()) throw std::runtime_error("no datagram from: " + cmd);
  return d;
}

struct FloodDatagrams {
  std::vector<Datagram> traps;
  std::vector<Datagram> syslog;
};

// Notifications from net-snmp (each kind once), syslog lines from util-linux `logger`, and the
// malformed ones. `snmp_dir` is a private folder for net-snmp's persistent state.
inline FloodDatagrams flood_datagrams(const std::string& snmp_dir) {
  const std::string env = "SNMP_PERSISTENT_DIR=" + snmp_dir + " SNMPCONFPATH=" + snmp_dir + " HOME=" + snmp_dir + " ";
  const std::string vb = " '' 1.3.6.1.6.3.1.1.5.3 1.3.6.1.2.1.2.2.1.1.3 i 3 1.3.6.1.2.1.2.2.1.2.3 s eth3";
  FloodDatagrams out;
  out.traps.push_back(capture(env, "snmptrap -v1 -c public {to} 1.3.6.1.4.1.9999 127.0.0.1 6 3 '' 1.3.6.1.4.1.9999.1 s hi"));
  out.traps.push_back(capture(env, "snmptrap -v2c -c public {to}" + vb));
  out.traps.push_back(capture(env, "snmpinform -r 0 -t 1 -v2c -c public {to}" + vb));
  out.traps.push_back(capture(env, "snmptrap -v3 -e 0x80001f8880aabbccdd -u flood -l authPriv -a SHA -A flood-auth-1 "
                                   "-x AES -X flood-priv-1 {to}" + vb));
  // A v3 inform starts with the engine discovery probe.
  out.traps.push_back(capture(env, "snmpinform -r 0 -t 1 -v3 -u flood -l authNoPriv -a SHA -A flood-auth-1 {to}" + vb));
  // A v1 trap whose generic-trap is negative: decodes, but no trap OID can be made of it.
  {
    std::string v1 = out.traps[0];
    const std::string generic_specific("\x02\x01\x06\x02\x01\x03", 6);
    if (const auto at = v1.find(generic_specific); at != std::string::npos) {
      v1[at + 2] = '\xff';
      out.traps.push_back(v1);
    }
  }
  // Malformed: every well-formed one cut short, a sequence claiming 4 GiB, random bytes, 64 kB.
  std::mt19937 rng(7);
  const std::size_t whole = 5;
  for (std::size_t i = 0; i < whole; ++i) out.traps.push_back(out.traps[i].substr(0, out.traps[i].size() / 2));
  out.traps.push_back(std::string("\x30\x84\xff\xff\xff\xff\x02\x01\x01", 9));
  out.traps.push_back(std::string("\x30\x80\x02\x01\x01\x04\x06public\xa7\x80", 14));
  for (int i = 0; i < 4; ++i) {
    std::string r(16 + rng() % 1400, '\0');
    for (auto& ch : r) ch = static_cast<char>(rng());
    out.traps.push_back(r);
  }
  out.traps.push_back(std::string(65000, '\x30'));

  // `logger` takes the host and the port apart.
  auto logger_line = [&](const std::string& args) {
    Catcher c;
    std::thread t([&] {
      shell_status("logger -d -n 127.0.0.1 -P " + std::to_string(c.port()) + " " + args);
    });
    auto d = c.first(std::chrono::seconds(5));
    t.join();
    if (d.empty()) throw std::runtime_error("no datagram from logger " + args);
    return d;
  };
  out.syslog.push_back(logger_line("--rfc3164 -p local4.crit 'uplink: link down on port 8'"));
  out.syslog.push_back(logger_line("--rfc5424 -p local4.err 'link down on port 7'"));
  out.syslog.push_back("<27>Jan  5 12:34:56 h\xff\xfest link down on port \xc3\x28 \xed\xa0\x80");
  out.syslog.push_back("<999>1 - - - - - -");
  out.syslog.push_back("");
  out.syslog.push_back("<27>" + std::string(65000, 'y'));
  for (int i = 0; i < 2; ++i) {
    std::string r(16 + rng() % 1400, '\0');
    for (auto& ch : r) ch = static_cast<char>(rng());
    out.syslog.push_back(r);
  }
  return out;
}

// The source address of the n-th flood source: 127.1.0.1, 127.1.0.2, ... (never 127.0.0.x,
// which the benchmarks keep for their known devices).
inline in_addr flood_source(std::size_t n) {
  in_addr a{};
  a.s_addr = htonl((127u << 24) | (1u << 16) | static_cast<std::uint32_t>(n + 1));
  return a;
}

// Sends `datagrams` round robin from `sources` source addresses to 127.0.0.1:`port`, `per_source`
// datagrams a second from each, for `duration`. Returns the number sent (the kernel may still
// drop them at the receiver's buffer; that is part of a flood).
inline std::uint64_t flood(int port, const std::vector<Datagram>& datagrams, std::size_t sources, std::uint32_t per_source,
                           std::chrono::milliseconds duration, const std::atomic<bool>* stop = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr std::size_t kBatch = 64;
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<std::array<char, CMSG_SPACE(sizeof(in_pktinfo))>> ctl(kBatch);
  const auto start = std::chrono::steady_clock::now();
  const double rate = static_cast<double>(sources) * per_source;  // datagrams per second
  std::uint64_t sent = 0;
  std::size_t next_source = 0, next_datagram = 0;
  while (true) {
    if (stop && stop->load()) break;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= duration) break;
    const auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(elapsed).count() * rate);
    if (sent >= due) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    const std::size_t n = std::min<std::uint64_t>(kBatch, due - sent);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& d = datagrams[next_datagram++ % datagrams.size()];
      iov[i] = {const_cast<char*>(d.data()), d.size()};
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = sizeof to;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctl[i].data();
      msgs[i].msg_hdr.msg_controllen = ctl[i].size();
      cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst = flood_source(next_source++ % sources);
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    const int done = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
    // A full send buffer counts the batch as sent all the same: pacing is by time, not by luck.
    sent += done > 0 ? static_cast<std::uint64_t>(done) : n;
  }
  ::close(fd);
  return sent;
}

// Resident set of a process in kB, from /proc; 0 when it is gone.
inline long rss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace corvantis::soak
