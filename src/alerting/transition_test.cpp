#include "alerting/transition.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/uuid/string_generator.hpp>

#include "db/test_support.hpp"
#include "migration/migrator.hpp"

namespace corvantis::alerting {
namespace transition_test {

using std::chrono::seconds;
using Kind = EvaluationOutcome::Kind;

const Uuid kDev = boost::uuids::string_generator()(std::string("aaaaaaaa-0000-4000-8000-000000000001"));
// A fixed whole-second origin: time reaches the engine and the transition only as an argument, so
// interval edges can be tested to the second without waiting.
const TimePoint kT0 = TimePoint(seconds(1'800'000'000));
TimePoint at(int s) { return kT0 + seconds(s); }

// The SQL store with failures on demand.
class FlakyStore final : public alerts::AlertStore {
 public:
  explicit FlakyStore(alerts::AlertStoreHandle inner) : inner_(std::move(inner)) {}
  // Refuses write_evaluated_alert alone; upsert_alert, set_suppressed_by and write_repeat still go
  // through, so a test can prepare records while this is set.
  bool fail_writes = false;
  // Refuses get_alert alone, and only for callers that go through this wrapper; the fixture's
  // stored() does not.
  bool fail_reads = false;
  // Counts evaluated writes that were let through, before the inner store answers, so a write it
  // answers with false is counted too. Refused writes and repeats are not.
  int writes = 0;

  awaitable<void> upsert_alert(Alert a) override { return inner_->upsert_alert(std::move(a)); }
  awaitable<void> set_suppressed_by(Uuid id, std::optional<Uuid> by) override { return inner_->set_suppressed_by(id, by); }
  awaitable<void> acknowledge_alert(Uuid id, std::optional<std::string> by, std::optional<TimePoint> t) override {
    return inner_->acknowledge_alert(id, std::move(by), t);
  }
  awaitable<void> snooze_alert(Uuid id, std::optional<TimePoint> u, std::optional<std::string> by) override {
    return inner_->snooze_alert(id, u, std::move(by));
  }
  awaitable<std::optional<Alert>> find_recent_manual_close(Uuid d, std::string n, std::optional<std::string> r,
                                                           TimePoint s) override {
    return inner_->find_recent_manual_close(d, std::move(n), std::move(r), s);
  }
  awaitable<alerts::AlertPage> query_alerts(alerts::AlertQuery q) override { return inner_->query_alerts(std::move(q)); }
  awaitable<std::optional<Alert>> get_alert(Uuid id) override {
    // This is a coroutine, so the error comes out when the caller awaits the result, not when it
    // makes the call.
    if (fail_reads) throw Error("read refused");
    co_return co_await inner_->get_alert(id);
  }
  awaitable<std::uint64_t> purge_cleared_alerts(TimePoint b) override { return inner_->purge_cleared_alerts(b); }
  awaitable<void> delete_alert(Uuid id) override { return inner_->delete_alert(id); }
  awaitable<alerts::AlertComment> add_alert_comment(Uuid id, std::string a, std::string t,
                                                    std::vector<alerts::NewAttachment> f) override {
    return inner_->add_alert_comment(id, std::move(a), std::move(t), std::move(f));
  }
  awaitable<std::vector<alerts::AlertComment>> list_alert_comments(Uuid id) override {
    return inner_->list_alert_comments(id);
  }
  awaitable<std::optional<alerts::AlertAttachmentFile>> get_comment_attachment(Uuid id) override {
    return inner_->get_comment_attachment(id);
  }
  awaitable<alerts::ActiveAlertCounts> devices_with_active_alerts(std::vector<Uuid> ids) override {
    return inner_->devices_with_active_alerts(std::move(ids));
  }
  awaitable<std::uint64_t> delete_device_alerts(Uuid id) override { return inner_->delete_device_alerts(id); }
  awaitable<bool> write_evaluated_alert(Alert a) override {
    if (fail_writes) throw Error("write refused");
    ++writes;
    co_return co_await inner_->write_evaluated_alert(std::move(a));
  }
  // Neither refused nor counted: a repeat leaves `writes` unchanged.
  awaitable<bool> write_repeat(Alert a, std::uint32_t expected) override {
    return inner_->write_repeat(std::move(a), expected);
  }

 private:
  alerts::AlertStoreHandle inner_;
};

// Answers list() with whatever `rules` holds when the coroutine runs, so a test may set the rules
// after the context is built. The other calls do nothing.
class Rules final : public config_store::NotificationRuleStore {
 public:
  std::vector<config_store::NotificationRule> rules;
  db::awaitable<std::vector<config_store::NotificationRule>> list() override { co_return rules; }
  db::awaitable<std::optional<config_store::NotificationRule>> get(Uuid) override { co_return std::nullopt; }
  db::awaitable<void> save(config_store::NotificationRule) override { co_return; }
  db::awaitable<void> remove(Uuid) override { co_return; }
};

class Correlator final : public GroupAlertCorrelator {
 public:
  std::optional<Result> answer = Result::NotSuppressed;  // none: fails
  // Raised before the failure is thrown, so a failed correlation counts as asked.
  int asked = 0;
  awaitable<Result> correlate_activation(Alert) override {
    ++asked;
    if (!answer) throw Error("correlation down");
    co_return *answer;
  }
};

// Builds an observation whose clear condition is the exact opposite of its condition, so with
// default timing one true observation activates and one false observation clears. The row key
// stays unset and the device and name are fixed, so every observation belongs to kKey.
Observation observe(bool condition, std::string message = "m") {
  Observation o;
  o.device_id = kDev;
  o.device_ip = "10.0.0.1";
  o.name = "cpu";
  o.level = AlertLevel::Critical;
  o.message = std::move(message);
  o.condition = condition;
  o.clear_condition = !condition;
  return o;
}

// Must name the same device, condition and row key as observe() does: step() passes the key to the
// transition separately from the observation, and the transition uses it for the write cache and
// for giving keys back to the engine.
const AlertKey kKey{kDev, "cpu", std::nullopt};

// A migrated SQLite store, the engine state and a transition context recording what it sends.
class TransitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = "sqlite:" + (tmp_.path / "t.db").string();
    db::testing::run(io_, [&]() -> db::awaitable<void> {
      auto database = co_await db::connect(url_, db::testing::quiet());
      // The schema must be in place before the store built on this database is used.
      co_await migration::run_pending(database);
      sql_ = alerts::SqlAlertStore::create(database);
    });
    // The transition gets the wrapper and the tests keep sql_, so refused calls affect the code
    // under test and not the assertions.
    store_ = std::make_shared<FlakyStore>(sql_);
    c_.alerts = store_;
    c_.notification_rules = rules_;
    c_.correlator = correlator_;
    c_.write_cache = std::make_shared<AlertWriteCache>();
    c_.state = state_;
    c_.fan_out = [this](Notification n) -> awaitable<void> {
      sent_.push_back(std::move(n));
      co_return;
    };
  }

  // Evaluates at `s` seconds and applies the transition; answers the outcome's kind.
  Kind step(int s, Observation o, AlertTiming timing = {}) {
    // The engine changes its state here, before any store call; the transition can only give the
    // key or record back afterwards.
    auto outcome = state_->evaluate(std::move(o), timing, at(s));
    // Read before the outcome is moved into the transition. It is the engine's decision, so a step
    // whose write fails still answers Activated or Cleared.
    const auto kind = outcome.kind;
    db::testing::run(io_, [&]() -> db::awaitable<void> {
      co_await apply_alert_transition(c_, std::move(outcome), kKey, std::string("prof"), at(s));
    });
    return kind;
  }

  std::optional<Alert> stored(const Uuid& id) {
    return db::testing::run(io_, [&]() -> db::awaitable<std::optional<Alert>> { co_return co_await sql_->get_alert(id); });
  }

  std::vector<std::pair<NotificationTrigger, Uuid>> sent() const {
    std::vector<std::pair<NotificationTrigger, Uuid>> out;
    for (const auto& n : sent_) out.emplace_back(n.trigger, n.alert.id);
    return out;
  }

  // Members are destroyed in reverse order, so the io_context and the temporary directory outlast
  // the stores and the context that use them.
  boost::asio::io_context io_;
  db::testing::TempDir tmp_;
  std::string url_;
  alerts::AlertStoreHandle sql_;
  std::shared_ptr<FlakyStore> store_;
  std::shared_ptr<Rules> rules_ = std::make_shared<Rules>();
  std::shared_ptr<Correlator> correlator_ = std::make_shared<Correlator>();
  std::shared_ptr<AlertStateStore> state_ = std::make_shared<AlertStateStore>();
  TransitionContext c_;
  std::vector<Notification> sent_;
};

TEST_F(TransitionTest, ActivationClearAndTheRewriteInterval) {
  EXPECT_EQ(step(0, observe(false)), Kind::Nothing);
  EXPECT_EQ(store_->writes, 0) << "nothing: no store call";

  ASSERT_EQ(step(10, observe(true)), Kind::Activated);
  ASSERT_EQ(sent_.size(), 1u);
  const Uuid id = sent_[0].alert.id;
  EXPECT_EQ(sent_[0].trigger, NotificationTrigger::Activated);
  EXPECT_EQ(sent_[0].profile, "prof");
  EXPECT_EQ(sent_[0].now, at(10));
  EXPECT_EQ(correlator_->asked, 1);
  ASSERT_TRUE(stored(id).has_value());

  // Unchanged: nothing written before 60 s; at 60 s it is, and a change is written at once.
  const struct {
    int at;
    const char* message;
    int writes;
  } steps[] = {{20, "m", 1}, {69, "m", 1}, {70, "m", 2}, {71, "changed", 3}, {72, "changed", 3}};
  // The activation's write at 10 s is the first one counted. At 69 s that write is 59 s old and
  // nothing is written; at 70 s it is 60 s old and the record is rewritten. The new message at 71
  // s does not wait, and at 72 s the record is unchanged and 1 s old.
  for (const auto& s : steps) {
    EXPECT_EQ(step(s.at, observe(true, s.message)), Kind::StillActive);
    EXPECT_EQ(store_->writes, s.writes) << s.at;
  }
  EXPECT_EQ(stored(id)->message, "changed");
  // The evaluation at 72 s was not stored, so the stored time stays at the last write.
  EXPECT_EQ(stored(id)->last_seen, at(71));

  // The last write is only 9 s old here: the rewrite interval does not hold back a clear.
  ASSERT_EQ(step(80, observe(false, "gone")), Kind::Cleared);
  EXPECT_EQ(sent(), (std::vector<std::pair<NotificationTrigger, Uuid>>{{NotificationTrigger::Activated, id},
                                                                        {NotificationTrigger::Cleared, id}}));
  EXPECT_EQ(stored(id)->state, alerts::AlertState::Cleared);
  EXPECT_EQ(stored(id)->cleared_at, at(80));
}

TEST_F(TransitionTest, GroupSuppressionHoldsActivationAndItsClear) {
  const struct {
    std::optional<GroupAlertCorrelator::Result> answer;
    bool suppressed_in_store;
    bool activation_sent, clear_sent;
  } cases[] = {
      {GroupAlertCorrelator::Result::Suppressed, true, false, false},
      {std::nullopt, false, true, true},  // correlation fails: notify anyway
  };
  for (const auto& c : cases) {
    sent_.clear();
    correlator_->answer = c.answer;
    ASSERT_EQ(step(0, observe(true)), Kind::Activated);
    // Taken from the engine because a suppressed activation sends nothing to read the id from.
    const Uuid id = state_->snapshot().at(0).id;
    if (c.suppressed_in_store) {
      db::testing::run(io_, [&]() -> db::awaitable<void> { co_await sql_->set_suppressed_by(id, kDev); });
    }
    ASSERT_EQ(step(1, observe(false)), Kind::Cleared);
    std::vector<NotificationTrigger> expected;
    if (c.activation_sent) expected.push_back(NotificationTrigger::Activated);
    if (c.clear_sent) expected.push_back(NotificationTrigger::Cleared);
    std::vector<NotificationTrigger> got;
    for (const auto& n : sent_) got.push_back(n.trigger);
    EXPECT_EQ(got, expected);
  }
  // A clear whose stored record cannot be read is announced.
  correlator_->answer = GroupAlertCorrelator::Result::NotSuppressed;
  sent_.clear();
  step(10, observe(true));
  // Set only after the activation has gone through, so the refused read falls in the clear.
  store_->fail_reads = true;
  step(11, observe(false));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].trigger, NotificationTrigger::Cleared);
}

