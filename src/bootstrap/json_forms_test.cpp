/*
 * Pins the JSON the configuration API reads and writes for storage, down to key order and error
 * texts, and the rules by which an update is merged into the current section. The pg helper builds
 * Postgres entries that differ only in name and password, so a test that changes one more field
 * shows the effect of that field alone. No file or database is touched; everything runs on values
 * in memory.
 */
#include "bootstrap/json_forms.hpp"

#include <gtest/gtest.h>

namespace corvantis::bootstrap {
namespace json_forms_test {

DatabaseConnConfig pg(std::string name, std::optional<std::string> password) {
  DatabaseConnConfig db;
  db.name = std::move(name);
  db.kind = DbKind::Postgres;
  db.host = "db1";
  db.port = 5432;
  db.database = "corv";
  db.username = "svc";
  db.password = std::move(password);
  return db;
}

TEST(StorageJson, EntryWritesAllTenKeysInOrder) {
  // Only name and kind are set, so the expected text also shows the defaults: null for the
  // optional keys, and 5 for the busy timeout even though the kind is not sqlite.
  DatabaseConnConfig mem;
  mem.name = "m";
  mem.kind = DbKind::Memory;
  EXPECT_EQ(json::to_text(mem),
            "{\"name\":\"m\",\"kind\":\"memory\",\"host\":null,\"port\":null,\"database\":null,"
            "\"username\":null,\"password\":null,\"file_path\":null,\"pool_max_connections\":null,"
            "\"sqlite_busy_timeout_secs\":5}");
}

TEST(StorageJson, ViewMasksPasswords) {
  StorageConfig s;
  // One entry for each state a password can have: set, unset and set but empty.
  s.databases = {pg("a", "secret"), pg("b", std::nullopt), pg("c", "")};
  s.default_database = "a";
  const std::string text = json::to_text(databases_view(s));
  // Searches the whole text, so the password may not turn up under another key either.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_NE(text.find("\"name\":\"a\",\"kind\":\"postgres\",\"host\":\"db1\",\"port\":5432,"
                      "\"database\":\"corv\",\"username\":\"svc\",\"password\":\"\""),
            std::string::npos);
  EXPECT_NE(text.find("\"name\":\"b\",\"kind\":\"postgres\",\"host\":\"db1\",\"port\":5432,"
                      "\"database\":\"corv\",\"username\":\"svc\",\"password\":null"),
            std::string::npos);
  EXPECT_TRUE(text.starts_with("{\"databases\":[{"));
  EXPECT_TRUE(text.ends_with("],\"default_database\":\"a\"}"));
}

