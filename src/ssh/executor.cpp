#include "ssh/executor.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "ssh/putty_key.hpp"

namespace corvantis::ssh {

namespace asio = boost::asio;
using asio::ip::tcp;
using logging::field;

namespace {
std::string fingerprint_of_digest(std::string_view digest) {
  std::string b64 = base64::encode(digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}
}  // namespace

std::string host_key_fingerprint(std::string_view key_blob) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key_blob.data()), key_blob.size(), digest.data());
  return fingerprint_of_digest(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string duration_text(std::chrono::nanoseconds d) {
  std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  auto with_fraction = [](std::uint64_t whole, std::uint64_t frac, std::uint64_t frac_unit, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      std::string digits;
      for (std::uint64_t u = frac_unit / 10; u > 0; u /= 10) {
        digits += static_cast<char>('0' + (frac / u) % 10);
      }
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      out += '.';
      out += digits;
    }
    out += unit;
    return out;
  };
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 1'000, "µs");
  return std::to_string(ns) + "ns";
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
    if (k >= s.size()) return false;
    auto b = static_cast<unsigned char>(s[k]);
    return b >= lo && b <= hi;
  };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // The maximal subpart: the lead byte and every following byte that still fits a
    // well-formed sequence; an incomplete one is replaced as a whole.
    std::size_t len = 1;
    if (in(i + 1, lo, hi)) {
      len = 2;
      while (len <= need && in(i + len, 0x80, 0xBF)) ++len;
    }
    if (len == need + 1) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

namespace {

struct SessionFree {
  void operator()(ssh_session s) const noexcept { ssh_free(s); }
};
struct KeyFree {
  void operator()(ssh_key k) const noexcept { ssh_key_free(k); }
};
struct ChannelFree {
  void operator()(ssh_channel c) const noexcept { ssh_channel_free(c); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelFree>;

// Ends a call: the message is the call's error text.
struct CallFailure {
  SshError error;
};

// The state the deadline shares with the call; the timer's handler may outlive the call's
// frame, so it holds the state by a shared handle. Both run on the call's strand.
struct CallState {
  explicit CallState(const asio::any_io_executor& ex) : resolver(ex), socket(ex), timer(ex) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer timer;
  bool timed_out = false;
};

// No terminal prompt for a key's passphrase, ever: an encrypted key without one fails.
int refuse_passphrase(const char*, char*, std::size_t, int, int, void*) { return -1; }

std::expected<KeyPtr, std::string> decode_private_key(const SshPrivateKey& key) {
  std::string openssh_text;
  std::string_view text = key.private_key;
  if (is_putty_key(text)) {
    auto converted = putty_key_to_openssh(text, key.passphrase);
    if (!converted) return std::unexpected(converted.error());
    openssh_text = std::move(*converted);
    text = openssh_text;
  }
  std::string owned(text);
  ssh_key raw = nullptr;
  const char* passphrase = key.passphrase ? key.passphrase->c_str() : nullptr;
  int rc = ssh_pki_import_privkey_base64(owned.c_str(), passphrase, refuse_passphrase, nullptr, &raw);
  if (rc != SSH_OK || raw == nullptr) {
    return std::unexpected(std::string(
        key.passphrase ? "the key is not in a supported format or the passphrase does not open it"
                       : "the key is not in a supported format, or it is encrypted and no passphrase was given"));
  }
  return KeyPtr(raw);
}

std::string session_error(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e && *e ? std::string(e) : std::string("unknown SSH error");
}

struct ExitStatusSlot {
  std::optional<std::uint32_t> status;
};

void on_exit_status(ssh_session, ssh_channel, int exit_status, void* userdata) {
  static_cast<ExitStatusSlot*>(userdata)->status = static_cast<std::uint32_t>(exit_status);
}

awaitable<SshResult> run_call(SshTarget target, std::string command, std::chrono::nanoseconds timeout,
                              std::size_t output_limit) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<CallState>(ex);
  st->timer.expires_after(timeout);
  st->timer.async_wait([st](const boost::system::error_code& ec) {
    if (ec) return;
    st->timed_out = true;
    st->resolver.cancel();
    boost::system::error_code ignored;
    st->socket.cancel(ignored);
  });

  auto fail = [](std::string message) { return CallFailure{SshError{SshError::Kind::Failed, std::move(message)}}; };
  auto timed_out_failure = [&] { return fail(fmt::format("SSH command timed out after {}", duration_text(timeout))); };
  auto connect_failure = [&](std::string_view why) {
    return fail(fmt::format("SSH connect to {}:{} failed: {}", target.ip, target.port, why));
  };

  try {
    // The key is decoded before anything goes over the network.
    KeyPtr key;
    if (const auto* pk = std::get_if<SshPrivateKey>(&target.auth)) {
      auto decoded = decode_private_key(*pk);
      if (!decoded) throw fail(fmt::format("failed to parse SSH private key: {}", decoded.error()));
      key = std::move(*decoded);
    }

    // Resolve and connect: an address text is used as it is, a name's addresses in turn.
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(target.ip, ec);
    if (!ec) {
      endpoints.emplace_back(address, target.port);
    } else {
      auto results = co_await st->resolver.async_resolve(target.ip, std::to_string(target.port),
                                                         asio::redirect_error(asio::use_awaitable, ec));
      if (st->timed_out) throw timed_out_failure();
      if (ec) throw connect_failure(ec.message());
      for (const auto& r : results) endpoints.push_back(r.endpoint());
      if (endpoints.empty()) throw connect_failure("the name has no addresses");
    }
    boost::system::error_code connect_ec;
    bool connected = false;
    for (const auto& endpoint : endpoints) {
      boost::system::error_code ignored;
      st->socket.close(ignored);
      co_await st->socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, connect_ec));
      if (st->timed_out) throw timed_out_failure();
      if (!connect_ec) {
        connected = true;
        break;
      }
    }
    if (!connected) throw connect_failure(connect_ec.message());
    st->socket.set_option(tcp::no_delay(true), ec);

