/*
 * Runs the fan-out against SQL stores on a temporary SQLite database and reads the resulting jobs
 * back from the queue. The rule and auth stores are wrapped so that a test can make their list
 * reads fail and count them. SetUp creates the users, roles and channels; a test saves rules,
 * adjusts the shared alert and calls fan_out(), which returns the channel ids of the jobs now
 * queued. Jobs stay queued between calls, so clear_jobs() must come between steps that should be
 * judged separately.
 */
#include "notify/fan_out.hpp"

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/secret_testing.hpp"
#include "db/test_support.hpp"
#include "logging/capture.hpp"
#include "migration/migrator.hpp"
#include "queue/payloads.hpp"
#include "queue/sql_store.hpp"

namespace corvantis::notify {
namespace fan_out_test {

using config_store::NotificationChannel;
using config_store::NotificationChannelKind;
using config_store::NotificationRule;
using config_store::RecipientRef;
using db::testing::run;
using Uuid = alerts::Uuid;
using Trigger = alerts::NotificationTrigger;

Uuid new_id() { return boost::uuids::random_generator()(); }

// A rule store whose first `failures` lists fail; counts its lists.
struct FlakyRules final : config_store::NotificationRuleStore {
  // Set in SetUp once the database exists; every method but a failing list() needs it.
  config_store::NotificationRuleStoreHandle inner;
  int failures = 0;
  int lists = 0;
  db::awaitable<std::vector<NotificationRule>> list() override {
    // Counted before the failure check, so each attempt of a retried read counts, not just the
    // successful one.
    ++lists;
    if (failures > 0) {
      // The counter runs down by itself. Since a read is tried three times, 2 lets the last
      // attempt succeed, while 3 uses up all attempts and leaves the store working again for the
      // next call.
      --failures;
      throw Error("rules table is locked");
    }
    co_return co_await inner->list();
  }
  db::awaitable<std::optional<NotificationRule>> get(Uuid id) override { return inner->get(id); }
  db::awaitable<void> save(NotificationRule r) override { return inner->save(std::move(r)); }
  db::awaitable<void> remove(Uuid id) override { return inner->remove(id); }
};

// The auth store with a failing, counted list_users; everything else forwarded.
struct FlakyAuth final : auth::AuthStore {
  auth::AuthStoreHandle inner;
  int failures = 0;
  int lists = 0;
  db::awaitable<std::vector<auth::User>> list_users() override {
    // Counts attempts as FlakyRules does; 0 shows that the fan-out never asked for the users.
    ++lists;
    if (failures > 0) {
      --failures;
      throw Error("users table is locked");
    }
    co_return co_await inner->list_users();
  }
  db::awaitable<auth::User> create_user(std::string u, std::string p, bool a, bool m, std::optional<db::Uuid> r) override {
    return inner->create_user(std::move(u), std::move(p), a, m, r);
  }
  db::awaitable<std::optional<auth::User>> get_user(db::Uuid id) override { return inner->get_user(id); }
  db::awaitable<bool> delete_user(db::Uuid id) override { return inner->delete_user(id); }
  db::awaitable<bool> set_password(db::Uuid id, std::string p) override { return inner->set_password(id, std::move(p)); }
  db::awaitable<bool> set_admin(db::Uuid id, bool a) override { return inner->set_admin(id, a); }
  db::awaitable<auth::AdminKeepingWrite> set_admin_keeping_one(db::Uuid id, bool a) override {
    return inner->set_admin_keeping_one(id, a);
  }
  db::awaitable<auth::AdminKeepingWrite> delete_user_keeping_admin(db::Uuid id) override {
    return inner->delete_user_keeping_admin(id);
  }
  db::awaitable<std::optional<auth::User>> verify_credentials(std::string u, std::string p) override {
    return inner->verify_credentials(std::move(u), std::move(p));
  }
  db::awaitable<std::uint64_t> has_users() override { return inner->has_users(); }
  db::awaitable<bool> set_user_role(db::Uuid id, std::optional<db::Uuid> r) override { return inner->set_user_role(id, r); }
  db::awaitable<auth::Role> create_role(std::string n, auth::Permissions p) override {
    return inner->create_role(std::move(n), std::move(p));
  }
  db::awaitable<std::vector<auth::Role>> list_roles() override { return inner->list_roles(); }
  db::awaitable<std::optional<auth::Role>> get_role(db::Uuid id) override { return inner->get_role(id); }
  db::awaitable<bool> update_role(db::Uuid id, std::string n, auth::Permissions p) override {
    return inner->update_role(id, std::move(n), std::move(p));
  }
  db::awaitable<bool> delete_role(db::Uuid id) override { return inner->delete_role(id); }
  db::awaitable<std::string> create_session(db::Uuid id, std::chrono::nanoseconds l) override {
    return inner->create_session(id, l);
  }
  db::awaitable<std::optional<auth::SessionUser>> resolve_session(std::string t) override {
    return inner->resolve_session(std::move(t));
  }
  db::awaitable<void> delete_session(std::string t) override { return inner->delete_session(std::move(t)); }
  db::awaitable<std::uint64_t> delete_user_sessions(db::Uuid id) override { return inner->delete_user_sessions(id); }
  db::awaitable<std::uint64_t> delete_expired_sessions() override { return inner->delete_expired_sessions(); }
};

// Users: alice (operator role), bob (operator role), carol (no role); a role nobody holds.
class FanOut : public ::testing::Test {
 protected:
  void SetUp() override {
    run(io, [&]() -> db::awaitable<void> {
      db = co_await db::connect("sqlite:" + (tmp.path / "t.db").string(), db::testing::quiet());
      co_await migration::run_pending(*db);
      // Both wrappers were made with the fixture, before there was a database, so their inner
      // stores are attached here, ahead of the first create_role call.
      rules->inner = config_store::SqlNotificationRuleStore::create(*db);
      auth->inner = std::make_shared<auth::SqlAuthStore>(*db, std::make_shared<auth::PasswordHasher>(1));
      channels = config_store::SqlNotificationChannelStore::create(*db, secret::testing::key(7));
      queue = std::make_shared<queue::SqlQueueStore>(*db);
      auth::Permissions none;
      operators = (co_await auth->create_role("operators", none)).id;
      empty_role = (co_await auth->create_role("nobody", none)).id;
      alice = (co_await auth->create_user("alice", "password-a1", false, false, operators)).id;
      bob = (co_await auth->create_user("bob", "password-b1", false, false, operators)).id;
      carol = (co_await auth->create_user("carol", "password-c1", false, false, std::nullopt)).id;
      alice_mail = co_await add_channel(alice, NotificationChannelKind::Email, true);
      // Alice's disabled channel must never appear in a result, even when she is a recipient.
      alice_off = co_await add_channel(alice, NotificationChannelKind::Telegram, false);
      bob_hook = co_await add_channel(bob, NotificationChannelKind::Webhook, true);
      carol_chat = co_await add_channel(carol, NotificationChannelKind::Telegram, true);
    });
    // The alert is not saved anywhere: the fan-out takes it from its input and copies it into each
    // payload.
    alert.id = new_id();
    alert.device_id = new_id();
    alert.device_ip = "10.0.0.5";
    alert.name = "if_down";
    // The highest level a test asks for, so rules with a minimum level match unless the test
    // lowers this.
    alert.level = alerts::AlertLevel::Critical;
  }

