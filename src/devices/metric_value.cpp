/*
 * Converts metric values, poll outcomes and maps of outcomes to JSON and back. Writing either
 * builds a json::Value tree or appends text straight to a string. Reading text first tries a
 * single pass that knows just the shapes the writers give; if that declines, the text is parsed
 * into a tree and judged by the tolerant reader, which also supplies the error. Tables nest, so
 * writers and readers recurse through the fields of each row. The two reading paths must agree on
 * any text the quick one accepts, because its result is returned without a second look.
 */
#include "devices/metric_value.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "json/reader.hpp"
#include "json/write.hpp"

namespace corvantis::devices {

json::Value metric_value_to_json(const MetricValue& v) {
  return std::visit(
      [](const auto& x) -> json::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity, so these become null. The trip is one way: try_read
          // refuses null, so such a value does not read back as a double.
          return std::isfinite(x) ? json::Value(x) : json::Value();
        } else if constexpr (std::is_same_v<T, MetricValue::Table>) {
          json::Array rows;
          rows.reserve(x.size());
          for (const auto& row : x) {
            json::Object fields;
            for (const auto& [name, value] : row.fields) fields.emplace(name, metric_value_to_json(value));
            json::Object o;
            o.emplace("index", json::Value(row.index));
            o.emplace("fields", json::Value(std::move(fields)));
            rows.emplace_back(std::move(o));
          }
          return json::Value(std::move(rows));
        } else {
          // Integers, strings and booleans reach this branch and map directly to a JSON value.
          return json::Value(x);
        }
      },
      v.value);
}

namespace {

// A row's "index" before its "fields" (the compact text), or after them (the order of the keys
// of a JSON object, which json::write follows).
template <bool kIndexFirst>
void write_value(std::string& out, const MetricValue& v) {
  // The last branch takes whatever is not an integer, double, string or bool as a table, so a new
  // alternative in the variant needs its own branch ahead of it.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          json::write_i64(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          json::write_f64(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          json::write_string(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else {
          out.push_back('[');
          bool first_row = true;
          for (const auto& row : x) {
            if (!first_row) out.push_back(',');
            first_row = false;
            if constexpr (kIndexFirst) {
              out += "{\"index\":";
              json::write_string(out, row.index);
              out += ",\"fields\":{";
            } else {
              out += "{\"fields\":{";
            }
            bool first = true;
            for (const auto& [name, value] : row.fields) {
              if (!first) out.push_back(',');
              first = false;
              json::write_string(out, name);
              out.push_back(':');
              // Passing kIndexFirst on keeps one key order through nested tables.
              write_value<kIndexFirst>(out, value);
            }
            if constexpr (kIndexFirst) {
              out += "}}";
            } else {
              out += "},\"index\":";
              json::write_string(out, row.index);
              out.push_back('}');
            }
          }
          out.push_back(']');
        }
      },
      v.value);
}

}  // namespace

// Appends to out without clearing it. A table with one row gives, for example,
// [{"index":"1","fields":{"up":true}}].
void write_metric_value(std::string& out, const MetricValue& v) { write_value<true>(out, v); }

// The same row comes out here as [{"fields":{"up":true},"index":"1"}], matching the text of the
// tree from metric_value_to_json without building that tree.
std::string metric_value_to_json_value_text(const MetricValue& v) {
  std::string out;
  write_value<false>(out, v);
  return out;
}

std::string metric_value_to_json_text(const MetricValue& v) {
  std::string out;
  write_metric_value(out, v);
  return out;
}

