// corvantis-sim-responder: the simulated fleet of SNMP agents as a process of its own, for
// load and fault runs driven from scripts.
//
//   corvantis-sim-responder [--port N] [--community TEXT] [--silent-share 0..1] [--threads N]
//                           [--v3-user NAME --v3-auth PROTO:PASS [--v3-priv PROTO:PASS]]
//                           [--arrivals FILE]
//
// Prints "listening on port N" once it answers. SIGINT or SIGTERM stops it; with --arrivals it
// then writes one line per polled device: its address and the metric-poll arrival times in
// milliseconds since the responder started.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "sim/responder.hpp"

namespace {

using namespace corvantis;

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "corvantis-sim-responder: " << why << "\n"
            << "usage: corvantis-sim-responder [--port N] [--community TEXT] [--silent-share 0..1] [--threads N]\n"
            << "         [--v3-user NAME --v3-auth PROTO:PASS [--v3-priv PROTO:PASS]] [--arrivals FILE]\n";
  std::exit(2);
}

std::pair<std::string, std::string> split_secret(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) usage("expected PROTO:PASS, got '" + text + "'");
  return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  sim::ResponderOptions options;
  unsigned threads = 1;
  std::string arrivals_file;
  SnmpV3Credentials v3;
  bool want_v3 = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--port") {
      options.port = static_cast<std::uint16_t>(std::stoul(value()));
    } else if (arg == "--community") {
      options.community = value();
    } else if (arg == "--silent-share") {
      options.silent_share = std::stod(value());
    } else if (arg == "--threads") {
      threads = std::max(1u, static_cast<unsigned>(std::stoul(value())));
    } else if (arg == "--arrivals") {
      arrivals_file = value();
    } else if (arg == "--v3-user") {
      v3.user = value();
      want_v3 = true;
    } else if (arg == "--v3-auth") {
      auto [proto, pass] = split_secret(value());
      auto p = snmp_auth_protocol_from_str(proto);
      if (!p) usage("unknown authentication protocol '" + proto + "'");
      v3.auth = SnmpV3AuthCreds{*p, pass};
    } else if (arg == "--v3-priv") {
      auto [proto, pass] = split_secret(value());
      auto p = snmp_priv_protocol_from_str(proto);
      if (!p) usage("unknown privacy protocol '" + proto + "'");
      v3.priv_ = SnmpV3PrivCreds{*p, pass};
    } else {
      usage("unknown argument '" + arg + "'");
    }
  }
  if (want_v3) {
    auto user = snmp::usm_user_from_credentials(v3);
    if (!user) usage(user.error());
    options.v3_user = std::move(*user);
  }
  options.serve_loops = threads;

  boost::asio::io_context io;
  sim::Responder responder(io, options);
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    responder.stop();
    io.stop();
  });
  std::cout << "listening on port " << responder.port() << std::endl;
  const auto started = sim::Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();

  if (!arrivals_file.empty()) {
    std::ofstream out(arrivals_file);
    for (const auto& [device, times] : responder.all_poll_arrivals()) {
      out << boost::asio::ip::address_v4(device).to_string();
      for (auto t : times)
        out << ' ' << std::chrono::duration_cast<std::chrono::milliseconds>(t - started).count();
      out << '\n';
    }
  }
  std::cout << "answered " << responder.answered() << ", dropped " << responder.dropped() << std::endl;
  return 0;
}
