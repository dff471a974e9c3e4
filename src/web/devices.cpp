/*
 * Serves the device endpoints as coroutines that share one shape: parse path, query and body,
 * returning the parser's own error response at once, then call the stores, then build the answer.
 * Exceptions from the main store work are caught and turned into a failure response, which is
 * checked before any "not found" answer, so a broken store is not reported as a missing device.
 * Reads pass through attach_device_metrics, compose_view and finish_views, whether for one device
 * or a page. Changes also return details of what changed beside the answer. The json bindings near
 * the top decide which request fields exist and which are required.
 */
#include "web/devices.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>

#include "checks/service_checker.hpp"
#include "core/attempt.hpp"
#include "core/text.hpp"
#include "devices/listing.hpp"
#include "journal/details.hpp"
#include "lifecycle/device_lifecycle.hpp"
#include "web/handler_kit.hpp"

namespace corvantis::web {

// ---- request records --------------------------------------------------------------------

struct DevicesQuery {
  std::optional<std::string> search;
  std::optional<std::string> profile;
  // A blank cidr counts as absent when list_devices picks its path.
  std::optional<std::string> cidr;
  // "discovered_at" and "profile" are recognised; anything else, or nothing, sorts by address.
  std::optional<std::string> sort_by;
  // Descending for exactly "desc", ascending for any other value.
  std::optional<std::string> sort_dir;
  // Counted from 1; 0 is treated as 1.
  std::optional<std::uint32_t> page;
  // Clamped to 1..500, with 25 when absent.
  std::optional<std::uint32_t> page_size;
  // Only true has an effect; false acts like an absent field.
  std::optional<bool> has_error;
};

// What create_device accepts. Only `ip` is required, and a profile that is blank after trimming
// means the device gets none.
struct CreateDeviceBody {
  std::string ip;
  std::optional<std::string> profile;
  // Starting values by metric name, handed to the registration as the device's initial metrics.
  std::map<std::string, std::string> metrics;
  std::optional<SnmpAuth> snmp_auth;
  std::optional<std::uint16_t> snmp_port;
};

// Shared by the single-device, bulk and metric-override switches. The binding makes `enabled`
// required, so the false below does not stand in for a field the caller forgot.
struct EnabledBody {
  bool enabled = false;
};

struct SetSshCredentialsBody {
  std::string username;
  SshAuth auth;
  // The binding supplies the same 22 for an absent port; keep the two in step.
  std::uint16_t port = 22;
};

}  // namespace corvantis::web

namespace corvantis::json {

// A specialization has to live in the template's own namespace and be declared before the first
// query_as or body_as that uses it, so the bindings stand between the records and the handlers.
template <>
struct Binding<web::DevicesQuery> {
  static constexpr std::string_view name = "DevicesQuery";
  static constexpr auto fields = std::tuple{
      optional("search", &web::DevicesQuery::search),       optional("profile", &web::DevicesQuery::profile),
      optional("cidr", &web::DevicesQuery::cidr),           optional("sort_by", &web::DevicesQuery::sort_by),
      optional("sort_dir", &web::DevicesQuery::sort_dir),   optional("page", &web::DevicesQuery::page),
      optional("page_size", &web::DevicesQuery::page_size), optional("has_error", &web::DevicesQuery::has_error),
  };
};

template <>
struct Binding<web::CreateDeviceBody> {
  static constexpr std::string_view name = "CreateDeviceBody";
  static constexpr auto fields = std::tuple{
      required("ip", &web::CreateDeviceBody::ip),
      defaulted("profile", &web::CreateDeviceBody::profile),
      defaulted("metrics", &web::CreateDeviceBody::metrics),
      defaulted("snmp_auth", &web::CreateDeviceBody::snmp_auth),
      defaulted("snmp_port", &web::CreateDeviceBody::snmp_port),
  };
};

template <>
struct Binding<web::EnabledBody> {
  static constexpr std::string_view name = "EnabledBody";
  static constexpr auto fields = std::tuple{required("enabled", &web::EnabledBody::enabled)};
};

template <>
struct Binding<web::SetSshCredentialsBody> {
  static constexpr std::string_view name = "SetSshCredentialsBody";
  static constexpr auto fields = std::tuple{
      required("username", &web::SetSshCredentialsBody::username),
      required("auth", &web::SetSshCredentialsBody::auth),
      defaulted("port", &web::SetSshCredentialsBody::port, [] { return std::uint16_t{22}; }),
  };
};

}  // namespace corvantis::json

