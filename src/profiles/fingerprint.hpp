// The version of a profile: a 64-bit fingerprint of everything in it that decides how a device
// is polled, checked and alerted on (not its name or priority), and the fingerprint of a whole
// set of profiles that the reload compares. The value depends only on the content and is the
// same in every process and build, so a restart re-applies no profile. Pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/siphash.hpp"
#include "profiles/document.hpp"

namespace corvantis::profiles {

// 16 lower-case hexadecimal digits of the sections' fingerprint.
std::string profile_fingerprint(std::string_view match_expression, const std::map<std::string, MetricSpec>& metrics,
                                const std::map<std::string, TrapSpec>& traps,
                                const std::map<std::string, SyslogSpec>& syslog,
                                const ServiceChecksSection& service_checks, const std::vector<AlertRule>& alerts);
inline std::string profile_fingerprint(const ProfileFile& p) {
  return profile_fingerprint(p.match.expression, p.metrics.poll, p.traps.bindings, p.syslog.bindings,
                             p.service_checks, p.alerts);
}

// "name:version" of every profile, sorted by bytes and joined with ","; "" for none. Changes
// with any added, removed or renamed profile and any changed version, not with list order.
std::string profile_set_fingerprint(std::span<const ProfileFile> profiles);

// What a reload compares: every profile's name, priority and version, sorted. Unlike the set
// fingerprint it also sees a change of priority alone, which changes the matching order.
using ProfileSetIdentity = std::vector<std::tuple<std::string, std::int32_t, std::string>>;
ProfileSetIdentity profile_set_identity(std::span<const ProfileFile> profiles);

}  // namespace corvantis::profiles
