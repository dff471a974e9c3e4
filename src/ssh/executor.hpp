// Runs one command on one device over SSH and hands back what it printed. Each call is
// complete in itself: resolve and connect, check the server's host key against the pinned
// fingerprint (or learn it when none is pinned) before any credential is sent, authenticate
// with the one method the credentials name, run the command, collect its output and exit
// status, disconnect. Nothing survives from one call to the next.
//
// One executor is built at start-up and shared by the metric poll (SSH-command metrics) and
// the operator actions (configuration backups). It has no state: any number of calls may run
// at once from any thread or coroutine, each on a connection of its own. No call blocks a
// runtime thread: the socket is Asio's, libssh runs over it in non-blocking mode, and the
// call waits for readiness between libssh steps.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/types.hpp"

namespace corvantis::ssh {

template <class T>
using awaitable = boost::asio::awaitable<T>;

inline constexpr std::string_view kClientTarget = "corvantis_ssh::client";

// What one call connects to; the caller builds it from the device record.
struct SshTarget {
  std::string ip;  // an address text, or a host name that is resolved
  std::uint16_t port = 22;
  std::string username;
  SshAuth auth;  // already decrypted
  // The pinned host-key fingerprint ("SHA256:" + 43 base64 characters); none: learn it.
  std::optional<std::string> known_host_key;
};

struct SshCommandOutput {
  // Standard output as UTF-8, every invalid sequence replaced by U+FFFD, nothing trimmed.
  std::string stdout_text;
  // The server's host-key fingerprint, present exactly when no fingerprint was pinned.
  std::optional<std::string> observed_fingerprint;
  friend bool operator==(const SshCommandOutput&, const SshCommandOutput&) = default;
};

struct SshError {
  enum class Kind : std::uint8_t {
    Failed,          // the message says why
    OutputTooLarge,  // standard output passed the call's limit; reading stopped there
  };
  Kind kind = Kind::Failed;
  std::string message;
  friend bool operator==(const SshError&, const SshError&) = default;
};

using SshResult = std::expected<SshCommandOutput, SshError>;

// The output cap of metric polls: a device printing without end must not exhaust memory.
inline constexpr std::size_t kDefaultOutputLimit = 16U * 1024U * 1024U;

class SshCommandExecutor {
 public:
  virtual ~SshCommandExecutor() = default;
  // Runs `command` (sent byte for byte, no quoting) under one deadline of `timeout` for the
  // whole call. Standard output longer than `output_limit` bytes ends the call at once with
  // Kind::OutputTooLarge.
  virtual awaitable<SshResult> run(SshTarget target, std::string command, std::chrono::nanoseconds timeout,
                                   std::size_t output_limit = kDefaultOutputLimit) = 0;
};

class SshExecutor final : public SshCommandExecutor {
 public:
  awaitable<SshResult> run(SshTarget target, std::string command, std::chrono::nanoseconds timeout,
                           std::size_t output_limit = kDefaultOutputLimit) override;
};

// "SHA256:" followed by the unpadded standard base64 of the SHA-256 digest of the key blob.
std::string host_key_fingerprint(std::string_view key_blob);

// A duration as "15s", "1.5s", "500ms", "1.25ms", "7µs", "3ns": the largest unit (s, ms, µs,
// ns) that leaves a whole part of at least one, the fraction written without trailing zeros.
std::string duration_text(std::chrono::nanoseconds d);

// Decodes bytes as UTF-8, each maximal invalid subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvantis::ssh