TEST_F(TransitionTest, FlappingWritesButAnnouncesNothing) {
  AlertTiming flap;
  flap.flap_window = seconds(300);
  flap.flap_threshold = 1;
  EXPECT_EQ(step(0, observe(false), flap), Kind::Nothing);
  // With a threshold of 1, the change from false to true inside the 300 s window is enough to mark
  // the alert as flapping from its first record.
  ASSERT_EQ(step(1, observe(true), flap), Kind::Activated);  // one change: flapping
  ASSERT_EQ(state_->snapshot().size(), 1u);
  const auto id = state_->snapshot()[0].id;
  ASSERT_TRUE(stored(id).has_value());
  EXPECT_TRUE(stored(id)->flapping);
  // A flapping activation is not going to be announced, so the correlator is not asked about it.
  EXPECT_EQ(correlator_->asked, 0);
  EXPECT_EQ(step(2, observe(false), flap), Kind::Cleared);
  EXPECT_EQ(stored(id)->state, alerts::AlertState::Cleared);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(TransitionTest, ReopenLinkInsideTheWindowOnly) {
  const struct {
    int closed_before;
    bool linked;
  } cases[] = {{599, true}, {600, true}, {601, false}};
  // The second activation comes at 1000 s, so the window starts at 400 s. Closes at 401 s and at
  // exactly 400 s are linked; one at 399 s is not.
  for (const auto& c : cases) {
    state_ = std::make_shared<AlertStateStore>();
    // The context holds its own pointer; without this line the transition would go on working with
    // the previous case's state.
    c_.state = state_;
    ASSERT_EQ(step(0, observe(true)), Kind::Activated);
    const Uuid first = state_->snapshot().at(0).id;
    auto closed = *stored(first);
    // Imitates an operator's close directly in the store: closed_by marks it as a manual close,
    // and cleared_at is the time compared with the window.
    closed.state = alerts::AlertState::Cleared;
    closed.closed_by = "alice";
    closed.cleared_at = at(1000 - c.closed_before);
    db::testing::run(io_, [&]() -> db::awaitable<void> {
      co_await sql_->upsert_alert(closed);
      // Later alerts of the same key are gone: this case's close is the newest.
    });
    // The engine was not told of the close and still holds the first alert; without this the next
    // true observation would be StillActive rather than a new activation.
    state_->forget(kKey);
    ASSERT_EQ(step(1000, observe(true)), Kind::Activated);
    const auto second = stored(sent_.back().alert.id);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->reopened_from_alert_id.has_value(), c.linked) << c.closed_before;
    if (c.linked) {
      EXPECT_EQ(second->reopened_from_alert_id, first);
      EXPECT_EQ(sent_.back().alert.reopened_from_alert_id, first) << "announced with its link";
    }
    // Removes this case's closes from the next search. Otherwise the 601 case would find the close
    // left at 400 s by the case before it and be linked.
    db::testing::run(io_, [&]() -> db::awaitable<void> { co_await sql_->delete_device_alerts(kDev); });
  }
}

