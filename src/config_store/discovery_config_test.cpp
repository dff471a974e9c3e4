/*
 * Exercises the SQL discovery store on Postgres, MySQL and SQLite, and the two functions that
 * strip and refill secrets, without a database. Each store test takes a fresh database, runs the
 * migrations, saves through the store, and then judges the result twice: through `list` and
 * through raw queries that bypass the store, since sealing, row identity and rollback do not show
 * in a listing. Some tests write columns directly to produce states the store itself would not
 * save. Sealing under one key and reading with another, or with none, stands for a lost key. The
 * later tests follow the round trip of an edit: stored configuration, masked answer, changed copy,
 * then refilling of the empty secrets.
 */
#include "config_store/discovery_config.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "config_store/discovery_forms.hpp"
#include "core/secret_testing.hpp"
#include "db/test_support.hpp"
#include "logging/capture.hpp"
#include "migration/migrator.hpp"

namespace corvantis::config_store {
namespace discovery_config_test {

using db::Backend;

using db::testing::run;

// Compared with the logged message text, so it has to match byte for byte. The three escapes are
// the UTF-8 bytes of the dash; the space after the last one ends the hex escape, which would
// otherwise swallow a following hex digit.
constexpr std::string_view kLeftOut =
    "cannot open a stored SNMPv3 credential of a discovery subnet \xE2\x80\x94 leaving it out";

using secret::testing::key;

using db::testing::quiet;

// An absent argument leaves that part of the credential null, which differs from an empty
// passphrase: null means the part does not exist, "" means "keep the stored one". With both absent
// there is nothing to seal, so such a credential can be read without a key. The two protocols are
// fixed, and the JSON texts expected further down spell them out.
SnmpAuth v3(std::string user, std::optional<std::string> auth, std::optional<std::string> priv) {
  SnmpV3Credentials c;
  c.user = std::move(user);
  if (auth) c.auth = SnmpV3AuthCreds{SnmpAuthProtocol::Sha256, *auth};
  if (priv) c.priv_ = SnmpV3PrivCreds{SnmpPrivProtocol::Aes256Reeder, *priv};
  return c;
}

// Everything not set here keeps the defaults of the struct: port 161, no credentials, OIDs or
// labels, no overrides. The default mask also appears in the refusal messages expected in the last
// test.
SubnetSpec subnet(std::string ip, std::string mask = "255.255.255.0") {
  SubnetSpec s;
  s.ip = std::move(ip);
  s.mask = std::move(mask);
  return s;
}

// A configuration exercising every stored column: both credential kinds, both OID forms,
// labels, extreme overrides and two identical subnets.
DiscoveryConfig full_config(std::string name) {
  DiscoveryConfig c;
  c.name = std::move(name);
  c.enabled = false;
  // A calendar schedule with a fractional time of day, where the other configurations here use
  // periodic ones, so that both forms pass through the schedule column.
  c.schedule = CalendarSchedule{{1, 13}, {31}, TimeOfDay{23, 59, 1, 500000000}};
  SubnetSpec a = subnet("10.1.0.0");
  a.port = 65535;
  // The order is relied on by index throughout: 0 is the community, 1 "ops" with both passphrases,
  // 2 "viewer" without secrets, 3 "audit" with authentication only. Inserting or moving an entry
  // breaks the places, messages and raw elements expected elsewhere.
  a.credentials = {SnmpCommunity{SnmpVersion::V1, "c0mmunity"}, v3("ops", "auth-secret-1", "priv-secret-1"),
                   v3("viewer", std::nullopt, std::nullopt), v3("audit", "auth-secret-2", std::nullopt)};
  a.oids.emplace("zeta", std::string("1.3.6.1.2.1.1.5.0"));
  a.oids.emplace("alpha", DiscoveryOidDetailed{"1.3.6.1.2.1.2.2.1", std::map<std::string, std::string>{{"ifDescr", "2"}, {"ifType", "3"}}});
  a.labels = {{"site", "msk"}, {"role", "core"}};
  // The largest unsigned 64-bit value does not fit a signed 64-bit integer, so a round trip
  // through a signed column without care would change it or fail. The same holds for the retries
  // below and a signed 32-bit column.
  a.snmp_timeout_ms = std::numeric_limits<std::uint64_t>::max();
  a.snmp_retries = std::numeric_limits<std::uint32_t>::max();
  a.create_dead_devices = true;
  SubnetSpec b = subnet("192.0.2.0", "255.255.255.252");
  b.snmp_timeout_ms = 1500;
  b.snmp_retries = 2;
  // The same subnet twice: both must come back, so rows cannot be told apart or merged by address
  // and mask. Only the first subnet has OIDs and labels, which is why the row counts below are 2
  // and not a multiple.
  c.subnets = {a, b, b};
  return c;
}

// Counts the whole table and not one configuration's share, so rows orphaned by a replace or a
// removal show up as a surplus.
db::awaitable<std::int64_t> count_rows(db::Database& db, std::string_view table) {
  auto row = co_await db.query_one("SELECT COUNT(*) FROM " + db.dialect().quote(table));
  co_return row.get<std::int64_t>(std::size_t{0});
}

// Lets a test tell rows that were kept from rows that were deleted and inserted again with the
// same content: the first keep their identifiers, the second get new ones.
db::awaitable<std::vector<std::int64_t>> subnet_ids(db::Database& db) {
  const auto d = db.dialect();
  auto rows = co_await db.query("SELECT " + d.quote("subnet_id") + " FROM " + d.quote("discovery_subnets") +
                                " ORDER BY " + d.quote("subnet_id"));
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.get<std::int64_t>(std::size_t{0}));
  co_return out;
}

struct Times {
  db::Timestamp created, updated;
};
// The name is taken by value and moved into the statement. `query_one` is used because the caller
// has just saved that configuration, so a single row is expected.
db::awaitable<Times> config_times(db::Database& db, std::string name) {
  const auto d = db.dialect();
  db::Statement st("SELECT " + d.quote("created_at") + ", " + d.quote("updated_at") + " FROM " +
                   d.quote("discovery_configs") + " WHERE " + d.quote("name") + " = ?");
  st.bind(std::move(name));
  auto row = co_await db.query_one(std::move(st));
  Times t;
  t.created = row.get<db::Timestamp>(std::size_t{0});
  t.updated = row.get<db::Timestamp>(std::size_t{1});
  co_return t;
}

// Reads the column as it lies in the table, before anything is opened. The order by identifier
// lines the result up with the order of the saved subnets, so index 0 is the first one. SQL NULL
// becomes "<NULL>", which cannot be mistaken for the empty array "[]".
db::awaitable<std::vector<std::string>> raw_credentials(db::Database& db) {
  const auto d = db.dialect();
  auto rows = co_await db.query("SELECT " + d.quote("credentials") + " FROM " + d.quote("discovery_subnets") +
                                " ORDER BY " + d.quote("subnet_id"));
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.get<std::optional<db::Json>>(std::size_t{0}).value_or(db::Json("<NULL>")).text);
  co_return out;
}

