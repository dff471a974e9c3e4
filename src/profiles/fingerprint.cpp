/*
 * Writes the sections of a profile as one byte stream and hashes it, and reduces a list of
 * profiles to a sorted text or tuple list for comparison. Feed holds the hasher by reference, so
 * its helpers and the direct writes in profile_fingerprint go into the same stream, and the order
 * of those calls is part of the result. Maps are walked in key order; variants, checks and rules
 * keep their list order, so reordering them changes the version. The two set functions hash
 * nothing: they read the stored profile_version, which must be filled in beforehand.
 */
#include "profiles/fingerprint.hpp"

#include <algorithm>
#include <bit>

#include "core/percent.hpp"

namespace corvantis::profiles {

namespace {

// The byte stream of a profile's sections. Counts, presence markers and variant indexes are
// 8 bytes wide whatever follows them; texts end with 0xFF so neighbours cannot run together.
struct Feed {
  SipHasher& h;  // SipHash-1-3 under the all-zero key

  void text(std::string_view s) {
    h.write(s);
    // "ab","c" becomes 61 62 FF 63 FF and "a","bc" becomes 61 FF 62 63 FF; without the end byte
    // both would be 61 62 63. Valid UTF-8 never contains 0xFF.
    h.write_u8(0xff);
  }
  void flag(bool b) { h.write_u8(b ? 1 : 0); }
  void marker(bool present) { h.write_u64(present ? 1 : 0); }
  // An absent text is eight zero bytes, a present empty one is marker 1 plus 0xFF, so the two give
  // different streams.
  void opt_text(const std::optional<std::string>& s) {
    marker(s.has_value());
    if (s) text(*s);
  }
  void opt_u64(const std::optional<std::uint64_t>& v) {
    marker(v.has_value());
    if (v) h.write_u64(*v);
  }
  void text_map(const std::map<std::string, std::string>& m) {
    h.write_u64(m.size());
    for (const auto& [k, v] : m) {
      text(k);
      text(v);
    }
  }
  void schedule(const std::optional<Schedule>& s) {
    marker(s.has_value());
    if (!s) return;
    if (const auto* c = std::get_if<CalendarSchedule>(&*s)) {
      h.write_u64(0);
      h.write_u64(c->months.size());
      for (auto m : c->months) h.write_u32(m);
      h.write_u64(c->days_of_month.size());
      for (auto d : c->days_of_month) h.write_u32(d);
      // Seconds since midnight: 00:01:02 is 0 * 3600 + 1 * 60 + 2 = 62.
      h.write_u32(static_cast<std::uint32_t>(c->time.hour) * 3600 + static_cast<std::uint32_t>(c->time.minute) * 60 +
                  c->time.second);
      h.write_u32(c->time.nanosecond);
    } else {
      h.write_u64(1);
      // std::get throws for any other alternative, so a further kind of schedule needs its own
      // branch and index.
      h.write_u64(std::get<PeriodicSchedule>(*s).interval_secs);
    }
  }

