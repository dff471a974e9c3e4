/*
 * Exercises the dispatch job against SQL stores on a temporary SQLite database, with the notifier
 * replaced by a recorder. SetUp saves one channel and one alert, job() builds a payload whose
 * alert copy differs from the stored one, and run_job() runs it and turns a thrown Error into its
 * message. The tests then compare that message, the recorded deliveries and the captured log.
 * Deliveries add up within a test, so later counts include earlier ones.
 */
#include "notify/dispatch.hpp"

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include "core/secret_testing.hpp"
#include "db/test_support.hpp"
#include "logging/capture.hpp"
#include "migration/migrator.hpp"
#include "queue/payloads.hpp"

namespace corvantis::notify {
namespace dispatch_test {

using config_store::NotificationChannel;
using config_store::NotificationChannelKind;
using db::testing::run;
using Uuid = alerts::Uuid;
using namespace std::chrono_literals;

Uuid new_id() { return boost::uuids::random_generator()(); }

// deliver() fills this by position, so the field order must stay that of its parameters.
struct Delivery {
  NotificationChannel channel;
  config_store::NotificationProviderConfig provider;
  alerts::Alert alert;
  alerts::NotificationTrigger trigger;
};

// Records what it is asked to deliver.
struct RecordingNotifier final : Notifier {
  std::vector<Delivery> deliveries;
  boost::asio::awaitable<void> deliver(NotificationChannel c, config_store::NotificationProviderConfig p,
                                       alerts::Alert a, alerts::NotificationTrigger t) override {
    // Moving the by-value arguments into the list keeps a recorded delivery valid after the job's
    // coroutine has ended.
    deliveries.push_back({std::move(c), std::move(p), std::move(a), t});
    co_return;
  }
};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    run(io, [&]() -> db::awaitable<void> {
      db = co_await db::connect("sqlite:" + (tmp.path / "t.db").string(), db::testing::quiet());
      co_await migration::run_pending(*db);
      context.channels = config_store::SqlNotificationChannelStore::create(*db, secret::testing::key(7));
      context.alerts = alerts::SqlAlertStore::create(*db);
      context.settings = config_store::SqlSettingsStore::create(*db, secret::testing::key(7));
      // The context and the fixture share one recorder, so tests read through `notifier` what the
      // job delivered.
      context.notifier = notifier;
      channel.id = new_id();
      channel.user_id = new_id();
      channel.kind = NotificationChannelKind::Webhook;
      channel.target = "https://hooks.example.org/x";
      channel.secret = "k";
      co_await context.channels->save(channel);
      stored.id = new_id();
      stored.device_id = new_id();
      stored.device_ip = "10.0.0.5";
      stored.name = "if_down";
      stored.message = "as stored now";
      // Cleared here but Active in job(), so a delivery made from the stored alert would show in
      // its state as well as its message.
      stored.state = alerts::AlertState::Cleared;
      co_await context.alerts->upsert_alert(stored);
    });
  }

  // Sets only the payload, the one part of a job that the dispatch reads; the queue itself is not
  // involved.
  queue::Job job(alerts::NotificationTrigger trigger = alerts::NotificationTrigger::Activated) {
    queue::NotificationDispatchPayload p;
    p.channel_id = channel.id;
    p.alert_id = stored.id;
    p.alert = stored;
    p.alert.message = "as fanned out";
    p.alert.state = alerts::AlertState::Active;
    p.trigger = trigger;
    queue::Job j;
    j.payload = queue::write_payload(p);
    return j;
  }

  // The error that failed the job, empty on success.
  std::string run_job(queue::Job j) {
    return run(io, [&]() -> db::awaitable<std::string> {
      std::string failure;
      try {
        // The error surfaces at this await, so the await has to be inside the try block.
        co_await run_notification_dispatch_job(context, std::move(j));
      } catch (const Error& e) {
        failure = e.message();
      }
      co_return failure;
    });
  }

