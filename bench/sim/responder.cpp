/*
 * Answers SNMP requests for a whole range of device addresses, computing values from the address
 * and the time since start instead of storing them. The constructor prepares one UDP socket and
 * starts the serving coroutines; each waits for input and calls `drain`, which reads datagrams,
 * has `handle` build a reply and sends it. Community messages and SNMPv3 messages take different
 * checks but meet in `serve`, which searches one sorted table. An empty reply means no answer and
 * counts as dropped. The coroutines share ownership of Impl, whose counters are atomic and whose
 * poll log is guarded by a mutex.
 */
#include "sim/responder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/error.hpp"
#include "snmp/pdu.hpp"

namespace corvantis::sim {

namespace asio = boost::asio;
using asio::ip::udp;
using snmp::Bytes;
using snmp::ByteView;
using snmp::Oid;
using snmp::Pdu;
using snmp::PduType;
using snmp::Value;
using snmp::VarBind;
namespace tag = snmp::tag;

namespace {

// SNMPv3 replies carry this boot count and requests must carry it too, or `handle_v3` answers with
// a time-window report.
constexpr std::int32_t kBoots = 1;
constexpr std::int32_t kMaxMessage = 65507;
// A GETBULK answer stops growing here, whatever the request asks for.
constexpr std::size_t kMaxBulkVarbinds = 256;

// The parse result is dereferenced unchecked, so the text must be a valid OID. Callers here pass
// only literals and the header's constants.
Oid oid_of(std::string_view text) { return *snmp::parse_oid(text); }

// Selects the formula in `value_of`; a new kind needs a case there and an entry in `mib`.
enum class Kind : std::uint8_t {
  SysDescr,
  SysObjectId,
  SysUpTime,
  SysContact,
  SysName,
  SysLocation,
  SysServices,
  IfNumber,
  IfColumn,
  Counter,
  Gauge,
};

struct Entry {
  Oid oid;
  Kind kind;
  std::uint32_t a = 0;  // counter/gauge number, or ifTable column
  std::uint32_t b = 0;  // ifTable row
};

// The MIB every device serves, in OID order.
const std::vector<Entry>& mib() {
  // Built on the first call and then shared read-only by all devices and serving threads; the
  // language guarantees that concurrent first calls run the initialiser once.
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> out;
    const Oid system = oid_of("1.3.6.1.2.1.1");
    const Kind system_kinds[] = {Kind::SysDescr,   Kind::SysObjectId, Kind::SysUpTime,  Kind::SysContact,
                                 Kind::SysName,    Kind::SysLocation, Kind::SysServices};
    // The index gives the object number and the trailing 0 the scalar instance: k = 4 produces the
    // system OID followed by 5.0, which is sysName.
    for (std::uint32_t k = 0; k < 7; ++k) {
      Oid o = system;
      o.push_back(k + 1);
      o.push_back(0);
      out.push_back({o, system_kinds[k]});
    }
    out.push_back({oid_of("1.3.6.1.2.1.2.1.0"), Kind::IfNumber});
    const Oid entry = oid_of(kIfEntry);
    // Columns 11 to 15 are left out, so a walk goes from column 10, row 24 straight to column 16,
    // row 1.
    for (std::uint32_t column : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 16u}) {
      for (std::uint32_t row = 1; row <= kInterfaces; ++row) {
        Oid o = entry;
        o.push_back(column);
        o.push_back(row);
        out.push_back({o, Kind::IfColumn, column, row});
      }
    }
    const Oid scalars = oid_of(kScalarRoot);
    // Numbers 1 to 10 become counters and 11 to 20 gauges, and the number is kept in `a` because
    // `value_of` uses it as seed and growth rate.
    for (std::uint32_t k = 1; k <= kCounters + kGauges; ++k) {
      Oid o = scalars;
      o.push_back(k);
      o.push_back(0);
      out.push_back({o, k <= kCounters ? Kind::Counter : Kind::Gauge, k});
    }
    // The binary searches in `serve` and the order of GETNEXT answers depend on this sort, so
    // entries may be added above in another order.
    std::sort(out.begin(), out.end(), [](const Entry& l, const Entry& r) { return l.oid < r.oid; });
    return out;
  }();
  return entries;
}

