// libFuzzer entry: any byte sequence must be read or refused with a message, never crash or
// hang, through the free-value reader, the typed body reader (records, words, untagged and
// tagged values, lists, maps, UUIDs, times) and value-mode reading; what reads must survive a
// write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/body.hpp"
#include "json/core_forms.hpp"
#include "json/query.hpp"
#include "json/typed.hpp"

namespace fuzz {
// Checks that the JSON readers either refuse an input with a message or give a value that is
// stable once written. The same bytes go in turn to the free-value parser, the typed body reader
// and the query reader. The record types and their Binding and Words specializations exist to put
// many field kinds in front of those readers. A broken round trip or a refusal without a message
// aborts, which the fuzzer reports as a crash; an ordinary refusal just moves on to the next
// reader.
enum class Word : std::uint8_t { One, Two, Three };
struct Inner {
  std::string ip;
  std::uint16_t port = 161;
  std::optional<boost::uuids::uuid> id;
};
struct Body {
  std::string name;
  bool enabled = true;
  corvantis::Schedule schedule;
  std::vector<Inner> items;
  std::map<std::string, std::string> labels;
  std::optional<Word> word;
  std::optional<corvantis::SnmpAuth> snmp;
  std::optional<corvantis::SshAuth> ssh;
  std::optional<corvantis::json::TimePoint> at;
  // Free-form JSON nested in a typed record, so both ways of reading meet in one document.
  corvantis::json::Value extra;
  std::optional<double> ratio;
  std::int32_t level = 0;
};
struct Query {
  std::optional<std::string> search;
  std::optional<std::uint32_t> page;
  std::optional<bool> enabled;
  std::optional<boost::uuids::uuid> device_id;
  std::optional<corvantis::json::TimePoint> since;
};
}  // namespace fuzz

namespace corvantis::json {
template <>
struct Words<fuzz::Word> {
  // The spellings stand in the order of the enumerators; keep both lists in step when adding a
  // word.
  static constexpr std::array<std::string_view, 3> words = {"one", "two", "three"};
};
template <>
struct Binding<fuzz::Inner> {
  static constexpr std::string_view name = "Inner";
  // The port's fallback repeats the member initializer, so an item without a port and a
  // default-constructed Inner both hold 161.
  static constexpr auto fields = std::tuple{required("ip", &fuzz::Inner::ip),
                                            defaulted("port", &fuzz::Inner::port, [] { return std::uint16_t{161}; }),
                                            optional("id", &fuzz::Inner::id)};
};
template <>
struct Binding<fuzz::Body> {
  static constexpr std::string_view name = "Body";
  static constexpr auto fields = std::tuple{
      required("name", &fuzz::Body::name),         defaulted("enabled", &fuzz::Body::enabled),
      required("schedule", &fuzz::Body::schedule), defaulted("items", &fuzz::Body::items),
      defaulted("labels", &fuzz::Body::labels),    optional("word", &fuzz::Body::word),
      optional("snmp", &fuzz::Body::snmp),         optional("ssh", &fuzz::Body::ssh),
      optional("at", &fuzz::Body::at),             defaulted("extra", &fuzz::Body::extra),
      optional("ratio", &fuzz::Body::ratio),       defaulted("level", &fuzz::Body::level)};
};
template <>
struct Binding<fuzz::Query> {
  static constexpr std::string_view name = "Query";
  static constexpr auto fields = std::tuple{
      optional("search", &fuzz::Query::search), optional("page", &fuzz::Query::page),
      optional("enabled", &fuzz::Query::enabled), optional("device_id", &fuzz::Query::device_id),
      optional("since", &fuzz::Query::since)};
};
}  // namespace corvantis::json

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvantis::json;
  // A view of the fuzzer's buffer without a copy: it may be empty and has no terminating zero.
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto v = parse(text)) {
    std::string once = write(*v);
    auto again = parse(once);
    // Testing again first keeps the dereferences valid. Equal values alone would not do: the
    // second text must also match the first byte for byte.
    if (!again || *again != *v || write(*again) != once) std::abort();
    // Value mode over the same document.
    (void)from_value<fuzz::Body>(*v);
    (void)from_value<corvantis::SnmpCredentials>(*v);
  } else if (v.error().message.empty()) {
    std::abort();
  }

  // The content type is fixed, so the input varies only the body.
  auto body = read_json_body<fuzz::Body>("application/json", text);
  if (body) {
    std::string once = to_text(*body);
    auto again = from_text<fuzz::Body>(once);
    // Compares the two written texts, not the input, which may differ in spacing or leave out
    // defaulted fields such as port.
    if (!again || to_text(*again) != once) std::abort();
  } else if (body.error().text.empty()) {
    std::abort();
  }
  (void)from_text<corvantis::SshAuth>(text);
  (void)from_query<fuzz::Query>(text);
  return 0;
}
