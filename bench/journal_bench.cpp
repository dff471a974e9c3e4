// What the journal store costs over the statements it sends: one append, and one filtered page
// (search, domain, newest first, 50 rows) out of 5000 entries, each against the same
// statements driven directly on the same database (SQLite; PostgreSQL too when
// CORVANTIS_TEST_POSTGRES_URL names a server). An administrator's write (a role update through
// the administrator layer) with its journal entry awaited before the answer, against the same
// write unjournalled, on both databases. And GET "/api/logs" on a full 100,000-entry buffer
// against a plain copy of that buffer.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cstdlib>

#include "auth/admin_endpoints.hpp"
#include "auth/layers.hpp"
#include "auth/password.hpp"
#include "auth/store.hpp"
#include "core/heap.hpp"
#include "db/registry.hpp"
#include "db/test_support.hpp"
#include "http/router.hpp"
#include "journal/api.hpp"
#include "journal/store.hpp"
#include "migration/migrator.hpp"

namespace journal_bench {

using namespace corvantis;
using db::testing::run;
using journal::JournalEntry;

// The agent keeps freed heap memory; without the same settings each copy of the log buffer
// would be mapped and first touched afresh.
[[maybe_unused]] const bool kHeapAsInTheAgent = keep_freed_heap_memory();

JournalEntry make_entry(boost::uuids::random_generator& ids, int i) {
  JournalEntry e;
  e.id = ids();
  e.ts = std::chrono::system_clock::now() - std::chrono::seconds(i);
  e.username = i % 3 ? "admin" : "operator";
  e.domain = i % 2 ? "devices" : "alerts";
  e.action = i % 2 ? "Создано устройство" : "Закрыта тревога";
  e.method = "POST";
  e.path = i % 2 ? "/api/devices" : "/api/alerts/:id/close";
  e.object = "10.0." + std::to_string(i % 256) + "." + std::to_string(i % 200);
  e.details = json::parse(R"({"name":{"new":"core-1","old":"core"}})").value();
  return e;
}

struct Bench {
  boost::asio::io_context io;
  db::testing::TempDir tmp;
  db::Database database;
  std::shared_ptr<journal::SqlJournalStore> store;

  static db::Database open(boost::asio::io_context& io, const std::string& url) {
    return run(io, [&]() -> db::awaitable<db::Database> {
      if (url.starts_with("sqlite:")) {
        // The settings the agent opens a configured SQLite file with (a bare file URL would
        // measure the disk's syncs).
        auto d = co_await db::connect_sqlite(db::sqlite_file_options(url.substr(7)), db::testing::quiet(2));
        co_await migration::run_pending(d);
        co_return d;
      }
      auto d = co_await db::connect(url, db::testing::quiet(2));
      co_await migration::run_pending(d);
      co_return d;
    });
  }
  static std::string url_of(boost::asio::io_context& io, const db::testing::TempDir& tmp, bool postgres) {
    if (postgres) return db::testing::create_server_database(io, std::getenv("CORVANTIS_TEST_POSTGRES_URL"));
    return "sqlite:" + (tmp.path / "bench.db").string();
  }

