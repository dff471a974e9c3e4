// The storage endpoints through the route table, on a configuration file in a temporary
// folder named by CONFIG_FILE, as the process finds it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "db/test_support.hpp"
#include "web/api_test_support.hpp"

namespace corvantis::web {
namespace storage_test {

namespace fs = std::filesystem;
using http::Status;
using http::Verb;
using testing::call;
using testing::details_text;

// Binary mode keeps the bytes as they are, which the exact comparisons below depend on. A file
// that cannot be opened reads as "".
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask drops the file type and keeps the permission bits. The struct starts zeroed, so a
// missing file gives 0 and fails the comparisons with 0600 and 0644.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The uneven spacing and the comments would not survive parsing the file and writing it out again,
// so finding this text unchanged shows that the update left the other sections alone.
const std::string kHead =
    "# corvantis-agent configuration\n"
    "\n"
    "[server]\n"
    "addr   =   \"127.0.0.1:8088\"   # loopback only\n"
    "\n";
// One database has a password and the other has no such field, so a view must show "" for the
// first and null for the second.
const std::string kStorage =
    "[storage]\n"
    "default_database = \"main\"\n"
    "\n"
    "[[storage.databases]]\n"
    "name = \"main\"\n"
    "kind = \"postgres\"\n"
    "host = \"db.local\"\n"
    "port = 5432\n"
    "database = \"corv\"\n"
    "username = \"svc\"\n"
    "password = \"s3cret\"\n"
    "\n"
    "[[storage.databases]]\n"
    "name = \"lite\"\n"
    "kind = \"sqlite\"\n"
    "file_path = \"/var/lib/corvantis/lite.db\"\n"
    "\n";
// Follows the storage section, so that text after the replaced part is checked as well as text
// before it.
const std::string kTail =
    "[logging]\n"
    "# keep the noise down\n"
    "level = \"debug\"\n";

class StorageEndpoints : public ::testing::Test {
 protected:
  // The environment variable belongs to the process, so TearDown removes it again for the tests
  // that follow. An empty AppState is enough because these handlers work on the file, and since
  // they read it at each request, a test may rewrite it without building a new router.
  void SetUp() override {
    ::setenv("CONFIG_FILE", path.c_str(), 1);
    router = api_router(AppState{}, testing::open_gates());
  }
  void TearDown() override { ::unsetenv("CONFIG_FILE"); }

  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the mode is set. Setting 0644 explicitly makes it independent of the umask and lets the
  // tests tell an untouched file from a rewritten one, which has 0600.
  void write(const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms(0644));
  }
  http::Response send(Verb method, const std::string& target, const std::string& body = {}) {
    return call(io, router, method, target, body);
  }

