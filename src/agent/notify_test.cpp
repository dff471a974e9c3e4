// Notifications through the running process: the channel, rule and maintenance-window
// endpoints, and an alert change delivered to the real SMTP server and webhook receiver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "agent/running_agent.hpp"
#include "core/base64.hpp"
#include "db/test_support.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "notify/notifier.hpp"
#include "queue/sql_store.hpp"
#include "testkit/services.hpp"

namespace corvantis::agent {
namespace notify_test {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::AgentOptions;
using testing::RunningAgent;

// The password every test ends up using for the account. It must differ from the initial one,
// because sign_in tells a fresh database from a used one by whether this password is accepted.
constexpr const char* kPassword = "a-better-password";
// Given to the agent through its environment. The test of unopenable secrets stores a secret under
// this key and then starts a second agent with a different one.
constexpr const char* kSecretKey = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";

// Builds a fresh path for each agent and creates nothing itself. The database is kept elsewhere,
// in a TempDir, so two agents with different run folders can still work on the same data.
std::filesystem::path run_dir(const std::string& name) {
  return std::filesystem::temp_directory_path() / db::testing::unique_name("agent-notify-" + name + "-");
}

std::string token_of(const std::string& answer) { return member(body_of(answer), "token"); }

// Works on a fresh database and on one an earlier agent has used. The final password is tried
// first; if that yields no token, the initial password is used to log in and change it, and a new
// login follows. When that login fails too, the result is not a usable token, which is why callers
// check its length.
std::string sign_in(const RunningAgent& agent, const std::string& user = "admin") {
  auto token = token_of(agent.request("POST", "/api/auth/login", "",
                                      R"({"username":")" + user + R"(","password":")" + kPassword + "\"}"));
  if (!token.empty()) return token;
  token = token_of(agent.request("POST", "/api/auth/login", "",
                                 R"({"username":")" + user + R"(","password":"first-admin-password"})"));
  // The change is made with the token of the initial login, but the token handed back comes from a
  // new login, so it also proves that the new password was stored.
  agent.request("PUT", "/api/auth/password", token,
                std::string(R"({"current_password":"first-admin-password","new_password":")") + kPassword + "\"}");
  return token_of(agent.request("POST", "/api/auth/login", "",
                                R"({"username":")" + user + R"(","password":")" + kPassword + "\"}"));
}