// The text is passed by value so that it lives in the coroutine frame until the statement has
// finished; the database is only referenced and has to outlive the call.
db::awaitable<void> exec(db::Database& db, std::string sql) { co_await db.execute(std::move(sql)); }

// The parameter is the backend, so each test written with TEST_P runs once for each one listed in
// the instantiation below.
class DiscoveryStoreTest : public ::testing::TestWithParam<Backend> {};

// Follows one name through its life: first save, replacement by a smaller configuration, and
// replacement by one without subnets. Row counts accompany each listing, because children left
// behind by a replaced subnet would not appear in the listing.
TEST_P(DiscoveryStoreTest, SavesAndListsEveryColumnAndReplacesWhole) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    // A fresh database has no tables yet, so the migrations have to run before the first call of
    // the store.
    co_await migration::run_pending(db);
    auto store = SqlDiscoveryConfigStore::create(db, key(1));
    EXPECT_TRUE((co_await store->list()).empty());

    const auto full = full_config("core");
    DiscoveryConfig other;
    other.name = "branch";
    other.schedule = PeriodicSchedule{300};
    co_await store->save(full);
    co_await store->save(other);

    // Listed by name; the detailed OID keeps its columns; the rest comes back as saved.
    auto listed = co_await store->list();
    // "branch" was saved second but is expected first, which shows that the order comes from the
    // name and not from the time of saving.
    std::vector<DiscoveryConfig> expected{other, full};
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(co_await count_rows(db, "discovery_subnet_oids"), 2);
    EXPECT_EQ(co_await count_rows(db, "discovery_subnet_labels"), 2);
    // Kept for comparison after the second save: the identifiers must all change then, while the
    // creation time must not.
    const auto first_ids = co_await subnet_ids(db);
    const auto first_times = co_await config_times(db, "core");
    EXPECT_EQ(first_times.created, first_times.updated);

    // A second save of the name replaces every subnet under new identifiers, keeps
    // created_at and moves updated_at.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // MariaDB keeps whole seconds
    DiscoveryConfig replaced = full;
    replaced.enabled = true;
    replaced.schedule = PeriodicSchedule{60};
    SubnetSpec only = subnet("172.16.0.0", "255.255.0.0");
    only.oids.emplace("plain", DiscoveryOidDetailed{"1.3.6.1.2.1.1.1.0", std::nullopt});
    // Given out of order on purpose. The labels live in a sorted map, so the JSON text checked
    // below starts with "a" whatever order the rows are read in.
    only.labels = {{"b", "2"}, {"a", "1"}};
    replaced.subnets = {only};
    co_await store->save(replaced);
    const auto second_ids = co_await subnet_ids(db);
    CORVANTIS_CO_ASSERT_EQ(second_ids.size(), 1u);
    // Checks against each of the four identifiers in use before, including that of "branch", which
    // had no subnets and so adds none: the surviving row must be a new insert and not an old row
    // updated in place.
    for (auto id : first_ids) EXPECT_NE(id, second_ids[0]);
    const auto second_times = co_await config_times(db, "core");
    EXPECT_EQ(second_times.created, first_times.created);
    EXPECT_GT(second_times.updated, first_times.updated);

    listed = co_await store->list();
    CORVANTIS_CO_ASSERT_EQ(listed.size(), 2u);
    const auto& core = listed[1];
    EXPECT_TRUE(core.enabled);
    EXPECT_EQ(core.schedule, Schedule(PeriodicSchedule{60}));
    CORVANTIS_CO_ASSERT_EQ(core.subnets.size(), 1u);
    // A detailed OID without columns is stored like a plain one and comes back plain.
    EXPECT_EQ(core.subnets[0].oids.at("plain"), DiscoveryOidSpec(std::string("1.3.6.1.2.1.1.1.0")));
    EXPECT_EQ(json::to_text(core.subnets[0].labels), R"({"a":"1","b":"2"})");
    EXPECT_EQ(co_await count_rows(db, "discovery_subnet_oids"), 1);
    EXPECT_EQ(co_await count_rows(db, "discovery_subnet_labels"), 2);

    // No subnets at all removes the old ones with their OIDs and labels.
    replaced.subnets.clear();
    co_await store->save(replaced);
    EXPECT_EQ(co_await count_rows(db, "discovery_subnets"), 0);
    EXPECT_EQ(co_await count_rows(db, "discovery_subnet_oids"), 0);
    EXPECT_EQ(co_await count_rows(db, "discovery_subnet_labels"), 0);
    listed = co_await store->list();
    EXPECT_TRUE(listed.at(1).subnets.empty());
  });
}

