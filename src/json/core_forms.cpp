/*
 * Holds the non-template half of the schedule and credential forms. A schedule is written as the
 * bare object of whichever alternative it holds, so reading has to find the type by trying each
 * one. Credentials carry a "kind" tag instead, added to the variant's own output by two helpers,
 * one for text and one for Value trees.
 */
#include "json/core_forms.hpp"

namespace corvantis::json {

std::optional<Schedule> schedule_from_content(const Content& c) {
  // Alternatives are objects only; an array form is no schedule.
  if (c.kind != Content::Kind::object) return std::nullopt;
  std::optional<Schedule> out;
  try {
    // The content is read before emplace runs, so a failed attempt leaves the result empty for the
    // periodic try.
    out.emplace(std::in_place_type<CalendarSchedule>, read_content<CalendarSchedule>(c));
    return out;
  } catch (ReadFailure&) {
  }
  try {
    out.emplace(std::in_place_type<PeriodicSchedule>, read_content<PeriodicSchedule>(c));
  } catch (ReadFailure&) {
  }
  return out;
}

void Binding<Schedule>::write(std::string& out, const Schedule& s) {
  std::visit([&](const auto& v) { write_text(out, v); }, s);
}

Value Binding<Schedule>::to_value(const Schedule& s) {
  return std::visit([](const auto& v) { return json::to_value(v); }, s);
}

namespace {

template <class V>
void write_tagged(std::string& out, std::string_view tag, const V& v) {
  // The variant's own object, with "kind" spliced in front of its first member.
  std::string body;
  write_text(body, v);
  out += "{\"kind\":";
  write_string(out, tag);
  // An empty body is just "{}", so it needs no comma. Otherwise {"version":"v1"} tagged
  // "community" becomes {"kind":"community","version":"v1"}, the copy starting after the body's
  // opening brace.
  if (body.size() > 2) out.push_back(',');
  out.append(body, 1, std::string::npos);
}

template <class V>
Value tagged_value(std::string_view tag, const V& v) {
  Value out = json::to_value(v);
  out["kind"] = Value(std::string(tag));
  return out;
}

}  // namespace

void Binding<SnmpAuth>::write(std::string& out, const SnmpAuth& a) {
  // Just two alternatives are handled; with a third, std::get would throw std::bad_variant_access.
  // The tags must match kSnmpAuthTags, which the reader uses.
  if (auto* c = std::get_if<SnmpCommunity>(&a))
    write_tagged(out, "community", *c);
  else
    write_tagged(out, "usm_v3", std::get<SnmpV3Credentials>(a));
}

Value Binding<SnmpAuth>::to_value(const SnmpAuth& a) {
  if (auto* c = std::get_if<SnmpCommunity>(&a)) return tagged_value("community", *c);
  return tagged_value("usm_v3", std::get<SnmpV3Credentials>(a));
}

void Binding<SshAuth>::write(std::string& out, const SshAuth& a) {
  if (auto* p = std::get_if<SshPassword>(&a))
    write_tagged(out, "password", *p);
  else
    write_tagged(out, "private_key", std::get<SshPrivateKey>(a));
}

Value Binding<SshAuth>::to_value(const SshAuth& a) {
  if (auto* p = std::get_if<SshPassword>(&a)) return tagged_value("password", *p);
  return tagged_value("private_key", std::get<SshPrivateKey>(a));
}

}  // namespace corvantis::json
