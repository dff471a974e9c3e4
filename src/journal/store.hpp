// The audit journal store: one row of `journal_entries` per recorded API write, the filtered
// and paged read of the journal page and the deletion of old entries.
//
// One store object is built at start-up over the database of the settings domain and shared
// by the request handlers, the journal recorder of the route layers and the journal clean-up
// loop. It keeps no state besides its pool handle, so every operation may run from several
// coroutines at once; each takes its own pooled connection. Failures are thrown as
// corvantis::Error carrying the database's message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/sql.hpp"
#include "entities/journal_entries.hpp"

namespace corvantis::journal {

template <class T>
using awaitable = db::awaitable<T>;
using Timestamp = db::Timestamp;

// One journal row: id (chosen by the writer), ts, username, domain, action, method, path (the
// matched route pattern), object and details.
using JournalEntry = entities::journal_entries::Record;

enum class JournalSortField : std::uint8_t { Ts, Username, Domain, Action };

struct JournalFilter {
  // Searched, lower-cased, in username, domain, action, path and object; "%" and "_" in it
  // are LIKE wildcards.
  std::optional<std::string> search;
  std::optional<std::string> domain;    // exact
  std::optional<std::string> username;  // exact
  std::optional<Timestamp> since;       // inclusive
  std::optional<Timestamp> until;       // inclusive
  std::int64_t limit = 50;              // negative counts as 0
  std::int64_t offset = 0;              // negative counts as 0
  JournalSortField sort = JournalSortField::Ts;
  bool descending = true;
};

struct JournalPage {
  std::vector<JournalEntry> entries;
  // Every entry matching the filter, counted before paging by its own statement.
  std::int64_t total = 0;
};

class JournalStore {
 public:
  virtual ~JournalStore() = default;
  // Inserts the entry with all nine columns exactly as given.
  virtual awaitable<void> append(JournalEntry entry) = 0;
  // The page of matching entries ordered by the sort column, ties by id ascending in both
  // directions, and the count of all matching entries.
  virtual awaitable<JournalPage> query(JournalFilter filter) = 0;
  // Deletes every entry whose ts is strictly before `cutoff`; answers how many went.
  virtual awaitable<std::uint64_t> prune_before(Timestamp cutoff) = 0;
};

using JournalStoreHandle = std::shared_ptr<JournalStore>;

class SqlJournalStore final : public JournalStore {
 public:
  explicit SqlJournalStore(db::Database db) : db_(std::move(db)) {}
  static std::shared_ptr<SqlJournalStore> create(db::Database db) {
    return std::make_shared<SqlJournalStore>(std::move(db));
  }

  awaitable<void> append(JournalEntry entry) override;
  awaitable<JournalPage> query(JournalFilter filter) override;
  awaitable<std::uint64_t> prune_before(Timestamp cutoff) override;

 private:
  db::Database db_;
};

}  // namespace corvantis::journal
