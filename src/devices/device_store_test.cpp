/*
 * Checks the device store against real databases, running the same cases once per backend. Each
 * test gets its own database, opens an environment over it with the store, a metric store and a
 * recording alert clean-up, and runs its steps as one coroutine on an io_context. Steps act
 * through the store's public methods, while raw SQL helpers look at columns that a Device does not
 * show or force a row into a state that normal calls would not leave. Several tests also capture
 * the logged statements, so how many reach the database is part of what is checked, not just the
 * results. Within a test the steps build on one another, so moving one changes what later
 * expectations mean.
 */
#include "devices/device_store.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <thread>

#include "devices/test_support.hpp"
#include "json/value.hpp"

namespace corvantis::devices {
namespace device_store_test {

using namespace testing;
using secret::testing::key;
using Kind = ApplyProfileOutcome::Kind;

// The fixture holds no state: the parameter picks the backend, and each test body opens its
// database and store itself. Nothing carries over from one test to the next through this class.
class DeviceStoreTest : public ::testing::TestWithParam<Store> {};

// Reads the row past the store, so a test sees the sealed text as it lies in the table and columns
// such as `poll_generation` or `ip_sort_key`. A column has to be in this list before a test can
// get it by name. The tests call it with ids of rows that exist; missing devices are checked
// through `get` instead.
db::awaitable<db::Row> raw_device(db::Database& db, Uuid id) {
  db::Statement s("SELECT snmp_auth, snmp_port, ssh_auth, ssh_username, ssh_port, ssh_host_key_fingerprint, "
                  "poll_generation, profile_version, updated_at, discovered_at, enabled, ip_sort_key, "
                  "ping_failing_since, ping_checked_at, snmp_checked_at FROM devices WHERE device_id = ?");
  s.bind(id);
  co_return co_await db.query_one(std::move(s));
}

// Despite its name, `assignment` is just a column name: ` = ?` is appended to it. It is spliced
// into the SQL text, so it must be a literal written in a test, while the value and the id are
// bound in the order of the two question marks. Tests use it for states such as a null profile
// version or a community stored in clear, and it leaves `updated_at` alone.
db::awaitable<void> set_column(db::Database& db, Uuid id, std::string assignment, db::Value v) {
  db::Statement s("UPDATE devices SET " + assignment + " = ? WHERE device_id = ?");
  s.bind(std::move(v)).bind(id);
  co_await db.execute(std::move(s));
}

// Both secrets contain "pass-phrase", so one search of the stored text can show that neither was
// left in clear. The two differ in their prefix, which lets the outside decryption tell whether
// each was sealed in its own place.
SnmpAuth v3(std::string user) {
  SnmpV3Credentials c;
  c.user = std::move(user);
  c.auth = SnmpV3AuthCreds{SnmpAuthProtocol::Sha256, "auth-pass-phrase"};
  c.priv_ = SnmpV3PrivCreds{SnmpPrivProtocol::Aes256Reeder, "priv-pass-phrase"};
  return c;
}

// Built outside the coroutines: g++ 12 may destroy a brace-initialised aggregate of a
// coroutine frame twice.
SnmpCredentials snmp(SnmpAuth auth, std::uint16_t port) {
  SnmpCredentials c;
  c.auth = std::move(auth);
  c.port = port;
  return c;
}

// Builds the expected list in the order given. RemovedDevice vectors compare element by element,
// so the caller has to sort the store's answer to the same order first.
std::vector<RemovedDevice> removed_devices(const std::vector<std::pair<Uuid, std::string>>& items) {
  std::vector<RemovedDevice> out;
  for (const auto& [id, ip] : items) out.push_back(RemovedDevice{id, ip});
  return out;
}

// The version is fixed at V1. A test that needs V2c builds the SnmpCommunity itself, as the
// sealing test does for its first device.
SnmpAuth community(std::string text) { return SnmpCommunity{SnmpVersion::V1, std::move(text)}; }

// Without an argument the credentials carry no host key, and saving them therefore clears a pin
// already stored. The private key and its pass phrase are separate secrets, and the at-rest test
// searches the stored text for both.
SshCredentials ssh(std::optional<std::string> pin = std::nullopt) {
  return SshCredentials{"admin", SshPrivateKey{"-----BEGIN KEY-----", std::string("key-pass")}, 2222, std::move(pin)};
}

// Opens a sealed text the way any AES-256-GCM implementation would, outside this code base:
// base64(nonce[12] || ciphertext || tag[16]) under the test key of 32 bytes of `fill`.
std::string open_with_python(const std::string& sealed, unsigned char fill) {
  // The sealed text travels as an argument in single quotes, which works because base64 has no
  // quote character. `fill` is promoted to an integer and printed in decimal, so 7 becomes
  // `bytes([7])*32`. The first 12 decoded bytes are the nonce, the rest is ciphertext with its
  // tag, and `None` means no associated data: sealing with associated data would make this fail.
  // It needs `python3` with the `cryptography` package.
  const std::string cmd =
      "python3 -c 'import base64,sys;from cryptography.hazmat.primitives.ciphers.aead import AESGCM;"
      "b=base64.b64decode(sys.argv[1]);sys.stdout.write(AESGCM(bytes([" +
      std::to_string(fill) + "])*32).decrypt(b[:12],b[12:],None).decode())' '" + sealed + "'";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A failure comes back as text, not as an exception, so the caller's comparison fails and prints
  // it. If Python cannot decrypt, it writes nothing to standard output and the result is an empty
  // string, which no caller expects.
  if (!p) return "<popen failed>";
  char buf[256];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Follows one address through its first and second registration. The second call must return the
// same id with `created` false and move `updated_at` alone, so `discovered_at` keeps the time of
// the insert.
TEST_P(DeviceStoreTest, RegistersAnAddressOnceAndTouchesOnlyUpdatedAt) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, key(1));
    auto first = co_await env.devices->register_ip("10.0.0.2");
    EXPECT_TRUE(first.created);
    auto raw = co_await raw_device(env.db, first.device_id);
    // These are the values a row starts with when nothing but its address was given. Generation 0
    // matters to the profile tests, where the first profile applied must give 1.
    EXPECT_EQ(raw.get<std::int32_t>("snmp_port"), 161);
    EXPECT_EQ(raw.get<std::int32_t>("ssh_port"), 22);
    EXPECT_EQ(raw.get<std::string>("ssh_username"), "");
    EXPECT_EQ(raw.get<std::int64_t>("poll_generation"), 0);
    EXPECT_EQ(raw.get<std::int64_t>("ip_sort_key"), 167772162);
    EXPECT_TRUE(raw.get<bool>("enabled"));
    EXPECT_EQ(raw.get<db::Timestamp>("updated_at"), raw.get<db::Timestamp>("discovered_at"));

    // The pause is longer than one second so that a clock kept in whole seconds must have ticked.
    // With a shorter one, the two `updated_at` values could be equal and the strict comparison
    // below would fail at random.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // MariaDB keeps whole seconds
    auto again = co_await env.devices->register_ip("10.0.0.2");
    EXPECT_EQ(again, (Registration{first.device_id, false}));
    auto after = co_await raw_device(env.db, first.device_id);
    EXPECT_GT(after.get<db::Timestamp>("updated_at"), raw.get<db::Timestamp>("updated_at"));
    EXPECT_EQ(after.get<db::Timestamp>("discovered_at"), raw.get<db::Timestamp>("discovered_at"));

    auto device = co_await env.devices->get(first.device_id);
    CORVANTIS_CO_ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->facts.ip, "10.0.0.2");
    EXPECT_TRUE(device->enabled);
    // One check covers five fields: any of them being set makes the whole condition true.
    // `ping_ok` must be absent and not false, because a device that was never pinged is unknown,
    // not failing.
    EXPECT_FALSE(device->profile || device->snmp_credentials || device->ssh_credentials || device->ping_ok);
    EXPECT_EQ(co_await env.devices->get_by_ip("10.0.0.2"), std::optional<Uuid>(first.device_id));
    EXPECT_EQ(co_await env.devices->get_by_ip("10.0.0.2 "), std::nullopt);
    const auto addresses = co_await env.devices->list_addresses();
    EXPECT_EQ(addresses, std::vector<std::string>(1, "10.0.0.2"));
    EXPECT_EQ(co_await env.devices->get(random_id()), std::nullopt);
    EXPECT_EQ(co_await env.devices->poll_generation(random_id()), std::nullopt);
  });
}

