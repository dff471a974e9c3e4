/*
 * Receives SNMP traps and informs over UDP, turns them into Notification objects and answers the
 * messages that call for a reply. NotificationReceiver waits for the socket, DatagramBatchReader
 * takes a batch of datagrams from it, and ReceiverCore turns each one into an optional reply and
 * an optional notification. For v3 the core works with an engine identity, which may be null, a
 * table of users and a key cache, and it counts failures in atomic counters. A datagram that fails
 * to decode gives an empty outcome rather than an error. EngineIdentity::establish persists the
 * boot count before it hands out an identity.
 */
#include "snmp/receiver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/error.hpp"

namespace corvantis::snmp {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

const Oid kSysUpTime0{1, 3, 6, 1, 2, 1, 1, 3, 0};
const Oid kSnmpTrapOid0{1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
// The largest message this receiver accepts, announced in its answers.
constexpr std::int32_t kMaxMessageSize = 65507;

// The values index both kStatOids and the counters in stats_, so a new entry needs the same
// position in each.
enum StatIndex : std::size_t {
  kStatUnsupportedSecLevels = 0,
  kStatNotInTimeWindows = 1,
  kStatUnknownUserNames = 2,
  kStatUnknownEngineIds = 3,
  kStatWrongDigests = 4,
  kStatDecryptionErrors = 5,
};
// Holds addresses rather than copies, so no Oid is read here during static initialisation. The
// order must match StatIndex.
const Oid* const kStatOids[6] = {&usm_stats::kUnsupportedSecLevels, &usm_stats::kNotInTimeWindows,
                                 &usm_stats::kUnknownUserNames,     &usm_stats::kUnknownEngineIds,
                                 &usm_stats::kWrongDigests,         &usm_stats::kDecryptionErrors};

// An empty string counts as a match, so check_engine_identity tests the length first.
bool all_octets(std::string_view s, char c) {
  return std::all_of(s.begin(), s.end(), [c](char x) { return x == c; });
}

// Splits sysUpTime.0 and snmpTrapOID.0 off a v2c/v3 notification; false when they are not the
// two leading bindings.
bool take_leading_bindings(const std::vector<VarBind>& in, Notification& n) {
  // The size test must come first, as it guards both index accesses. n is written only after the
  // checks have passed, so a false result leaves it untouched.
  if (in.size() < 2 || in[0].oid != kSysUpTime0 || in[1].oid != kSnmpTrapOid0) return false;
  if (in[1].value.tag != tag::kOid) return false;
  const auto& up = in[0].value;
  if (up.tag == tag::kTimeTicks) {
    // A plain INTEGER is accepted as uptime too, but not a negative one: -1 would be cast to
    // 4294967295.
    n.uptime = static_cast<std::uint32_t>(up.number);
  } else if (up.tag == tag::kInteger && up.integer >= 0) {
    n.uptime = static_cast<std::uint32_t>(up.integer);
  } else {
    return false;
  }
  n.trap_oid = in[1].value.oid;
  // Copies the rest and leaves the input whole, which response_to needs later because an answer
  // repeats the two leading bindings as well. Exactly two bindings give an empty list.
  n.varbinds.assign(in.begin() + 2, in.end());
  return true;
}

// The error fields keep their default of 0, which is noError, so the response acknowledges the
// request by echoing its id and bindings.
Pdu response_to(const Pdu& request) {
  Pdu r;
  r.type = PduType::Response;
  r.request_id = request.request_id;
  r.varbinds = request.varbinds;
  return r;
}

}  // namespace

std::string fresh_engine_id() {
  std::string id(17, '\0');
  do {
    // RAND_bytes returns 1 on success; another result must not leave the buffer in use as an ID.
    // The loop draws again for the two patterns that check_engine_identity refuses.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), static_cast<int>(id.size())) != 1)
      throw Error("random generator failed");
  } while (all_octets(id, '\0') || all_octets(id, '\xff'));
  return id;
}

// Returns the reason for a refusal, or nullopt when both values are acceptable.
std::optional<std::string> check_engine_identity(std::string_view engine_id, std::int64_t boots) {
  if (engine_id.size() < kMinEngineIdLength || engine_id.size() > kMaxEngineIdLength)
    return fmt::format("engine ID length {} out of range (must be {}..={} octets)", engine_id.size(),
                       kMinEngineIdLength, kMaxEngineIdLength);
  if (all_octets(engine_id, '\0')) return std::string("engine ID must not be all zero");
  if (all_octets(engine_id, '\xff')) return std::string("engine ID must not be all 0xFF");
  if (boots < 1 || boots > kMaxEngineBoots)
    return fmt::format("engine boots {} out of range (must be 1..={})", boots, kMaxEngineBoots);
  return std::nullopt;
}

asio::awaitable<std::shared_ptr<const EngineIdentity>> EngineIdentity::establish(std::string engine_id,
                                                                                 std::int64_t boots,
                                                                                 Persist persist) {
  // The check runs before the narrowing cast and before persist, so a refused identity is neither
  // truncated nor stored.
  if (auto refusal = check_engine_identity(engine_id, boots)) throw Error(std::move(*refusal));
  const auto b = static_cast<std::int32_t>(boots);
  // The identity is created only after persist has completed. If persist throws, no caller gets an
  // identity with a boot count that was not stored. engine_id is moved afterwards because persist
  // still needs it.
  co_await persist(engine_id, b);
  co_return std::make_shared<const EngineIdentity>(std::move(engine_id), b);
}

// Whole seconds since started_, so 90.9 seconds give 90. A now before the start gives 0, and the
// upper clamp keeps the cast from overflowing.
std::int32_t EngineIdentity::engine_time(std::chrono::steady_clock::time_point now) const noexcept {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
  if (s < 0) return 0;
  return static_cast<std::int32_t>(std::min<std::int64_t>(s, std::numeric_limits<std::int32_t>::max()));
}

// ---- datagram logic ------------------------------------------------------------------------

ReceiverCore::ReceiverCore(std::shared_ptr<const EngineIdentity> identity, std::vector<UsmUser> users,
                           std::shared_ptr<UsmKeyCache> keys)
    : identity_(std::move(identity)), keys_(keys ? std::move(keys) : std::make_shared<UsmKeyCache>()) {
  // When two users share a name, the later one replaces the earlier.
  for (auto& u : users) users_.insert_or_assign(u.name, std::move(u));
}

// Routes by version and swallows BerError from the peek as well as from the handlers, so a
// malformed datagram ends in an outcome with neither reply nor notification. Other exceptions
// reach the caller.
DatagramOutcome ReceiverCore::handle(ByteView datagram, const udp::endpoint& source) const {
  try {
    switch (peek_version(datagram)) {
      case MessageVersion::V1:
      case MessageVersion::V2c: return handle_community(datagram, source);
      case MessageVersion::V3: return handle_v3(datagram, source);
    }
  } catch (const BerError&) {
  }
  return {};
}

DatagramOutcome ReceiverCore::handle_community(ByteView datagram, const udp::endpoint& source) const {
  CommunityMessage msg = decode_community_message(datagram);
  Notification n;
  n.security_name = std::move(msg.community);
  n.source = source;
  DatagramOutcome out;
  switch (msg.pdu.type) {
    case PduType::TrapV1:
      // A Trap-PDU belongs to v1 only, just as the v2 trap and inform types below are accepted
      // only in a v2c message. A mismatch is dropped.
      if (msg.version != MessageVersion::V1 || !msg.pdu.trap) return {};
      n.kind = NotificationKind::V1Trap;
      n.v1 = *msg.pdu.trap;
      n.uptime = static_cast<std::uint32_t>(msg.pdu.trap->time_stamp);
      n.varbinds = std::move(msg.pdu.varbinds);
      break;
    case PduType::TrapV2:
    case PduType::Inform:
      // This runs before the answer is built, so an inform without the two leading bindings is not
      // acknowledged.
      if (msg.version != MessageVersion::V2c || !take_leading_bindings(msg.pdu.varbinds, n)) return {};
      n.kind = msg.pdu.type == PduType::Inform ? NotificationKind::V2cInform : NotificationKind::V2cTrap;
      if (msg.pdu.type == PduType::Inform) {
        CommunityMessage answer;
        answer.version = MessageVersion::V2c;
        // Taken from n because msg.community has already been moved from.
        answer.community = n.security_name;
        answer.pdu = response_to(msg.pdu);
        out.reply = encode_community_message(answer);
      }
      break;
    default: return {};
  }
  out.notification = std::move(n);
  return out;
}

Bytes ReceiverCore::report(const V3Frame& frame, std::int32_t request_id, std::size_t stat_index,
                           const UserKeys* keys) const {
  // Counts the event even when no report goes out. fetch_add returns the old value, so 1 is added
  // to report the new one; relaxed order is enough for a counter that guards no other data.
  const auto count = stats_[stat_index].fetch_add(1, std::memory_order_relaxed) + 1;
  // The empty result means no reply, and drain_ready then sends nothing.
  if (!(frame.flags & msg_flags::kReportable) || !identity_) return {};
  UsmSecurityParameters usm;
  usm.engine_id = identity_->engine_id();
  usm.engine_boots = identity_->boots();
  usm.engine_time = identity_->engine_time();
  usm.user_name = frame.usm.user_name;
  ScopedPdu scoped;
  scoped.context_engine_id = identity_->engine_id();
  scoped.pdu.type = PduType::Report;
  scoped.pdu.request_id = request_id;
  // Counter32 holds 32 bits, so the mask makes the value wrap: 4294967296 is reported as 0.
  scoped.pdu.varbinds.push_back(
      VarBind{*kStatOids[stat_index], Value::make_unsigned(tag::kCounter32, count & 0xFFFFFFFFu)});
  // Reports go out without privacy; only the time-window report is authenticated, so the
  // sender can trust the engine time it learns from it.
  UserKeys auth_only;
  const UserKeys* use = nullptr;
  if (keys && keys->auth) {
    auth_only.auth = keys->auth;
    auth_only.auth_key = keys->auth_key;
    use = &auth_only;
  }
  return encode_v3_message(frame.msg_id, kMaxMessageSize, false, usm, scoped, use, 0);
}

// Checks run from cheap to costly: security model and flags, discovery, user, digest and
// decryption, then PDU type, time window and leading bindings. A notification is handed out only
// after all that apply have passed; an earlier exit gives a report or nothing.
DatagramOutcome ReceiverCore::handle_v3(ByteView datagram, const udp::endpoint& source) const {
  const V3Frame frame = decode_v3_frame(datagram);
  if (frame.security_model != kUsmSecurityModel) return {};
  const bool auth = frame.flags & msg_flags::kAuth;
  const bool priv = frame.flags & msg_flags::kPriv;
  // Privacy without authentication is not a valid level in SNMPv3. Later code relies on this: priv
  // implies auth.
  if (priv && !auth) return {};
  const std::string& engine = frame.usm.engine_id;
  // False when there is no identity. The inform path dereferences identity_ without a test of its
  // own because it returns early unless ours is true.
  const bool ours = identity_ && engine == identity_->engine_id();

  // The request id of a message sent in clear, for the Report that answers it.
  auto clear_request_id = [&]() -> std::int32_t {
    // Encrypted data cannot be parsed for a request id, so the report carries 0. A clear PDU that
    // fails to decode gives 0 too, and the report still goes out.
    if (priv) return 0;
    try {
      return decode_scoped_pdu(frame.scoped_pdu_data).pdu.request_id;
    } catch (const BerError&) {
      return 0;
    }
  };

  DatagramOutcome out;
  if (engine.empty()) {
    // Discovery: the sender learns our engine ID, boots and time.
    out.reply = report(frame, clear_request_id(), kStatUnknownEngineIds, nullptr);
    return out;
  }
  const auto user = users_.find(frame.usm.user_name);
  if (user == users_.end()) {
    // A message addressed to another engine is dropped in silence; only the engine it names has a
    // say about its users.
    if (ours) out.reply = report(frame, clear_request_id(), kStatUnknownUserNames, nullptr);
    return out;
  }
  // The name is ignored because the user was already found above. The engine ID matters, since
  // SNMPv3 keys are localized to an engine.
  const KeyLookup lookup = [&](std::string_view, std::string_view engine_id) {
    return keys_->keys(user->second, engine_id);
  };
  auto in = decode_v3_message(datagram, lookup);
  if (!in) {
    // As with an unknown user, failures are reported only when the message names our engine.
    if (!ours) return {};
    switch (in.error()) {
      case UsmFailure::UnknownUserName:
        out.reply = report(frame, clear_request_id(), kStatUnknownUserNames, nullptr);
        break;
      case UsmFailure::UnsupportedSecLevel:
        out.reply = report(frame, clear_request_id(), kStatUnsupportedSecLevels, nullptr);
        break;
      case UsmFailure::WrongDigest: out.reply = report(frame, clear_request_id(), kStatWrongDigests, nullptr); break;
      // A PDU that could not be decrypted has no readable request id, hence the 0.
      case UsmFailure::DecryptionError: out.reply = report(frame, 0, kStatDecryptionErrors, nullptr); break;
      default: break;
    }
    return out;
  }
  const Pdu& pdu = in->scoped.pdu;
  Notification n;
  n.source = source;
  n.security_name = frame.usm.user_name;
  // priv is tested first because it implies auth; the other order would label encrypted messages
  // AuthNoPriv.
  n.security_level = priv ? SecurityLevel::AuthPriv : auth ? SecurityLevel::AuthNoPriv : SecurityLevel::NoAuthNoPriv;
  if (pdu.type == PduType::TrapV2) {
    n.kind = NotificationKind::V3Trap;
  } else if (pdu.type == PduType::Inform) {
    if (!ours) {
      // An inform names its receiver as the authoritative engine; another engine ID is
      // answered with ours so the sender can discover it.
      out.reply = report(frame, pdu.request_id, kStatUnknownEngineIds, nullptr);
      return out;
    }
    n.kind = NotificationKind::V3Inform;
    if (auth) {
      const auto now_time = identity_->engine_time();
      // For an inform our own boots and time are the reference. The boots must be equal and the
      // times at most kTimeWindowSeconds apart, so a difference of exactly that passes. Once our
      // boots reach kMaxEngineBoots, every authenticated inform is refused.
      if (identity_->boots() == kMaxEngineBoots || frame.usm.engine_boots != identity_->boots() ||
          std::abs(static_cast<std::int64_t>(frame.usm.engine_time) - now_time) > kTimeWindowSeconds) {
        // Held in a local so that the keys stay alive while report uses the raw pointer. Passing
        // them makes this report authenticated.
        const auto keys = lookup(frame.usm.user_name, engine);
        out.reply = report(frame, pdu.request_id, kStatNotInTimeWindows, keys.get());
        return out;
      }
    }
  } else {
    return {};
  }
  // Runs before the answer is built, so an inform refused here gets no acknowledgement.
  if (!take_leading_bindings(pdu.varbinds, n)) return {};

  if (n.kind == NotificationKind::V3Inform) {
    UsmSecurityParameters usm;
    usm.engine_id = identity_->engine_id();
    usm.engine_boots = identity_->boots();
    usm.engine_time = identity_->engine_time();
    usm.user_name = frame.usm.user_name;
    ScopedPdu scoped;
    // The answer repeats the context of the request, while the security parameters above carry our
    // own engine's values.
    scoped.context_engine_id = in->scoped.context_engine_id;
    scoped.context_name = in->scoped.context_name;
    scoped.pdu = response_to(pdu);
    // The answer travels at the request's level, whatever more the user could do.
    UserKeys level;
    const UserKeys* use = nullptr;
    if (auth) {
      const auto keys = lookup(frame.usm.user_name, engine);
      // A copy, so that removing the privacy key below does not change the keys the cache holds.
      // level is declared outside this block because use points to it until the message is
      // encoded.
      level = *keys;
      if (!priv) {
        level.priv.reset();
        level.priv_key.clear();
      }
      use = &level;
    }
    out.reply = encode_v3_message(frame.msg_id, kMaxMessageSize, false, usm, scoped, use, keys_->next_salt());
  }
  out.notification = std::move(n);
  return out;
}

// ---- sockets -------------------------------------------------------------------------------

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits at the last colon, so the colons inside a bracketed IPv6 host stay with the host.
// "[h]:162" becomes host "h" and port "162".
HostPort split_host_port(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) throw Error("invalid socket address");
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The parse must consume the whole text: "162x" stops early and is refused, as are an empty port
  // and 65536. Port 0 passes and lets the system choose one.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535)
    throw Error("invalid port value");
  // The size test protects front() and back(), which must not be called on an empty host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(port)};
}

