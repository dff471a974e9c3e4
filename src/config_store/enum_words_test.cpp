// Enumeration words as the configuration records exchange them: the string and single-key
// object forms, the unknown-word text, and the two readers' texts for values of the wrong
// shape (request bodies with path and position, stored values and payloads without).
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>

#include "bootstrap/json_forms.hpp"
#include "json/body.hpp"
#include "json/core_forms.hpp"
#include "json/typed.hpp"
#include "queue/payloads.hpp"

namespace corvantis::config_store {
namespace enum_words_test {

using bootstrap::DbKind;
using bootstrap::StorageDatabasesUpdate;

constexpr std::string_view kDbKindWords =
    "expected one of `postgres`, `mysql`, `sqlite`, `memory`, `clickhouse`, `cassandra`";

// A databases body whose only entry has `kind` spelled as `kind_json`, so the kind's value
// starts at column 34 of line 1.
std::string databases_body(std::string_view kind_json) {
  return R"({"databases":[{"name":"a","kind":)" + std::string(kind_json) + "}]}";
}

struct TextCase {
  std::string_view kind_json;
  std::string_view error;  // empty: reads as `expect`
  DbKind expect = DbKind::Memory;
};

TEST(EnumWordsText, DatabaseKindInRequestBody) {
  const TextCase cases[] = {
      {R"("sqlite")", "", DbKind::Sqlite},
      {R"("cassandra")", "", DbKind::Cassandra},
      {R"({"memory":null})", "", DbKind::Memory},
      {R"( { "clickhouse" : null } )", "", DbKind::ClickHouse},
      // The word is looked up after the string is decoded.
      {R"("\u0073qlite")", "", DbKind::Sqlite},
      // Exact bytes: no case folding, no trimming.
      {R"("SQLite")",
       "databases[0].kind: unknown variant `SQLite`, expected one of `postgres`, `mysql`, `sqlite`, "
       "`memory`, `clickhouse`, `cassandra` at line 1 column 41"},
      {R"("Postgres")", "databases[0].kind: unknown variant `Postgres`, "
                        "expected one of `postgres`, `mysql`, `sqlite`, `memory`, `clickhouse`, "
                        "`cassandra` at line 1 column 43"},
      {R"("sqlite ")", "databases[0].kind: unknown variant `sqlite `, expected one of `postgres`, "
                       "`mysql`, `sqlite`, `memory`, `clickhouse`, `cassandra` at line 1 column 42"},
      {R"({"Memory":null})", "databases[0].kind: unknown variant `Memory`, expected one of `postgres`, "
                             "`mysql`, `sqlite`, `memory`, `clickhouse`, `cassandra` at line 1 column 42"},
      // Object form: the value must be null, and nothing may follow it.
      {R"({"memory":0})", "databases[0].kind.memory: invalid type: integer `0`, expected unit at line 1 column 44"},
      {R"({"memory":"x"})",
       "databases[0].kind.memory: invalid type: string \"x\", expected unit at line 1 column 46"},
      // A container is described before it is entered, so the position is the byte before it.
      {R"({"memory":{}})", "databases[0].kind.memory: invalid type: map, expected unit at line 1 column 43"},
      {R"({"mysql":null,"sqlite":null})", "databases[0].kind: expected value at line 1 column 46"},
      {R"({"memory":null "x"})", "databases[0].kind: expected value at line 1 column 48"},
      {R"({})", "databases[0].kind: expected value at line 1 column 35"},
      {R"({1:null})", "databases[0].kind: key must be a string at line 1 column 35"},
      {R"({"memory" null})", "databases[0].kind: expected `:` at line 1 column 44"},
      // Neither a string nor an object.
      {"3", "databases[0].kind: expected value at line 1 column 34"},
      {"true", "databases[0].kind: expected value at line 1 column 34"},
      {"null", "databases[0].kind: expected value at line 1 column 34"},
      {R"(["memory"])", "databases[0].kind: expected value at line 1 column 34"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<StorageDatabasesUpdate>(databases_body(c.kind_json));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.kind_json << ": " << r.error().to_string();
      ASSERT_EQ(r->databases.size(), 1u);
      EXPECT_EQ(r->databases[0].kind, c.expect) << c.kind_json;
    } else {
      ASSERT_FALSE(r) << c.kind_json;
      EXPECT_EQ(r.error().to_string(), c.error) << c.kind_json;
    }
  }
}

TEST(EnumWordsText, EndOfInputAndNestingLimit) {
  const std::string_view head = R"({"databases":[{"name":"a","kind":)";
  const struct {
    std::string_view tail;
    std::string_view error;
  } cases[] = {
      {"", "databases[0].kind: EOF while parsing a value at line 1 column 33"},
      {"{", "databases[0].kind: EOF while parsing a value at line 1 column 34"},
      {R"({"memory")", "databases[0].kind: EOF while parsing an object at line 1 column 42"},
      {R"({"memory":null)", "databases[0].kind: EOF while parsing an object at line 1 column 47"},
      {R"({"memo)", "databases[0].kind: EOF while parsing a string at line 1 column 39"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<StorageDatabasesUpdate>(std::string(head) + std::string(c.tail));
    ASSERT_FALSE(r) << c.tail;
    EXPECT_EQ(r.error().to_string(), c.error) << c.tail;
  }
  // The object form is one level of nesting: with three levels allowed (body, list, entry)
  // the word's own brace is one too many, while the string form still reads.
  json::TextOptions tight{4, false};
  auto deep = json::from_text<StorageDatabasesUpdate>(databases_body(R"({"memory":null})"), tight);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_TRUE(json::from_text<StorageDatabasesUpdate>(databases_body(R"("memory")"), tight));
}

TEST(EnumWordsText, RequestBodyAnswersShapeFaultsAndUnknownWordsApart) {
  // An unknown word is a data fault (422); a value of the wrong shape is a syntax fault (400).
  auto unknown = json::read_json_body<StorageDatabasesUpdate>("application/json", databases_body(R"("SQLite")"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 422);
  EXPECT_EQ(unknown.error().text,
            "Failed to deserialize the JSON body into the target type: databases[0].kind: unknown variant "
            "`SQLite`, " + std::string(kDbKindWords) + " at line 1 column 41");
  auto shape = json::read_json_body<StorageDatabasesUpdate>("application/json", databases_body("{}"));
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().status, 400);
  EXPECT_EQ(shape.error().text,
            "Failed to parse the request body as JSON: databases[0].kind: expected value at line 1 column 35");
}

// ---- value mode ---------------------------------------------------------------------------------

struct ValueCase {
  std::string_view json;  // the member's value
  std::string error;      // empty: reads
};

// Reads `{"kind": <value>}` as a one-field record holding the enumeration, in value mode.
template <class E>
struct Holder {
  E kind{};
};

}  // namespace enum_words_test
}  // namespace corvantis::config_store