// The receive paths resolve every datagram's sender by address in one read: it must give the
// very device `get` gives, credentials opened, and match the address byte for byte.
TEST_P(DeviceStoreTest, AnAddressGivesItsWholeDeviceInOneRead) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, key(3));
    const Uuid v4 = (co_await env.devices->register_ip("10.0.0.2")).device_id;
    const Uuid v6 = (co_await env.devices->register_ip("fe80::1")).device_id;
    // The first device gets SNMPv3, SSH and a profile, the second a community only, so the read by
    // address is compared for rows with many and with few columns filled.
    co_await env.devices->set_snmp_credentials(v4, snmp(v3("ops"), 1161));
    co_await env.devices->set_ssh_credentials(v4, ssh());
    (void)co_await env.devices->apply_profile(v4, "Edge", "v1");
    co_await env.devices->set_snmp_credentials(v6, snmp(community("public"), 161));

    for (const auto& [address, id] : {std::pair<std::string, Uuid>{"10.0.0.2", v4}, {"fe80::1", v6}}) {
      const auto found = co_await env.devices->get_at_address(address);
      CORVANTIS_CO_ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->device_id, id) << address;
      const auto direct = co_await env.devices->get(id);
      // Compares the whole Device, so a column left out of the one-statement read shows up here.
      // The line after it guards against both reads agreeing on a device whose credentials failed
      // to open.
      EXPECT_EQ(found->device, direct) << address;
      EXPECT_TRUE(found->device && found->device->snmp_credentials) << address;
    }
    EXPECT_EQ((co_await env.devices->get_at_address("10.0.0.2"))->device->profile, std::optional<std::string>("Edge"));
    for (const std::string miss : {"10.0.0.2 ", "10.0.0.20", "FE80::1", "", "10.0.0.%"}) {
      const auto found = co_await env.devices->get_at_address(miss);
      EXPECT_FALSE(found.has_value()) << "'" << miss << "'";
    }
  });
}

// Starts six registrations of one new address at once, five times over with a fresh address each
// round, so the race for the insert is run again each time. One call may report a creation, and
// the other five must find the row it made.
TEST_P(DeviceStoreTest, ConcurrentRegistrationsOfOneAddressAgreeOnOneDevice) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    for (int round = 0; round < 5; ++round) {
      const std::string ip = "192.0.2." + std::to_string(round);
      // The coroutines below change `results` and `pending` through references and without a lock.
      // That relies on the executor running them one at a time, and on this round not ending
      // before the last of them has finished.
      std::vector<Registration> results;
      int pending = 6;
      auto executor = co_await boost::asio::this_coro::executor;
      // The timer serves as a signal, not a clock: its expiry is the largest time there is, so it
      // ends only by being cancelled.
      boost::asio::steady_timer done(executor, std::chrono::steady_clock::time_point::max());
      for (int i = 0; i < 6; ++i)
        boost::asio::co_spawn(
            executor,
            [&, ip]() -> db::awaitable<void> {
              results.push_back(co_await env.devices->register_ip(ip));
              // The count drops after the result is stored, so when the sixth coroutine brings it
              // to zero all six results are in place before the waiter wakes.
              if (--pending == 0) done.cancel();
            },
            boost::asio::detached);
      // Cancelling the timer makes the awaited wait throw, since `use_awaitable` reports the
      // aborted operation as an exception. That is the normal way out of this wait, so it is
      // swallowed and the size check below decides whether the round went well.
      try {
        co_await done.async_wait(boost::asio::use_awaitable);
      } catch (...) {
      }
      CORVANTIS_CO_ASSERT_EQ(results.size(), 6u);
      EXPECT_EQ(std::count_if(results.begin(), results.end(), [](auto& r) { return r.created; }), 1);
      for (const auto& r : results) EXPECT_EQ(r.device_id, results[0].device_id);
    }
    // Thirty calls over five addresses must leave five rows. A duplicate row that no call reported
    // would still show up here.
    EXPECT_EQ((co_await env.devices->list_all()).size(), 5u);
  });
}

// Walks one device through a sequence of profiles and checks when the generation moves. A poll
// chain compares generations to learn that its device changed, so a needless advance matters as
// much as a missed one.
TEST_P(DeviceStoreTest, ProfileApplicationAdvancesTheGenerationOnlyOnRealChanges) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  struct Step {
    std::string profile, version;
    ApplyProfileOutcome expected;
  };
  // The steps are cumulative and start from generation 0. core v1 gives 1 and its repeat stays at
  // 1, a new version gives 2, and a new name gives 3. "Edge" after "edge" gives 4 because names
  // differ by case, which a case-insensitive database comparison would miss; the last repeat stays
  // at 4.
  const std::vector<Step> steps = {
      {"core", "v1", {Kind::Changed, 1}},   {"core", "v1", {Kind::Unchanged, 1}},
      {"core", "v2", {Kind::Changed, 2}},   {"edge", "v2", {Kind::Changed, 3}},
      {"Edge", "v2", {Kind::Changed, 4}},   {"Edge", "v2", {Kind::Unchanged, 4}},
  };
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    const Uuid id = (co_await env.devices->register_ip("10.0.0.1")).device_id;
    for (const auto& s : steps) {
      auto before = co_await raw_device(env.db, id);
      auto got = co_await env.devices->apply_profile(id, s.profile, s.version);
      EXPECT_EQ(got, s.expected) << s.profile << " " << s.version;
      auto after = co_await raw_device(env.db, id);
      // An unchanged profile must leave the row unwritten, which an `updated_at` that stays the
      // same shows. For a changed one the times are not compared: with whole-second clocks two
      // writes close together can carry the same value.
      if (s.expected.kind == Kind::Unchanged) {
        EXPECT_EQ(after.get<db::Timestamp>("updated_at"), before.get<db::Timestamp>("updated_at"));
      }
    }
    EXPECT_EQ(co_await env.devices->poll_generation(id), std::optional<std::int64_t>(4));
    EXPECT_EQ((co_await env.devices->get(id))->profile, std::optional<std::string>("Edge"));
    {
      // The metric poll's one read: the generation and the very device `get` answers.
      auto both = co_await env.devices->get_with_generation(id);
      auto alone = co_await env.devices->get(id);
      CORVANTIS_CO_ASSERT_TRUE(both.has_value() && alone.has_value());
      EXPECT_EQ(both->poll_generation, 4);
      EXPECT_EQ(both->device, *alone);
      auto missing = co_await env.devices->get_with_generation(random_id());
      EXPECT_FALSE(missing.has_value());
    }
    // A stored name without a version always counts as a change.
    const db::Value null_text = db::Null{db::ValueKind::Text};
    co_await set_column(env.db, id, "profile_version", null_text);
    {
      // Name and version equal what was stored before the version was set to null, so the missing
      // version alone causes the step from 4 to 5. In SQL a comparison with null is neither true
      // nor false, which makes this case easy to lose in a condition.
      auto got_ = co_await env.devices->apply_profile(id, "Edge", "v2");
      EXPECT_EQ(got_, (ApplyProfileOutcome{Kind::Changed, 5}));
    }
    {
      // An unknown id is reported as an outcome with generation 0, not thrown, so the caller has
      // to look at `kind` before using the number.
      auto got_ = co_await env.devices->apply_profile(random_id(), "Edge", "v2");
      EXPECT_EQ(got_, (ApplyProfileOutcome{Kind::NotFound, 0}));
    }
  });
}

