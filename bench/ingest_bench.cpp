// Trap and syslog reception throughput, one run each:
//  - the trap path in process (decode, authenticate, convert, allow-list, rate limit, binding
//    match) and over loopback from our own sendmmsg generator of pre-encoded datagrams;
//  - traps stored end to end on SQLite through the real listener, its workers and the binding
//    write, with every source below its rate (sent must equal stored);
//  - the same generated stream handled by net-snmp's snmptrapd (logging each trap);
//  - syslog decode and match in process and over loopback, beside rsyslog (imudp, a regex
//    filter, matches to a file) handling the same stream.
// Run: build/bench/ingest_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bootstrap/ip.hpp"
#include "core/secret.hpp"
#include "db/registry.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "dsl/engines.hpp"
#include "ingest/context.hpp"
#include "ingest/ingest.hpp"
#include "ingest/listeners.hpp"
#include "ingest/syslog.hpp"
#include "logging/capture.hpp"
#include "migration/migrator.hpp"
#include "profiles/profile_set.hpp"
#include "queue/sql_store.hpp"
#include "snmp/receiver.hpp"
#include "snmp/trap.hpp"
#include "testkit/io.hpp"

namespace ingest_bench {

namespace asio = boost::asio;
using namespace corvantis;
using namespace std::chrono_literals;
using asio::ip::udp;

// Measures how fast traps and syslog lines are received and matched, at three depths: calling the
// processing steps directly, reading real datagrams from a loopback socket, and storing traps in
// SQLite through the listener. One generator supplies all the network streams, including those
// sent to the external daemons, so the receivers face the same payloads. The expressions and
// addresses in this profile must agree with what the payload builders and the generator produce,
// or nothing matches. Runs over the network end when nothing new has arrived or been written for a
// set time, and that quiet time is left out of the rates.
constexpr const char* kProfile = R"J({"profile":{"name":"p","priority":0},"match":{"expression":"false"},
  "metrics":{"poll":{}},
  "traps":{"bindings":{
    "a_other":{"variants":[{"trap_oid":"1.3.6.1.4.1.1.0.1","varbinds":{},"key_expression":null}],"ttl_secs":null,"history_retention_secs":null},
    "link":{"variants":[{"trap_oid":"1.3.6.1.6.3.1.1.5.4","varbinds":{},"key_expression":null},
                        {"trap_oid":"1.3.6.1.6.3.1.1.5.3","varbinds":{"ifindex":"1.3.6.1.2.1.2.2.1.1","descr":"1.3.6.1.2.1.2.2.1.2"},"key_expression":"varbinds.ifindex"}],"ttl_secs":null,"history_retention_secs":null}}},
  "syslog":{"bindings":{
    "ports":{"variants":[{"pattern":"link down on port (?<port>\\d+)","max_severity":3,"facility":null,"key_expression":null}],"ttl_secs":null,"history_retention_secs":null}}},
  "service_checks":{"checks":[],"schedule":null,"history_retention_secs":null},"alerts":[]})J";

// Parsed once, on first use, and shared afterwards. A profile that cannot be read aborts the
// program, since every benchmark using it would otherwise measure nothing.
const profiles::ProfileHandle& profile() {
  static const profiles::ProfileHandle p = [] {
    auto f = profiles::read_profile_file(kProfile);
    if (!f) std::abort();
    return std::make_shared<const profiles::ProfileFile>(*f);
  }();
  return p;
}

