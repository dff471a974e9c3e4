/*
 * Turns a device's address, credentials and OID texts into SNMP sessions, runs GETs and walks over
 * them and renders the answers as SnmpValue. A call builds its own Session through build_session,
 * while the engine cache, key cache and socket pool belong to the client and are handed to its
 * sessions. Varbinds come back from the session and pass through render_snmp_value, where an
 * exception tag becomes an error text. The single get and the walks throw SnmpError for such
 * errors; get_many instead reports them per OID, in the order asked.
 */
#include "snmp/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <charconv>

#include "core/durations.hpp"
#include "core/percent.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"

namespace corvantis::snmp {

namespace {
constexpr std::string_view kLogTarget = "corvantis_snmp::client";

std::string hex_octets(std::string_view bytes) { return text::hex_encode(bytes, ":"); }
}  // namespace

// Handles one value without knowing its OID, so the choice between text and hex rests on the
// octets alone. The three exception tags give an error, which callers either throw or store for
// that OID.
std::expected<SnmpValue, std::string> render_snmp_value(const Value& v) {
  switch (v.tag) {
    case tag::kInteger: return SnmpValue::Integer{v.integer};
    case tag::kOctetString:
    case tag::kOpaque:
    case tag::kNsapAddress:
      // The octets 48 69 come out as "Hi", while any string containing ff is never valid UTF-8 and
      // is shown in hex. A binary value whose octets happen to form valid UTF-8 therefore appears
      // as text.
      if (text::is_valid_utf8(v.octets)) return SnmpValue::Text{v.octets};
      return SnmpValue::Text{hex_octets(v.octets)};
    case tag::kOid: return SnmpValue::Oid{format_oid(v.oid)};
    case tag::kIpAddress: {
      // The four indexed reads below need exactly four octets; another length is shown in hex
      // instead.
      if (v.octets.size() != 4) return SnmpValue::Text{hex_octets(v.octets)};
      const auto* b = reinterpret_cast<const unsigned char*>(v.octets.data());
      return SnmpValue::Text{fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3])};
    }
    case tag::kCounter32:
    case tag::kCounter64: return SnmpValue::Counter{v.number};
    case tag::kGauge32:
    // Keeps the low 32 bits, which is lossless as long as the number respects its type's range.
    case tag::kUInteger32: return SnmpValue::Gauge{static_cast<std::uint32_t>(v.number)};
    case tag::kTimeTicks: return SnmpValue::TimeTicks{static_cast<std::uint32_t>(v.number)};
    case tag::kNoSuchObject:
      return std::unexpected(std::string("noSuchObject: this OID is not present in the device's MIB view"));
    case tag::kNoSuchInstance:
      return std::unexpected(std::string("noSuchInstance: the object exists but this instance does not"));
    case tag::kEndOfMibView:
      return std::unexpected(std::string("endOfMibView: reached the end of the MIB (unexpected for a GET)"));
    // Covers NULL and every tag without a case above; the contents of an unknown type are dropped
    // here.
    default: return SnmpValue::Null{};
  }
}

// Community credentials pass through unchanged; v3 credentials must first become a USM user, which
// can fail. The failure is returned as text, and build_session turns it into an exception.
std::expected<SessionSecurity, std::string> snmp_security_from_credentials(const SnmpAuth& auth) {
  if (const auto* c = std::get_if<SnmpCommunity>(&auth)) return SessionSecurity{*c};
  auto user = usm_user_from_credentials(std::get<SnmpV3Credentials>(auth));
  if (!user) return std::unexpected(std::move(user.error()));
  return SessionSecurity{std::move(*user)};
}

// Without credentials both auth and port keep SnmpTarget's defaults. An override counts as soon as
// it is set, so a timeout or retry count of 0 replaces the default too.
SnmpTarget device_target(std::string ip, const std::optional<SnmpCredentials>& credentials,
                         std::optional<std::uint64_t> timeout_ms, std::optional<std::uint32_t> retries) {
  SnmpTarget target;
  target.addr = std::move(ip);
  if (credentials) {
    target.auth = credentials->auth;
    target.port = credentials->port;
  }
  if (timeout_ms) target.timeout_ms = *timeout_ms;
  if (retries) target.retries = *retries;
  return target;
}

// Created once per client and shared by pointer, so the short-lived session of one call can use
// what an earlier one left in them.
UdpSnmpClient::UdpSnmpClient()
    : engines_(std::make_shared<EngineCache>()),
      keys_(std::make_shared<UsmKeyCache>()),
      sockets_(std::make_shared<SocketPool>()) {}

std::shared_ptr<SnmpClient> make_snmp_client() { return std::make_shared<UdpSnmpClient>(); }