// A creation writes the row with its sealed credentials and its profile at once, as
// registering and then storing each would; credentials it cannot seal leave no row, whether the
// address is new or registered; a registered address takes nothing of the request.
TEST_P(DeviceStoreTest, ACreationStoresItsCredentialsAndProfileWithTheRowOrNothing) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto keyed = co_await open_env(GetParam(), url, key(7));
    // This row is reused for the second creation below with its credentials and profile changed
    // but its address kept.
    NewDeviceRow row;
    row.ip = "10.0.0.3";
    row.snmp_credentials = snmp(community("c0mm"), 1161);
    row.profile = NewDeviceRow::Profile{"core", "v1"};
    const auto made = co_await keyed.devices->create(row);
    EXPECT_TRUE(made.registration.created);
    // A creation with a profile reports the same outcome as registering at generation 0 and then
    // applying a first profile: Changed, with generation 1.
    EXPECT_EQ(made.applied, (std::optional<ApplyProfileOutcome>(ApplyProfileOutcome{Kind::Changed, 1})));
    const auto device = co_await keyed.devices->get(made.registration.device_id);
    CORVANTIS_CO_ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->snmp_credentials, std::optional<SnmpCredentials>(snmp(community("c0mm"), 1161)));
    EXPECT_EQ(device->profile, std::optional<std::string>("core"));
    EXPECT_EQ(co_await keyed.devices->poll_generation(made.registration.device_id), std::optional<std::int64_t>(1));
    // Applying the same profile again shows that the insert stored the name, the version and the
    // generation together. If the version had been left null, this call would answer Changed with
    // 2.
    auto same = co_await keyed.devices->apply_profile(made.registration.device_id, "core", "v1");
    EXPECT_EQ(same, (ApplyProfileOutcome{Kind::Unchanged, 1}));

    row.snmp_credentials = snmp(community("other"), 161);
    row.profile = NewDeviceRow::Profile{"edge", "v2"};
    const auto again = co_await keyed.devices->create(row);
    EXPECT_FALSE(again.registration.created);
    EXPECT_EQ(again.registration.device_id, made.registration.device_id);
    // An empty `applied` means that no profile was stored because the address already had a
    // device. The comparison of the whole device that follows shows that the new credentials were
    // dropped as well.
    EXPECT_FALSE(again.applied);
    EXPECT_EQ(*co_await keyed.devices->get(made.registration.device_id), *device);

    // A second store over the same database and metric store but without a cipher. Its alert
    // clean-up is null, so it must not be used here to delete devices.
    auto keyless = SqlDeviceStore(keyed.db, keyed.metrics, nullptr);
    for (const std::string ip : {"10.0.0.4", "10.0.0.3"}) {
      NewDeviceRow refused;
      refused.ip = ip;
      refused.snmp_credentials = snmp(ip == "10.0.0.4" ? community("c") : v3("ops"), 161);
      // Stays empty if `create` throws nothing, so the check below fails in that case too. An
      // exception of another type is not caught here and ends the test.
      std::optional<secret::SecretError::Kind> kind;
      try {
        (void)co_await keyless.create(refused);
      } catch (const secret::SecretBoxError& e) {
        kind = e.secret_error().kind();
      }
      EXPECT_EQ(kind, std::optional<secret::SecretError::Kind>(secret::SecretError::Kind::KeyRequired)) << ip;
    }
    EXPECT_EQ(co_await keyed.devices->get_by_ip("10.0.0.4"), std::nullopt);
    EXPECT_EQ(*co_await keyed.devices->get(made.registration.device_id), *device);
  });
}

// Communities stored in clear by an earlier version are sealed in place, the rest of each row
// and every other credential as they were; a second pass and a store without a key change
// nothing.
TEST_P(DeviceStoreTest, ClearCommunitiesAreSealedInPlaceOnce) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto keyed = co_await open_env(GetParam(), url, key(7));
    auto store = keyed.devices;
    // The five devices cover the cases a pass can meet: two communities in clear, one already
    // sealed, one SNMPv3 and one without credentials. Only the first two may be changed and
    // counted.
    const Uuid clear = (co_await store->register_ip("10.0.0.1")).device_id;
    const Uuid also_clear = (co_await store->register_ip("10.0.0.2")).device_id;
    const Uuid sealed = (co_await store->register_ip("10.0.0.3")).device_id;
    const Uuid with_v3 = (co_await store->register_ip("10.0.0.4")).device_id;
    const Uuid none = (co_await store->register_ip("10.0.0.5")).device_id;
    co_await store->set_snmp_credentials(sealed, snmp(community("already"), 161));
    co_await store->set_snmp_credentials(with_v3, snmp(v3("ops"), 161));
    // The clear form has no `sealed` member; that mark tells a sealed community from a clear one.
    // Both texts contain "c0mm", so a single search covers both rows after the pass.
    const db::Value first = db::Json(R"({"community":"first-c0mm","kind":"community","version":"v2c"})");
    const db::Value second = db::Json(R"({"community":"second-c0mm","kind":"community","version":"v1"})");
    co_await set_column(keyed.db, clear, "snmp_auth", first);
    co_await set_column(keyed.db, also_clear, "snmp_auth", second);
    // A port other than the default shows that sealing rewrites the credential text and leaves the
    // neighbouring column as it was.
    co_await set_column(keyed.db, also_clear, "snmp_port", db::Value(std::int64_t{1161}));
    // The exact stored text is kept, not the opened secret. Sealing the same secret twice gives
    // different texts, so an untouched text proves that the row was not sealed again.
    auto untouched_sealed = (co_await raw_device(keyed.db, sealed)).get<db::Json>("snmp_auth").text;
    auto untouched_v3 = (co_await raw_device(keyed.db, with_v3)).get<db::Json>("snmp_auth").text;

    auto keyless = SqlDeviceStore(keyed.db, keyed.metrics, nullptr);
    // The store without a key has to go first. After the keyed pass no clear community is left,
    // and an answer of 0 would then say nothing about the missing key.
    EXPECT_EQ(co_await keyless.seal_clear_communities(), 0u);
    EXPECT_EQ(co_await store->seal_clear_communities(), 2u);
    for (const auto& [id, text] : {std::pair{clear, "first-c0mm"}, std::pair{also_clear, "second-c0mm"}}) {
      auto stored = (co_await raw_device(keyed.db, id)).get<db::Json>("snmp_auth").text;
      EXPECT_EQ(stored.find("c0mm"), std::string::npos) << stored;
      EXPECT_NE(stored.find(R"("sealed":true)"), std::string::npos) << stored;
    }
    const std::optional<SnmpCredentials> first_opened = snmp(SnmpCommunity{SnmpVersion::V2c, "first-c0mm"}, 161);
    const std::optional<SnmpCredentials> second_opened = snmp(community("second-c0mm"), 1161);
    EXPECT_EQ((co_await store->get(clear))->snmp_credentials, first_opened);
    EXPECT_EQ((co_await store->get(also_clear))->snmp_credentials, second_opened);
    EXPECT_EQ((co_await raw_device(keyed.db, sealed)).get<db::Json>("snmp_auth").text, untouched_sealed);
    EXPECT_EQ((co_await raw_device(keyed.db, with_v3)).get<db::Json>("snmp_auth").text, untouched_v3);
    EXPECT_FALSE((co_await store->get(none))->snmp_credentials);
    // Taken after the first pass, so the second one can be shown to leave the text alone as well
    // as to answer 0.
    const auto after_first = (co_await raw_device(keyed.db, clear)).get<db::Json>("snmp_auth").text;
    EXPECT_EQ(co_await store->seal_clear_communities(), 0u);
    EXPECT_EQ((co_await raw_device(keyed.db, clear)).get<db::Json>("snmp_auth").text, after_first);
  });
}