// Must match the table entry for counter 1, since `serve` recognises a metric poll by this exact
// OID.
const Oid& first_counter() {
  static const Oid o = [] {
    Oid x = oid_of(kScalarRoot);
    x.push_back(1);
    x.push_back(0);
    return x;
  }();
  return o;
}

// Scrambles the bits so that neighbouring addresses or row numbers yield unrelated values. The
// same input gives the same output in every run, and the unsigned arithmetic wraps by definition.
std::uint64_t mix(std::uint64_t x) noexcept {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Takes the address in host byte order, highest byte first: 0x7F000102 yields the parts 127, 0, 1
// and 2.
std::string dotted(std::uint32_t device) {
  return std::to_string(device >> 24) + "." + std::to_string((device >> 16) & 0xFF) + "." +
         std::to_string((device >> 8) & 0xFF) + "." + std::to_string(device & 0xFF);
}

// The result depends only on the entry, the device and the elapsed time, so devices differ from
// one another without any stored values, and any serving thread can compute it without a lock.
Value value_of(const Entry& e, std::uint32_t device, std::int64_t elapsed_ms) {
  const std::uint64_t seed = mix(device);
  switch (e.kind) {
    case Kind::SysDescr: return Value::make_octets(tag::kOctetString, "Corvantis simulated device " + dotted(device));
    case Kind::SysObjectId: return Value::make_oid(oid_of(kSysObjectId));
    case Kind::SysUpTime:
      // TimeTicks are hundredths of a second, hence the division by 10. The seed adds a fixed
      // start of up to 99,999 ticks per device: after 2,500 ms the value is that start plus 250.
      return Value::make_unsigned(tag::kTimeTicks, static_cast<std::uint64_t>(elapsed_ms / 10) + seed % 100000);
    case Kind::SysContact: return Value::make_octets(tag::kOctetString, "noc@example.net");
    case Kind::SysName: {
      std::string name = "sim-" + dotted(device);
      std::replace(name.begin(), name.end(), '.', '-');
      return Value::make_octets(tag::kOctetString, name);
    }
    case Kind::SysLocation: return Value::make_octets(tag::kOctetString, "rack " + std::to_string(seed % 40));
    case Kind::SysServices: return Value::make_integer(72);
    case Kind::IfNumber: return Value::make_integer(kInterfaces);
    case Kind::Counter:
      // The start lies below 10^12 and the counter grows by its own number each millisecond:
      // counter 3 gains 6,000 in two seconds.
      return Value::make_unsigned(tag::kCounter64,
                                  mix(seed + e.a) % 1000000000000ULL + static_cast<std::uint64_t>(elapsed_ms) * e.a);
    case Kind::Gauge:
      // A fixed base of 0 to 999 plus a step of 0 to 6 that advances every 300,000 ms and returns
      // to 0 after seven steps. At 900,000 ms the step is 3.
      return Value::make_unsigned(tag::kGauge32, mix(seed + e.a) % 1000 + static_cast<std::uint64_t>(elapsed_ms / 300000) % 7);
    case Kind::IfColumn: {
      // Mixing in the row number gives each interface its own seed, which its status and both
      // octet counters share.
      const std::uint64_t row_seed = mix(seed + e.b);
      switch (e.a) {
        case 1: return Value::make_integer(e.b);
        case 2: return Value::make_octets(tag::kOctetString, "GigabitEthernet0/" + std::to_string(e.b));
        case 3: return Value::make_integer(6);
        case 4: return Value::make_integer(1500);
        case 5: return Value::make_unsigned(tag::kGauge32, 1000000000);
        case 6: {
          // The leading 2 marks a locally administered address; the device's four bytes and the
          // row number make it distinct per interface. Rows up to 24 fit in one byte, and the
          // brace list keeps zero bytes that a C string would end at.
          std::string mac = {'\x02', static_cast<char>(device >> 24), static_cast<char>(device >> 16),
                             static_cast<char>(device >> 8), static_cast<char>(device), static_cast<char>(e.b)};
          return Value::make_octets(tag::kOctetString, mac);
        }
        case 7: return Value::make_integer(1);
        // About one interface in five reports down (2). The choice rests on the seed alone, so a
        // status does not change during a run.
        case 8: return Value::make_integer(row_seed % 5 == 0 ? 2 : 1);
        case 9: return Value::make_unsigned(tag::kTimeTicks, 0);
        case 10:
          // The mask makes the counter wrap at 2^32 as a Counter32 does: 4,294,967,290 plus 10
          // reads 4.
          return Value::make_unsigned(tag::kCounter32, (row_seed + static_cast<std::uint64_t>(elapsed_ms) * e.b) & 0xFFFFFFFFu);
        // Reached by column 16, the only one that `mib` adds beyond the cases above. It grows
        // twice as fast as column 10.
        default:
          return Value::make_unsigned(tag::kCounter32,
                                      (row_seed * 3 + static_cast<std::uint64_t>(elapsed_ms) * 2 * e.b) & 0xFFFFFFFFu);
      }
    }
  }
  return Value::null();
}

// Indexed by Stat, so the two lists must keep the same order, and the `stats` array in Impl must
// have the same length.
const Oid* kStatOid[] = {&snmp::usm_stats::kUnsupportedSecLevels, &snmp::usm_stats::kNotInTimeWindows,
                         &snmp::usm_stats::kUnknownUserNames,     &snmp::usm_stats::kUnknownEngineIds,
                         &snmp::usm_stats::kWrongDigests,         &snmp::usm_stats::kDecryptionErrors};
enum Stat : std::size_t { kUnsupportedSecLevel, kNotInTimeWindow, kUnknownUser, kUnknownEngine, kWrongDigest, kDecryption };

}  // namespace

