/*
 * Exercises the table code through a scripted client that answers walks from a map, and checks row
 * assembly, row ordering and value conversion. The walk tests run the coroutine on a local
 * io_context and then compare both the rows and the list of roots the client was asked for. The
 * ordering and conversion tests call the plain functions directly. walk_column_indexes is not
 * overridden, so the column tests go through the base class, which reaches the scripted walk.
 */
#include "snmp/table.hpp"

// Under the sanitizers g++ 12 misreads the variant temporaries of the tables below as uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include "snmp/test_support.hpp"

namespace corvantis::snmp {
namespace table_test {

using Varbinds = std::vector<std::pair<std::string, SnmpValue>>;

// Answers walks from a table of subtrees; a root listed in `failing` fails with its text.
class ScriptedClient : public SnmpClient {
 public:
  // A root that is not listed here yields an empty subtree, because operator[] inserts one.
  std::map<std::string, Varbinds> walks;
  std::map<std::string, std::string> failing;
  // Filled before the failure check in walk, so a failing root is recorded too.
  std::vector<std::string> walked;

  boost::asio::awaitable<SnmpValue> get(SnmpTarget, std::string) override { co_return SnmpValue{}; }
  boost::asio::awaitable<Varbinds> walk(SnmpTarget, std::string root) override {
    walked.emplace_back(root);
    if (auto it = failing.find(std::string(root)); it != failing.end()) throw SnmpError(it->second);
    co_return walks[std::string(root)];
  }
  boost::asio::awaitable<std::vector<SnmpOutcome>> get_many(SnmpTarget, std::vector<std::string>) override {
    co_return std::vector<SnmpOutcome>{};
  }
};

MetricValue text(const char* s) { return {std::string(s)}; }
MetricValue integer(std::int64_t v) { return {v}; }

TEST(WalkSnmpTable, ColumnsWalkedInNameOrderAndAssembled) {
  boost::asio::io_context io;
  ScriptedClient client;
  const std::string entry = "1.3.6.1.2.1.2.2.1";
  // Besides two good instances, the data holds an OID without an index, one from column 20 that
  // shares the text prefix but not the dot, and a second value for index 5.
  client.walks[entry + ".2"] = {{entry + ".2.5", SnmpValue::Text{"eth0"}},
                                {entry + ".2.10", SnmpValue::Text{"eth1"}},
                                {entry + ".2", SnmpValue::Text{"no index"}},
                                {"1.3.6.1.2.1.2.2.1.20.1", SnmpValue::Text{"outside"}},
                                {entry + ".2.5", SnmpValue::Text{"eth0 again"}}};
  client.walks[entry + ".8"] = {{entry + ".8.5", SnmpValue::Integer{1}}};
  // The names are passed out of order; the map sorts ifDescr before ifOperStatus, so root .2 is
  // walked before .8.
  auto rows = testing::run(io, walk_snmp_table(client, SnmpTarget{}, entry, {{"ifOperStatus", "8"}, {"ifDescr", "2"}}));
  EXPECT_EQ(client.walked, (std::vector<std::string>{entry + ".2", entry + ".8"}));
  ASSERT_EQ(rows.size(), 2u);
  // Both indexes are plain numbers, so 5 comes before 10, where byte order would put 10 first.
  EXPECT_EQ(rows[0].index, "5");
  EXPECT_EQ(rows[0].fields, (std::map<std::string, MetricValue>{{"ifDescr", text("eth0 again")}, {"ifOperStatus", integer(1)}}));
  EXPECT_EQ(rows[1].index, "10");
  // Instance 10 has no varbind in column 8, so its row lacks ifOperStatus instead of holding a
  // placeholder.
  EXPECT_EQ(rows[1].fields, (std::map<std::string, MetricValue>{{"ifDescr", text("eth1")}}));

  // Every column: field names are the sub-identifiers, indexes may have several arcs.
  client.walks[entry] = {{entry + ".8.5", SnmpValue::Integer{2}},
                         {entry + ".4.10.0.0.1", SnmpValue::Gauge{1500}},
                         {entry + ".9", SnmpValue::Integer{0}},
                         {entry + ".9.", SnmpValue::Integer{0}}};
  rows = testing::run(io, walk_snmp_table(client, SnmpTarget{}, entry, {}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].index, "10.0.0.1");
  EXPECT_EQ(rows[0].fields.at("4"), integer(1500));
  EXPECT_EQ(rows[1].index, "5");
  EXPECT_EQ(rows[1].fields.at("8"), integer(2));
}

TEST(WalkSnmpTable, FailingColumnFailsTheTableAndStopsTheWalks) {
  boost::asio::io_context io;
  ScriptedClient client;
  client.walks["1.2.3.1"] = {{"1.2.3.1.1", SnmpValue::Integer{1}}};
  client.failing["1.2.3.2"] = "noSuchInstance: the object exists but this instance does not";
  try {
    testing::run(io, walk_snmp_table(client, SnmpTarget{}, "1.2.3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    FAIL() << "no error";
  } catch (const SnmpError& e) {
    EXPECT_EQ(e.message(), "noSuchInstance: the object exists but this instance does not");
  }
  EXPECT_EQ(client.walked, (std::vector<std::string>{"1.2.3.1", "1.2.3.2"}));
}

TEST(OrderTableRows, NumericOnlyWhenEveryIndexIsAnUnsigned64BitNumber) {
  struct Case {
    std::vector<std::string> indexes;
    std::vector<std::string> expected;
  };
  // The equal values +7, 07 and 7 keep their byte order through the stable sort.
  // 18446744073709551615 is the largest index that still counts as a number; the 21-digit one
  // overflows and forces byte order for its table, as do "1.1", "-1" and a lone "+".
  const Case cases[] = {
      {{"10", "2", "1"}, {"1", "2", "10"}},
      {{"10", "2", "1", "1.1"}, {"1", "1.1", "10", "2"}},
      {{"7", "07", "+7", "3"}, {"3", "+7", "07", "7"}},
      {{"18446744073709551615", "9"}, {"9", "18446744073709551615"}},
      {{"100000000000000000000", "9"}, {"100000000000000000000", "9"}},
      {{"2", "-1"}, {"-1", "2"}},
      {{"2", "+"}, {"+", "2"}},
      {{"5"}, {"5"}},
  };
  for (const auto& c : cases) {
    TableRows rows;
    // Key and index are set alike, since the numeric check reads the key while the sort reads the
    // row's index.
    for (const auto& i : c.indexes) rows[i].index = i;
    std::vector<std::string> got;
    for (const auto& r : order_table_rows(rows)) got.push_back(r.index);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(SnmpValueToMetricValue, EveryVariant) {
  EXPECT_EQ(snmp_value_to_metric_value(SnmpValue::Integer{-3}), integer(-3));
  EXPECT_EQ(snmp_value_to_metric_value(SnmpValue::Counter{18446744073709551615u}), integer(-1));
  // The largest counter that stays positive, 2^63 - 1; the one above, 2^64 - 1, has all bits set
  // and reads as -1.
  EXPECT_EQ(snmp_value_to_metric_value(SnmpValue::Counter{9223372036854775807u}), integer(9223372036854775807));
  EXPECT_EQ(snmp_value_to_metric_value(SnmpValue::Gauge{4294967295u}), integer(4294967295));
  EXPECT_EQ(snmp_value_to_metric_value(SnmpValue::TimeTicks{360000}), integer(360000));
  EXPECT_EQ(snmp_value_to_metric_value(SnmpValue::Text{"10.0.0.1"}), text("10.0.0.1"));
  EXPECT_EQ(snmp_value_to_metric_value(SnmpValue::Oid{"1.3.6"}), text("1.3.6"));
  EXPECT_EQ(snmp_value_to_metric_value(SnmpValue::Null{}), MetricValue{false});
}

}  // namespace table_test
}  // namespace corvantis::snmp