// Follows one device's credentials through saving, reading with the right key, a wrong key or
// none, and refused saves. The table must not show a secret, a failed read must cost just the
// credential concerned, and a refused save must leave the stored one in place.
TEST_P(DeviceStoreTest, CredentialsAreSealedAtRestAndUnusableOnesReadAsAbsent) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto keyed = co_await open_env(GetParam(), url, key(7));
    auto store = keyed.devices;
    const Uuid id = (co_await store->register_ip("10.0.0.9")).device_id;

    const SnmpCredentials ops = snmp(v3("ops"), 1161);
    co_await store->set_snmp_credentials(id, ops);
    auto raw = co_await raw_device(keyed.db, id);
    const auto first_text = raw.get<db::Json>("snmp_auth").text;
    EXPECT_EQ(first_text.find("pass-phrase"), std::string::npos) << first_text;
    EXPECT_EQ(raw.get<std::int32_t>("snmp_port"), 1161);
    // Stored with sorted keys, secrets in their own places, read by an outside AES-GCM.
    auto stored = *json::parse(first_text);
    EXPECT_EQ(stored.find("user")->as_string() ? *stored.find("user")->as_string() : "", "ops");
    // The store under test was opened with `key(7)`, so 7 is the fill given to the outside
    // decryption. Opening the two pass phrases separately also shows that they were not swapped
    // between the authentication and privacy parts.
    EXPECT_EQ(open_with_python(*stored.find("auth")->find("passphrase")->as_string(), 7), "auth-pass-phrase");
    EXPECT_EQ(open_with_python(*stored.find("priv_")->find("passphrase")->as_string(), 7), "priv-pass-phrase");
    // The nine characters `{"auth":{` can start the text only if keys are written in sorted order,
    // since `auth` comes before `priv_` and `user`.
    EXPECT_EQ(first_text.substr(0, 9), R"({"auth":{)");

    // A second save of the same passphrases seals them afresh.
    co_await store->set_snmp_credentials(id, ops);
    // Equal secrets must not give equal stored texts. AES-GCM needs a new nonce for each sealing
    // under one key, so a repeat of the first text would mean that the nonce was reused.
    EXPECT_NE((co_await raw_device(keyed.db, id)).get<db::Json>("snmp_auth").text, first_text);
    {
      auto got_ = (co_await store->get(id))->snmp_credentials;
      EXPECT_EQ(got_, ops);
    }

    co_await store->set_ssh_credentials(id, ssh());
    raw = co_await raw_device(keyed.db, id);
    const auto ssh_text = raw.get<db::Json>("ssh_auth").text;
    EXPECT_EQ(ssh_text.find("BEGIN KEY"), std::string::npos);
    EXPECT_EQ(ssh_text.find("key-pass"), std::string::npos);
    EXPECT_EQ(open_with_python(*json::parse(ssh_text)->find("private_key")->as_string(), 7), "-----BEGIN KEY-----");
    EXPECT_EQ((co_await store->get(id))->ssh_credentials, ssh());

    // The same rows through a store without a key, or with another key: SNMPv3 and SSH read
    // as absent, the rest of the device intact.
    for (auto cipher : {secret::CipherHandle(), key(8)}) {
      // `with_secret_key` can be called on an rvalue only, hence the moves. Just one branch of the
      // conditional runs, so `other` is moved from once in each round.
      auto other = SqlDeviceStore(keyed.db, keyed.metrics, nullptr);
      auto other_store = cipher ? std::make_shared<SqlDeviceStore>(std::move(other).with_secret_key(cipher))
                                : std::make_shared<SqlDeviceStore>(std::move(other));
      auto d = co_await other_store->get(id);
      CORVANTIS_CO_ASSERT_TRUE(d.has_value());
      EXPECT_FALSE(d->snmp_credentials);
      EXPECT_FALSE(d->ssh_credentials);
      EXPECT_EQ(d->facts.ip, "10.0.0.9");
    }
    auto keyless = SqlDeviceStore(keyed.db, keyed.metrics, nullptr);
    // Without a key SNMPv3 and SSH are refused and the stored credentials stay.
    std::string failure;
    try {
      const SnmpCredentials other_user = snmp(v3("other"), 161);
      co_await keyless.set_snmp_credentials(id, other_user);
    } catch (const Error& e) {
      failure = e.message();
    }
    EXPECT_EQ(failure, "these credentials require CORVANTIS_SECRET_KEY to be configured");
    // Cleared before each attempt. Otherwise a save that wrongly succeeded would leave the earlier
    // message in place and the next comparison would still pass.
    failure.clear();
    try {
      // Uses a password in place of the private key, so the refusal is checked for the other form
      // of SSH secret too.
      SshCredentials password = ssh();
      password.auth = SshPassword{"p"};
      co_await keyless.set_ssh_credentials(id, password);
    } catch (const Error& e) {
      failure = e.message();
    }
    EXPECT_EQ(failure, "these credentials require CORVANTIS_SECRET_KEY to be configured");
    {
      auto got_ = (co_await store->get(id))->snmp_credentials;
      EXPECT_EQ(got_, ops);
    }
    EXPECT_EQ((co_await store->get(id))->ssh_credentials, ssh());
    // Communities likewise: sealed in their place with the mark, refused and unread without
    // the key, unread under another.
    const SnmpCredentials c0mm = snmp(community("c0mm"), 162);
    failure.clear();
    try {
      co_await keyless.set_snmp_credentials(id, c0mm);
    } catch (const Error& e) {
      failure = e.message();
    }
    EXPECT_EQ(failure, "these credentials require CORVANTIS_SECRET_KEY to be configured");
    co_await store->set_snmp_credentials(id, c0mm);
    const auto sealed_text = (co_await raw_device(keyed.db, id)).get<db::Json>("snmp_auth").text;
    EXPECT_EQ(sealed_text.find("c0mm"), std::string::npos) << sealed_text;
    const auto sealed_value = *json::parse(sealed_text);
    EXPECT_EQ(open_with_python(*sealed_value.find("community")->as_string(), 7), "c0mm");
    // With sorted keys `community` comes first, so the suffix begins at the quote that closes the
    // sealed text. It fixes the key order, the `sealed` mark and the version, which stays
    // readable, without depending on the sealed text itself.
    EXPECT_TRUE(sealed_text.ends_with(R"(","kind":"community","sealed":true,"version":"v1"})")) << sealed_text;
    {
      auto got_ = (co_await store->get(id))->snmp_credentials;
      EXPECT_EQ(got_, c0mm);
    }
    EXPECT_FALSE((co_await keyless.get(id))->snmp_credentials);
    // The builder returns a reference to the temporary store, and `auto` moves it into a store of
    // its own, so nothing refers to the temporary after this statement.
    auto other_key = SqlDeviceStore(keyed.db, keyed.metrics, nullptr).with_secret_key(key(8));
    EXPECT_FALSE((co_await other_key.get(id))->snmp_credentials);

    // A community stored in clear before communities were sealed reads as it stands, with
    // the key only, and the next save seals it.
    co_await set_column(keyed.db, id, "snmp_auth",
                        db::Json(R"({"community":"old-clear","kind":"community","version":"v1"})"));
    // The port is 162 because only the `snmp_auth` column was overwritten by hand; `snmp_port`
    // still holds the value saved with the "c0mm" community.
    const SnmpCredentials old_clear = snmp(community("old-clear"), 162);
    auto read_old = (co_await store->get(id))->snmp_credentials;
    EXPECT_EQ(read_old, old_clear);
    EXPECT_FALSE((co_await keyless.get(id))->snmp_credentials);
    CORVANTIS_CO_ASSERT_TRUE(read_old.has_value());
    // Saving exactly what was read is enough to move a device from the clear to the sealed form.
    // The search that follows checks the stored text, since reading through the store gives the
    // same credentials for both forms.
    co_await store->set_snmp_credentials(id, *read_old);
    const auto resealed = (co_await raw_device(keyed.db, id)).get<db::Json>("snmp_auth").text;
    EXPECT_EQ(resealed.find("old-clear"), std::string::npos) << resealed;
    {
      auto got_ = (co_await store->get(id))->snmp_credentials;
      EXPECT_EQ(got_, old_clear);
    }

    // A stored value that is no SnmpAuth reads as absent.
    co_await set_column(keyed.db, id, "snmp_auth", db::Json(R"({"kind":"community","community":"x"})"));
    // The stored JSON is well formed but has no version, so it cannot be read as SNMP credentials.
    // Those read as absent, while the SSH credentials, kept in another column, still open.
    auto broken = co_await store->get(id);
    EXPECT_FALSE(broken->snmp_credentials);
    EXPECT_EQ(broken->ssh_credentials, ssh());
  });
}

