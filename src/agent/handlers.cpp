// The job handler of each kind, bound with its handler context. A subsystem that builds a
// kind's handler adds its binding here, e.g.
//   handlers.bind(QueueKind::NotificationDispatch,
//                 std::make_shared<notify::DispatchContext>(c.stores.alerts, ..., c.clients.notifier),
//                 notify::run_dispatch);
// A kind without a handler gets no worker pool, so its jobs wait in the queue.
#include "agent/tasks.hpp"

namespace corvantis::agent {

queue::JobHandlers make_job_handlers(const BackgroundContext&) {
  queue::JobHandlers handlers;
  return handlers;
}

}  // namespace corvantis::agent