  // Goes through the fixture's own store, so the channel belongs to the key(7) that the fan-out's
  // store holds.
  db::awaitable<Uuid> add_channel(Uuid user, NotificationChannelKind kind, bool enabled) {
    NotificationChannel c;
    c.id = new_id();
    c.user_id = user;
    c.kind = kind;
    c.target = "t";
    c.enabled = enabled;
    co_await channels->save(c);
    co_return c.id;
  }

  // Allows activations and clears for these recipients and leaves the rest at its defaults; tests
  // that need repeats, levels, profiles or escalation set them on the returned rule. The fresh id
  // keeps several rules from overwriting each other.
  NotificationRule rule(std::vector<RecipientRef> recipients) {
    NotificationRule r;
    r.id = new_id();
    r.name = "r";
    r.enabled = true;
    r.notify_on_activate = true;
    r.notify_on_clear = true;
    r.recipients = std::move(recipients);
    return r;
  }

  // Adds to the rules already stored; a test that wants a rule gone has to remove it.
  void save(const std::vector<NotificationRule>& list) {
    run(io, [&]() -> db::awaitable<void> {
      for (const auto& r : list) co_await rules->inner->save(r);
    });
  }

  // Runs one fan-out and answers the channels of the jobs then queued (all of them), with
  // each job's trigger checked against the one given.
  std::multiset<Uuid> fan_out(Trigger trigger, std::optional<std::string> profile = std::nullopt) {
    return run(io, [&]() -> db::awaitable<std::multiset<Uuid>> {
      // Filled by position, so the order must follow the fields of FanOutInput. The wrappers go in
      // as the stores, which is how their failures and counts reach the fan-out.
      FanOutInput in{rules, auth, channels, queue, alert, trigger, profile, std::chrono::system_clock::now()};
      co_await fan_out_notifications(std::move(in));
      queue::JobFilter filter;
      // Far above the few jobs a test queues, so one page holds them all.
      filter.limit = 500;
      auto page = co_await queue->list_jobs(QueueKind::NotificationDispatch, filter);
      // A multiset keeps duplicates, so a channel that got two jobs shows up twice instead of
      // passing unnoticed.
      std::multiset<Uuid> out;
      for (const auto& job : page.jobs) {
        auto p = queue::read_payload<queue::NotificationDispatchPayload>(job.payload).value();
        EXPECT_EQ(p.alert_id, alert.id);
        // Compared with the fixture's current alert, for older jobs as well. A test that changes
        // the alert must clear the queue first, or the jobs queued before the change fail here.
        EXPECT_EQ(p.alert, alert);
        EXPECT_EQ(job.dedupe_key, queue::notification_dedupe_key(p));
        out.insert(p.channel_id);
      }
      co_return out;
    });
  }

