/*
 * Drives the job handler end to end over a temporary SQLite database with the real queue, journal
 * and settings stores, while the SSH executor and the pinger are fakes. A Fixture holds a device
 * and a profile with which a backup succeeds, and a test changes one thing, enqueues a job, runs
 * it with handle() and then reads back the error, the stored result and the audit entries. The
 * handler is called directly on the job as read from the queue, without a worker. The last test
 * swaps in the real executor and talks to an sshd.
 */
#include "ssh/operator_actions.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fstream>
#include <sstream>

#include "core/secret_testing.hpp"
#include "db/test_support.hpp"
#include "logging/capture.hpp"
#include "migration/test_support.hpp"
#include "queue/sql_store.hpp"
#include "testkit/services.hpp"

namespace corvantis::operator_actions {
namespace operator_actions_test {

using db::testing::quiet;
using db::testing::run;
using queue::OperatorAction;
using queue::OperatorActionPayload;

// Answers a fixed outcome and records what it was asked.
class FakeExecutor final : public ssh::SshCommandExecutor {
 public:
  // The default text is 12 bytes long, and the size limits of 11 and 12 in the tests below are
  // chosen around it.
  ssh::SshResult answer = ssh::SshCommandOutput{"hostname r1\n", std::nullopt};
  // The four lists grow together, so one index describes one call across all of them.
  std::vector<ssh::SshTarget> targets;
  std::vector<std::string> commands;
  std::vector<std::chrono::nanoseconds> timeouts;
  std::vector<std::size_t> limits;
  // The limit is recorded but not applied. An answer that is too long therefore reaches the
  // handler, whose own size check has to catch it.
  ssh::awaitable<ssh::SshResult> run(ssh::SshTarget target, std::string command, std::chrono::nanoseconds timeout,
                                     std::size_t limit) override {
    targets.push_back(target);
    commands.push_back(command);
    timeouts.push_back(timeout);
    limits.push_back(limit);
    co_return answer;
  }
};

class FakePinger final : public ping::Pinger {
 public:
  // Reachable, with a loss of 0 percent.
  ping::PingOutcome outcome{true, 0.0};
  std::vector<std::string> pinged;
  boost::asio::awaitable<ping::PingOutcome> ping(std::string ip, std::chrono::milliseconds, std::uint32_t) override {
    pinged.push_back(ip);
    co_return outcome;
  }
};

class BrokenJournal final : public journal::JournalStore {
 public:
  // Not a coroutine, so it throws at the call, before there is an awaitable to wait on. A guard
  // around the co_await of a ready awaitable would miss this.
  journal::awaitable<void> append(journal::JournalEntry) override { throw Error("journal is gone"); }
  journal::awaitable<journal::JournalPage> query(journal::JournalFilter) override { co_return journal::JournalPage{}; }
  journal::awaitable<std::uint64_t> prune_before(journal::Timestamp) override { co_return 0; }
};

ProfileMetric ssh_metric(std::string name, std::string command, bool enabled = true) {
  return ProfileMetric{std::move(name), ProfileMetric::Kind::SshCommand, enabled, std::move(command)};
}

// The order of the members matters: the database needs the io_context and the directory, and the
// stores need the database. Destruction runs backwards, so the database goes before the directory
// that holds its file. The functions in the context capture this, so a Fixture must not be copied
// or moved.
struct Fixture {
  boost::asio::io_context io;
  db::testing::TempDir dir;
  db::Database database = migration::testing::migrated_sqlite(io, dir.path / "agent.db");
  std::shared_ptr<queue::SqlQueueStore> queue = std::make_shared<queue::SqlQueueStore>(database);
  std::shared_ptr<journal::SqlJournalStore> journal = journal::SqlJournalStore::create(database);
  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
  // Read by get_device when the handler runs, so a test may change or remove the device after the
  // job is queued.
  std::optional<ActionDevice> device;
  bool device_store_fails = false;
  std::vector<ActionProfile> profiles;
  Context context;

