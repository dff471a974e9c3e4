/*
 * Checks and decodes the text parts of an HTTP request: the content type of a JSON body, the query
 * string and the path parameters. Failures come back as values: a Rejection with status and
 * message, a plain message for one query value, or an empty optional. The query string is split
 * and decoded before single values go through the integer and boolean readers. The path readers
 * check that every value is UTF-8 before they match counts or names, and read_param then converts
 * one value at a time. The functions share no state.
 */
#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/percent.hpp"
#include "core/text.hpp"
#include "json/body.hpp"
#include "json/path_params.hpp"
#include "json/query.hpp"

namespace corvantis::json {

// ---- bodies ---------------------------------------------------------------------------------------

namespace {

// The characters allowed in a header token: printable ASCII without space and without the
// separators listed below.
bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// Folds case byte by byte. The casts matter, because std::tolower is undefined for a negative
// char.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(a[k])) != std::tolower(static_cast<unsigned char>(b[k])))
      return false;
  return true;
}

}  // namespace

// Parses the entire header before comparing names, so a malformed parameter refuses even a right
// media type: "application/json; charset" is false.
bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view s = *content_type;
  // Tab is the one control character let through, since it may stand as blank space around a
  // semicolon.
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c >= 0x7F)) return false;
  // type "/" subtype, then parameters: *( OWS ";" OWS name "=" (token / quoted-string) ).
  std::size_t i = 0;
  while (i < s.size() && is_token_char(static_cast<unsigned char>(s[i]))) ++i;
  std::string_view type = s.substr(0, i);
  if (type.empty() || i >= s.size() || s[i] != '/') return false;
  std::size_t start = ++i;
  while (i < s.size() && is_token_char(static_cast<unsigned char>(s[i]))) ++i;
  std::string_view subtype = s.substr(start, i - start);
  if (subtype.empty()) return false;
  // Each pass takes one parameter. Running out of text after blanks or after a semicolon is
  // accepted, so "application/json;" passes.
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    if (s[i] != ';') return false;
    ++i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::size_t ns = i;
    while (i < s.size() && is_token_char(static_cast<unsigned char>(s[i]))) ++i;
    // The equals sign must follow the name directly, with no blank between.
    if (i == ns || i >= s.size() || s[i] != '=') return false;
    ++i;
    if (i < s.size() && s[i] == '"') {
      // A backslash skips two characters, so an escaped quote does not end the string. A backslash
      // as the last character pushes i past the end, which the next check refuses as unterminated.
      ++i;
      while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      if (i >= s.size()) return false;
      ++i;
    } else {
      std::size_t vs = i;
      while (i < s.size() && is_token_char(static_cast<unsigned char>(s[i]))) ++i;
      // An unquoted value may not be empty, while the quoted form "" may.
      if (i == vs) return false;
    }
  }
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // The part after the last plus decides: "problem+json" has its plus at 4+3=7 and leaves "json".
  auto plus = subtype.rfind('+');
  return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

Rejection not_json_rejection() { return {415, "Expected request with `Content-Type: application/json`"}; }

Rejection too_large_rejection() { return {413, "Failed to buffer the request body: length limit exceeded"}; }

Rejection unreadable_rejection(std::string_view transport) {
  return {400, "Failed to buffer the request body: " + std::string(transport)};
}

// Well-formed JSON that does not fit the target type gives 422; other read errors, such as bad
// syntax or an early end, give 400.
Rejection body_error_rejection(const ReadError& e) {
  if (e.is_data()) return {422, "Failed to deserialize the JSON body into the target type: " + e.to_string()};
  return {400, "Failed to parse the request body as JSON: " + e.to_string()};
}

// ---- query strings ------------------------------------------------------------------------------------

std::string form_decode(std::string_view text) {
  // Percent decoding comes first, since one character may be spread over several escapes and can
  // be judged as UTF-8 only once its bytes are joined.
  return text::to_utf8_lossy(text::form_percent_decode(text));
}

// Splits before decoding, so an escaped & or = stays part of its name or value. Repeated names are
// all kept, in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Skips the gaps in texts such as "a=1&&b=2".
    if (pair.empty()) continue;
    // The first equals sign divides: "a=b=c" gives "a" and "b=c", and a pair without one gets an
    // empty value.
    auto eq = pair.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(form_decode(pair), std::string());
    else
      out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
  }
  return out;
}