TEST_F(TransitionTest, FailedWritesGiveTheKeyBackForAnotherTry) {
  // A failed activation write: nothing announced, the key starts over and the next true
  // observation activates and announces a new alert.
  store_->fail_writes = true;
  ASSERT_EQ(step(0, observe(true)), Kind::Activated);
  EXPECT_TRUE(sent_.empty());
  // The failed write made the transition forget the key, which is why the next true observation
  // activates again instead of counting as still active.
  EXPECT_TRUE(state_->snapshot().empty());
  store_->fail_writes = false;
  ASSERT_EQ(step(1, observe(true)), Kind::Activated);
  ASSERT_EQ(sent_.size(), 1u);
  const auto id = sent_[0].alert.id;
  EXPECT_TRUE(stored(id).has_value());

  // A failed clear write: the engine holds the alert again, the next clear writes it.
  store_->fail_writes = true;
  ASSERT_EQ(step(2, observe(false)), Kind::Cleared);
  EXPECT_EQ(stored(id)->state, alerts::AlertState::Active);
  // The record was reinstated, so the next false observation has an alert to clear.
  ASSERT_EQ(state_->snapshot().size(), 1u);
  store_->fail_writes = false;
  ASSERT_EQ(step(3, observe(false)), Kind::Cleared);
  EXPECT_EQ(stored(id)->state, alerts::AlertState::Cleared);
  EXPECT_EQ(sent_.back().trigger, NotificationTrigger::Cleared);
  // The same alert is cleared, not a new one made by the retry.
  EXPECT_EQ(sent_.back().alert.id, id);
}

