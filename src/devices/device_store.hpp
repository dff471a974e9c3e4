// The device store: the only owner of the device inventory (table `devices`) and of the
// per-device metric enable overrides (`device_metric_settings`). One object per process over
// the database routed for the `devices` domain, shared through a std::shared_ptr by every task
// and handler; safe to call from any number of tasks at once. It keeps no cache: every
// operation is a statement or a short transaction, so a change is visible to the next read.
//
// Unknown device ids are absent results, `NotFound` or silent no-ops, never errors. Every
// failure throws corvantis::Error with the database's or the secret box's message; the store
// neither logs nor retries. Secrets are sealed with the secret box before they reach the table
// and opened when a row is read (the stored SNMP form is json/sealed_credentials.hpp's); a
// stored credential that cannot be read or opened reads as absent, never as an error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/secret.hpp"
#include "db/sql.hpp"
#include "devices/device.hpp"
#include "devices/metric_store.hpp"
#include "entities/devices.hpp"
#include "json/value.hpp"

namespace corvantis::devices {

enum class DeviceSortField : std::uint8_t { Ip = 0, Profile = 1, DiscoveredAt = 2 };

struct DeviceListQuery {
  std::optional<std::string> search;   // trimmed; blank adds no condition
  std::optional<std::string> profile;  // exact; empty adds no condition
  std::int64_t limit = 25;
  std::int64_t offset = 0;
  bool descending = false;
  DeviceSortField sort = DeviceSortField::Ip;
};

struct DevicePage {
  std::vector<Device> devices;
  std::uint64_t total = 0;
};

struct ApplyProfileOutcome {
  enum class Kind : std::uint8_t { Unchanged = 0, Changed = 1, NotFound = 2 };
  Kind kind = Kind::NotFound;
  std::int64_t generation = 0;  // the current (Unchanged) or new (Changed) generation
  friend bool operator==(const ApplyProfileOutcome&, const ApplyProfileOutcome&) = default;
};

struct Registration {
  Uuid device_id{};
  bool created = false;
  friend bool operator==(const Registration&, const Registration&) = default;
};

// A device to create with what it starts with: its credentials and its profile.
struct NewDeviceRow {
  std::string ip;
  std::optional<SnmpCredentials> snmp_credentials;
  struct Profile {
    std::string name;
    std::string version;
  };
  std::optional<Profile> profile;
};

// What `create` did: the registration, and the outcome of storing the profile when the row
// was created with one.
struct Creation {
  Registration registration;
  std::optional<ApplyProfileOutcome> applied;
};

struct RemovedDevice {
  Uuid device_id{};
  std::string ip;
  friend bool operator==(const RemovedDevice&, const RemovedDevice&) = default;
};

// Metric name to enabled flag, byte order of names.
using MetricSettings = std::map<std::string, bool>;

// A device found by its address: its id, and the device itself unless it went between the
// address lookup and the read of its row.
struct DeviceAtAddress {
  Uuid device_id{};
  std::optional<Device> device;
};

// A device with its poll generation as one read saw them.
struct PolledDevice {
  std::int64_t poll_generation = 0;
  Device device;
};

// What a metric poll reads of its device: the device, its poll generation and its metric
// enable overrides, as one read saw them.
struct DeviceForPoll {
  std::int64_t poll_generation = 0;
  Device device;
  MetricSettings metric_settings;
};

// A device with its current metric rows (MetricStore::current), as one read saw them.
struct DeviceAndMetrics {
  Device device;
  std::vector<MetricView> metrics;
};

class DeviceStore {
 public:
  virtual ~DeviceStore() = default;