// A v2c linkDown trap with an interface index: what a switch sends.
snmp::Bytes encode_trap(int ifindex) {
  snmp::CommunityMessage m;
  m.version = snmp::MessageVersion::V2c;
  m.community = "public";
  m.pdu.type = snmp::PduType::TrapV2;
  m.pdu.request_id = ifindex;
  // An SNMPv2 notification starts with the uptime and then the trap OID, so these two come first
  // and in this order. The trap OID ends in 5.3, which is the second variant of the "link"
  // binding; a lookup has to get past "a_other" and the 5.4 variant to find it.
  m.pdu.varbinds.push_back({{1, 3, 6, 1, 2, 1, 1, 3, 0}, snmp::Value::make_unsigned(snmp::tag::kTimeTicks, 123456)});
  m.pdu.varbinds.push_back({{1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, snmp::Value::make_oid({1, 3, 6, 1, 6, 3, 1, 1, 5, 3})});
  // This OID and the next are the ones the profile declares as ifindex and descr. The binding's
  // key is varbinds.ifindex, so traps with different indexes have different keys.
  m.pdu.varbinds.push_back({{1, 3, 6, 1, 2, 1, 2, 2, 1, 1}, snmp::Value::make_integer(ifindex)});
  m.pdu.varbinds.push_back({{1, 3, 6, 1, 2, 1, 2, 2, 1, 2}, snmp::Value::make_octets(snmp::tag::kOctetString, "GigabitEthernet0/" + std::to_string(ifindex))});
  return snmp::encode_community_message(m);
}

// The kernel's count of UDP datagrams dropped for a full receive buffer.
std::uint64_t udp_receive_drops() {
  std::ifstream in("/proc/net/snmp");
  std::string line, header;
  while (std::getline(in, line)) {
    if (!line.starts_with("Udp:")) continue;
    // The file holds two lines starting with "Udp:", first the column names and then the values.
    // The first is kept as header, and the second is read in step with it, word by word, until the
    // name RcvbufErrors gives the matching number. If the file or the column is absent, the result
    // is 0.
    if (header.empty()) {
      header = line;
      continue;
    }
    std::istringstream h(header), v(line);
    std::string name, value;
    while (h >> name && v >> value)
      if (name == "RcvbufErrors") return std::stoull(value);
  }
  return 0;
}

// The priority 187 is 23 * 8 + 3, so the severity is 3, just within the max_severity of 3 in the
// profile. The end of the text fits the "ports" pattern, whose named group captures the port
// number.
std::string syslog_line(int port) {
  return "<187>Mar 13 07:05:09 sw1 %LINK-3-UPDOWN: Interface Gi0/" + std::to_string(port) + ", link down on port " +
         std::to_string(port);
}

// ---- the sendmmsg generator --------------------------------------------------------------

// Sends `total` datagrams from `sources` loopback addresses (127.0.1.x) to `port`, in batches of
// 64, at `rate` per second (0: as fast as possible). Returns the number sent.
std::uint64_t generate(const std::vector<std::string>& payloads, int port, std::uint64_t total, int sources,
                       double rate) {
  std::vector<int> fds;
  for (int s = 0; s < sources; ++s) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000100u + static_cast<std::uint32_t>(s + 1));
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int buf = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    fds.push_back(fd);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  constexpr unsigned kBatch = 64;
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  std::uint64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  std::size_t next = 0;
  while (sent < total) {
    const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(kBatch, total - sent));
    for (unsigned i = 0; i < n; ++i) {
      // The payloads are used in a circle. With 48 payloads the first batch of 64 takes numbers 0
      // to 47 and then 0 to 15, and the next batch starts at 16. The vector must not be empty.
      const auto& p = payloads[(next + i) % payloads.size()];
      // iovec has no const pointer, but sending only reads the bytes, so the payload is not
      // changed.
      iov[i].iov_base = const_cast<char*>(p.data());
      iov[i].iov_len = p.size();
      // The headers are reused for each batch. Clearing them resets the length written by the
      // previous call and leaves the control fields, which are not set here, at null.
      std::memset(&msgs[i], 0, sizeof(mmsghdr));
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &to;
      msgs[i].msg_hdr.msg_namelen = sizeof to;
    }
    // Moves to the next source after each 64 datagrams sent, so a full batch comes from one
    // address and the load is spread evenly.
    const int fd = fds[(sent / kBatch) % fds.size()];
    const int r = ::sendmmsg(fd, msgs.data(), n, 0);
    // Nothing was sent, so the counters stay as they are and the loop builds and tries the same
    // batch again.
    if (r <= 0) continue;
    // sendmmsg may take fewer than n datagrams. Advancing both counters by r, not by n, puts the
    // unsent ones at the front of the next batch, so the total is reached without gaps.
    sent += static_cast<unsigned>(r);
    next += static_cast<unsigned>(r);
    if (rate > 0) {
      // The due time is worked out from the start and the total sent, not from the last batch. At
      // 20,000 per second the first 64 are due after 3.2 ms and 80,000 after 4 s. A batch that is
      // late is followed by shorter sleeps until the stream is back on schedule.
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(sent) / rate));
      std::this_thread::sleep_until(due);
    }
  }
  for (int fd : fds) ::close(fd);
  return sent;
}