TEST(NotificationApi, ChannelsRulesAndWindows) {
  db::testing::TempDir dir;
  RunningAgent agent(run_dir("api"), AgentOptions{sqlite_storage(dir.path / "main.db"), {{"CORVANTIS_SECRET_KEY", kSecretKey}}});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string admin = sign_in(agent);
  // Stops here if sign-in failed; otherwise each later request would fail for lack of a session
  // and hide the real cause.
  ASSERT_EQ(admin.size(), 64u) << agent.err();
  const auto ask = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
    return agent.request(method, path, admin, body);
  };
  const std::string me = member(body_of(ask("GET", "/api/auth/me")), "id");
  // 36 characters is the length of a hyphenated UUID. The value is spliced into the expected JSON
  // below, so a wrong one must stop the test early.
  ASSERT_EQ(me.size(), 36u);

  // Channels: saved trimmed, answered and listed with the secret masked.
  auto saved = ask("POST", "/api/notifications/channels",
                   R"({"kind":"webhook","target":"  https://hooks.example.org/x  ","secret":"s3cret","enabled":true})");
  ASSERT_EQ(status_of(saved), "HTTP/1.1 200 OK") << saved;
  const std::string channel = member(body_of(saved), "id");
  // The fragment starts with the quote that closes the id, so besides the values it fixes the
  // order of the fields from user_id to created_at. The target was sent with two spaces on either
  // side and must come back without them.
  EXPECT_THAT(body_of(saved), HasSubstr(R"(","user_id":")" + me +
                                        R"(","kind":"webhook","target":"https://hooks.example.org/x","secret":"","enabled":true,"created_at":")"));
  EXPECT_THAT(body_of(saved), Not(HasSubstr("s3cret")));
  const auto listed = body_of(ask("GET", "/api/notifications/channels"));
  EXPECT_THAT(listed, HasSubstr(R"("secret":"")"));
  EXPECT_THAT(listed, Not(HasSubstr("s3cret")));
  // The route that names a user and the one for the signed-in user must give identical text when
  // both mean the same account.
  EXPECT_EQ(body_of(ask("GET", "/api/users/" + me + "/notification-channels")), listed);

  // Status line and text are compared whole, so a change in the wording of a refusal fails the
  // test.
  struct Refusal {
    std::string body;
    std::string status;
    std::string text;
  };
  const std::vector<Refusal> refusals{
      {R"({"kind":"email","target":"   ","enabled":true})", "HTTP/1.1 400 Bad Request", "target must not be empty"},
      // An e-mail target the mail sender could not read is refused, not stored to fail later.
      {R"({"kind":"email","target":"ops@example.org\r\nBcc: all@example.org","enabled":true})",
       "HTTP/1.1 400 Bad Request", "email target must be a valid mailbox: line break in mailbox"},
      {R"({"kind":"email","target":"ops.example.org","enabled":true})", "HTTP/1.1 400 Bad Request",
       "email target must be a valid mailbox: missing '@'"},
      {R"({"kind":"webhook","target":"http://2130706433/","enabled":true})", "HTTP/1.1 400 Bad Request",
       "webhook target must not point at a private, loopback, or link-local address (127.0.0.1)"},
      {R"({"kind":"webhook","target":"http://LOCALHOST./","enabled":true})", "HTTP/1.1 400 Bad Request",
       "webhook target must not point at localhost"},
      {R"({"kind":"webhook","target":"hooks.example.org","enabled":true})", "HTTP/1.1 400 Bad Request",
       "webhook target must be a valid URL: relative URL without a base"},
  };
  for (const auto& r : refusals) {
    const auto answer = ask("POST", "/api/notifications/channels", r.body);
    EXPECT_EQ(status_of(answer), r.status) << r.body;
    EXPECT_EQ(body_of(answer), r.text) << r.body;
  }
  // Only a webhook has been saved so far, so an e-mail channel in the list could only come from
  // one of the refused requests.
  EXPECT_THAT(body_of(ask("GET", "/api/notifications/channels")), Not(HasSubstr(R"("kind":"email")")));

  // Another owner can neither take over nor delete the channel.
  const std::string other = "5d1a7f0e-9c2b-4e3d-8f6a-1b2c3d4e5f60";
  // The session is still the admin's; what differs is the owner named in the path. Sending the id
  // of an existing channel makes this an update, and the stored owner decides whether it is
  // allowed.
  const auto stolen = ask("POST", "/api/users/" + other + "/notification-channels",
                          R"({"id":")" + channel + R"(","kind":"webhook","target":"https://evil.example/","enabled":true})");
  EXPECT_EQ(status_of(stolen), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(body_of(stolen), "this notification channel belongs to a different user");
  EXPECT_EQ(status_of(ask("DELETE", "/api/users/" + other + "/notification-channels/" + channel)),
            "HTTP/1.1 403 Forbidden");
  // The old target is still listed, so neither the refused save nor the refused delete touched the
  // row.
  EXPECT_THAT(body_of(ask("GET", "/api/notifications/channels")), HasSubstr("https://hooks.example.org/x"));
  // Here the same UUID stands for a channel id that does not exist. Deleting it still answers 204,
  // so repeating a delete is not an error.
  EXPECT_EQ(status_of(ask("DELETE", "/api/notifications/channels/" + other)), "HTTP/1.1 204 No Content");

  // Rules: answered in declared order; the lookups and refusals.
  const auto rule = ask("POST", "/api/notifications/rules",
                        R"({"name":" on call ","enabled":true,"min_level":"Warning","notify_on_activate":true,)"
                        R"("notify_on_clear":true,"recipients":[")" + me + R"("],"active_from":"08:30","active_to":"18:00"})");
  ASSERT_EQ(status_of(rule), "HTTP/1.1 200 OK") << rule;
  const std::string rule_id = member(body_of(rule), "id");
  // Compared whole to pin the normalised form: the name is trimmed, 08:30 becomes 08:30:00, lists
  // left out of the request come back as [] and the repeat settings as 0.
  EXPECT_EQ(body_of(rule), R"({"id":")" + rule_id +
                               R"(","name":"on call","enabled":true,"min_level":"Warning","subnets":[],"profiles":[],)"
                               R"("device_ids":[],"active_from":"08:30:00","active_to":"18:00:00","days_of_week":[],)"
                               R"("notify_on_activate":true,"notify_on_clear":true,"recipients":[")" + me +
                               R"("],"repeat_after_seconds":0,"repeat_interval_seconds":0,"max_repeats":0,)"
                               R"("escalation_levels":[]})");
  // Reading the rule back must give the same text as the save did, so the save answers with what
  // was stored.
  EXPECT_EQ(body_of(ask("GET", "/api/notifications/rules/" + rule_id)), body_of(rule));
  EXPECT_EQ(body_of(ask("GET", "/api/notifications/rules")), "[" + body_of(rule) + "]");
  EXPECT_EQ(body_of(ask("GET", "/api/notifications/rules/" + other)), "no such notification rule");
  // The two entries differ only in case. The refusal names 'mon', so 'Mon' was accepted and day
  // names are matched exactly.
  const auto bad_day = ask("POST", "/api/notifications/rules",
                           R"({"name":"x","enabled":true,"min_level":"Info","notify_on_activate":true,)"
                           R"("notify_on_clear":true,"days_of_week":["Mon","mon"]})");
  EXPECT_EQ(status_of(bad_day), "HTTP/1.1 400 Bad Request");
  // The three escaped bytes are the UTF-8 form of the dash in the message.
  EXPECT_EQ(body_of(bad_day), "invalid days_of_week entry 'mon' \xE2\x80\x94 must be one of Mon/Tue/Wed/Thu/Fri/Sat/Sun");
  EXPECT_THAT(body_of(ask("GET", "/api/notifications/recipients")), HasSubstr(R"({"id":")" + me + R"(","username":"admin"})"));
  EXPECT_EQ(body_of(ask("GET", "/api/notifications/recipient-roles")), "[]");
  EXPECT_EQ(status_of(ask("DELETE", "/api/notifications/rules/" + rule_id)), "HTTP/1.1 204 No Content");
  EXPECT_EQ(body_of(ask("GET", "/api/notifications/rules")), "[]");

  // Maintenance windows.
  const auto window = ask("POST", "/api/maintenance-windows",
                          R"({"name":"upgrade","enabled":true,"starts_at":"2025-03-01T08:00:00Z",)"
                          R"("ends_at":"2025-03-01T08:00:00Z","device_ids":[")" + other + R"("]})");
  ASSERT_EQ(status_of(window), "HTTP/1.1 200 OK") << window;
  const std::string window_id = member(body_of(window), "id");
  EXPECT_EQ(body_of(window), R"({"id":")" + window_id +
                                 R"(","name":"upgrade","enabled":true,"starts_at":"2025-03-01T08:00:00Z",)"
                                 R"("ends_at":"2025-03-01T08:00:00Z","subnets":[],"profiles":[],"device_ids":[")" +
                                 other + R"("]})");
  EXPECT_EQ(body_of(ask("GET", "/api/maintenance-windows/" + window_id)), body_of(window));
  EXPECT_EQ(body_of(ask("GET", "/api/maintenance-windows")), "[" + body_of(window) + "]");
  EXPECT_EQ(body_of(ask("GET", "/api/maintenance-windows/" + other)), "no such maintenance window");
  // The end lies one hour before the start, the other side of the bound that the equal times above
  // just met.
  EXPECT_EQ(body_of(ask("POST", "/api/maintenance-windows",
                        R"({"name":"w","enabled":true,"starts_at":"2025-03-01T08:00:00Z","ends_at":"2025-03-01T07:00:00Z"})")),
            "ends_at must not be before starts_at");
  EXPECT_EQ(status_of(ask("DELETE", "/api/maintenance-windows/" + window_id)), "HTTP/1.1 204 No Content");
  EXPECT_EQ(body_of(ask("GET", "/api/maintenance-windows")), "[]");
  EXPECT_THAT(agent.err(), Not(HasSubstr("s3cret")));
}