// Checks security, retries and address in that order and throws SnmpError for the first that
// fails, before a Session exists. The public calls run it before parsing OIDs, so a bad target is
// reported ahead of a bad OID.
std::unique_ptr<Session> UdpSnmpClient::build_session(boost::asio::any_io_executor executor,
                                                      const SnmpTarget& target) {
  auto security = snmp_security_from_credentials(target.auth);
  if (!security) throw SnmpError(std::move(security.error()));
  if (target.retries > kMaxSnmpRetries) {
    throw SnmpError(fmt::format("invalid retry config: retries must not exceed {} (got {})",
                                kMaxSnmpRetries, target.retries));
  }
  boost::system::error_code ec;
  // Accepts numeric IPv4 or IPv6 addresses only; host names are not resolved. The error_code
  // overload keeps Asio's own exception type from reaching callers.
  const auto address = boost::asio::ip::make_address(target.addr, ec);
  if (ec) throw SnmpError(fmt::format("invalid agent address \"{}\"", target.addr));
  SessionOptions options;
  options.agent = boost::asio::ip::udp::endpoint(address, target.port);
  options.security = std::move(*security);
  // A 64-bit count of milliseconds can exceed what a signed duration holds, hence the bounds of 0
  // and 2^40 ms, roughly 34.8 years.
  options.timeout = duration_within<std::chrono::milliseconds>(target.timeout_ms, 0, std::uint64_t{1} << 40);
  options.retries = target.retries;
  options.sockets = sockets_;
  // Looks at options.security because the credentials were moved there above. Engines and keys
  // matter only to USM, so a community session is built without them.
  if (std::holds_alternative<UsmUser>(options.security)) {
    options.engines = engines_;
    options.keys = keys_;
  }
  try {
    return std::make_unique<Session>(std::move(executor), std::move(options));
  } catch (const Error& e) {
    throw SnmpError(e.message());
  }
}

boost::asio::awaitable<SnmpValue> UdpSnmpClient::get(SnmpTarget target, std::string oid_text) {
  // The session lives in the coroutine's frame, so it stays alive across the awaited exchange and
  // is destroyed when the call ends or throws.
  auto session = build_session(co_await boost::asio::this_coro::executor, target);
  auto oid = parse_oid(oid_text);
  if (!oid) throw SnmpError(fmt::format("invalid OID {}: {}", oid_text, oid.error()));
  GetResult result;
  try {
    std::vector<Oid> one;
    one.push_back(std::move(*oid));
    result = co_await session->get(std::move(one));
  } catch (const SnmpError&) {
    // This handler has to stand before the one for Error, which would otherwise catch SnmpError as
    // well and rebuild it from its message, losing any more specific type such as get_many looks
    // for.
    throw;
  } catch (const Error& e) {
    throw SnmpError(e.message());
  }
  // One OID was asked for, so the first varbind is its answer only if exactly one came back and
  // the session noted no anomaly.
  if (!result.anomalies.empty() || result.varbinds.size() != 1) {
    if (result.anomalies.empty()) {
      // A wrong count alone leaves the anomaly list empty, so this supplies the text the error
      // needs.
      result.anomalies.push_back(fmt::format("expected 1 varbind, got {}", result.varbinds.size()));
    }
    throw SnmpError(fmt::format("unexpected response shape: {}", render_anomalies(result.anomalies)));
  }
  auto value = render_snmp_value(result.varbinds.front().value);
  if (!value) throw SnmpError(std::move(value.error()));
  co_return std::move(*value);
}

boost::asio::awaitable<std::vector<std::pair<std::string, SnmpValue>>> UdpSnmpClient::walk(SnmpTarget target,
                                                                                         std::string root_text) {
  auto session = build_session(co_await boost::asio::this_coro::executor, target);
  auto root = parse_oid(root_text);
  if (!root) throw SnmpError(fmt::format("invalid OID {}: {}", root_text, root.error()));
  std::vector<VarBind> varbinds;
  try {
    varbinds = co_await session->walk(std::move(*root));
  } catch (const SnmpError&) {
    throw;
  } catch (const Error& e) {
    throw SnmpError(e.message());
  }
  std::vector<std::pair<std::string, SnmpValue>> out;
  out.reserve(varbinds.size());
  for (const auto& vb : varbinds) {
    auto value = render_snmp_value(vb.value);
    // A single exception value fails the whole walk; no partial list is returned.
    if (!value) throw SnmpError(std::move(value.error()));
    out.emplace_back(format_oid(vb.oid), std::move(*value));
  }
  co_return out;
}

// The generic version walks the roots one after another, so column i of the result belongs to root
// i, and a root with nothing under it leaves an empty column. A throw from one walk discards the
// columns already read.
boost::asio::awaitable<std::vector<std::vector<std::pair<std::string, SnmpValue>>>> SnmpClient::walk_columns(
    SnmpTarget target, std::vector<std::string> roots) {
  std::vector<std::vector<std::pair<std::string, SnmpValue>>> out;
  out.reserve(roots.size());
  for (auto& root : roots) {
    // The target is copied because each pass needs it again; the root is used once and can be
    // moved.
    auto walked = co_await walk(target, std::move(root));
    out.push_back(std::move(walked));
  }
  co_return out;
}

