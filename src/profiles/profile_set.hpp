// The active profile set: every loaded profile in matching order (priority, higher first; ties
// in the order the store listed them) plus the engine that runs match expressions. One set
// lives for the whole process, shared through a `std::shared_ptr<ProfileSet>` by the HTTP
// application and the background jobs.
//
// The list is an immutable snapshot swapped in one step by `replace`, so readers never wait for
// a reload and never see a half-replaced list: every lookup and selection works on one whole
// list the store returned, and a selection that starts after a replace sees the new one.
// Records are handed out as shared immutable objects (never copied, never edited), so a caller
// may keep one as long as it likes. Every member may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dsl/engines.hpp"
#include "profiles/document.hpp"
#include "profiles/fingerprint.hpp"

namespace corvantis::profiles {

using ProfileHandle = std::shared_ptr<const ProfileFile>;

// The first record of each name of a list, found in the same few steps whatever the list's
// length: an open-addressing table of positions in `ordered`, at most half full, keyed by a
// short hash of the name (a lookup hashes even when the list holds one profile, so its cost does
// not depend on the number of profiles). Immutable once built.
class ProfileNameIndex {
 public:
  ProfileNameIndex() = default;
  explicit ProfileNameIndex(const std::vector<ProfileHandle>& ordered);
  // The position in `ordered` of the first record of that name, byte for byte.
  std::optional<std::size_t> find(const std::vector<ProfileHandle>& ordered, std::string_view name) const noexcept;
  // The number of distinct names.
  std::size_t size() const noexcept { return names_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t position = kEmpty;
  };
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  std::vector<Slot> slots_;  // a power of two long
  std::size_t names_ = 0;
};

// One installed list: the records in matching order, the first record of each name, and the
// set fingerprint of the list.
struct ProfileSnapshot {
  std::vector<ProfileHandle> ordered;
  ProfileNameIndex by_name;
  std::string fingerprint;
  ProfileSetIdentity identity;
};

// A stable sort by priority, higher first; equal priorities keep their relative order.
std::vector<ProfileFile> sort_profiles_by_priority(std::vector<ProfileFile> profiles);

class ProfileSet {
 public:
  ProfileSet(dsl::EngineHandle match_engine, std::vector<ProfileFile> profiles);

  // The first record of that name, compared byte for byte; null when there is none.
  ProfileHandle get(std::string_view name) const;
  // The set fingerprint of the installed list.
  std::string fingerprint() const;
  // Names, priorities and versions of the installed list (see profile_set_identity).
  ProfileSetIdentity identity() const;
  // The installed list as a whole, for callers that walk it.
  std::shared_ptr<const ProfileSnapshot> snapshot() const;
  // Sorts the list and installs it in one step.
  void replace(std::vector<ProfileFile> profiles);

  // Told of a profile whose match expression fails for the device being matched (a compile
  // failure, an evaluation failure such as the operation limit, or a result that is not a
  // boolean), with the engine's error text.
  using MatchFailed = std::function<void(const ProfileFile& profile, std::string_view error)>;

  // The first profile, in matching order, whose match expression is true for the device; null
  // when none matches. `facts` and `metrics` are the scope values (dsl::facts_map,
  // dsl::metrics_map), built once by the caller and shared by every expression tried. A profile
  // whose expression fails does not match: `failed` (when given) is told, and the walk goes on
  // with the next profile, so one broken profile never keeps a device from the others.
  ProfileHandle select(const rhai::Value& facts, const rhai::Value& metrics, const MatchFailed& failed = {}) const;
  template <class MetricMap>
  ProfileHandle select(std::string_view ip, std::optional<bool> ping_ok, std::optional<bool> snmp_ok,
                       const MetricMap& values, const MatchFailed& failed = {}) const {
    return select(dsl::facts_map(ip, ping_ok, snmp_ok), dsl::metrics_map(values), failed);
  }

  const dsl::ScriptEngine& match_engine() const noexcept { return *engine_; }
  const dsl::EngineHandle& match_engine_handle() const noexcept { return engine_; }

 private:
  dsl::EngineHandle engine_;
  std::atomic<std::shared_ptr<const ProfileSnapshot>> current_;
};

using ProfileSetHandle = std::shared_ptr<ProfileSet>;

// Builds the match engine and the set over the profiles loaded at start-up.
ProfileSetHandle build_profile_set(std::vector<ProfileFile> profiles);

// Compiles a match expression with the set's engine; the syntax error's text, or nothing.
std::optional<std::string> compile_match_expression(const ProfileSet& set, std::string_view expression);

}  // namespace corvantis::profiles