  // Sets up what a backup needs: an enabled device with credentials, a pinned key and a profile
  // with a backup command. The pinger, the service check, poll_now and rediscover stay empty until
  // a test fills them in.
  Fixture() {
    ActionDevice d;
    d.id = boost::uuids::random_generator()();
    d.ip = "192.0.2.7";
    d.profile = "edge";
    d.ssh_credentials = DeviceSshCredentials{"ops", SshPassword{"pw"}, 2222, "SHA256:pinned"};
    device = d;
    profiles = {ActionProfile{"edge", {ssh_metric("config", "show running-config")}}};
    context.get_device = [this](Uuid id) -> awaitable<std::optional<ActionDevice>> {
      // Plays a store that cannot answer, which is different from the empty result for an unknown
      // id.
      if (device_store_fails) throw Error("database is gone");
      if (device && device->id == id) co_return device;
      co_return std::nullopt;
    };
    context.find_profile = [this](std::string_view name) -> std::optional<ActionProfile> {
      for (const auto& p : profiles)
        if (p.name == name) return p;
      return std::nullopt;
    };
    context.settings = config_store::SqlSettingsStore::create(database, nullptr);
    context.queue = queue;
    context.journal = journal;
    context.executor = executor;
    // Stays reachable through the context, so a test can decrypt what the handler encrypted.
    context.cipher = secret::testing::key(7);
  }