  void clear_jobs() {
    run(io, [&]() -> db::awaitable<void> { co_await queue->clear_jobs(QueueKind::NotificationDispatch, std::nullopt); });
  }

  boost::asio::io_context io;
  db::testing::TempDir tmp;
  std::optional<db::Database> db;
  std::shared_ptr<FlakyRules> rules = std::make_shared<FlakyRules>();
  std::shared_ptr<FlakyAuth> auth = std::make_shared<FlakyAuth>();
  std::shared_ptr<config_store::SqlNotificationChannelStore> channels;
  // Held by its concrete type: the fan-out uses it as a producer, while the fixture also lists and
  // clears jobs.
  std::shared_ptr<queue::SqlQueueStore> queue;
  Uuid operators, empty_role, alice, bob, carol;
  Uuid alice_mail, alice_off, bob_hook, carol_chat;
  alerts::Alert alert;
};

TEST_F(FanOut, RulesThatDoNotApplyReadNothingMoreAndSayNothing) {
  NotificationRule disabled = rule({RecipientRef::user(carol)});
  disabled.enabled = false;
  NotificationRule clears_only = rule({RecipientRef::role(operators)});
  clears_only.notify_on_activate = false;
  // Activations and clears, but max_repeats 0: never a repeat, whatever else it says.
  NotificationRule no_repeats = rule({RecipientRef::user(carol)});
  no_repeats.notify_on_clear = false;
  no_repeats.repeat_after_seconds = 600;
  no_repeats.repeat_interval_seconds = 600;
  NotificationRule critical_only = rule({RecipientRef::user(alice)});
  critical_only.min_level = alerts::AlertLevel::Critical;
  alert.level = alerts::AlertLevel::Warning;
  save({disabled, clears_only, no_repeats, critical_only});

  logging::Capture capture;
  // None of the four rules has all three repeat settings, so the fan-out ends before any recipient
  // is looked at.
  EXPECT_TRUE(fan_out(Trigger::Repeated).empty());
  // One rule is disabled, one has activations off and one needs Critical while the alert is a
  // Warning. That leaves the rule naming carol, who is named directly, so the users are not read.
  EXPECT_EQ(fan_out(Trigger::Activated), (std::multiset<Uuid>{carol_chat}));
  EXPECT_EQ(auth->lists, 0);
  EXPECT_TRUE(capture.events().empty());
  // Carol's activation job would otherwise still be in the queue and turn up in the result for the
  // clear.
  clear_jobs();
  // The clear-only rule notifies clears, through its role.
  EXPECT_EQ(fan_out(Trigger::Cleared), (std::multiset<Uuid>{alice_mail, bob_hook}));
  EXPECT_EQ(auth->lists, 1);
}

TEST_F(FanOut, RecipientsAreOneSetAndOnlyEnabledChannelsGetJobs) {
  // alice directly and through the role, bob through the role, the empty role adds nobody.
  save({rule({RecipientRef::user(alice), RecipientRef::role(empty_role)}), rule({RecipientRef::role(operators)})});
  // Alice is named twice but gets one job, and none for her disabled channel.
  EXPECT_EQ(fan_out(Trigger::Activated), (std::multiset<Uuid>{alice_mail, bob_hook}));
  // A second fan-out of the same change while those jobs wait queues nothing new.
  EXPECT_EQ(fan_out(Trigger::Activated), (std::multiset<Uuid>{alice_mail, bob_hook}));
  // Another trigger is another notification.
  EXPECT_EQ(fan_out(Trigger::Cleared).size(), 4u);
}

TEST_F(FanOut, UsersOnlyReadWhenARoleIsNamed) {
  save({rule({RecipientRef::user(carol)})});
  EXPECT_EQ(fan_out(Trigger::Activated), (std::multiset<Uuid>{carol_chat}));
  EXPECT_EQ(auth->lists, 0);
}

TEST_F(FanOut, EscalationLevelsChooseTheRecipientsForEveryTrigger) {
  NotificationRule r = rule({RecipientRef::user(carol)});
  r.repeat_after_seconds = 60;
  r.repeat_interval_seconds = 60;
  r.max_repeats = 5;
  // The level with the highest step not above repeat_count applies, and of two with the same step
  // the later one wins: a count of 3 picks bob's level at 2, not alice's, and a count of 4 picks
  // carol's.
  r.escalation_levels = {
      {2, {RecipientRef::user(alice)}, "first"},
      {2, {RecipientRef::user(bob)}, "same step, later in the list"},
      {4, {RecipientRef::user(carol)}, std::nullopt},
  };
  save({r});
  struct Case {
    std::uint32_t repeat_count;
    Trigger trigger;
    std::multiset<Uuid> channels;
  };
  // Counts 0 and 1 lie below the first level and use the rule's own recipient, carol. Counts 2 and
  // 3 use bob's level, whether the trigger is a repeat or a clear.
  const std::vector<Case> cases{
      {0, Trigger::Activated, {carol_chat}}, {1, Trigger::Repeated, {carol_chat}},
      {2, Trigger::Repeated, {bob_hook}},    {3, Trigger::Cleared, {bob_hook}},
      {4, Trigger::Repeated, {carol_chat}},
  };
  for (const auto& c : cases) {
    // Adds the repeat count to a failure message, so that the failing case can be told apart.
    SCOPED_TRACE(c.repeat_count);
    clear_jobs();
    alert.repeat_count = c.repeat_count;
    EXPECT_EQ(fan_out(c.trigger), c.channels);
  }

  // A level at 0 replaces the rule's own recipients from the activation on.
  NotificationRule zero = rule({RecipientRef::user(carol)});
  zero.escalation_levels = {{0, {RecipientRef::user(alice)}, std::nullopt}};
  // Left in place, the first rule would match as well and add carol at a count of 0.
  run(io, [&]() -> db::awaitable<void> { co_await rules->inner->remove(r.id); });
  save({zero});
  clear_jobs();
  alert.repeat_count = 0;
  EXPECT_EQ(fan_out(Trigger::Activated), (std::multiset<Uuid>{alice_mail}));
}

TEST_F(FanOut, FailedReadsAreRetriedThenEndOrNarrowTheFanOut) {
  // Carol directly and alice and bob through the role: three enabled channels, so three jobs when
  // nothing fails.
  save({rule({RecipientRef::user(carol), RecipientRef::role(operators)})});
  logging::Capture capture;

  // Rules fail twice, then read: two retry warnings, and the fan-out goes on.
  rules->failures = 2;
  EXPECT_EQ(fan_out(Trigger::Activated).size(), 3u);
  auto retries = capture.find("notification fan-out store read failed; retrying");
  // Ends the test on a mismatch, as the lines below index both entries.
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0].field("label"), "notification rules");
  EXPECT_EQ(retries[0].field("attempt"), "1");
  EXPECT_EQ(retries[0].field("delay_ms"), "50");
  EXPECT_EQ(retries[1].field("attempt"), "2");
  EXPECT_EQ(retries[1].field("delay_ms"), "100");
  EXPECT_EQ(retries[0].field("error"), "rules table is locked");
  EXPECT_EQ(retries[0].target, kFanOutLogTarget);

