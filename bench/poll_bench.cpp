// The metric poll job at fleet scale: 10,000 devices, each with 20 scalar metrics and one
// 24-row table of three columns, polled by run_metric_poll_job over v2c and over SNMPv3
// authPriv (and, as the in-run baseline, with the table's columns walked one by one), against
// a test-only responder that answers every address of 127.0.0.0/8 from the address it was
// asked on; beside the loopback UDP round-trip ceiling measured in the same
// run. The stores are in-memory stand-ins, so the figures are those of the job's polling
// path (SNMP client, table assembly, outcome building), not of a database.
//   build/bench/poll_bench
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/heap.hpp"
#include "polling/metric_poll.hpp"
#include "snmp/pdu.hpp"
#include "snmp/usm.hpp"

namespace poll_bench {

namespace asio = boost::asio;
using namespace corvantis;
using namespace corvantis::snmp;
template <class T>
using awaitable = boost::asio::awaitable<T>;

constexpr int kDevices = 10000;
constexpr int kScalars = 20;
constexpr int kRows = 24;
// The three columns are written out by hand in Responder and bench_profile, and Metrics multiplies
// table rows by this number, so all of them have to change together.
constexpr int kColumns = 3;
constexpr int kOidsPerPoll = kScalars + kRows * kColumns;
// Coroutines in flight at once, both for the poll jobs and for the echo ceiling, so that the two
// figures compare.
constexpr int kConcurrency = 512;

// The allocator as the agent sets it before its threads start: without it every poll's blocks
// went back to the kernel and were faulted in again, a cost the agent never pays.
[[maybe_unused]] const bool kHeapAsInTheAgent = keep_freed_heap_memory();

// CPU seconds used so far by the whole process, and by one thread. Beside other work on the
// machine, CPU time per round trip is the steadier figure; round trips per second follow it
// once the client's two threads are busy.
double process_cpu_seconds() {
  // RUSAGE_SELF covers all threads of the process, including the responder's or echo server's;
  // callers subtract those. User and system time are added, since much of the work is socket
  // calls.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// Reads the CPU clock of another thread. The thread must not have been joined yet, because its
// native handle is needed; if the clock can't be read the result is 0.
double thread_cpu_seconds(std::thread& t) {
  clockid_t clock{};
  timespec ts{};
  if (::pthread_getcpuclockid(t.native_handle(), &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Used on both sides: the responder derives its keys from it and Fleet gives it to the devices of
// a v3 run, so the two can't drift apart.
const SnmpV3Credentials kV3User{"bench", SnmpV3AuthCreds{SnmpAuthProtocol::Sha256, "authpass123"},
                                SnmpV3PrivCreds{SnmpPrivProtocol::Aes128, "privpass123"}};

// Answers GET, GETNEXT and GETBULK from a fixed MIB for community "public" and for the v3 user
// above, on 0.0.0.0, each answer sent from the address the request was sent to.
class Responder {
 public:
  // Fills the MIB, derives the keys and opens the socket before it starts the threads. They read
  // mib_, keys_ and fd_ without a lock, which works because nothing writes these once the threads
  // run.
  Responder() {
    // A scalar's OID ends in instance 0: for i = 3 the entry is 1.3.6.1.4.1.99999.1.3.0 with the
    // value 3. bench_profile asks for the same OIDs.
    for (int i = 1; i <= kScalars; ++i) mib_[{1, 3, 6, 1, 4, 1, 99999, 1, std::uint32_t(i), 0}] = Value::make_integer(i);
    for (std::uint32_t row = 1; row <= kRows; ++row) {
      // The last two numbers are column and row. Row 3 holds "eth3" in column 2, 1000000000 in
      // column 5 and 3000 in column 10.
      mib_[{1, 3, 6, 1, 2, 1, 2, 2, 1, 2, row}] = Value::make_octets(tag::kOctetString, "eth" + std::to_string(row));
      mib_[{1, 3, 6, 1, 2, 1, 2, 2, 1, 5, row}] = Value::make_unsigned(tag::kGauge32, 1000000000);
      mib_[{1, 3, 6, 1, 2, 1, 2, 2, 1, 10, row}] = Value::make_unsigned(tag::kCounter32, row * 1000);
    }
    mib_[{1, 3, 6, 1, 2, 1, 2, 2, 1, 11, 1}] = Value::make_integer(0);  // the column after the walked ones
    auto user = usm_user_from_credentials(kV3User);
    // SNMPv3 keys are bound to the engine id as well as the password, and deriving them is slow,
    // so it is done once here. engine_id_ already has its value, since member initialisers run
    // before this body.
    keys_ = key_cache_.keys(*user, engine_id_);

    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Asks the kernel to report with each datagram the address it was sent to. serve needs that to
    // answer from the same address.
    int on = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // Asks for 8 MiB each way, so bursts from 512 concurrent jobs can wait in the buffer and
    // aren't dropped; the kernel may grant less.
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Makes recvmsg give up after 100 ms, so that an idle thread looks at stop_ again. Without it
    // the destructor could wait forever in join.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Both threads receive from the one socket; the kernel hands a datagram to one of them.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { serve(); });
  }
  // The socket is closed after the joins because the threads still use it until then. An idle
  // thread may take up to the 100 ms receive timeout to notice.
  ~Responder() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Callable until the destructor joins the threads, since their clocks are read through live
  // handles.
  double cpu_seconds() {
    double total = 0;
    for (auto& t : threads_) total += thread_cpu_seconds(t);
    return total;
  }

 private:
  // Takes one datagram at a time, has handle build the answer and sends it back with source and
  // destination swapped. The buffers are local, so the two threads don't share them.
  void serve() {
    std::vector<std::uint8_t> buf(65536);
    alignas(cmsghdr) char control[256];
    while (!stop_) {
      // Address and header are set up afresh on each pass, because recvmsg overwrites the name and
      // control lengths with what it received.
      sockaddr_in from{};
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const auto n = ::recvmsg(fd_, &msg, 0);
      // A timeout arrives here as -1, and the loop condition then tests stop_.
      if (n <= 0) continue;
      in_pktinfo info{};
      // The destination address is one of possibly several control messages, so the list is
      // searched for it.
      for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) std::memcpy(&info, CMSG_DATA(c), sizeof info);
      Bytes answer;
      // Decoding throws on malformed input. Dropping the datagram keeps the thread serving; an
      // exception leaving it would end the process.
      try {
        answer = handle(ByteView(buf.data(), static_cast<std::size_t>(n)));
      } catch (...) {
        continue;
      }
      // handle returns nothing for a request it doesn't answer, such as one with another
      // community.
      if (answer.empty()) continue;
      // From the address the request went to: the client only accepts answers from its target.
      alignas(cmsghdr) char out_control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
      iovec out_iov{answer.data(), answer.size()};
      msghdr out{};
      out.msg_name = &from;
      out.msg_namelen = sizeof from;
      out.msg_iov = &out_iov;
      out.msg_iovlen = 1;
      out.msg_control = out_control;
      out.msg_controllen = sizeof out_control;
      auto* c = CMSG_FIRSTHDR(&out);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo reply{};
      reply.ipi_spec_dst = info.ipi_addr;
      std::memcpy(CMSG_DATA(c), &reply, sizeof reply);
      ::sendmsg(fd_, &out, 0);
    }
  }

  // Finds the first entry strictly after oid, whether or not oid itself exists. After row 24 of
  // column 2 comes row 1 of column 5, which is how a walk notices it has left its column. Past the
  // last entry the OID is returned unchanged with endOfMibView.
  Value next_after(const Oid& oid, Oid& found) const {
    auto it = mib_.upper_bound(oid);
    if (it == mib_.end()) {
      found = oid;
      return Value::exception(tag::kEndOfMibView);
    }
    found = it->first;
    return it->second;
  }

  // Builds the response with the request's id, which lets the client match the two. A PDU type
  // other than the three below gets a response without variables.
  Pdu answer(const Pdu& request) const {
    Pdu out;
    out.type = PduType::Response;
    out.request_id = request.request_id;
    if (request.type == PduType::Get) {
      for (const auto& vb : request.varbinds) {
        auto it = mib_.find(vb.oid);
        // An unknown OID yields noSuchObject in its own place, so the other variables of the
        // request are still answered and the order is kept.
        out.varbinds.push_back({vb.oid, it == mib_.end() ? Value::exception(tag::kNoSuchObject) : it->second});
      }
    } else if (request.type == PduType::GetNext) {
      for (const auto& vb : request.varbinds) {
        VarBind r;
        r.value = next_after(vb.oid, r.oid);
        out.varbinds.push_back(std::move(r));
      }
    } else if (request.type == PduType::GetBulk) {
      // In a GETBULK the two error fields of the PDU carry the non-repeaters and the maximum
      // repetitions. Negative values are taken as 0, which also keeps the cast to an unsigned type
      // from wrapping.
      const auto non_repeaters = static_cast<std::size_t>(std::max(0, request.error_status));
      const int repetitions = std::max(0, request.error_index);
      // One position for each repeating variable, moved on by the loop below.
      std::vector<Oid> cursor;
      for (std::size_t i = 0; i < request.varbinds.size(); ++i) {
        if (i < non_repeaters) {
          VarBind r;
          r.value = next_after(request.varbinds[i].oid, r.oid);
          out.varbinds.push_back(std::move(r));
        } else {
          cursor.push_back(request.varbinds[i].oid);
        }
      }
      // Each round takes one step for every cursor, so the answer runs row by row: the first row
      // of all columns, then the second. Three columns and 25 repetitions give 75 variables, where
      // the 25th step of a column lands beyond its 24 rows. A cursor at the end of the MIB stays
      // there and repeats endOfMibView.
      for (int rep = 0; rep < repetitions; ++rep)
        for (auto& c : cursor) {
          VarBind r;
          r.value = next_after(c, r.oid);
          // The cursor takes the OID before the variable is moved into the answer.
          c = r.oid;
          out.varbinds.push_back(std::move(r));
        }
    }
    return out;
  }

  // Turns one datagram into its answer. Community messages are answered directly; a v3 client
  // first sends a request without an engine id, gets a report that tells it the id, and then sends
  // the authenticated and encrypted request.
  Bytes handle(ByteView datagram) {
    if (peek_version(datagram) != MessageVersion::V3) {
      auto m = decode_community_message(datagram);
      if (m.community != "public") return {};
      // Only the PDU is replaced, so version and community go back as they came.
      m.pdu = answer(m.pdu);
      return encode_community_message(m);
    }
    const auto frame = decode_v3_frame(datagram);
    UsmSecurityParameters usm;
    usm.engine_id = engine_id_;
    usm.engine_boots = 1;
    // Seconds since the responder was created. SNMPv3 clients check the boots and time of
    // authenticated messages, so the clock must move forward steadily; the wall clock could jump.
    usm.engine_time = static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count());
    // An empty engine id marks the discovery request. The report goes out without keys, since the
    // client can't derive its own before it knows the id.
    if (frame.usm.engine_id.empty()) {
      ScopedPdu report;
      report.context_engine_id = engine_id_;
      report.pdu.type = PduType::Report;
      // The discovery request isn't encrypted, so its PDU can be read here for the id the client
      // expects back.
      report.pdu.request_id = decode_scoped_pdu(frame.scoped_pdu_data).pdu.request_id;
      report.pdu.varbinds.push_back({{1, 3, 6, 1, 6, 3, 15, 1, 1, 4, 0}, Value::make_unsigned(tag::kCounter32, 1)});
      return encode_v3_message(frame.msg_id, frame.max_size, false, usm, report, nullptr, 0);
    }
    // The lookup gives out the keys for the one known user and this engine, and null for any other
    // pair. The decoder uses them to check and decrypt the message.
    auto in = decode_v3_message(datagram, [this](std::string_view user, std::string_view engine) {
      return user == kV3User.user && engine == engine_id_ ? keys_ : nullptr;
    });
    if (!in) return {};
    ScopedPdu out;
    // Engine id and name of the context are echoed, so the reply belongs to the context that was
    // asked.
    out.context_engine_id = in->scoped.context_engine_id;
    out.context_name = in->scoped.context_name;
    out.pdu = answer(in->scoped.pdu);
    // Set after the discovery branch, whose report carries no user name.
    usm.user_name = in->frame.usm.user_name;
    // Both threads encrypt under the same keys, and a privacy salt mustn't be used twice with one
    // key. The atomic increment gives each message its own.
    return encode_v3_message(frame.msg_id, frame.max_size, false, usm, out, keys_.get(), salt_++);
  }

  // Ordered by OID, which is what makes the upper_bound in next_after return the SNMP successor.
  std::map<Oid, Value> mib_;
  // The length 5 is given because the literal contains a zero byte, at which a plain C string
  // would end.
  std::string engine_id_ = std::string("\x80\x00\x1f\x88\x04", 5) + "poll-bench";
  UsmKeyCache key_cache_;
  std::shared_ptr<const UserKeys> keys_;
  std::atomic<std::uint64_t> salt_{1};
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// ---- In-memory stand-ins for the stores the job reads and writes --------------------------

Error unused() { return Error("not used by the poll benchmark"); }
// Stands in for a whole function body. Such a method isn't a coroutine, so it throws at the call
// itself and not when the result is awaited, and a job that strays into an unplanned store call
// shows up as an error.
#define UNUSED \
  { throw unused(); }

// Fleet fills the map before the first poll and nothing changes it afterwards, so two threads can
// read it without a lock. The generation is 1 for every device, the number Fleet writes into each
// payload. An unknown id makes at() throw.
class Devices final : public devices::DeviceStore {
 public:
  std::map<devices::Uuid, devices::Device> devices;
  awaitable<devices::Registration> register_ip(std::string) override UNUSED
  awaitable<devices::ApplyProfileOutcome> apply_profile(devices::Uuid, std::string, std::string) override UNUSED
  awaitable<std::optional<std::int64_t>> poll_generation(devices::Uuid) override { co_return 1; }
  awaitable<void> set_snmp_credentials(devices::Uuid, SnmpCredentials) override UNUSED
  awaitable<void> set_ssh_credentials(devices::Uuid, devices::SshCredentials) override UNUSED
  awaitable<void> pin_ssh_host_key(devices::Uuid, std::string) override UNUSED
  awaitable<void> record_reachability(devices::Uuid, bool, bool, double) override UNUSED
  awaitable<std::vector<devices::RemovedDevice>> delete_dead_devices(devices::TimePoint) override UNUSED
  awaitable<void> set_enabled(devices::Uuid, bool) override UNUSED
  awaitable<void> set_enabled_all(bool) override UNUSED
  awaitable<std::uint64_t> set_enabled_many(std::vector<devices::Uuid>, bool) override UNUSED
  awaitable<devices::MetricSettings> metric_settings(devices::Uuid) override { co_return devices::MetricSettings{}; }
  awaitable<std::map<devices::Uuid, devices::MetricSettings>> metric_settings_many(std::vector<devices::Uuid>) override UNUSED
  awaitable<void> set_metric_enabled(devices::Uuid, std::string, bool) override UNUSED
  awaitable<void> clear_metric_setting(devices::Uuid, std::string) override UNUSED
  awaitable<void> delete_metric_settings(devices::Uuid, std::vector<std::string>) override UNUSED
  awaitable<void> delete_metric_settings_many(std::vector<devices::Uuid>, std::vector<std::string>) override UNUSED
  awaitable<void> prune_metric_settings(devices::Uuid, std::vector<std::string>) override { co_return; }
  awaitable<void> remove(devices::Uuid) override UNUSED
  awaitable<std::optional<devices::Device>> get(devices::Uuid id) override { co_return devices.at(id); }
  awaitable<std::optional<devices::Uuid>> get_by_ip(std::string) override UNUSED
  awaitable<std::vector<devices::Device>> list_all() override UNUSED
  awaitable<std::vector<std::string>> list_addresses() override UNUSED
  awaitable<devices::DevicePage> list(devices::DeviceListQuery) override UNUSED
  awaitable<std::vector<devices::Uuid>> device_ids_with_profile(std::string) override UNUSED
};

// Keeps no values and only counts them. The counters are atomic because jobs finish on two
// threads.
class Metrics final : public devices::MetricStore {
 public:
  std::atomic<std::int64_t> values{0}, errors{0};
  awaitable<void> record_poll(devices::Uuid, devices::OutcomeMap outcomes) override {
    for (const auto& [name, o] : outcomes) {
      // An outcome without a value counts as one error, so a failed table adds 1 and not 72.
      if (const auto* v = std::get_if<MetricValue>(&o)) {
        const auto* table = std::get_if<MetricValue::Table>(&v->value);
        // A table counts as rows times columns and a scalar as 1, so a complete poll adds 20 + 24
        // * 3 = 92.
        values += table ? static_cast<std::int64_t>(table->size() * kColumns) : 1;
      } else {
        ++errors;
      }
    }
    co_return;
  }
  awaitable<void> retain_metrics(devices::Uuid, std::vector<std::string>) override { co_return; }
  awaitable<std::uint64_t> prune_history(std::string, devices::TimePoint, bool, bool) override UNUSED
  awaitable<devices::HistoryPage> history(devices::Uuid, std::string, std::int64_t, std::int64_t,
                                          std::optional<devices::TimePoint>, std::optional<devices::TimePoint>) override UNUSED
  awaitable<std::map<std::string, MetricValue>> current_values(devices::Uuid) override UNUSED
  awaitable<std::vector<devices::MetricView>> current(devices::Uuid) override UNUSED
  awaitable<std::map<devices::Uuid, std::vector<devices::MetricView>>> current_many(std::vector<devices::Uuid>) override UNUSED
  awaitable<void> delete_device(devices::Uuid) override UNUSED
  awaitable<std::vector<devices::NamedValue>> current_values_by_name(std::string) override UNUSED
};

using namespace corvantis::config_store;

// Reports that no settings document is stored, whichever one is asked for.
class Settings final : public config_store::SettingsStore {
 public:
  awaitable<std::optional<SettingsDocument>> read(DocumentIndex) override { co_return std::nullopt; }
  awaitable<void> write(SettingsDocument, config_store::KeptSecrets) override UNUSED
};

class Discovery final : public config_store::DiscoveryConfigStore {
 public:
  db::awaitable<std::vector<config_store::DiscoveryConfig>> list() override { co_return std::vector<config_store::DiscoveryConfig>{}; }
  db::awaitable<void> save(config_store::DiscoveryConfig) override UNUSED
  db::awaitable<void> remove(std::string) override UNUSED
};

// Accepts new jobs but only counts them, returning the running count as the job id. Nothing is
// ever claimed from it, so poll_all runs the jobs itself.
class Queue final : public queue::QueueStore {
 public:
  std::atomic<std::int64_t> enqueued{0};
  awaitable<std::optional<std::int64_t>> enqueue(QueueKind, json::Value, std::optional<std::string>) override {
    co_return ++enqueued;
  }
  awaitable<std::vector<queue::Job>> claim(QueueKind, std::string, std::int64_t) override UNUSED
  awaitable<void> complete(std::int64_t) override UNUSED
  awaitable<void> fail(std::int64_t, std::string) override UNUSED
  awaitable<std::uint64_t> reclaim_stale(std::chrono::seconds) override UNUSED
  awaitable<bool> is_paused(QueueKind) override UNUSED
  awaitable<void> set_paused(QueueKind, bool) override UNUSED
  awaitable<std::optional<queue::Job>> get_job(std::int64_t) override UNUSED
  awaitable<queue::QueueStats> queue_stats(QueueKind) override UNUSED
  awaitable<std::optional<queue::JobState>> job_state(std::int64_t) override UNUSED
  awaitable<void> set_job_result(std::int64_t, json::Value) override UNUSED
  awaitable<bool> delete_job(std::int64_t) override UNUSED
  awaitable<bool> cancel_pending_operator_action(std::int64_t) override UNUSED
  awaitable<bool> pause_job(std::int64_t) override UNUSED
  awaitable<bool> resume_job(std::int64_t) override UNUSED
  awaitable<std::uint64_t> clear_jobs(QueueKind, std::optional<queue::JobState>) override UNUSED
  awaitable<queue::JobPage> list_jobs(QueueKind, queue::JobFilter) override UNUSED
};
#undef UNUSED

// Describes to the poller what Responder serves: the twenty scalars, named s01 to s20, and one
// table. The OIDs must match those in Responder's constructor, or the poll counts errors and
// misses.
profiles::ProfileFile bench_profile() {
  profiles::ProfileFile p;
  p.profile.name = "bench";
  for (int i = 1; i <= kScalars; ++i) {
    profiles::MetricSpecDetailed d;
    d.oid = "1.3.6.1.4.1.99999.1." + std::to_string(i) + ".0";
    p.metrics.poll[fmt::format("s{:02}", i)] = d;
  }
  profiles::MetricSpecDetailed table;
  table.oid = "1.3.6.1.2.1.2.2.1";
  // Maps a column name to its number below the table's entry OID, so in_octets is read from
  // 1.3.6.1.2.1.2.2.1.10.
  table.columns = std::map<std::string, std::string>{{"descr", "2"}, {"speed", "5"}, {"in_octets", "10"}};
  p.metrics.poll["if_table"] = table;
  return p;
}

// The client walking a table's columns one after another, each on its own socket (what the
// poll did before the columns were walked side by side): the in-run baseline of that change.
class ColumnByColumn final : public SnmpClient {
 public:
  // Forwards get, walk and get_many, and overrides nothing else. Any other virtual call therefore
  // runs SnmpClient's own implementation on top of these three, not that of the wrapped client.
  explicit ColumnByColumn(std::shared_ptr<SnmpClient> inner) : inner_(std::move(inner)) {}
  awaitable<SnmpValue> get(SnmpTarget target, std::string oid) override {
    co_return co_await inner_->get(std::move(target), std::move(oid));
  }
  awaitable<std::vector<std::pair<std::string, SnmpValue>>> walk(SnmpTarget target, std::string root) override {
    co_return co_await inner_->walk(std::move(target), std::move(root));
  }
  awaitable<std::vector<SnmpOutcome>> get_many(SnmpTarget target, std::vector<std::string> oids) override {
    co_return co_await inner_->get_many(std::move(target), std::move(oids));
  }

 private:
  std::shared_ptr<SnmpClient> inner_;
};

// The polling side of the benchmark: stores, one payload for each device and the context the jobs
// run in. The jobs refer to it while poll_all runs, and it is kept between passes so that whatever
// the client has learnt in the warm-up stays.
struct Fleet {
  std::shared_ptr<Devices> devices = std::make_shared<Devices>();
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  std::vector<json::Value> payloads;
  polling::MetricPollContext context;

  Fleet(std::uint16_t port, bool v3, asio::io_context& io, bool column_by_column = false) {
    boost::uuids::random_generator ids;
    for (int i = 0; i < kDevices; ++i) {
      devices::Device d;
      d.id = ids();
      d.facts.ip = fmt::format("127.{}.{}.{}", 1 + i / 250 / 256, (i / 250) % 256, 1 + i % 250);
      d.profile = "bench";
      SnmpCredentials creds;
      // All devices share the responder's port and differ by address alone.
      creds.port = port;
      if (v3) creds.auth = kV3User;
      d.snmp_credentials = creds;
      json::Object body;
      body["device_id"] = json::Value(boost::uuids::to_string(d.id));
      body["generation"] = json::Value(std::int64_t{1});
      // Manual runs poll everything each time and never re-arm, so every pass does the work.
      body["manual"] = json::Value(true);
      // Prepared here so that building the JSON isn't part of the measured passes.
      payloads.emplace_back(std::move(body));
      devices->devices.emplace(d.id, std::move(d));
    }
    context.queue = queue;
    context.snmp = make_snmp_client();
    // Wraps the client just created, so both variants end in the same network code.
    if (column_by_column) context.snmp = std::make_shared<ColumnByColumn>(context.snmp);
    context.devices = devices;
    context.metrics = metrics;
    context.profiles = profiles::build_profile_set({bench_profile()});
    context.settings = std::make_shared<Settings>();
    context.discovery_configs = std::make_shared<Discovery>();
    context.schedule = std::make_shared<polling::MetricScheduleMemory>();
    context.pruned = std::make_shared<polling::PrunedGenerations>();
    context.chains = chains::DeviceChains::create(queue, io.get_executor());
  }

  // Every device once, `kConcurrency` jobs at a time, on a context run by two threads.
  void poll_all(asio::io_context& io) {
    // Shared work counter: each next++ hands out an index once, so no device is polled twice in a
    // pass. Every coroutine draws one index past the end before it stops, so the counter finishes
    // at 10000 + 512.
    std::atomic<int> next{0};
    for (int w = 0; w < kConcurrency; ++w) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = next++; i < kDevices; i = next++) {
          queue::Job job;
          job.id = i + 1;
          job.queue = QueueKind::MetricPoll;
          // Copied, not moved, because the next pass needs the payload again.
          job.payload = payloads[static_cast<std::size_t>(i)];
          co_await polling::run_metric_poll_job(context, std::move(job));
        }
      }, asio::detached);
    }
    // Each pass leaves the context stopped; it has to be restarted before either thread enters
    // run().
    io.restart();
    // A coroutine may resume on either thread, which is why the counters it touches are atomic.
    // The join makes sure nothing still uses next when this function returns.
    std::thread helper([&] { io.run(); });
    io.run();
    helper.join();
  }
};