// Encodes one trap for each of the interfaces 1 to 48 beforehand, so the generator spends its time
// on sending only.
std::vector<std::string> trap_payloads() {
  std::vector<std::string> out;
  for (int i = 1; i <= 48; ++i) {
    auto b = encode_trap(i);
    out.emplace_back(b.begin(), b.end());
  }
  return out;
}

// ---- traps in process --------------------------------------------------------------------

void BM_TrapPathInProcess(benchmark::State& state) {
  std::vector<snmp::Bytes> datagrams;
  for (int i = 1; i <= 48; ++i) datagrams.push_back(encode_trap(i));
  const snmp::ReceiverCore core(nullptr, {}, nullptr);
  const bootstrap::AllowList allow{*bootstrap::parse_allowed_source("127.0.0.0/8")};
  // The limit is set so high that the limiter's bookkeeping is measured without it holding back
  // the stream.
  ingest::SourceRateLimiter limiter(1000000000);
  std::vector<udp::endpoint> sources;
  for (int s = 0; s < 256; ++s) sources.emplace_back(asio::ip::address_v4(0x7f000100u + static_cast<unsigned>(s)), 40000);
  std::uint64_t matched = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& src = sources[i % sources.size()];
    auto outcome = core.handle(datagrams[i % datagrams.size()], src);
    // Advanced before any of the checks, so a packet that is turned away does not come up again in
    // the next iteration. With 256 sources and 48 datagrams, the same pair returns after 768
    // iterations.
    ++i;
    if (!outcome.notification) continue;
    auto trap = snmp::convert_received_trap(*outcome.notification);
    if (!trap) continue;
    const auto a = trap->source.address();
    if (!bootstrap::is_source_allowed(allow, bootstrap::IpAddr::v4_of(a.to_v4().to_bytes()))) continue;
    if (!limiter.allow(a)) continue;
    const auto found = ingest::find_trap_binding(profile()->traps.bindings, trap->trap_oid);
    if (!found) continue;
    auto columns = ingest::collect_declared_varbinds(*found->variant, trap->varbinds);
    benchmark::DoNotOptimize(columns);
    ++matched;
  }
  // Only packets that passed each step count as items, while the time of rejected ones is still
  // included. A broken step would therefore show as a rate near zero, not as a fast result.
  state.SetItemsProcessed(static_cast<std::int64_t>(matched));
}
BENCHMARK(BM_TrapPathInProcess);

