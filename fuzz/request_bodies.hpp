// The request body types of the REST API whose readers are public, by the name the route table
// gives them, each read through the same reader the handlers use; what reads must be written
// back as JSON text that reads again to the same text. Shared by the HTTP and body targets.
#pragma once

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "assistant/conversations.hpp"
#include "bootstrap/json_forms.hpp"
#include "checks/service_discovery.hpp"
#include "config_store/discovery_forms.hpp"
#include "config_store/settings_documents.hpp"
#include "http/json_body.hpp"
#include "notify/forms.hpp"
#include "profiles/document.hpp"
#include "web/alerts.hpp"

namespace fuzz {

using BodyReader = void (*)(const corvantis::http::Request&);

template <class T>
void read_as(const corvantis::http::Request& request) {
  auto record = corvantis::http::read_json_body_as<T>(request);
  if (!record) {
    // Every refusal says why, with one of the body reader's statuses.
    const auto status = static_cast<int>(record.error().status());
    if (record.error().body().empty() || (status != 400 && status != 413 && status != 415 && status != 422)) std::abort();
    return;
  }
  // A record that reads is written and read back to the same text.
  const std::string once = corvantis::json::to_text(*record);
  auto again = corvantis::json::from_text<T>(once);
  if (!again || corvantis::json::to_text(*again) != once) std::abort();
}

inline void read_profile(const corvantis::http::Request& request) {
  (void)corvantis::profiles::read_profile_file(request.body());
  read_as<corvantis::profiles::ProfileFile>(request);
}

inline constexpr std::array<std::pair<std::string_view, BodyReader>, 19> kBodyReaders{{
    {"AddAlertCommentBody", &read_as<corvantis::web::alerts_api::AddAlertCommentBody>},
    {"SnoozeAlertBody", &read_as<corvantis::web::alerts_api::SnoozeAlertBody>},
    {"AiAssistantProviderConfig", &read_as<corvantis::AiAssistantProviderConfig>},
    {"ConfigBackupSettings", &read_as<corvantis::config_store::ConfigBackupSettings>},
    {"DeadDeviceRetentionConfig", &read_as<corvantis::config_store::DeadDeviceRetentionConfig>},
    {"NotificationProviderConfig", &read_as<corvantis::config_store::NotificationProviderConfig>},
    {"PingConfig", &read_as<corvantis::config_store::PingConfig>},
    {"PollIntervalsConfig", &read_as<corvantis::bootstrap::PollIntervalsConfig>},
    {"CreateConversationBody", &read_as<corvantis::assistant::CreateConversationBody>},
    {"SendMessageBody", &read_as<corvantis::assistant::SendMessageBody>},
    {"UpdateConversationSettingsBody", &read_as<corvantis::assistant::UpdateConversationSettingsBody>},
    {"DiscoveryConfig", &read_as<corvantis::config_store::DiscoveryConfig>},
    {"DomainRouting", &read_as<corvantis::bootstrap::DomainRouting>},
    {"StorageDatabasesUpdate", &read_as<corvantis::bootstrap::StorageDatabasesUpdate>},
    {"MaintenanceWindowBody", &read_as<corvantis::notify::MaintenanceWindowBody>},
    {"NotificationChannelBody", &read_as<corvantis::notify::NotificationChannelBody>},
    {"NotificationRuleBody", &read_as<corvantis::notify::NotificationRuleBody>},
    {"ProfileFile", &read_profile},
    {"ServiceDiscoveryRequest", &read_as<corvantis::checks::ServiceDiscoveryRequest>},
}};

inline BodyReader body_reader(std::string_view type) {
  for (const auto& [name, reader] : kBodyReaders) {
    if (name == type) return reader;
  }
  return nullptr;
}

}  // namespace fuzz