namespace fs = std::filesystem;

// Reads the bytes unchanged, because the helpers below search for \r\n. A file that cannot be
// opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files of a peer's folder whose text contains `needle`.
std::vector<std::string> files_with(const fs::path& dir, const std::string& needle) {
  // The result follows directory order, which is unspecified, so callers sort what they take from
  // it or put it in a set.
  std::vector<std::string> out;
  // Callers poll while a peer may not have created its folder yet. Iterating over a missing folder
  // would throw, so it counts as no files.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Names beginning with a dot are left out of the counts, whatever their text holds.
    if (e.path().filename().string().starts_with(".")) continue;
    auto text = read_file(e.path());
    if (text.find(needle) != std::string::npos) out.push_back(std::move(text));
  }
  return out;
}

// "=?UTF-8?B?…?=" words (folded) back to text.
std::string decode_words(std::string_view v) {
  // Each pass decodes one word and removes it from the front. For example, =?UTF-8?B?QQ==?=, a
  // line break, a space and =?UTF-8?B?Qg==?= give A, then B, and the result is AB.
  std::string out;
  while (!v.empty()) {
    const auto start = v.find("=?UTF-8?B?");
    // Text without an encoded word, including a plain tail after the last one, is returned as it
    // stands.
    if (start == std::string_view::npos) return out + std::string(v);
    // The prefix is 10 characters long. Base64 contains no question mark, so the next ?= is the
    // end of this word.
    const auto end = v.find("?=", start + 10);
    // Undecodable content turns into a question mark, so the caller's comparison fails and shows
    // it.
    out += base64::decode(v.substr(start + 10, end - start - 10)).value_or("?");
    // Removes the word with its two closing characters. The line break and space that follow come
    // from folding the header and are not part of the subject, so the loop below drops them.
    v.remove_prefix(end + 2);
    while (!v.empty() && (v.front() == '\r' || v.front() == '\n' || v.front() == ' ')) v.remove_prefix(1);
  }
  return out;
}