struct Responder::Impl {
  Impl(asio::io_context& io, ResponderOptions opts) : options(std::move(opts)), socket(io) {}

  // `any` separates a device without polls from one whose first request ID happens to be 0.
  struct DeviceLog {
    std::int32_t last_request = 0;
    bool any = false;
    std::vector<Clock::time_point> arrivals;
  };

  ResponderOptions options;
  udp::socket socket;
  std::uint16_t port = 0;
  // Common time origin for all devices: uptime, counters, gauges and the SNMPv3 engine time are
  // measured from it.
  Clock::time_point started = Clock::now();
  std::atomic<std::uint32_t> silent_per_million{0};
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> dropped{0};
  // Report counters indexed by Stat. They are shared by the whole fleet, so a report's count
  // includes failures at other devices.
  std::array<std::atomic<std::uint64_t>, 6> stats{};
  std::shared_ptr<snmp::UsmKeyCache> keys = std::make_shared<snmp::UsmKeyCache>();
  mutable std::mutex log_mutex;
  std::unordered_map<std::uint32_t, DeviceLog> logs;

  // Gives each device a fixed number from 0 to 999,999 and silences those below the threshold, so
  // raising the share only adds devices. A device at 300,000 answers at a share of 0.3 and is
  // silent at 0.4. The XOR keeps this draw apart from the seed used for values.
  bool silent(std::uint32_t device) const noexcept {
    return mix(device ^ 0x5157u) % 1000000 < silent_per_million.load(std::memory_order_relaxed);
  }

  // Compares with the device's latest recorded request ID only, so a repeat is recognised as long
  // as no other metric poll came between. A request that lists the first counter twice also counts
  // once, as both calls carry the same ID.
  void record_poll(std::uint32_t device, std::int32_t request_id, Clock::time_point now) {
    std::lock_guard lock(log_mutex);
    auto& log = logs[device];
    if (log.any && log.last_request == request_id) return;  // a retransmission
    log.any = true;
    log.last_request = request_id;
    log.arrivals.push_back(now);
  }

