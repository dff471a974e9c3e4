// What an agent test reads back from the database a run of the binary left: each row of a query
// as text. For tests only; each call opens and closes its own connection, from one thread.
#pragma once

#include <string>
#include <vector>

#include "db/test_support.hpp"

namespace corvantis::agent::testing {

// Each row the query answers on the database at `url`, its columns joined by "|" (NULL as "-").
inline std::vector<std::string> stored_rows(const std::string& url, const std::string& sql) {
  boost::asio::io_context io;
  return db::testing::run(io, [&]() -> db::awaitable<std::vector<std::string>> {
    auto db = co_await db::connect(url, db::testing::quiet(1));
    auto result = co_await db.query(sql);
    std::vector<std::string> out;
    for (const auto& r : result) {
      std::string line;
      for (std::size_t k = 0; k < r.size(); ++k) {
        if (k) line += "|";
        line += r.is_null(k) ? "-" : r.get<std::string>(k);
      }
      out.push_back(line);
    }
    co_return out;
  });
}

}  // namespace corvantis::agent::testing