  explicit Bench(bool postgres, int rows) : database(open(io, url_of(io, tmp, postgres))) {
    store = journal::SqlJournalStore::create(database);
    // One transaction: the setup would otherwise wait for thousands of file syncs.
    run(io, [&]() -> db::awaitable<void> {
      boost::uuids::random_generator ids;
      auto tx = co_await database.begin();
      for (int i = 0; i < rows; ++i) {
        entities::journal_entries::ActiveRecord row(make_entry(ids, i));
        co_await entities::insert(tx, std::move(row));
      }
      co_await tx.commit();
    });
  }
};

bool skip_postgres(benchmark::State& state, bool postgres) {
  if (postgres && !std::getenv("CORVANTIS_TEST_POSTGRES_URL")) {
    state.SkipWithError("CORVANTIS_TEST_POSTGRES_URL not set");
    return true;
  }
  return false;
}

// state.range(0): 0 SQLite, 1 PostgreSQL; state.range(1): 0 store, 1 direct statements.
void BM_JournalAppend(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  if (skip_postgres(state, postgres)) return;
  Bench b(postgres, 0);
  const auto d = b.database.dialect();
  std::string insert = "INSERT INTO " + d.quote("journal_entries") + " (";
  for (const char* c : {"id", "ts", "username", "domain", "action", "method", "path", "object", "details"})
    insert += std::string(insert.back() == '(' ? "" : ", ") + d.quote(c);
  insert += ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
  boost::uuids::random_generator ids;
  int i = 0;
  for (auto _ : state) {
    const auto e = make_entry(ids, ++i);
    if (state.range(1) == 0) {
      run(b.io, [&] { return b.store->append(e); });
    } else {
      run(b.io, [&]() -> db::awaitable<void> {
        db::Statement st(insert);
        st.bind(e.id).bind(e.ts).bind(e.username).bind(e.domain).bind(e.action).bind(e.method).bind(e.path);
        st.bind(*e.object).bind(db::Json(json::write(*e.details)));
        co_await b.database.execute(std::move(st));
      });
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalAppend)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_JournalFilteredPage(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  if (skip_postgres(state, postgres)) return;
  Bench b(postgres, 5000);
  journal::JournalFilter filter;
  filter.search = "УСТРОЙСТВО";
  filter.domain = "devices";
  filter.limit = 50;
  filter.offset = 100;
  const auto d = b.database.dialect();
  const std::string table = d.quote("journal_entries");
  std::string where = " WHERE (";
  for (const char* c : {"username", "domain", "action", "path", "object"})
    where += std::string(where.back() == '(' ? "" : " OR ") + "LOWER(" + d.quote(c) + ") LIKE ?";
  where += ") AND " + d.quote("domain") + " = ?";
  const std::string count = "SELECT COUNT(*) FROM " + table + where;
  const std::string select = "SELECT " + entities::journal_entries::select_list(d) + " FROM " + table + where +
                             " ORDER BY " + d.quote("ts") + " DESC, " + d.quote("id") + " ASC LIMIT 50 OFFSET 100";
  const std::string pattern = "%устройство%";
  std::size_t rows = 0;
  for (auto _ : state) {
    if (state.range(1) == 0) {
      auto page = run(b.io, [&] { return b.store->query(filter); });
      rows = page.entries.size();
    } else {
      auto page = run(b.io, [&]() -> db::awaitable<journal::JournalPage> {
        journal::JournalPage p;
        db::Statement c(count), s(select);
        for (int k = 0; k < 5; ++k) c.bind(pattern), s.bind(pattern);
        c.bind("devices"), s.bind("devices");
        auto total = co_await b.database.query_one(std::move(c));
        p.total = total.get<std::int64_t>(std::size_t{0});
        auto found = co_await b.database.query(std::move(s));
        p.entries = entities::journal_entries::read_rows(found);
        co_return p;
      });
      rows = page.entries.size();
    }
  }
  if (rows != 50) state.SkipWithError("the page is not full");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalFilteredPage)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

// state.range(0): 0 SQLite, 1 PostgreSQL; state.range(1): 0 unjournalled, 1 journalled. Each
// write changes the role, so each journalled one appends an entry with its details.
void BM_AdminWrite(benchmark::State& state) {
  const bool postgres = state.range(0) == 1;
  if (skip_postgres(state, postgres)) return;
  Bench b(postgres, 0);
  auto auth = std::make_shared<auth::SqlAuthStore>(b.database, std::make_shared<auth::PasswordHasher>(1));
  const auto [token, role_id] = run(b.io, [&]() -> db::awaitable<std::pair<std::string, std::string>> {
    auto admin = co_await auth->create_user("admin", "admin-password", true, false, std::nullopt);
    auth::Permissions permissions;
    permissions.emplace(Domain::Devices, auth::PermissionLevel::Read);
    auto role = co_await auth->create_role("ops", std::move(permissions));
    auto session = co_await auth->create_session(admin.id, std::chrono::hours(24));
    co_return std::pair{std::move(session), boost::uuids::to_string(role.id)};
  });
  auth::JournalRecorder recorder = state.range(1) == 1
                                       ? auth::journal_recorder(b.store)
                                       : auth::JournalRecorder([](auth::JournalHandOff) -> boost::asio::awaitable<void> {
                                           co_return;
                                         });
  auth::AuthStoreHandle handle = auth;
  http::Router router;
  router.route("/api/roles/:id", http::MethodRouter()
                                     .put([handle](http::Request r) { return auth::update_role(handle, std::move(r)); })
                                     .layer(auth::permission_gate(handle, recorder)));
  const std::string bodies[] = {R"({"name":"ops","permissions":{"devices":"write"}})",
                                R"({"name":"ops","permissions":{"devices":"read"}})"};
  std::size_t failures = 0;
  int i = 0;
  run(b.io, [&]() -> db::awaitable<void> {
    for (auto _ : state) {
      http::Request r(http::Verb::put, "/api/roles/" + role_id);
      r.message.set("authorization", "Bearer " + token);
      r.message.set("content-type", "application/json");
      r.message.body() = bodies[++i % 2];
      r.message.prepare_payload();
      auto answer = co_await router.handle(std::move(r));
      if (answer.status() != http::Status::no_content) ++failures;
    }
  });
  if (failures) state.SkipWithError("the role update did not answer 204");
  if (state.range(1) == 1) {
    const auto page = run(b.io, [&] { return b.store->query(journal::JournalFilter{}); });
    if (page.total != static_cast<std::int64_t>(state.iterations())) state.SkipWithError("an entry is missing");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdminWrite)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

// GET "/api/logs" with no filter (the dashboard's first page) on a full buffer, against
// copying the buffer once. A fixed count of iterations: a single long first one (its copy
// touching fresh memory) would otherwise be all that is measured.
std::shared_ptr<logging::LogBuffer> full_buffer() {
  static auto buffer = [] {
    auto b = logging::LogBuffer::create(100000);
    for (int i = 0; i < 100000; ++i)
      b->push(logging::LogEntry{std::chrono::system_clock::now(), i % 10 ? "INFO" : "WARN",
                                "corvantis_agent::log_cleanup", "log cleanup: pruned expired log rows",
                                {{"deleted", std::to_string(i)}, {"retention_secs", "3600"}}});
    return b;
  }();
  return buffer;
}

void BM_LogsPage(benchmark::State& state) {
  auto buffer = full_buffer();
  const http::Request request(http::Verb::get, "/api/logs?page=3&page_size=100");
  for (auto _ : state) {
    auto response = journal::query_logs(*buffer, request);
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_LogsPage)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_LogsPlainCopy(benchmark::State& state) {
  auto buffer = full_buffer();
  for (auto _ : state) {
    auto copy = buffer->snapshot();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_LogsPlainCopy)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace journal_bench
