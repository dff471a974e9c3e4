#include "ingest/ingest.hpp"

#include <re2/re2.h>

#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "dsl/evaluators.hpp"
#include "dsl/pattern.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"

namespace corvantis::ingest {

namespace asio = boost::asio;
using logging::field;

namespace {

constexpr std::string_view kTrapIngestTarget = "corvantis_agent::trap_ingest";
constexpr std::string_view kSyslogIngestTarget = "corvantis_agent::syslog_ingest";

std::string uuid_text(const devices::Uuid& id) { return json::format_uuid(id); }

}  // namespace

std::string source_ip_text(const boost::asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

bool trap_auth_matches(const snmp::TrapAuth& trap, const SnmpAuth& device) {
  if (const auto* c = std::get_if<snmp::TrapCommunity>(&trap)) {
    const auto* d = std::get_if<SnmpCommunity>(&device);
    return d && d->community == c->community;
  }
  const auto& u = std::get<snmp::TrapUsm>(trap);
  const auto* d = std::get_if<SnmpV3Credentials>(&device);
  return d && d->user == u.user && u.security_level != snmp::SecurityLevel::NoAuthNoPriv;
}

std::optional<TrapBindingMatch> find_trap_binding(const std::map<std::string, profiles::TrapSpec>& bindings,
                                                  std::string_view trap_oid) {
  for (const auto& [name, spec] : bindings) {
    for (const auto& variant : spec.variants) {
      if (variant.trap_oid == trap_oid) return TrapBindingMatch{name, &variant};
    }
  }
  return std::nullopt;
}

Columns collect_declared_varbinds(const profiles::TrapEventSpec& variant,
                                  const std::map<std::string, MetricValue>& varbinds) {
  Columns out;
  for (const auto& [column, oid] : variant.varbinds) {
    if (auto it = varbinds.find(oid); it != varbinds.end()) out.emplace(column, it->second);
  }
  return out;
}

std::optional<std::string> key_expression_text(const std::optional<std::string>& key_expression) {
  if (!key_expression) return std::nullopt;
  const auto trimmed = text::trim_white_space(*key_expression);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

asio::awaitable<void> ingest_trap(TrapIngestContext& context, snmp::ReceivedTrap trap) {
  const auto& stores = context.stores;
  const std::string source = source_ip_text(trap.source.address());
  // The address lookup and the device's row, in one read where the store can.
  const auto found_at = co_await stores.devices->get_at_address(source);
  if (!found_at) {
    CORVANTIS_LOG_DEBUG(kTrapIngestTarget, "trap from an unknown source IP — dropped", field("source", source));
    co_return;
  }
  const auto& device = found_at->device;
  if (!device) {
    CORVANTIS_LOG_DEBUG(kTrapIngestTarget, "trap resolved to a device that no longer exists — dropped",
                        field("device_id", uuid_text(found_at->device_id)));
    co_return;
  }
  if (!device->snmp_credentials) {
    CORVANTIS_LOG_DEBUG(kTrapIngestTarget,
                        "device has no negotiated SNMP credentials yet — cannot validate trap auth, dropped",
                        field("device_id", uuid_text(device->id)));
    co_return;
  }
  if (!trap_auth_matches(trap.auth, device->snmp_credentials->auth)) {
    CORVANTIS_LOG_WARN(kTrapIngestTarget, "trap auth does not match this device's configured SNMP credentials — dropped",
                       field("device_id", uuid_text(device->id)), field("source", source));
    co_return;
  }
  if (!device->profile) {
    CORVANTIS_LOG_DEBUG(kTrapIngestTarget, "device has no matched profile yet — dropped",
                        field("device_id", uuid_text(device->id)));
    co_return;
  }
  const auto profile = stores.profile_set->get(*device->profile);
  if (!profile) {
    CORVANTIS_LOG_DEBUG(kTrapIngestTarget, "device's profile no longer exists — dropped",
                        field("device_id", uuid_text(device->id)), field("profile", *device->profile));
    co_return;
  }
  auto found = find_trap_binding(profile->traps.bindings, trap.trap_oid);
  if (!found) {
    CORVANTIS_LOG_DEBUG(kTrapIngestTarget, "trap_oid not declared by any binding in this device's profile — dropped",
                        field("device_id", uuid_text(device->id)), field("trap_oid", trap.trap_oid));
    co_return;
  }
  Columns declared = collect_declared_varbinds(*found->variant, trap.varbinds);
  std::string key = "0";
  if (const auto expression = key_expression_text(found->variant->key_expression)) {
    const auto facts = dsl::facts_map(device->facts.ip, std::nullopt, std::nullopt);
    const auto varbinds = dsl::metrics_map(declared);
    auto result = dsl::eval_trap_key_expression(*stores.engine, std::string_view(*expression), facts, varbinds);
    if (!result) throw Error(std::move(result.error()));
    if (*result) key = std::move(**result);
  }
  std::string metric = std::string(kTrapPrefix) + found->binding;
  std::string trap_oid = std::move(trap.trap_oid);
  // By value: another packet's write may apply this merge while this one waits for the lock.
  MergeStep merge = [key, declared = std::move(declared), trap_oid](Rows& rows, TimePoint now) {
    upsert_trap_row(rows, key, declared, trap_oid, now);
  };
  co_await write_binding_row(stores, context.device_locks, device->id, std::move(metric), std::move(merge),
                             "trap metric write", "trap alert enqueue");
}

std::optional<SyslogBindingMatch> match_syslog_bindings(const std::map<std::string, profiles::SyslogSpec>& bindings,
                                                        PatternCache& cache, const SyslogMessage& message) {
  std::vector<re2::StringPiece> groups;
  for (const auto& [name, spec] : bindings) {
    for (const auto& variant : spec.variants) {
      if (variant.max_severity && message.severity > *variant.max_severity) continue;
      if (variant.facility && message.facility != *variant.facility) continue;
      auto compiled = cache.find(variant.pattern);
      if (!compiled) {
        auto fresh = dsl::compile_pattern(variant.pattern);
        if (!fresh) {
          CORVANTIS_LOG_WARN(kSyslogIngestTarget,
                             "syslog: pattern failed to compile — should have been caught by profile validation, "
                             "skipping this variant",
                             field("pattern", variant.pattern), field("error", fresh.error()));
          continue;
        }
        compiled = *fresh;
        cache.insert(variant.pattern, compiled);
      }
      const re2::RE2& re = *compiled;
      groups.assign(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1, re2::StringPiece());
      if (!re.Match(message.message, 0, message.message.size(), re2::RE2::UNANCHORED, groups.data(),
                    static_cast<int>(groups.size())))
        continue;
      SyslogBindingMatch match{name, &variant, {}};
      for (const auto& [group, index] : re.NamedCapturingGroups()) {
        const auto& piece = groups[static_cast<std::size_t>(index)];
        if (piece.data() == nullptr) continue;
        match.groups.insert_or_assign(group, MetricValue(std::string(piece.data(), piece.size())));
      }
      return match;
    }
  }
  return std::nullopt;
}

Columns syslog_row_columns(Columns groups, const SyslogMessage& message) {
  groups.insert_or_assign("severity", MetricValue(static_cast<std::int64_t>(message.severity)));
  groups.insert_or_assign("facility", MetricValue(static_cast<std::int64_t>(message.facility)));
  groups.insert_or_assign("hostname", MetricValue(message.hostname));
  return groups;
}

asio::awaitable<void> ingest_syslog(SyslogIngestContext& context, SyslogMessage message) {
  const auto& stores = context.stores;
  const std::string source = source_ip_text(message.source.address());
  // The address lookup and the device's row, in one read where the store can.
  const auto found_at = co_await stores.devices->get_at_address(source);
  if (!found_at) {
    CORVANTIS_LOG_DEBUG(kSyslogIngestTarget, "syslog message from an unknown source IP — dropped", field("source", source));
    co_return;
  }
  const auto& device = found_at->device;
  if (!device) {
    CORVANTIS_LOG_DEBUG(kSyslogIngestTarget, "syslog message resolved to a device that no longer exists — dropped",
                        field("device_id", uuid_text(found_at->device_id)));
    co_return;
  }
  if (!device->profile) {
    CORVANTIS_LOG_DEBUG(kSyslogIngestTarget, "device has no matched profile yet — dropped",
                        field("device_id", uuid_text(device->id)));
    co_return;
  }
  const auto profile = stores.profile_set->get(*device->profile);
  if (!profile) {
    CORVANTIS_LOG_DEBUG(kSyslogIngestTarget, "device's profile no longer exists — dropped",
                        field("device_id", uuid_text(device->id)), field("profile", *device->profile));
    co_return;
  }
  auto found = match_syslog_bindings(profile->syslog.bindings, context.pattern_cache, message);
  if (!found) {
    CORVANTIS_LOG_DEBUG(kSyslogIngestTarget, "syslog message matched no binding in this device's profile — dropped",
                        field("device_id", uuid_text(device->id)));
    co_return;
  }
  Columns columns = syslog_row_columns(std::move(found->groups), message);
  std::string key = "0";
  if (const auto expression = key_expression_text(found->variant->key_expression)) {
    const auto facts = dsl::facts_map(device->facts.ip, std::nullopt, std::nullopt);
    const auto fields = dsl::metrics_map(columns);
    auto result = dsl::eval_syslog_key_expression(*stores.engine, std::string_view(*expression), facts, fields);
    if (!result) throw Error(std::move(result.error()));
    if (*result) key = std::move(**result);
  }
  std::string metric = std::string(kSyslogPrefix) + found->binding;
  MergeStep merge = [key, columns = std::move(columns)](Rows& rows, TimePoint now) {
    upsert_syslog_row(rows, key, columns, now);
  };
  co_await write_binding_row(stores, context.device_locks, device->id, std::move(metric), std::move(merge),
                             "syslog metric write", "syslog alert enqueue");
}

}  // namespace corvantis::ingest