  // Users fail three times: role recipients are skipped, carol still gets her job.
  clear_jobs();
  capture.clear();
  // Exactly as many failures as attempts, so this read gives up.
  auth->failures = 3;
  EXPECT_EQ(fan_out(Trigger::Activated), (std::multiset<Uuid>{carol_chat}));
  // Two, not three: the last failure is not followed by a retry, but thrown and logged as the skip
  // below.
  EXPECT_EQ(capture.find("notification fan-out store read failed; retrying").size(), 2u);
  auto skipped = capture.find(
      "failed to load users to resolve role recipients \xE2\x80\x94 role-based recipients skipped for this transition");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("alert"), "if_down");
  // The context added after the last attempt comes first, then the store's own error.
  EXPECT_EQ(skipped[0].field("error"), "users for notification roles read failed after 3 attempts: users table is locked");

  // Rules fail three times: nothing is queued.
  clear_jobs();
  capture.clear();
  // The rules are read first, so giving up here means that neither users nor channels are asked
  // for.
  rules->failures = 3;
  EXPECT_TRUE(fan_out(Trigger::Activated).empty());
  EXPECT_EQ(capture.find("failed to load notification rules after retries \xE2\x80\x94 skipping notification dispatch "
                         "for this transition")
                .size(),
            1u);
}