TEST_F(TransitionTest, AnOperatorCloseIsNeverUndoneByALateEvaluation) {
  ASSERT_EQ(step(0, observe(true)), Kind::Activated);
  const auto id = sent_.at(0).alert.id;
  auto closed = *stored(id);
  closed.state = alerts::AlertState::Cleared;
  closed.closed_by = "alice";
  closed.cleared_at = at(5);
  db::testing::run(io_, [&]() -> db::awaitable<void> { co_await sql_->upsert_alert(closed); });
  // The engine still holds the key (the close raced with this job): its clear changes nothing.
  ASSERT_EQ(step(100, observe(false, "late")), Kind::Cleared);
  EXPECT_EQ(stored(id)->closed_by, "alice");
  // The late clear carried the message "late"; the stored "m" shows that no part of it was written
  // over the close.
  EXPECT_EQ(stored(id)->message, "m");
  EXPECT_EQ(sent_.size(), 1u) << "no clear announced for an operator-closed alert";
}

// First repeat due 60 s after the alert was first seen, later ones 60 s apart, at most 10: limits
// the tests here do not reach.
config_store::NotificationRule repeating_rule(std::vector<config_store::EscalationLevel> levels, bool enabled = true) {
  config_store::NotificationRule r;
  r.enabled = enabled;
  r.repeat_after_seconds = 60;
  r.repeat_interval_seconds = 60;
  r.max_repeats = 10;
  r.escalation_levels = std::move(levels);
  return r;
}

