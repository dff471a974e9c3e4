/*
 * Checks maintenance windows in three layers: the pure coverage and activity decisions, the
 * conversion of a hand-built row into a window, and the SQL store against real databases. The
 * first two need no database and run from tables of cases, each reported by its label or input.
 * The store test runs once per backend, on a migrated fresh database, and also reads the raw row
 * to pin the stored form that a round trip alone would not reveal.
 */
#include "config_store/maintenance_windows.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

#include "db/test_support.hpp"
#include "migration/migrator.hpp"

namespace corvantis::config_store {
namespace maintenance_windows_test {

using db::Backend;
using db::testing::run;
using std::chrono::microseconds;
using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// The generator throws on malformed text, so a mistyped constant fails at once. Upper-case digits
// are accepted, which sample() relies on.
Uuid uuid(std::string_view text) { return boost::uuids::string_generator()(std::string(text)); }

// kDevice is the device the coverage and activity tests ask about; kOther serves as the id of
// built windows and as a device id that must not match.
const Uuid kDevice = uuid("11111111-2222-4333-8444-555555555555");
const Uuid kOther = uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// Counts from the Unix epoch, which is where system_clock starts.
Clock::time_point at(std::int64_t unix_seconds) { return Clock::time_point(seconds(unix_seconds)); }

// Builds a window that differs only in its lists. It stays enabled by default with both bounds at
// the epoch, which covers() ignores; a test of maintenance_active has to set the bounds itself.
MaintenanceWindow window(std::vector<SubnetTarget> subnets, std::vector<std::string> profiles,
                         std::vector<Uuid> device_ids = {}) {
  MaintenanceWindow w;
  w.id = kOther;
  w.name = "w";
  w.subnets = std::move(subnets);
  w.profiles = std::move(profiles);
  w.device_ids = std::move(device_ids);
  return w;
}

// ---- coverage ------------------------------------------------------------------------------------

TEST(MaintenanceCovers, ListsCombineAsIdOrSubnetAndProfile) {
  const SubnetTarget ten16{"10.0.0.0", "255.255.0.0"};
  // Readable as a dotted quad, but its one bits are not contiguous.
  const SubnetTarget bad_mask{"10.0.0.0", "255.0.255.0"};
  // Only three parts, so the address text itself does not parse.
  const SubnetTarget bad_ip{"10.0.0", "255.255.255.0"};
  const std::optional<std::string> none;
  const struct {
    const char* what;
    MaintenanceWindow w;
    std::string_view ip;
    std::optional<std::string> profile;
    bool covered;
  } cases[] = {
      {"empty window covers nothing", window({}, {}), "10.0.5.1", "A", false},
      {"listed id wins over subnets and profiles", window({ten16}, {"A"}, {kOther, kDevice}), "192.168.1.1",
       none, true},
      {"listed id with an IPv6 address", window({ten16}, {}, {kDevice}), "fe80::1", none, true},
      {"subnet and profile both match", window({ten16}, {"A"}), "10.0.5.1", "A", true},
      {"other profile", window({ten16}, {"A"}), "10.0.5.1", "B", false},
      {"outside the subnet", window({ten16}, {"A"}), "10.1.0.1", "A", false},
      {"profile without subnets, any address", window({}, {"A", "C"}), "203.0.113.9", "C", true},
      {"profiles listed, device without profile", window({}, {"A"}), "10.0.5.1", none, false},
      {"profile names compare byte for byte", window({}, {"A"}), "10.0.5.1", "a", false},
      {"empty profile name is a name", window({}, {""}), "10.0.5.1", "", true},
      {"subnets only, no profile needed", window({ten16}, {}), "10.0.255.255", none, true},
      {"IPv6 address lies in no subnet", window({ten16}, {}), "::ffff:10.0.0.1", none, false},
      {"address with a leading zero is not an address", window({ten16}, {}), "10.0.0.01", none, false},
      {"a bad subnet does not void a valid one", window({bad_mask, bad_ip, ten16}, {}), "10.0.9.9", none, true},
      {"only bad subnets cover nothing", window({bad_mask, bad_ip}, {}), "10.0.0.1", none, false},
      {"mask 0.0.0.0 holds every address", window({{"192.0.2.1", "0.0.0.0"}}, {}), "255.255.255.255", none,
       true},
      {"host mask holds the address itself", window({{"10.0.0.7", "255.255.255.255"}}, {}), "10.0.0.7", none,
       true},
      {"host mask holds no neighbour", window({{"10.0.0.7", "255.255.255.255"}}, {}), "10.0.0.6", none, false},
      {"subnet ip need not be the network address", window({{"10.0.0.77", "255.255.255.0"}}, {}), "10.0.0.1",
       none, true},
  };
  // The label is printed on failure, since the loop gives every row the same source line.
  for (const auto& c : cases) EXPECT_EQ(c.w.covers(c.ip, c.profile, kDevice), c.covered) << c.what;
}

TEST(MaintenanceActive, EnabledWindowsWithInclusiveBounds) {
  // The odd 250 microseconds expose a comparison in whole seconds: one microsecond before the
  // start falls in the same second as the start and would wrongly count as active.
  const auto start = at(1'800'000'000) + microseconds(250);
  const auto end = start + std::chrono::hours(2);
  // Covers the device by id, so in the rows below only the time decides.
  auto by_id = window({}, {}, {kDevice});
  by_id.starts_at = start;
  by_id.ends_at = end;
  const std::vector<MaintenanceWindow> one{by_id};
  const std::optional<std::string> none;
  // The nanosecond row needs a system_clock that ticks at least that finely, because a finer time
  // does not convert implicitly to a coarser time_point.
  const struct {
    const char* what;
    Clock::time_point now;
    bool active;
  } bounds[] = {
      {"now equal to starts_at", start, true},
      {"now equal to ends_at", end, true},
      {"inside", start + std::chrono::minutes(5), true},
      {"one microsecond before the start", start - microseconds(1), false},
      {"one microsecond after the end", end + microseconds(1), false},
      {"one nanosecond after the end", end + std::chrono::nanoseconds(1), false},
  };
  for (const auto& c : bounds) EXPECT_EQ(maintenance_active(one, "10.0.0.1", none, kDevice, c.now), c.active) << c.what;

  // One second into the window, so each refusal that follows is due to something other than the
  // bounds of by_id.
  const auto now = start + seconds(1);
  EXPECT_FALSE(maintenance_active({}, "10.0.0.1", none, kDevice, now)) << "empty list";
  auto disabled = by_id;
  disabled.enabled = false;
  // The temporary vector lives until the whole expression ends, long enough for the span the
  // function receives.
  EXPECT_FALSE(maintenance_active(std::vector{disabled}, "10.0.0.1", none, kDevice, now)) << "disabled";
  // Current but not covering, then covering but over: neither applies; a later match does.
  auto elsewhere = window({{"192.168.0.0", "255.255.0.0"}}, {});
  elsewhere.starts_at = start;
  elsewhere.ends_at = end;
  // Still lists the device, but ended nine hours before the start, so only time rules it out.
  auto over = by_id;
  over.starts_at = start - std::chrono::hours(10);
  over.ends_at = start - std::chrono::hours(9);
  EXPECT_FALSE(maintenance_active(std::vector{disabled, elsewhere, over}, "10.0.0.1", none, kDevice, now));
  // The same three windows followed by a match: the scan must go on past a disabled, a
  // non-covering and an expired window.
  EXPECT_TRUE(maintenance_active(std::vector{disabled, elsewhere, over, by_id}, "10.0.0.1", none, kDevice, now));
  // A window whose bounds are reversed holds no instant.
  auto reversed = by_id;
  // After the swap starts_at lies two hours after the original start, so now, one second after
  // that start, comes before it.
  std::swap(reversed.starts_at, reversed.ends_at);
  EXPECT_FALSE(maintenance_active(std::vector{reversed}, "10.0.0.1", none, kDevice, now));
}

TEST(ValidateSubnetTarget, Texts) {
  const struct {
    SubnetTarget subnet;
    std::string error;  // empty: valid
  } cases[] = {
      {{"10.0.0.7", "255.255.255.0"}, ""},
      {{"10.0.0.0", "0.0.0.0"}, ""},
      {{"10.0.0.0", "255.255.255.255"}, ""},
      {{"10.0.0.0", "255.255.255.254"}, ""},
      {{"10.0.0", "255.255.255.0"}, "invalid ip '10.0.0': invalid IPv4 address syntax"},
      {{"010.0.0.1", "255.255.255.0"}, "invalid ip '010.0.0.1': invalid IPv4 address syntax"},
      {{" 10.0.0.1", "255.255.255.0"}, "invalid ip ' 10.0.0.1': invalid IPv4 address syntax"},
      {{"", ""}, "invalid ip '': invalid IPv4 address syntax"},
      // The address is checked first.
      {{"10.0.0.256", "24"}, "invalid ip '10.0.0.256': invalid IPv4 address syntax"},
      {{"10.0.0.7", "24"}, "invalid subnet mask '24': invalid IPv4 address syntax"},
      {{"10.0.0.7", "255.255.255.00"}, "invalid subnet mask '255.255.255.00': invalid IPv4 address syntax"},
      {{"10.0.0.7", "255.0.255.0"},
       "invalid subnet mask '255.0.255.0': bits are not a contiguous run of 1s followed by 0s"},
      {{"10.0.0.7", "0.0.0.255"},
       "invalid subnet mask '0.0.0.255': bits are not a contiguous run of 1s followed by 0s"},
  };
  for (const auto& c : cases) {
    auto r = validate_subnet_target(c.subnet);
    if (c.error.empty()) {
      // The streamed r.error() is evaluated only if the check fails; on a valid result calling it
      // would be undefined.
      EXPECT_TRUE(r) << c.subnet.ip << " " << c.subnet.mask << ": " << r.error();
    } else {
      // Fatal, because the next line reads the error, which exists only when validation failed.
      ASSERT_FALSE(r) << c.subnet.ip << " " << c.subnet.mask;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// ---- rows ----------------------------------------------------------------------------------------

entities::maintenance_windows::Record row_with(std::string_view subnets, std::string_view profiles,
                                               std::string_view device_ids) {
  // Builds a row in memory with the three list columns given as JSON text. The texts must be valid
  // JSON, as each parse result is dereferenced unchecked; only their shape may be wrong.
  entities::maintenance_windows::Record r;
  r.id = kOther;
  r.name = "night";
  // The opposite of a new window's default, so a conversion that forgot to copy the flag would be
  // noticed.
  r.enabled = false;
  r.starts_at = at(1'800'000'000);
  r.ends_at = at(1'800'003'600);
  r.subnets = *json::parse(subnets);
  r.profiles = *json::parse(profiles);
  r.device_ids = *json::parse(device_ids);
  // These two times have no counterpart in a window; the conversion leaves them behind.
  r.created_at = at(1);
  r.updated_at = at(2);
  return r;
}

TEST(MaintenanceWindowFromRow, ListColumns) {
  // The first subnet has its members out of order plus an unknown one, the second uses the array
  // form; both must give ordinary subnets.
  auto w = window_from_row(row_with(R"([{"mask":"255.0.0.0","ip":"10.0.0.0","note":1},["192.0.2.0","255.255.255.0"]])",
                                    R"(["", "core"])", R"(["11111111-2222-4333-8444-555555555555"])"));
  EXPECT_EQ(w.id, kOther);
  EXPECT_EQ(w.name, "night");
  EXPECT_FALSE(w.enabled);
  EXPECT_EQ(w.starts_at, at(1'800'000'000));
  EXPECT_EQ(w.ends_at, at(1'800'003'600));
  EXPECT_EQ(w.subnets, (std::vector<SubnetTarget>{{"10.0.0.0", "255.0.0.0"}, {"192.0.2.0", "255.255.255.0"}}));
  // The empty profile name stays in the list, in its place.
  EXPECT_EQ(w.profiles, (std::vector<std::string>{"", "core"}));
  EXPECT_EQ(w.device_ids, std::vector<Uuid>{kDevice});

  // Each row puts its fault in one column, apart from the last two, which break several to show
  // which one is reported.
  const struct {
    std::string_view subnets, profiles, device_ids;
    std::string error;
  } refused[] = {
      {"{}", "[]", "[]", "invalid type: map, expected a sequence"},
      {"null", "[]", "[]", "invalid type: unit value, expected a sequence"},
      {R"("10.0.0.0")", "[]", "[]", "invalid type: string \"10.0.0.0\", expected a sequence"},
      {R"([{"ip":"10.0.0.0"}])", "[]", "[]", "missing field `mask`"},
      {R"([["10.0.0.0"]])", "[]", "[]", "invalid length 1, expected struct SubnetTarget with 2 elements"},
      {R"([["10.0.0.0","255.0.0.0","x"]])", "[]", "[]", "invalid length 3, expected fewer elements in array"},
      {"[7]", "[]", "[]", "invalid type: integer `7`, expected struct SubnetTarget"},
      {R"([{"ip":1,"mask":"255.0.0.0"}])", "[]", "[]", "invalid type: integer `1`, expected a string"},
      {"[]", "{}", "[]", "invalid type: map, expected a sequence"},
      {"[]", "null", "[]", "invalid type: unit value, expected a sequence"},
      {"[]", R"(["a",null])", "[]", "invalid type: unit value, expected a string"},
      {"[]", "[]", R"(["11111111-2222-4333-8444-555555555555","nope"])",
       "UUID parsing failed: invalid character: found `n` at 1"},
      {"[]", "[]", "[1]", "invalid type: integer `1`, expected a formatted UUID string"},
      // Columns are read in order subnets, profiles, device ids: the first fault is reported.
      {"{}", "{}", "{}", "invalid type: map, expected a sequence"},
      {"[]", "[1]", "[1]", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : refused) {
    try {
      window_from_row(row_with(c.subnets, c.profiles, c.device_ids));
      // Reached only when no exception was thrown. The failure is recorded without leaving the
      // loop, so the remaining rows still run.
      ADD_FAILURE() << "read: " << c.subnets << " " << c.profiles << " " << c.device_ids;
    } catch (const Error& e) {
      // The message must be the JSON reader's own, with nothing added about the column or the row.
      EXPECT_EQ(e.message(), c.error) << c.subnets << " " << c.profiles << " " << c.device_ids;
    }
  }
}

// ---- store ---------------------------------------------------------------------------------------


using db::testing::quiet;

// Has no state of its own; the parameter picks the database backend.
class MaintenanceStoreTest : public ::testing::TestWithParam<Backend> {};

MaintenanceWindow sample() {
  MaintenanceWindow w;
  // Upper case on purpose: an id is compared as a value, so the case it was parsed from must not
  // matter on the way back.
  w.id = uuid("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0");
  w.name = "Core upgrade";
  w.enabled = true;
  // Whole seconds: MariaDB keeps no fraction in these columns.
  w.starts_at = at(1'800'000'000);
  w.ends_at = at(1'800'007'200);
  // The second subnet is invalid, which the store must keep as it is; validate_subnet_target is a
  // separate step that save() does not call.
  w.subnets = {{"10.0.0.0", "255.255.0.0"}, {"bad", "mask"}};
  w.profiles = {"cisco-ios", "Juniper"};
  w.device_ids = {kDevice, kOther};
  return w;
}

// The stored columns as the database returns them, including the two times that a
// MaintenanceWindow does not carry.
struct Raw {
  json::Value subnets, profiles, device_ids;
  Clock::time_point created_at, updated_at;
};

// Reads one row without going through the store or window_from_row, so a mistake shared by saving
// and loading still shows. Both parameters are references held across a suspension: the caller
// must keep them alive until the await finishes.
db::awaitable<Raw> raw_row(db::Database& db, const Uuid& id) {
  // Identifiers are quoted through the dialect, as the quoting character differs between backends.
  const auto d = db.dialect();
  db::Statement st("SELECT " + d.quote("subnets") + ", " + d.quote("profiles") + ", " + d.quote("device_ids") + ", " +
                   d.quote("created_at") + ", " + d.quote("updated_at") + " FROM " + d.quote("maintenance_windows") +
                   " WHERE " + d.quote("id") + " = ?");
  st.bind(id);
  auto row = co_await db.query_one(std::move(st));
  Raw out;
  // Columns are fetched by position, so these indexes must follow the order of the SELECT list
  // above.
  out.subnets = *json::parse(row.get<db::Json>(std::size_t{0}).text);
  out.profiles = *json::parse(row.get<db::Json>(std::size_t{1}).text);
  out.device_ids = *json::parse(row.get<db::Json>(std::size_t{2}).text);
  out.created_at = row.get<db::Timestamp>(std::size_t{3});
  out.updated_at = row.get<db::Timestamp>(std::size_t{4});
  co_return out;
}

TEST_P(MaintenanceStoreTest, SaveGetListRoundTripAndStoredForms) {
  boost::asio::io_context io;
  CORVANTIS_FRESH_DATABASE_URL(io, GetParam(), url);
  run(io, [&]() -> db::awaitable<void> {
    auto db = co_await db::connect(url, quiet());
    // Must come before the first store call, since the migrations create the table the store works
    // on.
    co_await migration::run_pending(db);
    auto store = SqlMaintenanceWindowStore::create(db);
    // Calls go through the interface, the way code holding a store handle would make them.
    MaintenanceWindowStore& s = *store;

    auto listed = co_await s.list();
    EXPECT_TRUE(listed.empty());
    const auto w = sample();
    // Asked before anything is saved: an unknown id gives an empty optional and not an error.
    auto missing = co_await s.get(w.id);
    EXPECT_FALSE(missing.has_value());

    // One second of slack for a column that drops fractions: a save at 12:00:00.9 may be stored as
    // 12:00:00, which is still later than 11:59:59.9.
    const auto before = Clock::now() - seconds(1);
    co_await s.save(w);
    auto got = co_await s.get(w.id);
    // The ordinary ASSERT macros contain a plain return, which a coroutine does not allow, hence
    // the coroutine variant.
    CORVANTIS_CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, w);

    // An empty window is stored with three empty arrays and reads back empty.
    MaintenanceWindow empty;
    // The device id is reused as a second window id; the raw read further down finds this row by
    // it.
    empty.id = kDevice;
    empty.name = "";
    empty.enabled = false;
    empty.starts_at = at(1'800'000'000);
    // Equal bounds are a valid window of a single instant and must be stored as given.
    empty.ends_at = at(1'800'000'000);
    co_await s.save(empty);
    listed = co_await s.list();
    // Has to stop the test when the count is wrong, as both elements are indexed next.
    CORVANTIS_CO_ASSERT_TRUE(listed.size() == 2u);
    // The list comes in the database's order, which the test must not assume, so the two windows
    // are told apart by id.
    const auto& first = listed[0].id == w.id ? listed[0] : listed[1];
    const auto& second = listed[0].id == w.id ? listed[1] : listed[0];
    EXPECT_EQ(first, w);
    EXPECT_EQ(second, empty);

    auto raw = co_await raw_row(db, w.id);
    // The parsed value is written again before comparing, so spacing that a database puts into
    // JSON text does not matter.
    EXPECT_EQ(json::write(raw.subnets),
              R"([{"ip":"10.0.0.0","mask":"255.255.0.0"},{"ip":"bad","mask":"mask"}])");
    EXPECT_EQ(json::write(raw.profiles), R"(["cisco-ios","Juniper"])");
    // Ids are written as lower-case hyphenated text whatever case they were parsed from.
    EXPECT_EQ(json::write(raw.device_ids),
              R"(["11111111-2222-4333-8444-555555555555","aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"])");
    EXPECT_GE(raw.created_at, before);
    // Holds because save() takes the clock once and uses that time for both columns.
    EXPECT_EQ(raw.created_at, raw.updated_at);
    auto raw_empty = co_await raw_row(db, kDevice);
    // An empty list must be stored as [] and not as null, which the reader would refuse.
    EXPECT_EQ(json::write(raw_empty.subnets), "[]");
    EXPECT_EQ(json::write(raw_empty.profiles), "[]");
    EXPECT_EQ(json::write(raw_empty.device_ids), "[]");
  });
}

// Runs the store test once per backend. The backend's name becomes part of the test name, so it
// must be unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, MaintenanceStoreTest,
                         ::testing::Values(Backend::Postgres, Backend::MySql, Backend::Sqlite),
                         [](const auto& info) { return std::string(db::as_str(info.param)); });

}  // namespace maintenance_windows_test
}  // namespace corvantis::config_store
