// The job handler of each kind, bound with its handler context. A subsystem that builds a
// kind's handler adds its binding here, e.g.
//   handlers.bind(QueueKind::NotificationDispatch,
//                 std::make_shared<notify::DispatchContext>(c.stores.alerts, ..., c.clients.notifier),
//                 notify::run_dispatch);
// A kind without a handler gets no worker pool, so its jobs wait in the queue.
#include "agent/tasks.hpp"

#include "alerting/device_reader.hpp"
#include "alerting/job.hpp"
#include "alerting/rules.hpp"
#include "notify/dispatch.hpp"
#include "notify/fan_out.hpp"
#include "checks/chains.hpp"
#include "checks/service_checks.hpp"
#include "core/attempt.hpp"
#include "core/secret.hpp"
#include "discovery/jobs.hpp"
#include "journal/retention.hpp"
#include "topology/recompute.hpp"
#include "ssh/device_port.hpp"
#include "ssh/operator_actions.hpp"
#include "polling/poll_now.hpp"

namespace corvantis::agent {

namespace {

// The alert_state handle copied here also goes into AlertEvalContext by way of bind_alert_eval and
// into the parts of device_lifecycle. Evaluation, transitions and lifecycle work must refer to the
// same state, so change the source in all three places together.
alerting::TransitionContext transition_context(const BackgroundContext& c) {
  alerting::TransitionContext t;
  t.alerts = c.stores.alerts;
  t.notification_rules = c.stores.notification_rules;
  t.correlator = c.runtime.group_correlator;
  t.fan_out = c.runtime.fan_out;
  t.write_cache = c.runtime.alert_write_cache;
  t.state = c.runtime.alert_state;
  return t;
}

void bind_alert_eval(queue::JobHandlers& handlers, const BackgroundContext& c) {
  auto context = std::make_shared<alerting::AlertEvalContext>();
  context->transition = transition_context(c);
  context->state = c.runtime.alert_state;
  context->maintenance_windows = c.stores.maintenance_windows;
  // The failure log is created once, when this lambda is built, and each evaluator the lambda
  // makes shares it. Created inside the body instead, it would start afresh with each device read
  // and remember nothing between them.
  context->read_device = alerting::make_device_reader(
      c.stores.devices, c.stores.metrics, c.runtime.profile_set,
      [engine = c.runtime.alert_engine, failures = std::make_shared<alerting::RuleFailureLog>()](
          profiles::ProfileHandle profile, std::map<std::string, MetricValue> values) {
        // The values move into a shared constant map, so the evaluator can outlive this call
        // without referring to its parameters.
        return alerting::profile_rule_evaluator(engine, std::move(profile),
                                                std::make_shared<const alerting::MetricValues>(std::move(values)),
                                                failures);
      });
  // The pointer is moved away here, so every member has to be filled in before this line. The
  // other bindings follow the same order.
  handlers.bind(QueueKind::AlertEval, std::move(context), alerting::run_alert_eval_job);
}

void bind_notification_dispatch(queue::JobHandlers& handlers, const BackgroundContext& c) {
  // Without a notifier there is nothing to deliver with; the jobs then wait in the queue.
  if (!c.clients.notifier) return;
  auto context = std::make_shared<notify::DispatchContext>();
  context->channels = c.stores.notification_channels;
  context->alerts = c.stores.alerts;
  context->settings = c.stores.settings;
  context->notifier = c.clients.notifier;
  handlers.bind(QueueKind::NotificationDispatch, std::move(context), notify::run_notification_dispatch_job);
}

// The key that seals SNMPv3 passphrases handed on through the queue; none without one.
secret::CipherHandle payload_key() {
  // A result without a key becomes a null handle rather than an error, so the contexts are still
  // built. The identity poll, dedup and operator action contexts all take their cipher from here,
  // which keeps them on one source for the key.
  auto key = secret::key_from_env();
  return key ? *key : nullptr;
}

std::shared_ptr<discovery::ProfileApplyContext> profile_apply_context(const BackgroundContext& c) {
  auto apply_context = std::make_shared<discovery::ProfileApplyContext>();
  apply_context->queue = c.stores.queue;
  apply_context->devices = c.stores.devices;
  apply_context->chains = c.runtime.chains;
  return apply_context;
}

// Binds four kinds: Discovery, SnmpPoll, Dedup and ProfileApply. Their contexts share the same
// queue and chains handles, so a job that one of them puts in the queue is seen by the others.
void bind_discovery(queue::JobHandlers& handlers, const BackgroundContext& c) {
  auto discovery_context = std::make_shared<discovery::DiscoveryContext>();
  discovery_context->queue = c.stores.queue;
  discovery_context->chains = c.runtime.chains;
  discovery_context->configs = c.stores.discovery_configs;
  discovery_context->pinger = c.clients.pinger;
  discovery_context->settings = c.stores.settings;
  handlers.bind(QueueKind::Discovery, std::move(discovery_context), discovery::run_discovery_job);

  // The lambda pins the call to the form that takes a queue::Job; rediscover calls the same
  // function name with a bare JSON payload.
  handlers.bind(QueueKind::SnmpPoll, snmp_poll_context(c),
                [](discovery::SnmpPollContext& s, queue::Job job) { return discovery::run_snmp_poll_job(s, std::move(job)); });

  auto dedup_context = std::make_shared<discovery::DedupContext>();
  dedup_context->queue = c.stores.queue;
  dedup_context->devices = c.stores.devices;
  dedup_context->metrics = c.stores.metrics;
  dedup_context->profile_set = c.runtime.profile_set;
  // Copied as it stands now, so the lifecycle has to be in the BackgroundContext before the
  // handlers are made; setting it later does not reach this context.
  dedup_context->lifecycle = c.lifecycle;
  dedup_context->cipher = payload_key();
  dedup_context->chains = c.runtime.chains;
  handlers.bind(QueueKind::Dedup, std::move(dedup_context), discovery::run_dedup_job);

  handlers.bind(QueueKind::ProfileApply, profile_apply_context(c), discovery::run_profile_apply_job);
}

// This context gets neither the queue nor the chains, so the recompute body cannot schedule
// further work through it.
void bind_topology_recompute(queue::JobHandlers& handlers, const BackgroundContext& c) {
  auto context = std::make_shared<topology::RecomputeContext>();
  context->rules = c.stores.topology_rules;
  context->topology = c.stores.topology;
  context->devices = c.stores.devices;
  context->metrics = c.stores.metrics;
  context->engine = c.runtime.topology_engine;
  handlers.bind(QueueKind::TopologyRecompute, std::move(context), topology::run_topology_recompute_job);
}

// The operator's "rediscover": the identity poll body run inside the action, once, with the
// subnet's enrichment, scheduling no next identity poll.
boost::asio::awaitable<json::Value> rediscover(std::shared_ptr<discovery::SnmpPollContext> context, std::string ip) {
  // The context and the address are taken by value because this is a coroutine: it may still be
  // suspended when the caller's own copies are gone, and the shared pointer keeps the context
  // alive until the poll ends.
  json::Object payload;
  payload.emplace("ip", json::Value(std::move(ip)));
  payload.emplace("recurring", json::Value(false));
  payload.emplace("manual", json::Value(true));
  // The payload is moved out inside the lambda, so it serves one run only; running it again would
  // need a newly built payload. Capturing by reference works because the poll is awaited here,
  // while this frame still exists.
  auto ran = co_await attempt([&] { return discovery::run_snmp_poll_job(*context, json::Value(std::move(payload))); });
  // Whatever went wrong in the poll, the action reports this one fixed code; the detail held in
  // the result is not passed on.
  if (!ran) throw operator_actions::ActionFailure{"rediscovery_failed"};
  json::Object result;
  result.emplace("message", json::Value("identity_check_queued"));
  co_return json::Value(std::move(result));
}

// Gives the action body its stores and clients, plus three callbacks that reach into other
// subsystems: service_check, poll_now and rediscover. The callbacks own what they need through
// captured handles, so they do not depend on the BackgroundContext reference after this returns.
void bind_operator_action(queue::JobHandlers& handlers, const BackgroundContext& c) {
  auto context = std::make_shared<operator_actions::Context>();
  context->get_device = operator_actions::device_reader(c.stores.devices);
  context->find_profile = operator_actions::profile_finder(c.runtime.profile_set);
  context->settings = c.stores.settings;
  context->queue = c.stores.queue;
  context->journal = c.stores.journal;
  context->executor = c.clients.ssh;
  context->cipher = payload_key();
  context->pinger = c.clients.pinger;
  // The same checker and request rules as the device's service-check chain.
  if (c.clients.service_checker)
    context->service_check = [checker = c.clients.service_checker](
                                 const operator_actions::ProfileServiceCheck& check,
                                 std::string target) -> boost::asio::awaitable<bool> {
      // The lambda is itself a coroutine. Its captured checker lives in the closure and not in the
      // coroutine frame, and the check arrives by reference, so both must stay alive until the
      // awaited call has finished.
      const auto request = checks::build_service_check_request(check, std::move(target));
      const auto outcome = co_await checker->check(request);
      co_return outcome.ok;
    };
  // The poll context is built once, at binding, and reused for each action. It is a separate
  // object from the one bound to MetricPoll, but both are filled from the same stores, clients and
  // chains.
  context->poll_now = [metric_poll = metric_poll_context(c)](const queue::Job& job,
                                                             const operator_actions::ActionDevice& device) {
    return polling::poll_now(*metric_poll, job, device);
  };
  context->rediscover = [snmp_poll = snmp_poll_context(c)](const queue::Job&,
                                                           const operator_actions::ActionDevice& device) {
    // The shared pointer is passed on by value, so the running coroutine holds its own share of
    // the context.
    return rediscover(snmp_poll, device.ip);
  };
  handlers.bind(QueueKind::OperatorAction, std::move(context), operator_actions::run_operator_action_job);
}

}  // namespace

// Builds a new context on each call, once for the SnmpPoll binding and once for the operator's
// rediscover, so both run with the same set of handles. A member added here reaches both.
std::shared_ptr<discovery::SnmpPollContext> snmp_poll_context(const BackgroundContext& c) {
  auto context = std::make_shared<discovery::SnmpPollContext>();
  context->queue = c.stores.queue;
  context->snmp = c.clients.snmp;
  context->devices = c.stores.devices;
  context->configs = c.stores.discovery_configs;
  context->settings = c.stores.settings;
  context->cipher = payload_key();
  context->chains = c.runtime.chains;
  return context;
}

// Does not read c.lifecycle, so it can be called before that member is filled.
lifecycle::DeviceLifecycleHandle device_lifecycle(const BackgroundContext& c) {
  lifecycle::DeviceLifecycleParts parts;
  parts.devices = c.stores.devices;
  parts.metrics = c.stores.metrics;
  parts.alert_state = c.runtime.alert_state;
  parts.chains = c.runtime.chains;
  return std::make_shared<lifecycle::DeviceLifecycle>(std::move(parts));
}

std::shared_ptr<polling::MetricPollContext> metric_poll_context(const BackgroundContext& c) {
  auto context = std::make_shared<polling::MetricPollContext>();
  context->queue = c.stores.queue;
  context->snmp = c.clients.snmp;
  context->ssh = c.clients.ssh;
  context->devices = c.stores.devices;
  context->metrics = c.stores.metrics;
  context->profiles = c.runtime.profile_set;
  context->settings = c.stores.settings;
  context->discovery_configs = c.stores.discovery_configs;
  context->topology_rules = c.stores.topology_rules;
  // The chains object is dereferenced here, so it must exist before this function is called,
  // including through the operator action binding. The schedule and the pruned generations come
  // from the same object stored as chains below, so the three belong together.
  context->schedule = c.runtime.chains->metric_schedule();
  context->pruned = c.runtime.chains->pruned_generations();
  context->chains = c.runtime.chains;
  return context;
}

// Needs only the stores, so it can be called before the runtime objects exist. The four handles
// are copied into the closure, which therefore does not refer to the stores argument later.
alerting::NotificationFanOut notification_fan_out(const Stores& stores) {
  return [rules = stores.notification_rules, auth = stores.auth, channels = stores.notification_channels,
          queue = stores.queue](alerting::Notification n) {
    // The values are matched by position, so their order has to follow that of FanOutInput. The
    // notification is the closure's own copy, which is why its alert and profile can be moved out.
    notify::FanOutInput in{rules, auth, channels, queue, std::move(n.alert), n.trigger, std::move(n.profile), n.now};
    return notify::fan_out_notifications(std::move(in));
  };
}

// Binds eleven kinds when there is a notifier and ten without one, since only the
// NotificationDispatch binding is conditional. The chains must already be set, because both the
// metric poll and the service check contexts take their schedules from them.
queue::JobHandlers make_job_handlers(const BackgroundContext& c) {
  queue::JobHandlers handlers;
  bind_alert_eval(handlers, c);
  handlers.bind(QueueKind::MetricPoll, metric_poll_context(c), polling::run_metric_poll_job);
  bind_notification_dispatch(handlers, c);
  {
    auto context = std::make_shared<checks::ReachabilityContext>();
    context->queue = c.stores.queue;
    context->devices = c.stores.devices;
    context->snmp = c.clients.snmp;
    context->pinger = c.clients.pinger;
    context->discovery_configs = c.stores.discovery_configs;
    context->settings = c.stores.settings;
    context->chains = c.runtime.chains;
    handlers.bind(QueueKind::ReachabilityPoll, std::move(context), checks::run_reachability_poll_job);
  }
  {
    auto context = std::make_shared<checks::ServiceCheckContext>();
    context->queue = c.stores.queue;
    context->devices = c.stores.devices;
    context->metrics = c.stores.metrics;
    context->profile_set = c.runtime.profile_set;
    context->checker = c.clients.service_checker;
    context->settings = c.stores.settings;
    // Taken from the same chains object that is stored as chains on the next line, so the schedule
    // and the chains must not be replaced separately.
    context->state = c.runtime.chains->service_check_schedule();
    context->chains = c.runtime.chains;
    handlers.bind(QueueKind::ServiceCheckPoll, std::move(context), checks::run_service_check_poll_job);
  }
  bind_discovery(handlers, c);
  bind_topology_recompute(handlers, c);
  bind_operator_action(handlers, c);
  return handlers;
}

}  // namespace corvantis::agent
