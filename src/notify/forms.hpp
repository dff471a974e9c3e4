// The JSON forms of the notification configuration: the request bodies of channel, rule and
// maintenance-window writes, and the records as answers (fields in declared order) and as
// JSON values (keys sorted, for the journal's before/after details). Descriptions only; the
// reading and writing rules are the JSON module's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config_store/maintenance_windows.hpp"
#include "config_store/notification_channels.hpp"
#include "config_store/notification_rules.hpp"
#include "json/typed.hpp"

namespace corvantis::notify {

using config_store::Uuid;

// What a client may send for a channel. Unlike the NotificationChannel record it has no user_id
// and no created_at, so neither can be set through this body.
struct NotificationChannelBody {
  std::optional<Uuid> id;
  // Email is only a starting value; the binding below marks kind as required, so it is not meant
  // as a fallback for a body that leaves the kind out.
  config_store::NotificationChannelKind kind = config_store::NotificationChannelKind::Email;
  std::string target;
  // The notifier uses a channel's secret just for webhooks, to sign the request body; without one
  // the webhook goes out unsigned. Email and Telegram deliveries do not read it.
  std::optional<std::string> secret;
  bool enabled = false;
};

// Carries the same seventeen keys as the NotificationRule record, in the same order. A field added
// to one usually has to be added to the other, and to both bindings below, or it will be missing
// from one direction of the JSON.
struct NotificationRuleBody {
  std::optional<Uuid> id;
  std::string name;
  bool enabled = false;
  alerts::AlertLevel min_level = alerts::AlertLevel::Info;
  std::vector<config_store::SubnetTarget> subnets;
  std::vector<std::string> profiles;
  std::vector<Uuid> device_ids;
  // Two separate optionals: the type itself can hold one end of the daily period without the
  // other, so code that uses them has to look at each.
  std::optional<TimeOfDay> active_from;
  std::optional<TimeOfDay> active_to;
  std::vector<std::string> days_of_week;
  bool notify_on_activate = false;
  bool notify_on_clear = false;
  std::vector<config_store::RecipientRef> recipients;
  // Both repeat times are whole seconds and start at 0, as does max_repeats; the binding marks the
  // three as defaulted.
  std::uint64_t repeat_after_seconds = 0;
  std::uint64_t repeat_interval_seconds = 0;
  std::uint32_t max_repeats = 0;
  std::vector<config_store::EscalationLevel> escalation_levels;
};

// The request form of a maintenance window. Its target lists (subnets, profiles, device_ids) have
// the same types as those of a rule and start empty.
struct MaintenanceWindowBody {
  std::optional<Uuid> id;
  std::string name;
  bool enabled = false;
  // Both instants start at the clock's epoch, which is a real point in time and not a marker for
  // "absent"; that is why the binding requires both keys.
  std::chrono::system_clock::time_point starts_at{};
  std::chrono::system_clock::time_point ends_at{};
  std::vector<config_store::SubnetTarget> subnets;
  std::vector<std::string> profiles;
  std::vector<Uuid> device_ids;
};

}  // namespace corvantis::notify