// Large enough to ride out a burst while the workers catch up; the system caps it.
constexpr int kReceiveBuffer = 8 << 20;

}  // namespace

asio::awaitable<udp::socket> bind_udp_socket(std::string bind_addr) {
  auto ex = co_await asio::this_coro::executor;
  const HostPort hp = split_host_port(bind_addr);
  udp::resolver resolver(ex);
  // as_tuple delivers a failure as a value, which is then rethrown as Error like the other
  // failures here.
  auto [rec, results] = co_await resolver.async_resolve(hp.host, hp.port, udp::resolver::numeric_service,
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) throw Error(rec.message());
  std::optional<Error> last;
  // Tries the resolved addresses in order and returns the first socket that binds. Each step runs
  // only while ec is clear, and the last failure is kept for the case that none succeeds.
  for (const auto& entry : results) {
    udp::socket socket(ex);
    boost::system::error_code ec;
    const auto ep = entry.endpoint();
    // Created by hand so that close-on-exec is set from the start; setting it later would leave a
    // gap in which a concurrent fork and exec could inherit the socket.
    const int fd = ::socket(ep.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) ec.assign(errno, boost::system::system_category());
    if (!ec) {
      socket.assign(ep.protocol(), fd, ec);
      // Until assign succeeds the descriptor has no owner, so it must be closed here. Afterwards
      // the socket object closes it.
      if (ec) ::close(fd);
    }
    if (!ec) {
      boost::system::error_code ignored;
      // A refused buffer size is ignored, since the socket works with a smaller one.
      socket.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ignored);
      socket.bind(ep, ec);
    }
    if (!ec) {
      // With this set, a send in drain_ready fails at once when the send buffer is full instead of
      // blocking the thread.
      socket.non_blocking(true, ec);
    }
    if (!ec) co_return socket;
    last = Error(ec.message());
  }
  if (last) throw *last;
  throw Error("could not resolve to any address");
}