namespace {

using WalkedColumns = std::vector<std::vector<std::pair<std::string, SnmpValue>>>;

// Parses the roots; an invalid one fails the walk with its text.
std::vector<Oid> parse_roots(const std::vector<std::string>& texts) {
  std::vector<Oid> roots;
  roots.reserve(texts.size());
  for (const auto& text : texts) {
    // The order is kept, so roots[i] stays the parsed form of texts[i] and columns can be matched
    // by position.
    auto root = parse_oid(text);
    if (!root) throw SnmpError(fmt::format("invalid OID {}: {}", text, root.error()));
    roots.push_back(std::move(*root));
  }
  return roots;
}

// Dotted decimal of the arcs of `oid` from `from` on.
std::string format_arcs(const Oid& oid, std::size_t from) {
  std::string out;
  char buf[16];
  for (std::size_t i = from; i < oid.size(); ++i) {
    if (i > from) out.push_back('.');
    // A 32-bit arc has at most ten digits, so 16 characters always suffice and the error code
    // needs no check.
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, oid[i]);
    out.append(buf, ptr);
  }
  return out;
}

// Each walked column's values rendered, every entry named by `name(column, oid)`.
template <class Walked, class Name>
WalkedColumns render_columns(const Walked& walked, Name name) {
  WalkedColumns out(walked.size());
  for (std::size_t i = 0; i < walked.size(); ++i) {
    out[i].reserve(walked[i].size());
    for (const auto& vb : walked[i]) {
      auto value = render_snmp_value(vb.value);
      if (!value) throw SnmpError(std::move(value.error()));
      out[i].emplace_back(name(i, vb.oid), std::move(*value));
    }
  }
  return out;
}

}  // namespace

// Hands all roots to one session in a single call, where the generic version runs a walk per root.
// The varbinds stay undecorated, so the two callers can name entries by full OID or by index
// without parsing text again.
boost::asio::awaitable<std::vector<std::vector<VarBind>>> UdpSnmpClient::walk_columns_raw(
    SnmpTarget target, std::vector<std::string> root_texts) {
  auto session = build_session(co_await boost::asio::this_coro::executor, target);
  auto roots = parse_roots(root_texts);
  std::vector<std::vector<VarBind>> walked;
  try {
    walked = co_await session->walk_columns(std::move(roots));
  } catch (const SnmpError&) {
    throw;
  } catch (const Error& e) {
    throw SnmpError(e.message());
  }
  co_return walked;
}

boost::asio::awaitable<WalkedColumns> UdpSnmpClient::walk_columns(SnmpTarget target, std::vector<std::string> root_texts) {
  auto walked = co_await walk_columns_raw(std::move(target), std::move(root_texts));
  const auto whole = [](std::size_t, const Oid& oid) { return format_oid(oid); };
  co_return render_columns(walked, whole);
}

boost::asio::awaitable<WalkedColumns> SnmpClient::walk_column_indexes(SnmpTarget target, std::vector<std::string> roots) {
  std::vector<std::string> prefixes;
  prefixes.reserve(roots.size());
  for (const auto& root : roots) prefixes.push_back(root + ".");
  auto walked = co_await walk_columns(std::move(target), std::move(roots));
  for (std::size_t i = 0; i < walked.size() && i < prefixes.size(); ++i) {
    const auto& prefix = prefixes[i];
    // The predicate both filters and edits: entries outside the root go, the others lose the
    // prefix, so "1.3.6.1.2.5" under "1.3.6.1.2" becomes "5". This works because erase_if tests
    // each entry exactly once.
    std::erase_if(walked[i], [&](auto& entry) {
      auto& [oid, value] = entry;
      if (oid.size() <= prefix.size() || !oid.starts_with(prefix)) return true;
      oid.erase(0, prefix.size());
      return false;
    });
  }
  co_return walked;
}

