/*
 * Drives the SNMP client over real UDP against fake agents on loopback and checks both what the
 * caller gets and what went over the wire. A test builds a Mib, wraps its answer in a handler that
 * may drop, reorder, falsify or add answers, and runs client operations with `run` on the context
 * the agent was given. The agent records the requests it receives, so batch sizes, retries and
 * refusals can be read from that list afterwards. Within a fixture test one client serves
 * successive operations, so its pooled sockets carry over between them. The concurrency test gives
 * the agent a context and thread of its own, and the last two tests need no agent.
 */
#include "snmp/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "logging/capture.hpp"
#include "snmp/test_support.hpp"

namespace corvantis::snmp {
namespace client_test {

using testing::FakeAgent;
using testing::response_to;
using testing::run;

// The text must parse, because the result is dereferenced unchecked.
Oid oid(std::string_view text) { return *parse_oid(text); }

// A small agent MIB answering GET, GETNEXT and GETBULK like a real one.
struct Mib {
  // The key order is the MIB order: GETNEXT and GETBULK find successors by searching this map, so
  // objects may be inserted in whatever order suits the test.
  std::map<Oid, Value> objects;
  // Requests with more varbinds than this are answered tooBig.
  std::size_t max_varbinds = 1000;

  // Returns a list because an agent's handler may send no datagram, one or several per request;
  // this one gives exactly one. Handlers in the tests build on it by editing, emptying or
  // extending the list.
  std::vector<Pdu> answer(const CommunityMessage& req) const {
    std::vector<VarBind> out;
    const bool v1 = req.version == MessageVersion::V1;
    if (req.pdu.varbinds.size() > max_varbinds) return {response_to(req, {}, kTooBig)};
    if (req.pdu.type == PduType::Get) {
      for (const auto& vb : req.pdu.varbinds) {
        // Error-index counts from 1. `out` holds one entry for every varbind already found, so its
        // size plus one is the position of the missing OID: with two found before it, the index is
        // 3.
        auto it = objects.find(vb.oid);
        // A v1 agent has no exception values: the first unknown OID fails the whole request.
        if (it == objects.end() && v1)
          return {response_to(req, req.pdu.varbinds, kNoSuchName, static_cast<std::int32_t>(out.size() + 1))};
        // Under v2c a missing object takes its own slot as an exception value, so the answer still
        // lines up with the request and the other OIDs keep their values.
        out.push_back({vb.oid, it != objects.end() ? it->second : Value::exception(tag::kNoSuchObject)});
      }
    } else {
      // A GETBULK PDU has the layout of the others but carries max-repetitions in the error-index
      // field and non-repeaters in the error-status field. GETNEXT is handled as one repetition.
      const std::size_t reps = req.pdu.type == PduType::GetBulk ? static_cast<std::size_t>(req.pdu.error_index) : 1;
      // The limit is tested against the repetitions asked for, not the rows found, so a client has
      // to lower max-repetitions to get past it even near the end of the MIB.
      if (reps > max_varbinds) return {response_to(req, {}, kTooBig)};
      // Only the first varbind is followed, so this answers walks of one subtree per request.
      Oid at = req.pdu.varbinds.front().oid;
      for (std::size_t i = 0; i < reps; ++i) {
        // The search is for the first key strictly greater, so it works from an OID that is no
        // object itself, such as a subtree root, and does not return the same object twice.
        auto it = objects.upper_bound(at);
        if (it == objects.end()) {
          if (v1) return {response_to(req, req.pdu.varbinds, kNoSuchName, 1)};
          // The exception is sent under the last OID reached, and the answer stops there even if
          // more repetitions were asked for.
          out.push_back({at, Value::exception(tag::kEndOfMibView)});
          break;
        }
        out.push_back({it->first, it->second});
        at = it->first;
      }
    }
    return {response_to(req, std::move(out))};
  }
};

// The integer at arc i has the value i, so a test can derive the expected value from the OID.
// Thirty rows are more than one GETBULK of 25 returns, so a v2c walk needs a second request. The
// "after" object lies outside the column, so a walk of the column must stop at the subtree's edge
// and not just at the end of the MIB.
Mib sample_mib() {
  Mib m;
  for (std::uint32_t i = 1; i <= 30; ++i) {
    m.objects[{1, 3, 6, 1, 4, 1, 99, 1, i}] = Value::make_integer(i);
  }
  m.objects[oid("1.3.6.1.4.1.99.2.1")] = Value::make_octets(tag::kOctetString, "after");
  return m;
}

// Retries default to 0 so that the recorded requests are one per request the client meant to send;
// tests of retrying pass their own count.
SnmpTarget target(std::uint16_t port, SnmpAuth auth = SnmpCommunity{}, std::uint32_t retries = 0) {
  SnmpTarget t;
  t.addr = "127.0.0.1";
  t.port = port;
  t.auth = std::move(auth);
  // Every answer here comes from a local agent at once; a silent agent's test sets its own
  // short limit.
  t.timeout_ms = 5000;
  t.retries = retries;
  return t;
}

// Arcs run from 1 to n, so against the sample MIB the outcome at position i should be i + 1. That
// holds up to n = 30; higher arcs are absent.
std::vector<std::string> column_oids(std::uint32_t n) {
  std::vector<std::string> out;
  for (std::uint32_t i = 1; i <= n; ++i) out.push_back("1.3.6.1.4.1.99.1." + std::to_string(i));
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  std::shared_ptr<SnmpClient> client = make_snmp_client();

  // Success comes back as the text "no error", so a missing failure shows up as a readable
  // mismatch. Only SnmpError is caught: an exception of another type escapes and fails the test.
  std::string get_error(const SnmpTarget& t, std::string_view o) {
    try {
      run(io, client->get(t, std::string(o)));
    } catch (const SnmpError& e) {
      return e.message();
    }
    return "no error";
  }
};

TEST(DeviceTarget, StoredCredentialsAndTheSubnetsLimitsOverTheDefaults) {
  SnmpCredentials v3;
  v3.auth = SnmpV3Credentials{"ops", std::nullopt, std::nullopt};
  v3.port = 1161;
  struct Case {
    const char* name;
    std::optional<SnmpCredentials> credentials;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint32_t> retries;
    SnmpTarget expected;
  };
  // The two limits fall back independently of each other and of the credentials. The retries case
  // passes 0 on purpose: a stored 0 is a setting and must not be replaced by the default of 1.
  const Case cases[] = {
      {"nothing stored, no subnet", std::nullopt, std::nullopt, std::nullopt,
       SnmpTarget{"192.0.2.7", default_snmp_auth(), 161, 2000, 1}},
      {"stored credentials", v3, std::nullopt, std::nullopt, SnmpTarget{"192.0.2.7", v3.auth, 1161, 2000, 1}},
      {"subnet sets only the timeout", std::nullopt, 700, std::nullopt,
       SnmpTarget{"192.0.2.7", default_snmp_auth(), 161, 700, 1}},
      {"subnet sets only the retries", v3, std::nullopt, 0, SnmpTarget{"192.0.2.7", v3.auth, 1161, 2000, 0}},
      {"everything given", v3, 50, 4, SnmpTarget{"192.0.2.7", v3.auth, 1161, 50, 4}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(device_target("192.0.2.7", c.credentials, c.timeout_ms, c.retries), c.expected) << c.name;
}

TEST_F(ClientTest, RefusalsBeforeAnyTraffic) {
  Mib mib = sample_mib();
  FakeAgent agent(io, [&](const CommunityMessage& r) { return mib.answer(r); });
  SnmpV3Credentials priv_no_auth{"u", std::nullopt, SnmpV3PrivCreds{SnmpPrivProtocol::Aes128, "privpass123"}};
  const std::string privnoauth = "SNMPv3 privacy without authentication (privNoAuth) is not a valid security level";

  EXPECT_TRUE(run(io, client->get_many(target(agent.port()), {})).empty());
  EXPECT_EQ(get_error(target(agent.port(), priv_no_auth), "1.3.6.1.4.1.99.1.1"), privnoauth);
  // A refused configuration does not make get_many throw; the same text is repeated as the outcome
  // of every OID.
  for (const auto& outcome : run(io, client->get_many(target(agent.port(), priv_no_auth), column_oids(3)))) {
    EXPECT_EQ(outcome.error(), privnoauth);
  }
  auto too_many = target(agent.port());
  // 17 is the first count over kMaxSnmpRetries; 16, the highest one allowed, is tried at the end
  // of this test.
  too_many.retries = 17;
  EXPECT_EQ(get_error(too_many, "1.3.6.1.4.1.99.1.1"), "invalid retry config: retries must not exceed 16 (got 17)");
  EXPECT_EQ(get_error(target(agent.port()), "1.3.x"), "invalid OID 1.3.x: sub-identifier \"x\" is not a decimal number");
  // With no OID left that parses there is nothing to ask, so this must not send an empty request
  // either.
  std::vector<std::string> all_bad{"nope", "1.3.x"};
  auto outcomes = run(io, client->get_many(target(agent.port()), all_bad));
  EXPECT_EQ(outcomes.at(0).error(), "invalid OID nope: sub-identifier \"nope\" is not a decimal number");
  EXPECT_EQ(outcomes.at(1).error(), "invalid OID 1.3.x: sub-identifier \"x\" is not a decimal number");
  // A single OID goes through get, with get's text.
  auto single = run(io, client->get_many(target(agent.port()), std::vector<std::string>{"1.3.x"}));
  EXPECT_EQ(single.at(0).error(), "invalid OID 1.3.x: sub-identifier \"x\" is not a decimal number");
  // This has to stay ahead of the GET below, which does reach the agent. It covers every call
  // above, since they all name this agent's port.
  EXPECT_TRUE(agent.requests().empty());

  auto sixteen = target(agent.port());
  sixteen.retries = 16;
  EXPECT_EQ(run(io, client->get(sixteen, "1.3.6.1.4.1.99.1.4")), SnmpValue(SnmpValue::Integer{4}));
}

TEST_F(ClientTest, BatchesOfTenHalvedOnTooBig) {
  Mib mib = sample_mib();
  FakeAgent agent(io, [&](const CommunityMessage& r) { return mib.answer(r); });
  auto oids = column_oids(23);
  oids[5] = "1.3.6.1.4.1.99.1.77";  // absent: its own outcome only
  // 23 OIDs go out as 10, 10 and 3. The absent OID at position 5 is answered with an exception in
  // its slot, so it adds no request: a fallback would show up in the sizes below.
  auto outcomes = run(io, client->get_many(target(agent.port()), oids));
  ASSERT_EQ(outcomes.size(), 23u);
  for (std::size_t i = 0; i < 23; ++i) {
    if (i == 5) {
      EXPECT_EQ(outcomes[i].error(), "noSuchObject: this OID is not present in the device's MIB view");
    } else {
      EXPECT_EQ(outcomes[i].value(), SnmpValue(SnmpValue::Integer{static_cast<std::int64_t>(i + 1)}));
    }
  }
  std::vector<std::size_t> sizes;
  for (const auto& r : agent.requests()) sizes.push_back(r.pdu.varbinds.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 3}));

  // The handlers hold `mib` by reference, so the new limit applies from the next request on.
  mib.max_varbinds = 3;
  FakeAgent small(io, [&](const CommunityMessage& r) { return mib.answer(r); });
  outcomes = run(io, client->get_many(target(small.port()), column_oids(10)));
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(outcomes[i].value(), SnmpValue(SnmpValue::Integer{std::int64_t(i + 1)}));
  sizes.clear();
  for (const auto& r : small.requests()) sizes.push_back(r.pdu.varbinds.size());
  // The ten are refused and split into 5 and 5, and a refused five into 2 and 3, which fit. The
  // order shows that the first half is finished, including its own split, before the second half
  // is sent.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 5, 2, 3, 5, 2, 3}));
}

TEST_F(ClientTest, ShapeAnomalyFallsBackToSingleGetsWithWarning) {
  Mib mib = sample_mib();
  // The batch answer swaps two varbinds; single GETs are answered properly.
  FakeAgent agent(io, [&](const CommunityMessage& r) {
    auto answers = mib.answer(r);
    if (r.pdu.varbinds.size() > 1) std::swap(answers[0].varbinds[0], answers[0].varbinds[1]);
    return answers;
  });
  // The capture has to exist before the operation runs, or its warning would be missed.
  logging::Capture capture;
  auto outcomes = run(io, client->get_many(target(agent.port()), column_oids(3)));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(outcomes[i].value(), SnmpValue(SnmpValue::Integer{std::int64_t(i + 1)}));
  // One batch and then three single GETs, one per OID.
  EXPECT_EQ(agent.requests().size(), 4u);
  auto warn = capture.find("SNMP batched get returned a shape anomaly — falling back to per-OID gets for this poll");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, logging::Level::Warn);
  EXPECT_EQ(warn[0].target, "corvantis_snmp::client");
  EXPECT_EQ(warn[0].field("ip"), "127.0.0.1");
  EXPECT_EQ(warn[0].field("oid_count"), "3");
  // One swap puts two positions out of line, and both are listed.
  EXPECT_EQ(warn[0].field("anomalies"),
            "[varbind 0: requested 1.3.6.1.4.1.99.1.1, got 1.3.6.1.4.1.99.1.2, "
            "varbind 1: requested 1.3.6.1.4.1.99.1.2, got 1.3.6.1.4.1.99.1.1]");

