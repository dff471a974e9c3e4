/*
 * Decides what the profile list shows and whether a profile document may be saved, working only on
 * the arguments passed in. Listing filters, sorts and cuts a vector into a page of pointers, which
 * is then written out as JSON. The save check chains validators that each yield an error text or
 * nothing, and turns the first error into a refusal with an HTTP status. A separate scan finds
 * table columns written as full OIDs and words a warning for each, without refusing anything.
 */
#include "profiles/api.hpp"

#include <algorithm>
#include <set>

#include "core/text.hpp"
#include "logging/entry.hpp"
#include "profiles/validation.hpp"

namespace corvantis::profiles {

namespace {
constexpr std::uint32_t kDefaultPageSize = 50;
constexpr std::uint32_t kMaxPageSize = 500;
}  // namespace

// The page borrows its items from `all`, so that vector must outlive the page and stay unmodified
// until the page has been written.
ProfilePage page_profiles(const std::vector<ProfileFile>& all, const ProfilesQuery& q) {
  std::vector<const ProfileFile*> kept;
  kept.reserve(all.size());
  // A search of only white space trims to an empty needle, which keeps every profile just as no
  // search does.
  const std::string needle =
      q.search ? logging::to_lower_unicode(text::trim_white_space(*q.search)) : std::string();
  for (const auto& p : all) {
    bool keep = needle.empty() || logging::to_lower_unicode(p.profile.name).find(needle) != std::string::npos;
    // Metric names are tried only when the profile name did not match, and the loop stops at the
    // first hit.
    for (auto it = p.metrics.poll.begin(); !keep && it != p.metrics.poll.end(); ++it)
      keep = logging::to_lower_unicode(it->first).find(needle) != std::string::npos;
    if (keep) kept.push_back(&p);
  }
  ProfilePage page;
  // Taken before the cut, so a page past the end has no items but still reports the full total.
  page.total = kept.size();
  if (q.sort_by == "priority")
    std::stable_sort(kept.begin(), kept.end(), [](const ProfileFile* a, const ProfileFile* b) {
      return a->profile.priority < b->profile.priority;
    });
  else
    std::stable_sort(kept.begin(), kept.end(), [](const ProfileFile* a, const ProfileFile* b) {
      return a->profile.name < b->profile.name;
    });
  // Ties are reversed too: profiles with equal keys come out in the opposite of their order in
  // `all`.
  if (q.sort_dir == "desc") std::reverse(kept.begin(), kept.end());
  const std::uint64_t size =
      q.page_size ? std::clamp<std::uint32_t>(*q.page_size, 1, kMaxPageSize) : kDefaultPageSize;
  // Page 3 of size 50 skips 100 and shows indexes 100 to 149. The 64-bit type matters: the largest
  // 32-bit page number times 500 would overflow 32 bits.
  const std::uint64_t skip = q.page ? (std::max<std::uint64_t>(*q.page, 1) - 1) * size : 0;
  for (std::uint64_t k = skip; k < kept.size() && k < skip + size; ++k) page.items.push_back(kept[k]);
  return page;
}

std::string profile_page_json(const ProfilePage& page) {
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < page.items.size(); ++i) {
    if (i) out.push_back(',');
    json::write_text(out, *page.items[i]);
  }
  out += "],\"total\":";
  json::write_u64(out, page.total);
  out.push_back('}');
  return out;
}

// The permission is tested before any command text, so a user without it gets 403 even when a
// command is also invalid. Disabled SSH metrics count as well, since only the kind of spec is
// looked at.
std::optional<Refusal> check_profile_ssh_permission(const ProfileFile& profile, bool may_write_devices) {
  std::vector<std::pair<const std::string*, const MetricSpecSshCommand*>> commands;
  for (const auto& [name, spec] : profile.metrics.poll)
    if (const auto* c = std::get_if<MetricSpecSshCommand>(&spec)) commands.emplace_back(&name, c);
  if (commands.empty()) return std::nullopt;
  if (!may_write_devices)
    return Refusal{403, "Profiles: Write is insufficient for SSH metric execution; Devices: Write is also required"};
  for (const auto& [name, c] : commands)
    if (auto e = ssh_command_error(*name, c->command)) return Refusal{400, std::move(*e)};
  return std::nullopt;
}