boost::asio::awaitable<WalkedColumns> UdpSnmpClient::walk_column_indexes(SnmpTarget target,
                                                                         std::vector<std::string> root_texts) {
  // A root not written the way OIDs are formatted (a leading dot, a zero-padded arc) never
  // prefixes a walked OID's text, and an invalid one fails the walk: the generic path keeps
  // both outcomes.
  std::vector<std::size_t> depth(root_texts.size());
  bool formatted = true;
  for (std::size_t i = 0; i < root_texts.size() && formatted; ++i) {
    auto root = parse_oid(root_texts[i]);
    formatted = root && format_oid(*root) == root_texts[i];
    if (formatted) depth[i] = root->size();
  }
  // The qualified name picks the base version; an ordinary call would come straight back here. Its
  // own call to walk_columns is still virtual and reaches this class.
  if (!formatted) co_return co_await SnmpClient::walk_column_indexes(std::move(target), std::move(root_texts));
  auto walked = co_await walk_columns_raw(std::move(target), std::move(root_texts));
  // Under root 1.3.6.1.2 the depth is 5, so 1.3.6.1.2.7.3 is named "7.3". Nothing is compared
  // here: column i must hold only OIDs below root i.
  const auto index = [&depth](std::size_t i, const Oid& oid) { return format_arcs(oid, depth[i]); };
  co_return render_columns(walked, index);
}

// Gives one outcome per OID at the same position, with an Error stored rather than thrown. Several
// OIDs share one request; if the answer cannot be matched to them, each is asked for again on its
// own.
boost::asio::awaitable<std::vector<SnmpOutcome>> UdpSnmpClient::get_many(SnmpTarget target,
                                                                         std::vector<std::string> oids) {
  std::vector<SnmpOutcome> out;
  if (oids.empty()) co_return out;
  if (oids.size() == 1) {
    try {
      out.emplace_back(co_await get(target, oids.front()));
    } catch (const Error& e) {
      out.emplace_back(std::unexpected(e.message()));
    }
    co_return out;
  }
  std::unique_ptr<Session> session;
  try {
    session = build_session(co_await boost::asio::this_coro::executor, target);
  } catch (const Error& e) {
    // Without a session no OID can be read, so all of them get the same error, including any that
    // would not parse.
    out.assign(oids.size(), std::unexpected(e.message()));
    co_return out;
  }
  // An OID text that does not parse fails alone, with the text `get` gives it; the others are
  // asked for together.
  out.assign(oids.size(), std::unexpected(std::string()));
  // asked[k] is the position in `oids` of parsed[k]. If the second of three OIDs is invalid, asked
  // is {0, 2}, and the second varbind of the answer belongs to out[2].
  std::vector<std::size_t> asked;
  std::vector<Oid> parsed;
  asked.reserve(oids.size());
  parsed.reserve(oids.size());
  for (std::size_t i = 0; i < oids.size(); ++i) {
    auto oid = parse_oid(oids[i]);
    if (!oid) {
      out[i] = std::unexpected(fmt::format("invalid OID {}: {}", oids[i], oid.error()));
      continue;
    }
    asked.push_back(i);
    parsed.push_back(std::move(*oid));
  }
  if (asked.empty()) co_return out;
  GetResult result;
  std::optional<std::string> failure;
  try {
    result = co_await session->get(std::move(parsed));
  } catch (const ErrorStatusAnswer& e) {
    // A v1 agent answers a GET holding one OID it lacks with noSuchName for the whole request;
    // asked one by one, the other OIDs still read.
    if (e.blames_one_varbind()) result.anomalies.push_back(e.message());
    else failure = e.message();
  } catch (const Error& e) {
    // Errors landing here are final for the batch; only an answer that blames one varbind or has
    // the wrong shape leads to separate gets.
    failure = e.message();
  }
  if (failure) {
    CORVANTIS_LOG_WARN(kLogTarget, "SNMP batched get failed", field("ip", target.addr),
                       field("oid_count", asked.size()), field("error", *failure));
    // Touches only the OIDs that were sent, so the parse errors stored earlier keep their own
    // text.
    for (const auto i : asked) out[i] = std::unexpected(*failure);
    co_return out;
  }
  // Answers are matched by position alone, so a missing or extra varbind could shift values onto
  // the wrong OID.
  if (!result.anomalies.empty() || result.varbinds.size() != asked.size()) {
    if (result.anomalies.empty()) {
      result.anomalies.push_back(
          fmt::format("expected {} varbinds, got {}", asked.size(), result.varbinds.size()));
    }
    CORVANTIS_LOG_WARN(kLogTarget,
                       "SNMP batched get returned a shape anomaly — falling back to per-OID gets for this poll",
                       field("ip", target.addr), field("oid_count", asked.size()),
                       field("anomalies", render_anomalies(result.anomalies)));
    // Each get below builds its own session, so this one is released first rather than kept open
    // beside them.
    session.reset();
    for (const auto i : asked) {
      try {
        out[i] = co_await get(target, oids[i]);
      } catch (const Error& e) {
        // A failure stays with its OID and the loop goes on to the next.
        out[i] = std::unexpected(e.message());
      }
    }
    co_return out;
  }
  // An exception tag such as noSuchObject renders as an error for its own OID and leaves its
  // neighbours' values intact.
  for (std::size_t k = 0; k < asked.size(); ++k) out[asked[k]] = render_snmp_value(result.varbinds[k].value);
  co_return out;
}

}  // namespace corvantis::snmp