  // A GET answered with two varbinds is a shape error of get.
  FakeAgent doubled(io, [&](const CommunityMessage& r) {
    auto answers = mib.answer(r);
    answers[0].varbinds.push_back(answers[0].varbinds[0]);
    return answers;
  });
  EXPECT_EQ(get_error(target(doubled.port()), "1.3.6.1.4.1.99.1.1"),
            "unexpected response shape: [expected 1 varbinds, got 2]");
}

// What one OID does to a batch: an unknown OID on a v1 agent (noSuchName for the whole
// request), a genErr that names a varbind, or an OID text that does not parse fails that OID
// alone; a genErr without an index still fails the batch.
TEST_F(ClientTest, OneBadOidFailsOnlyItselfInABatch) {
  // The twelve OIDs go out as 10 and 2, so position 10 is the first varbind of the second request
  // and the agent blames index 1. The single GET that follows also has it at index 1, which is why
  // one text serves for both the warning and the outcome.
  const std::string bad = "1.3.6.1.4.1.99.1.77";
  const std::string no_such_name = "agent answered error-status noSuchName (2) at index 1";
  auto batch = column_oids(12);
  batch[10] = bad;
  struct Case {
    const char* name;
    SnmpVersion version;
    std::vector<std::string> oids;
    // Replaces the agent's answer to a request of more than one varbind; null keeps it.
    std::function<Pdu(const CommunityMessage&)> batch_answer;
    // Per OID: its integer value as text, or its error.
    std::vector<std::string> outcomes;
    std::string warning;  // the batch's WARN message, "" for none
    std::string warning_field;  // its `anomalies` or `error`
  };
  auto values = [](std::vector<std::string> v, std::size_t at, std::string error) {
    v[at] = std::move(error);
    return v;
  };
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back(std::to_string(i));
  const std::string fallback = "SNMP batched get returned a shape anomaly — falling back to per-OID gets for this poll";
  // In the second and third cases the agent blames an OID only in the batch, and the single GETs
  // then succeed: the blame triggers the fallback but is not itself the outcome. Index 0 names no
  // varbind, so there is no fallback and the error goes to every OID. The unparsable text is left
  // out of the request, so the other two are answered as a normal batch without a warning.
  const Case cases[] = {
      {"v1 unknown OID in the second request", SnmpVersion::V1, batch, nullptr,
       values(twelve, 10, no_such_name), fallback, "[agent answered error-status noSuchName (2) at index 1]"},
      {"v2c agent answering noSuchName", SnmpVersion::V2c, column_oids(3),
       [](const CommunityMessage& r) { return response_to(r, r.pdu.varbinds, kNoSuchName, 2); },
       {"1", "2", "3"}, fallback, "[agent answered error-status noSuchName (2) at index 2]"},
      {"genErr naming a varbind", SnmpVersion::V2c, column_oids(3),
       [](const CommunityMessage& r) { return response_to(r, r.pdu.varbinds, kGenErr, 3); },
       {"1", "2", "3"}, fallback, "[agent answered error-status genErr (5) at index 3]"},
      {"genErr for the whole request", SnmpVersion::V2c, column_oids(3),
       [](const CommunityMessage& r) { return response_to(r, r.pdu.varbinds, kGenErr, 0); },
       std::vector<std::string>(3, "agent answered error-status genErr (5) at index 0"), "SNMP batched get failed",
       "agent answered error-status genErr (5) at index 0"},
      {"unparsable OID text", SnmpVersion::V1, {"1.3.6.1.4.1.99.1.1", "nope", "1.3.6.1.4.1.99.1.2"}, nullptr,
       {"1", "invalid OID nope: sub-identifier \"nope\" is not a decimal number", "2"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mib mib = sample_mib();
    // Only requests of more than one varbind get the scripted answer, so the fallback's single
    // GETs see the real MIB. Both returns must have the same type for the lambda's return type to
    // be deduced, hence the spelled-out vector.
    FakeAgent agent(io, [&](const CommunityMessage& r) {
      if (c.batch_answer && r.pdu.varbinds.size() > 1) return std::vector<Pdu>{c.batch_answer(r)};
      return mib.answer(r);
    });
    logging::Capture capture;
    const auto outcomes = run(io, client->get_many(target(agent.port(), SnmpCommunity{c.version, "public"}), c.oids));
    std::vector<std::string> shown;
    for (const auto& o : outcomes)
      shown.push_back(o ? std::to_string(std::get<SnmpValue::Integer>(o->value).value) : o.error());
    EXPECT_EQ(shown, c.outcomes);
    // Both messages are looked up so that a case without a warning can require that neither was
    // logged.
    const auto fallen = capture.find(fallback);
    const auto failed = capture.find("SNMP batched get failed");
    if (c.warning.empty()) {
      EXPECT_TRUE(fallen.empty() && failed.empty());
      continue;
    }
    const auto& warn = c.warning == fallback ? fallen : failed;
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field(c.warning == fallback ? "anomalies" : "error"), c.warning_field);
  }
}

TEST_F(ClientTest, SilentAgentRetriesThenFailsTheWholeBatch) {
  FakeAgent agent(io, [](const CommunityMessage&) { return std::vector<Pdu>{}; });
  logging::Capture capture;
  // Two retries mean three attempts in all, which is the count in the error text and the number of
  // requests expected below.
  auto t = target(agent.port(), SnmpCommunity{}, 2);
  t.timeout_ms = 150;
  auto outcomes = run(io, client->get_many(t, column_oids(2)));
  const std::string text = fmt::format("timeout: no response from 127.0.0.1:{} after 3 attempts", agent.port());
  for (const auto& o : outcomes) EXPECT_EQ(o.error(), text);
  // Exactly three requests also shows that a timeout is not followed by single GETs, which would
  // each have to time out in turn.
  ASSERT_EQ(agent.requests().size(), 3u);
  // Attempts repeat the request id, so an answer to an earlier attempt still matches.
  EXPECT_EQ(agent.requests()[0].pdu.request_id, agent.requests()[2].pdu.request_id);
  auto warn = capture.find("SNMP batched get failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("error"), text);
  EXPECT_EQ(warn[0].field("oid_count"), "2");
}

// Many requests in flight on a context run by several threads, half of them for OIDs the agent
// never answers: each ends exactly once, with its value or with the timeout, on whichever thread
// its deadline passes.
TEST(ClientConcurrency, DeadlinesEndSilentRequestsWhileOthersAreAnsweredOnManyThreads) {
  // The agent's context is run by one thread, so its handler is not entered concurrently while
  // four threads run the client's context.
  boost::asio::io_context agent_io;
  const Mib mib = sample_mib();
  FakeAgent agent(agent_io, [&](const CommunityMessage& r) {
    // Even last arcs get an empty list, which means no datagram is sent.
    return r.pdu.varbinds.front().oid.back() % 2 ? mib.answer(r) : std::vector<Pdu>{};
  });
  std::thread agent_thread([&] { agent_io.run(); });
  boost::asio::io_context io;
  auto client = make_snmp_client();
  auto t = target(agent.port(), SnmpCommunity{}, 1);
  t.timeout_ms = 50;
  constexpr int kRequests = 400;
  std::atomic<int> answered{0}, timed_out{0}, wrong{0};
  for (int i = 0; i < kRequests; ++i) {
    // `i` is captured by value because the loop moves on before the coroutine runs. The captures
    // by reference are fine because the threads running `io` are joined before those locals go
    // away.
    boost::asio::co_spawn(io, [&, i]() -> boost::asio::awaitable<void> {
      // Arcs stay within 1 to 30, the objects of the sample MIB. As 30 is even, an even `i` always
      // gives an odd arc: i = 30 gives 1, which is answered, and i = 31 gives 2, which is not. So
      // the 400 requests split into exactly 200 and 200.
      const std::uint32_t arc = 1 + static_cast<std::uint32_t>(i % 30);
      // A finished request raises one of the three counters. An exception of another type would be
      // dropped by `detached`, and the totals below would then fall short.
      try {
        auto value = co_await client->get(t, "1.3.6.1.4.1.99.1." + std::to_string(arc));
        (arc % 2 && value == SnmpValue(SnmpValue::Integer{arc}) ? answered : wrong)++;
      } catch (const SnmpError& e) {
        (arc % 2 == 0 && e.message().starts_with("timeout: no response from") ? timed_out : wrong)++;
      }
    }, boost::asio::detached);
  }
  std::vector<std::thread> threads;
  // The coroutines are spawned first because run() returns at once on a context without work. With
  // them queued, each thread stays until the last request has ended.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& thread : threads) thread.join();
  // The agent must keep answering until the client threads are done, so it is stopped only after
  // they are joined. Stopping makes its run() return, so that the join can finish.
  agent_io.stop();
  agent_thread.join();
  EXPECT_EQ(answered.load(), kRequests / 2);
  EXPECT_EQ(timed_out.load(), kRequests / 2);
  EXPECT_EQ(wrong.load(), 0);
}

// Sockets outlive their operations; a copy of an answer arriving after its operation ended
// never answers the next one.
TEST_F(ClientTest, LateCopiesOfAnEarlierAnswerNeverAnswerALaterRequest) {
  const Mib mib = sample_mib();
  FakeAgent agent(io, [&](const CommunityMessage& r) {
    auto answers = mib.answer(r);
    auto late = answers[0];
    late.varbinds[0].value = Value::make_integer(-1);
    // The right answer goes first and ends the operation; the two copies, with the same request id
    // but the value -1, are left to arrive afterwards. A -1 in a later result would mean a
    // leftover datagram was accepted.
    answers.push_back(late);
    answers.push_back(late);
    return answers;
  });
  // The GETs run one after another on the same client and context, so a later one can get the
  // socket that an earlier one's copies were sent to.
  for (std::uint32_t i = 1; i <= 20; ++i) {
    EXPECT_EQ(run(io, client->get(target(agent.port()), "1.3.6.1.4.1.99.1." + std::to_string(i))),
              SnmpValue(SnmpValue::Integer{i}));
  }
  auto outcomes = run(io, client->get_many(target(agent.port()), column_oids(3)));
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[2], SnmpOutcome(SnmpValue::Integer{3}));
}

TEST_F(ClientTest, AnswersFromElsewhereOrForOtherRequestsAreIgnored) {
  Mib mib = sample_mib();
  // Before the right answer come a forged one from another port and one with another
  // request id; both carry a wrong value.
  FakeAgent agent(io, [&](const CommunityMessage& r) {
    auto right = mib.answer(r);
    auto wrong_id = right;
    // Flipping one bit always gives a different id. The wrong values differ too, -1 here and -2
    // for the other port, so a failure tells which answer was taken.
    wrong_id[0].request_id ^= 1;
    wrong_id[0].varbinds[0].value = Value::make_integer(-1);
    return std::vector<Pdu>{wrong_id[0], right[0]};
  });
  agent.set_spoofer([&](const CommunityMessage& r) {
    auto forged = mib.answer(r)[0];
    forged.varbinds[0].value = Value::make_integer(-2);
    return forged;
  });
  EXPECT_EQ(run(io, client->get(target(agent.port()), "1.3.6.1.4.1.99.1.7")), SnmpValue(SnmpValue::Integer{7}));
}

TEST_F(ClientTest, WalksUseGetNextForV1AndGetBulkOtherwise) {
  Mib mib = sample_mib();
  FakeAgent agent(io, [&](const CommunityMessage& r) { return mib.answer(r); });
  for (auto version : {SnmpVersion::V1, SnmpVersion::V2c}) {
    SCOPED_TRACE(as_str(version));
    auto rows = run(io, client->walk(target(agent.port(), SnmpCommunity{version, "public"}), "1.3.6.1.4.1.99.1"));
    // The column alone, without the "after" object that follows it. Under v2c the first answer
    // holds arcs 1 to 25; the second holds 26 to 30, then "after" and endOfMibView, which the walk
    // must not report as rows.
    ASSERT_EQ(rows.size(), 30u);
    EXPECT_EQ(rows.front(), (std::pair<std::string, SnmpValue>{"1.3.6.1.4.1.99.1.1", SnmpValue::Integer{1}}));
    EXPECT_EQ(rows.back().first, "1.3.6.1.4.1.99.1.30");
    // Past the end of the MIB: v1 agents answer noSuchName, v2c agents endOfMibView.
    EXPECT_TRUE(run(io, client->walk(target(agent.port(), SnmpCommunity{version, "public"}), "1.3.6.1.4.1.99.2.1")).empty());
  }
  std::set<PduType> v1_types, v2_types;
  for (const auto& r : agent.requests()) {
    (r.version == MessageVersion::V1 ? v1_types : v2_types).insert(r.pdu.type);
    if (r.pdu.type == PduType::GetBulk) {
      // These fields are the non-repeaters, 0, and the max-repetitions, 25.
      EXPECT_EQ(r.pdu.error_status, 0);
      EXPECT_EQ(r.pdu.error_index, 25);
    }
  }
  EXPECT_EQ(v1_types, std::set<PduType>{PduType::GetNext});
  EXPECT_EQ(v2_types, std::set<PduType>{PduType::GetBulk});

  // tooBig lowers max-repetitions until the answer fits.
  mib.max_varbinds = 4;
  FakeAgent small(io, [&](const CommunityMessage& r) { return mib.answer(r); });
  EXPECT_EQ(run(io, client->walk(target(small.port()), "1.3.6.1.4.1.99.1")).size(), 30u);
}

TEST_F(ClientTest, WalkFailures) {
  struct Case {
    const char* name;
    std::function<void(Mib&)> change;
    std::function<std::vector<Pdu>(const Mib&, const CommunityMessage&)> answer;
    std::string error;
  };
  auto plain = [](const Mib& m, const CommunityMessage& r) { return m.answer(r); };
  // A failure in mid-walk throws away the rows already read instead of returning them as if
  // complete. Swapping entries 2 and 3 of an answer gives the arcs 1, 2, 4, 3, so arc 3 is the one
  // reported as coming after 4. Without that check an agent that steps backwards could keep a walk
  // going forever.
  const Case cases[] = {
      {"noSuchInstance value", [](Mib& m) { m.objects[oid("1.3.6.1.4.1.99.1.5")] = Value::exception(tag::kNoSuchInstance); },
       plain, "noSuchInstance: the object exists but this instance does not"},
      {"non-increasing OID", [](Mib&) {},
       [](const Mib& m, const CommunityMessage& r) {
         auto a = m.answer(r);
         std::swap(a[0].varbinds[2], a[0].varbinds[3]);
         return a;
       },
       "OID not increasing: 1.3.6.1.4.1.99.1.3 returned after 1.3.6.1.4.1.99.1.4"},
      {"error status", [](Mib&) {},
       [](const Mib&, const CommunityMessage& r) { return std::vector<Pdu>{response_to(r, {}, kGenErr, 1)}; },
       "agent answered error-status genErr (5) at index 1"},
      // The first answer carries 25 of the 30 objects; the next one nothing at all.
      {"answer without varbinds mid-walk", [](Mib&) {},
       [](const Mib& m, const CommunityMessage& r) {
         // The first request starts at the root itself and is answered normally; the next one
         // starts from a later OID and gets the empty answer.
         if (r.pdu.varbinds.front().oid == oid("1.3.6.1.4.1.99.1")) return m.answer(r);
         return std::vector<Pdu>{response_to(r, {})};
       },
       "agent answered the walk's GETBULK with no varbinds before the end of 1.3.6.1.4.1.99.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mib mib = sample_mib();
    c.change(mib);
    FakeAgent agent(io, [&](const CommunityMessage& r) { return c.answer(mib, r); });
    try {
      run(io, client->walk(target(agent.port()), "1.3.6.1.4.1.99.1"));
      // Reached only if the walk did not throw; without it a walk that wrongly succeeds would pass
      // unnoticed.
      ADD_FAILURE() << "walk succeeded";
    } catch (const SnmpError& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }

  // An answer without varbinds ends no walk, whatever the request and however many subtrees
  // it carries.
  FakeAgent empty(io, [](const CommunityMessage& r) { return std::vector<Pdu>{response_to(r, {})}; });
  const std::vector<std::string> roots{"1.3.6.1.4.1.99.1", "1.3.6.1.4.1.99.2"};
  struct Empty {
    SnmpVersion version;
    bool side_by_side;
    std::string error;
  };
  // The error names the request type in use and, when two subtrees share the request, the first of
  // them.
  const Empty empties[] = {
      {SnmpVersion::V1, false, "agent answered the walk's GETNEXT with no varbinds before the end of 1.3.6.1.4.1.99.1"},
      {SnmpVersion::V2c, false, "agent answered the walk's GETBULK with no varbinds before the end of 1.3.6.1.4.1.99.1"},
      {SnmpVersion::V2c, true, "agent answered the walk's GETBULK with no varbinds before the end of 1.3.6.1.4.1.99.1"},
  };
  for (const auto& c : empties) {
    SCOPED_TRACE(std::string(as_str(c.version)) + (c.side_by_side ? " side by side" : ""));
    const auto t = target(empty.port(), SnmpCommunity{c.version, "public"});
    try {
      if (c.side_by_side) run(io, client->walk_columns(t, roots));
      else run(io, client->walk(t, roots[0]));
      ADD_FAILURE() << "walk succeeded";
    } catch (const SnmpError& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
}

TEST(RenderSnmpValue, EveryType) {
  struct Case {
    Value in;
    std::expected<SnmpValue, std::string> out;
  };
  // An octet string that is valid UTF-8 is kept as it is, control characters included; 0xff cannot
  // occur in UTF-8, so that one becomes colon-separated hex. Values with a zero byte are built
  // with an explicit length, or the literal would end at that byte. Both counter widths give a
  // Counter, UInteger32 gives a Gauge, and an unknown tag gives Null instead of an error.
  const Case cases[] = {
      {Value::make_integer(-5), SnmpValue::Integer{-5}},
      {Value::make_octets(tag::kOctetString, "line\n\x01"), SnmpValue::Text{"line\n\x01"}},
      {Value::make_octets(tag::kOctetString, "Привет"), SnmpValue::Text{"Привет"}},
      {Value::make_octets(tag::kOctetString, std::string("\x00\x1a\xff", 3)), SnmpValue::Text{"00:1a:ff"}},
      {Value::make_octets(tag::kOpaque, std::string("\x9f\x78", 2)), SnmpValue::Text{"9f:78"}},
      {Value::make_octets(tag::kIpAddress, std::string("\x0a\x00\xff\x01", 4)), SnmpValue::Text{"10.0.255.1"}},
      {Value::make_oid({1, 3, 6, 1, 4, 1, 9}), SnmpValue::Oid{"1.3.6.1.4.1.9"}},
      {Value::make_unsigned(tag::kCounter32, 4294967295u), SnmpValue::Counter{4294967295u}},
      {Value::make_unsigned(tag::kCounter64, UINT64_MAX), SnmpValue::Counter{UINT64_MAX}},
      {Value::make_unsigned(tag::kGauge32, 7), SnmpValue::Gauge{7}},
      {Value::make_unsigned(tag::kUInteger32, 8), SnmpValue::Gauge{8}},
      {Value::make_unsigned(tag::kTimeTicks, 360000), SnmpValue::TimeTicks{360000}},
      {Value::null(), SnmpValue::Null{}},
      {Value::make_octets(0x49, "x"), SnmpValue::Null{}},
      {Value::exception(tag::kNoSuchObject),
       std::unexpected(std::string("noSuchObject: this OID is not present in the device's MIB view"))},
      {Value::exception(tag::kEndOfMibView),
       std::unexpected(std::string("endOfMibView: reached the end of the MIB (unexpected for a GET)"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_snmp_value(c.in), c.out) << int(c.in.tag) << " " << c.in.octets;
  }
  // A MAC address with octets above 0x7F.
  EXPECT_EQ(render_snmp_value(Value::make_octets(tag::kOctetString, std::string("\x00\x1b\x21\xaa\xbb\xcc", 6))),
            (SnmpValue{SnmpValue::Text{"00:1b:21:aa:bb:cc"}}));
}

// A socket handed back keeps its port for the next session on its context, comes back without
// the datagrams that reached it meanwhile, and closes with its context: a pool that outlives the
// context hands out nothing of it.
TEST(SocketPoolTest, SocketsWaitOnTheirContextDrainedAndCloseWithIt) {
  // Declared outside the inner block so that it outlives `io`, whose end the last part of the test
  // is about.
  SocketPool pool;
  auto sender_io = std::make_unique<asio::io_context>();
  asio::ip::udp::socket sender(*sender_io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::uint16_t port = 0;
  {
    asio::io_context io;
    EXPECT_FALSE(pool.take(io.get_executor(), false));
    // Port 0 lets the system pick a free port, which is then read back to recognise the socket
    // later.
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    port = s.local_endpoint().port();
    sender.send_to(asio::buffer("late", 4), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port));
    // Wait until the datagram is there to be drained.
    for (int i = 0; i < 200 && s.available() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Without a waiting datagram the check for a drained socket below would prove nothing, so the
    // test stops here.
    ASSERT_GT(s.available(), 0u);
    pool.give_back(std::move(s), false);
    EXPECT_FALSE(pool.take(io.get_executor(), true));  // another family waits elsewhere
    auto again = pool.take(io.get_executor(), false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->local_endpoint().port(), port);
    EXPECT_EQ(again->available(), 0u);
    // Handed back once more so that a socket is waiting in the pool when `io` is destroyed.
    pool.give_back(std::move(*again), false);
    asio::io_context other;
    EXPECT_FALSE(pool.take(other.get_executor(), false));  // each context has its own
  }
  // The context is gone, and its waiting socket with it: the port is free again.
  asio::io_context next;
  EXPECT_FALSE(pool.take(next.get_executor(), false));
  asio::ip::udp::socket rebound(next);
  rebound.open(asio::ip::udp::v4());
  boost::system::error_code ec;
  // Binding the same address and port fails while another socket still holds it, so success shows
  // that the old one was closed. The error code overload turns a failure into a readable message
  // instead of an exception.
  rebound.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace client_test
}  // namespace corvantis::snmp