// headers, iovecs and addrs are parallel arrays with one entry per slot, and slot i owns the bytes
// of storage from i * slot_size. The headers hold raw pointers into the other vectors, so none of
// these may be resized during a read.
struct DatagramBatchReader::Impl {
  std::size_t slot_size;
  std::vector<std::uint8_t> storage;
  std::vector<mmsghdr> headers;
  std::vector<iovec> iovecs;
  std::vector<sockaddr_storage> addrs;
  std::vector<ReceivedDatagram> out;
};

DatagramBatchReader::DatagramBatchReader(std::size_t slots, std::size_t slot_size) : impl_(std::make_unique<Impl>()) {
  impl_->slot_size = slot_size;
  impl_->storage.resize(slots * slot_size);
  impl_->headers.resize(slots);
  impl_->iovecs.resize(slots);
  impl_->addrs.resize(slots);
  impl_->out.reserve(slots);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
DatagramBatchReader::~DatagramBatchReader() = default;

// The returned span and the bytes it refers to live in Impl and are overwritten by the next call,
// so callers must finish with them first.
std::span<const ReceivedDatagram> DatagramBatchReader::read_ready(udp::socket& socket) {
  auto& d = *impl_;
  const std::size_t slots = d.headers.size();
  for (std::size_t i = 0; i < slots; ++i) {
    d.iovecs[i].iov_base = d.storage.data() + i * d.slot_size;
    d.iovecs[i].iov_len = d.slot_size;
    // The headers are rebuilt on each call because the kernel writes to them; msg_namelen, for
    // one, comes back as the length of the actual address.
    std::memset(&d.headers[i], 0, sizeof(mmsghdr));
    d.headers[i].msg_hdr.msg_iov = &d.iovecs[i];
    d.headers[i].msg_hdr.msg_iovlen = 1;
    d.headers[i].msg_hdr.msg_name = &d.addrs[i];
    d.headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  d.out.clear();
  int n;
  // A signal may interrupt the call before anything arrives, in which case it is simply repeated.
  do {
    n = ::recvmmsg(socket.native_handle(), d.headers.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Nothing waiting is a normal result and gives an empty span; other errors are thrown.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    throw boost::system::system_error(errno, boost::system::system_category());
  }
  for (int i = 0; i < n; ++i) {
    const auto& h = d.headers[static_cast<std::size_t>(i)];
    udp::endpoint ep;
    // The clamp keeps the copy within the endpoint's own storage. resize then sets the length,
    // which tells IPv4 from IPv6 sizes.
    const auto len = std::min<std::size_t>(h.msg_hdr.msg_namelen, ep.capacity());
    std::memcpy(ep.data(), h.msg_hdr.msg_name, len);
    ep.resize(len);
    const std::size_t size = std::min<std::size_t>(h.msg_len, d.slot_size);
    d.out.push_back(ReceivedDatagram{
        std::span<const std::uint8_t>(d.storage.data() + static_cast<std::size_t>(i) * d.slot_size, size), ep});
  }
  return d.out;
}

// ---- the receiver --------------------------------------------------------------------------

namespace {
// Together with kSlotSize this makes 64 * 65536 = 4194304 bytes of buffer for each receiver.
constexpr std::size_t kBatchSlots = 64;
// Room for the largest UDP payload: a notification cut short would not authenticate.
constexpr std::size_t kSlotSize = 65536;
}  // namespace

NotificationReceiver::NotificationReceiver(udp::socket socket, std::shared_ptr<const EngineIdentity> identity,
                                           std::vector<UsmUser> users, std::shared_ptr<UsmKeyCache> keys)
    : socket_(std::move(socket)),
      core_(std::move(identity), std::move(users), std::move(keys)),
      reader_(kBatchSlots, kSlotSize) {}

// A factory rather than a public constructor, because binding has to be awaited. If keys is null,
// ReceiverCore creates a cache of its own; a shared one can serve several receivers.
asio::awaitable<std::unique_ptr<NotificationReceiver>> NotificationReceiver::build(
    std::string bind_addr, std::shared_ptr<const EngineIdentity> identity, std::vector<UsmUser> users,
    std::shared_ptr<UsmKeyCache> keys) {
  auto socket = co_await bind_udp_socket(std::move(bind_addr));
  co_return std::unique_ptr<NotificationReceiver>(
      new NotificationReceiver(std::move(socket), std::move(identity), std::move(users), std::move(keys)));
}

// Shows the port actually bound, which matters when the requested port was 0.
udp::endpoint NotificationReceiver::local_endpoint() const { return socket_.local_endpoint(); }

// Handles one batch, at most kBatchSlots datagrams, and leaves the rest for the next call.
// Notifications are appended, so out keeps what it already held.
void NotificationReceiver::drain_ready(std::vector<Notification>& out) {
  for (const auto& d : reader_.read_ready(socket_)) {
    auto outcome = core_.handle(d.bytes, d.source);
    if (!outcome.reply.empty()) {
      boost::system::error_code ignored;
      // The reply goes out before the notification is stored. A send error is ignored, so one
      // unreachable sender does not stop the batch.
      socket_.send_to(asio::buffer(outcome.reply), d.source, 0, ignored);
    }
    if (outcome.notification) out.push_back(std::move(*outcome.notification));
  }
}

// out is held by reference across the wait and must outlive the coroutine. A wake-up may add
// nothing, for example when the datagrams were all dropped, so callers should not expect a new
// entry.
asio::awaitable<void> NotificationReceiver::receive_batch(std::vector<Notification>& out) {
  co_await socket_.async_wait(udp::socket::wait_read, asio::use_awaitable);
  drain_ready(out);
}

}  // namespace corvantis::snmp
