// Delivery through the real peers that scripts/test-services starts: aiosmtpd (STARTTLS and
// AUTH required), the webhook receivers on 198.51.100.1 and the Telegram stand-in.
#include "notify/notifier.hpp"

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base64.hpp"
#include "db/test_support.hpp"
#include "logging/capture.hpp"
#include "notify/texts.hpp"
#include "testkit/services.hpp"

namespace corvantis::notify {
namespace notifier_test {

namespace fs = std::filesystem;
using config_store::NotificationChannel;
using config_store::NotificationChannelKind;
using config_store::NotificationProviderConfig;
using Trigger = alerts::NotificationTrigger;

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The requests a peer recorded whose request line contains `needle`.
std::vector<std::string> recorded(const fs::path& dir, std::string_view needle) {
  // A missing directory counts as no requests, so a check that nothing arrived also holds for a
  // receiver that has recorded nothing yet. The iteration order is unspecified, so callers search
  // for a token of their own instead of relying on a position.
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Dot files and logs lie beside the recordings and are not requests.
    if (e.path().filename().string().starts_with(".") || e.path().extension() == ".log") continue;
    std::string r = read_file(e.path());
    // Only the request line is searched, so a needle that appears in a header or the body does not
    // count as a match.
    if (r.substr(0, r.find("\r\n")).find(needle) != std::string::npos) out.push_back(std::move(r));
  }
  return out;
}

// The search ends at the blank line, so a body line that looks like a header is never returned. A
// header that is absent gives nullopt, which the unsigned webhook case relies on.
std::optional<std::string> header_of(const std::string& request, std::string_view name) {
  const auto end = request.find("\r\n\r\n");
  std::istringstream lines(request.substr(0, end));
  std::string line;
  while (std::getline(lines, line)) {
    // getline splits at the line feed and leaves the carriage return, which would otherwise end up
    // in the returned value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first colon ends the name and later ones belong to the value: "Host:
    // hooks.notify.test:58443" has it at index 4, so the value starts at 6 and keeps its port.
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    // Sizes are compared first because std::equal reads as many characters from name as key has.
    // The casts matter too: tolower is undefined for a negative char.
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return line.substr(colon + 2);
  }
  return std::nullopt;
}

// The request must contain the blank line; the 4 steps over its two CRLF pairs.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// A random UUID put into a URL or mail address lets a test find its own traffic among recordings
// left by other tests or earlier runs, so exact counts stay meaningful.
std::string unique() {
  auto id = boost::uuids::random_generator()();
  return json::format_uuid(id);
}

// Each test gets a fresh io_context, notifier and alert; the recording directories are shared.
// Tests call deliver() and then read what the peer wrote, so both the returned error and the bytes
// on the wire are checked.
class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_WEBHOOK_DIR", webhook_dir);
    CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SMTP_DIR", smtp_dir);
    CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_NOTIFY_CA_BUNDLE", bundle);
    webhooks = webhook_dir;
    mails = smtp_dir;
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    NotifierOptions options;
    // Only the connection goes to loopback; the API base keeps its default, so requests are still
    // made for the usual Bot API host name.
    options.telegram_pinned_address = boost::asio::ip::make_address("127.0.0.1");
    // These limits are far below the defaults of 30, 120 and 30 seconds, so a peer that stops
    // answering fails the test soon.
    options.smtp_operation_timeout = std::chrono::seconds(5);
    options.smtp_total_timeout = std::chrono::seconds(10);
    options.http_timeout = std::chrono::seconds(10);
    // SSL_CERT_FILE has to be set before this call, so that trust loaded while the client is built
    // already includes the test CA.
    notifier = new_notifier(io.get_executor(), options);
    alert.id = boost::uuids::random_generator()();
    alert.device_id = boost::uuids::random_generator()();
    alert.device_ip = "10.0.0.5";
    alert.name = "if_down";
    alert.level = alerts::AlertLevel::Critical;
    alert.message = "Интерфейс eth0 недоступен";
  }

  // The delivery's error, empty on success.
  std::string deliver(NotificationChannel channel, NotificationProviderConfig provider = {},
                      Trigger trigger = Trigger::Activated) {
    // Turns the coroutine into a plain call whose result can be compared with an expected message.
    // Only Error becomes text; other exception types are not caught here. An Error with an empty
    // message would read as success.
    return db::testing::run(io, [&]() -> boost::asio::awaitable<std::string> {
      std::string failure;
      try {
        co_await notifier->deliver(channel, provider, alert, trigger);
      } catch (const Error& e) {
        failure = e.message();
      }
      co_return failure;
    });
  }

  // Fields not set here keep their defaults, including enabled, which the test of the disabled
  // channel switches off itself.
  static NotificationChannel channel(NotificationChannelKind kind, std::string target,
                                     std::optional<std::string> secret = std::nullopt) {
    NotificationChannel c;
    c.id = boost::uuids::random_generator()();
    c.kind = kind;
    c.target = std::move(target);
    c.secret = std::move(secret);
    return c;
  }

  // Declared before the notifier and therefore destroyed after it, because the notifier is built
  // on this context's executor.
  boost::asio::io_context io;
  fs::path webhooks, mails;
  NotifierHandle notifier;
  alerts::Alert alert;
};

