// The operator's "poll now": the metric poll body run inside the operator action's own job, on a
// copy of it that carries the device's current generation and `manual`, so every enabled SNMP
// metric is polled whether due or not and no next poll is scheduled. Nothing is enqueued.
#pragma once

#include "polling/metric_poll.hpp"
#include "ssh/operator_actions.hpp"

namespace corvantis::polling {

// The action's result {"message": "poll_completed", "metric_count", "failed_metrics"}; a
// failure is thrown as operator_actions::ActionFailure with its reason code.
awaitable<json::Value> poll_now(MetricPollContext& context, const queue::Job& action_job,
                                const operator_actions::ActionDevice& device);

}  // namespace corvantis::polling
