/*
 * Evaluates the enabled topology rules against one device's current facts and metrics and stores
 * the key, claims and rank each rule gives. The inputs are read once before the loop, so all rules
 * of a run see the same values. Rules are handled one after another, and a rule's write happens
 * only after its three expressions have succeeded.
 */
#include "topology/recompute.hpp"

#include "dsl/evaluators.hpp"
#include "logging/log.hpp"
#include "queue/payloads.hpp"

namespace corvantis::topology {

awaitable<void> run_topology_recompute_job(RecomputeContext& c, queue::Job job) {
  auto payload = queue::read_payload<queue::TopologyRecomputePayload>(job.payload);
  // Throwing here, before a store is touched, ends the job as failed.
  if (!payload) throw Error(payload.error());
  auto device = co_await c.devices->get(payload->device_id);
  if (!device) co_return;
  auto values = co_await c.metrics->current_values(device->id);
  auto rules = co_await c.rules->list();

  // A reference into `device`, which lives in the coroutine's frame and so stays valid across the
  // awaits in the loop below.
  const std::string& ip = device->facts.ip;
  const rhai::Value facts = dsl::facts_map(ip, std::nullopt, std::nullopt);
  const rhai::Value metrics = dsl::metrics_map(values);
  auto skip = [&](std::string_view message, const config_store::TopologyRule& rule, const std::string& error) {
    CORVANTIS_LOG_WARN(kRecomputeTarget, message, logging::field("ip", ip), logging::field("rule", rule.name),
                       logging::field("error", error));
  };

  for (const auto& rule : rules) {
    if (!rule.enabled) continue;
    auto key = dsl::eval_topology_my_key(*c.engine, rule.my_key_expression, facts, metrics);
    if (!key) {
      skip("my_key_expression failed to evaluate — skipping this rule this tick", rule, key.error());
      continue;
    }
    // An absent expression is passed on as nullopt, not as empty text. When present it is a view
    // into the rule's own string, which `rules` keeps alive.
    std::optional<std::string_view> claims_expression;
    if (rule.claimed_neighbors_expression) claims_expression = *rule.claimed_neighbors_expression;
    auto claims = dsl::eval_topology_claimed_neighbors(*c.engine, claims_expression, facts, metrics);
    if (!claims) {
      skip("claimed_neighbors_expression failed to evaluate — skipping this rule this tick", rule, claims.error());
      continue;
    }
    std::optional<std::string_view> rank_expression;
    if (rule.rank_expression) rank_expression = *rule.rank_expression;
    auto rank = dsl::eval_topology_rank(*c.engine, rank_expression, facts, metrics);
    // A failed rank also discards the key and claims already evaluated, so this run writes nothing
    // for the rule and never a partial record.
    if (!rank) {
      skip("rank_expression failed to evaluate — skipping this rule this tick", rule, rank.error());
      continue;
    }
    // A device with two links to one neighbour claims its key twice; the stored claims are a
    // set, and a repeated key would fail this write on every retry, so it is recorded once.
    co_await c.topology->record_device_topology(rule.name, device->id, std::move(*key),
                                                distinct_claims(std::move(*claims)), *rank);
  }
}

}  // namespace corvantis::topology