  // Every form as the same nine items, so a bare OID and its detailed spelling agree.
  void metric(const MetricSpec& spec) {
    // Static, so that `sched` has an empty schedule to point at for a bare OID.
    static const std::optional<Schedule> no_schedule;
    std::string_view oid;
    const std::optional<std::string>* command = nullptr;
    const std::optional<std::map<std::string, std::string>>* columns = nullptr;
    const std::optional<Schedule>* sched = &no_schedule;
    std::optional<std::uint64_t> retention;
    // These stand in for a bare OID and must equal the defaults of MetricSpecDetailed, or the two
    // spellings would get different versions.
    bool keep_success = true, keep_attempt = true, enabled = true;
    std::optional<DeriveKind> derive;
    // Declared out here because `command` points at it until the writes below.
    std::optional<std::string> command_text;
    if (const auto* bare = std::get_if<std::string>(&spec)) {
      oid = *bare;
    } else if (const auto* d = std::get_if<MetricSpecDetailed>(&spec)) {
      oid = d->oid;
      columns = &d->columns;
      sched = &d->schedule;
      retention = d->history_retention_secs;
      keep_success = d->history_keep_last_success;
      keep_attempt = d->history_keep_last_attempt;
      enabled = d->enabled;
      derive = d->derive;
    } else {
      const auto& c = std::get<MetricSpecSshCommand>(spec);
      command_text = c.command;
      command = &command_text;
      sched = &c.schedule;
      retention = c.history_retention_secs;
      keep_success = c.history_keep_last_success;
      keep_attempt = c.history_keep_last_attempt;
      enabled = c.enabled;
    }
    // A command metric has no OID and writes just the 0xFF of an empty text here.
    text(oid);
    if (command)
      opt_text(*command);
    else
      marker(false);
    // A form without columns and a detailed one with none set both write marker 0; a present but
    // empty map writes marker 1 and count 0.
    if (columns && *columns) {
      marker(true);
      text_map(**columns);
    } else {
      marker(false);
    }
    schedule(*sched);
    opt_u64(retention);
    flag(keep_success);
    flag(keep_attempt);
    flag(enabled);
    marker(derive.has_value());
    if (derive) h.write_u64(*derive == DeriveKind::Rate ? 0 : 1);
  }
};

}  // namespace

std::string profile_fingerprint(std::string_view match_expression, const std::map<std::string, MetricSpec>& metrics,
                                const std::map<std::string, TrapSpec>& traps,
                                const std::map<std::string, SyslogSpec>& syslog,
                                const ServiceChecksSection& service_checks, const std::vector<AlertRule>& alerts) {
  SipHasher h;
  Feed f{h};
  f.text(match_expression);
  // The top-level maps and the rule list carry no count.
  for (const auto& [name, spec] : metrics) {
    f.text(name);
    f.metric(spec);
  }
  for (const auto& [name, spec] : traps) {
    f.text(name);
    h.write_u64(spec.variants.size());
    for (const auto& v : spec.variants) {
      f.text(v.trap_oid);
      f.text_map(v.varbinds);
      f.opt_text(v.key_expression);
    }
    f.opt_u64(spec.ttl_secs);
    f.opt_u64(spec.history_retention_secs);
  }
  for (const auto& [name, spec] : syslog) {
    f.text(name);
    h.write_u64(spec.variants.size());
    for (const auto& v : spec.variants) {
      f.text(v.pattern);
      f.marker(v.max_severity.has_value());
      if (v.max_severity) h.write_u8(*v.max_severity);
      f.marker(v.facility.has_value());
      if (v.facility) h.write_u8(*v.facility);
      f.opt_text(v.key_expression);
    }
    f.opt_u64(spec.ttl_secs);
    f.opt_u64(spec.history_retention_secs);
  }
  // With all sections empty the stream is 25 bytes: 0xFF for the expression, then this count, the
  // schedule marker and the retention marker, 8 zero bytes apiece.
  h.write_u64(service_checks.checks.size());
  for (const auto& c : service_checks.checks) {
    f.text(c.name);
    // The enumerator's number enters the stream, so renumbering the protocols changes the version
    // of profiles that use them.
    h.write_u64(static_cast<std::uint64_t>(c.protocol));
    f.opt_text(c.target);
    h.write_u16(c.port);
    f.opt_text(c.path);
    f.marker(c.expected_status.has_value());
    if (c.expected_status) h.write_u16(*c.expected_status);
    f.opt_text(c.body_contains);
    f.opt_u64(c.timeout_ms);
    f.flag(c.enabled);
  }
  f.schedule(service_checks.schedule);
  f.opt_u64(service_checks.history_retention_secs);
  for (const auto& r : alerts) {
    f.text(r.name);
    f.text(r.level);
    f.opt_text(r.row_metric);
    f.opt_text(r.row_key_expression);
    f.text(r.expression);
    f.opt_text(r.deactivation_expression);
    f.opt_text(r.facts_expression);
    f.text(r.message);
    f.opt_u64(r.clear_after_seconds);
    f.opt_u64(r.activate_after_seconds);
    f.opt_u64(r.flap_window_seconds);
    f.marker(r.flap_threshold.has_value());
    if (r.flap_threshold) h.write_u32(*r.flap_threshold);
    f.flag(r.enabled);
  }

  return text::hex_u64(h.finish());
}

std::string profile_set_fingerprint(std::span<const ProfileFile> profiles) {
  std::vector<std::string> parts;
  parts.reserve(profiles.size());
  for (const auto& p : profiles) parts.push_back(p.profile.name + ":" + p.profile_version);
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(',');
    out += parts[i];
  }
  return out;
}

ProfileSetIdentity profile_set_identity(std::span<const ProfileFile> profiles) {
  ProfileSetIdentity out;
  out.reserve(profiles.size());
  for (const auto& p : profiles) out.emplace_back(p.profile.name, p.profile.priority, p.profile_version);
  // Tuples compare by name, then priority as a number, then version. Duplicates stay, so a
  // repeated record also makes two identities differ.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvantis::profiles
