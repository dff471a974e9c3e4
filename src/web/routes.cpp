// The route table. Each method's row binds its handler:
//   get("list_alerts", [](const AppState& s) { return alerts_api::list_alerts(s.alerts, s.alert_state); })
// passing only the handles the handler uses.
#include "web/routes.hpp"

#include "alerting/condition_state.hpp"
#include "alerts/store.hpp"
#include "assistant/store.hpp"
#include "auth/store.hpp"
#include "auth/throttle.hpp"
#include "config_store/discovery_config.hpp"
#include "config_store/group_alert_rules.hpp"
#include "config_store/maintenance_windows.hpp"
#include "config_store/notification_channels.hpp"
#include "config_store/notification_rules.hpp"
#include "config_store/settings_store.hpp"
#include "config_store/topology_rules.hpp"
#include "core/async_lock.hpp"
#include "core/worker_status.hpp"
#include "devices/device_store.hpp"
#include "devices/metric_store.hpp"
#include "http/in_process.hpp"
#include "journal/store.hpp"
#include "logging/entry.hpp"
#include "profiles/profile_set.hpp"
#include "profiles/reload.hpp"
#include "profiles/store.hpp"
#include "queue/store.hpp"
#include "topology/store.hpp"

#include "auth/admin_endpoints.hpp"
#include "auth/endpoints.hpp"
#include "http/restart.hpp"
#include "journal/api.hpp"
#include "web/assistant.hpp"
#include "web/profiles.hpp"
#include "web/alerts.hpp"
#include "web/devices.hpp"
#include "web/notifications.hpp"
#include "web/discovery.hpp"
#include "web/group_alerts.hpp"
#include "web/queues.hpp"
#include "web/service_discovery.hpp"
#include "web/settings.hpp"
#include "web/storage.hpp"
#include "web/topology.hpp"
#include "ssh/device_actions_api.hpp"
#include "ssh/device_port.hpp"

