#include "profiles/profile_set.hpp"

#include <algorithm>

#include "profiles/fingerprint.hpp"

namespace corvantis::profiles {

std::vector<ProfileFile> sort_profiles_by_priority(std::vector<ProfileFile> profiles) {
  std::stable_sort(profiles.begin(), profiles.end(), [](const ProfileFile& a, const ProfileFile& b) {
    return a.profile.priority > b.profile.priority;
  });
  return profiles;
}

namespace {

std::shared_ptr<const ProfileSnapshot> make_snapshot(std::vector<ProfileFile> profiles) {
  auto s = std::make_shared<ProfileSnapshot>();
  s->fingerprint = profile_set_fingerprint(profiles);
  s->identity = profile_set_identity(profiles);
  profiles = sort_profiles_by_priority(std::move(profiles));
  s->ordered.reserve(profiles.size());
  s->by_name.reserve(profiles.size());
  for (auto& p : profiles) {
    auto handle = std::make_shared<const ProfileFile>(std::move(p));
    // Of two records with one name, lookups find the earlier in matching order.
    s->by_name.try_emplace(handle->profile.name, handle);
    s->ordered.push_back(std::move(handle));
  }
  return s;
}

}  // namespace

ProfileSet::ProfileSet(dsl::EngineHandle match_engine, std::vector<ProfileFile> profiles)
    : engine_(std::move(match_engine)), current_(make_snapshot(std::move(profiles))) {}

ProfileHandle ProfileSet::get(std::string_view name) const {
  auto s = current_.load(std::memory_order_acquire);
  auto it = s->by_name.find(std::string(name));
  if (it == s->by_name.end()) return nullptr;
  return it->second;
}

std::string ProfileSet::fingerprint() const { return current_.load(std::memory_order_acquire)->fingerprint; }

ProfileSetIdentity ProfileSet::identity() const { return current_.load(std::memory_order_acquire)->identity; }

std::shared_ptr<const ProfileSnapshot> ProfileSet::snapshot() const {
  return current_.load(std::memory_order_acquire);
}

void ProfileSet::replace(std::vector<ProfileFile> profiles) {
  // Built before the swap, so the swap itself is one pointer exchange.
  auto next = make_snapshot(std::move(profiles));
  current_.store(std::move(next), std::memory_order_release);
}

std::expected<ProfileHandle, std::string> ProfileSet::select(const rhai::Value& facts,
                                                             const rhai::Value& metrics) const {
  auto s = current_.load(std::memory_order_acquire);
  for (const auto& p : s->ordered) {
    // A fresh scope per expression: nothing one script does reaches the next.
    rhai::Scope scope;
    scope.push("facts", facts);
    scope.push("metrics", metrics);
    auto r = dsl::eval_expression_bool(*engine_, scope, p->match.expression);
    if (!r) return std::unexpected("profile '" + p->profile.name + "': match expression error: " + r.error().text());
    if (*r) return p;
  }
  return ProfileHandle{};
}

ProfileSetHandle build_profile_set(std::vector<ProfileFile> profiles) {
  return std::make_shared<ProfileSet>(dsl::build_match_engine(), std::move(profiles));
}

std::optional<std::string> compile_match_expression(const ProfileSet& set, std::string_view expression) {
  return dsl::compile_match_expression(set.match_engine(), expression);
}

}  // namespace corvantis::profiles