namespace corvantis::web {

// Keeps just what the device endpoints need of each profile. The flags land in a std::map, which
// is what gives profile_metric_names its sorted order.
std::vector<StoredProfileSummary> profile_summaries(const std::vector<profiles::ProfileFile>& stored) {
  std::vector<StoredProfileSummary> out;
  out.reserve(stored.size());
  for (const auto& p : stored) {
    StoredProfileSummary s;
    s.name = p.profile.name;
    s.version = p.profile_version;
    for (const auto& [name, spec] : p.metrics.poll) s.metric_flags.emplace(name, profiles::metric_enabled(spec));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace corvantis::web

namespace corvantis::web::device_api {

namespace {

using boost::asio::awaitable;
using devices::DeviceView;
using devices::Uuid;
// The metric routes read their parameters as a record by name (`id`, `name`).
std::expected<std::pair<Uuid, std::string>, Response> metric_params(const http::Request& request) {
  // The order here fixes the positions read below: the uuid is value 0 and the text value 1.
  // Reordering the fields without the std::get calls would ask for the wrong type.
  static constexpr std::pair<std::string_view, json::ParamKind> kFields[] = {{"id", json::ParamKind::uuid},
                                                                             {"name", json::ParamKind::text}};
  auto values = path_named(request, kFields);
  if (!values) return std::unexpected(std::move(values.error()));
  return std::pair{std::get<Uuid>((*values)[0]), std::get<std::string>((*values)[1])};
}

// Takes `api` by reference, as the other helpers here do, so it must be awaited while the calling
// handler's own copy is alive. With no callable the list is empty, and create_device then refuses
// any named profile.
awaitable<std::vector<StoredProfileSummary>> stored_profiles(const DeviceApi& api) {
  if (!api.list_profiles) co_return std::vector<StoredProfileSummary>{};
  co_return co_await api.list_profiles();
}

// emplace leaves an existing key alone, so with duplicate names the first profile wins, the same
// choice that profile_metric_names and create_device make.
devices::ProfileMetricFlags flags_of(const std::vector<StoredProfileSummary>& profiles) {
  devices::ProfileMetricFlags out;
  for (const auto& p : profiles) out.emplace(p.name, p.metric_flags);  // the first of each name
  return out;
}

// Prefers the callable that yields flags alone, and builds them from the full profile list only
// when that one is absent.
awaitable<devices::ProfileMetricFlags> profile_flags(const DeviceApi& api) {
  if (api.profile_metric_flags) co_return co_await api.profile_metric_flags();
  auto profiles = co_await stored_profiles(api);
  co_return flags_of(profiles);
}

// Fills the alert counts and maintenance flags of the views, one store call each.
awaitable<void> finish_views(const DeviceApi& api, std::vector<DeviceView>& views) {
  std::vector<Uuid> ids;
  ids.reserve(views.size());
  for (const auto& v : views) ids.push_back(v.device.id);
  if (api.active_alert_counts) {
    // `ids` is given away here and must not be used afterwards. A device missing from the answer
    // keeps the count its view already had.
    auto counts = co_await api.active_alert_counts(std::move(ids));
    for (auto& v : views)
      if (auto it = counts.find(v.device.id); it != counts.end()) v.active_alert_count = it->second;
  }
  if (api.maintenance_windows) {
    auto windows = co_await api.maintenance_windows->list();
    // Read once, so every view of a page is judged at the same instant.
    const auto now = std::chrono::system_clock::now();
    for (auto& v : views)
      v.under_maintenance =
          config_store::maintenance_active(windows, v.device.facts.ip, v.device.profile, v.device.id, now);
  }
}

// Wraps the device in a list of one so that a single view is made by the same steps as a page.
// Taking front() relies on attach_device_metrics returning a row for the device passed in.
awaitable<DeviceView> single_view(const DeviceApi& api, devices::Device device,
                                  const devices::ProfileMetricFlags& flags) {
  std::vector<devices::Device> one;
  one.push_back(std::move(device));
  auto rows = co_await devices::attach_device_metrics(std::move(one), *api.devices, *api.metrics);
  std::vector<DeviceView> views;
  views.push_back(devices::compose_view(std::move(rows.front()), flags));
  co_await finish_views(api, views);
  co_return std::move(views.front());
}

// Carries over only the four filter fields; sorting and paging are left to the caller.
devices::DeviceFilter filter_of(const DevicesQuery& q) {
  return devices::DeviceFilter{q.search, q.profile, q.cidr, q.has_error.value_or(false)};
}

// True for an absent value, an empty one and one of white space alone.
bool blank(const std::optional<std::string>& s) { return !s || text::trim_white_space(*s).empty(); }

// The parameters run old first, then new; swapping them at a call would record the change
// backwards.
json::Value old_new(bool before, bool after) {
  json::Object o;
  o.emplace("new", json::Value(after));
  o.emplace("old", json::Value(before));
  return json::Value(std::move(o));
}

}  // namespace

// Looks at names and ignores the flags, so metrics the profile has disabled are listed too and
// their overrides are removed by a sync as well.
std::vector<std::string> profile_metric_names(const std::vector<StoredProfileSummary>& profiles, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& p : profiles) {
    if (p.name != name) continue;
    for (const auto& [metric, enabled] : p.metric_flags) out.push_back(metric);
    break;
  }
  return out;
}

// Answers one page of devices by one of two paths. A search, cidr or error filter loads and
// filters the inventory here, then cuts out the page; otherwise the store filters by profile,
// sorts and pages itself. Both paths must set `page` and `total` and apply the same sort choices,
// since the caller cannot tell which one ran.
awaitable<Response> list_devices(DeviceApi api, http::Request request) {
  auto query = query_as<DevicesQuery>(request);
  if (!query) co_return std::move(query.error());
  const std::uint32_t size =
      query->page_size ? std::clamp<std::uint32_t>(*query->page_size, 1, 500) : std::uint32_t{25};
  // Page 3 with page_size 20 gives (3 - 1) * 20 = 40; page 0 or none gives 0. The cast comes
  // before the multiplication because a large page number times 500 would not fit in 32 bits.
  const std::int64_t offset = (static_cast<std::int64_t>(std::max<std::uint32_t>(query->page.value_or(1), 1)) - 1) * size;
  const bool descending = query->sort_dir == "desc";
  const auto sort_by = query->sort_by.value_or("");
  std::optional<Error> failure;
  std::string answer;
  try {
    const auto flags = co_await profile_flags(api);
    std::vector<DeviceView> page;
    std::uint64_t total = 0;
    // A profile on its own does not lead here, as the store query can filter by it.
    if (query->has_error.value_or(false) || !blank(query->cidr) || !blank(query->search)) {
      // Filtered and ordered over the device rows; metrics are read for the page alone.
      auto kept = co_await devices::filter_inventory(*api.devices, *api.metrics, filter_of(*query));
      devices::sort_devices(kept,
                            sort_by == "discovered_at" ? devices::ViewSort::DiscoveredAt
                            : sort_by == "profile"     ? devices::ViewSort::Profile
                                                       : devices::ViewSort::Ip,
                            descending);
      // Counts all matches and not just the page, so the caller can work out how many pages there
      // are.
      total = kept.size();
      std::vector<devices::Device> shown;
      // With 45 matches, page 2 and size 25, this takes indexes 25 to 44, so 20 devices. An offset
      // past the end gives an empty page with the total intact.
      for (std::size_t i = static_cast<std::size_t>(offset); i < kept.size() && shown.size() < size; ++i)
        shown.push_back(std::move(kept[i]));
      auto rows = co_await devices::attach_device_metrics(std::move(shown), *api.devices, *api.metrics);
      for (auto& r : rows) page.push_back(devices::compose_view(std::move(r), flags));
    } else {
      // Limit and offset go into the query, so the store returns the page already cut, with its
      // own total.
      devices::DeviceListQuery q;
      q.search = query->search;
      q.profile = query->profile;
      q.sort = sort_by == "discovered_at" ? devices::DeviceSortField::DiscoveredAt
               : sort_by == "profile"     ? devices::DeviceSortField::Profile
                                          : devices::DeviceSortField::Ip;
      q.descending = descending;
      q.limit = size;
      q.offset = offset;
      auto stored = co_await api.devices->list(std::move(q));
      total = stored.total;
      auto rows = co_await devices::attach_device_metrics(std::move(stored.devices), *api.devices, *api.metrics);
      for (auto& r : rows) page.push_back(devices::compose_view(std::move(r), flags));
    }
    // Runs after either path and on the page alone, so alert counts are asked for only the devices
    // shown.
    co_await finish_views(api, page);
    answer = devices::device_page_text(page, total);
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (failure) co_return failed(*failure);
  co_return http::json_with_details(std::move(answer));
}

// Leaves `answer` empty when the store has no such device, which becomes a 404 once a store
// failure has been ruled out.
awaitable<Response> get_device(DeviceApi api, http::Request request) {
  auto id = id_param(request);
  if (!id) co_return std::move(id.error());
  std::optional<Error> failure;
  std::optional<std::string> answer;
  try {
    const auto flags = co_await profile_flags(api);
    auto device = co_await api.devices->get(*id);
    if (device) {
      auto view = co_await single_view(api, std::move(*device), flags);
      answer = devices::device_view_text(view);
    }
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (failure) co_return failed(*failure);
  if (!answer) co_return text(Status::not_found, "no such device");
  co_return http::json_with_details(std::move(*answer));
}

// Checks the whole request before anything is written: address, then probeability, then profile.
// After that it registers the device through the lifecycle service and reads it back, so the
// answer shows the device as stored and not as requested.
awaitable<Response> create_device(DeviceApi api, http::Request request) {
  auto body = body_as<CreateDeviceBody>(request);
  if (!body) co_return std::move(body.error());
  const std::string trimmed(text::trim_white_space(body->ip));
  if (trimmed.empty()) co_return text(Status::bad_request, "ip must not be empty");
  auto parsed = devices::parse_ipv4_strict(trimmed);
  if (!parsed)
    co_return text(Status::bad_request,
                   "ip '" + trimmed + "' is not a valid IPv4 address (IPv6 is not currently supported)");
  // Formats the parsed address again, so the check below, the registration and the details all use
  // one spelling.
  const std::string ip = devices::format_ipv4(*parsed);
  // No device may have an address that nothing may probe: its checks could never run.
  if (auto refusal = checks::unprobeable_refusal("ip", boost::asio::ip::make_address_v4(ip)))
    co_return text(Status::unprocessable_entity, std::move(*refusal));

  std::optional<StoredProfileSummary> profile;
  std::string wanted;
  if (body->profile) wanted = std::string(text::trim_white_space(*body->profile));
  if (!wanted.empty()) {
    // Profiles are read only when one was named, so a device without a profile does not depend on
    // this call here.
    auto profiles = co_await attempt(stored_profiles(api));
    if (!profiles) co_return failed(profiles.error());
    for (auto& p : *profiles)
      if (p.name == wanted) {
        // Moving out of the list is fine because it is not read again. The first match wins when
        // names repeat.
        profile = std::move(p);
        break;
      }
    if (!profile) co_return text(Status::bad_request, "no such profile '" + wanted + "'");
  }

  lifecycle::NewDevice device;
  device.ip = ip;
  device.snmp_auth = std::move(body->snmp_auth);
  device.snmp_port = body->snmp_port;
  // Records the version along with the name, both from the same summary, so they belong together.
  if (profile) device.profile = lifecycle::ProfileChoice{profile->name, profile->version};
  // Map keys are const, so the name is copied; only the value is moved.
  for (auto& [name, value] : body->metrics) device.initial_metrics.emplace(name, MetricValue{std::move(value)});
  std::exception_ptr failure;
  std::optional<std::string> answer;
  bool created = false;
  try {
    // `device` is given away here; the later steps go by the returned id and the separate `ip`
    // string.
    const auto registered = co_await api.lifecycle->register_device(std::move(device));
    created = registered.created;
    const auto flags = co_await profile_flags(api);
    auto stored = co_await api.devices->get(registered.device_id);
    if (stored) {
      auto view = co_await single_view(api, std::move(*stored), flags);
      // compose_view knows nothing of the registration, so its outcome is set on the view before
      // the text is made.
      view.created = created;
      answer = devices::device_view_text(view);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The request may hold SNMP credentials, so failures go through the same secret-aware answer as
  // the SSH handler's.
  if (failure) co_return failed_secret_save(failure);
  // Reached when registration succeeded but the read-back found no device, as when another request
  // deleted it in between.
  if (!answer) co_return failed(Error("device vanished immediately after creation"));
  json::Object details;
  details.emplace("created", json::Value(created));
  co_return http::json_with_details(std::move(*answer), ip, json::Value(std::move(details)));
}

// remove() itself yields the address for the details, because the device can no longer be looked
// up after it.
awaitable<Response> delete_device(DeviceApi api, http::Request request) {
  auto id = id_param(request);
  if (!id) co_return std::move(id.error());
  auto ip = co_await attempt(api.lifecycle->remove(*id));
  if (!ip) co_return failed(ip.error());
  co_return http::no_content_with_details(std::move(*ip));
}

// Reads the device before writing, both to answer 404 without a write and to have the old flag for
// the details.
awaitable<Response> set_device_enabled(DeviceApi api, http::Request request) {
  auto id = id_param(request);
  if (!id) co_return std::move(id.error());
  auto body = body_as<EnabledBody>(request);
  if (!body) co_return std::move(body.error());
  std::optional<Error> failure;
  std::optional<devices::Device> device;
  try {
    device = co_await api.devices->get(*id);
    if (device) co_await api.devices->set_enabled(*id, body->enabled);
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (failure) co_return failed(*failure);
  if (!device) co_return text(Status::not_found, "no such device");
  json::Object details;
  // `device` was read before the write, so it still holds the old flag. Disabling an enabled
  // device gives {"enabled":{"new":false,"old":true}}.
  details.emplace("enabled", old_new(device->enabled, body->enabled));
  co_return http::no_content_with_details(device->facts.ip, json::Value(std::move(details)));
}

// Applies one flag to every device the filter keeps. Sorting and paging fields are accepted but
// ignored, so a request with page=1 and page_size=10 still changes all matches and not just ten.
awaitable<Response> set_devices_enabled(DeviceApi api, http::Request request) {
  auto query = query_as<DevicesQuery>(request);
  if (!query) co_return std::move(query.error());
  auto body = body_as<EnabledBody>(request);
  if (!body) co_return std::move(body.error());
  std::optional<Error> failure;
  std::uint64_t touched = 0;
  try {
    auto kept = co_await devices::filter_inventory(*api.devices, *api.metrics, filter_of(*query));
    std::vector<Uuid> ids;
    ids.reserve(kept.size());
    for (const auto& d : kept) ids.push_back(d.id);
    // The number reported is the store's own result, not the length of `ids`.
    touched = co_await api.devices->set_enabled_many(std::move(ids), body->enabled);
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (failure) co_return failed(*failure);
  std::string answer = "{\"touched\":" + std::to_string(touched) + "}";
  json::Object details;
  details.emplace("enabled", json::Value(body->enabled));
  details.emplace("touched", json::Value(touched));
  // No single address describes a bulk change, hence the nullopt; the details carry the flag and
  // the count.
  co_return http::json_with_details(std::move(answer), std::nullopt, json::Value(std::move(details)));
}

// Stores new credentials between two reads of the device, so the details can show the difference.
// An unknown device is left unwritten and answered with 404.
awaitable<Response> set_device_ssh_credentials(DeviceApi api, http::Request request) {
  auto id = id_param(request);
  if (!id) co_return std::move(id.error());
  auto body = body_as<SetSshCredentialsBody>(request);
  if (!body) co_return std::move(body.error());
  std::exception_ptr failure;
  std::optional<devices::Device> before, after;
  try {
    before = co_await api.devices->get(*id);
    if (before) {
      devices::SshCredentials credentials;
      credentials.username = std::string(text::trim_white_space(body->username));
      credentials.auth = std::move(body->auth);
      credentials.port = body->port;
      co_await api.devices->set_ssh_credentials(*id, std::move(credentials));
      // Must follow the write: comparing against the request instead would miss how the store
      // really holds the device.
      after = co_await api.devices->get(*id);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return failed_secret_save(failure);
  if (!before) co_return text(Status::not_found, "no such device");
  // The device existed at the first read and was gone at the second, so this is a failure and not
  // a 404.
  if (!after) co_return failed(Error("device vanished immediately after updating SSH credentials"));
  // Secrets are masked on both sides before the comparison, so none reaches the journal.
  auto details = journal::redacted_details_diff(json::to_value(*before), json::to_value(*after));
  co_return http::no_content_with_details(before->facts.ip, std::move(details));
}

// Drops the device's own settings for the metrics its profile polls. Overrides of metrics outside
// the profile are not named in the removal.
awaitable<Response> sync_device_profile(DeviceApi api, http::Request request) {
  auto id = id_param(request);
  if (!id) co_return std::move(id.error());
  std::optional<Error> failure;
  std::optional<devices::Device> device;
  try {
    device = co_await api.devices->get(*id);
    // A device without a profile has nothing to sync, yet still gets the success answer.
    if (device && device->profile) {
      auto profiles = co_await stored_profiles(api);
      co_await api.devices->delete_metric_settings(*id, profile_metric_names(profiles, *device->profile));
    }
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (failure) co_return failed(*failure);
  if (!device) co_return text(Status::not_found, "device not found");
  co_return http::no_content_with_details(device->facts.ip);
}

awaitable<Response> sync_profile_devices(DeviceApi api, http::Request request) {
  const std::string name = text_param(request, "name");
  std::optional<Error> failure;
  std::uint64_t synced = 0;
  try {
    auto profiles = co_await stored_profiles(api);
    auto names = profile_metric_names(profiles, name);
    // The ids come from the devices and the metric names from the stored profiles. If no stored
    // profile has this name, the name list is empty while devices that still carry it are counted.
    auto ids = co_await api.devices->device_ids_with_profile(name);
    synced = ids.size();
    // Counted before the removal: a device that carries the profile is synced even when it
    // had no override to remove.
    co_await api.devices->delete_metric_settings_many(std::move(ids), std::move(names));
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (failure) co_return failed(*failure);
  json::Object answer;
  answer.emplace("devices_synced", json::Value(synced));
  const json::Value body(std::move(answer));
  // The same object serves as the answer and as the details, with the profile name in the place
  // where device handlers put the address.
  co_return http::json_with_details(body, name, body);
}

// ---- metric history and overrides ----------------------------------------------------------

namespace {

// Paging works as for the device list, but with 50 records by default. The two time bounds are
// passed to the metric store as they come, absent ones included.
struct MetricHistoryParams {
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
  std::optional<json::TimePoint> since;
  std::optional<json::TimePoint> until;
};

}  // namespace
}  // namespace corvantis::web::device_api

namespace corvantis::json {
// The record sits in an unnamed namespace, which the rest of the same source can still name. The
// enclosing namespaces are closed and reopened around this so that the specialization precedes
// get_metric_history.
template <>
struct Binding<web::device_api::MetricHistoryParams> {
  using P = web::device_api::MetricHistoryParams;
  static constexpr std::string_view name = "MetricHistoryParams";
  static constexpr auto fields = std::tuple{optional("page", &P::page), optional("page_size", &P::page_size),
                                            optional("since", &P::since), optional("until", &P::until)};
};
}  // namespace corvantis::json

namespace corvantis::web::device_api {

namespace {

// "{ip} / {name}" of the device's metric; none when the device cannot be read.
awaitable<std::optional<std::string>> metric_label(const DeviceApi& api, Uuid id, const std::string& name) {
  // Two checks follow: the first is for a failed read, the second for a device that does not
  // exist. Both give no label, so a change already made is not answered with an error because its
  // label could not be built.
  const auto device = co_await attempt(api.devices->get(id));
  if (!device || !*device) co_return std::nullopt;
  co_return (*device)->facts.ip + " / " + name;
}

}  // namespace

// Returns one page of a metric's runs with the total, as {"records":[...],"total":N}.
awaitable<Response> get_metric_history(DeviceApi api, http::Request request) {
  auto params = metric_params(request);
  if (!params) co_return std::move(params.error());
  auto query = query_as<MetricHistoryParams>(request);
  if (!query) co_return std::move(query.error());
  const std::uint32_t size = query->page_size ? std::clamp<std::uint32_t>(*query->page_size, 1, 500) : 50;
  // Page 2 without a page_size gives (2 - 1) * 50 = 50. As in list_devices, the cast keeps large
  // page numbers from overflowing.
  const std::int64_t offset = (static_cast<std::int64_t>(std::max<std::uint32_t>(query->page.value_or(1), 1)) - 1) * size;
  const auto page =
      co_await attempt(api.metrics->history(params->first, params->second, size, offset, query->since, query->until));
  if (!page) co_return failed(page.error());
  co_return http::json_with_details("{\"records\":" + json::to_text(page->runs) +
                                    ",\"total\":" + std::to_string(page->total) + "}");
}

// Writes without looking the device up first and lets the store's refusal signal an unknown one.
// That avoids a gap between check and write in which the device could vanish.
awaitable<Response> set_metric_override(DeviceApi api, http::Request request) {
  auto params = metric_params(request);
  if (!params) co_return std::move(params.error());
  auto body = body_as<EnabledBody>(request);
  if (!body) co_return std::move(body.error());
  // Keeps the exception itself, not a converted Error, because failed_write takes it to choose the
  // response.
  std::exception_ptr failure;
  try {
    co_await api.devices->set_metric_enabled(params->first, params->second, body->enabled);
  } catch (...) {
    failure = std::current_exception();
  }
  // The override row refers to its device, so the schema refuses one for an unknown device.
  if (failure) co_return failed_write(failure, {.missing = "device not found"});
  // Read only after the write succeeded, and used for the details alone.
  auto label = co_await metric_label(api, params->first, params->second);
  json::Object details;
  // Holds just the new value, since the earlier override is never read here.
  details.emplace("enabled", json::Value(body->enabled));
  co_return http::no_content_with_details(std::move(label), json::Value(std::move(details)));
}

awaitable<Response> clear_metric_override(DeviceApi api, http::Request request) {
  auto params = metric_params(request);
  if (!params) co_return std::move(params.error());
  // Only a failure of the call is examined; whether there was an override to remove does not
  // change the answer.
  const auto cleared = co_await attempt(api.devices->clear_metric_setting(params->first, params->second));
  if (!cleared) co_return failed(cleared.error());
  auto label = co_await metric_label(api, params->first, params->second);
  co_return http::no_content_with_details(std::move(label));
}

}  // namespace corvantis::web::device_api
