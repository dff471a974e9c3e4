/*
 * Checks requests about topology rules, neighbours, edges and hierarchy overrides, turns them into
 * store calls and shapes the answers. The body types are read through the JSON bindings declared
 * ahead of the handlers. Each handler that takes input parses it first and refuses bad input
 * before it touches a store; store exceptions are turned into an answer rather than left to
 * escape. Recorded topology is kept by rule name, not by id, so writing or deleting a rule also
 * has to clear the rows under that name.
 */
#include "web/topology.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "config_store/rule_forms.hpp"
#include "core/attempt.hpp"
#include "core/text.hpp"
#include "dsl/engines.hpp"
#include "journal/details.hpp"
#include "queue/payloads.hpp"
#include "topology/edge_view.hpp"
#include "web/handler_kit.hpp"
#include "web/record_handlers.hpp"

namespace corvantis::web {

// The JSON body of a rule write. Without an id the write creates a rule; with one it replaces the
// rule stored under that id.
struct TopologyRuleBody {
  std::optional<topology::Uuid> id;
  std::string name;
  bool enabled = false;
  std::string my_key_expression;
  std::optional<std::string> claimed_neighbors_expression;
  std::optional<std::string> rank_expression;
  std::optional<std::vector<std::string>> watched_metrics;
};

struct HierarchyOverrideBody {
  topology::Uuid upstream_device_id{};
};

}  // namespace corvantis::web

namespace corvantis::json {

// This specialization must stand before the first body_as<TopologyRuleBody>, or the primary
// template would be picked. The defaulted fields may be left out of the body and then stay
// nullopt, as in a body of only name, enabled and my_key_expression.
template <>
struct Binding<web::TopologyRuleBody> {
  using B = web::TopologyRuleBody;
  static constexpr std::string_view name = "TopologyRuleBody";
  static constexpr auto fields = std::tuple{
      defaulted("id", &B::id),
      required("name", &B::name),
      required("enabled", &B::enabled),
      required("my_key_expression", &B::my_key_expression),
      defaulted("claimed_neighbors_expression", &B::claimed_neighbors_expression),
      defaulted("rank_expression", &B::rank_expression),
      defaulted("watched_metrics", &B::watched_metrics),
  };
};

template <>
struct Binding<web::HierarchyOverrideBody> {
  static constexpr std::string_view name = "HierarchyOverrideBody";
  static constexpr auto fields = std::tuple{required("upstream_device_id", &web::HierarchyOverrideBody::upstream_device_id)};
};

}  // namespace corvantis::json