// Two configurations with equal content are stored so that a removal reaching too far would show:
// after "a" is gone, "b" must still be complete with its three subnets, OIDs and labels.
TEST_P(DiscoveryStoreTest, RemoveCascadesAndIgnoresUnknownNames) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    auto store = SqlDiscoveryConfigStore::create(db, key(1));
    co_await store->save(full_config("a"));
    co_await store->save(full_config("b"));
    co_await store->remove("nope");
    co_await store->remove("a");
    auto listed = co_await store->list();
    CORVANTIS_CO_ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], full_config("b"));
    co_await store->remove("b");
    // With the last configuration removed, each of the four tables has to be empty. A missing
    // cascade would leave rows in one of the three child tables, and the printed table name tells
    // which.
    for (std::string_view t : {"discovery_configs", "discovery_subnets", "discovery_subnet_oids", "discovery_subnet_labels"})
      EXPECT_EQ(co_await count_rows(db, t), 0) << t;
  });
}

// Looks for the plain secrets in the raw column, then opens the sealed ones with the same key to
// show that they can be recovered. The second half checks that the lack of a key stops a save
// instead of storing the secret in clear.
TEST_P(DiscoveryStoreTest, PassphrasesAndCommunitiesAreSealedAtRest) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    auto store = SqlDiscoveryConfigStore::create(db, key(1));
    co_await store->save(full_config("core"));
    const auto raw = co_await raw_credentials(db);
    CORVANTIS_CO_ASSERT_EQ(raw.size(), 3u);
    for (std::string_view secret : {"auth-secret-1", "priv-secret-1", "auth-secret-2", "c0mmunity"})
      EXPECT_EQ(raw[0].find(secret), std::string::npos) << raw[0];
    // The stored element keeps its shape: user, protocols and version in plain text, each
    // secret sealed in its place, the community's object marked.
    const auto elements = json::parse(raw[0]).value();
    // The ordinary credential reader accepts the stored element because each sealed text sits
    // where the plain one would be. It returns the sealed texts as they are; opening them is a
    // separate step, done by hand below.
    auto stored = json::from_value<std::vector<SnmpAuth>>(elements);
    CORVANTIS_CO_ASSERT_TRUE(stored.has_value());
    const auto& community = std::get<SnmpCommunity>((*stored)[0]);
    EXPECT_EQ(community.version, SnmpVersion::V1);
    EXPECT_EQ(secret::decrypt(*key(1), community.community).value(), "c0mmunity");
    // The mark is read from the raw JSON because the parsed credential has no field for it. It is
    // what separates a sealed community from a clear one that merely looks sealed.
    EXPECT_EQ(elements.as_array()->at(0).find("sealed")->as_bool(), std::optional<bool>(true));
    const auto& ops = std::get<SnmpV3Credentials>((*stored)[1]);
    EXPECT_EQ(ops.user, "ops");
    EXPECT_EQ(ops.auth->protocol, SnmpAuthProtocol::Sha256);
    EXPECT_EQ(secret::decrypt(*key(1), ops.auth->passphrase).value(), "auth-secret-1");
    EXPECT_EQ(secret::decrypt(*key(1), ops.priv_->passphrase).value(), "priv-secret-1");
    // A subnet without credentials holds an empty array, never NULL.
    EXPECT_EQ(json::parse(raw[1]).value(), json::Value(json::Array{}));
    EXPECT_EQ((co_await store->list()).at(0), full_config("core"));

    // Without a key a community can be saved no more than a passphrase; the stored
    // configuration stays.
    auto keyless = SqlDiscoveryConfigStore::create(db, nullptr);
    DiscoveryConfig plain;
    plain.name = "core";
    plain.subnets = {subnet("10.9.0.0")};
    plain.subnets[0].credentials = {SnmpCommunity{SnmpVersion::V2c, "public"}};
    // Filled in the handler and compared after it, since `co_await` is not allowed inside a catch
    // block. If nothing is thrown it stays empty and the comparison fails.
    std::string error;
    try {
      co_await keyless->save(plain);
    } catch (const DiscoverySecretError& e) {
      error = e.message();
    }
    EXPECT_EQ(error, "these credentials require CORVANTIS_SECRET_KEY to be configured");
    // Compares the stored text and not a listing, so even a rewrite of the same secrets in another
    // sealed form would be noticed. "core" must still have its three subnets and not the single
    // one of the failed save.
    EXPECT_EQ(co_await raw_credentials(db), raw);
  });
}