  // Answers a GET, GETNEXT or GETBULK; none for other PDUs.
  std::optional<Pdu> serve(const Pdu& request, std::uint32_t device, Clock::time_point now) {
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
    const auto& entries = mib();
    // Finds the first entry strictly after the given OID, which need not exist in the table. Past
    // the last entry it returns the OID unchanged with endOfMibView, so a bulk cursor can stay
    // there.
    auto next_after = [&](const Oid& oid) -> VarBind {
      auto it = std::upper_bound(entries.begin(), entries.end(), oid,
                                 [](const Oid& o, const Entry& e) { return o < e.oid; });
      if (it == entries.end()) return {oid, Value::exception(tag::kEndOfMibView)};
      return {it->oid, value_of(*it, device, elapsed_ms)};
    };
    Pdu out;
    out.type = PduType::Response;
    out.request_id = request.request_id;
    switch (request.type) {
      case PduType::Get:
        for (const auto& vb : request.varbinds) {
          if (vb.oid == first_counter()) record_poll(device, request.request_id, now);
          // Lands on the first entry not below the OID, which for a missing object is the next
          // one; the equality test below is therefore needed. A missing object gets its own
          // exception while the others are still answered.
          auto it = std::lower_bound(entries.begin(), entries.end(), vb.oid,
                                     [](const Entry& e, const Oid& o) { return e.oid < o; });
          if (it != entries.end() && it->oid == vb.oid)
            out.varbinds.push_back({vb.oid, value_of(*it, device, elapsed_ms)});
          else
            out.varbinds.push_back({vb.oid, Value::exception(tag::kNoSuchObject)});
        }
        return out;
      case PduType::GetNext:
        for (const auto& vb : request.varbinds) out.varbinds.push_back(next_after(vb.oid));
        return out;
      case PduType::GetBulk: {
        const auto count = request.varbinds.size();
        // A GETBULK carries its non-repeaters and max-repetitions in the places of error status
        // and error index. Negative values count as 0, and non-repeaters are capped at the number
        // of varbinds so the loop below stays within the request.
        const auto non_repeaters = std::min<std::size_t>(std::max(request.error_status, 0), count);
        const auto repetitions = static_cast<std::size_t>(std::max(request.error_index, 0));
        for (std::size_t i = 0; i < non_repeaters; ++i) out.varbinds.push_back(next_after(request.varbinds[i].oid));
        std::vector<Oid> cursor;
        // One position per repeating column. Each round replaces it with the OID just returned,
        // which moves the column on to its next row.
        for (std::size_t i = non_repeaters; i < count; ++i) cursor.push_back(request.varbinds[i].oid);
        for (std::size_t r = 0; r < repetitions && !cursor.empty(); ++r) {
          // Tested before a round starts, so the limit never cuts a round in the middle: with 24
          // columns and no non-repeaters, ten rounds give 240 varbinds and an eleventh would reach
          // 264, so the answer ends at 240.
          if (out.varbinds.size() + cursor.size() > kMaxBulkVarbinds) break;
          bool all_ended = true;
          for (auto& c : cursor) {
            auto vb = next_after(c);
            if (vb.value.tag != tag::kEndOfMibView) all_ended = false;
            // The OID must be copied before the varbind is moved into the answer.
            c = vb.oid;
            out.varbinds.push_back(std::move(vb));
          }
          // Ends after the first round in which every column was past the end; while one column
          // still has data, finished ones keep returning endOfMibView to hold the row layout.
          if (all_ended) break;
        }
        return out;
      }
      default: return std::nullopt;
    }
  }

