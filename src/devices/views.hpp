// The device view of the API: a stored device without its secrets, its current metrics with
// their enable state, its active alert count and whether a maintenance window covers it; and
// the filters, ordering and paging of the device list that do not run in the database.
// Pure functions over values; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/device.hpp"
#include "devices/listing.hpp"

namespace corvantis::devices {

struct MetricRowView {
  MetricView metric;
  bool effective_enabled = true;
};

struct DeviceView {
  Device device;  // snmp_credentials always empty, SSH secrets emptied
  std::vector<MetricRowView> metrics;
  std::int64_t active_alert_count = 0;
  bool under_maintenance = false;
  std::optional<bool> created;  // written only when set (the creation answer)
};

// Per stored profile (the first of each name), the `enabled` flag of each metric it polls.
using ProfileMetricFlags = std::map<std::string, std::map<std::string, bool>, std::less<>>;

// The SSH credentials with every secret text emptied; an absent passphrase stays absent.
SshCredentials device_view_without_secret(SshCredentials credentials);

// The view before alert counts and maintenance flags: override, else the stored profile's
// flag, else enabled.
DeviceView compose_view(DeviceWithMetrics device, const ProfileMetricFlags& profiles);

// The view's JSON text: the 13 device keys, then metrics, active_alert_count,
// under_maintenance and, when set, created.
void write_device_view(std::string& out, const DeviceView& view);
std::string device_view_text(const DeviceView& view);
std::string device_page_text(const std::vector<DeviceView>& items, std::uint64_t total);

// Lenient IPv4 reading: four decimal parts of 0..255, leading zeros and one "+" allowed.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);
bool ip_in_cidr(std::string_view ip, std::string_view cidr);
// Strict dotted quad for creating a device: at most 15 characters, no leading zeros.
std::optional<std::uint32_t> parse_ipv4_strict(std::string_view text);
std::string format_ipv4(std::uint32_t address);

// `needle` lower-case: integers by their decimal text, floats without exponent (3.0 reads
// "3"), texts lower-cased, booleans as "true"/"false", tables by their field values.
bool json_value_matches(const MetricValue& value, std::string_view needle);

struct DeviceFilter {
  std::optional<std::string> search;
  std::optional<std::string> profile;
  std::optional<std::string> cidr;
  bool has_error = false;
};
bool matches(const DeviceView& view, const DeviceFilter& filter);

// A filter prepared once for many devices (the needle lower-cased once), in the parts a
// listing of the whole inventory decides in turn: first what the device row alone decides,
// then the metric values and errors only of the devices still undecided.
class PreparedFilter {
 public:
  explicit PreparedFilter(const DeviceFilter& filter);
  // Profile and network; false: the device is out whatever its metrics.
  bool device_passes(const Device& device) const;
  // A non-blank search is asked for.
  bool searching() const { return !needle_.empty(); }
  // The search is met by the address or the profile (true when there is no search).
  bool search_met_by_device(const Device& device) const;
  bool value_matches(const MetricValue& value) const { return json_value_matches(value, needle_); }
  bool wants_errors() const { return has_error_; }

 private:
  std::string needle_;
  std::optional<std::string> profile_;
  std::string cidr_;
  bool has_error_ = false;
};

enum class ViewSort : std::uint8_t { Ip, Profile, DiscoveredAt };
// Stable sort by the key (addresses numerically, others after them; devices without profile
// first), then the whole list reversed when descending.
void sort_views(std::vector<DeviceView>& views, ViewSort sort, bool descending);
// The same order over devices.
void sort_devices(std::vector<Device>& devices, ViewSort sort, bool descending);

}  // namespace corvantis::devices