    // Waits until the server sent more. libssh's messages are small and its writes are
    // flushed as it goes, so readability is what every step waits for; a short nudge bounds
    // the wait in case libssh already holds input it has not acted on.
    auto wait_io = [&](ssh_session) -> awaitable<void> {
      asio::steady_timer nudge(ex, std::chrono::milliseconds(200));
      nudge.async_wait([st](const boost::system::error_code& nudge_ec) {
        if (nudge_ec) return;
        boost::system::error_code ignored;
        st->socket.cancel(ignored);
      });
      boost::system::error_code wait_ec;
      co_await st->socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, wait_ec));
      if (st->timed_out) throw timed_out_failure();
    };

    SessionPtr session(ssh_new());
    if (!session) throw fail("cannot create an SSH session");
    ssh_session s = session.get();
    // libssh closes the descriptor it is given; Asio keeps its own for the readiness waits.
    socket_t fd = ::dup(st->socket.native_handle());
    if (fd < 0) throw connect_failure("cannot duplicate the socket");
    if (ssh_options_set(s, SSH_OPTIONS_FD, &fd) != SSH_OK) {
      ::close(fd);
      throw connect_failure(session_error(s));
    }
    // The client's defaults only: no configuration or known-hosts files of the machine.
    bool no = false;
    int port = target.port;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, target.ip.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, target.username.c_str());
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_set_blocking(s, 0);

    for (;;) {
      int rc = ssh_connect(s);
      if (rc == SSH_OK) break;
      if (rc == SSH_AGAIN) {
        co_await wait_io(s);
        continue;
      }
      throw connect_failure(session_error(s));
    }

    // The host key, after key exchange and before any credential is sent.
    std::string observed;
    {
      ssh_key raw_server_key = nullptr;
      if (ssh_get_server_publickey(s, &raw_server_key) != SSH_OK || raw_server_key == nullptr) {
        throw connect_failure(session_error(s));
      }
      KeyPtr server_key(raw_server_key);
      // The digest of the key's wire encoding, as the server sent it during key exchange.
      unsigned char* hash = nullptr;
      std::size_t hash_len = 0;
      if (ssh_get_publickey_hash(server_key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) != SSH_OK ||
          hash == nullptr) {
        throw connect_failure("cannot read the server's host key");
      }
      observed = fingerprint_of_digest(std::string_view(reinterpret_cast<const char*>(hash), hash_len));
      ssh_clean_pubkey_hash(&hash);
    }
    if (target.known_host_key && *target.known_host_key != observed) {
      throw fail(fmt::format(
          "SSH host key verification failed for {}:{}: expected {}, server presented {} — possible MITM attack, "
          "or the device's host key legitimately rotated (an operator must explicitly re-pin it, e.g. by resetting "
          "this device's SSH credentials)",
          target.ip, target.port, *target.known_host_key, observed));
    }

    // One authentication method, the one the credentials name. libssh chooses the RSA
    // signature hash from the server's server-sig-algs extension.
    for (;;) {
      int rc = key ? ssh_userauth_publickey(s, nullptr, key.get())
                   : ssh_userauth_password(s, nullptr, std::get<SshPassword>(target.auth).password.c_str());
      if (rc == SSH_AUTH_SUCCESS) break;
      if (rc == SSH_AUTH_AGAIN) {
        co_await wait_io(s);
        continue;
      }
      if (rc == SSH_AUTH_ERROR) throw fail(session_error(s));
      throw fail(fmt::format("SSH authentication failed for {}@{}", target.username, target.ip));
    }

    // Declared before the channel, which may still call back while it is freed.
    ExitStatusSlot exit_slot;
    ssh_channel_callbacks_struct callbacks{};
    callbacks.userdata = &exit_slot;
    callbacks.channel_exit_status_function = on_exit_status;
    ssh_callbacks_init(&callbacks);
    ChannelPtr channel(ssh_channel_new(s));
    if (!channel) throw fail(session_error(s));
    ssh_set_channel_callbacks(channel.get(), &callbacks);

    for (;;) {
      int rc = ssh_channel_open_session(channel.get());
      if (rc == SSH_OK) break;
      if (rc == SSH_AGAIN) {
        co_await wait_io(s);
        continue;
      }
      throw fail(session_error(s));
    }
    for (;;) {
      int rc = ssh_channel_request_exec(channel.get(), command.c_str());
      if (rc == SSH_OK) break;
      if (rc == SSH_AGAIN) {
        co_await wait_io(s);
        continue;
      }
      throw fail(session_error(s));
    }

    // Collect until the channel closes. End-of-file is not the end: servers commonly send
    // it before the exit status.
    // libssh stops taking packets in through the channel reads once end-of-file arrived, so
    // an event of its own pumps the session until the close.
    std::unique_ptr<ssh_event_struct, void (*)(ssh_event)> event(ssh_event_new(), ssh_event_free);
    if (!event || ssh_event_add_session(event.get(), s) != SSH_OK) throw fail("cannot watch the SSH session");
    std::string out_bytes;
    std::string err_bytes;
    std::array<char, 16384> buffer{};
    for (;;) {
      bool progressed = false;
      for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
        for (;;) {
          int n = ssh_channel_read_nonblocking(channel.get(), buffer.data(), buffer.size(), is_stderr);
          if (n == SSH_ERROR) throw fail(session_error(s));
          if (n <= 0) break;
          progressed = true;
          std::string& sink = is_stderr ? err_bytes : out_bytes;
          sink.append(buffer.data(), static_cast<std::size_t>(n));
          if (!is_stderr && out_bytes.size() > output_limit) {
            throw CallFailure{SshError{SshError::Kind::OutputTooLarge,
                                       fmt::format("SSH command output exceeds {} bytes", output_limit)}};
          }
          // Standard error only feeds a message; keep its head.
          if (is_stderr && err_bytes.size() > 65536) err_bytes.resize(65536);
        }
      }
      if (progressed) continue;
      if (ssh_channel_is_closed(channel.get())) break;
      co_await wait_io(s);
      if (ssh_event_dopoll(event.get(), 0) == SSH_ERROR) throw fail(session_error(s));
    }
    ssh_event_remove_session(event.get(), s);

    // libssh releases the session's channels when it disconnects.
    (void)channel.release();
    // Reason 11 (by application). libssh 0.10 sends its own description ("Bye Bye") when
    // given an empty one.
    ssh_session_set_disconnect_message(s, "");
    ssh_disconnect(s);

    st->timer.cancel();
    if (!exit_slot.status) {
      CORVANTIS_LOG_WARN(kClientTarget, "SSH channel closed without an exit status — returning captured output anyway",
                         field("ip", target.ip));
    } else if (*exit_slot.status != 0) {
      std::string err = utf8_lossy(err_bytes);
      auto trimmed = text::trim_white_space(err);
      co_return std::unexpected(SshError{
          SshError::Kind::Failed, fmt::format("command exited with status {}{}", *exit_slot.status,
                                              trimmed.empty() ? std::string() : fmt::format(": {}", trimmed))});
    }
    SshCommandOutput output;
    output.stdout_text = utf8_lossy(out_bytes);
    if (!target.known_host_key) output.observed_fingerprint = std::move(observed);
    co_return output;
  } catch (CallFailure& failure) {
    st->timer.cancel();
    // A failure after the deadline passed is the deadline's.
    if (st->timed_out) co_return std::unexpected(timed_out_failure().error);
    co_return std::unexpected(std::move(failure.error));
  }
}

}  // namespace

awaitable<SshResult> SshExecutor::run(SshTarget target, std::string command, std::chrono::nanoseconds timeout,
                                      std::size_t output_limit) {
  auto ex = co_await asio::this_coro::executor;
  // The call and its deadline share a strand, so they never run at the same time.
  auto result = co_await asio::co_spawn(asio::make_strand(ex),
                                        run_call(std::move(target), std::move(command), timeout, output_limit),
                                        asio::use_awaitable);
  co_return result;
}

}  // namespace corvantis::ssh
