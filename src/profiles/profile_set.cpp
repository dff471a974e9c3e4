/*
 * Keeps the installed profiles as an immutable snapshot behind an atomic pointer and answers
 * lookups and matching from it. The constructor and replace both build through make_snapshot,
 * which sorts the records and then indexes their names. Each reading call loads the pointer once
 * and holds it, so its list stays alive during a swap; two successive calls may see different
 * lists.
 */
#include "profiles/profile_set.hpp"

#include <algorithm>

#include "profiles/fingerprint.hpp"

namespace corvantis::profiles {

std::vector<ProfileFile> sort_profiles_by_priority(std::vector<ProfileFile> profiles) {
  // The comparison must stay strict: `>=` would call equal priorities ordered both ways, which the
  // sort does not allow.
  std::stable_sort(profiles.begin(), profiles.end(), [](const ProfileFile& a, const ProfileFile& b) {
    return a.profile.priority > b.profile.priority;
  });
  return profiles;
}

namespace {

// FNV-1a over the name's bytes: names are short, and the table needs no more than a spread.
std::uint64_t name_hash(std::string_view name) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Unsigned bytes keep values from 0x80 up from being sign-extended into the hash; the product
  // wraps modulo 2^64.
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

}  // namespace

ProfileNameIndex::ProfileNameIndex(const std::vector<ProfileHandle>& ordered) {
  // A power of two at least twice the record count: 3 records give 8 slots, none give 2. An empty
  // slot therefore always remains, which is what ends the unbounded probe loops here and in find.
  std::size_t size = 2;
  while (size < ordered.size() * 2) size *= 2;
  slots_.resize(size);
  const std::size_t mask = size - 1;
  for (std::size_t p = 0; p < ordered.size(); ++p) {
    const std::string& name = ordered[p]->profile.name;
    const std::uint64_t h = name_hash(name);
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.position == kEmpty) {
        // Positions are 32 bits wide and kEmpty is reserved, so a list must stay shorter than
        // 0xffffffff records.
        slot = Slot{h, static_cast<std::uint32_t>(p)};
        ++names_;
        break;
      }
      // Of two records with one name, lookups find the earlier in matching order.
      if (slot.hash == h && ordered[slot.position]->profile.name == name) break;
    }
  }
}

// `ordered` must be the list the index was built from, since the slots hold only positions in it.
std::optional<std::size_t> ProfileNameIndex::find(const std::vector<ProfileHandle>& ordered,
                                                  std::string_view name) const noexcept {
  // A default-constructed index has no slots, and the mask would wrap around.
  if (slots_.empty()) return std::nullopt;
  const std::uint64_t h = name_hash(name);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    // Entries are never removed, so a gap in the probe run proves the name absent.
    if (slot.position == kEmpty) return std::nullopt;
    if (slot.hash == h && ordered[slot.position]->profile.name == name) return slot.position;
  }
}

namespace {

std::shared_ptr<const ProfileSnapshot> make_snapshot(std::vector<ProfileFile> profiles) {
  auto s = std::make_shared<ProfileSnapshot>();
  // Taken before the loop below moves the records away.
  s->fingerprint = profile_set_fingerprint(profiles);
  s->identity = profile_set_identity(profiles);
  profiles = sort_profiles_by_priority(std::move(profiles));
  s->ordered.reserve(profiles.size());
  for (auto& p : profiles) s->ordered.push_back(std::make_shared<const ProfileFile>(std::move(p)));
  s->by_name = ProfileNameIndex(s->ordered);
  return s;
}

}  // namespace

ProfileSet::ProfileSet(dsl::EngineHandle match_engine, std::vector<ProfileFile> profiles)
    : engine_(std::move(match_engine)), current_(make_snapshot(std::move(profiles))) {}

ProfileHandle ProfileSet::get(std::string_view name) const {
  auto s = current_.load(std::memory_order_acquire);
  const auto position = s->by_name.find(s->ordered, name);
  if (!position) return nullptr;
  return s->ordered[*position];
}

// The temporary pointer keeps the snapshot alive until the string has been copied.
std::string ProfileSet::fingerprint() const { return current_.load(std::memory_order_acquire)->fingerprint; }

ProfileSetIdentity ProfileSet::identity() const { return current_.load(std::memory_order_acquire)->identity; }

std::shared_ptr<const ProfileSnapshot> ProfileSet::snapshot() const {
  return current_.load(std::memory_order_acquire);
}

void ProfileSet::replace(std::vector<ProfileFile> profiles) {
  // Built before the swap, so the swap itself is one pointer exchange.
  auto next = make_snapshot(std::move(profiles));
  // Pairs with the acquire loads: a reader that gets the new pointer also sees the finished list
  // behind it.
  current_.store(std::move(next), std::memory_order_release);
}

ProfileHandle ProfileSet::select(const rhai::Value& facts, const rhai::Value& metrics, const MatchFailed& failed) const {
  auto s = current_.load(std::memory_order_acquire);
  for (const auto& p : s->ordered) {
    // A fresh scope per expression: nothing one script does reaches the next.
    rhai::Scope scope;
    scope.push("facts", facts);
    scope.push("metrics", metrics);
    auto r = dsl::eval_expression_bool(*engine_, scope, p->match.expression);
    if (!r) {
      // Calling an empty std::function would throw.
      if (failed) failed(*p, r.error().text());
      continue;
    }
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