namespace {

// Declared ahead because rows and values read each other: a table holds rows, and a row's fields
// hold values that may be tables again.
std::optional<MetricValue> try_read(const json::Value& v);

// Accepts a row as an object or as a two-element array, so {"index":"1","fields":{}} and ["1",{}]
// give the same row. Other keys in the object form are ignored.
std::optional<MetricTableRow> try_read_row(const json::Value& v) {
  const json::Value* index = nullptr;
  const json::Value* fields = nullptr;
  if (const auto* o = v.as_object()) {
    index = v.find("index");
    fields = v.find("fields");
    (void)o;
  } else if (const auto* a = v.as_array(); a && a->size() == 2) {
    index = &(*a)[0];
    fields = &(*a)[1];
  }
  // A missing key, an array of another length and a value that is neither object nor array all
  // leave the pointers null and end here, before anything is dereferenced.
  if (!index || !fields || !index->is_string() || !fields->is_object()) return std::nullopt;
  MetricTableRow row;
  row.index = *index->as_string();
  for (const auto& [name, value] : *fields->as_object()) {
    auto read = try_read(value);
    // One unreadable field rejects the row, and through try_read the whole table; no partial
    // result is returned.
    if (!read) return std::nullopt;
    row.fields.emplace(name, std::move(*read));
  }
  return row;
}

std::optional<MetricValue> try_read(const json::Value& v) {
  const auto& s = v.storage();
  // The case numbers are positions in the variant behind json::Value, so they must change together
  // with the order of its alternatives. std::get would throw on a mismatch.
  switch (s.index()) {
    case 1: return MetricValue{std::get<bool>(s)};
    case 2: return MetricValue{std::get<std::int64_t>(s)};
    case 3: {
      const auto u = std::get<std::uint64_t>(s);
      // Unsigned numbers that fit become signed integers, and larger ones become doubles, which
      // may lose low digits. 9223372036854775807 stays an integer, while 9223372036854775808 turns
      // into a double.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return MetricValue{static_cast<std::int64_t>(u)};
      return MetricValue{static_cast<double>(u)};
    }
    case 4: return MetricValue{std::get<double>(s)};
    case 5: return MetricValue{std::get<std::string>(s)};
    case 6: {
      // An empty array is a valid table without rows.
      MetricValue::Table rows;
      const auto& a = std::get<json::Array>(s);
      rows.reserve(a.size());
      for (const auto& e : a) {
        auto row = try_read_row(e);
        if (!row) return std::nullopt;
        rows.push_back(std::move(*row));
      }
      return MetricValue{std::move(rows)};
    }
    default: return std::nullopt;  // null, object
  }
}

}  // namespace

// Gives the same message however deep the mismatch lies, since try_read reports only that it
// failed.
std::expected<MetricValue, std::string> read_metric_value(const json::Value& v) {
  auto out = try_read(v);
  if (!out) return std::unexpected(std::string(kMetricValueMismatch));
  return std::move(*out);
}

namespace {

// One pass over the forms the writers give, straight into the value: no JSON value is built.
// False at anything else (null, an object, a row in another shape, names out of order), where
// the caller starts over with the reader that judges every text; syntax errors are thrown.
bool read_written(json::TextReader& r, MetricValue& out);

// After "{" of a row's fields was taken. Names strictly ascending: no name repeats, so the
// fields are what a JSON object read whole would give.
bool read_written_fields(json::TextReader& r, std::map<std::string, MetricValue>& fields) {
  bool first = true;
  bool has = false;
  for (std::string name = r.map_key(first, has); has; name = r.map_key(first, has)) {
    r.map_colon();
    // The map is sorted, so comparing with its last key is enough. Names "a","b" pass; "b","a" or
    // "a","a" return false and leave the decision to the full parser. The writers iterate the
    // sorted map, so their own text passes.
    if (!fields.empty() && !(std::prev(fields.end())->first < name)) return false;
    MetricValue v;
    if (!read_written(r, v)) return false;
    // The check above proves that the name belongs at the end, so the hint spares a search for
    // each insertion.
    fields.emplace_hint(fields.end(), std::move(name), std::move(v));
  }
  r.map_end();
  return true;
}

// After "{" of a row was taken: exactly its "index" (a text) and its "fields", in either order.
bool read_written_row(json::TextReader& r, MetricTableRow& row) {
  bool first = true;
  bool has = false;
  bool index = false;
  bool fields = false;
  for (std::string key = r.map_key(first, has); has; key = r.map_key(first, has)) {
    r.map_colon();
    // The flags make a repeated key fall through to the refusal below, as an unknown key does.
    if (key == "index" && !index) {
      if (r.peek_ws() != '"') return false;
      row.index = r.read_string();
      index = true;
    } else if (key == "fields" && !fields) {
      // The type is checked by peeking, before anything is consumed as an object.
      if (r.peek_ws() != '{') return false;
      r.enter();
      r.eat();
      if (!read_written_fields(r, row.fields)) return false;
      r.leave();
      fields = true;
    } else {
      return false;
    }
  }
  r.map_end();
  return index && fields;
}

// A false result can leave both the reader and the output partly advanced, so the caller must drop
// them and not resume from there.
bool read_written(json::TextReader& r, MetricValue& out) {
  const auto p = r.peek_ws();
  if (!p) return false;
  switch (*p) {
    // The first letter is eaten here, so only the rest of the word is left to match.
    case 't': r.eat(); r.read_ident("rue"); out.value = true; return true;
    case 'f': r.eat(); r.read_ident("alse"); out.value = false; return true;
    case '"': out.value = r.read_string(); return true;
    case '[': {
      r.enter();
      r.eat();
      MetricValue::Table rows;
      bool first = true;
      while (r.seq_has_next(first)) {
        if (r.peek_ws() != '{') return false;
        // Each enter is paired with a leave once the row or table has been read. Paths that return
        // false skip the leave, as the reader is then abandoned.
        r.enter();
        r.eat();
        MetricTableRow row;
        if (!read_written_row(r, row)) return false;
        r.leave();
        rows.push_back(std::move(row));
      }
      r.leave();
      r.seq_end();
      out.value = std::move(rows);
      return true;
    }
    default: {
      if (*p != '-' && (*p < '0' || *p > '9')) return false;
      const bool positive = *p != '-';
      // The minus sign is consumed here, and read_number learns of it through its argument.
      if (!positive) r.eat();
      const json::Number n = r.read_number(positive);
      switch (n.kind) {
        case json::Number::Kind::i64: out.value = n.i; break;
        case json::Number::Kind::f64: out.value = n.f; break;
        case json::Number::Kind::u64:
          // Same limit as in try_read, so a large number gets the same type on either reading
          // path.
          if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            out.value = static_cast<std::int64_t>(n.u);
          else
            out.value = static_cast<double>(n.u);
          break;
      }
      return true;
    }
  }
}

}  // namespace