std::string subject_of(const std::string& mail) {
  // The searched text is 11 characters long, and its leading line break keeps it from matching
  // inside another header. A folded subject spans several lines, so the end is taken from the
  // MIME-Version header, which has to come next.
  const auto at = mail.find("\r\nSubject: ") + 11;
  return decode_words(mail.substr(at, mail.find("\r\nMIME-Version") - at));
}

std::string mail_body_of(const std::string& mail) {
  // The mail body starts after the first blank line, 4 characters past its match. Base64 is
  // wrapped into lines for mail, so the breaks are removed and the whole is decoded at once; this
  // suits a mail with a single part.
  std::string encoded;
  for (char c : mail.substr(mail.find("\r\n\r\n") + 4))
    if (c != '\r' && c != '\n') encoded += c;
  return base64::decode(encoded).value_or("?");
}

// Polls every 100 ms on the steady clock, so a change of the system time neither shortens nor
// extends the wait.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last try after the deadline, for a condition that became true during the final sleep. It
  // also means that a limit of zero still checks once.
  return done();
}

// An alert activation and its clear reach the SMTP server and the webhook receiver; a
// receiver answering 500 gets each notification five times and its job ends failed; a webhook
// whose name resolves to loopback is never contacted.
// The secret-box key changed between two lives of the process: a channel whose stored secret
// cannot be opened stays listed, a save that would keep that secret is refused with a reason
// and leaves the row as it was, and sending the secret again replaces it.
TEST(NotificationApi, ChannelWhoseSecretCannotBeOpenedIsReportedAndReplaceable) {
  // Declared outside the inner block so that the database outlives the first agent and the second
  // one finds the stored channel.
  db::testing::TempDir dir;
  std::string channel;
  {
    // Lives in its own block, so this agent is gone before one with another key starts on the same
    // database file.
    RunningAgent agent(run_dir("key-a"), AgentOptions{sqlite_storage(dir.path / "main.db"), {{"CORVANTIS_SECRET_KEY", kSecretKey}}});
    ASSERT_TRUE(agent.wait_serving()) << agent.err();
    const std::string admin = sign_in(agent);
    const auto saved = agent.request("POST", "/api/notifications/channels", admin,
                                     R"({"kind":"webhook","target":"https://hooks.example.org/x","secret":"old-key","enabled":true})");
    ASSERT_EQ(status_of(saved), "HTTP/1.1 200 OK") << saved;
    channel = member(body_of(saved), "id");
  }
  const std::string other_key = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";
  RunningAgent agent(run_dir("key-b"), AgentOptions{sqlite_storage(dir.path / "main.db"), {{"CORVANTIS_SECRET_KEY", other_key}}});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  // The first agent's sign-in already changed the password in this database, so the first login
  // attempt is expected to succeed here.
  const std::string admin = sign_in(agent);
  const auto ask = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
    return agent.request(method, path, admin, body);
  };
  const auto listed = body_of(ask("GET", "/api/notifications/channels"));
  EXPECT_THAT(listed, HasSubstr(R"("id":")" + channel + R"(",)"));
  EXPECT_THAT(listed, HasSubstr(R"("secret":"")"));

  // An unfinished JSON object; each step appends its own fields and the closing brace. Id and
  // target stay the same, so a step differs only in the secret and the enabled flag.
  const std::string same_target = R"({"id":")" + channel + R"(","kind":"webhook","target":"https://hooks.example.org/x",)";
  struct Step {
    std::string body;
    std::string status;
    std::string answer;  // a part of it
  };
  // The order matters. The first two steps need the old secret still in place, and the last one
  // leaves the secret out and succeeds only because the third stored one under the current key.
  // Both refused steps ask for enabled to be false, so a list that still says true shows that
  // nothing was written.
  const std::vector<Step> steps{
      // Keeping the secret needs it opened.
      {same_target + R"("enabled":false})", "HTTP/1.1 409 Conflict",
       "the stored secret of this notification channel cannot be opened (decryption failed \xE2\x80\x94 wrong key, "
       "or corrupted/tampered ciphertext); send the secret again to replace it"},
      {same_target + R"("secret":"  ","enabled":false})", "HTTP/1.1 409 Conflict", "cannot be opened"},
      // A new secret replaces it; from then on it is kept like any other.
      {same_target + R"("secret":"new-key","enabled":false})", "HTTP/1.1 200 OK", R"("secret":"","enabled":false)"},
      {same_target + R"("enabled":true})", "HTTP/1.1 200 OK", R"("secret":"","enabled":true)"},
  };
  for (const auto& step : steps) {
    const auto answer = ask("POST", "/api/notifications/channels", step.body);
    EXPECT_EQ(status_of(answer), step.status) << step.body;
    EXPECT_THAT(body_of(answer), HasSubstr(step.answer)) << step.body;
    // The refused saves left the channel enabled, as it was stored.
    if (step.status != "HTTP/1.1 200 OK") {
      EXPECT_THAT(body_of(ask("GET", "/api/notifications/channels")), HasSubstr(R"("secret":"","enabled":true)"));
    }
  }
  EXPECT_THAT(agent.out() + agent.err(), Not(HasSubstr("new-key")));
}

