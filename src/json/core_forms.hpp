// JSON forms of the shared core types: schedules (untagged: calendar tried first, then
// periodic), SNMP and SSH credentials (internally tagged by "kind") and their enumeration words.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/types.hpp"
#include "json/typed.hpp"

namespace corvantis::json {

template <>
struct Words<SnmpVersion> {
  static constexpr std::array<std::string_view, 2> words = {"v1", "v2c"};
};
template <>
struct Words<SnmpAuthProtocol> {
  static constexpr std::array<std::string_view, 6> words = {"md5", "sha1", "sha224", "sha256", "sha384", "sha512"};
};
template <>
struct Words<SnmpPrivProtocol> {
  static constexpr std::array<std::string_view, 7> words = {
      "des", "des3", "aes128", "aes192_blumenthal", "aes192_reeder", "aes256_blumenthal", "aes256_reeder"};
};

// ---- schedules ------------------------------------------------------------------------------

template <>
struct Binding<CalendarSchedule> {
  static constexpr std::string_view name = "Calendar";
  // Only the time is required, and that is what separates the two schedules: {"interval_secs":60}
  // has no time, fails as a calendar and is then tried as periodic.
  static constexpr auto fields = std::tuple{
      defaulted("months", &CalendarSchedule::months),
      defaulted("days_of_month", &CalendarSchedule::days_of_month),
      required("time", &CalendarSchedule::time),
  };
};

template <>
struct Binding<PeriodicSchedule> {
  static constexpr std::string_view name = "Periodic";
  static constexpr auto fields = std::tuple{required("interval_secs", &PeriodicSchedule::interval_secs)};
};

// The alternatives of a schedule tried on buffered content; nothing when neither reads.
std::optional<Schedule> schedule_from_content(const Content& c);

template <>
struct Binding<Schedule> {
  static constexpr bool custom = true;
  static constexpr std::string_view name = "Schedule";
  template <class In>
  static Schedule read(In& in) {
    // Both attempts work on the same buffered content, since the input itself can't be read a
    // second time after the calendar attempt fails.
    return read_untagged<Schedule>(in, name, [](const Content& c) { return schedule_from_content(c); });
  }
  static void write(std::string& out, const Schedule& s);
  static Value to_value(const Schedule& s);
};

// ---- internally tagged values ----------------------------------------------------------------

// Splits a tagged object (tag key "kind" anywhere among its members) or array (tag first) into
// the variant's index and the buffered rest. Tag failures carry the tag's path; the rest is
// buffered under each member's own path.
template <class In>
std::pair<std::size_t, Content> split_tagged(In& in, std::string_view type_name,
                                             std::span<const std::string_view> words) {
  // Stays empty until a tag has been read, which is how the object branch notices a second "kind"
  // or a missing one.
  std::optional<std::size_t> tag;
  Content rest;
  // Answers the tag's position in the word list, which the callers use to choose the variant. An
  // unknown word ends in in.data, which has to throw, as no value is returned after it.
  auto read_tag = [&] {
    if (in.peek() != Token::string) in.invalid_type("variant identifier");
    std::string w = in.read_string();
    for (std::size_t k = 0; k < words.size(); ++k)
      if (words[k] == w) return k;
    in.data(unknown_variant_message(w, words));
  };
  Token t = in.peek();
  if (t == Token::object) {
    rest.kind = Content::Kind::object;
    auto obj = in.begin_object();
    try {
      std::string key;
      while (in.next_key(obj, key)) {
        // The tag may come after other members, so these are buffered until the variant is known.
        // {"version":"v1","kind":"community","community":"x"} gives index 0 and a rest holding
        // version and community in their original order.
        if (key == "kind") {
          // A second tag is refused before its value is read, even if it repeats the same word.
          if (tag) in.data("duplicate field `kind`");
          in.before_value(obj);
          in.push_key(key);
          tag = read_tag();
          in.pop();
        } else {
          in.before_value(obj);
          in.push_key(key);
          // Members are appended without looking for earlier ones of the same name, so a repeated
          // key stays in the rest twice and is left to the variant's reader.
          rest.members.emplace_back(key, in.buffer());
          in.pop();
        }
      }
    } catch (ReadFailure& f) {
      in.settle(f, true);
      throw;
    }
    in.end_object(obj);
    // Checked only after the object has been closed, because until then "kind" could still follow.
    if (!tag) in.data("missing field `kind`");
  } else if (t == Token::array) {
    rest.kind = Content::Kind::array;
    auto seq = in.begin_array();
    try {
      // An empty array has no place for a tag. It is closed first and then refused with the same
      // message as an object without "kind".
      if (!in.next_element(seq)) {
        in.end_array(seq, false, 0);
        in.data("missing field `kind`");
      }
      in.push_index(0);
      tag = read_tag();
      in.pop();
      while (in.next_element(seq)) {
        // next_element has already counted the element, so its own position is one less: the first
        // element after the tag is pushed as index 1.
        in.push_index(seq.index - 1);
        // The tag itself is not kept, so the variant's fields start at item 0:
        // ["community","v2c","x"] leaves ["v2c","x"] for version and community.
        rest.items.push_back(in.buffer());
        in.pop();
      }
    } catch (ReadFailure& f) {
      in.settle(f, false);
      throw;
    }
    in.end_array(seq, false, 0);
  } else {
    in.invalid_type("internally tagged enum " + std::string(type_name));
  }
  // Reaching this point means a tag was read, since every other way through the branches throws;
  // the dereference depends on that.
  return {*tag, std::move(rest)};
}

// Reads a variant's fields from the buffered rest; a failure is the tagged value's own.
template <class V, class In>
V read_variant(In& in, const Content& rest) {
  // The rest is read from a buffer, apart from the live input. Only the failure's message is
  // passed on, and data_unplaced raises it again on the input being read.
  try {
    return read_content<V>(rest);
  } catch (ReadFailure& f) {
    in.data_unplaced(std::move(f.error.message));
  }
}

template <>
struct Binding<SnmpV3AuthCreds> {
  static constexpr std::string_view name = "SnmpV3AuthCreds";
  static constexpr auto fields = std::tuple{required("protocol", &SnmpV3AuthCreds::protocol),
                                            required("passphrase", &SnmpV3AuthCreds::passphrase)};
};
template <>
struct Binding<SnmpV3PrivCreds> {
  static constexpr std::string_view name = "SnmpV3PrivCreds";
  static constexpr auto fields = std::tuple{required("protocol", &SnmpV3PrivCreds::protocol),
                                            required("passphrase", &SnmpV3PrivCreds::passphrase)};
};
template <>
struct Binding<SnmpV3Credentials> {
  static constexpr std::string_view name = "SnmpV3Credentials";
  // The member name in JSON is "priv_", trailing underscore included. Only the user is required;
  // auth and priv_ may each be absent.
  static constexpr auto fields = std::tuple{required("user", &SnmpV3Credentials::user),
                                            optional("auth", &SnmpV3Credentials::auth),
                                            optional("priv_", &SnmpV3Credentials::priv_)};
};
template <>
struct Binding<SnmpCommunity> {
  static constexpr std::string_view name = "variant SnmpAuth::Community";
  static constexpr auto fields = std::tuple{required("version", &SnmpCommunity::version),
                                            required("community", &SnmpCommunity::community)};
};
template <>
struct Binding<SshPassword> {
  static constexpr std::string_view name = "variant SshAuth::Password";
  static constexpr auto fields = std::tuple{required("password", &SshPassword::password)};
};
template <>
struct Binding<SshPrivateKey> {
  static constexpr std::string_view name = "variant SshAuth::PrivateKey";
  // The passphrase may also be left out of the array form.
  static constexpr auto fields = std::tuple{required("private_key", &SshPrivateKey::private_key),
                                            defaulted("passphrase", &SshPrivateKey::passphrase)};
};

// The order is part of the contract: index 0 selects SnmpCommunity and index 1 SnmpV3Credentials
// in the read below. The words must also equal those passed to write_tagged and tagged_value, or
// written credentials could not be read back.
inline constexpr std::array<std::string_view, 2> kSnmpAuthTags = {"community", "usm_v3"};
inline constexpr std::array<std::string_view, 2> kSshAuthTags = {"password", "private_key"};

template <>
struct Binding<SnmpAuth> {
  static constexpr bool custom = true;
  static constexpr std::string_view name = "SnmpAuth";
  template <class In>
  static SnmpAuth read(In& in) {
    auto [tag, rest] = split_tagged(in, name, kSnmpAuthTags);
    // split_tagged answers only indexes within the tag list, so anything but 0 is 1 here. A third
    // tag would need its own branch, or it would be read as SNMPv3 credentials.
    if (tag == 0) return read_variant<SnmpCommunity>(in, rest);
    return read_variant<SnmpV3Credentials>(in, rest);
  }
  // "kind" first, then the variant's fields.
  static void write(std::string& out, const SnmpAuth& a);
  static Value to_value(const SnmpAuth& a);
};

template <>
struct Binding<SshAuth> {
  static constexpr bool custom = true;
  static constexpr std::string_view name = "SshAuth";
  template <class In>
  static SshAuth read(In& in) {
    auto [tag, rest] = split_tagged(in, name, kSshAuthTags);
    // Follows the order of kSshAuthTags, with the password first and the private key as the
    // remaining case.
    if (tag == 0) return read_variant<SshPassword>(in, rest);
    return read_variant<SshPrivateKey>(in, rest);
  }
  static void write(std::string& out, const SshAuth& a);
  static Value to_value(const SshAuth& a);
};

template <>
struct Binding<SnmpCredentials> {
  static constexpr std::string_view name = "SnmpCredentials";
  // Each member has its own fallback, so giving one doesn't require the other: an object with only
  // "auth" gets port 161, the standard SNMP port, and one with only "port" gets
  // default_snmp_auth().
  static constexpr auto fields = std::tuple{
      defaulted("auth", &SnmpCredentials::auth, [] { return default_snmp_auth(); }),
      defaulted("port", &SnmpCredentials::port, [] { return std::uint16_t{161}; }),
  };
};

}  // namespace corvantis::json
