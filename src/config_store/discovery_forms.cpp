/*
 * Converts OID specs between JSON and their two-way variant, and writes discovery configurations
 * as endpoint answers. Answers go through write_members, which walks a record's Binding fields and
 * lets a callback take over chosen members: the configuration's callback replaces the subnets, and
 * each subnet's callback replaces the credentials. Secrets are stripped once, at the top, before
 * any text is produced.
 */
#include "config_store/discovery_forms.hpp"

namespace corvantis::json {

using config_store::DiscoveryOidDetailed;
using config_store::DiscoveryOidSpec;

std::optional<DiscoveryOidSpec> discovery_oid_from_content(const Content& c) {
  std::optional<DiscoveryOidSpec> out;
  if (c.kind == Content::Kind::string) {
    out.emplace(std::in_place_type<std::string>, c.s);
  } else if (c.kind == Content::Kind::object) {
    // Only an object is a detailed spec; an array of its members is no OID form.
    auto detailed = attempt([&] { return read_content<DiscoveryOidDetailed>(c); });
    // A failed read leaves the result empty, so an object such as {"columns": {}}, which lacks
    // oid, counts as no match.
    if (detailed) out.emplace(std::in_place_type<DiscoveryOidDetailed>, std::move(*detailed));
  }
  return out;
}

void Binding<DiscoveryOidSpec>::write(std::string& out, const DiscoveryOidSpec& s) {
  std::visit([&](const auto& v) { write_text(out, v); }, s);
}

Value Binding<DiscoveryOidSpec>::to_value(const DiscoveryOidSpec& s) {
  return std::visit([](const auto& v) { return json::to_value(v); }, s);
}

namespace {

// A record written by its binding's members in order, with `special` writing the members it
// knows (returning true) and the binding's writer the rest.
template <class T, class Special>
void write_members(std::string& out, const T& value, Special&& special) {
  ObjectWriter w(out);
  std::apply(
      [&](const auto&... f) {
        ((special(w, f.name, value.*(f.member)) || (write_text(w.key(f.name), value.*(f.member)), true)), ...);
      },
      Binding<T>::fields);
}

void write_subnet_answer(std::string& out, const config_store::SubnetSpec& subnet) {
  write_members(out, subnet, [&](ObjectWriter& w, std::string_view name, const auto& member) {
    // The callback is instantiated for every member type, so the type test must happen at compile
    // time; the name is compared at run time.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::vector<SnmpAuth>>) {
      if (name != "credentials") return false;
      std::string& list = w.key(name);
      list.push_back('[');
      auto unopened = subnet.unopened.begin();
      std::size_t written = 0;
      const auto one = [&](const SnmpAuth& auth, bool unreadable) {
        if (written++) list.push_back(',');
        write_text(list, auth);
        if (unreadable) {
          list.pop_back();  // the credential object's closing brace
          list += ",\"unreadable\":true}";
        }
      };
      for (const auto& auth : member) {
        // Places count both kinds of entry, and so does written. With readable A and B and an
        // unopened entry at place 1, A is written, then the unopened one (1 <= 1), then B. This
        // relies on unopened being in ascending place order.
        for (; unopened != subnet.unopened.end() && unopened->place <= written; ++unopened) one(unopened->stored, true);
        one(auth, false);
      }
      // Entries placed after the last readable credential, or all of them when none is readable.
      for (; unopened != subnet.unopened.end(); ++unopened) one(unopened->stored, true);
      list.push_back(']');
      return true;
    } else {
      return false;
    }
  });
}

}  // namespace

void write_discovery_answer(std::string& out, const config_store::DiscoveryConfig& config) {
  const auto shown = config_store::without_secrets(config);
  write_members(out, shown, [](ObjectWriter& w, std::string_view name, const auto& member) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, std::vector<config_store::SubnetSpec>>) {
      if (name != "subnets") return false;
      std::string& list = w.key(name);
      list.push_back('[');
      for (std::size_t k = 0; k < member.size(); ++k) {
        if (k) list.push_back(',');
        write_subnet_answer(list, member[k]);
      }
      list.push_back(']');
      return true;
    } else {
      return false;
    }
  });
}

std::string discovery_answer_text(const config_store::DiscoveryConfig& config) {
  std::string out;
  write_discovery_answer(out, config);
  return out;
}

}  // namespace corvantis::json