TEST(StorageJson, EntryReading) {
  // Keys may come in any order, an unknown key is skipped with its nested value, and null leaves
  // an optional field unset.
  const auto full = json::from_text<DatabaseConnConfig>(
      R"({"kind":"sqlite","name":"x","file_path":"/x.db","extra":[1,2],"host":null})");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->kind, DbKind::Sqlite);
  EXPECT_EQ(full->file_path, "/x.db");
  EXPECT_FALSE(full->host);
  EXPECT_EQ(full->sqlite_busy_timeout_secs, 5u);

  // An array fills the fields in binding order, here name, kind, host and port; the six left out
  // take their defaults.
  const auto positional = json::from_text<DatabaseConnConfig>(R"(["x","mysql","h",3306])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(positional->port, 3306);
  EXPECT_EQ(positional->sqlite_busy_timeout_secs, 5u);

  struct Case {
    const char* text;
    const char* message;
  };
  // Kind words match by exact case. The busy timeout may be left out but not null, unlike host
  // above. Port 70000 exceeds the 16-bit limit of 65535. The array of one element stops short of
  // kind, which is required, so it is refused where the four-element array above is read.
  const Case refused[] = {
      {R"({"kind":"memory"})", "missing field `name`"},
      {R"({"name":"x"})", "missing field `kind`"},
      {R"({"name":"x","name":"y","kind":"memory"})", "duplicate field `name`"},
      {R"({"name":"x","kind":"Postgres"})",
       "unknown variant `Postgres`, expected one of `postgres`, `mysql`, `sqlite`, `memory`, "
       "`clickhouse`, `cassandra`"},
      {R"({"name":"x","kind":"memory","sqlite_busy_timeout_secs":null})",
       "invalid type: null, expected u64"},
      {R"({"name":"x","kind":"memory","port":70000})",
       "invalid value: integer `70000`, expected u16"},
      {R"(["x"])", "invalid length 1, expected struct DatabaseConnConfig with 10 elements"},
  };
  for (const auto& c : refused) {
    const auto r = json::from_text<DatabaseConnConfig>(c.text);
    // Must stop the test here, since error() is only meaningful on a failed read.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(StorageJson, RoutingBothWays) {
  DomainRouting r;
  r[Domain::Logs] = "ch";
  // An empty name is a set value and is written as "", distinct from the null of an unset domain.
  r[Domain::Settings] = "";
  EXPECT_EQ(json::to_text(r),
            "{\"settings\":\"\",\"alerts\":null,\"devices\":null,\"discovery_configs\":null,"
            "\"device_metrics\":null,\"profiles\":null,\"logs\":\"ch\",\"jobs\":null,"
            "\"maintenance_windows\":null,\"notifications\":null,\"topology\":null,"
            "\"group_alerts\":null}");
  // Text and value are produced by separate functions of the binding, so this holds them to the
  // same result.
  EXPECT_EQ(json::to_value(r), json::parse(json::to_text(r)).value());

  // Keys are case-sensitive: "Logs" counts as unknown and is dropped, while the null for "logs"
  // leaves that domain unset.
  const auto read = json::from_text<DomainRouting>(
      R"({"group_alerts":"a","logs":null,"Logs":"ignored","metrics":"ignored"})");
  ASSERT_TRUE(read) << read.error().to_string();
  DomainRouting expected;
  expected[Domain::GroupAlerts] = "a";
  EXPECT_EQ(*read, expected);
  // The null holds the place of alerts so that "d" lands on devices; the nine domains after it
  // stay unset.
  const auto positional = json::from_text<DomainRouting>(R"(["s", null, "d"])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ((*positional)[Domain::Settings], "s");
  EXPECT_EQ((*positional)[Domain::Devices], "d");
  const auto dup = json::from_text<DomainRouting>(R"({"logs":"a","logs":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `logs`");
}

TEST(StorageJson, UpdateBodiesAndNotice) {
  // default_database may be missing from an object, whereas databases may not, as the second body
  // shows.
  const auto body = json::from_text<StorageDatabasesUpdate>(
      R"({"databases":[{"name":"a","kind":"memory"}]})");
  ASSERT_TRUE(body) << body.error().to_string();
  EXPECT_FALSE(body->default_database);
  const auto missing = json::from_text<StorageDatabasesUpdate>(R"({"default_database":"a"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `databases`");
  EXPECT_EQ(json::to_text(NeedsRestart{}), "{\"needs_restart\":true}");
}

TEST(StorageJson, PasswordsCarriedOverOnlyToTheSameServer) {
  StorageConfig current;
  current.databases = {pg("a", "stored-a"), pg("b", "stored-b"), pg("c", std::nullopt)};
  current.default_database = "a";
  current.routing[Domain::Logs] = "b";

  // Each of these two differs from its stored entry in one field, the host or the port, and
  // between them they ask for the stored password in both ways, empty and null.
  auto moved = pg("b", "");
  moved.host = "elsewhere";
  auto new_port = pg("a", std::nullopt);
  new_port.port = 6543;
  StorageDatabasesUpdate update;
  // Results are checked by index, as the merge keeps the order of the update. Entry a2 has no
  // stored counterpart, yet its typed password is taken before any lookup.
  update.databases = {pg("a", ""), pg("b", std::nullopt), pg("c", ""), pg("d", ""),
                      pg("a2", "typed")};
  update.default_database = "a";
  const StorageConfig next = storage_from_update(update, current);
  EXPECT_EQ(next.routing, current.routing);
  EXPECT_EQ(next.databases[0].password, "stored-a");  // "" keeps the stored one
  EXPECT_EQ(next.databases[1].password, "stored-b");  // null keeps it too
  EXPECT_FALSE(next.databases[2].password);           // nothing stored
  EXPECT_FALSE(next.databases[3].password);           // renamed or new
  EXPECT_EQ(next.databases[4].password, "typed");

  update.databases = {moved, new_port};
  const StorageConfig redirected = storage_from_update(update, current);
  EXPECT_FALSE(redirected.databases[0].password);
  EXPECT_FALSE(redirected.databases[1].password);

  // The new routing replaces the old one whole: the Logs entry of the current section is gone
  // afterwards, while the databases keep their stored passwords.
  DomainRouting routing;
  routing[Domain::Jobs] = "c";
  const StorageConfig rerouted = storage_from_routing(routing, current);
  EXPECT_EQ(rerouted.databases, current.databases);
  EXPECT_EQ(rerouted.routing, routing);
}

}  // namespace json_forms_test
}  // namespace corvantis::bootstrap
