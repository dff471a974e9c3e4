// The handlers of the job queue and worker endpoints: the queue counters, the worker list, a
// queue's jobs (listed, cleared, paused as a whole) and single jobs (deleted, paused,
// resumed). Writes attach their journal object and details; operator jobs are refused here
// and managed through the device actions.
#pragma once

#include <memory>

#include "core/worker_status.hpp"
#include "http/router.hpp"
#include "queue/store.hpp"

namespace corvantis::web::queues_api {

using Store = std::shared_ptr<queue::QueueAdmin>;

http::Handler list_queues(Store store);
http::Handler list_workers(std::shared_ptr<WorkerStatusRegistry> workers);
http::Handler list_queue_jobs(Store store);
http::Handler clear_queue_jobs(Store store);
http::Handler set_queue_paused(Store store);
http::Handler delete_queue_job(Store store);
http::Handler pause_queue_job(Store store);
http::Handler resume_queue_job(Store store);

}  // namespace corvantis::web::queues_api