namespace corvantis::json {

template <>
struct Words<config_store::NotificationChannelKind> {
  // The words stand in the order email, telegram, webhook, the same order in which the notifier's
  // switch handles the kinds. The size is written out, so a fourth word does not compile until the
  // 3 is raised too.
  static constexpr std::array<std::string_view, 3> words = {"email", "telegram", "webhook"};
};

// Ties each JSON key to a member pointer. A member that is added to the struct but not to this
// tuple compiles and stays unknown to the JSON side.
template <>
struct Binding<notify::NotificationChannelBody> {
  using T = notify::NotificationChannelBody;
  static constexpr std::string_view name = "NotificationChannelBody";
  // The two defaulted keys are the two std::optional members, whose initial value is "absent"; the
  // other three have no meaningful initial value and are required.
  static constexpr auto fields = std::tuple{
      defaulted("id", &T::id), required("kind", &T::kind), required("target", &T::target),
      defaulted("secret", &T::secret), required("enabled", &T::enabled),
  };
};

template <>
struct Binding<notify::NotificationRuleBody> {
  using T = notify::NotificationRuleBody;
  static constexpr std::string_view name = "NotificationRuleBody";
  // The defaulted keys are those whose initial value means something by itself: no id, empty
  // lists, no daily period, zero repeats. The flags and min_level are required, so their false and
  // Info initializers do not stand in for a choice by the client.
  static constexpr auto fields = std::tuple{
      defaulted("id", &T::id),
      required("name", &T::name),
      required("enabled", &T::enabled),
      required("min_level", &T::min_level),
      defaulted("subnets", &T::subnets),
      defaulted("profiles", &T::profiles),
      defaulted("device_ids", &T::device_ids),
      defaulted("active_from", &T::active_from),
      defaulted("active_to", &T::active_to),
      defaulted("days_of_week", &T::days_of_week),
      required("notify_on_activate", &T::notify_on_activate),
      required("notify_on_clear", &T::notify_on_clear),
      defaulted("recipients", &T::recipients),
      defaulted("repeat_after_seconds", &T::repeat_after_seconds),
      defaulted("repeat_interval_seconds", &T::repeat_interval_seconds),
      defaulted("max_repeats", &T::max_repeats),
      defaulted("escalation_levels", &T::escalation_levels),
  };
};

template <>
struct Binding<notify::MaintenanceWindowBody> {
  using T = notify::MaintenanceWindowBody;
  static constexpr std::string_view name = "MaintenanceWindowBody";
  static constexpr auto fields = std::tuple{
      defaulted("id", &T::id),           required("name", &T::name),         required("enabled", &T::enabled),
      required("starts_at", &T::starts_at), required("ends_at", &T::ends_at), defaulted("subnets", &T::subnets),
      defaulted("profiles", &T::profiles), defaulted("device_ids", &T::device_ids),
  };
};

// The records as answered: every key present, absent values null.
template <>
struct Binding<config_store::NotificationChannel> {
  using T = config_store::NotificationChannel;
  static constexpr std::string_view name = "NotificationChannel";
  // Only secret uses optional, as the one field here that may have no value. The order of the
  // entries is the order of the keys in an answer, so moving one changes the output.
  static constexpr auto fields = std::tuple{
      required("id", &T::id),         required("user_id", &T::user_id), required("kind", &T::kind),
      required("target", &T::target), optional("secret", &T::secret),   required("enabled", &T::enabled),
      required("created_at", &T::created_at),
  };
};

template <>
struct Binding<config_store::NotificationRule> {
  using T = config_store::NotificationRule;
  static constexpr std::string_view name = "NotificationRule";
  // Lists that are defaulted in the request body are required here, because a stored record has a
  // value for them, even if it is empty. Only the two ends of the daily period can be absent.
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("name", &T::name),
      required("enabled", &T::enabled),
      required("min_level", &T::min_level),
      required("subnets", &T::subnets),
      required("profiles", &T::profiles),
      required("device_ids", &T::device_ids),
      optional("active_from", &T::active_from),
      optional("active_to", &T::active_to),
      required("days_of_week", &T::days_of_week),
      required("notify_on_activate", &T::notify_on_activate),
      required("notify_on_clear", &T::notify_on_clear),
      required("recipients", &T::recipients),
      required("repeat_after_seconds", &T::repeat_after_seconds),
      required("repeat_interval_seconds", &T::repeat_interval_seconds),
      required("max_repeats", &T::max_repeats),
      required("escalation_levels", &T::escalation_levels),
  };
};

template <>
struct Binding<config_store::MaintenanceWindow> {
  using T = config_store::MaintenanceWindow;
  static constexpr std::string_view name = "MaintenanceWindow";
  // No entry is optional: the keys match those of the request body one for one, but id, subnets,
  // profiles and device_ids are required here.
  static constexpr auto fields = std::tuple{
      required("id", &T::id),           required("name", &T::name),       required("enabled", &T::enabled),
      required("starts_at", &T::starts_at), required("ends_at", &T::ends_at), required("subnets", &T::subnets),
      required("profiles", &T::profiles), required("device_ids", &T::device_ids),
  };
};

}  // namespace corvantis::json