// A channel whose secret this process cannot open still gets its job (which then fails on its
// own), and the other channels of the fan-out are not held back by it.
TEST_F(FanOut, AChannelWithAnUnopenableSecretDoesNotStopTheOthers) {
  run(io, [&]() -> db::awaitable<void> {
    // A second store over the same database seals this channel with another key, so the fixture's
    // store can see the row but not open its secret.
    auto other_key = config_store::SqlNotificationChannelStore::create(*db, secret::testing::key(9));
    NotificationChannel sealed;
    sealed.id = new_id();
    sealed.user_id = carol;
    sealed.kind = NotificationChannelKind::Webhook;
    sealed.target = "https://hooks.example.org/x";
    sealed.secret = "signed-elsewhere";
    co_await other_key->save(sealed);
  });
  save({rule({RecipientRef::user(carol), RecipientRef::user(alice)})});
  // Carol's chat, carol's sealed webhook and alice's mail. The sealed one counts because the
  // fan-out lists only summaries and leaves opening the secret to the dispatch job.
  EXPECT_EQ(fan_out(Trigger::Activated).size(), 3u);
}

TEST_F(FanOut, ProfileScopedRulesNeedTheProfileOrTheDevice) {
  NotificationRule scoped = rule({RecipientRef::user(carol)});
  scoped.profiles = {"core-switch"};
  save({scoped});
  EXPECT_TRUE(fan_out(Trigger::Activated).empty());  // the sweep's calls carry no profile
  // The same rule and alert now match, because the call names the profile that the rule is limited
  // to.
  EXPECT_EQ(fan_out(Trigger::Activated, "core-switch"), (std::multiset<Uuid>{carol_chat}));
}

}  // namespace fan_out_test
}  // namespace corvantis::notify
