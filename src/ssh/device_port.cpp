/*
 * Turns device records and profiles into the smaller types that the operator actions and the
 * backup schedule read. The converters copy field by field; the factories wrap a store or set
 * handle in a callable that looks the data up on each call, so no earlier answer is reused. A
 * missing device or profile comes back as an empty optional.
 */
#include "ssh/device_port.hpp"

namespace corvantis::operator_actions {

ActionDevice action_device(const devices::Device& device) {
  ActionDevice out;
  out.id = device.id;
  out.ip = device.facts.ip;
  out.enabled = device.enabled;
  out.profile = device.profile;
  if (device.ssh_credentials) {
    const auto& c = *device.ssh_credentials;
    out.ssh_credentials = DeviceSshCredentials{c.username, c.auth, c.port, c.known_host_key};
  }
  return out;
}

std::function<awaitable<std::optional<ActionDevice>>(Uuid)> device_reader(devices::DeviceStoreHandle store) {
  // The coroutine reads `store` from the closure, not from its own frame, so the function object
  // must stay alive until the awaitable has finished.
  return [store](Uuid id) -> awaitable<std::optional<ActionDevice>> {
    auto device = co_await store->get(id);
    if (!device) co_return std::nullopt;
    co_return action_device(*device);
  };
}

config_backup_schedule::DeviceLister backup_candidates(devices::DeviceStoreHandle store) {
  return [store]() -> awaitable<std::vector<config_backup_schedule::BackupCandidate>> {
    auto all = co_await store->list_all();
    std::vector<config_backup_schedule::BackupCandidate> out;
    out.reserve(all.size());
    for (const auto& d : all) {
      // Filled by position, with three flags in a row, so swapping two would still compile. An
      // enabled device with a profile but no credentials gives {id, true, true, false}.
      out.push_back({d.id, d.enabled, d.profile.has_value(), d.ssh_credentials.has_value()});
    }
    co_return out;
  };
}

ActionProfile action_profile(const profiles::ProfileFile& profile) {
  ActionProfile out;
  out.name = profile.profile.name;
  for (const auto& [name, spec] : profile.metrics.poll) {
    ProfileMetric m;
    m.name = name;
    // A spec of neither type, such as a bare OID string, keeps the defaults of `ProfileMetric`.
    if (const auto* command = std::get_if<profiles::MetricSpecSshCommand>(&spec)) {
      m.kind = ProfileMetric::Kind::SshCommand;
      m.enabled = command->enabled;
      m.command = command->command;
    } else if (const auto* detailed = std::get_if<profiles::MetricSpecDetailed>(&spec)) {
      m.kind = ProfileMetric::Kind::Snmp;
      m.enabled = detailed->enabled;
    }
    out.metrics.push_back(std::move(m));
  }
  out.service_checks = profile.service_checks.checks;
  return out;
}

std::function<std::optional<ActionProfile>(std::string_view)> profile_finder(profiles::ProfileSetHandle set) {
  return [set](std::string_view name) -> std::optional<ActionProfile> {
    auto profile = set->get(name);
    if (!profile) return std::nullopt;
    return action_profile(*profile);
  };
}

}  // namespace corvantis::operator_actions