  std::int64_t enqueue(json::Value payload) {
    return run(io, [&]() -> db::awaitable<std::int64_t> {
      co_return *(co_await queue->enqueue(QueueKind::OperatorAction, std::move(payload), std::nullopt));
    });
  }
  // Takes the id from the device, so the device must still be there when the job is queued.
  std::int64_t enqueue(OperatorAction action, std::string user = "admin") {
    return enqueue(queue::write_payload(OperatorActionPayload{device->id, action, std::move(user)}));
  }
  // Reads the job from the store again, so a result written by the handler is visible in the next
  // call.
  queue::Job job(std::int64_t id) {
    return run(io, [&]() -> db::awaitable<queue::Job> { co_return *(co_await queue->get_job(id)); });
  }
  // The handler's error text, or none when it succeeded.
  std::optional<std::string> handle(std::int64_t id) {
    auto j = job(id);
    std::optional<std::string> error;
    run(io, [&]() -> db::awaitable<void> {
      try {
        co_await run_operator_action_job(context, j);
      } catch (const Error& e) {
        error = e.message();
      }
    });
    return error;
  }
  std::vector<journal::JournalEntry> audit() {
    return run(io, [&]() -> db::awaitable<std::vector<journal::JournalEntry>> {
      co_return (co_await journal->query(journal::JournalFilter{})).entries;
    });
  }
  // Writes to the store from which the handler reads its settings, so the values apply to the next
  // handle().
  void backup_settings(std::uint64_t timeout_secs, std::uint64_t max_size) {
    config_store::ConfigBackupSettings doc;
    doc.timeout_secs = timeout_secs;
    doc.max_size_bytes = max_size;
    run(io, [&]() -> db::awaitable<void> { co_await context.settings->set_config_backup(doc); });
  }
};

TEST(OperatorActions, TestPingsAndRunsTheProfilesServiceChecks) {
  struct Case {
    std::string name;
    bool reachable;
    std::vector<ProfileServiceCheck> checks;
    std::string result;  // JSON text, or the failure code
  };
  const std::string ip = "192.0.2.7";
  // The cases separate "ok" from "reason": a failing check turns "ok" false but leaves "reason"
  // null, and an unreachable device is still checked and lists "web" as fine. The foreign address
  // is harmless on a disabled check and ends the action on an enabled one.
  const Case cases[] = {
      {"no checks", true, {}, R"({"ok":true,"ping_loss_pct":0.0,"ping_ok":true,"reason":null,"services":[]})"},
      {"unreachable still checks", false, {{.name = "web"}},
       R"({"ok":false,"ping_loss_pct":100.0,"ping_ok":false,"reason":"device_unreachable","services":[{"name":"web","ok":true,"reason":null}]})"},
      {"a failing check", true, {{.name = "web", .target = ip}, {.name = "down"}},
       R"({"ok":false,"ping_loss_pct":0.0,"ping_ok":true,"reason":null,"services":[{"name":"web","ok":true,"reason":null},{"name":"down","ok":false,"reason":"service_check_failed"}]})"},
      {"a disabled foreign target is skipped", true, {{.name = "web", .target = "198.51.100.1", .enabled = false}},
       R"({"ok":true,"ping_loss_pct":0.0,"ping_ok":true,"reason":null,"services":[]})"},
      {"an enabled foreign target fails the action", true,
       {{.name = "web"}, {.name = "other", .target = "198.51.100.1"}},
       "service_target_not_allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto pinger = std::make_shared<FakePinger>();
    pinger->outcome = c.reachable ? ping::PingOutcome{true, 0.0} : ping::PingOutcome{false, 100.0};
    f.context.pinger = pinger;
    f.profiles[0].service_checks = c.checks;
    std::vector<std::string> ran;
    // Answers by name alone: "down" fails and everything else succeeds. It notes the calls in ran,
    // which it holds by reference, so ran has to outlive the handler's run.
    f.context.service_check = [&](const ProfileServiceCheck& check, std::string target) -> awaitable<bool> {
      ran.push_back(check.name + "@" + target);
      co_return check.name != "down";
    };
    const std::int64_t id = f.enqueue(OperatorAction::Test);
    auto error = f.handle(id);
    // The ping comes before the checks, so there is exactly one even when a refused target ends
    // the action.
    EXPECT_EQ(pinger->pinged, std::vector<std::string>{ip});
    // A leading brace tells an expected result from a reason code.
    if (c.result.starts_with("{")) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_EQ(json::write(*f.job(id).result), c.result);
    } else {
      EXPECT_EQ(error, c.result);
      // "web" has no target and runs against the device; "other" is refused before its check is
      // called.
      EXPECT_EQ(ran.size(), 1u);  // the checks after the refused one do not run
    }
  }
  // A device without a profile: no services, "ok" is the ping's.
  Fixture f;
  auto pinger = std::make_shared<FakePinger>();
  f.context.pinger = pinger;
  // The job names only the device, so the handler sees the change when it looks the device up.
  f.device->profile.reset();
  const std::int64_t id = f.enqueue(OperatorAction::Test);
  EXPECT_EQ(f.handle(id), std::nullopt);
  EXPECT_EQ(json::write(*f.job(id).result),
            R"({"ok":true,"ping_loss_pct":0.0,"ping_ok":true,"reason":null,"services":[]})");
  EXPECT_EQ(f.audit()[0].action, "Действие оператора: Test: done");
}

TEST(OperatorActions, BackupCommandIsTheFirstQualifyingMetricByName) {
  struct Case {
    std::string name;
    std::vector<ProfileMetric> metrics;
    std::optional<std::string> command;
  };
  // In the second case "b" is listed first, yet "a" wins by name. In the third, "a" would win but
  // is disabled, so the search moves on to "b". The fourth differs from an accepted command by one
  // trailing blank and one capital letter.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"by name, either command", {ssh_metric("b", "show configuration"), ssh_metric("a", "show running-config")},
       "show running-config"},
      {"disabled skipped", {ssh_metric("a", "show running-config", false), ssh_metric("b", "show configuration")},
       "show configuration"},
      {"exact words only", {ssh_metric("a", "show running-config "), ssh_metric("b", "Show configuration")}, std::nullopt},
      {"SNMP metric never", {ProfileMetric{"a", ProfileMetric::Kind::Snmp, true, "show configuration"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_command(ActionProfile{"p", c.metrics}), c.command) << c.name;
}

TEST(OperatorActions, BackupReasonCodes) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string code;
    // Whether the executor is reached at all. It stays false for whatever can be decided without
    // the device.
    bool connects;
  };
  // Each arrangement spoils one thing in a Fixture that would otherwise succeed. The two cases of
  // size reach the same code by different ways: in one the executor reports the overflow, in the
  // other the fake returns its 12 bytes under a limit of 11 and the handler's own check refuses
  // them.
  const Case cases[] = {
      {"store failure", [](Fixture& f) { f.device_store_fails = true; }, "device_lookup_failed", false},
      {"no device", [](Fixture& f) { f.device.reset(); }, "device_not_found", false},
      {"disabled", [](Fixture& f) { f.device->enabled = false; }, "device_disabled", false},
      {"no key", [](Fixture& f) { f.context.cipher = nullptr; }, "backup_key_unavailable", false},
      {"no credentials", [](Fixture& f) { f.device->ssh_credentials.reset(); }, "ssh_credentials_missing", false},
      {"not pinned", [](Fixture& f) { f.device->ssh_credentials->known_host_key.reset(); }, "ssh_host_key_not_pinned",
       false},
      {"no profile", [](Fixture& f) { f.device->profile.reset(); }, "profile_missing", false},
      {"profile not in the set", [](Fixture& f) { f.profiles.clear(); }, "profile_missing", false},
      {"no backup command", [](Fixture& f) { f.profiles[0].metrics.clear(); }, "backup_command_not_configured", false},
      {"command fails",
       [](Fixture& f) { f.executor->answer = std::unexpected(ssh::SshError{ssh::SshError::Kind::Failed, "x"}); },
       "backup_connection_failed", true},
      {"output over the limit",
       [](Fixture& f) {
         f.executor->answer = std::unexpected(ssh::SshError{ssh::SshError::Kind::OutputTooLarge, "x"});
       },
       "backup_too_large", true},
      {"one byte too many", [](Fixture& f) { f.backup_settings(30, 11); }, "backup_too_large", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Queued before the arrangement, because enqueue() reads the id of the device that the "no
    // device" case removes.
    const std::int64_t id = f.enqueue(OperatorAction::Backup);
    c.arrange(f);
    EXPECT_EQ(f.handle(id), c.code);
    EXPECT_EQ(f.executor->commands.size(), c.connects ? 1u : 0u);
    // Every failure but an unreadable payload leaves one audit entry.
    auto entries = f.audit();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action, "Действие оператора: Backup: failed");
    // The reason in the audit entry is the same code as the error of the job.
    EXPECT_EQ(json::write(*entries[0].details), "{\"action\":\"backup\",\"job_id\":" + std::to_string(id) +
                                                    ",\"reason\":\"" + c.code + "\",\"status\":\"failed\"}");
    // A failed action leaves no result, so a partial backup cannot be taken for a finished one.
    EXPECT_FALSE(f.job(id).result.has_value());
  }
}

TEST(OperatorActions, BackupStoresTheEncryptedOutputAndAudits) {
  Fixture f;
  f.backup_settings(0, 12);  // "hostname r1\n" is exactly 12 bytes; 0 seconds runs with 1
  const std::int64_t id = f.enqueue(OperatorAction::Backup, "scheduler");
  EXPECT_EQ(f.handle(id), std::nullopt);
  ASSERT_EQ(f.executor->targets.size(), 1u);
  const auto& t = f.executor->targets[0];
  EXPECT_EQ(t.ip, "192.0.2.7");
  // A port other than the default 22, so a port that was not copied from the credentials would
  // show.
  EXPECT_EQ(t.port, 2222);
  EXPECT_EQ(t.username, "ops");
  EXPECT_EQ(t.known_host_key, "SHA256:pinned");
  EXPECT_EQ(f.executor->commands[0], "show running-config");
  EXPECT_EQ(f.executor->timeouts[0], std::chrono::seconds(1));
  // The limit is handed over as it is stored. Output of exactly 12 bytes is still accepted, as the
  // successful run shows.
  EXPECT_EQ(f.executor->limits[0], 12u);

  auto result = f.job(id).result;
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->find("configuration_encrypted") && result->find("configuration_encrypted")->is_string());
  // Counts the plain text; the encrypted value is not what is measured.
  EXPECT_EQ(result->find("bytes")->as_u64(), 12u);
  // Decrypting with the key of the context shows that the stored string gives back the output byte
  // for byte, line end included.
  auto plain = secret::decrypt(*f.context.cipher, *result->find("configuration_encrypted")->as_string());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "hostname r1\n");

  auto entries = f.audit();
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  // The user comes from the payload, not from the SSH credentials, whose name is "ops".
  EXPECT_EQ(e.username, "scheduler");
  EXPECT_EQ(e.domain, "devices");
  EXPECT_EQ(e.action, "Действие оператора: Backup: done");
  EXPECT_EQ(e.method, "WORKER");
  EXPECT_EQ(e.path, "/api/devices/:id/actions/:action");
  EXPECT_EQ(e.object, boost::uuids::to_string(f.device->id));
  EXPECT_EQ(json::write(*e.details),
            "{\"action\":\"backup\",\"job_id\":" + std::to_string(id) + ",\"reason\":null,\"status\":\"done\"}");
}