namespace {

// Reads decimal digits with one optional leading plus; a minus counts as an invalid digit. After
// an overflow the scan goes on, so a bad character further along is reported in preference to the
// size.
template <class U>
std::expected<U, std::string> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  U v = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    U d = static_cast<U>(c - '0');
    // Tests before multiplying, as v * 10 + d could wrap. For 32 bits and v = 429496729, the digit
    // 5 gives a limit of 429496729 and fits, while 6 gives 429496728 and overflows.
    if (!overflow && v > (std::numeric_limits<U>::max() - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return v;
}

}  // namespace

std::expected<std::uint32_t, std::string> query_u32(std::string_view text) {
  return parse_unsigned<std::uint32_t>(text);
}

std::expected<std::uint64_t, std::string> query_u64(std::string_view text) {
  return parse_unsigned<std::uint64_t>(text);
}

std::expected<bool, std::string> query_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected("provided string was not `true` or `false`");
}

Rejection query_rejection(std::string_view message) {
  return {400, "Failed to deserialize query string: " + std::string(message)};
}

// ---- path parameters --------------------------------------------------------------------------------------

std::optional<std::int64_t> parse_i64_text(std::string_view text) {
  // The magnitude is gathered unsigned, because that of the lowest int64 is one more than the
  // highest int64.
  std::string_view d = text;
  bool neg = false;
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) {
    neg = d.front() == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    // Keeps the multiplication below from wrapping. No valid number is lost, as the prefixes of a
    // 19-digit int64 stay well under this limit.
    if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
  }
  if (!neg && v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  // Subtracting in unsigned arithmetic avoids signed overflow: for a magnitude of 2^63 the result
  // is again 2^63, which converts to the lowest int64.
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

namespace {

std::optional<Rejection> check_utf8(RawParams params) {
  for (const auto& [name, value] : params)
    if (!text::is_valid_utf8(value)) return Rejection{400, "Invalid URL: Invalid UTF-8 in `" + name + "`"};
  return std::nullopt;
}

Rejection wrong_count(std::size_t expected, std::size_t got) {
  return {500, "Wrong number of path arguments for `Path`. Expected " + std::to_string(expected) + " but got " +
                   std::to_string(got)};
}

// `where` is "value at index 1" or "`id`" for the integer message. Appends the value to `out`.
std::optional<Rejection> read_param(const std::string& text, ParamKind kind, const std::string& where,
                                    std::vector<ParamValue>& out) {
  // An empty result means success. The index given to in_place_index selects the ParamValue
  // alternative: 0 text, 1 UUID, 2 integer.
  switch (kind) {
    case ParamKind::text: out.emplace_back(std::in_place_index<0>, text); return std::nullopt;
    case ParamKind::uuid: {
      std::string reason;
      auto id = parse_uuid(text, &reason);
      if (!id) return Rejection{400, "Invalid URL: UUID parsing failed: " + reason};
      out.emplace_back(std::in_place_index<1>, *id);
      return std::nullopt;
    }
    case ParamKind::i64: {
      auto v = parse_i64_text(text);
      if (!v) return Rejection{400, "Invalid URL: Cannot parse " + where + " with value `" + text + "` to a `i64`"};
      out.emplace_back(std::in_place_index<2>, *v);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<ParamValue>, Rejection> read_path_positional(RawParams params,
                                                                        std::span<const ParamKind> kinds) {
  if (auto r = check_utf8(params)) return std::unexpected(*r);
  // Must come before the loop, which uses one index for both sequences.
  if (params.size() != kinds.size()) return std::unexpected(wrong_count(kinds.size(), params.size()));
  std::vector<ParamValue> out;
  out.reserve(kinds.size());
  for (std::size_t k = 0; k < kinds.size(); ++k)
    if (auto r = read_param(params[k].second, kinds[k], "value at index " + std::to_string(k), out))
      return std::unexpected(*r);
  return out;
}

std::expected<std::vector<ParamValue>, Rejection> read_path_named(
    RawParams params, std::span<const std::pair<std::string_view, ParamKind>> fields) {
  if (auto r = check_utf8(params)) return std::unexpected(*r);
  // Values are read in route order so the first bad parameter of the route is the one named.
  std::vector<std::size_t> order;  // field index of each value read, in route order
  std::vector<ParamValue> read;
  // Parameters no field asks for are skipped. If a name repeats, each value must still parse, but
  // the lookup below finds the first.
  for (const auto& [name, value] : params) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].first != name) continue;
      if (auto r = read_param(value, fields[k].second, "`" + name + "`", read)) return std::unexpected(*r);
      // Pushed right after read_param appended its value, so order[j] always names the field of
      // read[j].
      order.push_back(k);
    }
  }
  std::vector<ParamValue> out;
  out.reserve(fields.size());
  // Puts the values back into field order. With fields kind, id and a route giving id first, order
  // is {1, 0}, so kind is taken from read[1].
  for (std::size_t k = 0; k < fields.size(); ++k) {
    auto at = std::find(order.begin(), order.end(), k);
    if (at == order.end()) return std::unexpected(wrong_count(fields.size(), params.size()));
    out.push_back(read[static_cast<std::size_t>(at - order.begin())]);
  }
  return out;
}

}  // namespace corvantis::json