// Our receiver on loopback against the generator at full speed: what is received, decoded,
// filtered and matched per second, and what the socket dropped.
void BM_TrapPathOverLoopback(benchmark::State& state) {
  constexpr std::uint64_t kTotal = 400000;
  const auto payloads = trap_payloads();
  for (auto _ : state) {
    asio::io_context io;
    std::unique_ptr<snmp::NotificationReceiver> receiver;
    testkit::run_io(io);
    // The receiver is built in a coroutine, and io.run() returns once that has finished. From then
    // on this thread drains the socket directly and the io_context no longer runs.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      receiver = co_await snmp::NotificationReceiver::build("127.0.0.1:0", nullptr, {}, nullptr);
    }, asio::detached);
    io.restart();
    io.run();
    const int port = receiver->local_endpoint().port();
    ingest::SourceRateLimiter limiter(1000000000);
    // The generator thread writes sent before it sets done. The main thread reads sent only after
    // the join, so sent itself needs no atomic.
    std::atomic<bool> done{false};
    std::uint64_t sent = 0;
    std::thread gen([&] {
      sent = generate(payloads, port, kTotal, 16, 0);
      done = true;
    });
    std::uint64_t matched = 0;
    std::vector<snmp::Notification> batch;
    auto first = std::chrono::steady_clock::time_point{};
    // The epoch value of first means that nothing has arrived yet. The clock starts with the first
    // batch that holds something, so the start of the generator thread is not counted.
    auto last = first;
    auto idle_since = std::chrono::steady_clock::now();
    for (;;) {
      batch.clear();
      receiver->drain_ready(batch);
      const auto now = std::chrono::steady_clock::now();
      if (batch.empty()) {
        // done alone is not enough to stop, because datagrams may still wait in the socket buffer.
        // The loop ends when the generator has finished and the socket has been empty for more
        // than 300 ms.
        if (done && now - idle_since > 300ms) break;
        std::this_thread::yield();
        continue;
      }
      idle_since = now;
      if (first == std::chrono::steady_clock::time_point{}) first = now;
      last = now;
      for (auto& n : batch) {
        auto trap = snmp::convert_received_trap(n);
        if (!trap || !limiter.allow(trap->source.address())) continue;
        if (ingest::find_trap_binding(profile()->traps.bindings, trap->trap_oid)) ++matched;
      }
    }
    gen.join();
    // Runs from the first to the last filled batch, which leaves out the idle wait at the end. If
    // everything came in one batch, the span is 0 and the rate is reported as 0 instead of
    // dividing by it.
    const double secs = std::chrono::duration<double>(last - first).count();
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["matched"] = static_cast<double>(matched);
    state.counters["matched_per_s"] = secs > 0 ? static_cast<double>(matched) / secs : 0;
  }
}
BENCHMARK(BM_TrapPathOverLoopback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- traps stored end to end -------------------------------------------------------------

// Counts the binding writes that reached the database (several queued packets of one device
// share one write).
class CountingMetrics final : public devices::MetricStore {
 public:
  explicit CountingMetrics(devices::MetricStoreHandle inner) : inner_(std::move(inner)) {}
  std::atomic<std::uint64_t> writes{0};
  devices::awaitable<void> record_poll(devices::Uuid id, devices::OutcomeMap o) override {
    // The count goes up only after the inner store has finished, so a write that throws is not
    // counted. The other overrides hand their call straight to the inner store.
    co_await inner_->record_poll(id, std::move(o));
    writes.fetch_add(1);
  }
  devices::awaitable<void> retain_metrics(devices::Uuid id, std::vector<std::string> keep) override {
    return inner_->retain_metrics(id, std::move(keep));
  }
  devices::awaitable<std::uint64_t> prune_history(std::string n, devices::TimePoint c, bool a, bool b) override {
    return inner_->prune_history(std::move(n), c, a, b);
  }
  devices::awaitable<devices::HistoryPage> history(devices::Uuid id, std::string n, std::int64_t l, std::int64_t o,
                                                   std::optional<devices::TimePoint> s,
                                                   std::optional<devices::TimePoint> u) override {
    return inner_->history(id, std::move(n), l, o, s, u);
  }
  devices::awaitable<std::map<std::string, MetricValue>> current_values(devices::Uuid id) override {
    return inner_->current_values(id);
  }
  devices::awaitable<std::vector<devices::MetricView>> current(devices::Uuid id) override { return inner_->current(id); }
  devices::awaitable<std::map<devices::Uuid, std::vector<devices::MetricView>>> current_many(
      std::vector<devices::Uuid> ids) override {
    return inner_->current_many(std::move(ids));
  }
  devices::awaitable<void> delete_device(devices::Uuid id) override { return inner_->delete_device(id); }
  devices::awaitable<std::vector<devices::NamedValue>> current_values_by_name(std::string p) override {
    return inner_->current_values_by_name(std::move(p));
  }

 private:
  devices::MetricStoreHandle inner_;
};

void BM_TrapsStoredOnSqlite(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  // Four seconds of traffic at the requested rate, for example 80,000 traps at 20,000 per second.
  const std::uint64_t total = static_cast<std::uint64_t>(rate * 4);
  constexpr int kSources = 64;
  const auto payloads = trap_payloads();
  for (auto _ : state) {
    const auto dir = std::filesystem::temp_directory_path() / ("ingest-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    asio::io_context io;
    std::shared_ptr<CountingMetrics> counting;
    std::shared_ptr<ingest::TrapIngestContext> context;
    std::stop_source stop;
    // The generator has to know the port, so one is found beforehand: the kernel picks it for a
    // bind to port 0, getsockname reads it back, and the socket is closed so that the listener can
    // bind it.
    const int port = [] {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      ::close(fd);
      return static_cast<int>(ntohs(a.sin_port));
    }();
    std::atomic<bool> ready{false};
    std::exception_ptr failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          db::SqliteOptions sqlite;
          sqlite.filename = (dir / "bench.db").string();
          sqlite.journal_mode = "WAL";
          sqlite.synchronous = "NORMAL";
          db::PoolOptions options;
          options.log_statements = false;
          options.max_connections = 4;
          auto database = co_await db::connect_sqlite(sqlite, options);
          co_await db::sqlite_after_connect(database);
          co_await migration::run_pending(database);
          auto metrics = devices::SqlMetricStore::create(database);
          counting = std::make_shared<CountingMetrics>(metrics);
          devices::DeviceCleanup none = [](devices::Uuid) -> db::awaitable<void> { co_return; };
          auto devs = std::make_shared<devices::SqlDeviceStore>(database, metrics, none);
          for (int s = 1; s <= kSources; ++s) {
            const auto reg = co_await devs->register_ip("127.0.1." + std::to_string(s));
            SnmpCredentials creds;
            SnmpCommunity c;
            c.community = "public";
            creds.auth = c;
            co_await devs->set_snmp_credentials(reg.device_id, creds);
            (void)co_await devs->apply_profile(reg.device_id, "p", "v");
          }
          ingest::IngestStores stores;
          stores.devices = devs;
          stores.metrics = counting;
          stores.queue = std::make_shared<queue::SqlQueueStore>(database);
          stores.profile_set = profiles::build_profile_set({*profile()});
          stores.engine = dsl::build_alert_engine();
          context = std::make_shared<ingest::TrapIngestContext>(stores, 1000000000);
          bootstrap::SnmpTrapConfig config;
          config.enabled = true;
          config.bind_addr = "127.0.0.1:" + std::to_string(port);
          config.ingest_concurrency = static_cast<std::uint64_t>(state.range(1));
          auto settings = std::shared_ptr<config_store::SettingsStore>();
          // Set once the database, the devices and the context exist, but before the listener
          // runs. The 300 ms sleep in the main thread gives the listener time to bind its port.
          ready = true;
          co_await ingest::run_trap_listener(config, settings, context, stop.get_token());
        },
        [&](std::exception_ptr e) { failure = e; });
    std::vector<std::thread> threads;
    // Three threads run the listener, its workers and the database coroutines, while the main
    // thread generates the stream and watches the counter.
    for (int t = 0; t < 3; ++t) threads.emplace_back([&] { io.run(); });
    while (!ready && !failure) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms);
    // Capturing starts before the stream, because failed packets are counted afterwards from their
    // log messages. A change to the wording of those messages must be repeated in the searches
    // below.
    logging::Capture capture;
    // The kernel's counter is cumulative, so it is read before and after and only the difference
    // is used.
    const auto drops_before = udp_receive_drops();
    const auto start = std::chrono::steady_clock::now();
    const auto sent = generate(payloads, port, total, kSources, rate);
    auto last_change = std::chrono::steady_clock::now();
    std::uint64_t seen = 0;
    // Writing goes on after the last datagram is sent, so the end is taken as two seconds without
    // a new write. last_change then holds the time of the last write seen, which keeps those two
    // seconds out of the rate.
    while (std::chrono::steady_clock::now() - last_change < 2s) {
      const auto now_writes = counting->writes.load();
      if (now_writes != seen) {
        seen = now_writes;
        last_change = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(5ms);
    }
    // Every datagram the kernel kept passes the limiter (its rate is far above the stream's), so
    // sent equals stored when the kernel dropped none and no packet failed.
    const auto dropped = udp_receive_drops() - drops_before;
    const auto failed = capture.find("trap ingest failed for one packet").size() +
                        capture.find("trap listener: receive error").size();
    const double secs = std::chrono::duration<double>(last_change - start).count();
    // The stop request lets the listener coroutine return, the io_context runs out of work, and
    // the threads can be joined. They must be gone before the directory is removed and the objects
    // they refer to leave scope.
    stop.request_stop();
    for (auto& t : threads) t.join();
    // Derived, not read from the table: 80,000 sent with 1,200 dropped and none failed gives
    // 78,800. The min keeps the unsigned subtraction from wrapping if more losses are counted than
    // datagrams were sent. db_writes may be lower, because one write can cover several packets.
    const double stored = static_cast<double>(sent - std::min<std::uint64_t>(sent, dropped + failed));
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["stored"] = stored;
    state.counters["db_writes"] = static_cast<double>(seen);
    state.counters["stored_per_s"] = secs > 0 ? stored / secs : 0;
    std::filesystem::remove_all(dir);
  }
}
// Each pair is the send rate per second and the listener's ingest_concurrency. The two runs at
// 20,000 differ only in concurrency, 8 against 256, and so show its effect.
BENCHMARK(BM_TrapsStoredOnSqlite)->Args({5000, 256})->Args({10000, 256})->Args({20000, 8})->Args({20000, 256})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- external receivers --------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // execvp wants a null-terminated array of mutable pointers; the strings stay alive in argv
    // until the process image is replaced. If the program is not found, the child exits with 127
    // and the caller sees only an output file that never grows.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.data()));
    args.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// A file that does not exist cannot be opened and counts as 0 lines, which is how a daemon that