std::optional<Refusal> check_profile_save(const ProfileFile& profile, bool may_write_devices,
                                          const dsl::ScriptEngine& match_engine) {
  if (auto e = validate_trap_bindings(profile.traps.bindings)) return Refusal{400, std::move(*e)};
  if (auto e = validate_syslog_bindings(profile.syslog.bindings)) return Refusal{400, std::move(*e)};
  if (auto e = derived_metric_names(profile.metrics.poll)) return Refusal{400, std::move(*e)};
  if (auto r = check_profile_ssh_permission(profile, may_write_devices)) return r;
  if (auto e = dsl::compile_match_expression(match_engine, profile.match.expression))
    return Refusal{400, "match.expression: " + *e};
  // One engine serves all the rules and is built only once the earlier checks have passed.
  const auto alert_engine = dsl::build_alert_engine();
  for (const auto& rule : profile.alerts) {
    const std::string at = "alerts[\"" + rule.name + "\"].";
    if (auto e = dsl::compile_alert_expression(*alert_engine, rule.expression))
      return Refusal{400, at + "expression: " + *e};
    const std::pair<const std::optional<std::string>*, std::string_view> optional_fields[] = {
        {&rule.deactivation_expression, "deactivation_expression"},
        {&rule.facts_expression, "facts_expression"},
        {&rule.row_key_expression, "row_key_expression"},
    };
    // Only fields that are present are compiled; a present but empty string still goes to the
    // compiler. The field name goes into the refusal, as in alerts["x"].facts_expression.
    for (const auto& [text, field] : optional_fields)
      if (*text)
        if (auto e = dsl::compile_alert_expression(*alert_engine, **text))
          return Refusal{400, at + std::string(field) + ": " + *e};
  }
  // The views borrow the rule names from `profile`. As this runs last, a repeated rule with a bad
  // expression is refused for the expression, not for its name.
  std::set<std::string_view> names;
  for (const auto& rule : profile.alerts)
    if (!names.insert(rule.name).second)
      return Refusal{400, "alerts[\"" + rule.name + "\"]: duplicate alert rule name"};
  return std::nullopt;
}

std::vector<FullOidColumn> full_oid_columns(const ProfileFile& profile) {
  // One leading dot is the same OID written the long way.
  const auto bare = [](std::string_view oid) { return oid.starts_with('.') ? oid.substr(1) : oid; };
  std::vector<FullOidColumn> out;
  for (const auto& [name, spec] : profile.metrics.poll) {
    const auto* table = std::get_if<MetricSpecDetailed>(&spec);
    if (table == nullptr || !table->columns) continue;
    const std::string_view oid = bare(table->oid);
    // Every column text starts with an empty prefix, so a table without an OID is left out of the
    // comparison.
    if (oid.empty()) continue;
    for (const auto& [column, text] : *table->columns) {
      const std::string_view written = bare(text);
      // The dot must sit right after the prefix: under table 1.3, column 1.3.2 matches and gives
      // 2, while 1.30.2 does not. The size test keeps the index in range and makes sure something
      // follows the dot.
      if (written.size() > oid.size() + 1 && written.starts_with(oid) && written[oid.size()] == '.')
        out.push_back({name, column, text, std::string(written.substr(oid.size() + 1))});
    }
  }
  return out;
}

std::string describe(const FullOidColumn& c) {
  return "metrics.poll." + c.metric + ".columns." + c.column + ": \"" + c.written +
         "\" is a full OID under the table's OID; a column is the sub-identifier after it (here \"" + c.relative +
         "\"), so as written the column reads nothing";
}

}  // namespace corvantis::profiles