  boost::asio::io_context io;
  db::testing::TempDir dir;
  // Built from `dir`, so it has to be declared after it.
  fs::path path = dir.path / "config.toml";
  http::Router router;
};

TEST_F(StorageEndpoints, WithoutAFileTheSectionIsEmptyAndAPutCreatesIt) {
  EXPECT_EQ(send(Verb::get, "/api/settings/databases").body(), R"({"databases":[],"default_database":null})");
  const std::string nulls =
      R"({"settings":null,"alerts":null,"devices":null,"discovery_configs":null,"device_metrics":null,"profiles":null,)"
      R"("logs":null,"jobs":null,"maintenance_windows":null,"notifications":null,"topology":null,"group_alerts":null})";
  EXPECT_EQ(send(Verb::get, "/api/settings/routing").body(), nulls);
  // An empty body is a valid routing with no domain assigned. It equals what a missing file stands
  // for, so there are no details, yet the file is still created, readable by its owner alone.
  const auto put = send(Verb::put, "/api/settings/routing", "{}");
  EXPECT_EQ(put.status(), Status::ok);
  EXPECT_EQ(put.body(), R"({"needs_restart":true})");
  EXPECT_EQ(details_text(put), "-");
  EXPECT_EQ(slurp(path), "[storage]\ndatabases = []\nrouting = {}\n");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(StorageEndpoints, PasswordsShowOnlyWhetherTheyAreSetAndStayWhereTheyWere) {
  write(kHead + kStorage + kTail);
  const auto view = send(Verb::get, "/api/settings/databases");
  ASSERT_EQ(view.status(), Status::ok);
  const std::string shown(view.body());
  EXPECT_EQ(shown,
            R"({"databases":[{"name":"main","kind":"postgres","host":"db.local","port":5432,"database":"corv",)"
            R"("username":"svc","password":"","file_path":null,"pool_max_connections":null,"sqlite_busy_timeout_secs":5},)"
            R"({"name":"lite","kind":"sqlite","host":null,"port":null,"database":null,"username":null,"password":null,)"
            R"("file_path":"/var/lib/corvantis/lite.db","pool_max_connections":null,"sqlite_busy_timeout_secs":5}],)"
            R"("default_database":"main"})");

  // The answer sent back keeps the stored password; the rest of the file keeps its text.
  const auto same = send(Verb::put, "/api/settings/databases", shown);
  EXPECT_EQ(same.status(), Status::ok);
  EXPECT_EQ(same.body(), R"({"needs_restart":true})");
  // Unlike a routing update, an update of the databases leaves no entry for the journal.
  EXPECT_FALSE(same.journal().has_value());
  const std::string after = slurp(path);
  EXPECT_EQ(after.rfind(kHead, 0), 0u) << after;
  EXPECT_TRUE(after.ends_with(kTail)) << after;
  EXPECT_NE(after.find("password = \"s3cret\""), std::string::npos) << after;
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(send(Verb::get, "/api/settings/databases").body(), shown);

  // Under a new name, or on another server, the blank password is not carried over; a
  // non-empty one replaces it.
  struct Case {
    std::string entry;
    std::string password;  // expected in the file; "" for none
  };
  // The first two entries change the name and the host, and the blank or null password is then not
  // filled in from the file. The third keeps both and brings a password of its own.
  const std::vector<Case> cases = {
      {R"({"name":"main2","kind":"postgres","host":"db.local","port":5432,"database":"corv","username":"svc","password":null})", ""},
      {R"({"name":"main","kind":"postgres","host":"db.other","port":5432,"database":"corv","username":"svc","password":""})", ""},
      {R"({"name":"main","kind":"postgres","host":"db.local","port":5432,"database":"corv","username":"svc","password":"n3w"})", "n3w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Every case needs the original file again, because the previous update has already removed or
    // replaced the password.
    write(kHead + kStorage + kTail);
    // The text {"name":" is 9 characters long, so the name starts at index 9 and runs to the next
    // quote: for main2 that quote is at 14, which gives 5 characters. An entry must therefore
    // begin with its name.
    const auto name = c.entry.substr(9, c.entry.find('"', 9) - 9);
    const auto answer = send(Verb::put, "/api/settings/databases",
                             R"({"databases":[)" + c.entry + R"(],"default_database":")" + name + R"("})");
    EXPECT_EQ(answer.status(), Status::ok) << answer.body();
    const std::string text = slurp(path);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    if (!c.password.empty()) {
      EXPECT_NE(text.find("password = \"" + c.password + "\""), std::string::npos) << text;
    } else {
      // The head and the tail do not contain this word, so finding none means that no password
      // field was written at all.
      EXPECT_EQ(text.find("password"), std::string::npos) << text;
    }
  }
}

TEST_F(StorageEndpoints, RefusedUpdatesLeaveTheFileAsItWas) {
  const std::string original = kHead + kStorage + kTail;
  struct Case {
    std::string file;
    std::string target, body;
    Status status;
    std::string answer;
  };
  const std::string broken = "[server\naddr = 1\n";
  // A body that does not fit its type gives 422, while one that reads but leads to an invalid
  // configuration gives 400: two databases with one name, a missing default, or a routing to an
  // unknown database. [[]] is read as the struct's fields in order, so it supplies the first of
  // two.
  const std::vector<Case> cases = {
      {original, "/api/settings/databases",
       R"({"databases":[{"name":"a","kind":"memory"},{"name":"a","kind":"memory"}],"default_database":"a"})",
       Status::bad_request, "the resulting config would be invalid"},
      {original, "/api/settings/databases", R"({"databases":[{"name":"a","kind":"memory"}]})", Status::bad_request,
       "the resulting config would be invalid"},
      {original, "/api/settings/routing", R"({"settings":"nope"})", Status::bad_request,
       "the resulting config would be invalid"},
      {original, "/api/settings/databases", R"([[]])", Status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct "
       "StorageDatabasesUpdate with 2 elements at line 1 column 4"},
      {original, "/api/settings/routing", R"({"settings":"main","settings":"lite"})", Status::unprocessable_entity, ""},
      // Text that is no TOML is never rewritten, nor taken for an empty section.
      {broken, "/api/settings/routing", "{}", Status::bad_request,
       "parsing existing " + (dir.path / "config.toml").string() + " to merge the update in"},
      {broken, "/api/settings/databases", R"({"databases":[]})", Status::bad_request,
       "parsing existing " + (dir.path / "config.toml").string() + " to merge the update in"},
      // Another section that does not read keeps the file as it is too.
      {kHead + kStorage + "[logging]\nlevel = 5\n", "/api/settings/routing", "{}", Status::bad_request,
       "the resulting config would be invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    write(c.file);
    const auto answer = send(Verb::put, c.target, c.body);
    EXPECT_EQ(answer.status(), c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body(), c.answer);
    }
    EXPECT_FALSE(answer.journal().has_value());
    EXPECT_EQ(slurp(path), c.file);
    // The mode is checked besides the text because a rewrite with identical content would still
    // have changed it to 0600.
    EXPECT_EQ(mode_of(path), 0644u);
  }
  // The same broken file gives 400 on an update but 500 on a read.
  write(broken);
  for (const auto* target : {"/api/settings/databases", "/api/settings/routing"}) {
    const auto answer = send(Verb::get, target);
    EXPECT_EQ(answer.status(), Status::internal_server_error) << target;
  }
}

// A valid update whose file cannot be written is the server's fault, not the request's: 500
// with a correlation id, the path and the cause only in the log. (/proc refuses a new file
// even to root.)
TEST_F(StorageEndpoints, AFileThatCannotBeWrittenIsTheServersFault) {
  ::setenv("CONFIG_FILE", "/proc/self/config.toml", 1);
  // Both bodies are valid, so the path is the one thing left that can fail.
  for (const auto& [target, body] : {std::pair{"/api/settings/routing", "{}"},
                                     std::pair{"/api/settings/databases", R"({"databases":[]})"}}) {
    const auto answer = send(Verb::put, target, body);
    EXPECT_EQ(answer.status(), Status::internal_server_error) << target << " " << answer.body();
    EXPECT_TRUE(std::string(answer.body()).starts_with("internal server error (correlation id: ")) << answer.body();
    EXPECT_FALSE(answer.journal().has_value());
  }
}

TEST_F(StorageEndpoints, ARoutingUpdateKeepsTheDatabasesOfAFileThatDoesNotValidate) {
  // The routing names a database the file does not hold: the file does not load, but its own
  // section is still what the update starts from.
  const std::string invalid = kHead + kStorage + "[storage.routing]\nsettings = \"gone\"\n\n" + kTail;
  write(invalid);
  // A read loads and validates the whole configuration, so the unknown name "gone" makes it fail,
  // while the update below needs no more than the section itself.
  EXPECT_EQ(send(Verb::get, "/api/settings/routing").status(), Status::internal_server_error);
  const auto fixed = send(Verb::put, "/api/settings/routing", R"({"settings":"lite","logs":"main"})");
  EXPECT_EQ(fixed.status(), Status::ok) << fixed.body();
  // The old value "gone" comes from the file that would not load, which shows that the diff starts
  // from the stored section and not from an empty one.
  EXPECT_EQ(details_text(fixed), R"({"logs":{"new":"main","old":null},"settings":{"new":"lite","old":"gone"}})");
  const auto view = send(Verb::get, "/api/settings/databases");
  ASSERT_EQ(view.status(), Status::ok);
  EXPECT_NE(std::string(view.body()).find(R"("name":"lite")"), std::string::npos) << view.body();
  EXPECT_NE(slurp(path).find("password = \"s3cret\""), std::string::npos);
  EXPECT_EQ(send(Verb::get, "/api/settings/routing").body(),
            R"({"settings":"lite","alerts":null,"devices":null,"discovery_configs":null,"device_metrics":null,)"
            R"("profiles":null,"logs":"main","jobs":null,"maintenance_windows":null,"notifications":null,)"
            R"("topology":null,"group_alerts":null})");
  // The same routing again changes nothing and says so, and still needs the restart.
  const auto again = send(Verb::put, "/api/settings/routing", R"({"settings":"lite","logs":"main"})");
  EXPECT_EQ(again.body(), R"({"needs_restart":true})");
  EXPECT_EQ(details_text(again), "-");
}

}  // namespace storage_test
}  // namespace corvantis::web