// The first pin wins until credentials are saved again. Saving them either clears the pin or
// replaces it with the one they carry, so a device whose host key really changed needs a save
// before a new key can be pinned.
TEST_P(DeviceStoreTest, HostKeysArePinnedOnceAndOnlyNewCredentialsReplaceThePin) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, key(3));
    const Uuid id = (co_await env.devices->register_ip("10.0.0.3")).device_id;
    co_await env.devices->set_ssh_credentials(id, ssh());
    // Dereferences the SSH credentials without a check, so it may be called only while the device
    // has some that open with this store's key. The lambda is a named local because a coroutine
    // lambda reads its captures from the lambda object, which has to outlive the call.
    auto pin = [&]() -> db::awaitable<std::optional<std::string>> {
      co_return (co_await env.devices->get(id))->ssh_credentials->known_host_key;
    };
    const auto updated = (co_await raw_device(env.db, id)).get<db::Timestamp>("updated_at");
    co_await env.devices->pin_ssh_host_key(id, "SHA256:first");
    co_await env.devices->pin_ssh_host_key(id, "SHA256:second");
    EXPECT_EQ(co_await pin(), std::optional<std::string>("SHA256:first"));
    // Pinning is not counted as a change to the device's configuration: neither the pin that was
    // stored nor the one that was ignored moves `updated_at`.
    EXPECT_EQ((co_await raw_device(env.db, id)).get<db::Timestamp>("updated_at"), updated);
    // Saves credentials without a host key, which clears "first". Only then can "second", ignored
    // a moment ago, be pinned.
    co_await env.devices->set_ssh_credentials(id, ssh());
    EXPECT_EQ(co_await pin(), std::nullopt);
    co_await env.devices->pin_ssh_host_key(id, "SHA256:second");
    EXPECT_EQ(co_await pin(), std::optional<std::string>("SHA256:second"));
    co_await env.devices->set_ssh_credentials(id, ssh("SHA256:given"));
    EXPECT_EQ(co_await pin(), std::optional<std::string>("SHA256:given"));
    co_await env.devices->pin_ssh_host_key(random_id(), "SHA256:nobody");
  });
}

// `ping_failing_since` marks when the current run of failures began, and the removal of dead
// devices depends on it. A repeated failure must not push it forward, or a dead device would never
// reach the cutoff.
TEST_P(DeviceStoreTest, ReachabilityKeepsTheStartOfAFailureRun) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    const Uuid id = (co_await env.devices->register_ip("10.0.0.4")).device_id;
    const auto updated = (co_await raw_device(env.db, id)).get<db::Timestamp>("updated_at");
    // Every other record goes with another write in one unit of work: the same statement.
    bool with = false;
    auto record = [&](bool ok) -> db::awaitable<Device> {
      // Leaves enough time between records for the stored times to differ: over a second on the
      // MySQL backend, a few milliseconds elsewhere. The strict comparisons of check times below
      // depend on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(GetParam() == Store::MySql ? 1100 : 5));
      // Flips before use, so the first, third and fifth records go with other work and the second,
      // fourth and sixth go alone. The run of failures therefore has to survive a change between
      // the two ways of writing.
      with = !with;
      if (with) {
        db::Work nothing = [](db::Executor&) -> db::awaitable<void> { co_return; };
        // The SNMP state is the opposite of the ping state, so swapping the two arguments would
        // show. Passing the store's own database is what lets the extra work join, hence the
        // expected true.
        EXPECT_TRUE(co_await env.devices->record_reachability_with(id, ok, !ok, ok ? 0.0 : 100.0, env.db,
                                                                   std::move(nothing)));
      } else {
        co_await env.devices->record_reachability(id, ok, !ok, ok ? 0.0 : 100.0);
      }
      co_return *(co_await env.devices->get(id));
    };
    // Unknown → failing since now; two more failures keep the first time.
    auto first = co_await record(false);
    CORVANTIS_CO_ASSERT_TRUE(first.ping_failing_since.has_value());
    // On the first failure the start and the check time must be the very same value, not two
    // readings of a clock taken a moment apart.
    EXPECT_EQ(first.ping_failing_since, first.ping_checked_at);
    EXPECT_EQ(first.ping_checked_at, first.snmp_checked_at);
    EXPECT_EQ(first.snmp_ok, std::optional<bool>(true));
    EXPECT_EQ(first.ping_loss_pct, std::optional<double>(100.0));
    co_await record(false);
    auto third = co_await record(false);
    EXPECT_EQ(third.ping_failing_since, first.ping_failing_since);
    EXPECT_GT(*third.ping_checked_at, *first.ping_checked_at);
    // Success ends the run; the next failure starts a new one.
    auto up = co_await record(true);
    EXPECT_EQ(up.ping_failing_since, std::nullopt);
    EXPECT_EQ(up.snmp_ok, std::optional<bool>(false));
    // The success in between set the start to null, so this failure begins a new run. Its start
    // equals its own check time and lies after the start of the first run.
    auto again = co_await record(false);
    EXPECT_EQ(again.ping_failing_since, again.ping_checked_at);
    EXPECT_GT(*again.ping_failing_since, *first.ping_failing_since);
    // A failing row without a start keeps none.
    const db::Value null_time = db::Null{db::ValueKind::Timestamp};
    co_await set_column(env.db, id, "ping_failing_since", null_time);
    // The device was already failing, so this record does not begin a run and has no start to
    // keep; the null stays. Filling in the current time here would invent a beginning that was
    // never seen.
    EXPECT_EQ((co_await record(false)).ping_failing_since, std::nullopt);
    // Six records later `updated_at` is still the value from registration, so polling does not
    // make a device look edited.
    EXPECT_EQ((co_await raw_device(env.db, id)).get<db::Timestamp>("updated_at"), updated);
    co_await env.devices->record_reachability(random_id(), true, true, 0);
  });
}

// A write recorded with the device's reachability commits with it or neither does; on another
// database the state is recorded alone and the write left to the caller.
TEST_P(DeviceStoreTest, AWriteRecordedWithReachabilityCommitsWithItOrNotAtAll) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    const Uuid id = (co_await env.devices->register_ip("10.0.0.4")).device_id;
    // Joins one value from each write: `ssh_username` for the extra work and the ping loss for the
    // reachability. A half-done unit of work would show as a mix, such as "a 20" or "b 10".
    auto state = [&]() -> db::awaitable<std::string> {
      const auto row = co_await raw_device(env.db, id);
      const auto loss = (co_await env.devices->get(id))->ping_loss_pct;
      co_return row.get<std::string>("ssh_username") + " " + (loss ? std::to_string(static_cast<int>(*loss)) : "-");
    };
    EXPECT_TRUE(
        co_await env.devices->record_reachability_with(id, false, false, 10.0, env.db, mark_devices("a", false)));
    EXPECT_EQ(co_await state(), "a 10");

    bool refused = false;
    try {
      // The flag makes the extra work fail. The error has to reach the caller, and the loss of 20
      // must be rolled back with it, so the state stays "a 10".
      co_await env.devices->record_reachability_with(id, false, false, 20.0, env.db, mark_devices("b", true));
    } catch (const Error&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(co_await state(), "a 10");

    // Connects to the same database through a Database of its own. The store must treat it as a
    // different one, because a transaction on one pool cannot include work meant for another: loss
    // 30 is recorded, "c" is not written, and false tells the caller to run the work itself.
    auto other = co_await db::connect(url, db::testing::quiet(1));
    EXPECT_FALSE(
        co_await env.devices->record_reachability_with(id, false, false, 30.0, other, mark_devices("c", false)));
    EXPECT_EQ(co_await state(), "a 30");
  });
}