namespace corvantis::web::topology_api {

namespace {

using boost::asio::awaitable;
using topology::Uuid;

std::string id_text(const Uuid& id) { return boost::uuids::to_string(id); }

// The override endpoints name the rule and the pair as the path gives them.
struct PairPath {
  std::string rule;
  Uuid a{};
  Uuid b{};
  // The text both override endpoints hand over with their answer: rule "core" gives
  // "core:<a>:<b>", the ids in the order of the path, not sorted.
  std::string object() const { return rule + ":" + id_text(a) + ":" + id_text(b); }
};

// The kinds stand in the order of the path's parameters, and each std::get below must ask for the
// type its kind yields; a mismatch would throw std::bad_variant_access.
std::expected<PairPath, Response> pair_path(const http::Request& request) {
  static constexpr json::ParamKind kKinds[] = {json::ParamKind::text, json::ParamKind::uuid, json::ParamKind::uuid};
  auto values = path_values(request, kKinds);
  if (!values) return std::unexpected(std::move(values.error()));
  PairPath p;
  p.rule = std::get<std::string>((*values)[0]);
  p.a = std::get<Uuid>((*values)[1]);
  p.b = std::get<Uuid>((*values)[2]);
  return p;
}

}  // namespace

awaitable<Response> list_topology_rules(config_store::TopologyRuleStoreHandle rules, http::Request) {
  return list_records(std::move(rules));
}

awaitable<Response> get_topology_rule(config_store::TopologyRuleStoreHandle rules, http::Request request) {
  return get_record<config_store::TopologyRule>(std::move(rules), std::move(request), "no such topology rule");
}

// Everything that can be refused from the body alone is checked before the first store call, so a
// 400 leaves rules, topology and queue as they were.
awaitable<Response> upsert_topology_rule(RuleWrite deps, http::Request request) {
  auto body = body_as<TopologyRuleBody>(request);
  if (!body) co_return std::move(body.error());
  // The trimmed name is what gets stored and compared: " core " is saved as "core" and so collides
  // with an existing "core", while a name of blanks alone ends up empty and is refused.
  const std::string name(text::trim_white_space(body->name));
  if (name.empty()) co_return text(Status::bad_request, "name must not be empty");
  {
    // A fresh engine per request: the check compiles exactly as the recompute job will.
    const auto engine = dsl::build_engine();
    // The compile check yields a message only on failure. The first expression that fails decides
    // the answer, which starts with its field name; the two optional expressions are checked only
    // when given.
    if (auto e = dsl::compile_topology_expression(*engine, body->my_key_expression))
      co_return text(Status::bad_request, "my_key_expression: " + *e);
    if (body->claimed_neighbors_expression)
      if (auto e = dsl::compile_topology_expression(*engine, *body->claimed_neighbors_expression))
        co_return text(Status::bad_request, "claimed_neighbors_expression: " + *e);
    if (body->rank_expression)
      if (auto e = dsl::compile_topology_expression(*engine, *body->rank_expression))
        co_return text(Status::bad_request, "rank_expression: " + *e);
  }

  config_store::TopologyRule rule;
  // A random id makes this a creation: the lookup below then finds no previous rule, so there is
  // neither a rename to handle nor a diff to report.
  rule.id = body->id ? *body->id : boost::uuids::random_generator()();
  rule.name = name;
  rule.enabled = body->enabled;
  // The body's expressions are moved out from here on, so any further check of them belongs above.
  rule.my_key_expression = std::move(body->my_key_expression);
  rule.claimed_neighbors_expression = std::move(body->claimed_neighbors_expression);
  rule.rank_expression = std::move(body->rank_expression);
  rule.watched_metrics = std::move(body->watched_metrics);

  // Read before the save overwrites it; both the rename check and the diff at the end need the old
  // rule.
  std::optional<config_store::TopologyRule> previous;
  std::exception_ptr failure;
  try {
    previous = co_await deps.rules->get(rule.id);
    // A rename never carries recorded topology over: the old name's rows go first.
    if (previous && previous->name != rule.name) co_await deps.topology->delete_rule_topology(previous->name);
    // The save comes before the clearing of the new name's rows. If the name is taken, the save
    // throws and the topology of the rule that holds the name stays untouched.
    co_await deps.rules->save(rule);
    co_await deps.topology->delete_rule_topology(rule.name);
    // A disabled rule stops here, with its recorded rows gone and nothing queued to derive them
    // again.
    if (rule.enabled) {
      // One job per device, without a dedupe key: each save derives the rule's topology anew.
      const auto known = co_await deps.devices->list_all();
      for (const auto& device : known) {
        queue::TopologyRecomputePayload payload;
        payload.device_id = device.id;
        co_await deps.queue->enqueue(QueueKind::TopologyRecompute, queue::write_payload(payload), std::nullopt);
      }
    }
  } catch (...) {
    // Kept as the exception itself, since failed_write takes it together with the text for a
    // duplicate name.
    failure = std::current_exception();
  }
  // Names are unique among rules.
  if (failure) co_return failed_write(failure, {.duplicate = "topology rule name '" + rule.name + "' is already taken"});

  // Only a replacement has details; a creation answers with none. The body is the whole rule,
  // which is how a client learns a generated id.
  std::optional<json::Value> details;
  if (previous) details = journal::redacted_details_diff(json::to_value(*previous), json::to_value(rule));
  co_return http::json_with_details(json::to_text(rule), id_text(rule.id), std::move(details));
}

// The rule is read before it is removed because its name, the key of its topology, is gone
// afterwards. For an unknown id nothing is cleared, and the answer is still no content unless a
// store call throws.
awaitable<Response> delete_topology_rule(RuleWrite deps, http::Request request) {
  static constexpr json::ParamKind kKinds[] = {json::ParamKind::uuid};
  auto values = path_values(request, kKinds);
  if (!values) co_return std::move(values.error());
  const Uuid id = std::get<Uuid>(values->front());
  std::optional<Error> failure;
  try {
    auto stored = co_await deps.rules->get(id);
    co_await deps.rules->remove(id);
    if (stored) co_await deps.topology->delete_rule_topology(stored->name);
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (failure) co_return failed(*failure);
  co_return http::no_content_with_details(id_text(id));
}

awaitable<Response> get_topology_neighbors(topology::TopologyStoreHandle topology, http::Request request) {
  static constexpr json::ParamKind kKinds[] = {json::ParamKind::text, json::ParamKind::uuid};
  auto values = path_values(request, kKinds);
  if (!values) co_return std::move(values.error());
  // The lambda refers to values, which lives in this coroutine's frame and so outlasts the awaited
  // call.
  const auto neighbors =
      co_await attempt([&] { return topology->neighbors(std::get<std::string>((*values)[0]), std::get<Uuid>((*values)[1])); });
  if (!neighbors) co_return failed(neighbors.error());
  co_return http::json_with_details(topology::neighbors_json(*neighbors));
}

awaitable<Response> get_topology_edges(topology::TopologyStoreHandle topology, devices::DeviceStoreHandle devices,
                                       http::Request request) {
  static constexpr json::ParamKind kKinds[] = {json::ParamKind::text};
  auto values = path_values(request, kKinds);
  if (!values) co_return std::move(values.error());
  auto query = query_as<topology::TopologyEdgesQuery>(request);
  if (!query) co_return std::move(query.error());
  std::vector<topology::TopologyEdge> edges;
  // Device id to address, for all known devices. The addresses can be moved out of the device list
  // because that list is local and dropped right after.
  topology::AddressMap addresses;
  std::optional<Error> failure;
  try {
    edges = co_await topology->edges(std::get<std::string>(values->front()));
    auto known = co_await devices->list_all();
    for (auto& d : known) addresses.emplace(d.id, std::move(d.facts.ip));
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (failure) co_return failed(*failure);
  // The store was asked by rule name alone; the query is applied here, to the full edge list in
  // memory.
  co_return http::json_with_details(topology::edge_page_json(topology::page_edges(edges, addresses, *query)));
}

awaitable<Response> set_topology_hierarchy_override(topology::TopologyStoreHandle topology, http::Request request) {
  auto path = pair_path(request);
  if (!path) co_return std::move(path.error());
  auto body = body_as<HierarchyOverrideBody>(request);
  if (!body) co_return std::move(body.error());
  // The upstream device must be one of the two in the path: for the pair A and B, naming C is a
  // 400 and the store is never called. Either order of the pair will do.
  if (body->upstream_device_id != path->a && body->upstream_device_id != path->b)
    co_return text(Status::bad_request, std::string(topology::kUpstreamNotInEdge));
  std::exception_ptr failure;
  try {
    co_await topology->set_hierarchy_override(path->rule, path->a, path->b, body->upstream_device_id);
  } catch (...) {
    failure = std::current_exception();
  }
  // An override is kept under its rule's name, which must name a rule.
  if (failure) co_return failed_write(failure, {.missing = "no such topology rule"});
  co_return http::no_content_with_details(path->object());
}

// No body is read: the rule and the two ids in the path are enough to name the override.
awaitable<Response> clear_topology_hierarchy_override(topology::TopologyStoreHandle topology, http::Request request) {
  auto path = pair_path(request);
  if (!path) co_return std::move(path.error());
  const auto cleared = co_await attempt(topology->clear_hierarchy_override(path->rule, path->a, path->b));
  if (!cleared) co_return failed(cleared.error());
  co_return http::no_content_with_details(path->object());
}

}  // namespace corvantis::web::topology_api