void BM_MetricPollFleet(benchmark::State& state) {
  const bool v3 = state.range(0) != 0;
  const bool column_by_column = state.range(1) != 0;
  // Locals are destroyed in reverse order: the fleet with its client goes first, then the
  // io_context, and the responder last.
  Responder responder;
  asio::io_context io;
  Fleet fleet(responder.port(), v3, io, column_by_column);
  fleet.poll_all(io);  // warm-up: engine discovery and key localisation for v3
  // The warm-up pass has been counted too; resetting keeps its values and errors out of the
  // figures.
  fleet.metrics->values = 0;
  fleet.metrics->errors = 0;
  std::int64_t polls = 0;
  // Taken after the warm-up, so its key derivation isn't charged to the measured passes. The
  // process figure includes the responder's threads, so both need a starting value.
  const double cpu_before = process_cpu_seconds(), responder_before = responder.cpu_seconds();
  for (auto _ : state) {
    fleet.poll_all(io);
    polls += kDevices;
  }
  const double responder_cpu = responder.cpu_seconds() - responder_before;
  const double client_cpu = process_cpu_seconds() - cpu_before - responder_cpu;
  // Calculated, not counted: 2 GETs and 1 GETBULK make 3 trips a poll, or 2 + 3 = 5 with one walk
  // for each column. Two passes over 10000 devices are 20000 polls, so 60000 or 100000 trips.
  const double trips = static_cast<double>(polls) * (column_by_column ? 2 + kColumns : 3);
  state.SetItemsProcessed(polls);
  state.counters["polls_per_s"] = benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kIsRate);
  // kIsRate divides by the elapsed seconds, and the factor 60 turns that into a minute. Only
  // values that were actually recorded count.
  state.counters["oids_per_min"] =
      benchmark::Counter(static_cast<double>(fleet.metrics->values.load()) * 60.0, benchmark::Counter::kIsRate);
  // Two batched GETs of ten scalars and one GETBULK carrying the table's three columns side by
  // side (25 repetitions cover the 24 rows and the step past each column), or one per column.
  state.counters["round_trips_per_s"] = benchmark::Counter(trips, benchmark::Counter::kIsRate);
  state.counters["failed_oids"] = static_cast<double>(fleet.metrics->errors.load());
  // The client's CPU time (the process's without the responder's threads) per round trip.
  state.counters["client_cpu_us_per_trip"] = client_cpu * 1e6 / trips;
  state.counters["responder_cpu_us_per_trip"] = responder_cpu * 1e6 / trips;
}
// Arguments: v3 authPriv (else v2c); the columns walked one by one (the baseline of walking
// them side by side).
BENCHMARK(BM_MetricPollFleet)
    ->ArgNames({"v3_authpriv", "column_by_column"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The ceiling: 120-byte request/response round trips against a loopback echo server served,
// like the responder, by two threads, at the same concurrency; items are round trips.
void BM_UdpRoundTripCeiling(benchmark::State& state) {
  // The echo server has a context of its own, so its threads never run client work and their CPU
  // time can be told apart.
  asio::io_context server_io;
  asio::ip::udp::socket server(server_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  server.set_option(asio::socket_base::receive_buffer_size(8 << 20));
  server.set_option(asio::socket_base::send_buffer_size(8 << 20));
  const auto server_ep = server.local_endpoint();
  for (int i = 0; i < 2; ++i) {
    // Both coroutines receive on the one socket but have their own buffer and sender address, so
    // one can't overwrite the other's before the echo is sent. They loop until the context is
    // stopped.
    asio::co_spawn(server_io, [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(65536);
      asio::ip::udp::endpoint from;
      while (true) {
        auto n = co_await server.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
        co_await server.async_send_to(asio::buffer(buf.data(), n), from, asio::use_awaitable);
      }
    }, asio::detached);
  }
  std::vector<std::thread> server_threads;
  // An exception that escaped a thread function would terminate the process.
  for (int i = 0; i < 2; ++i) server_threads.emplace_back([&] { try { server_io.run(); } catch (...) {} });
  std::atomic<std::int64_t> trips{0};
  auto server_cpu = [&] {
    double total = 0;
    for (auto& t : server_threads) total += thread_cpu_seconds(t);
    return total;
  };
  const double cpu_before = process_cpu_seconds(), server_before = server_cpu();
  for (auto _ : state) {
    // A new context for each iteration, so no restart is needed before run().
    asio::io_context io;
    for (int w = 0; w < kConcurrency; ++w) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Port 0 gives each coroutine a port of its own, so an echo comes back to the coroutine
        // that sent the request.
        asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
        std::vector<std::uint8_t> out(120, 0x30), in(65536);
        // The next request waits for the previous echo, so at most 512 are under way. One
        // iteration makes 512 * 100 = 51200 round trips, and three make 153600.
        for (int i = 0; i < 100; ++i) {
          co_await s.async_send_to(asio::buffer(out), server_ep, asio::use_awaitable);
          asio::ip::udp::endpoint from;
          co_await s.async_receive_from(asio::buffer(in), from, asio::use_awaitable);
          ++trips;
        }
      }, asio::detached);
    }
    std::thread helper([&] { io.run(); });
    io.run();
    helper.join();
  }
  // Read before the joins below, because a joined thread has no handle to read a clock from.
  const double echo_cpu = server_cpu() - server_before;
  const double client = process_cpu_seconds() - cpu_before - echo_cpu;
  // The echo coroutines don't end by themselves; stopping the context makes run() return in both
  // threads so that they can be joined.
  server_io.stop();
  for (auto& t : server_threads) t.join();
  state.SetItemsProcessed(trips.load());
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(trips.load()), benchmark::Counter::kIsRate);
  state.counters["client_cpu_us_per_trip"] = client * 1e6 / static_cast<double>(trips.load());
}
BENCHMARK(BM_UdpRoundTripCeiling)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace poll_bench