  // Get-or-create by address text (exact): (id, true) when this call inserted the row.
  virtual awaitable<Registration> register_ip(std::string ip) = 0;
  // register_ip, and on a creation the row's credentials and profile as `row` says, all of it
  // or none: the credentials are sealed before any statement (without the key they fail with
  // secret::SecretBoxError KeyRequired and nothing is stored, whether the address is
  // registered or not), and a store that can write the row whole in one statement does. When
  // the address is registered already, nothing of `row` is stored. The default registers,
  // then stores the credentials and applies the profile.
  virtual awaitable<Creation> create(NewDeviceRow row);
  // Tries the key on every sealed secret of the devices' credentials (sealed communities,
  // SNMPv3 pass phrases, SSH secrets). Without a key, or by default: nothing tried.
  virtual awaitable<secret::KeyCheck> check_key();
  // Seals in place every community stored in clear (by a version that kept communities so)
  // and answers how many devices changed; a row already sealed is left as it is, so a second
  // call changes nothing. Without a key nothing can be sealed: 0. Nor with a key that leaves
  // one of the secrets already sealed unopened (check_key): that key is not theirs, and
  // communities sealed with it would be lost once the right one is back: 0, nothing changed.
  // On SQLite the clear texts replaced leave nothing behind in the file or its log. Called
  // once at start-up, before anything reads the devices' credentials. The default keeps none
  // in clear: 0.
  virtual awaitable<std::uint64_t> seal_clear_communities();
  // Records the profile; the generation advances when name or version differ (a stored
  // null version always differs).
  virtual awaitable<ApplyProfileOutcome> apply_profile(Uuid id, std::string profile, std::string version) = 0;
  virtual awaitable<std::optional<std::int64_t>> poll_generation(Uuid id) = 0;
  // Needs the key for every credential, the community of SNMPv1/v2c included (it is the
  // devices' password), and throws KeyRequired without one.
  virtual awaitable<void> set_snmp_credentials(Uuid id, SnmpCredentials credentials) = 0;
  // Needs the key; replaces (or clears) the pinned host key with `known_host_key`.
  virtual awaitable<void> set_ssh_credentials(Uuid id, SshCredentials credentials) = 0;
  // Pins only where none is pinned.
  virtual awaitable<void> pin_ssh_host_key(Uuid id, std::string fingerprint) = 0;
  virtual awaitable<void> record_reachability(Uuid id, bool ping_ok, bool snmp_ok, double loss_pct) = 0;
  // record_reachability, with `also` run after its write in the same unit of work when the
  // store writes to the database `also_on`: one wait for the database's writer instead of two,
  // and both or neither. False when `also` did not run: the caller runs it on its own. The
  // default records alone.
  virtual awaitable<bool> record_reachability_with(Uuid id, bool ping_ok, bool snmp_ok, double loss_pct,
                                                   const db::Database& also_on, db::Work also);
  // record_reachability and the writes `also` sent as one statement (db::run_joined) when the
  // store writes to the database `also_on` and its backend joins writes: the count of rows each
  // of `also` affected. None when it cannot: then nothing was written. The default cannot.
  virtual awaitable<std::optional<std::vector<std::uint64_t>>> record_reachability_joined(
      Uuid id, bool ping_ok, bool snmp_ok, double loss_pct, const db::Database& also_on,
      std::vector<db::Statement> also);
  // Removes every enabled device failing pings since the cutoff or earlier, with its metrics,
  // alerts and topology.
  virtual awaitable<std::vector<RemovedDevice>> delete_dead_devices(TimePoint cutoff) = 0;
  virtual awaitable<void> set_enabled(Uuid id, bool enabled) = 0;
  virtual awaitable<void> set_enabled_all(bool enabled) = 0;
  // The number of rows updated; an empty list sends nothing.
  virtual awaitable<std::uint64_t> set_enabled_many(std::vector<Uuid> ids, bool enabled) = 0;
  virtual awaitable<MetricSettings> metric_settings(Uuid id) = 0;
  // Devices without overrides are absent; an empty list sends nothing.
  virtual awaitable<std::map<Uuid, MetricSettings>> metric_settings_many(std::vector<Uuid> ids) = 0;
  virtual awaitable<void> set_metric_enabled(Uuid id, std::string name, bool enabled) = 0;
  virtual awaitable<void> clear_metric_setting(Uuid id, std::string name) = 0;
  virtual awaitable<void> delete_metric_settings(Uuid id, std::vector<std::string> names) = 0;
  virtual awaitable<void> delete_metric_settings_many(std::vector<Uuid> ids, std::vector<std::string> names) = 0;
  // Deletes the device's overrides of every name not listed (all for an empty list).
  virtual awaitable<void> prune_metric_settings(Uuid id, std::vector<std::string> keep) = 0;
  // Deletes the row (overrides by cascade), then the device's metrics, alerts and topology;
  // an unknown id still runs the clean-ups.
  virtual awaitable<void> remove(Uuid id) = 0;
  virtual awaitable<std::optional<Device>> get(Uuid id) = 0;
  virtual awaitable<std::optional<Uuid>> get_by_ip(std::string ip) = 0;
  // get_by_ip, then get with the id found. A store that can read both at once does (a busy
  // receive path resolves every datagram's sender this way).
  virtual awaitable<std::optional<DeviceAtAddress>> get_at_address(std::string ip);
  // poll_generation, then get: none when either finds no device. A store that can read both
  // at once does (every metric poll checks its chain's generation, then polls the device).
  virtual awaitable<std::optional<PolledDevice>> get_with_generation(Uuid id);
  // get_with_generation, then metric_settings: none when the device is missing. A store that
  // can read them at once does (every metric poll needs all three).
  virtual awaitable<std::optional<DeviceForPoll>> get_for_poll(Uuid id);
  // get, then `metrics->current`: none when the device is missing. A store whose database also
  // holds `metrics`' rows reads both at once (every alert evaluation needs both).
  virtual awaitable<std::optional<DeviceAndMetrics>> get_with_metrics(Uuid id, MetricStoreHandle metrics);
  virtual awaitable<std::vector<Device>> list_all() = 0;
  virtual awaitable<DevicePage> list(DeviceListQuery query) = 0;
  virtual awaitable<std::vector<Uuid>> device_ids_with_profile(std::string profile) = 0;
  // Every device's address and nothing else, in the database's order: what a profile reload
  // re-checks, without reading and opening every device's credentials.
  virtual awaitable<std::vector<std::string>> list_addresses() = 0;
};

using DeviceStoreHandle = std::shared_ptr<DeviceStore>;

// What deleting a device asks of the alert store (delete the device's alerts with their
// comments, attachments and operator state) and of the topology store (delete the device's
// topology rows). Kept as plain callables so this module depends on neither store.
using DeviceCleanup = std::function<awaitable<void>(Uuid)>;

// A `devices` row as a Device; never fails: unusable credentials read as absent.
Device device_from_row(const entities::devices::Record& row, const secret::Cipher* cipher);

class SqlDeviceStore final : public DeviceStore {
 public:
  SqlDeviceStore(db::Database db, MetricStoreHandle metrics, DeviceCleanup delete_device_alerts)
      : db_(std::move(db)), metrics_(std::move(metrics)), delete_device_alerts_(std::move(delete_device_alerts)) {}

