// The decisions of the profile endpoints that need no HTTP: the list's search, sort and page,
// and the checks a document passes before it is saved, in the order they run. The web layer
// reads the request, calls these, and writes the answer. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dsl/engines.hpp"
#include "json/query.hpp"
#include "profiles/document.hpp"

namespace corvantis::profiles {

// The query string of the profile list; every key optional.
struct ProfilesQuery {
  std::optional<std::uint32_t> page;
  std::optional<std::string> search;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_dir;
  std::optional<std::uint32_t> page_size;
};

struct ProfilePage {
  std::vector<const ProfileFile*> items;  // into the list given
  std::uint64_t total = 0;                // profiles that passed the search
};

// Search (trimmed, lower-cased, over names and metric names), stable sort by name bytes or
// by priority ("priority" exactly), "desc" exactly reverses the whole sorted list, then the
// page (50 by default, 0 counts as 1, at most 500).
ProfilePage page_profiles(const std::vector<ProfileFile>& all, const ProfilesQuery& query);
// {"items":[documents],"total":n}.
std::string profile_page_json(const ProfilePage& page);

// A refused document: the status and the plain-text answer.
struct Refusal {
  int status = 400;
  std::string text;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// The SSH-command metrics of a document may be saved only by a user who may also write
// devices, and only with read-only commands.
std::optional<Refusal> check_profile_ssh_permission(const ProfileFile& profile, bool may_write_devices);

// Every check of a save, in order, stopping at the first refusal: trap bindings, syslog
// bindings, derived names, SSH permission, the match expression (with the active set's match
// engine), each alert rule's expressions in list order (expression, deactivation, facts, row
// key) with a fresh alert engine, then rule names that repeat (which the store could only
// refuse with its key violation).
std::optional<Refusal> check_profile_save(const ProfileFile& profile, bool may_write_devices,
                                          const dsl::ScriptEngine& match_engine);

// A table column written as a full OID under the table metric's own OID, e.g.
// "1.3.6.1.2.1.2.2.1.2" under "1.3.6.1.2.1.2.2.1" where the sub-identifier "2" is meant: the
// poll appends each column to the table's OID, so such a column reads nothing. The profile is
// saved as written; the save warns of each one.
struct FullOidColumn {
  std::string metric;
  std::string column;
  std::string written;   // the column's text
  std::string relative;  // what follows the table's OID in it, the sub-identifier meant
  friend bool operator==(const FullOidColumn&, const FullOidColumn&) = default;
};

// Every such column, by metric name then column name.
std::vector<FullOidColumn> full_oid_columns(const ProfileFile& profile);
// One line naming the column by its path in the document and saying what to write instead.
std::string describe(const FullOidColumn& column);

}  // namespace corvantis::profiles

namespace corvantis::json {
template <>
struct Binding<profiles::ProfilesQuery> {
  using T = profiles::ProfilesQuery;
  static constexpr std::string_view name = "ProfilesQuery";
  static constexpr auto fields =
      std::tuple{optional("page", &T::page), optional("search", &T::search), optional("sort_by", &T::sort_by),
                 optional("sort_dir", &T::sort_dir), optional("page_size", &T::page_size)};
};
}  // namespace corvantis::json
