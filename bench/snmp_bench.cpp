// SNMP throughput from loopback agents: OIDs per second fetched by get_many and by walks, at
// high concurrency, over v2c and v3 authPriv, beside net-snmp's own command-line tools doing
// the same requests and beside the loopback UDP round-trip ceiling. Needs the snmpd that
// scripts/test-services starts:  scripts/test-services build-bench/bench/snmp_bench
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <string>
#include <thread>

#include "snmp/client.hpp"
#include "snmp/pdu.hpp"

namespace snmp_bench {

namespace asio = boost::asio;
using namespace corvantis;
using namespace corvantis::snmp;

// Coroutines started per iteration by the in-process benchmarks. With the ten entries of kTenOids,
// one BM_GetMany iteration asks for 64 * 10 = 640 OIDs.
constexpr int kConcurrency = 64;

// Returns none when the variable is unset, which the callers turn into a skipped benchmark. The
// value must have the form host:port; std::stoi throws if no number follows the colon.
std::optional<SnmpTarget> agent(bool v3) {
  const char* env = std::getenv("CORVANTIS_TEST_SNMPD");
  if (!env) return std::nullopt;
  std::string s(env);
  SnmpTarget t;
  t.addr = s.substr(0, s.rfind(':'));
  t.port = static_cast<std::uint16_t>(std::stoi(s.substr(s.rfind(':') + 1)));
  t.timeout_ms = 2000;
  t.retries = 1;
  if (v3) {
    // User name, protocols and pass phrases have to match the v3 command line in BM_NetSnmpTools,
    // or the two benchmarks no longer compare the same request.
    t.auth = SnmpV3Credentials{"priv-sha256-aes", SnmpV3AuthCreds{SnmpAuthProtocol::Sha256, "authpass123"},
                               SnmpV3PrivCreds{SnmpPrivProtocol::Aes128, "privpass123"}};
  } else {
    t.auth = SnmpCommunity{SnmpVersion::V2c, "public"};
  }
  return t;
}

const std::vector<std::string> kTenOids = {
    "1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.1.4.0", "1.3.6.1.2.1.1.5.0",
    "1.3.6.1.2.1.1.6.0", "1.3.6.1.2.1.1.4.0", "1.3.6.1.2.1.1.8.0", "1.3.6.1.2.1.2.1.0", "1.3.6.1.2.1.1.3.0"};

// Runs `count` copies of the task concurrently on a context served by two threads.
template <class Make>
void run_concurrently(int count, Make make) {
  asio::io_context io;
  // Each make() call yields a coroutine that reaches its captures through the closure object, so
  // `make` has to outlive them all; it does, being a parameter of this function, which returns
  // only after both run() calls. Spawning comes before run(), since run() on a context without
  // work returns at once.
  for (int i = 0; i < count; ++i) asio::co_spawn(io, make(), asio::detached);
  // Tasks may resume on either thread, so whatever they share has to be atomic, as the callers'
  // counters are.
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
}

void BM_GetMany(benchmark::State& state) {
  auto target = agent(state.range(0) != 0);
  if (!target) return state.SkipWithError("CORVANTIS_TEST_SNMPD is not set");
  // One client serves all 64 tasks and every iteration, and it is made outside the loop so that
  // its construction is not timed.
  auto client = make_snmp_client();
  std::atomic<std::int64_t> oids{0}, failures{0};
  for (auto _ : state) {
    run_concurrently(kConcurrency, [&]() -> asio::awaitable<void> {
      auto outcomes = co_await client->get_many(*target, kTenOids);
      // The conditional picks which counter to increment: ten outcomes with one failure add 9 to
      // oids and 1 to failures.
      for (const auto& o : outcomes) (o ? oids : failures)++;
    });
  }
  // Only successes count as items, so failures lower the reported rate instead of inflating it.
  state.SetItemsProcessed(oids.load());
  state.counters["failed"] = static_cast<double>(failures.load());
}
// Wall time is the basis of the rate, because the helper thread and the agent work outside the CPU
// time of the benchmark's own thread.
BENCHMARK(BM_GetMany)->ArgName("v3_authpriv")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Walk(benchmark::State& state) {
  auto target = agent(state.range(0) != 0);
  if (!target) return state.SkipWithError("CORVANTIS_TEST_SNMPD is not set");
  auto client = make_snmp_client();
  std::atomic<std::int64_t> oids{0}, failures{0};
  for (auto _ : state) {
    run_concurrently(kConcurrency, [&]() -> asio::awaitable<void> {
      try {
        // Items are the entries the walk returned. A walk that throws adds none and counts as one
        // failure, so "failed" counts walks here but OIDs in BM_GetMany.
        oids += static_cast<std::int64_t>((co_await client->walk(*target, "1.3.6.1.2.1.2.2")).size());
      } catch (const Error&) {
        ++failures;
      }
    });
  }
  state.SetItemsProcessed(oids.load());
  state.counters["failed"] = static_cast<double>(failures.load());
}
BENCHMARK(BM_Walk)->ArgName("v3_authpriv")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// net-snmp's tools doing the same work: one snmpget of the ten OIDs and one snmpbulkwalk of
// the interface table per invocation, 16 invocations at a time.
void BM_NetSnmpTools(benchmark::State& state) {
  // Only the address and port are used from this target; the tools get their credentials from the
  // command line below.
  auto target = agent(false);
  if (!target) return state.SkipWithError("CORVANTIS_TEST_SNMPD is not set");
  const bool v3 = state.range(1) != 0;
  const std::string security = v3 ? "-v3 -l authPriv -u priv-sha256-aes -a SHA-256 -A authpass123 -x AES -X privpass123"
                                  : "-v2c -c public";
  const std::string peer = target->addr + ":" + std::to_string(target->port);
  std::string oids;
  for (const auto& o : kTenOids) oids += " " + o;
  const bool walk = state.range(0) != 0;
  // An empty -m loads no MIB files and -On prints numeric OIDs, which spares the tools name
  // translation. Each command is reduced to its count of output lines.
  const std::string one = walk ? "snmpbulkwalk -m \"\" -Cr25 -On " + security + " " + peer + " 1.3.6.1.2.1.2.2 | wc -l"
                               : "snmpget -m \"\" -On " + security + " " + peer + oids + " | wc -l";
  std::string batch = "(";
  for (int i = 0; i < 16; ++i) batch += one + " & ";
  // awk adds up the 16 counts: 16 snmpget runs printing ten lines each give 160.
  batch += "wait) | awk '{s+=$1} END {print s}'";
  std::int64_t lines = 0;
  for (auto _ : state) {
    // The shell and the tools start inside the timed loop, so process start-up is part of the
    // result.
    FILE* p = popen(batch.c_str(), "r");
    long n = 0;
    if (p && std::fscanf(p, "%ld", &n) == 1) lines += n;
    if (p) pclose(p);
  }
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_NetSnmpTools)->ArgNames({"walk", "v3_authpriv"})->ArgsProduct({{0, 1}, {0, 1}})->UseRealTime()->Unit(benchmark::kMillisecond);

// The ceiling: request/response round trips of SNMP-sized datagrams against a loopback echo
// server on its own thread, at the same concurrency; items are round trips.
void BM_UdpRoundTripCeiling(benchmark::State& state) {
  asio::io_context server_io;
  // Port 0 lets the kernel choose a free port, read back on the next line for the clients.
  asio::ip::udp::socket server(server_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto server_ep = server.local_endpoint();
  asio::co_spawn(server_io, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(65536);
    asio::ip::udp::endpoint from;
    while (true) {
      auto n = co_await server.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      co_await server.async_send_to(asio::buffer(buf.data(), n), from, asio::use_awaitable);
    }
  }, asio::detached);
  // An exception leaving a thread function would terminate the whole process, so it is caught
  // here.
  std::thread server_thread([&] { try { server_io.run(); } catch (...) {} });
  std::atomic<std::int64_t> trips{0};
  constexpr int kTripsPerTask = 10;
  for (auto _ : state) {
    run_concurrently(kConcurrency, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Each task has its own socket and port, so an echo comes back to the task that sent the
      // datagram.
      asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
      std::vector<std::uint8_t> out(120, 0x30), in(65536);
      for (int i = 0; i < kTripsPerTask; ++i) {
        co_await s.async_send_to(asio::buffer(out), server_ep, asio::use_awaitable);
        asio::ip::udp::endpoint from;
        co_await s.async_receive_from(asio::buffer(in), from, asio::use_awaitable);
        ++trips;
      }
    });
  }
  // The echo loop has no end of its own; without stop(), run() would not return and the join would
  // wait forever.
  server_io.stop();
  server_thread.join();
  state.SetItemsProcessed(trips.load());
}
BENCHMARK(BM_UdpRoundTripCeiling)->UseRealTime()->Unit(benchmark::kMillisecond);