TEST_P(DeviceStoreTest, DeadDevicesGoWithTheirMetricsAlertsAndOverrides) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  struct Case {
    std::string ip;
    std::optional<db::Timestamp> failing_since;
    bool enabled;
    bool removed;
  };
  // Cut to whole seconds so that the value survives a database that keeps no fractions. Otherwise
  // the device placed exactly at the cutoff could be stored a little earlier or later and the
  // boundary case would be lost.
  const auto cutoff = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) -
                      std::chrono::hours(24);
  // The first and third rows pin the boundary: a failure starting at the cutoff is removed, one
  // second later is kept. The fourth is three years past it but disabled, which protects it. The
  // fifth ends up with a null start, which does not count as old.
  const std::vector<Case> cases = {
      {"10.1.0.1", cutoff, true, true},                                // exactly at the cutoff
      {"10.1.0.2", cutoff - std::chrono::hours(24 * 365 * 3), true, true},
      {"10.1.0.3", cutoff + std::chrono::seconds(1), true, false},    // too recent
      {"10.1.0.4", cutoff - std::chrono::hours(24 * 365 * 3), false, false},  // disabled
      {"10.1.0.5", std::nullopt, true, false},                        // never failing
  };
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    std::map<std::string, Uuid> ids;
    for (const auto& c : cases) {
      const Uuid id = (co_await env.devices->register_ip(c.ip)).device_id;
      ids[c.ip] = id;
      // Has to come before the column is set, because the first failure writes the current time as
      // the start of the run. The case's own value then replaces it.
      co_await env.devices->record_reachability(id, false, false, 100);
      co_await set_column(env.db, id, "ping_failing_since",
                          c.failing_since ? db::Value(*c.failing_since) : db::Value(db::Null{db::ValueKind::Timestamp}));
      co_await env.devices->set_enabled(id, c.enabled);
      // Each device gets an override, a metric value and a history row, so both sides can be
      // checked: they go with the removed devices and stay with the kept ones.
      co_await env.devices->set_metric_enabled(id, "ifInOctets", false);
      OutcomeMap poll;
      poll.emplace("uptime", MetricValue{std::int64_t{1}});
      co_await env.metrics->record_poll(id, std::move(poll));
    }
    auto removed = co_await env.devices->delete_dead_devices(cutoff);
    // The order of the removed devices is not promised, so they are sorted by address before being
    // compared with the expected list.
    std::sort(removed.begin(), removed.end(), [](auto& a, auto& b) { return a.ip < b.ip; });
    const std::vector<std::pair<Uuid, std::string>> gone{{ids["10.1.0.1"], "10.1.0.1"}, {ids["10.1.0.2"], "10.1.0.2"}};
    EXPECT_EQ(removed, removed_devices(gone));
    for (const auto& c : cases) {
      const Uuid id = ids[c.ip];
      EXPECT_EQ((co_await env.devices->get(id)).has_value(), !c.removed) << c.ip;
      EXPECT_EQ((co_await env.metrics->current(id)).empty(), c.removed) << c.ip;
      EXPECT_EQ((co_await env.metrics->history(id, "uptime", 10, 0, std::nullopt, std::nullopt)).total,
                c.removed ? 0u : 1u);
      EXPECT_EQ((co_await env.devices->metric_settings(id)).empty(), c.removed) << c.ip;
      // The alert clean-up must run exactly once for a removed device and not at all for a kept
      // one; a count catches a repeated call, which a simple search would miss.
      EXPECT_EQ(std::count(env.alerts->ids.begin(), env.alerts->ids.end(), id), c.removed ? 1 : 0) << c.ip;
    }
    // Nothing left to remove: one selection, no DELETE.
    logging::Capture capture;
    // The capture begins after the first removal, so it sees the statements of this call alone.
    // The kept devices are still in the table, which makes this the usual case of a periodic sweep
    // that finds nothing to do.
    EXPECT_TRUE((co_await env.devices->delete_dead_devices(cutoff)).empty());
    for (const auto& s : statements(capture)) EXPECT_EQ(s.find("DELETE"), std::string::npos) << s;
  });
}

// `remove` deletes the row first and then runs the clean-ups in turn. They are not undone
// together: an error in a later one reaches the caller after the earlier parts have gone.
TEST_P(DeviceStoreTest, DeletingRunsEveryCleanUpAndStopsAtTheFirstFailure) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    const Uuid id = (co_await env.devices->register_ip("10.0.0.5")).device_id;
    co_await env.devices->set_metric_enabled(id, "a", true);
    OutcomeMap poll;
    poll.emplace("a", MetricValue{std::int64_t{1}});
    co_await env.metrics->record_poll(id, std::move(poll));
    co_await env.devices->remove(id);
    EXPECT_EQ(co_await env.devices->get(id), std::nullopt);
    EXPECT_TRUE((co_await env.devices->metric_settings(id)).empty());
    EXPECT_TRUE((co_await env.metrics->current(id)).empty());
    EXPECT_EQ(env.alerts->ids, std::vector<Uuid>{id});
    // An unknown id is no error and still cleans up.
    const Uuid unknown = random_id();
    // Running the clean-ups for an unknown id makes a delete repeatable. After a failure part of
    // the way through, the row is gone, and calling again with the same id is the way to finish
    // the rest.
    co_await env.devices->remove(unknown);
    EXPECT_EQ(env.alerts->ids.back(), unknown);
    // A failing alert store fails the delete after the row and metrics went.
    const Uuid second = (co_await env.devices->register_ip("10.0.0.6")).device_id;
    env.alerts->fail = true;
    std::string failure;
    try {
      co_await env.devices->remove(second);
    } catch (const Error& e) {
      failure = e.message();
    }
    EXPECT_EQ(failure, "alert store down");
    // The call threw, yet the device no longer exists. A caller must not read the error as
    // "nothing was deleted".
    EXPECT_EQ(co_await env.devices->get(second), std::nullopt);
  });
}

// Covers the enable flags and metric overrides in one sequence over three devices. Most
// expectations depend on the overrides left by the steps before them.
TEST_P(DeviceStoreTest, EnableFlagsAndOverridesSendNothingForEmptyLists) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    auto& s = *env.devices;
    const Uuid a = (co_await s.register_ip("10.0.0.1")).device_id;
    const Uuid b = (co_await s.register_ip("10.0.0.2")).device_id;
    const Uuid c = (co_await s.register_ip("10.0.0.3")).device_id;
    {
      logging::Capture capture;
      {
        auto got_ = co_await s.set_enabled_many({}, false);
        EXPECT_EQ(got_, 0u);
      }
      co_await s.delete_metric_settings(a, {});
      const std::vector<std::string> x_only{"x"};
      const std::vector<Uuid> a_only{a};
      // Either list being empty is enough to send nothing, so the two calls leave out the ids and
      // the names in turn.
      co_await s.delete_metric_settings_many({}, x_only);
      co_await s.delete_metric_settings_many(a_only, {});
      {
        auto got_ = (co_await s.metric_settings_many({})).empty();
        EXPECT_TRUE(got_);
      }
      EXPECT_TRUE(statements(capture).empty());
    }
    {
      const std::vector<Uuid> some{a, c, random_id()};
      auto got_ = co_await s.set_enabled_many(some, false);
      // Three ids were given, but the random one matches no row, so the count is 2: it tells how
      // many rows were updated, not how many ids were asked for.
      EXPECT_EQ(got_, 2u);
    }
    EXPECT_EQ((co_await s.get(a))->enabled, false);
    EXPECT_EQ((co_await s.get(b))->enabled, true);
    co_await s.set_enabled_all(true);
    EXPECT_EQ((co_await s.get(c))->enabled, true);
    co_await s.set_enabled(random_id(), false);

    co_await s.set_metric_enabled(a, "ifInOctets", true);
    // Writing the same name again replaces the flag instead of adding a second row or failing on a
    // duplicate.
    co_await s.set_metric_enabled(a, "ifInOctets", false);
    co_await s.set_metric_enabled(a, "IfOut", true);
    co_await s.set_metric_enabled(a, "trap_link", true);
    co_await s.set_metric_enabled(b, "ifInOctets", true);
    {
      auto got_ = co_await s.metric_settings(a);
      EXPECT_EQ(got_, (MetricSettings{{"IfOut", true}, {"ifInOctets", false}, {"trap_link", true}}));
    }
    const std::vector<Uuid> abc{a, b, c};
    auto many = co_await s.metric_settings_many(abc);
    // Three devices were asked for, but the third has no overrides and so no entry. A caller must
    // use a lookup that allows for a missing id and not expect an empty map.
    EXPECT_EQ(many.size(), 2u);
    EXPECT_EQ(many[b], (MetricSettings{{"ifInOctets", true}}));
    co_await s.clear_metric_setting(a, "IfOut");
    co_await s.clear_metric_setting(a, "nothing");
    const std::vector<std::string> keep{"ifInOctets", "other"};
    // Device a now has "ifInOctets" and "trap_link"; pruning deletes the second. "other" is in the
    // keep list without having an override, and pruning must not create one for it.
    co_await s.prune_metric_settings(a, keep);
    {
      auto got_ = co_await s.metric_settings(a);
      EXPECT_EQ(got_, (MetricSettings{{"ifInOctets", false}}));
    }
    const std::vector<Uuid> ab{a, b};
    const std::vector<std::string> in_octets{"ifInOctets"};
    co_await s.delete_metric_settings_many(ab, in_octets);
    {
      auto got_ = (co_await s.metric_settings_many(ab)).empty();
      EXPECT_TRUE(got_);
    }
    co_await s.set_metric_enabled(c, "x", true);
    // An empty keep list deletes every override of the device, whereas an empty list of names
    // given to `delete_metric_settings` deletes nothing. The two must not be confused.
    co_await s.prune_metric_settings(c, {});
    EXPECT_TRUE((co_await s.metric_settings(c)).empty());
    // An override needs its device.
    bool refused = false;
    // Unlike `set_enabled`, which ignores an unknown id, storing an override for a missing device
    // throws, so the caller has to be ready for a device deleted in the meantime.
    try {
      co_await s.set_metric_enabled(random_id(), "x", true);
    } catch (const Error&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
  });
}

