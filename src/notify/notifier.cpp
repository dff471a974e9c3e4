/*
 * Delivers one alert notification to one channel by mail, Telegram or webhook. The deliver method
 * skips disabled channels and otherwise awaits the sender for the channel's kind; a sender returns
 * normally on success and throws an Error when delivery fails. Telegram and webhook requests share
 * one asynchronous HTTP client, while mail uses blocking libcurl calls and therefore runs on a
 * separate thread pool, with the result awaited. Message texts are rendered elsewhere; here they
 * are packed into each transport's format.
 */
#include "notify/notifier.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include "core/error.hpp"
#include "core/percent.hpp"
#include "http/client.hpp"
#include "json/typed.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"
#include "notify/mail_message.hpp"
#include "notify/texts.hpp"

namespace corvantis::notify {

namespace {

namespace asio = boost::asio;
using config_store::NotificationChannel;
using config_store::NotificationChannelKind;
using config_store::NotificationProviderConfig;

// The part of a Telegram Bot API answer that matters here: whether the call worked and, if not,
// the reason.
struct TelegramResponse {
  bool ok = false;
  std::optional<std::string> description;
};

}  // namespace
}  // namespace corvantis::notify

namespace corvantis::json {
// A specialization has to stand in the json namespace and before its first use in send_telegram,
// so the notify namespace is closed and reopened around it.
template <>
struct Binding<notify::TelegramResponse> {
  using T = notify::TelegramResponse;
  static constexpr std::string_view name = "TelegramResponse";
  static constexpr auto fields = std::tuple{
      required("ok", &T::ok),
      optional("description", &T::description),
  };
};
}  // namespace corvantis::json

namespace corvantis::notify {

namespace {

// ---- SMTP (libcurl's easy interface on a small pool of its own threads) ----------------------

struct SmtpJob {
  // The job owns its strings, because it is moved to a pool thread and must not refer to the
  // coroutine that made it.
  std::string url;
  std::string from_address;
  std::string to_address;
  std::string message;
  std::optional<std::string> username;
  std::optional<std::string> password;
  // Both limits are in milliseconds; send_email replaces these defaults with the values from the
  // options.
  long operation_timeout_ms = 30000;
  long total_timeout_ms = 120000;
};

// The read position in a message. It does not own the string, which must outlive the transfer.
struct Upload {
  const std::string* data;
  std::size_t offset = 0;
};

// Called by libcurl for the next piece of the message. The minimum keeps the copy within both
// buffer and message: 20000 bytes through a 16384-byte buffer give 16384, then 3616, then 0, which
// tells libcurl that the data has ended.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t items, void* user) {
  auto* up = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * items, up->data->size() - up->offset);
  std::memcpy(buffer, up->data->data() + up->offset, n);
  up->offset += n;
  return n;
}

// Runs the whole SMTP session; the client's error text, or empty on success.
std::string perform_smtp(const SmtpJob& job) {
  CURL* e = curl_easy_init();
  if (!e) return "could not create an SMTP transfer";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> guard(e, curl_easy_cleanup);
  std::array<char, CURL_ERROR_SIZE> error{};
  curl_slist* rcpt = curl_slist_append(nullptr, ("<" + job.to_address + ">").c_str());
  // libcurl does not copy the recipient list, so it has to live until the transfer is over; the
  // guard then frees it on every return path.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt_guard(rcpt, curl_slist_free_all);
  Upload upload{&job.message};
  const std::string from = "<" + job.from_address + ">";
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(e, CURLOPT_URL, job.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp");
  // Keeps libcurl from using signals for timeouts, which is needed because sessions run on several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  // STARTTLS is required: the session fails unless the server upgrades before anything else.
  curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  // The server's certificate chain is verified, and the 2 below also demands that the certificate
  // matches the host name.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // These two variables are read anew for each session. If one is unset or empty, libcurl's own
  // default stays in force.
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(e, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(e, CURLOPT_CAPATH, d);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, job.operation_timeout_ms);
  // This option takes whole seconds, and the division rounds down: 2500 ms gives 2, while 500 ms
  // would give 0 and is raised to 1.
  curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(1L, job.operation_timeout_ms / 1000));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, job.total_timeout_ms);
  // Login needs both values; with only one of them set, the session goes on without credentials.
  if (job.username && job.password) {
    curl_easy_setopt(e, CURLOPT_USERNAME, job.username->c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, job.password->c_str());
  }
  curl_easy_setopt(e, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &read_upload);
  curl_easy_setopt(e, CURLOPT_READDATA, &upload);
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(job.message.size()));
  const CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_OK) return {};
  // The buffer starts zeroed, so an empty first character means libcurl left no details and the
  // general text for the code is used. That keeps a failure from returning the empty string that
  // means success.
  return error[0] ? std::string(error.data()) : std::string(curl_easy_strerror(rc));
}