namespace corvantis::web {

namespace {

using http::Verb;

// The sign-in rows use this layer, and that includes logout, me and change_password as well as
// login. Those three handlers receive just the auth store and the request from their binding, so
// whatever they need to know about the caller has to come from those two.
constexpr RouteLayer kNone{Gate::None, std::nullopt};
// Meant for rows without a domain, such as a user's own notification channels and assistant
// conversations. Channel routes that carry a user id in the path are kAdmin rows instead, so the
// choice for a new per-user route depends on whose records it reaches.
constexpr RouteLayer kUser{Gate::User, std::nullopt};
constexpr RouteLayer kAdmin{Gate::Admin, std::nullopt};
// Pairs the area gate with the domain the row belongs to. The domain is chosen by hand in each row
// and is not derived from the path: /api/devices/:id/metrics/:name/history passes
// Domain::DeviceMetrics, not Domain::Devices.
constexpr RouteLayer area(Domain domain) { return RouteLayer{Gate::Area, domain}; }
// Differs from area only in setting the third member, which area leaves at its default. A row has
// one layer for all its methods, so the GET and the PUT of /api/settings/databases cannot be given
// separate layers; the flag travels with the row. The databases, routing and restart rows use it.
constexpr RouteLayer area_admin_writes(Domain domain) { return RouteLayer{Gate::Area, domain, true}; }

// The binding is a parameter of its own type (no default), so a row without one does not compile.
MethodEntry get(std::string_view handler, Binding bind) { return {Verb::get, handler, {}, bind}; }
// The body name is passed on as plain text, and nothing here compares it with what the handler
// reads, so the two must be changed together. Rows pass {} when they name no body, as logout does.
// The table passes string literals, which live as long as the program, so an entry may keep a view
// of them.
MethodEntry post(std::string_view handler, std::string_view body, Binding bind) { return {Verb::post, handler, body, bind}; }
MethodEntry put(std::string_view handler, std::string_view body, Binding bind) { return {Verb::put, handler, body, bind}; }
// Takes no body name and passes an empty one, as get does. The verb is spelled delete_ because
// delete is a C++ keyword.
MethodEntry del(std::string_view handler, Binding bind) { return {Verb::delete_, handler, {}, bind}; }

// Handlers that need the auth store only.
template <boost::asio::awaitable<http::Response> (*F)(auth::AuthStoreHandle, http::Request)>
http::Handler with_auth(const AppState& s) {
  // F is fixed at compile time, so a handler with another signature is rejected where the row is
  // written. The closure copies the store handle out of the state and does not refer to s
  // afterwards. F takes both arguments by value, so the awaitable it returns does not depend on
  // the closure's captures.
  return [store = s.auth](http::Request r) { return F(store, std::move(r)); };
}

// Written out because login takes the limiter as well, which does not fit the signature with_auth
// accepts.
http::Handler bind_login(const AppState& s) {
  // The limiter is captured once, when the route is bound, and the same capture serves each later
  // request. Creating one inside the lambda instead would start every sign-in with a fresh limiter
  // and no memory of earlier attempts.
  return [store = s.auth, limiter = s.login_limiter](http::Request r) {
    return auth::login(store, limiter, std::move(r));
  };
}

http::Handler bind_query_logs(const AppState& s) {
  // This lambda is itself a coroutine, unlike those that merely forward an awaitable. Its
  // parameter is kept in the coroutine frame, but the captured buffer stays in the closure, so the
  // handler object must outlive the awaitable it returned.
  return [buffer = s.log_buffer](http::Request request) -> boost::asio::awaitable<http::Response> {
    // query_logs yields its response directly, with nothing to await; the coroutine around it
    // exists to give the result the awaitable type a handler returns.
    co_return journal::query_logs(*buffer, request);
  };
}

http::Handler bind_query_journal(const AppState& s) {
  return [store = s.journal](http::Request request) -> boost::asio::awaitable<http::Response> {
    // The journal store is passed by dereferencing the handle, so the handle has to stay alive
    // until the query ends. Awaiting here keeps this frame in place meanwhile, and the capture
    // lives in the closure, which must therefore outlast the call.
    co_return co_await journal::query_journal(*store, std::move(request));
  };
}

// Gathers what saving and deleting a profile share, so both bindings hand over the same set. The
// members are filled by position, so the order here must follow the order in which ProfileWrite
// declares them.
profiles_api::ProfileWrite profile_write(const AppState& s) {
  return profiles_api::ProfileWrite{s.profiles, s.profile_set, s.device_addresses, s.queue, s.auth};
}

http::Handler bind_list_profiles(const AppState& s) {
  // Reading profiles takes the profile store alone; the live profile set, the device addresses,
  // the queue and the auth store go only to the two writing handlers through profile_write.
  return [store = s.profiles](http::Request r) { return profiles_api::list_profiles(store, std::move(r)); };
}
http::Handler bind_get_profile(const AppState& s) {
  return [store = s.profiles](http::Request r) { return profiles_api::get_profile(store, std::move(r)); };
}
http::Handler bind_upsert_profile(const AppState& s) {
  // profile_write runs once, at binding time, and the closure keeps the result. Its copies are
  // taken from the state as it stood then, so replacing a handle in the state later does not reach
  // a handler that is already bound.
  return [deps = profile_write(s)](http::Request r) { return profiles_api::upsert_profile(deps, std::move(r)); };
}
http::Handler bind_delete_profile(const AppState& s) {
  return [deps = profile_write(s)](http::Request r) { return profiles_api::delete_profile(deps, std::move(r)); };
}

// Alert handlers over the alert store, the engine's condition state and the auth store, each
// given the handles it uses.
template <boost::asio::awaitable<http::Response> (*F)(alerts::AlertStoreHandle, http::Request)>
http::Handler with_alerts(const AppState& s) {
  return [store = s.alerts](http::Request r) { return F(store, std::move(r)); };
}
// The auth store comes first and the alert store second, and F must declare them in that order.
// Acknowledge, snooze, their reversals and posting a comment go through here; closing an alert
// also needs the condition state and so has its own binding.
template <boost::asio::awaitable<http::Response> (*F)(auth::AuthStoreHandle, alerts::AlertStoreHandle, http::Request)>
http::Handler with_auth_and_alerts(const AppState& s) {
  return [auth = s.auth, store = s.alerts](http::Request r) { return F(auth, store, std::move(r)); };
}

http::Handler bind_list_incidents(const AppState& s) {
  // Incidents are answered from the condition state alone, without the alert store, whereas the
  // list at /api/alerts is given the store alone.
  return [state = s.alert_state](http::Request r) { return alerts_api::list_incidents(state, std::move(r)); };
}

// Deleting gets the condition state beside the store, so it does not fit with_alerts, which serves
// the alert reads. It takes no auth store, unlike closing.
http::Handler bind_delete_alert(const AppState& s) {
  return [store = s.alerts, state = s.alert_state](http::Request r) {
    return alerts_api::delete_alert(store, state, std::move(r));
  };
}

http::Handler bind_close_alert(const AppState& s) {
  // Closing is the one alert operation given all three handles: the auth store, the alert store
  // and the condition state.
  return [auth = s.auth, store = s.alerts, state = s.alert_state](http::Request r) {
    return alerts_api::close_alert(auth, store, state, std::move(r));
  };
}
// Topology handlers, each given the handles it uses.
topology_api::RuleWrite topology_write(const AppState& s) {
  // Filled by position: rule store, topology store, device store, queue. A member added to or
  // moved within RuleWrite has to be matched here.
  return topology_api::RuleWrite{s.topology_rules, s.topology, s.devices, s.queue};
}
// For the two rule reads, the list and the read of one. Saving and deleting a rule go through
// with_topology_write, since they also take the topology store, the devices and the queue.
template <boost::asio::awaitable<http::Response> (*F)(config_store::TopologyRuleStoreHandle, http::Request)>
http::Handler with_topology_rules(const AppState& s) {
  return [store = s.topology_rules](http::Request r) { return F(store, std::move(r)); };
}
template <boost::asio::awaitable<http::Response> (*F)(topology_api::RuleWrite, http::Request)>
http::Handler with_topology_write(const AppState& s) {
  // The dependencies are built once for the route, and F takes them by value, so each request
  // works on its own copy of the handles and its awaitable does not refer back to the closure.
  return [deps = topology_write(s)](http::Request r) { return F(deps, std::move(r)); };
}
// Serves the neighbours of a device and both hierarchy override methods, which work on the
// topology store and take no rule store, although their paths begin with /api/topology/rules.
template <boost::asio::awaitable<http::Response> (*F)(topology::TopologyStoreHandle, http::Request)>
http::Handler with_topology(const AppState& s) {
  return [store = s.topology](http::Request r) { return F(store, std::move(r)); };
}
// The edges need the device store too, which with_topology does not pass, hence a binding of their
// own.
http::Handler bind_topology_edges(const AppState& s) {
  return [store = s.topology, devices = s.devices](http::Request r) {
    return topology_api::get_topology_edges(store, devices, std::move(r));
  };
}
// Unlike topology rules, reads and writes of group alert rules share this one template, because
// saving and deleting also take the rule store alone.
template <boost::asio::awaitable<http::Response> (*F)(config_store::GroupAlertRuleStoreHandle, http::Request)>
http::Handler with_group_rules(const AppState& s) {
  return [store = s.group_alert_rules](http::Request r) { return F(store, std::move(r)); };
}

// Handlers that need the settings store only.
template <http::Handler (*F)(config_store::SettingsStoreHandle)>
http::Handler with_settings(const AppState& s) {
  // F here is a factory and not the handler itself: it runs once, while the route is being bound,
  // and returns the handler that will serve requests. In with_auth, by contrast, F runs on each
  // request. A function of the wrong kind does not match the template parameter and fails to
  // compile.
  return F(s.settings);
}

// Handlers that need the job queue only.
template <http::Handler (*F)(std::shared_ptr<queue::QueueAdmin>)>
http::Handler with_queue(const AppState& s) {
  // Also a factory call made at binding time; the handler it returns is what receives the
  // requests.
  return F(s.queue);
}

// Handlers that need nothing of the state.
template <http::Handler (*F)()>
http::Handler stateless(const AppState&) {
  // The state parameter is unnamed because it is unused; it is there so that this has the same
  // signature as the other bindings and can stand in the same table.
  return F();
}

// Calls the factory directly, as a single route needs the workers.
http::Handler bind_list_workers(const AppState& s) { return queues_api::list_workers(s.workers); }

http::Handler bind_restart(const AppState&) { return http::restart_handler(); }

// What the device endpoints draw on: the stores, the stored profiles' summaries and the active
// alert counts (each when its subsystem provides it), and the device lifecycle.
DeviceApi device_api_of(const AppState& s) {
  // Members are set by name, so one that is not assigned below keeps its default and the order of
  // assignments does not matter.
  DeviceApi api;
  api.devices = s.devices;
  api.metrics = s.metrics;
  api.maintenance_windows = s.maintenance_windows;
  api.lifecycle = s.device_lifecycle;
  // Without a profile store the function member is left at its default, so code using it has to
  // check before calling. The closure holds its own copy of the handle, which keeps it independent
  // of s.
  if (s.profiles)
    api.list_profiles = [store = s.profiles]() -> boost::asio::awaitable<std::vector<StoredProfileSummary>> {
      // The whole stored list is read first and then reduced to summaries, so the device endpoints
      // do not receive the full profiles.
      auto stored = co_await store->list();
      co_return profile_summaries(stored);
    };
  // Tested separately from the member above, but on the same handle, so the two are either both
  // set or both left at their defaults.
  if (s.profiles)
    api.profile_metric_flags = [store = s.profiles]() -> boost::asio::awaitable<devices::ProfileMetricFlags> {
      co_return co_await store->metric_flags();
    };
  api.active_alert_counts =
      [store = s.alerts](std::vector<devices::Uuid> ids) -> boost::asio::awaitable<std::map<devices::Uuid, std::int64_t>> {
    // The ids are a by-value parameter held in this coroutine's frame, so they can be moved into
    // the store call without affecting the caller's list.
    auto counts = co_await store->devices_with_active_alerts(std::move(ids));
    co_return counts;
  };
  return api;
}

// The dependencies are collected while binding and moved into the factory, which returns the
// finished handler. Nothing is rebuilt per request.
http::Handler bind_service_discovery(const AppState& s) {
  checks::ServiceDiscoveryDeps deps;
  deps.profiles = s.profiles;
  deps.lifecycle = s.device_lifecycle;
  return service_discovery_api::service_discovery(std::move(deps));
}

template <device_api::Handler F>
http::Handler with_devices(const AppState& s) {
  // device_api_of runs once for each method bound through this template, not once per request. The
  // bound handlers therefore hold separate DeviceApi objects, filled from the same members of the
  // state.
  return [api = device_api_of(s)](http::Request r) { return F(api, std::move(r)); };
}

// Notification channels, rules and maintenance windows.
template <notifications_api::Handler F>
http::Handler with_notifications(const AppState& s) {
  // Filled by position: auth store, channels, rules, maintenance windows. The local is then moved
  // into the closure, which becomes its owner.
  notifications_api::NotificationApi api{s.auth, s.notification_channels, s.notification_rules, s.maintenance_windows};
  return [api = std::move(api)](http::Request r) { return F(api, std::move(r)); };
}

// Discovery-configuration handlers over the configuration store (and the queue for the run).
template <boost::asio::awaitable<http::Response> (*F)(config_store::DiscoveryConfigStoreHandle, http::Request)>
http::Handler with_discovery_configs(const AppState& s) {
  // Listing, reading, creating and deleting configurations need their store alone; the run has its
  // own binding because it also takes the queue.
  return [store = s.discovery_configs](http::Request r) { return F(store, std::move(r)); };
}
http::Handler bind_run_discovery_config(const AppState& s) {
  // Only the run captures the queue, so the other discovery-configuration handlers have no means
  // here of adding a job.
  return [store = s.discovery_configs, queue = s.queue](http::Request r) {
    return discovery_api::run_discovery_config(store, queue, std::move(r));
  };
}

// Device action and backup handlers: the queue, the sessions, the run permit and the devices.
template <boost::asio::awaitable<http::Response> (*F)(const operator_actions::DeviceActionsApi&, http::Request)>
http::Handler with_device_actions(const AppState& s) {
  // F takes the API by reference, so something must own it while the awaitable is pending. The
  // shared pointer does: copies of the handler share one object, which lasts as long as any of
  // them. The members are filled by position, and the devices are passed through device_reader
  // instead of as the store itself.
  auto api = std::make_shared<const operator_actions::DeviceActionsApi>(operator_actions::DeviceActionsApi{
      s.queue, s.auth, s.operator_action_lock, operator_actions::device_reader(s.devices)});
  // The reference given to F points into the shared object and does not extend its life, so a copy
  // of this handler must be kept until the returned awaitable has finished.
  return [api](http::Request r) { return F(*api, std::move(r)); };
}

// Builds the rows, each a path pattern, one layer for all its methods, and the methods. The layer
// is not implied by the path: /api/settings/ai-assistant is kAdmin, /api/settings/notifications
// belongs to Domain::Notifications, and most other settings rows to Domain::Settings. Check the
// neighbouring rows before choosing one for a new path.
std::vector<RouteEntry> build_table() {
  namespace na = notifications_api;
  namespace st = settings_api;
  namespace qa = queues_api;
  namespace sa = storage_api;
  // Some patterns overlap: the path /api/devices/enabled also fits /api/devices/:id, with
  // "enabled" as the id. The literal row is listed first; keep that order unless matching is known
  // not to depend on it. Parameter names differ between related rows too: a topology rule is :id
  // when read or deleted, but :name for its neighbours, edges and hierarchy.
  return {
      // Sign-in
      {"/api/auth/login", kNone, {post("login", "LoginRequest", bind_login)}},
      {"/api/auth/logout", kNone, {post("logout", {}, with_auth<auth::logout>)}},
      {"/api/auth/me", kNone, {get("me", with_auth<auth::me>)}},
      {"/api/auth/password", kNone, {put("change_password", "ChangePasswordRequest", with_auth<auth::change_password>)}},
      // Users and roles
      {"/api/users",
       kAdmin,
       {get("list_users", with_auth<auth::list_users>), post("create_user", "CreateUserRequest", with_auth<auth::create_user>)}},
      {"/api/users/:id", kAdmin, {del("delete_user", with_auth<auth::delete_user>)}},
      {"/api/users/:id/password", kAdmin, {put("reset_user_password", "SetPasswordRequest", with_auth<auth::reset_user_password>)}},
      {"/api/users/:id/admin", kAdmin, {put("set_user_admin", "SetAdminRequest", with_auth<auth::set_user_admin>)}},
      {"/api/users/:id/role", kAdmin, {put("set_user_role", "SetUserRoleRequest", with_auth<auth::set_user_role>)}},
      {"/api/roles",
       kAdmin,
       {get("list_roles", with_auth<auth::list_roles>), post("create_role", "RoleRequest", with_auth<auth::create_role>)}},
      {"/api/roles/:id",
       kAdmin,
       {get("get_role", with_auth<auth::get_role>), put("update_role", "RoleRequest", with_auth<auth::update_role>),
        del("delete_role", with_auth<auth::delete_role>)}},
      {"/api/settings/ai-assistant",
       kAdmin,
       {get("get_ai_assistant_settings", with_settings<st::get_ai_assistant_settings>),
        put("put_ai_assistant_settings", "AiAssistantProviderConfig", with_settings<st::put_ai_assistant_settings>)}},
      // Alerts
      {"/api/incidents", area(Domain::Alerts), {get("list_incidents", bind_list_incidents)}},
      {"/api/alerts", area(Domain::Alerts), {get("list_alerts", with_alerts<alerts_api::list_alerts>)}},
      {"/api/alerts/:id", area(Domain::Alerts), {get("get_alert", with_alerts<alerts_api::get_alert>), del("delete_alert", bind_delete_alert)}},
      {"/api/alerts/:id/close", area(Domain::Alerts), {post("close_alert", {}, bind_close_alert)}},
      {"/api/alerts/:id/acknowledge", area(Domain::Alerts), {post("acknowledge_alert", {}, with_auth_and_alerts<alerts_api::acknowledge_alert>)}},
      {"/api/alerts/:id/unacknowledge", area(Domain::Alerts), {post("unacknowledge_alert", {}, with_auth_and_alerts<alerts_api::unacknowledge_alert>)}},
      {"/api/alerts/:id/snooze", area(Domain::Alerts), {post("snooze_alert", "SnoozeAlertBody", with_auth_and_alerts<alerts_api::snooze_alert>)}},
      {"/api/alerts/:id/unsnooze", area(Domain::Alerts), {post("unsnooze_alert", {}, with_auth_and_alerts<alerts_api::unsnooze_alert>)}},
      {"/api/alerts/:id/comments",
       area(Domain::Alerts),
       {get("list_alert_comments", with_alerts<alerts_api::list_alert_comments>),
        post("comment_alert", "AddAlertCommentBody", with_auth_and_alerts<alerts_api::comment_alert>)}},
      {"/api/alerts/:id/comments/:comment_id/attachments/:attachment_id",
       area(Domain::Alerts),
       {get("get_comment_attachment", with_alerts<alerts_api::get_comment_attachment>)}},
      // Job queues and workers
      {"/api/queues", area(Domain::Jobs), {get("list_queues", with_queue<qa::list_queues>)}},
      {"/api/queues/:kind/paused", area(Domain::Jobs), {put("set_queue_paused", "QueuePausedBody", with_queue<qa::set_queue_paused>)}},
      {"/api/queues/:kind/jobs", area(Domain::Jobs), {get("list_queue_jobs", with_queue<qa::list_queue_jobs>), del("clear_queue_jobs", with_queue<qa::clear_queue_jobs>)}},
      {"/api/queues/:kind/jobs/:id", area(Domain::Jobs), {del("delete_queue_job", with_queue<qa::delete_queue_job>)}},
      {"/api/queues/:kind/jobs/:id/pause", area(Domain::Jobs), {post("pause_queue_job", {}, with_queue<qa::pause_queue_job>)}},
      {"/api/queues/:kind/jobs/:id/resume", area(Domain::Jobs), {post("resume_queue_job", {}, with_queue<qa::resume_queue_job>)}},
      {"/api/workers", area(Domain::Jobs), {get("list_workers", bind_list_workers)}},
      // Logs
      {"/api/logs", area(Domain::Logs), {get("query_logs", bind_query_logs)}},
      // Devices
      {"/api/devices", area(Domain::Devices), {get("list_devices", with_devices<device_api::list_devices>),
        post("create_device", "CreateDeviceBody", with_devices<device_api::create_device>)}},
      {"/api/service-discovery", area(Domain::Devices), {post("service_discovery", "ServiceDiscoveryRequest", bind_service_discovery)}},
      {"/api/devices/enabled", area(Domain::Devices), {put("set_devices_enabled", "EnabledBody", with_devices<device_api::set_devices_enabled>)}},
      {"/api/devices/:id", area(Domain::Devices), {get("get_device", with_devices<device_api::get_device>),
        del("delete_device", with_devices<device_api::delete_device>)}},
      {"/api/devices/:id/enabled", area(Domain::Devices), {put("set_device_enabled", "EnabledBody", with_devices<device_api::set_device_enabled>)}},
      {"/api/devices/:id/actions", area(Domain::Devices), {get("list_device_actions", with_device_actions<operator_actions::list_device_actions>)}},
      {"/api/devices/:id/actions/:action", area(Domain::Devices), {post("run_device_action", {}, with_device_actions<operator_actions::run_device_action>)}},
      {"/api/devices/:id/actions/jobs/:job_id",
       area(Domain::Devices),
       {get("get_device_action", with_device_actions<operator_actions::get_device_action>),
        del("cancel_device_action", with_device_actions<operator_actions::cancel_device_action>)}},
      {"/api/devices/:id/backups",
       area(Domain::Devices),
       {get("list_device_backups", with_device_actions<operator_actions::list_device_backups>)}},
      {"/api/devices/:id/backups/:job_id",
       area(Domain::Devices),
       {get("download_device_backup", with_device_actions<operator_actions::download_device_backup>)}},
      {"/api/devices/:id/backups/:left/diff/:right",
       area(Domain::Devices),
       {get("diff_device_backups", with_device_actions<operator_actions::diff_device_backups>)}},
      {"/api/devices/:id/ssh_credentials",
       area(Domain::Devices),
       {put("set_device_ssh_credentials", "SetSshCredentialsBody",
            with_devices<device_api::set_device_ssh_credentials>)}},
      {"/api/devices/:id/sync-profile", area(Domain::Devices), {post("sync_device_profile", {}, with_devices<device_api::sync_device_profile>)}},
      {"/api/devices/:id/metrics/:name/history", area(Domain::DeviceMetrics), {get("get_metric_history", with_devices<device_api::get_metric_history>)}},
      {"/api/devices/:id/metrics/:name/enabled",
       area(Domain::DeviceMetrics),
       {put("set_metric_override", "EnabledBody", with_devices<device_api::set_metric_override>),
        del("clear_metric_override", with_devices<device_api::clear_metric_override>)}},
      // Profiles
      {"/api/profiles",
       area(Domain::Profiles),
       {get("list_profiles", bind_list_profiles), post("upsert_profile", "ProfileFile", bind_upsert_profile)}},
      {"/api/profiles/:name",
       area(Domain::Profiles),
       {get("get_profile", bind_get_profile), del("delete_profile", bind_delete_profile)}},
      {"/api/profiles/:name/sync-devices", area(Domain::Profiles),
       {post("sync_profile_devices", {}, with_devices<device_api::sync_profile_devices>)}},
      // Discovery configurations
      {"/api/discovery-configs",
       area(Domain::DiscoveryConfigs),
       {get("list_discovery_configs", with_discovery_configs<discovery_api::list_discovery_configs>),
        post("create_discovery_config", "DiscoveryConfig", with_discovery_configs<discovery_api::create_discovery_config>)}},
      {"/api/discovery-configs/:name",
       area(Domain::DiscoveryConfigs),
       {get("get_discovery_config", with_discovery_configs<discovery_api::get_discovery_config>),
        del("delete_discovery_config", with_discovery_configs<discovery_api::delete_discovery_config>)}},
      {"/api/discovery-configs/:name/run", area(Domain::DiscoveryConfigs),
       {post("run_discovery_config", {}, bind_run_discovery_config)}},
      // Settings
      {"/api/settings/poll-intervals",
       area(Domain::Settings),
       {get("get_poll_intervals", with_settings<st::get_poll_intervals>),
        put("put_poll_intervals", "PollIntervalsConfig", with_settings<st::put_poll_intervals>)}},
      {"/api/settings/alert-retention",
       area(Domain::Settings),
       {get("get_alert_retention", with_settings<st::get_alert_retention>),
        put("put_alert_retention", "AlertRetentionConfig", with_settings<st::put_alert_retention>)}},
      {"/api/settings/log-retention",
       area(Domain::Settings),
       {get("get_log_retention", with_settings<st::get_log_retention>),
        put("put_log_retention", "LogRetentionConfig", with_settings<st::put_log_retention>)}},
      {"/api/settings/ping", area(Domain::Settings), {get("get_ping_settings", with_settings<st::get_ping_settings>),
        put("put_ping_settings", "PingConfig", with_settings<st::put_ping_settings>)}},
      {"/api/settings/dead-device-retention",
       area(Domain::Settings),
       {get("get_dead_device_retention", with_settings<st::get_dead_device_retention>),
        put("put_dead_device_retention", "DeadDeviceRetentionConfig", with_settings<st::put_dead_device_retention>)}},
      {"/api/settings/config-backup",
       area(Domain::Settings),
       {get("get_config_backup_settings", with_settings<st::get_config_backup_settings>),
        put("put_config_backup_settings", "ConfigBackupSettings", with_settings<st::put_config_backup_settings>)}},
      {"/api/settings/databases",
       area_admin_writes(Domain::Settings),
       {get("get_databases", stateless<sa::get_databases>),
        put("put_databases", "StorageDatabasesUpdate", stateless<sa::put_databases>)}},
      {"/api/settings/routing",
       area_admin_writes(Domain::Settings),
       {get("get_routing", stateless<sa::get_routing>), put("put_routing", "DomainRouting", stateless<sa::put_routing>)}},
      {"/api/settings/journal-retention",
       area(Domain::Settings),
       {get("get_journal_retention", with_settings<st::get_journal_retention>),
        put("put_journal_retention", "JournalRetentionConfig", with_settings<st::put_journal_retention>)}},
      {"/api/system/restart", area_admin_writes(Domain::Settings), {post("restart_process", {}, bind_restart)}},
      // Maintenance windows
      {"/api/maintenance-windows",
       area(Domain::MaintenanceWindows),
       {get("list_maintenance_windows", with_notifications<na::list_maintenance_windows>),
        post("create_maintenance_window", "MaintenanceWindowBody", with_notifications<na::create_maintenance_window>)}},
      {"/api/maintenance-windows/:id",
       area(Domain::MaintenanceWindows),
       {get("get_maintenance_window", with_notifications<na::get_maintenance_window>),
        del("delete_maintenance_window", with_notifications<na::delete_maintenance_window>)}},
      // A user's own notification channels
      {"/api/notifications/channels",
       kUser,
       {get("list_my_notification_channels", with_notifications<na::list_my_notification_channels>),
        post("save_my_notification_channel", "NotificationChannelBody", with_notifications<na::save_my_notification_channel>)}},
      {"/api/notifications/channels/:id", kUser, {del("delete_my_notification_channel", with_notifications<na::delete_my_notification_channel>)}},
      // Assistant
      {"/api/assistant/conversations",
       kUser,
       {get("list_conversations", bind_list_conversations),
        post("create_conversation", "CreateConversationBody", bind_create_conversation)}},
      {"/api/assistant/conversations/:id",
       kUser,
       {put("update_conversation_settings", "UpdateConversationSettingsBody", bind_update_conversation_settings)}},
      {"/api/assistant/conversations/:id/messages",
       kUser,
       {get("list_messages", bind_list_messages), post("send_message", "SendMessageBody", bind_send_message)}},
      {"/api/assistant/conversations/:id/messages/:message_id/confirm",
       kUser,
       {post("confirm_pending_action", {}, bind_confirm_pending_action)}},
      {"/api/assistant/conversations/:id/messages/:message_id/reject",
       kUser,
       {post("reject_pending_action", {}, bind_reject_pending_action)}},
      // Other users' notification channels
      {"/api/users/:id/notification-channels",
       kAdmin,
       {get("list_user_notification_channels", with_notifications<na::list_user_notification_channels>),
        post("save_user_notification_channel", "NotificationChannelBody", with_notifications<na::save_user_notification_channel>)}},
      {"/api/users/:id/notification-channels/:channel_id", kAdmin, {del("delete_user_notification_channel", with_notifications<na::delete_user_notification_channel>)}},
      // Notification rules and provider
      {"/api/notifications/rules",
       area(Domain::Notifications),
       {get("list_notification_rules", with_notifications<na::list_notification_rules>),
        post("upsert_notification_rule", "NotificationRuleBody", with_notifications<na::upsert_notification_rule>)}},
      {"/api/notifications/rules/:id",
       area(Domain::Notifications),
       {get("get_notification_rule", with_notifications<na::get_notification_rule>),
        del("delete_notification_rule", with_notifications<na::delete_notification_rule>)}},
      {"/api/notifications/recipients", area(Domain::Notifications), {get("list_notification_recipients", with_notifications<na::list_notification_recipients>)}},
      {"/api/notifications/recipient-roles", area(Domain::Notifications), {get("list_recipient_roles", with_notifications<na::list_recipient_roles>)}},
      {"/api/settings/notifications",
       area(Domain::Notifications),
       {get("get_notification_settings", with_settings<st::get_notification_settings>),
        put("put_notification_settings", "NotificationProviderConfig", with_settings<st::put_notification_settings>)}},
      // Topology
      {"/api/topology/rules",
       area(Domain::Topology),
       {get("list_topology_rules", with_topology_rules<topology_api::list_topology_rules>),
        post("upsert_topology_rule", "TopologyRuleBody", with_topology_write<topology_api::upsert_topology_rule>)}},
      {"/api/topology/rules/:id",
       area(Domain::Topology),
       {get("get_topology_rule", with_topology_rules<topology_api::get_topology_rule>),
        del("delete_topology_rule", with_topology_write<topology_api::delete_topology_rule>)}},
      {"/api/topology/rules/:name/neighbors/:device_id",
       area(Domain::Topology),
       {get("get_topology_neighbors", with_topology<topology_api::get_topology_neighbors>)}},
      {"/api/topology/rules/:name/edges", area(Domain::Topology), {get("get_topology_edges", bind_topology_edges)}},
      {"/api/topology/rules/:name/hierarchy/:device_a/:device_b",
       area(Domain::Topology),
       {put("set_topology_hierarchy_override", "HierarchyOverrideBody",
            with_topology<topology_api::set_topology_hierarchy_override>),
        del("clear_topology_hierarchy_override", with_topology<topology_api::clear_topology_hierarchy_override>)}},
      // Group alerts
      {"/api/group-alerts/rules",
       area(Domain::GroupAlerts),
       {get("list_group_alert_rules", with_group_rules<group_alerts_api::list_group_alert_rules>),
        post("upsert_group_alert_rule", "GroupAlertRuleBody",
             with_group_rules<group_alerts_api::upsert_group_alert_rule>)}},
      {"/api/group-alerts/rules/:id",
       area(Domain::GroupAlerts),
       {get("get_group_alert_rule", with_group_rules<group_alerts_api::get_group_alert_rule>),
        del("delete_group_alert_rule", with_group_rules<group_alerts_api::delete_group_alert_rule>)}},
      // Audit journal
      {"/api/journal", kAdmin, {get("query_journal", bind_query_journal)}},
  };
}

}  // namespace

// The table holds bindings and no handles, so it does not depend on any AppState; handlers come
// into being when a binding is called with one.
const std::vector<RouteEntry>& route_table() {
  // A function-local static is built on the first call, and the language makes simultaneous first
  // calls wait for that one build. If building throws, the next call tries again. The returned
  // reference stays valid until static objects are destroyed at program exit, and being const it
  // cannot be used to add rows.
  static const std::vector<RouteEntry> table = build_table();
  return table;
}

}  // namespace corvantis::web
