// The JSON payloads of the eleven job kinds. Writers give a document value whose objects keep
// their keys in ascending byte order (so stored text is stable); readers take members in any
// order, pass over keys they do not know, also accept the positional array form, and fail with
// the typed reader's exact texts ("missing field `ip`", ...). SNMPv3 passphrases handed on
// through the queue are sealed with the secret box in the stored payload, as they are at rest.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/uuid/uuid.hpp>

#include "alerts/alert.hpp"
#include "core/secret.hpp"
#include "core/types.hpp"
#include "json/core_forms.hpp"
#include "json/typed.hpp"
#include "json/value.hpp"

namespace corvantis::queue {

using Uuid = boost::uuids::uuid;

enum class OperatorAction : std::uint8_t { Test, PollNow, Rediscover, Backup };
using NotificationTrigger = alerts::NotificationTrigger;

struct DeviceFacts {
  std::string ip;
  friend bool operator==(const DeviceFacts&, const DeviceFacts&) = default;
};

struct DiscoveryPayload {
  std::string ip;
  friend bool operator==(const DiscoveryPayload&, const DiscoveryPayload&) = default;
};
struct SnmpPollPayload {
  std::string ip;
  bool recurring = false;
  friend bool operator==(const SnmpPollPayload&, const SnmpPollPayload&) = default;
};
struct DedupPayload {
  std::string ip;
  DeviceFacts facts;
  // Enrichment outcomes by OID name, each {"Ok": value} or {"Err": text}; kept as JSON values.
  std::optional<std::map<std::string, json::Value>> extra;
  // In clear in memory; the stored payload holds the SNMPv3 passphrases and the community sealed.
  std::optional<SnmpCredentials> snmp_credentials;
  friend bool operator==(const DedupPayload&, const DedupPayload&) = default;
};
struct ProfileApplyPayload {
  Uuid device_id{};
  std::string profile_name;
  std::string profile_version;
  friend bool operator==(const ProfileApplyPayload&, const ProfileApplyPayload&) = default;
};
struct MetricPollPayload {
  Uuid device_id{};
  std::uint64_t generation = 0;
  friend bool operator==(const MetricPollPayload&, const MetricPollPayload&) = default;
};
struct ServiceCheckPollPayload {
  Uuid device_id{};
  std::uint64_t generation = 0;
  friend bool operator==(const ServiceCheckPollPayload&, const ServiceCheckPollPayload&) = default;
};
struct AlertEvalPayload {
  Uuid device_id{};
  friend bool operator==(const AlertEvalPayload&, const AlertEvalPayload&) = default;
};
struct ReachabilityPollPayload {
  Uuid device_id{};
  friend bool operator==(const ReachabilityPollPayload&, const ReachabilityPollPayload&) = default;
};
struct TopologyRecomputePayload {
  Uuid device_id{};
  friend bool operator==(const TopologyRecomputePayload&, const TopologyRecomputePayload&) = default;
};
struct NotificationDispatchPayload {
  Uuid channel_id{};
  Uuid alert_id{};
  // The alert as it stood when the notification was decided.
  alerts::Alert alert;
  NotificationTrigger trigger = NotificationTrigger::Activated;
  friend bool operator==(const NotificationDispatchPayload&, const NotificationDispatchPayload&) = default;
};
struct OperatorActionPayload {
  Uuid device_id{};
  OperatorAction action = OperatorAction::Test;
  std::string username;
  friend bool operator==(const OperatorActionPayload&, const OperatorActionPayload&) = default;
};

// Payload types whose stored form holds sealed secrets: reading and writing them needs the key.
template <class T>
inline constexpr bool carries_snmp_secrets = std::is_same_v<T, DedupPayload>;

// The stored payload: the SNMPv3 passphrases and the community of the payload's credentials
// sealed under a fresh nonce each, in the stored form of json/sealed_credentials.hpp; other
// fields (the user name included) stay as they are. Throws corvantis::Error when a secret is
// present and no key is configured, so a secret is never stored in clear.
json::Value sealed_payload(const DedupPayload& payload, const secret::Cipher* cipher);
// Opens what sealed_payload sealed (`value` is the stored payload `payload` was read from); a
// secret that cannot be opened (no key, another key, altered text) fails the read with the
// reason instead of yielding a wrong credential. A community stored in clear by an earlier
// version reads as it stands, given a key (without one no community is read).
std::expected<DedupPayload, std::string> open_secrets(DedupPayload payload, const json::Value& value,
                                                      const secret::Cipher* cipher);

// Reads a payload; the error is the reader's message, which becomes the job's `last_error`.
// `cipher` opens sealed passphrases and is not looked at for kinds that carry none.
template <class T>
std::expected<T, std::string> read_payload(const json::Value& value, const secret::Cipher* cipher) {
  auto r = json::from_value<T>(value);
  if (!r) return std::unexpected(std::move(r.error().message));
  if constexpr (carries_snmp_secrets<T>) return open_secrets(std::move(*r), value, cipher);
  else return std::move(*r);
}
template <class T>
  requires(!carries_snmp_secrets<T>)
std::expected<T, std::string> read_payload(const json::Value& value) {
  return read_payload<T>(value, nullptr);
}

// The payload as the document value handed to QueueProducer::enqueue.
template <class T>
json::Value write_payload(const T& payload, const secret::Cipher* cipher) {
  if constexpr (carries_snmp_secrets<T>) return sealed_payload(payload, cipher);
  else return json::to_value(payload);
}
template <class T>
  requires(!carries_snmp_secrets<T>)
json::Value write_payload(const T& payload) {
  return write_payload(payload, nullptr);
}

// True only when the value is an object whose `manual` member is the literal true.
bool is_manual(const json::Value& payload) noexcept;

// Dedupe keys of the producers that attach one.
std::string profile_apply_dedupe_key(const ProfileApplyPayload& p);
std::string notification_dedupe_key(const NotificationDispatchPayload& p);
std::string device_dedupe_key(const Uuid& device_id);

}  // namespace corvantis::queue

