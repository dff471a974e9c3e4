// The profile store: every device profile with all its sections in the six profile tables of
// the database that serves the `profiles` domain. It keeps no cache and no state besides the
// database handle, logs nothing and notifies nobody: the rest of the system sees a change by
// listing again (the reload compares set fingerprints).
//
// One `ProfileStore` handle is shared by start-up, the reload loop and the HTTP handlers; its
// operations may run at the same time from any thread or coroutine (the database orders
// concurrent writes). Failures are thrown as the access layer or the JSON reader raised them,
// with no context added: each caller says what it was doing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/sql.hpp"
#include "profiles/document.hpp"

namespace corvantis::profiles {

// Profile name to (metric name to `enabled`), names byte for byte.
using MetricFlagsByProfile = std::map<std::string, std::map<std::string, bool>, std::less<>>;

class ProfileStore {
 public:
  virtual ~ProfileStore() = default;
  // Every stored profile, each with its `profile_version`, in byte order of the names (so
  // equal priorities resolve alike on every backend and after every save). All six tables are
  // read in one read transaction, so a concurrent save is seen whole or not at all. A stored
  // JSON value that does not read fails the whole list; there is no partial list.
  virtual db::awaitable<std::vector<ProfileFile>> list() = 0;
  // Per stored profile, the `enabled` flag of each metric it polls: what every device view
  // needs of the profiles, at a cost that does not grow with the rest of the documents. Seen
  // whole or not at all, like `list`. The default reads the whole list.
  virtual db::awaitable<MetricFlagsByProfile> metric_flags();
  // Creates the profile or replaces every section of the stored one of that name, in one
  // transaction; `created_at` keeps the first save's time. A failure leaves the stored profile
  // exactly as it was. The store checks nothing: callers validate first. `profile_version` is
  // not stored.
  virtual db::awaitable<void> save(ProfileFile profile) = 0;
  // Deletes the profile and (through the cascading keys) its sections; a name that is not
  // stored is no failure.
  virtual db::awaitable<void> remove(std::string name) = 0;
};

using ProfileStoreHandle = std::shared_ptr<ProfileStore>;

class SqlProfileStore final : public ProfileStore {
 public:
  explicit SqlProfileStore(db::Database db) : db_(std::move(db)) {}
  static std::shared_ptr<SqlProfileStore> create(db::Database db) {
    return std::make_shared<SqlProfileStore>(std::move(db));
  }

  db::awaitable<std::vector<ProfileFile>> list() override;
  // One statement over the profile and metric tables: no transaction (on SQLite a transaction
  // would queue for the writer behind every poll's write), still one snapshot on every backend.
  db::awaitable<MetricFlagsByProfile> metric_flags() override;
  db::awaitable<void> save(ProfileFile profile) override;
  db::awaitable<void> remove(std::string name) override;

 private:
  db::Database db_;
};

}  // namespace corvantis::profiles
