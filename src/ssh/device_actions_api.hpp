// The REST handlers of a device's operator actions (run, follow, list, cancel) and of its
// configuration backups (list, download, compare). Actions are jobs of the operator_action
// queue; these handlers only check, enqueue, read and cancel. Backups are the finished backup
// jobs: their configuration is stored encrypted in the job's result and leaves the server only
// normalised (credential values redacted).
//
// One `DeviceActionsApi` is built with the route table and shared by every request; its
// handles are safe for concurrent use, and run requests take the one-permit lock for their
// whole run so their checks and enqueue never interleave.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "auth/store.hpp"
#include "core/async_lock.hpp"
#include "http/message.hpp"
#include "queue/store.hpp"
#include "ssh/operator_actions.hpp"

namespace corvantis::operator_actions {

struct DeviceActionsApi {
  std::shared_ptr<queue::QueueStore> queue;
  auth::AuthStoreHandle auth;
  std::shared_ptr<AsyncMutex> lock;
  // The device by id; none when there is none; a store failure is thrown.
  std::function<awaitable<std::optional<ActionDevice>>(Uuid)> get_device;
};

// POST /api/devices/:id/actions/:action → 202 and the view of the queued job.
boost::asio::awaitable<http::Response> run_device_action(const DeviceActionsApi& api, http::Request request);
// GET /api/devices/:id/actions/jobs/:job_id → the job's view (a backup's configuration decrypted
// and normalised for users with write access to devices).
boost::asio::awaitable<http::Response> get_device_action(const DeviceActionsApi& api, http::Request request);
// GET /api/devices/:id/actions → the views of the device's 20 most recently updated actions.
boost::asio::awaitable<http::Response> list_device_actions(const DeviceActionsApi& api, http::Request request);
// DELETE /api/devices/:id/actions/jobs/:job_id → 204 when a pending action was cancelled.
boost::asio::awaitable<http::Response> cancel_device_action(const DeviceActionsApi& api, http::Request request);

// GET /api/devices/:id/backups → the device's finished backups.
boost::asio::awaitable<http::Response> list_device_backups(const DeviceActionsApi& api, http::Request request);
// GET /api/devices/:id/backups/:job_id → one backup's normalised configuration, as a download.
boost::asio::awaitable<http::Response> download_device_backup(const DeviceActionsApi& api, http::Request request);
// GET /api/devices/:id/backups/:left/diff/:right → the diff of two backups.
boost::asio::awaitable<http::Response> diff_device_backups(const DeviceActionsApi& api, http::Request request);

}  // namespace corvantis::operator_actions