  // Builder steps, applied before the store is shared.
  SqlDeviceStore&& with_secret_key(secret::CipherHandle cipher) && {
    cipher_ = std::move(cipher);
    return std::move(*this);
  }
  SqlDeviceStore&& with_topology_store(DeviceCleanup delete_device_topology) && {
    delete_device_topology_ = std::move(delete_device_topology);
    return std::move(*this);
  }

  awaitable<Registration> register_ip(std::string ip) override;
  // One statement inserts the row with its sealed credentials and its profile.
  awaitable<Creation> create(NewDeviceRow row) override;
  awaitable<secret::KeyCheck> check_key() override;
  // One transaction over every row holding a credential.
  awaitable<std::uint64_t> seal_clear_communities() override;
  awaitable<ApplyProfileOutcome> apply_profile(Uuid id, std::string profile, std::string version) override;
  awaitable<std::optional<std::int64_t>> poll_generation(Uuid id) override;
  awaitable<void> set_snmp_credentials(Uuid id, SnmpCredentials credentials) override;
  awaitable<void> set_ssh_credentials(Uuid id, SshCredentials credentials) override;
  awaitable<void> pin_ssh_host_key(Uuid id, std::string fingerprint) override;
  awaitable<void> record_reachability(Uuid id, bool ping_ok, bool snmp_ok, double loss_pct) override;
  awaitable<bool> record_reachability_with(Uuid id, bool ping_ok, bool snmp_ok, double loss_pct,
                                           const db::Database& also_on, db::Work also) override;
  awaitable<std::optional<std::vector<std::uint64_t>>> record_reachability_joined(
      Uuid id, bool ping_ok, bool snmp_ok, double loss_pct, const db::Database& also_on,
      std::vector<db::Statement> also) override;
  awaitable<std::vector<RemovedDevice>> delete_dead_devices(TimePoint cutoff) override;
  awaitable<void> set_enabled(Uuid id, bool enabled) override;
  awaitable<void> set_enabled_all(bool enabled) override;
  awaitable<std::uint64_t> set_enabled_many(std::vector<Uuid> ids, bool enabled) override;
  awaitable<MetricSettings> metric_settings(Uuid id) override;
  awaitable<std::map<Uuid, MetricSettings>> metric_settings_many(std::vector<Uuid> ids) override;
  awaitable<void> set_metric_enabled(Uuid id, std::string name, bool enabled) override;
  awaitable<void> clear_metric_setting(Uuid id, std::string name) override;
  awaitable<void> delete_metric_settings(Uuid id, std::vector<std::string> names) override;
  awaitable<void> delete_metric_settings_many(std::vector<Uuid> ids, std::vector<std::string> names) override;
  awaitable<void> prune_metric_settings(Uuid id, std::vector<std::string> keep) override;
  awaitable<void> remove(Uuid id) override;
  awaitable<std::optional<Device>> get(Uuid id) override;
  awaitable<std::optional<Uuid>> get_by_ip(std::string ip) override;
  // One statement: the device's row found by its address.
  awaitable<std::optional<DeviceAtAddress>> get_at_address(std::string ip) override;
  // One statement: the row with its generation.
  awaitable<std::optional<PolledDevice>> get_with_generation(Uuid id) override;
  // One statement: the row with its generation and its overrides.
  awaitable<std::optional<DeviceForPoll>> get_for_poll(Uuid id) override;
  // One statement when `metrics` is an SQL metric store on this store's pool.
  awaitable<std::optional<DeviceAndMetrics>> get_with_metrics(Uuid id, MetricStoreHandle metrics) override;
  awaitable<std::vector<Device>> list_all() override;
  awaitable<DevicePage> list(DeviceListQuery query) override;
  awaitable<std::vector<Uuid>> device_ids_with_profile(std::string profile) override;
  awaitable<std::vector<std::string>> list_addresses() override;

 private:
  awaitable<void> clean_up_after(Uuid id);
  // Inserts the row of a new address or finds the one that has it; `sealed_auth` and
  // `profile` are stored only by the insert.
  awaitable<Creation> insert_or_find(std::string ip, std::optional<json::Value> sealed_auth, std::uint16_t snmp_port,
                                     std::optional<NewDeviceRow::Profile> profile);

  db::Database db_;
  MetricStoreHandle metrics_;
  DeviceCleanup delete_device_alerts_;
  secret::CipherHandle cipher_;
  DeviceCleanup delete_device_topology_;
};

}  // namespace corvantis::devices