// A community stored in clear before communities were sealed: read as it stands (and used),
// whatever it looks like, and sealed by the next save that keeps it.
TEST_P(DiscoveryStoreTest, ACommunityStoredInClearReadsAndIsSealedAtTheNextSave) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    auto store = SqlDiscoveryConfigStore::create(db, key(1));
    // Saved without credentials first, only to obtain a valid subnet row. The clear communities
    // are then written over its column directly, because the store itself would seal them.
    DiscoveryConfig old;
    old.name = "old";
    old.subnets = {subnet("10.9.0.0")};
    co_await store->save(old);
    // The secret box's own form, typed as a community, is no sealed one without the mark.
    const std::string looks_sealed = secret::encrypt(*key(1), "inner");
    const auto d = db.dialect();
    // No WHERE is needed, as the table holds a single subnet at this point. Neither element
    // carries the "sealed" mark, so both have to be read as clear text.
    db::Statement clear("UPDATE " + d.quote("discovery_subnets") + " SET " + d.quote("credentials") + " = ?");
    clear.bind(db::Json(R"([{"community":"old-clear","kind":"community","version":"v2c"},)"
                        R"({"community":")" + looks_sealed + R"(","kind":"community","version":"v1"}])"));
    co_await db.execute(std::move(clear));

    auto listed = co_await store->list();
    CORVANTIS_CO_ASSERT_EQ(listed.size(), 1u);
    const std::vector<SnmpAuth> expected{SnmpCommunity{SnmpVersion::V2c, "old-clear"},
                                         SnmpCommunity{SnmpVersion::V1, looks_sealed}};
    EXPECT_EQ(listed[0].subnets.at(0).credentials, expected);
    EXPECT_TRUE(listed[0].subnets[0].unopened.empty());

    // Sent back as answered (communities ""), the save keeps both and seals them.
    auto incoming = without_secrets(listed[0]);
    // Both communities are found although they are of different versions: each is number 0 among
    // those of its own version. The stored side has to be the listed configuration, whose texts
    // are already plain.
    EXPECT_EQ(keep_stored_secrets(incoming, &listed[0]), std::nullopt);
    co_await store->save(incoming);
    const auto raw = (co_await raw_credentials(db)).at(0);
    EXPECT_EQ(raw.find("old-clear"), std::string::npos) << raw;
    // The community that looks sealed is sealed once more as ordinary text, so its old form
    // disappears from the column. The listing below opens one layer only and returns that old
    // form, not "inner".
    EXPECT_EQ(raw.find(looks_sealed), std::string::npos) << raw;
    EXPECT_EQ((co_await store->list()).at(0).subnets.at(0).credentials, expected);
  });
}

// Clear communities are sealed in place, the other credentials of their subnet and every other
// subnet byte for byte as they were; the configuration reads the same; a second pass and a store
// without a key change nothing.
TEST_P(DiscoveryStoreTest, ClearCommunitiesAreSealedInPlaceOnce) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    auto store = SqlDiscoveryConfigStore::create(db, key(1));
    DiscoveryConfig config;
    config.name = "old";
    // Three kinds of subnet side by side: the first gets a clear community below, the second holds
    // only an SNMPv3 credential, the third a community that the save has already sealed. Only the
    // first one is due for a change.
    config.subnets = {subnet("10.9.0.0"), subnet("10.10.0.0"), subnet("10.11.0.0")};
    config.subnets[1].credentials = {v3("ops", "auth-secret-9", std::nullopt)};
    config.subnets[2].credentials = {SnmpCommunity{SnmpVersion::V2c, "sealed-already"}};
    co_await store->save(config);
    const auto saved = co_await raw_credentials(db);
    CORVANTIS_CO_ASSERT_EQ(saved.size(), 3u);
    // The second subnet's column is an array of one element, `[{...}]`. Dropping the first and the
    // last character leaves the bare `{...}`, which can be spliced into another array and searched
    // for afterwards byte for byte.
    const auto v3_text = saved[1].substr(1, saved[1].size() - 2);
    const auto d = db.dialect();
    // Limited to one address, because the other two subnets have to keep exactly what the store
    // wrote for the comparison at the end.
    db::Statement clear("UPDATE " + d.quote("discovery_subnets") + " SET " + d.quote("credentials") + " = ? WHERE " +
                        d.quote("ip") + " = '10.9.0.0'");
    clear.bind(db::Json(R"([{"community":"old-clear","kind":"community","version":"v2c"},)" + v3_text + "]"));
    co_await db.execute(std::move(clear));
    const auto before = co_await raw_credentials(db);
    const auto listed = co_await store->list();

    auto keyless = SqlDiscoveryConfigStore::create(db, nullptr);
    EXPECT_EQ(co_await keyless->seal_clear_communities(), 0u);
    EXPECT_EQ(co_await raw_credentials(db), before);
    // The result counts changed subnets. Of the three, one held a clear community, so the answer
    // is 1, and the repeated call below has to answer 0 and leave the text identical.
    EXPECT_EQ(co_await store->seal_clear_communities(), 1u);
    const auto after = co_await raw_credentials(db);
    CORVANTIS_CO_ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].find("old-clear"), std::string::npos) << after[0];
    EXPECT_NE(after[0].find(R"("sealed":true)"), std::string::npos) << after[0];
    // The sealed passphrase beside the community must not be opened and sealed anew: its text has
    // to survive unchanged within the rewritten array.
    EXPECT_NE(after[0].find(v3_text), std::string::npos) << after[0];
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(after[2], before[2]);
    EXPECT_EQ(co_await store->list(), listed);
    EXPECT_EQ(co_await store->seal_clear_communities(), 0u);
    EXPECT_EQ(co_await raw_credentials(db), after);
  });
}