// Uses poll_now for the paths that the two actions handed to the context share: a result, a thrown
// code and a function left empty. Each case compares the error of the job with the reason in the
// audit entry.
TEST(OperatorActions, HandlerOutcomesAndAuditReasons) {
  struct Case {
    std::string name;
    std::function<awaitable<json::Value>(const queue::Job&, const ActionDevice&)> poll_now;
    std::optional<std::string> error;
    std::string audit_action;
    std::string reason;  // JSON text
  };
  // Makes a function that answers a fixed value. The captured value lives in the closure and not
  // in the coroutine's frame, so the closure must outlive the call; here the context of the
  // Fixture holds it.
  auto answer = [](json::Value v) {
    return [v](const queue::Job&, const ActionDevice&) -> awaitable<json::Value> { co_return v; };
  };
  json::Object failed_metrics;
  // One failed metric is enough to give "metric_failures". The job still succeeds, and the message
  // beside it is not looked at.
  failed_metrics["failed_metrics"] = json::Array{json::Value("ifInOctets")};
  failed_metrics["message"] = json::Value("poll_completed");
  json::Object no_failed;
  no_failed["failed_metrics"] = json::Array{};
  json::Object unreachable;
  unreachable["reason"] = json::Value("device_unreachable");
  // The function that throws contains no co_ keyword, so it is a plain function and throws at the
  // call itself. The handler catches it because the call stands inside the same try block as the
  // co_await. The last case passes nullptr, which makes an empty std::function.
  const Case cases[] = {
      {"metric failures", answer(json::Value(failed_metrics)), std::nullopt, "Действие оператора: PollNow: done",
       "\"metric_failures\""},
      {"no failures", answer(json::Value(no_failed)), std::nullopt, "Действие оператора: PollNow: done", "null"},
      {"reason text", answer(json::Value(unreachable)), std::nullopt, "Действие оператора: PollNow: done",
       "\"device_unreachable\""},
      {"failure code",
       [](const queue::Job&, const ActionDevice&) -> awaitable<json::Value> { throw ActionFailure{"poll_failed"}; },
       "poll_failed", "Действие оператора: PollNow: failed", "\"poll_failed\""},
      {"not in this process", nullptr, "action_unavailable", "Действие оператора: PollNow: failed",
       "\"action_unavailable\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.context.poll_now = c.poll_now;
    const std::int64_t id = f.enqueue(OperatorAction::PollNow);
    EXPECT_EQ(f.handle(id), c.error);
    auto entries = f.audit();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].action, c.audit_action);
    EXPECT_EQ(json::write(*entries[0].details->find("reason")), c.reason);
    // There is a result exactly when there is no error. Failed metrics do not count as an error,
    // so their result is kept.
    EXPECT_EQ(f.job(id).result.has_value(), !c.error.has_value());
  }

  // An unreadable payload: no audit entry, nothing stored.
  for (const char* payload : {R"({"device_id":"6f1c1c52-62b8-4f5c-9d7a-2a1a0f0c0b01","action":"test"})",
                              R"({"device_id":"6f1c1c52-62b8-4f5c-9d7a-2a1a0f0c0b01","action":"reboot","username":"a"})"}) {
    Fixture f;
    // The first payload has no username and the second names an action outside the four known
    // words. Both are refused when the payload is read, before the device is looked up.
    const std::int64_t id = f.enqueue(*json::parse(payload));
    EXPECT_EQ(f.handle(id), "invalid_action_payload");
    EXPECT_TRUE(f.audit().empty());
  }

  // A journal that cannot be written changes nothing about the job; it is logged.
  {
    Fixture f;
    // Replaces only the journal that the handler uses; the queue and the settings keep working.
    f.context.journal = std::make_shared<BrokenJournal>();
    // Has to exist before the handler runs, or the warning would be missed.
    logging::Capture capture;
    const std::int64_t id = f.enqueue(OperatorAction::Backup);
    // The backup still counts as done, since the audit comes after the result is stored and its
    // failure is not passed on.
    EXPECT_EQ(f.handle(id), std::nullopt);
    auto events = capture.find(kAuditFailed);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, kTarget);
    EXPECT_EQ(events[0].field("job_id"), std::to_string(id));
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(OperatorActions, BackupOverSshAgainstSshd) {
  CORVANTIS_REQUIRE_SERVICE("CORVANTIS_TEST_SSHD", address);
  const std::string dir = testkit::env("CORVANTIS_TEST_SSHD_DIR").value_or("");
  // Trimmed below because the fingerprint serves as a pin, and a pin with a line end would not
  // match.
  std::string fp = read_file(dir + "/host_ed25519.fp");
  while (!fp.empty() && fp.back() == '\n') fp.pop_back();
  Fixture f;
  // Only the executor is replaced. The profile, the cipher and the stores are those of the
  // Fixture, so the command sent is still "show running-config".
  f.context.executor = std::make_shared<ssh::SshExecutor>();
  f.device->ip = address.substr(0, address.rfind(':'));
  f.device->ssh_credentials =
      DeviceSshCredentials{testkit::env("CORVANTIS_TEST_SSHD_USER").value_or(""),
                           SshPrivateKey{read_file(dir + "/keys/openssh_ed25519"), std::nullopt},
                           static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))), fp};
  const std::int64_t id = f.enqueue(OperatorAction::Backup);
  EXPECT_EQ(f.handle(id), std::nullopt);
  auto result = f.job(id).result;
  ASSERT_TRUE(result.has_value());
  auto plain = secret::decrypt(*f.context.cipher, *result->find("configuration_encrypted")->as_string());
  ASSERT_TRUE(plain.has_value());
  // The configuration holds a byte that is not UTF-8, so the file is decoded in the same way
  // before the comparison.
  EXPECT_EQ(*plain, ssh::utf8_lossy(read_file(dir + "/keys/running-config.txt")));
  // The size is that of the decoded text, which is larger than the file, as a replaced byte takes
  // three.
  EXPECT_EQ(result->find("bytes")->as_u64(), plain->size());

  // A device whose key was never pinned is refused before any connection.
  f.device->ssh_credentials->known_host_key.reset();
  // On port 1 an attempt to connect would end in "backup_connection_failed", so the code expected
  // below shows that none was made.
  f.device->ssh_credentials->port = 1;
  const std::int64_t unpinned = f.enqueue(OperatorAction::Backup);
  EXPECT_EQ(f.handle(unpinned), "ssh_host_key_not_pinned");
}

}  // namespace operator_actions_test
}  // namespace corvantis::operator_actions
