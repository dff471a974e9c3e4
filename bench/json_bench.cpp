// Read and write throughput of the system's JSON library on representative documents (a
// 27-field alert, a device profile, a list of about 1 MB), side by side with nlohmann/json and
// Boost.JSON on the same texts.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/json/src.hpp>
#include <nlohmann/json.hpp>

#include "json/core_forms.hpp"
#include "json/typed.hpp"

namespace bench {

// The enumerators stand in the same order as the strings in the Words specialisation further down,
// so Critical, value 2, faces the third word. Keep both lists in step when one changes.
enum class Level : std::uint8_t { Info, Warning, Critical };
enum class State : std::uint8_t { Active, Cleared };

// The ten std::optional members are bound with optional() in the Binding below and the other
// seventeen with required(). Changing a member's type here usually means changing its line there.
struct Alert {
  boost::uuids::uuid id{};
  boost::uuids::uuid device_id{};
  std::string device_ip;
  std::string name;
  Level level = Level::Info;
  State state = State::Active;
  std::string row_key;
  std::string message;
  // Free-form JSON beside the typed members, so even the typed benchmarks spend part of their time
  // on a generic value.
  corvantis::json::Value facts;
  corvantis::json::TimePoint first_seen{};
  corvantis::json::TimePoint last_seen{};
  std::optional<corvantis::json::TimePoint> cleared_at;
  std::optional<corvantis::json::TimePoint> activated_at;
  std::uint32_t occurrence_count = 0;
  std::uint32_t repeat_count = 0;
  std::uint32_t escalation_level = 0;
  std::optional<corvantis::json::TimePoint> repeated_at;
  std::optional<std::string> escalation_reason;
  std::optional<std::string> auto_clear_reason;
  bool acknowledged = false;
  std::optional<std::string> acknowledged_by;
  std::optional<corvantis::json::TimePoint> acknowledged_at;
  std::optional<double> value;
  std::optional<double> threshold;
  std::string profile_name;
  std::optional<std::string> group_key;
  std::vector<std::string> labels;
};

struct Check {
  std::string name;
  std::string protocol;
  std::optional<std::uint16_t> port;
  std::uint64_t timeout_ms = 0;
  bool enabled = true;
};

struct Profile {
  std::string name;
  std::int32_t priority = 0;
  std::string match;
  std::map<std::string, std::string> poll;
  std::vector<Check> checks;
  corvantis::Schedule schedule;
};

}  // namespace bench

namespace corvantis::json {
using bench::Alert;
template <>
struct Words<bench::Level> {
  // The array size is written out, so a new enumerator needs both a new word and a larger count.
  static constexpr std::array<std::string_view, 3> words = {"Info", "Warning", "Critical"};
};
template <>
struct Words<bench::State> {
  static constexpr std::array<std::string_view, 2> words = {"Active", "Cleared"};
};
template <>
struct Binding<Alert> {
  static constexpr std::string_view name = "Alert";
  // Each line ties a JSON key to a member pointer, and a member added to the struct joins the
  // benchmark documents only once it is listed here.
  static constexpr auto fields = std::tuple{
      required("id", &Alert::id),
      required("device_id", &Alert::device_id),
      required("device_ip", &Alert::device_ip),
      required("name", &Alert::name),
      required("level", &Alert::level),
      required("state", &Alert::state),
      required("row_key", &Alert::row_key),
      required("message", &Alert::message),
      required("facts", &Alert::facts),
      required("first_seen", &Alert::first_seen),
      required("last_seen", &Alert::last_seen),
      optional("cleared_at", &Alert::cleared_at),
      optional("activated_at", &Alert::activated_at),
      required("occurrence_count", &Alert::occurrence_count),
      required("repeat_count", &Alert::repeat_count),
      required("escalation_level", &Alert::escalation_level),
      optional("repeated_at", &Alert::repeated_at),
      optional("escalation_reason", &Alert::escalation_reason),
      optional("auto_clear_reason", &Alert::auto_clear_reason),
      required("acknowledged", &Alert::acknowledged),
      optional("acknowledged_by", &Alert::acknowledged_by),
      optional("acknowledged_at", &Alert::acknowledged_at),
      optional("value", &Alert::value),
      optional("threshold", &Alert::threshold),
      required("profile_name", &Alert::profile_name),
      optional("group_key", &Alert::group_key),
      required("labels", &Alert::labels),
  };
};
template <>
struct Binding<bench::Check> {
  // The bound name need not match the C++ type: Check is bound as ServiceCheckSpec.
  static constexpr std::string_view name = "ServiceCheckSpec";
  static constexpr auto fields = std::tuple{
      required("name", &bench::Check::name), required("protocol", &bench::Check::protocol),
      optional("port", &bench::Check::port), required("timeout_ms", &bench::Check::timeout_ms),
      required("enabled", &bench::Check::enabled)};
};
template <>
struct Binding<bench::Profile> {
  static constexpr std::string_view name = "Profile";
  static constexpr auto fields = std::tuple{
      required("name", &bench::Profile::name),     required("priority", &bench::Profile::priority),
      required("match", &bench::Profile::match),   required("poll", &bench::Profile::poll),
      required("checks", &bench::Profile::checks), required("schedule", &bench::Profile::schedule)};
};
}  // namespace corvantis::json