TEST_F(Delivery, WebhookBodyIsSignedOverTheBytesSent) {
  const std::string token = unique();
  // The first path segment is the status the receiver is to answer with, 204 here, just as 500 and
  // 302 are in the failure test.
  EXPECT_EQ(deliver(channel(NotificationChannelKind::Webhook, "http://198.51.100.1:58080/204/" + token, "k3y")), "");
  auto got = recorded(webhooks / "58080", token);
  ASSERT_EQ(got.size(), 1u);
  const std::string body = body_of(got[0]);
  EXPECT_EQ(body, webhook_body(alert, Trigger::Activated));
  EXPECT_EQ(header_of(got[0], "Content-Type"), "application/json");
  // The signature is recomputed from the body as received, so any change to the bytes between
  // signing and sending would show up here.
  EXPECT_EQ(header_of(got[0], "X-Corvantis-Signature"), webhook_signature("k3y", body));
  // SHA-256 gives 32 bytes, written as two hexadecimal digits each.
  EXPECT_EQ(webhook_signature("k3y", body).size(), 64u);
  std::string altered = body;
  // Replaces the closing brace with a space: the length stays the same and a single byte differs,
  // which must be enough to change the signature.
  altered.back() = ' ';
  EXPECT_NE(webhook_signature("k3y", altered), webhook_signature("k3y", body));

  // Without a secret there is no signature; HTTPS to a name verified against the test CA.
  const std::string token2 = unique();
  EXPECT_EQ(deliver(channel(NotificationChannelKind::Webhook, "https://hooks.notify.test:58443/x/" + token2)), "");
  got = recorded(webhooks / "58443", token2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(header_of(got[0], "X-Corvantis-Signature"), std::nullopt);
  // The port belongs in Host because 58443 is not the default port for HTTPS.
  EXPECT_EQ(header_of(got[0], "Host"), "hooks.notify.test:58443");
}

TEST_F(Delivery, WebhookFailuresNameTheTargetAndStatus) {
  struct Case {
    std::string target;
    std::string error;
  };
  // One token serves all the cases, so a single lookup per receiver shows which of them got
  // through.
  const std::string t = unique();
  const std::vector<Case> cases{
      {"http://198.51.100.1:58080/500/" + t, "webhook http://198.51.100.1:58080/500/" + t + " returned HTTP 500"},
      {"http://198.51.100.1:58080/302/" + t, "webhook http://198.51.100.1:58080/302/" + t + " returned HTTP 302"},
      {"http://loop.notify.test:58081/" + t,
       "webhook target resolves only to internal, loopback, link-local, or metadata addresses"},
      {"http://127.0.0.1:58081/" + t,
       "webhook target resolves only to internal, loopback, link-local, or metadata addresses"},
      {"http://u:p@198.51.100.1:58080/" + t, "webhook target must not contain URL credentials"},
  };
  // The messages are compared whole, so rewording one in the notifier breaks this test.
  for (const auto& c : cases) EXPECT_EQ(deliver(channel(NotificationChannelKind::Webhook, c.target, "s")), c.error);
  // The redirect was not followed and the loopback receiver never heard of any of it.
  EXPECT_TRUE(recorded(webhooks / "58080", "redirected").empty());
  // Covers both loopback targets, the one given by name and the one given by address.
  EXPECT_TRUE(recorded(webhooks / "58081", t).empty());
  // The two are the 500 and 302 cases. The target with credentials uses the same port and token,
  // so a count of 3 would mean it was sent before being refused.
  EXPECT_EQ(recorded(webhooks / "58080", t).size(), 2u);
}

TEST_F(Delivery, TelegramSendsTheBodyAndReadsEveryAnswer) {
  NotificationProviderConfig provider;
  struct Case {
    std::string token;
    std::string error;
  };
  const std::vector<Case> cases{
      {"ok", ""},
      {"rejected", "Telegram API rejected the message: Bad Request: chat not found"},
      {"nodesc", "Telegram API rejected the message: no description"},
      {"html", "Telegram API response (HTTP 502 Bad Gateway) was not the expected shape: "},
  };
  for (const auto& c : cases) {
    provider.telegram_bot_token = c.token;
    const std::string chat = "-100" + std::to_string(c.token.size());
    const std::string error = deliver(channel(NotificationChannelKind::Telegram, chat), provider, Trigger::Cleared);
    // Errors are matched by prefix because the last case goes on with detail that is not pinned.
    // Every string starts with an empty prefix, so the second condition is what makes the "ok"
    // case demand real success.
    EXPECT_TRUE(error.starts_with(c.error) && (c.error.empty() == error.empty())) << c.token << ": " << error;
    // The request path is "/bot" followed by the token, so an error quoting the URL would leak the
    // token into logs and job records.
    EXPECT_EQ(error.find("/bot"), std::string::npos);
  }
  auto got = recorded(webhooks / "telegram", "/botok/sendMessage");
  ASSERT_FALSE(got.empty());
  // The document is compared as text, which also fixes the key order and the chat id being a JSON
  // string, not a number.
  std::string expected = "{\"chat_id\":\"-1002\",\"text\":";
  json::write_string(expected, render_notification_text(alert, Trigger::Cleared).body);
  expected += "}";
  EXPECT_EQ(body_of(got.back()), expected);
  provider.telegram_bot_token.reset();
  EXPECT_EQ(deliver(channel(NotificationChannelKind::Telegram, "1"), provider),
            "Telegram channel configured but no bot token is set in notification provider settings");
}

TEST_F(Delivery, EmailGoesThroughStartTlsWithTheRenderedText) {
  NotificationProviderConfig provider;
  // Loopback is accepted as a mail server, although the same address is refused as a webhook
  // target.
  provider.smtp_host = "127.0.0.1";
  provider.smtp_port = 52587;
  provider.smtp_username = "notify";
  provider.smtp_password = "notify-pass";
  provider.smtp_from_address = "Мониторинг <noc@example.org>";
  // The random recipient identifies this mail among the others in the directory.
  const std::string to = unique() + "@example.org";
  EXPECT_EQ(deliver(channel(NotificationChannelKind::Email, "Ops <" + to + ">"), provider), "");
  std::string mail;
  for (const auto& e : fs::directory_iterator(mails / "52587")) {
    std::string m = read_file(e.path());
    // The recording starts with envelope lines added by the receiver, and this one holds the bare
    // address although the channel target has a display name.
    if (m.find("RCPT TO: " + to) != std::string::npos) mail = m;
  }
  ASSERT_FALSE(mail.empty());
  // The envelope lines end in a bare line feed, so the first CRLF CRLF further down is the end of
  // the message's own headers.
  EXPECT_NE(mail.find("MAIL FROM: noc@example.org\n"), std::string::npos);
  EXPECT_NE(mail.find("AUTH: notify\n"), std::string::npos);
  const auto text = render_notification_text(alert, Trigger::Activated);
  // The body's base64 lines, joined, decode to the rendered body.
  const auto body_at = mail.find("\r\n\r\n");
  std::string encoded;
  for (char c : mail.substr(body_at + 4))
    if (c != '\r' && c != '\n') encoded += c;
  EXPECT_EQ(base64::decode(encoded).value(), text.body);
  // The subject holds Cyrillic and a long dash, which a header can carry only as an encoded word.
  // Only the encoding's opening is checked, not the decoded text.
  EXPECT_NE(mail.find("Subject: =?UTF-8?B?"), std::string::npos);
}

TEST_F(Delivery, EmailRefusalsAndTransportFailures) {
  NotificationProviderConfig provider;
  const auto mail = channel(NotificationChannelKind::Email, "ops@example.org");
  // Host and from-address are both unset here, and the host is the one reported. Each following
  // step fills in one setting and expects the next complaint.
  EXPECT_EQ(deliver(mail, provider), "Email channel configured but no SMTP host is set in notification provider settings");
  provider.smtp_host = "127.0.0.1";
  EXPECT_EQ(deliver(mail, provider),
            "Email channel configured but no SMTP from-address is set in notification provider settings");
  provider.smtp_from_address = "noc";
  EXPECT_EQ(deliver(mail, provider), "invalid smtp_from_address 'noc': missing '@'");
  provider.smtp_from_address = "noc@example.org";
  EXPECT_EQ(deliver(channel(NotificationChannelKind::Email, "ops at example"), provider),
            "invalid email channel target 'ops at example': missing '@'");

  // These are the credentials of the successful delivery, so a missing AUTH cannot be what makes
  // the two cases below fail.
  provider.smtp_username = "notify";
  provider.smtp_password = "notify-pass";
  struct Case {
    std::uint16_t port;
    const char* why;
  };
  // TLS from the first byte (no STARTTLS possible), and a certificate for another name.
  for (const Case& c : {Case{52465, "implicit TLS"}, Case{52588, "other name"}}) {
    provider.smtp_port = c.port;
    // Only the fact of a failure is checked, not its wording.
    EXPECT_NE(deliver(mail, provider), "") << c.why;
  }
  // A user name without a password sends no AUTH; this server insists, so the send fails.
  provider.smtp_port = 52587;
  provider.smtp_password.reset();
  EXPECT_NE(deliver(mail, provider), "");
}

TEST_F(Delivery, ADisabledChannelIsSkippedWithAWarning) {
  // Must exist before the delivery, or the warning would be logged with nothing capturing it.
  logging::Capture capture;
  auto c = channel(NotificationChannelKind::Webhook, "http://198.51.100.1:58080/204/disabled");
  c.enabled = false;
  // The target is one that would accept the request, so the empty error alone proves nothing; the
  // captured warning shows that the skip was taken.
  EXPECT_EQ(deliver(c), "");
  auto w = capture.find("skipping delivery to a channel that was disabled after its dispatch job was enqueued");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].field("channel_id"), json::format_uuid(c.id));
  EXPECT_EQ(w[0].target, kNotifierLogTarget);
}

}  // namespace notifier_test
}  // namespace corvantis::notify