// The client's own cost per round trip: single-OID GETs against a trivial in-process agent
// (decode, answer an INTEGER per varbind) on its own thread, comparable with the ceiling
// above; items are round trips.
void BM_GetTrivialAgent(benchmark::State& state) {
  asio::io_context agent_io;
  asio::ip::udp::socket sock(agent_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = sock.local_endpoint().port();
  asio::co_spawn(agent_io, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(65536);
    asio::ip::udp::endpoint from;
    while (true) {
      auto n = co_await sock.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      // The request is turned into its own answer: only the PDU type and the values change, so the
      // varbinds keep the OIDs asked for.
      auto m = decode_community_message(ByteView(buf.data(), n));
      m.pdu.type = PduType::Response;
      for (auto& vb : m.pdu.varbinds) vb.value = Value::make_integer(42);
      auto out = encode_community_message(m);
      co_await sock.async_send_to(asio::buffer(out), from, asio::use_awaitable);
    }
  }, asio::detached);
  std::thread agent_thread([&] { try { agent_io.run(); } catch (...) {} });
  SnmpTarget target;
  target.addr = "127.0.0.1";
  target.port = port;
  auto client = make_snmp_client();
  std::atomic<std::int64_t> trips{0};
  for (auto _ : state) {
    run_concurrently(kConcurrency, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 10; ++i) {
        // Each get is awaited before the next, so at most 64 are outstanding, and a full iteration
        // makes 64 * 10 = 640 trips, as in the ceiling benchmark.
        co_await client->get(target, "1.3.6.1.2.1.1.3.0");
        ++trips;
      }
    });
  }
  agent_io.stop();
  agent_thread.join();
  state.SetItemsProcessed(trips.load());
}
BENCHMARK(BM_GetTrivialAgent)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace snmp_bench
