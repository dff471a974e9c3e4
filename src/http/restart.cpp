#include "http/restart.hpp"

#include "http/answers.hpp"
#include "logging/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <unistd.h>

namespace corvantis::http {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> restart_exit_task(std::function<void()> exit_process) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kRestartDelay);
  co_await timer.async_wait(asio::use_awaitable);
  exit_process();
}

asio::awaitable<Response> restart_process(std::function<void()> exit_process, Request) {
  CORVANTIS_LOG_WARN(kWebLogTarget,
                     "restart requested via POST /api/system/restart — exiting now (no in-process supervisor; "
                     "something outside this process must relaunch it)");
  asio::co_spawn(co_await asio::this_coro::executor, restart_exit_task(std::move(exit_process)), asio::detached);
  co_return Response(Status::accepted);
}

}  // namespace

Handler restart_handler(std::function<void()> exit_process) {
  // _exit: other threads keep running, so running static destructors under them is unsafe.
  if (!exit_process) exit_process = [] { ::_exit(0); };
  return [exit_process](Request request) { return restart_process(exit_process, std::move(request)); };
}

}  // namespace corvantis::http