// Breaks a save at two different points, once in the secret box and once in the database, and
// expects the same outcome: the previous configuration with its rows untouched.
TEST_P(DiscoveryStoreTest, FailedSaveLeavesThePreviousConfigurationWhole) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    auto store = SqlDiscoveryConfigStore::create(db, key(1));
    const auto before = full_config("core");
    co_await store->save(before);
    const auto ids = co_await subnet_ids(db);

    // The secret box refuses the second subnet after the upsert, the delete and the first
    // subnet's inserts have run in the transaction.
    auto keyless = SqlDiscoveryConfigStore::create(db, nullptr);
    DiscoveryConfig next;
    next.name = "core";
    next.schedule = PeriodicSchedule{5};
    // The subnet with a secret comes second and the first has a label, so work has already been
    // done in the transaction when sealing fails. A secret in the first subnet would fail earlier
    // and test less.
    next.subnets = {subnet("10.7.0.0"), subnet("10.8.0.0")};
    next.subnets[0].labels = {{"x", "y"}};
    next.subnets[1].credentials = {v3("ops", "auth-secret-9", std::nullopt)};
    std::string error;
    try {
      co_await keyless->save(next);
    } catch (const DiscoverySecretError& e) {
      error = e.message();
    }
    EXPECT_EQ(error, "these credentials require CORVANTIS_SECRET_KEY to be configured");
    auto listed = co_await store->list();
    CORVANTIS_CO_ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], before);
    // Equal content could also come from a second insert of the old data. Unchanged identifiers
    // show that the old rows were never lost.
    EXPECT_EQ(co_await subnet_ids(db), ids);

    // A database failure part-way (the labels table is away) is rolled back the same way.
    const auto d = db.dialect();
    co_await exec(db, "ALTER TABLE " + d.quote("discovery_subnet_labels") + " RENAME TO " + d.quote("labels_away"));
    // Takes sealing out of the second attempt, so that the missing labels table is what stops it.
    // The first subnet keeps its label, without which the save might never touch that table.
    next.subnets[1].credentials.clear();
    bool failed = false;
    try {
      co_await store->save(next);
    } catch (const Error&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    // The table has to return before the listing, which reads the labels too and would otherwise
    // fail for the same reason as the save.
    co_await exec(db, "ALTER TABLE " + d.quote("labels_away") + " RENAME TO " + d.quote("discovery_subnet_labels"));
    listed = co_await store->list();
    CORVANTIS_CO_ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], before);
  });
}

// Saves with one key and lists with another, then with none. The two cases must behave alike and
// differ only in the reason they report.
TEST_P(DiscoveryStoreTest, UnopenableCredentialsAreLeftOutWithAWarningAndKeptAsStored) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    co_await SqlDiscoveryConfigStore::create(db, key(1))->save(full_config("core"));
    // The stored elements with their secrets still sealed, used below as the expected content of
    // `unopened`.
    const auto sealed = json::from_value<std::vector<SnmpAuth>>(json::parse((co_await raw_credentials(db)).at(0)).value());
    CORVANTIS_CO_ASSERT_TRUE(sealed.has_value());

    // Another key and no key alike: the credential without passphrases stays usable, the
    // community and the two sealed SNMPv3 ones are left out, each with one warning that shows
    // no secret, and kept as stored in their places with the reason.
    const std::string wrong_key = "decryption failed \xE2\x80\x94 wrong key, or corrupted/tampered ciphertext";
    const std::string no_key = "these credentials require CORVANTIS_SECRET_KEY to be configured";
    const std::vector<std::pair<secret::CipherHandle, std::string>> ciphers{{key(2), wrong_key}, {nullptr, no_key}};
    for (const auto& [cipher, reason] : ciphers) {
      // Created anew in each round, so the warnings counted below belong to one cipher only.
      logging::Capture capture;
      auto listed = co_await SqlDiscoveryConfigStore::create(db, cipher)->list();
      CORVANTIS_CO_ASSERT_EQ(listed.size(), 1u);
      const auto& subnet = listed[0].subnets[0];
      std::vector<SnmpAuth> expected{v3("viewer", std::nullopt, std::nullopt)};
      EXPECT_EQ(subnet.credentials, expected);
      // The places are indexes into the stored array of four, so 2 is skipped: "viewer" has no
      // secret and stays usable. The gap is what lets an answer put the credentials back in their
      // original order.
      const std::vector<UnopenedCredential> unopened{
          {0, (*sealed)[0], reason}, {1, (*sealed)[1], reason}, {3, (*sealed)[3], reason}};
      EXPECT_EQ(subnet.unopened, unopened);
      auto warnings = capture.find(kLeftOut);
      // Two warnings for three sealed passphrases: "ops" has two of them but is reported once, as
      // the warning is for the credential and not for its parts. The community has its own message
      // and is counted separately.
      CORVANTIS_CO_ASSERT_EQ(warnings.size(), 2u);
      EXPECT_EQ(warnings[0].level, logging::Level::Warn);
      EXPECT_EQ(warnings[0].target, kDiscoveryLogTarget);
      EXPECT_EQ(warnings[0].field("config"), "core");
      EXPECT_EQ(warnings[0].field("user"), "ops");
      EXPECT_EQ(warnings[1].field("user"), "audit");
      auto community = capture.find("cannot open a stored SNMP community of a discovery subnet \xE2\x80\x94 leaving it out");
      CORVANTIS_CO_ASSERT_EQ(community.size(), 1u);
      EXPECT_EQ(community[0].level, logging::Level::Warn);
      EXPECT_EQ(community[0].field("version"), "v1");
      EXPECT_EQ(community[0].field("error"), reason);
      // Searches the fields of each captured event, not just those of the warnings checked above.
      // The fragment "secret-" covers the three passphrases, since each of them contains it.
      for (const auto& e : capture.events())
        for (const auto& [name, value] : e.fields) {
          EXPECT_EQ(value.find("secret-"), std::string::npos) << value;
          EXPECT_EQ(value.find("c0mmunity"), std::string::npos) << value;
        }
    }
  });
}

