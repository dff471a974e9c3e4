#include "web/group_alerts.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "config_store/rule_forms.hpp"
#include "core/attempt.hpp"
#include "core/text.hpp"
#include "dsl/engines.hpp"
#include "journal/details.hpp"
#include "web/handler_kit.hpp"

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
  const auto all = co_await attempt(rules->list());
  if (!all) co_return failed(all.error());
  std::string out = "[";
  for (std::size_t i = 0; i < all->size(); ++i) {
    if (i) out += ',';
    out += json::to_text((*all)[i]);
  }
  co_return http::json_with_details(out + "]");
}

awaitable<Response> get_group_alert_rule(GroupAlertRuleStoreHandle rules, http::Request request) {
  auto id = id_param(request);
  if (!id) co_return std::move(id.error());
  const auto read = co_await attempt(rules->get(*id));
  if (!read) co_return failed(read.error());
  const auto& rule = *read;
  if (!rule) co_return text(Status::not_found, "no such group-alert rule");
  co_return http::json_with_details(json::to_text(*rule));
}

awaitable<Response> upsert_group_alert_rule(GroupAlertRuleStoreHandle rules, http::Request request) {
  auto read = body_as<GroupAlertRuleBody>(request);
  if (!read) co_return std::move(read.error());
  const std::string name(text::trim_white_space(read->name));
  if (name.empty()) co_return text(Status::bad_request, "name must not be empty");
  {
    // The engine the correlation evaluates with; the expressions are compiled as received.
    const auto engine = dsl::build_group_alert_engine();
    if (auto e = dsl::compile_group_alert_expression(*engine, read->cause_expression))
      co_return text(Status::bad_request, "cause_expression: " + *e);
    if (auto e = dsl::compile_group_alert_expression(*engine, read->effect_expression))
      co_return text(Status::bad_request, "effect_expression: " + *e);
  }
  config_store::GroupAlertRule rule;
  rule.id = read->id ? *read->id : boost::uuids::random_generator()();
  rule.name = name;
  rule.enabled = read->enabled;
  rule.cause_expression = std::move(read->cause_expression);
  rule.effect_expression = std::move(read->effect_expression);

  std::optional<config_store::GroupAlertRule> previous;
  std::optional<Error> failure;
  try {
    previous = co_await rules->get(rule.id);
    co_await rules->save(rule);
  } catch (...) {
    failure = current_exception_as_error();
  }
  if (failure) co_return failed(*failure);
  std::optional<json::Value> details;
  if (previous) details = journal::redacted_details_diff(json::to_value(*previous), json::to_value(rule));
  co_return http::json_with_details(json::to_text(rule), boost::uuids::to_string(rule.id), std::move(details));
}

awaitable<Response> delete_group_alert_rule(GroupAlertRuleStoreHandle rules, http::Request request) {
  auto id = id_param(request);
  if (!id) co_return std::move(id.error());
  const auto removed = co_await attempt(rules->remove(*id));
  if (!removed) co_return failed(removed.error());
  co_return http::no_content_with_details(boost::uuids::to_string(*id));
}

}  // namespace corvantis::web::group_alerts_api