namespace corvantis::json {

template <>
struct Words<queue::OperatorAction> {
  static constexpr std::array<std::string_view, 4> words = {"test", "poll_now", "rediscover", "backup"};
};

template <>
struct Binding<queue::DeviceFacts> {
  static constexpr std::string_view name = "DeviceFacts";
  static constexpr auto fields = std::tuple{required("ip", &queue::DeviceFacts::ip)};
};
template <>
struct Binding<queue::DiscoveryPayload> {
  static constexpr std::string_view name = "DiscoveryPayload";
  static constexpr auto fields = std::tuple{required("ip", &queue::DiscoveryPayload::ip)};
};
template <>
struct Binding<queue::SnmpPollPayload> {
  static constexpr std::string_view name = "SnmpPollPayload";
  static constexpr auto fields =
      std::tuple{required("ip", &queue::SnmpPollPayload::ip), required("recurring", &queue::SnmpPollPayload::recurring)};
};
template <>
struct Binding<queue::DedupPayload> {
  static constexpr std::string_view name = "DedupPayload";
  static constexpr auto fields = std::tuple{
      required("ip", &queue::DedupPayload::ip),
      required("facts", &queue::DedupPayload::facts),
      optional("extra", &queue::DedupPayload::extra),
      optional("snmp_credentials", &queue::DedupPayload::snmp_credentials),
  };
};
template <>
struct Binding<queue::ProfileApplyPayload> {
  static constexpr std::string_view name = "ProfileApplyPayload";
  static constexpr auto fields = std::tuple{
      required("device_id", &queue::ProfileApplyPayload::device_id),
      required("profile_name", &queue::ProfileApplyPayload::profile_name),
      required("profile_version", &queue::ProfileApplyPayload::profile_version),
  };
};
template <>
struct Binding<queue::MetricPollPayload> {
  static constexpr std::string_view name = "MetricPollPayload";
  static constexpr auto fields = std::tuple{required("device_id", &queue::MetricPollPayload::device_id),
                                            required("generation", &queue::MetricPollPayload::generation)};
};
template <>
struct Binding<queue::ServiceCheckPollPayload> {
  static constexpr std::string_view name = "ServiceCheckPollPayload";
  static constexpr auto fields = std::tuple{required("device_id", &queue::ServiceCheckPollPayload::device_id),
                                            required("generation", &queue::ServiceCheckPollPayload::generation)};
};
template <>
struct Binding<queue::AlertEvalPayload> {
  static constexpr std::string_view name = "AlertEvalPayload";
  static constexpr auto fields = std::tuple{required("device_id", &queue::AlertEvalPayload::device_id)};
};
template <>
struct Binding<queue::ReachabilityPollPayload> {
  static constexpr std::string_view name = "ReachabilityPollPayload";
  static constexpr auto fields = std::tuple{required("device_id", &queue::ReachabilityPollPayload::device_id)};
};
template <>
struct Binding<queue::TopologyRecomputePayload> {
  static constexpr std::string_view name = "TopologyRecomputePayload";
  static constexpr auto fields = std::tuple{required("device_id", &queue::TopologyRecomputePayload::device_id)};
};
template <>
struct Binding<queue::NotificationDispatchPayload> {
  static constexpr std::string_view name = "NotificationDispatchPayload";
  static constexpr auto fields = std::tuple{
      required("channel_id", &queue::NotificationDispatchPayload::channel_id),
      required("alert_id", &queue::NotificationDispatchPayload::alert_id),
      required("alert", &queue::NotificationDispatchPayload::alert),
      required("trigger", &queue::NotificationDispatchPayload::trigger),
  };
};
template <>
struct Binding<queue::OperatorActionPayload> {
  static constexpr std::string_view name = "OperatorActionPayload";
  static constexpr auto fields = std::tuple{
      required("device_id", &queue::OperatorActionPayload::device_id),
      required("action", &queue::OperatorActionPayload::action),
      required("username", &queue::OperatorActionPayload::username),
  };
};

}  // namespace corvantis::json