TEST(NotificationDelivery, AlertChangesReachMailAndWebhooks) {
  // The two folders are where the receivers leave what reached them, one file per request or mail;
  // the test judges delivery by those files.
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_WEBHOOK_DIR", webhook_dir);
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SMTP_DIR", smtp_dir);
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_NOTIFY_CA_BUNDLE", bundle);
  db::testing::TempDir dir;
  const auto db_path = dir.path / "main.db";
  // A dispatch interval of 50 ms keeps the deliveries and the repeated attempts well inside the
  // time limits below.
  const std::string config = sqlite_storage(db_path) + "[worker_poll_interval]\nnotification_dispatch_ms = 50\n";
  // SSL_CERT_FILE is the variable OpenSSL reads for its default CA bundle.
  RunningAgent agent(run_dir("deliver"),
                     AgentOptions{config, {{"CORVANTIS_SECRET_KEY", kSecretKey}, {"SSL_CERT_FILE", bundle}}});
  ASSERT_TRUE(agent.wait_serving()) << agent.err();
  const std::string admin = sign_in(agent);
  ASSERT_EQ(admin.size(), 64u) << agent.err();
  const auto ask = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
    return agent.request(method, path, admin, body);
  };
  const std::string me = member(body_of(ask("GET", "/api/auth/me")), "id");
  // The receivers' folders can hold files from other runs. This unique part goes into the mailbox
  // and every hook address, so the exact counts below cover this run only.
  const std::string token = db::testing::unique_name("n");

  // The sender is given with a display name, while the envelope checked later must carry the bare
  // address. The port also names the folder the mails are read from.
  ASSERT_EQ(status_of(ask("PUT", "/api/settings/notifications",
                          R"({"smtp_host":"127.0.0.1","smtp_port":52587,"smtp_username":"notify",)"
                          R"("smtp_password":"notify-pass","smtp_from_address":"Monitoring <noc@example.org>",)"
                          R"("telegram_bot_token":null})")),
            "HTTP/1.1 204 No Content");
  const std::string mailbox = token + "@example.org";
  // The address is from a range reserved for documentation, neither private nor loopback, so it
  // passes the target check that refuses local ones.
  const std::string good_hook = "http://198.51.100.1:58080/204/" + token;
  const std::string bad_hook = "http://198.51.100.1:58080/500/" + token;
  // Saving this target succeeds, since a name alone does not show where it leads. The refusal is
  // expected at delivery, once the name has been resolved.
  const std::string loop_hook = "http://loop.notify.test:58081/" + token;
  for (const std::string& body :
       {R"({"kind":"email","target":")" + mailbox + R"(","enabled":true})",
        R"({"kind":"webhook","target":")" + good_hook + R"(","secret":"hook-secret","enabled":true})",
        R"({"kind":"webhook","target":")" + bad_hook + R"(","enabled":true})",
        R"({"kind":"webhook","target":")" + loop_hook + R"(","enabled":true})"})
    ASSERT_EQ(status_of(ask("POST", "/api/notifications/channels", body)), "HTTP/1.1 200 OK") << body;
  // The rule names the admin as its recipient and sets no subnet, profile or device limits, so one
  // alert change goes out to all four channels saved above.
  ASSERT_EQ(status_of(ask("POST", "/api/notifications/rules",
                          R"({"name":"everything","enabled":true,"min_level":"Info","notify_on_activate":true,)"
                          R"("notify_on_clear":true,"recipients":[")" + me + R"("]})")),
            "HTTP/1.1 200 OK");

  // The device stops answering pings, then answers again; each time one evaluation runs.
  boost::asio::io_context io;
  // Plays the part of the poller by writing to the agent's own SQLite file through a second
  // connection. Both calls register the same address, and the clear depends on reaching the same
  // device as the activation.
  const auto observe = [&](bool ping_ok) {
    db::testing::run(io, [&]() -> db::awaitable<void> {
      auto database = co_await db::connect("sqlite:" + db_path.string(), db::testing::quiet(1));
      devices::SqlDeviceStore store(database, devices::SqlMetricStore::create(database), {});
      const auto registration = co_await store.register_ip("10.0.0.7");
      co_await store.record_reachability(registration.device_id, ping_ok, true, ping_ok ? 0.0 : 100.0);
      queue::SqlQueueStore queue(database);
      json::Object payload;
      payload.emplace("device_id", json::Value(json::format_uuid(registration.device_id)));
      // Queued only after the ping result has been stored, so the agent's evaluation finds the new
      // state.
      co_await queue.enqueue(QueueKind::AlertEval, json::Value(std::move(payload)), std::nullopt);
    });
  };
  const fs::path mails = fs::path(smtp_dir) / "52587";
  const fs::path hooks = fs::path(webhook_dir) / "58080";

  // Both activation deliveries are awaited before the device recovers. If the recovery came at
  // once, the first evaluation could already see a reachable device and raise no alert.
  observe(false);
  ASSERT_TRUE(eventually([&] { return !files_with(mails, "RCPT TO: " + mailbox).empty(); })) << agent.err();
  ASSERT_TRUE(eventually([&] { return !files_with(hooks, "/204/" + token).empty(); })) << agent.err();
  observe(true);
  ASSERT_TRUE(eventually([&] { return files_with(mails, "RCPT TO: " + mailbox).size() == 2; })) << agent.err();
  ASSERT_TRUE(eventually([&] { return files_with(hooks, "/204/" + token).size() == 2; })) << agent.err();

  std::vector<std::string> subjects, bodies;
  for (const auto& mail : files_with(mails, "RCPT TO: " + mailbox)) {
    EXPECT_THAT(mail, HasSubstr("MAIL FROM: noc@example.org\nRCPT TO: " + mailbox + "\nAUTH: notify\n"));
    subjects.push_back(subject_of(mail));
    bodies.push_back(mail_body_of(mail));
  }
  // Sorting removes the dependence on directory order. In UTF-8 the first letter of АКТИВНА comes
  // before that of ЗАКРЫТА, so the activation is expected first.
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"[Критично] АКТИВНА — system.device_down на 10.0.0.7",
                                                "[Критично] ЗАКРЫТА — system.device_down на 10.0.0.7"}));
  for (const auto& b : bodies) {
    // Either opening line is accepted for each mail; that there is one of each kind is settled by
    // the subjects above.
    EXPECT_THAT(b, HasSubstr("Устройство: 10.0.0.7\nПравило: system.device_down\nВпервые замечена: "));
    EXPECT_TRUE(b.starts_with("Тревога АКТИВНА: Устройство не отвечает на ping\n") ||
                b.starts_with("Тревога ЗАКРЫТА: Устройство не отвечает на ping\n"))
        << b;
  }

  // Exactly two requests have arrived, so a set holding both triggers means one activation and one
  // clear; two of the same kind would leave a single entry.
  std::set<std::string> triggers;
  for (const auto& request : files_with(hooks, "/204/" + token)) {
    const std::string body = request.substr(request.find("\r\n\r\n") + 4);
    const auto sig_at = request.find("X-Corvantis-Signature: ");
    ASSERT_NE(sig_at, std::string::npos) << request;
    // The header name with its colon and space is 23 characters long, and the signature takes the
    // next 64. It is recomputed from the channel's secret and the body exactly as received, so any
    // change to the body on the way would show.
    EXPECT_EQ(request.substr(sig_at + 23, 64), notify::webhook_signature("hook-secret", body));
    EXPECT_THAT(body, HasSubstr(R"("name":"system.device_down")"));
    triggers.insert(member(body, "trigger"));
  }
  EXPECT_EQ(triggers, (std::set<std::string>{"activated", "cleared"}));

  // The failing receiver: each notification sent five times (the queue's attempts), then failed.
  ASSERT_TRUE(eventually([&] { return files_with(hooks, "/500/" + token).size() == 10; }))
      << files_with(hooks, "/500/" + token).size() << agent.err();
  // The text contains this run's unique path, so the job found below belongs to this test.
  const std::string failed = "webhook " + bad_hook + " returned HTTP 500";
  // A separate wait, because the receiver sees the last request before the agent has recorded the
  // job as failed.
  ASSERT_TRUE(eventually([&] {
    return body_of(ask("GET", "/api/queues/notification_dispatch/jobs?state=failed")).find(failed) != std::string::npos;
  })) << body_of(ask("GET", "/api/queues/notification_dispatch/jobs?state=failed"));
  EXPECT_THAT(body_of(ask("GET", "/api/queues/notification_dispatch/jobs?state=failed")),
              HasSubstr("webhook target resolves only to internal, loopback, link-local, or metadata addresses"));
  // Never contacted, and no secret in what the process wrote.
  EXPECT_TRUE(files_with(fs::path(webhook_dir) / "58081", token).empty());
  // Checked last, so the output also covers the failed deliveries, whose error messages are where
  // a secret could slip in.
  EXPECT_THAT(agent.err() + agent.out(), Not(HasSubstr("notify-pass")));
  EXPECT_THAT(agent.err() + agent.out(), Not(HasSubstr("hook-secret")));
}

}  // namespace notify_test
}  // namespace corvantis::agent