  // Seconds since start plus 1,000. Replies announce this clock and `handle_v3` checks requests
  // against it, so both must use the same function.
  std::int32_t engine_time(Clock::time_point now) const {
    return static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - started).count()) + 1000;
  }

  // Counts the failure, then builds the report that tells the client why its request was refused.
  // The `keys` parameter hides the member cache of the same name; when it is null, the report goes
  // out unauthenticated.
  Bytes report(const snmp::V3Frame& frame, const std::string& engine, std::int32_t request_id, Stat stat,
               const snmp::UserKeys* keys, Clock::time_point now) {
    const auto count = stats[stat].fetch_add(1, std::memory_order_relaxed) + 1;
    // Without the reportable flag the failure is still counted, but the empty result makes `drain`
    // send nothing.
    if (!(frame.flags & snmp::msg_flags::kReportable)) return {};
    snmp::UsmSecurityParameters usm;
    usm.engine_id = engine;
    usm.engine_boots = kBoots;
    usm.engine_time = engine_time(now);
    usm.user_name = frame.usm.user_name;
    snmp::ScopedPdu scoped;
    scoped.context_engine_id = engine;
    scoped.pdu.type = PduType::Report;
    scoped.pdu.request_id = request_id;
    scoped.pdu.varbinds.push_back({*kStatOid[stat], Value::make_unsigned(tag::kCounter32, count & 0xFFFFFFFFu)});
    // Reports travel without privacy; the time-window one is authenticated so the client can
    // trust the time it learns.
    snmp::UserKeys auth_only;
    const snmp::UserKeys* use = nullptr;
    if (keys && keys->auth) {
      // Only the authentication half is copied, so the encoder is given no privacy key for a
      // report.
      auth_only.auth = keys->auth;
      auth_only.auth_key = keys->auth_key;
      use = &auth_only;
    }
    return snmp::encode_v3_message(frame.msg_id, kMaxMessage, false, usm, scoped, use, 0);
  }

  // Checks run in a fixed order: engine ID, user name, digest and decryption, security level, time
  // window. A client that does not know the engine ID yet is answered by the first check and
  // learns the ID from that report. A request reaches `serve` only after passing them all.
  Bytes handle_v3(ByteView datagram, std::uint32_t device, Clock::time_point now) {
    const auto frame = snmp::decode_v3_frame(datagram);
    if (frame.security_model != snmp::kUsmSecurityModel) return {};
    const bool auth = frame.flags & snmp::msg_flags::kAuth;
    const bool priv = frame.flags & snmp::msg_flags::kPriv;
    // SNMPv3 does not allow privacy without authentication, so such a message is dropped without a
    // report.
    if (priv && !auth) return {};
    const std::string engine = engine_id(asio::ip::address_v4(device));
    // Finds the request ID for a report sent before the message is decoded. An encrypted PDU
    // cannot be read at that point and a malformed one throws; both yield 0, so the report is
    // still sent.
    auto clear_request_id = [&]() -> std::int32_t {
      if (priv) return 0;
      try {
        return snmp::decode_scoped_pdu(frame.scoped_pdu_data).pdu.request_id;
      } catch (const snmp::BerError&) {
        return 0;
      }
    };
    if (frame.usm.engine_id != engine) return report(frame, engine, clear_request_id(), kUnknownEngine, nullptr, now);
    if (!options.v3_user || frame.usm.user_name != options.v3_user->name)
      return report(frame, engine, clear_request_id(), kUnknownUser, nullptr, now);
    const auto& user = *options.v3_user;
    // The user name is ignored because it was already compared with the configured user; keys
    // differ per engine, so the engine ID is passed on.
    const snmp::KeyLookup lookup = [&](std::string_view, std::string_view engine_id) {
      return keys->keys(user, engine_id);
    };
    auto in = snmp::decode_v3_message(datagram, lookup);
    if (!in) {
      switch (in.error()) {
        case snmp::UsmFailure::UnknownUserName:
          return report(frame, engine, clear_request_id(), kUnknownUser, nullptr, now);
        case snmp::UsmFailure::UnsupportedSecLevel:
          return report(frame, engine, clear_request_id(), kUnsupportedSecLevel, nullptr, now);
        case snmp::UsmFailure::WrongDigest: return report(frame, engine, clear_request_id(), kWrongDigest, nullptr, now);
        case snmp::UsmFailure::DecryptionError: return report(frame, engine, 0, kDecryption, nullptr, now);
        default: return {};
      }
    }
    // The user's data is served to authenticated requests only.
    if (!auth) return report(frame, engine, clear_request_id(), kUnsupportedSecLevel, nullptr, now);
    const auto user_keys = keys->keys(user, engine);
    // The boot count must match exactly, while the time may differ by the window in either
    // direction. Widening to 64 bits keeps the subtraction from overflowing for extreme times in a
    // request.
    if (frame.usm.engine_boots != kBoots ||
        std::abs(static_cast<std::int64_t>(frame.usm.engine_time) - engine_time(now)) > snmp::kTimeWindowSeconds)
      return report(frame, engine, in->scoped.pdu.request_id, kNotInTimeWindow, user_keys.get(), now);
    // Reached only after the time check, so a request refused with a report is not recorded as a
    // metric poll.
    auto answer = serve(in->scoped.pdu, device, now);
    if (!answer) return {};
    snmp::UsmSecurityParameters usm;
    usm.engine_id = engine;
    usm.engine_boots = kBoots;
    usm.engine_time = engine_time(now);
    usm.user_name = frame.usm.user_name;
    snmp::ScopedPdu scoped;
    scoped.context_engine_id = in->scoped.context_engine_id;
    scoped.context_name = in->scoped.context_name;
    scoped.pdu = std::move(*answer);
    // The answer travels at the request's level.
    snmp::UserKeys level = *user_keys;
    if (!priv) {
      level.priv.reset();
      level.priv_key.clear();
    }
    return snmp::encode_v3_message(frame.msg_id, kMaxMessage, false, usm, scoped, &level, keys->next_salt());
  }

  // Turns one datagram into a reply, or into an empty result when none is due: wrong community,
  // unsupported version or PDU type, or malformed encoding, which the decoders report by throwing
  // BerError.
  Bytes handle(ByteView datagram, std::uint32_t device, Clock::time_point now) {
    try {
      switch (snmp::peek_version(datagram)) {
        case snmp::MessageVersion::V2c: {
          auto msg = snmp::decode_community_message(datagram);
          if (msg.community != options.community) return {};
          auto answer = serve(msg.pdu, device, now);
          if (!answer) return {};
          return snmp::encode_community_message({msg.version, std::move(msg.community), std::move(*answer)});
        }
        case snmp::MessageVersion::V3: return handle_v3(datagram, device, now);
        default: return {};
      }
    } catch (const snmp::BerError&) {
      return {};
    }
  }

  // Reads every datagram queued, answering each from the address it was sent to.
  void drain() {
    // Larger than the biggest UDP payload, so a datagram is not cut short. The buffers are local,
    // which lets several loops drain the same socket at once.
    std::array<std::uint8_t, 65536> buf;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control;
    const int fd = socket.native_handle();
    // Bounds one wake-up to 256 datagrams, so under constant load the thread still returns to the
    // io_context for other work.
    for (int round = 0; round < 256; ++round) {
      sockaddr_in from{};
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      // Must not block: another loop may already have taken the datagram that woke this one. An
      // empty queue then shows up as an error and ends the drain.
      const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) return;
      std::optional<in_addr> to;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          // Copied out because the control data is a raw byte buffer, not an in_pktinfo object.
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          to = info.ipi_addr;
        }
      }
      // Host byte order, the same form as to_uint(), so the poll log and the silence test use the
      // same key as the public methods.
      const std::uint32_t device = to ? ntohl(to->s_addr) : 0;
      if (!to || (device >> 24) != 127 || silent(device)) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // Taken once per datagram, so the time-based values in one answer belong to the same moment.
      const auto now = Clock::now();
      Bytes reply = handle(ByteView(buf.data(), static_cast<std::size_t>(n)), device, now);
      if (reply.empty()) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      iovec out_iov{reply.data(), reply.size()};
      alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> out_control{};
      msghdr out{};
      out.msg_name = &from;
      out.msg_namelen = sizeof from;
      out.msg_iov = &out_iov;
      out.msg_iovlen = 1;
      out.msg_control = out_control.data();
      out.msg_controllen = out_control.size();
      // CMSG_FIRSTHDR reads the control pointer and length, so both must be set before this line.
      cmsghdr* c = CMSG_FIRSTHDR(&out);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      // When sending, this field selects the source address; the reply thus leaves from the
      // address the request was sent to.
      info.ipi_spec_dst = *to;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
      // Also non-blocking: if the send buffer is full, the reply is lost and counted as dropped
      // instead of stalling the loop.
      if (::sendmsg(fd, &out, MSG_DONTWAIT) >= 0)
        answered.fetch_add(1, std::memory_order_relaxed);
      else
        dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Static with a shared pointer parameter, which the coroutine frame holds across each wait. Impl
  // therefore lives until the loop ends, even if the Responder is destroyed first.
  static asio::awaitable<void> serve_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      boost::system::error_code ec;
      // The error goes into `ec` instead of being thrown, so cancelling the wait in `stop` ends
      // the loop quietly.
      co_await self->socket.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !self->socket.is_open()) co_return;
      self->drain();
    }
  }
};

