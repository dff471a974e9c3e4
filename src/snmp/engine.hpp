// The SNMP engine: one session talks to one agent over a UDP socket of its own while it lasts, matches answers
// to requests (source address, request id, v3 message id and authentication), retransmits
// after timeouts, and offers the batched GET and the walk the client is built on. SNMPv3
// engine discovery and time synchronisation are kept in an EngineCache shared by sessions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/types.hpp"
#include "snmp/pdu.hpp"
#include "snmp/usm.hpp"

namespace corvantis::snmp {

namespace asio = boost::asio;

// What discovery learnt of one authoritative engine. Boots and time count only once an
// authenticated message confirmed them; until then they are the discovery report's guess.
struct EngineState {
  std::string engine_id;
  std::int32_t boots = 0;
  std::int32_t time = 0;  // engine time at `synced_at`
  std::chrono::steady_clock::time_point synced_at{};
  bool time_authenticated = false;

  // The engine time now, extrapolated from the local clock.
  std::int32_t time_now(std::chrono::steady_clock::time_point now) const noexcept;
};

// Remote engines by agent address; safe for concurrent use.
class EngineCache {
 public:
  std::optional<EngineState> find(const std::string& agent) const;
  // Records a discovery; an existing entry for the same engine ID is kept.
  void record_discovery(const std::string& agent, const EngineState& state);
  // Takes boots and time from an authenticated message when they are newer (RFC 3414 3.2
  // step 7b) or when only a guess was known. Answers false when the message lies outside
  // the time window of what is known, so it must be discarded.
  bool record_authenticated(const std::string& agent, const std::string& engine_id,
                            std::int32_t boots, std::int32_t time);
  // Number of discovery exchanges performed, for tests and diagnostics.
  std::uint64_t discoveries() const noexcept { return discoveries_.load(); }
  void count_discovery() noexcept { discoveries_.fetch_add(1); }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, EngineState> engines_;
  std::atomic<std::uint64_t> discoveries_{0};
};

using SessionSecurity = std::variant<SnmpCommunity, UsmUser>;

// UDP sockets, bound to an ephemeral port and registered with their I/O context, that sessions
// hand on to later sessions: opening, binding, registering and closing one per operation was a
// large share of a poll's system time. A socket comes back drained of the datagrams that reached
// it late; one that arrives later still is refused by the next session like any stranger's
// (address, request and message ids). At most a bounded number wait per I/O context; the rest
// are closed. The waiting sockets belong to their context and are closed as it shuts down, so a
// pool may outlive the contexts it served. Safe for concurrent use.
class SocketPool {
 public:
  SocketPool() = default;
  SocketPool(const SocketPool&) = delete;
  SocketPool& operator=(const SocketPool&) = delete;
  // A waiting socket of that family on the executor's context, or none.
  std::optional<asio::ip::udp::socket> take(const asio::any_io_executor& executor, bool v6);
  // Takes the socket back for a later session on its context, or closes it.
  void give_back(asio::ip::udp::socket socket, bool v6);
};

struct SessionOptions {
  asio::ip::udp::endpoint agent;
  SessionSecurity security;
  std::chrono::milliseconds timeout{2000};
  std::uint32_t retries = 1;
  std::shared_ptr<EngineCache> engines;  // required for v3
  std::shared_ptr<UsmKeyCache> keys;     // required for v3
  std::string context_name;              // v3 scoped PDUs; agents serve the default context at ""
  std::shared_ptr<SocketPool> sockets;   // optional: where the socket comes from and goes back to
};

struct GetResult {
  std::vector<VarBind> varbinds;
  // Where the answer does not line up with the request: another number of varbinds, or a
  // varbind whose OID is not the requested one.
  std::vector<std::string> anomalies;
};

// An agent's answer carrying a non-zero error-status, named in the message.
class ErrorStatusAnswer : public Error {
 public:
  ErrorStatusAnswer(std::int32_t status, std::int32_t index);
  std::int32_t status() const noexcept { return status_; }
  std::int32_t index() const noexcept { return index_; }
  // True when the status blames one varbind of a GET rather than the request as a whole: v1's
  // noSuchName, and genErr naming the varbind. Asking for the OIDs one by one then still
  // reads the others.
  bool blames_one_varbind() const noexcept;

 private:
  std::int32_t status_;
  std::int32_t index_;
};

// "[a, b]": the debug rendering of an anomaly list.
std::string render_anomalies(const std::vector<std::string>& anomalies);

// Whether a request's failure text says the agent answered none of its attempts (the text a
// session's request gives after its last retry, for SNMPv3 also at engine discovery).
bool is_timeout(std::string_view failure) noexcept;

inline constexpr std::size_t kMaxOidsPerGet = 10;
inline constexpr std::int32_t kBulkMaxRepetitions = 25;

class Session {
 public:
  // Opens the socket, bound to the wildcard address of the agent's family on an ephemeral
  // port. Throws Error when the socket cannot be opened.
  Session(asio::any_io_executor executor, SessionOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One request and its response PDU, with retransmissions; v3 discovery and time
  // synchronisation happen on the way. Throws Error with the engine's text.
  asio::awaitable<Pdu> request(Pdu pdu);
  // GET of any number of OIDs in requests of at most 10, halving a request answered tooBig.
  // Another error-status fails it with ErrorStatusAnswer.
  asio::awaitable<GetResult> get(std::vector<Oid> oids);
  // The subtree under `root`: GETNEXT for v1, GETBULK otherwise.
  asio::awaitable<std::vector<VarBind>> walk(Oid root);
  // The subtrees under each of `roots`, as `walk` gives each. Beyond v1 they are walked side by
  // side, one GETBULK carrying the next step of every unfinished subtree, so the columns of a
  // table cost the round trips of its longest column rather than the sum over its columns.
  asio::awaitable<std::vector<std::vector<VarBind>>> walk_columns(std::vector<Oid> roots);

  bool is_v1() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvantis::snmp
