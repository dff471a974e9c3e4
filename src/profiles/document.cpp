/*
 * Turns profile documents into and out of JSON and gives uniform access to the three forms of a
 * metric. Reading and writing go through the member descriptions in the header; the metric variant
 * alone needs code here, because its form is told by shape and not by a tag.
 */
#include "profiles/document.hpp"

#include "json/body.hpp"

namespace corvantis::profiles {

std::string_view as_str(DeriveKind kind) noexcept { return kind == DeriveKind::Rate ? "rate" : "delta"; }

std::optional<MetricSpecDetailed> as_detailed(const MetricSpec& spec) {
  if (const auto* oid = std::get_if<std::string>(&spec)) {
    MetricSpecDetailed d;
    d.oid = *oid;
    return d;
  }
  if (const auto* d = std::get_if<MetricSpecDetailed>(&spec)) return *d;
  return std::nullopt;
}

// A bare OID has no place to hold a switch, so it counts as enabled.
bool metric_enabled(const MetricSpec& spec) noexcept {
  if (const auto* d = std::get_if<MetricSpecDetailed>(&spec)) return d->enabled;
  if (const auto* c = std::get_if<MetricSpecSshCommand>(&spec)) return c->enabled;
  return true;
}

// Never null: a bare OID yields the shared empty static. Otherwise the pointer leads into spec and
// is valid only while spec lives and keeps the same form.
const std::optional<Schedule>* metric_schedule(const MetricSpec& spec) noexcept {
  static const std::optional<Schedule> none;
  if (const auto* d = std::get_if<MetricSpecDetailed>(&spec)) return &d->schedule;
  if (const auto* c = std::get_if<MetricSpecSshCommand>(&spec)) return &c->schedule;
  return &none;
}

std::expected<ProfileFile, json::ReadError> read_profile_file(std::string_view text) {
  return json::from_text<ProfileFile>(text, json::TextOptions{json::kBodyDepthBudget, true});
}

std::string profile_to_text(const ProfileFile& profile) { return json::to_text(profile); }

json::Value profile_to_json_value(const ProfileFile& profile) { return json::to_value(profile); }

}  // namespace corvantis::profiles

namespace corvantis::json {

std::optional<profiles::MetricSpec> metric_spec_from_content(const Content& c) {
  std::optional<profiles::MetricSpec> out;
  if (c.kind == Content::Kind::string) {
    out.emplace(std::in_place_type<std::string>, c.s);
    return out;
  }
  // The object forms have no array form.
  if (c.kind != Content::Kind::object) return out;
  // Tried before the command form, so an object with both oid and command becomes an SNMP metric
  // and its command is dropped. A failed attempt only moves on to the next form, which loses the
  // exact fault.
  if (auto d = attempt([&] { return read_content<profiles::MetricSpecDetailed>(c); })) {
    out.emplace(std::in_place_type<profiles::MetricSpecDetailed>, std::move(*d));
    return out;
  }
  if (auto s = attempt([&] { return read_content<profiles::MetricSpecSshCommand>(c); })) {
    out.emplace(std::in_place_type<profiles::MetricSpecSshCommand>, std::move(*s));
  }
  // Still empty when neither object form could be read, for example {"oid":"1.3","derive":"Rate"}:
  // the derive word is wrong and there is no command.
  return out;
}

void Binding<profiles::MetricSpec>::write(std::string& out, const profiles::MetricSpec& m) {
  std::visit([&](const auto& v) { write_text(out, v); }, m);
}

Value Binding<profiles::MetricSpec>::to_value(const profiles::MetricSpec& m) {
  // The json:: qualifier is needed, as the plain name would find this member function and hide the
  // free one.
  return std::visit([](const auto& v) { return json::to_value(v); }, m);
}

}  // namespace corvantis::json
