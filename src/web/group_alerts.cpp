/*
 * Serves the group-alert rule routes. Listing, reading and deleting go straight to the shared
 * record helpers, while a save is judged here first. It reads the JSON body into a local record,
 * checks the name, compiles both expressions and then builds the rule to store. Each check returns
 * its own answer before the store is touched, so a refused save changes nothing.
 */
#include "web/group_alerts.hpp"

#include <boost/uuid/random_generator.hpp>

#include "config_store/rule_forms.hpp"
#include "core/attempt.hpp"
#include "core/text.hpp"
#include "dsl/engines.hpp"
#include "web/handler_kit.hpp"
#include "web/record_handlers.hpp"

namespace corvantis::web {

struct GroupAlertRuleBody {
  std::optional<boost::uuids::uuid> id;
  std::string name;
  bool enabled = false;
  std::string cause_expression;
  std::string effect_expression;
};

}  // namespace corvantis::web

namespace corvantis::json {

template <>
struct Binding<web::GroupAlertRuleBody> {
  using B = web::GroupAlertRuleBody;
  static constexpr std::string_view name = "GroupAlertRuleBody";
  static constexpr auto fields = std::tuple{
      defaulted("id", &B::id),
      required("name", &B::name),
      required("enabled", &B::enabled),
      required("cause_expression", &B::cause_expression),
      required("effect_expression", &B::effect_expression),
  };
};

}  // namespace corvantis::json

namespace corvantis::web::group_alerts_api {

namespace {

using boost::asio::awaitable;
using boost::uuids::uuid;

}  // namespace

awaitable<Response> list_group_alert_rules(GroupAlertRuleStoreHandle rules, http::Request) {
  return list_records(std::move(rules));
}

awaitable<Response> get_group_alert_rule(GroupAlertRuleStoreHandle rules, http::Request request) {
  return get_record<config_store::GroupAlertRule>(std::move(rules), std::move(request), "no such group-alert rule");
}

awaitable<Response> upsert_group_alert_rule(GroupAlertRuleStoreHandle rules, http::Request request) {
  auto read = body_as<GroupAlertRuleBody>(request);
  if (!read) co_return std::move(read.error());
  // The trimmed name is also the one stored: "  core " is saved as "core", and a name of blanks
  // alone is refused.
  const std::string name(text::trim_white_space(read->name));
  if (name.empty()) co_return text(Status::bad_request, "name must not be empty");
  {
    // The engine the correlation evaluates with; the expressions are compiled as received.
    const auto engine = dsl::build_group_alert_engine();
    // The cause is judged first, so when both expressions are bad the answer names the cause
    // alone.
    if (auto e = dsl::compile_group_alert_expression(*engine, read->cause_expression))
      co_return text(Status::bad_request, "cause_expression: " + *e);
    if (auto e = dsl::compile_group_alert_expression(*engine, read->effect_expression))
      co_return text(Status::bad_request, "effect_expression: " + *e);
  }
  // The engine's scope has closed by here, so it is not held while the save is awaited.
  config_store::GroupAlertRule rule;
  // An id sent by the client is used as is, which lets a save replace an existing rule.
  rule.id = read->id ? *read->id : boost::uuids::random_generator()();
  rule.name = name;
  rule.enabled = read->enabled;
  rule.cause_expression = std::move(read->cause_expression);
  rule.effect_expression = std::move(read->effect_expression);
  co_return co_await save_record(rules, std::move(rule));
}

awaitable<Response> delete_group_alert_rule(GroupAlertRuleStoreHandle rules, http::Request request) {
  return delete_record(std::move(rules), std::move(request));
}

}  // namespace corvantis::web::group_alerts_api
