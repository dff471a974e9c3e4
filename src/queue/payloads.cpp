#include "queue/payloads.hpp"

#include <boost/uuid/uuid_io.hpp>

namespace corvantis::queue {

bool is_manual(const json::Value& payload) noexcept {
  if (!payload.is_object()) return false;
  const json::Value* m = payload.find("manual");
  return m && m->is_bool() && *m->as_bool();
}

std::string profile_apply_dedupe_key(const ProfileApplyPayload& p) {
  std::string key = boost::uuids::to_string(p.device_id);
  key.append(":").append(p.profile_name).append(":").append(p.profile_version);
  return key;
}

std::string notification_dedupe_key(const NotificationDispatchPayload& p) {
  const auto trigger = json::Words<NotificationTrigger>::words[static_cast<std::size_t>(p.trigger)];
  std::string key = "notify:";
  key.append(boost::uuids::to_string(p.alert_id)).append(":").append(boost::uuids::to_string(p.channel_id));
  key.append(":").append(trigger);
  return key;
}

std::string device_dedupe_key(const Uuid& device_id) { return boost::uuids::to_string(device_id); }

}  // namespace corvantis::queue