// The metric poll reads its device, generation and overrides in one statement: after every
// write through the store it must answer what the three separate reads answer, for this device
// only, with the device's own enable flag apart from its overrides' flags.
TEST_P(DeviceStoreTest, ThePollReadAnswersWhatSeparateReadsDoAfterEveryWrite) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  using Write = std::function<db::awaitable<void>(DeviceStore&, Uuid)>;
  struct Step {
    std::string what;
    Write write;
    MetricSettings expected;
  };
  // Each step adds to the state left by the ones before, and `expected` lists all overrides after
  // it, not just the change. "device off" leaves the list as it was: the device's own flag is not
  // an override.
  const std::vector<Step> steps = {
      {"none yet", [](DeviceStore&, Uuid) -> db::awaitable<void> { co_return; }, {}},
      {"one off", [](DeviceStore& s, Uuid id) { return s.set_metric_enabled(id, "ifInOctets", false); },
       {{"ifInOctets", false}}},
      {"one on", [](DeviceStore& s, Uuid id) { return s.set_metric_enabled(id, "sysUpTime", true); },
       {{"ifInOctets", false}, {"sysUpTime", true}}},
      {"device off", [](DeviceStore& s, Uuid id) { return s.set_enabled(id, false); },
       {{"ifInOctets", false}, {"sysUpTime", true}}},
      {"flipped", [](DeviceStore& s, Uuid id) { return s.set_metric_enabled(id, "ifInOctets", true); },
       {{"ifInOctets", true}, {"sysUpTime", true}}},
      {"cleared", [](DeviceStore& s, Uuid id) { return s.clear_metric_setting(id, "sysUpTime"); },
       {{"ifInOctets", true}}},
      {"device on", [](DeviceStore& s, Uuid id) { return s.set_enabled(id, true); }, {{"ifInOctets", true}}},
      {"new generation",
       [](DeviceStore& s, Uuid id) -> db::awaitable<void> { (void)co_await s.apply_profile(id, "edge", "v1"); },
       {{"ifInOctets", true}}},
      {"pruned", [](DeviceStore& s, Uuid id) { return s.prune_metric_settings(id, {}); }, {}},
  };
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, key(5));
    auto& s = *env.devices;
    const Uuid id = (co_await s.register_ip("10.0.0.1")).device_id;
    const Uuid other = (co_await s.register_ip("10.0.0.2")).device_id;
    co_await s.set_snmp_credentials(id, snmp(v3("ops"), 1161));
    (void)co_await s.apply_profile(id, "core", "v1");
    // The second device has an override with the same name as the first and one of its own. If the
    // joined read did not limit the overrides to one device, a wrong flag or the name "elsewhere"
    // would appear.
    co_await s.set_metric_enabled(other, "ifInOctets", true);
    co_await s.set_metric_enabled(other, "elsewhere", false);

    for (const auto& step : steps) {
      co_await step.write(s, id);
      std::optional<DeviceForPoll> read;
      {
        // The capture's scope holds the combined read alone, so the three separate reads made
        // below for comparison are not counted.
        logging::Capture capture;
        read = co_await s.get_for_poll(id);
        EXPECT_EQ(statements(capture).size(), 1u) << step.what;
      }
      CORVANTIS_CO_ASSERT_TRUE(read.has_value());
      auto device = co_await s.get(id);
      auto generation = co_await s.poll_generation(id);
      auto settings = co_await s.metric_settings(id);
      EXPECT_EQ(read->device, *device) << step.what;
      EXPECT_EQ(read->poll_generation, *generation) << step.what;
      EXPECT_EQ(read->metric_settings, settings) << step.what;
      // Comparing with the separate read is not enough, as both could be wrong in the same way;
      // the table gives the answer independently of the store.
      EXPECT_EQ(read->metric_settings, step.expected) << step.what;
      EXPECT_TRUE(read->device.snmp_credentials.has_value()) << step.what;
    }
    // Two profiles were applied: core v1 before the loop gave 1, and edge v1 in the "new
    // generation" step gave 2. The writes to overrides and enable flags in between did not advance
    // it.
    EXPECT_EQ((co_await s.get_for_poll(id))->poll_generation, 2);
    {
      auto theirs = co_await s.get_for_poll(other);
      EXPECT_EQ(theirs->metric_settings, (MetricSettings{{"elsewhere", false}, {"ifInOctets", true}}));
    }
    EXPECT_FALSE((co_await s.get_for_poll(random_id())).has_value());
  });
}

