#include "db/joined_writes.hpp"

namespace corvantis::db {

bool joins_writes(Backend backend) noexcept { return backend == Backend::Postgres; }

awaitable<std::vector<std::uint64_t>> run_joined(Executor& on, std::vector<Statement> writes) {
  std::vector<std::uint64_t> counts;
  if (writes.empty()) co_return counts;
  if (!joins_writes(on.backend())) throw Error("this database cannot run several writes as one statement");
  // "WITH w0 AS (<write> RETURNING 1), ... SELECT (SELECT count(*) FROM w0), ...": every
  // data-modifying query of a WITH runs to its end whether or not the outer query reads it.
  std::string sql = "WITH ";
  std::string counted = " SELECT ";
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const std::string name = "w" + std::to_string(i);
    sql += (i ? ", " : "") + name + " AS (" + writes[i].sql() + " RETURNING 1)";
    counted += (i ? ", " : "") + std::string("(SELECT count(*) FROM ") + name + ")";
  }
  Statement joined(sql + counted);
  for (auto& write : writes)
    for (const auto& p : write.params()) joined.bind(p);
  auto row = co_await on.query_one(std::move(joined));
  counts.reserve(writes.size());
  for (std::size_t i = 0; i < writes.size(); ++i) counts.push_back(static_cast<std::uint64_t>(row.get<std::int64_t>(i)));
  co_return counts;
}

}  // namespace corvantis::db