namespace json_bench {

using namespace corvantis;

// The agent is a long-running process whose heap stays warm. Without this, glibc hands the
// megabyte-sized buffers of every iteration back to the kernel and the figures measure page
// faults (very costly on virtual machines) instead of the libraries; the setting applies to all
// three libraries alike.
const bool kWarmHeap = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // 256 << 20 is 256 MiB: glibc keeps the free top of the heap in the process until it grows past
  // that size.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // The value itself carries nothing; it gives the initialiser a result, so that the calls above
  // run during static initialisation, ahead of the benchmarks.
  return true;
}();

// The result depends on n alone, so the same n yields the same alert in every run. The two ids are
// fixed, so all alerts of the list share them. Seven optionals, such as cleared_at and group_key,
// stay empty, which puts absent values into the documents too.
bench::Alert sample_alert(int n) {
  using namespace std::chrono;
  bench::Alert a;
  a.id = *json::parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  a.device_id = *json::parse_uuid("0a1b2c3d-10b1-426f-9247-bb680e5fe0c8");
  // The two remainders wrap at different points: n = 199 ends in 199.199, n = 201 in 201.1 and n =
  // 250 in 0.50.
  a.device_ip = "10.20." + std::to_string(n % 250) + "." + std::to_string(n % 200);
  a.name = "interface down";
  a.level = bench::Level::Critical;
  a.row_key = "ifIndex=" + std::to_string(n);
  // Cyrillic letters and embedded quotes make the libraries handle multi-byte UTF-8 and escaping,
  // not just plain ASCII runs.
  a.message = "Интерфейс Gi0/" + std::to_string(n) + " недоступен \"uplink\"";
  // The three facts are a string, an integer and a double, so the generic value holds mixed kinds.
  a.facts["ifDescr"] = "GigabitEthernet0/" + std::to_string(n);
  a.facts["ifOperStatus"] = 2;
  a.facts["ifSpeed"] = 1.0e9;
  // The milliseconds vary with n: n = 1 gives 08:00:00.251 and n = 1000 gives 08:00:01.250.
  a.first_seen = sys_days{year{2026} / 9 / 25} + hours{8} + milliseconds{250 + n};
  a.last_seen = a.first_seen + seconds{90};
  a.activated_at = a.first_seen;
  a.occurrence_count = 3;
  // Multiples of 0.25 are exact in binary, while 1e-6 below is not, so number conversion meets
  // both kinds.
  a.value = 0.25 * n;
  a.threshold = 1e-6;
  a.profile_name = "cisco-ios";
  a.labels = {"core", "site-a"};
  return a;
}

bench::Profile sample_profile() {
  bench::Profile p;
  p.name = "cisco-ios";
  p.priority = 10;
  p.match = "sysDescr contains \"Cisco IOS\"";
  // The map orders its keys as text, so metric_10 comes before metric_2 when it is iterated.
  for (int k = 0; k < 40; ++k) p.poll["metric_" + std::to_string(k)] = "1.3.6.1.2.1.2.2.1." + std::to_string(k);
  // The braces fill Check by position, so reordering its members changes what these values mean.
  // The ports run from 22 to 29.
  for (int k = 0; k < 8; ++k) p.checks.push_back({"check" + std::to_string(k), "tcp", std::uint16_t(22 + k), 2000, true});
  p.schedule = CalendarSchedule{{1, 2, 3}, {}, TimeOfDay{7, 30, 0, 0}};
  return p;
}

// Built on the first call and kept for the rest of the run, so the returned reference stays valid.
// All three libraries read text produced by json::to_text.
const std::string& alert_text() {
  static const std::string t = json::to_text(sample_alert(1));
  return t;
}
const std::string& profile_text() {
  static const std::string t = json::to_text(sample_profile());
  return t;
}
// Alerts are added until their estimated size reaches 1 << 20 bytes, counting each one as long as
// alert 1. Larger n print more digits and the list adds separators, so the real text comes out
// slightly longer than the estimate.
const std::string& list_text() {
  static const std::string t = [] {
    std::vector<bench::Alert> v;
    std::size_t size = 0;
    for (int n = 0; size < (1u << 20); ++n) {
      v.push_back(sample_alert(n));
      size += alert_text().size();
    }
    return json::to_text(v);
  }();
  return t;
}