TEST_P(DiscoveryStoreTest, NamesEqualToTheDatabaseKeepTheirSubnets) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    auto store = SqlDiscoveryConfigStore::create(db, key(1));
    // Two names differing only in case, with different subnets. Whether they are one configuration
    // or two is decided by the collation of the database's key, so the test accepts either but
    // demands that the result is consistent.
    DiscoveryConfig upper;
    upper.name = "Core";
    upper.subnets = {subnet("10.1.0.0")};
    DiscoveryConfig lower = upper;
    lower.name = "core";
    lower.subnets = {subnet("10.2.0.0")};
    co_await store->save(upper);
    co_await store->save(lower);
    auto listed = co_await store->list();
    if (listed.size() == 1) {
      // A case-blind key (MySQL's usual collation): the second save replaced the first
      // configuration's subnets, which must still be listed under the stored name.
      EXPECT_EQ(GetParam(), Backend::MySql);
      // The save under "core" hit the existing key, so the row keeps its first spelling while its
      // subnets are the new ones. Matching subnets to configurations by the name given in the save
      // would lose them here.
      EXPECT_EQ(listed[0].name, "Core");
      EXPECT_EQ(listed[0].subnets, lower.subnets);
    } else {
      // The capital comes first, as in byte order, where 'C' is 0x43 and 'c' is 0x63.
      std::vector<DiscoveryConfig> expected{upper, lower};
      EXPECT_EQ(listed, expected);
    }
  });
}

TEST_P(DiscoveryStoreTest, UnreadableStoredColumnsFailTheList) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    co_await migration::run_pending(db);
    auto store = SqlDiscoveryConfigStore::create(db, key(1));
    DiscoveryConfig c;
    c.name = "core";
    c.subnets = {subnet("10.0.0.0")};
    c.subnets[0].oids.emplace("o", std::string("1.3"));
    co_await store->save(c);
    const auto d = db.dialect();
    // Turns the outcome of a listing into text. The marker "<listed>" remains when nothing was
    // thrown, so a value that is wrongly accepted shows as such in the failure message.
    auto list_error = [&]() -> db::awaitable<std::string> {
      std::string out = "<listed>";
      try {
        (void)co_await store->list();
      } catch (const Error& e) {
        out = e.message();
      }
      co_return out;
    };
    // Writes the column in each row of the table. The upper-case text "NULL" stands for SQL NULL,
    // while the lower-case "null" is passed on as a JSON null; the two are different stored values
    // and both are used below.
    auto set_json = [&](std::string table, std::string column, std::string text) -> db::awaitable<void> {
      db::Statement st("UPDATE " + d.quote(table) + " SET " + d.quote(column) + " = ?");
      if (text == "NULL")
        st.bind(db::Null{db::ValueKind::Json});
      else
        st.bind(db::Json(std::move(text)));
      co_await db.execute(std::move(st));
    };

    // SQL NULL credentials read as none.
    co_await set_json("discovery_subnets", "credentials", "NULL");
    auto listed = co_await store->list();
    EXPECT_TRUE(listed.at(0).subnets.at(0).credentials.empty());
    // A JSON null reads as no credentials, just like SQL NULL. The OID column map is stricter: its
    // first case below expects the same text to be refused.
    co_await set_json("discovery_subnets", "credentials", "null");
    listed = co_await store->list();
    EXPECT_TRUE(listed.at(0).subnets.at(0).credentials.empty());

    struct Case {
      std::string table, column, text, error;
    };
    // The messages are those of the JSON reader, passed on without context from the store. The
    // schedule case has to stay last: the loop does not put that column back, so a listing after
    // it would fail on the schedule before showing its own error.
    const Case cases[] = {
        {"discovery_subnet_oids", "columns", "null", "invalid type: unit value, expected a map"},
        {"discovery_subnet_oids", "columns", R"({"a": 1})", "invalid type: integer `1`, expected a string"},
        {"discovery_subnets", "credentials", R"({"kind": "community"})", "invalid type: map, expected a sequence"},
        {"discovery_subnets", "credentials", R"([{"kind": "snmpv2"}])",
         "unknown variant `snmpv2`, expected `community` or `usm_v3`"},
        {"discovery_configs", "schedule", R"({"time": "25:00"})", "data did not match any variant of untagged enum Schedule"},
    };
    for (const auto& k : cases) {
      co_await set_json(k.table, k.column, k.text);
      EXPECT_EQ(co_await list_error(), k.error) << k.table << "." << k.column << " = " << k.text;
      // Put the column back as the store wrote it.
      if (k.table == "discovery_subnet_oids") co_await set_json(k.table, k.column, "NULL");
      // Restores a readable value, so that the next case fails for its own reason and not for this
      // one. An empty array is what the store writes for a subnet without credentials.
      if (k.table == "discovery_subnets") co_await set_json(k.table, k.column, "[]");
    }
  });
}

// The last argument names each instance after its backend, which makes a failing one recognisable
// and lets a filter pick one database. The test library requires these names to be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Backends, DiscoveryStoreTest,
                         ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

// ---- secrets in answers and saves ------------------------------------------------------------

TEST(DiscoveryPassphrases, AnswersCarryNoPassphraseNorCommunity) {
  const auto masked = without_secrets(full_config("core"));
  const auto text = json::to_text(masked);
  for (std::string_view secret : {"auth-secret-1", "priv-secret-1", "auth-secret-2", "c0mmunity"})
    EXPECT_EQ(text.find(secret), std::string::npos);
  const auto& creds = masked.subnets[0].credentials;
  // A masked passphrase is "" while an absent part is null, as with "viewer" below. A client needs
  // the difference to send the credential back without adding or dropping a part.
  EXPECT_EQ(json::to_text(creds[1]),
            R"({"kind":"usm_v3","user":"ops","auth":{"protocol":"sha256","passphrase":""},)"
            R"("priv_":{"protocol":"aes256_reeder","passphrase":""}})");
  EXPECT_EQ(json::to_text(creds[2]), R"({"kind":"usm_v3","user":"viewer","auth":null,"priv_":null})");
  EXPECT_EQ(json::to_text(creds[0]), R"({"kind":"community","version":"v1","community":""})");
}