  boost::asio::io_context io;
  db::testing::TempDir tmp;
  std::optional<db::Database> db;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  DispatchContext context;
  NotificationChannel channel;
  alerts::Alert stored;
};

TEST_F(Dispatch, DeliversThePayloadsAlertToTheStoredChannel) {
  EXPECT_EQ(run_job(job(alerts::NotificationTrigger::Repeated)), "");
  ASSERT_EQ(notifier->deliveries.size(), 1u);
  const auto& d = notifier->deliveries[0];
  EXPECT_EQ(d.alert.message, "as fanned out");  // not the stored alert, which has been cleared since
  EXPECT_EQ(d.alert.state, alerts::AlertState::Active);
  EXPECT_EQ(d.trigger, alerts::NotificationTrigger::Repeated);
  EXPECT_EQ(d.channel.secret, "k");
  EXPECT_EQ(d.channel.target, channel.target);
  // No provider document: the defaults.
  EXPECT_EQ(d.provider, config_store::NotificationProviderConfig{});
}

TEST_F(Dispatch, SnoozedDeletedAndUnreadableJobs) {
  logging::Capture capture;
  // Snoozed now: skipped with one INFO line.
  run(io, [&]() -> db::awaitable<void> {
    co_await context.alerts->snooze_alert(stored.id, std::chrono::system_clock::now() + 1h, std::string("op"));
  });
  EXPECT_EQ(run_job(job()), "");
  EXPECT_TRUE(notifier->deliveries.empty());
  auto skipped = capture.find("notification skipped because alert is snoozed");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].target, kDispatchLogTarget);
  EXPECT_EQ(skipped[0].field("alert_id"), json::format_uuid(stored.id));

  // A snooze that has run out no longer holds the notification.
  run(io, [&]() -> db::awaitable<void> {
    co_await context.alerts->snooze_alert(stored.id, std::chrono::system_clock::now() - 1s, std::string("op"));
  });
  EXPECT_EQ(run_job(job()), "");
  EXPECT_EQ(notifier->deliveries.size(), 1u);

  // Deleted alert, then deleted channel: success, nothing delivered, nothing logged.
  capture.clear();
  // One delivery was recorded by the expired snooze above; the count must still be 1 after both
  // deletions.
  run(io, [&]() -> db::awaitable<void> { co_await context.alerts->delete_alert(stored.id); });
  EXPECT_EQ(run_job(job()), "");
  // The alert is already gone as well, but the job looks up the channel first, so this run ends at
  // the channel check.
  run(io, [&]() -> db::awaitable<void> { co_await context.channels->remove(channel.id); });
  EXPECT_EQ(run_job(job()), "");
  EXPECT_EQ(notifier->deliveries.size(), 1u);
  EXPECT_TRUE(capture.events().empty());

  // A payload that does not read fails the job.
  auto bad = job();
  // The payload is read before any store is asked. That is why this job fails, although its
  // channel and alert are deleted and a readable payload would have ended in success.
  bad.payload = json::parse(R"({"channel_id":"x"})").value();
  EXPECT_NE(run_job(bad), "");
}

// A channel whose secret cannot be opened is never delivered as if it had none: its job fails
// with the secret box's error, so a webhook is never sent unsigned.
TEST_F(Dispatch, AnUnopenableSecretFailsTheJobInsteadOfSendingUnsigned) {
  // The row saved in SetUp stays sealed under key(7). A store with key(9), then one with no key,
  // opens the same row and gives a different error each time, thrown by the channel lookup before
  // the notifier is reached.
  context.channels = config_store::SqlNotificationChannelStore::create(*db, secret::testing::key(9));
  EXPECT_EQ(run_job(job()), secret::SecretError::decryption_failed().message());
  context.channels = config_store::SqlNotificationChannelStore::create(*db, nullptr);
  EXPECT_EQ(run_job(job()), secret::SecretError::key_required().message());
  EXPECT_TRUE(notifier->deliveries.empty());
}

}  // namespace dispatch_test
}  // namespace corvantis::notify