// never started is reported.
std::uint64_t count_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::uint64_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

// Sends the stream at full speed and waits until the file the receiver writes stops growing.
void measure_external(benchmark::State& state, const std::vector<std::string>& payloads, int port,
                      const std::filesystem::path& out, std::uint64_t total) {
  const auto start = std::chrono::steady_clock::now();
  const auto sent = generate(payloads, port, total, 16, 0);
  std::uint64_t lines = 0;
  auto last_change = std::chrono::steady_clock::now();
  std::uintmax_t seen_size = 0;
  // The file's size serves as a sign of progress, looked at every 20 ms. The wait ends after 1.5 s
  // without growth, and the rate uses last_change, so that wait is not counted. The lines are
  // counted only afterwards, so reading the file does not slow the receiver.
  while (std::chrono::steady_clock::now() - last_change < 1500ms) {
    std::error_code ec;
    // The error_code form does not throw while the daemon has not yet created its file; such a
    // round simply counts as no growth.
    const auto size = std::filesystem::file_size(out, ec);
    if (!ec && size != seen_size) {
      seen_size = size;
      last_change = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(20ms);
  }
  lines = count_lines(out);
  const double secs = std::chrono::duration<double>(last_change - start).count();
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["handled"] = static_cast<double>(lines);
  state.counters["handled_per_s"] = secs > 0 ? static_cast<double>(lines) / secs : 0;
}

// Same method as for the stored traps: bind to port 0, read the chosen port back, and close the
// socket so that the daemon can take it.
int free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void BM_SnmptrapdSameStream(benchmark::State& state) {
  const auto payloads = trap_payloads();
  for (auto _ : state) {
    const auto dir = std::filesystem::temp_directory_path() / ("snmptrapd-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "snmptrapd.conf") << "disableAuthorization yes\nauthCommunity log public\n";
    const int port = free_udp_port();
    const auto out = dir / "traps.log";
    // -f keeps snmptrapd in the foreground, so pid is the daemon itself and can be signalled and
    // waited for. The format ends in a newline, so each trap becomes one line, which is what
    // measure_external counts.
    const pid_t pid = spawn({"snmptrapd", "-f", "-n", "-C", "-c", (dir / "snmptrapd.conf").string(), "-Lf",
                             out.string(), "-F", "%B %N %v\n", "--persistentDir=" + dir.string(),
                             "udp:127.0.0.1:" + std::to_string(port)});
    // Gives the daemon a second to read its configuration and open its port before the stream
    // begins.
    std::this_thread::sleep_for(1s);
    measure_external(state, payloads, port, out, 100000);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_SnmptrapdSameStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- syslog ------------------------------------------------------------------------------

void BM_SyslogPathInProcess(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 48; ++i) lines.push_back(syslog_line(i));
  // Kept outside the loop and handed to each match, so the iterations share one cache instead of
  // starting with an empty one.
  ingest::PatternCache cache;
  ingest::SourceRateLimiter limiter(1000000000);
  const udp::endpoint from(asio::ip::make_address_v4("127.0.1.1"), 514);
  std::uint64_t matched = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    auto m = ingest::decode_syslog_datagram(lines[i++ % lines.size()], from);
    if (!limiter.allow(m.source.address())) continue;
    auto found = ingest::match_syslog_bindings(profile()->syslog.bindings, cache, m);
    if (found) ++matched;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(matched));
}
BENCHMARK(BM_SyslogPathInProcess);

void BM_SyslogPathOverLoopback(benchmark::State& state) {
  constexpr std::uint64_t kTotal = 400000;
  std::vector<std::string> lines;
  for (int i = 1; i <= 48; ++i) lines.push_back(syslog_line(i));
  for (auto _ : state) {
    asio::io_context io;
    std::optional<udp::socket> socket;
    // The coroutine only binds the socket. When io.run() has returned, the main thread reads from
    // the socket itself, without the io_context.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { socket.emplace(co_await snmp::bind_udp_socket("127.0.0.1:0")); },
                   asio::detached);
    io.run();
    const int port = socket->local_endpoint().port();
    snmp::DatagramBatchReader reader(64, 8192);
    ingest::PatternCache cache;
    ingest::SourceRateLimiter limiter(1000000000);
    std::atomic<bool> done{false};
    std::uint64_t sent = 0;
    std::thread gen([&] {
      sent = generate(lines, port, kTotal, 16, 0);
      done = true;
    });
    std::uint64_t matched = 0;
    auto first = std::chrono::steady_clock::time_point{};
    auto last = first;
    auto idle_since = std::chrono::steady_clock::now();
    for (;;) {
      const auto datagrams = reader.read_ready(*socket);
      const auto now = std::chrono::steady_clock::now();
      if (datagrams.empty()) {
        // Ends like the trap loop: the generator must be finished and the socket empty for more
        // than 300 ms, so that datagrams still in the buffer are counted.
        if (done && now - idle_since > 300ms) break;
        std::this_thread::yield();
        continue;
      }
      idle_since = now;
      if (first == std::chrono::steady_clock::time_point{}) first = now;
      last = now;
      for (const auto& d : datagrams) {
        // The view points into the bytes of d without copying, and datagrams keeps its place until
        // all of the batch has been handled.
        auto m = ingest::decode_syslog_datagram(
            std::string_view(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size()), d.source);
        if (!limiter.allow(m.source.address())) continue;
        if (ingest::match_syslog_bindings(profile()->syslog.bindings, cache, m)) ++matched;
      }
    }
    gen.join();
    const double secs = std::chrono::duration<double>(last - first).count();
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["matched"] = static_cast<double>(matched);
    state.counters["matched_per_s"] = secs > 0 ? static_cast<double>(matched) / secs : 0;
  }
}
BENCHMARK(BM_SyslogPathOverLoopback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RsyslogSameStream(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 48; ++i) lines.push_back(syslog_line(i));
  for (auto _ : state) {
    const auto dir = std::filesystem::temp_directory_path() / ("rsyslog-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const int port = free_udp_port();
    const auto out = dir / "matched.log";
    // Only lines matching the filter are written to the file, so the lines counted as handled are
    // matches, comparable with matched in our own runs. Each stop ends the processing of a
    // message, so one message gives at most one line.
    std::ofstream(dir / "rsyslog.conf")
        << "global(workDirectory=\"" << dir.string() << "\")\n"
        << "module(load=\"imudp\")\ninput(type=\"imudp\" address=\"127.0.0.1\" port=\"" << port << "\")\n"
        << ":msg, ereregex, \"link down on port [0-9]+\" { action(type=\"omfile\" file=\"" << out.string()
        << "\" template=\"RSYSLOG_TraditionalFileFormat\") stop }\n*.* stop\n";
    // -n keeps rsyslogd in the foreground, so the signal and the wait reach the daemon, and the
    // pid file goes into the run's own directory.
    const pid_t pid = spawn({"rsyslogd", "-n", "-f", (dir / "rsyslog.conf").string(), "-i", (dir / "pid").string()});
    std::this_thread::sleep_for(1s);
    measure_external(state, lines, port, out, 400000);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_RsyslogSameStream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ingest_bench
