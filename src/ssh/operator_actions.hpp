// Operator actions: the `operator_action` job handler, which runs one action against one
// device (test, poll now, rediscover, configuration backup), stores its result on the job and
// writes one audit entry saying what was done, to which device, by whom and how it ended.
//
// The handler context is built once at start-up and shared by the operator action worker
// pool (one worker, so actions run one at a time). Everything in it is a shared handle safe
// for concurrent use; the context itself is never changed after start-up. The device and
// profile reads and the three actions other than the backup reach their subsystems through
// the functions of the context, so this module depends on none of them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "config_store/settings_store.hpp"
#include "core/secret.hpp"
#include "core/types.hpp"
#include "journal/store.hpp"
#include "ping/pinger.hpp"
#include "profiles/document.hpp"
#include "json/value.hpp"
#include "queue/payloads.hpp"
#include "queue/store.hpp"
#include "ssh/executor.hpp"

namespace corvantis::operator_actions {

using Uuid = boost::uuids::uuid;
template <class T>
using awaitable = queue::awaitable<T>;

inline constexpr std::string_view kTarget = "corvantis_agent::operator_actions";
inline constexpr std::string_view kAuditFailed = "operator action audit failed";
inline constexpr std::string_view kAuditPath = "/api/devices/:id/actions/:action";

// The failure of an action or of the handler: its whole text is one reason code.
struct ActionFailure {
  std::string code;
};

// What the actions read of a device.
struct DeviceSshCredentials {
  std::string username;
  SshAuth auth;
  std::uint16_t port = 22;
  std::optional<std::string> known_host_key;
};
struct ActionDevice {
  Uuid id{};
  std::string ip;
  bool enabled = true;
  std::optional<std::string> profile;
  std::optional<DeviceSshCredentials> ssh_credentials;
};

// One metric of a profile's poll section, as far as the actions look at it.
struct ProfileMetric {
  enum class Kind : std::uint8_t { Oid, Snmp, SshCommand };
  std::string name;
  Kind kind = Kind::Oid;
  bool enabled = true;
  std::string command;  // SSH-command metrics only
};
// One service check of a profile, as the test action runs it: the profile's own record, so the
// action checks exactly what the device's service-check chain checks.
using ProfileServiceCheck = profiles::ServiceCheckSpec;
// A copy of one profile of the active set: its poll metrics in ascending name order and its
// service checks in their order.
struct ActionProfile {
  std::string name;
  std::vector<ProfileMetric> metrics;
  std::vector<ProfileServiceCheck> service_checks;
};

struct Context {
  // The device by id, none when there is no such device; a store failure is thrown.
  std::function<awaitable<std::optional<ActionDevice>>(Uuid)> get_device;
  // The first profile of the active set with exactly that name, copied; none when absent.
  std::function<std::optional<ActionProfile>(std::string_view)> find_profile;
  config_store::SettingsStoreHandle settings;
  std::shared_ptr<queue::QueueConsumer> queue;
  journal::JournalStoreHandle journal;
  std::shared_ptr<ssh::SshCommandExecutor> executor;
  // The secret box's key; none when the process has no usable CORVANTIS_SECRET_KEY.
  secret::CipherHandle cipher;
  std::shared_ptr<ping::Pinger> pinger;
  // Runs one enabled service check of the test action against its accepted target (with the
  // check's limit, 2000 ms when it has none), answering whether it succeeded. The running
  // process binds the shared service checker here; left empty, a profile's checks cannot run
  // and the test reports no services.
  std::function<awaitable<bool>(const ProfileServiceCheck&, std::string target)> service_check;
  // The actions that run other subsystems' job bodies on a copy of the job: each answers the
  // result object or throws ActionFailure. One left empty fails its action with
  // "action_unavailable" (the subsystem is not part of this process).
  std::function<awaitable<json::Value>(const queue::Job&, const ActionDevice&)> poll_now;
  std::function<awaitable<json::Value>(const queue::Job&, const ActionDevice&)> rediscover;
};

// "Test", "PollNow", "Rediscover", "Backup".
std::string_view title_word(queue::OperatorAction action) noexcept;
// "test", "poll_now", "rediscover", "backup".
std::string_view json_word(queue::OperatorAction action) noexcept;

// The backup command of a profile: the first enabled SSH-command metric, by name, whose
// command is exactly "show running-config" or "show configuration".
std::optional<std::string> backup_command(const ActionProfile& profile);

// Runs the action to its end: the result object, or the reason code.
awaitable<std::expected<json::Value, ActionFailure>> execute_operator_action(const Context& context,
                                                                            const queue::Job& job,
                                                                            const queue::OperatorActionPayload& payload);

// Writes the audit entry of one finished action; never fails (a failed append is logged).
awaitable<void> record_operator_action_audit(const Context& context, const queue::OperatorActionPayload& payload,
                                             std::int64_t job_id, std::string_view status,
                                             std::optional<std::string> reason);

// The `operator_action` job handler: a failure is thrown as corvantis::Error whose message is
// the reason code, which the worker stores as the job's error.
awaitable<void> run_operator_action_job(Context& context, queue::Job job);

}  // namespace corvantis::operator_actions