namespace corvantis::json {
template <class E>
struct Binding<config_store::enum_words_test::Holder<E>> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::tuple{required("kind", &config_store::enum_words_test::Holder<E>::kind)};
};
}  // namespace corvantis::json

namespace corvantis::config_store {
namespace enum_words_test {

template <class E>
std::expected<E, std::string> read_stored(std::string_view member_json) {
  auto v = json::parse(R"({"kind":)" + std::string(member_json) + "}");
  if (!v) return std::unexpected("fixture: " + v.error().to_string());
  auto r = json::from_value<Holder<E>>(*v);
  if (!r) return std::unexpected(r.error().to_string());
  return r->kind;
}

TEST(EnumWordsValue, ShapesAndTexts) {
  // The same rules for every enumeration; DbKind stands for all here, the payload and
  // credential tests below check their own lists.
  const std::string words(kDbKindWords);
  const ValueCase cases[] = {
      {R"("memory")", ""},
      {R"({"memory":null})", ""},
      {R"("\u006demory")", ""},
      {R"("Memory")", "unknown variant `Memory`, " + words},
      // The size is checked before any key is looked up.
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"memory":null,"nope":null})", "invalid value: map, expected map with a single key"},
      {R"({"nope":null})", "unknown variant `nope`, " + words},
      {R"({"memory":0})", "invalid type: integer `0`, expected unit"},
      {R"({"memory":{}})", "invalid type: map, expected unit"},
      {R"({"memory":[]})", "invalid type: sequence, expected unit"},
      {R"({"memory":false})", "invalid type: boolean `false`, expected unit"},
      {"null", "invalid type: unit value, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"-1", "invalid type: integer `-1`, expected string or map"},
      {"1.5", "invalid type: floating point `1.5`, expected string or map"},
      {R"(["memory"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = read_stored<DbKind>(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.json << ": " << r.error();
      EXPECT_EQ(*r, DbKind::Memory) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
  // Both writers give the plain word, never the object form.
  EXPECT_EQ(json::to_text(DbKind::ClickHouse), R"("clickhouse")");
  EXPECT_EQ(json::to_value(DbKind::Sqlite), json::Value("sqlite"));
}

TEST(EnumWordsValue, OperatorActionPayload) {
  const std::string head = R"({"device_id":"6f1c1f7e-3c55-4b8e-9a51-0d3c2f9f8a10","username":"ops","action":)";
  auto read = [&](std::string_view action) -> std::expected<queue::OperatorActionPayload, std::string> {
    auto v = json::parse(head + std::string(action) + "}");
    if (!v) return std::unexpected("fixture: " + v.error().to_string());
    return queue::read_payload<queue::OperatorActionPayload>(*v);
  };
  const std::string words = "expected one of `test`, `poll_now`, `rediscover`, `backup`";
  const struct {
    std::string_view action;
    std::string error;
  } refused[] = {
      // The URL spelling is not a JSON word.
      {R"("poll-now")", "unknown variant `poll-now`, " + words},
      {R"("POLL_NOW")", "unknown variant `POLL_NOW`, " + words},
      {R"({"poll_now":true})", "invalid type: boolean `true`, expected unit"},
      {R"({"test":null,"backup":null})", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: unit value, expected string or map"},
      {"0", "invalid type: integer `0`, expected string or map"},
  };
  for (const auto& c : refused) {
    auto r = read(c.action);
    ASSERT_FALSE(r) << c.action;
    EXPECT_EQ(r.error(), c.error) << c.action;
  }
  const struct {
    std::string_view action;
    queue::OperatorAction expect;
  } accepted[] = {
      {R"("test")", queue::OperatorAction::Test},
      {R"("poll_now")", queue::OperatorAction::PollNow},
      {R"({"rediscover":null})", queue::OperatorAction::Rediscover},
      {R"("\u0062ackup")", queue::OperatorAction::Backup},
  };
  for (const auto& c : accepted) {
    auto r = read(c.action);
    ASSERT_TRUE(r) << c.action << ": " << r.error();
    EXPECT_EQ(r->action, c.expect) << c.action;
  }
  // Written back as the plain word, never the object form, among sorted keys.
  auto r = read(R"({"poll_now":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::write(queue::write_payload(*r)),
            R"({"action":"poll_now","device_id":"6f1c1f7e-3c55-4b8e-9a51-0d3c2f9f8a10","username":"ops"})");
}

// SNMP credential words as a stored credential holds them (read from a JSON value) and as a
// request body carries them (the credential is read whole first, so the value reader's texts
// apply without a position of their own).
TEST(EnumWordsValue, SnmpCredentialWords) {
  const std::string tag_words = "expected `community` or `usm_v3`";
  const std::string auth_words = "expected one of `md5`, `sha1`, `sha224`, `sha256`, `sha384`, `sha512`";
  const std::string priv_words =
      "expected one of `des`, `des3`, `aes128`, `aes192_blumenthal`, `aes192_reeder`, `aes256_blumenthal`, "
      "`aes256_reeder`";
  const struct {
    std::string_view auth;
    std::string error;       // empty: reads
    std::string body_error;  // where the text reader describes the value itself
  } cases[] = {
      {R"({"kind":"community","version":"v1","community":"c"})", ""},
      {R"({"kind":"community","version":{"v2c":null},"community":"c"})", ""},
      {R"({"kind":"\u0075sm_v3","user":"u"})", ""},
      {R"({"kind":"usm_v3","user":"u","auth":{"protocol":{"sha512":null},"passphrase":"p"}})", ""},
      {R"({"kind":"usm_v3","user":"u","priv_":{"protocol":"aes256_reeder","passphrase":"p"}})", ""},
      // The tag is a string and nothing else.
      {R"({"kind":{"community":null},"version":"v1","community":"c"})",
       "invalid type: map, expected variant identifier"},
      {R"({"kind":"USM_V3","user":"u"})", "unknown variant `USM_V3`, " + tag_words},
      {R"({"kind":null,"user":"u"})", "invalid type: unit value, expected variant identifier",
       "invalid type: null, expected variant identifier"},
      // Version and protocols follow the general rule: the object form's value is null only.
      {R"({"kind":"community","version":"V1","community":"c"})", "unknown variant `V1`, expected `v1` or `v2c`"},
      {R"({"kind":"community","version":{"v1":{}},"community":"c"})", "invalid type: map, expected unit"},
      {R"({"kind":"community","version":{},"community":"c"})",
       "invalid value: map, expected map with a single key"},
      {R"({"kind":"community","version":2,"community":"c"})", "invalid type: integer `2`, expected string or map"},
      {R"({"kind":"usm_v3","user":"u","auth":{"protocol":"SHA1","passphrase":"p"}})",
       "unknown variant `SHA1`, " + auth_words},
      {R"({"kind":"usm_v3","user":"u","auth":{"protocol":{"sha1":{}},"passphrase":"p"}})",
       "invalid type: map, expected unit"},
      // The 192- and 256-bit ciphers name their key extension.
      {R"({"kind":"usm_v3","user":"u","priv_":{"protocol":"aes256","passphrase":"p"}})",
       "unknown variant `aes256`, " + priv_words},
      {R"({"kind":"usm_v3","user":"u","priv_":{"protocol":null,"passphrase":"p"}})",
       "invalid type: unit value, expected string or map"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.auth);
    ASSERT_TRUE(v) << c.auth;
    auto stored = json::from_value<SnmpAuth>(*v);
    auto body = json::from_text<SnmpAuth>(c.auth);
    if (c.error.empty()) {
      ASSERT_TRUE(stored) << c.auth << ": " << stored.error().to_string();
      ASSERT_TRUE(body) << c.auth << ": " << body.error().to_string();
      EXPECT_EQ(*stored, *body);
    } else {
      ASSERT_FALSE(stored) << c.auth;
      EXPECT_EQ(stored.error().message, c.error) << c.auth;
      ASSERT_FALSE(body) << c.auth;
      EXPECT_EQ(body.error().message, c.body_error.empty() ? c.error : c.body_error) << c.auth;
    }
  }
  // Words are written as strings, whichever form they were read in.
  auto read = json::from_value<SnmpAuth>(
      *json::parse(R"({"kind":"usm_v3","user":"u","auth":{"protocol":{"sha224":null},"passphrase":"p"},)"
                   R"("priv_":{"protocol":{"aes192_blumenthal":null},"passphrase":"q"}})"));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(json::write(json::to_value(*read)),
            R"({"auth":{"passphrase":"p","protocol":"sha224"},"kind":"usm_v3",)"
            R"("priv_":{"passphrase":"q","protocol":"aes192_blumenthal"},"user":"u"})");
}

}  // namespace enum_words_test
}  // namespace corvantis::config_store