TEST(DiscoveryPassphrases, EmptyPassphrasesKeepTheStoredOnesOnlyForTheSameTarget) {
  const auto stored = full_config("core");
  // Returns "-" for a part that is absent, which keeps it apart from a part whose passphrase is
  // empty.
  auto passphrases = [](const DiscoveryConfig& c, std::size_t subnet, std::size_t cred) {
    const auto& v = std::get<SnmpV3Credentials>(c.subnets.at(subnet).credentials.at(cred));
    return std::pair{v.auth ? v.auth->passphrase : "-", v.priv_ ? v.priv_->passphrase : "-"};
  };
  using P = std::pair<std::string, std::string>;

  // Sent back as answered: every passphrase is the stored one again.
  auto same = without_secrets(stored);
  // Fills the copy in place. The whole configuration is compared afterwards, so the refill may not
  // alter anything besides the secrets.
  keep_stored_secrets(same, &stored);
  EXPECT_EQ(same, stored);

  struct Case {
    std::string_view what;
    void (*change)(SubnetSpec&);
    std::size_t credential;  // where the "ops" credential is after the change
    P expected;
  };
  // Each change is made to the masked copy, as a client would edit an answer. The stored subnet
  // has port 65535, so setting 161 makes it another target. The reordered case still finds its
  // passphrases because SNMPv3 credentials are matched by user and not by position.
  const Case cases[] = {
      {"new passphrase wins",
       [](SubnetSpec& s) { std::get<SnmpV3Credentials>(s.credentials[1]).auth->passphrase = "new-auth-1"; }, 1,
       P{"new-auth-1", "priv-secret-1"}},
      {"reordered credentials", [](SubnetSpec& s) { std::swap(s.credentials[0], s.credentials[1]); }, 0,
       P{"auth-secret-1", "priv-secret-1"}},
      {"other port", [](SubnetSpec& s) { s.port = 161; }, 1, P{"", ""}},
      {"other address", [](SubnetSpec& s) { s.ip = "10.2.0.0"; }, 1, P{"", ""}},
      {"other mask", [](SubnetSpec& s) { s.mask = "255.255.0.0"; }, 1, P{"", ""}},
      {"other user", [](SubnetSpec& s) { std::get<SnmpV3Credentials>(s.credentials[1]).user = "ops2"; }, 1, P{"", ""}},
  };
  for (const auto& c : cases) {
    auto incoming = without_secrets(stored);
    c.change(incoming.subnets[0]);
    keep_stored_secrets(incoming, &stored);
    EXPECT_EQ(passphrases(incoming, 0, c.credential), c.expected) << c.what;
  }

  // Communities: the one at the same place among the same target's communities of the same
  // version; a sent community wins.
  auto community = [](const DiscoveryConfig& c, std::size_t cred) {
    return std::get<SnmpCommunity>(c.subnets.at(0).credentials.at(cred)).community;
  };
  // Adds two communities at indexes 4 and 5. Among the v1 ones, "c0mmunity" is now number 0 and
  // "third" number 1; "second" is the only v2c one. These numbers, not the indexes, decide what is
  // kept.
  auto communities = stored;
  communities.subnets[0].credentials.push_back(SnmpCommunity{SnmpVersion::V2c, "second"});
  communities.subnets[0].credentials.push_back(SnmpCommunity{SnmpVersion::V1, "third"});
  // When the credential at index 5 becomes v2c it is number 1 of that version, but the stored
  // subnet has only number 0, so it stays empty. Swapping the two v1 entries has no effect,
  // because both are empty in the answer and places are counted afresh.
  const struct {
    std::string_view what;
    void (*change)(SubnetSpec&);
    std::vector<std::pair<std::size_t, std::string>> expected;  // credential index, community
  } community_cases[] = {
      {"as answered", [](SubnetSpec&) {}, {{0, "c0mmunity"}, {4, "second"}, {5, "third"}}},
      {"one sent anew", [](SubnetSpec& s) { std::get<SnmpCommunity>(s.credentials[5]).community = "new"; },
       {{0, "c0mmunity"}, {4, "second"}, {5, "new"}}},
      {"two of v1 swapped keep their places",
       [](SubnetSpec& s) { std::swap(s.credentials[0], s.credentials[5]); }, {{0, "c0mmunity"}, {5, "third"}}},
      {"version changed", [](SubnetSpec& s) { std::get<SnmpCommunity>(s.credentials[5]).version = SnmpVersion::V2c; },
       {{4, "second"}, {5, ""}}},
      {"other port", [](SubnetSpec& s) { s.port = 1161; }, {{0, ""}, {4, ""}}},
  };
  for (const auto& c : community_cases) {
    auto incoming = without_secrets(communities);
    c.change(incoming.subnets[0]);
    keep_stored_secrets(incoming, &communities);
    for (const auto& [index, text] : c.expected) EXPECT_EQ(community(incoming, index), text) << c.what << " " << index;
  }

  // A part the stored credential lacks has nothing to keep; nor has a new configuration.
  auto added = without_secrets(stored);
  // "audit" is stored without a privacy part, so an empty passphrase in a newly added one has no
  // counterpart and stays empty, while its authentication passphrase is still filled.
  std::get<SnmpV3Credentials>(added.subnets[0].credentials[3]).priv_ = SnmpV3PrivCreds{SnmpPrivProtocol::Aes128, ""};
  keep_stored_secrets(added, &stored);
  EXPECT_EQ(passphrases(added, 0, 3), (P{"auth-secret-2", ""}));
  auto fresh = without_secrets(stored);
  keep_stored_secrets(fresh, nullptr);
  EXPECT_EQ(passphrases(fresh, 0, 1), (P{"", ""}));
  auto renamed = without_secrets(stored);
  // The stored configuration is handed over although its name differs. Nothing may be kept then,
  // even with the same subnets and users.
  renamed.name = "edge";
  keep_stored_secrets(renamed, &stored);
  EXPECT_EQ(passphrases(renamed, 0, 1), (P{"", ""}));
}

