/*
 * Turns a stored device and its metrics into the view the API answers, writes that view as JSON
 * text, and filters and orders device lists in memory. compose_view leaves the alert count, the
 * maintenance flag and created at their defaults, so a caller sets them before writing or the
 * defaults go out. Filtering runs from cheap to costly: the device row first, then the search over
 * its metric values, then their errors. The lenient octet reader serves both the network filter
 * and the address sort, so both agree on which texts count as addresses.
 */
#include "devices/views.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/text.hpp"
#include "devices/metric_value.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "logging/entry.hpp"

namespace corvantis::devices {

// Works on its own copy, so the caller's credentials change only if they were moved in.
SshCredentials device_view_without_secret(SshCredentials credentials) {
  std::visit(
      [](auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, SshPassword>) {
          a.password.clear();
        } else {
          // This branch is compiled for every alternative other than SshPassword, so a new one
          // without private_key and passphrase fails to compile here.
          a.private_key.clear();
          if (a.passphrase) a.passphrase->clear();
        }
      },
      credentials.auth);
  return credentials;
}

DeviceView compose_view(DeviceWithMetrics device, const ProfileMetricFlags& profiles) {
  DeviceView view;
  view.device = std::move(device.first);
  view.device.snmp_credentials.reset();
  if (view.device.ssh_credentials)
    view.device.ssh_credentials = device_view_without_secret(std::move(*view.device.ssh_credentials));
  // Stays null when the device has no profile or names one that is not in the map; both then fall
  // through to enabled.
  const std::map<std::string, bool>* flags = nullptr;
  if (view.device.profile)
    if (auto it = profiles.find(*view.device.profile); it != profiles.end()) flags = &it->second;
  view.metrics.reserve(device.second.size());
  for (auto& m : device.second) {
    // For example, an override of false beats a profile flag of true; without an override a flag
    // of false disables the metric, and a metric the profile does not list stays enabled.
    bool effective = true;
    if (m.enabled_override) {
      effective = *m.enabled_override;
    } else if (flags) {
      if (auto f = flags->find(m.name); f != flags->end()) effective = f->second;
    }
    view.metrics.push_back(MetricRowView{std::move(m), effective});
  }
  return view;
}

void write_device_view(std::string& out, const DeviceView& view) {
  out.push_back('{');
  {
    // Dropping the first and last character removes the object's own braces: {"a":1} has 7
    // characters and the 5 between the braces are kept. The outer braces are pushed by hand at the
    // start and end of this function.
    std::string device = json::to_text(view.device);
    // The device's own keys, then the view's keys in the same object.
    out.append(device, 1, device.size() - 2);
  }
  json::ObjectWriter w(out, json::ObjectWriter::Continue{}, true);
  auto& metrics = w.key("metrics");
  metrics.push_back('[');
  bool first = true;
  for (const auto& m : view.metrics) {
    if (!first) metrics.push_back(',');
    first = false;
    std::string row = json::to_text(m.metric);
    // Takes off the row's closing brace so that effective_enabled joins the same object; the text
    // appended next starts with a comma and brings the brace back. This relies on the row having
    // at least one key.
    row.pop_back();
    metrics += row;
    metrics += ",\"effective_enabled\":";
    metrics += m.effective_enabled ? "true}" : "false}";
  }
  metrics.push_back(']');
  w.field("active_alert_count", view.active_alert_count);
  w.field("under_maintenance", view.under_maintenance);
  if (view.created) w.field("created", *view.created);
  out.push_back('}');
}

std::string device_view_text(const DeviceView& view) {
  std::string out;
  write_device_view(out, view);
  return out;
}

// The total is written as given and not checked against the items, so a page may hold fewer
// devices than it reports.
std::string device_page_text(const std::vector<DeviceView>& items, std::uint64_t total) {
  std::string out = "{\"items\":[";
  bool first = true;
  for (const auto& v : items) {
    if (!first) out.push_back(',');
    first = false;
    write_device_view(out, v);
  }
  out += "],\"total\":";
  json::write_u64(out, total);
  out.push_back('}');
  return out;
}