// An empty result means "not decided here", not "invalid". The catch-all keeps exceptions from
// leaving a noexcept function, which would end the program.
std::optional<MetricValue> read_written_metric_value(std::string_view text) noexcept {
  try {
    json::TextReader r(text);
    MetricValue out;
    if (!read_written(r, out)) return std::nullopt;
    // Without this check, text such as "1 2" could be taken as the value 1.
    r.expect_end();
    return out;
  } catch (...) {
    // Malformed text (or no memory): the reader that judges every text says what is wrong.
    return std::nullopt;
  }
}

std::expected<MetricValue, std::string> read_metric_value_text(std::string_view text) {
  // The quick pass gives no reason when it declines, so errors come from the parser for bad syntax
  // or from read_metric_value for a wrong shape.
  if (auto written = read_written_metric_value(text)) return std::move(*written);
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return read_metric_value(*parsed);
}

// Writes an object with a single key, such as {"Ok":5} or {"Err":"timeout"}, the shape
// read_metric_poll_outcome requires.
json::Value metric_poll_outcome_to_json(const MetricPollOutcome& o) {
  json::Object obj;
  if (const auto* v = std::get_if<MetricValue>(&o))
    obj.emplace("Ok", metric_value_to_json(*v));
  else
    obj.emplace("Err", json::Value(std::get<PollFailure>(o).text));
  return json::Value(std::move(obj));
}

std::expected<MetricPollOutcome, std::string> read_metric_poll_outcome(const json::Value& v) {
  if (v.is_string()) {
    const auto& s = *v.as_string();
    // A bare "Ok" or "Err" is a known name lacking its value, so it gets a different message from
    // an unknown name.
    if (s == "Ok" || s == "Err") return std::unexpected("invalid type: unit variant, expected newtype variant");
    return std::unexpected("unknown variant `" + s + "`, expected `Ok` or `Err`");
  }
  const auto* o = v.as_object();
  if (!o) return std::unexpected(std::string("invalid type: expected enum MetricPollOutcome"));
  // Must come before the first entry is taken below, since an empty object has none to
  // dereference.
  if (o->size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
  const auto& [key, value] = *o->begin();
  if (key == "Ok") {
    auto read = read_metric_value(value);
    if (!read) return std::unexpected(read.error());
    return MetricPollOutcome{std::move(*read)};
  }
  if (key == "Err") {
    if (!value.is_string()) return std::unexpected(std::string("invalid type: expected a string"));
    return MetricPollOutcome{PollFailure{*value.as_string()}};
  }
  return std::unexpected("unknown variant `" + key + "`, expected `Ok` or `Err`");
}

// No map becomes null and an empty map becomes {}, so the two stay distinct when read back.
json::Value outcome_map_to_json(const std::optional<OutcomeMap>& m) {
  if (!m) return json::Value();
  json::Object o;
  for (const auto& [name, outcome] : *m) o.emplace(name, metric_poll_outcome_to_json(outcome));
  return json::Value(std::move(o));
}

std::expected<std::optional<OutcomeMap>, std::string> read_outcome_map(const json::Value& v) {
  // Null is a success holding no map, unlike the error returned for other values that are not
  // objects.
  if (v.is_null()) return std::optional<OutcomeMap>();
  const auto* o = v.as_object();
  if (!o) return std::unexpected(std::string("invalid type: expected a map"));
  OutcomeMap out;
  for (const auto& [name, value] : *o) {
    auto read = read_metric_poll_outcome(value);
    // The first bad entry stops the reading, and the entries gathered so far are discarded.
    if (!read) return std::unexpected(read.error());
    out.emplace(name, std::move(*read));
  }
  return std::optional<OutcomeMap>(std::move(out));
}

}  // namespace corvantis::devices