// Any number other than 0 or 1 selects the list, matching the default branch of the typed read.
const std::string& doc(int which) {
  return which == 0 ? alert_text() : which == 1 ? profile_text() : list_text();
}

// Total bytes are iterations times the document length: 1000 passes over 900 bytes count as
// 900,000. The product is unsigned because of size_t, hence the cast back to the signed type the
// library takes.
void set_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Typed reading into the records (what handlers do with bodies).
void BM_corvantis_typed_read(benchmark::State& state) {
  // Fetched before the loop, so generating the text on first use is not timed.
  const std::string& text = doc(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The record type is a template argument, so the run-time number has to be mapped to it here.
    // Each result is a temporary, so destroying the record is timed along with reading it.
    switch (state.range(0)) {
      case 0: benchmark::DoNotOptimize(json::from_text<bench::Alert>(text)); break;
      case 1: benchmark::DoNotOptimize(json::from_text<bench::Profile>(text)); break;
      default: benchmark::DoNotOptimize(json::from_text<std::vector<bench::Alert>>(text)); break;
    }
  }
  set_bytes(state, text.size());
}

void BM_corvantis_typed_write(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  auto alert = sample_alert(1);
  auto profile = sample_profile();
  // Reading the list text back yields the same alerts without repeating the sizing loop, and
  // happens before timing starts.
  auto list = json::from_text<std::vector<bench::Alert>>(list_text()).value();
  for (auto _ : state) {
    // A new string each time makes buffer growth part of the figure, as it is for the writers that
    // return their text.
    std::string out;
    if (which == 0) json::write_text(out, alert);
    else if (which == 1) json::write_text(out, profile);
    else json::write_text(out, list);
    benchmark::DoNotOptimize(out);
  }
  // The values equal those the shared texts were written from, so the text length serves as the
  // output length.
  set_bytes(state, doc(which).size());
}

// Builds the library's generic value tree, which is the like-for-like counterpart of the nlohmann
// and Boost.JSON parse cases; the typed read skips that tree except for facts.
void BM_corvantis_value_parse(benchmark::State& state) {
  const std::string& text = doc(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  set_bytes(state, text.size());
}

void BM_corvantis_value_write(benchmark::State& state) {
  const std::string& text = doc(static_cast<int>(state.range(0)));
  // Parsed once outside the loop, so only writing is timed.
  auto v = json::parse(text).value();
  for (auto _ : state) benchmark::DoNotOptimize(json::write(v));
  set_bytes(state, text.size());
}

void BM_nlohmann_parse(benchmark::State& state) {
  const std::string& text = doc(static_cast<int>(state.range(0)));
  // The parsed tree is a temporary, so freeing its nodes counts towards each iteration, as in the
  // other parse cases.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  set_bytes(state, text.size());
}

void BM_nlohmann_dump(benchmark::State& state) {
  const std::string& text = doc(static_cast<int>(state.range(0)));
  auto v = nlohmann::json::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(v.dump());
  // Counted by the source text, not by what dump() returns. The libraries may format numbers or
  // order keys differently, and a common length keeps their rates comparable.
  set_bytes(state, text.size());
}

void BM_boost_json_parse(benchmark::State& state) {
  const std::string& text = doc(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
  set_bytes(state, text.size());
}

void BM_boost_json_serialize(benchmark::State& state) {
  const std::string& text = doc(static_cast<int>(state.range(0)));
  auto v = boost::json::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(v));
  set_bytes(state, text.size());
}

// 0: alert, 1: profile, 2: list of about 1 MB.
BENCHMARK(BM_corvantis_typed_read)->DenseRange(0, 2);
BENCHMARK(BM_corvantis_value_parse)->DenseRange(0, 2);
BENCHMARK(BM_nlohmann_parse)->DenseRange(0, 2);
BENCHMARK(BM_boost_json_parse)->DenseRange(0, 2);
// Writers are registered after all readers, with the same arguments 0 to 2, so rows with equal
// numbers refer to the same document.
BENCHMARK(BM_corvantis_typed_write)->DenseRange(0, 2);
BENCHMARK(BM_corvantis_value_write)->DenseRange(0, 2);
BENCHMARK(BM_nlohmann_dump)->DenseRange(0, 2);
BENCHMARK(BM_boost_json_serialize)->DenseRange(0, 2);

}  // namespace json_bench
