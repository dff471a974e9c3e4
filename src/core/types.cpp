/*
 * Turns enums into their words and back, reads, writes and matches times of day, makes sort keys
 * from IPv4 texts, and fills in and trims credentials. Each enum has a table of words in
 * enumerator order, so an enumerator's value is its index: word_of reads the table at that index,
 * and find_word searches the table and casts the index it finds. A text that does not parse gives
 * an empty optional or, for an address, the key that sorts last.
 */
#include "core/types.hpp"

#include <algorithm>
#include <ctime>

#include "core/text.hpp"

namespace corvantis {

namespace {

// The order must follow QueueKind: "metric_poll" stands at index 4, the value of
// QueueKind::MetricPoll. A word too many does not compile, but one too few leaves an empty word at
// the end, which an empty text would then match.
constexpr std::array<std::string_view, kQueueKindCount> kQueueKindWords = {
    "discovery",          "snmp_poll",          "dedup",
    "profile_apply",      "metric_poll",        "alert_eval",
    "reachability_poll",  "service_check_poll", "notification_dispatch",
    "topology_recompute", "operator_action"};

// Same order as above. These words only go out: queue_kind_from_str searches the stored words, so
// "MetricPoll" is not read back.
constexpr std::array<std::string_view, kQueueKindCount> kQueueKindAnswerWords = {
    "Discovery",         "SnmpPoll",         "Dedup",
    "ProfileApply",      "MetricPoll",       "AlertEval",
    "ReachabilityPoll",  "ServiceCheckPoll", "NotificationDispatch",
    "TopologyRecompute", "OperatorAction"};

constexpr std::array<std::string_view, kDomainCount> kDomainWords = {
    "settings", "alerts", "devices", "discovery_configs", "device_metrics", "profiles",
    "logs",     "jobs",   "maintenance_windows", "notifications", "topology", "group_alerts"};

// The sizes of these three tables are written out here, not shared with the header. A new
// enumerator needs its word and a larger size, or word_of would read past the end.
constexpr std::array<std::string_view, 2> kSnmpVersionWords = {"v1", "v2c"};
constexpr std::array<std::string_view, 6> kAuthProtocolWords = {"md5",    "sha1",   "sha224",
                                                                 "sha256", "sha384", "sha512"};
constexpr std::array<std::string_view, 7> kPrivProtocolWords = {
    "des", "des3", "aes128", "aes192_blumenthal", "aes192_reeder", "aes256_blumenthal",
    "aes256_reeder"};

// The caller names E; N comes from the table. The first equal word wins, so two equal words would
// hide the later enumerator.
template <class E, std::size_t N>
std::optional<E> find_word(const std::array<std::string_view, N>& words, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// There is no range check: `value` must be one of the named enumerators. The view points at a
// string literal and stays valid for the whole run.
template <std::size_t N, class E>
std::string_view word_of(const std::array<std::string_view, N>& words, E value) {
  return words[static_cast<std::size_t>(value)];
}

// Right only while the enumerators run from 0 to N - 1 without gaps.
template <class E, std::size_t N>
constexpr std::array<E, N> all_values() {
  std::array<E, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<E>(i);
  return out;
}

}  // namespace

// Both arrays are computed at compile time, so initialisers of other static objects can already
// read them.
const std::array<QueueKind, kQueueKindCount> kAllQueueKinds = all_values<QueueKind, kQueueKindCount>();
const std::array<Domain, kDomainCount> kAllDomains = all_values<Domain, kDomainCount>();

std::string_view as_str(QueueKind kind) noexcept { return word_of(kQueueKindWords, kind); }
std::string_view answer_word(QueueKind kind) noexcept { return word_of(kQueueKindAnswerWords, kind); }
std::optional<QueueKind> queue_kind_from_str(std::string_view text) noexcept {
  return find_word<QueueKind>(kQueueKindWords, text);
}

std::string_view as_str(Domain domain) noexcept { return word_of(kDomainWords, domain); }
std::optional<Domain> domain_from_str(std::string_view text) noexcept {
  return find_word<Domain>(kDomainWords, text);
}

std::string_view as_str(SnmpVersion v) noexcept { return word_of(kSnmpVersionWords, v); }
std::string_view as_str(SnmpAuthProtocol p) noexcept { return word_of(kAuthProtocolWords, p); }
std::string_view as_str(SnmpPrivProtocol p) noexcept { return word_of(kPrivProtocolWords, p); }
std::optional<SnmpVersion> snmp_version_from_str(std::string_view text) noexcept {
  return find_word<SnmpVersion>(kSnmpVersionWords, text);
}
std::optional<SnmpAuthProtocol> snmp_auth_protocol_from_str(std::string_view text) noexcept {
  return find_word<SnmpAuthProtocol>(kAuthProtocolWords, text);
}
std::optional<SnmpPrivProtocol> snmp_priv_protocol_from_str(std::string_view text) noexcept {
  return find_word<SnmpPrivProtocol>(kPrivProtocolWords, text);
}

// ---- Schedules ---------------------------------------------------------------------------

namespace {

// Reads exactly two ASCII digits at `at`. The length is checked first, so an offset past the end
// just fails, and `out` is left alone on failure.
bool two_digits(std::string_view s, std::size_t at, unsigned& out) {
  if (at + 2 > s.size()) return false;
  const char a = s[at], b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  out = static_cast<unsigned>((a - '0') * 10 + (b - '0'));
  return true;
}

}  // namespace

std::optional<TimeOfDay> parse_time_of_day(std::string_view s) noexcept {
  unsigned h = 0, m = 0, sec = 0;
  // The length test must come before s[2] is read. "7:30" fails in the first call, because its
  // second character is the colon.
  if (!two_digits(s, 0, h) || s.size() < 5 || s[2] != ':' || !two_digits(s, 3, m)) return std::nullopt;
  if (h > 23 || m > 59) return std::nullopt;
  std::uint32_t nanos = 0;
  // Anything beyond "HH:MM" must be a full seconds part: "07:30:" gets in here and fails for want
  // of digits at 6.
  if (s.size() > 5) {
    if (s[5] != ':' || !two_digits(s, 6, sec) || sec > 59) return std::nullopt;
    if (s.size() > 8) {
      // A dot with nothing after it is refused.
      if (s[8] != '.' || s.size() == 9) return std::nullopt;
      std::size_t digits = 0;
      // The loop goes on to the end even after nine digits, so that a stray character behind them
      // is still refused. With at most nine digits counted, `nanos` stays below 1000000000 and
      // fits 32 bits.
      for (std::size_t i = 9; i < s.size(); ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') return std::nullopt;
        // Digits past nanoseconds carry nothing representable; they are read and dropped.
        if (digits < 9) {
          nanos = nanos * 10 + static_cast<std::uint32_t>(c - '0');
          ++digits;
        }
      }
      // Scales a short fraction to nanoseconds: ".25" leaves 25 after two digits, and seven more
      // steps make it 250000000.
      for (; digits < 9; ++digits) nanos *= 10;
    }
  }
  return TimeOfDay{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m),
                   static_cast<std::uint8_t>(sec), nanos};
}

std::string format_time_of_day(const TimeOfDay& t) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", static_cast<unsigned>(t.hour),
                        static_cast<unsigned>(t.minute), static_cast<unsigned>(t.second));
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.nanosecond != 0) {
    // Takes the shortest of the three widths that loses nothing: 250000000 gives ".250", 125000
    // gives ".000125" and 1 gives ".000000001".
    if (t.nanosecond % 1000000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", t.nanosecond / 1000000);
    } else if (t.nanosecond % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", t.nanosecond / 1000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", t.nanosecond);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool matches_calendar(const Schedule& schedule, std::chrono::year_month_day date, unsigned hour,
                      unsigned minute) noexcept {
  const auto* cal = std::get_if<CalendarSchedule>(&schedule);
  if (cal == nullptr) return false;
  const auto month = static_cast<unsigned>(date.month());
  const auto day = static_cast<unsigned>(date.day());
  // An empty list allows any value. Others are compared as they are, so an entry such as month 13
  // matches no date and is not an error.
  auto listed = [](const std::vector<std::uint32_t>& list, unsigned v) {
    return list.empty() || std::find(list.begin(), list.end(), v) != list.end();
  };
  if (!listed(cal->months, month) || !listed(cal->days_of_month, day)) return false;
  // True for every call within the due minute; a caller that asks more than once in that minute
  // must itself keep from acting twice.
  return hour == cal->time.hour && minute == cal->time.minute;
}

LocalTime to_local_time(std::chrono::system_clock::time_point t) noexcept {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Writes into the caller's own struct, where plain localtime would share one static buffer
  // between threads.
  localtime_r(&tt, &tm);
  LocalTime out;
  // tm_year counts from 1900 and tm_mon from 0: 126 and 5 are June 2026.
  out.date = std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                         std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                         std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
  out.hour = static_cast<unsigned>(tm.tm_hour);
  out.minute = static_cast<unsigned>(tm.tm_min);
  out.second = static_cast<unsigned>(tm.tm_sec);
  return out;
}

// ---- Device addresses ---------------------------------------------------------------------

std::int64_t ip_sort_key(std::string_view s) noexcept {
  if (s.size() > 15) return kNonIpv4SortKey;
  std::uint32_t value = 0;
  std::size_t pos = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (pos >= s.size() || s[pos] != '.') return kNonIpv4SortKey;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned octet = 0;
    // Stopping after three digits keeps `octet` at 999 or less. A fourth digit stays unread and
    // fails at the next dot or at the final length test.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      octet = octet * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
    }
    const std::size_t len = pos - start;
    // Refuses an empty group ("1..3.4"), a value over 255 and a leading zero ("010"), while a
    // single "0" passes.
    if (len == 0 || octet > 255 || (len > 1 && s[start] == '0')) return kNonIpv4SortKey;
    value = (value << 8) | octet;
  }
  // Text left after the fourth group, such as a fifth group or a space, makes the whole address
  // invalid.
  if (pos != s.size()) return kNonIpv4SortKey;
  return static_cast<std::int64_t>(value);
}

// ---- Credentials ---------------------------------------------------------------------------

SnmpAuth default_snmp_auth() { return SnmpCommunity{SnmpVersion::V2c, "public"}; }

// Changes `auth` in place and keeps the alternative it holds. Passphrases are not touched, since
// spaces in them may be part of the secret.
void normalize_snmp_auth(SnmpAuth& auth) {
  auto trim = [](std::string& s) { s = std::string(text::trim_white_space(s)); };
  if (auto* c = std::get_if<SnmpCommunity>(&auth)) {
    trim(c->community);
  } else if (auto* v3 = std::get_if<SnmpV3Credentials>(&auth)) {
    trim(v3->user);
  }
}

// These two are the member initialisers of AiAssistantProviderConfig, so a change here reaches
// each config built without its own values.
std::string default_ai_provider() { return "gigachat"; }
std::string default_ai_scope() { return "GIGACHAT_API_PERS"; }

}  // namespace corvantis