config_store::EscalationLevel level(std::uint32_t after, std::optional<std::string> reason) {
  config_store::EscalationLevel l;
  l.after_repeats = after;
  l.reason = std::move(reason);
  return l;
}

TEST(Escalation, TakesTheGreatestReachedLevelOverEveryRule) {
  const std::vector<config_store::NotificationRule> rules = {
      repeating_rule({level(2, "a2"), level(5, "a5")}),
      repeating_rule({level(5, "b5")}, false),  // disabled rules count too
  };
  const struct {
    std::uint32_t count;
    std::uint32_t level;
    std::optional<std::string> reason;
  } cases[] = {{1, 0, std::nullopt}, {2, 2, "a2"}, {4, 2, "a2"}, {5, 5, "b5"}, {6, 5, "b5"}};
  // At 4 only "a2" is reached. At 5 both rules have a level 5 and the later rule wins, so "b5" is
  // taken although its rule is disabled; 6 stays there because no level is higher.
  for (const auto& c : cases) {
    const auto [lvl, reason] = escalation_for(rules, c.count);
    EXPECT_EQ(lvl, c.level) << c.count;
    EXPECT_EQ(reason, c.reason) << c.count;
  }
  // The level is reached but has no reason, so none is reported.
  EXPECT_EQ(escalation_for({repeating_rule({level(1, std::nullopt)})}, 3).second, std::nullopt);
}

TEST_F(TransitionTest, RepeatsFollowTheFirstDueRuleAndWinOnce) {
  rules_->rules = {repeating_rule({level(1, "boss")})};
  ASSERT_EQ(step(0, observe(true)), Kind::Activated);
  const auto id = sent_.at(0).alert.id;
  // Rewrites happen every 60 s; the repeat is due 60 s after first_seen, then every 60 s.
  step(30, observe(true));   // within the interval: nothing written, no check
  step(60, observe(true));   // rewritten and due: repeat 1
  step(90, observe(true));   // not rewritten
  step(120, observe(true));  // rewritten and due: repeat 2
  std::vector<NotificationTrigger> got;
  for (const auto& n : sent_) got.push_back(n.trigger);
  EXPECT_EQ(got, (std::vector<NotificationTrigger>{NotificationTrigger::Activated, NotificationTrigger::Repeated,
                                                   NotificationTrigger::Repeated}));
  const auto s = stored(id);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->repeat_count, 2u);
  // Both repeats coincide with a rewrite, at 60 s and 120 s; the evaluations at 30 s and 90 s stop
  // before the rules are looked at.
  EXPECT_EQ(s->repeated_at, at(120));
  EXPECT_EQ(s->escalation_level, 1u);
  EXPECT_EQ(s->escalation_reason, "boss");
  EXPECT_EQ(sent_.back().alert.repeat_count, 2u) << "the stored record with its new repeat fields";

  // Two jobs of the device at once, both due: one repeat is sent.
  sent_.clear();
  // Both outcomes are taken before either is applied. The messages differ from the stored one and
  // from each other, so neither job is skipped as recently written and both reach the repeat
  // check, 80 s after the last repeat.
  auto a = state_->evaluate(observe(true, "x"), {}, at(200));
  auto b = state_->evaluate(observe(true, "y"), {}, at(200));
  db::testing::run(io_, [&]() -> db::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The spawned transition refers to c_, which belongs to the fixture and so outlives this
    // lambda.
    boost::asio::co_spawn(ex, apply_alert_transition(c_, std::move(a), kKey, std::nullopt, at(200)),
                          boost::asio::detached);
    co_await apply_alert_transition(c_, std::move(b), kKey, std::nullopt, at(200));
  });
  EXPECT_EQ(sent_.size(), 1u);
  // The count goes from 2 to 3, not 4: the job that loses neither counts nor announces a repeat.
  EXPECT_EQ(stored(id)->repeat_count, 3u);
}

}  // namespace transition_test
}  // namespace corvantis::alerting