Responder::Responder(asio::io_context& io, ResponderOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(options))) {
  set_silent_share(impl_->options.silent_share);
  auto& s = impl_->socket;
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (ec) throw Error("simulated agents: cannot open a UDP socket: " + ec.message());
  const int on = 1;
  // Set before binding, so that no datagram can arrive without its destination address.
  if (::setsockopt(s.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    throw Error(std::string("simulated agents: IP_PKTINFO: ") + std::strerror(errno));
  // Bursts of thousands of requests must not overflow the queue; the forced size needs
  // CAP_NET_ADMIN, the plain one is capped by the system.
  const int size = 16 << 20;
  // Asks for 16 MiB. If both calls fail, the socket keeps its default buffer and construction
  // continues.
  if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  s.bind(udp::endpoint(asio::ip::address_v4::any(), impl_->options.port), ec);
  if (ec) throw Error("simulated agents: cannot bind UDP port " + std::to_string(impl_->options.port) + ": " + ec.message());
  // Read back from the socket because a configured port of 0 lets the system choose one.
  impl_->port = s.local_endpoint().port();
  // A setting of 0 still starts one loop.
  for (unsigned i = 0; i < std::max(1u, impl_->options.serve_loops); ++i)
    asio::co_spawn(io, Impl::serve_loop(impl_), asio::detached);
}

Responder::~Responder() { stop(); }

std::uint16_t Responder::port() const noexcept { return impl_->port; }

// Errors are discarded, so the destructor can call this again after an explicit stop. The
// coroutines end once the io_context runs their cancelled waits.
void Responder::stop() {
  boost::system::error_code ec;
  impl_->socket.cancel(ec);
  impl_->socket.close(ec);
}

// Values outside 0 to 1 are clamped, and the rest scaled to parts per million: 0.25 becomes
// 250,000. `drain` reads the threshold per datagram, so a change applies during a run.
void Responder::set_silent_share(double share) noexcept {
  impl_->silent_per_million.store(static_cast<std::uint32_t>(std::clamp(share, 0.0, 1.0) * 1000000));
}

bool Responder::is_silent(asio::ip::address_v4 device) const noexcept { return impl_->silent(device.to_uint()); }

// Returns a copy made under the lock, so later polls do not alter it; a device without polls gives
// an empty vector.
std::vector<Clock::time_point> Responder::poll_arrivals(asio::ip::address_v4 device) const {
  std::lock_guard lock(impl_->log_mutex);
  auto it = impl_->logs.find(device.to_uint());
  return it == impl_->logs.end() ? std::vector<Clock::time_point>{} : it->second.arrivals;
}

// Copies all logs under one lock, which gives a consistent snapshot but holds up `record_poll`
// while it runs.
std::unordered_map<std::uint32_t, std::vector<Clock::time_point>> Responder::all_poll_arrivals() const {
  std::lock_guard lock(impl_->log_mutex);
  std::unordered_map<std::uint32_t, std::vector<Clock::time_point>> out;
  out.reserve(impl_->logs.size());
  for (const auto& [device, log] : impl_->logs) out.emplace(device, log.arrivals);
  return out;
}

std::uint64_t Responder::answered() const noexcept { return impl_->answered.load(); }
std::uint64_t Responder::dropped() const noexcept { return impl_->dropped.load(); }

std::string Responder::engine_id(asio::ip::address_v4 device) {
  // Enterprise-format engine ID (RFC 3411): the enterprise number with the top bit set,
  // format 1 (an IPv4 address), the device's address.
  const auto b = device.to_bytes();
  // The first four bytes are 99999 (0x0001869F) with the top bit set, the enterprise number that
  // kSysObjectId also contains. The brace list keeps zero bytes of the address, so the ID is nine
  // bytes long for every device.
  return std::string{'\x80', '\x01', '\x86', '\x9f', '\x01', static_cast<char>(b[0]), static_cast<char>(b[1]),
                     static_cast<char>(b[2]), static_cast<char>(b[3])};
}

}  // namespace corvantis::sim
