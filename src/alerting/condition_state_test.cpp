/*
 * Exercises the state store through its public calls, with times passed in by hand so that no test
 * waits for a real delay. The helpers build observations and timings from short codes and whole
 * seconds; each test feeds them to a store of its own and checks the outcomes and the records left
 * behind. Covered are the delays, which fields a record keeps, flap detection, key identity with
 * restoring and forgetting, reinstating, and evaluation from several threads.
 */
#include "alerting/condition_state.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/uuid/string_generator.hpp>

namespace corvantis::alerting {
namespace condition_state_test {

using Kind = EvaluationOutcome::Kind;
using std::chrono::seconds;

const Uuid kDev = boost::uuids::string_generator()(std::string("aaaaaaaa-0000-4000-8000-000000000001"));
const Uuid kOther = boost::uuids::string_generator()(std::string("bbbbbbbb-0000-4000-8000-000000000002"));
// A fixed base makes the steps plain second offsets and the results independent of the clock.
const TimePoint kT0 = TimePoint(seconds(1'800'000'000));
TimePoint at(int s) { return kT0 + seconds(s); }

// 'T': condition, 'C': clear condition, 'B': both, '-': neither.
Observation observe(char what, std::string message = "m", std::optional<std::string> row_key = std::nullopt,
                    Uuid device = kDev) {
  // Only 'C' carries a clear reason; 'B' sets both flags but leaves the reason empty. Name, level,
  // address and facts are the same for each call, so two observations share a key exactly when
  // their device and row key match.
  Observation o;
  o.device_id = device;
  o.device_ip = "10.0.0.1";
  o.name = "rule";
  o.row_key = std::move(row_key);
  o.level = AlertLevel::Warning;
  o.message = std::move(message);
  o.facts = json::Value(1);
  o.condition = what == 'T' || what == 'B';
  o.clear_condition = what == 'C' || what == 'B';
  if (what == 'C') o.auto_clear_reason = AutoClearReason::RowMissing;
  return o;
}

// With the default window and threshold of 0, flap detection is off, so tests that leave them out
// see only the delays.
AlertTiming timing(int activate, int clear, int window = 0, std::uint32_t threshold = 0) {
  AlertTiming t;
  t.activate_after = seconds(activate);
  t.clear_after = clear == 0 ? Duration::zero() : Duration(seconds(clear));
  t.flap_window = seconds(window);
  t.flap_threshold = threshold;
  return t;
}

struct Step {
  int at;
  char what;
  Kind expected;
};

TEST(AlertStateStore, DelaysActivateAndClearWhenTheElapsedTimeReachesThem) {
  // In the clear-wait case the delay is 120 s: the clear at 10 starts a wait, the true observation
  // at 70 cancels it, and the clear at 80 starts another. At 199 only 119 s have passed, so the
  // alert stays active; at 200 the full 120 s are reached and it clears.
  const struct {
    const char* what;
    AlertTiming timing;
    std::vector<Step> steps;
  } cases[] = {
      {"no delay activates at once, clears at once", timing(0, 0), {{0, 'T', Kind::Activated}, {1, 'C', Kind::Cleared}}},
      {"activation waits for its delay (equal counts)",
       timing(60, 0),
       {{0, 'T', Kind::Nothing}, {30, 'T', Kind::Nothing}, {60, 'T', Kind::Activated}}},
      {"a false observation restarts the wait",
       timing(60, 0),
       {{0, 'T', Kind::Nothing}, {30, 'C', Kind::Nothing}, {31, 'T', Kind::Nothing}, {60, 'T', Kind::Nothing},
        {91, 'T', Kind::Activated}}},
      {"nothing definite also drops the pending start",
       timing(60, 0),
       {{0, 'T', Kind::Nothing}, {10, '-', Kind::Nothing}, {60, 'T', Kind::Nothing}, {120, 'T', Kind::Activated}}},
      {"clear waits for its delay, a non-clear observation restarts it",
       timing(0, 120),
       {{0, 'T', Kind::Activated}, {10, 'C', Kind::StillActive}, {70, 'T', Kind::StillActive},
        {80, 'C', Kind::StillActive}, {199, 'C', Kind::StillActive}, {200, 'C', Kind::Cleared}}},
      {"nothing definite keeps an active alert and restarts the clear wait",
       timing(0, 60),
       {{0, 'T', Kind::Activated}, {1, 'C', Kind::StillActive}, {30, '-', Kind::StillActive},
        {61, 'C', Kind::StillActive}, {121, 'C', Kind::Cleared}}},
      {"both conditions proceed towards clearing", timing(0, 0), {{0, 'T', Kind::Activated}, {5, 'B', Kind::Cleared}}},
      {"after a clear the key starts over", timing(0, 0),
       {{0, 'T', Kind::Activated}, {1, 'C', Kind::Cleared}, {2, 'C', Kind::Nothing}, {3, 'T', Kind::Activated}}},
  };
  for (const auto& c : cases) {
    // A new store for each case keeps pending timers and active alerts from leaking into the next
    // one, since the cases all use the same key.
    AlertStateStore store;
    for (const auto& s : c.steps) {
      const auto out = store.evaluate(observe(s.what), c.timing, at(s.at));
      EXPECT_EQ(out.kind, s.expected) << c.what << " at " << s.at;
      // Callers may rely on a record being there for every kind but Nothing.
      EXPECT_EQ(out.alert.has_value(), s.expected != Kind::Nothing) << c.what;
    }
  }
}

TEST(AlertStateStore, RecordsKeepTheirOriginAndClearsCarryTheirReason) {
  AlertStateStore store;
  auto first = observe('T', "first");
  first.facts = json::parse(R"({"a":1})").value();
  const auto activated = store.evaluate(first, timing(0, 0), at(0));
  ASSERT_EQ(activated.kind, Kind::Activated);
  const Alert& a = *activated.alert;
  EXPECT_EQ(a.state, alerts::AlertState::Active);
  EXPECT_EQ(a.first_seen, at(0));
  EXPECT_EQ(a.last_seen, at(0));
  EXPECT_EQ(a.level, AlertLevel::Warning);
  EXPECT_EQ(a.device_ip, "10.0.0.1");
  EXPECT_FALSE(a.cleared_at || a.reopened_from_alert_id || a.suppression_reason);

  auto later = observe('T', "second");
  // The level and facts differ from the first observation on purpose, so the checks below would
  // notice if an update overwrote what the activation stored.
  later.level = AlertLevel::Critical;
  later.facts = json::Value(2);
  const auto still = store.evaluate(later, timing(0, 0), at(5));
  ASSERT_EQ(still.kind, Kind::StillActive);
  EXPECT_EQ(still.alert->id, a.id);
  EXPECT_EQ(still.alert->message, "second");
  EXPECT_EQ(still.alert->last_seen, at(5));
  EXPECT_EQ(still.alert->level, AlertLevel::Warning) << "level of the activation";
  EXPECT_EQ(still.alert->facts, a.facts) << "facts of the activation";
  EXPECT_EQ(still.alert->first_seen, at(0));

  // The clear delay is zero, so this single observation ends the alert, and the outcome holds the
  // only remaining copy from the store's side: the snapshot below is already empty.
  const auto cleared = store.evaluate(observe('C', "gone"), timing(0, 0), at(9));
  ASSERT_EQ(cleared.kind, Kind::Cleared);
  EXPECT_EQ(cleared.alert->id, a.id);
  EXPECT_EQ(cleared.alert->state, alerts::AlertState::Cleared);
  EXPECT_EQ(cleared.alert->cleared_at, at(9));
  EXPECT_EQ(cleared.alert->auto_clear_reason, AutoClearReason::RowMissing);
  EXPECT_TRUE(store.snapshot().empty());
  EXPECT_EQ(store.size(), 1u) << "the entry stays, idle";

  const auto again = store.evaluate(observe('T'), timing(0, 0), at(10));
  ASSERT_EQ(again.kind, Kind::Activated);
  // A new activation of the same key is a new alert with its own id, even though the idle entry
  // was reused.
  EXPECT_NE(again.alert->id, a.id);
}

TEST(AlertStateStore, FlappingCountsChangesInsideTheWindow) {
  // Window 300 s, threshold 3. Observations T C T C: changes at 10, 20, 30.
  AlertStateStore store;
  // The 600 s clear delay keeps the alert active through all steps, so every outcome carries a
  // record whose flapping flag can be checked. The longest clear run here, from 30 to 311, lasts
  // only 281 s.
  const auto t = timing(0, 600, 300, 3);
  const struct {
    int at;
    char what;
    bool flapping;
  } steps[] = {
      {0, 'T', false},    // first definite observation: no change
      {5, 'T', false},    // same observation: no change
      {10, 'C', false},   // change 1
      {20, 'T', false},   // change 2
      {30, 'C', true},    // change 3: flapping at once
      {310, 'C', true},   // change 1 is exactly 300 s old: stays
      {311, 'C', false},  // now strictly older: dropped, two left
  };
  for (const auto& s : steps) {
    const auto out = store.evaluate(observe(s.what), t, at(s.at));
    ASSERT_TRUE(out.alert.has_value()) << s.at;
    EXPECT_EQ(out.alert->flapping, s.flapping) << s.at;
    if (s.flapping) {
      EXPECT_EQ(out.alert->suppression_reason, std::string(kFlapText));
    } else {
      EXPECT_FALSE(out.alert->suppression_reason.has_value()) << s.at;
    }
  }
  // Switching detection off forgets the recorded changes at once.
  auto out = store.evaluate(observe('T'), timing(0, 600, 0, 3), at(312));
  EXPECT_FALSE(out.alert->flapping);
  // The previous call still noted the condition as true while clearing the list, so this false
  // observation is one new change. One is below the threshold of 3; had the old changes survived,
  // the alert would be flapping.
  out = store.evaluate(observe('C'), t, at(313));
  EXPECT_FALSE(out.alert->flapping) << "one change recorded after the reset";

  // A flapping activation carries the flag too.
  AlertStateStore fresh;
  // The 1000 s delay keeps the key inactive while changes pile up: false at 1 is the first and
  // true at 2 the second. That meets the threshold of 2, and the last call's zero delay activates
  // in the same step, showing that changes are counted without an active alert.
  const auto pending = timing(1000, 0, 300, 2);
  fresh.evaluate(observe('T'), pending, at(0));
  fresh.evaluate(observe('C'), pending, at(1));
  const auto activated = fresh.evaluate(observe('T'), timing(0, 0, 300, 2), at(2));
  ASSERT_EQ(activated.kind, Kind::Activated);
  EXPECT_TRUE(activated.alert->flapping);
}

TEST(AlertStateStore, KeysRestoreForgetAndDeviceQueries) {
  AlertStateStore store;
  const auto t = timing(0, 0);
  const auto none = store.evaluate(observe('T', "m", std::nullopt), t, at(0));
  const auto empty = store.evaluate(observe('T', "m", std::string()), t, at(0));
  ASSERT_EQ(none.kind, Kind::Activated);
  ASSERT_EQ(empty.kind, Kind::Activated) << "an empty row key is another key";
  EXPECT_NE(none.alert->id, empty.alert->id);
  store.evaluate(observe('T', "m", std::string("eth0"), kOther), t, at(0));
  store.evaluate(observe('C', "m", std::string("idle")), t, at(0));  // idle entry: listed nowhere

  // The three are the row-less and the empty-key alerts of kDev and the eth0 alert of kOther; the
  // idle entry has no record to copy.
  EXPECT_EQ(store.snapshot().size(), 3u);
  EXPECT_EQ(store.active_for_device(kDev).size(), 2u);
  EXPECT_EQ(store.active_for_rule(kDev, "rule").size(), 2u);
  EXPECT_TRUE(store.active_for_rule(kDev, "other").empty());
  // Vanished rows: the row-less alert always, the empty row key only when that row is gone.
  const std::vector<std::string> present_empty{""}, present_other{"eth9"};
  ASSERT_EQ(store.vanished_rows(kDev, "rule", present_empty).size(), 1u);
  EXPECT_FALSE(store.vanished_rows(kDev, "rule", present_empty).front().row_key.has_value());
  EXPECT_EQ(store.vanished_rows(kDev, "rule", present_other).size(), 2u);
  EXPECT_TRUE(store.vanished_rows(kDev, "other", present_other).empty());

  // Restore: a cleared alert changes nothing; an active one replaces the pending entry.
  Alert restored = *none.alert;
  restored.row_key = "pending";
  restored.name = "rule";
  // The 60 s delay leaves this entry waiting without an active alert, which gives the restore
  // below something to replace.
  store.evaluate(observe('T', "m", std::string("pending")), timing(60, 0), at(0));
  restored.state = alerts::AlertState::Cleared;
  store.restore(restored);
  EXPECT_EQ(store.active_for_device(kDev).size(), 2u);
  restored.state = alerts::AlertState::Active;
  store.restore(restored);
  EXPECT_EQ(store.active_for_device(kDev).size(), 3u);
  // With zero delays a lost restore would show up as Activated with a new id; StillActive with the
  // restored id proves that the record was taken over.
  const auto still = store.evaluate(observe('T', "m", std::string("pending")), t, at(1));
  EXPECT_EQ(still.kind, Kind::StillActive);
  EXPECT_EQ(still.alert->id, restored.id);

  // Forgetting only while the key's active record is that alert.
  const AlertKey none_key{kDev, "rule", std::nullopt};
  // The id belongs to the alert of another key, so the entry has to stay; the matching id on the
  // next line then removes it.
  EXPECT_FALSE(store.forget_if_active(none_key, empty.alert->id));
  EXPECT_TRUE(store.forget_if_active(none_key, none.alert->id));
  EXPECT_EQ(store.evaluate(observe('T'), t, at(2)).kind, Kind::Activated) << "starts from scratch";
  store.forget(AlertKey{kDev, "nothing", std::nullopt});  // no entry: nothing happens

  store.forget_device(kDev);
  EXPECT_TRUE(store.active_for_device(kDev).empty());
  // Only the eth0 alert of the other device is left, so forgetting one device leaves the others
  // alone, and the idle entry of kDev went as well.
  EXPECT_EQ(store.snapshot().size(), 1u);
  EXPECT_EQ(store.size(), 1u);
}

TEST(AlertStateStore, ReinstateGivesAFailedClearItsRecordBack) {
  AlertStateStore store;
  const auto t = timing(0, 0);
  const auto activated = store.evaluate(observe('T'), t, at(0));
  const auto cleared = store.evaluate(observe('C'), t, at(1));
  ASSERT_EQ(cleared.kind, Kind::Cleared);
  // Stands for a caller whose write of the cleared record failed and who hands it back, still
  // marked as cleared. The store has to turn it into an active record again, under the same id.
  store.reinstate(*cleared.alert);
  const auto active = store.snapshot();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].id, activated.alert->id);
  EXPECT_EQ(active[0].state, alerts::AlertState::Active);
  EXPECT_FALSE(active[0].cleared_at.has_value());
  const auto retried = store.evaluate(observe('C'), t, at(2));
  EXPECT_EQ(retried.kind, Kind::Cleared);
  EXPECT_EQ(retried.alert->id, activated.alert->id);

  // A key that activated again meanwhile keeps its new alert.
  const auto renewed = store.evaluate(observe('T'), t, at(3));
  // The older record is offered while the alert activated at 3 is active, so it has to be ignored.
  store.reinstate(*cleared.alert);
  EXPECT_EQ(store.snapshot().at(0).id, renewed.alert->id);
}

TEST(AlertStateStore, ConcurrentEvaluationsOfOneKeyActivateOnce) {
  AlertStateStore store;
  std::atomic<int> activations{0};
  std::vector<std::thread> threads;
  // Four threads make 500 evaluations each, 2000 in all, of one key with no delay. The store holds
  // its lock from finding the entry to storing the alert, so one call activates and the other 1999
  // find the alert active. The threads' times interleave out of order, which does not matter with
  // zero delays and flap detection off.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 500; ++k) {
        if (store.evaluate(observe('T'), timing(0, 0), at(k)).kind == Kind::Activated) ++activations;
        store.snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(activations.load(), 1);
}

}  // namespace condition_state_test
}  // namespace corvantis::alerting