// Credentials the store could not open: answered in their places, marked, without secrets;
// a save that would keep their secret is refused, and only a secret sent anew (or leaving the
// credential out) lets the save through.
TEST(DiscoveryPassphrases, UnopenableCredentialsAreAnsweredInPlaceAndNeverKeptEmpty) {
  const auto full = full_config("core");
  auto stored = full;  // as the store lists it when the first two cannot be opened
  auto& creds = stored.subnets[0].credentials;
  // The entries are copied before the erase below removes them from the usable list. Unlike in a
  // real listing their secrets are in plain text here, so the search that follows also proves that
  // unopened credentials are masked in the answer.
  stored.subnets[0].unopened = {{0, creds[0], "E0"}, {1, creds[1], "E1"}};
  creds.erase(creds.begin(), creds.begin() + 2);

  const std::string answer = json::discovery_answer_text(stored);
  for (std::string_view secret : {"auth-secret-1", "priv-secret-1", "auth-secret-2", "c0mmunity"})
    EXPECT_EQ(answer.find(secret), std::string::npos);
  EXPECT_NE(answer.find(R"("credentials":[{"kind":"community","version":"v1","community":"","unreadable":true},)"
                        R"({"kind":"usm_v3","user":"ops","auth":{"protocol":"sha256","passphrase":""},)"
                        R"("priv_":{"protocol":"aes256_reeder","passphrase":""},"unreadable":true},)"
                        R"({"kind":"usm_v3","user":"viewer","auth":null,"priv_":null},)"),
            std::string::npos)
      << answer;
  // Without the marks it is the answer of the configuration whose secrets all open.
  std::string unmarked = answer;
  // Removes one mark at a time and searches again from the start. What is left must equal the
  // answer of the complete configuration, so the order and the fields are the same and the mark is
  // the only difference.
  for (auto at = unmarked.find(R"(,"unreadable":true)"); at != std::string::npos;
       at = unmarked.find(R"(,"unreadable":true)"))
    unmarked.erase(at, std::string_view(R"(,"unreadable":true)").size());
  EXPECT_EQ(unmarked, json::to_text(without_secrets(full)));
  EXPECT_EQ(json::discovery_answer_text(full), json::to_text(without_secrets(full)));

  // Credentials are counted from 1 in the message, so the entry with place 0 is "credential 1".
  // The text in brackets is the error kept with that entry, which ties E0 to the community and E1
  // to "ops".
  const std::string refusal_of_1 =
      "the stored secret of credential 1 of subnet 10.1.0.0/255.255.255.0 cannot be opened (E0); send the secret "
      "again to replace it";
  const std::string refusal_of_2 =
      "the stored secret of credential 2 of subnet 10.1.0.0/255.255.255.0 cannot be opened (E1); send the secret "
      "again to replace it";
  // If several secrets cannot be kept, only the first is named, as the first case shows. With just
  // the authentication passphrase sent, "ops" is still refused: its empty privacy passphrase would
  // have to come from the sealed credential.
  const struct {
    std::string_view what;
    void (*change)(std::vector<SnmpAuth>&);
    std::optional<std::string> refusal;
  } cases[] = {
      {"sent back as answered", [](std::vector<SnmpAuth>&) {}, refusal_of_1},
      {"community sent anew", [](std::vector<SnmpAuth>& c) { std::get<SnmpCommunity>(c[0]).community = "new"; },
       refusal_of_2},
      {"only the auth passphrase sent anew",
       [](std::vector<SnmpAuth>& c) {
         std::get<SnmpCommunity>(c[0]).community = "new";
         std::get<SnmpV3Credentials>(c[1]).auth->passphrase = "new-auth-1";
       },
       refusal_of_2},
      {"every unopened secret sent anew",
       [](std::vector<SnmpAuth>& c) {
         std::get<SnmpCommunity>(c[0]).community = "new";
         std::get<SnmpV3Credentials>(c[1]).auth->passphrase = "new-auth-1";
         std::get<SnmpV3Credentials>(c[1]).priv_->passphrase = "new-priv-1";
       },
       std::nullopt},
      {"both left out", [](std::vector<SnmpAuth>& c) { c.erase(c.begin(), c.begin() + 2); }, std::nullopt},
  };
  for (const auto& c : cases) {
    // Starts from the answer's own text, marks included, so it also shows that a client may send
    // the marked form back unchanged and have it read.
    auto incoming = json::from_text<DiscoveryConfig>(answer).value();
    c.change(incoming.subnets[0].credentials);
    EXPECT_EQ(keep_stored_secrets(incoming, &stored), c.refusal) << c.what;
    if (c.refusal) continue;
    // The secrets that open are kept as before.
    const auto& audit = std::get<SnmpV3Credentials>(incoming.subnets[0].credentials.back());
    EXPECT_EQ(audit.auth->passphrase, "auth-secret-2") << c.what;
  }
}

}  // namespace discovery_config_test
}  // namespace corvantis::config_store