// Takes the job by value so that it lives in the coroutine's own frame. The call blocks its pool
// thread for the whole session.
asio::awaitable<std::string> smtp_on_pool(SmtpJob job) { co_return perform_smtp(job); }

std::string smtp_url(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  return "smtp://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

class RealNotifier final : public Notifier {
 public:
  // Members are initialized in declaration order, so options_ is ready when client_options reads
  // it; the parameter itself has been moved from by then. The pool has four threads, so at most
  // four mail sessions run at once and further ones wait.
  RealNotifier(asio::any_io_executor executor, NotifierOptions options)
      : options_(std::move(options)), client_(executor, client_options(options_)), smtp_pool_(4) {
    if (!options_.resolver) options_.resolver = system_resolver();
  }
  // Waits for mail sessions still running or queued, so destruction can take as long as their
  // timeouts allow.
  ~RealNotifier() override { smtp_pool_.join(); }

  // The arguments are taken by value and live in this coroutine's frame. The senders take
  // references to them, which stay valid across suspensions because each sender is awaited before
  // this frame ends.
  asio::awaitable<void> deliver(NotificationChannel channel, NotificationProviderConfig provider, alerts::Alert alert,
                                alerts::NotificationTrigger trigger) override {
    // A channel can be switched off between queueing and delivery. Returning without an error
    // means the caller does not see this as a failed delivery.
    if (!channel.enabled) {
      CORVANTIS_LOG_WARN(kNotifierLogTarget,
                         "skipping delivery to a channel that was disabled after its dispatch job was enqueued",
                         logging::field("channel_id", json::format_uuid(channel.id)));
      co_return;
    }
    switch (channel.kind) {
      case NotificationChannelKind::Email:
        co_await send_email(channel, provider, alert, trigger);
        break;
      case NotificationChannelKind::Telegram:
        co_await send_telegram(channel, provider, alert, trigger);
        break;
      case NotificationChannelKind::Webhook:
        co_await send_webhook(channel, alert, trigger);
        break;
    }
  }

 private:
  // Static because it runs while the object is still being constructed.
  static http::ClientOptions client_options(const NotifierOptions& o) {
    http::ClientOptions c;
    c.follow_redirects = false;
    c.timeout = o.http_timeout;
    // Connecting may not take longer than the whole request is allowed, so the smaller of the two
    // limits wins.
    c.connect_timeout = std::min(o.http_timeout, c.connect_timeout);
    return c;
  }

  asio::awaitable<void> send_email(const NotificationChannel& channel, const NotificationProviderConfig& provider,
                                   const alerts::Alert& alert, alerts::NotificationTrigger trigger) {
    // Missing settings are reported before any text is rendered or any connection opened.
    if (!provider.smtp_host)
      throw Error("Email channel configured but no SMTP host is set in notification provider settings");
    if (!provider.smtp_from_address)
      throw Error("Email channel configured but no SMTP from-address is set in notification provider settings");
    const NotificationText text = render_notification_text(alert, trigger);
    auto from = parse_mailbox(*provider.smtp_from_address);
    if (!from) throw Error("invalid smtp_from_address '" + *provider.smtp_from_address + "': " + from.error());
    auto to = parse_mailbox(channel.target);
    if (!to) throw Error("invalid email channel target '" + channel.target + "': " + to.error());
    SmtpJob job;
    job.url = smtp_url(*provider.smtp_host, provider.smtp_port);
    // The envelope gets the bare addresses, while the message headers get the full mailboxes with
    // their names.
    job.from_address = from->address;
    job.to_address = to->address;
    job.message = build_mail_message(*from, *to, text.subject, text.body, std::chrono::system_clock::now());
    job.username = provider.smtp_username;
    job.password = provider.smtp_password;
    job.operation_timeout_ms = static_cast<long>(options_.smtp_operation_timeout.count());
    job.total_timeout_ms = static_cast<long>(options_.smtp_total_timeout.count());
    // The session runs on the pool and this coroutine resumes on its own executor, so the blocking
    // work does not hold up other tasks there.
    const std::string failure = co_await asio::co_spawn(smtp_pool_, smtp_on_pool(std::move(job)), asio::use_awaitable);
    if (!failure.empty()) throw Error(failure);
  }

  asio::awaitable<void> send_telegram(const NotificationChannel& channel, const NotificationProviderConfig& provider,
                                      const alerts::Alert& alert, alerts::NotificationTrigger trigger) {
    if (!provider.telegram_bot_token)
      throw Error("Telegram channel configured but no bot token is set in notification provider settings");
    const NotificationText text = render_notification_text(alert, trigger);
    std::string body;
    {
      // The inner block ends the writer before body is moved into the request.
      json::ObjectWriter w(body);
      w.field("chat_id", channel.target);
      // Only the body text is sent; the rendered subject is used for mail alone.
      w.field("text", text.body);
    }
    http::HttpRequest request("POST", options_.telegram_api_base + "/bot" + *provider.telegram_bot_token + "/sendMessage");
    request.json_body(std::move(body));
    request.pinned_address = options_.telegram_pinned_address;
    http::HttpResponse response = co_await client_.send(std::move(request));
    // The answer is decoded whatever the HTTP status, so a refusal in JSON is reported with
    // Telegram's own description. An answer of another shape, such as an HTML error page, ends in
    // the error below together with its status.
    auto decoded = json::from_text<TelegramResponse>(response.body);
    if (!decoded)
      throw Error("Telegram API response (HTTP " + http::status_text(response.status) +
                  ") was not the expected shape: " + decoded.error().to_string());
    if (decoded->ok) co_return;
    throw Error("Telegram API rejected the message: " + decoded->description.value_or("no description"));
  }

  asio::awaitable<void> send_webhook(const NotificationChannel& channel, const alerts::Alert& alert,
                                     alerts::NotificationTrigger trigger) {
    // Built once, so that the signature covers exactly the bytes that are sent.
    std::string body = webhook_body(alert, trigger);
    // The check yields both the URL and the address, and the request gets the two together, so it
    // is tied to the address that was checked.
    const CheckedTarget target = co_await check_webhook_target(channel.target, options_.resolver);
    http::HttpRequest request("POST", target.url);
    request.header("Content-Type", "application/json");
    // Has to come before the next statement, which moves body away.
    if (channel.secret) request.header("X-Corvantis-Signature", webhook_signature(*channel.secret, body));
    request.body = std::move(body);
    request.pinned_address = target.address;
    request.follow_redirects = false;
    request.fresh_connection = true;
    // The answer's body is not read beyond what the transfer needs.
    request.max_response_bytes = 64 * 1024;
    // Only the status is looked at below, so a shortened body loses nothing.
    request.truncate_response = true;
    const http::HttpResponse response = co_await client_.send(std::move(request));
    // Any status outside 200 to 299 is a failure. Redirects are not followed, so a 302 lands here
    // too.
    if (response.status < 200 || response.status > 299)
      throw Error("webhook " + channel.target + " returned HTTP " + std::to_string(response.status));
  }

  // The order matters: client_ is built from options_, so options_ has to be declared first.
  NotifierOptions options_;
  http::HttpClient client_;
  asio::thread_pool smtp_pool_;
};

}  // namespace

// Computes the HMAC-SHA-256 of the body with the secret as key and returns it in hex: 32 bytes
// become 64 digits. A receiver has to compute it over the raw body, before any JSON parsing, to
// get the same value.
std::string webhook_signature(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &len);
  return text::hex_encode(std::span<const std::uint8_t>(mac, len));
}

// The handle is shared; releasing the last one runs the destructor, which waits for mail sessions
// in progress.
NotifierHandle new_notifier(asio::any_io_executor executor, NotifierOptions options) {
  return std::make_shared<RealNotifier>(std::move(executor), std::move(options));
}

}  // namespace corvantis::notify