// The alert evaluation reads its device with its current metrics in one statement when both
// tables share the store's pool, and by two reads otherwise; either way it answers what `get`
// and `current` answer after every write, rows of other devices never among them.
TEST_P(DeviceStoreTest, TheEvaluationReadAnswersWhatSeparateReadsDoAfterEveryWrite) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  using Write = std::function<db::awaitable<void>(Env&, Uuid)>;
  struct Step {
    std::string what;
    Write write;
    std::vector<std::string> names;
  };
  // Makes a write step out of a list of poll outcomes. They are copied into the returned lambda,
  // which lives in `steps` and so outlasts the coroutine that reads them. A new map is built on
  // each run because `record_poll` takes it over.
  auto poll = [](std::vector<std::pair<std::string, MetricPollOutcome>> outcomes) -> Write {
    return [outcomes](Env& env, Uuid id) -> db::awaitable<void> {
      OutcomeMap m(outcomes.begin(), outcomes.end());
      co_await env.metrics->record_poll(id, std::move(m));
    };
  };
  // The names show which rows exist, whether or not they hold a value: "never" has a row although
  // its only outcome was a failure. A later poll that reports "up" alone keeps the other rows, and
  // they go only when `retain_metrics` is told to keep just "up".
  const std::vector<Step> steps = {
      {"no metrics", [](Env&, Uuid) -> db::awaitable<void> { co_return; }, {}},
      {"first poll",
       poll({{"up", MetricValue{std::int64_t{1}}},
             {"name", MetricValue{std::string("core-1")}},
             {"never", PollFailure{"no such object"}}}),
       {"name", "never", "up"}},
      {"a failure keeps the value", poll({{"up", PollFailure{"timeout"}}}), {"name", "never", "up"}},
      {"a new value", poll({{"up", MetricValue{std::int64_t{2}}}}), {"name", "never", "up"}},
      {"device state", [](Env& env, Uuid id) { return env.devices->record_reachability(id, false, true, 100.0); },
       {"name", "never", "up"}},
      {"retained", [](Env& env, Uuid id) { return env.metrics->retain_metrics(id, {"up"}); }, {"up"}},
  };
  // Sorts a copy by name before comparing, since the joined read and `current` need not return the
  // rows in the same order.
  auto by_name = [](std::vector<MetricView> rows) {
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return rows;
  };
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, key(6));
    auto& s = *env.devices;
    // The same database through a pool of its own: the rows cannot be joined in one read.
    db::PoolOptions o = db::testing::quiet(1);
    // The capture counts logged statements, so this pool has to log them too. Otherwise its read
    // of the metrics would go unseen and the expected two would not be reached.
    o.log_statements = true;
    auto apart_db = co_await db::connect(url, o);
    MetricStoreHandle apart = SqlMetricStore::create(apart_db);
    const Uuid id = (co_await s.register_ip("10.0.0.1")).device_id;
    const Uuid other = (co_await s.register_ip("10.0.0.2")).device_id;
    co_await s.set_snmp_credentials(id, snmp(community("public"), 161));
    (void)co_await s.apply_profile(id, "core", "v1");
    {
      OutcomeMap theirs;
      // The other device has a metric of the same name with the value 9, so a join that did not
      // match on the device would bring in an extra "up" row.
      theirs.emplace("up", MetricValue{std::int64_t{9}});
      co_await env.metrics->record_poll(other, std::move(theirs));
    }
    // Joined in one read, and kept apart.
    std::vector<std::pair<MetricStoreHandle, std::size_t>> readers;
    // The number is how many statements the read may take: one when the metric rows are on the
    // store's own pool, two when they are reached through another, although the database is the
    // same.
    readers.emplace_back(env.metrics, 1);
    readers.emplace_back(apart, 2);
    for (const auto& step : steps) {
      co_await step.write(env, id);
      // The separate reads are made once per step, after its write, and serve as the reference for
      // both ways of reading.
      const auto device = co_await s.get(id);
      auto current = co_await env.metrics->current(id);
      const auto rows = by_name(std::move(current));
      std::vector<std::string> names;
      for (const auto& r : rows) names.push_back(r.name);
      EXPECT_EQ(names, step.names) << step.what;
      for (const auto& [metrics, statements_expected] : readers) {
        std::optional<DeviceAndMetrics> read;
        {
          logging::Capture capture;
          read = co_await s.get_with_metrics(id, metrics);
          EXPECT_EQ(statements(capture).size(), statements_expected) << step.what;
        }
        CORVANTIS_CO_ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->device, *device) << step.what;
        EXPECT_EQ(by_name(read->metrics), rows) << step.what;
      }
    }
    EXPECT_EQ((co_await s.get_with_metrics(other, env.metrics))->metrics.size(), 1u);
    // A missing device must give no result in both ways of reading. An empty list of metrics would
    // mean something else: a device that exists and has not been polled, as in the first step.
    EXPECT_FALSE((co_await s.get_with_metrics(random_id(), env.metrics)).has_value());
    EXPECT_FALSE((co_await s.get_with_metrics(random_id(), apart)).has_value());
  });
}

TEST_P(DeviceStoreTest, ListFiltersSortsAndPagesInTheDatabase) {
  boost::asio::io_context io;
  DEVICES_TEST_DATABASE(io, GetParam(), url);
  // The addresses are chosen so that text order and numeric order differ, one is a host name, and
  // two devices share a profile while two have none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"10.0.0.10", "Core"}, {"10.0.0.9", "edge"}, {"host.example", std::nullopt},
      {"10.0.1.1", "Core"},  {"9.255.0.1", std::nullopt}};
  run(io, [&]() -> db::awaitable<void> {
    auto env = co_await open_env(GetParam(), url, nullptr);
    auto& s = *env.devices;
    // ip, profile
    std::map<std::string, Uuid> ids;
    for (const auto& [ip, profile] : rows) {
      ids[ip] = (co_await s.register_ip(ip)).device_id;
      if (profile) co_await s.apply_profile(ids[ip], *profile, "v1");
    }
    // Returns the addresses of one page with the total. The total counts all rows that match the
    // filters and ignores limit and offset, so it can be larger than the page.
    auto ips = [&](DeviceListQuery q) -> db::awaitable<std::pair<std::vector<std::string>, std::uint64_t>> {
      auto page = co_await s.list(std::move(q));
      std::vector<std::string> out;
      for (const auto& d : page.devices) out.push_back(d.facts.ip);
      co_return std::pair{out, page.total};
    };
    using V = std::vector<std::string>;
    DeviceListQuery q;
    q.limit = 100;
    {
      auto got_ = co_await ips(q);
      EXPECT_EQ(got_, std::pair(V{"9.255.0.1", "10.0.0.9", "10.0.0.10", "10.0.1.1", "host.example"}, 5ul));
    }
    q.descending = true;
    {
      auto got_ = (co_await ips(q)).first;
      // Descending order is the exact reverse, so the host name now comes first and is not held at
      // the end.
      EXPECT_EQ(got_, (V{"host.example", "10.0.1.1", "10.0.0.10", "10.0.0.9", "9.255.0.1"}));
    }
    q.descending = false;
    q.profile = "Core";
    {
      auto got_ = co_await ips(q);
      EXPECT_EQ(got_, std::pair(V{"10.0.0.10", "10.0.1.1"}, 2ul));
    }
    q.profile = "core";  // exact
    EXPECT_EQ((co_await ips(q)).second, 0u);
    q.profile = "";
    // Trimmed and compared without regard to case, "core" matches the profile "Core"; no address
    // contains it, so the two hits come from the profile. The exact profile filter just above
    // found nothing for "core".
    q.search = "  CORE ";
    {
      auto got_ = co_await ips(q);
      EXPECT_EQ(got_, std::pair(V{"10.0.0.10", "10.0.1.1"}, 2ul));
    }
    q.search = "%";
    // No address or profile contains a percent sign, so the five hits show that it acts as a
    // wildcard in the search.
    EXPECT_EQ((co_await ips(q)).second, 5u);
    q.search = "example";  // a device without a profile matches by its address
    {
      auto got_ = (co_await ips(q)).first;
      EXPECT_EQ(got_, V{"host.example"});
    }
    q.search = "   ";
    q.limit = 2;
    q.offset = -3;
    {
      auto got_ = co_await ips(q);
      EXPECT_EQ(got_, std::pair(V{"9.255.0.1", "10.0.0.9"}, 5ul));
    }
    // Offset 4 skips four of the five rows. The page is shorter than the limit of 2 and the total
    // stays 5, which is how a caller can tell the last page.
    q.offset = 4;
    {
      auto got_ = co_await ips(q);
      EXPECT_EQ(got_, std::pair(V{"host.example"}, 5ul));
    }
    q.limit = 0;
    {
      auto got_ = co_await ips(q);
      EXPECT_EQ(got_, std::pair(V{}, 5ul));
    }
    // A negative limit must act like 0. Passed through unchanged it would mean "no limit" to
    // SQLite, and the page would hold every row.
    q.limit = -1;
    q.offset = 0;
    {
      auto got_ = co_await ips(q);
      EXPECT_EQ(got_, std::pair(V{}, 5ul));
    }
    // Equal profiles tie by device id ascending in both directions.
    q = DeviceListQuery{};
    q.limit = 100;
    q.sort = DeviceSortField::Profile;
    q.profile = "Core";
    auto ascending = (co_await s.list(q)).devices;
    q.descending = true;
    auto descending = (co_await s.list(q)).devices;
    CORVANTIS_CO_ASSERT_EQ(ascending.size(), 2u);
    // Both devices have the profile "Core", so the id decides, and it stays ascending when the
    // direction turns. Without a fixed tie-break, rows with equal profiles could move between
    // pages and be shown twice or not at all.
    EXPECT_LT(ascending[0].id, ascending[1].id);
    EXPECT_EQ(descending[0].id, ascending[0].id);
    {
      auto got_ = co_await s.device_ids_with_profile("edge");
      EXPECT_EQ(got_, std::vector<Uuid>{ids["10.0.0.9"]});
    }
  });
}

// Runs each test above once for every store in `kAllStores`, with `store_name` giving the readable
// suffix. A backend added to that list gets the whole set without a change here.
INSTANTIATE_TEST_SUITE_P(Backends, DeviceStoreTest, kAllStores, store_name);

}  // namespace device_store_test
}  // namespace corvantis::devices
