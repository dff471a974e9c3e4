// Payload readers' texts and the writers' stored form.
#include <gtest/gtest.h>

#include "queue/payloads.hpp"

namespace corvantis::queue {
namespace {

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

template <class T>
std::string error_of(std::string_view text) {
  auto r = read_payload<T>(parse(text));
  return r ? std::string("<read>") : r.error();
}

constexpr const char* kDev = "0b7e2b8e-6f7e-4d1a-9a55-0d0f3a3c1e01";

TEST(PayloadReaders, RefuseWithExactTexts) {
  struct Case {
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {error_of<SnmpPollPayload>(R"({"ip":"10.0.0.1"})"), "missing field `recurring`"},
      {error_of<DiscoveryPayload>("[]"), "invalid length 0, expected struct DiscoveryPayload with 1 element"},
      {error_of<DiscoveryPayload>(R"(["a","b"])"), "invalid length 2, expected fewer elements in array"},
      {error_of<SnmpPollPayload>("7"), "invalid type: integer `7`, expected struct SnmpPollPayload"},
      {error_of<SnmpPollPayload>(R"({"ip":"a","recurring":"yes"})"),
       "invalid type: string \"yes\", expected a boolean"},
      {error_of<MetricPollPayload>(std::string(R"({"device_id":")") + kDev + R"(","generation":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {error_of<MetricPollPayload>(std::string(R"({"device_id":")") + kDev + R"(","generation":1.0})"),
       "invalid type: floating point `1.0`, expected u64"},
      {error_of<AlertEvalPayload>(R"({"device_id":42})"), "invalid type: integer `42`, expected a formatted UUID string"},
      {error_of<OperatorActionPayload>(std::string(R"({"device_id":")") + kDev +
                                       R"(","action":"reboot","username":"a"})"),
       "unknown variant `reboot`, expected one of `test`, `poll_now`, `rediscover`, `backup`"},
      {error_of<OperatorActionPayload>(std::string(R"({"device_id":")") + kDev +
                                       R"(","action":{},"username":"a"})"),
       "invalid value: map, expected map with a single key"},
      {error_of<DedupPayload>(R"({"ip":"a","facts":{"ip":"a"},"snmp_credentials":{"port":70000}})"),
       "invalid value: integer `70000`, expected u16"},
      {error_of<DedupPayload>(R"({"ip":"a","facts":3})"), "invalid type: integer `3`, expected struct DeviceFacts"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_TRUE(error_of<AlertEvalPayload>(R"({"device_id":"nope"})").starts_with("UUID parsing failed: "));
}

TEST(PayloadReaders, AcceptTheirForms) {
  auto one = read_payload<DiscoveryPayload>(parse(R"(["10.0.0.9"])"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->ip, "10.0.0.9");

  // Upper-case and braced identifiers read as the same id; generation spans u64.
  auto up = read_payload<MetricPollPayload>(
      parse(R"({"device_id":"{0B7E2B8E-6F7E-4D1A-9A55-0D0F3A3C1E01}","generation":18446744073709551615,"x":1})"));
  ASSERT_TRUE(up) << up.error();
  auto low = read_payload<MetricPollPayload>(parse(std::string(R"({"generation":0,"device_id":")") + kDev + "\"}"));
  ASSERT_TRUE(low);
  EXPECT_EQ(up->device_id, low->device_id);
  EXPECT_EQ(up->generation, UINT64_MAX);

  // Absent and null optional members read alike; empty credentials take their defaults.
  auto absent = read_payload<DedupPayload>(parse(R"({"ip":"a","facts":{"ip":"a","more":1}})"));
  auto nulls = read_payload<DedupPayload>(parse(R"({"ip":"a","facts":{"ip":"a"},"extra":null,"snmp_credentials":null})"));
  ASSERT_TRUE(absent && nulls);
  EXPECT_FALSE(absent->extra || absent->snmp_credentials || nulls->extra || nulls->snmp_credentials);
  auto creds = read_payload<DedupPayload>(parse(R"({"ip":"a","facts":{"ip":"a"},"snmp_credentials":{}})"));
  ASSERT_TRUE(creds) << creds.error();
  EXPECT_EQ(creds->snmp_credentials->port, 161);

  // The action may also be a one-member map with a null value.
  auto act = read_payload<OperatorActionPayload>(
      parse(std::string(R"({"device_id":")") + kDev + R"(","action":{"poll_now":null},"username":"u"})"));
  ASSERT_TRUE(act) << act.error();
  EXPECT_EQ(act->action, OperatorAction::PollNow);
}

TEST(PayloadWriters, SortKeysAndBuildDedupeKeys) {
  auto id = *json::from_value<Uuid>(json::Value(kDev));
  EXPECT_EQ(json::write(write_payload(MetricPollPayload{id, 7})),
            std::string(R"({"device_id":")") + kDev + R"(","generation":7})");
  NotificationDispatchPayload n{id, id, parse(R"({"z":1,"a":{"y":2,"b":3}})"), NotificationTrigger::Cleared};
  EXPECT_EQ(json::write(write_payload(n)), std::string(R"({"alert":{"a":{"b":3,"y":2},"z":1},"alert_id":")") + kDev +
                                               R"(","channel_id":")" + kDev + R"(","trigger":"cleared"})");
  EXPECT_EQ(notification_dedupe_key(n), std::string("notify:") + kDev + ":" + kDev + ":cleared");
  EXPECT_EQ(profile_apply_dedupe_key({id, "cisco", "3"}), std::string(kDev) + ":cisco:3");

  // Round trip of every optional member.
  DedupPayload d{"10.0.0.1", {"10.0.0.1"}, std::map<std::string, json::Value>{{"sysName", parse(R"({"Err":"t"})")}},
                 std::nullopt};
  auto back = read_payload<DedupPayload>(write_payload(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->extra, d.extra);
}

TEST(PayloadManualFlag, OnlyTheLiteralTrueCounts) {
  EXPECT_TRUE(is_manual(parse(R"({"manual":true})")));
  for (auto text : {R"({"manual":"true"})", R"({"manual":1})", R"({"manual":false})", "{}", "[true]"})
    EXPECT_FALSE(is_manual(parse(text))) << text;
}

}  // namespace
}  // namespace corvantis::queue