namespace {

// Digits with one optional "+" in front; leading zeros allowed.
std::optional<std::uint32_t> lenient_number(std::string_view part, std::uint32_t max) {
  // Only one sign is taken off: "+7" reads as 7, while "+" and "++7" are refused.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps v at or below max before the next multiplication, so a text
    // of any length cannot overflow it. With max 255, "0255" passes and "256" stops at its last
    // digit.
    if (v > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::array<std::uint32_t, 4>> octets(std::string_view text) {
  std::array<std::uint32_t, 4> out{};
  std::size_t n = 0;
  while (true) {
    auto dot = text.find('.');
    auto part = text.substr(0, dot);
    // Refuses a fifth part before it could be written past the end of the array.
    if (n == 4) return std::nullopt;
    auto v = lenient_number(part, 255);
    if (!v) return std::nullopt;
    out[n++] = *v;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (n != 4) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  auto o = octets(text);
  if (!o) return std::nullopt;
  return ((*o)[0] << 24) | ((*o)[1] << 16) | ((*o)[2] << 8) | (*o)[3];
}

// A network without a slash matches nothing, and so does any part that cannot be read.
bool ip_in_cidr(std::string_view ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  auto network = parse_ipv4(cidr.substr(0, slash));
  if (!network) return false;
  auto prefix = lenient_number(cidr.substr(slash + 1), 32);
  if (!prefix) return false;
  // Read before the shortcut for prefix 0, so even a /0 network refuses a text that is not an IPv4
  // address.
  auto address = parse_ipv4(ip);
  if (!address) return false;
  if (*prefix == 0) return true;
  const std::uint32_t mask = static_cast<std::uint32_t>(0xffffffffull << (32 - *prefix));
  return ((*network ^ *address) & mask) == 0;
}

std::optional<std::uint32_t> parse_ipv4_strict(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::uint32_t out = 0;
  std::size_t n = 0;
  while (true) {
    auto dot = text.find('.');
    auto part = text.substr(0, dot);
    // At most three characters per part bounds v at 999 before the range check. "0" passes, but
    // "00" and "01" do not.
    if (n == 4 || part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    out = (out << 8) | v;
    ++n;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (n != 4) return std::nullopt;
  return out;
}

std::string format_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

namespace {

// The needle and the texts it is compared with must both go through this folding, or letters that
// differ only in case would not match.
std::string lower(std::string_view s) { return logging::to_lower_unicode(s); }

}  // namespace

// Matching is by substring, so "1" finds 210. An empty needle matches any plain value but not a
// table without fields.
bool json_value_matches(const MetricValue& value, std::string_view needle) {
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v).find(needle) != std::string::npos;
        } else if constexpr (std::is_same_v<T, double>) {
          // Shortest round-trip digits without exponent; a whole number without ".0".
          std::string text = json::format_f64_plain(v);
          if (text.ends_with(".0")) text.resize(text.size() - 2);
          return text.find(needle) != std::string::npos;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return lower(v).find(needle) != std::string::npos;
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string_view(v ? "true" : "false").find(needle) != std::string_view::npos;
        } else {
          // Recurses into nested tables; row indexes and field names are not searched.
          for (const auto& row : v)
            for (const auto& [name, field] : row.fields)
              if (json_value_matches(field, needle)) return true;
          return false;
        }
      },
      value.value);
}

// Blank search or cidr and an empty profile switch their condition off. A cidr that is not blank
// but malformed stays on and lets no device through. The profile is not trimmed and must match
// exactly.
PreparedFilter::PreparedFilter(const DeviceFilter& filter)
    : has_error_(filter.has_error) {
  if (filter.search) needle_ = lower(text::trim_white_space(*filter.search));
  if (filter.profile && !filter.profile->empty()) profile_ = *filter.profile;
  if (filter.cidr) cidr_ = std::string(text::trim_white_space(*filter.cidr));
}

bool PreparedFilter::device_passes(const Device& device) const {
  // An absent profile differs from every string, so devices without one fail a profile filter.
  if (profile_ && device.profile != *profile_) return false;
  if (!cidr_.empty() && !ip_in_cidr(device.facts.ip, cidr_)) return false;
  return true;
}

bool PreparedFilter::search_met_by_device(const Device& device) const {
  if (needle_.empty()) return true;
  return lower(device.facts.ip).find(needle_) != std::string::npos ||
         (device.profile && lower(*device.profile).find(needle_) != std::string::npos);
}

bool matches(const DeviceView& view, const DeviceFilter& filter) {
  const PreparedFilter f(filter);
  if (!f.device_passes(view.device)) return false;
  // Without a search the device check already answers true, so the values are not scanned. The
  // metric that meets the search need not be the one with an error.
  if (!f.search_met_by_device(view.device) &&
      std::none_of(view.metrics.begin(), view.metrics.end(),
                   [&](const auto& m) { return m.metric.value && f.value_matches(*m.metric.value); }))
    return false;
  if (f.wants_errors() &&
      std::none_of(view.metrics.begin(), view.metrics.end(), [](const auto& m) { return m.metric.error.has_value(); }))
    return false;
  return true;
}

namespace {

// The address key: addresses with octets first, in numeric order.
std::pair<int, std::array<std::uint32_t, 4>> ip_key(const std::string& ip) {
  auto o = octets(ip);
  return o ? std::pair<int, std::array<std::uint32_t, 4>>{0, *o} : std::pair<int, std::array<std::uint32_t, 4>>{1, {}};
}

template <class T, class DeviceOf>
void sort_by(std::vector<T>& items, ViewSort sort, bool descending, DeviceOf device_of) {
  switch (sort) {
    case ViewSort::DiscoveredAt:
      std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
        return device_of(a).discovered_at < device_of(b).discovered_at;
      });
      break;
    case ViewSort::Profile:
      // std::optional orders the absent value first; names by bytes.
      std::stable_sort(items.begin(), items.end(),
                       [&](const T& a, const T& b) { return device_of(a).profile < device_of(b).profile; });
      break;
    case ViewSort::Ip: {
      // Keys computed once each, then the items moved once into their places.
      std::vector<std::pair<std::pair<int, std::array<std::uint32_t, 4>>, std::size_t>> keys;
      keys.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(ip_key(device_of(items[i]).facts.ip), i);
      // Compares the address key alone and leaves the index out, so stability decides between
      // equal addresses.
      std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<T> sorted;
      sorted.reserve(items.size());
      // Each index occurs once in keys, so no item is moved from twice.
      for (const auto& k : keys) sorted.push_back(std::move(items[k.second]));
      items = std::move(sorted);
      break;
    }
  }
  // Reversing also flips ties: equal items A, B come out as B, A when descending.
  if (descending) std::reverse(items.begin(), items.end());
}

}  // namespace

void sort_views(std::vector<DeviceView>& views, ViewSort sort, bool descending) {
  // The explicit reference return type matters: without it the lambda would return a Device by
  // value and copy one for each key read.
  sort_by(views, sort, descending, [](const DeviceView& v) -> const Device& { return v.device; });
}

void sort_devices(std::vector<Device>& devices, ViewSort sort, bool descending) {
  sort_by(devices, sort, descending, [](const Device& d) -> const Device& { return d; });
}

}  // namespace corvantis::devices
