// The SNMP client: GET of one OID, batched GET with a per-OID fallback, and walks, over
// v1/v2c communities and SNMPv3 USM. One client object is shared by every worker; its only
// state is the SNMPv3 engine cache (and the localised keys derived for those engines).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/types.hpp"
#include "snmp/ber.hpp"
#include "snmp/engine.hpp"

namespace corvantis::snmp {

// The client's typed form of one varbind value.
struct SnmpValue {
  struct Integer {
    std::int64_t value = 0;
    friend bool operator==(const Integer&, const Integer&) = default;
  };
  struct Text {
    std::string value;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Oid {
    std::string value;  // dotted, no leading dot
    friend bool operator==(const Oid&, const Oid&) = default;
  };
  struct Counter {
    std::uint64_t value = 0;
    friend bool operator==(const Counter&, const Counter&) = default;
  };
  struct Gauge {
    std::uint32_t value = 0;
    friend bool operator==(const Gauge&, const Gauge&) = default;
  };
  struct TimeTicks {
    std::uint32_t value = 0;  // hundredths of a second
    friend bool operator==(const TimeTicks&, const TimeTicks&) = default;
  };
  struct Null {
    friend bool operator==(const Null&, const Null&) = default;
  };
  using Variant = std::variant<Integer, Text, Oid, Counter, Gauge, TimeTicks, Null>;

  Variant value;

  SnmpValue() : value(Null{}) {}
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  SnmpValue(T&& v) : value(std::forward<T>(v)) {}
  friend bool operator==(const SnmpValue&, const SnmpValue&) = default;
};

// A per-OID outcome of get_many: the value or the error text.
using SnmpOutcome = std::expected<SnmpValue, std::string>;

// Failures of get and walk carry the text callers see as the message.
class SnmpError : public Error {
 public:
  using Error::Error;
};

// Turns a decoded varbind value into the client's form; noSuchObject, noSuchInstance and
// endOfMibView are errors with their fixed texts.
std::expected<SnmpValue, std::string> render_snmp_value(const Value& value);

class SnmpClient {
 public:
  virtual ~SnmpClient() = default;
  // One GET of one OID. Throws SnmpError.
  virtual boost::asio::awaitable<SnmpValue> get(SnmpTarget target, std::string oid) = 0;
  // Every varbind of the subtree under `root`, in the agent's order. Throws SnmpError.
  virtual boost::asio::awaitable<std::vector<std::pair<std::string, SnmpValue>>> walk(SnmpTarget target,
                                                                                    std::string root) = 0;
  // One outcome per OID, in input order; never fails as a whole. An OID text that does not
  // parse fails alone; an answer that does not line up with the request, or whose error-status
  // blames one OID (v1's noSuchName, genErr with an index), is followed by one GET per OID.
  virtual boost::asio::awaitable<std::vector<SnmpOutcome>> get_many(SnmpTarget target,
                                                                    std::vector<std::string> oids) = 0;
  // The subtrees under each of `roots`, each as `walk` gives it; the first failure throws.
  // This default walks them one after another.
  virtual boost::asio::awaitable<std::vector<std::vector<std::pair<std::string, SnmpValue>>>> walk_columns(
      SnmpTarget target, std::vector<std::string> roots);
  // The subtrees under each of `roots` as `walk_columns` gives them, each varbind named by its
  // instance index instead: the part of its OID text after the root's text and a dot. Varbinds
  // whose OID text does not start that way are left out. This default strips the texts
  // `walk_columns` gives.
  virtual boost::asio::awaitable<std::vector<std::vector<std::pair<std::string, SnmpValue>>>> walk_column_indexes(
      SnmpTarget target, std::vector<std::string> roots);
};

// The client over UDP. Operations run on the executor of the coroutine that awaits them,
// each on a socket of its own while it runs (sockets are handed on to later operations),
// concurrently.
class UdpSnmpClient final : public SnmpClient, public std::enable_shared_from_this<UdpSnmpClient> {
 public:
  UdpSnmpClient();

  boost::asio::awaitable<SnmpValue> get(SnmpTarget target, std::string oid) override;
  boost::asio::awaitable<std::vector<std::pair<std::string, SnmpValue>>> walk(SnmpTarget target,
                                                                            std::string root) override;
  boost::asio::awaitable<std::vector<SnmpOutcome>> get_many(SnmpTarget target, std::vector<std::string> oids) override;
  // Side by side on one socket (see Session::walk_columns).
  boost::asio::awaitable<std::vector<std::vector<std::pair<std::string, SnmpValue>>>> walk_columns(
      SnmpTarget target, std::vector<std::string> roots) override;
  // The same walk; only the indexes are written out as text, not every whole OID.
  boost::asio::awaitable<std::vector<std::vector<std::pair<std::string, SnmpValue>>>> walk_column_indexes(
      SnmpTarget target, std::vector<std::string> roots) override;

  const EngineCache& engine_cache() const noexcept { return *engines_; }

 private:
  std::unique_ptr<Session> build_session(boost::asio::any_io_executor executor, const SnmpTarget& target);
  boost::asio::awaitable<std::vector<std::vector<VarBind>>> walk_columns_raw(SnmpTarget target,
                                                                            std::vector<std::string> roots);

  std::shared_ptr<EngineCache> engines_;
  std::shared_ptr<UsmKeyCache> keys_;
  std::shared_ptr<SocketPool> sockets_;
};

// A client object with an empty engine cache.
std::shared_ptr<SnmpClient> make_snmp_client();

// Security settings of a session for stored credentials, or the refusal text.
std::expected<SessionSecurity, std::string> snmp_security_from_credentials(const SnmpAuth& auth);

inline constexpr std::uint32_t kMaxSnmpRetries = 16;

// What the SNMP operations on a device at `ip` talk to: its stored credentials (community
// "public" over v2c on port 161 when it has none), and the timeout and retries its discovery
// subnet sets (2000 ms and 1 retry for each one the subnet leaves unset, or without a subnet).
SnmpTarget device_target(std::string ip, const std::optional<SnmpCredentials>& credentials,
                         std::optional<std::uint64_t> timeout_ms, std::optional<std::uint32_t> retries);

}  // namespace corvantis::snmp
